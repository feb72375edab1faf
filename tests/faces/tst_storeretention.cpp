// Removing old visits and detections on a real faces.db, with real files in the
// detection folders and beside them; the passes run on the retention thread.
#include <QtTest>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "faces/analysisdatabase.h"
#include "faces/storeretention.h"
#include "faces/storewriter.h"
#include "latenessprobe.h"
#include "testenv.h"
#include "storefixture.h"

#include <algorithm>

using velmora::StoreRetention;
using velmora::StoreWriter;

namespace {
// Runs retention passes against a seeded SQLite store and compares the rows, visits and files left
// over with full lists of what was there. Before each test init() empties the store, sets the
// folder paths and calls seed(), so seed(), allDetections(), allFiles() and allVisits must be
// changed together. A test then calls configure() for folders, clock and limit, and usually
// runPass(), which asks for a pass and waits for its signal. Ages count back from one fixed
// moment, never from the real clock. Log messages from both threads are gathered in one list under
// a mutex.
const char kFormat[] = "yyyy-MM-dd HH:mm:ss";

// Messages since the last init(), read by the tests for the summary line and for Qt's connection
// warning.
QStringList logged;
QMutex loggedMutex; // the retention thread logs too
QtMessageHandler previousHandler = nullptr;
void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        // The lock ends with this inner block, before the earlier handler is called. QMutex is not
        // recursive, so a handler that logged something itself would otherwise block here for
        // good.
        QMutexLocker lock(&loggedMutex);
        logged.append(message);
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

using velmora::test::StoreLocker;

// Makes missing parent folders and writes one byte. A failing QVERIFY2 in a helper marks the test
// as failed but returns only from the helper.
void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write("x");
}

