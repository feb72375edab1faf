// Opening the face log dialog from the main window, by its button and from the tray,
// and what its renames and deletions leave in the window's change queue.

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTreeView>
#include <QtTest>

#include <memory>

#include "app/mainwindow.h"
#include "faces/dialog/databasemanagerdialog.h"
#include "facelogfixture.h"
#include "testenv.h"
#include "mainwindowprobe.h"

using namespace facelog;

// Opens the face log dialog through a real MainWindow and follows its edits back into the window.
// Before each test a fresh window is built, the face and visit tables are emptied and the change
// queue is cleared, so row and record counts start from zero. open() takes the button or the tray
// route and returns the dialog the window itself holds. The tests then type, delete or emit the
// window's signals, and read the queue and the recogniser's names through MainWindowProbe.
class TestFaceLogWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void buttonOpensOnceAndRaises();
    void buttonRenameQueuesChangeName();
    void renameReachesTheRecogniser_data();
    void renameReachesTheRecogniser();
    void trayVariantIsHiddenAndReplaced();
    void deletionQueuesRemove_data();
    void deletionQueuesRemove();
    void windowSignalsReloadTheDialog();

private:
    DatabaseManagerDialog *open(bool fromTray);
    QStandardItemModel *faces(DatabaseManagerDialog *dialog)
    {
        return qobject_cast<QStandardItemModel *>(dialog->findChild<QTreeView *>(QStringLiteral("facesView"))->model());
    }
    // Copies the records of one type in queue order. The list does not follow the queue, so it has
    // to be asked for again after each change.
    QList<QVariantMap> queued(const QString &type)
    {
        QList<QVariantMap> records;
        for (const QVariantMap &record : MainWindowProbe::changeQueue(*window))
            if (record.value(QStringLiteral("type")).toString() == type)
                records << record;
        return records;
    }

    // Made by init() and dropped by cleanup(); a dialog parented to the window is destroyed with
    // it, so no dialog pointer may be kept across tests.
    std::unique_ptr<MainWindow> window;
};

