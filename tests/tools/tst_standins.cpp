// Loads every stand-in model the way the program does and checks the steering recipes that
// tools/STANDINS.md promises to the other tests.

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "testenv.h"

using namespace velmora::test;

namespace {

// Returns a std::string because the OpenCV loaders take their paths that way.
std::string standin(const char *fileName)
{
    return (standinDir() + "/" + fileName).toStdString();
}

cv::Mat astronaut()
{
    // The file is decoded on the first call and kept; the clone below protects the kept picture
    // from callers that change theirs.
    static const cv::Mat image = cv::imread(sharedMedia("astronaut.png").toStdString(), cv::IMREAD_COLOR);
    if (image.empty())
        qFatal("astronaut.png is missing");
    return image.clone();
}

// The face region of astronaut.png (eyes near 205,108 and 245,108) scaled to 112 x 112 as
// an aligned crop would be; dx, dy and grow move the window like frame-to-frame jitter.
cv::Mat faceCrop(const cv::Mat &image, double dx = 0, double dy = 0, double grow = 0)
{
    // Subtracting half of grow keeps the window's centre in place while its side changes; a
    // negative grow zooms in. The defaults give a 128 px square from (161, 49) to (289, 177).
    const double x = 161 + dx - grow / 2, y = 49 + dy - grow / 2, side = 128 + grow;
    // The factor is 0.875 for the default side of 128 and about 0.848 for a side of 132.
    const double s = 112.0 / side;
    // Scales by s and moves the window's corner to the origin: for the default window, x = 205
    // becomes 205 * 0.875 - 161 * 0.875 = 38.5.
    cv::Mat m = (cv::Mat_<double>(2, 3) << s, 0, -x * s, 0, s, -y * s);
    cv::Mat crop;
    cv::warpAffine(image, crop, m, cv::Size(112, 112), cv::INTER_LINEAR);
    return crop;
}

// The documented tint: an even blend of the picture with a solid colour.
cv::Mat tinted(const cv::Mat &image, const cv::Scalar &bgr, double amount = 0.5)
{
    cv::Mat out;
    // The two weights add up to 1, so the blend stays within 0 to 255. Under pure blue, level 80
    // becomes about 168 in blue and 40 in green and red.
    cv::addWeighted(image, 1.0 - amount, cv::Mat(image.size(), image.type(), bgr), amount, 0, out);
    return out;
}

// A mid-grey frame with filled rectangles on it.
struct Square
{
    cv::Scalar bgr;
    cv::Rect rect;
};
// Later squares are painted over earlier ones. The background has equal channels, so it brings no
// hue of its own into the picture.
cv::Mat squaresFrame(cv::Size size, const std::vector<Square> &squares)
{
    cv::Mat frame(size, CV_8UC3, cv::Scalar(128, 128, 128));
    for (const Square &s : squares)
        cv::rectangle(frame, s.rect, s.bgr, cv::FILLED);
    return frame;
}

// One output row of the detector, box in pixels of the frame.
struct YoloRow
{
    cv::Rect2f box;
    float objectness = 0;
    int classId = -1;
    float score = 0;
    // Both comparisons are strict, so a value of exactly 0.5 does not pass; yoloThresholds_data()
    // has rows that sit exactly there.
    bool passes() const { return objectness > 0.5f && double(score) > 0.5; }
};

// Darknet weights size for a cfg: 20-byte header, then per convolutional layer biases,
// batch-norm scales, means and variances when batch_normalize=1, and the weights.
qint64 darknetWeightsBytes(const QString &cfgPath)
{
    // An unreadable cfg gives -1, which cannot equal a real file size, so the comparison in
    // realWeightsSize() fails.
    QFile file(cfgPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    // A list and not a map, because section names repeat and their order gives the layer numbers.
    QList<QPair<QString, QMap<QString, QString>>> sections;
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine());
        // Without a '#', indexOf() gives -1 and left(-1) returns the whole line.
        line = line.left(line.indexOf('#')).trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith('[')) {
            sections.append({line.mid(1, line.indexOf(']') - 1).trimmed(), {}});
        } else if (line.contains('=') && !sections.isEmpty()) {
            const int eq = line.indexOf('=');
            sections.last().second.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
        }
    }
    // Entry 0 is the input's channel count from the first section, and entry n + 1 is the output
    // of layer n. Route layers below depend on this offset of one.
    QList<qint64> channels{sections.value(0).second.value("channels", "3").toLongLong()};
    qint64 floats = 0;
    // Section 0 describes the network itself, so layers start at section 1.
    for (int i = 1; i < sections.size(); ++i) {
        const QString &type = sections[i].first;
        const auto &p = sections[i].second;
        const qint64 prev = channels.last();
        qint64 out = prev;
        if (type == "convolutional") {
            const qint64 filters = p.value("filters", "1").toLongLong();
            const qint64 size = p.value("size", "1").toLongLong();
            const qint64 groups = p.value("groups", "1").toLongLong();
            const bool bn = p.value("batch_normalize", "0").toInt() != 0;
            // Example: 32 filters of size 3 on 3 channels with batch normalisation need 32 * 4 +
            // 32 * 3 * 9 = 992 floats. Without it, the first term is 32, for the biases alone.
            // With groups, a filter sees just prev / groups channels.
            floats += filters * (bn ? 4 : 1) + filters * (prev / groups) * size * size;
            out = filters;
        } else if (type == "route") {
            out = 0;
            // The list holds the input plus the layers done so far, so this is the zero-based
            // number of the current layer.
            const int layerNo = int(channels.size()) - 1;
            for (const QString &v : p.value("layers").split(',')) {
                const int idx = v.trimmed().toInt();
                // Negative entries count back from this layer, others are absolute. In layer 10,
                // -1 means layer 9 and reads channels[10]; 5 reads channels[6]. The channels of
                // the joined layers add up.
                out += channels.at((idx < 0 ? layerNo + idx : idx) + 1);
            }
            // A grouped route passes on just one group's share of the channels.
            out /= p.value("groups", "1").toLongLong();
        }
        // Appended for other layer types too, with the previous count unchanged, since skipping
        // one would shift the numbers that later routes refer to.
        channels.append(out);
    }
    // Four bytes per float after the header.
    return 20 + 4 * floats;
}

