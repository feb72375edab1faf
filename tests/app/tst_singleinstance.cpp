#include <QtTest>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>

#include <cstdio>
#include <memory>
#include <optional>

#include "app/singleinstance.h"
#include "testenv.h"

#ifdef Q_OS_UNIX
#include <csignal>
#endif

Q_DECLARE_METATYPE(SingleInstance::Outcome)

namespace {
QStringList replacements; // "Replacing the instance lock" warnings
QtMessageHandler previousHandler = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg && text.startsWith(QLatin1String("Replacing the instance lock")))
        replacements << text;
    previousHandler(type, context, text);
}

// This test's own executable in --hold mode: another process that runs for `folder`,
// takes show requests and says so on its output.
class Holder
{
public:
    bool start(const QString &folder)
    {
        process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold"), folder});
        if (!process.waitForStarted(5000))
            return false;
        return QTest::qWaitFor([&] { return (said += process.readAllStandardOutput()).contains("holding"); }, 10000);
    }
    qint64 pid() const { return process.processId(); }
    QByteArray output()
    {
        said += process.readAllStandardOutput();
        return said;
    }
    QByteArray warnings()
    {
        complained += process.readAllStandardError();
        return complained;
    }
#ifdef Q_OS_UNIX
    void signal(int number)
    {
        ::kill(pid_t(process.processId()), number);
    }
    // SIGSTOP takes effect a moment after it is sent.
    bool isStopped() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(process.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return true; // nothing to wait for where there is no /proc
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        return close > 0 && close + 2 < line.size() && line.at(close + 2) == 'T';
    }
#endif
    ~Holder()
    {
        if (process.state() == QProcess::NotRunning)
            return;
#ifdef Q_OS_UNIX
        signal(SIGCONT);
#endif
        process.kill();
        process.waitForFinished(5000);
    }

private:
    QProcess process;
    QByteArray said;
    QByteArray complained;
};

