// The window's face engine driven with crafted feature vectors on a real faces.db.
#include <QtTest>

#include <QApplication>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableView>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <ctime>

#include "faces/analysisdatabase.h"
#include "faces/faceenrolment.h"
#include "detection/yologdialog.h"
#include "faces/storewriter.h"
#include "settings/configstore.h"
#include "faceprobe.h"
#include "testenv.h"

using P = MainWindowProbe;
using namespace facetest;

namespace {
// Builds a 1x128 CV_32F row that is zero apart from the given values, written from column offset
// on; vec({1}, 5) has its single one in column 5. Vectors with their ones in different columns
// have cosine 0, so the tests use them as different people. offset plus the number of values must
// stay within 128.
cv::Mat vec(std::initializer_list<float> values, int offset = 0)
{
    cv::Mat v = cv::Mat::zeros(1, 128, CV_32F);
    int i = offset;
    for (float x : values)
        v.at<float>(0, i++) = x;
    return v;
}

// Messages of one kind collected while a test runs.
QStringList captured;
// Holds the handler that qInstallMessageHandler hands back when a test starts collecting. The test
// passes it in again to stop collecting, and collect() forwards to it meanwhile.
QtMessageHandler previousHandler = nullptr;
// Stores each message whatever its type, then passes it on, so the normal test output still shows
// it. Tests pick out the lines they want with captured.filter().
void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    captured.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}
} // namespace

// One window serves all the tests, since building it also opens the database. init() clears the
// tables and the engine's faces before each test function and data row, so tests set up their own
// faces. Settings are not part of that reset: a test that stores a key removes it again and calls
// onSettingsSaved().
class TestFaceEngine : public QObject
{
    Q_OBJECT

private:
    // A pointer, so that the window is built only when initTestCase() has prepared the test home,
    // the application name and the working directory.
    std::unique_ptr<MainWindow> window;
    // A plain 150x150 picture. identifyFace() gets the face's width and height as separate
    // arguments, so the small-face tests can use the same picture.
    cv::Mat faceImage;

    MainWindow &w() { return *window; }

    // Makes the default connection unusable: closed, and unable to reopen itself.
    void breakDatabase()
    {
        // The false argument fetches the connection without opening it. The new file name lies in
        // a folder that does not exist, where SQLite cannot create a file, so a later attempt to
        // open the connection by its name fails too.
        QSqlDatabase db = QSqlDatabase::database(QSqlDatabase::defaultConnection, false);
        db.close();
        db.setDatabaseName("/nonexistent-folder/faces.db");
    }
    // Opens the default connection on the window's own faces.db again. QVERIFY2 returns only from
    // this helper: after a failure the calling test is marked as failed but runs on.
    void restoreDatabase()
    {
        QString error;
        QVERIFY2(velmora::openAnalysisDatabase(P::databasePath(w()), QSqlDatabase::defaultConnection, &error),
                 qPrintable(error));
    }

    // A known face with one stored vector, in the database and in the engine.
    int addKnownFace(const QString &name, const cv::Mat &vector)
    {
        // Fills the tables and the engine's memory directly, without enrolment or the change
        // queue, so identifyFace() can recognise the face straight away. No visit is opened and
        // lastSeen stays untouched.
        const int id = insertFace(name);
        QSqlQuery query;
        query.prepare("INSERT INTO embeddings (face_id, embedding) VALUES (?, ?)");
        query.addBindValue(id);
        query.addBindValue(velmora::embeddingToBlob(vector));
        query.exec();
        P::knownFaces(w()).append(id, vector);
        P::faceNames(w())[id] = name;
        return id;
    }

private slots:
    void initTestCase()
    {
        // The test home, application name and working directory are set before the window exists,
        // because its constructor already creates files in the config folder.
        velmora::test::resetTestHome();
        QApplication::setApplicationName("Velmora Video Analyzer");
        QDir::setCurrent(velmora::test::makeScratchDir("cwd"));
        window = std::make_unique<MainWindow>();
        faceImage = cv::Mat(150, 150, CV_8UC3, cv::Scalar(40, 80, 120));
    }

    void cleanupTestCase() { window.reset(); }

    // QtTest calls this before each test function and, for data-driven tests, before each row.
    void init()
    {
        // A failed check returns from its test at once, which can skip that test's
        // restoreDatabase(). Reopening here keeps one failure from spreading, and it must come
        // before emptyTables(), which needs the connection.
        if (!QSqlDatabase::database(QSqlDatabase::defaultConnection, false).isOpen())
            restoreDatabase();
        emptyTables();
        P::forgetFaces(w());
        // Several tests count the files in this folder or expect it to be empty, so enrolment must
        // write its pictures here.
        P::imageFolder(w()) = velmora::test::makeScratchDir("faces");
        captured.clear();
    }

    void databaseIsCreatedInTheConfigFolder()
    {
        // Nothing in the tests creates the schema: the file and its four tables must be there as a
        // result of constructing the window.
        QVERIFY(P::databasePath(w()).endsWith("/faces.db"));
        QVERIFY(QFile::exists(P::databasePath(w())));
        const QStringList tables = QSqlDatabase::database().tables();
        for (const char *name : {"faces", "embeddings", "logs", "yolodets"})
            QVERIFY(tables.contains(name));
    }

    void recognitionNeedsMoreThanSeventy_data()
    {
        QTest::addColumn<cv::Mat>("feature");
        QTest::addColumn<bool>("recognised");
        QTest::addColumn<QString>("label");
        // Integer vectors with exact norms: cosine exactly 0.70 and 0.71 against (1, 0, ...).
        QTest::newRow("exactly 0.70 is not recognised") << vec({7, 7, 1, 1}) << false << "New? -1";
        // 71² + 70² + 7² + 3² + 1² = 10000, so the norm is 100 and the cosine 71/100. In the row
        // above, 49 + 49 + 1 + 1 = 100 gives norm 10 and 7/10.
        QTest::newRow("0.71 is recognised") << vec({71, 70, 7, 3, 1}) << true << "Visitor (0.71)";
    }