cv::Mat jpegRoundTrip(const cv::Mat &image, int quality)
{
    std::vector<uchar> bytes;
    // Encoding in memory gives real JPEG losses without a temporary file.
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

} // namespace

class TestStandins : public QObject
{
    Q_OBJECT

private:
    // The three networks are set up in initTestCase(). Running one replaces its input and output,
    // so results kept across runs have to be copies.
    cv::Ptr<cv::FaceRecognizerSF> recognizer;
    cv::dnn::Net fer;
    cv::dnn::Net yolo;

    // The detector's preprocessing and forward pass; rows that say anything.
    std::vector<YoloRow> yoloRows(const cv::Mat &frame)
    {
        // The frame is stretched to 416 x 416 without keeping its proportions, levels become 0 to
        // 1, and swapRB turns BGR into RGB.
        cv::Mat blob =
            cv::dnn::blobFromImage(frame, 1.0 / 255.0, cv::Size(416, 416), cv::Scalar(), true, false, CV_32F);
        yolo.setInput(blob, "", 1.0, cv::Scalar());
        std::vector<cv::Mat> outs;
        yolo.forward(outs, yolo.getUnconnectedOutLayersNames());
        std::vector<YoloRow> rows;
        for (const cv::Mat &out : outs) {
            for (int r = 0; r < out.rows; ++r) {
                // A row holds the centre x and y, width and height as fractions of the frame, then
                // objectness, then one score per class.
                const float *p = out.ptr<float>(r);
                YoloRow row;
                row.objectness = p[4];
                double best = 0;
                cv::Point at;
                // The search starts at column 5, so the position found is already the class id,
                // with no offset to take off.
                cv::minMaxLoc(out.row(r).colRange(5, out.cols), nullptr, &best, nullptr, &at);
                row.score = float(best);
                row.classId = at.x;
                const float w = p[2] * frame.cols, h = p[3] * frame.rows;
                // Turns centre and size into a top-left corner. In a 640 px wide frame, a centre
                // of 0.25 and a width of 0.1875 give w = 120 and x = 160 - 60 = 100.
                row.box = cv::Rect2f(p[0] * frame.cols - w / 2, p[1] * frame.rows - h / 2, w, h);
                // This cut-off just removes silent cells; rows below the 0.5 limits are kept,
                // because yoloThresholds() has to see values of exactly 0.5.
                if (row.objectness > 0.01f || row.score > 0.01f)
                    rows.push_back(row);
            }
        }
        return rows;
    }

