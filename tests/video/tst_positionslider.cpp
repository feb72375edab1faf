#include <QtTest>

#include <QSlider>

#include <opencv2/imgproc.hpp>

#include "app/positionslider.h"
#include "sourcesupport.h"
#include "testenv.h"
#include "testvideo.h"

using P = MainWindowProbe;
using namespace sources;

namespace {
constexpr int kFrames = 100; // 4 s at 25 fps

// Frame n has its units in blue and its tens in green, 25 levels a step.
int frameNumber(const cv::Mat &frame, bool rgb)
{
    const cv::Scalar mean = cv::mean(frame);
    return int(std::lround(mean[1] / 25.0)) * 10 + int(std::lround(mean[rgb ? 2 : 0] / 25.0));
}

// The number of the frame the window shows (held as RGB once shown).
int shownNumber(MainWindow &w)
{
    return frameNumber(P::currentFrame(w), P::currentFrameIsRgb(w));
}

QString numberedVideo()
{
    const QString path =
        velmora::test::makeScratchDir(QStringLiteral("positionslider")) + QStringLiteral("/numbered.avi");
    velmora::test::writeTestVideo(path, kFrames, 25.0, cv::Size(320, 240), [](int index) {
        return cv::Mat(240, 320, CV_8UC3, cv::Scalar(25 * (index % 10), 25 * (index / 10), 0));
    });
    return path;
}

PositionSlider *slider(MainWindow &w)
{
    return w.findChild<PositionSlider *>(QStringLiteral("positionSlider"));
}

// Opens the file through the file button, the ticks driven by the test.
void openNumbered(MainWindow &w, DialogResponder &responder, const QString &path)
{
    P::delayMs(w) = 10000000;
    P::fastFilePlayback(w) = true;
    responder.answerFileDialog(path);
    button(w, "selectFileButton")->click();
}
} // namespace

class TestPositionSlider : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        LogCapture::install();
        writeSettings({{"Input/maxCamerasToCheck", 0}});
    }

    void formatTime_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << qint64(0) << "0:00";
        QTest::newRow("under a second") << qint64(999) << "0:00";
        QTest::newRow("42 s") << qint64(42500) << "0:42";
        QTest::newRow("3 min 10 s") << qint64(190000) << "3:10";
        QTest::newRow("over an hour") << qint64(3725000) << "1:02:05";
        QTest::newRow("negative") << qint64(-5) << "0:00";
    }

    void formatTime()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(PositionSlider::formatTime(ms), text);
    }

    // A playing file shows the slider with its time and length; dragging it seeks;
    // another source hides it.
    void fileShowsAndSeeks()
    {
        const QString path = numberedVideo();
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(slider(w)->isHidden());
        DialogResponder responder;
        openNumbered(w, responder, path);
        QVERIFY(P::isRunning(w));
        QVERIFY(slider(w)->isVisible());
        QCOMPARE(slider(w)->duration(), qint64(4000));
        for (int i = 0; i < 10; ++i)
            w.processFrame();
        QCOMPARE(shownNumber(w), 9);
        QCOMPARE(slider(w)->position(), qint64(9 * 40));
        QCOMPARE(slider(w)->timeText(), QStringLiteral("0:00 / 0:04"));

        // The user lets the handle go at 2.5 s: the next frame is frame 62.
        slider(w)->findChild<QSlider *>()->setValue(2500);
        w.processFrame();
        QCOMPARE(shownNumber(w), 62);
        QCOMPARE(slider(w)->position(), qint64(62 * 40));
        QCOMPARE(slider(w)->timeText(), QStringLiteral("0:02 / 0:04"));

        // Paused, a seek shows the frame sought at once.
        w.onStartPauseClicked();
        QVERIFY(!P::isRunning(w));
        slider(w)->findChild<QSlider *>()->setValue(1000);
        QCOMPARE(shownNumber(w), 25);

        w.openSource(QStringLiteral("Screen 0"), false);
        QVERIFY(slider(w)->isHidden());
        QCOMPARE(responder.fileDialogs.size(), 1);
    }

    // Play after the end of a file plays it again from its first frame, without a
    // file dialog.
    void playAfterEndPlaysAgain_data()
    {
        QTest::addColumn<bool>("pauseFirst");
        QTest::newRow("paused at the end, then Play") << true;
        QTest::newRow("stopped at the end, then Play") << false;
    }

    void playAfterEndPlaysAgain()
    {
        QFETCH(bool, pauseFirst);
        const QString path = numberedVideo();
        MainWindow w;
        DialogResponder responder;
        openNumbered(w, responder, path);
        for (int i = 0; i < kFrames + 3; ++i)
            w.processFrame();
        QCOMPARE(shownNumber(w), kFrames - 1);
        QVERIFY(P::frameSource(w).fileEnded());
        if (pauseFirst) {
            w.onStartPauseClicked(); // pause
        } else {
            P::frameTimer(w).stop();
            P::isRunning(w) = false;
        }
        w.onStartPauseClicked(); // play
        QVERIFY(P::isRunning(w));
        w.processFrame();
        QCOMPARE(shownNumber(w), 0);
        QCOMPARE(responder.fileDialogs.size(), 1);
        w.stopCapture();
    }
};

QTEST_MAIN(TestPositionSlider)
#include "tst_positionslider.moc"
