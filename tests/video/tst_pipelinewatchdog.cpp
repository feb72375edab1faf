/*
 * Opens GStreamer pipelines through VideoBackend and measures how long opening and reading take
 * when no data comes. open() fills in a Pipeline handle that later goes into each read(), which is
 * how a stuck read can be stopped; after a stop the capture is closed and the handle is null. Live
 * data comes from a test source in GStreamer or from FrameSender, a thread that sends raw frames
 * over UDP until told to stop. A capture opened with FFmpeg has a null handle and still reads
 * normally.
 */
#include <QtTest>

#include <QElapsedTimer>
#include <QUdpSocket>

#include <opencv2/videoio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "video/pipelinewatchdog.h"
#include "video/videobackend.h"

namespace {

// At 8 x 8 pixels and 3 bytes each a frame has 192 bytes and fits in one datagram. A row has 24
// bytes, a multiple of 4, so GStreamer expects no padding at the end of a row.
constexpr int kFrameWidth = 8;
constexpr int kFrameHeight = 8;

int freeUdpPort()
{
    QUdpSocket socket;
    // Port 0 lets the system pick a free one. The socket closes on return, so the pipeline can
    // then bind the same port.
    socket.bind(QHostAddress::LocalHost, 0);
    return socket.localPort();
}

// Raw 8x8 BGR frames arriving on a UDP port: the pipeline starts only once one comes
// and has nothing to read once they stop, without ever ending.
QString udpPipeline(int port)
{
    // The datagrams hold bare pixels without a header, so the caps have to state format, size and
    // rate, and must agree with what FrameSender sends.
    return QStringLiteral("udpsrc address=127.0.0.1 port=%1 caps=\"video/x-raw,format=BGR,width=%2,height=%3,"
                          "framerate=30/1\" ! videoconvert ! video/x-raw,format=BGR ! appsink drop=true sync=false")
        .arg(port)
        .arg(kFrameWidth)
        .arg(kFrameHeight);
}

// Sends one frame every 30 ms to 127.0.0.1:port until stopped.
class FrameSender
{
public:
    // The thread is started in the body, after the members have been set up, because run() uses
    // port and running at once.
    explicit FrameSender(int port)
        : port(port)
    {
        thread = std::thread([this] { run(); });
    }
    ~FrameSender() { stop(); }
    // May be called twice: the frozen stream test stops the sender and the destructor does so
    // again. The second call finds nothing to join.
    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }

private:
    void run()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(quint16(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const QByteArray frame(kFrameWidth * kFrameHeight * 3, char(0x40));
        // The flag is looked at once per round, so stop() may wait for about one 30 ms pause.
        while (running) {
            ::sendto(fd, frame.constData(), size_t(frame.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        ::close(fd);
    }

    int port;
    // Written by the test's thread and read by the sender's, so it has to be atomic.
    std::atomic<bool> running{true};
    std::thread thread;
};

} // namespace

// Pipelines that OpenCV's GStreamer back end would wait on without end are stopped in
// time, and healthy ones are left alone.
class TestPipelineWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips the whole class, so the tests below can rely on GStreamer
        // support.
        if (!PipelineWatchdog::isSupported())
            QSKIP("built without GStreamer");
    }

    void healthyPipelineRunsUnstopped()
    {
        cv::VideoCapture capture;
        PipelineWatchdog::Pipeline pipeline;
        const QString text =
            QStringLiteral("videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 ! "
                           "videoconvert ! video/x-raw,format=BGR ! appsink drop=true sync=false");
        QVERIFY(VideoBackend::open(capture, VideoBackend::pipelineTarget(text), &pipeline));
        QVERIFY(!pipeline.isNull());
        // 30 frames at 30 per second take about a second, in which the watchdog must not stop a
        // pipeline that delivers.
        for (int i = 0; i < 30; ++i) {
            cv::Mat frame;
            VideoBackend::read(capture, frame, pipeline);
            QVERIFY2(!frame.empty(), qPrintable(QString::number(i)));
            QCOMPARE(frame.size(), cv::Size(64, 48));
        }
    }

    void pipelineThatNeverStartsIsStopped()
    {
        cv::VideoCapture capture;
        PipelineWatchdog::Pipeline pipeline;
        QElapsedTimer clock;
        clock.start();
        // Nothing sends to this port, so the pipeline never gets its first frame and open()
        // returns only because it is stopped.
        QVERIFY(!VideoBackend::open(capture, VideoBackend::pipelineTarget(udpPipeline(freeUdpPort())), &pipeline));
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!capture.isOpened());
        QVERIFY(pipeline.isNull());
        // Stopped no earlier than the limit, with 100 ms allowed for timer error, and at most 10
        // seconds after it, which leaves time to shut the pipeline down.
        QVERIFY2(elapsed >= VideoBackend::kPipelineStartLimitMs - 100, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed < VideoBackend::kPipelineStartLimitMs + 10000, qPrintable(QString::number(elapsed)));
    }

    void frozenStreamReadIsStopped()
    {
        const int port = freeUdpPort();
        // Already sending before open() is called, since the pipeline starts only when a frame
        // arrives.
        FrameSender sender(port);
        cv::VideoCapture capture;
        PipelineWatchdog::Pipeline pipeline;
        QVERIFY(VideoBackend::open(capture, VideoBackend::pipelineTarget(udpPipeline(port)), &pipeline));
        QVERIFY(!pipeline.isNull());
        cv::Mat frame;
        VideoBackend::read(capture, frame, pipeline);
        QVERIFY(!frame.empty());
        QCOMPARE(frame.size(), cv::Size(kFrameWidth, kFrameHeight));

        // The sender goes quiet; the stream neither ends nor errors.
        sender.stop();
        QElapsedTimer clock;
        clock.start();
        bool stopped = false;
        // Frames received before the silence may still be delivered, so it reads on until one
        // comes back empty. The 30 seconds are checked between reads and end the loop if frames
        // never stop.
        while (!stopped && clock.elapsed() < 30000) {
            VideoBackend::read(capture, frame, pipeline);
            stopped = frame.empty();
        }
        QVERIFY(stopped);
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed < VideoBackend::kPipelineReadLimitMs + 10000, qPrintable(QString::number(elapsed)));
        // A stopped pipeline is closed, so nothing waits on it again.
        QVERIFY(!capture.isOpened());
        QVERIFY(pipeline.isNull());
        clock.restart();
        // Another read on the closed capture has to return an empty frame at once, not after
        // waiting out the read limit again.
        VideoBackend::read(capture, frame, pipeline);
        QVERIFY(frame.empty());
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    }

    void otherApisKeepNoPipeline()
    {
        cv::VideoCapture capture;
        PipelineWatchdog::Pipeline pipeline;
        const QString video = QStringLiteral(VELMORA_SHARED_DIR "/testdata/vtest.avi");
        QVERIFY(VideoBackend::open(capture, VideoBackend::streamTarget(video, cv::CAP_FFMPEG), &pipeline));
        // The watchdog only deals with GStreamer pipelines, so FFmpeg leaves the handle null, and
        // read() has to accept a null handle for an open capture.
        QVERIFY(pipeline.isNull());
        cv::Mat frame;
        VideoBackend::read(capture, frame, pipeline);
        QVERIFY(!frame.empty());
    }
};

// Needs no display; the application object serves the Qt classes used here.
QTEST_GUILESS_MAIN(TestPipelineWatchdog)
#include "tst_pipelinewatchdog.moc"
