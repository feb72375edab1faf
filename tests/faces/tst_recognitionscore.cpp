// How recognition is held against known people: the scoring on made-up reports, the
// hand-made ground truth against the real detector, and the made sequences.
#include <QtTest>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "bench/recognitiondriver.h"
#include "faces/yunetdetector.h"
#include "testenv.h"

using namespace velmora::recognition;

// Tests the measuring tools from the inside out. scoring() gives hand-written reports to
// scoreFootage(), with no network involved; the next tests hold truth boxes against what the
// detector finds; the last one sends a made sequence through runFootage(), which needs both to be
// right. The declaration below lets a list of FaceSeen be a column of a data table, which
// scoring() reads back with QFETCH.
Q_DECLARE_METATYPE(std::vector<velmora::recognition::FaceSeen>)

namespace {

// The three boxes lie apart from one another, so a report placed on one of them cannot also
// overlap another.
const cv::Rect2f kBoxA(100, 100, 120, 150);
const cv::Rect2f kBoxB(500, 100, 130, 160);
const cv::Rect2f kBoxNotFace(300, 400, 120, 120);

// A and B in frames 0 to 19, both large; a box that is not a face in frames 0 to 9.
GroundTruth twoPeople(const cv::Rect2f &boxA = kBoxA)
{
    GroundTruth truth;
    truth.frames = 20;
    // Frames count from 0, so the last of 20 is 19.
    truth.lastLabelled = 19;
    truth.people = {"A", "B"};
    for (int f = 0; f < 20; ++f) {
        truth.boxes[f].push_back({boxA, "A"});
        truth.boxes[f].push_back({kBoxB, "B"});
        if (f < 10)
            truth.boxes[f].push_back({kBoxNotFace, kNotAFace});
    }
    return truth;
}

// `id` on `box` in frames [from, to), slightly off the truth box as a detector would be.
void give(std::vector<FaceSeen> &seen, const cv::Rect2f &box, int from, int to, int id)
{
    // `to` is left out: 4 to 20 gives 16 reports, for frames 4 to 19. The shift is small enough to
    // keep the match: on kBoxA the two boxes share 117 x 148 = 17316 of 18684 px, an overlap of
    // about 0.93.
    for (int f = from; f < to; ++f)
        seen.push_back({f, box + cv::Point2f(3, -2), id});
}

QString truthFile(const QString &name)
{
    return velmora::test::sourceDir() + "/tests/data/groundtruth/" + name;
}

} // namespace

class TestRecognitionScore : public QObject
{
    Q_OBJECT

private slots:
    void scoring_data();
    void scoring();
    void smallFacesAreNotExpectedToEnrol();
    void groundTruthMatchesTheDetector_data();
    void groundTruthMatchesTheDetector();
    void sequencesAreRepeatableAndFound();
    void driverRunsTheWindowsFaceStage_data();
    void driverRunsTheWindowsFaceStage();
};

void TestRecognitionScore::scoring_data()
{
    QTest::addColumn<std::vector<FaceSeen>>("seen");
    QTest::addColumn<int>("identitiesA");
    QTest::addColumn<int>("enrolledA");
    QTest::addColumn<int>("recognisedA"); // of the large boxes after enrolment
    QTest::addColumn<int>("laterA");
    QTest::addColumn<int>("identitiesB");
    QTest::addColumn<int>("falseMatches");
    QTest::addColumn<int>("nonFaces");
    QTest::addColumn<int>("unlabelled");

    // The id -1 stands for a face seen without an identity. A gets identity 1 in frame 4, so
    // enrolledA is 4 and frames 5 to 19 are the 15 later ones; the enrolment frame itself is not
    // among them.
    std::vector<FaceSeen> s;
    give(s, kBoxA, 0, 4, -1);
    give(s, kBoxA, 4, 20, 1);
    give(s, kBoxB, 0, 9, -1);
    give(s, kBoxB, 9, 20, 2);
    QTest::newRow("each enrolled once, recognised after") << s << 1 << 4 << 15 << 15 << 1 << 0 << 0 << 0;

    s.clear();
    give(s, kBoxA, 4, 10, 1);
    // Identity 3 first appears on A, so it counts as a second one of A's. The enrolment frame
    // stays at the first, 4, and the later frames count as recognised under either identity.
    give(s, kBoxA, 10, 20, 3);
    QTest::newRow("A enrolled again: two identities, both count as recognised")
        << s << 2 << 4 << 15 << 15 << 0 << 0 << 0 << 0;

    s.clear();
    give(s, kBoxA, 4, 20, 1);
    // Identity 1 belongs to A, where it appeared first. On B it is wrong in each of the frames 10
    // to 19, which makes 10 false matches, and it does not count as an identity of B's.
    give(s, kBoxB, 10, 20, 1);
    QTest::newRow("B given A's identity: false matches, no identity of B's")
        << s << 1 << 4 << 15 << 15 << 0 << 10 << 0 << 0;

    s.clear();
    give(s, kBoxA, 4, 20, 1);
    // Identity 4 is reported in eight frames but counts once: nonFaces counts identities, not
    // frames.
    give(s, kBoxNotFace, 2, 10, 4);
    QTest::newRow("a box that is not a face enrolled") << s << 1 << 4 << 15 << 15 << 0 << 0 << 1 << 0;

    s.clear();
    give(s, kBoxA, 4, 10, 1);
    // Frames 5 to 9 and 15 to 19 make 10 recognised. The gap still counts in laterA, as the truth
    // has a large box of A there, so the result is 10 of 15.
    give(s, kBoxA, 15, 20, 1);
    QTest::newRow("A missed on frames 10 to 14: not recognised there") << s << 1 << 4 << 10 << 15 << 0 << 0 << 0 << 0;

    s.clear();
    give(s, kBoxA, 4, 20, 1);
    // This box overlaps none of the truth boxes. Its identity, seen in frames 5 to 7, counts once
    // as unlabelled and leaves A's numbers alone.
    give(s, cv::Rect2f(900, 500, 120, 120), 5, 8, 6);
    QTest::newRow("an identity on a box of no one's") << s << 1 << 4 << 15 << 15 << 0 << 0 << 0 << 1;
}

