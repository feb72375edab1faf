// The face log's Camera column and camera filter against a real faces.db whose visits
// the store writer logged for the main window, the lobby and the door (and one from
// before visits named their camera).

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QtTest>

#include <algorithm>
#include <memory>

#include "faces/dialog/databasemanagerdialog.h"
#include "faces/storewriter.h"
#include "facelogfixture.h"
#include "testenv.h"

using namespace facelog;
using velmora::StoreWrite;
using velmora::StoreWriter;

// Runs the face log dialog on a scratch database and checks that its camera box, visit table and
// summary agree about which visits are shown. Before a data row runs, init opens the store, makes
// a new writer and logs the same visits for two faces. Each test then builds its own dialog, picks
// a camera through key presses and reads the table models back as sorted strings. The writer is a
// member because a test also logs a visit while a dialog is open, and it is dropped before the
// database is opened anew or closed.
class TestFaceLogCameras : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void cameraFilterShowsOnlyItsVisits_data();
    void cameraFilterShowsOnlyItsVisits();
    void choiceOutlivesReloads_data();
    void choiceOutlivesReloads();

private:
    template <typename T>
    static T *child(DatabaseManagerDialog &dialog, const char *name)
    {
        // The lookup matches the object name and the widget type together, and it also searches
        // nested children such as the tab pages.
        T *widget = dialog.findChild<T *>(QLatin1String(name));
        // A wrong name ends the run here with the name printed, because callers dereference the
        // result at once.
        if (!widget)
            qFatal("no widget %s", name);
        return widget;
    }
    static QComboBox *cameras(DatabaseManagerDialog &dialog) { return child<QComboBox>(dialog, "cameraComboBox"); }
    static QStringList items(QComboBox *box)
    {
        QStringList texts;
        for (int i = 0; i < box->count(); ++i)
            texts << box->itemText(i);
        return texts;
    }
    // Picks `text` from the keyboard, as a user steps through the list.
    static void choose(DatabaseManagerDialog &dialog, const QString &text)
    {
        QComboBox *box = cameras(dialog);
        QVERIFY2(box->findText(text) >= 0, qPrintable(text));
        // The keys change the box's current entry with its list closed. Home comes first so that
        // the walk down starts at the top and cannot begin below the wanted entry.
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Home);
        // The index bound stops the walk at the last entry, so a text that is never reached fails
        // the comparison below instead of looping. Lobby in "All cameras, Main, Door, Lobby" takes
        // three presses.
        while (box->currentText() != text && box->currentIndex() < box->count() - 1)
            QTest::keyClick(box, Qt::Key_Down);
        QCOMPARE(box->currentText(), text);
    }
    // "name@camera" of every row of the visit table, sorted.
    static QStringList shownVisits(DatabaseManagerDialog &dialog)
    {
        const auto *model = qobject_cast<QStandardItemModel *>(child<QTableView>(dialog, "logsView")->model());
        QStringList rows;
        // Column 2 holds the name and column 12, the last one, the camera.
        for (int r = 0; r < model->rowCount(); ++r)
            rows << model->item(r, 2)->text() + QLatin1Char('@') + model->item(r, 12)->text();
        // Sorting takes the table's own order out of the comparison, so expected lists have to be
        // written in sorted order: "Ann@Lobby" before "Ann@Main".
        rows.sort();
        return rows;
    }
    // "name:visits" of every row of the summary, sorted.
    static QStringList summaryCounts(DatabaseManagerDialog &dialog)
    {
        const auto *model = qobject_cast<QStandardItemModel *>(child<QTableView>(dialog, "summaryView")->model());
        QStringList rows;
        for (int r = 0; r < model->rowCount(); ++r)
            rows << model->item(r, 0)->text() + QLatin1Char(':') + model->item(r, 1)->text();
        rows.sort();
        return rows;
    }
    // A closed visit `minutesAgo`, written as the engine writes it.
    void logVisit(int face, int minutesAgo, const QString &camera)
    {
        const QDateTime entrance = QDateTime::currentDateTime().addSecs(-60 * minutesAgo);
        // The result carries the id of the new visit, and the exit below needs it to close that
        // same visit 30 seconds after its entrance.
        const StoreWriter::Attempt visit = store->write(StoreWrite::entrance(face, entrance, camera));
        QCOMPARE(visit.outcome, StoreWriter::Outcome::Written);
        QCOMPARE(
            store->write(StoreWrite::exit(face, visit.id, entrance.addSecs(30), {{"happy", 3}}, "0h 0m 30s")).outcome,
            StoreWriter::Outcome::Written);
    }

    QString dbPath;
    std::unique_ptr<StoreWriter> store;
    int ann = 0;
    int bob = 0;
};

