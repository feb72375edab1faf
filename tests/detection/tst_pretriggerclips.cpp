// Detection clips that begin before their trigger: the recording stage fed with the
// frames of a file whose frames carry their index, the clips read back frame by frame.
#include <QtTest>

#include <QDir>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "app/mainwindow.h"
#include "sourcekindtext.h"
#include "clockstamp.h"
#include "testenv.h"
#include "mainwindowprobe.h"
#include "testvideo.h"

using P = MainWindowProbe;

namespace {

const cv::Size kSourceSize(320, 240);
constexpr int kSourceFrames = 260;
constexpr double kSourceFps = 25.0;
constexpr int kBufferFrames = 10;

// Frame i of the source: a textured picture with i stamped into its top.
cv::Mat sourceFrame(int index)
{
    cv::Mat frame(kSourceSize, CV_8UC3);
    cv::randu(frame, cv::Scalar::all(50), cv::Scalar::all(200));
    cv::GaussianBlur(frame, frame, cv::Size(7, 7), 0);
    cv::rectangle(frame, cv::Rect(index % 280, 150, 40, 40), cv::Scalar(0, 200, 0), cv::FILLED);
    velmora::test::drawClockStamp(frame, index);
    return frame;
}

bool writeIndexedFile(const QString &path)
{
    return velmora::test::writeTestVideo(path, kSourceFrames, kSourceFps, kSourceSize, sourceFrame);
}

// The indices a clip's frames carry, in the order it plays them.
QList<qint64> indicesIn(const QString &path)
{
    QList<qint64> indices;
    cv::VideoCapture capture(path.toStdString(), cv::CAP_FFMPEG);
    cv::Mat frame;
    while (capture.read(frame))
        indices << velmora::test::readClockStamp(frame);
    return indices;
}

QList<qint64> range(qint64 first, qint64 last)
{
    QList<qint64> values;
    for (qint64 v = first; v <= last; ++v)
        values << v;
    return values;
}

QStringList filesIn(const QString &folder)
{
    QStringList paths;
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files, QDir::Name))
        paths << info.absoluteFilePath();
    return paths;
}

} // namespace

class TestPreTriggerClips : public QObject
{
    Q_OBJECT

private:
    QString source;

