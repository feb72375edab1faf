// scripts/get-models.sh run as a user runs it, against the HTTP test server on 127.0.0.1
// serving the stand-ins (and the shared YuNet) under the real names through the
// base URL override; the models land in this test's own per-user folder.
#include "settings/modellocator.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

namespace {

// Runs scripts/get-models.sh in bash as its own process against a local HTTP server, and judges it
// by exit code, printed lines, files left behind and the requests the server logged. init() fills
// a served folder for each test; the test may damage it, starts the server with switches for the
// fault it wants and then calls runScript(). startServer() has to come before baseUrl() because it
// learns the port. The request log grows in m_requests over one test, and cleanup() stops the
// server so that the next test can start it again.
const QStringList kModelNames = {QStringLiteral("face_detection_yunet_2023mar.onnx"),
                                 QStringLiteral("face_recognition_sface_2021dec.onnx"),
                                 QStringLiteral("facial_expression_recognition_mobilefacenet_2022july.onnx"),
                                 QStringLiteral("yolov4.cfg"),
                                 QStringLiteral("yolov4.weights"),
                                 QStringLiteral("coco.names")};

// A file that cannot be opened looks the same as an empty one, so fillServedDir() insists on data
// before it serves anything.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the whole file. The QFile closes on return, so server and script see all the bytes. A
// failed QVERIFY2 marks the test as failed but leaves only this function; the caller goes on.
void writeAll(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(data);
}

struct ScriptRun
{
    // Stays -1 when the script did not finish in time or crashed, so a check for "> 0" accepts
    // only an exit the script made itself.
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

class TestGetModels : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fetchesAllThenNothing();
    void resumesBrokenDownload_data();
    void resumesBrokenDownload();
    void refusesBadFile_data();
    void refusesBadFile();
    void failsWithOneLinePerFile_data();
    void failsWithOneLinePerFile();
    void fetchesFaceNetworksFromTheHubByName();
    void hubRefusalIsRecorded_data();
    void hubRefusalIsRecorded();
    void stopsABodyThatNeverEnds_data();
    void stopsABodyThatNeverEnds();

private:
    // The six files as the mirror would carry them.
    void fillServedDir();
    bool startServer(const QStringList &extraArgs = {});
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    // Without args the script fetches all six files into modelsDir(); with --dir and names it
    // fetches just those, into that folder.
    ScriptRun runScript(const QString &base, const QString &buildDir = velmora::test::binaryDir(),
                        const QMap<QString, QString> &extraEnv = {}, const QStringList &args = {});
    // FETCH-STATUS as name -> (state, detail).
    QMap<QString, QPair<QString, QString>> fetchStatus(const QString &dir) const;
    // Request lines the server printed so far ("GET /name HTTP/1.1 from N").
    QStringList requests();
    QString modelsDir() const;