void TestFaceLogCameras::initTestCase()
{
    velmora::test::resetTestHome();
    dbPath = velmora::test::makeScratchDir(QStringLiteral("db")) + QStringLiteral("/faces.db");
}

void TestFaceLogCameras::init()
{
    // The writer of the previous row goes first, so none is alive while the default database is
    // opened anew.
    store.reset();
    QVERIFY(openDefaultDatabase(dbPath));
    store = std::make_unique<StoreWriter>();
    ann = insertFace("Ann", QString());
    bob = insertFace("Bob", QString());
    // An empty camera name stands for the main window; the tests expect such a visit to read
    // "Main".
    logVisit(ann, 50, QString());
    // Logged before visits named their camera: no camera at all.
    insertVisit(ann, QDateTime::currentDateTime().addSecs(-45 * 60), timeText(QDateTime::currentDateTime()));
    logVisit(ann, 40, "Lobby");
    logVisit(bob, 30, "Lobby");
    logVisit(bob, 20, "Lobby");
    logVisit(bob, 10, "Door");
}

void TestFaceLogCameras::cleanupTestCase()
{
    // Same order as in init: the writer goes before its database is closed.
    store.reset();
    QSqlDatabase::database().close();
}

// Each choice shows only its camera's visits, and the summary counts only those.
void TestFaceLogCameras::cameraFilterShowsOnlyItsVisits_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QStringList>("visits");
    QTest::addColumn<QStringList>("summary");
    QTest::newRow("all cameras") << "All cameras" << QStringList{"Ann@Lobby", "Ann@Main",  "Ann@Main",
                                                                 "Bob@Door",  "Bob@Lobby", "Bob@Lobby"}
                                 << QStringList{"Ann:3", "Bob:3"};
    // "Main" has to match two stored forms, the visit written with an empty camera name and the
    // one inserted with no camera, which gives Ann two.
    QTest::newRow("Main, with the visit from before cameras")
        << "Main" << QStringList{"Ann@Main", "Ann@Main"} << QStringList{"Ann:2"};
    QTest::newRow("Lobby") << "Lobby" << QStringList{"Ann@Lobby", "Bob@Lobby", "Bob@Lobby"}
                           << QStringList{"Ann:1", "Bob:2"};
    QTest::newRow("Door") << "Door" << QStringList{"Bob@Door"} << QStringList{"Bob:1"};
}

