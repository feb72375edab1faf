// Visit times decided by the tracker on a clock the test sets, written through the
// store writer into a real faces.db, in New York's zone with its daylight-saving changes.
#include <QtTest>

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <time.h>

#include "faces/analysisdatabase.h"
#include "faces/storeretention.h"
#include "faces/storewriter.h"
#include "faces/visitlog.h"
#include "faces/visitsummary.h"
#include "faces/visittracker.h"
#include "testenv.h"

using velmora::StoreWriter;
using velmora::VisitTracker;
namespace visitlog = velmora::visitlog;

namespace {

const QString kFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

QStringList logged;
QtMessageHandler previousHandler = nullptr;
void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    logged.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

qint64 utc(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC).toSecsSinceEpoch();
}

QVariant scalar(const QString &sql)
{
    QSqlQuery query;
    return query.exec(sql) && query.next() ? query.value(0) : QVariant();
}

struct StoredVisit
{
    qint64 entranceUtc;
    QVariant exitUtc;
    QString entranceText;
    QString exitText;
    QVariant lastSeenUtc;
};

QList<StoredVisit> storedVisits()
{
    QList<StoredVisit> visits;
    QSqlQuery query;
    query.exec("SELECT entrance_utc, exit_utc, entrance_time, exit_time, last_seen_utc FROM logs ORDER BY id");
    while (query.next()) {
        visits.append({query.value(0).toLongLong(), query.value(1), query.value(2).toString(),
                       query.value(3).toString(), query.value(4)});
    }
    return visits;
}

} // namespace

class TestVisitTracker : public QObject
{
    Q_OBJECT

private:
    qint64 clock = 0;
    int faceA = 0;
    int faceB = 0;

    // One tick as the window runs it: the faces identified in it, then the exit scan.
    static void tick(VisitTracker &tracker, const QList<int> &identified, int timeoutSeconds)
    {
        for (int face : identified) {
            tracker.enter(face);
            tracker.sighted(face);
        }
        tracker.closeGone(timeoutSeconds);
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        const QString path = velmora::test::makeScratchDir(QStringLiteral("tracker")) + QStringLiteral("/faces.db");
        QString error;
        QVERIFY2(velmora::openAnalysisDatabase(path, QLatin1String(QSqlDatabase::defaultConnection), &error),
                 qPrintable(error));
        previousHandler = qInstallMessageHandler(collect);
        // The zone really has the change: 01:59:45 EDT and 01:00:13 EST are 28 s apart.
        QCOMPARE(visitlog::localText(utc(2026, 11, 1, 5, 59, 45)), QStringLiteral("2026-11-01 01:59:45"));
        QCOMPARE(visitlog::localText(utc(2026, 11, 1, 6, 0, 13)), QStringLiteral("2026-11-01 01:00:13"));
    }

    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void init()
    {
        QSqlQuery query;
        for (const char *table : {"logs", "embeddings", "faces"})
            QVERIFY(query.exec(QStringLiteral("DELETE FROM %1").arg(table)));
        query.exec(QStringLiteral("DROP TABLE IF EXISTS %1").arg(StoreWriter::heartbeatTable()));
        QVERIFY(query.exec("INSERT INTO faces (name) VALUES ('Ann')"));
        faceA = query.lastInsertId().toInt();
        QVERIFY(query.exec("INSERT INTO faces (name) VALUES ('Ben')"));
        faceB = query.lastInsertId().toInt();
        logged.clear();
    }

    // Face A is identified in the ticks of `seen` (seconds after the start, one tick a
    // second up to `ticks`); each visit must run from its first sighting to its last,
    // whenever the time-out or the stop wrote it.
    void visitEndsAtTheLastSighting_data()
    {
        QTest::addColumn<QList<int>>("seen");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("ticks");
        QTest::addColumn<bool>("stop");
        QTest::addColumn<QList<int>>("visits"); // entrance, exit, entrance, exit, ...
        QTest::addColumn<int>("closedAtTick");  // when the first visit was written closed; -1 stop
        QList<int> fiveSeconds{0, 1, 2, 3, 4, 5};
        QTest::newRow("5 s in view, 2 min time-out: a 5 s visit")
            << fiveSeconds << 120 << 130 << false << QList<int>{0, 5} << 126;
        QTest::newRow("5 s in view, stopped a minute later: a 5 s visit")
            << fiveSeconds << 120 << 60 << true << QList<int>{0, 5} << -1;
        QTest::newRow("away 5 s with a 10 s time-out: one visit")
            << QList<int>{0, 1, 2, 8, 9} << 10 << 30 << false << QList<int>{0, 9} << 20;
        QTest::newRow("away 15 s with a 10 s time-out: two visits, each to its last sighting")
            << QList<int>{0, 1, 2, 18, 19} << 10 << 40 << false << QList<int>{0, 2, 18, 19} << 13;
        QTest::newRow("time-out 0: a missed second closes the visit at the second before")
            << QList<int>{0, 1, 3} << 0 << 6 << false << QList<int>{0, 1, 3, 3} << 2;
        QTest::newRow("one sighting: a visit of no length")
            << QList<int>{4} << 10 << 20 << false << QList<int>{4, 4} << 15;
    }

