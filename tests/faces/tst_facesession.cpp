// The face session without a window: crafted feature vectors, a real faces.db written
// through the real store writer, and a clock the test sets.
#include <QtTest>

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <opencv2/core.hpp>

#include <cmath>
#include <memory>

#include "faces/analysisdatabase.h"
#include "faces/facesession.h"
#include "faces/facestorechange.h"
#include "faces/storewriter.h"
#include "testenv.h"

using velmora::FaceSession;
using velmora::StoreWriter;

namespace {

// A 128-long feature with the given leading components.
cv::Mat vec(std::initializer_list<float> values)
{
    // Components that are not given stay zero, and nothing is normalised. Callers pick values of
    // length 1 themselves, such as 0.8 and 0.6 (0.64 + 0.36 = 1), so the first component is also
    // the cosine with axis 0.
    cv::Mat v = cv::Mat::zeros(1, 128, CV_32F);
    int i = 0;
    for (float x : values)
        v.at<float>(0, i++) = x;
    return v;
}

// The unit vector along axis `axis`.
cv::Mat axis(int axis)
{
    // Features on different axes have cosine 0 and on the same axis cosine 1, so tests can make
    // clearly different or identical faces by number.
    cv::Mat v = cv::Mat::zeros(1, 128, CV_32F);
    v.at<float>(0, axis) = 1.0f;
    return v;
}

// Cosine 0.8 with axis 0; the rest turned by `degrees` in the plane of axes 1 and 2.
cv::Mat coneSample(double degrees)
{
    // The 0.6 part only rotates, so the length stays 1 and the score against axis 0 stays 0.8
    // whatever the angle. Two samples with different angles still differ from each other, which
    // gives a mean that lies closer to axis 0 than either.
    const double r = degrees * M_PI / 180.0;
    return vec({0.8f, float(0.6 * std::cos(r)), float(0.6 * std::sin(r))});
}

QVariant scalar(const QString &sql)
{
    // Runs on the default connection and returns the first column of the first row. A failed query
    // and an empty result both give an invalid QVariant, which isNull() accepts and toInt() reads
    // as 0.
    QSqlQuery query;
    return query.exec(sql) && query.next() ? query.value(0) : QVariant();
}

} // namespace

// Every test feeds identifyFace() with made-up features and then looks at the labels, the
// session's containers and the database rows. Time moves only when a test assigns `clock`.
class TestFaceSession : public QObject
{
    Q_OBJECT

private:
    qint64 clock = 0;
    int ann = 0; // a face in the store and the gallery, along axis 0
    // Declared before the session, which holds a raw pointer to it. Members are destroyed in
    // reverse order, so the session goes first here as well.
    std::unique_ptr<StoreWriter> store;
    std::unique_ptr<FaceSession> session;
    // Who a face is depends on the feature passed beside this picture, so one flat image serves
    // for all faces. Width and height are passed separately too, which lets a test claim a small
    // face without another image.
    cv::Mat faceImage = cv::Mat(150, 150, CV_8UC3, cv::Scalar(40, 90, 160));