// A file whose modification time is `time`, as a clip finished then would have.
void touchAt(const QString &path, const QDateTime &time)
{
    // The time is set after touch() has closed the file, because writing would move it to the
    // present. ReadWrite opens without emptying the file, and setFileTime() needs it open.
    touch(path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// One pass on the retention thread, waited for.
StoreRetention::Result runPass(StoreRetention &retention)
{
    // The spy must exist before the request, so that a pass finishing at once is still seen. In
    // that case wait() is skipped: it waits for a further signal and would use up the whole
    // minute.
    QSignalSpy finished(&retention, &StoreRetention::passFinished);
    retention.requestPass();
    if (finished.isEmpty())
        finished.wait(60000);
    // Without a finished pass a Failed result is made up here, so the caller's comparison fails
    // instead of reading the result of some earlier pass.
    return finished.isEmpty() ? StoreRetention::Result{StoreRetention::Result::Outcome::Failed, 0, 0, 0, 0,
                                                       QStringLiteral("no pass finished")}
                              : retention.lastResult();
}

// First column of a query on the default connection, sorted because the statements give no order.
// An SQL error comes back as a value, so it shows up in the failed comparison.
QStringList column(const QString &sql)
{
    QStringList values;
    QSqlQuery query;
    if (!query.exec(sql))
        return {QStringLiteral("error: ") + query.lastError().text()};
    while (query.next())
        values << query.value(0).toString();
    values.sort();
    return values;
}
} // namespace

class TestStoreRetention : public QObject
{
    Q_OBJECT

private:
    // Paths are set anew by init() before each test and each data row. Data functions run before
    // init(), so they can use only paths relative to base.
    QString path;
    QString base;
    QString images;
    QString videos;
    QString outside;
    QString faceFolder;
    // The moment every pass counts back from, local time.
    const QDateTime now{QDate(2026, 6, 15), QTime(12, 0, 0)};

    QString file(const QString &name) const { return base + QLatin1Char('/') + name; }

    // A detection row as the reaction writes it, its time in UTC like CURRENT_TIMESTAMP.
    void addDetection(const QString &label, qint64 ageSeconds, const QString &image, const QString &clip = QString())
    {
        QSqlQuery query;
        query.prepare("INSERT INTO yolodets (object_names, detection_time, captured_image, clip_path) "
                      "VALUES (?, ?, ?, ?)");
        query.addBindValue(label);
        // toUTC() comes first because the format carries no zone. A local time written here would
        // be off by the zone's offset, which matters for the rows one second apart around 30 days.
        query.addBindValue(now.toUTC().addSecs(-ageSeconds).toString(kFormat));
        query.addBindValue(image);
        // A row without a clip gets NULL in clip_path.
        query.addBindValue(clip.isEmpty() ? QVariant() : QVariant(clip));
        QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
    }

    // The clip name the recorder gives a clip opened `ageSeconds` before now.
    QString clipName(qint64 ageSeconds, const QString &suffix = QStringLiteral(".mp4")) const
    {
        // Local time, unlike the detection rows. An age of 40 days gives
        // Detection_20260506_120000.mp4, counted back from noon on 15 June 2026. The suffix also
        // carries the counter of a further clip, such as _1.mp4.
        return QStringLiteral("Detection_") + now.addSecs(-ageSeconds).toString("yyyyMMdd_HHmmss") + suffix;
    }

    // Shared setup that starts no thread work by itself in these tests; they go on with
    // requestPass(), start() or runPass().
    void configure(StoreRetention &retention, int keepDays) const
    {
        retention.setFolders({images, videos});
        retention.setClipFolder(videos);
        // The clock captures a copy of the moment, not this object, so calling it from the
        // retention thread touches nothing that belongs to the test.
        const QDateTime at = now;
        retention.setClock([at] { return at; });
        retention.setKeepDays(keepDays);
    }

    // A visit in local time; a negative exit age leaves it open.
    int addVisit(int faceId, qint64 entranceAgeSeconds, qint64 exitAgeSeconds)
    {
        QSqlQuery query;
        query.prepare("INSERT INTO logs (face_id, entrance_time, exit_time, happy_count) VALUES (?, ?, ?, 3)");
        query.addBindValue(faceId);
        query.addBindValue(now.addSecs(-entranceAgeSeconds).toString(kFormat));
        // NULL marks a visit still open. Such a visit has no end to measure an age from, however
        // long ago it began.
        query.addBindValue(exitAgeSeconds < 0 ? QVariant() : QVariant(now.addSecs(-exitAgeSeconds).toString(kFormat)));
        query.exec();
        return query.lastInsertId().toInt();
    }

    // Adds a face, one embedding and the image file, and returns the face's id. The 2020
    // first_seen lies far past the 30-day limit, so a pass that judged faces by age would be
    // caught.
    int addFace(const QString &name, const QString &image)
    {
        QSqlQuery query;
        query.prepare(
            "INSERT INTO faces (name, first_seen, representative_image) VALUES (?, '2020-01-01 00:00:00', ?)");
        query.addBindValue(name);
        query.addBindValue(image);
        query.exec();
        const int id = query.lastInsertId().toInt();
        query.prepare("INSERT INTO embeddings (face_id, embedding) VALUES (?, ?)");
        query.addBindValue(id);
        query.addBindValue(QByteArray(512, '\1'));
        query.exec();
        touch(image);
        return id;
    }

    // Label to row id in logs, filled by seed(). The table has no text to tell visits apart by, so
    // visitsLeft() translates back through this.
    QHash<QString, int> visits;

    // Rows on both sides of 30 days and of 1 day, and files that no removed row may take along.
    void seed()
    {
        constexpr qint64 day = 24 * 60 * 60;
        const int anna = addFace("Anna", faceFolder + "/face_anna.jpg");
        // A face image in the detection image folder (both folders set to one place).
        const int ben = addFace("Ben", images + "/face_ben.jpg");

        // The limit itself is kept: at 30 days the row one second older goes and the row of
        // exactly 30 days stays. With a limit of 1 day that one goes too.
        addDetection("old", 40 * day, images + "/old.jpg");
        addDetection("just over", 30 * day + 1, images + "/sub/over.jpg");
        addDetection("exactly 30 days", 30 * day, images + "/edge.jpg");
        addDetection("new", 2 * 60 * 60, images + "/new.jpg");
        // The row goes for its age, but its file lies outside both folders and has to stay.
        addDetection("outside", 40 * day, outside + "/old.jpg");
        addDetection("in the video folder", 40 * day, videos + "/named.mp4");
        // Two rows name one file. The old row goes, and the recent one keeps the file on disk.
        addDetection("shared old", 40 * day, images + "/shared.jpg");
        addDetection("shared new", 60 * 60, images + "/shared.jpg");
        // This row is old and its file is in the image folder, yet Ben's face names the same file,
        // so only the row may go.
        addDetection("names a face image", 40 * day, images + "/face_ben.jpg");
        addDetection("no image", 40 * day, QString());
        // stray.jpg is named by no row and must survive: images are removed through rows, not by
        // searching the folder.
        for (const QString &name : {"old.jpg", "sub/over.jpg", "edge.jpg", "new.jpg", "shared.jpg", "stray.jpg"})
            touch(images + "/" + name);
        touch(outside + "/old.jpg");
        touch(videos + "/named.mp4");

        // One file, several spellings: a remaining row or face keeps it whichever it uses.
        addDetection("climbs through sub", 40 * day, images + "/sub/../in5.jpg");
        addDetection("recent in5", 60 * 60, images + "/in5.jpg");
        touch(images + "/in5.jpg");
        addFace("Cleo", images + "/face7.jpg");
        addDetection("double slash to a face image", 40 * day, images + "//face7.jpg");
        touch(images + "/target.jpg");
        // QFile::link() makes the second path a link to the first. The row below names the link
        // outside the folders, so neither the link nor target.jpg may go, though the link leads
        // inside.
        QVERIFY(QFile::link(images + "/target.jpg", outside + "/link-in.jpg"));
        addDetection("link from outside", 40 * day, outside + "/link-in.jpg");
        touch(images + "/aliased.jpg");
        // The reverse case: the old row names the real file, and an hour-old row names a link to
        // it. Comparing paths as text would miss that both mean one file and would delete what the
        // recent row still shows.
        QVERIFY(QFile::link(images + "/aliased.jpg", outside + "/alias.jpg"));
        addDetection("names a linked file", 40 * day, images + "/aliased.jpg");
        addDetection("names the link", 60 * 60, outside + "/alias.jpg");
        touch(images + "/rel.jpg");
        addDetection("absolute spelling", 40 * day, images + "/rel.jpg");
        // Relative to the directory the test runs in, so it matches the absolute spelling only
        // once both are resolved.
        addDetection("relative spelling", 60 * 60, QDir::current().relativeFilePath(images + "/rel.jpg"));

        // Clips named by the rows their triggers wrote, going with the last of them; one
        // in a folder below the clip folder, which only its rows lead to.
        const QString clipA = videos + "/earlier/" + clipName(40 * day);
        touchAt(clipA, now.addDays(-40));
        addDetection("clip A first", 40 * day, images + "/a1.jpg", clipA);
        addDetection("clip A second", 40 * day - 5, images + "/a2.jpg", clipA);
        touch(images + "/a1.jpg");
        touch(images + "/a2.jpg");
        // By its name this clip is 41 days old, but a row from an hour ago still names it. The
        // rows decide, and the clip stays.
        const QString clipB = videos + "/" + clipName(41 * day, "_1.mp4");
        touchAt(clipB, now.addDays(-41));
        addDetection("clip B old", 41 * day, QString(), clipB);
        addDetection("clip B new", 60 * 60, QString(), clipB);
        // Clips made before rows named them go by the time in their name.
        touchAt(videos + "/Detection_20200101_000000.mp4", QDateTime(QDate(2020, 1, 1), QTime(0, 5)));
        touchAt(videos + "/" + clipName(40 * day, "_1.avi"), now.addDays(-40));
        // Kept at 30 days and removed at 1 day, which shows that the limit also applies to clips
        // judged by name.
        touchAt(videos + "/" + clipName(10 * day), now.addDays(-10));
        // The name alone would put this clip past 30 days. Its modification time is a minute ago,
        // so it must stay even with a limit of 1 day.
        touchAt(videos + "/" + clipName(35 * day, "_2.mp4"), now.addSecs(-60)); // written until a minute ago
        touchAt(images + "/" + clipName(40 * day), now.addDays(-40));           // not the clip folder
        touchAt(videos + "/notes_20200101_000000.txt", now.addDays(-40));

        visits.clear();
        visits["ended 40 days ago"] = addVisit(anna, 41 * day, 40 * day);
        // Began 31 days ago and ended 29 days ago. It stays at a limit of 30 days, because the end
        // of a visit counts and not its start.
        visits["ended 29 days ago"] = addVisit(ben, 31 * day, 29 * day);
        visits["open since 60 days"] = addVisit(ben, 60 * day, -1);
        visits["ended an hour ago"] = addVisit(anna, 2 * 60 * 60, 60 * 60);
    }

    QStringList visitsLeft() const
    {
        QStringList left;
        const QStringList ids = column("SELECT id FROM logs");
        // QHash has no fixed order, so the labels are sorted before they are compared.
        for (auto it = visits.cbegin(); it != visits.cend(); ++it)
            if (ids.contains(QString::number(it.value())))
                left << it.key();
        left.sort();
        return left;
    }

    QStringList filesLeft() const
    {
        QStringList left;
        // The filter lets links to files through as well, so the two links in the outside folder
        // are listed and a wrongly removed one would be noticed.
        QDirIterator it(base, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            left << QDir(base).relativeFilePath(it.next());
        left.sort();
        return left;
    }

    // Takes its own copy to sort, so it can be handed a list written in place. Both sides of the
    // comparisons are sorted, which makes them independent of row and directory order.
    static QStringList sorted(QStringList list)
    {
        list.sort();
        return list;
    }

    QStringList allDetections() const
    {
        return sorted({"old",
                       "just over",
                       "exactly 30 days",
                       "new",
                       "outside",
                       "in the video folder",
                       "shared old",
                       "shared new",
                       "names a face image",
                       "no image",
                       "climbs through sub",
                       "recent in5",
                       "double slash to a face image",
                       "link from outside",
                       "names a linked file",
                       "names the link",
                       "absolute spelling",
                       "relative spelling",
                       "clip A first",
                       "clip A second",
                       "clip B old",
                       "clip B new"});
    }
    QStringList allFiles() const
    {
        constexpr qint64 day = 24 * 60 * 60;
        return sorted({"images/old.jpg",
                       "images/sub/over.jpg",
                       "images/edge.jpg",
                       "images/new.jpg",
                       "images/shared.jpg",
                       "images/stray.jpg",
                       "images/face_ben.jpg",
                       "outside/old.jpg",
                       "videos/named.mp4",
                       "videos/Detection_20200101_000000.mp4",
                       "faces/face_anna.jpg",
                       "images/in5.jpg",
                       "images/face7.jpg",
                       "images/target.jpg",
                       "outside/link-in.jpg",
                       "images/aliased.jpg",
                       "outside/alias.jpg",
                       "images/rel.jpg",
                       "images/a1.jpg",
                       "images/a2.jpg",
                       "videos/earlier/" + clipName(40 * day),
                       "videos/" + clipName(41 * day, "_1.mp4"),
                       "videos/" + clipName(40 * day, "_1.avi"),
                       "videos/" + clipName(10 * day),
                       "videos/" + clipName(35 * day, "_2.mp4"),
                       "images/" + clipName(40 * day),
                       "videos/notes_20200101_000000.txt"});
    }
    // Initialized with the object and the same for all tests; the labels must match the keys that
    // seed() puts into visits.
    const QStringList allVisits =
        sorted({"ended 40 days ago", "ended 29 days ago", "open since 60 days", "ended an hour ago"});

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        // The store has a folder apart from the detection files, so filesLeft() never lists the
        // database or the files SQLite keeps beside it.
        path = velmora::test::makeScratchDir(QStringLiteral("retention")) + QStringLiteral("/faces.db");
        QString error;
        // Opened under the default connection's name, which the QSqlQuery objects here use when
        // they name no connection.
        QVERIFY2(velmora::test::openTestStore(path, QLatin1String(QSqlDatabase::defaultConnection), false, &error),
                 qPrintable(error));
        // Installed only after the store is open. The earlier handler is kept, both for passing
        // messages on and for putting it back at the end.
        previousHandler = qInstallMessageHandler(collect);
    }

    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void init()
    {
        // init() runs before each data row too, so a row never sees what the pass of the row
        // before it removed.
        QVERIFY(velmora::test::emptyTestStore());
        base = velmora::test::makeScratchDir(QStringLiteral("retention-files"));
        images = file("images");
        videos = file("videos");
        outside = file("outside");
        faceFolder = file("faces");
        for (const QString &folder : {images, videos, outside, faceFolder})
            QVERIFY(QDir().mkpath(folder));
        logged.clear();
        seed();
    }

    void removesOnlyWhatIsPastTheLimit_data()
    {
        constexpr qint64 day = 24 * 60 * 60;
        QTest::addColumn<int>("keepDays");
        QTest::addColumn<QStringList>("removedDetections");
        QTest::addColumn<QStringList>("removedVisits");
        QTest::addColumn<QStringList>("removedFiles");

        // 0 means no limit at all, not "older than now": nothing goes and the outcome is Off.
        QTest::newRow("0 keeps everything") << 0 << QStringList() << QStringList() << QStringList();
        const QStringList pastThirty{"old",
                                     "just over",
                                     "outside",
                                     "in the video folder",
                                     "shared old",
                                     "names a face image",
                                     "no image",
                                     "climbs through sub",
                                     "double slash to a face image",
                                     "link from outside",
                                     "names a linked file",
                                     "absolute spelling",
                                     "clip A first",
                                     "clip A second",
                                     "clip B old"};
        // Eight files for fifteen rows: the other old rows name no file, share one that is still
        // needed or point outside the folders. The last two files here have no row and go by their
        // names.
        const QStringList filesPastThirty{"images/old.jpg",
                                          "images/sub/over.jpg",
                                          "videos/named.mp4",
                                          "images/a1.jpg",
                                          "images/a2.jpg",
                                          "videos/earlier/" + clipName(40 * day),
                                          "videos/Detection_20200101_000000.mp4",
                                          "videos/" + clipName(40 * day, "_1.avi")};
        QTest::newRow("30 days") << 30 << pastThirty << QStringList{"ended 40 days ago"} << filesPastThirty;
        // Adds what lies between 1 and 30 days: one row, one visit and two files. The 35-day clip
        // is not among them, because it was written a minute ago.
        QTest::newRow("1 day") << 1 << (QStringList(pastThirty) << "exactly 30 days")
                               << QStringList{"ended 40 days ago", "ended 29 days ago"}
                               << (QStringList(filesPastThirty) << "images/edge.jpg"
                                                                << "videos/" + clipName(10 * day));
        // 3650 days reach back to 2016, before the oldest entry from 2020. The pass runs to its
        // end and finds nothing, unlike the row with 0.
        QTest::newRow("ten years") << 3650 << QStringList() << QStringList() << QStringList();
    }

    void removesOnlyWhatIsPastTheLimit()
    {
        QFETCH(int, keepDays);
        QFETCH(QStringList, removedDetections);
        QFETCH(QStringList, removedVisits);
        QFETCH(QStringList, removedFiles);

        StoreRetention retention;
        configure(retention, keepDays);
        QSignalSpy visitSignal(&retention, &StoreRetention::visitsRemoved);
        QSignalSpy detectionSignal(&retention, &StoreRetention::detectionsRemoved);
        const StoreRetention::Result result = runPass(retention);

        // Expected leftovers are the full list minus the removed ones. removeOne() fails on a
        // label that was never seeded, so a misspelt expectation is reported as such.
        QStringList detections = allDetections();
        for (const QString &gone : removedDetections)
            QVERIFY2(detections.removeOne(gone), qPrintable(gone));
        QStringList visitList = allVisits;
        for (const QString &gone : removedVisits)
            visitList.removeOne(gone);
        QStringList files = allFiles();
        for (const QString &gone : removedFiles)
            QVERIFY2(files.removeOne(gone), qPrintable(gone));
        QCOMPARE(column("SELECT object_names FROM yolodets"), detections);
        QCOMPARE(visitsLeft(), visitList);
        QCOMPARE(filesLeft(), files);

        // Faces and their embeddings are never touched.
        QCOMPARE(column("SELECT name FROM faces"), (QStringList{"Anna", "Ben", "Cleo"}));
        QCOMPARE(column("SELECT COUNT(*) FROM embeddings"), QStringList{"3"});

        QCOMPARE(result.outcome,
                 keepDays == 0 ? StoreRetention::Result::Outcome::Off : StoreRetention::Result::Outcome::Done);
        QCOMPARE(result.detections, int(removedDetections.size()));
        QCOMPARE(result.visits, int(removedVisits.size()));
        QCOMPARE(result.files, int(removedFiles.size()));
        // One signal for the whole pass, however many rows went, and none when nothing of that
        // kind was removed.
        QCOMPARE(visitSignal.count(), removedVisits.isEmpty() ? 0 : 1);
        QCOMPARE(detectionSignal.count(), removedDetections.isEmpty() ? 0 : 1);
        // Declared after retention, so it is unlocked before retention is destroyed. In the other
        // order, ending a thread that still wants to log could wait for this mutex forever.
        QMutexLocker lock(&loggedMutex);
        if (keepDays > 0) {
            // The summary is also expected when nothing was removed. For 30 days it reads: Removed
            // 1 visits and 15 detection rows older than 30 days, and 8 detection files.
            const QString line = QStringLiteral("Removed %1 visits and %2 detection rows older than %3 days, and %4 "
                                                "detection files")
                                     .arg(removedVisits.size())
                                     .arg(removedDetections.size())
                                     .arg(keepDays)
                                     .arg(removedFiles.size());
            QVERIFY2(logged.contains(line), qPrintable(logged.join('\n')));
        } else {
            QVERIFY(logged.isEmpty());
        }
    }

    // A store another program holds locked loses nothing: neither rows nor files go
    // until the lock is gone, and then all of them do.
    void lockedStoreLosesNothing()
    {
        StoreRetention retention;
        configure(retention, 30);
        {
            // The lock lasts for this block. Reading goes on under it, which is how the rows can
            // be checked before it is released.
            StoreLocker locker(path);
            QVERIFY(locker.locked());
            const StoreRetention::Result result = runPass(retention);
            QCOMPARE(result.outcome, StoreRetention::Result::Outcome::Postponed);
            // The sum is enough, since none of the counts can be negative.
            QCOMPARE(result.detections + result.visits + result.files, 0);
            QCOMPARE(column("SELECT object_names FROM yolodets"), allDetections());
            QCOMPARE(visitsLeft(), allVisits);
            QCOMPARE(filesLeft(), allFiles());
        }
        const StoreRetention::Result later = runPass(retention);
        QCOMPARE(later.outcome, StoreRetention::Result::Outcome::Done);
        // The same numbers as the 30-day row above, so the postponed pass left nothing half done.
        QCOMPARE(later.detections, 15);
        QCOMPARE(later.visits, 1);
        QCOMPARE(later.files, 8);
    }

    // While the writer is holding rows back for a busy store, old rows wait as well.
    void waitsBehindRowsTheWriterKeeps()
    {
        // Declared before the retention that is given its address, so it is destroyed after it.
        StoreWriter writer;
        {
            StoreLocker locker(path);
            QVERIFY(locker.locked());
            // Written while the store is locked, so the row stays with the writer. The lock ends
            // with the block, but the row is still held, and that alone must postpone the first
            // pass.
            QCOMPARE(writer.write(velmora::StoreWrite::detection("person", images + "/kept.jpg")).outcome,
                     StoreWriter::Outcome::Kept);
        }
        StoreRetention retention(&writer);
        configure(retention, 30);
        QCOMPARE(runPass(retention).outcome, StoreRetention::Result::Outcome::Postponed);
        // The full seeded number: no old row went, and the held row is not in the table yet.
        QCOMPARE(column("SELECT COUNT(*) FROM yolodets"), QStringList{QString::number(allDetections().size())});
        // Writes the held row now that the store is free. Once none is held, the next pass may
        // run.
        writer.retryKept();
        QCOMPARE(writer.keptCount(), 0);
        QCOMPARE(runPass(retention).outcome, StoreRetention::Result::Outcome::Done);
        QCOMPARE(column("SELECT object_names FROM yolodets WHERE object_names = 'person'"), QStringList{"person"});
    }

    // More rows than one transaction takes are all removed in one pass, on this thread too;
    // a file two of them name in two spellings goes with the second, batches later.
    void manyRowsInBatches()
    {
        constexpr qint64 day = 24 * 60 * 60;
        // One transaction for all inserts; otherwise SQLite would commit each row by itself, which
        // is far slower.
        QSqlDatabase::database().transaction();
        // At 95 days this is the oldest row, so it is in the first batch. Its partner at 31 days
        // comes after more than two batches of older rows, and until then the file must stay.
        addDetection(QStringLiteral("bulk"), 95 * day, images + "/twice.jpg");
        for (int i = 0; i < StoreRetention::kBatchRows * 2 + 5; ++i)
            addDetection(QStringLiteral("bulk"), 90 * day, QString());
        addDetection(QStringLiteral("bulk"), 31 * day, images + "/./twice.jpg");
        QSqlDatabase::database().commit();
        touch(images + "/twice.jpg");
        // The pass object is used directly here, without StoreRetention and its thread.
        // prepareStore() is called on the connection before run().
        velmora::RetentionPass pass;
        velmora::RetentionPass::prepareStore(QLatin1String(QSqlDatabase::defaultConnection));
        const velmora::RetentionResult result = pass.run({30, {images, videos}, videos}, now);
        QCOMPARE(result.outcome, StoreRetention::Result::Outcome::Done);
        // 2 * kBatchRows + 5 rows from the loop and the two that name twice.jpg make the 7; the 15
        // are the seeded rows past 30 days.
        QCOMPARE(result.detections, StoreRetention::kBatchRows * 2 + 7 + 15);
        QCOMPARE(column("SELECT COUNT(*) FROM yolodets WHERE object_names = 'bulk'"), QStringList{"0"});
        // The eight seeded files past 30 days and twice.jpg, counted once although two rows name
        // it.
        QCOMPARE(result.files, 9);
        QVERIFY(!QFileInfo::exists(images + "/twice.jpg"));
    }

    // Starting removes at once; a limit changed later is applied when it is set, on the
    // clock the retention is given.
    void startAndChangedLimit()
    {
        StoreRetention retention;
        // With ten years the first pass removes nothing, so whatever is gone later was removed
        // under the changed limit.
        configure(retention, 3650);
        QVERIFY(!retention.started());
        QSignalSpy finished(&retention, &StoreRetention::passFinished);
        retention.start();
        QVERIFY(retention.started());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(column("SELECT COUNT(*) FROM yolodets"), QStringList{QString::number(allDetections().size())});
        // No pass is asked for here: setting the limit on a started retention must bring one by
        // itself. 35 days lies between the visits that ended 40 and 29 days ago.
        retention.setKeepDays(35);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 30000);
        QVERIFY(!visitsLeft().contains("ended 40 days ago"));
        QVERIFY(visitsLeft().contains("ended 29 days ago"));
        QVERIFY(visitsLeft().contains("open since 60 days"));
        // Back to keeping everything; the pass run by hand must leave the files as they are.
        retention.setKeepDays(0);
        const QStringList before = filesLeft();
        runPass(retention);
        QCOMPARE(filesLeft(), before);
    }

    // A pass asked for while one is under way follows it; none is lost, none runs twice at once.
    void passAskedForDuringAPassFollowsIt()
    {
        StoreRetention retention;
        configure(retention, 3650);
        QSignalSpy finished(&retention, &StoreRetention::passFinished);
        retention.start();
        // Checked straight after start(), without going back to the event loop, so both new limits
        // below arrive while the first pass counts as running.
        QVERIFY(retention.busy());
        retention.setKeepDays(30);
        retention.setKeepDays(1);
        // Two requests during one pass are joined into a single following pass, so 2 and not 3.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 30000);
        QVERIFY(!retention.busy());
        // Leaves time for a third pass to show itself before the count is compared again.
        QTest::qWait(50);
        QCOMPARE(finished.count(), 2);
        // Gone only with the limit of 1 day, so the following pass used the last value set and not
        // the 30 before it.
        QVERIFY(!visitsLeft().contains("ended 29 days ago"));
    }

    // The window goes on serving its events while a pass removes 20 000 visits and
    // 20 000 detections (a few thousand with images): the pass runs beside it.
    void largePassDoesNotHoldTheGuiThread()
    {
        QSqlQuery query;
        // The seeded rows go so that the counts below are exact. The faces stay, since the visits
        // inserted next need a face id.
        QVERIFY(query.exec("DELETE FROM yolodets"));
        QVERIFY(query.exec("DELETE FROM logs"));
        constexpr int kRows = 20000;
        constexpr int kWithImage = 2000;
        QVERIFY2(
            query.exec(QStringLiteral(
                           "INSERT INTO logs (face_id, entrance_time, exit_time)"
                           " WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < %1)"
                           " SELECT (SELECT MIN(id) FROM faces), '2020-01-01 10:00:00', '2020-01-01 11:00:00' FROM n")
                           .arg(kRows)),
            qPrintable(query.lastError().text()));
        QVERIFY(
            query.exec(QStringLiteral("INSERT INTO yolodets (object_names, detection_time, captured_image)"
                                      " WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < %1)"
                                      " SELECT 'person', '2020-01-01 10:00:00',"
                                      " CASE WHEN x <= %2 THEN '%3/bulk_' || x || '.jpg' ELSE '' END FROM n")
                           .arg(kRows)
                           .arg(kWithImage)
                           .arg(images)));
        for (int i = 1; i <= kWithImage; ++i)
            touch(QStringLiteral("%1/bulk_%2.jpg").arg(images).arg(i));

        StoreRetention retention;
        configure(retention, 30);
        velmora::test::LatenessProbe probe;
        probe.start();
        // Lets the probe's timer get going. The reset after it drops what was measured so far, so
        // only the pass counts.
        QTest::qWait(30);
        probe.reset();
        const StoreRetention::Result result = runPass(retention);
        // Two more intervals, so that a delay right at the end of the pass is still measured by a
        // later tick.
        QTest::qWait(2 * velmora::test::LatenessProbe::kIntervalMs);
        const qint64 longestGapMs = probe.longestGapMs();
        probe.stop();
        QCOMPARE(result.outcome, StoreRetention::Result::Outcome::Done);
        QCOMPARE(result.visits, kRows);
        QCOMPARE(result.detections, kRows);
        // Seeded clips are still on disk though their rows were deleted above, and those past 30
        // days by name are removed as well. Taking the clips off leaves the 2000 images.
        QCOMPARE(result.files - result.clips, kWithImage);
        qInfo() << "longest GUI-thread gap during the pass:" << longestGapMs << "ms over" << probe.timeoutCount()
                << "timeouts";
        QVERIFY2(longestGapMs < 250, qPrintable(QString::number(longestGapMs)));
    }

    // Quitting during a pass waits for the transaction under way only: whole batches are
    // gone, the rest stays for the next start, and the connection closes cleanly.
    void quittingDuringAPassStopsAfterItsBatch()
    {
        QSqlQuery query;
        // With the seeded rows gone the table holds exactly 20000, which the division by the batch
        // size below relies on.
        QVERIFY(query.exec("DELETE FROM yolodets"));
        constexpr int kRows = 20000;
        QVERIFY(
            query.exec(QStringLiteral("INSERT INTO yolodets (object_names, detection_time)"
                                      " WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < %1)"
                                      " SELECT 'person', '2020-01-01 10:00:00' FROM n")
                           .arg(kRows)));
        {
            StoreRetention retention;
            configure(retention, 30);
            retention.requestPass();
            // Waits until the first rows are gone, so the block ends, and retention is destroyed,
            // with a pass under way.
            QTRY_VERIFY_WITH_TIMEOUT(column("SELECT COUNT(*) FROM yolodets").value(0).toInt() < kRows, 30000);
        }
        const int left = column("SELECT COUNT(*) FROM yolodets").value(0).toInt();
        QVERIFY2(left > 0, "the whole pass ran on after quitting");
        // A batch is removed whole or not at all. Because 20000 is itself a multiple of
        // kBatchRows, any remainder would mean a batch was cut in two.
        QCOMPARE(left % StoreRetention::kBatchRows, 0);
        QMutexLocker lock(&loggedMutex);
        // Qt logs "still in use" when a connection is removed while a handle or query on it is
        // alive, so its absence shows the thread let go of its own in time.
        QVERIFY2(logged.filter("still in use").isEmpty(), qPrintable(logged.join('\n')));
    }

    // Each batch takes its rows oldest first straight from an index, with no sort of
    // everything that is old: a batch costs the same however large the store.
    void batchesReadThroughIndexes_data()
    {
        QTest::addColumn<QString>("select");
        QTest::addColumn<QString>("index");
        // The statements are written out here, so a change to those the retention runs has to be
        // repeated in these rows for the check to keep its meaning.
        QTest::newRow("visits") << "SELECT id FROM logs WHERE exit_time IS NOT NULL AND exit_time < '2026-01-01'"
                                   " ORDER BY exit_time LIMIT 500"
                                << "idx_logs_exit_time";
        QTest::newRow("detections") << "SELECT id, captured_image, clip_path FROM yolodets WHERE detection_time <"
                                       " '2026-01-01' ORDER BY detection_time LIMIT 500"
                                    << "idx_yolodets_detection_time";
    }

    void batchesReadThroughIndexes()
    {
        QFETCH(QString, select);
        QFETCH(QString, index);
        StoreRetention retention;
        configure(retention, 30);
        // A complete pass comes first, so the plan is read from a store that a pass has already
        // worked on.
        QCOMPARE(runPass(retention).outcome, StoreRetention::Result::Outcome::Done);
        QSqlQuery query;
        QVERIFY2(query.exec("EXPLAIN QUERY PLAN " + select), qPrintable(query.lastError().text()));
        QStringList plan;
        // The fourth column of EXPLAIN QUERY PLAN holds the readable text of each step.
        while (query.next())
            plan << query.value(3).toString();
        QVERIFY2(plan.filter(index).size() == 1, qPrintable(plan.join(" | ")));
        // SQLite names a TEMP B-TREE in the plan when it has to sort for ORDER BY. That would mean
        // reading all old rows for each batch instead of stopping after 500.
        QVERIFY2(plan.filter("TEMP B-TREE").isEmpty(), qPrintable(plan.join(" | ")));
    }

    void insideFolders_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("inside");
        QTest::newRow("in the image folder") << "images/new.jpg" << true;
        QTest::newRow("in a subfolder") << "images/sub/over.jpg" << true;
        QTest::newRow("in the video folder") << "videos/named.mp4" << true;
        QTest::newRow("climbing out and back in") << "images/sub/../in5.jpg" << true;
        QTest::newRow("double slash") << "images//face7.jpg" << true;
        // Inside is decided by where the resolved path lies. The link counts as outside although
        // it leads in, and images2 must not pass merely because its name begins with images.
        QTest::newRow("same name outside") << "outside/old.jpg" << false;
        QTest::newRow("climbing out") << "images/../outside/old.jpg" << false;
        QTest::newRow("a link outside pointing in") << "outside/link-in.jpg" << false;
        QTest::newRow("a folder named like the image folder") << "images2/x.jpg" << false;
        // Only an existing file counts as inside; a missing one and a folder both give false.
        QTest::newRow("missing file") << "images/none.jpg" << false;
        QTest::newRow("a folder") << "images/sub" << false;
    }

    void insideFolders()
    {
        QFETCH(QString, relative);
        QFETCH(bool, inside);
        // seed() does not make this file. Without it the images2 row would be false for being
        // missing, and the folder name would go untested.
        touch(file("images2/x.jpg"));
        StoreRetention retention;
        // The folders are all this question needs: no limit, no clock and no started pass.
        retention.setFolders({images, videos});
        QCOMPARE(retention.insideFolders(file(relative)), inside);
    }

    void linkOutOfTheFolderIsNotFollowed()
    {
        // The link lies in the image folder but leads to a file outside, which seed() made, so the
        // answer does not come from a dangling link. Together with the row for a link pointing in,
        // this shows that both ends matter.
        QVERIFY(QFile::link(outside + "/old.jpg", images + "/link.jpg"));
        StoreRetention retention;
        retention.setFolders({images, videos});
        QVERIFY(!retention.insideFolders(images + "/link.jpg"));
    }
};

// The waits in these tests need an event loop on the main thread, and a core application gives one
// without a display.
QTEST_GUILESS_MAIN(TestStoreRetention)
#include "tst_storeretention.moc"