    cv::Mat feature(const cv::Mat &crop)
    {
        cv::Mat f;
        recognizer->feature(crop, f);
        // Cloned so that a second call cannot disturb a feature still in use, as in
        // cosine(feature(a), feature(b)).
        return f.clone();
    }
    double cosine(const cv::Mat &a, const cv::Mat &b)
    {
        // match() normalises its arguments in place, so hand it copies.
        cv::Mat ca = a.clone(), cb = b.clone();
        // The score is the cosine of the angle between the two features, so it does not depend on
        // their lengths.
        return recognizer->match(ca, cb, cv::FaceRecognizerSF::FR_COSINE);
    }
    // The expression classifier's preprocessing of an aligned patch, then the arg-max.
    int expression(const cv::Mat &patch, cv::Mat *scores = nullptr)
    {
        cv::Mat aligned;
        // Going to float before the subtraction keeps the negative half of the range. Level 0 ends
        // at -1, 128 near 0.004 and 255 at 1.
        patch.convertTo(aligned, CV_32F, 1.0 / 255, 0);
        cv::subtract(aligned, cv::Scalar(0.5, 0.5, 0.5), aligned);
        cv::divide(aligned, cv::Scalar(0.5, 0.5, 0.5), aligned, 1);
        // Scaling is already done, so the factor is 1.0; BGR order and the patch's own size are
        // kept.
        cv::Mat blob = cv::dnn::blobFromImage(aligned, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
        fer.setInput(blob, "data", 1.0, cv::Scalar());
        cv::Mat out = fer.forward("label");
        if (scores)
            *scores = out.clone();
        cv::Point at;
        // The scores form a single row, so at.x is the winning class and at.y stays 0.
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

    void yoloShapes();
    void yoloSquares_data();
    void yoloSquares();
    void yoloTwoSquares();
    void yoloNothing_data();
    void yoloNothing();
    void yoloThresholds_data();
    void yoloThresholds();
    void yoloCocoNames();

    void realWeightsSize_data();
    void realWeightsSize();
    void realWeightsTinyLoads();

    void costlyNetworks_data();
    void costlyNetworks();
    void costlyRecogniserLoadsAsTheProgramLoadsIt();
    void costlySameBytesEveryRun();
};

void TestStandins::initTestCase()
{
    // Checked first, so a folder that was not generated gives a readable message instead of an
    // OpenCV exception from the loaders below.
    QVERIFY2(QFileInfo::exists(standinDir()), qPrintable("no stand-ins in " + standinDir()));
    // The numbers 3 and 0 equal DNN_BACKEND_OPENCV and DNN_TARGET_CPU, so the three networks here
    // run on the same back end and target.
    recognizer = cv::FaceRecognizerSF::create(standin("face_recognition_sface_2021dec.onnx"), "", 3, 0);
    QVERIFY(recognizer);
    fer = cv::dnn::readNet(standin("facial_expression_recognition_mobilefacenet_2022july.onnx"), "", "");
    QVERIFY(!fer.empty());
    fer.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    fer.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // Darknet networks come in two files: the cfg describes the layers and the weights file holds
    // the bare numbers in the same order.
    yolo = cv::dnn::readNetFromDarknet(standin("yolov4.cfg"), standin("yolov4.weights"));
    QVERIFY(!yolo.empty());
    yolo.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    yolo.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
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
    // The minimum is just below 1 because the two features are computed separately and compared in
    // floats.
    QTest::newRow("identical crop") << faceCrop(image) << 0.99;
    QTest::newRow("shifted 3 px right") << faceCrop(image, 3, 0) << 0.95;
    QTest::newRow("shifted 4 px down") << faceCrop(image, 0, 4) << 0.95;
    QTest::newRow("shifted 3 px left and up") << faceCrop(image, -3, -3) << 0.95;
    // The window runs from (159, 47) with a side of 132, so the face comes out about 3 percent
    // smaller.
    QTest::newRow("window 4 px larger") << faceCrop(image, 0, 0, 4) << 0.95;
    QTest::newRow("jpeg quality 70") << faceCrop(jpegRoundTrip(image, 70)) << 0.95;
    QTest::newRow("jpeg quality 40") << faceCrop(jpegRoundTrip(image, 40)) << 0.95;
    // Blurred after cropping, so the 5 x 5 kernel is measured in crop pixels, unlike the JPEG
    // rows, which degrade the full picture first.
    QTest::newRow("blurred") << [&] {
        cv::Mat b;
        cv::GaussianBlur(faceCrop(image), b, {5, 5}, 1.0);
        return b;
    }() << 0.95;
}

void TestStandins::sfaceSameFace()
{
    QFETCH(cv::Mat, other);
    QFETCH(double, minimum);
    const double score = cosine(feature(faceCrop(astronaut())), feature(other));
    QVERIFY2(score >= minimum, qPrintable(QString::number(score)));
}

void TestStandins::sfaceTintsDiffer_data()
{
    QTest::addColumn<cv::Mat>("first");
    QTest::addColumn<cv::Mat>("second");
    QTest::addColumn<double>("maximum");
    const cv::Mat image = astronaut();
    // OpenCV pictures are BGR: red has its 255 in the third place.
    const cv::Scalar red(0, 0, 255), green(0, 255, 0), blue(255, 0, 0);
    // Two tints of the same face have to score below 0.5, a stricter limit than the 0.7 used
    // against the plain face, so tinting can stand for different people.
    QTest::newRow("red vs blue tint") << faceCrop(tinted(image, red)) << faceCrop(tinted(image, blue)) << 0.5;
    QTest::newRow("red vs green tint") << faceCrop(tinted(image, red)) << faceCrop(tinted(image, green)) << 0.5;
    QTest::newRow("green vs blue tint") << faceCrop(tinted(image, green)) << faceCrop(tinted(image, blue)) << 0.5;
    // Against the untinted face a tint stays below the 0.7 recognition threshold.
    QTest::newRow("red tint vs plain") << faceCrop(tinted(image, red)) << faceCrop(image) << 0.7;
    QTest::newRow("blue tint vs plain") << faceCrop(tinted(image, blue)) << faceCrop(image) << 0.7;
    QTest::newRow("green tint vs plain") << faceCrop(tinted(image, green)) << faceCrop(image) << 0.7;
    const cv::Mat messi = cv::imread(sharedMedia("messi5.jpg").toStdString(), cv::IMREAD_COLOR);
    // The arguments place a 46 px window at (207, 68): 161 + 5 + 41 and 49 - 22 + 41, since a grow
    // of -82 moves the corner in by 41.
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
    // Minus infinity would satisfy the upper limit, so finiteness is tested separately.
    QVERIFY2(std::isfinite(score) && score < 0.5, qPrintable(QString::number(score)));
}

void TestStandins::ferShapes()
{
    cv::Mat scores;
    // The class itself is irrelevant here; the call is made for the score row it copies out.
    expression(faceCrop(astronaut()), &scores);
    QCOMPARE(scores.type(), CV_32F);
    QCOMPARE(scores.rows, 1);
    QCOMPARE(scores.cols, 7);
}

void TestStandins::ferRecipes_data()
{
    QTest::addColumn<cv::Mat>("patch");
    QTest::addColumn<int>("label");
    const cv::Mat image = astronaut();
    // Arguments are in BGR order, and the size is the one faceCrop() produces, so no warp is
    // needed.
    const auto solid = [](double b, double g, double r) { return cv::Mat(112, 112, CV_8UC3, cv::Scalar(b, g, r)); };
    QTest::newRow("plain face: neutral") << faceCrop(image) << 4;
    QTest::newRow("plain face shifted: neutral") << faceCrop(image, 3, -2) << 4;
    QTest::newRow("grey 128: neutral") << solid(128, 128, 128) << 4;
    QTest::newRow("red tint: angry") << faceCrop(tinted(image, {0, 0, 255})) << 0;
    QTest::newRow("green tint: disgust") << faceCrop(tinted(image, {0, 255, 0})) << 1;
    QTest::newRow("blue tint: sad") << faceCrop(tinted(image, {255, 0, 0})) << 5;
    QTest::newRow("yellow tint: happy") << faceCrop(tinted(image, {0, 255, 255})) << 3;
    cv::Mat dark, bright;
    // Scales levels to a fifth, so 200 becomes 40; the line below adds 110 and saturates, so 200
    // becomes 255 and 100 becomes 210. The type is unchanged because of the -1.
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
    const int got = expression(patch, &scores);
    QString text;
    // Puts the whole score row into the failure message, which shows how close the wrong class
    // was.
    for (int i = 0; i < scores.cols; ++i)
        text += QString::number(scores.at<float>(0, i), 'f', 3) + ' ';
    QVERIFY2(got == label, qPrintable(QString("got %1, scores %2").arg(got).arg(text)));
}

void TestStandins::yoloShapes()
{
    cv::Mat blob = cv::dnn::blobFromImage(cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)), 1.0 / 255.0,
                                          cv::Size(416, 416), cv::Scalar(), true, false, CV_32F);
    yolo.setInput(blob);
    std::vector<cv::Mat> outs;
    yolo.forward(outs, yolo.getUnconnectedOutLayersNames());
    QCOMPARE(int(outs.size()), 1);
    QCOMPARE(outs[0].dims, 2);
    // 416 / 26 = 16, so one row stands for one 16 x 16 px cell of the network's input: 676 rows in
    // all.
    QCOMPARE(outs[0].rows, 26 * 26);
    // Four box values, one objectness and 80 class scores, the same 80 that yoloCocoNames()
    // counts.
    QCOMPARE(outs[0].cols, 85);
    QCOMPARE(outs[0].type(), CV_32F);
}

