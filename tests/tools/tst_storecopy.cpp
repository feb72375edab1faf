// velmora-store-copy run as a user runs it, between a faces.db made by the store fixture
// and a real PostgreSQL server, both ways: every row arrives with its id, the check
// agrees, a filled target is refused, and a damaged copy is caught by the check.
#include <QtTest>

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>

#include "faces/analysisdatabase.h"
#include "faces/storeurl.h"
#include "pgserver.h"
#include "storefixture.h"
#include "testenv.h"

using velmora::test::PgServer;

namespace {

const QString kRole = QStringLiteral("mover");
const QString kSummary =
    QStringLiteral("Copied 4 faces, 5 embeddings, 4 visits, 3 detections; checked: counts and embeddings agree");

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

Run runCopy(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(VELMORA_STORE_COPY), arguments);
    Run run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        run.err = QStringLiteral("(did not finish)");
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    run.err = QString::fromUtf8(process.readAllStandardError()).trimmed();
    return run;
}

// Every row of the copied tables as text, ids included, NULL told from empty.
QStringList dump(const QSqlDatabase &db)
{
    QStringList rows;
    for (const char *table : {"faces", "embeddings", "logs", "yolodets"}) {
        const QStringList columns = velmora::storeTableColumns(db, QLatin1String(table));
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("SELECT %1 FROM %2 ORDER BY id")
                            .arg(columns.join(QLatin1String(", ")), QLatin1String(table)))) {
            rows << QStringLiteral("(cannot read %1)").arg(QLatin1String(table));
            continue;
        }
        while (query.next()) {
            QStringList values;
            for (int i = 0; i < columns.size(); ++i) {
                const QVariant value = query.value(i);
                if (value.isNull())
                    values << QStringLiteral("NULL");
                else if (columns.at(i) == QLatin1String("embedding"))
                    values << QString::fromLatin1(value.toByteArray().toHex());
                else
                    values << QLatin1Char('\'') + value.toString() + QLatin1Char('\'');
            }
            rows << QLatin1String(table) + QLatin1Char(' ') + values.join(QLatin1Char(','));
        }
    }
    return rows;
}

bool exec(const QSqlDatabase &db, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery query(db);
    QSqlError error;
    if (velmora::execBound(query, sql, values, &error))
        return true;
    qWarning() << sql << error.text();
    return false;
}

} // namespace

class StoreCopyTest : public QObject
{
    Q_OBJECT

    PgServer server;
    int databases = 0;
    QString folder;
    QString sourcePath;
    QStringList sourceRows;
    QStringList connections;

    QString freshServerStore()
    {
        const QString name = QStringLiteral("copy_%1").arg(++databases);
        if (!server.createDatabase(name, kRole))
            qWarning() << server.errorString();
        return server.url(kRole, name, QStringLiteral("connect_timeout=5"));
    }

    QSqlDatabase openServer(const QString &url)
    {
        const QString name = QStringLiteral("copy-check-%1").arg(connections.size());
        connections << name;
        QString error;
        if (!velmora::openPostgresStore(velmora::StoreUrl::parse(url), name, &error))
            qWarning() << error;
        return QSqlDatabase::database(name, false);
    }