    void visitEndsAtTheLastSighting()
    {
        QFETCH(QList<int>, seen);
        QFETCH(int, timeout);
        QFETCH(int, ticks);
        QFETCH(bool, stop);
        QFETCH(QList<int>, visits);
        QFETCH(int, closedAtTick);
        const qint64 start = utc(2026, 6, 1, 12, 0, 0);
        clock = start;
        StoreWriter store;
        VisitTracker tracker(&store, [this] { return clock; });
        int closedAt = -1;
        for (int t = 0; t <= ticks; ++t) {
            clock = start + t;
            tick(tracker, seen.contains(t) ? QList<int>{faceA} : QList<int>{}, timeout);
            if (closedAt < 0 && scalar("SELECT COUNT(*) FROM logs WHERE exit_time IS NOT NULL").toInt() > 0)
                closedAt = t;
        }
        if (stop)
            tracker.closeAll();
        QCOMPARE(closedAt, closedAtTick);
        QVERIFY(tracker.openVisits().isEmpty());

        const QList<StoredVisit> stored = storedVisits();
        QCOMPARE(stored.size(), visits.size() / 2);
        const QStringList exitLines = logged.filter(QStringLiteral("Logged exit for face ID:"));
        QCOMPARE(exitLines.size(), stored.size());
        for (int i = 0; i < stored.size(); ++i) {
            const StoredVisit &visit = stored.at(i);
            QCOMPARE(visit.entranceUtc - start, qint64(visits.at(2 * i)));
            QCOMPARE(visit.exitUtc.toLongLong() - start, qint64(visits.at(2 * i + 1)));
            QCOMPARE(visit.entranceText, visitlog::localText(visit.entranceUtc));
            QCOMPARE(visit.exitText, visitlog::localText(visit.exitUtc.toLongLong()));
            QCOMPARE(visit.lastSeenUtc, visit.exitUtc);
            // The exit line tells the stored length.
            const QString duration = visitlog::durationText(visits.at(2 * i + 1) - visits.at(2 * i));
            QVERIFY2(exitLines.at(i).contains(QLatin1Char('"') + duration + QLatin1Char('"')),
                     qPrintable(exitLines.at(i) + " lacks " + duration));
        }
    }

    // A 28 s visit across the autumn change, 01:59:45 EDT to 01:00:13 EST: stored with
    // its real moments, counted as 28 s, listed by the default filter (the last week up
    // to now), and ordered after a visit that began later by the clock on the wall.
    void visitAcrossTheAutumnChange()
    {
        const qint64 start = utc(2026, 11, 1, 5, 59, 45);
        StoreWriter store;
        VisitTracker tracker(&store, [this] { return clock; });
        for (int t = 0; t <= 40; ++t) {
            clock = start + t;
            tick(tracker, t <= 28 ? QList<int>{faceA} : QList<int>{}, 10);
        }
        // Ben comes at 01:20:00 EST, after Ann by the clock, earlier by the wall text.
        for (int t = 0; t <= 12; ++t) {
            clock = utc(2026, 11, 1, 6, 20, 0) + t;
            tick(tracker, t == 0 ? QList<int>{faceB} : QList<int>{}, 10);
        }
        const QList<StoredVisit> stored = storedVisits();
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored.at(0).entranceText, QStringLiteral("2026-11-01 01:59:45"));
        QCOMPARE(stored.at(0).exitText, QStringLiteral("2026-11-01 01:00:13"));
        QCOMPARE(stored.at(0).exitUtc.toLongLong() - stored.at(0).entranceUtc, qint64(28));
        QCOMPARE(logged.filter(QStringLiteral("\"0h 0m 28s\"")).size(), 1);

        // The face log's default filter: a week back from midnight, up to now (01:25 EST).
        const QDateTime now = QDateTime::fromSecsSinceEpoch(utc(2026, 11, 1, 6, 25, 0));
        const velmora::VisitFilter filter =
            velmora::VisitFilter::between(QDateTime(now.date().addDays(-7), QTime(0, 0)), now);
        QSqlQuery query;
        QVERIFY(query.prepare(QStringLiteral("SELECT faces.name FROM logs LEFT JOIN faces ON logs.face_id = faces.id")
                              + filter.whereClause() + filter.orderClause()));
        for (const QVariant &value : filter.boundValues())
            query.addBindValue(value);
        QVERIFY(query.exec());
        QStringList names;
        while (query.next())
            names << query.value(0).toString();
        QCOMPARE(names, (QStringList{"Ben", "Ann"}));

