#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>

#include "faces/faceannotations.h"
#include "faces/yunetdetector.h"
#include "testenv.h"
#include "core/frametext.h"

namespace {

const cv::Scalar kGreen(0, 255, 0);

// The box around every pixel that differs from the background.
cv::Rect inkBox(const cv::Mat &image, const cv::Vec3b &background)
{
    cv::Mat mask(image.rows, image.cols, CV_8U, cv::Scalar(0));
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            if (image.at<cv::Vec3b>(y, x) != background)
                mask.at<uchar>(y, x) = 255;
        }
    }
    return cv::boundingRect(mask);
}

int countColour(const cv::Mat &image, const cv::Vec3b &colour)
{
    int n = 0;
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x)
            n += image.at<cv::Vec3b>(y, x) == colour;
    }
    return n;
}

cv::Mat drawn(const QString &text, int font, double scale, int thickness, int lineType)
{
    cv::Mat image(80, 320, CV_8UC3, cv::Scalar(40, 40, 40));
    FrameText::draw(image, text, cv::Point(20, 50), font, scale, kGreen, thickness, lineType);
    return image;
}

} // namespace

class TestFaceLabels : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    // Plain ASCII keeps the Hershey pixels the picture always had.
    void asciiIsDrawnAsBefore_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("font");
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("thickness");
        QTest::addColumn<int>("lineType");
        QTest::newRow("identity label") << "Visitor (0.83)" << int(cv::FONT_HERSHEY_SIMPLEX) << 0.7 << 2
                                        << int(cv::LINE_8);
        QTest::newRow("expression label") << "happy" << int(cv::FONT_HERSHEY_DUPLEX) << 0.5 << 1 << int(cv::LINE_8);
        QTest::newRow("time stamp") << "2025-03-14 09:30:15.042" << int(cv::FONT_HERSHEY_SIMPLEX) << 0.7 << 1
                                    << int(cv::LINE_AA);
    }

    void asciiIsDrawnAsBefore()
    {
        QFETCH(QString, text);
        QFETCH(int, font);
        QFETCH(double, scale);
        QFETCH(int, thickness);
        QFETCH(int, lineType);
        const cv::Mat ours = drawn(text, font, scale, thickness, lineType);
        cv::Mat hershey(ours.rows, ours.cols, CV_8UC3, cv::Scalar(40, 40, 40));
        cv::putText(hershey, text.toStdString(), cv::Point(20, 50), font, scale, kGreen, thickness, lineType);
        cv::Mat difference;
        cv::absdiff(ours, hershey, difference);
        QCOMPARE(cv::countNonZero(difference.reshape(1)), 0);
        int baseline = 0;
        const cv::Size expected = cv::getTextSize(text.toStdString(), font, scale, thickness, &baseline);
        int ourBaseline = 0;
        QCOMPARE(FrameText::size(text, font, scale, thickness, &ourBaseline), expected);
        QCOMPARE(ourBaseline, baseline);
    }

    // Names beyond ASCII are drawn as their letters, not as question marks, where the
    // Hershey text would stand: same origin, about the same capital height, same colour.
    void namesBeyondAsciiAreDrawn_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("asciiLookalike");
        QTest::newRow("accented Latin") << QStringLiteral("José (0.83)") << QStringLiteral("Jose (0.83)");
        QTest::newRow("Chinese") << QStringLiteral("李明 (0.91)") << QStringLiteral("HH (0.91)");
        QTest::newRow("Cyrillic") << QStringLiteral("Борис") << QStringLiteral("Boris");
    }

    void namesBeyondAsciiAreDrawn()
    {
        QFETCH(QString, name);
        QFETCH(QString, asciiLookalike);
        const cv::Vec3b background(40, 40, 40);
        const cv::Mat ours = drawn(name, cv::FONT_HERSHEY_SIMPLEX, 0.7, 2, cv::LINE_8);
        // What the Hershey font makes of it: question marks.
        cv::Mat questionMarks(ours.rows, ours.cols, CV_8UC3, cv::Scalar(40, 40, 40));
        cv::putText(questionMarks, name.toStdString(), cv::Point(20, 50), cv::FONT_HERSHEY_SIMPLEX, 0.7, kGreen, 2,
                    cv::LINE_8);
        cv::Mat difference;
        cv::absdiff(ours, questionMarks, difference);
        QVERIFY(cv::countNonZero(difference.reshape(1)) > 0);

        // Hard-edged like the Hershey lines: every touched pixel is exactly the colour.
        const int ink = countColour(ours, cv::Vec3b(0, 255, 0));
        const int touched = ours.rows * ours.cols - countColour(ours, background);
        QVERIFY(ink > 40);
        QCOMPARE(touched, ink);

        const cv::Rect ourBox = inkBox(ours, background);
        const cv::Rect hersheyBox =
            inkBox(drawn(asciiLookalike, cv::FONT_HERSHEY_SIMPLEX, 0.7, 2, cv::LINE_8), background);
        QVERIFY2(std::abs(ourBox.x - hersheyBox.x) <= 3, qPrintable(QString::number(ourBox.x)));
        // Capitals stand on the baseline at the origin and reach about as high.
        const int hersheyCapTop = hersheyBox.y;
        QVERIFY2(std::abs(ourBox.y - hersheyCapTop) <= 4,
                 qPrintable(QStringLiteral("top %1, Hershey %2").arg(ourBox.y).arg(hersheyCapTop)));
        QVERIFY2(ourBox.y + ourBox.height <= 50 + 8, qPrintable(QString::number(ourBox.y + ourBox.height)));
        QVERIFY(ourBox.width > hersheyBox.width / 2 && ourBox.width < hersheyBox.width * 2);
    }

    // Two different ideographs give two different pictures: a missing font would draw
    // the same empty box for both.
    void ideographsAreTheirOwnGlyphs()
    {
        const cv::Vec3b background(40, 40, 40);
        const cv::Mat li = drawn(QStringLiteral("李"), cv::FONT_HERSHEY_SIMPLEX, 0.7, 2, cv::LINE_8);
        const cv::Mat ming = drawn(QStringLiteral("明"), cv::FONT_HERSHEY_SIMPLEX, 0.7, 2, cv::LINE_8);
        cv::Mat difference;
        cv::absdiff(li, ming, difference);
        QVERIFY(cv::countNonZero(difference.reshape(1)) > 20);
        QVERIFY(inkBox(li, background).area() > 0);
    }

    // The face label sits above the box and the expression inside its top edge, as
    // for ASCII names; the rest of the annotation is unchanged.
    void faceLabelsWithAnyName()
    {
        const cv::Mat frame(200, 300, CV_8UC3, cv::Scalar::all(0));
        cv::Mat faces(2, 15, CV_32F, cv::Scalar(0));
        const float a[15] = {20, 60, 80, 80, 40, 90, 80, 90, 60, 110, 45, 125, 75, 125, 0.9f};
        const float b[15] = {180, 60, 80, 80, 200, 90, 240, 90, 220, 110, 205, 125, 235, 125, 0.9f};
        std::memcpy(faces.ptr<float>(0), a, sizeof a);
        std::memcpy(faces.ptr<float>(1), b, sizeof b);
        QVector<std::optional<FaceTexts>> texts(2);
        texts[0] = FaceTexts{QStringLiteral("José (0.83)"), QStringLiteral("happy")};
        texts[1] = FaceTexts{QStringLiteral("李明 (0.91)"), QStringLiteral("neutral")};
        const cv::Mat out = velmora::drawFaceAnnotations(frame, faces, texts);
        QCOMPARE(cv::countNonZero(frame.reshape(1)), 0);

        for (int i = 0; i < 2; ++i) {
            const int x = int(faces.at<float>(i, 0));
            // Above the box: the name, green, ending above y - 10 + descent.
            const cv::Rect label = inkBox(out(cv::Rect(x, 20, 110, 38)), cv::Vec3b(0, 0, 0)) + cv::Point(x, 20);
            QVERIFY2(label.area() > 0, qPrintable(texts[i]->label));
            QVERIFY(label.y + label.height <= 60 - 10 + 6);
            QVERIFY(label.y >= 60 - 10 - 22);
            QVERIFY(label.x <= x + 3);
            QVERIFY(countColour(out(label), cv::Vec3b(0, 255, 0)) > 40);
        }
        QCOMPARE(out.at<cv::Vec3b>(60, 20), cv::Vec3b(0, 255, 0));  // box corner
        QCOMPARE(out.at<cv::Vec3b>(90, 40), cv::Vec3b(255, 0, 0));  // right eye blue
        QCOMPARE(out.at<cv::Vec3b>(90, 240), cv::Vec3b(0, 0, 255)); // left eye red
    }

    // A face found by the real detector, labelled with names in two scripts; the
    // picture is kept in the test's scratch folder for a look.
    void labelsOnARealFace_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("name");
        QTest::newRow("Jos\u00e9 on messi5.jpg") << "messi5.jpg" << QStringLiteral("José (0.83)");
        QTest::newRow("Chinese name on astronaut.png") << "astronaut.png" << QStringLiteral("李明 (0.91)");
    }

    void labelsOnARealFace()
    {
        QFETCH(QString, file);
        QFETCH(QString, name);
        const cv::Mat photo = cv::imread(velmora::test::sharedMedia(file).toStdString());
        QVERIFY(!photo.empty());
        YuNetDetector detector(velmora::test::sharedModel("face_detection_yunet_2023mar.onnx").toStdString(),
                               cv::Size(320, 320), 0.8f, 0.3f, 100, 3, 0);
        detector.setInputSize(photo.size());
        cv::Mat faces;
        detector.detect(photo, faces);
        QCOMPARE(faces.rows, 1);
        QVector<std::optional<FaceTexts>> texts(1);
        texts[0] = FaceTexts{name, QStringLiteral("neutral")};
        const cv::Mat out = velmora::drawFaceAnnotations(photo, faces, texts);
        const QString saved =
            velmora::test::makeScratchDir("facelabels-" + QFileInfo(file).baseName()) + "/labelled.png";
        QVERIFY(cv::imwrite(saved.toStdString(), out));

        // Green ink above the box where the name goes, none of it a question mark.
        const int x = int(faces.at<float>(0, 0));
        const int y = int(faces.at<float>(0, 1));
        const cv::Rect above = cv::Rect(x, y - 34, 140, 30) & cv::Rect(0, 0, out.cols, out.rows);
        cv::Mat green;
        cv::inRange(out(above), cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), green);
        QVERIFY(cv::countNonZero(green) > 40);
        cv::Mat hershey = photo.clone();
        cv::putText(hershey, name.toStdString(), cv::Point(x, y - 10), cv::FONT_HERSHEY_SIMPLEX, 0.7,
                    cv::Scalar(0, 255, 0), 2, cv::LINE_8);
        cv::Mat hersheyGreen;
        cv::inRange(hershey(above), cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), hersheyGreen);
        cv::Mat differs;
        cv::bitwise_xor(green, hersheyGreen, differs);
        QVERIFY(cv::countNonZero(differs) > 20);
    }
};

QTEST_MAIN(TestFaceLabels)
#include "tst_facelabels.moc"