void TestFaceLogWindow::initTestCase()
{
    velmora::test::resetTestHome();
    // The name has to be set before the config path is asked for below, since Qt builds
    // AppConfigLocation from it.
    QApplication::setApplicationName(QStringLiteral("Velmora Video Analyzer"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    // writableLocation() only names the folder and does not create it, so it is made before the
    // first window starts.
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
}

void TestFaceLogWindow::init()
{
    window = std::make_unique<MainWindow>();
    // Nothing here calls show(): the window has to bring itself up, and the tests need it on
    // screen for clicks and activation.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The test opens no database itself; it relies on the default connection being open once the
    // window is built.
    QVERIFY(QSqlDatabase::database().isOpen());
    // The test home is reset only once per run, so rows left by an earlier test would otherwise
    // upset the counts.
    QSqlQuery wipe(QSqlDatabase::database());
    QVERIFY(wipe.exec(QStringLiteral("DELETE FROM faces")));
    QVERIFY(wipe.exec(QStringLiteral("DELETE FROM logs")));
    // Whatever got queued during startup must not be taken for a record made by the test.
    MainWindowProbe::changeQueue(*window).clear();
}

void TestFaceLogWindow::cleanup()
{
    // Destroys the old window first. Left to the assignment in init(), the next window would be
    // built while this one was still alive.
    window.reset();
}

// Returns null if the tray has no matching action, if the window holds no dialog, or if the dialog
// does not get on screen, so callers check the result before using it.
DatabaseManagerDialog *TestFaceLogWindow::open(bool fromTray)
{
    if (fromTray) {
        auto *tray = window->findChild<QSystemTrayIcon *>();
        QAction *showLogs = nullptr;
        // Without a tray icon or a menu the loop runs over an empty list, and showLogs stays null.
        for (QAction *action : tray && tray->contextMenu() ? tray->contextMenu()->actions() : QList<QAction *>())
            if (action->text() == QLatin1String("Show Logs"))
                showLogs = action;
        if (!showLogs)
            return nullptr;
        showLogs->trigger();
    } else {
        auto *button = window->findChild<QPushButton *>(QStringLiteral("faceLogButton"));
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Read from the window for both routes, so the tests see the dialog it keeps track of and not
    // just any child.
    DatabaseManagerDialog *dialog = MainWindowProbe::faceLogDialog(*window);
    if (dialog && !QTest::qWaitForWindowExposed(dialog))
        return nullptr;
    return dialog;
}

void TestFaceLogWindow::buttonOpensOnceAndRaises()
{
    insertFace("Unnamed", QString());
    DatabaseManagerDialog *dialog = open(false);
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    // Not modal, so the main window stays usable while the log is open.
    QVERIFY(!dialog->isModal());
    QCOMPARE(dialog->parentWidget(), window.get());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Face Logs"));
    QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(faces(dialog)->rowCount(), 1);

    // The main window is made active first; otherwise the dialog would already be in front and the
    // second press would prove nothing.
    window->activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), window.get());
    QCOMPARE(open(false), dialog); // raised and activated, not opened twice
    QTRY_COMPARE(QApplication::activeWindow(), dialog);
    QCOMPARE(window->findChildren<DatabaseManagerDialog *>().size(), 1);

    // A QPointer turns null when its object is destroyed, so it can tell deleted from merely
    // hidden.
    QPointer<DatabaseManagerDialog> closed(dialog);
    dialog->close();
    // Delete-on-close takes effect through the event loop, so the check retries instead of looking
    // once.
    QTRY_VERIFY(closed.isNull());
    // The window must let go of its pointer too, or the next press would reach for a deleted
    // dialog.
    QCOMPARE(MainWindowProbe::faceLogDialog(*window), nullptr);

    DatabaseManagerDialog *again = open(false);
    QVERIFY(again);
    QCOMPARE(window->findChildren<DatabaseManagerDialog *>().size(), 1);
}

void TestFaceLogWindow::buttonRenameQueuesChangeName()
{
    const int a = insertFace("Unnamed", QString());
    const int b = insertFace("Unnamed", QString());
    DatabaseManagerDialog *dialog = open(false);
    QVERIFY(dialog);
    auto *view = dialog->findChild<QTreeView *>(QStringLiteral("facesView"));
    // Set up before the edit, so the rebuild that follows the rename cannot be missed.
    QSignalSpy rebuilt(faces(dialog), &QStandardItemModel::modelReset);

    QVERIFY(typeIntoCell(view, faceIndex(faces(dialog), a, 1), QStringLiteral("Guest")));
    QCOMPARE(storedName(a), QStringLiteral("Guest"));
    const QList<QVariantMap> renames = queued(QStringLiteral("change_name"));
    QCOMPARE(renames.size(), 1);
    QCOMPARE(renames.at(0).value(QStringLiteral("face_id")).toInt(), a);
    QCOMPARE(renames.at(0).value(QStringLiteral("new_name")).toString(), QStringLiteral("Guest"));

    // A group rename queues one record per face, in tree order.
    QTRY_COMPARE(rebuilt.count(), 1);
    // The rebuild has thrown away the old indexes, so the group is looked up afresh. findItems()
    // searches the top level only, and value(0) gives null if "Guest" is not there.
    QStandardItem *guestGroup = faces(dialog)->findItems(QStringLiteral("Guest")).value(0);
    QVERIFY(guestGroup);
    QVERIFY(typeIntoCell(view, guestGroup->index(), QStringLiteral("Staff")));
    // The Guest group holds one face, so renaming it adds one record to the first: 1 + 1 = 2.
    QCOMPARE(queued(QStringLiteral("change_name")).size(), 2);
    QCOMPARE(queued(QStringLiteral("change_name")).last().value(QStringLiteral("new_name")).toString(),
             QStringLiteral("Staff"));
    // The other face was never in the Guest group and keeps its name, although both began as
    // "Unnamed".
    QCOMPARE(storedName(b), QStringLiteral("Unnamed"));
}

void TestFaceLogWindow::renameReachesTheRecogniser_data()
{
    QTest::addColumn<bool>("fromTray");
    QTest::newRow("opened by the button") << false;
    QTest::newRow("opened from the tray") << true;
}

// However the dialog was opened, a rename queues "change_name" and, once the queue is
// drained, the recogniser labels the face with the new name.
void TestFaceLogWindow::renameReachesTheRecogniser()
{
    QFETCH(bool, fromTray);
    const int a = insertFace("Unnamed", QString());
    // Gives the recogniser the old name first, so the last check sees a label replaced and not
    // just added.
    MainWindowProbe::faceNames(*window).insert(a, QStringLiteral("Unnamed"));
    DatabaseManagerDialog *dialog = open(fromTray);
    QVERIFY(dialog);
    // The two routes differ here: the button's dialog is deleted on closing, the tray's is only
    // hidden.
    QCOMPARE(dialog->testAttribute(Qt::WA_DeleteOnClose), !fromTray);

    auto *view = dialog->findChild<QTreeView *>(QStringLiteral("facesView"));
    QVERIFY(typeIntoCell(view, faceIndex(faces(dialog), a, 1), QStringLiteral("Alice")));
    QCOMPARE(storedName(a), QStringLiteral("Alice"));
    // A reference to the live queue, so the same variable shows it empty after the drain below.
    const std::deque<QVariantMap> &queue = MainWindowProbe::changeQueue(*window);
    QCOMPARE(int(queue.size()), 1);
    const QVariantMap expected{{QStringLiteral("type"), QStringLiteral("change_name")},
                               {QStringLiteral("face_id"), a},
                               {QStringLiteral("new_name"), QStringLiteral("Alice")}};
    // Compares the whole map, so an extra or missing key fails as well as a wrong value.
    QCOMPARE(queue.front(), expected);

    // Called directly, so the test need not wait for the window to drain the queue in its own
    // time.
    window->processRecognitionUpdateQueue();
    QVERIFY(queue.empty());
    QCOMPARE(MainWindowProbe::faceNames(*window).value(a), QStringLiteral("Alice"));
}

void TestFaceLogWindow::trayVariantIsHiddenAndReplaced()
{
    insertFace("Unnamed", QString());
    DatabaseManagerDialog *dialog = open(true);
    QVERIFY(dialog);
    QVERIFY(!dialog->testAttribute(Qt::WA_DeleteOnClose));
    // While it is visible, a second call from the tray has to return the same dialog.
    QCOMPARE(open(true), dialog); // raised while visible

    // Closed, it is only hidden; the next opening builds a new dialog.
    QPointer<DatabaseManagerDialog> hidden(dialog);
    dialog->close();
    QCoreApplication::processEvents();
    // Still alive though closed, since it lacks the delete-on-close attribute.
    QVERIFY(!hidden.isNull());
    QVERIFY(!hidden->isVisible());
    DatabaseManagerDialog *next = open(true);
    QVERIFY(next);
    QVERIFY(next != hidden.data());
    QTRY_VERIFY(hidden.isNull()); // replaced, not kept hidden beside the new one
    // One child in all: the hidden dialog must not pile up behind the new one each time the tray
    // is used.
    QCOMPARE(window->findChildren<DatabaseManagerDialog *>().size(), 1);

    // The button opens its own dialog once the tray's is hidden.
    next->close();
    DatabaseManagerDialog *fromButton = open(false);
    // The tray's dialog is closed but would survive hidden, so the button must not simply show it
    // again.
    QVERIFY(fromButton && fromButton != next);
    QVERIFY(fromButton->testAttribute(Qt::WA_DeleteOnClose));
}

void TestFaceLogWindow::deletionQueuesRemove_data()
{
    QTest::addColumn<bool>("fromTray");
    QTest::newRow("opened by the button") << false;
    QTest::newRow("opened from the tray") << true;
}

void TestFaceLogWindow::deletionQueuesRemove()
{
    QFETCH(bool, fromTray);
    const int keep = insertFace("Visitor", QString());
    const int gone = insertFace("Unnamed", QString());
    DatabaseManagerDialog *dialog = open(fromTray);
    QVERIFY(dialog);

    // Delete acts on the picked row, so the face is made current first. The other face is there to
    // show that nothing else goes.
    dialog->findChild<QTreeView *>(QStringLiteral("facesView"))->setCurrentIndex(faceIndex(faces(dialog), gone));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("deleteFaceButton")), Qt::LeftButton);

    QCOMPARE(count("faces", QStringLiteral("id = %1").arg(gone)), 0);
    QCOMPARE(count("faces", QStringLiteral("id = %1").arg(keep)), 1);
    const std::deque<QVariantMap> &queue = MainWindowProbe::changeQueue(*window);
    QCOMPARE(int(queue.size()), 1);
    // The record carries just the type and the id; a face that is gone needs no name.
    const QVariantMap expected{{QStringLiteral("type"), QStringLiteral("remove")}, {QStringLiteral("face_id"), gone}};
    // The size check above comes first, because back() on an empty deque is undefined; a failed
    // QCOMPARE leaves the test before this line.
    QCOMPARE(queue.back(), expected);
}

