// The manual recording without a window: files written through the recorder and read
// back with OpenCV, a clock and a free-space check the test sets.
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "framesupport.h"
#include "testenv.h"
#include "video/frameoverlay.h"
#include "video/manualrecorder.h"
#include "video/snapshot.h"

using Outcome = ManualRecorder::Outcome;

namespace {

const cv::Size kSize(320, 240);
constexpr int kNoSignal = -1;

// Source frame n carries n + 1 as its bars, so that no frame is all dark.
cv::Mat frameOf(int n, const cv::Size &size = kSize)
{
    return framesupport::indexedFrame(n + 1, size);
}

// A frame read back: the source frame it is, or kNoSignal for the dimmed picture an
// outage leaves (its bars far from white).
int classify(const cv::Mat &bgr)
{
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    double brightest = 0.0;
    cv::minMaxLoc(gray(cv::Rect(0, 0, gray.cols, gray.rows / 5)), nullptr, &brightest);
    if (brightest < 170.0)
        return kNoSignal;
    return framesupport::decodeIndex(bgr) - 1;
}

struct File
{
    QList<int> frames; // classify() per frame
    cv::Size size;
    double fps = 0.0;
};

File readFile(const QString &path)
{
    File file;
    cv::VideoCapture capture(path.toStdString(), cv::CAP_FFMPEG);
    file.fps = capture.get(cv::CAP_PROP_FPS);
    cv::Mat frame;
    while (capture.read(frame)) {
        file.size = frame.size();
        file.frames << classify(frame);
    }
    return file;
}

QList<int> countsOf(const QList<File> &files)
{
    QList<int> counts;
    for (const File &file : files)
        counts << file.frames.size();
    return counts;
}

QList<int> framesOf(const QList<File> &files)
{
    QList<int> all;
    for (const File &file : files)
        all += file.frames;
    return all;
}

QList<int> range(int from, int count)
{
    QList<int> values;
    for (int i = 0; i < count; ++i)
        values << from + i;
    return values;
}

QList<int> repeated(int value, int count)
{
    return QList<int>(count, value);
}

// A recorder as the window drives it, with the outside world in the test's hands.
struct Rig
{
    ManualRecorder recorder;
    QString folder;
    qint64 nowMs = 0;
    ManualRecorder::Format format;
    int roomChecksLeft = 1 << 30; // the disk is full from the check after these
    int formatCalls = 0;
    QStringList opened; // every file the outcomes named as opened, in order
    QStringList saved;
    QStringList failures;

    Rig(const QString &folder, const QString &videoFormat, bool live, unsigned maxFrames = 0)
        : folder(folder)
    {
        ManualRecorder::Settings settings;
        settings.folder = folder;
        settings.videoFormat = videoFormat;
        settings.maxFrames = maxFrames;
        settings.live = live;
        recorder.setSettings(settings);
        format.fps = 10.0;
        format.size = kSize;
        recorder.setFormatProvider([this](bool withSize) {
            ++formatCalls;
            ManualRecorder::Format given = format;
            if (!withSize) {
                given.size = cv::Size();
                given.error.clear();
            }
            return given;
        });
        recorder.setClock([this] { return nowMs; });
        recorder.setRoomCheck([this](const QString &, const cv::Size &) { return roomChecksLeft-- > 0; });
    }

    Outcome take(const Outcome &outcome)
    {
        if (!outcome.opened.isEmpty())
            opened << outcome.opened;
        if (!outcome.saved.isEmpty())
            saved << outcome.saved;
        if (!outcome.failure.isEmpty())
            failures << outcome.failure;
        return outcome;
    }
    Outcome start() { return take(recorder.start()); }
    // One tick's frame, then the encoder let go as the window does at the end of a tick.
    Outcome write(const cv::Mat &frame, qint64 captureMs)
    {
        nowMs = std::max(nowMs, captureMs);
        const Outcome outcome = take(recorder.writeFrame(frame, captureMs));
        recorder.writer().startDeferred();
        return outcome;
    }
    Outcome fill(qint64 atMs)
    {
        nowMs = atMs;
        return take(recorder.fillOutage());
    }
    Outcome stop() { return take(recorder.stop()); }