    QSqlDatabase openFile(const QString &path)
    {
        const QString name = QStringLiteral("copy-check-%1").arg(connections.size());
        connections << name;
        velmora::test::openTestStore(path, name);
        return QSqlDatabase::database(name, false);
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        VELMORA_START_PGSERVER(server);
        QVERIFY2(server.createRole(kRole, QStringLiteral("m0ver-pw")), qPrintable(server.errorString()));
        qputenv("PGPASSFILE", QFile::encodeName(server.pgpassFile()));
        folder = velmora::test::makeScratchDir(QStringLiteral("storecopy"));

        // A faces.db as the program leaves it: a gap in the ids, faces without a name or
        // a vector, visits with and without a camera, detections with their clips.
        sourcePath = folder + QStringLiteral("/source.db");
        QVERIFY(velmora::test::openTestStore(sourcePath, QStringLiteral("source"), true));
        const QSqlDatabase db = QSqlDatabase::database(QStringLiteral("source"));
        const int ann = velmora::test::insertFace(db, QStringLiteral("Ann"), QStringLiteral("/faces/ann.jpg"),
                                                  QStringLiteral("2027-01-02 08:00:00"));
        const int gone = velmora::test::insertFace(db, QStringLiteral("Gone"), QStringLiteral("/faces/gone.jpg"));
        const int jorg = velmora::test::insertFace(db, QString::fromUtf8("Jörg O'Neil"), QStringLiteral("/f/j.jpg"));
        const int unnamed = velmora::test::insertFace(db, QVariant(QMetaType(QMetaType::QString)), QString());
        const int late = velmora::test::insertFace(db, QStringLiteral("Unnamed"), QStringLiteral("/faces/u.jpg"));
        QVERIFY(ann > 0 && gone > 0 && jorg > 0 && unnamed > 0 && late > 0);
        QVERIFY(exec(db, QStringLiteral("DELETE FROM faces WHERE id = ?"), {gone}));
        QByteArray everyByte;
        for (int i = 0; i < 512; ++i)
            everyByte.append(char(i % 256));
        QVERIFY(velmora::test::insertEmbedding(db, ann, everyByte));
        QVERIFY(velmora::test::insertEmbedding(db, jorg, QByteArray(512, '\0')));
        QVERIFY(velmora::test::insertEmbedding(db, ann, everyByte.right(256)));
        QVERIFY(velmora::test::insertEmbedding(db, late, QByteArray("\xff\x7f\x80\x00", 4)));
        QVERIFY(velmora::test::insertEmbedding(db, unnamed, QByteArray(8, '\x01')));
        const int lobby = velmora::test::insertVisit(db, ann, QStringLiteral("2027-01-03 09:00:00"),
                                                     QStringLiteral("2027-01-03 09:10:00"), {1, 2, 3, 4, 5, 6, 7});
        const int door = velmora::test::insertVisit(db, jorg, QStringLiteral("2027-01-03 10:00:00"), QVariant());
        QVERIFY(velmora::test::insertVisit(db, ann, QStringLiteral("2027-01-03 11:00:00"),
                                           QStringLiteral("2027-01-03 11:01:00"))
                > 0);
        const int main = velmora::test::insertVisit(db, late, QStringLiteral("2027-01-03 12:00:00"),
                                                    QStringLiteral("2027-01-03 12:30:00"), {0, 0, 0, 9});
        QVERIFY(exec(db, QStringLiteral("UPDATE logs SET camera = ?, entrance_utc = ?, exit_utc = ? WHERE id = ?"),
                     {QStringLiteral("Lobby"), qint64(1799226000), qint64(1799226600), lobby}));
        QVERIFY(exec(db, QStringLiteral("UPDATE logs SET camera = ?, last_seen_utc = ? WHERE id = ?"),
                     {QStringLiteral("Door 2"), qint64(1799229700), door}));
        QVERIFY(exec(db, QStringLiteral("UPDATE logs SET camera = ? WHERE id = ?"), {QStringLiteral(""), main}));
        const int person = velmora::test::insertDetection(
            db, QStringLiteral("person"), QStringLiteral("2027-01-03 09:01:00"), QStringLiteral("p.jpg"));
        const int car = velmora::test::insertDetection(db, QStringLiteral("car, person"),
                                                       QStringLiteral("2027-01-03 09:02:00"), QStringLiteral("c.jpg"));
        QVERIFY(velmora::test::insertDetection(db, QStringLiteral("dog"), QVariant(), QStringLiteral("d.jpg")) > 0);
        QVERIFY(exec(db, QStringLiteral("UPDATE yolodets SET camera = ?, clip_path = ? WHERE id = ?"),
                     {QStringLiteral("Lobby"), QStringLiteral("/clips/Detection_20270103_090100.mp4"), person}));
        QVERIFY(exec(db, QStringLiteral("UPDATE yolodets SET clip_path = ? WHERE id = ?"),
                     {QStringLiteral("/clips/Detection_20270103_090200.mp4"), car}));
        sourceRows = dump(db);
        QCOMPARE(sourceRows.size(), 4 + 5 + 4 + 3);
        velmora::test::closeTestStore(QStringLiteral("source"));
    }