    FaceSession &s() { return *session; }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        const QString path = velmora::test::makeScratchDir(QStringLiteral("session")) + QStringLiteral("/faces.db");
        QString error;
        // Opened under the default connection name, because the queries in this file name no
        // connection.
        QVERIFY2(velmora::openAnalysisDatabase(path, QLatin1String(QSqlDatabase::defaultConnection), &error),
                 qPrintable(error));
    }

    void init()
    {
        // The session goes before the store it points to; cleanup() keeps the same order.
        session.reset();
        store.reset();
        QSqlQuery query;
        // Rows that carry a face_id are deleted before the faces they refer to.
        for (const char *table : {"logs", "embeddings", "faces"})
            QVERIFY(query.exec(QStringLiteral("DELETE FROM %1").arg(table)));
        QVERIFY(query.exec("INSERT INTO faces (name) VALUES ('Ann')"));
        // The id is read back because earlier tests may have used up lower ones, so no test may
        // assume that it is 1.
        ann = query.lastInsertId().toInt();

        // All tests start from the same moment, so expected log times are plain sums such as start
        // + 2.
        clock = 1'800'000'000;
        store = std::make_unique<StoreWriter>();
        // The lambda reads the member at each call, so assigning `clock` later changes the time
        // the session sees.
        session = std::make_unique<FaceSession>(store.get(), [this] { return clock; });
        s().watchStore();
        s().settings().imageFolder = velmora::test::makeScratchDir(QStringLiteral("images"));
        // Ann enters the gallery and the names directly, not through the change queue, so the
        // queue starts empty and a test can count what it adds. She has no row in `embeddings`.
        s().knownFaces().append(ann, axis(0));
        s().faceNames()[ann] = QStringLiteral("Ann");
    }

    void cleanup()
    {
        session.reset();
        store.reset();
    }

    // Recognised only above the threshold: at it, the face is a new one.
    void recognisesAboveThreshold_data()
    {
        QTest::addColumn<float>("threshold"); // NaN: exactly the feature's score
        QTest::addColumn<bool>("recognised");
        QTest::addColumn<QString>("label");
        QTest::newRow("score 0.80 above 0.70: recognised") << 0.70f << true << "Ann (0.80)";
        QTest::newRow("score 0.80 at the threshold: pending") << float(NAN) << false << "New? -1";
        QTest::newRow("score 0.80 below 0.85: pending") << 0.85f << false << "New? -1";
    }

    void recognisesAboveThreshold()
    {
        QFETCH(float, threshold);
        QFETCH(bool, recognised);
        QFETCH(QString, label);
        const cv::Mat feature = vec({0.8f, 0.6f});
        // The computed cosine may differ from 0.8 in its last bits, so the row for "exactly at the
        // threshold" takes the score from the session's own comparison. -1 is the lowest possible
        // cosine and keeps this lookup from turning the match away. The equal value then shows
        // that the later comparison is strict.
        if (std::isnan(threshold))
            threshold = FaceSession::findBestMatch(feature, s().knownFaces(), -1.0f).score;
        s().settings().recognitionThreshold = threshold;

        const FaceIdentity identity = s().identifyFace(feature, faceImage, 150, 150);
        QCOMPARE(identity.label, label);
        // A face that is only pending has faceId -1; its negative key appears in the label alone.
        QCOMPARE(identity.faceId, recognised ? ann : -1);
        QCOMPARE(s().pendingFaces().size(), recognised ? 0 : 1);
        // A recognised face leaves three traces together: its last-seen time, an open visit and
        // one log row. A pending face must leave none of them, and the -1 here stands for "no
        // entry".
        QCOMPARE(s().lastSeen().value(ann, -1), recognised ? clock : -1);
        QCOMPARE(s().openVisits().contains(ann), recognised);
        QCOMPARE(scalar("SELECT COUNT(*) FROM logs WHERE face_id = " + QString::number(ann)).toInt(),
                 recognised ? 1 : 0);
    }

    // Each unknown face gets the next negative key; a small face is not watched.
    void pendingKeysCountDown_data()
    {
        QTest::addColumn<QList<int>>("axes"); // one observation per entry (axis; -1: a small face)
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QList<int>>("keys");
        QTest::newRow("three new faces") << QList<int>{1, 2, 3} << QStringList{"New? -1", "New? -2", "New? -3"}
                                         << QList<int>{-3, -2, -1};
        QTest::newRow("a face seen again keeps its key")
            << QList<int>{1, 2, 1, 2} << QStringList{"New? -1", "New? -2", "New? -1", "New? -2"} << QList<int>{-2, -1};
        // The small face in the middle uses up no key, so the next unknown face gets -2 and not
        // -3.
        QTest::newRow("a face under 112 pixels gets no key")
            << QList<int>{1, -1, 2} << QStringList{"New? -1", "", "New? -2"} << QList<int>{-2, -1};
    }

    void pendingKeysCountDown()
    {
        QFETCH(QList<int>, axes);
        QFETCH(QStringList, labels);
        QFETCH(QList<int>, keys);
        for (int i = 0; i < axes.size(); ++i) {
            const bool small = axes[i] < 0;
            // Axis 9 occurs in no row, so a small face that was watched by mistake would show up
            // as an extra key instead of merging with another face.
            const FaceIdentity identity =
                s().identifyFace(axis(small ? 9 : axes[i]), faceImage, small ? 100 : 150, small ? 100 : 150);
            QCOMPARE(identity.label, labels[i]);
            QCOMPARE(identity.faceId, -1);
        }
        // Keys are handed out downwards but listed in ascending order, so the newest face comes
        // first: -3, -2, -1.
        QCOMPARE(s().pendingFaces().keys(), keys);
    }

    // N consistent samples enrol the face: its rows, its image, the change record, a visit.
    void enrolsAfterConsistentSamples_data()
    {
        QTest::addColumn<int>("frames");
        QTest::newRow("2 enrolment frames") << 2;
        QTest::newRow("5 enrolment frames") << 5;
    }

    void enrolsAfterConsistentSamples()
    {
        QFETCH(int, frames);
        s().settings().enrolmentFrames = frames;
        QSignalSpy faceTable(&s(), &FaceSession::faceTableUpdated);
        // Makes one call fewer than needed. With 5 frames this loop runs for i = 1 to 4, and the
        // call after it is the fifth, which enrols.
        for (int i = 1; i < frames; ++i)
            QCOMPARE(s().identifyFace(axis(5), faceImage, 150, 150).faceId, -1);
        QCOMPARE(scalar("SELECT COUNT(*) FROM faces").toInt(), 1);

        const int id = s().identifyFace(axis(5), faceImage, 150, 150).faceId;
        // Positive ids are database rows, negative ones pending keys; a value other than Ann's
        // proves that a new row was made.
        QVERIFY(id > 0 && id != ann);
        QVERIFY(s().pendingFaces().isEmpty());
        QCOMPARE(scalar(QStringLiteral("SELECT name FROM faces WHERE id = %1").arg(id)).toString(), "Unnamed");
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM embeddings WHERE face_id = %1").arg(id)).toInt(), 1);
        const QString image =
            scalar(QStringLiteral("SELECT representative_image FROM faces WHERE id = %1").arg(id)).toString();
        QVERIFY2(QFileInfo::exists(image), qPrintable(image));
        QCOMPARE(QFileInfo(image).absolutePath(), QDir(s().settings().imageFolder).absolutePath());
        // Only a lower bound, since the test does not fix how often the table is announced.
        QVERIFY(faceTable.count() >= 1);

        // The database is written at once, but the gallery learns of the new face through this
        // record, which waits in the queue.
        QCOMPARE(int(s().changeQueue().size()), 1);
        const QVariantMap record = s().changeQueue().front();
        QCOMPARE(record.value("type").toString(), QString("add"));
        QCOMPARE(record.value("face_id").toInt(), id);
        // The visit belongs to the enrolling call itself and does not wait for the gallery to know
        // the face.
        QVERIFY(s().openVisits().contains(id));
        QCOMPARE(scalar(QStringLiteral("SELECT entrance_utc FROM logs WHERE face_id = %1").arg(id)).toLongLong(),
                 clock);

        // Not in the gallery until the queue is applied; then it is recognised.
        QVERIFY(!s().knownFaces().contains(id));
        s().processRecognitionUpdateQueue();
        // All samples were axis 5, so their mean is axis 5 again and scores 1.00.
        QCOMPARE(s().identifyFace(axis(5), faceImage, 150, 150).label, QString("Unnamed (1.00)"));
    }

    // Samples each below the threshold whose mean is above it belong to the known face.
    void pendingMeanMatchesKnownFace_data()
    {
        QTest::addColumn<float>("threshold");
        QTest::addColumn<bool>("known");
        // Each sample scores 0.800 against Ann, their mean 0.804.
        QTest::newRow("mean above the threshold: Ann, nothing enrolled") << 0.802f << true;
        QTest::newRow("mean below the threshold: a new face") << 0.806f << false;
    }

    void pendingMeanMatchesKnownFace()
    {
        QFETCH(float, threshold);
        QFETCH(bool, known);
        s().settings().recognitionThreshold = threshold;
        s().settings().enrolmentFrames = 2;
        // Turned 10 degrees either way, the parts on axis 2 cancel out: the mean is (0.8, 0.591,
        // 0) with length 0.9945, so its cosine with Ann is 0.8 / 0.9945 = 0.804. The thresholds
        // 0.802 and 0.806 lie on either side of that, and both are above the 0.800 of a single
        // sample.
        QCOMPARE(s().identifyFace(coneSample(10), faceImage, 150, 150).label, QString("New? -1"));
        // The two samples have cosine 0.64 + 0.36 * cos 20° = 0.978 with each other, close enough
        // to count as one face.
        const FaceIdentity second = s().identifyFace(coneSample(-10), faceImage, 150, 150);
        QCOMPARE(second.label, QString("New? -1")); // one pending face: the samples agree
        QVERIFY(s().pendingFaces().isEmpty());
        // The call that settles the face still shows the pending label, but its faceId is already
        // the stored one: Ann's, or that of the new row.
        QCOMPARE(second.faceId == ann, known);
        QVERIFY(second.faceId > 0);
        QCOMPARE(scalar("SELECT COUNT(*) FROM faces").toInt(), known ? 1 : 2);
        // Samples that turn out to be Ann add no record, since the gallery has nothing new to
        // learn.
        QCOMPARE(int(s().changeQueue().size()), known ? 0 : 1);
        QVERIFY(s().openVisits().contains(second.faceId));
    }

    // A pending face unseen for more than the allowed misses is dropped; a sighting resets them.
    void missesDropPendingFace_data()
    {
        QTest::addColumn<int>("maxMisses");
        QTest::addColumn<int>("seenAtCall"); // the call after the first that sees it again; 0: none
        QTest::addColumn<int>("callsKept");  // calls after the first that it survives
        // After the opening call a face survives two calls fewer than the allowance: 3 gives 1, 10
        // gives 8. After a repeated sighting it is one call fewer, so with 10 allowed and a
        // sighting at call 5 it lasts until 5 + 9 = 14.
        QTest::newRow("3 misses allowed: kept 1 call") << 3 << 0 << 1;
        QTest::newRow("10 misses allowed: kept 8 calls") << 10 << 0 << 8;
        QTest::newRow("10 misses allowed, seen again at call 5: kept 14 calls") << 10 << 5 << 14;
    }

    void missesDropPendingFace()
    {
        QFETCH(int, maxMisses);
        QFETCH(int, seenAtCall);
        QFETCH(int, callsKept);
        s().settings().maxPendingMisses = maxMisses;
        s().identifyFace(axis(7), faceImage, 150, 150); // opened, and one maintenance pass
        // A small face passes maintenance without giving a sample.
        for (int call = 1; call <= callsKept; ++call) {
            if (call == seenAtCall)
                QCOMPARE(s().identifyFace(axis(7), faceImage, 150, 150).label, QString("New? -1"));
            else
                s().identifyFace(axis(9), faceImage, 60, 60);
            QVERIFY2(s().pendingFaces().contains(-1), qPrintable(QString("dropped at call %1").arg(call)));
        }
        // One call past the last survived one must drop the face, so the loop and this line
        // together pin the limit from both sides.
        s().identifyFace(axis(9), faceImage, 60, 60);
        QVERIFY(s().pendingFaces().isEmpty());
        // Dropping is not enrolling: Ann's is still the only row.
        QCOMPARE(scalar("SELECT COUNT(*) FROM faces").toInt(), 1);
    }

    // A visit opens at the first sighting and, once the time-out has passed, closes at the last.
    void visitClosesAtLastSighting_data()
    {
        QTest::addColumn<int>("timeout");
        QTest::addColumn<QList<int>>("sightings"); // seconds after the start
        QTest::newRow("3 s in view, 5 s time-out") << 5 << QList<int>{0, 1, 2};
        QTest::newRow("one sighting, 10 s time-out") << 10 << QList<int>{0};
        QTest::newRow("away 4 s within a 10 s time-out: one visit") << 10 << QList<int>{0, 1, 5, 6};
    }

    void visitClosesAtLastSighting()
    {
        QFETCH(int, timeout);
        QFETCH(QList<int>, sightings);
        s().settings().exitTimeOutSeconds = timeout;
        QSignalSpy logTable(&s(), &FaceSession::logTableUpdated);
        const qint64 start = clock;
        // Steps through every second, including those without a sighting, and checks exits each
        // time. A visit closed too early would therefore appear as a second log row below.
        for (int t = 0; t <= sightings.last(); ++t) {
            clock = start + t;
            if (sightings.contains(t))
                QCOMPARE(s().identifyFace(axis(0), faceImage, 150, 150).faceId, ann);
            s().checkFaceExits();
        }
        const qint64 last = start + sightings.last();
        // Exactly at the time-out the visit is still open. In the first row the last sighting is
        // at 2 s, so it stays open at 7 s and closes at 8 s.
        clock = last + timeout;
        s().checkFaceExits();
        QVERIFY(s().openVisits().contains(ann)); // not yet past the time-out
        QVERIFY(scalar("SELECT exit_utc FROM logs").isNull());

        clock = last + timeout + 1;
        s().checkFaceExits();
        QVERIFY(!s().openVisits().contains(ann));
        QVERIFY(!s().lastSeen().contains(ann));
        QCOMPARE(scalar("SELECT COUNT(*) FROM logs").toInt(), 1);
        QCOMPARE(scalar("SELECT entrance_utc FROM logs").toLongLong(), start);
        // The exit carries the time of the last sighting, not of the check that closed the visit:
        // start + 2 in the first row, though it closed at start + 8.
        QCOMPARE(scalar("SELECT exit_utc FROM logs").toLongLong(), last);
        QVERIFY(logTable.count() >= 2); // the entrance, then the exit
    }

    // However a visit opens, it names the session's camera, and its exit leaves that be.
    void visitNamesTheSessionsCamera_data()
    {
        QTest::addColumn<QString>("opening");
        QTest::addColumn<QString>("camera");
        QTest::newRow("recognised by the main window") << "recognised" << QString();
        QTest::newRow("recognised in the lobby") << "recognised"
                                                 << "Lobby";
        QTest::newRow("enrolled at the door") << "enrolled"
                                              << "Door";
        QTest::newRow("entered by the window in the lobby") << "logEntrance"
                                                            << "Lobby";
    }

    void visitNamesTheSessionsCamera()
    {
        QFETCH(QString, opening);
        QFETCH(QString, camera);
        // Set before any face is shown, because the camera is written when the visit opens.
        s().settings().camera = camera;
        s().settings().enrolmentFrames = 2;
        int face = ann;
        if (opening == QLatin1String("recognised")) {
            QCOMPARE(s().identifyFace(axis(0), faceImage, 150, 150).faceId, ann);
        } else if (opening == QLatin1String("enrolled")) {
            s().identifyFace(axis(5), faceImage, 150, 150);
            face = s().identifyFace(axis(5), faceImage, 150, 150).faceId;
            QVERIFY(face > 0 && face != ann);
        } else {
            // Here the test enters the visit and reports the sighting itself, instead of letting
            // identifyFace() open it. Without a sighting there would be no time for the exit check
            // below to measure from.
            s().logEntrance(ann);
            s().visits().sighted(ann);
        }
        const QString row = QStringLiteral(" FROM logs WHERE face_id = %1").arg(face);
        QCOMPARE(scalar("SELECT COUNT(*)" + row).toInt(), 1);
        // For the main window the camera is a null string; toString() gives an empty string for
        // NULL as well, and the two compare equal.
        QCOMPARE(scalar("SELECT camera" + row).toString(), camera);

        // One second more than the time-out, since a visit is still open at the time-out itself.
        clock += s().settings().exitTimeOutSeconds + 1;
        s().checkFaceExits();
        QVERIFY(!s().openVisits().contains(face));
        QVERIFY(!scalar("SELECT exit_utc" + row).isNull());
        QCOMPARE(scalar("SELECT camera" + row).toString(), camera);
    }

    // The face log's edits reach the gallery and the names through the queue, in order.
    void changeQueueAppliesEdits_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("label"); // what Ann's feature is then identified as
        QTest::addColumn<bool>("inGallery");
        QTest::newRow("renamed") << "rename"
                                 << "Alice (1.00)" << true;
        QTest::newRow("deleted") << "delete"
                                 << "New? -1" << false;
        // Order matters here: the rename must not leave a name behind once the removal has been
        // applied.
        QTest::newRow("renamed, then deleted") << "rename,delete"
                                               << "New? -1" << false;
    }

    void changeQueueAppliesEdits()
    {
        QFETCH(QString, edit);
        QFETCH(QString, label);
        QFETCH(bool, inGallery);
        // A single edit splits into a list of one, so the same loop serves the single and the
        // combined rows.
        for (const QString &step : edit.split(QLatin1Char(',')))
            s().changeQueue().push_back(step == QLatin1String("rename")
                                            ? velmora::makeChangeNameRecord(ann, QStringLiteral("Alice"))
                                            : velmora::makeRemoveRecord(ann));
        // Nothing changes before the queue is applied.
        QCOMPARE(s().faceNames().value(ann), QString("Ann"));
        s().processRecognitionUpdateQueue();
        QVERIFY(s().changeQueue().empty());
        QCOMPARE(s().knownFaces().contains(ann), inGallery);
        QCOMPARE(s().faceNames().contains(ann), inGallery);
        if (inGallery)
            QCOMPARE(s().faceNames().value(ann), QString("Alice"));
        // The label shows gallery and names working together. After a rename the feature still
        // scores 1.00 under the new name; after a removal the same feature is an unknown face and
        // gets the first pending key.
        QCOMPARE(s().identifyFace(axis(0), faceImage, 150, 150).label, label);
    }
};

QTEST_GUILESS_MAIN(TestFaceSession)
#include "tst_facesession.moc"