void TestRecognitionScore::scoring()
{
    QFETCH(std::vector<FaceSeen>, seen);
    QFETCH(int, identitiesA);
    QFETCH(int, enrolledA);
    QFETCH(int, recognisedA);
    QFETCH(int, laterA);
    QFETCH(int, identitiesB);
    QFETCH(int, falseMatches);
    QFETCH(int, nonFaces);
    QFETCH(int, unlabelled);

    const FootageScore score = scoreFootage(twoPeople(), seen, 20, 5);
    const PersonScore *a = score.person("A");
    const PersonScore *b = score.person("B");
    QVERIFY(a && b);
    // These three values come from the truth, not from the reports, so they are the same for each
    // row: A counts as seen in 20 frames even where the reports begin at frame 4.
    QCOMPARE(a->framesSeen, 20);
    QCOMPARE(a->framesLarge, 20);
    QVERIFY(a->enrolmentExpected);
    QCOMPARE(a->identities, identitiesA);
    QCOMPARE(a->enrolledFrame, enrolledA);
    QCOMPARE(a->laterRecognised, recognisedA);
    QCOMPARE(a->laterLarge, laterA);
    QCOMPARE(b->identities, identitiesB);
    QCOMPARE(score.falseMatches, falseMatches);
    QCOMPARE(score.nonFacesEnrolled, nonFaces);
    QCOMPARE(score.unlabelledIdentities, unlabelled);
}

void TestRecognitionScore::smallFacesAreNotExpectedToEnrol()
{
    // 111 px wide: under the size the engine observes for enrolment.
    const FootageScore score = scoreFootage(twoPeople(cv::Rect2f(100, 100, 111, 150)), {}, 20, 5);
    // No reports were passed in, so the 20 frames come from the truth alone. A's box is too narrow
    // to count as large, while B at 130 px is still expected to enrol.
    QCOMPARE(score.person("A")->framesSeen, 20);
    QCOMPARE(score.person("A")->framesLarge, 0);
    QVERIFY(!score.person("A")->enrolmentExpected);
    QVERIFY(score.person("B")->enrolmentExpected);
}

void TestRecognitionScore::groundTruthMatchesTheDetector_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("people");
    QTest::addColumn<int>("step");
    QTest::newRow("Megamind.avi, every 5th frame") << "megamind.json" << QStringList{"A", "B", "C"} << 5;
    QTest::newRow("vtest.avi, every frame")
        << "vtest.json" << QStringList{"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "P10", "P11", "P12", "P13"}
        << 1;
}

namespace {

bool overlaps(const cv::Rect2f &a, const cv::Rect2f &b, double least)
{
    // Shared area over joint area. Two 100 x 100 boxes set 50 px apart sideways share 5000 of
    // 15000 px, so they give 0.33. Both areas contain the shared part, so it is taken off once;
    // boxes that do not meet share 0.
    const float inter = (a & b).area();
    return inter / (a.area() + b.area() - inter) >= least;
}

} // namespace

