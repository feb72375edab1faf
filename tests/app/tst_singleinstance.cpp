#include <QtTest>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <memory>

#include "app/singleinstance.h"
#include "testenv.h"

#ifdef Q_OS_UNIX
#include <csignal>
#endif

Q_DECLARE_METATYPE(SingleInstance::Outcome)

namespace {
// Runs a start on a thread of its own, so this thread can serve the one it asks.
SingleInstance::Outcome startOnAnotherThread(const QString &folder, int waitMs)
{
    SingleInstance::Outcome outcome = SingleInstance::Outcome::OtherSilent;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        SingleInstance other(folder);
        outcome = other.start(waitMs);
    }));
    thread->start();
    [[maybe_unused]] const bool finished = QTest::qWaitFor([&] { return thread->isFinished(); }, waitMs + 10000);
    thread->wait();
    return outcome;
}
} // namespace

// The decision a start makes: run the program, or hand over to the one that runs.
class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    // A later start for the same folder, after the first did this; when the later start
    // runs the program, the next one after it must reach it.
    void laterStart_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<SingleInstance::Outcome>("expected");
        QTest::newRow("first still runs") << "runs" << SingleInstance::Outcome::OtherShown;
        QTest::newRow("first ended") << "ended" << SingleInstance::Outcome::First;
        QTest::newRow("first was killed, lock and socket left behind") << "killed" << SingleInstance::Outcome::First;
        QTest::newRow("first runs for another folder") << "elsewhere" << SingleInstance::Outcome::First;
    }

    void laterStart()
    {
        QFETCH(QString, first);
        QFETCH(SingleInstance::Outcome, expected);
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("instance"));
        std::unique_ptr<SingleInstance> running;
        if (first == QLatin1String("runs") || first == QLatin1String("elsewhere")) {
            running = std::make_unique<SingleInstance>(
                first == QLatin1String("runs") ? folder : velmora::test::makeScratchDir(QStringLiteral("elsewhere")));
            QCOMPARE(running->start(), SingleInstance::Outcome::First);
            running->serveRequests();
        } else if (first == QLatin1String("ended")) {
            SingleInstance ended(folder);
            QCOMPARE(ended.start(), SingleInstance::Outcome::First);
        } else {
#ifndef Q_OS_UNIX
            QSKIP("needs SIGKILL");
#else
            QProcess holder;
            holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold"), folder});
            QVERIFY(holder.waitForStarted(5000));
            QByteArray said;
            QTRY_VERIFY_WITH_TIMEOUT((said += holder.readAllStandardOutput()).contains("holding"), 10000);
            ::kill(pid_t(holder.processId()), SIGKILL);
            QVERIFY(holder.waitForFinished(5000));
            // What a killed process leaves: its lock file and, on Linux, its socket file.
            QVERIFY(QFileInfo::exists(folder + QStringLiteral("/instance.lock")));
            QVERIFY(QFileInfo::exists(SingleInstance::serverNameFor(folder)));
#endif
        }

        std::unique_ptr<QSignalSpy> firstShows;
        if (running)
            firstShows = std::make_unique<QSignalSpy>(running.get(), &SingleInstance::showRequested);
        SingleInstance later(folder);
        QCOMPARE(later.start(1000), expected);
        if (expected == SingleInstance::Outcome::OtherShown) {
            QTRY_COMPARE(firstShows->size(), 1);
            return;
        }
        if (firstShows)
            QCOMPARE(firstShows->size(), 0);
        QSignalSpy laterShows(&later, &SingleInstance::showRequested);
        later.serveRequests();
        QCOMPARE(startOnAnotherThread(folder, 3000), SingleInstance::Outcome::OtherShown);
        QTRY_COMPARE(laterShows.size(), 1);
    }

    // While the window is still being built the request waits; it is not lost.
    void requestBeforeServingIsKept()
    {
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("instance"));
        SingleInstance first(folder);
        QCOMPARE(first.start(), SingleInstance::Outcome::First);
        QSignalSpy shows(&first, &SingleInstance::showRequested);
        QCOMPARE(startOnAnotherThread(folder, 300), SingleInstance::Outcome::OtherShown);
        QTest::qWait(100);
        QCOMPARE(shows.size(), 0);
        first.serveRequests();
        QTRY_COMPARE(shows.size(), 1);
    }

    // A start that reaches a first which is just ending takes over once it is gone.
    void firstEndingWhileAskedHandsOver()
    {
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("instance"));
        auto first = std::make_unique<SingleInstance>(folder);
        QCOMPARE(first->start(), SingleInstance::Outcome::First);
        SingleInstance::Outcome outcome = SingleInstance::Outcome::OtherSilent;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            SingleInstance later(folder);
            outcome = later.start(8000);
        }));
        thread->start();
        QTest::qWait(300); // connected and waiting for an answer that never comes
        first.reset();
        QTRY_VERIFY_WITH_TIMEOUT(thread->isFinished(), 10000);
        thread->wait();
        QCOMPARE(outcome, SingleInstance::Outcome::First);
    }

    // A live holder of the lock that takes no requests is reported, not waited for forever.
    void holderThatDoesNotListenIsReported()
    {
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("instance"));
        QLockFile held(folder + QStringLiteral("/instance.lock"));
        QVERIFY(held.tryLock(0));
        SingleInstance later(folder);
        QCOMPARE(later.start(300), SingleInstance::Outcome::OtherSilent);
        QVERIFY(held.isLocked());
    }

    void serverNameFollowsTheFolder_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::addColumn<bool>("same");
        QTest::newRow("with a trailing slash") << "%1/" << true;
        QTest::newRow("with dot segments") << "%1/../instance/." << true;
        QTest::newRow("through a symbolic link") << "link" << true;
        QTest::newRow("another folder") << "other" << false;
    }

    void serverNameFollowsTheFolder()
    {
        QFETCH(QString, spelling);
        QFETCH(bool, same);
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("instance"));
        QString other;
        if (spelling == QLatin1String("link")) {
            other = QDir::cleanPath(folder + QStringLiteral("/../instance-link"));
            QFile::remove(other);
            if (!QFile::link(folder, other))
                QSKIP("no symbolic links here");
        } else if (spelling == QLatin1String("other")) {
            other = velmora::test::makeScratchDir(QStringLiteral("other"));
        } else {
            other = spelling.arg(folder);
        }
        QCOMPARE(SingleInstance::serverNameFor(other) == SingleInstance::serverNameFor(folder), same);
    }

#ifdef Q_OS_UNIX
    // Other users may not connect: the socket is the owner's alone.
    void socketIsTheUsersOnly()
    {
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("instance"));
        SingleInstance first(folder);
        QCOMPARE(first.start(), SingleInstance::Outcome::First);
        const QFileInfo socket(first.serverName());
        QVERIFY(socket.exists());
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                | QFileDevice::WriteOther | QFileDevice::ExeOther;
        QCOMPARE(socket.permissions() & others, QFileDevice::Permissions());
    }
#endif
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The process the kill test ends: it takes the lock, listens and waits.
    if (argc == 3 && qstrcmp(argv[1], "--hold") == 0) {
        SingleInstance instance(QString::fromLocal8Bit(argv[2]));
        if (instance.start() != SingleInstance::Outcome::First)
            return 2;
        instance.serveRequests();
        std::printf("holding\n");
        std::fflush(stdout);
        return app.exec();
    }
    TestSingleInstance test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleinstance.moc"
