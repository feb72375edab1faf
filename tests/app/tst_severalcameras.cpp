// Several cameras watched at once in one process: the main window and named camera
// windows on one station. A face enrolled by one camera is known to the others, and the
// face log's edits and a reload of the shared networks reach every one of them; a camera
// that dies, hangs or is closed leaves the others their rate and the window its answers,
// and a closed one ends its own recordings; the live passes serve every camera.
#include <QtTest>

#include <QDateTime>
#include <QDir>
#include <QPushButton>
#include <QSqlQuery>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTreeView>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "app/station.h"
#include "clockstamp.h"
#include "faces/dialog/databasemanagerdialog.h"
#include "latenessprobe.h"
#include "mainwindowprobe.h"
#include "tests/video/sourcesupport.h"
#include "storefixture.h"
#include "testenv.h"
#include "testserverprocess.h"
#include "testvideo.h"
#include "tests/faces/dialog/facelogfixture.h"
#include "video/livecapture.h"

using P = MainWindowProbe;
using velmora::test::LatenessProbe;

namespace {

const cv::Size kSceneSize(640, 480);
constexpr int kSceneFrames = 150; // 6 s at 25 fps
constexpr double kSceneFps = 25.0;
// The window's thread may not go longer than this without serving its timers while a
// camera dies, hangs or closes.
constexpr qint64 kMaxGapMs = 50;
// Frames counted before and after a fault, per camera.
constexpr int kCountMs = 2000;
const QStringList kCameraNames = {QString(), QStringLiteral("Lobby"), QStringLiteral("Gate"), QStringLiteral("Yard")};
const QString kReconnecting = QStringLiteral("Attempting to reconnect");

// The astronaut's face, large enough to enrol, still on a grey ground.
bool writeFaceScene(const QString &path)
{
    const cv::Mat astronaut = cv::imread(velmora::test::sharedMedia(QStringLiteral("astronaut.png")).toStdString());
    if (astronaut.empty())
        return false;
    cv::Mat face;
    cv::resize(astronaut(cv::Rect(100, 0, 300, 300)), face, cv::Size(400, 400));
    return velmora::test::writeTestVideo(path, kSceneFrames, kSceneFps, kSceneSize, [&face](int) {
        cv::Mat frame(kSceneSize, CV_8UC3, cv::Scalar(90, 90, 90));
        face(cv::Rect(0, 0, 360, 400)).copyTo(frame(cv::Rect(140, 40, 360, 400)));
        return frame;
    });
}

QString storePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/faces.db");
}

// The settings every window of a test reads; `more` adds to them or overrides them.
void writeSettings(const QVariantMap &more)
{
    QVariantMap values{{QStringLiteral("Input/maxCamerasToCheck"), 0},
                       {QStringLiteral("Process/recognizeFace"), false},
                       {QStringLiteral("Process/liveAnalysis"), false},
                       {QStringLiteral("YOLO/enable"), false},
                       {QStringLiteral("YOLO/enableBeepOnDetection"), false}};
    for (auto it = more.begin(); it != more.end(); ++it)
        values.insert(it.key(), it.value());
    sources::writeSettings(values);
}

// One station and its windows: the main window first (it opens the store and loads the
// networks, from `modelDir`), then the named cameras. The windows go before the station,
// the main one last.
class Cameras
{
public:
    explicit Cameras(const QString &modelDir)
        : m_modelDir(modelDir)
    {}
    ~Cameras()
    {
        while (!m_windows.empty())
            m_windows.pop_back();
    }

    MainWindow &add(const QString &name)
    {
        const QString previous = QDir::currentPath();
        if (name.isEmpty())
            QDir::setCurrent(m_modelDir);
        m_windows.push_back(std::make_unique<MainWindow>(station, name));
        QDir::setCurrent(previous);
        return *m_windows.back();
    }
    MainWindow &at(int index) { return *m_windows.at(size_t(index)); }
    // The window goes, as a closed camera's window does when nobody keeps it.
    void remove(int index) { m_windows.erase(m_windows.begin() + index); }
    int count() const { return int(m_windows.size()); }

