// What the face log shows says what is there: file names with thumbnails, no complaint
// while nothing is picked, a filter that reloads keep, readable durations, a chart
// that names its visit, and deletions that can be undone from the dialog.
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>
#include <QtTest>

#include "faces/dialog/databasemanagerdialog.h"
#include "faces/pendingdeletion.h"
#include "facelogfixture.h"
#include "testenv.h"

using namespace facelog;

// Builds a real DatabaseManagerDialog over a test database and checks what its widgets and models
// show. The scratch paths are made once, and the database is opened anew before each test and each
// data row. A test inserts faces and visits through the fixture, shows a dialog that lives on its
// stack, finds widgets by object name, then clicks or sets them and compares cell texts, tooltips
// and stored rows. Rows inserted while the dialog is open appear only after a reload, so those
// tests call loadLogs() or press a button before they look.
class TestFaceLogTruth : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void imageColumnShowsFileNameAndThumbnail();
    void previewEmptyWhileNothingPicked();
    void reloadsKeepTheFilter();
    void toFollowsThePresentUntilSet();
    void summaryTimesReadAsDurations();
    void chartTitleNamesTheVisit_data();
    void chartTitleNamesTheVisit();
    void undoFaceDeletionFromTheDialog();
    void undoVisitDeletionFromTheDialog();

