// Loads every stand-in model the way the program does and checks the steering recipes that
// tools/STANDINS.md promises to the other tests.

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "testenv.h"

using namespace velmora::test;

namespace {

std::string standin(const char *fileName) { return (standinDir() + "/" + fileName).toStdString(); }

cv::Mat astronaut()
{
    // Decoded once per run. Callers get a clone, so drawing on or converting their copy cannot
    // alter the cached picture.
    static const cv::Mat image = cv::imread(sharedMedia("astronaut.png").toStdString(), cv::IMREAD_COLOR);
    if (image.empty())
        qFatal("astronaut.png is missing");
    return image.clone();
}

// The face region of astronaut.png (eyes near 205,108 and 245,108) scaled to 112 x 112 as
// an aligned crop would be; dx, dy and grow move the window like frame-to-frame jitter.
cv::Mat faceCrop(const cv::Mat &image, double dx = 0, double dy = 0, double grow = 0)
{
    // Half of grow is taken off the left and top, so the window grows around its centre. With the
    // defaults it is 128 px square from (161, 49); with grow = 4 it is 132 px square from (159,
    // 47).
    const double x = 161 + dx - grow / 2, y = 49 + dy - grow / 2, side = 128 + grow;
    // By default 112 / 128 = 0.875, which puts the eye at (205, 108) on (38.5, 51.625) and the one
    // at (245, 108) on (73.5, 51.625).
    const double s = 112.0 / side;
    // Maps source to crop: (x, y) goes to (0, 0) and x + side to 112. warpAffine inverts it
    // itself, as WARP_INVERSE_MAP is not given.
    cv::Mat m = (cv::Mat_<double>(2, 3) << s, 0, -x * s, 0, s, -y * s);
    cv::Mat crop;
    cv::warpAffine(image, crop, m, cv::Size(112, 112), cv::INTER_LINEAR);
    return crop;
}

// The documented tint: an even blend of the picture with a solid colour.
cv::Mat tinted(const cv::Mat &image, const cv::Scalar &bgr, double amount = 0.5)
{
    cv::Mat out;
    // At 0.5 a grey level of 100 under pure red becomes about 178 in the red channel and 50 in the
    // other two.
    cv::addWeighted(image, 1.0 - amount, cv::Mat(image.size(), image.type(), bgr), amount, 0, out);
    return out;
}

cv::Mat jpegRoundTrip(const cv::Mat &image, int quality)
{
    std::vector<uchar> bytes;
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

} // namespace

class TestStandins : public QObject
{
    Q_OBJECT

private:
    // Both networks are loaded once in initTestCase() and shared by the tests; a test sets its
    // input right before reading its output, so the order of tests does not matter.
    cv::Ptr<cv::FaceRecognizerSF> recognizer;
    cv::dnn::Net fer;

