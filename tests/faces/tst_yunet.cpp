/*
 * Tests the YuNet face detector at two levels. The decoder tests fill hand-made output tensors
 * through blankOutputs and setAnchor, so each expected box, landmark and score can be worked out
 * on paper without a network. The remaining detector tests load the real model and run it on
 * photos and a video, compare its input blob with OpenCV's own, and expect exceptions for a wrong
 * input size or a missing model. Both levels read the same result: one row of 15 floats per face,
 * with box x, y, width, height, then five landmark x, y pairs, then the score.
 */
#include <QtTest>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>

#include "faces/yunetdecoder.h"
#include "faces/yunetdetector.h"
#include "testenv.h"

namespace {
// Raw outputs of a padded input with every anchor at zero.
std::vector<cv::Mat> blankOutputs(const cv::Size &padded)
{
    // The twelve matrices are grouped by kind, not by head: 0 to 2 hold class scores, 3 to 5
    // objectness, 6 to 8 boxes and 9 to 11 landmarks. Head h therefore finds its four parts at h,
    // h + 3, h + 6 and h + 9.
    std::vector<cv::Mat> outputs(12);
    for (int head = 0; head < 3; ++head) {
        const int stride = velmora::yunet::kStrides[head];
        // One row per grid cell. A 64 x 64 input at stride 8 has 8 * 8 = 64 of them. The zeros
        // give each cell a score of 0, so with a positive threshold only anchors set later can
        // become faces.
        const int anchors = (padded.width / stride) * (padded.height / stride);
        outputs[head] = cv::Mat::zeros(anchors, 1, CV_32F);
        outputs[head + 3] = cv::Mat::zeros(anchors, 1, CV_32F);
        outputs[head + 6] = cv::Mat::zeros(anchors, 4, CV_32F);
        outputs[head + 9] = cv::Mat::zeros(anchors, 10, CV_32F);
    }
    return outputs;
}

// Raw network values for one grid cell, before decoding: bbox holds the centre offset in cells,
// then the logarithms of width and height in strides.
struct Anchor
{
    int head;
    int row;
    int col;
    float cls;
    float obj;
    float bbox[4];
};

void setAnchor(std::vector<cv::Mat> &outputs, const cv::Size &padded, const Anchor &a)
{
    const int cols = padded.width / velmora::yunet::kStrides[a.head];
    // Cells are numbered row by row. Row 2, column 3 on a 64 wide input at stride 8 is 2 * 8 + 3 =
    // 19.
    const int idx = a.row * cols + a.col;
    outputs[a.head].at<float>(idx, 0) = a.cls;
    outputs[a.head + 3].at<float>(idx, 0) = a.obj;
    for (int k = 0; k < 4; ++k)
        outputs[a.head + 6].at<float>(idx, k) = a.bbox[k];
    // A rising ramp gives each of the ten landmark values a different number, so a swapped x and y
    // or a mixed-up point changes the result.
    for (int k = 0; k < 10; ++k)
        outputs[a.head + 9].at<float>(idx, k) = 0.1f * k;
}

cv::Mat detectAll(const cv::Mat &image)
{
    YuNetDetector detector(velmora::test::sharedModel("face_detection_yunet_2023mar.onnx").toStdString(),
                           cv::Size(320, 320), 0.8f, 0.3f, 100, 3, 0);
    // The detector is built for 320 x 320 and detect() throws on an image of another size, so this
    // must come first.
    detector.setInputSize(image.size());
    cv::Mat faces;
    detector.detect(image, faces);
    return faces;
}

// Checks geometry that holds for an upright face looking at the camera, without fixed coordinates.
// A failing QVERIFY returns from this helper only, not from the calling test, so call it as the
// last step.
void checkFrontalFace(const cv::Mat &faces, int row)
{
    const float *f = faces.ptr<float>(row);
    const float x = f[0], y = f[1], w = f[2], h = f[3];
    QVERIFY(w > 10 && h > 10);
    for (int j = 0; j < 5; ++j) {
        QVERIFY2(f[4 + 2 * j] >= x && f[4 + 2 * j] <= x + w, "landmark outside the box");
        QVERIFY2(f[5 + 2 * j] >= y && f[5 + 2 * j] <= y + h, "landmark outside the box");
    }
    // The subject's right eye and mouth corner are on the picture's left.
    QVERIFY(f[4] < f[6]);
    QVERIFY(f[10] < f[12]);
    // Eyes above the nose, nose above the mouth.
    QVERIFY(f[5] < f[9] && f[7] < f[9]);
    QVERIFY(f[9] < f[11] && f[9] < f[13]);
    // The nose lies between the eyes horizontally, which a strongly turned head would not satisfy.
    QVERIFY(f[8] > f[4] && f[8] < f[6]);
    QVERIFY(f[14] > 0.8f && f[14] <= 1.0f);
}
} // namespace