private:
    // Gives null when no child of type T bears that object name, so the names used in these tests
    // have to match the ones the dialog sets.
    template <typename T>
    static T *child(DatabaseManagerDialog &dialog, const char *name)
    {
        return dialog.findChild<T *>(QLatin1String(name));
    }
    // The cast gives null unless the view holds a QStandardItemModel directly; a proxy model put
    // between them would need unwrapping here.
    static QStandardItemModel *faces(DatabaseManagerDialog &dialog)
    {
        return qobject_cast<QStandardItemModel *>(child<QTreeView>(dialog, "facesView")->model());
    }
    static QStandardItemModel *visits(DatabaseManagerDialog &dialog)
    {
        return qobject_cast<QStandardItemModel *>(child<QTableView>(dialog, "logsView")->model());
    }
    // Reads column 0 from the top row down, so a comparison with a list checks the order of the
    // visits as well as which ones are shown.
    static QList<int> visitIds(DatabaseManagerDialog &dialog)
    {
        QList<int> ids;
        for (int r = 0; r < visits(dialog)->rowCount(); ++r)
            ids << visits(dialog)->item(r, 0)->text().toInt();
        return ids;
    }
    // A QVERIFY that fails here marks the test as failed but returns only from this helper; the
    // calling test carries on.
    static void showAndWait(DatabaseManagerDialog &dialog)
    {
        dialog.resize(1100, 800);
        dialog.show();
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    }
    // Saves a picture only when VELMORA_SHOT_DIR is set; an ordinary run returns before touching
    // the disk.
    static void shoot(QWidget &widget, const QString &name)
    {
        const QString shots = qEnvironmentVariable("VELMORA_SHOT_DIR");
        if (shots.isEmpty())
            return;
        QDir().mkpath(shots);
        // Lets pending layout and paint events run first, so the picture shows the state the test
        // has just reached.
        QCoreApplication::processEvents();
        widget.grab().save(shots + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    // Shared by all tests of the run, so each test image has a file name of its own.
    QString imageDir;
    // The same path serves every test; init() hands it to the fixture each time.
    QString dbPath;
};

void TestFaceLogTruth::initTestCase()
{
    velmora::test::resetTestHome();
    imageDir = velmora::test::makeScratchDir(QStringLiteral("faces"));
    dbPath = velmora::test::makeScratchDir(QStringLiteral("db")) + QStringLiteral("/faces.db");
}

// QtTest calls this before each test function and again before each data row. If the check fails,
// that test is not run.
void TestFaceLogTruth::init()
{
    QVERIFY(openDefaultDatabase(dbPath));
}

// Two faces get real image files and the third a path where nothing is written, so the image
// column is seen in both its states.
void TestFaceLogTruth::imageColumnShowsFileNameAndThumbnail()
{
    const QString path = writeFaceImage(imageDir + "/face_20260102_100000_1.jpg", Qt::red);
    const int a = insertFace("Anna", path);
    const int b = insertFace("Bodo", writeFaceImage(imageDir + "/face_20260102_100500_2.jpg", Qt::blue));
    const int gone = insertFace("Cleo", imageDir + "/face_gone.jpg");

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *view = child<QTreeView>(dialog, "facesView");
    // Column 3 of a face's row holds the image. Its text is the bare file name, while the tooltip
    // keeps the full path.
    const QModelIndex image = faceIndex(faces(dialog), a, 3);
    QCOMPARE(image.data().toString(), QStringLiteral("face_20260102_100000_1.jpg"));
    QCOMPARE(image.data(Qt::ToolTipRole).toString(), path);
    QVERIFY(!image.data(Qt::DecorationRole).value<QIcon>().isNull());
    // A thumbnail needs room: with icons less than 32 pixels high the view would shrink it too far
    // to count.
    QVERIFY(view->iconSize().height() >= 32);
    QVERIFY(faceIndex(faces(dialog), b, 3).isValid());
    // A missing file says so, and its tooltip names which one.
    QCOMPARE(faceIndex(faces(dialog), gone, 3).data().toString(), QStringLiteral("Missing"));
    QCOMPARE(faceIndex(faces(dialog), gone, 3).data(Qt::ToolTipRole).toString(), imageDir + "/face_gone.jpg");
    // The preview still finds the whole path.
    view->setCurrentIndex(faceIndex(faces(dialog), a));
    QVERIFY(!child<QLabel>(dialog, "faceImageLabel")->pixmap().isNull());
    shoot(dialog, QStringLiteral("facelog-tree-thumbnails"));
}

void TestFaceLogTruth::previewEmptyWhileNothingPicked()
{
    const int a = insertFace("Anna", writeFaceImage(imageDir + "/p.jpg", Qt::green));
    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *label = child<QLabel>(dialog, "faceImageLabel");
    auto *view = child<QTreeView>(dialog, "facesView");
    // Text and pixmap are both checked, since a label could drop the picture and still show a
    // message in its place.
    QCOMPARE(label->text(), QString());
    QVERIFY(label->pixmap().isNull());
    shoot(dialog, QStringLiteral("facelog-empty-preview"));

    // Setting the current index also selects the row, as a plain click would, and the preview has
    // to follow.
    view->setCurrentIndex(faceIndex(faces(dialog), a));
    QVERIFY(!label->pixmap().isNull());
    // Picking nothing again (Ctrl+click on the selected row) leaves nothing to say.
    view->selectionModel()->clearSelection();
    // clearSelection() leaves the current index where it was, so this holds only if the preview
    // goes by the selection and not by the current row.
    QVERIFY(label->pixmap().isNull());
    QCOMPARE(label->text(), QString());
}

// Refresh and a reload the window asks for (a visit written) keep From, To and the name.
void TestFaceLogTruth::reloadsKeepTheFilter()
{
    const int alice = insertFace("Alice", QString());
    const int bob = insertFace("Bob", QString());
    const QDateTime now = QDateTime::currentDateTime();
    // Three visits, each with its own reason to be in or out: this one passes, Bob's fails on the
    // name, and the one from three days ago fails on From, which is set to one day back.
    const int aliceRecent = insertVisit(alice, now.addSecs(-3600), timeText(now.addSecs(-3500)));
    insertVisit(bob, now.addSecs(-1800), timeText(now.addSecs(-1700)));
    insertVisit(alice, now.addDays(-3), timeText(now.addDays(-3).addSecs(60))); // before From

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *from = child<QDateTimeEdit>(dialog, "dateTimeEditFrom");
    auto *nameField = child<QLineEdit>(dialog, "logFilterEdit");
    const QDateTime fromValue = now.addDays(-1);
    from->setDateTime(fromValue);
    // Part of the name in lower case is enough: "ali" has to find "Alice".
    nameField->setText(QStringLiteral("ali"));
    QTest::mouseClick(child<QPushButton>(dialog, "filterLogsButton"), Qt::LeftButton);
    QCOMPARE(visitIds(dialog), QList<int>({aliceRecent}));

    // Both new visits are still open, having no exit time. Bob's is there to show up if the reload
    // forgot the name filter.
    const int aliceNew = insertVisit(alice, now.addSecs(-60), QVariant());
    insertVisit(bob, now.addSecs(-50), QVariant());
    dialog.loadLogs(); // as when the window reports a visit
    // Newest first: the visit begun 60 seconds ago stands above the one begun an hour ago.
    QCOMPARE(visitIds(dialog), QList<int>({aliceNew, aliceRecent}));
    QCOMPARE(nameField->text(), QStringLiteral("ali"));
    QCOMPARE(from->dateTime(), fromValue);

    // The button has to give the same list and leave the same fields as the direct loadLogs() call
    // above.
    QTest::mouseClick(child<QPushButton>(dialog, "refreshButton"), Qt::LeftButton);
    QCOMPARE(visitIds(dialog), QList<int>({aliceNew, aliceRecent}));
    QCOMPARE(nameField->text(), QStringLiteral("ali"));
    QCOMPARE(from->dateTime(), fromValue);
}

// "To" moves to the present on each reload until the user sets it; then it stays, and
// Reset makes it follow again.
void TestFaceLogTruth::toFollowsThePresentUntilSet()
{
    const int alice = insertFace("Alice", QString());
    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *to = child<QDateTimeEdit>(dialog, "dateTimeEditTo");
    // Taken before the wait, as the mark that a To which follows the present has to pass.
    const QDateTime opened = to->dateTime();
    // A second later the present has moved on (the field shows seconds).
    QTest::qWait(1100);
    // Begins more than a second after the dialog opened, so a To frozen at the opening time would
    // leave it out.
    const int visit = insertVisit(alice, QDateTime::currentDateTime(), QVariant());
    dialog.loadLogs();
    QVERIFY2(to->dateTime() > opened, qPrintable(to->dateTime().toString()));
    QCOMPARE(visitIds(dialog), QList<int>({visit})); // a visit that began after opening shows

    // Two hours back, well before the visit just written, so keeping this To must empty the list.
    const QDateTime chosen = QDateTime::currentDateTime().addSecs(-7200);
    to->setDateTime(chosen); // as the user does
    // Without the wait, a To that wrongly moved on could be hard to tell from one that stayed.
    QTest::qWait(1100);
    dialog.loadLogs();
    QCOMPARE(to->dateTime(), chosen);
    QVERIFY(visitIds(dialog).isEmpty());

    QTest::mouseClick(child<QPushButton>(dialog, "resetLogsButton"), Qt::LeftButton);
    // Read right after Reset; the reload a second later must go beyond it, which shows that
    // following has resumed and not just that the value was set once.
    const QDateTime reset = to->dateTime();
    QTest::qWait(1100);
    dialog.loadLogs();
    QVERIFY(to->dateTime() > reset);
}

void TestFaceLogTruth::summaryTimesReadAsDurations()
{
    const int anna = insertFace("Anna", QString());
    const int bodo = insertFace("Bodo", QString());
    // Two days ago at ten, so both visits lie wholly in the past at whatever hour the test runs.
    const QDateTime start = QDateTime(QDate::currentDate().addDays(-2), QTime(10, 0));
    insertVisit(anna, start, timeText(start.addSecs(121)));
    insertVisit(bodo, start.addSecs(3600), timeText(start.addSecs(3600 + 3600 + 4 * 60 + 30)));

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *tabs = child<QTabWidget>(dialog, "logTabs");
    tabs->setCurrentWidget(child<QWidget>(dialog, "summaryTab"));
    const QAbstractItemModel *summary = child<QTableView>(dialog, "summaryView")->model();
    // Keyed by name, so the order of the summary's rows does not matter here.
    QMap<QString, QString> times;
    for (int r = 0; r < summary->rowCount(); ++r)
        times.insert(summary->index(r, 0).data().toString(), summary->index(r, 2).data().toString());
    // 121 s is 2 min and 1 s. Bodo's 3600 + 240 + 30 = 3870 s is 1 h 4 min 30 s, and from an hour
    // up the seconds are left off.
    QCOMPARE(times.value("Anna"), QStringLiteral("2 min 1 s"));
    QCOMPARE(times.value("Bodo"), QStringLiteral("1 h 4 min"));
    shoot(dialog, QStringLiteral("facelog-summary-durations"));
}

void TestFaceLogTruth::chartTitleNamesTheVisit_data()
{
    QTest::addColumn<QVariant>("name");
    QTest::addColumn<QString>("who");
    QTest::newRow("named face") << QVariant(QString::fromUtf8("José")) << QString::fromUtf8("José");
    // The id is known only once the face is inserted, so the expected text carries %1 for the test
    // to fill in.
    QTest::newRow("empty name: the face's id") << QVariant(QString()) << QStringLiteral("Face %1");
}

void TestFaceLogTruth::chartTitleNamesTheVisit()
{
    QFETCH(QVariant, name);
    QFETCH(QString, who);
    const int face = insertFace(name, QString());
    const QDateTime entrance = QDateTime::currentDateTime().addSecs(-600);
    // The visit lasts 125 s and carries seven counts, three of them above zero, so there is
    // something to chart.
    insertVisit(face, entrance, timeText(entrance.addSecs(125)), {1, 0, 0, 6, 3, 0, 0});

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *logsView = child<QTableView>(dialog, "logsView");
    // visualRect() answers in viewport coordinates, so the click goes to the viewport; sent to the
    // view itself it would land off by the headers.
    QTest::mouseClick(logsView->viewport(), Qt::LeftButton, {},
                      logsView->visualRect(visits(dialog)->index(0, 3)).center());
    const QChart *chart = child<QChartView>(dialog, "chartView")->chart();
    QVERIFY(chart);
    // With id 7 and no name, the title starts "Face 7, visit of". "José" has no %1 and passes
    // through arg() unchanged.
    QCOMPARE(chart->title(), QStringLiteral("%1, visit of %2").arg(who.arg(face), timeText(entrance)));
    // Only the named row takes the picture, so the second row neither waits nor overwrites the
    // file.
    if (!who.contains('%')) {
        QTest::qWait(1200); // the slices' animation
        shoot(dialog, QStringLiteral("facelog-chart-title"));
    }
}

// A deleted face, its image and its visits come back with Undo; the button is there
// only while there is something to undo.
void TestFaceLogTruth::undoFaceDeletionFromTheDialog()
{
    const QString image = writeFaceImage(imageDir + "/undo.jpg", Qt::magenta);
    const int keep = insertFace("Visitor", QString());
    // The second face stays untouched, while this one has everything a deletion must give back: a
    // name, an image file and a visit.
    const int gone = insertFace(QString::fromUtf8("José"), image);
    const QDateTime now = QDateTime::currentDateTime();
    insertVisit(keep, now.addSecs(-300), timeText(now.addSecs(-200)));
    const int goneVisit = insertVisit(gone, now.addSecs(-100), timeText(now.addSecs(-50)), {1, 0, 0, 0, 0, 0, 0});

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *undo = child<QPushButton>(dialog, "undoFaceButton");
    QVERIFY(undo);
    // The button exists from the start but stays hidden until a deletion can be undone.
    QVERIFY(!undo->isVisible());
    child<QTreeView>(dialog, "facesView")->setCurrentIndex(faceIndex(faces(dialog), gone));
    QTest::mouseClick(child<QPushButton>(dialog, "deleteFaceButton"), Qt::LeftButton);
    // The row leaves the database at once, not when the offer to undo ends.
    QCOMPARE(count("faces", QStringLiteral("id = %1").arg(gone)), 0);
    QVERIFY(!faceIndex(faces(dialog), gone).isValid());
    QVERIFY(undo->isVisible());
    QCOMPARE(undo->toolTip(), QString::fromUtf8("Undo: Face “José” deleted"));
    // In the row of Delete, right after it.
    auto *deleteButton = child<QPushButton>(dialog, "deleteFaceButton");
    QCOMPARE(undo->parentWidget(), deleteButton->parentWidget());
    // The button has only just been shown, so the layout may place it a few events later; the
    // check retries until it has.
    QTRY_COMPARE(undo->geometry().center().y(), deleteButton->geometry().center().y());
    QVERIFY(undo->geometry().left() > deleteButton->geometry().right());
    // Each tab has its own undo button, and deleting a face must not offer the one for visits.
    QVERIFY(!child<QPushButton>(dialog, "undoLogButton")->isVisible());
    // The file has to outlast the deletion while Undo is on offer, or the face would come back
    // without its image.
    QVERIFY(QFileInfo::exists(image));
    shoot(dialog, QStringLiteral("facelog-undo-offer"));

    QTest::mouseClick(undo, Qt::LeftButton);
    // The face returns under its old id, which its embedding and its visits refer to.
    QCOMPARE(count("faces", QStringLiteral("id = %1").arg(gone)), 1);
    QCOMPARE(count("embeddings", QStringLiteral("face_id = %1").arg(gone)), 1);
    QCOMPARE(storedName(gone), QString::fromUtf8("José"));
    QVERIFY(faceIndex(faces(dialog), gone).isValid());
    QVERIFY(visitIds(dialog).contains(goneVisit));
    QVERIFY(!undo->isVisible());
    // Undone, nothing becomes final: the image stays when the dialog goes.
    dialog.findChild<velmora::PendingDeletion *>()->finish();
    QVERIFY(QFileInfo::exists(image));
}

void TestFaceLogTruth::undoVisitDeletionFromTheDialog()
{
    const int face = insertFace("Visitor", QString());
    const QDateTime now = QDateTime::currentDateTime();
    const int visit = insertVisit(face, now.addSecs(-300), timeText(now.addSecs(-200)), {0, 0, 0, 2, 0, 0, 0});

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *logsView = child<QTableView>(dialog, "logsView");
    // Delete acts on the picked visit; any cell of the row will do, here column 3.
    logsView->setCurrentIndex(visits(dialog)->index(0, 3));
    QTest::mouseClick(child<QPushButton>(dialog, "deleteLogButton"), Qt::LeftButton);
    QVERIFY(visitIds(dialog).isEmpty());
    auto *undo = child<QPushButton>(dialog, "undoLogButton");
    QVERIFY(undo->isVisible());
    QTRY_COMPARE(undo->geometry().center().y(), child<QPushButton>(dialog, "deleteLogButton")->geometry().center().y());
    // The counterpart of the check in the face test: a deleted visit leaves the face undo hidden.
    QVERIFY(!child<QPushButton>(dialog, "undoFaceButton")->isVisible());
    QTest::mouseClick(undo, Qt::LeftButton);
    // The same id again, so the visit was put back and not written as a new one.
    QCOMPARE(visitIds(dialog), QList<int>({visit}));
    // The counts return with it: column 8 shows the 2, the only count above zero that was stored.
    QCOMPARE(visits(dialog)->item(0, 8)->text(), QStringLiteral("2"));
    QVERIFY(!undo->isVisible());
}

// Written out by hand in place of QTEST_MAIN. The QApplication must exist before any widget is
// made, and the source path lets QtTest find files beside this one.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TestFaceLogTruth test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_facelogtruth.moc"