void TestFaceLogCameras::cameraFilterShowsOnlyItsVisits()
{
    QFETCH(QString, choice);
    QFETCH(QStringList, visits);
    QFETCH(QStringList, summary);

    DatabaseManagerDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(child<QLabel>(dialog, "cameraLabel")->text(), QStringLiteral("Camera:"));
    // After the two fixed entries the cameras come by name: Door stands before Lobby although
    // Lobby was logged first.
    QCOMPARE(items(cameras(dialog)), (QStringList{"All cameras", "Main", "Door", "Lobby"}));
    QCOMPARE(cameras(dialog)->currentText(), QStringLiteral("All cameras"));

    choose(dialog, choice);
    QCOMPARE(shownVisits(dialog), visits);
    QCOMPARE(summaryCounts(dialog), summary);
    // Name and camera together: only Bob's lobby visits.
    if (choice == QLatin1String("Lobby")) {
        // Lobby holds three visits, one of Ann's and two of Bob's, so the name has to narrow the
        // camera's rows rather than replace that choice.
        child<QLineEdit>(dialog, "logFilterEdit")->setText("Bob");
        QTest::mouseClick(child<QPushButton>(dialog, "filterLogsButton"), Qt::LeftButton);
        QCOMPARE(shownVisits(dialog), (QStringList{"Bob@Lobby", "Bob@Lobby"}));
        QCOMPARE(summaryCounts(dialog), QStringList{"Bob:2"});
    }

    const QString shots = qEnvironmentVariable("VELMORA_SHOT_DIR");
    // Limited to one data row so that the pictures are taken once per run, not once per camera.
    if (!shots.isEmpty() && choice == QLatin1String("All cameras")) {
        QDir().mkpath(shots);
        auto *table = child<QTableView>(dialog, "logsView");
        // The Camera column is the last one, so it is scrolled into view before the picture is
        // taken.
        table->scrollTo(table->model()->index(0, 12));
        QVERIFY(dialog.grab().save(shots + "/facelog-cameras.png"));
        auto *tabs = child<QTabWidget>(dialog, "logTabs");
        tabs->setCurrentWidget(child<QWidget>(dialog, "summaryTab"));
        choose(dialog, "Lobby");
        QVERIFY(dialog.grab().save(shots + "/facelog-cameras-summary.png"));
    }
}

// Filter, Refresh and the window's live reload keep the camera chosen (and a camera
// that turns up meanwhile joins the list); Reset goes back to every camera.
void TestFaceLogCameras::choiceOutlivesReloads_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("kept");
    QTest::newRow("Filter keeps the camera") << "filterLogsButton"
                                             << "Lobby";
    QTest::newRow("Refresh keeps the camera") << "refreshButton"
                                              << "Lobby";
    QTest::newRow("a live reload keeps the camera") << "reload"
                                                    << "Lobby";
    QTest::newRow("Reset shows every camera again") << "resetLogsButton"
                                                    << "All cameras";
}

void TestFaceLogCameras::choiceOutlivesReloads()
{
    QFETCH(QString, step);
    QFETCH(QString, kept);
    DatabaseManagerDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    choose(dialog, "Lobby");
    // The three seeded lobby visits are the baseline for the count after the reload.
    QCOMPARE(shownVisits(dialog).size(), 3);

    // A camera window logs a visit meanwhile.
    logVisit(ann, 5, "Garage");
    // The step is either the word "reload", for the call made from outside the dialog, or the
    // object name of the button to click.
    if (step == QLatin1String("reload"))
        dialog.loadLogs();
    else
        QTest::mouseClick(child<QPushButton>(dialog, step.toLatin1().constData()), Qt::LeftButton);

    QCOMPARE(cameras(dialog)->currentText(), kept);
    // Garage is expected in every row, even while the table is narrowed to Lobby, so the list
    // cannot be built from the visible rows alone.
    QCOMPARE(items(cameras(dialog)), (QStringList{"All cameras", "Main", "Door", "Garage", "Lobby"}));
    const QStringList shown = shownVisits(dialog);
    // Six seeded visits and the new one at the garage make seven; Lobby stays at three.
    QCOMPARE(shown.size(), kept == QLatin1String("Lobby") ? 3 : 7);
    // The count alone would not tell whether these are still the lobby's three.
    if (kept == QLatin1String("Lobby"))
        QVERIFY(std::all_of(shown.begin(), shown.end(), [](const QString &row) { return row.endsWith("@Lobby"); }));
    else
        QVERIFY(shown.contains("Ann@Garage"));
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TestFaceLogCameras test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_facelogcameras.moc"