    QList<File> files() const
    {
        QList<File> read;
        for (const QString &path : opened)
            read << readFile(path);
        return read;
    }
    QStringList filesOnDisk() const
    {
        QStringList paths;
        for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files, QDir::Name))
            paths << info.absoluteFilePath();
        return paths;
    }
};

QStringList sorted(QStringList paths)
{
    for (QString &path : paths)
        path = QFileInfo(path).absoluteFilePath();
    paths.sort();
    return paths;
}

} // namespace

class TestManualRecorder : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    int folders = 0;

    QString newFolder()
    {
        const QString folder = dir.filePath(QString::number(++folders));
        QDir().mkpath(folder);
        return folder;
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QVERIFY(dir.isValid());
    }

    // Start, frames, stop: one file with every frame, at the source's rate; what the
    // window shows comes back with each step.
    void startWriteStop_data()
    {
        QTest::addColumn<QString>("videoFormat");
        QTest::addColumn<bool>("live");
        QTest::addColumn<QStringList>("fourccs");
        QTest::newRow("file source into avi") << ".avi" << false << QStringList{"MJPG"};
        QTest::newRow("file source into upper case MP4") << ".MP4" << false << QStringList{"avc1", "h264", "H264"};
        QTest::newRow("live source at its rate into avi") << ".avi" << true << QStringList{"MJPG"};
    }

    void startWriteStop()
    {
        QFETCH(QString, videoFormat);
        QFETCH(bool, live);
        QFETCH(QStringList, fourccs);
        Rig rig(newFolder(), videoFormat, live);
        const Outcome started = rig.start();
        QVERIFY(rig.recorder.recording());
        QVERIFY(rig.recorder.writer().isOpened());
        QVERIFY(started.saved.isEmpty() && started.failure.isEmpty());
        QVERIFY2(started.opened.endsWith(videoFormat), qPrintable(started.opened));
        QCOMPARE(rig.recorder.path(), started.opened);
        QCOMPARE(rig.recorder.frameSize(), kSize);

        for (int n = 0; n < 12; ++n)
            QVERIFY(!rig.write(frameOf(n), 1000 + 100 * n).any());
        QCOMPARE(rig.recorder.frameCount(), 12);
        const Outcome stopped = rig.stop();
        QCOMPARE(stopped.saved, started.opened);
        QVERIFY(stopped.opened.isEmpty() && stopped.failure.isEmpty());
        QVERIFY(!rig.recorder.recording());
        QVERIFY(!rig.recorder.writer().isOpened());
        QCOMPARE(rig.recorder.frameCount(), 0);

        QCOMPARE(rig.filesOnDisk(), QStringList{started.opened});
        const File file = readFile(started.opened);
        QCOMPARE(file.frames, range(0, 12));
        QCOMPARE(file.size, kSize);
        QCOMPARE(qRound(file.fps), 10);
        cv::VideoCapture capture(started.opened.toStdString(), cv::CAP_FFMPEG);
        const int code = static_cast<int>(capture.get(cv::CAP_PROP_FOURCC));
        const QString fourcc = QString::fromLatin1(reinterpret_cast<const char *>(&code), 4);
        QVERIFY2(fourccs.contains(fourcc), qPrintable(fourcc));
    }

    // A start that cannot open a file says why and leaves nothing behind.
    void startFails_data()
    {
        QTest::addColumn<QString>("sourceError");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("missingFolder");
        QTest::addColumn<bool>("diskFull");
        QTest::addColumn<QString>("failure");
        QTest::newRow("screen that cannot be grabbed")
            << "Failed to grab screen." << 320 << false << false << "Failed to grab screen.";
        QTest::newRow("source of no size") << "" << 0 << false << false << ManualRecorder::kOpenFailedText;
        QTest::newRow("folder missing") << "" << 320 << true << false << ManualRecorder::kOpenFailedText;
        QTest::newRow("disk already full") << "" << 320 << false << true << ManualRecorder::kOpenFailedText;
    }

    void startFails()
    {
        QFETCH(QString, sourceError);
        QFETCH(int, width);
        QFETCH(bool, missingFolder);
        QFETCH(bool, diskFull);
        QFETCH(QString, failure);
        const QString folder = newFolder();
        Rig rig(missingFolder ? folder + QStringLiteral("/missing") : folder, QStringLiteral(".avi"), false);
        rig.format.error = sourceError;
        rig.format.size = cv::Size(width, width * 3 / 4);
        if (diskFull)
            rig.roomChecksLeft = 0;
        const Outcome outcome = rig.start();
        QCOMPARE(outcome.failure, failure);
        QVERIFY(outcome.opened.isEmpty() && outcome.saved.isEmpty());
        QVERIFY(!rig.recorder.recording());
        QVERIFY(!rig.recorder.writer().isOpened());
        QVERIFY(!rig.write(frameOf(0), 0).any());
        QVERIFY(QDir(folder).isEmpty());
    }

    // A frame of another size goes on in a file of its size; a file that got no frame
    // is not left behind.
    void sizeChange_data()
    {
        QTest::addColumn<int>("framesBefore");
        QTest::addColumn<QList<int>>("counts");
        QTest::newRow("after 5 frames: a second file of the new size") << 5 << QList<int>{5, 4};
        QTest::newRow("before the first frame: the empty file is removed") << 0 << QList<int>{4};
    }

    void sizeChange()
    {
        QFETCH(int, framesBefore);
        QFETCH(QList<int>, counts);
        Rig rig(newFolder(), QStringLiteral(".avi"), false);
        rig.start();
        const QString first = rig.recorder.path();
        for (int n = 0; n < framesBefore; ++n)
            rig.write(frameOf(n), 0);
        const cv::Size turned(kSize.height, kSize.width);
        const Outcome changed = rig.write(frameOf(framesBefore, turned), 0);
        QVERIFY(rig.recorder.recording());
        QVERIFY(!changed.opened.isEmpty());
        // With the empty file gone, the new one may take its name.
        QVERIFY(framesBefore == 0 || changed.opened != first);
        QCOMPARE(changed.saved, framesBefore > 0 ? first : QString());
        QCOMPARE(rig.recorder.frameSize(), turned);
        for (int n = framesBefore + 1; n < framesBefore + 4; ++n)
            rig.write(frameOf(n, turned), 0);
        rig.stop();

        const QStringList kept = framesBefore > 0 ? rig.opened : QStringList{changed.opened};
        QCOMPARE(sorted(rig.filesOnDisk()), sorted(kept));
        QList<File> files;
        for (const QString &path : kept)
            files << readFile(path);
        QCOMPARE(countsOf(files), counts);
        QCOMPARE(framesOf(files), range(0, framesBefore + 4));
        QCOMPARE(files.last().size, turned);
        if (framesBefore > 0)
            QCOMPARE(files.first().size, kSize);
    }

    // Files of maxFrames frames, none lost or written twice; a live recording's timeline
    // runs on across them (a gap after the roll-over is still filled in the next file).
    void rollOver_data()
    {
        QTest::addColumn<bool>("live");
        QTest::addColumn<int>("maxFrames");
        QTest::addColumn<QList<qint64>>("captureMs");
        QTest::addColumn<QList<int>>("counts");
        QTest::addColumn<QList<int>>("frames");

        QList<qint64> steady;
        for (int n = 0; n < 250; ++n)
            steady << 40 * n;
        QTest::newRow("file source, 250 frames by 100")
            << false << 100 << steady << QList<int>{100, 100, 50} << range(0, 250);
        QTest::newRow("no limit keeps one file") << false << 0 << steady.mid(0, 30) << QList<int>{30} << range(0, 30);
        // 10 fps: a frame 300 ms after the last of a full file leaves two slots in the next.
        QTest::newRow("live source, gap right after a roll-over")
            << true << 5 << QList<qint64>{0, 100, 200, 300, 400, 700, 800, 900, 1000} << QList<int>{5, 5, 1}
            << range(0, 5) + repeated(4, 2) + range(5, 4);
    }

    void rollOver()
    {
        QFETCH(bool, live);
        QFETCH(int, maxFrames);
        QFETCH(QList<qint64>, captureMs);
        QFETCH(QList<int>, counts);
        QFETCH(QList<int>, frames);
        Rig rig(newFolder(), QStringLiteral(".avi"), live, unsigned(maxFrames));
        // A live roll-over keeps the timeline's rate, whatever the source says by then.
        rig.start();
        rig.format.fps = 25.0;
        for (int n = 0; n < captureMs.size(); ++n)
            rig.write(frameOf(n), captureMs.at(n));
        QCOMPARE(rig.recorder.frameCount(), counts.last() == maxFrames ? 0 : counts.last());
        rig.stop();

        QCOMPARE(rig.opened.size(), counts.size());
        QCOMPARE(sorted(rig.filesOnDisk()), sorted(rig.opened));
        QCOMPARE(rig.saved, QStringList{rig.opened.last()});
        QVERIFY(rig.failures.isEmpty());
        const QList<File> files = rig.files();
        QCOMPARE(countsOf(files), counts);
        QCOMPARE(framesOf(files), frames);
        for (const File &file : files)
            QCOMPARE(qRound(file.fps), live ? 10 : (&file == &files.first() ? 10 : 25));
    }

    // A live source that delivers nothing: the slots up to shortly before now get the last
    // picture marked "No signal", and the frame that ends the outage takes its own slot
    // by capture time. A roll-over within the outage goes on at the same size and rate.
    void outage_data()
    {
        QTest::addColumn<int>("maxFrames");
        QTest::addColumn<QList<int>>("counts");
        QTest::newRow("one file") << 0 << QList<int>{23};
        QTest::newRow("rolled over twice inside the outage") << 8 << QList<int>{8, 8, 7};
    }

    void outage()
    {
        QFETCH(int, maxFrames);
        QFETCH(QList<int>, counts);
        Rig rig(newFolder(), QStringLiteral(".avi"), true, unsigned(maxFrames));
        rig.start();
        rig.format.fps = 25.0;
        for (int n = 0; n < 5; ++n)
            rig.write(frameOf(n), 100 * n);
        // Not yet a second since the last frame: a late frame, no outage.
        QVERIFY(!rig.fill(1300).any());
        QCOMPARE(rig.recorder.frameCount(), 5);
        rig.fill(1500); // slots 5..10
        rig.fill(2000); // slots 11..15
        QVERIFY(rig.recorder.recording());
        rig.write(frameOf(5), 2100); // slot 21: slots 16..20 are the outage's too
        rig.write(frameOf(6), 2200);
        rig.nowMs = 2200;
        rig.stop();

        QVERIFY(rig.failures.isEmpty());
        const QList<File> files = rig.files();
        QCOMPARE(countsOf(files), counts);
        QCOMPARE(framesOf(files), range(0, 5) + repeated(kNoSignal, 16) + range(5, 2));
        for (const File &file : files) {
            QCOMPARE(file.size, kSize);
            QCOMPARE(qRound(file.fps), 10);
        }
    }

    // A stop lasts until the moment it is pressed: the last frame stays on for the slots
    // since it came.
    void liveStopHoldsLastFrame()
    {
        Rig rig(newFolder(), QStringLiteral(".avi"), true);
        rig.start();
        for (int n = 0; n < 3; ++n)
            rig.write(frameOf(n), 100 * n);
        rig.nowMs = 600;
        rig.stop();
        QCOMPARE(readFile(rig.opened.first()).frames, range(0, 3) + repeated(2, 3)); // slots 3, 4, 5
    }

    // The disk fills up: the recording stops while its file can still be finished, and
    // the frames written so far play.
    void diskFull_data()
    {
        QTest::addColumn<bool>("live");
        QTest::addColumn<int>("maxFrames");
        QTest::addColumn<int>("frames");     // offered before the outage, if any
        QTest::addColumn<int>("roomChecks"); // answered with room, the start's first
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QList<int>>("written");
        QTest::newRow("while writing a file") << false << 0 << 10 << 7 << ManualRecorder::kDiskFullText << range(0, 6);
        QTest::newRow("at a roll-over") << false << 4 << 10 << 5 << ManualRecorder::kOpenFailedText << range(0, 4);
        // The stop still holds the last frame up to now, as any live stop does.
        QTest::newRow("during a live outage")
            << true << 0 << 5 << 6 << ManualRecorder::kDiskFullText << range(0, 5) + repeated(4, 4);
    }

    void diskFull()
    {
        QFETCH(bool, live);
        QFETCH(int, maxFrames);
        QFETCH(int, frames);
        QFETCH(int, roomChecks);
        QFETCH(QString, failure);
        QFETCH(QList<int>, written);
        Rig rig(newFolder(), QStringLiteral(".avi"), live, unsigned(maxFrames));
        rig.roomChecksLeft = roomChecks;
        QVERIFY(rig.start().failure.isEmpty());
        Outcome last;
        for (int n = 0; n < frames && rig.recorder.recording(); ++n)
            last = rig.write(frameOf(n), 100 * n);
        if (live) {
            QVERIFY(rig.recorder.recording());
            last = rig.fill(2000);
        }
        QCOMPARE(last.failure, failure);
        QCOMPARE(last.saved, rig.opened.first());
        QVERIFY(last.opened.isEmpty());
        QCOMPARE(rig.failures.size(), 1);
        QVERIFY(!rig.recorder.recording());
        QVERIFY(!rig.recorder.writer().isOpened());
        // Nothing more goes in, and a tick without a frame does nothing either.
        QVERIFY(!rig.write(frameOf(20), 3000).any());
        QVERIFY(!rig.fill(5000).any());
        QCOMPARE(rig.filesOnDisk(), QStringList{rig.opened.first()});
        QCOMPARE(rig.opened.size(), 1);
        QCOMPARE(readFile(rig.opened.first()).frames, written);
    }

    // The snapshot: the frame in BGR order whichever order it is held in; a file that
    // cannot be written says so without throwing.
    void snapshot_data()
    {
        QTest::addColumn<bool>("rgbOrder");
        QTest::addColumn<QString>("imageFormat");
        QTest::addColumn<bool>("missingFolder");
        QTest::addColumn<bool>("written");
        QTest::newRow("after a completed tick, in display order") << true << ".png" << false << true;
        QTest::newRow("after an abandoned tick, still BGR") << false << ".png" << false << true;
        QTest::newRow("extension without an encoder") << true << ".nosuchformat" << false << false;
        QTest::newRow("folder missing") << true << ".png" << true << false;
    }

    void snapshot()
    {
        QFETCH(bool, rgbOrder);
        QFETCH(QString, imageFormat);
        QFETCH(bool, missingFolder);
        QFETCH(bool, written);
        const cv::Vec3b bgr(200, 40, 10);
        cv::Mat frame(60, 80, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
        if (rgbOrder)
            cv::cvtColor(frame, frame, cv::COLOR_BGR2RGB);
        const cv::Mat held = frame.clone();
        const QString folder = missingFolder ? newFolder() + QStringLiteral("/missing") : newFolder();
        const QDateTime time(QDate(2026, 3, 1), QTime(14, 5, 9));
        const Snapshot::Saved saved = Snapshot::save(frame, rgbOrder, folder, imageFormat, time);
        QCOMPARE(saved.written, written);
        QCOMPARE(QFileInfo(saved.path).fileName(), QStringLiteral("2026-03-01_14-05-09") + imageFormat);
        QCOMPARE(cv::norm(frame, held, cv::NORM_INF), 0.0); // the frame on screen is left alone
        if (!written) {
            QVERIFY(!QFileInfo::exists(saved.path));
            return;
        }
        QCOMPARE(cv::imread(saved.path.toStdString()).at<cv::Vec3b>(30, 40), bgr);
        // A second one within the same second does not replace it.
        const Snapshot::Saved again = Snapshot::save(frame, rgbOrder, folder, imageFormat, time);
        QVERIFY(again.written);
        QVERIFY(again.path != saved.path);
    }

    // The picture both recorders write through an outage: the last frame dimmed, with
    // the words in the middle; the frame itself is left alone.
    void noSignalFrame()
    {
        const cv::Mat last = frameOf(254);
        const cv::Mat held = last.clone();
        const CompressedFrame made = FrameOverlay::makeNoSignalFrame(last);
        QVERIFY(made.isValid());
        QCOMPARE(made.size, kSize);
        const CompressedFrame::Bytes bytes = made.wait();
        QVERIFY(bytes && !bytes->empty());
        const cv::Mat picture = cv::imdecode(*bytes, cv::IMREAD_COLOR);
        QCOMPARE(classify(picture), kNoSignal);
        QCOMPARE(cv::norm(last, held, cv::NORM_INF), 0.0);
        // White letters in the middle.
        cv::Mat gray;
        cv::cvtColor(picture(cv::Rect(kSize.width / 4, kSize.height * 2 / 5, kSize.width / 2, kSize.height / 5)), gray,
                     cv::COLOR_BGR2GRAY);
        QVERIFY(cv::countNonZero(gray > 200) > 50);
    }
};

QTEST_MAIN(TestManualRecorder)
#include "tst_manualrecorder.moc"