void TestFaceLogWindow::windowSignalsReloadTheDialog()
{
    DatabaseManagerDialog *dialog = open(false);
    QVERIFY(dialog);
    // Opened on empty tables, so the rows counted below can only come from the reloads.
    QCOMPARE(faces(dialog)->rowCount(), 0);

    const int id = insertFace("Unnamed", QString());
    // No wait follows: the dialog has to reload before the emit returns.
    emit window->faceTableUpdate();
    QCOMPARE(faces(dialog)->rowCount(), 1);

    // Written without an exit time, which is what the summary counts as open.
    insertVisit(id, QDateTime::currentDateTime(), QVariant());
    emit window->logTableUpdated();
    auto *logs =
        qobject_cast<QStandardItemModel *>(dialog->findChild<QTableView *>(QStringLiteral("logsView"))->model());
    QCOMPARE(logs->rowCount(), 1);
    // The summary follows the same reload.
    auto *summary =
        qobject_cast<QStandardItemModel *>(dialog->findChild<QTableView *>(QStringLiteral("summaryView"))->model());
    QCOMPARE(summary->rowCount(), 1);
    QCOMPARE(summary->item(0, 0)->text(), QStringLiteral("Unnamed"));
    // One visit in all, and that one has not ended.
    QCOMPARE(summary->item(0, 1)->text(), QStringLiteral("1 (1 open)"));
}

int main(int argc, char **argv)
{
    // Comes before the application object, so the zone is settled before any window or time is
    // made.
    pinZoneAwayFromUtcDate();
    QApplication app(argc, argv);
    TestFaceLogWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_facelogwindow.moc"
