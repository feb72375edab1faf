#include <QtTest>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QWidget>

#include <csignal>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "app/singleinstance.h"
#include "settings/configstore.h"
#include "testenv.h"
#include "x11windows.h"

namespace {
const QString kTitle = QStringLiteral("Velmora Video Analyzer");

QString configDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
}

// Every open(2) of one file by any process, from inotify.
class OpenWatch
{
public:
    explicit OpenWatch(const QString &path)
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            m_watch = inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN);
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isValid() const { return m_fd >= 0 && m_watch >= 0; }
    int opens()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->mask & IN_OPEN)
                    ++m_opens;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return m_opens;
    }

private:
    int m_fd = -1;
    int m_watch = -1;
    int m_opens = 0;
};
} // namespace

// The real program started more than once for the same user, on an X display with a
// tray but no window manager: the X server's own view of the windows is the truth.
class TestSingleStart : public QObject
{
    Q_OBJECT

    QProcess trayer;
    QString program;

    // Starts the program and waits until its window has been on screen for a moment
    // (the start-up may map it more than once); 0 when it did not come.
    quint64 startFirst(QProcess &process)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, {});
        if (!process.waitForStarted(5000))
            return 0;
        quint64 window = 0;
        QElapsedTimer steady;
        const bool shown = QTest::qWaitFor(
            [&] {
                const quint64 now = x11::findTopLevel(process.processId(), kTitle);
                if (!now || now != window || !x11::isViewable(now)) {
                    window = now;
                    steady.invalidate();
                    return false;
                }
                if (!steady.isValid())
                    steady.start();
                return steady.elapsed() >= 300;
            },
            30000);
        if (!shown)
            qWarning() << "window" << window << "viewable" << (window && x11::isViewable(window)) << "process"
                       << process.state();
        return shown ? window : 0;
    }

    // Starts the program again; true when it ended by itself with status 0.
    static bool startSecondAndExpectItToLeave(QByteArray *output = nullptr, const QStringList &arguments = {},
                                              int expectedStatus = 0)
    {
        QProcess second;
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(velmora::test::binaryDir() + QStringLiteral("/app/velmora-video-analyzer"), arguments);
        if (!second.waitForStarted(5000))
            return false;
        const bool ended = second.waitForFinished(20000);
        if (output)
            *output = second.readAll();
        if (!ended) {
            second.kill();
            second.waitForFinished();
            return false;
        }
        return second.exitStatus() == QProcess::NormalExit && second.exitCode() == expectedStatus;
    }

    static void end(QProcess &process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate(); // the program's own exit path
        if (!process.waitForFinished(15000)) {
            process.kill();
            process.waitForFinished();
        }
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QApplication::setApplicationVersion("1.0.0");
        QApplication::setApplicationName(kTitle);
        program = velmora::test::binaryDir() + QStringLiteral("/app/velmora-video-analyzer");
        QVERIFY(QFileInfo::exists(program));
        QVERIFY(x11::available());
        if (QString(VELMORA_TRAYER).isEmpty())
            QSKIP("trayer is not installed");
        trayer.start(VELMORA_TRAYER, {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                                      "--SetDockType", "true"});
        QVERIFY(trayer.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        // No camera probing: the window is up at once and nothing holds a device.
        auto settings = velmora::openSettings();
        settings->setValue("Input/maxCamerasToCheck", 0);
        settings->sync();
    }

    void cleanupTestCase()
    {
        if (trayer.state() != QProcess::NotRunning) {
            trayer.kill();
            trayer.waitForFinished();
        }
    }

    // The second start leaves with status 0, and the first's window is on screen, on
    // top and has the keyboard, wherever it was.
    void secondStartBringsTheFirstToTheFront_data()
    {
        QTest::addColumn<bool>("hiddenInTray");
        QTest::newRow("behind another window") << false;
        QTest::newRow("hidden in the tray") << true;
    }

    void secondStartBringsTheFirstToTheFront()
    {
        QFETCH(bool, hiddenInTray);
        QProcess first;
        const quint64 window = startFirst(first);
        QVERIFY2(window, first.readAll().right(2000).constData());

        QWidget cover;
        cover.setWindowTitle(QStringLiteral("another program"));
        cover.setGeometry(0, 0, 1920, 1080);
        cover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cover));
        // The user's last click went elsewhere, later than anything the program saw.
        x11::giveFocus(cover.winId());
        QTRY_COMPARE(x11::focusedTopLevel(), quint64(cover.winId()));
        QVERIFY(x11::isAbove(cover.winId(), window));
        if (hiddenInTray) {
            x11::requestClose(window);
            QTRY_VERIFY(!x11::isViewable(window));
            QTest::qWait(300);
            QCOMPARE(first.state(), QProcess::Running);
        }

        QByteArray secondOutput;
        QVERIFY2(startSecondAndExpectItToLeave(&secondOutput), secondOutput.constData());
        QTRY_VERIFY(x11::isViewable(window));
        QTRY_VERIFY(x11::isAbove(window, cover.winId()));
        QTRY_COMPARE(x11::focusedTopLevel(), window);
        QCOMPARE(x11::findTopLevel(first.processId(), kTitle), window);
        QCOMPARE(first.state(), QProcess::Running);
        QByteArray said;
        QTRY_VERIFY((said += first.readAll()).contains("Shown for another start of the program"));
        end(first);
    }

    // A second start with --camera opens that camera's window in the running program,
    // or brings it to the front when it is open; "Main" is the main window; a bad name
    // is refused by the second start itself. The camera is open again at the next start.
    void secondStartWithACameraOpensOrRaisesIt()
    {
        QProcess first;
        const quint64 mainWindow = startFirst(first);
        QVERIFY2(mainWindow, first.readAll().right(2000).constData());
        const QString lobbyTitle = QStringLiteral("Lobby — ") + kTitle;

        QByteArray output;
        QVERIFY2(startSecondAndExpectItToLeave(&output, {"--camera", "Lobby"}), output.constData());
        quint64 lobby = 0;
        QTRY_VERIFY((lobby = x11::findTopLevel(first.processId(), lobbyTitle)) && x11::isViewable(lobby));

        QWidget cover;
        cover.setWindowTitle(QStringLiteral("another program"));
        cover.setGeometry(0, 0, 1920, 1080);
        cover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cover));
        x11::giveFocus(cover.winId());
        QTRY_COMPARE(x11::focusedTopLevel(), quint64(cover.winId()));

        // Asked again (in another case): the same window comes up, no second one opens.
        QVERIFY2(startSecondAndExpectItToLeave(&output, {"--camera", "lobby"}), output.constData());
        QTRY_VERIFY(x11::isAbove(lobby, cover.winId()));
        QTRY_COMPARE(x11::focusedTopLevel(), lobby);
        QCOMPARE(x11::findTopLevel(first.processId(), lobbyTitle), lobby);

        x11::giveFocus(cover.winId());
        QTRY_COMPARE(x11::focusedTopLevel(), quint64(cover.winId()));
        QVERIFY2(startSecondAndExpectItToLeave(&output, {"--camera", "Main"}), output.constData());
        QTRY_COMPARE(x11::focusedTopLevel(), mainWindow);

        QVERIFY(startSecondAndExpectItToLeave(&output, {"--camera", ""}, 2));
        QVERIFY2(output.contains("name"), output.constData());
        QCOMPARE(first.state(), QProcess::Running);
        end(first);

        // Quit kept it: the next start opens it by itself.
        QProcess again;
        QVERIFY(startFirst(again));
        quint64 reopened = 0;
        QTRY_VERIFY((reopened = x11::findTopLevel(again.processId(), lobbyTitle)) && x11::isViewable(reopened));
        end(again);
    }

    // A first start killed outright leaves its lock and socket; the next start runs at
    // once, and the one after it finds that one.
    void startAfterKillWorks()
    {
        QProcess first;
        QVERIFY(startFirst(first));
        ::kill(pid_t(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished(5000));
        QVERIFY(QFileInfo::exists(SingleInstance::lockFilePathFor(configDir())));

        QProcess next;
        const quint64 window = startFirst(next);
        QVERIFY2(window, next.readAll().right(2000).constData());
        QCOMPARE(next.state(), QProcess::Running);
        QVERIFY(startSecondAndExpectItToLeave());
        QByteArray said;
        QTRY_VERIFY((said += next.readAll()).contains("Shown for another start of the program"));
        end(next);
    }

    // A first start that is stopped cannot show its window: the second says so on the
    // console, with the process to continue, and ends with status 1.
    void stoppedFirstIsReported()
    {
        QProcess first;
        QVERIFY(startFirst(first));
        ::kill(pid_t(first.processId()), SIGSTOP);
        QProcess second;
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(program, {});
        const bool ended = second.waitForFinished(30000);
        ::kill(pid_t(first.processId()), SIGCONT);
        QVERIFY(ended);
        const QByteArray said = second.readAll();
        QCOMPARE(second.exitCode(), 1);
        QVERIFY2(said.contains("already running for this user but its process is stopped"), said.constData());
        QVERIFY2(said.contains(QByteArray::number(first.processId())), said.constData());
        QVERIFY2(!said.contains("Config location"), said.constData());
        // Continued, the first runs on and the next start reaches it.
        QCOMPARE(first.state(), QProcess::Running);
        QVERIFY(startSecondAndExpectItToLeave());
        end(first);
    }

    // Whatever a lock that nobody holds has become, the program starts, with one warning.
    void leftoverLockDoesNotKeepTheUserOut_data()
    {
        QTest::addColumn<QString>("left");
        QTest::newRow("an empty file") << "empty";
        QTest::newRow("a folder") << "folder";
        QTest::newRow("another host's lock") << "other host";
    }

    void leftoverLockDoesNotKeepTheUserOut()
    {
        QFETCH(QString, left);
        const QString lock = SingleInstance::lockFilePathFor(configDir());
        QVERIFY(QDir().mkpath(QFileInfo(lock).path()));
        if (left == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(lock));
        } else {
            QFile file(lock);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            if (left == QLatin1String("other host"))
                file.write("4242\nvelmora-video-analyzer\nelsewhere.invalid\n");
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        }
        QProcess first;
        const quint64 window = startFirst(first);
        QByteArray said = first.readAll();
        QVERIFY2(window, said.right(2000).constData());
        QVERIFY(QFileInfo(lock).isFile());
        QVERIFY(startSecondAndExpectItToLeave());
        QTRY_VERIFY((said += first.readAll()).contains("Shown for another start of the program"));
        QCOMPARE(said.count("Replacing the instance lock"), 1);
        end(first);
    }

    // The second start leaves before it touches the face store the first holds.
    void secondStartLeavesTheDatabaseAlone()
    {
        const QString database = configDir() + QStringLiteral("/faces.db");
        QProcess first;
        QVERIFY(startFirst(first));
        QTRY_VERIFY(QFileInfo::exists(database));
        QTest::qWait(500); // the first has done its own opening
        OpenWatch watch(database);
        QVERIFY(watch.isValid());
        QCOMPARE(watch.opens(), 0);
        QByteArray output;
        QVERIFY(startSecondAndExpectItToLeave(&output));
        QCOMPARE(watch.opens(), 0);
        QVERIFY2(!output.contains("Config location"), output.constData());
        end(first);
    }
};

QTEST_MAIN(TestSingleStart)
#include "tst_singlestart.moc"