void writeFile(const QString &path, const QByteArray &contents, qint64 ageSeconds = 0)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(contents), contents.size());
    if (ageSeconds > 0)
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
}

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
    void initTestCase()
    {
        velmora::test::resetTestHome();
        previousHandler = qInstallMessageHandler(collect);
    }

    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void init() { replacements.clear(); }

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
        // A full or read-only configuration disk: the lock is elsewhere, so it still counts.
        QTest::newRow("first runs on a configuration folder that cannot be written")
            << "unwritable" << SingleInstance::Outcome::OtherShown;
    }

    void laterStart()
    {
        QFETCH(QString, first);
        QFETCH(SingleInstance::Outcome, expected);
        const QString folder = first == QLatin1String("unwritable")
                                   ? QStringLiteral("/proc/velmora-cannot-be/config")
                                   : velmora::test::makeScratchDir(QStringLiteral("instance"));
        std::unique_ptr<SingleInstance> running;
        if (first == QLatin1String("unwritable")) {
            QVERIFY(!QDir().mkpath(folder));
            running = std::make_unique<SingleInstance>(folder);
            QCOMPARE(running->start(), SingleInstance::Outcome::First);
            running->serveRequests();
        } else if (first == QLatin1String("runs") || first == QLatin1String("elsewhere")) {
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
            QVERIFY(QFileInfo::exists(SingleInstance::lockFilePathFor(folder)));
            QVERIFY2(QFileInfo::exists(SingleInstance::socketPathFor(folder)),
                     qPrintable(SingleInstance::socketPathFor(folder)));
#endif
        }

        std::unique_ptr<QSignalSpy> firstShows;
        if (running)
            firstShows = std::make_unique<QSignalSpy>(running.get(), &SingleInstance::showRequested);
        if (expected == SingleInstance::Outcome::OtherShown) {
            // Answered from this thread while the later start waits on its own.
            QCOMPARE(startOnAnotherThread(folder, 3000), expected);
            QTRY_COMPARE(firstShows->size(), 1);
            QCOMPARE(replacements.size(), 0);
            return;
        }
        SingleInstance later(folder);
        QCOMPARE(later.start(1000), expected);
        // A lock its dead owner left is replaced, and the log says so once.
        QCOMPARE(replacements.size(), first == QLatin1String("killed") ? 1 : 0);
        if (firstShows)
            QCOMPARE(firstShows->size(), 0);
        QSignalSpy laterShows(&later, &SingleInstance::showRequested);
        later.serveRequests();
        QCOMPARE(startOnAnotherThread(folder, 3000), SingleInstance::Outcome::OtherShown);
        QTRY_COMPARE(laterShows.size(), 1);
    }

    // Whatever lies at the lock path: only a live process that holds it keeps a later
    // start out; anything else is replaced, with one warning that says what it was.
    void whatLiesAtTheLockPath_data()
    {
        QTest::addColumn<QString>("found");
        QTest::addColumn<SingleInstance::Outcome>("expected");
        QTest::addColumn<QString>("warning"); // part of the one warning; empty: none
        using O = SingleInstance::Outcome;
        QTest::newRow("an empty file") << "empty" << O::First << "could not be read";
        QTest::newRow("an empty file just made") << "fresh empty" << O::First << "could not be read";
        QTest::newRow("garbled text") << "garbled" << O::First << "could not be read";
        QTest::newRow("a folder") << "folder" << O::First << "was a folder";
        QTest::newRow("a folder with files in it") << "full folder" << O::First << "was a folder";
        QTest::newRow("a lock of another host") << "other host" << O::First << "named the host elsewhere.invalid";
        QTest::newRow("a lock of a process that is gone") << "dead pid" << O::First << "is gone";
        QTest::newRow("a lock naming a live process that does not hold it")
            << "live pid" << O::First << "did not hold it";
        QTest::newRow("a live owner") << "owner" << O::OtherShown << "";
        QTest::newRow("a stopped owner") << "stopped owner" << O::OtherStopped << "";
    }

    void whatLiesAtTheLockPath()
    {
        QFETCH(QString, found);
        QFETCH(SingleInstance::Outcome, expected);
        QFETCH(QString, warning);
#ifndef Q_OS_UNIX
        QSKIP("needs signals");
#else
        // A folder of its own: what one row leaves behind is not found by the next.
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("lockpath/") + QTest::currentDataTag());
        const QString lock = SingleInstance::lockFilePathFor(folder);
        QVERIFY(QDir().mkpath(QFileInfo(lock).path()));
        const QByteArray host = QSysInfo::machineHostName().toUtf8();
        Holder holder;
        if (found == QLatin1String("empty")) {
            writeFile(lock, {}, 60);
        } else if (found == QLatin1String("fresh empty")) {
            writeFile(lock, {});
        } else if (found == QLatin1String("garbled")) {
            writeFile(lock, "not a lock\n", 60);
        } else if (found.endsWith(QLatin1String("folder"))) {
            QVERIFY(QDir().mkpath(lock));
            if (found == QLatin1String("full folder"))
                writeFile(lock + QStringLiteral("/inside.txt"), "x");
        } else if (found == QLatin1String("other host")) {
            writeFile(lock, "4242\ntst_singleinstance\nelsewhere.invalid\n");
        } else if (found == QLatin1String("dead pid")) {
            QProcess gone;
            gone.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--exit")});
            QVERIFY(gone.waitForStarted(5000));
            const qint64 pid = gone.processId();
            QVERIFY(gone.waitForFinished(5000));
            writeFile(lock, QByteArray::number(pid) + "\ntst_singleinstance\n" + host + "\n");
        } else if (found == QLatin1String("live pid")) {
            writeFile(lock,
                      QByteArray::number(QCoreApplication::applicationPid()) + "\ntst_singleinstance\n" + host + "\n");
        } else {
            QVERIFY(holder.start(folder));
            if (found == QLatin1String("stopped owner")) {
                holder.signal(SIGSTOP);
                QTRY_VERIFY(holder.isStopped());
            }
        }

        SingleInstance::Outcome outcome = SingleInstance::Outcome::First;
        qint64 ownerPid = 0;
        std::unique_ptr<SingleInstance> later;
        if (expected == SingleInstance::Outcome::First) {
            later = std::make_unique<SingleInstance>(folder);
            outcome = later->start(6000);
        } else {
            std::unique_ptr<QThread> thread(QThread::create([&] {
                SingleInstance other(folder);
                outcome = other.start(6000);
                ownerPid = other.ownerPid();
            }));
            thread->start();
            QTRY_VERIFY_WITH_TIMEOUT(thread->isFinished(), 20000);
            thread->wait();
        }
        QCOMPARE(outcome, expected);
        if (warning.isEmpty()) {
            QCOMPARE(replacements.size(), 0);
        } else {
            QCOMPARE(replacements.size(), 1);
            QVERIFY2(replacements.first().contains(warning) && replacements.first().contains(lock),
                     qPrintable(replacements.first()));
        }

        switch (expected) {
        case SingleInstance::Outcome::First: {
            // It holds the lock now, and the next start reaches it.
            QVERIFY(QFileInfo(lock).isFile());
            qint64 pid = 0;
            QString lockHost;
            QString application;
            QVERIFY(QLockFile(lock).getLockInfo(&pid, &lockHost, &application));
            QCOMPARE(pid, QCoreApplication::applicationPid());
            QSignalSpy shows(later.get(), &SingleInstance::showRequested);
            later->serveRequests();
            QCOMPARE(startOnAnotherThread(folder, 3000), SingleInstance::Outcome::OtherShown);
            QTRY_COMPARE(shows.size(), 1);
            break;
        }
        case SingleInstance::Outcome::OtherShown:
            QCOMPARE(ownerPid, holder.pid());
            QTRY_VERIFY(holder.output().contains("shown"));
            break;
        default:
            // Told who is stopped, and nothing was left with it to surprise the user later.
            QCOMPARE(ownerPid, holder.pid());
            holder.signal(SIGCONT);
            QTest::qWait(300);
            QVERIFY(!holder.output().contains("shown"));
            QVERIFY(QFileInfo::exists(lock));
            break;
        }