    QString m_served;
    QProcess m_server;
    int m_port = 0;
    QStringList m_requests;
};

void TestGetModels::initTestCase()
{
    // Qt puts the application name into the per-user data path, and modelsDir() spells out the
    // same name, so the two have to change together.
    QCoreApplication::setApplicationName(QStringLiteral("Velmora Video Analyzer"));
    // The script gives up without the checker, as the "checker not built" row shows. Failing here
    // skips the other tests with one clear message.
    QVERIFY2(QFileInfo(velmora::test::binaryDir() + "/tools/velmora-model-check").isExecutable(),
             "velmora-model-check is not built");
}

void TestGetModels::init()
{
    velmora::test::resetTestHome();
    m_served = velmora::test::makeScratchDir(QStringLiteral("served"));
    fillServedDir();
    // requests() only appends, and tests compare the size of the list, so it has to start empty.
    m_requests.clear();
}

void TestGetModels::cleanup()
{
    // Qt Test calls this after a failed test too. A QProcess that is still running cannot be
    // started again, hence the wait after the kill.
    if (m_server.state() != QProcess::NotRunning) {
        m_server.kill();
        m_server.waitForFinished(5000);
    }
}

void TestGetModels::fillServedDir()
{
    for (const QString &name : kModelNames) {
        const QString source = name.startsWith(QLatin1String("face_detection"))
                                   ? velmora::test::sharedModel(name)
                                   : velmora::test::standinDir() + '/' + name;
        const QByteArray data = readAll(source);
        QVERIFY2(!data.isEmpty(), qPrintable(source));
        writeAll(m_served + '/' + name, data);
    }
}

// Returns true once the server has printed its "READY" line, so it is already listening when the
// script starts.
bool TestGetModels::startServer(const QStringList &extraArgs)
{
    m_server.setProgram(QStringLiteral(VELMORA_HTTP_TEST_SERVER));
    m_server.setArguments(QStringList{QStringLiteral("--dir"), m_served} + extraArgs);
    // Standard output carries the READY line and the request log, both read line by line; error
    // text mixed in would spoil them.
    m_server.setProcessChannelMode(QProcess::SeparateChannels);
    m_server.start();
    if (!m_server.waitForStarted(5000))
        return false;
    // One read may bring only part of a line, so this waits until a whole one is there and gives
    // up after ten seconds without output.
    while (!m_server.canReadLine()) {
        if (!m_server.waitForReadyRead(10000))
            return false;
    }
    const QByteArray line = m_server.readLine().trimmed();
    if (!line.startsWith("READY "))
        return false;
    // The server reports its port itself: "READY 40123" becomes 40123 after the six characters of
    // the prefix are skipped. Text that is no number gives 0, which counts as failure.
    m_port = line.mid(6).toInt();
    return m_port > 0;
}

// Waits up to 200 ms for output still on its way, then returns all requests of the test so far,
// not just the new ones.
QStringList TestGetModels::requests()
{
    m_server.waitForReadyRead(200);
    while (m_server.canReadLine())
        m_requests << QString::fromUtf8(m_server.readLine().trimmed());
    return m_requests;
}

// Read from the environment at each call; runScript() hands the same environment to the script, so
// both mean the same folder.
QString TestGetModels::modelsDir() const
{
    return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Velmora Video Analyzer/models");
}

// Blocks until the script ends. That is possible because the server is a process of its own and
// keeps answering meanwhile.
ScriptRun TestGetModels::runScript(const QString &base, const QString &buildDir, const QMap<QString, QString> &extraEnv,
                                   const QStringList &args)
{
    QProcess script;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With an empty base no override is added, and the script picks its addresses itself; the hub
    // tests rely on that.
    if (!base.isEmpty())
        env.insert(QStringLiteral("VELMORA_MODELS_BASE_URL"), base);
    env.insert(QStringLiteral("VELMORA_BUILD_DIR"), buildDir);
    // An inherited checker path could take the place of the one under buildDir, and the row with
    // an empty build folder would no longer show anything.
    env.remove(QStringLiteral("VELMORA_MODEL_CHECK"));
    // Never the real hub from a test, nor a token of the machine's.
    env.insert(QStringLiteral("HF_ENDPOINT"), QStringLiteral("http://127.0.0.1:9"));
    // These would change the route as well: with HF_HUB_OFFLINE set, for instance, the hub is not
    // asked at all.
    for (const char *name : {"HF_TOKEN", "HF_TOKEN_PATH", "HF_HOME", "HF_HUB_OFFLINE", "VELMORA_MODELS_FALLBACK_URL"})
        env.remove(QString::fromLatin1(name));
    // Comes last so that a test can put back what was just removed or replaced, such as
    // HF_ENDPOINT pointing at its own server.
    for (auto it = extraEnv.begin(); it != extraEnv.end(); ++it)
        env.insert(it.key(), it.value());
    script.setProcessEnvironment(env);
    script.start(QStringLiteral("/bin/bash"),
                 QStringList{velmora::test::sourceDir() + "/scripts/get-models.sh"} + args);
    ScriptRun run;
    // On a timeout the result keeps its defaults, exit code -1 and empty texts, and no process is
    // left running.
    if (!script.waitForFinished(120000)) {
        script.kill();
        script.waitForFinished();
        return run;
    }
    // After a crash the exit code means nothing, so it is replaced by -1.
    run.exitCode = script.exitStatus() == QProcess::NormalExit ? script.exitCode() : -1;
    run.out = QString::fromUtf8(script.readAllStandardOutput());
    run.err = QString::fromUtf8(script.readAllStandardError());
    return run;
}

// Two runs against one server: the first must fetch each file once, the second must check what is
// there and ask for nothing.
void TestGetModels::fetchesAllThenNothing()
{
    QVERIFY(startServer());
    const ScriptRun first = runScript(baseUrl());
    QVERIFY2(first.exitCode == 0, qPrintable(first.out + first.err));

    const QString dir = modelsDir();
    QStringList sums = QString::fromUtf8(readAll(dir + "/SHA256SUMS")).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(sums.size(), kModelNames.size());
    for (const QString &name : kModelNames) {
        // The reference for the content, the checksum and the size. In the progress text one arg()
        // call fills both places marked %2, so 1000 bytes read "1000 of 1000 bytes (100 %)".
        const QByteArray served = readAll(m_served + '/' + name);
        QVERIFY2(readAll(dir + '/' + name) == served, qPrintable(name));
        QVERIFY(!QFileInfo::exists(dir + '/' + name + ".part"));
        // Progress ends with the whole size, and the checksum is printed and written.
        QVERIFY2(first.out.contains(QStringLiteral("%1: %2 of %2 bytes (100 %)").arg(name).arg(served.size())),
                 qPrintable(first.out));
        // The line format of sha256sum: hex digits, two blanks, the name.
        const QString line =
            QString::fromLatin1(QCryptographicHash::hash(served, QCryptographicHash::Sha256).toHex()) + "  " + name;
        QVERIFY2(sums.contains(line), qPrintable(line));
        QVERIFY2(first.out.contains(line), qPrintable(first.out));
        // The program finds it in the per-user folder (nothing in the working directory
        // or beside the test).
        QCOMPARE(velmora::locateModel(name), QFileInfo(dir + '/' + name).absoluteFilePath());
    }
    QCOMPARE(requests().size(), kModelNames.size());

    const ScriptRun second = runScript(baseUrl());
    QVERIFY2(second.exitCode == 0, qPrintable(second.out + second.err));
    QCOMPARE(second.out.count(QStringLiteral("present and checked")), kModelNames.size());
    // The list still holds the requests of the first run, so an unchanged size means that the
    // second run made none.
    QCOMPARE(requests().size(), kModelNames.size());
}

void TestGetModels::resumesBrokenDownload_data()
{
    QTest::addColumn<bool>("cutByServer");
    QTest::newRow("connection drops mid-file, resumed in the same run") << true;
    QTest::newRow("partial file left by an earlier run") << false;
}

void TestGetModels::resumesBrokenDownload()
{
    QFETCH(bool, cutByServer);
    const QString name = QStringLiteral("yolov4.weights");
    const QByteArray served = readAll(m_served + '/' + name);
    // Both rows break at the same byte, so one expected request fits them both.
    const qint64 half = served.size() / 2;
    QStringList args;
    if (cutByServer) {
        args << QStringLiteral("--cut-after") << QString::number(half);
    } else {
        // The script has not run yet and so has not made the folder; without it writeAll() could
        // not create the partial file.
        QDir().mkpath(modelsDir());
        writeAll(modelsDir() + '/' + name + ".part", served.left(half));
    }
    QVERIFY(startServer(args));
    const ScriptRun run = runScript(baseUrl());
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    // Equal content shows that the second half was joined on at the right byte, with no gap and no
    // overlap.
    QVERIFY(readAll(modelsDir() + '/' + name) == served);
    QVERIFY(!QFileInfo::exists(modelsDir() + '/' + name + ".part"));
    // The server logs the offset a request starts from. For a file of 1001 bytes half is 500, and
    // the line ends in "from 500".
    const QString resumed = QStringLiteral("GET /%1 HTTP/1.1 from %2").arg(name).arg(half);
    QVERIFY2(requests().contains(resumed), qPrintable(m_requests.join('\n')));
}

void TestGetModels::refusesBadFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("replacement"); // file served instead, "" = the right one
    QTest::addColumn<int>("sizeChange");      // bytes cut (< 0) or added to the end
    QTest::addColumn<QString>("reason");

