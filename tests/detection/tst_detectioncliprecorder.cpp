// The detection clip recorder on its own: clip files written and read back.
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "detection/detectioncliprecorder.h"
#include "testenv.h"

using Event = DetectionClipRecorder::Event;

namespace {

// Used both for the frames fed in and for the format handed to the recorder, so the frames need no
// scaling on their way into a clip.
const cv::Size kSize(160, 120);

// Frame i is a flat grey of level levelOf(i), so that a clip's first frame says which it is.
int levelOf(int index)
{
    // Neighbouring frames are 8 levels apart, more than twice the 3.0 that episodes() allows for
    // coding losses, so a level read back points to one source frame. The longest run there ends
    // at index 29, level 252, still within 8 bits.
    return 20 + 8 * index;
}
cv::Mat frameOf(int index)
{
    return cv::Mat(kSize, CV_8UC3, cv::Scalar::all(levelOf(index)));
}

struct Clip
{
    int frames = 0;
    cv::Size size;
    double fps = 0.0;
    QList<double> levels; // mean grey per frame
};

// Decodes until the first failed read. A file that cannot be opened comes back with 0 frames and
// no levels instead of an error, so callers check the frame count. The size is that of the last
// frame read.
Clip readClip(const QString &path)
{
    Clip clip;
    cv::VideoCapture capture(path.toStdString(), cv::CAP_FFMPEG);
    clip.fps = capture.get(cv::CAP_PROP_FPS);
    cv::Mat frame;
    while (capture.read(frame)) {
        clip.size = frame.size();
        // The first channel is enough, as the pictures fed in are grey, with equal channels.
        clip.levels << cv::mean(frame)[0];
        ++clip.frames;
    }
    return clip;
}

// Name order stands in for age: the callers take first() as the oldest file and compare frame
// counts in this order. A folder that does not exist gives an empty list.
QStringList filesIn(const QString &folder)
{
    QStringList paths;
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files, QDir::Name))
        paths << info.absoluteFilePath();
    return paths;
}

// The picture a camera outage leaves in a clip: white, whatever came before.
CompressedFrame whiteNoSignal(const cv::Mat &last)
{
    const cv::Mat white(last.size(), CV_8UC3, cv::Scalar::all(250));
    auto bytes =
        std::make_shared<const std::vector<unsigned char>>(ThreadedVideoWriter::encodeFrame(white, white.size()));
    // The promise is fulfilled before its future is shared, so whoever asks this frame for its
    // JPEG gets it without waiting. The shared state lives on in the future after the promise is
    // gone.
    std::promise<CompressedFrame::Bytes> ready;
    ready.set_value(std::move(bytes));
    CompressedFrame frame;
    frame.jpeg = ready.get_future().share();
    frame.size = white.size();
    return frame;
}

} // namespace

// Drives a recorder with numbered grey frames at made-up capture times, then closes it and decodes
// the files to count frames and identify the first one. Nothing here reads a real camera or clock
// for the timeline: the tests choose each capture time themselves.
class TestDetectionClipRecorder : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    int folders = 0;

    // The test object is shared by all test functions and data rows, so the counter keeps rising
    // and each call gets a directory of its own. The file counts depend on that: a folder used
    // twice would also show the clips of the earlier row.
    QString newFolder()
    {
        const QString folder = dir.filePath(QString::number(++folders));
        QDir().mkpath(folder);
        return folder;
    }

    // The common ground of the tests: 10 fps, which fits ticks 100 ms apart, and an episode of one
    // trigger frame plus 5 buffer frames. Tests change single fields before handing the settings
    // to prepare().
    static DetectionClipRecorder::Settings settingsFor(const QString &folder)
    {
        DetectionClipRecorder::Settings settings;
        settings.armed = true;
        settings.bufferFrames = 5;
        settings.folder = folder;
        settings.videoFormat = QStringLiteral(".avi");
        settings.sourceFps = 10.0;
        return settings;
    }

    static void prepare(DetectionClipRecorder &recorder, const DetectionClipRecorder::Settings &settings,
                        double fps = 10.0)
    {
        recorder.setSettings(settings);
        // fps is captured by value, since the provider can still be called after prepare() has
        // returned.
        recorder.setFormatProvider([fps] {
            DetectionClipRecorder::Format format;
            format.fps = fps;
            format.size = kSize;
            return format;
        });
        recorder.setNoSignalMaker(&whiteNoSignal);
    }

    // One tick as the window runs it: the frame, then the encoder let go.
    static DetectionClipRecorder::Outcome tick(DetectionClipRecorder &recorder, int index, qint64 captureMs,
                                               bool triggered)
    {
        const DetectionClipRecorder::Outcome outcome = recorder.onFrame(frameOf(index), captureMs, triggered);
        recorder.writer().startDeferred();
        return outcome;
    }