    velmora::Station station;

private:
    QString m_modelDir;
    std::vector<std::unique_ptr<MainWindow>> m_windows;
};

// The file opened through the window's own entry point, then played one frame per
// tick by the test, so the cameras' face passes come in the order the test says.
bool playByHand(MainWindow &w, const QString &path)
{
    w.watch(path);
    if (!w.isWatching() || w.watchedEntry() != path)
        return false;
    P::frameTimer(w).stop();
    P::fastFilePlayback(w) = true;
    return true;
}

void tick(MainWindow &w, int ticks)
{
    for (int i = 0; i < ticks; ++i)
        w.processFrame();
}

bool tickUntil(MainWindow &w, const std::function<bool()> &done, int maxTicks)
{
    for (int i = 0; i < maxTicks && !done(); ++i)
        w.processFrame();
    return done();
}

QList<int> storedFaceIds()
{
    QSqlQuery query(QSqlDatabase::database());
    QList<int> ids;
    if (query.exec(QStringLiteral("SELECT id FROM faces ORDER BY id")))
        while (query.next())
            ids << query.value(0).toInt();
    return ids;
}

int storedFaces()
{
    QSqlQuery query(QSqlDatabase::database());
    return query.exec(QStringLiteral("SELECT COUNT(*) FROM faces")) && query.next() ? query.value(0).toInt() : -1;
}

// What one camera's window showed while it was counted: frames painted, and the clock
// the test server stamped into them.
struct Shown
{
    int frames = 0;
    int stamped = 0;
    qint64 firstStamp = -1;
    qint64 lastStamp = -1;
    bool ordered = true; // every stamp later than the one before
    qint64 ms = 0;       // how long it was counted

    // At least 80 % of the frames `before` showed in as long a time, each one newer.
    bool keepsUpWith(const Shown &before) const
    {
        return ordered && frames * 5 * before.ms >= before.frames * 4 * ms
               && stamped * 5 * before.ms >= before.stamped * 4 * ms && lastStamp - firstStamp >= ms / 2;
    }

    QString text() const
    {
        return QStringLiteral("%1 frames in %2 ms, %3 stamped over %4 ms%5")
            .arg(frames)
            .arg(ms)
            .arg(stamped)
            .arg(lastStamp - firstStamp)
            .arg(ordered ? QString() : QStringLiteral(", out of order"));
    }
};

// Counts each window's shown frames after every tick of its own.
class ShownCounter
{
public:
    explicit ShownCounter(Cameras &cameras)
        : m_shown(size_t(cameras.count()))
        , m_seen(size_t(cameras.count()), -1)
    {
        for (int i = 0; i < cameras.count(); ++i) {
            MainWindow *w = &cameras.at(i);
            // After the window's own connection: the tick has shown its frame.
            m_connections << QObject::connect(&P::frameTimer(*w), &QTimer::timeout, [this, w, i] { afterTick(*w, i); });
        }
    }
    ~ShownCounter()
    {
        for (const QMetaObject::Connection &connection : std::as_const(m_connections))
            QObject::disconnect(connection);
    }

    // What every camera showed from now until `until` holds (at most 30 s), and `ms` more.
    std::vector<Shown> count(int ms, const std::function<bool()> &until = {})
    {
        std::fill(m_shown.begin(), m_shown.end(), Shown());
        QElapsedTimer clock;
        clock.start();
        while (until && !until() && clock.elapsed() < 30000)
            QTest::qWait(10);
        QTest::qWait(ms);
        for (Shown &shown : m_shown)
            shown.ms = clock.elapsed();
        return m_shown;
    }

private:
    void afterTick(MainWindow &w, int i)
    {
        if (P::framesAcquired(w) == m_seen[size_t(i)] || !P::currentFrameIsRgb(w))
            return;
        m_seen[size_t(i)] = P::framesAcquired(w);
        Shown &shown = m_shown[size_t(i)];
        ++shown.frames;
        const qint64 stamp = velmora::test::readClockStamp(P::currentFrame(w), true);
        if (stamp <= 0)
            return;
        ++shown.stamped;
        if (shown.lastStamp >= 0 && stamp <= shown.lastStamp)
            shown.ordered = false;
        if (shown.firstStamp < 0)
            shown.firstStamp = stamp;
        shown.lastStamp = stamp;
    }