    // A float takes four bytes, so the file is short by exactly one weight.
    QTest::newRow("weights one float short") << "yolov4.weights"
                                             << "" << -4 << "the network description needs";
    QTest::newRow("weights with bytes added") << "yolov4.weights"
                                              << "" << 7 << "the network description needs";
    // The replacement is a proper ONNX network, so only a look at its output shape can tell that
    // it is the wrong one.
    QTest::newRow("recogniser with the expression network's shapes")
        << "face_recognition_sface_2021dec.onnx"
        << "facial_expression_recognition_mobilefacenet_2022july.onnx" << 0 << "expected 1 x 128";
    QTest::newRow("detector that is not ONNX") << "face_detection_yunet_2023mar.onnx"
                                               << "yolov4.cfg" << 0 << "not an ONNX network";
    // Neither replacement nor size change is set here; refusesBadFile() cuts the last line when it
    // sees this name.
    QTest::newRow("class names one short") << "coco.names"
                                           << "" << 0 << "79 class names";
}

// Spoils one served file before the server starts, then expects that file to be refused and the
// other five to arrive.
void TestGetModels::refusesBadFile()
{
    QFETCH(QString, name);
    QFETCH(QString, replacement);
    QFETCH(int, sizeChange);
    QFETCH(QString, reason);

    QByteArray data = readAll(m_served + '/' + (replacement.isEmpty() ? name : replacement));
    // Drops the last line and keeps the newline before it. The search starts at size - 2 to step
    // over the final newline: for "a\nb\nc\n", six bytes, it starts at 4, finds the newline at 3
    // and keeps four bytes, "a\nb\n".
    if (name == QLatin1String("coco.names"))
        data = data.left(data.lastIndexOf('\n', data.size() - 2) + 1);
    // chop() wants a positive count. A change of 0 takes the other branch and appends nothing.
    if (sizeChange < 0)
        data.chop(-sizeChange);
    else
        data.append(QByteArray(sizeChange, '\0'));
    writeAll(m_served + '/' + name, data);

    QVERIFY(startServer());
    const ScriptRun run = runScript(baseUrl());
    QVERIFY(run.exitCode != 0);
    const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts).filter(QStringLiteral("get-models: ") + name);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QStringLiteral("refused")) && lines.first().contains(reason),
             qPrintable(lines.first()));
    QVERIFY(!QFileInfo::exists(modelsDir() + '/' + name));
    // A partial file left behind would be resumed by the next run, on top of content already
    // refused.
    QVERIFY(!QFileInfo::exists(modelsDir() + '/' + name + ".part"));
    for (const QString &other : kModelNames) {
        if (other != name)
            QVERIFY2(QFileInfo::exists(modelsDir() + '/' + other), qPrintable(other));
    }
}

