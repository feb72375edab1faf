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

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <random>

#include "bench/benchcommon.h"
#include "bench/benchprobe.h"
#include "detection/yologdialog.h"
#include "faces/analysisdatabase.h"
#include "faces/dialog/databasemanagerdialog.h"
#include "settings/configstore.h"

namespace velmora::bench {

namespace {

constexpr double kGoalMs = 200.0;
constexpr qint64 kYearsSeconds = 5LL * 365 * 86400;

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
    const QString connection = QStringLiteral("bench-seed");
    bool ok = true;
    {
        QString error;
        if (!velmora::openAnalysisDatabase(path, connection, &error)) {
            std::fprintf(stderr, "seed: %s\n", qPrintable(error));
            return false;
        }
        QSqlDatabase db = QSqlDatabase::database(connection);
        QSqlQuery query(db);

        cv::Mat face = cv::imread(sharedMedia("astronaut.png").toStdString());
        if (!face.empty()) {
            cv::resize(face(cv::Rect(161, 49, 128, 128)), face, cv::Size(112, 112));
            cv::imwrite((imageFolder + "/template.jpg").toStdString(), face);
        }

        db.transaction();
        query.prepare("INSERT INTO faces (name, first_seen, representative_image) VALUES (?, ?, ?)");
        QSqlQuery embedding(db);
        embedding.prepare("INSERT INTO embeddings (face_id, embedding) VALUES (?, ?)");
        std::mt19937 rng(11);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        const QDateTime start = QDateTime::currentDateTime().addSecs(-kYearsSeconds);
        for (int i = 1; i <= options.storeFaces; ++i) {
            // Most faces stay unnamed; the named ones come in groups of a few.
            const QString name = i % 3 == 0 ? QStringLiteral("Unnamed") : QStringLiteral("Person %1").arg(i / 4);
            const QString image = QStringLiteral("%1/face_%2.jpg").arg(imageFolder).arg(i);
            QFile::copy(imageFolder + "/template.jpg", image);
            query.addBindValue(name);
            query.addBindValue(start.addSecs(qint64(i) * (kYearsSeconds / options.storeFaces))
                                   .toString("yyyy-MM-dd HH:mm:ss"));
            query.addBindValue(image);
            ok = ok && query.exec();
            cv::Mat vector(1, 128, CV_32F);
            for (int k = 0; k < 128; ++k)
                vector.at<float>(0, k) = normal(rng);
            embedding.addBindValue(query.lastInsertId().toInt());
            embedding.addBindValue(velmora::embeddingToBlob(vector));
            ok = ok && embedding.exec();
        }
        // Visits: entrance times stored as local text, one per spread step, exits minutes later.
        ok = ok && exec(query, QStringLiteral(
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
        ok = ok && exec(query, QStringLiteral(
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
        ok = db.commit() && ok;
        exec(query, "PRAGMA wal_checkpoint(TRUNCATE)");
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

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

} // namespace

void runStoreBench(const Options &options, Report &report)
{
    std::fprintf(stderr, "store: seeding %d faces, %d visits, %d detections ...\n", options.storeFaces,
                 options.storeVisits, options.storeDetections);
    const QString images = scratchDir("store-images");
    {
        const auto settings = velmora::openSettings();
        settings->clear();
        settings->setValue("Save/ImageFolder", images);
    }
    const QString path = velmora::configDirectory() + "/faces.db";
    for (const QString suffix : {"", "-wal", "-shm"})
        QFile::remove(path + suffix);
    double t0 = nowMs();
    const bool seeded = seed(path, options, images);
    const double seedMs = nowMs() - t0;

    report.heading("Stores at scale");
    report.paragraph(QStringLiteral("faces.db seeded with %1 faces (each with an image and a feature vector), "
                                    "%2 visits and %3 detection events over five years (%4 s to seed%5). Times "
                                    "in ms, through the program's own window, dialogs and statements.")
                         .arg(options.storeFaces)
                         .arg(options.storeVisits)
                         .arg(options.storeDetections)
                         .arg(fmt(seedMs / 1000.0, 1))
                         .arg(seeded ? "" : ", **seeding failed**"));

    Table table({"operation", "ms", "goal", "held"});
    const auto add = [&](const QString &what, double ms, double goal, const QString &key) {
        table.add({what, fmt(ms, 1), goal > 0 ? "< " + fmt(goal, 0) + " ms" : "–",
                   goal > 0 ? (ms < goal ? "yes" : "**no**") : "–"});
        report.figure("store_ms/" + key, ms);
    };

    MainWindow window;
    window.show();
    QApplication::processEvents();

    t0 = nowMs();
    const FaceGallery gallery = window.loadKnownFaces();
    add(QStringLiteral("load the gallery (%1 vectors)").arg(gallery.vectorCount()), nowMs() - t0, 1000.0,
        "gallery-load");

    t0 = nowMs();
    window.showFaceLogDialog();
    DatabaseManagerDialog *faceLog = waitForChild<DatabaseManagerDialog>(window);
    add("open the face log (tree and last week's visits)", nowMs() - t0, kGoalMs, "face-log-open");
    if (faceLog) {
        t0 = nowMs();
        faceLog->loadFaces();
        add(QStringLiteral("face tree of %1 known faces").arg(options.storeFaces), nowMs() - t0, 1000.0,
            "face-tree");

        t0 = nowMs();
        faceLog->loadLogs();
        add("reload last week's visits", nowMs() - t0, kGoalMs, "face-log-visits");

        auto *from = faceLog->findChild<QDateTimeEdit *>("dateTimeEditFrom");
        auto *name = faceLog->findChild<QLineEdit *>("logFilterEdit");
        if (name) {
            name->setText("Person 12");
            t0 = nowMs();
            faceLog->filterLogs();
            add("filter visits by name (last week)", nowMs() - t0, kGoalMs, "face-log-filter-name");
            name->clear();
        }
        if (from) {
            t0 = nowMs();
            from->setDateTime(QDateTime::currentDateTime().addDays(-30)); // runs the filter
            add("filter visits: last 30 days", nowMs() - t0, kGoalMs, "face-log-filter-month");
        }
        faceLog->close();
        QApplication::processEvents();
    }

    t0 = nowMs();
    window.showYoloLogDialog();
    YoloLogDialog *detectionLog = waitForChild<YoloLogDialog>(window);
    add("open the detection log (last day)", nowMs() - t0, kGoalMs, "detection-log-open");
    if (detectionLog) {
        auto *objects = detectionLog->findChild<QLineEdit *>("objectNameEdit");
        auto *search = detectionLog->findChild<QPushButton *>("searchButton");
        auto *from = detectionLog->findChild<QDateTimeEdit *>("fromDateTimeEdit");
        if (objects && search && from) {
            objects->setText("car");
            from->setDateTime(QDateTime::currentDateTime().addDays(-30));
            t0 = nowMs();
            search->click();
            QApplication::processEvents();
            add("filter detections: \"car\", last 30 days", nowMs() - t0, kGoalMs, "detection-log-filter");
        }
        detectionLog->close();
        QApplication::processEvents();
    }

    const int faceId = options.storeFaces / 2;
    t0 = nowMs();
    window.logEntrance(faceId);
    add("entrance write (a new visit)", nowMs() - t0, kGoalMs, "entrance");
    t0 = nowMs();
    window.logExit(faceId);
    add("exit write (closing it)", nowMs() - t0, kGoalMs, "exit");
    {
        QSqlQuery query(QSqlDatabase::database());
        t0 = nowMs();
        query.prepare("INSERT INTO yolodets (object_names, captured_image) VALUES (?, ?)");
        query.addBindValue(QStringLiteral("person"));
        query.addBindValue(images + "/det_new.jpg");
        query.exec();
        add("detection event write", nowMs() - t0, kGoalMs, "detection-write");
    }
    report.table(table);
    window.close();
    QApplication::processEvents();
}

} // namespace velmora::bench