#endif
    }

    // While the window is still being built the request waits; it is not lost. The
    // later start cannot know when it is served and says the first is busy.
    void requestBeforeServingIsKept()
    {
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("instance"));
        SingleInstance first(folder);
        QCOMPARE(first.start(), SingleInstance::Outcome::First);
        QSignalSpy shows(&first, &SingleInstance::showRequested);
        QCOMPARE(startOnAnotherThread(folder, 300), SingleInstance::Outcome::OtherBusy);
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
        const QString lock = SingleInstance::lockFilePathFor(folder);
        QVERIFY(QDir().mkpath(QFileInfo(lock).path()));
        QLockFile held(lock);
        QVERIFY(held.tryLock(0));
        SingleInstance later(folder);
        QCOMPARE(later.start(300), SingleInstance::Outcome::OtherSilent);
        QCOMPARE(later.ownerPid(), QCoreApplication::applicationPid());
        QVERIFY(held.isLocked());
        QVERIFY(QFileInfo::exists(lock));
        QCOMPARE(replacements.size(), 0);
    }

    // A later start asks for a camera window by name, or just for the window; the
    // running program (another process) hears the name as it was meant, trimmed.
    void laterStartAsksFor_data()
    {
        QTest::addColumn<QString>("camera"); // "-": none asked for
        QTest::addColumn<bool>("taken");     // a name the later start sends at all
        QTest::addColumn<QString>("heard");  // by the running one; empty: only shown
        const QString longest = QString(64, QLatin1Char('x'));
        QTest::newRow("show") << "-" << true << "";
        QTest::newRow("a camera name") << "Office" << true << "Office";
        QTest::newRow("a name with spaces and non-ASCII letters")
            << QString::fromUtf8("  Küche Ost 東京 ") << true << QString::fromUtf8("Küche Ost 東京");
        QTest::newRow("64 characters of four UTF-8 bytes each")
            << QString::fromUtf8("\xF0\x9F\x93\xB7").repeated(64) << true
            << QString::fromUtf8("\xF0\x9F\x93\xB7").repeated(64);
        QTest::newRow("the main window's name") << "Main" << true << "";
        QTest::newRow("too long") << longest + QLatin1Char('x') << false << "";
        QTest::newRow("a control character") << "Front\ndoor" << false << "";
        QTest::newRow("only blanks") << "   " << false << "";
    }

    void laterStartAsksFor()
    {
        QFETCH(QString, camera);
        QFETCH(bool, taken);
        QFETCH(QString, heard);
#ifndef Q_OS_UNIX
        QSKIP("the holder is ended with signals");
#else
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("asks/") + QTest::currentDataTag());
        Holder holder;
        QVERIFY(holder.start(folder));
        SingleInstance later(folder);
        const std::optional<QString> asked = camera == QLatin1String("-") ? std::nullopt : std::optional(camera);
        QCOMPARE(later.setRequestedCamera(asked), taken);
        if (!taken) {
            // The request stays a plain show; the program refuses such a name before.
            QVERIFY(!later.requestedCamera());
            return;
        }
        QCOMPARE(later.start(5000), SingleInstance::Outcome::OtherShown);
        const QByteArray expected = heard.isEmpty() ? QByteArray("shown\n") : "camera " + heard.toUtf8().toHex() + '\n';
        QTRY_COMPARE(holder.output(), "holding\n" + expected);
        QVERIFY2(!holder.warnings().contains("Refused"), holder.warnings().constData());
