// The alignment chain on real faces: the real YuNet's five landmarks through alignCrop to
// the recogniser's crop, and through the expression network's own alignment. Where the
// published recogniser and expression network were fetched, the same faces under shifts,
// scales, blur, JPEG and light must still match themselves and not each other.
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "realmodels.h"
#include "testenv.h"

#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>

namespace {

// Where SFace's alignment puts right eye, left eye, nose tip, right and left mouth corner.
const float kTemplate[5][2] = {{38.2946f, 51.6963f},
                               {73.5318f, 51.5014f},
                               {56.0252f, 71.7366f},
                               {41.5493f, 92.3655f},
                               {70.7299f, 92.2041f}};
const float kRecognitionThreshold = 0.7f;

YuNetDetector &detector()
{
    static YuNetDetector yunet(velmora::test::sharedModel("face_detection_yunet_2023mar.onnx").toStdString(),
                               cv::Size(320, 320), 0.8f, 0.3f, 100, 3, 0);
    return yunet;
}

// The largest face, or an empty row.
cv::Mat largestFace(const cv::Mat &image)
{
    detector().setInputSize(image.size());
    cv::Mat faces;
    detector().detect(image, faces);
    int best = -1;
    for (int r = 0; r < faces.rows; ++r) {
        if (best < 0
            || faces.at<float>(r, 2) * faces.at<float>(r, 3) > faces.at<float>(best, 2) * faces.at<float>(best, 3))
            best = r;
    }
    return best < 0 ? cv::Mat() : faces.row(best).clone();
}

cv::Mat sharedImage(const QString &name)
{
    return cv::imread(velmora::test::sharedMedia(name).toStdString());
}

// Frame `index` of a shared video.
cv::Mat videoFrame(const QString &name, int index)
{
    cv::VideoCapture video(velmora::test::sharedMedia(name).toStdString());
    cv::Mat frame;
    for (int i = 0; i <= index && video.read(frame); ++i) {
    }
    return frame;
}

// The faces the tests use: a portrait, a small face made larger, a cartoon face.
cv::Mat faceImage(const QString &which)
{
    if (which == QLatin1String("astronaut"))
        return sharedImage("astronaut.png");
    if (which == QLatin1String("messi")) {
        // 31 x 40 px in the photo: the 112 px a face needs for enrolment comes at four times.
        cv::Mat photo = sharedImage("messi5.jpg");
        cv::Mat region = photo(cv::Rect(150, 40, 160, 140)).clone();
        cv::Mat large;
        cv::resize(region, large, cv::Size(), 4.0, 4.0, cv::INTER_CUBIC);
        return large;
    }
    return videoFrame("Megamind.avi", 120); // one face, about 150 x 205 px
}

// The picture under one change a camera makes: shifted, scaled, blurred, compressed, lit.
cv::Mat varied(const cv::Mat &image, const QString &change, double amount)
{
    cv::Mat out;
    if (change == QLatin1String("shift")) {
        const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, amount, 0, 1, amount / 2);
        cv::warpAffine(image, out, move, image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    } else if (change == QLatin1String("scale")) {
        cv::resize(image, out, cv::Size(), amount, amount, amount < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    } else if (change == QLatin1String("blur")) {
        cv::GaussianBlur(image, out, cv::Size(0, 0), amount);
    } else if (change == QLatin1String("jpeg")) {
        std::vector<uchar> bytes;
        cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, int(amount)});
        out = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } else if (change == QLatin1String("light")) {
        image.convertTo(out, -1, amount, 0);
    } else {
        out = image.clone();
    }
    return out;
}

// Normalised correlation of two grey patches, 1 for the same picture.
double correlation(const cv::Mat &a, const cv::Mat &b)
{
    cv::Mat ga, gb;
    cv::cvtColor(a, ga, cv::COLOR_BGR2GRAY);
    cv::cvtColor(b, gb, cv::COLOR_BGR2GRAY);
    cv::Mat result;
    cv::matchTemplate(ga, gb, result, cv::TM_CCOEFF_NORMED);
    return result.at<float>(0, 0);
}