void TestGetModels::failsWithOneLinePerFile_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QStringList>("failing");
    QTest::addColumn<QString>("message");

    QTest::newRow("server answers 404 for one file")
        << "404" << QStringList{"coco.names"} << "the server answered HTTP 404";
    QTest::newRow("connection refused") << "refused" << kModelNames << "cannot connect to the server";
    // No file is listed as failing because the message concerns the checker; no line may name a
    // model.
    QTest::newRow("checker not built") << "nochecker" << QStringList{} << "velmora-model-check is not built";
}

void TestGetModels::failsWithOneLinePerFile()
{
    QFETCH(QString, failure);
    QFETCH(QStringList, failing);
    QFETCH(QString, message);

    QString base;
    QString buildDir = velmora::test::binaryDir();
    if (failure == QLatin1String("refused")) {
        // Listening without a port number lets the system choose a free one. Closing it again
        // leaves an address that refuses connections.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        base = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
        probe.close(); // nothing listens there any more
    } else {
        if (failure == QLatin1String("404"))
            QVERIFY(QFile::remove(m_served + "/coco.names"));
        if (failure == QLatin1String("nochecker"))
            buildDir = velmora::test::makeScratchDir(QStringLiteral("emptybuild"));
        QVERIFY(startServer());
        base = baseUrl();
    }
    const ScriptRun run = runScript(base, buildDir);
    // Stricter than "not 0": the -1 of a timeout or crash does not pass for a reported failure.
    QVERIFY(run.exitCode > 0);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    for (const QString &name : kModelNames) {
        const QStringList lines =
            run.err.split('\n', Qt::SkipEmptyParts).filter(QStringLiteral("get-models: ") + name + ':');
        // One line for each file that fails and none for the others, so a failure is neither
        // repeated nor blamed on a neighbour.
        QCOMPARE(lines.size(), failing.contains(name) ? 1 : 0);
        if (failing.contains(name)) {
            QVERIFY2(lines.first().contains(message), qPrintable(lines.first()));
            QVERIFY(!QFileInfo::exists(modelsDir() + '/' + name));
            QVERIFY(!QFileInfo::exists(modelsDir() + '/' + name + ".part"));
        }
    }
    // The checker is looked for before anything is created, so not even the folder exists.
    if (failure == QLatin1String("nochecker"))
        QVERIFY(!QFileInfo::exists(modelsDir()));
}