#endif
    }

    // The lines another process may write, byte for byte: a good request is answered
    // and heard as it was meant; anything else is dropped, unanswered, with a warning
    // that says why, and the running program goes on serving the next start.
    void runningReadsLinesFromAnotherProcess_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("heard"); // what the running one reports; empty: refused
        QTest::addColumn<QString>("why");      // part of the warning; empty: not looked for
        const auto camera = [](const QByteArray &name) { return "camera " + name.toBase64() + '\n'; };
        QTest::newRow("show") << QByteArray("show\n") << QByteArray("shown\n") << "";
        QTest::newRow("a camera") << camera("Office") << "camera " + QByteArray("Office").toHex() + '\n' << "";
        QTest::newRow("a camera with blanks around its name")
            << camera("  Office \xe2\x80\x83") << "camera " + QByteArray("Office").toHex() + '\n'
            << "";
        QTest::newRow("the main window by name") << camera("Main") << QByteArray("shown\n") << "";
        QTest::newRow("an unknown word") << QByteArray("hello\n") << QByteArray() << "not a request";
        QTest::newRow("camera without a name") << QByteArray("camera \n") << QByteArray() << "is empty";
        QTest::newRow("a name that is not base64") << QByteArray("camera Front door\n") << QByteArray() << "not base64";
        QTest::newRow("a name that is not UTF-8") << camera("Caf\xe9") << QByteArray() << "not UTF-8";
        QTest::newRow("a name too long") << camera(QByteArray(65, 'x')) << QByteArray() << "longer than 64 characters";
        QTest::newRow("a control character") << camera("Front\x1b[2Jdoor") << QByteArray() << "control character";
        QTest::newRow("a NUL inside") << camera(QByteArray("Front\0door", 10)) << QByteArray() << "control character";
        QTest::newRow("a line far over the limit") << "camera " + QByteArray(4000, 'A') + '\n' << QByteArray() << "";
    }

    void runningReadsLinesFromAnotherProcess()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, heard);
        QFETCH(QString, why);
#ifndef Q_OS_UNIX
        QSKIP("the holder is ended with signals");