void TestStandins::yoloSquares_data()
{
    QTest::addColumn<cv::Size>("size");
    QTest::addColumn<cv::Scalar>("bgr");
    QTest::addColumn<cv::Rect>("rect");
    QTest::addColumn<int>("classId");
    const cv::Size s416(416, 416), vga(640, 480), hd(1280, 720);
    // Its centre (200, 200) is in the middle of a cell, as 200 / 16 = 12.5.
    const cv::Rect mid(152, 152, 96, 96);
    QTest::newRow("red: person") << s416 << cv::Scalar(0, 0, 255) << mid << 0;
    QTest::newRow("green: bicycle") << s416 << cv::Scalar(0, 255, 0) << mid << 1;
    QTest::newRow("blue: car") << s416 << cv::Scalar(255, 0, 0) << mid << 2;
    QTest::newRow("yellow: motorbike") << s416 << cv::Scalar(0, 255, 255) << mid << 3;
    QTest::newRow("cyan: bus") << s416 << cv::Scalar(255, 255, 0) << mid << 5;
    QTest::newRow("magenta: truck") << s416 << cv::Scalar(255, 0, 255) << mid << 7;
    // The stretch to 416 x 416 turns this square into 78 x 104 px, so the box comes back right
    // only if both axes are scaled separately.
    QTest::newRow("red 120x120 in 640x480") << vga << cv::Scalar(0, 0, 255) << cv::Rect(100, 100, 120, 120) << 0;
    QTest::newRow("blue 200x150 in 640x480") << vga << cv::Scalar(255, 0, 0) << cv::Rect(300, 200, 200, 150) << 2;
    QTest::newRow("red in the top-left corner") << vga << cv::Scalar(0, 0, 255) << cv::Rect(0, 0, 100, 100) << 0;
    // Ends exactly at the frame's edge: 520 + 120 = 640 and 380 + 100 = 480.
    QTest::newRow("blue at the bottom-right edge") << vga << cv::Scalar(255, 0, 0) << cv::Rect(520, 380, 120, 100) << 2;
    QTest::newRow("red 300x200 in 1280x720") << hd << cv::Scalar(0, 0, 255) << cv::Rect(500, 300, 300, 200) << 0;
    // The centre (61, 85) is not in the middle of a cell, so the smallest size is tried off the
    // grid. The 36 px square in yoloNothing_data() lies on the other side of the size limit.
    QTest::newRow("smallest: 48x48 in 416") << s416 << cv::Scalar(0, 0, 255) << cv::Rect(37, 61, 48, 48) << 0;
    QTest::newRow("largest: whole frame") << vga << cv::Scalar(255, 0, 0) << cv::Rect(0, 0, 640, 480) << 2;
    // Becomes 260 x 52 px in the network's input, long in one axis and near the smallest size in
    // the other.
    QTest::newRow("wide bar 400x60") << vga << cv::Scalar(0, 255, 0) << cv::Rect(120, 300, 400, 60) << 1;
    QTest::newRow("dimmer red 230 still person") << s416 << cv::Scalar(30, 30, 230) << mid << 0;
}