        velmora::VisitSummary summary;
        QVERIFY2(summary.load(filter, now), qPrintable(summary.lastError()));
        QCOMPARE(summary.rows().size(), 2);
        const velmora::NameSummary &ann = summary.rows().at(0);
        QCOMPARE(ann.name, QStringLiteral("Ann"));
        QCOMPARE(ann.totalSeconds, qint64(28));
        QCOMPARE(ann.firstVisit, QStringLiteral("2026-11-01 01:59:45"));
        QCOMPARE(summary.rows().at(1).totalSeconds, qint64(0));
        QVERIFY(ann.firstVisitUtc < summary.rows().at(1).firstVisitUtc);
    }

    // A name with a visit from before the UTC columns and one after: the older one is
    // read by its text and counts, the first visit is the old one, the last the new one.
    void summaryOverOlderAndNewerRows()
    {
        QSqlQuery query;
        QVERIFY(query.prepare("INSERT INTO logs (face_id, entrance_time, exit_time) VALUES (?, ?, ?)"));
        query.addBindValue(faceA);
        query.addBindValue(QStringLiteral("2026-10-20 10:00:00"));
        query.addBindValue(QStringLiteral("2026-10-20 10:01:40"));
        QVERIFY(query.exec());
        StoreWriter store;
        VisitTracker tracker(&store, [this] { return clock; });
        const qint64 start = utc(2026, 11, 1, 5, 59, 45);
        for (int t = 0; t <= 40; ++t) {
            clock = start + t;
            tick(tracker, t <= 28 ? QList<int>{faceA} : QList<int>{}, 10);
        }
        velmora::VisitSummary summary;
        const QDateTime now = QDateTime::fromSecsSinceEpoch(start + 3600);
        QVERIFY2(summary.load(velmora::VisitFilter::between(QDateTime(QDate(2026, 10, 1), QTime(0, 0)), now), now),
                 qPrintable(summary.lastError()));
        QCOMPARE(summary.rows().size(), 1);
        const velmora::NameSummary &ann = summary.rows().first();
        QCOMPARE(ann.visits, 2);
        QCOMPARE(ann.totalSeconds, qint64(100 + 28));
        QCOMPARE(ann.firstVisit, QStringLiteral("2026-10-20 10:00:00"));
        QCOMPARE(ann.lastVisit, QStringLiteral("2026-11-01 01:59:45"));
        QCOMPARE(ann.lastVisitUtc, start);
        QCOMPARE(ann.firstVisitUtc, utc(2026, 10, 20, 14, 0, 0)); // 10:00 EDT
    }

    // While a face stays, its visit's last sighting reaches the store every few
    // seconds, not on every tick, and only forward.
    void sightingsAreWrittenEveryFewSeconds()
    {
        const qint64 start = utc(2026, 6, 1, 12, 0, 0);
        StoreWriter store;
        VisitTracker tracker(&store, [this] { return clock; });
        QList<qint64> written;
        for (int t = 0; t <= 23; ++t) {
            clock = start + t;
            tick(tracker, {faceA}, 10);
            written << scalar("SELECT last_seen_utc FROM logs").toLongLong() - start;
        }
        // Written at the entrance, then every 5 s.
        QList<qint64> expected;
        for (int t = 0; t <= 23; ++t)
            expected << qint64(t < 5 ? 0 : t - t % 5);
        QCOMPARE(written, expected);
        QVERIFY(scalar("SELECT exit_time FROM logs").isNull());
    }

    // A run that dies with faces in view: the next run closes each visit at the last
    // sighting the dead run wrote, not at one time for all, and never at its own time.
    void visitsOfADeadRunCloseAtTheirLastSighting()
    {
        const qint64 start = utc(2026, 6, 1, 12, 0, 0);
        {
            StoreWriter store;
            store.setClock([this] { return clock; });
            clock = start;
            store.closeStaleVisits();
            store.writeHeartbeat();
            VisitTracker tracker(&store, [this] { return clock; });
            for (int t = 0; t <= 12; ++t) {
                clock = start + t;
                QList<int> identified{faceA};
                if (t == 3)
                    identified << faceB;
                tick(tracker, identified, 60);
            }
            // Killed here: nothing closes the two visits.
        }
        QCOMPARE(scalar("SELECT COUNT(*) FROM logs WHERE exit_time IS NULL").toInt(), 2);

        // Three days later, a run with a heartbeat of its own in between would not matter.
        clock = start + 3 * 24 * 3600;
        StoreWriter next;
        next.setClock([this] { return clock; });
        next.closeStaleVisits();
        next.writeHeartbeat();
        const QList<StoredVisit> stored = storedVisits();
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored.at(0).exitUtc.toLongLong() - start, qint64(10)); // the last write of its sightings
        QCOMPARE(stored.at(1).exitUtc.toLongLong() - start, qint64(3));  // seen once, at its entrance
        QCOMPARE(stored.at(0).exitText, visitlog::localText(start + 10));
        QCOMPARE(logged.filter(QStringLiteral("Closed 2 visits left open by an earlier run")).size(), 1);
    }

    // Retention ages a visit by its UTC exit where it has one, by its text where not;
    // an open visit stays however old.
    void retentionAgesVisitsByTheirUtcExit()
    {
        const QDateTime now = QDateTime::fromSecsSinceEpoch(utc(2026, 11, 1, 6, 30, 0));
        const qint64 old = now.toSecsSinceEpoch() - 31 * 24 * 3600;
        const qint64 recent = now.toSecsSinceEpoch() - 29 * 24 * 3600;
        struct Row
        {
            const char *what;
            QVariant exitText;
            QVariant exitUtc;
            bool kept;
        };
        const QList<Row> rows{
            {"old by its moment, whatever its text says", visitlog::localText(recent), old, false},
            {"recent by its moment, whatever its text says", visitlog::localText(old), recent, true},
            {"written before the UTC columns, old by its text", visitlog::localText(old), QVariant(), false},
            {"written before the UTC columns, recent by its text", visitlog::localText(recent), QVariant(), true},
            {"still open", QVariant(), QVariant(), true},
        };
        QSqlQuery insert;
        for (const Row &row : rows) {
            QVERIFY(insert.prepare("INSERT INTO logs (face_id, entrance_time, exit_time, entrance_utc, exit_utc) "
                                   "VALUES (?, ?, ?, ?, ?)"));
            insert.addBindValue(faceA);
            insert.addBindValue(visitlog::localText(old - 60));
            insert.addBindValue(row.exitText);
            insert.addBindValue(row.exitUtc.isNull() ? QVariant() : QVariant(old - 60));
            insert.addBindValue(row.exitUtc);
            QVERIFY(insert.exec());
        }
        velmora::RetentionPass::prepareStore(QString());
        velmora::RetentionPass pass;
        velmora::RetentionLimits limits;
        limits.keepDays = 30;
        const velmora::RetentionResult result = pass.run(limits, now);
        QCOMPARE(result.outcome, velmora::RetentionResult::Outcome::Done);
        QSqlQuery query;
        QVERIFY(query.exec("SELECT id FROM logs ORDER BY id"));
        QList<int> left;
        while (query.next())
            left << query.value(0).toInt();
        const int first = scalar("SELECT seq FROM sqlite_sequence WHERE name = 'logs'").toInt() - int(rows.size()) + 1;
        for (int i = 0; i < rows.size(); ++i)
            QVERIFY2(left.contains(first + i) == rows.at(i).kept, rows.at(i).what);
    }

    void staleExit_data()
    {
        QTest::addColumn<qint64>("lastSeen"); // -1: none recorded
        QTest::addColumn<QString>("beat");    // none, opening (started before), later (started after)
        QTest::addColumn<qint64>("exit");
        // Entrance at 1000, the heartbeat's last beat at 1600, now 5000.
        QTest::newRow("last sighting recorded") << qint64(1300) << "opening" << qint64(1300);
        QTest::newRow("last sighting after the last beat still counts") << qint64(1700) << "opening" << qint64(1700);
        QTest::newRow("no sighting: the opening run's last beat") << qint64(-1) << "opening" << qint64(1600);
        QTest::newRow("no sighting, a later run's beat: the entrance") << qint64(-1) << "later" << qint64(1000);
        QTest::newRow("no sighting, no beat: the entrance") << qint64(-1) << "none" << qint64(1000);
        QTest::newRow("sighting before the entrance: the entrance") << qint64(900) << "none" << qint64(1000);
        QTest::newRow("sighting after now: now") << qint64(9000) << "none" << qint64(5000);
    }

    void staleExit()
    {
        QFETCH(qint64, lastSeen);
        QFETCH(QString, beat);
        QFETCH(qint64, exit);
        std::optional<visitlog::RunBeat> runBeat;
        if (beat == QLatin1String("opening"))
            runBeat = visitlog::RunBeat{1000, 1600};
        else if (beat == QLatin1String("later"))
            runBeat = visitlog::RunBeat{1001, 1600};
        const std::optional<qint64> seen = lastSeen < 0 ? std::nullopt : std::optional<qint64>(lastSeen);
        QCOMPARE(visitlog::staleExit(1000, seen, runBeat, 5000), exit);
    }
};

int main(int argc, char **argv)
{
    // New York, whose clocks go back from 02:00 EDT to 01:00 EST on 1 November 2026.
    qputenv("TZ", "America/New_York");
    tzset();
    QCoreApplication app(argc, argv);
    TestVisitTracker test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_visittracker.moc"