    // Runs one feature through identifyFace() and checks that all the state agrees. Above 0.70 the
    // face gets its name, a last-seen time, an open visit and one logs row. At exactly 0.70 it
    // becomes a pending face instead and leaves the visit log alone.
    void recognitionNeedsMoreThanSeventy()
    {
        QFETCH(cv::Mat, feature);
        QFETCH(bool, recognised);
        QFETCH(QString, label);
        const int id = addKnownFace("Visitor", vec({1}));
        // A threshold of -1 lets every cosine through, so this shows that the known face is the
        // best match in both rows. Only the recognition limit then decides the outcome.
        const MatchResult best = w().findBestMatch(feature, P::knownFaces(w()), -1.0f);
        QCOMPARE(best.faceId, id);
        QSignalSpy logs(&w(), &MainWindow::logTableUpdated);
        const FaceIdentity identity = w().identifyFace(feature, faceImage, 150, 150);
        QCOMPARE(identity.label, label);
        QCOMPARE(identity.faceId, recognised ? id : -1);
        QCOMPARE(P::lastSeen(w()).contains(id), recognised);
        QCOMPARE(P::openVisits(w()).contains(id), recognised);
        QCOMPARE(count("SELECT COUNT(*) FROM logs WHERE exit_time IS NULL"), recognised ? 1 : 0);
        QCOMPARE(logs.count(), recognised ? 1 : 0);
        QCOMPARE(P::pendingFaces(w()).size(), recognised ? 0 : 1);
        if (recognised) {
            // Recognition sets up a counter for each of the seven expressions, before any
            // expression has been reported.
            QCOMPARE(P::expressionCounts(w()).value(id).size(), 7);
            // A second sighting keeps the same visit.
            w().identifyFace(feature, faceImage, 150, 150);
            QCOMPARE(count("SELECT COUNT(*) FROM logs"), 1);
        }
    }

    // findBestMatch() accepts a score equal to its threshold, while identifyFace() asks for more
    // than 0.70 before it recognises a face. Without a match the result is faceId -1 and score 0,
    // not the best score that fell short.
    void findBestMatchThresholdIsInclusive()
    {
        const int id = addKnownFace("Visitor", vec({1}));
        QCOMPARE(w().findBestMatch(vec({7, 7, 1, 1}), P::knownFaces(w()), 0.7f).faceId, id);
        const MatchResult none = w().findBestMatch(vec({7, 7, 1, 1}), P::knownFaces(w()), 0.71f);
        QCOMPARE(none.faceId, -1);
        QCOMPARE(none.score, 0.0f);
    }