// Lines that do not have exactly three fields are skipped. An empty detail still counts as a
// field, since this split keeps empty parts. A missing file gives an empty map, and looking up a
// name in it gives empty strings, which match no expected state.
QMap<QString, QPair<QString, QString>> TestGetModels::fetchStatus(const QString &dir) const
{
    QMap<QString, QPair<QString, QString>> status;
    for (const QString &line : QString::fromUtf8(readAll(dir + "/FETCH-STATUS")).split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split('\t');
        if (fields.size() == 3)
            status.insert(fields[0], {fields[1], fields[2]});
    }
    return status;
}

void TestGetModels::fetchesFaceNetworksFromTheHubByName()
{
    // One server plays the hub (paths by repository) and the other addresses (plain names).
    QVERIFY(startServer());
    const QString cache = velmora::test::makeScratchDir(QStringLiteral("cache"));
    // Takes the first three entries of kModelNames; repos below lists the repositories in the same
    // order, and the loop pairs them by index.
    const QStringList faceNets = kModelNames.mid(0, 3);
    // The hub address ends in a slash on purpose: the request expected below has a single slash
    // before the repository, so the script has to join the two cleanly.
    const ScriptRun run = runScript(
        QString(), velmora::test::binaryDir(),
        {{"HF_ENDPOINT", baseUrl() + "/"}, {"HF_TOKEN", "hf_secret"}, {"VELMORA_MODELS_FALLBACK_URL", baseUrl()}},
        QStringList{"--dir", cache} + faceNets + QStringList{"coco.names"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    QVERIFY2(!run.out.contains("hf_secret") && !run.err.contains("hf_secret"), qPrintable(run.out));

    const QStringList got = requests();
    const QStringList repos{"opencv/face_detection_yunet", "opencv/face_recognition_sface",
                            "opencv/facial_expression_recognition"};
    for (int i = 0; i < faceNets.size(); ++i) {
        const QString line =
            QStringLiteral("GET /%1/resolve/main/%2 HTTP/1.1 token=hf_secret from 0").arg(repos[i], faceNets[i]);
        QVERIFY2(got.contains(line), qPrintable(got.join('\n')));
        QVERIFY(readAll(cache + '/' + faceNets[i]) == readAll(m_served + '/' + faceNets[i]));
    }
    // The token is for the hub alone; only the files asked for are fetched, into --dir.
    QVERIFY2(got.contains("GET /coco.names HTTP/1.1 from 0"), qPrintable(got.join('\n')));
    // Three networks and the class names; a retry or an unasked file would raise the count.
    QCOMPARE(got.size(), 4);
    QVERIFY(!QFileInfo::exists(modelsDir()));
    const auto status = fetchStatus(cache);
    QCOMPARE(status.size(), 4);
    for (const auto &entry : status)
        QCOMPARE(entry.first, QStringLiteral("ok"));
}

void TestGetModels::hubRefusalIsRecorded_data()
{
    QTest::addColumn<bool>("otherAddressServes");
    QTest::addColumn<bool>("offline");
    QTest::newRow("hub refuses, the other address serves") << true << false;
    QTest::newRow("hub refuses, the other address has nothing") << false << false;
    QTest::newRow("offline: the hub is not asked") << true << true;
}

void TestGetModels::hubRefusalIsRecorded()
{
    QFETCH(bool, otherAddressServes);
    QFETCH(bool, offline);
    const QString name = QStringLiteral("face_recognition_sface_2021dec.onnx");
    // This server plays the hub and answers 403 for the one file.
    QVERIFY(startServer({"--refuse", name}));
    // The other address: a second folder that lacks the file when it has nothing.
    QProcess other;
    const QString otherDir = velmora::test::makeScratchDir(QStringLiteral("other"));
    if (otherAddressServes)
        writeAll(otherDir + '/' + name, readAll(m_served + '/' + name));
    other.setProgram(QStringLiteral(VELMORA_HTTP_TEST_SERVER));
    other.setArguments({"--dir", otherDir});
    other.start();
    QVERIFY(other.waitForStarted(5000) && other.waitForReadyRead(10000));
    const QByteArray ready = other.readLine().trimmed();
    QVERIFY(ready.startsWith("READY "));
    const QString otherUrl = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(ready.mid(6)));

    const QString cache = velmora::test::makeScratchDir(QStringLiteral("cache"));
    QMap<QString, QString> env{{"HF_ENDPOINT", baseUrl()}, {"VELMORA_MODELS_FALLBACK_URL", otherUrl}};
    if (offline)
        env.insert("HF_HUB_OFFLINE", "1");
    const ScriptRun run = runScript(QString(), velmora::test::binaryDir(), env, {"--dir", cache, name});
    // cleanup() knows only m_server, so the second server is stopped here. If a check fails
    // earlier, the QProcess destructor ends it.
    other.kill();
    other.waitForFinished(5000);

    // The server's status and its own words; the script has to pass both on unchanged.
    const QString answer = QStringLiteral("HTTP 403: Access to this model is not allowed here");
    const auto status = fetchStatus(cache);
    // Tested first because the offline row also has otherAddressServes set.
    if (offline) {
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        // Only the server playing the hub is logged here, so an empty list shows that the hub was
        // left alone.
        QVERIFY2(requests().isEmpty(), qPrintable(m_requests.join('\n')));
        QCOMPARE(status.value(name).first, QStringLiteral("ok"));
    } else if (otherAddressServes) {
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        // The refusal is reported on standard output, not as an error, because the file was
        // fetched in the end.
        QVERIFY2(run.out.contains(name + ": the model hub refused it (" + answer + ")"), qPrintable(run.out));
        QCOMPARE(status.value(name).first, QStringLiteral("ok"));
        QVERIFY(readAll(cache + '/' + name) == readAll(m_served + '/' + name));
    } else {
        QCOMPARE(run.exitCode, 1);
        // The state stays "refused" with the hub's answer, even though the last address tried
        // answered 404.
        QCOMPARE(status.value(name), qMakePair(QStringLiteral("refused"), answer));
        const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts).filter(QStringLiteral("get-models: ") + name);
        QCOMPARE(lines.size(), 1);
        // Both answers share the one line: why the hub said no and what the other address replied.
        QVERIFY2(lines.first().contains(answer) && lines.first().contains("HTTP 404"), qPrintable(lines.first()));
        // Nothing was left to resume, so nothing says there was.
        QVERIFY2(!run.err.contains("resume"), qPrintable(run.err));
        QVERIFY(!QFileInfo::exists(cache + '/' + name + ".part"));
    }
}