void TestStandins::yoloSquares()
{
    QFETCH(cv::Size, size);
    QFETCH(cv::Scalar, bgr);
    QFETCH(cv::Rect, rect);
    QFETCH(int, classId);
    const std::vector<YoloRow> rows = yoloRows(squaresFrame(size, {{bgr, rect}}));
    int passing = 0;
    for (const YoloRow &row : rows) {
        // Weak neighbouring cells may report rows as well; the box and class are checked just for
        // those over both limits.
        if (!row.passes())
            continue;
        ++passing;
        QCOMPARE(row.classId, classId);
        // A fixed 3 px plus 2 percent of the longer side: 4.92 px for the 96 px square and 15.8 px
        // for the full 640 x 480 frame.
        const float tol = 3.0f + 0.02f * std::max(rect.width, rect.height);
        const QString where =
            QString("box %1 %2 %3 %4").arg(row.box.x).arg(row.box.y).arg(row.box.width).arg(row.box.height);
        QVERIFY2(std::abs(row.box.x - rect.x) <= tol, qPrintable(where));
        QVERIFY2(std::abs(row.box.y - rect.y) <= tol, qPrintable(where));
        QVERIFY2(std::abs(row.box.width - rect.width) <= tol, qPrintable(where));
        QVERIFY2(std::abs(row.box.height - rect.height) <= tol, qPrintable(where));
    }
    // One to four neighbouring cells around the centre report the same box.
    QVERIFY2(passing >= 1 && passing <= 4, qPrintable(QString::number(passing)));
}

void TestStandins::yoloTwoSquares()
{
    // Different colours may touch; one colour twice needs a gap.
    const cv::Mat frame = squaresFrame(
        {640, 480},
        {{{0, 0, 255}, {60, 100, 150, 200}}, {{255, 0, 0}, {210, 150, 150, 150}}, {{0, 0, 255}, {420, 100, 150, 120}}});
    // Repeats the rectangles drawn above in the same order, and classes follows that order too.
    // The first red square ends at x = 210, where the blue one starts; the second red one starts
    // at 420.
    std::vector<cv::Rect> truth{{60, 100, 150, 200}, {210, 150, 150, 150}, {420, 100, 150, 120}};
    std::vector<int> classes{0, 2, 0};
    std::vector<int> found(3, 0);
    for (const YoloRow &row : yoloRows(frame)) {
        if (!row.passes())
            continue;
        bool matched = false;
        for (int i = 0; i < 3; ++i) {
            const cv::Rect2f t(truth[i]);
            // The | operator gives the smallest rectangle around both, not their true union, so
            // this ratio is at most the usual overlap measure. A 150 px square shifted by 5 px
            // scores 145 / 155, about 0.94, and still matches.
            const double iou = (row.box & t).area() / double((row.box | t).area());
            if (iou > 0.9 && row.classId == classes[i]) {
                ++found[i];
                matched = true;
            }
        }
        // A passing row that fits none of the squares, such as a box spanning two of them, fails
        // the test at once.
        QVERIFY2(matched, qPrintable(QString("stray row class %1").arg(row.classId)));
    }
    for (int i = 0; i < 3; ++i)
        QVERIFY2(found[i] >= 1, qPrintable(QString("square %1 not found").arg(i)));
}