    void cleanup()
    {
        for (const QString &name : std::as_const(connections))
            velmora::test::closeTestStore(name);
        connections.clear();
    }

    void cleanupTestCase() { qunsetenv("PGPASSFILE"); }

    // faces.db to the server and back to a new faces.db: every row with its id, the check
    // agrees, and the server's next ids come after the copied ones.
    void bothWays()
    {
        const QString url = freshServerStore();
        const Run up = runCopy({sourcePath, url});
        QVERIFY2(up.exitCode == 0, qPrintable(up.err + up.out));
        QCOMPARE(up.out, kSummary);
        QVERIFY2(!up.err.contains(QLatin1String("velmora-store-copy:")), qPrintable(up.err));

        const QString backPath = folder + QStringLiteral("/back.db");
        QFile::remove(backPath);
        const Run down = runCopy({url, backPath});
        QVERIFY2(down.exitCode == 0, qPrintable(down.err + down.out));
        QCOMPARE(down.out, kSummary);

        const QSqlDatabase pg = openServer(url);
        QCOMPARE(dump(pg), sourceRows);
        const QSqlDatabase back = openFile(backPath);
        QCOMPARE(dump(back), sourceRows);

        // New rows on either side get ids past the copied ones.
        for (const QSqlDatabase &db : {pg, back}) {
            QCOMPARE(velmora::test::insertFace(db, QStringLiteral("New")), 6);
            QVERIFY(velmora::test::insertEmbedding(db, 6, QByteArray(4, '\x02')));
            QVERIFY(velmora::test::insertVisit(db, 6, QStringLiteral("2027-01-04 09:00:00"), QVariant()) == 5);
            QCOMPARE(velmora::test::insertDetection(db, QStringLiteral("cat"), QVariant(), QStringLiteral("k.jpg")), 4);
        }
    }

    // A store is copied only into an empty target, unless the user asks to replace it;
    // and each refusal says what to do.
    void refusals_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");