    // Both sides must reach 112 pixels. One side of 111 is enough to refuse the face, however long
    // the other is.
    void smallFacesGetNoPendingEntry_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("pending");
        QTest::newRow("111 wide") << 111 << 200 << false;
        QTest::newRow("111 high") << 200 << 111 << false;
        QTest::newRow("112 square") << 112 << 112 << true;
    }

    void smallFacesGetNoPendingEntry()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, pending);
        const FaceIdentity identity = w().identifyFace(vec({1}), faceImage, width, height);
        QCOMPARE(identity.faceId, -1);
        // A face that is too small gets an empty label rather than a "New?" one, since there is no
        // pending key to show.
        QCOMPARE(identity.label.isEmpty(), !pending);
        QCOMPARE(P::pendingFaces(w()).size(), pending ? 1 : 0);
    }

    // A new pending key is one below the lowest key in use, not the first free one: with -1 and -3
    // present the next is -4, and -2 stays unused. An empty map starts again at -1.
    void pendingKeysAfterRemovals()
    {
        auto &pending = P::pendingFaces(w());
        pending.insert(-1, PendingFace{{vec({1})}, 5});
        pending.insert(-3, PendingFace{{vec({0, 1})}, 5});
        QCOMPARE(w().identifyFace(vec({0, 0, 1}), faceImage, 150, 150).label, QString("New? -4"));
        pending.clear();
        QCOMPARE(w().identifyFace(vec({0, 0, 1}), faceImage, 150, 150).label, QString("New? -1"));
    }

    // Each identifyFace() call with an unrecognised face adds one miss to the pending faces it
    // does not match. Misses therefore count unknown faces rather than frames, and a crowded
    // picture uses up the allowance faster.
    void missesGrowPerUnidentifiedFace()
    {
        auto &pending = P::pendingFaces(w());
        pending.insert(-1, PendingFace{{vec({1})}, 0});
        // One frame with two unknown faces, neither like -1: two maintenance passes.
        w().identifyFace(vec({0, 1}), faceImage, 150, 150);
        w().identifyFace(vec({0, 0, 1}), faceImage, 150, 150);
        QCOMPARE(pending.value(-1).misses, 2);
        // A small face still runs the pass.
        w().identifyFace(vec({0, 0, 0, 1}), faceImage, 50, 50);
        QCOMPARE(pending.value(-1).misses, 3);
        // Dropped once the misses exceed 30.
        for (int i = 0; i < 27; ++i)
            w().identifyFace(vec({0, 0, 0, 1}), faceImage, 50, 50);
        // 3 misses so far plus 27 make 30, which is still allowed. The next call brings 31 and
        // removes the entry.
        QCOMPARE(pending.value(-1).misses, 30);
        w().identifyFace(vec({0, 0, 0, 1}), faceImage, 50, 50);
        QVERIFY(!pending.contains(-1));
    }

    // Follows a stranger from the first sample to recognition: five samples gather under one
    // pending key, their mean is stored with a picture, a visit opens, and the gallery learns the
    // face from the change queue.
    void fiveConsistentSamplesEnrolOneFace()
    {
        QSignalSpy faceTable(&w(), &MainWindow::faceTableUpdate);
        // The samples differ slightly, as real ones would. Even the two furthest apart, 0.08 and
        // 0.12, have a cosine of about 0.999, well above the 0.95 that joins samples to one
        // pending face.
        const cv::Mat samples[5] = {vec({1, 0.10f}), vec({1, 0.12f}), vec({1, 0.08f}), vec({1, 0.11f}),
                                    vec({1, 0.09f})};
        FaceIdentity identity;
        for (int i = 0; i < 5; ++i) {
            identity = w().identifyFace(samples[i], faceImage, 150, 150);
            // The label still reads "New? -1" on the fifth sample, although that call already
            // returns the new id. The stored name shows up from the next recognised sighting.
            QCOMPARE(identity.label, QString("New? -1"));
            // The first four rounds must give -1. In the fifth the value is compared with itself,
            // and the real check on the id follows after the loop.
            QCOMPARE(identity.faceId, i < 4 ? -1 : identity.faceId);
        }
        const int id = identity.faceId;
        QVERIFY(id > 0);
        QVERIFY(P::pendingFaces(w()).isEmpty());
        QCOMPARE(faceTable.count(), 1);

        QSqlQuery query;
        QVERIFY(query.exec("SELECT id, name, representative_image, first_seen FROM faces"));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), id);
        QCOMPARE(query.value(1).toString(), QString("Unnamed"));
        const QString imagePath = query.value(2).toString();
        QVERIFY(!query.next());
        const QFileInfo image(imagePath);
        QCOMPARE(image.absolutePath(), QDir(P::imageFolder(w())).absolutePath());
        // The file name is made of the date, the time and three digits of milliseconds.
        QVERIFY2(QRegularExpression("^face_\\d{8}_\\d{6}_\\d{3}\\.jpg$").match(image.fileName()).hasMatch(),
                 qPrintable(image.fileName()));
        QVERIFY(image.exists());
        QCOMPARE(cv::imread(imagePath.toStdString()).size(), faceImage.size());

        QVERIFY(query.exec("SELECT face_id, embedding FROM embeddings"));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), id);
        const cv::Mat stored = velmora::blobToEmbedding(query.value(1).toByteArray());
        QVERIFY(!query.next());
        // The second components add up to 0.50, so the stored vector should be (1, 0.10, 0, ...).
        // The comparison allows 1e-6 because float sums round differently depending on the order
        // of the steps.
        cv::Mat mean = cv::Mat::zeros(1, 128, CV_32F);
        for (const cv::Mat &s : samples)
            mean += s;
        mean *= 1.0 / 5;
        QVERIFY(cv::norm(stored, mean, cv::NORM_INF) < 1e-6);

        QVERIFY(P::openVisits(w()).contains(id));
        QVERIFY(P::lastSeen(w()).contains(id));
        QCOMPARE(count("SELECT COUNT(*) FROM logs WHERE exit_time IS NULL"), 1);

        // Unknown to the gallery until the queue is drained at the next tick.
        QVERIFY(!P::knownFaces(w()).contains(id));
        QCOMPARE(P::changeQueue(w()).size(), size_t(1));
        QCOMPARE(P::changeQueue(w()).front().value("type").toString(), QString("add"));
        w().processRecognitionUpdateQueue();
        QVERIFY(P::changeQueue(w()).empty());
        const FaceIdentity next = w().identifyFace(vec({1, 0.1f}), faceImage, 150, 150);
        QCOMPARE(next.faceId, id);
        QVERIFY2(QRegularExpression("^Unnamed \\(\\d\\.\\d\\d\\)$").match(next.label).hasMatch(),
                 qPrintable(next.label));
    }

    // Both calls get the same time and so the same base file name. The second must notice the
    // existing file and add "_1", or it would overwrite the first face's picture and leave two
    // rows naming one file.
    void facesEnrolledInOneMillisecondKeepTheirOwnImages()
    {
        const QDateTime when = QDateTime::currentDateTime();
        const cv::Mat second(150, 150, CV_8UC3, cv::Scalar(200, 10, 10));
        // Calls the enrolment step directly with a writer of its own. Going through identifyFace()
        // would not let the test fix the time.
        velmora::StoreWriter store;
        const auto a = velmora::enrolment::storeNewFace(store, vec({1}), faceImage, P::imageFolder(w()), when);
        const auto b = velmora::enrolment::storeNewFace(store, vec({0, 1}), second, P::imageFolder(w()), when);
        QVERIFY(a.faceId > 0 && b.faceId > a.faceId);
        QVERIFY(a.imagePath != b.imagePath);
        QVERIFY(b.imagePath.endsWith("_1.jpg"));
        QCOMPARE(QDir(P::imageFolder(w())).entryList(QDir::Files).size(), 2);
        // The first picture is still the first face's (JPEG moves values a little).
        QVERIFY(cv::norm(cv::imread(a.imagePath.toStdString()), faceImage, cv::NORM_INF) < 10);
        QVERIFY(cv::norm(cv::imread(b.imagePath.toStdString()), second, cv::NORM_INF) < 10);
        QSqlQuery query;
        QVERIFY(query.exec("SELECT representative_image FROM faces ORDER BY id"));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), a.imagePath);
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), b.imagePath);
    }

    // Before enrolling, the mean of the samples is compared with the gallery once more, and there
    // 0.70 itself is enough. Five equal samples have themselves as mean, so the cosine stays 0.70
    // and the pending face resolves to the known one: its visit opens, but no row, picture or
    // queue record is added.
    void pendingMeanMatchingAKnownFaceIsNotEnrolled()
    {
        const int id = addKnownFace("Known", vec({1}));
        // 0.70 exactly: below recognition, enough for resolution.
        FaceIdentity identity;
        for (int i = 0; i < 5; ++i)
            identity = w().identifyFace(vec({7, 7, 1, 1}), faceImage, 150, 150);
        QCOMPARE(identity.faceId, id);
        QCOMPARE(count("SELECT COUNT(*) FROM faces"), 1);
        QCOMPARE(count("SELECT COUNT(*) FROM embeddings"), 1);
        QVERIFY(P::changeQueue(w()).empty());
        QVERIFY(P::openVisits(w()).contains(id));
        QVERIFY(QDir(P::imageFolder(w())).isEmpty());
    }

    // Five samples are enough to enrol, but the store refuses. The engine must not keep an id,
    // name, visit or picture for a face that has no row, and the samples must survive for another
    // try.
    void enrolmentWithoutDatabaseEnrolsNothing()
    {
        breakDatabase();
        FaceIdentity identity;
        for (int i = 0; i < 5; ++i)
            identity = w().identifyFace(vec({0, 1}), faceImage, 150, 150);
        restoreDatabase();
        QCOMPARE(identity.faceId, -1);
        QVERIFY(P::changeQueue(w()).empty());
        QVERIFY(P::knownFaces(w()).isEmpty());
        // An invalid QVariant converts to 0, so a failed insert could pass for face 0. No name may
        // be filed under that key.
        QVERIFY(!P::faceNames(w()).contains(0));
        QVERIFY(P::lastSeen(w()).isEmpty());
        QVERIFY(QDir(P::imageFolder(w())).isEmpty());
        // Still pending, and enrolled once the store is back.
        QCOMPARE(P::pendingFaces(w()).size(), 1);
        // The five samples were kept, so this single sighting is enough to enrol. Starting over
        // would have taken five more.
        identity = w().identifyFace(vec({0, 1}), faceImage, 150, 150);
        QVERIFY(identity.faceId > 0);
        QCOMPARE(count("SELECT COUNT(*) FROM faces"), 1);
    }

    // The trigger lets the faces row in and refuses the embeddings row after it. The face row and
    // its picture must both be gone afterwards, because a face without a vector could never be
    // matched again.
    void failedEmbeddingInsertLeavesNoHalfFace()
    {
        QSqlQuery query;
        QVERIFY(
            query.exec("CREATE TRIGGER refuse BEFORE INSERT ON embeddings BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        FaceIdentity identity;
        for (int i = 0; i < 5; ++i)
            identity = w().identifyFace(vec({0, 0, 1}), faceImage, 150, 150);
        // Dropped before the checks, so that a failing one cannot leave the trigger in the shared
        // database.
        QVERIFY(query.exec("DROP TRIGGER refuse"));
        QCOMPARE(identity.faceId, -1);
        QCOMPARE(count("SELECT COUNT(*) FROM faces"), 0);
        QCOMPARE(count("SELECT COUNT(*) FROM embeddings"), 0);
        QVERIFY(QDir(P::imageFolder(w())).isEmpty());
        QVERIFY(P::changeQueue(w()).empty());
        QCOMPARE(P::pendingFaces(w()).size(), 1);
    }

    void visitClosesAfterTheTimeout()
    {
        const int id = addKnownFace("Visitor", vec({1}));
        w().logEntrance(id);
        QCOMPARE(count("SELECT COUNT(*) FROM logs"), 1);
        // A reference into the window's own map. Closing the visit removes this entry, so counts
        // must not be used after the second checkFaceExits().
        auto &counts = P::expressionCounts(w())[id];
        counts["happy"] = 3;
        counts["sad"] = 1;
        // Sightings without an expression name are counted under the empty key. They appear in the
        // log line but have no column in the table.
        counts[""] = 2;
        // The visit began an hour, two minutes and five seconds ago.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QSqlQuery query;
        query.prepare("UPDATE logs SET entrance_time = ?, entrance_utc = ?");
        query.addBindValue(QDateTime::fromSecsSinceEpoch(now - 3725).toString("yyyy-MM-dd HH:mm:ss"));
        // The start is stored both as local text and as UTC seconds, so the test moves both back
        // by 3725 seconds to keep them in agreement.
        query.addBindValue(now - 3725);
        QVERIFY(query.exec());

        // With a limit of 10 seconds, a face seen 5 seconds ago keeps its visit and one seen 11
        // seconds ago loses it. The 5 leaves room for a slow test run.
        P::exitTimeOutSeconds(w()) = 10;
        P::lastSeen(w())[id] = now - 5;
        w().checkFaceExits();
        QVERIFY(P::openVisits(w()).contains(id));

        QSignalSpy logs(&w(), &MainWindow::logTableUpdated);
        previousHandler = qInstallMessageHandler(collect);
        P::lastSeen(w())[id] = now - 11;
        w().checkFaceExits();
        // Taken out before the checks, since a failing check returns and would leave collect()
        // installed.
        qInstallMessageHandler(previousHandler);
        QVERIFY(!P::openVisits(w()).contains(id));
        QVERIFY(!P::lastSeen(w()).contains(id));
        QVERIFY(!P::expressionCounts(w()).contains(id));
        QCOMPARE(logs.count(), 1);

        QVERIFY(query.exec("SELECT exit_time, angry_count, disgust_count, fearful_count, happy_count, "
                           "neutral_count, sad_count, surprised_count, exit_utc FROM logs"));
        QVERIFY(query.next());
        // The face left when it was last seen, not when the time-out noticed it.
        QCOMPARE(query.value(0).toString(), QDateTime::fromSecsSinceEpoch(now - 11).toString("yyyy-MM-dd HH:mm:ss"));
        QCOMPARE(query.value(8).toLongLong(), now - 11);
        // In the order of the SELECT's count columns: happy is index 3 and sad is index 5. Column
        // 0 is the exit time, hence the i + 1 below.
        const int expected[7] = {0, 0, 0, 3, 0, 1, 0};
        for (int i = 0; i < 7; ++i)
            QCOMPARE(query.value(i + 1).toInt(), expected[i]);

        const QString line = captured.filter("Logged exit for face ID:").value(0);
        // The visit runs from now - 3725 to now - 11, which is 3714 seconds: 3600 + 60 + 54, or 1h
        // 1m 54s.
        QVERIFY2(line.contains("1h 1m 54s"), qPrintable(line));
        QVERIFY2(line.contains(": 2, angry: 0, disgust: 0, fearful: 0, happy: 3"), qPrintable(line));
    }

    void stopAndQuitCloseEveryVisit_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::newRow("stop") << false;
        QTest::newRow("quit") << true;
    }

    // Stopping the capture and quitting must both close all open visits without waiting for the
    // time-out. The window object lives on after handleExit() and serves the tests that follow.
    void stopAndQuitCloseEveryVisit()
    {
        QFETCH(bool, quit);
        const int a = addKnownFace("A", vec({1}));
        const int b = addKnownFace("B", vec({0, 1}));
        w().identifyFace(vec({1}), faceImage, 150, 150);
        w().identifyFace(vec({0, 1}), faceImage, 150, 150);
        QCOMPARE(count("SELECT COUNT(*) FROM logs WHERE exit_time IS NULL"), 2);
        if (quit)
            w().handleExit();
        else
            w().stopCapture();
        QCOMPARE(count("SELECT COUNT(*) FROM logs WHERE exit_time IS NOT NULL"), 2);
        QVERIFY(P::lastSeen(w()).isEmpty());
        QVERIFY(!P::openVisits(w()).contains(a) && !P::openVisits(w()).contains(b));
    }

    // Rows kept while another connection holds an exclusive lock on faces.db, the lock
    // then gone, and the program quits before its retry timer came round: the quit's own
    // try writes them. Read back through a connection of its own, every row is in the file.
    void rowsKeptUnderALockAreWrittenAtQuit()
    {
        const int a = addKnownFace("A", vec({1}));
        const int b = addKnownFace("B", vec({0, 1}));
        P::yoloEnabled(w()) = true;
        P::enableSaveOnDetection(w()) = true;
        P::beepIntervalMs(w()) = -1;
        P::detectionImageFolder(w()) = velmora::test::makeScratchDir("detections-at-quit");
        P::currentFrame(w()) = faceImage.clone();
        // The guard also runs when a failing check returns early, so the changed options do not
        // leak into later tests.
        const auto restore = qScopeGuard([this] {
            P::yoloEnabled(w()) = false;
            P::enableSaveOnDetection(w()) = false;
            P::beepIntervalMs(w()) = 3000;
        });
        previousHandler = qInstallMessageHandler(collect);
        {
            // The block ends the life of the QSqlDatabase handle before removeDatabase() is
            // called. Qt warns that a connection is still in use if a handle or query on it is
            // left.
            QSqlDatabase locker = QSqlDatabase::addDatabase("QSQLITE", "locker");
            locker.setDatabaseName(P::databasePath(w()));
            QVERIFY(locker.open());
            QVERIFY(QSqlQuery(locker).exec("BEGIN EXCLUSIVE"));
            w().identifyFace(vec({1}), faceImage, 150, 150);
            w().identifyFace(vec({0, 1}), faceImage, 150, 150);
            for (int i = 1; i <= 3; ++i)
                w().reactToTriggers({i});
            // Two visits and three detections could not be written, which makes five kept rows.
            QCOMPARE(P::storeWriter(w()).keptCount(), 5);
            QVERIFY(QSqlQuery(locker).exec("ROLLBACK"));
            locker.close();
        }
        QSqlDatabase::removeDatabase("locker");
        // No event loop in between: nothing but the quit can write them.
        w().handleExit();
        qInstallMessageHandler(previousHandler);
        QCOMPARE(P::storeWriter(w()).keptCount(), 0);
        QVERIFY2(captured.filter("Not written").isEmpty(), qPrintable(captured.filter("Not written").join('\n')));
        {
            // A separate connection sees only what has been committed to the file, so rows still
            // waiting in the window's memory or in an open transaction would not count.
            QSqlDatabase check = QSqlDatabase::addDatabase("QSQLITE", "check");
            check.setDatabaseName(P::databasePath(w()));
            QVERIFY(check.open());
            QSqlQuery query(check);
            for (const int id : {a, b}) {
                // One row per face with its exit time set: the kept entrance and the exit made
                // during the quit must end up in the same row.
                QVERIFY(query.exec(
                    QString("SELECT COUNT(*) FROM logs WHERE face_id = %1 AND exit_time IS NOT NULL").arg(id)));
                QVERIFY(query.next());
                QCOMPARE(query.value(0).toInt(), 1);
            }
            QVERIFY(query.exec("SELECT COUNT(*) FROM yolodets"));
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toInt(), 3);
            check.close();
        }
        QSqlDatabase::removeDatabase("check");
    }

    // Id 77 is in the gallery but has neither a name nor a faces row. It is still recognised, with
    // an empty name before the score, but the visit has no face to refer to, so it must not be
    // marked as open either.
    void unknownFaceOpensNoVisit()
    {
        P::knownFaces(w()).append(77, vec({1}));
        const FaceIdentity identity = w().identifyFace(vec({1}), faceImage, 150, 150);
        QCOMPARE(identity.faceId, 77);
        QCOMPARE(identity.label, QString(" (1.00)"));
        QVERIFY(!P::openVisits(w()).contains(77));
        QCOMPARE(count("SELECT COUNT(*) FROM logs"), 0);
    }

    // Deleting a face must take its vectors and visits along. SQLite leaves foreign keys off by
    // default for a connection, so this also shows that they are switched on for the default one.
    void deletedFaceCascades()
    {
        const int id = addKnownFace("Gone", vec({1}));
        w().logEntrance(id);
        QCOMPARE(count("SELECT COUNT(*) FROM logs"), 1);
        QSqlQuery query;
        query.prepare("DELETE FROM faces WHERE id = ?");
        query.addBindValue(id);
        QVERIFY(query.exec());
        QCOMPARE(count("SELECT COUNT(*) FROM embeddings"), 0);
        QCOMPARE(count("SELECT COUNT(*) FROM logs"), 0);
        // The open visit cannot be closed any more; the time-out forgets it and the face.
        P::lastSeen(w())[id] = std::time(nullptr) - 100;
        w().checkFaceExits();
        QVERIFY(!P::openVisits(w()).contains(id));
        QVERIFY(!P::lastSeen(w()).contains(id));
    }

    // Closing a visit whose row is gone changes nothing in the table, so no logTableUpdated is
    // sent. The visit must be forgotten all the same, or later sightings would count towards it
    // and never be logged.
    void deletedVisitLetsTheNextSightingOpenOne()
    {
        const int id = addKnownFace("Visitor", vec({1}));
        w().identifyFace(vec({1}), faceImage, 150, 150);
        QCOMPARE(count("SELECT COUNT(*) FROM logs"), 1);
        QVERIFY(QSqlQuery().exec("DELETE FROM logs"));

        // Created after the first sighting, so that the signal for the entrance is not counted.
        QSignalSpy logs(&w(), &MainWindow::logTableUpdated);
        P::lastSeen(w())[id] = std::time(nullptr) - 100;
        w().checkFaceExits();
        QVERIFY(!P::openVisits(w()).contains(id));
        QCOMPARE(logs.count(), 0);

        w().identifyFace(vec({1}), faceImage, 150, 150);
        QCOMPARE(count("SELECT COUNT(*) FROM logs WHERE exit_time IS NULL"), 1);
        QVERIFY(P::openVisits(w()).contains(id));
    }

    // When the exit cannot be written, the visit stays open in memory, so a later logExit() can
    // still complete the same row.
    void exitWithoutDatabaseKeepsTheVisit()
    {
        const int id = addKnownFace("Visitor", vec({1}));
        w().identifyFace(vec({1}), faceImage, 150, 150);
        breakDatabase();
        w().logExit(id);
        QVERIFY(P::openVisits(w()).contains(id));
        restoreDatabase();
        w().logExit(id);
        QVERIFY(!P::openVisits(w()).contains(id));
        QCOMPARE(count("SELECT COUNT(*) FROM logs WHERE exit_time IS NOT NULL"), 1);
    }

    // identifyFace() does not read the change queue. A rename takes effect only when
    // processRecognitionUpdateQueue() has run, which is why the first label is still the old one.
    void renameRecordChangesTheNextLabel()
    {
        const int id = addKnownFace("Unnamed", vec({1}));
        P::changeQueue(w()).push_back({{"type", "change_name"}, {"face_id", id}, {"new_name", "Visitor"}});
        QCOMPARE(w().identifyFace(vec({1}), faceImage, 150, 150).label, QString("Unnamed (1.00)"));
        w().processRecognitionUpdateQueue();
        QCOMPARE(w().identifyFace(vec({1}), faceImage, 150, 150).label, QString("Visitor (1.00)"));
    }

    // Removing drops a face's vectors and name. Merging hands the vectors over to the target: B
    // then holds its own and C's, two in all, and a face that looks like C is labelled B.
    void removeAndMergeRecords()
    {
        const int a = addKnownFace("A", vec({1}));
        const int b = addKnownFace("B", vec({0, 1}));
        const int c = addKnownFace("C", vec({0, 0, 1}));
        auto &queue = P::changeQueue(w());
        queue.push_back({{"type", "remove"}, {"face_id", a}});
        queue.push_back({{"type", "merge"}, {"face_id", c}, {"from_id", c}, {"to_id", b}});
        w().processRecognitionUpdateQueue();
        QVERIFY(queue.empty());
        QVERIFY(!P::knownFaces(w()).contains(a));
        QVERIFY(!P::faceNames(w()).contains(a));
        QVERIFY(!P::knownFaces(w()).contains(c));
        QCOMPARE(P::knownFaces(w()).vectors(b).size(), 2);
        QCOMPARE(w().identifyFace(vec({0, 0, 1}), faceImage, 150, 150).label, QString("B (1.00)"));
        // A removed face is no longer recognised: it is observed as a stranger.
        QCOMPARE(w().identifyFace(vec({1}), faceImage, 150, 150).label, QString("New? -1"));
    }

    // An add record without a usable vector is dropped with a warning and ends that run. The
    // rename behind it stays queued and is applied by the next call, so the queue goes from two
    // records to one and then to none.
    void badAddRecordHoldsBackTheRest()
    {
        auto &queue = P::changeQueue(w());
        queue.push_back({{"type", "add"}, {"face_id", 5}, {"embedding", QVariant()}});
        queue.push_back({{"type", "change_name"}, {"face_id", 5}, {"new_name", "Later"}});
        QTest::ignoreMessage(QtWarningMsg, "Unknown embedding format for face_id 5");
        w().processRecognitionUpdateQueue();
        QCOMPARE(queue.size(), size_t(1));
        w().processRecognitionUpdateQueue();
        QCOMPARE(P::faceNames(w()).value(5), QString("Later"));
    }

    void galleryAndNamesLoad()
    {
        const int a = insertFace("Ann");
        const int b = insertFace(QString());
        QSqlQuery query;
        query.prepare("INSERT INTO embeddings (face_id, embedding) VALUES (?, ?)");
        // Face a gets three vectors with the one in columns 0, 1 and 2, which lets the checks
        // below prove both the count and the order. After exec() the next addBindValue() starts
        // again at the first placeholder, so one prepared query serves all the inserts.
        for (int i = 0; i < 3; ++i) {
            query.addBindValue(a);
            query.addBindValue(velmora::embeddingToBlob(vec({1}, i)));
            QVERIFY(query.exec());
        }
        // 513 bytes: the stray byte is ignored.
        query.addBindValue(b);
        // 128 floats of 4 bytes make 512; the extra byte must not add a column or cause the row to
        // be skipped.
        query.addBindValue(velmora::embeddingToBlob(vec({1}, 5)) + QByteArray(1, '\x01'));
        QVERIFY(query.exec());
        QVERIFY(query.exec("UPDATE faces SET name = NULL WHERE id = " + QString::number(b)));

        const FaceGallery gallery = w().loadKnownFaces();
        const QList<cv::Mat> annVectors = gallery.vectors(a);
        QCOMPARE(annVectors.size(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(annVectors[i].at<float>(0, i), 1.0f);
        QCOMPARE(gallery.vectors(b).size(), 1);
        QCOMPARE(gallery.vectors(b).first().cols, 128);

        w().loadFaceNames();
        QCOMPARE(P::faceNames(w()).value(a), QString("Ann"));
        // Checked on its own because value() also returns an empty string for a missing key. A
        // NULL name must still give the face an entry.
        QVERIFY(P::faceNames(w()).contains(b));
        QCOMPARE(P::faceNames(w()).value(b), QString(""));
    }

    void namesLoadFailureWarns()
    {
        breakDatabase();
        P::faceNames(w())[3] = "x";
        // Must be announced before the call. QtTest fails the test if the expected warning does
        // not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Database query failed:"));
        w().loadFaceNames();
        // The old name has to go even though the query failed; names from an earlier load are not
        // kept.
        QVERIFY(P::faceNames(w()).isEmpty());
        QVERIFY(w().loadKnownFaces().isEmpty());
        restoreDatabase();
    }

    // The two face thresholds come from the settings; a save in the dialog applies them
    // to the next identification.
    void thresholdsFollowTheSettings_data()
    {
        // An invalid QVariant means that the key is absent and the default applies. The other rows
        // store text, so the number has to be read from a string.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("recognised");
        QTest::newRow("0.75 match at the default of 0.70") << QVariant() << true;
        QTest::newRow("0.75 match at 0.70") << QVariant("0.70") << true;
        QTest::newRow("0.75 match at 0.80") << QVariant("0.80") << false;
        QTest::newRow("0.75 match at 0.74") << QVariant("0.74") << true;
        QTest::newRow("0.75 match at 0.76") << QVariant("0.76") << false;
    }

    void thresholdsFollowTheSettings()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, recognised);
        {
            const auto settings = velmora::openSettings();
            settings->remove("Process/recognitionThreshold");
            if (stored.isValid())
                settings->setValue("Process/recognitionThreshold", stored);
            settings->sync();
        }
        // The window works with the values it has read. Writing the key alone changes nothing
        // until onSettingsSaved() is called.
        w().onSettingsSaved();
        const int id = addKnownFace("Visitor", vec({1}));
        // Cosine 0.75 against (1, 0, ...): 0.75 and sqrt(1 - 0.75^2).
        const cv::Mat feature = vec({0.75f, 0.6614378f});
        const FaceIdentity identity = w().identifyFace(feature, faceImage, 150, 150);
        QCOMPARE(identity.faceId, recognised ? id : -1);
        QCOMPARE(identity.label, recognised ? QString("Visitor (0.75)") : QString("New? -1"));
        {
            // The settings outlive this test, so the key is removed and the default applied again
            // for the tests that follow.
            const auto settings = velmora::openSettings();
            settings->remove("Process/recognitionThreshold");
            settings->sync();
        }
        w().onSettingsSaved();
    }

    // The sample threshold decides whether a face counts as the unknown face of the
    // frame before (its sample count grows) or opens a pending face of its own.
    void sampleThresholdFollowsTheSettings_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("sameFace");
        QTest::newRow("0.90 apart at the default of 0.95") << QVariant() << false;
        QTest::newRow("0.90 apart at 0.85") << QVariant("0.85") << true;
        QTest::newRow("0.90 apart at 0.92") << QVariant("0.92") << false;
    }

    void sampleThresholdFollowsTheSettings()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, sameFace);
        {
            const auto settings = velmora::openSettings();
            settings->remove("Process/pendingMatchThreshold");
            if (stored.isValid())
                settings->setValue("Process/pendingMatchThreshold", stored);
            settings->sync();
        }
        w().onSettingsSaved();
        // Two unknown faces at cosine 0.90 to each other, nowhere near the gallery.
        const FaceIdentity first = w().identifyFace(vec({0, 0, 0, 1}), faceImage, 150, 150);
        // 0.9² + 0.4358899² = 0.81 + 0.19 = 1, so the vector has length 1 and its cosine with the
        // first is 0.90. At 0.85 it joins -1; at 0.92 or 0.95 it opens -2.
        const FaceIdentity second = w().identifyFace(vec({0, 0, 0, 0.9f, 0.4358899f}), faceImage, 150, 150);
        QCOMPARE(first.label, QString("New? -1"));
        QCOMPARE(second.label, sameFace ? QString("New? -1") : QString("New? -2"));
        {
            const auto settings = velmora::openSettings();
            settings->remove("Process/pendingMatchThreshold");
            settings->sync();
        }
        w().onSettingsSaved();
    }

    void enrolmentFramesFollowTheSettings_data()
    {
        QTest::addColumn<int>("frames");
        QTest::newRow("one frame") << 1;
        QTest::newRow("three frames") << 3;
        // 0 stands for an absent key; the test then expects the default of five frames.
        QTest::newRow("default five") << 0;
        QTest::newRow("eight frames") << 8;
    }

    void enrolmentFramesFollowTheSettings()
    {
        QFETCH(int, frames);
        {
            const auto settings = velmora::openSettings();
            settings->remove("Process/enrolmentFrames");
            if (frames > 0)
                settings->setValue("Process/enrolmentFrames", frames);
            settings->sync();
        }
        w().onSettingsSaved();
        const int needed = frames > 0 ? frames : 5;
        for (int i = 1; i <= needed; ++i) {
            const FaceIdentity identity = w().identifyFace(vec({0, 0, 1}), faceImage, 150, 150);
            // The id must appear on exactly the last frame needed, not earlier and not one later.
            // With a setting of 1 the very first sighting enrols.
            QCOMPARE(identity.faceId > 0, i == needed);
            QCOMPARE(count("SELECT COUNT(*) FROM faces"), i == needed ? 1 : 0);
        }
        {
            const auto settings = velmora::openSettings();
            settings->remove("Process/enrolmentFrames");
            settings->sync();
        }
        w().onSettingsSaved();
    }

    // "Save/keepDays" set while the window runs: old detections and visits go with the
    // detection image they name, at once on the retention thread; faces stay, and the
    // visit log and an open detection log reload.
    void keepDaysAppliesToTheRunningWindow()
    {
        const QString images = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + "/detectionImages";
        QVERIFY(QDir().mkpath(images));
        const QString oldImage = images + "/20200101_000000_000.jpg";
        const QString newImage = images + "/new_000.jpg";
        for (const QString &path : {oldImage, newImage}) {
            QFile file(path);
            // The files stay empty: only their existence is checked, and only the path stored in
            // captured_image ties them to a row.
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const int face = insertFace("Kept");
        QSqlQuery query;
        query.prepare("INSERT INTO yolodets (object_names, detection_time, captured_image) VALUES (?, ?, ?)");
        query.addBindValue("person");
        query.addBindValue("2020-01-01 00:00:00");
        query.addBindValue(oldImage);
        QVERIFY(query.exec());
        // Leaves detection_time out, so the column's default fills it in. This row has to count as
        // recent and survive the 30 days.
        query.prepare("INSERT INTO yolodets (object_names, captured_image) VALUES (?, ?)");
        query.addBindValue("car");
        query.addBindValue(newImage);
        QVERIFY(query.exec());
        query.prepare("INSERT INTO logs (face_id, entrance_time, exit_time) VALUES (?, ?, ?)");
        query.addBindValue(face);
        query.addBindValue("2020-01-01 00:00:00");
        query.addBindValue("2020-01-01 00:10:00");
        QVERIFY(query.exec());
        QSignalSpy logs(&w(), &MainWindow::logTableUpdated);
        // Opened before the setting is saved, so that the dialog's model is already there when the
        // old rows go and its reset can be observed.
        w().showYoloLogDialog();
        YoloLogDialog *detectionLog = w().findChildren<YoloLogDialog *>().value(0);
        QVERIFY(detectionLog);
        auto *view = detectionLog->findChild<QTableView *>("logTableView");
        QVERIFY(view && view->model());
        QSignalSpy detectionReload(view->model(), &QAbstractItemModel::modelReset);
        {
            const auto settings = velmora::openSettings();
            settings->setValue("Save/keepDays", 30);
            settings->sync();
        }
        w().onSettingsSaved();
        // The deleting happens on another thread, so the test runs the event loop for up to 10
        // seconds until the signal arrives. The counts below rely on the signal coming after the
        // deletes.
        QTRY_COMPARE_WITH_TIMEOUT(logs.count(), 1, 10000);
        QCOMPARE(count("SELECT COUNT(*) FROM yolodets"), 1);
        QCOMPARE(count("SELECT COUNT(*) FROM yolodets WHERE object_names = 'car'"), 1);
        QCOMPARE(count("SELECT COUNT(*) FROM logs"), 0);
        QCOMPARE(count("SELECT COUNT(*) FROM faces"), 1);
        QVERIFY(!QFile::exists(oldImage));
        QVERIFY(QFile::exists(newImage));
        QTRY_COMPARE(detectionReload.count(), 1);
        detectionLog->close();
        // The window is shared, so the dialog is deleted here rather than left as its child for
        // later tests.
        delete detectionLog;
        {
            const auto settings = velmora::openSettings();
            settings->remove("Save/keepDays");
            settings->sync();
        }
        w().onSettingsSaved();
    }

    // Releasing drops the gallery and the three models but keeps the names. A second release finds
    // nothing loaded and must do no harm.
    void releasingTwiceKeepsNames()
    {
        P::knownFaces(w()).append(1, vec({1}));
        P::faceNames(w())[1] = "Kept";
        w().releaseFaceModels();
        w().releaseFaceModels();
        QVERIFY(P::knownFaces(w()).isEmpty());
        QCOMPARE(P::faceNames(w()).value(1), QString("Kept"));
        QVERIFY(!P::hasFaceDetector(w()) && !P::hasFaceRecognizer(w()) && !P::hasFacialAnalyzer(w()));
    }
};

// Creates the QApplication that the window needs and runs the private slots in the order they are
// declared. The moc file is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_MAIN(TestFaceEngine)
#include "tst_faceengine.moc"