// Finds the face again in a 112 x 112 patch and checks each landmark against the template.
void checkLandmarksOnTemplate(const cv::Mat &patch)
{
    QCOMPARE(patch.size(), cv::Size(112, 112));
    // YuNet wants some room around a face: the patch twice as large on a grey canvas.
    cv::Mat canvas(448, 448, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::Mat large;
    cv::resize(patch, large, cv::Size(224, 224), 0, 0, cv::INTER_LINEAR);
    large.copyTo(canvas(cv::Rect(112, 112, 224, 224)));
    const cv::Mat again = largestFace(canvas);
    QVERIFY2(!again.empty(), "no face in the aligned patch");
    for (int j = 0; j < 5; ++j) {
        const float x = (again.at<float>(0, 4 + 2 * j) - 112) / 2;
        const float y = (again.at<float>(0, 5 + 2 * j) - 112) / 2;
        const float off = std::hypot(x - kTemplate[j][0], y - kTemplate[j][1]);
        // YuNet and the template place mouth corners a few pixels apart; a swapped
        // landmark is 35 px or more away.
        QVERIFY2(
            off < 12.0f,
            qPrintable(QStringLiteral("landmark %1 at (%2, %3), %4 px from its place").arg(j).arg(x).arg(y).arg(off)));
    }
}

SFaceRecognizer &aligner(const QString &path)
{
    static SFaceRecognizer recognizer(path.toStdString(), 3, 0);
    return recognizer;
}

// The recogniser for alignment alone: alignCrop is geometry, so the stand-in serves where
// the published network is missing.
QString alignmentModel()
{
    const velmora::test::RealModel real = velmora::test::realModel("face_recognition_sface_2021dec.onnx");
    if (real.state == velmora::test::RealModel::State::Present)
        return real.path;
    return velmora::test::standinDir() + "/face_recognition_sface_2021dec.onnx";
}

void addChanges()
{
    QTest::addColumn<QString>("face");
    QTest::addColumn<QString>("change");
    QTest::addColumn<double>("amount");
    for (const char *face : {"astronaut", "messi", "megamind"}) {
        const QByteArray f(face);
        QTest::newRow(f + ", unchanged") << QString(face) << "none" << 0.0;
        QTest::newRow(f + ", shifted 37 px") << QString(face) << "shift" << 37.0;
        QTest::newRow(f + ", scaled 0.7") << QString(face) << "scale" << 0.7;
        QTest::newRow(f + ", scaled 1.5") << QString(face) << "scale" << 1.5;
        QTest::newRow(f + ", blurred") << QString(face) << "blur" << 1.5;
        QTest::newRow(f + ", JPEG quality 40") << QString(face) << "jpeg" << 40.0;
        QTest::newRow(f + ", 30 % brighter") << QString(face) << "light" << 1.3;
        QTest::newRow(f + ", 30 % darker") << QString(face) << "light" << 0.7;
    }
}

} // namespace