class TestYuNet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void paddedSize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("padded");
        // Each side is rounded up on its own to a multiple of 32, and an exact multiple stays: 65
        // becomes 96, 548 becomes 18 * 32 = 576 and 342 becomes 11 * 32 = 352.
        QTest::newRow("already multiples") << QSize(64, 32) << QSize(64, 32);
        QTest::newRow("one over") << QSize(65, 33) << QSize(96, 64);
        QTest::newRow("messi") << QSize(548, 342) << QSize(576, 352);
    }

    void paddedSize()
    {
        QFETCH(QSize, size);
        QFETCH(QSize, padded);
        const cv::Size result = velmora::yunet::paddedSize(cv::Size(size.width(), size.height()));
        QCOMPARE(QSize(result.width, result.height), padded);
    }

    void decodesOneAnchor_data()
    {
        QTest::addColumn<float>("cls");
        QTest::addColumn<float>("obj");
        QTest::addColumn<int>("expectedRows");
        QTest::addColumn<float>("expectedScore");
        QTest::newRow("score is sqrt of cls times obj") << 0.81f << 1.0f << 1 << 0.9f;
        QTest::newRow("values above one clamp") << 1.5f << 2.0f << 1 << 1.0f;
        // The product would be negative without the clamp, and its square root not a number.
        QTest::newRow("negative objectness clamps to zero") << 0.9f << -0.5f << 0 << 0.0f;
        // sqrt(0.79 * 0.8) is about 0.795, under the 0.8 passed to the decoder. The next row shows
        // that a score equal to the threshold is kept.
        QTest::newRow("just below the threshold") << 0.79f << 0.8f << 0 << 0.0f;
        QTest::newRow("exactly at the threshold") << 0.8f << 0.8f << 1 << 0.8f;
    }

    void decodesOneAnchor()
    {
        QFETCH(float, cls);
        QFETCH(float, obj);
        QFETCH(int, expectedRows);
        QFETCH(float, expectedScore);
        const cv::Size padded(64, 64);
        auto outputs = blankOutputs(padded);
        // Width and height go in as logarithms because the decoder applies exp: exp(log 2) * 8 =
        // 16 and exp(log 3) * 8 = 24.
        setAnchor(outputs, padded, {0, 2, 3, cls, obj, {0.5f, 0.5f, std::log(2.0f), std::log(3.0f)}});
        const cv::Mat faces = velmora::yunet::decodeOutputs(outputs, padded, 0.8f, 0.3f, 100);
        QCOMPARE(faces.rows, expectedRows);
        // With no face there is no row 0 to read, so expectedScore is not used in these cases.
        if (!expectedRows)
            return;
        QCOMPARE(faces.cols, 15);
        QCOMPARE(faces.type(), CV_32F);
        const float *f = faces.ptr<float>(0);
        // cx = (3 + 0.5) * 8 = 28, cy = (2 + 0.5) * 8 = 20, w = 2 * 8, h = 3 * 8.
        QVERIFY(qAbs(f[2] - 16.0f) < 1e-4f);
        QVERIFY(qAbs(f[3] - 24.0f) < 1e-4f);
        // The box is stored by its top left corner: 28 - 16 / 2 = 20 and 20 - 24 / 2 = 8.
        QVERIFY(qAbs(f[0] - 20.0f) < 1e-4f);
        QVERIFY(qAbs(f[1] - 8.0f) < 1e-4f);
        for (int n = 0; n < 5; ++n) {
            // Landmarks are offsets from the cell in strides, with no exp. For n = 1, x is (0.2 +
            // 3) * 8 = 25.6 and y is (0.3 + 2) * 8 = 18.4.
            QVERIFY(qAbs(f[4 + 2 * n] - (0.1f * (2 * n) + 3) * 8) < 1e-4f);
            QVERIFY(qAbs(f[5 + 2 * n] - (0.1f * (2 * n + 1) + 2) * 8) < 1e-4f);
        }
        QVERIFY(qAbs(f[14] - expectedScore) < 1e-6f);
    }

    void strideScalesLaterHeads()
    {
        const cv::Size padded(64, 64);
        auto outputs = blankOutputs(padded);
        // A zero box is not an empty one: exp(0) = 1 makes it one stride wide and high, centred on
        // the cell's own coordinates.
        setAnchor(outputs, padded, {2, 1, 1, 1.0f, 1.0f, {0.0f, 0.0f, 0.0f, 0.0f}});
        const cv::Mat faces = velmora::yunet::decodeOutputs(outputs, padded, 0.5f, 0.3f, 100);
        QCOMPARE(faces.rows, 1);
        // Stride 32, cell (1, 1): centre 32, 32, size 32.
        QCOMPARE(faces.at<float>(0, 0), 16.0f);
        QCOMPARE(faces.at<float>(0, 1), 16.0f);
        QCOMPARE(faces.at<float>(0, 2), 32.0f);
    }

    void overlapsAreSuppressedAndTopKApplies_data()
    {
        QTest::addColumn<float>("nms");
        QTest::addColumn<int>("topK");
        QTest::addColumn<int>("expectedRows");
        QTest::newRow("overlapping pair keeps the stronger") << 0.3f << 100 << 2;
        QTest::newRow("loose nms keeps all") << 0.99f << 100 << 3;
        QTest::newRow("top k of one") << 0.99f << 1 << 1;
    }

    void overlapsAreSuppressedAndTopKApplies()
    {
        QFETCH(float, nms);
        QFETCH(int, topK);
        QFETCH(int, expectedRows);
        const cv::Size padded(128, 128);
        auto outputs = blankOutputs(padded);
        const float big = std::log(4.0f);
        // The first two boxes are 32 x 32 with centres 8 pixels apart. They share 24 * 32 = 768 of
        // 1280 pixels, an overlap of 0.6: above the limit of 0.3, below 0.99. The third box
        // touches neither.
        setAnchor(outputs, padded, {0, 4, 4, 0.9f, 0.9f, {0.0f, 0.0f, big, big}});
        // The strongest anchor is deliberately not the first one set, so finding it in row 0
        // proves that the rows are sorted by score.
        setAnchor(outputs, padded, {0, 4, 5, 0.95f, 0.95f, {0.0f, 0.0f, big, big}});
        setAnchor(outputs, padded, {0, 12, 12, 0.85f, 0.85f, {0.0f, 0.0f, big, big}});
        const cv::Mat faces = velmora::yunet::decodeOutputs(outputs, padded, 0.5f, nms, topK);
        QCOMPARE(faces.rows, expectedRows);
        // Strongest first.
        QVERIFY(qAbs(faces.at<float>(0, 14) - 0.95f) < 1e-6f);
    }

    void realModelOnPhotos_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("messi5.jpg, one small face") << "messi5.jpg";
        QTest::newRow("astronaut.png, one portrait") << "astronaut.png";
    }

    void realModelOnPhotos()
    {
        QFETCH(QString, file);
        const cv::Mat image = cv::imread(velmora::test::sharedMedia(file).toStdString());
        // imread reports a missing or unreadable file by an empty matrix, not by an exception.
        QVERIFY(!image.empty());
        const cv::Mat faces = detectAll(image);
        QCOMPARE(faces.rows, 1);
        QCOMPARE(faces.cols, 15);
        QCOMPARE(faces.type(), CV_32F);
        checkFrontalFace(faces, 0);
    }

    // Where the face and its landmarks are, to the pixel. Checked by eye on the
    // annotated pictures: the box frames the face, the marks sit on eyes, nose tip and
    // mouth corners.
    void realModelPositions_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QVector<float>>("expected"); // box x, y, w, h, then five landmarks x, y
        QTest::newRow("messi5.jpg") << "messi5.jpg"
                                    << QVector<float>{225.78f, 93.27f,  30.87f,  39.82f,  239.27f, 106.35f, 250.97f,
                                                      106.64f, 248.25f, 114.14f, 241.17f, 120.85f, 250.55f, 121.96f};
        QTest::newRow("astronaut.png") << "astronaut.png"
                                       << QVector<float>{178.17f, 62.91f,  89.90f,  113.33f, 200.12f, 101.82f, 247.13f,
                                                         102.62f, 220.37f, 124.54f, 198.61f, 142.77f, 239.67f, 143.64f};
    }

    void realModelPositions()
    {
        QFETCH(QString, file);
        QFETCH(QVector<float>, expected);
        const cv::Mat faces = detectAll(cv::imread(velmora::test::sharedMedia(file).toStdString()));
        QCOMPARE(faces.rows, 1);
        // The expected list has 14 values, so the loop stops before the score in column 14.
        for (int c = 0; c < expected.size(); ++c) {
            const float value = faces.at<float>(0, c);
            QVERIFY2(std::abs(value - expected.at(c)) <= 1.0f,
                     qPrintable(QStringLiteral("column %1: %2, expected %3").arg(c).arg(value).arg(expected.at(c))));
        }
    }

    void realModelFindsTwoFacesInMegamind()
    {
        cv::VideoCapture video(velmora::test::sharedMedia("Megamind.avi").toStdString());
        QVERIFY(video.isOpened());
        // One detector serves the whole video, so this also covers repeated detect() calls on the
        // same instance.
        YuNetDetector detector(velmora::test::sharedModel("face_detection_yunet_2023mar.onnx").toStdString(),
                               cv::Size(320, 320), 0.8f, 0.3f, 100, 3, 0);
        int framesWithTwo = 0;
        cv::Mat frame;
        for (int index = 0; video.read(frame); ++index) {
            // Only frames 0, 3, 6 and so on are examined, which saves time; the loop still reads
            // the ones between.
            if (index % 3)
                continue;
            detector.setInputSize(frame.size());
            cv::Mat faces;
            detector.detect(frame, faces);
            for (int r = 0; r < faces.rows; ++r)
                QVERIFY(faces.at<float>(r, 14) >= 0.8f);
            if (faces.rows == 2)
                ++framesWithTwo;
        }
        QVERIFY2(framesWithTwo > 0, "no frame with two faces");
    }

    // The in-place input equals the padded copy through blobFromImage, also when the
    // blob is reused for a frame of another size.
    void inputBlobMatchesPaddedCopy()
    {
        const cv::Mat photo = cv::imread(velmora::test::sharedMedia("messi5.jpg").toStdString());
        QVERIFY(!photo.empty());
        // Both buffers live outside the loop so that each size meets what the previous one left.
        // Stale pixels in the padding would show up as a difference.
        cv::Mat blob;
        std::vector<cv::Mat> planes;
        // The sizes shrink, then grow back to the first. 64 x 64 needs no padding, while 548 x 342
        // needs 28 columns on the right and 10 rows at the bottom.
        for (const cv::Size &size : {cv::Size(548, 342), cv::Size(100, 70), cv::Size(64, 64), cv::Size(548, 342)}) {
            cv::Mat image;
            cv::resize(photo, image, size);
            YuNetDetector::fillInputBlob(image, blob, planes);
            const cv::Size padded = velmora::yunet::paddedSize(size);
            cv::Mat paddedImage;
            cv::copyMakeBorder(image, paddedImage, 0, padded.height - size.height, 0, padded.width - size.width,
                               cv::BORDER_CONSTANT, cv::Scalar::all(0));
            const cv::Mat expected = cv::dnn::blobFromImage(paddedImage);
            QCOMPARE(blob.dims, 4);
            for (int d = 0; d < 4; ++d)
                QCOMPARE(blob.size[d], expected.size[d]);
            // The largest absolute difference must be exactly zero. The shapes are compared first
            // because norm needs two arrays of equal size.
            QCOMPARE(cv::norm(blob, expected, cv::NORM_INF), 0.0);
        }
    }

    void wrongInputSizeThrows()
    {
        YuNetDetector detector(velmora::test::sharedModel("face_detection_yunet_2023mar.onnx").toStdString(),
                               cv::Size(320, 320), 0.8f, 0.3f, 100, 3, 0);
        // The image is 100 x 100 while the detector still expects 320 x 320, as setInputSize is
        // left out on purpose.
        cv::Mat image(100, 100, CV_8UC3, cv::Scalar::all(0));
        cv::Mat faces;
        QVERIFY_THROWS_EXCEPTION(cv::Exception, detector.detect(image, faces));
    }

    void missingModelThrows()
    {
        // The model is loaded in the constructor, so a bad path fails there and not at the first
        // detect().
        QVERIFY_THROWS_EXCEPTION(cv::Exception,
                                 YuNetDetector("no_such_model.onnx", cv::Size(320, 320), 0.8f, 0.3f, 100, 3, 0));
    }
};

QTEST_GUILESS_MAIN(TestYuNet)
#include "tst_yunet.moc"