void TestGetModels::stopsABodyThatNeverEnds_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("limit");
    // The limit goes with the kind of file: 64 KiB for the names, 4 MiB for the detector.
    QTest::newRow("class names") << "coco.names" << qint64(65536);
    QTest::newRow("detector") << "face_detection_yunet_2023mar.onnx" << qint64(4194304);
}

void TestGetModels::stopsABodyThatNeverEnds()
{
    QFETCH(QString, name);
    QFETCH(qint64, limit);
    QVERIFY(startServer({"--endless", name}));
    const QString cache = velmora::test::makeScratchDir(QStringLiteral("cache"));
    QElapsedTimer clock;
    clock.start();
    const ScriptRun run = runScript(baseUrl(), velmora::test::binaryDir(), {}, {"--dir", cache, name});
    // Half the time runScript() allows, so a script that stops late fails here with a message that
    // says why.
    QVERIFY2(clock.elapsed() < 60000, "the endless download was not stopped");
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(QStringLiteral("more than %1 bytes").arg(limit)), qPrintable(run.err));
    // An oversized body is of no use to a later run, so no resuming is promised and the partial
    // file has to go.
    QVERIFY2(!run.err.contains("resume"), qPrintable(run.err));
    QVERIFY(!QFileInfo::exists(cache + '/' + name));
    QVERIFY(!QFileInfo::exists(cache + '/' + name + ".part"));
    // "failed" and not "refused": the server did serve the file, and it was the script that broke
    // off.
    QCOMPARE(fetchStatus(cache).value(name).first, QStringLiteral("failed"));
}

QTEST_GUILESS_MAIN(TestGetModels)
#include "tst_getmodels.moc"