    std::vector<Shown> m_shown;
    std::vector<long long> m_seen;
    QList<QMetaObject::Connection> m_connections;
};

QString gapsText(const LatenessProbe &probe)
{
    QStringList parts;
    for (const auto &gap : probe.gapsOver(kMaxGapMs))
        parts << QStringLiteral("%1 ms at %2 ms").arg(gap.second).arg(gap.first);
    return parts.join(QStringLiteral(", "));
}

} // namespace

class TestSeveralCameras : public QObject
{
    Q_OBJECT

    QString models;
    QString scene;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        sources::LogCapture::install();
        if (!QFileInfo::exists(velmora::test::standinDir() + QStringLiteral("/face_recognition_sface_2021dec.onnx")))
            QSKIP("stand-in models not built");
        models = velmora::test::standinModelFolder(QStringLiteral("models"));
        QVERIFY(!models.isEmpty());
        scene = velmora::test::makeScratchDir(QStringLiteral("media")) + QStringLiteral("/face.avi");
        QVERIFY(writeFaceScene(scene));
    }

    // Every test starts on an empty face store.
    void init()
    {
        QVERIFY(QDir().mkpath(QFileInfo(storePath()).absolutePath()));
        QString error;
        QVERIFY2(
            velmora::test::openTestStore(storePath(), QLatin1String(QSqlDatabase::defaultConnection), true, &error),
            qPrintable(error));
        velmora::test::closeTestStore(QLatin1String(QSqlDatabase::defaultConnection));
        sources::LogCapture::clear();
    }

    void cleanup() { QVERIFY(LiveCapture::waitForReaders(10000)); }

    void faceEnrolledOnOneCameraIsKnownOnAnother_data()
    {
        QTest::addColumn<int>("enroller");
        QTest::newRow("enrolled on Main, recognised on Lobby") << 0;
        QTest::newRow("enrolled on Lobby, recognised on Main") << 1;
    }

    // Both cameras see the same face; the one that enrols it first shares it, and the
    // other, already watching the face as a new one, recognises it by its next face pass
    // instead of enrolling it a second time.
    void faceEnrolledOnOneCameraIsKnownOnAnother()
    {
        QFETCH(int, enroller);
        writeSettings({{QStringLiteral("Process/recognizeFace"), true}});
        Cameras cameras(models);
        MainWindow &main = cameras.add(QString());
        MainWindow &lobby = cameras.add(QStringLiteral("Lobby"));
        QCOMPARE(cameras.station.sessionCount(), 2);
        QCOMPARE(main.cameraTitle(), QStringLiteral("Main"));
        QCOMPARE(lobby.cameraTitle(), QStringLiteral("Lobby"));
        // One set of networks, loaded by the main window, borrowed by the camera.
        QVERIFY(P::hasFaceModels(main));
        QCOMPARE(P::faceRecognizer(lobby), P::faceRecognizer(main));
        QVERIFY(playByHand(main, scene));
        QVERIFY(playByHand(lobby, scene));

        MainWindow &first = enroller == 0 ? main : lobby;
        MainWindow &second = enroller == 0 ? lobby : main;
        // The second camera has begun to watch the face, not long enough to enrol it.
        tick(second, 2);
        QCOMPARE(P::pendingFaces(second).size(), 1);
        QVERIFY(P::knownFaces(second).isEmpty());

        QVERIFY(tickUntil(
            first, [&] { return P::knownFaces(first).faceCount() == 1; }, 20));
        const int faceId = P::knownFaces(first).faceIds().constFirst();
        QCOMPARE(storedFaces(), 1);

        tick(second, 1);
        QVERIFY(P::knownFaces(second).contains(faceId));
        QVERIFY(P::lastSeen(second).contains(faceId));
        // Well past the samples that would have enrolled its own.
        tick(second, 3 * P::minPendingSamples(second));
        QCOMPARE(P::knownFaces(second).faceIds(), QList<int>{faceId});
        QVERIFY(P::openVisits(second).contains(faceId));
        QCOMPARE(P::faceNames(second).value(faceId), P::faceNames(first).value(faceId));
        QCOMPARE(storedFaces(), 1);
        // A visit on each camera, each row naming its camera (the main window's empty).
        QSqlQuery visits(QSqlDatabase::database());
        QVERIFY(visits.exec(
            QStringLiteral("SELECT COALESCE(camera, '') FROM logs WHERE face_id = %1 ORDER BY 1").arg(faceId)));
        QStringList visitCameras;
        while (visits.next())
            visitCameras << visits.value(0).toString();
        QCOMPARE(visitCameras, (QStringList{QString(), QStringLiteral("Lobby")}));
    }

    void faceLogEditsReachEveryCamera_data()
    {
        QTest::addColumn<int>("editor");
        QTest::addColumn<QString>("edit");
        QTest::newRow("renamed in Main's face log") << 0 << "rename";
        QTest::newRow("renamed in Lobby's face log") << 1 << "rename";
        QTest::newRow("deleted in Lobby's face log") << 1 << "delete";
        QTest::newRow("deleted in Main's face log, then undone") << 0 << "undo";
        QTest::newRow("deleted in Lobby's face log, then undone") << 1 << "undo";
    }

    // A face renamed, deleted or put back in either window's face log is renamed,
    // forgotten or known again by both cameras at their next face pass.
    void faceLogEditsReachEveryCamera()
    {
        QFETCH(int, editor);
        QFETCH(QString, edit);
        writeSettings({{QStringLiteral("Process/recognizeFace"), true}});
        Cameras cameras(models);
        MainWindow &main = cameras.add(QString());
        MainWindow &lobby = cameras.add(QStringLiteral("Lobby"));
        const QList<MainWindow *> both{&main, &lobby};
        QVERIFY(playByHand(main, scene));
        QVERIFY(playByHand(lobby, scene));
        QVERIFY(tickUntil(
            main, [&] { return P::knownFaces(main).faceCount() == 1; }, 20));
        const int faceId = P::knownFaces(main).faceIds().constFirst();
        tick(lobby, 1);
        QVERIFY(P::knownFaces(lobby).contains(faceId));

        MainWindow &w = cameras.at(editor);
        P::openFaceLog(w);
        DatabaseManagerDialog *dialog = P::faceLogDialog(w);
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        auto *view = dialog->findChild<QTreeView *>(QStringLiteral("facesView"));
        QVERIFY(view);
        auto *faces = qobject_cast<QStandardItemModel *>(view->model());
        QVERIFY(faces);

        if (edit == QLatin1String("rename")) {
            QVERIFY(facelog::typeIntoCell(view, facelog::faceIndex(faces, faceId, 1), QStringLiteral("Ada")));
            QCOMPARE(facelog::storedName(faceId), QStringLiteral("Ada"));
            for (MainWindow *camera : both) {
                tick(*camera, 1);
                QCOMPARE(P::faceNames(*camera).value(faceId), QStringLiteral("Ada"));
                QVERIFY(P::lastSeen(*camera).contains(faceId));
            }
        } else {
            view->setCurrentIndex(facelog::faceIndex(faces, faceId));
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("deleteFaceButton")), Qt::LeftButton);
            QCOMPARE(storedFaces(), 0);
            for (MainWindow *camera : both) {
                tick(*camera, 1);
                QVERIFY(!P::knownFaces(*camera).contains(faceId));
                QVERIFY(!P::faceNames(*camera).contains(faceId));
            }
            if (edit == QLatin1String("undo")) {
                auto *undo = dialog->findChild<QPushButton *>(QStringLiteral("undoFaceButton"));
                QVERIFY(undo && undo->isEnabled());
                QTest::mouseClick(undo, Qt::LeftButton);
                QCOMPARE(storedFaces(), 1);
                for (MainWindow *camera : both) {
                    tick(*camera, 1);
                    QVERIFY(P::knownFaces(*camera).contains(faceId));
                    QCOMPARE(P::faceNames(*camera).value(faceId), QStringLiteral("Unnamed"));
                    QVERIFY(P::lastSeen(*camera).contains(faceId));
                }
            }
        }
        dialog->close();
    }

    void networksReloadedUnderEveryCamera_data()
    {
        QTest::addColumn<bool>("live");
        QTest::newRow("passes in the tick") << false;
        QTest::newRow("passes beside the picture") << true;
    }

    // Face recognition switched off and on again in the settings while both cameras
    // play: the main window drops and reloads the one set of networks, every camera's
    // passes stop before they go, and both cameras know the stored face again after.
    void networksReloadedUnderEveryCamera()
    {
        QFETCH(bool, live);
        sources::DialogResponder responder;
        const QVariantMap on{{QStringLiteral("Process/recognizeFace"), true},
                             {QStringLiteral("Process/liveAnalysis"), live}};
        writeSettings(on);
        Cameras cameras(models);
        MainWindow &main = cameras.add(QString());
        MainWindow &lobby = cameras.add(QStringLiteral("Lobby"));
        const QList<MainWindow *> both{&main, &lobby};
        for (MainWindow *w : both) {
            w->watch(scene);
            P::fastFilePlayback(*w) = false;
        }
        QTRY_VERIFY_WITH_TIMEOUT(!P::lastSeen(main).isEmpty() && !P::lastSeen(lobby).isEmpty(), 15000);
        QCOMPARE(storedFaces(), 1);
        const QList<int> stored = storedFaceIds();

        for (int round = 0; round < 3; ++round) {
            writeSettings(
                {{QStringLiteral("Process/recognizeFace"), false}, {QStringLiteral("Process/liveAnalysis"), live}});
            cameras.station.announceSettingsSaved();
            for (MainWindow *w : both) {
                QVERIFY(P::noFaceModels(*w));
                QVERIFY(P::knownFaces(*w).isEmpty());
                QVERIFY(!P::faceWorker(*w));
                P::lastSeen(*w).clear();
            }
            QTest::qWait(100);
            writeSettings(on);
            // The main window loads the networks again, from where it found them.
            const QString previous = QDir::currentPath();
            QDir::setCurrent(models);
            cameras.station.announceSettingsSaved();
            QDir::setCurrent(previous);
            QVERIFY2(responder.boxes.isEmpty(), qPrintable(responder.boxes.value(0).text));
            for (MainWindow *w : both) {
                QVERIFY(P::hasFaceModels(*w));
                QCOMPARE(P::knownFaces(*w).faceIds(), stored);
            }
            QCOMPARE(P::faceRecognizer(lobby), P::faceRecognizer(main));
            // Seen again by both, as the face they know.
            QTRY_VERIFY_WITH_TIMEOUT(P::lastSeen(main).contains(stored.constFirst())
                                         && P::lastSeen(lobby).contains(stored.constFirst()),
                                     10000);
        }
        QCOMPARE(storedFaces(), 1);
        for (MainWindow *w : both)
            w->stopCapture();
    }

    void otherCamerasKeepTheirRate_data()
    {
        QTest::addColumn<int>("cameraCount");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("faulty");
        QTest::newRow("two cameras, Lobby's killed") << 2 << "kill" << 1;
        QTest::newRow("two cameras, Lobby's frozen") << 2 << "freeze" << 1;
        QTest::newRow("two cameras, Lobby's window closed") << 2 << "close" << 1;
        QTest::newRow("four cameras, Gate's killed") << 4 << "kill" << 2;
        QTest::newRow("four cameras, Gate's frozen") << 4 << "freeze" << 2;
        QTest::newRow("four cameras, Main's frozen") << 4 << "freeze" << 0;
        QTest::newRow("four cameras, Yard's window closed") << 4 << "close" << 3;
    }

    // One camera dies, hangs or is closed: every other camera keeps showing new frames at
    // its rate, and the window's thread never stops answering for more than a moment.
    void otherCamerasKeepTheirRate()
    {
        QFETCH(int, cameraCount);
        QFETCH(QString, fault);
        QFETCH(int, faulty);
        writeSettings({});
        std::vector<std::unique_ptr<TestServerProcess>> servers;
        for (int i = 0; i < cameraCount; ++i) {
            servers.push_back(std::make_unique<TestServerProcess>());
            QVERIFY2(servers.back()->startRtsp(0, QStringLiteral("/test"), {QStringLiteral("--stamp")}),
                     qPrintable(servers.back()->errorOutput()));
        }
        // A frozen server is thawed before it is killed, whatever the test's outcome.
        const auto thaw = qScopeGuard([&] {
            if (fault == QLatin1String("freeze"))
                servers.at(size_t(faulty))->resume();
        });

        Cameras cameras(models);
        for (int i = 0; i < cameraCount; ++i) {
            MainWindow &w = cameras.add(kCameraNames.at(i));
            w.move(20 + (i % 2) * 660, 20 + (i / 2) * 520);
            P::currentIPCameraUrl(w) = servers.at(size_t(i))->rtspUrl();
            w.watch(QStringLiteral("IP Camera"));
        }
        for (int i = 0; i < cameraCount; ++i) {
            MainWindow &w = cameras.at(i);
            QTRY_VERIFY_WITH_TIMEOUT(w.isWatching() && P::framesAcquired(w) > 0, 30000);
        }
        QCOMPARE(LiveCapture::runningReaders(), cameraCount);

        ShownCounter counter(cameras);
        counter.count(1000); // every camera settled at its rate
        const std::vector<Shown> before = counter.count(kCountMs);
        for (int i = 0; i < cameraCount; ++i)
            QVERIFY2(before[size_t(i)].stamped >= 15, qPrintable(before[size_t(i)].text()));

        MainWindow &broken = cameras.at(faulty);
        QSignalSpy closed(&broken, &MainWindow::cameraClosed);
        LatenessProbe probe;
        probe.start();
        if (fault == QLatin1String("kill"))
            servers.at(size_t(faulty))->stop();
        else if (fault == QLatin1String("freeze"))
            QVERIFY(servers.at(size_t(faulty))->pause());
        else
            QVERIFY(broken.close());
        std::vector<std::vector<Shown>> after{counter.count(kCountMs)};
        // Then on until the lost camera has been tried again for a while.
        if (fault != QLatin1String("close")) {
            after.push_back(counter.count(kCountMs, [] { return sources::LogCapture::contains(kReconnecting); }));
            QVERIFY(sources::LogCapture::contains(kReconnecting));
        }
        probe.stop();

        for (size_t stretch = 0; stretch < after.size(); ++stretch) {
            for (int i = 0; i < cameraCount; ++i) {
                const Shown &was = before[size_t(i)];
                const Shown &now = after[stretch][size_t(i)];
                const QString what =
                    QStringLiteral("%1 %2: before %3; after %4")
                        .arg(cameras.at(i).cameraTitle(),
                             stretch == 0 ? QStringLiteral("after the fault") : QStringLiteral("while reconnecting"),
                             was.text(), now.text());
                qInfo().noquote() << what;
                if (i == faulty)
                    continue;
                // New pictures, at the rate before: the present, not one picture again and again.
                QVERIFY2(now.keepsUpWith(was), qPrintable(what));
            }
        }
        // The fault took: the broken camera shows nothing new by the end.
        QCOMPARE(after.back()[size_t(faulty)].frames, 0);
        qInfo().noquote() << QStringLiteral("longest GUI gap with %1 cameras, %2: %3 ms")
                                 .arg(cameraCount)
                                 .arg(fault)
                                 .arg(probe.longestGapMs());
        QVERIFY2(probe.longestGapMs() <= kMaxGapMs, qPrintable(gapsText(probe)));

        if (fault == QLatin1String("close")) {
            QCOMPARE(closed.count(), 1);
            QCOMPARE(closed.at(0).at(0).toString(), kCameraNames.at(faulty));
            QVERIFY(!broken.isVisible());
            QVERIFY(!P::frameTimer(broken).isActive());
            QVERIFY(!P::sourceIsOpen(broken));
            QVERIFY(P::frameSource(broken).waitForRelease(5000));
            QCOMPARE(LiveCapture::runningReaders(), cameraCount - 1);
        }
        for (int i = 0; i < cameraCount; ++i) {
            if (i != faulty)
                QVERIFY(P::frameTimer(cameras.at(i)).isActive());
        }
    }

    // A camera window deleted while its camera hangs, its reader stuck in an open the
    // frozen server never answers, goes at once: the other cameras do not wait for it.
    void hungCameraWindowGoesWithoutHoldingTheOthers()
    {
        writeSettings({});
        TestServerProcess mainServer;
        TestServerProcess lobbyServer;
        QVERIFY(mainServer.startRtsp(0, QStringLiteral("/test"), {QStringLiteral("--stamp")}));
        QVERIFY(lobbyServer.startRtsp(0, QStringLiteral("/test"), {QStringLiteral("--stamp")}));
        const auto thaw = qScopeGuard([&] { lobbyServer.resume(); });
        Cameras cameras(models);
        MainWindow &main = cameras.add(QString());
        MainWindow &lobby = cameras.add(QStringLiteral("Lobby"));
        P::currentIPCameraUrl(main) = mainServer.rtspUrl();
        P::currentIPCameraUrl(lobby) = lobbyServer.rtspUrl();
        main.watch(QStringLiteral("IP Camera"));
        lobby.watch(QStringLiteral("IP Camera"));
        QTRY_VERIFY_WITH_TIMEOUT(P::framesAcquired(main) > 0 && P::framesAcquired(lobby) > 0, 30000);
        ShownCounter counter(cameras);
        counter.count(1000);
        const Shown before = counter.count(kCountMs).at(0);

        QVERIFY(lobbyServer.pause());
        QTRY_VERIFY_WITH_TIMEOUT(sources::LogCapture::contains(kReconnecting), 30000);
        QTest::qWait(200);
        LatenessProbe probe;
        probe.start();
        QVERIFY(lobby.close());
        cameras.remove(1);
        QCOMPARE(cameras.station.sessionCount(), 1);
        const Shown after = counter.count(kCountMs).at(0);
        probe.stop();
        const QString what = QStringLiteral("Main before %1; after %2").arg(before.text(), after.text());
        qInfo().noquote() << what;
        QVERIFY2(after.keepsUpWith(before), qPrintable(what));
        QVERIFY2(probe.longestGapMs() <= kMaxGapMs, qPrintable(gapsText(probe)));
    }

    void closedCameraEndsItsRecordings_data()
    {
        QTest::addColumn<bool>("clip");
        QTest::addColumn<bool>("quitting");
        QTest::newRow("a recording, its window closed") << false << false;
        QTest::newRow("a detection clip, its window closed") << true << false;
        QTest::newRow("a recording, the program quitting") << false << true;
        QTest::newRow("a detection clip, the program quitting") << true << true;
    }

    // A camera window closed, or told that the program quits, while it writes a
    // recording or a clip: the file is ended then, as Stop ends it, and plays back. A
    // closed camera leaves the main window's recording going.
    void closedCameraEndsItsRecordings()
    {
        QFETCH(bool, clip);
        QFETCH(bool, quitting);
        const QString output = velmora::test::makeScratchDir(QStringLiteral("recordings"));
        const QString clips = velmora::test::makeScratchDir(QStringLiteral("clips"));
        writeSettings({{QStringLiteral("Save/OutputFolder"), output},
                       {QStringLiteral("Save/VideoFormat"), QStringLiteral(".avi")},
                       {QStringLiteral("YOLO/detectionVideoFolder"), clips}});
        Cameras cameras(models);
        MainWindow &main = cameras.add(QString());
        MainWindow &lobby = cameras.add(QStringLiteral("Lobby"));
        P::outputFolder(main) = velmora::test::makeScratchDir(QStringLiteral("main-recordings"));
        main.watch(scene);
        lobby.watch(scene);
        QTRY_VERIFY(P::framesAcquired(main) > 0 && P::framesAcquired(lobby) > 0);
        main.toggleRecording();
        QVERIFY(P::isRecording(main));
        QString path;
        if (clip) {
            path = P::holdClipOpen(lobby);
            QVERIFY(P::detectionWriterOpen(lobby));
        } else {
            lobby.toggleRecording();
            QVERIFY(P::isRecording(lobby));
            path = P::recordPath(lobby);
        }
        QVERIFY(!path.isEmpty());
        QTest::qWait(1000);

        if (quitting)
            cameras.station.announceQuitting();
        else
            QVERIFY(lobby.close());
        QVERIFY(!P::frameTimer(lobby).isActive());
        QVERIFY(!P::isRecording(lobby));
        QVERIFY(!P::detectionWriterOpen(lobby));
        QVERIFY(!P::recordWriter(lobby).isOpened());
        cv::VideoCapture written(path.toStdString(), cv::CAP_FFMPEG);
        QVERIFY(written.isOpened());
        cv::Mat frame;
        QVERIFY(written.read(frame));
        if (!quitting)
            QVERIFY(P::isRecording(main));
        main.toggleRecording();
    }

    void liveAnalysisServesEveryCamera_data()
    {
        QTest::addColumn<bool>("objects");
        QTest::newRow("face passes") << false;
        QTest::newRow("face and object passes") << true;
    }

    // With the passes beside the picture, taking turns among all cameras, each camera's
    // face pass runs and its results reach that camera: both recognise the one face.
    void liveAnalysisServesEveryCamera()
    {
        QFETCH(bool, objects);
        writeSettings({{QStringLiteral("Process/recognizeFace"), true},
                       {QStringLiteral("Process/liveAnalysis"), true},
                       {QStringLiteral("YOLO/enable"), objects},
                       {QStringLiteral("YOLO/selected_classes"), QStringList{QStringLiteral("person")}}});
        Cameras cameras(models);
        MainWindow &main = cameras.add(QString());
        MainWindow &lobby = cameras.add(QStringLiteral("Lobby"));
        QVERIFY(P::liveAnalysis(main) && P::liveAnalysis(lobby));
        QCOMPARE(P::hasObjectDetector(lobby), objects);
        main.watch(scene);
        lobby.watch(scene);
        for (MainWindow *w : {&main, &lobby}) {
            QTRY_VERIFY_WITH_TIMEOUT(P::facePasses(*w) > 0 && P::liveFacesFrame(*w) >= 0 && !P::lastSeen(*w).isEmpty(),
                                     15000);
            QVERIFY(P::faceWorker(*w));
            QCOMPARE(bool(P::objectWorker(*w)), objects);
            if (objects)
                QTRY_VERIFY(P::objectPasses(*w) > 0);
        }
        // One face, enrolled by one camera and known to both.
        QTRY_VERIFY(P::knownFaces(main).faceCount() == 1 && P::knownFaces(lobby).faceCount() == 1);
        QCOMPARE(P::knownFaces(lobby).faceIds(), P::knownFaces(main).faceIds());
        QCOMPARE(storedFaces(), 1);
        main.stopCapture();
        lobby.stopCapture();
    }
};

QTEST_MAIN(TestSeveralCameras)
#include "tst_severalcameras.moc"