void TestStandins::yoloNothing_data()
{
    QTest::addColumn<cv::Mat>("frame");
    QTest::newRow("grey frame") << cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
    QTest::newRow("black frame") << cv::Mat(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    QTest::newRow("white frame") << cv::Mat(480, 640, CV_8UC3, cv::Scalar(255, 255, 255));
    // Close below the 48 px that yoloSquares_data() expects to be found.
    QTest::newRow("square too small (36 px in 416)") << squaresFrame({416, 416}, {{{0, 0, 255}, {100, 100, 36, 36}}});
    // Its maximum is a full 255, but the other channels at 160 leave too little contrast, so a
    // bright channel alone is not enough.
    QTest::newRow("pale red is no hue") << squaresFrame({416, 416}, {{{160, 160, 255}, {100, 100, 120, 120}}});
    QTest::newRow("astronaut.png") << astronaut();
    QTest::newRow("messi5.jpg") << cv::imread(sharedMedia("messi5.jpg").toStdString(), cv::IMREAD_COLOR);
}

void TestStandins::yoloNothing()
{
    QFETCH(cv::Mat, frame);
    // imread() returns an empty picture for a missing file instead of failing, so this has to be
    // caught before the network is run.
    QVERIFY(!frame.empty());
    for (const YoloRow &row : yoloRows(frame))
        QVERIFY2(
            !row.passes(),
            qPrintable(QString("class %1 objectness %2 score %3").arg(row.classId).arg(row.objectness).arg(row.score)));
}

void TestStandins::yoloThresholds_data()
{
    // The square's dominant level D sets the objectness, the other channels' level O the
    // class score; "exact" means the float equals 0.5 (or 1.0) exactly.
    QTest::addColumn<cv::Size>("size");
    QTest::addColumn<cv::Rect>("rect");
    QTest::addColumn<cv::Scalar>("bgr");
    QTest::addColumn<float>("objLow");
    QTest::addColumn<float>("objHigh");
    QTest::addColumn<float>("scoreLow");
    QTest::addColumn<float>("scoreHigh");
    const cv::Size s416(416, 416), vga(640, 480);
    // The first rectangle's centre is inside a cell, while boundary is centred on (208, 208), and
    // 208 = 13 * 16 is a corner shared by four cells.
    const cv::Rect mid(152, 152, 96, 96), vgaRect(100, 100, 120, 120), boundary(160, 160, 96, 96);
    QTest::newRow("red 255: objectness 1, score 1")
        << s416 << mid << cv::Scalar(0, 0, 255) << 1.0f << 1.0f << 1.0f << 1.0f;
    // This row and the next show a plateau: levels 180 and 200 both give exactly 0.5, which the
    // strict limits reject.
    QTest::newRow("red D 200: objectness exactly 0.5")
        << s416 << mid << cv::Scalar(0, 0, 200) << 0.5f << 0.5f << 0.5f << 0.5f;
    QTest::newRow("red D 180: objectness exactly 0.5")
        << s416 << mid << cv::Scalar(0, 0, 180) << 0.5f << 0.5f << 0.5f << 0.5f;
    // One level past the plateau the value has to jump clear of 0.5, so rounding cannot blur the
    // difference between passing and not passing.
    QTest::newRow("red D 201: objectness just above 0.5")
        << s416 << mid << cv::Scalar(0, 0, 201) << 0.515f << 0.525f << 0.515f << 0.525f;
    QTest::newRow("red O 60: score exactly 0.5")
        << s416 << mid << cv::Scalar(60, 60, 255) << 1.0f << 1.0f << 0.5f << 0.5f;
    // The score has a plateau of its own: other channels at 60 and at 100 both give 0.5, while 59,
    // in the next row, is already above it.
    QTest::newRow("red O 100: score exactly 0.5")
        << s416 << mid << cv::Scalar(100, 100, 255) << 1.0f << 1.0f << 0.5f << 0.5f;
    QTest::newRow("red O 59: score just above 0.5")
        << s416 << mid << cv::Scalar(59, 59, 255) << 1.0f << 1.0f << 0.515f << 0.525f;
    QTest::newRow("blue D 200: objectness exactly 0.5")
        << s416 << mid << cv::Scalar(200, 0, 0) << 0.5f << 0.5f << 0.5f << 0.5f;
    QTest::newRow("blue O 60: score exactly 0.5")
        << s416 << mid << cv::Scalar(255, 60, 60) << 1.0f << 1.0f << 0.5f << 0.5f;
    QTest::newRow("cyan D 200: objectness exactly 0.5")
        << s416 << mid << cv::Scalar(200, 200, 0) << 0.5f << 0.5f << 0.5f << 0.5f;
    // Here the resize factors are 0.65 and about 0.87, so the exact value has to survive a
    // resampled picture too.
    QTest::newRow("red D 200 in 640x480") << vga << vgaRect << cv::Scalar(0, 0, 200) << 0.5f << 0.5f << 0.5f << 0.5f;
    QTest::newRow("red O 60 in 640x480") << vga << vgaRect << cv::Scalar(60, 60, 255) << 1.0f << 1.0f << 0.5f << 0.5f;
    QTest::newRow("red D 200 centred on a cell corner")
        << s416 << boundary << cv::Scalar(0, 0, 200) << 0.5f << 0.5f << 0.5f << 0.5f;
}

void TestStandins::yoloThresholds()
{
    QFETCH(cv::Size, size);
    QFETCH(cv::Rect, rect);
    QFETCH(cv::Scalar, bgr);
    QFETCH(float, objLow);
    QFETCH(float, objHigh);
    QFETCH(float, scoreLow);
    QFETCH(float, scoreHigh);
    const std::vector<YoloRow> rows = yoloRows(squaresFrame(size, {{bgr, rect}}));
    // Points into rows, which stays unchanged until the end of the function.
    const YoloRow *best = nullptr;
    // Takes the highest objectness and, among equals, the highest score, so the choice does not
    // depend on the order of the cells.
    for (const YoloRow &row : rows)
        if (!best || row.objectness > best->objectness
            || (row.objectness == best->objectness && row.score > best->score))
            best = &row;
    // Null if no row got past the 0.01 cut-off in yoloRows().
    QVERIFY(best);
    // Nine significant digits tell any two floats apart, so a value a hair above 0.5 does not
    // print as 0.5.
    const QString got = QString("objectness %1 score %2 class %3")
                            .arg(double(best->objectness), 0, 'g', 9)
                            .arg(double(best->score), 0, 'g', 9)
                            .arg(best->classId);
    // Both ends are included, so a row with equal low and high values demands that exact float.
    QVERIFY2(best->objectness >= objLow && best->objectness <= objHigh, qPrintable(got));
    QVERIFY2(best->score >= scoreLow && best->score <= scoreHigh, qPrintable(got));
    // The deciding row is the rectangle's own.
    const cv::Rect2f truth(rect);
    // The same overlap test as in yoloTwoSquares(), written as a product so there is no division
    // by an empty area.
    QVERIFY((best->box & truth).area() > 0.9 * (best->box | truth).area());
}

void TestStandins::yoloCocoNames()
{
    QFile names(standinDir() + "/coco.names");
    QVERIFY(names.open(QIODevice::ReadOnly | QIODevice::Text));
    // Skipping empty parts keeps the newline at the end of the file from counting as an extra
    // name.
    const QStringList lines = QString::fromUtf8(names.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 80);
    // The positions checked are the class ids that the coloured squares in yoloSquares_data()
    // expect: 0, 1, 2, 3, 5 and 7.
    QCOMPARE(lines.at(0), QString("person"));
    QCOMPARE(lines.at(1), QString("bicycle"));
    QCOMPARE(lines.at(2), QString("car"));
    QCOMPARE(lines.at(3), QString("motorbike"));
    QCOMPARE(lines.at(5), QString("bus"));
    QCOMPARE(lines.at(7), QString("truck"));
}

void TestStandins::realWeightsSize_data()
{
    QTest::addColumn<QString>("cfg");
    QTest::addColumn<qint64>("bytes");
    // 257717640 is 20 + 4 * 64429405, so the formula must count 64429405 floats; for the tiny
    // network below it must count 6062814.
    QTest::newRow("yolov4.cfg") << sharedModel("yolov4.cfg") << qint64(257717640);
    QTest::newRow("yolov4-tiny.cfg") << sharedModel("yolov4-tiny.cfg") << qint64(24251276);
    // Here the expected size is read from the generated weights file itself, so the formula is
    // also tested against a real file.
    QTest::newRow("stand-in yolov4.cfg") << standinDir() + "/yolov4.cfg"
                                         << QFileInfo(standinDir() + "/yolov4.weights").size();
}

void TestStandins::realWeightsSize()
{
    QFETCH(QString, cfg);
    QFETCH(qint64, bytes);
    // The size is worked out twice, here and by the script below, and both must match the row, so
    // an error in one of them shows up.
    QCOMPARE(darknetWeightsBytes(cfg), bytes);
    QProcess script;
    script.start("/usr/bin/python3", {VELMORA_STANDIN_SCRIPT, "--print-size", cfg});
    QVERIFY(script.waitForFinished(60000));
    QCOMPARE(script.exitCode(), 0);
    // Text that is not a number converts to 0 and therefore fails the comparison.
    QCOMPARE(QString::fromUtf8(script.readAllStandardOutput()).trimmed().toLongLong(), bytes);
}

void TestStandins::realWeightsTinyLoads()
{
    // The small real network is cheap enough to write and run here; the large one only
    // differs in size.
    const QString dir = makeScratchDir("realsize");
    const QString weights = dir + "/yolov4-tiny.weights";
    QProcess script;
    // The script writes the weights file into the scratch folder; the wait is longer than Qt's
    // default of 30 seconds.
    script.start("/usr/bin/python3",
                 {VELMORA_STANDIN_SCRIPT, "--real-weights", sharedModel("yolov4-tiny.cfg"), weights});
    QVERIFY(script.waitForFinished(120000));
    QCOMPARE(script.exitCode(), 0);
    // The same figure as in the yolov4-tiny.cfg row of realWeightsSize_data(); the two have to
    // change together.
    QCOMPARE(QFileInfo(weights).size(), qint64(24251276));
    cv::dnn::Net net = cv::dnn::readNetFromDarknet(sharedModel("yolov4-tiny.cfg").toStdString(), weights.toStdString());
    QVERIFY(!net.empty());
    cv::Mat blob =
        cv::dnn::blobFromImage(astronaut(), 1.0 / 255.0, cv::Size(416, 416), cv::Scalar(), true, false, CV_32F);
    net.setInput(blob);
    std::vector<cv::Mat> outs;
    net.forward(outs, net.getUnconnectedOutLayersNames());
    QCOMPARE(int(outs.size()), 2);
    for (const cv::Mat &out : outs) {
        QCOMPARE(out.cols, 85);
        // checkRange() returns false for NaN or infinity. No detections are expected from these
        // weights; the outputs just have to be finite numbers.
        QVERIFY(cv::checkRange(out));
    }
}

namespace {
// Points at a separate folder of heavier networks that use the same file names as the light ones
// from standin(), so mixing up the two helpers would still load something.
QString costlyStandin(const char *fileName)
{
    return QStringLiteral(VELMORA_REALISTIC_STANDIN_DIR "/") + fileName;
}
} // namespace

void TestStandins::costlyNetworks_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("outputSize");
    // A lower limit on work per run, in millions of operations, so a network that has become too
    // cheap fails the test.
    QTest::addColumn<double>("minimumMflops");
    // MobileFaceNet itself is about 0.45 GFLOPs (multiply and add counted apart).
    QTest::newRow("recogniser") << costlyStandin("face_recognition_sface_2021dec.onnx") << "fc1" << 128 << 300.0;
    QTest::newRow("expression network") << costlyStandin("facial_expression_recognition_mobilefacenet_2022july.onnx")
                                        << "label" << 7 << 100.0;
}