    cv::Mat feature(const cv::Mat &crop)
    {
        cv::Mat f;
        recognizer->feature(crop, f);
        // The clone owns its values, so two features can be held side by side while the network
        // runs again.
        return f.clone();
    }
    double cosine(const cv::Mat &a, const cv::Mat &b)
    {
        // match() normalises its arguments in place, so hand it copies.
        cv::Mat ca = a.clone(), cb = b.clone();
        // A cosine score: 1 means the same direction, and higher means more alike.
        return recognizer->match(ca, cb, cv::FaceRecognizerSF::FR_COSINE);
    }
    // Part 3.5's preprocessing of an aligned patch, then the arg-max.
    int expression(const cv::Mat &patch, cv::Mat *scores = nullptr)
    {
        cv::Mat aligned;
        // The conversion to float comes first because in 8 bits the subtraction below would clip
        // negative results to 0. Together the three steps map level 0 to -1, 255 to 1 and 128 to
        // about 0.004.
        patch.convertTo(aligned, CV_32F, 1.0 / 255, 0);
        cv::subtract(aligned, cv::Scalar(0.5, 0.5, 0.5), aligned);
        cv::divide(aligned, cv::Scalar(0.5, 0.5, 0.5), aligned, 1);
        // The empty size keeps the patch's own 112 x 112, and the channels stay in BGR order
        // because swapRB is false.
        cv::Mat blob = cv::dnn::blobFromImage(aligned, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
        fer.setInput(blob, "data", 1.0, cv::Scalar());
        cv::Mat out = fer.forward("label");
        // Copied because the output may share the network's memory, which a later forward()
        // reuses.
        if (scores)
            *scores = out.clone();
        cv::Point at;
        // The output is one row of scores, so the x of the maximum is the class index.
        cv::minMaxLoc(out, nullptr, nullptr, nullptr, &at);
        return at.x;
    }

private slots:
    void initTestCase();

    void sfaceShapes();
    void sfaceSameFace_data();
    void sfaceSameFace();
    void sfaceTintsDiffer_data();
    void sfaceTintsDiffer();
    void sfaceFlatCropHasDirection();

    void ferShapes();
    void ferRecipes_data();
    void ferRecipes();
};

void TestStandins::initTestCase()
{
    // A failure in this function makes Qt Test skip the remaining tests, so they can rely on both
    // networks being loaded.
    QVERIFY2(QFileInfo::exists(standinDir()), qPrintable("no stand-ins in " + standinDir()));
    // The 3 and 0 are the values of DNN_BACKEND_OPENCV and DNN_TARGET_CPU, the same pair that fer
    // is given below.
    recognizer = cv::FaceRecognizerSF::create(standin("face_recognition_sface_2021dec.onnx"), "", 3, 0);
    QVERIFY(recognizer);
    fer = cv::dnn::readNet(standin("facial_expression_recognition_mobilefacenet_2022july.onnx"), "", "");
    QVERIFY(!fer.empty());
    fer.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    fer.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
}

void TestStandins::sfaceShapes()
{
    const cv::Mat f = feature(faceCrop(astronaut()));
    QCOMPARE(f.type(), CV_32F);
    QCOMPARE(int(f.total()), 128);
    QCOMPARE(f.rows, 1);
}

void TestStandins::sfaceSameFace_data()
{
    QTest::addColumn<cv::Mat>("other");
    QTest::addColumn<double>("minimum");
    const cv::Mat image = astronaut();
    // Slightly under 1 to leave room for float rounding.
    QTest::newRow("identical crop") << faceCrop(image) << 0.99;
    QTest::newRow("shifted 3 px right") << faceCrop(image, 3, 0) << 0.95;
    QTest::newRow("shifted 4 px down") << faceCrop(image, 0, 4) << 0.95;
    QTest::newRow("shifted 3 px left and up") << faceCrop(image, -3, -3) << 0.95;
    QTest::newRow("window 4 px larger") << faceCrop(image, 0, 0, 4) << 0.95;
    // The whole picture is compressed before the crop is cut, so the artefacts get rescaled along
    // with the face.
    QTest::newRow("jpeg quality 70") << faceCrop(jpegRoundTrip(image, 70)) << 0.95;
    QTest::newRow("jpeg quality 40") << faceCrop(jpegRoundTrip(image, 40)) << 0.95;
    QTest::newRow("blurred") << [&] { cv::Mat b; cv::GaussianBlur(faceCrop(image), b, {5, 5}, 1.0); return b; }() << 0.95;
}

void TestStandins::sfaceSameFace()
{
    QFETCH(cv::Mat, other);
    QFETCH(double, minimum);
    const double score = cosine(feature(faceCrop(astronaut())), feature(other));
    // The score is passed as the message, since a failed check would otherwise show just the
    // expression.
    QVERIFY2(score >= minimum, qPrintable(QString::number(score)));
}

void TestStandins::sfaceTintsDiffer_data()
{
    QTest::addColumn<cv::Mat>("first");
    QTest::addColumn<cv::Mat>("second");
    QTest::addColumn<double>("maximum");
    const cv::Mat image = astronaut();
    // Scalars are in BGR order, so red is the last component.
    const cv::Scalar red(0, 0, 255), green(0, 255, 0), blue(255, 0, 0);
    QTest::newRow("red vs blue tint") << faceCrop(tinted(image, red)) << faceCrop(tinted(image, blue)) << 0.5;
    QTest::newRow("red vs green tint") << faceCrop(tinted(image, red)) << faceCrop(tinted(image, green)) << 0.5;
    QTest::newRow("green vs blue tint") << faceCrop(tinted(image, green)) << faceCrop(tinted(image, blue)) << 0.5;
    // Against the untinted face a tint stays below the 0.7 recognition threshold.
    QTest::newRow("red tint vs plain") << faceCrop(tinted(image, red)) << faceCrop(image) << 0.7;
    QTest::newRow("blue tint vs plain") << faceCrop(tinted(image, blue)) << faceCrop(image) << 0.7;
    QTest::newRow("green tint vs plain") << faceCrop(tinted(image, green)) << faceCrop(image) << 0.7;
    const cv::Mat messi = cv::imread(sharedMedia("messi5.jpg").toStdString(), cv::IMREAD_COLOR);
    // For the other picture the window works out as x = 161 + 5 + 41 = 207, y = 49 - 22 + 41 = 68
    // and side = 128 - 82 = 46, enlarged about 2.4 times.
    QTest::newRow("astronaut vs messi") << faceCrop(image) << faceCrop(messi, 5, -22, -82) << 0.7;
}

void TestStandins::sfaceTintsDiffer()
{
    QFETCH(cv::Mat, first);
    QFETCH(cv::Mat, second);
    QFETCH(double, maximum);
    const double score = cosine(feature(first), feature(second));
    QVERIFY2(score < maximum, qPrintable(QString::number(score)));
}

void TestStandins::sfaceFlatCropHasDirection()
{
    // A flat grey crop still yields a usable (non-zero) vector, so match() never divides by 0.
    const cv::Mat f = feature(cv::Mat(112, 112, CV_8UC3, cv::Scalar(128, 128, 128)));
    QVERIFY(cv::norm(f) > 0);
    const double score = cosine(f, feature(faceCrop(astronaut())));
    // The finite check is not redundant: a NaN would fail the comparison anyway, but minus
    // infinity would pass it.
    QVERIFY2(std::isfinite(score) && score < 0.5, qPrintable(QString::number(score)));
}

void TestStandins::ferShapes()
{
    cv::Mat scores;
    expression(faceCrop(astronaut()), &scores);
    QCOMPARE(scores.type(), CV_32F);
    QCOMPARE(scores.rows, 1);
    QCOMPARE(scores.cols, 7);
}

void TestStandins::ferRecipes_data()
{
    QTest::addColumn<cv::Mat>("patch");
    // The label is the column of the highest score; the rows below cover each index from 0 to 6 at
    // least once.
    QTest::addColumn<int>("label");
    const cv::Mat image = astronaut();
    // Already 112 x 112, so these patches go to the classifier without faceCrop().
    const auto solid = [](double b, double g, double r) { return cv::Mat(112, 112, CV_8UC3, cv::Scalar(b, g, r)); };
    QTest::newRow("plain face: neutral") << faceCrop(image) << 4;
    QTest::newRow("plain face shifted: neutral") << faceCrop(image, 3, -2) << 4;
    QTest::newRow("grey 128: neutral") << solid(128, 128, 128) << 4;
    QTest::newRow("red tint: angry") << faceCrop(tinted(image, {0, 0, 255})) << 0;
    QTest::newRow("green tint: disgust") << faceCrop(tinted(image, {0, 255, 0})) << 1;
    QTest::newRow("blue tint: sad") << faceCrop(tinted(image, {255, 0, 0})) << 5;
    QTest::newRow("yellow tint: happy") << faceCrop(tinted(image, {0, 255, 255})) << 3;
    cv::Mat dark, bright;
    // The -1 keeps the 8-bit type, and results saturate: level 200 becomes 40 in dark and 255 in
    // bright, while level 100 becomes 20 and 210.
    image.convertTo(dark, -1, 0.2, 0);
    image.convertTo(bright, -1, 1.0, 110);
    QTest::newRow("face at 20% brightness: fearful") << faceCrop(dark) << 2;
    QTest::newRow("face brightened by 110: surprised") << faceCrop(bright) << 6;
    QTest::newRow("solid red: angry") << solid(0, 0, 255) << 0;
    QTest::newRow("solid green: disgust") << solid(0, 255, 0) << 1;
    QTest::newRow("solid black: fearful") << solid(0, 0, 0) << 2;
    QTest::newRow("solid yellow: happy") << solid(0, 255, 255) << 3;
    QTest::newRow("solid blue: sad") << solid(255, 0, 0) << 5;
    QTest::newRow("solid white: surprised") << solid(255, 255, 255) << 6;
}

void TestStandins::ferRecipes()
{
    QFETCH(cv::Mat, patch);
    QFETCH(int, label);
    cv::Mat scores;
    // The scores are requested as well, though the check needs just the index.
    const int got = expression(patch, &scores);
    QVERIFY2(got == label, qPrintable(QString("got %1").arg(got)));
}

QTEST_GUILESS_MAIN(TestStandins)
#include "tst_standins.moc"