        QTest::newRow("a server store with faces") << "source"
                                                   << "filled server" << QStringList{} << 2
                                                   << "is not empty (1 faces, 0 embeddings, 0 visits, 0 detections); "
                                                      "give --replace to overwrite it.";
        QTest::newRow("a faces.db with faces") << "source"
                                               << "filled file" << QStringList{} << 2 << "is not empty (1 faces";
        QTest::newRow("a server store with faces, replaced") << "source"
                                                             << "filled server" << QStringList{"--replace"} << 0 << "";
        QTest::newRow("a faces.db with faces, replaced") << "source"
                                                         << "filled file" << QStringList{"--replace"} << 0 << "";
        QTest::newRow("a password in the URL")
            << "source"
            << "postgresql://mover:m0ver-pw@127.0.0.1/copy_1" << QStringList{} << 2 << "Put the password in ~/.pgpass";
        QTest::newRow("not a PostgreSQL URL")
            << "source"
            << "mysql://127.0.0.1/faces" << QStringList{} << 2 << "scheme \"mysql\" is not supported";
        QTest::newRow("a server that is down")
            << "source"
            << "down server" << QStringList{} << 1 << "Cannot open the target store postgresql://mover@127.0.0.1:";
        QTest::newRow("a source file that is not there")
            << "missing.db"
            << "new file" << QStringList{} << 1 << "Cannot open the source store";
        QTest::newRow("the same file twice") << "source"
                                             << "source" << QStringList{} << 2 << "are the same store";
    }
    void refusals()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QFETCH(QString, says);

        const QString target = folder + QStringLiteral("/target-%1.db").arg(QTest::currentDataTag());
        QFile::remove(target);
        QSqlDatabase filled;
        auto place = [&](const QString &text) -> QString {
            if (text == QLatin1String("source"))
                return sourcePath;
            if (text == QLatin1String("missing.db"))
                return folder + QStringLiteral("/missing.db");
            if (text == QLatin1String("new file"))
                return target;
            if (text == QLatin1String("filled server")) {
                const QString url = freshServerStore();
                filled = openServer(url);
                velmora::test::insertFace(filled, QStringLiteral("Already here"));
                return url;
            }
            if (text == QLatin1String("filled file")) {
                filled = openFile(target);
                velmora::test::insertFace(filled, QStringLiteral("Already here"));
                return target;
            }
            if (text == QLatin1String("down server")) {
                QTcpServer probe;
                probe.listen(QHostAddress::LocalHost);
                const quint16 port = probe.serverPort();
                probe.close();
                return QStringLiteral("postgresql://%1@127.0.0.1:%2/copy_1?connect_timeout=5").arg(kRole).arg(port);
            }
            return text;
        };
        const QString fromText = place(from);
        const QString toText = place(to);
        const Run run = runCopy(options + QStringList{fromText, toText});
        QVERIFY2(run.exitCode == exitCode,
                 qPrintable(QStringLiteral("%1: %2 %3").arg(run.exitCode).arg(run.out, run.err)));
        QVERIFY(!run.err.contains(QLatin1String("m0ver-pw")));
        if (exitCode == 0) {
            QCOMPARE(run.out, kSummary);
            QCOMPARE(dump(filled), sourceRows);
            return;
        }
        QVERIFY2(run.err.contains(says), qPrintable(run.err));
        QVERIFY(run.out.isEmpty());
        // A refused target keeps what it had.
        if (filled.isValid()) {
            QCOMPARE(dump(filled).size(), 1);
            QVERIFY(dump(filled).first().contains(QLatin1String("Already here")));
        }
        if (to == QLatin1String("new file") || from == QLatin1String("missing.db"))
            QVERIFY(!QFile::exists(folder + QStringLiteral("/missing.db")));
    }

    // A copy damaged after the fact fails the check, and the check names what differs.
    void damageFound_data()
    {
        QTest::addColumn<QString>("target"); // "server" or "file"
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("says");

        QTest::newRow("untouched copy on the server") << "server" << QString() << "counts and embeddings agree";
        QTest::newRow("one byte of an embedding on the server")
            << "server"
            << "UPDATE embeddings SET embedding = set_byte(embedding, 100, 7) WHERE id = 1"
            << "embedding 1 of face 1 differs";
        QTest::newRow("an embedding cut short on the server")
            << "server"
            << "UPDATE embeddings SET embedding = substring(embedding from 1 for 7) WHERE id = 5"
            << "embedding 5 of face 4 differs";
        QTest::newRow("an embedding moved to another face on the server") << "server"
                                                                          << "UPDATE embeddings SET face_id = 1 WHERE "
                                                                             "id = 2"
                                                                          << "embedding 2 of face 3 is not in the "
                                                                             "target";
        QTest::newRow("a visit missing in faces.db") << "file"
                                                     << "DELETE FROM logs WHERE id = 3"
                                                     << "the counts differ: the source has 4 faces, 5 embeddings, "
                                                        "4 visits, 3 detections, the target 4 faces, 5 embeddings, "
                                                        "3 visits, 3 detections";
        QTest::newRow("one byte of an embedding in faces.db")
            << "file"
            << "UPDATE embeddings SET embedding = X'ff7f8001' WHERE id = 4"
            << "embedding 4 of face 5 differs";
    }
    void damageFound()
    {
        QFETCH(QString, target);
        QFETCH(QString, damage);
        QFETCH(QString, says);

        const bool server = target == QLatin1String("server");
        const QString path = folder + QStringLiteral("/damaged.db");
        QFile::remove(path);
        const QString to = server ? freshServerStore() : path;
        const Run copied = runCopy({sourcePath, to});
        QVERIFY2(copied.exitCode == 0, qPrintable(copied.err));
        if (!damage.isEmpty()) {
            const QSqlDatabase db = server ? openServer(to) : openFile(path);
            QVERIFY(exec(db, damage));
        }
        const Run checked = runCopy({QStringLiteral("--check"), sourcePath, to});
        QVERIFY2(checked.out.contains(says), qPrintable(checked.out + checked.err));
        QVERIFY(checked.out.startsWith(QLatin1String("Checked 4 faces, 5 embeddings, 4 visits, 3 detections: ")));
        QCOMPARE(checked.exitCode, damage.isEmpty() ? 0 : 1);
    }
};

QTEST_GUILESS_MAIN(StoreCopyTest)
#include "tst_storecopy.moc"