void TestStandins::costlyNetworks()
{
    QFETCH(QString, path);
    QFETCH(QString, output);
    QFETCH(int, outputSize);
    QFETCH(double, minimumMflops);
    cv::dnn::Net net = cv::dnn::readNet(path.toStdString(), "", "");
    QVERIFY(!net.empty());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // The shape is batch, channels, height, width: one 112 x 112 picture with three channels.
    const double mflops = double(net.getFLOPS(cv::dnn::MatShape{1, 3, 112, 112})) / 1e6;
    QVERIFY2(mflops >= minimumMflops, qPrintable(QString::number(mflops)));

    // Input "data", as the expression stage and the recogniser feed it; outputs finite and
    // driven by the picture.
    const auto run = [&](const cv::Mat &crop) {
        // Levels stay at 0 to 255 and are not mapped to -1 to 1 as in expression(), so these
        // outputs are compared with each other and not read as labels.
        net.setInput(cv::dnn::blobFromImage(crop, 1.0, cv::Size(112, 112), cv::Scalar(), true, false), "data");
        // Without the clone, the grey run could overwrite the face result before the two are
        // compared.
        return net.forward(output.toStdString()).clone();
    };
    const cv::Mat face = run(faceCrop(astronaut()));
    const cv::Mat grey = run(cv::Mat(112, 112, CV_8UC3, cv::Scalar::all(128)));
    QCOMPARE(int(face.total()), outputSize);
    QCOMPARE(face.size[0], 1);
    QVERIFY(cv::checkRange(face));
    QVERIFY(cv::checkRange(grey));
    // The largest difference has to exceed a ten-thousandth of the largest output. A network that
    // ignores its input gives a difference of 0 and fails, and so does one whose output is all
    // zeros.
    QVERIFY(cv::norm(face, grey, cv::NORM_INF) > 1e-4 * cv::norm(face, cv::NORM_INF));
}