#else
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("lines/") + QTest::currentDataTag());
        Holder holder;
        QVERIFY(holder.start(folder));
        QLocalSocket socket;
        socket.connectToServer(SingleInstance::serverNameFor(folder));
        QVERIFY(socket.waitForConnected(5000));
        socket.write(line);
        QVERIFY(socket.waitForBytesWritten(5000) || socket.bytesToWrite() == 0);
        // Answered or not, the running one hangs up.
        QByteArray reply;
        QTRY_VERIFY_WITH_TIMEOUT((reply += socket.readAll(), socket.state() == QLocalSocket::UnconnectedState), 10000);
        reply += socket.readAll();
        QCOMPARE(reply, heard.isEmpty() ? QByteArray() : QByteArray("shown\n"));
        QTRY_COMPARE(holder.output(), "holding\n" + heard);
        if (!why.isEmpty()) {
            QTRY_VERIFY(holder.warnings().contains("Refused a request from another start of the program"));
            QVERIFY2(holder.warnings().contains(why.toUtf8()), holder.warnings().constData());
        } else if (!heard.isEmpty()) {
            QVERIFY2(!holder.warnings().contains("Refused"), holder.warnings().constData());
        }

        SingleInstance later(folder);
        QCOMPARE(later.start(5000), SingleInstance::Outcome::OtherShown);
        QTRY_COMPARE(holder.output(), "holding\n" + heard + "shown\n");
#endif
    }

    // The lock and the socket are in the runtime folder, never in the configuration
    // folder; the socket is where the class says, beside the lock or, for a path too
    // long for a socket address, in the temporary folder.
    void lockAndSocketAreInTheRuntimeFolder()
    {
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("instance"));
        SingleInstance first(folder);
        QCOMPARE(first.start(), SingleInstance::Outcome::First);
        const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        QCOMPARE(SingleInstance::lockFolder(), runtime);
        QCOMPARE(QFileInfo(first.lockFilePath()).path(), runtime);
        QVERIFY(QFileInfo(first.lockFilePath()).isFile());
        QCOMPARE(first.lockFilePath(), SingleInstance::lockFilePathFor(folder));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), QStringList());

        const QString socket = first.socketPath();
        QCOMPARE(socket, SingleInstance::socketPathFor(folder));
        QVERIFY2(QFileInfo(socket).exists(), qPrintable(socket));
        const QString besideLock = first.lockFilePath().chopped(int(qstrlen(".lock"))) + QStringLiteral(".socket");
        if (QFile::encodeName(besideLock).size() <= 96)
            QCOMPARE(socket, besideLock);
        else
            QCOMPARE(QFileInfo(socket).path(), QDir::cleanPath(QDir::tempPath()));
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
        const QFileInfo socket(first.socketPath());
        QVERIFY2(socket.exists(), qPrintable(first.socketPath()));
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                                | QFileDevice::ReadOther | QFileDevice::WriteOther
                                                | QFileDevice::ExeOther;
        QCOMPARE(socket.permissions() & others, QFileDevice::Permissions());
    }
#endif
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The process the kill and lock tests start: it takes the lock, listens and waits;
    // with --exit it ends at once (a process id that is gone).
    if (argc == 2 && qstrcmp(argv[1], "--exit") == 0)
        return 0;
    if (argc == 3 && qstrcmp(argv[1], "--hold") == 0) {
        SingleInstance instance(QString::fromLocal8Bit(argv[2]));
        if (instance.start() != SingleInstance::Outcome::First)
            return 2;
        QObject::connect(&instance, &SingleInstance::showRequested, [] {
            std::printf("shown\n");
            std::fflush(stdout);
        });
        // In hexadecimal UTF-8: what was heard, byte for byte.
        QObject::connect(&instance, &SingleInstance::cameraRequested, [](const QString &name) {
            std::printf("camera %s\n", name.toUtf8().toHex().constData());
            std::fflush(stdout);
        });
        instance.serveRequests();
        std::printf("holding\n");
        std::fflush(stdout);
        return app.exec();
    }
    TestSingleInstance test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleinstance.moc"