// The file describes what the stage sees: the detector, with the window's parameters,
// finds the labelled boxes and no others. Boxes within a hair of the detector's 0.8 may
// come and go with another OpenCV's decoding; the rest must be there.
void TestRecognitionScore::groundTruthMatchesTheDetector()
{
    QFETCH(QString, file);
    QFETCH(QStringList, people);
    QFETCH(int, step);
    // The margin works both ways: an unlabelled detection scored 0.81 is let through, and so is a
    // labelled box of score 0.81 that was not found. From 0.82 on, either one fails the test.
    constexpr float kSure = 0.82f;
    QString error;
    const GroundTruth truth = GroundTruth::load(truthFile(file), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(truth.people, people);
    QCOMPARE(truth.firstLabelled, 0);
    // The labels cover the whole video, so a frame without boxes means that no face is expected
    // there, not that nobody labelled it.
    QCOMPARE(truth.lastLabelled, truth.frames - 1);

    // Naming the backend keeps OpenCV from choosing another one, which might decode the frames
    // differently.
    cv::VideoCapture video(velmora::test::sharedMedia(truth.video).toStdString(), cv::CAP_FFMPEG);
    QVERIFY(video.isOpened());
    YuNetDetector detector(velmora::test::sharedModel("face_detection_yunet_2023mar.onnx").toStdString(),
                           cv::Size(320, 320), 0.8f, 0.3f, 100, 0, 0);
    cv::Mat frame, faces;
    int frames = 0, labelled = 0, found = 0;
    // The count also goes up when the body is left by `continue`, so frames stays the number of
    // the frame just read, which truth.at() needs.
    for (; video.read(frame); ++frames) {
        QCOMPARE(frame.cols, truth.size.width);
        QCOMPARE(frame.rows, truth.size.height);
        if (frames % step != 0)
            continue;
        // The 320 x 320 given to the constructor is only a starting value; the detector has to
        // know the real frame size before detect().
        detector.setInputSize(frame.size());
        detector.detect(frame, faces);
        const std::vector<TruthBox> &boxes = truth.at(frames);
        // One row per detected face: values 0 to 3 are the box as x, y, width and height, and
        // value 14 is the score. This loop looks for detections that have no label.
        for (int i = 0; i < faces.rows; ++i) {
            const float *r = faces.ptr<float>(i);
            const cv::Rect2f detected(r[0], r[1], r[2], r[3]);
            bool matched = false;
            for (const TruthBox &box : boxes)
                matched = matched || overlaps(detected, box.box, truth.matchIoU);
            QVERIFY2(
                matched || r[14] < kSure,
                qPrintable(
                    QStringLiteral("frame %1: box %2 (score %3) is in no labelled box").arg(frames).arg(i).arg(r[14])));
        }
        // The other direction: labels that have no detection.
        for (const TruthBox &box : boxes) {
            bool matched = false;
            for (int i = 0; i < faces.rows; ++i) {
                const float *r = faces.ptr<float>(i);
                matched = matched || overlaps(cv::Rect2f(r[0], r[1], r[2], r[3]), box.box, truth.matchIoU);
            }
            QVERIFY2(matched || box.score < kSure,
                     qPrintable(QStringLiteral("frame %1: %2 not found").arg(frames).arg(box.label)));
            ++labelled;
            found += matched;
        }
    }
    QCOMPARE(frames, truth.frames);
    // With no labels at all, the share below would pass as 0 of 0.
    QVERIFY(labelled > 0);
    // Weak boxes may each be missing, but not too many together. The division is in whole numbers:
    // of 45 labelled boxes, 405 / 10 = 40 must be found.
    QVERIFY2(found >= labelled * 9 / 10, qPrintable(QStringLiteral("%1 of %2 found").arg(found).arg(labelled)));
}

void TestRecognitionScore::sequencesAreRepeatableAndFound()
{
    const QString model = velmora::test::sharedModel("face_detection_yunet_2023mar.onnx");
    const QString media = QFileInfo(velmora::test::sharedMedia("messi5.jpg")).path();
    QString error;
    auto first = madeSequences(model, media, 40, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // A second set built from the same input. next() moves a sequence forward, so the comparison
    // needs two separate ones, read in step.
    auto second = madeSequences(model, media, 40, &error);
    QCOMPARE(first.size(), size_t(3));
    YuNetDetector detector(model.toStdString(), cv::Size(320, 320), 0.8f, 0.3f, 100, 0, 0);
    for (size_t k = 0; k < first.size(); ++k) {
        Footage &a = *first[k];
        Footage &b = *second[k];
        // The third sequence, in which two faces take turns, lasts twice the length asked for.
        QCOMPARE(a.truth.frames, k == 2 ? 80 : 40);
        int found = 0;
        cv::Mat fa, fb, faces;
        for (int f = 0; f < a.truth.frames; ++f) {
            QVERIFY(a.next(fa));
            QVERIFY(b.next(fb));
            QCOMPARE(fa.size(), cv::Size(1280, 720));
            // NORM_INF is the largest difference of any single value, so 0 means that the two
            // frames are equal in every pixel.
            QCOMPARE(cv::norm(fa, fb, cv::NORM_INF), 0.0);
            QCOMPARE(a.truth.at(f).size(), size_t(1));
            const cv::Rect2f box = a.truth.at(f).front().box;
            // The face changes size between 0.7 and 1.5 times its 170 px height.
            QVERIFY2(box.height > 110 && box.height < 300, qPrintable(QString::number(box.height)));
            detector.setInputSize(fa.size());
            detector.detect(fa, faces);
            for (int i = 0; i < faces.rows; ++i) {
                const float *r = faces.ptr<float>(i);
                const cv::Rect2f d(r[0], r[1], r[2], r[3]);
                const float inter = (d & box).area();
                found += inter / (d.area() + box.area() - inter) >= a.truth.matchIoU;
            }
        }
        // One more read has to fail, which shows that truth.frames is the real length.
        QVERIFY(!a.next(fa));
        // The detector finds the made face where the truth puts it on nearly every frame.
        QVERIFY2(found >= a.truth.frames * 9 / 10,
                 qPrintable(QStringLiteral("%1: %2 of %3").arg(a.name).arg(found).arg(a.truth.frames)));
    }
}

void TestRecognitionScore::driverRunsTheWindowsFaceStage_data()
{
    QTest::addColumn<int>("samples");
    QTest::newRow("5 samples: enrolled on the 5th frame seen") << 5;
    QTest::newRow("3 samples: enrolled on the 3rd frame seen") << 3;
}

// The mechanics with the stand-in recogniser, to which the two faces are far apart: the
// window's stage enrols each newcomer after its samples and reports the identities.
void TestRecognitionScore::driverRunsTheWindowsFaceStage()
{
    QFETCH(int, samples);
    const QString model = velmora::test::sharedModel("face_detection_yunet_2023mar.onnx");
    QString error;
    // Turns of 60 frames; the first two, each a newcomer.
    auto sequences = madeSequences(model, QFileInfo(velmora::test::sharedMedia("messi5.jpg")).path(), 120, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    Footage &turns = *sequences.at(2);
    // The position in the list is fixed by madeSequences(); the name guards against a changed
    // order.
    QCOMPARE(turns.name, QStringLiteral("two taking turns"));
    const ModelFiles models{model, velmora::test::standinDir() + "/face_recognition_sface_2021dec.onnx",
                            velmora::test::standinDir() + "/facial_expression_recognition_mobilefacenet_2022july.onnx"};
    Thresholds thresholds;
    // Only the number of samples differs between the two rows; the other thresholds keep their
    // defaults.
    thresholds.samples = samples;
    const FootageScore score =
        runFootage(turns, models, thresholds, 120, velmora::test::makeScratchDir("recognition-driver"));
    QVERIFY2(score.problem.isEmpty(), qPrintable(score.problem));
    QCOMPARE(score.frames, 120);
    QCOMPARE(score.abandonedTicks, 0);
    QCOMPARE(score.falseMatches, 0);
    QCOMPARE(score.nonFacesEnrolled, 0);
    // Identities on boxes that are not faces were just checked to be 0, so they are left out of
    // the sum.
    int identities = score.unlabelledIdentities;
    for (const QString &person : {QStringLiteral("astronaut"), QStringLiteral("messi")}) {
        const PersonScore *p = score.person(person);
        QVERIFY(p);
        // The run ends after 120 frames, which is one turn of 60 for each face.
        QCOMPARE(p->framesSeen, 60);
        QVERIFY(p->identities >= 1);
        QCOMPARE(p->firstLargeFrame, p->firstFrame);
        // The first frame seen is already a sample. With 5 samples, a face that enters in frame 60
        // is enrolled in frame 64, a difference of 4.
        QCOMPARE(p->enrolledFrame - p->firstFrame, samples - 1);
        QVERIFY(p->laterRecognised > 0);
        identities += p->identities;
    }
    QCOMPARE(score.storedFaces, identities);
}

QTEST_MAIN(TestRecognitionScore)
#include "tst_recognitionscore.moc"
