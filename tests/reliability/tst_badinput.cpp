#include <QtTest>

#include <QDateTime>
#include <QDirIterator>
#include <QDir>
#include <QSqlQuery>
#include <QStandardPaths>

#include <memory>

#include <opencv2/imgproc.hpp>

#include "reliabilitysupport.h"
#include "testenv.h"
#include "video/cameradetectionworker.h"

using P = MainWindowProbe;
using namespace reliability;

namespace {
QString configFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/config.ini");
}

// config.ini written by hand, so values keep the exact text a user could type.
void writeRawConfig(const QString &key, const QString &value)
{
    QDir().mkpath(QFileInfo(configFile()).absolutePath());
    QFile file(configFile());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const int slash = key.indexOf(QLatin1Char('/'));
    QString text = QStringLiteral("[Input]\nmaxCamerasToCheck=0\n");
    if (slash > 0)
        text += QStringLiteral("[%1]\n%2=%3\n").arg(key.left(slash), key.mid(slash + 1), value);
    file.write(text.toUtf8());
}

bool playFile(MainWindow &w, const QString &video)
{
    if (!P::capture(w).open(video.toStdString(), cv::CAP_FFMPEG))
        return false;
    P::sourceKind(w) = QStringLiteral("file");
    P::fastFilePlayback(w) = true;
    w.onStartPauseClicked();
    return P::isRunning(w);
}

int filesIn(const QString &folder)
{
    return int(QDir(folder).entryList(QDir::Files).size());
}

// Every file below `folder`, hidden ones included, as absolute paths.
QStringList filesBelow(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QFileInfo(it.next()).absoluteFilePath();
    return files;
}
} // namespace

// Values a user or a file can put anywhere: config.ini keys, URLs, names, folders.
class TestBadInput : public QObject
{
    Q_OBJECT

private:
    QString video;

private slots:
    void initTestCase()
    {
        initTestApp();
        // Relative and empty folder values resolve against the working directory: keep
        // what they write inside this test's home.
        QDir::setCurrent(velmora::test::makeScratchDir(QStringLiteral("cwd")));
        CameraDetectionWorker::setDefaultProbe([](const QString &, int) { return false; });
        video = velmora::test::makeScratchDir(QStringLiteral("media")) + QStringLiteral("/clip.avi");
        QVERIFY(writeVideo(video, 300, 160, 120));
    }

    void init() { LogCapture::clear(); }

