// Deletions that can be taken back, on a real faces.db with real image files: the rows
// go at once and come back whole with their ids; the files go only when it is final.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <deque>

#include "faces/analysisdatabase.h"
#include "faces/facestorechange.h"
#include "faces/pendingdeletion.h"
#include "testenv.h"

using velmora::PendingDeletion;

namespace {

// Every row of `table` as text, in id order: compares whole rows, ids included.
QStringList dump(const QString &table)
{
    QStringList rows;
    QSqlQuery query;
    // A failed query becomes a single line with the driver's text, which then shows up in the
    // comparison's output.
    if (!query.exec(QStringLiteral("SELECT * FROM %1 ORDER BY id").arg(table)))
        return {QStringLiteral("error: ") + query.lastError().text()};
    while (query.next()) {
        QStringList cells;
        const QSqlRecord record = query.record();
        for (int i = 0; i < record.count(); ++i) {
            const QVariant value = record.value(i);
            // NULL is spelled out because toString() would make it look like an empty string, and
            // blobs become hex so that every byte counts, including those that are not text.
            cells << (value.isNull()                            ? QStringLiteral("NULL")
                      : value.typeId() == QMetaType::QByteArray ? QString::fromLatin1(value.toByteArray().toHex())
                                                                : value.toString());
        }
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

// Puts each table's name before its rows, so a difference can be placed and a row cannot pass for
// one of another table.
QStringList dumpAll()
{
    QStringList all;
    for (const char *table : {"faces", "embeddings", "logs", "yolodets"})
        all << QString::fromLatin1(table) << dump(QString::fromLatin1(table));
    return all;
}

// Returns the first column of the first row, or -1 when the query fails or gives no row, so an
// error is not mistaken for a count of 0.
int count(const QString &sql)
{
    QSqlQuery query;
    return query.exec(sql) && query.next() ? query.value(0).toInt() : -1;
}

} // namespace

// Each test starts from the same small database and four image files, which init() builds anew,
// then deletes through a PendingDeletion of its own. Results are read back with plain SQL and file
// checks instead of being taken from the object under test. Where the exact end of the undo time
// matters, the time comes from the clock member; timerEndsUndoTime uses real time instead.
class PendingDeletionTest : public QObject
{
    Q_OBJECT

private:
    QString folder;
    // Time in milliseconds for tests that pass it to setClock. The lambda reads the member through
    // this at each call, so raising it moves time on for an existing PendingDeletion.
    qint64 clock = 0;
    QString annaImage, bodoImage, detectionImage1, detectionImage2;

    // Writes a small file and returns its path; an existing file of that name is overwritten. The
    // QFile closes when it goes out of scope, so the file is complete when the caller gets the
    // path.
    QString makeFile(const QString &name)
    {
        const QString path = folder + QLatin1Char('/') + name;
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("jpeg");
        return path;
    }

    // Runs one statement with bound values. QVERIFY2 returns only from this helper: a failure
    // marks the test as failed, but the caller goes on with its next line.
    void exec(const QString &sql, const QVariantList &values = {})
    {
        QSqlQuery query;
        QSqlError error;
        QVERIFY2(velmora::execBound(query, sql, values, &error), qPrintable(error.text()));
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        folder = velmora::test::makeScratchDir(QStringLiteral("pending"));
        QString error;
        // Opened under the default connection name, because the QSqlQuery objects in these tests
        // are made without naming a connection.
        QVERIFY2(velmora::openAnalysisDatabase(folder + QStringLiteral("/faces.db"),
                                               QLatin1String(QSqlDatabase::defaultConnection), &error),
                 qPrintable(error));
    }

    void init()
    {
        QSqlQuery query;
        // Rows that refer to a face go before the faces themselves, so no visit or embedding
        // points at a missing face in between.
        for (const char *table : {"logs", "embeddings", "faces", "yolodets"})
            QVERIFY(query.exec(QStringLiteral("DELETE FROM %1").arg(table)));
        // The files are written again before each test, since an earlier one may have removed
        // them.
        annaImage = makeFile(QStringLiteral("face_7.jpg"));
        bodoImage = makeFile(QStringLiteral("face_9.jpg"));
        detectionImage1 = makeFile(QStringLiteral("det_1.jpg"));
        detectionImage2 = makeFile(QStringLiteral("det_2.jpg"));
        // Ids are set explicitly so that a restored row with a fresh id would show up as a
        // difference.
        exec(QStringLiteral("INSERT INTO faces (id, name, first_seen, representative_image) VALUES (7, 'Anna', "
                            "'2026-01-02 09:00:00', ?), (9, 'Bodo', '2026-01-02 09:30:00', ?)"),
             {annaImage, bodoImage});
        // Face 7 has two embeddings with different bytes, which lets a test see their order; face
        // 9 has one that must not be touched.
        exec(
            QStringLiteral("INSERT INTO embeddings (id, face_id, embedding) VALUES (21, 7, ?), (22, 7, ?), (23, 9, ?)"),
            {QByteArray(8, '\1'), QByteArray(8, '\2'), QByteArray(8, '\3')});
        // Visit 32 has no exit time, so the NULL has to be preserved as well. Visits 31 and 33
        // belong to face 7 and leave with it.
        exec(QStringLiteral("INSERT INTO logs (id, face_id, entrance_time, exit_time, happy_count) VALUES "
                            "(31, 7, '2026-01-02 10:00:00', '2026-01-02 10:02:01', 4), "
                            "(32, 9, '2026-01-02 11:00:00', NULL, 0), "
                            "(33, 7, '2026-01-03 10:00:00', '2026-01-03 10:01:00', 1)"));
        // Detection 43 names no image, which covers deleting a row that has no file.
        exec(QStringLiteral("INSERT INTO yolodets (id, object_names, detection_time, captured_image) VALUES "
                            "(41, 'person', '2026-01-02 10:00:00', ?), (42, 'car', '2026-01-02 10:01:00', ?), "
                            "(43, 'dog', '2026-01-02 10:02:00', NULL)"),
             {detectionImage1, detectionImage2});
        clock = 1000;
    }

    // Each kind of deletion takes its rows out at once and undo brings back the very
    // same rows, ids and all, with no file touched.
    void undoRestoresRowsAndIds_data()
    {
        // The remaining counts follow from init(): deleting face 7 leaves 1 of 2 faces and 1 of 3
        // visits, while all 3 detections stay.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("remainingFaces");
        QTest::addColumn<int>("remainingLogs");
        QTest::addColumn<int>("remainingDetections");
        QTest::newRow("face with its embeddings and visits") << int(PendingDeletion::Kind::Face) << 1 << 1 << 3;
        QTest::newRow("one visit") << int(PendingDeletion::Kind::Visit) << 2 << 2 << 3;
        QTest::newRow("two detections") << int(PendingDeletion::Kind::Detections) << 2 << 3 << 1;
    }
    void undoRestoresRowsAndIds()
    {
        QFETCH(int, kind);
        QFETCH(int, remainingFaces);
        QFETCH(int, remainingLogs);
        QFETCH(int, remainingDetections);
        // Taken before the deletion, so the comparison after undo covers every column of all four
        // tables.
        const QStringList before = dumpAll();

        PendingDeletion pending;
        pending.setClock([this] { return clock; });
        QString error;
        int id = 0;
        if (kind == int(PendingDeletion::Kind::Face))
            id = pending.deleteFace(7, true, &error);
        else if (kind == int(PendingDeletion::Kind::Visit))
            id = pending.deleteVisit(31, &error);
        else
            id = pending.deleteDetections({41, 42}, true, &error);
        // A deletion returns a positive id to be used for undo; 0 means that nothing was deleted
        // and error says why.
        QVERIFY2(id > 0, qPrintable(error));
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM faces")), remainingFaces);
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM logs")), remainingLogs);
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM yolodets")), remainingDetections);
        if (kind == int(PendingDeletion::Kind::Face))
            QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM embeddings WHERE face_id = 7")), 0);
        // latest() takes the kind as an int, and kinds can be combined with | to ask for several.
        QCOMPARE(pending.latest(kind), id);

        // The last millisecond in which undo must still work: deleted at 1000, the entry is asked
        // for at 1000 + kUndoMs - 1, and expireDue() has to leave it alone.
        clock += PendingDeletion::kUndoMs - 1;
        pending.expireDue();
        QVERIFY2(pending.undo(id, &error), qPrintable(error));
        QCOMPARE(dumpAll(), before);
        for (const QString &file : {annaImage, bodoImage, detectionImage1, detectionImage2})
            QVERIFY2(QFile::exists(file), qPrintable(file));
        QCOMPARE(pending.pendingCount(), 0);
        // An entry can be undone once; its id is refused afterwards, so the rows cannot be
        // inserted a second time.
        QVERIFY(!pending.undo(id));
    }

    // Once the undo time is over the rows stay gone and the files they named go too;
    // files of rows not deleted, and of a deletion without images, stay.
    void expiryRemovesFiles()
    {
        PendingDeletion pending;
        pending.setClock([this] { return clock; });
        // The spy has to exist before the first deletion, as the count at the end includes the
        // signals of both.
        QSignalSpy changed(&pending, &PendingDeletion::pendingChanged);
        const int face = pending.deleteFace(7, true);
        // The false asks for the image to be kept, so only the row of detection 41 goes for good.
        const int detections = pending.deleteDetections({41}, false);
        QVERIFY(face > 0 && detections > 0);
        // Before expiry files() already lists what will be removed, while the file itself is still
        // on disk.
        QCOMPARE(pending.files(face), QStringList{annaImage});
        QVERIFY(QFile::exists(annaImage));

        clock += PendingDeletion::kUndoMs - 1;
        pending.expireDue();
        QCOMPARE(pending.pendingCount(), 2);
        QVERIFY(QFile::exists(annaImage));

        // One more millisecond makes exactly kUndoMs since the deletion. The limit is inclusive:
        // an entry of that age is expired, not one millisecond later.
        clock += 1;
        pending.expireDue();
        QCOMPARE(pending.pendingCount(), 0);
        QVERIFY(!QFile::exists(annaImage));
        QVERIFY(QFile::exists(detectionImage1)); // deleted without its image
        QVERIFY(QFile::exists(bodoImage));
        QVERIFY(!pending.undo(face));
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM faces WHERE id = 7")), 0);
        // Both entries expire in the same expireDue() call and share one signal; the refused undo
        // sends none.
        QCOMPARE(changed.count(), 3); // two deletions, one expiry
    }

    // The timer ends the undo time by itself.
    void timerEndsUndoTime()
    {
        PendingDeletion pending;
        // Set before the deletion so that its undo time is the short one. No clock is injected
        // here, because this test is about real time passing.
        pending.setUndoMs(50);
        QVERIFY(pending.deleteDetections({42}, true) > 0);
        // No events have been processed since the deletion, so the timer cannot have fired yet.
        QVERIFY(QFile::exists(detectionImage2));
        // The macro runs the event loop while it waits, which the timer needs in order to fire; a
        // plain sleep would block it. It stops as soon as the file is gone, so the 5000 ms are
        // spent only on failure.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(detectionImage2), 5000);
        QCOMPARE(pending.pendingCount(), 0);
    }

    // Quitting makes every pending deletion final, files included; so does destruction.
    void finishFinalises()
    {
        {
            // The inner block ends the object's life before the last checks, so the second
            // deletion is made final by the destructor alone.
            PendingDeletion pending;
            pending.setClock([this] { return clock; });
            QVERIFY(pending.deleteFace(7, true) > 0);
            pending.finish();
            QCOMPARE(pending.pendingCount(), 0);
            QVERIFY(!QFile::exists(annaImage));
            // The object still accepts deletions after finish(), and this one is left pending on
            // purpose.
            QVERIFY(pending.deleteDetections({41, 42}, true) > 0);
        }
        QVERIFY(!QFile::exists(detectionImage1));
        QVERIFY(!QFile::exists(detectionImage2));
        // Only detection 43 remains: being finalised must not bring the other two rows back.
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM yolodets")), 1);
    }

    // Undo of a face hands the running gallery its vectors and name back, in their order.
    void faceRestoredCarriesEmbeddings()
    {
        PendingDeletion pending;
        QSignalSpy restored(&pending, &PendingDeletion::faceRestored);
        const int id = pending.deleteFace(7, false);
        QVERIFY(id > 0);
        QCOMPARE(pending.description(id), QStringLiteral("Face “Anna” deleted"));
        QVERIFY(pending.undo(id));
        // The signal is sent during undo() itself, since no event loop runs between the two lines.
        QCOMPARE(restored.count(), 1);
        QCOMPARE(restored.at(0).at(0).toInt(), 7);
        QCOMPARE(restored.at(0).at(1).toString(), QStringLiteral("Anna"));
        // The third argument carries the raw blobs as they were stored: the one of row 21 first,
        // then that of row 22.
        const auto vectors = restored.at(0).at(2).value<QList<QByteArray>>();
        QCOMPARE(vectors, (QList<QByteArray>{QByteArray(8, '\1'), QByteArray(8, '\2')}));
    }

    // The records the window queues for the running recogniser: a deleted face leaves
    // the gallery, and undo brings it back with every vector and its name.
    void galleryFollowsDeleteAndUndo()
    {
        // Builds a blob of four floats, 16 bytes, in the machine's own byte order. The first value
        // tells the two vectors of face 7 apart.
        auto vector = [](float first) {
            QByteArray blob(4 * sizeof(float), '\0');
            float values[4] = {first, 1.0f, 0.0f, 0.5f};
            memcpy(blob.data(), values, sizeof(values));
            return blob;
        };
        exec(QStringLiteral("UPDATE embeddings SET embedding = ? WHERE id = 21"), {vector(1.0f)});
        exec(QStringLiteral("UPDATE embeddings SET embedding = ? WHERE id = 22"), {vector(2.0f)});
        // Read before the deletion, as a running recogniser would hold it; from here on only the
        // queued records change it.
        FaceGallery gallery = velmora::readGallery(QSqlDatabase::database());
        QHash<int, QString> names{{7, QStringLiteral("Anna")}, {9, QStringLiteral("Bodo")}};
        QCOMPARE(gallery.vectors(7).size(), 2);

        PendingDeletion pending;
        std::deque<QVariantMap> queue;
        // One undo queues two records, the vectors first and the name after them, and they are
        // applied in that order.
        connect(&pending, &PendingDeletion::faceRestored, this,
                [&queue](int faceId, const QString &name, const QList<QByteArray> &embeddings) {
                    queue.push_back(velmora::makeAddRecord(faceId, embeddings));
                    queue.push_back(velmora::makeChangeNameRecord(faceId, name));
                });
        const int id = pending.deleteFace(7, true);
        QVERIFY(id > 0);
        // The test queues the removal by hand, since the connected signal covers only the way
        // back.
        queue.push_back(velmora::makeRemoveRecord(7));
        // Applied front to back, and each record must report Applied, so one that is ignored or
        // rejected fails here.
        for (; !queue.empty(); queue.pop_front())
            QCOMPARE(velmora::applyFaceStoreChange(queue.front(), gallery, names), velmora::ChangeOutcome::Applied);
        QVERIFY(!gallery.contains(7));
        QVERIFY(!names.contains(7));

        QVERIFY(pending.undo(id));
        QCOMPARE(queue.size(), size_t(2));
        for (; !queue.empty(); queue.pop_front())
            QCOMPARE(velmora::applyFaceStoreChange(queue.front(), gallery, names), velmora::ChangeOutcome::Applied);
        // A gallery freshly read from the database is the reference: the one kept up to date by
        // records must hold the same vectors, with a difference of exactly 0.
        const FaceGallery stored = velmora::readGallery(QSqlDatabase::database());
        QCOMPARE(gallery.vectors(7).size(), 2);
        for (int i = 0; i < 2; ++i)
            QCOMPARE(cv::norm(gallery.vectors(7).at(i) - stored.vectors(7).at(i)), 0.0);
        QCOMPARE(names.value(7), QStringLiteral("Anna"));
    }

    // A file another remaining row still names is kept when the deletion becomes final.
    void fileNamedElsewhereStays()
    {
        // Now faces 7 and 9 both name face_7.jpg, and removing it with face 7 would leave face 9
        // without its picture.
        exec(QStringLiteral("UPDATE faces SET representative_image = ? WHERE id = 9"), {annaImage});
        PendingDeletion pending;
        QVERIFY(pending.deleteFace(7, true) > 0);
        pending.finish();
        QVERIFY(QFile::exists(annaImage));
    }

    // The newest deletion of the kinds asked for is the one offered for undo.
    void latestByKind()
    {
        PendingDeletion pending;
        // Visit 32 belongs to face 9, so deleting face 7 further down does not touch it and the
        // three deletions stay independent.
        const int visit = pending.deleteVisit(32);
        const int detections = pending.deleteDetections({43}, true);
        const int face = pending.deleteFace(7, true);
        QCOMPARE(pending.latest(), face);
        QCOMPARE(pending.latest(int(PendingDeletion::Kind::Detections)), detections);
        QCOMPARE(pending.latest(int(PendingDeletion::Kind::Visit)), visit);
        // With both kinds allowed the newer one wins: the face was deleted last, so it hides the
        // older visit.
        QCOMPARE(pending.latest(int(PendingDeletion::Kind::Visit) | int(PendingDeletion::Kind::Face)), face);
        QCOMPARE(pending.description(detections), QStringLiteral("1 detection deleted"));
        QVERIFY(pending.undo(face));
        // Once the face is undone the next newest entry moves up, here the detections.
        QCOMPARE(pending.latest(), detections);
        // A row that is not there deletes nothing and offers nothing.
        QString error;
        QCOMPARE(pending.deleteVisit(999, &error), 0);
        QVERIFY(!error.isEmpty());
        // The visit and the detections are still pending; the failed deletion added no entry.
        QCOMPARE(pending.pendingCount(), 2);
    }
};

// The tests need no window, but the timer needs an application object for its event loop.
QTEST_GUILESS_MAIN(PendingDeletionTest)
#include "tst_pendingdeletion.moc"