private slots:
    void episodes_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<QList<int>>("triggers");
        QTest::addColumn<bool>("fewerFiles");
        QTest::addColumn<int>("maxFrames");
        QTest::addColumn<int>("preSeconds");
        QTest::addColumn<QList<int>>("clipFrames"); // per file, oldest first
        QTest::addColumn<int>("firstFrame");        // the oldest file's first source frame

        // Frame 2 plus buffer frames 3 to 7 makes 6.
        QTest::newRow("a trigger, then its 5 buffer frames, then the file closes")
            << 20 << QList<int>{2} << false << 0 << 0 << QList<int>{6} << 2;
        // Frame 4 starts the count of 5 again, so the clip runs from frame 2 to frame 9: 8 frames.
        QTest::newRow("a trigger within the buffer frames extends the clip")
            << 20 << QList<int>{2, 4} << false << 0 << 0 << QList<int>{8} << 2;
        // The first episode covers frames 2 to 7, the second 12 to 17.
        QTest::newRow("a trigger after the episode ended opens a new file")
            << 20 << QList<int>{2, 12} << false << 0 << 0 << QList<int>{6, 6} << 2;
        // The limit is looked at when an episode ends, not inside one. After two episodes the file
        // holds 12 frames, which is not over 12, so the third still goes into it and brings it to
        // 18. That closes it, and the fourth episode starts a file with 6.
        QTest::newRow("fewer files: episodes share a file up to the frame limit")
            << 30 << QList<int>{0, 8, 16, 24} << true << 12 << 0 << QList<int>{18, 6} << 0;
        // 10 frames before the trigger (4 to 13), the trigger frame 14 and 5 buffer frames: 16.
        QTest::newRow("one pre-trigger second at 10 fps comes before the trigger frame")
            << 24 << QList<int>{14} << false << 0 << 1 << QList<int>{16} << 4;
        // Just frames 0 to 2 exist before the trigger, so 3 + 1 + 5 = 9 instead of 16.
        QTest::newRow("pre-trigger frames reach back no further than the source began")
            << 20 << QList<int>{3} << false << 0 << 1 << QList<int>{9} << 0;
    }

    void episodes()
    {
        QFETCH(int, frames);
        QFETCH(QList<int>, triggers);
        QFETCH(bool, fewerFiles);
        QFETCH(int, maxFrames);
        QFETCH(int, preSeconds);
        QFETCH(QList<int>, clipFrames);
        QFETCH(int, firstFrame);

        const QString folder = newFolder();
        DetectionClipRecorder recorder;
        DetectionClipRecorder::Settings settings = settingsFor(folder);
        settings.fewerFiles = fewerFiles;
        settings.maxFrames = unsigned(maxFrames);
        settings.preSeconds = preSeconds;
        prepare(recorder, settings);

        int opened = 0;
        int closed = 0;
        for (int i = 0; i < frames; ++i) {
            const DetectionClipRecorder::Outcome outcome = tick(recorder, i, i * 100, triggers.contains(i));
            QVERIFY(outcome.event != Event::OpenFailed);
            if (outcome.event == Event::Opened) {
                ++opened;
                QVERIFY(QFileInfo(outcome.path).dir() == QDir(folder));
            }
            if (outcome.event == Event::Closed)
                ++closed;
        }
        // A parked file stays open until the recorder is closed; any other may still be
        // waiting for its writer to catch up.
        QVERIFY(!recorder.recording());
        // Open but not closing means parked. This holds for the fewer-files row because its last
        // file ends with 6 frames, under the limit of 12.
        QCOMPARE(recorder.isOpen() && !recorder.closing(), fewerFiles);
        // Must come before the files are read back: it finishes a file that is parked or still
        // waiting for its writer, and that file's Closed event is missing from the count so far.
        if (recorder.close().event == Event::Closed)
            ++closed;
        QVERIFY(!recorder.isOpen());
        QCOMPARE(opened, clipFrames.size());
        QCOMPARE(closed, clipFrames.size());

        const QStringList files = filesIn(folder);
        QCOMPARE(files.size(), clipFrames.size());
        QList<int> counts;
        for (const QString &file : files) {
            const Clip clip = readClip(file);
            counts << clip.frames;
            QCOMPARE(clip.size, kSize);
            QCOMPARE(clip.fps, 10.0);
        }
        QCOMPARE(counts, clipFrames);
        const Clip first = readClip(files.first());
        QVERIFY2(std::abs(first.levels.first() - levelOf(firstFrame)) < 3.0,
                 qPrintable(QString::number(first.levels.first())));
    }

    // A folder that cannot take the file: reported once, retried at each trigger, and
    // the clip starts once the folder is there.
    void writerThatCannotOpenIsReportedOnce()
    {
        const QString folder = newFolder() + "/missing/deeper";
        DetectionClipRecorder recorder;
        prepare(recorder, settingsFor(folder));

        // An expected message is used up by one match, and one that does not come fails the test.
        // Three of them therefore prove three attempts to open, although just the first is
        // reported as an event.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Detection VideoWriter opened: false , file: "));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Detection VideoWriter opened: false , file: "));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Detection VideoWriter opened: false , file: "));
        QList<Event> events;
        QString failedPath;
        for (int i = 0; i < 3; ++i) {
            const DetectionClipRecorder::Outcome outcome = tick(recorder, i, i * 100, true);
            events << outcome.event;
            if (outcome.event == Event::OpenFailed)
                failedPath = outcome.path;
        }
        QCOMPARE(events, (QList<Event>{Event::OpenFailed, Event::None, Event::None}));
        QVERIFY(failedPath.startsWith(folder + "/"));
        QVERIFY(!recorder.recording());
        QCOMPARE(recorder.framesWritten(), 0);

        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(tick(recorder, 3, 300, true).event, Event::Opened);
        QVERIFY(recorder.recording());
        recorder.close();
        // The clip holds just the frame that opened it; the three frames whose triggers failed are
        // not added afterwards.
        QCOMPARE(readClip(filesIn(folder).first()).frames, 1);
    }

    // A live camera away during an episode: its slots get the "No signal" picture and
    // count as buffer frames, so the episode ends on time without the camera.
    void outageFillsTheEpisode_data()
    {
        QTest::addColumn<int>("bufferFrames");
        QTest::addColumn<bool>("cameraBack");
        QTest::addColumn<int>("clipFrames");
        QTest::addColumn<int>("noSignalFrames");

        // Frames at 0..400 ms, then an outage: slots 500..1900 ms filled at 2400 ms.
        QTest::newRow("the episode runs out in the outage") << 12 << false << 13 << 8;
        QTest::newRow("the camera is back before the episode ends") << 30 << true << 31 << 15;
    }

    // Both rows start with 5 camera frames. With 12 buffer frames the clip ends at 13, so 8 of the
    // 15 outage slots are used. With 30 it ends at 31: 5 camera frames, all 15 slots and 11 frames
    // from the returned camera.
    void outageFillsTheEpisode()
    {
        QFETCH(int, bufferFrames);
        QFETCH(bool, cameraBack);
        QFETCH(int, clipFrames);
        QFETCH(int, noSignalFrames);

        const QString folder = newFolder();
        DetectionClipRecorder recorder;
        DetectionClipRecorder::Settings settings = settingsFor(folder);
        settings.live = true;
        settings.bufferFrames = bufferFrames;
        prepare(recorder, settings);

        for (int i = 0; i < 5; ++i)
            tick(recorder, i, i * 100, i == 0);
        // Four buffer frames are used up so far, fewer than either row has, so the outage begins
        // inside the episode.
        QVERIFY(recorder.recording());
        recorder.fillOutage(2400);
        qint64 nowMs = 2400;
        if (cameraBack) {
            // Back at 2000 ms: the frames go on where the outage left the timeline.
            int i = 0;
            // Ticks go on past the end of the episode until the file is closed. How many that
            // takes depends on the writer's speed, but the surplus frames must not reach the clip,
            // which the frame counts below check.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    nowMs = 2000 + 100 * i++;
                    tick(recorder, 5, nowMs, false);
                    return !recorder.recording() && !recorder.isOpen();
                },
                10000));
        } else {
            // Closed at a later tick, once the writer has written the filled slots.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    nowMs += 500;
                    return recorder.fillOutage(nowMs).event == Event::Closed;
                },
                10000));
        }
        QVERIFY(!recorder.isOpen());
        QCOMPARE(recorder.framesWritten(), clipFrames);

        const Clip clip = readClip(filesIn(folder).first());
        QCOMPARE(clip.frames, clipFrames);
        int white = 0;
        for (double level : clip.levels)
            white += level > 240.0 ? 1 : 0;
        // The threshold of 240 lies between the outage picture at 250 and the brightest camera
        // frame used here, index 5 at level 60, so coding losses cannot move a frame to the other
        // side.
        QCOMPARE(white, noSignalFrames);
        QVERIFY(clip.levels.first() < 100.0);
    }
};

QTEST_GUILESS_MAIN(TestDetectionClipRecorder)
#include "tst_detectioncliprecorder.moc"
