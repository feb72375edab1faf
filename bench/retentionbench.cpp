// Removing old visits and detections from stores of growing size while the GUI thread
// goes on: how fast rows go, and how late the GUI thread's 10 ms timer and its store
// writes are meanwhile.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "bench/benchcommon.h"
#include "faces/analysisdatabase.h"
#include "faces/storeretention.h"
#include "faces/storewriter.h"
#include "tests/common/latenessprobe.h"

namespace velmora::bench {

namespace {

// Applies separately to the timer's longest lateness and to the slowest single store write.
// Exactly 50 ms still passes.
constexpr double kGoalMs = 50.0;
// Lies well between the two ages that seed() writes, 1 day and 400 days, so no row is near the
// cutoff.
constexpr int kKeepDays = 30;

struct RetentionCase
{
    QString label;
    int oldVisits = 0;
    int oldDetections = 0;
};

// Prints the first 60 characters of a failed statement with the database's message and returns
// false, which lets seed() chain its steps with &&.
bool run(QSqlQuery &query, const QString &sql)
{
    if (query.exec(sql))
        return true;
    std::fprintf(stderr, "retention seed: %s: %s\n", qPrintable(sql.left(60)), qPrintable(query.lastError().text()));
    return false;
}

// Old rows (a year ago and more), a tenth as many recent ones that stay, each detection
// with its image file, and a hundred faces with theirs.
bool seed(const QString &connection, const RetentionCase &store, const QString &images)
{
    // Each step runs only if `ok` still holds, so the first failure skips the rest. The rows go
    // into one transaction, and the image files follow after the commit.
    QSqlQuery query(QSqlDatabase::database(connection));
    bool ok = run(query, "BEGIN");
    ok = ok
         && run(query, "INSERT INTO faces (name, representative_image) WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL"
                       " SELECT x + 1 FROM n WHERE x < 100) SELECT 'Person ' || x, '"
                           + images + "/face_' || x || '.jpg' FROM n");
    // Face ids run from 1 to 100, matching the faces inserted above into a fresh store: x = 250
    // gives 51. Entry lies x % 3600 seconds back and exit x % 600, so an exit never precedes its
    // entry: x = 1000 gives a visit of 600 s. A count of 0 must return early, since the recursive
    // query yields its first row regardless. The doubled percent signs become SQL's modulo once
    // the arguments are in.
    const auto visits = [&](int count, const QString &age) {
        return count <= 0
               || run(query, QStringLiteral("INSERT INTO logs (face_id, entrance_time, exit_time)"
                                            " WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n"
                                            " WHERE x < %1) SELECT x %% 100 + 1,"
                                            " datetime('now', 'localtime', %2, '-' || (x %% 3600) || ' seconds'),"
                                            " datetime('now', 'localtime', %2, '-' || (x %% 600) || ' seconds')"
                                            " FROM n")
                                 .arg(count)
                                 .arg(age)
                                 .replace("%%", "%"));
    };
    // Row x names the file prefix_x.jpg, and the file loops below must produce the same names.
    // Times are in UTC here and local for visits. Age, folder and prefix go in with one arg()
    // call, so a percent sign in the folder's path isn't taken for a placeholder.
    const auto detections = [&](int count, const QString &age, const QString &prefix) {
        return count <= 0
               || run(query, QStringLiteral("INSERT INTO yolodets (object_names, detection_time, captured_image)"
                                            " WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n"
                                            " WHERE x < %1) SELECT 'person', datetime('now', %2, '-' || x ||"
                                            " ' seconds'), '%3/%4_' || x || '.jpg' FROM n")
                                 .arg(count)
                                 .arg(age, images, prefix));
    };
    ok = ok && visits(store.oldVisits, "'-400 days'") && visits(store.oldVisits / 10, "'-1 days'");
    ok = ok && detections(store.oldDetections, "'-400 days'", "old")
         && detections(store.oldDetections / 10, "'-1 days'", "new");
    ok = ok && run(query, "COMMIT");
    for (int i = 1; ok && i <= store.oldDetections; ++i) {
        QFile file(QStringLiteral("%1/old_%2.jpg").arg(images).arg(i));
        ok = file.open(QIODevice::WriteOnly) && file.write("x", 1) == 1;
    }
    for (int i = 1; ok && i <= store.oldDetections / 10; ++i) {
        QFile file(QStringLiteral("%1/new_%2.jpg").arg(images).arg(i));
        ok = file.open(QIODevice::WriteOnly) && file.write("x", 1) == 1;
    }
    // Moves the seeded rows from the write-ahead log into the database file and empties the log,
    // so the measured pass doesn't start with it. A checkpoint can't run inside a transaction,
    // hence its place after COMMIT.
    return ok && run(query, "PRAGMA wal_checkpoint(TRUNCATE)");
}

} // namespace

void runRetentionBench(const Options &options, Report &report)
{
    // The smallest store comes first because the rate column compares the others with the first
    // row.
    QList<RetentionCase> cases = {
        {QStringLiteral("2 000 visits + 2 000 detections"), 2000, 2000},
        {QStringLiteral("20 000 visits + 20 000 detections"), 20000, 20000},
        {QStringLiteral("200 000 visits + 20 000 detections"), 200000, 20000},
        {QStringLiteral("40 000 detections alone"), 0, 40000},
    };
    if (options.smoke)
        cases = {{QStringLiteral("200 visits + 200 detections"), 200, 200}};

    report.heading("Retention passes");
    report.paragraph(
        QStringLiteral(
            "A fresh faces.db per row: old visits and detections (over a year old, every detection with its image "
            "file), a tenth as many recent ones and 100 faces, which stay. \"Save/keepDays\" %1, one pass through "
            "the window's own StoreRetention (its thread, its connection, %2 rows a transaction). Meanwhile the GUI "
            "thread runs a 10 ms precise timer (lateness = the longest gap beyond 10 ms) and writes a detection row "
            "through the StoreWriter every 50 ms, as reactions would. Goal: the GUI thread never held more than "
            "%3 ms.")
            .arg(kKeepDays)
            .arg(RetentionPass::kBatchRows)
            .arg(fmt(kGoalMs, 0)));

    Table table({"store", "rows removed", "files removed", "pass s", "rows removed /s", "rate vs the smallest",
                 "GUI timer lateness max ms", "GUI store writes: max ms / kept", "goal", "held"});
    double firstRate = 0.0;
    for (const RetentionCase &store : cases) {
        const QString folder = scratchDir("retention");
        const QString images = folder + "/images";
        QDir().mkpath(images);
        const QString path = folder + "/faces.db";
        const QString connection = QStringLiteral("bench-retention");
        QString error;
        if (!velmora::openAnalysisDatabase(path, connection, &error)) {
            table.add({store.label, "not run: " + error});
            QSqlDatabase::removeDatabase(connection);
            continue;
        }
        std::fprintf(stderr, "retention: seeding %s ...\n", qPrintable(store.label));
        if (!seed(connection, store, images)) {
            table.add({store.label, "not run: seeding failed"});
            QSqlDatabase::database(connection).close();
            QSqlDatabase::removeDatabase(connection);
            continue;
        }

        // Declared outside the block below so the figures outlive the writer and the retention
        // object, which must be gone before their connection is closed and removed.
        RetentionResult result;
        double passMs = 0.0;
        qint64 latenessMs = 0;
        double writeMaxMs = 0.0;
        int kept = 0;
        {
            // The writer comes first because the retention object holds a pointer to it: locals
            // are destroyed in reverse order, so the writer outlives it.
            StoreWriter writer(connection);
            StoreRetention retention(&writer, connection);
            retention.setFolders({images});
            retention.setClipFolder(folder + "/videos");
            retention.setKeepDays(kKeepDays);

            QTimer writes;
            writes.setInterval(50);
            int written = 0;
            QObject::connect(&writes, &QTimer::timeout, [&] {
                // The callback runs on the GUI thread, so the time of this one call is time the
                // thread is held. An attempt that ends as Kept is counted, and a single one makes
                // the case miss its goal.
                const double start = nowMs();
                const StoreWriter::Attempt attempt = writer.write(StoreWrite::detection(
                    QStringLiteral("person"), QStringLiteral("%1/live_%2.jpg").arg(images).arg(written++)));
                writeMaxMs = std::max(writeMaxMs, nowMs() - start);
                if (attempt.outcome == StoreWriter::Outcome::Kept)
                    ++kept;
            });

            velmora::test::LatenessProbe probe;
            QEventLoop loop;
            QObject::connect(&retention, &StoreRetention::passFinished, &loop, &QEventLoop::quit);
            // Ends the wait after ten minutes if passFinished never comes. The outcome and row
            // count checked further down then show whether the pass got done.
            QTimer::singleShot(10 * 60 * 1000, &loop, &QEventLoop::quit);
            probe.start();
            writes.start();
            const double start = nowMs();
            retention.start();
            // A pass that is already over when start() returns has sent its signal before the loop
            // runs. Entering the loop then would wait out the ten minutes.
            if (retention.busy())
                loop.exec();
            passMs = nowMs() - start;
            // One more interval, so a gap at the very end is counted.
            QEventLoop settle;
            QTimer::singleShot(2 * velmora::test::LatenessProbe::kIntervalMs, &settle, &QEventLoop::quit);
            settle.exec();
            latenessMs = probe.longestLatenessMs();
            probe.stop();
            writes.stop();
            result = retention.lastResult();
            writer.finish();
        }
        // The temporary handle is gone at the end of this statement, so none is left when the
        // connection is removed. The next case opens its store under the same name.
        QSqlDatabase::database(connection).close();
        QSqlDatabase::removeDatabase(connection);

        const int removed = result.visits + result.detections;
        // Files don't count: 4000 rows in 500 ms make 8000 rows per second. The first case with a
        // positive rate becomes the base of the comparison, so if the smallest one can't run, the
        // next takes its place.
        const double rate = passMs > 0 ? removed / (passMs / 1000.0) : 0.0;
        if (firstRate <= 0.0)
            firstRate = rate;
        // The count must equal the old rows exactly. A pass that left some behind or also took
        // recent ones is shown as incomplete and can't reach the goal.
        const bool done = result.outcome == RetentionResult::Outcome::Done
                          && removed == store.oldVisits + store.oldDetections;
        const bool held = done && latenessMs <= kGoalMs && writeMaxMs <= kGoalMs && kept == 0;
        table.add({store.label, done ? QString::number(removed) : QStringLiteral("**%1 (incomplete)**").arg(removed),
                   QString::number(result.files), fmt(passMs / 1000.0, 2), fmt(rate, 0),
                   firstRate > 0 ? fmt(rate / firstRate, 2) : "–", QString::number(latenessMs),
                   fmt(writeMaxMs, 1) + " / " + QString::number(kept), "< " + fmt(kGoalMs, 0) + " ms",
                   held ? "yes" : "**no**"});
        // The figures are named after the row counts, such as "2000-2000", so changing a case's
        // size also changes the names. They are reported for incomplete passes too.
        const QString key = QStringLiteral("%1-%2").arg(store.oldVisits).arg(store.oldDetections);
        report.figure("retention_rows_per_s/" + key, rate);
        report.figure("retention_gui_lateness_ms/" + key, double(latenessMs));
        std::fprintf(stderr, "retention: %s: %d rows in %.2f s, lateness %lld ms\n", qPrintable(store.label), removed,
                     passMs / 1000.0, static_cast<long long>(latenessMs));
    }
    report.table(table);
}

} // namespace velmora::bench
