// The window's first start, its model notices and its status line, on real widgets.
#include <QtTest>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include <opencv2/videoio.hpp>

#include "app/mainwindow.h"
#include "app/noticebar.h"
#include "mainwindowprobe.h"
#include "settings/configstore.h"
#include "settings/modellocator.h"
#include "testenv.h"
#include "video/cameradetectionworker.h"

using P = MainWindowProbe;

namespace {
const QString kShots = QStringLiteral("/tmp/velmora-firstrun-shots");

// Closes every modal box as it appears, noting its title and text and keeping a picture of it.
class BoxCloser : public QObject
{
public:
    struct Box
    {
        QString title;
        QString text;
    };
    explicit BoxCloser(const QString &shot = QString())
        : shot(shot)
    {
        timer.setInterval(20);
        connect(&timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            boxes.append({box->windowTitle(), box->text()});
            if (!this->shot.isEmpty() && boxes.size() == 1)
                box->grab().save(kShots + "/" + this->shot);
            box->done(QMessageBox::Ok);
        });
        timer.start();
    }
    QList<Box> boxes;

private:
    QTimer timer;
    QString shot;
};

void writeSettings(const QVariantMap &values)
{
    QFile::remove(velmora::settingsFilePath());
    const auto settings = velmora::openSettings();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings->setValue(it.key(), it.value());
}

QLabel *statusLabel(MainWindow &w)
{
    return w.findChild<QLabel *>(QStringLiteral("statusLabel"));
}

// The whole text the status line holds, before it is cut to the label's width.
QString fullText(QLabel *label)
{
    auto *elider = label->findChild<LabelElider *>(QStringLiteral("labelElider"));
    return elider ? elider->text() : label->text();
}

NoticeBar *visibleBar(MainWindow &w)
{
    auto *bar = w.findChild<NoticeBar *>(QStringLiteral("noticeBar"));
    return bar && bar->isVisible() ? bar : nullptr;
}

void shoot(QWidget &w, const QString &name)
{
    QApplication::processEvents();
    QVERIFY(w.grab().save(kShots + "/" + name));
}
} // namespace

class TestFirstRunWindow : public QObject
{
    Q_OBJECT

