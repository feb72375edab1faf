#include <QtTest>

#include <gst/gst.h>

#include <opencv2/videoio.hpp>

#include "framesupport.h"
#include "sourcesupport.h"
#include "testenv.h"
#include "video/cameradetectionworker.h"

using P = MainWindowProbe;
using namespace sources;

namespace {

struct Part
{
    cv::Size size;
    int pattern;   // videotestsrc: 4 red, 5 green, 6 blue
    cv::Vec3b rgb; // as shown
};

const Part kParts[] = {{cv::Size(640, 480), 4, cv::Vec3b(255, 0, 0)},
                       {cv::Size(320, 240), 5, cv::Vec3b(0, 255, 0)},
                       {cv::Size(800, 600), 6, cv::Vec3b(0, 0, 255)}};
constexpr int kFramesPerPart = 20;

// A well-formed MPEG transport stream whose H.264 picture changes size twice, made
// the way a recorder would: one encoder that is given new caps.
bool writeSizeChangingTs(const QString &path)
{
    QString description = QStringLiteral("concat name=c ! videoconvert ! x264enc tune=zerolatency "
                                         "speed-preset=ultrafast key-int-max=10 ! mpegtsmux ! filesink location=\"%1\"")
                              .arg(path);
    for (const Part &part : kParts) {
        description += QStringLiteral(" videotestsrc num-buffers=%1 pattern=%2 ! "
                                      "video/x-raw,width=%3,height=%4,framerate=25/1,format=I420 ! c.")
                           .arg(kFramesPerPart)
                           .arg(part.pattern)
                           .arg(part.size.width)
                           .arg(part.size.height);
    }
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (!pipeline) {
        qWarning() << "pipeline:" << (error ? error->message : "?");
        g_clear_error(&error);
        return false;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *message =
        gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ended = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ended && QFileInfo(path).size() > 0;
}

bool near(const cv::Vec3b &p, const cv::Vec3b &expected)
{
    for (int c = 0; c < 3; ++c)
        if (std::abs(int(p[c]) - int(expected[c])) > 40)
            return false;
    return true;
}

struct ShownFrame
{
    cv::Size size;
    bool cleanPicture = false; // centre and all four corners the part's colour
};

} // namespace

// A file whose frame size changes is shown, analysed and recorded at each new size.
class TestSizeChange : public QObject
{
    Q_OBJECT

private:
    QString clip;

private slots:
    void initTestCase()
    {
        gst_init(nullptr, nullptr);
        velmora::test::resetTestHome();
        LogCapture::install();
        CameraDetectionWorker::setDefaultProbe([](const QString &, int) { return false; });
        clip = velmora::test::makeScratchDir(QStringLiteral("sizes")) + QStringLiteral("/changing.ts");
        QVERIFY(writeSizeChangingTs(clip));
    }

    void everyStageFollowsTheSize_data()
    {
        QTest::addColumn<bool>("live");
        QTest::newRow("analysis in the tick") << false;
        QTest::newRow("picture kept live") << true;
    }

    void everyStageFollowsTheSize()
    {
        QFETCH(bool, live);
        const QString out = velmora::test::makeScratchDir(QStringLiteral("sizes-out-%1").arg(live));
        writeSettings({{"Input/maxCamerasToCheck", 0},
                       {"Process/DelayMS", 5},
                       {"Process/liveAnalysis", live},
                       {"Save/OutputFolder", out},
                       {"Save/VideoFormat", ".avi"}});
        MainWindow w;
        QTRY_VERIFY(!sourceBox(w)->signalsBlocked());

        QVector<ShownFrame> shown;
        long long seen = -1;
        connect(&P::frameTimer(w), &QTimer::timeout, &w, [&] {
            if (P::framesAcquired(w) == seen)
                return;
            seen = P::framesAcquired(w);
            const cv::Mat &rgb = P::currentFrame(w);
            ShownFrame frame;
            frame.size = rgb.size();
            for (const Part &part : kParts) {
                if (part.size != frame.size)
                    continue;
                const int x = rgb.cols - 3, y = rgb.rows - 3;
                frame.cleanPicture =
                    near(rgb.at<cv::Vec3b>(rgb.rows / 2, rgb.cols / 2), part.rgb)
                    && near(rgb.at<cv::Vec3b>(2, 2), part.rgb) && near(rgb.at<cv::Vec3b>(2, x), part.rgb)
                    && near(rgb.at<cv::Vec3b>(y, 2), part.rgb) && near(rgb.at<cv::Vec3b>(y, x), part.rgb);
            }
            shown << frame;
            if (!P::isRecording(w))
                w.toggleRecording(); // from the second frame on
        });

        DialogResponder responder;
        responder.answerFileDialog(clip);
        w.onSelectFileClicked();
        QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= 3 * kFramesPerPart, 20000);
        QTest::qWait(100);
        w.stopCapture();
        QVERIFY(responder.boxes.isEmpty());

        QCOMPARE(int(shown.size()), 3 * kFramesPerPart);
        for (int i = 0; i < int(shown.size()); ++i) {
            const Part &part = kParts[i / kFramesPerPart];
            QVERIFY2(shown.at(i).size == part.size, qPrintable(QStringLiteral("frame %1 is %2 x %3")
                                                                   .arg(i)
                                                                   .arg(shown.at(i).size.width)
                                                                   .arg(shown.at(i).size.height)));
            QVERIFY2(shown.at(i).cleanPicture, qPrintable(QStringLiteral("frame %1 is not one clean colour").arg(i)));
        }

        // One recording file per size, each with its frames.
        const QStringList files = framesupport::filesIn(out, QStringLiteral(".avi"));
        QCOMPARE(files.size(), 3);
        for (int part = 0; part < 3; ++part) {
            const framesupport::ClipInfo info = framesupport::readClip(files.at(part), false);
            QCOMPARE(info.size, kParts[part].size);
            QCOMPARE(info.frames, part == 0 ? kFramesPerPart - 1 : kFramesPerPart);
        }
    }
};

QTEST_MAIN(TestSizeChange)
#include "tst_sizechange.moc"
