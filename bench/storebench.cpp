// The stores after years of use: faces.db seeded with many visits, detection events and
// known faces, then the log dialogs opened and filtered and visits written through the
// window's own code.
#include <QApplication>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableView>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include "bench/benchcommon.h"
#include "bench/benchprobe.h"
#include "detection/yologdialog.h"
#include "faces/analysisdatabase.h"
#include "faces/dialog/databasemanagerdialog.h"
#include "settings/configstore.h"

namespace velmora::bench {

namespace {

// The goal for what a user waits for in a dialog and for single writes. Loading the gallery and
// the face tree are given 1000 ms instead.
constexpr double kGoalMs = 200.0;
// 157,680,000 seconds, leap days left out. Row x of N is placed x * span / N seconds back, so row
// 500 of 1000 lies 78,840,000 seconds, two and a half years, in the past.
constexpr qint64 kYearsSeconds = 5LL * 365 * 86400;

// Reports a failure with the first 60 characters of the statement, enough to tell which one it
// was, as the bulk inserts are long. The caller decides whether to go on.
bool exec(QSqlQuery &query, const QString &sql)
{
    if (!query.exec(sql)) {
        std::fprintf(stderr, "seed: %s: %s\n", qPrintable(sql.left(60)), qPrintable(query.lastError().text()));
        return false;
    }
    return true;
}

// Faces with images and one feature vector each, visits and detections spread evenly
// over five years up to now.
bool seed(const QString &path, const Options &options, const QString &imageFolder)
{
    // Faces are inserted one by one; visits and detections each come from a single statement whose
    // recursive n(x) counts from 1 to the wanted number. These statements write SQL's modulo as %%
    // so that arg() does not take it for a placeholder, and turn it back into % after the last
    // arg(). A visit's face is (x * 7919) % faces + 1: with 1000 faces, x = 1 gives 920 and x = 2
    // gives 839, so neighbouring visits belong to different faces.
    const QString connection = QStringLiteral("bench-seed");
    bool ok = true;
    {
        // The inner block ends the life of the database handle and the queries before
        // removeDatabase() is called, which Qt requires for a connection to be removed properly.
        QString error;
        if (!velmora::openAnalysisDatabase(path, connection, &error)) {
            std::fprintf(stderr, "seed: %s\n", qPrintable(error));
            return false;
        }
        QSqlDatabase db = QSqlDatabase::database(connection);
        QSqlQuery query(db);

        cv::Mat face = cv::imread(sharedMedia("astronaut.png").toStdString());
        // Without a readable picture the rows are still written with their image paths, but no
        // image files are made.
        if (!face.empty()) {
            cv::resize(face(cv::Rect(161, 49, 128, 128)), face, cv::Size(112, 112));
            cv::imwrite((imageFolder + "/template.jpg").toStdString(), face);
        }

        // One transaction around all inserts. Otherwise SQLite would commit after every row, and
        // seeding would take far longer.
        db.transaction();
        query.prepare("INSERT INTO faces (name, first_seen, representative_image) VALUES (?, ?, ?)");
        QSqlQuery embedding(db);
        embedding.prepare("INSERT INTO embeddings (face_id, embedding) VALUES (?, ?)");
        // The fixed seed makes the vectors the same on each run of the same build, so gallery
        // figures can be compared.
        std::mt19937 rng(11);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        const QDateTime start = QDateTime::currentDateTime().addSecs(-kYearsSeconds);
        // Every third face is Unnamed, and i / 4 gives neighbours the same name: faces 4, 5 and 7
        // are "Person 1" and face 6 is Unnamed. The first_seen times move forward in equal steps,
        // the last face landing close to now.
        for (int i = 1; i <= options.storeFaces; ++i) {
            // Most faces stay unnamed; the named ones come in groups of a few.
            const QString name = i % 3 == 0 ? QStringLiteral("Unnamed") : QStringLiteral("Person %1").arg(i / 4);
            const QString image = QStringLiteral("%1/face_%2.jpg").arg(imageFolder).arg(i);
            // Each face gets an image file of its own, so that opening the face tree meets as many
            // files as there are faces.
            QFile::copy(imageFolder + "/template.jpg", image);
            // Values are bound by position, so the three calls must keep the order of the columns:
            // name, first_seen, representative_image.
            query.addBindValue(name);
            query.addBindValue(
                start.addSecs(qint64(i) * (kYearsSeconds / options.storeFaces)).toString("yyyy-MM-dd HH:mm:ss"));
            query.addBindValue(image);
            // After a first failure the short circuit skips the remaining inserts, and ok stays
            // false to the end.
            ok = ok && query.exec();
            // Random numbers stand in for a recogniser's output; what is timed is reading the
            // vectors, not matching them.
            cv::Mat vector(1, 128, CV_32F);
            for (int k = 0; k < 128; ++k)
                vector.at<float>(0, k) = normal(rng);
            // Links the vector to the face inserted just above, so it must be read before query
            // runs its next insert.
            embedding.addBindValue(query.lastInsertId().toInt());
            embedding.addBindValue(velmora::embeddingToBlob(vector));
            ok = ok && embedding.exec();
        }
        // Visits: entrance times stored as local text, one per spread step, exits minutes later.
        ok = ok
             && exec(query, QStringLiteral(
                                "INSERT INTO logs (face_id, entrance_time, exit_time, angry_count, disgust_count,"
                                " fearful_count, happy_count, neutral_count, sad_count, surprised_count)"
                                " WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < %1)"
                                " SELECT (x * 7919) %% %2 + 1,"
                                " datetime('now', 'localtime', '-' || ((x * %3) / %1) || ' seconds'),"
                                " datetime('now', 'localtime', '-' || ((x * %3) / %1 - 60 - x %% 900) || ' seconds'),"
                                " x %% 3, x %% 2, 0, x %% 5, 20 + x %% 40, x %% 4, x %% 2 FROM n")
                                .arg(options.storeVisits)
                                .arg(options.storeFaces)
                                .arg(kYearsSeconds)
                                .replace("%%", "%"));
        // Detection events: times as SQLite's UTC text, as the reactions store them.
        ok = ok
             && exec(query, QStringLiteral(
                                "INSERT INTO yolodets (object_names, detection_time, captured_image)"
                                " WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < %1)"
                                " SELECT CASE x %% 4 WHEN 0 THEN 'person' WHEN 1 THEN 'car' WHEN 2 THEN 'person,car'"
                                " ELSE 'bicycle' END,"
                                " datetime('now', '-' || ((x * %2) / %1) || ' seconds'),"
                                " '%3/det_' || x || '.jpg' FROM n")
                                .arg(options.storeDetections)
                                .arg(kYearsSeconds)
                                .arg(imageFolder)
                                .replace("%%", "%"));
        // commit() stands first so that it runs even when ok is already false; the other way
        // round, the short circuit would leave the transaction open.
        ok = db.commit() && ok;
        // Moves the write-ahead log into faces.db and empties it, so that the timed reads do not
        // start with the whole seeding still in the log. It has to follow the commit.
        exec(query, "PRAGMA wal_checkpoint(TRUNCATE)");
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

// Handles events up to 100 times until a visible child of type T turns up, and returns null if
// none does. It looks at the last one found, as the newest child comes last in Qt's list.
template <typename T>
T *waitForChild(QWidget &parent)
{
    for (int i = 0; i < 100; ++i) {
        QApplication::processEvents();
        const QList<T *> found = parent.findChildren<T *>();
        if (!found.isEmpty() && found.last()->isVisible())
            return found.last();
    }
    return nullptr;
}

// Null is accepted, which the first run of a repeated opening relies on. The deferred deletions
// are sent explicitly because processEvents() alone does not carry them out here. A dialog that
// deletes itself on closing is then gone, so the caller's pointer must not be used afterwards.
void closeDialog(QWidget *dialog)
{
    if (!dialog)
        return;
    dialog->close();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

// Seeds the database first, then opens the window on it and times its operations, reads before
// writes. The order matters: settings and faces.db must be in place when the window is built.
void runStoreBench(const Options &options, Report &report)
{
    std::fprintf(stderr, "store: seeding %d faces, %d visits, %d detections ...\n", options.storeFaces,
                 options.storeVisits, options.storeDetections);
    const QString images = scratchDir("store-images");
    {
        // Clears the settings and points the image folder at the scratch directory. The block lets
        // go of them before anything else opens them.
        const auto settings = velmora::openSettings();
        settings->clear();
        settings->setValue("Save/ImageFolder", images);
    }
    // The database goes together with its -wal and -shm companions, since a log left behind does
    // not belong to the new file. The visits' computed face ids count from 1, which presumes a
    // table without earlier faces.
    const QString path = velmora::configDirectory() + "/faces.db";
    for (const QString suffix : {"", "-wal", "-shm"})
        QFile::remove(path + suffix);
    double t0 = nowMs();
    // A failure does not stop the benchmark; the report says in bold that seeding failed.
    const bool seeded = seed(path, options, images);
    const double seedMs = nowMs() - t0;
    constexpr int kRuns = 5;

    report.heading("Stores at scale");
    report.paragraph(QStringLiteral("faces.db seeded with %1 faces (each with an image and a feature vector), "
                                    "%2 visits and %3 detection events over five years (%4 s to seed%5). Times "
                                    "in ms, through the program's own window, dialogs and statements; every "
                                    "operation run %6 times, the median and the range. A dialog's figure "
                                    "includes its repaint with the result and the events that follow, also "
                                    "given apart.")
                         .arg(options.storeFaces)
                         .arg(options.storeVisits)
                         .arg(options.storeDetections)
                         .arg(fmt(seedMs / 1000.0, 1))
                         .arg(seeded ? "" : ", **seeding failed**")
                         .arg(kRuns));

    Table table({"operation", "median ms", "of which the paint (median)", "min–max ms", "runs", "goal", "held"});
    // The samples of one operation, one entry per run in both vectors. The paint time is a part of
    // the total, not an addition to it.
    struct Timings
    {
        std::vector<double> total;
        std::vector<double> paint;
    };
    // Writes one table row and one figure. The timings come by value because they are sorted here
    // for the range. A goal of 0 or less would print dashes, and a paint median of 0, as for the
    // plain writes, prints one too.
    const auto add = [&](const QString &what, Timings t, double goal, const QString &key) {
        const Summary summary = summarise(t.total);
        const Summary paint = summarise(t.paint);
        std::sort(t.total.begin(), t.total.end());
        const QString range = t.total.empty() ? QStringLiteral("–")
                                              : fmt(t.total.front(), 1) + "–" + fmt(t.total.back(), 1);
        const bool held = summary.count > 0 && summary.median < goal;
        table.add({what, summary.count ? fmt(summary.median, 1) : "failed",
                   paint.median > 0 ? fmt(paint.median, 1) : "–", range, QString::number(summary.count),
                   goal > 0 ? "< " + fmt(goal, 0) + " ms" : "–", goal > 0 ? (held ? "yes" : "**no**") : "–"});
        report.figure("store_ms/" + key, summary.median);
    };
    // A dialog's result is on screen once it has painted it; that time is also kept apart.
    double paintMs = 0.0;
    // repaint() paints at once instead of queueing an update, so the cost falls inside the running
    // measurement. The time is added up, and repeat() sets it back to 0 before each run. Without a
    // dialog just the events are handled.
    const auto showResult = [&paintMs](QWidget *dialog) {
        const double start = nowMs();
        if (dialog)
            dialog->repaint();
        QApplication::processEvents();
        paintMs += nowMs() - start;
    };
    // Runs `op` kRuns times, with `before` (untimed) ahead of each.
    const auto repeat = [&](const std::function<void()> &before, const std::function<void()> &op) {
        // The preparation runs before the clock is read, so closing an old dialog or setting a
        // date range is not counted.
        Timings t;
        for (int run = 0; run < kRuns; ++run) {
            if (before)
                before();
            paintMs = 0.0;
            const double start = nowMs();
            op();
            t.total.push_back(nowMs() - start);
            t.paint.push_back(paintMs);
        }
        return t;
    };

    MainWindow window;
    window.show();
    QApplication::processEvents();

    int vectors = 0;
    // The count is carried out of the timed call so that the row's label can name it; that is why
    // the timing is done before add() and not within it.
    const Timings galleryMs = repeat(nullptr, [&] { vectors = window.loadKnownFaces().vectorCount(); });
    add(QStringLiteral("load the gallery (%1 vectors)").arg(vectors), galleryMs, 1000.0, "gallery-load");

    // Opened and closed again on every run; the last one stays open for the rest.
    DatabaseManagerDialog *faceLog = nullptr;
    // The preparation closes the dialog of the run before; in the first run there is none and the
    // pointer is null. No closing follows the last run, which leaves that dialog for the
    // operations below.
    const Timings openMs = repeat([&] { closeDialog(faceLog); },
                                  [&] {
                                      window.showFaceLogDialog();
                                      faceLog = waitForChild<DatabaseManagerDialog>(window);
                                      showResult(faceLog);
                                  });
    add("open the face log (tree and last week's visits)", openMs, kGoalMs, "face-log-open");
    // If the dialog never became visible, the operations on it are left out of the table instead
    // of using a null pointer.
    if (faceLog) {
        add(QStringLiteral("face tree of %1 known faces").arg(options.storeFaces),
            repeat(nullptr,
                   [&] {
                       faceLog->loadFaces();
                       showResult(faceLog);
                   }),
            1000.0, "face-tree");
        add("reload last week's visits",
            repeat(nullptr,
                   [&] {
                       faceLog->loadLogs();
                       showResult(faceLog);
                   }),
            kGoalMs, "face-log-visits");

        // The edits are found by their object names. If one of these is renamed in the dialog, the
        // lookup gives null and all filter rows drop out of the report without a message.
        auto *from = faceLog->findChild<QDateTimeEdit *>("dateTimeEditFrom");
        auto *to = faceLog->findChild<QDateTimeEdit *>("dateTimeEditTo");
        auto *name = faceLog->findChild<QLineEdit *>("logFilterEdit");
        // The range is set with the edits' signals held, so that only the timed call filters.
        const auto setRange = [&](int days) {
            // Each blocker silences its edit until the lambda returns, and then restores it.
            const QSignalBlocker blockFrom(from);
            const QSignalBlocker blockTo(to);
            const QDateTime now = QDateTime::currentDateTime();
            from->setDateTime(now.addDays(-days));
            to->setDateTime(now);
        };
        if (name && from && to) {
            // Set once, outside the timing. With at least 50 faces the seeding gives this name to
            // faces 49 and 50; 48 and 51 are Unnamed.
            name->setText("Person 12");
            add("filter visits by name (last week)",
                repeat([&] { setRange(7); },
                       [&] {
                           faceLog->filterLogs();
                           showResult(faceLog);
                       }),
                kGoalMs, "face-log-filter-name");
            // Emptied so that the rows below are limited by the date range alone.
            name->clear();
            // The visits are spread evenly over 1825 days, so the result grows with the range:
            // with 18,250 visits, about 10 fall in one day, 300 in 30 days and 3650 in 365.
            for (const int days : {1, 30, 365}) {
                int rows = 0;
                const Timings ms = repeat([&] { setRange(days); },
                                          [&] {
                                              faceLog->filterLogs();
                                              showResult(faceLog);
                                          });
                // Read after the last run, outside the timing. The count stays 0 when the view or
                // its model is not found.
                if (auto *view = faceLog->findChild<QTableView *>("logsView"); view && view->model())
                    rows = view->model()->rowCount();
                add(QStringLiteral("filter visits: last %1 day%2 (%3 visits)")
                        .arg(days)
                        .arg(days == 1 ? "" : "s")
                        .arg(rows),
                    ms, kGoalMs, QStringLiteral("face-log-filter-%1d").arg(days));
            }
        }
        // Closed before the detection log is measured, so that its repaints and events do not fall
        // into those figures.
        closeDialog(faceLog);
    }

    YoloLogDialog *detectionLog = nullptr;
    // The same pattern as for the face log: the old dialog is closed untimed, and the last one
    // stays open for the filters.
    const Timings detectionOpenMs = repeat([&] { closeDialog(detectionLog); },
                                           [&] {
                                               window.showYoloLogDialog();
                                               detectionLog = waitForChild<YoloLogDialog>(window);
                                               showResult(detectionLog);
                                           });
    add("open the detection log (last day)", detectionOpenMs, kGoalMs, "detection-log-open");
    if (detectionLog) {
        auto *objects = detectionLog->findChild<QLineEdit *>("objectNameEdit");
        auto *search = detectionLog->findChild<QPushButton *>("searchButton");
        auto *from = detectionLog->findChild<QDateTimeEdit *>("fromDateTimeEdit");
        auto *to = detectionLog->findChild<QDateTimeEdit *>("toDateTimeEdit");
        if (objects && search && from && to) {
            // Half of the seeded events hold this word: x % 4 gives "car" for 1 and "person,car"
            // for 2.
            objects->setText("car");
            for (const int days : {1, 30, 365}) {
                // The 30-day row has the plain key detection-log-filter; the others carry their
                // days, as in detection-log-filter-365d. Figures are found by these keys, so
                // changing one breaks the comparison with earlier results.
                add(QStringLiteral("filter detections: \"car\", last %1 day%2").arg(days).arg(days == 1 ? "" : "s"),
                    repeat(
                        [&] {
                            // Read anew for each run, so the range always ends at the present. The
                            // filter is then timed through the button, as a user would start it.
                            const QDateTime now = QDateTime::currentDateTime();
                            from->setDateTime(now.addDays(-days));
                            to->setDateTime(now);
                        },
                        [&] {
                            search->click();
                            showResult(detectionLog);
                        }),
                    kGoalMs,
                    days == 30 ? QStringLiteral("detection-log-filter")
                               : QStringLiteral("detection-log-filter-%1d").arg(days));
            }
        }
        closeDialog(detectionLog);
    }

    // Starts in the middle of the seeded faces and takes a new one per run: with 1000 faces, 500
    // to 504. The number is drawn in the untimed preparation.
    int nextFace = options.storeFaces / 2;
    int visitFace = 0;
    add("entrance write (a new visit)", repeat([&] { visitFace = nextFace++; }, [&] { window.logEntrance(visitFace); }),
        kGoalMs, "entrance");
    // Set back so that the exits meet the same five faces whose entrances were just written. The
    // exit row therefore has to come after the entrance row.
    nextFace = options.storeFaces / 2;
    add("exit write (closing it)", repeat([&] { visitFace = nextFace++; }, [&] { window.logExit(visitFace); }), kGoalMs,
        "exit");
    {
        // Uses the default connection, not the seeding one, which is already removed. The block
        // ends the query's life before the window is closed.
        QSqlQuery query(QSqlDatabase::database());
        int n = 0;
        add("detection event write",
            repeat(nullptr,
                   [&] {
                       // Preparing is inside the timed part, so a sample covers the whole write
                       // and not just its execution. The time column is left out and falls to the
                       // table's default.
                       query.prepare("INSERT INTO yolodets (object_names, captured_image) VALUES (?, ?)");
                       query.addBindValue(QStringLiteral("person"));
                       // The number makes each path different; no image file is written, so the
                       // figure is the database's share alone.
                       query.addBindValue(QStringLiteral("%1/det_new_%2.jpg").arg(images).arg(n++));
                       query.exec();
                   }),
            kGoalMs, "detection-write");
    }
    report.table(table);
    window.close();
    QApplication::processEvents();
}

} // namespace velmora::bench