    // A window playing the indexed file, recording on detection into a fresh folder.
    void prepare(MainWindow &w, const QString &format, int seconds, const QString &folder)
    {
        QVERIFY(P::capture(w).open(source.toStdString(), cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        P::yoloEnabled(w) = true;
        P::recordOnDetection(w) = true;
        P::videoFormat(w) = format;
        P::postDetectionBufferFrames(w) = kBufferFrames;
        P::preDetectionSeconds(w) = seconds;
        P::detectionVideoFolder(w) = velmora::test::makeScratchDir(folder);
    }

    // The recording stage on every frame of the file, as the tick calls it, with a
    // trigger on the listed frames.
    void play(MainWindow &w, const QList<int> &triggerFrames, int frames = kSourceFrames)
    {
        cv::VideoCapture reader(source.toStdString(), cv::CAP_FFMPEG);
        cv::Mat frame;
        for (int i = 0; i < frames && reader.read(frame); ++i) {
            // A new buffer each frame, as the tick's reader gives while writers hold the last.
            P::currentFrame(w) = frame.clone();
            P::currentFrameCaptureMs(w) = 5000 + i * 10; // ticks faster than the file's rate
            w.recordOnDetectionStage(triggerFrames.contains(i) ? QList<int>{1} : QList<int>{});
        }
    }

    // The tick goes on until the clip's writer has written what it was handed and the
    // clip is closed, as it does while the source plays on.
    bool runUntilClosed(MainWindow &w)
    {
        return QTest::qWaitFor(
            [&] {
                w.recordOnDetectionStage({});
                return !P::detectionWriter(w).isOpened();
            },
            20000);
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        source = velmora::test::makeScratchDir("media") + "/indexed.avi";
        QVERIFY(writeIndexedFile(source));
        QCOMPARE(indicesIn(source), range(0, kSourceFrames - 1));
    }

    // At 25 fps two seconds are the 50 frames before the trigger frame.
    void clipBeginsBeforeTheTrigger_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("trigger");
        QTest::addColumn<int>("firstFrame");
        QTest::newRow("2 s before, avi") << ".avi" << 2 << 100 << 50;
        QTest::newRow("2 s before, mp4") << ".mp4" << 2 << 100 << 50;
        QTest::newRow("1 s before") << ".avi" << 1 << 100 << 75;
        QTest::newRow("trigger sooner than 2 s after the start: all there is") << ".avi" << 2 << 30 << 0;
        QTest::newRow("0 s: the clip of old, from the trigger frame") << ".avi" << 0 << 100 << 100;
    }

    void clipBeginsBeforeTheTrigger()
    {
        QFETCH(QString, format);
        QFETCH(int, seconds);
        QFETCH(int, trigger);
        QFETCH(int, firstFrame);
        MainWindow w;
        prepare(w, format, seconds, "clips_before");
        play(w, {trigger}, trigger + 40);
        QVERIFY(!P::detectionRecording(w));
        QVERIFY(runUntilClosed(w));
        const QStringList clips = filesIn(P::detectionVideoFolder(w));
        QCOMPARE(clips.size(), 1);
        QCOMPARE(indicesIn(clips.first()), range(firstFrame, trigger + kBufferFrames));
        QCOMPARE(P::detectionFramesWritten(w), trigger + kBufferFrames - firstFrame + 1);
        if (seconds == 0)
            QCOMPARE(P::preTriggerBuffer(w).frameCount(), 0);
    }

    // Episodes at frames 100, 130 and 200, 2 s before each.
    void laterEpisodes_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("fewer");
        QTest::addColumn<QList<QList<qint64>>>("clips");
        // One file: the second episode adds only what the file does not hold yet.
        QTest::newRow("fewer files: one file, no frame twice")
            << ".avi" << true << QList<QList<qint64>>{range(50, 140) + range(150, 210)};
        // A file per episode: each begins its full 2 s before its trigger.
        const QList<QList<qint64>> perEpisode{range(50, 110), range(80, 140), range(150, 210)};
        QTest::newRow("a file per episode") << ".avi" << false << perEpisode;
        // H.264 is slower to write: the next trigger comes while the last clip is still
        // being written, and still gets a file of its own.
        QTest::newRow("a file per episode, mp4") << ".mp4" << false << perEpisode;
    }

    void laterEpisodes()
    {
        QFETCH(QString, format);
        QFETCH(bool, fewer);
        QFETCH(QList<QList<qint64>>, clips);
        MainWindow w;
        prepare(w, format, 2, "clips_episodes");
        P::fewerFiles(w) = fewer;
        P::recordMaxFrames(w) = 1000;
        play(w, {100, 130, 200}, 230);
        w.stopCapture();
        const QStringList files = filesIn(P::detectionVideoFolder(w));
        QCOMPARE(files.size(), clips.size());
        // Names within one second get a suffix: order by the first frame instead.
        QList<QList<qint64>> read;
        for (const QString &file : files)
            read << indicesIn(file);
        std::sort(read.begin(), read.end(), [](const auto &a, const auto &b) { return a.first() < b.first(); });
        QCOMPARE(read, clips);
    }

    void whatEmptiesTheBuffer_data()
    {
        QTest::addColumn<QString>("event");
        QTest::newRow("the video is stopped") << "stop";
        QTest::newRow("recording on detection is switched off") << "record off";
        QTest::newRow("detection is switched off") << "detection off";
        QTest::newRow("the seconds are set to 0") << "zero";
    }

    void whatEmptiesTheBuffer()
    {
        QFETCH(QString, event);
        MainWindow w;
        prepare(w, ".avi", 2, "clips_empties");
        play(w, {}, 60);
        QCOMPARE(P::preTriggerBuffer(w).frameCount(), 51);
        if (event == QLatin1String("stop")) {
            w.stopCapture();
        } else {
            if (event == QLatin1String("record off"))
                P::recordOnDetection(w) = false;
            else if (event == QLatin1String("detection off"))
                P::yoloEnabled(w) = false;
            else
                P::preDetectionSeconds(w) = 0;
            w.recordOnDetectionStage({});
        }
        QCOMPARE(P::preTriggerBuffer(w).frameCount(), 0);
    }
};

QTEST_MAIN(TestPreTriggerClips)
#include "tst_pretriggerclips.moc"