class TestRealAlignment : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    // Found again in its own aligned crop, each landmark lands on its place in the
    // template: a swapped pair of landmarks mirrors or flips the crop and moves them.
    void alignedCropPutsLandmarksOnTheTemplate_data() { addChanges(); }
    void alignedCropPutsLandmarksOnTheTemplate()
    {
        QFETCH(QString, face);
        QFETCH(QString, change);
        QFETCH(double, amount);
        const cv::Mat image = varied(faceImage(face), change, amount);
        const cv::Mat row = largestFace(image);
        QVERIFY2(!row.empty(), "no face found");
        cv::Mat crop;
        aligner(alignmentModel()).model->alignCrop(image, row, crop);
        checkLandmarksOnTemplate(crop);
    }

    // The same face under each change gives nearly the same crop as the unchanged one.
    void alignedCropFollowsTheFace_data() { addChanges(); }
    void alignedCropFollowsTheFace()
    {
        QFETCH(QString, face);
        QFETCH(QString, change);
        QFETCH(double, amount);
        const cv::Mat original = faceImage(face);
        const cv::Mat image = varied(original, change, amount);
        const cv::Mat originalRow = largestFace(original);
        const cv::Mat row = largestFace(image);
        QVERIFY2(!originalRow.empty() && !row.empty(), "no face found");
        cv::Mat reference, crop;
        aligner(alignmentModel()).model->alignCrop(original, originalRow, reference);
        aligner(alignmentModel()).model->alignCrop(image, row, crop);
        const double similarity = correlation(reference, crop);
        // The landmarks move by a pixel or two between pictures, which costs some
        // correlation; a mirrored or flipped crop scores far lower.
        QVERIFY2(similarity > 0.7, qPrintable(QStringLiteral("correlation %1").arg(similarity)));
    }

    // The expression network's own alignment (its own code, not OpenCV's) puts the
    // landmarks on the same template.
    void expressionInputIsAlignedToo_data()
    {
        QTest::addColumn<QString>("face");
        QTest::newRow("astronaut") << "astronaut";
        QTest::newRow("messi") << "messi";
        QTest::newRow("megamind") << "megamind";
    }
    void expressionInputIsAlignedToo()
    {
        QFETCH(QString, face);
        const cv::Mat image = faceImage(face);
        const cv::Mat row = largestFace(image);
        QVERIFY2(!row.empty(), "no face found");
        // Undo the network's scaling to see the patch it was given.
        const cv::Mat blob = FerAnalyzer::inputFor(image, row);
        std::vector<cv::Mat> planes;
        for (int c = 0; c < 3; ++c)
            planes.emplace_back(112, 112, CV_32F, const_cast<float *>(blob.ptr<float>(0, c)));
        cv::Mat merged, patch;
        cv::merge(planes, merged);
        merged.convertTo(patch, CV_8U, 127.5, 127.5);
        checkLandmarksOnTemplate(patch);
    }

    // The published recogniser: the same face under every change matches itself.
    void sameFaceIsRecognised_data() { addChanges(); }
    void sameFaceIsRecognised()
    {
        VELMORA_REQUIRE_REAL_MODEL(sface, "face_recognition_sface_2021dec.onnx");
        QFETCH(QString, face);
        QFETCH(QString, change);
        QFETCH(double, amount);
        SFaceRecognizer &recognizer = aligner(sface.path);
        const cv::Mat original = faceImage(face);
        const cv::Mat image = varied(original, change, amount);
        cv::Mat a, b, fa, fb;
        recognizer.model->alignCrop(original, largestFace(original), a);
        recognizer.model->alignCrop(image, largestFace(image), b);
        recognizer.model->feature(a, fa);
        fa = fa.clone();
        recognizer.model->feature(b, fb);
        const double score = recognizer.model->match(fa, fb, cv::FaceRecognizerSF::FR_COSINE);
        QVERIFY2(score > kRecognitionThreshold, qPrintable(QStringLiteral("score %1").arg(score)));
    }

    // ... and two different people stay apart.
    void differentPeopleAreApart_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("astronaut and messi") << "astronaut"
                                             << "messi";
        QTest::newRow("astronaut and megamind") << "astronaut"
                                                << "megamind";
        QTest::newRow("messi and megamind") << "messi"
                                            << "megamind";
    }
    void differentPeopleAreApart()
    {
        VELMORA_REQUIRE_REAL_MODEL(sface, "face_recognition_sface_2021dec.onnx");
        QFETCH(QString, first);
        QFETCH(QString, second);
        SFaceRecognizer &recognizer = aligner(sface.path);
        const cv::Mat one = faceImage(first);
        const cv::Mat two = faceImage(second);
        cv::Mat a, b, fa, fb;
        recognizer.model->alignCrop(one, largestFace(one), a);
        recognizer.model->alignCrop(two, largestFace(two), b);
        recognizer.model->feature(a, fa);
        fa = fa.clone();
        recognizer.model->feature(b, fb);
        const double score = recognizer.model->match(fa, fb, cv::FaceRecognizerSF::FR_COSINE);
        QVERIFY2(score < kRecognitionThreshold, qPrintable(QStringLiteral("score %1").arg(score)));
    }

    // The published expression network: a face's label holds under small shifts and scales.
    void expressionIsStable_data()
    {
        QTest::addColumn<QString>("face");
        QTest::newRow("astronaut") << "astronaut";
        QTest::newRow("messi") << "messi";
    }
    void expressionIsStable()
    {
        VELMORA_REQUIRE_REAL_MODEL(fer, "facial_expression_recognition_mobilefacenet_2022july.onnx");
        QFETCH(QString, face);
        FerAnalyzer analyzer(fer.path.toStdString(), 3, 0);
        const cv::Mat original = faceImage(face);
        const std::string label = analyzer.infer(original, largestFace(original));
        QVERIFY(!label.empty());
        for (const auto &[change, amount] :
             std::vector<std::pair<QString, double>>{{"shift", 5}, {"shift", -7}, {"scale", 0.9}, {"scale", 1.1}}) {
            const cv::Mat image = varied(original, change, amount);
            QCOMPARE(analyzer.infer(image, largestFace(image)), label);
        }
    }

    // A smiling face and a straight one: the astronaut smiles, the footballer running does not.
    void smileAndStraightFaceDiffer()
    {
        VELMORA_REQUIRE_REAL_MODEL(fer, "facial_expression_recognition_mobilefacenet_2022july.onnx");
        FerAnalyzer analyzer(fer.path.toStdString(), 3, 0);
        const cv::Mat smiling = faceImage("astronaut");
        const cv::Mat straight = faceImage("messi");
        QCOMPARE(analyzer.infer(smiling, largestFace(smiling)), std::string("happy"));
        QVERIFY(analyzer.infer(straight, largestFace(straight)) != "happy");
    }
};

QTEST_GUILESS_MAIN(TestRealAlignment)
#include "tst_realalignment.moc"