    QString noModels;
    QString models;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        CameraDetectionWorker::setDefaultProbe([](const QString &, int) { return false; });
        QDir().mkpath(kShots);
        noModels = velmora::test::makeScratchDir("no-models");
        models = velmora::test::standinModelFolder("models");
        QVERIFY(!models.isEmpty());
    }

    void init()
    {
        QDir::setCurrent(noModels);
        QFile::remove(velmora::settingsFilePath());
    }

    // No config.ini and no model anywhere: the status line says so at once, while
    // stopped, without a box and without loading anything.
    void noModelsSaidAtOnce()
    {
        BoxCloser boxes;
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QLabel *status = statusLabel(w);
        QVERIFY(status);
        QVERIFY(!P::isRunning(w));
        QVERIFY(status->isVisible());
        const QString text = P::statusText(w, StatusLine::Topic::Analysis);
        QVERIFY2(text.startsWith("No model files found"), qPrintable(text));
        QVERIFY(text.contains(QDir::toNativeSeparators(velmora::modelSearchFolders().last())));
        QCOMPARE(fullText(status), text);
        QCOMPARE(status->toolTip(), text);
        QVERIFY(!visibleBar(w));
        QVERIFY(!P::hasFaceModels(w) && !P::hasYoloDetector(w));
        shoot(w, "first-start-no-models.png");
        QTest::qWait(100);
        QVERIFY(boxes.boxes.isEmpty());
        // A start with settings chosen says nothing of models until an analysis is on.
        writeSettings({{"Process/DelayMS", 30}});
        MainWindow again;
        QVERIFY(P::statusText(again, StatusLine::Topic::Analysis).isEmpty());
        QVERIFY(statusLabel(again)->isHidden());
    }

    // Models in place, no config.ini: one notice in the window; its one click writes
    // the keys and switches both analyses on, as a save in the settings dialog would.
    void offerSwitchesBothOnInOneClick()
    {
        QDir::setCurrent(models);
        BoxCloser boxes;
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        NoticeBar *bar = visibleBar(w);
        QVERIFY(bar);
        QVERIFY(bar->text().contains("face recognition"));
        QVERIFY(bar->text().contains("people"));
        QCOMPARE(bar->acceptButton()->text(), QString("Switch On"));
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        QVERIFY(P::statusText(w, StatusLine::Topic::Analysis).isEmpty());
        QVERIFY(!P::hasFaceModels(w) && !P::hasYoloDetector(w));
        // It fits the window and leaves the controls where they are.
        QVERIFY(w.rect().contains(QRect(bar->mapTo(&w, QPoint(0, 0)), bar->size())));
        shoot(w, "first-start-offer.png");

        QTest::mouseClick(bar->acceptButton(), Qt::LeftButton);
        QTRY_VERIFY(!visibleBar(w));
        QSettings back(velmora::settingsFilePath(), QSettings::IniFormat);
        QCOMPARE(back.value("Process/recognizeFace").toBool(), true);
        QCOMPARE(back.value("YOLO/enable").toBool(), true);
        QCOMPARE(back.value("YOLO/selected_classes").toStringList(), QStringList{"person"});
        QVERIFY(P::hasFaceModels(w));
        QVERIFY(P::hasYoloDetector(w));
        shoot(w, "first-start-after-click.png");
        QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxes.boxes.value(0).text));

        // The next start is no first start.
        MainWindow again;
        QVERIFY(!visibleBar(again));
        QVERIFY(P::hasFaceModels(again) && P::hasYoloDetector(again));
    }

    // Closed without switching on: the switches are written off and not offered again.
    void declinedOfferIsNotAskedAgain()
    {
        QDir::setCurrent(models);
        {
            MainWindow w;
            NoticeBar *bar = visibleBar(w);
            QVERIFY(bar);
            const int withBar = w.height();
            QTest::mouseClick(bar->closeButton(), Qt::LeftButton);
            QTRY_VERIFY(!visibleBar(w));
            QTRY_VERIFY(w.height() < withBar);
            QVERIFY(!P::hasFaceModels(w) && !P::hasYoloDetector(w));
        }
        QSettings back(velmora::settingsFilePath(), QSettings::IniFormat);
        QVERIFY(back.contains("Process/recognizeFace"));
        QCOMPARE(back.value("Process/recognizeFace").toBool(), false);
        QCOMPARE(back.value("YOLO/enable").toBool(), false);
        MainWindow again;
        QVERIFY(!visibleBar(again));
    }

    // One save switching both analyses on with no models: one box naming both, the
    // folders once; "The video keeps playing" only while a video plays.
    void oneBoxForTwoAnalyses_data()
    {
        QTest::addColumn<bool>("playing");
        QTest::newRow("stopped") << false;
        QTest::newRow("while a file plays") << true;
    }

    void oneBoxForTwoAnalyses()
    {
        QFETCH(bool, playing);
        writeSettings({{"Input/maxCamerasToCheck", 0}});
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (playing) {
            QVERIFY(P::capture(w).open(velmora::test::sharedMedia("Megamind.avi").toStdString(), cv::CAP_FFMPEG));
            P::setSourceKind(w, "file");
            P::fastFilePlayback(w) = true;
            w.onStartPauseClicked();
            P::frameTimer(w).stop();
            w.processFrame();
            QVERIFY(P::isRunning(w));
        }
        {
            const auto settings = velmora::openSettings();
            settings->setValue("Process/recognizeFace", true);
            settings->setValue("YOLO/enable", true);
            settings->setValue("YOLO/selected_classes", QStringList{"person"});
        }
        BoxCloser boxes(playing ? "one-box-playing.png" : "one-box-stopped.png");
        w.onSettingsSaved();
        QTest::qWait(100);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().title, QString("Initialization Failed"));
        const QString text = boxes.boxes.first().text;
        QVERIFY2(text.startsWith("Face analysis and object detection are off."), qPrintable(text));
        QVERIFY(text.contains("\"yolov4.weights\" (object detection)"));
        QVERIFY(text.contains("\"face_recognition_sface_2021dec.onnx\" (face analysis)"));
        QCOMPARE(text.count(QDir::toNativeSeparators(velmora::modelSearchFolders().last())), 1);
        QCOMPARE(text.contains("The video keeps playing."), playing);
        const QString status = P::statusText(w, StatusLine::Topic::Analysis);
        QVERIFY(status.contains("Face analysis off: ") && status.contains("Object detection off: "));
        shoot(w, playing ? "status-two-analyses-playing.png" : "status-two-analyses-stopped.png");

        // Applied again with nothing changed: no box at all.
        w.onSettingsSaved();
        QTest::qWait(100);
        QCOMPARE(boxes.boxes.size(), 1);
        w.stopCapture();
    }

    // A line longer than the window ends in "…" and its tooltip holds all of it; a
    // wider window shows more of it.
    void longStatusIsElided()
    {
        writeSettings({{"Input/maxCamerasToCheck", 0}});
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QString longText = QStringLiteral("The face folder cannot be written: ")
                                 + QString("/very/long/path/of/folders").repeated(12)
                                 + QStringLiteral(" — pick another one in Settings, \"Face Folder:\".");
        w.setStatus(StatusLine::Topic::Store, longText);
        QLabel *status = statusLabel(w);
        QTRY_VERIFY(status->isVisible());
        QApplication::processEvents();
        QCOMPARE(status->toolTip(), longText);
        QCOMPARE(fullText(status), longText);
        QVERIFY2(status->text().endsWith(QChar(0x2026)), qPrintable(status->text()));
        QVERIFY(status->fontMetrics().horizontalAdvance(status->text()) <= status->contentsRect().width());
        QVERIFY(w.width() < status->fontMetrics().horizontalAdvance(longText));
        shoot(w, "status-elided-narrow.png");
        const int narrowLength = status->text().size();

        w.resize(w.width() + 400, w.height());
        QTRY_VERIFY(status->text().size() > narrowLength);
        QVERIFY(status->text().endsWith(QChar(0x2026)));
        QVERIFY(status->fontMetrics().horizontalAdvance(status->text()) <= status->contentsRect().width());
        shoot(w, "status-elided-wide.png");

        // Short enough: shown whole, without "…".
        w.setStatus(StatusLine::Topic::Store, QStringLiteral("Face store read-only"));
        QCOMPARE(status->text(), QString("Face store read-only"));
        // Nothing that stands left: the stopped window is the control bar again.
        w.setStatus(StatusLine::Topic::Store, QString());
        QTRY_VERIFY(status->isHidden());
    }
};

QTEST_MAIN(TestFirstRunWindow)
#include "tst_firstrunwindow.moc"