void TestStandins::costlyRecogniserLoadsAsTheProgramLoadsIt()
{
    // A local object, so the light recogniser shared by the other tests stays in place.
    const cv::Ptr<cv::FaceRecognizerSF> costly =
        cv::FaceRecognizerSF::create(costlyStandin("face_recognition_sface_2021dec.onnx").toStdString(), "", 3, 0);
    QVERIFY(costly);
    cv::Mat f;
    costly->feature(faceCrop(astronaut()), f);
    QCOMPARE(f.type(), CV_32F);
    QCOMPARE(int(f.total()), 128);
    QVERIFY(cv::checkRange(f));
    // A zero vector has no direction, and match() could not normalise it.
    QVERIFY(cv::norm(f) > 0);
}

void TestStandins::costlySameBytesEveryRun()
{
    const QString dir = makeScratchDir("costly");
    QProcess script;
    // Generates the heavier networks a second time, into a scratch folder, to compare them with
    // the ones already built.
    script.start("/usr/bin/python3", {VELMORA_STANDIN_SCRIPT, "--realistic", dir});
    QVERIFY(script.waitForFinished(120000));
    QCOMPARE(script.exitCode(), 0);
    for (const char *name :
         {"face_recognition_sface_2021dec.onnx", "facial_expression_recognition_mobilefacenet_2022july.onnx"}) {
        QFile built(costlyStandin(name));
        QFile fresh(dir + "/" + name);
        QVERIFY(built.open(QIODevice::ReadOnly));
        QVERIFY(fresh.open(QIODevice::ReadOnly));
        // A byte-for-byte comparison, so a random seed, a time stamp or an unstable order in the
        // generator would show up here; the file name is the failure message.
        QVERIFY2(built.readAll() == fresh.readAll(), name);
    }
}

// The guiless main creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestStandins)
#include "tst_standins.moc"