    // Every key with garbage, negative, huge and empty values: the window starts,
    // plays, records, snaps and stops without crashing.
    void everyKeySurvivesGarbage_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        const QStringList keys = {"Save/OutputFolder",
                                  "Save/ImageFolder",
                                  "YOLO/detectionVideoFolder",
                                  "YOLO/detectionImageFolder",
                                  "Save/ImageFormat",
                                  "Save/VideoFormat",
                                  "YOLO/detectionImageFormat",
                                  "Process/VideoSrc",
                                  "Process/DelayMS",
                                  "Process/AddDateTimeToFrame",
                                  "Input/CurrentIPCameraUrl",
                                  "Process/exitTimeOutSeconds",
                                  "Save/recordMaxFrames",
                                  "Process/useCuda",
                                  "YOLO/selected_classes",
                                  "YOLO/beepIntervalMs",
                                  "YOLO/drawYoloBBox",
                                  "Process/drawFaceBBox",
                                  "YOLO/enableSaveOnDetection",
                                  "YOLO/postDetectionBufferFrames",
                                  "YOLO/preDetectionSeconds",
                                  "YOLO/fewerFiles",
                                  "MainWindow/isAlwaysOnTop",
                                  "YOLO/recordOnDetection"};
        const QStringList values = {"garbage \\\"'%s%n", "-7", "99999999999999999999", "", "0"};
        for (const QString &key : keys) {
            for (const QString &value : values)
                QTest::newRow(qPrintable(key + QStringLiteral(" = [") + value + QLatin1Char(']'))) << key << value;
        }
    }

    void everyKeySurvivesGarbage()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        writeRawConfig(key, value);
        BoxResponder responder;
        MainWindow w;
        QVERIFY(playFile(w, video));
        // The longest delay allowed is ten seconds: the first frame need not wait for it.
        w.processFrame();
        QVERIFY(P::fpsFrameCount(w) > 0 || !P::currentFrame(w).empty());
        w.toggleRecording();
        for (int i = 0; i < 15; ++i)
            w.processFrame();
        w.captureFrame();
        w.stopCapture();
        QVERIFY(!P::isRunning(w));
    }

    // A zero or negative delay runs the frame loop as fast as it can instead of not at all.
    void delayNotPositive_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("negative") << "-50";
        QTest::newRow("zero") << "0";
        QTest::newRow("not a number") << "fast";
    }

    void delayNotPositive()
    {
        QFETCH(QString, value);
        writeRawConfig(QStringLiteral("Process/DelayMS"), value);
        MainWindow w;
        QVERIFY(playFile(w, video));
        QVERIFY(P::frameTimer(w).isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!P::currentFrame(w).empty(), 5000);
        QVERIFY(P::frameTimer(w).interval() >= 0);
        w.stopCapture();
    }

    // A frame limit of 0 means no limit, not a new file on every frame; text that is no
    // number keeps the default limit.
    void recordLimitUnusable_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<unsigned>("limit");
        QTest::newRow("not a number") << "lots" << 20000u;
        QTest::newRow("negative") << "-5" << 0u;
        QTest::newRow("zero") << "0" << 0u;
        QTest::newRow("empty") << "" << 20000u;
    }

    void recordLimitUnusable()
    {
        QFETCH(QString, value);
        QFETCH(unsigned, limit);
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("limit"));
        writeRawConfig(QStringLiteral("Save/recordMaxFrames"), value);
        writeSettings({{"Save/OutputFolder", folder}, {"Save/VideoFormat", ".avi"}});
        MainWindow w;
        QCOMPARE(P::recordMaxFrames(w), limit);
        QVERIFY(playFile(w, video));
        P::frameTimer(w).stop();
        w.processFrame();
        w.toggleRecording();
        for (int i = 0; i < 40; ++i)
            w.processFrame();
        w.stopCapture();
        QCOMPARE(filesIn(folder), 1);
        QCOMPARE(countReadableFrames(folder + QLatin1Char('/') + QDir(folder).entryList(QDir::Files).first()), 40);
    }

    // A negative exit time-out must not close and reopen a visit on every frame.
    void exitTimeoutNegative()
    {
        writeRawConfig(QStringLiteral("Process/exitTimeOutSeconds"), QStringLiteral("-10"));
        MainWindow w;
        cv::Mat feature(1, 128, CV_32F, cv::Scalar(0.5f));
        const int id = w.enrollFace(feature, cv::Mat(112, 112, CV_8UC3, cv::Scalar(5, 5, 5)));
        QVERIFY(id > 0);
        w.logEntrance(id);
        QVERIFY(P::openVisits(w).contains(id));
        P::lastSeen(w)[id] = QDateTime::currentSecsSinceEpoch();
        w.checkFaceExits();
        QVERIFY(P::openVisits(w).contains(id));
    }

    // A camera count far too large: discovery runs in its thread and the window still
    // closes at once.
    void hugeCameraCount()
    {
        QElapsedTimer clock;
        {
            writeRawConfig(QString(), QString());
            writeSettings({{"Input/maxCamerasToCheck", 2147483647}});
            MainWindow w;
            QTest::qWait(200);
            clock.start();
        }
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    }

    // Hostile config.ini values: the value the window runs with, exactly one warning
    // that names the key (none more on the next refresh), and every file of a real
    // session (recording, snapshot, face image, detection image and clip) inside the
    // folders in use, none in the working directory or in place of a file.
    void hostileValuesAreReplacedOnce_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value"); // <file>: a file in the test's scratch folder
        QTest::addColumn<QString>("used");  // <downloads>, <documents>: the user's folders
        QTest::newRow("delay int max") << "Process/DelayMS"
                                       << "2147483647"
                                       << "10000";
        QTest::newRow("delay negative") << "Process/DelayMS"
                                        << "-50"
                                        << "0";
        QTest::newRow("delay not a number") << "Process/DelayMS"
                                            << "fast"
                                            << "10";
        QTest::newRow("delay empty") << "Process/DelayMS"
                                     << ""
                                     << "10";
        QTest::newRow("cameras int max") << "Input/maxCamerasToCheck"
                                         << "2147483647"
                                         << "20";
        QTest::newRow("cameras negative") << "Input/maxCamerasToCheck"
                                          << "-7"
                                          << "0";
        QTest::newRow("cameras not a number") << "Input/maxCamerasToCheck"
                                              << "all"
                                              << "5";
        QTest::newRow("exit time-out negative") << "Process/exitTimeOutSeconds"
                                                << "-10"
                                                << "1";
        QTest::newRow("exit time-out huge") << "Process/exitTimeOutSeconds"
                                            << "99999999999999999999"
                                            << "99";
        QTest::newRow("exit time-out not a number") << "Process/exitTimeOutSeconds"
                                                    << "soon"
                                                    << "10";
        QTest::newRow("frames not a number") << "Save/recordMaxFrames"
                                             << "lots"
                                             << "20000";
        QTest::newRow("frames negative") << "Save/recordMaxFrames"
                                         << "-5"
                                         << "0";
        QTest::newRow("frames empty") << "Save/recordMaxFrames"
                                      << ""
                                      << "20000";
        QTest::newRow("frames huge") << "Save/recordMaxFrames"
                                     << "99999999999999999999"
                                     << "4294967295";
        QTest::newRow("trigger timeout negative") << "YOLO/beepIntervalMs"
                                                  << "-1"
                                                  << "100";
        QTest::newRow("trigger timeout huge") << "YOLO/beepIntervalMs"
                                              << "2147483647"
                                              << "100000";
        QTest::newRow("trigger timeout not a number") << "YOLO/beepIntervalMs"
                                                      << "%s%n"
                                                      << "3000";
        QTest::newRow("buffer zero") << "YOLO/postDetectionBufferFrames"
                                     << "0"
                                     << "1";
        QTest::newRow("buffer huge") << "YOLO/postDetectionBufferFrames"
                                     << "2147483647"
                                     << "3000";
        QTest::newRow("buffer empty") << "YOLO/postDetectionBufferFrames"
                                      << ""
                                      << "30";
        QTest::newRow("seconds before huge") << "YOLO/preDetectionSeconds"
                                             << "2147483647"
                                             << "30";
        QTest::newRow("seconds before negative") << "YOLO/preDetectionSeconds"
                                                 << "-4"
                                                 << "0";
        QTest::newRow("output folder empty") << "Save/OutputFolder"
                                             << ""
                                             << "<downloads>";
        QTest::newRow("output folder blanks") << "Save/OutputFolder"
                                              << "   "
                                              << "<downloads>";
        QTest::newRow("output folder is a file") << "Save/OutputFolder"
                                                 << "<file>"
                                                 << "<downloads>";
        QTest::newRow("output folder below a file") << "Save/OutputFolder"
                                                    << "<file>/videos"
                                                    << "<downloads>";
        QTest::newRow("output folder not creatable") << "Save/OutputFolder"
                                                     << "/proc/velmora"
                                                     << "<downloads>";
        QTest::newRow("face folder empty") << "Save/ImageFolder"
                                           << ""
                                           << "<documents>/faces";
        QTest::newRow("face folder is a file") << "Save/ImageFolder"
                                               << "<file>"
                                               << "<documents>/faces";
        QTest::newRow("clip folder empty") << "YOLO/detectionVideoFolder"
                                           << ""
                                           << "<downloads>/detectionVideos";
        QTest::newRow("clip folder is a file") << "YOLO/detectionVideoFolder"
                                               << "<file>"
                                               << "<downloads>/detectionVideos";
        QTest::newRow("detection image folder empty") << "YOLO/detectionImageFolder"
                                                      << ""
                                                      << "<downloads>/detectionImages";
        QTest::newRow("detection image folder below a file") << "YOLO/detectionImageFolder"
                                                             << "<file>/x"
                                                             << "<downloads>/detectionImages";
    }

    void hostileValuesAreReplacedOnce()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, used);
        // A clean working directory and clean user folders for each row.
        QVERIFY(QDir::setCurrent(velmora::test::makeScratchDir(QStringLiteral("cwd-hostile"))));
        for (const auto location : {QStandardPaths::DownloadLocation, QStandardPaths::DocumentsLocation}) {
            const QString folder = QStandardPaths::writableLocation(location);
            QVERIFY(QDir(folder).removeRecursively() && QDir().mkpath(folder));
        }
        const QString scratch = velmora::test::makeScratchDir(QStringLiteral("hostile"));
        const QString file = scratch + QStringLiteral("/not-a-folder");
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep");
        }
        value.replace(QLatin1String("<file>"), file);
        used.replace(QLatin1String("<downloads>"), QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        used.replace(QLatin1String("<documents>"), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
        // The detection reactions on, so that their folders get files too; a trigger
        // interval of its own unless that is the key under test.
        QStringList lines = {QStringLiteral("[YOLO]"), QStringLiteral("enable=true"),
                             QStringLiteral("enableSaveOnDetection=true")};
        if (key != QLatin1String("YOLO/beepIntervalMs"))
            lines << QStringLiteral("beepIntervalMs=100");
        if (key.startsWith(QLatin1String("YOLO/")))
            lines << key.mid(5) + QLatin1Char('=') + value;
        else
            lines << QStringLiteral("[%1]").arg(key.section(QLatin1Char('/'), 0, 0))
                  << key.section(QLatin1Char('/'), 1) + QLatin1Char('=') + value;
        {
            QDir().mkpath(QFileInfo(configFile()).absolutePath());
            QFile config(configFile());
            QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
            config.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        }
        const QString home = QDir::homePath();
        const QStringList before = filesBelow(home);

        LogCapture::clear();
        BoxResponder responder;
        MainWindow w;
        w.onSettingsSaved();
        const QStringList warnings = LogCapture::matching(QStringLiteral("Unusable setting:"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(QLatin1Char('"') + key + QLatin1Char('"')), qPrintable(warnings.first()));
        QVERIFY2(warnings.first().contains(used), qPrintable(warnings.first()));

        const QMap<QString, QString> inUse = {
            {"Process/DelayMS", QString::number(P::delayMs(w))},
            {"Input/maxCamerasToCheck", QString::number(P::maxCamerasToCheck(w))},
            {"Process/exitTimeOutSeconds", QString::number(P::exitTimeOutSeconds(w))},
            {"Save/recordMaxFrames", QString::number(P::recordMaxFrames(w))},
            {"YOLO/beepIntervalMs", QString::number(P::beepIntervalMs(w))},
            {"YOLO/postDetectionBufferFrames", QString::number(P::postDetectionBufferFrames(w))},
            {"YOLO/preDetectionSeconds", QString::number(P::preDetectionSeconds(w))},
            {"Save/OutputFolder", P::outputFolder(w)},
            {"Save/ImageFolder", P::imageFolder(w)},
            {"YOLO/detectionVideoFolder", P::detectionVideoFolder(w)},
            {"YOLO/detectionImageFolder", P::detectionImageFolder(w)}};
        QCOMPARE(inUse.value(key), used);

        // A session that writes into every folder.
        QVERIFY(playFile(w, video));
        P::frameTimer(w).stop();
        w.processFrame();
        w.toggleRecording();
        QVERIFY(P::isRecording(w));
        const QString recording = P::recordPath(w);
        for (int i = 0; i < 10; ++i)
            w.processFrame();
        w.captureFrame();
        w.toggleRecording();
        cv::Mat feature(1, 128, CV_32F, cv::Scalar(0.5f));
        QVERIFY(w.enrollFace(feature, cv::Mat(112, 112, CV_8UC3, cv::Scalar(5, 5, 5))) > 0);
        cv::cvtColor(P::currentFrame(w), P::currentFrame(w), cv::COLOR_RGB2BGR);
        if (key != QLatin1String("YOLO/beepIntervalMs"))
            QTRY_VERIFY_WITH_TIMEOUT((w.reactToTriggers({1}), filesIn(P::detectionImageFolder(w)) > 0), 2000);
        const QString clip = P::holdClipOpen(w);
        QVERIFY(!clip.isEmpty());
        for (int i = 0; i < 5; ++i)
            P::detectionWriter(w).write(P::currentFrame(w));
        P::detectionWriter(w).release();
        w.stopCapture();
        w.onSettingsSaved();
        QCOMPARE(LogCapture::count(QStringLiteral("Unusable setting:")), 1);

        QCOMPARE(QFileInfo(recording).absolutePath(), QFileInfo(P::outputFolder(w)).absoluteFilePath());
        QCOMPARE(countReadableFrames(recording), 10);
        QCOMPARE(QFileInfo(clip).absolutePath(), QFileInfo(P::detectionVideoFolder(w)).absoluteFilePath());
        QCOMPARE(countReadableFrames(clip), 5);
        QFile kept(file);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("keep"));
        QVERIFY(QDir::current().isEmpty());

        const QStringList folders = {P::outputFolder(w), P::imageFolder(w), P::detectionVideoFolder(w),
                                     P::detectionImageFolder(w)};
        for (const QString &path : filesBelow(home)) {
            if (before.contains(path))
                continue;
            const QString folder = QFileInfo(path).absolutePath();
            const bool expected =
                folders.contains(folder)
                || QDir(home).relativeFilePath(path).startsWith(QLatin1Char('.')); // configuration, caches
            QVERIFY2(expected, qPrintable(path));
        }
    }

    // Hostile IP camera URLs, each with credentials: refused or opened, never passed
    // on as a pipeline, and the password never reaches the log or a box.
    void hostileUrls_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("url");
        const QString target = QDir::tempPath() + QStringLiteral("/velmora-injected");
        const QStringList urls = {
            QStringLiteral("rtsp://admin:pw-SECRET@127.0.0.1:1/with space"),
            QStringLiteral("rtsp://admin:pw-SECRET@127.0.0.1:1/\"quoted\" 'single'"),
            QStringLiteral("rtsp://admin:pw-SECRET@127.0.0.1:1/x\" ! filesink location=%1 ! fakesink \"").arg(target),
            QStringLiteral("rtsp://admin:pw-SECRET@127.0.0.1:1/a ! filesink location=%1").arg(target),
            QStringLiteral("rtsp://admin:pw-SECRET@127.0.0.1:1/back\\slash\\\" ! fakesink"),
            QStringLiteral("rtsp://admin:pw-SECRET@127.0.0.1:1/new\nline ! filesink location=%1").arg(target),
            QStringLiteral("rtsp://admin:pw-SECRET@127.0.0.1:1/") + QString(10000, QLatin1Char('a')),
            QStringLiteral("http://admin:pw-SECRET@127.0.0.1:1/mjpg?x=\"!\"&y=%00"),
        };
        int n = 0;
        for (const QString &backend : {QStringLiteral("mfvideosrc"), QStringLiteral("CAP_FFMPEG")}) {
            for (const QString &url : urls)
                QTest::newRow(
                    qPrintable(QStringLiteral("%1 #%2 %3").arg(backend).arg(++n).arg(url.left(60).simplified())))
                    << backend << url;
        }
    }

    void hostileUrls()
    {
        QFETCH(QString, backend);
        QFETCH(QString, url);
        const QString target = QDir::tempPath() + QStringLiteral("/velmora-injected");
        QFile::remove(target);
        BoxResponder responder;
        MainWindow w;
        P::videoSrc(w) = backend;
        P::currentIPCameraUrl(w) = url;
        LogCapture::clear();
        w.openSource(QStringLiteral("IP Camera"), false);
        QTRY_VERIFY(!responder.boxes.isEmpty());
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QVERIFY(!QFile::exists(target));
        for (const QString &line : LogCapture::texts())
            QVERIFY2(!line.contains(QLatin1String("SECRET")), qPrintable(line.left(300)));
        for (const BoxResponder::Box &box : std::as_const(responder.boxes))
            QVERIFY(!box.text.contains(QLatin1String("SECRET")));
    }

    // Folders with spaces and non-ASCII letters for every folder setting: the files
    // really land there.
    void unusualFolderNames()
    {
        const QString base = velmora::test::makeScratchDir(QStringLiteral("Ünïcödé folders"));
        const QString out = base + QStringLiteral("/Vidéos et photos ✓");
        const QString faces = base + QStringLiteral("/Gesichter – Größe");
        const QString clips = base + QStringLiteral("/検出 クリップ");
        const QString images = base + QStringLiteral("/imágenes de detección");
        writeRawConfig(QString(), QString());
        writeSettings({{"Save/OutputFolder", out},
                       {"Save/ImageFolder", faces},
                       {"YOLO/detectionVideoFolder", clips},
                       {"YOLO/detectionImageFolder", images},
                       {"Save/VideoFormat", ".avi"},
                       {"YOLO/enable", true},
                       {"YOLO/enableSaveOnDetection", true},
                       {"YOLO/beepIntervalMs", 100}});
        BoxResponder responder;
        MainWindow w;
        QVERIFY(playFile(w, video));
        P::frameTimer(w).stop();
        w.processFrame();
        w.toggleRecording();
        for (int i = 0; i < 10; ++i)
            w.processFrame();
        w.captureFrame();
        w.toggleRecording();
        cv::Mat feature(1, 128, CV_32F, cv::Scalar(0.5f));
        QVERIFY(w.enrollFace(feature, cv::Mat(112, 112, CV_8UC3, cv::Scalar(5, 5, 5))) > 0);
        cv::cvtColor(P::currentFrame(w), P::currentFrame(w), cv::COLOR_RGB2BGR);
        // Reactions wait out the shortest trigger timeout (100 ms) from the start.
        QTRY_VERIFY_WITH_TIMEOUT((w.reactToTriggers({1}), filesIn(images) > 0), 2000);
        QVERIFY(w.openDetectionVideoWriter());
        for (int i = 0; i < 5; ++i)
            P::detectionWriter(w).write(P::currentFrame(w));
        P::detectionWriter(w).release();
        w.stopCapture();

        const QStringList outFiles = QDir(out).entryList(QDir::Files);
        QCOMPARE(outFiles.filter(QStringLiteral(".avi")).size(), 1);
        QCOMPARE(outFiles.filter(QStringLiteral(".jpg")).size(), 1);
        QCOMPARE(countReadableFrames(out + QLatin1Char('/') + outFiles.filter(QStringLiteral(".avi")).first()), 10);
        QCOMPARE(filesIn(faces), 1);
        QCOMPARE(filesIn(images), 1);
        QCOMPARE(filesIn(clips), 1);
        QCOMPARE(countReadableFrames(clips + QLatin1Char('/') + QDir(clips).entryList(QDir::Files).first()), 5);
        QSqlQuery q(QSqlDatabase::database());
        QVERIFY(q.exec(QStringLiteral("SELECT representative_image FROM faces ORDER BY id DESC LIMIT 1")) && q.next());
        QVERIFY(QFile::exists(q.value(0).toString()));
        QVERIFY(q.exec(QStringLiteral("SELECT captured_image FROM yolodets ORDER BY id DESC LIMIT 1")) && q.next());
        QVERIFY(QFile::exists(q.value(0).toString()));
    }
};

QTEST_MAIN(TestBadInput)
#include "tst_badinput.moc"
