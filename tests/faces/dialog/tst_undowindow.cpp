// The window's status line offers Undo for a deletion made in a log dialog, and its
// Undo brings the rows back and the face into the running gallery's change queue.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTreeView>
#include <QtTest>

#include <memory>

#include "app/mainwindow.h"
#include "mainwindowprobe.h"
#include "settings/configstore.h"
#include "faces/dialog/databasemanagerdialog.h"
#include "faces/pendingdeletion.h"
#include "facelogfixture.h"
#include "testenv.h"

using namespace facelog;

// Each test runs on its own MainWindow, built in init() and destroyed in cleanup(). The store and
// the image directory outlive the tests, so init() has to empty the tables.
class TestUndoWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void statusLineOffersUndo();
    void offerEndsWhenFinal();

private:
    DatabaseManagerDialog *openAndDelete(int faceId);
    // Keeps the order of the queue, so a comparison with a list checks the sequence of records as
    // well as their types.
    QStringList queuedTypes()
    {
        QStringList types;
        for (const QVariantMap &record : MainWindowProbe::changeQueue(*window))
            types << record.value(QStringLiteral("type")).toString();
        return types;
    }
    // Looked up by object name on every call, so nothing dangles when cleanup() replaces the
    // window; a label that is not there gives null.
    QLabel *statusLabel() { return window->findChild<QLabel *>(QStringLiteral("statusLabel")); }
    QLabel *undoButton() { return window->findChild<QLabel *>(QStringLiteral("statusUndoLink")); }

    std::unique_ptr<MainWindow> window;
    QString imageDir;
};

void TestUndoWindow::initTestCase()
{
    velmora::test::resetTestHome();
    QApplication::setApplicationName(QStringLiteral("Velmora Video Analyzer"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    // The path contains the application name, so the name has to be set before it is asked for.
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
    imageDir = velmora::test::makeScratchDir(QStringLiteral("undo-faces"));
    // Settings chosen before: no first-run notice shares the status line with the offer.
    auto settings = velmora::openSettings();
    settings->setValue(QStringLiteral("Process/recognizeFace"), false);
    // Writes the value out before init() builds the first window.
    settings->sync();
}

void TestUndoWindow::init()
{
    window = std::make_unique<MainWindow>();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The first test ends with Anna restored. Without this wipe offerEndsWhenFinal() would count 1
    // face where it expects 0.
    QSqlQuery wipe(QSqlDatabase::database());
    QVERIFY(wipe.exec(QStringLiteral("DELETE FROM faces")));
    QVERIFY(wipe.exec(QStringLiteral("DELETE FROM logs")));
    // queuedTypes() must show just the records caused by the test's own clicks.
    MainWindowProbe::changeQueue(*window).clear();
}

void TestUndoWindow::cleanup()
{
    window.reset();
}

// Works through real clicks: the window's button opens the log, the row is picked by face id, and
// the dialog's button deletes it. The face must already be in the store. Returns the dialog still
// open, or null if it did not appear.
DatabaseManagerDialog *TestUndoWindow::openAndDelete(int faceId)
{
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("faceLogButton")), Qt::LeftButton);
    DatabaseManagerDialog *dialog = MainWindowProbe::faceLogDialog(*window);
    if (!dialog || !QTest::qWaitForWindowExposed(dialog))
        return nullptr;
    auto *view = dialog->findChild<QTreeView *>(QStringLiteral("facesView"));
    view->setCurrentIndex(faceIndex(qobject_cast<QStandardItemModel *>(view->model()), faceId));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("deleteFaceButton")), Qt::LeftButton);
    return dialog;
}

void TestUndoWindow::statusLineOffersUndo()
{
    const QString image = writeFaceImage(imageDir + "/anna.jpg", Qt::red);
    const int anna = insertFace(QStringLiteral("Anna"), image);
    const int visit = insertVisit(anna, QDateTime::currentDateTime().addSecs(-90), QVariant());
    QVERIFY(undoButton());
    QVERIFY(!undoButton()->isVisible());

    DatabaseManagerDialog *dialog = openAndDelete(anna);
    QVERIFY(dialog);
    QCOMPARE(count("faces"), 0);
    // The remove record is queued at once and does not wait for the offer to run out.
    QCOMPARE(queuedTypes(), QStringList{"remove"});
    // Closed, the dialog leaves the offer to the window.
    QPointer<DatabaseManagerDialog> closed(dialog);
    // The QPointer turns null when the dialog object is destroyed, so the wait below proves that
    // it is gone and not merely hidden.
    dialog->close();
    QTRY_VERIFY(closed.isNull());

    QTRY_VERIFY(undoButton()->isVisible());
    QVERIFY(statusLabel()->isVisible());
    QCOMPARE(statusLabel()->text(), QString::fromUtf8("Face “Anna” deleted"));
    QCOMPARE(undoButton()->text(), QStringLiteral("<a href=\"undo\">Undo</a>"));
    QCOMPARE(undoButton()->toolTip(), QString::fromUtf8("Undo: Face “Anna” deleted"));
    // The image has to outlive the deletion while Undo is on offer; offerEndsWhenFinal() sees it
    // go at expiry.
    QVERIFY(QFileInfo::exists(image));
    const QString shots = qEnvironmentVariable("VELMORA_SHOT_DIR");
    if (!shots.isEmpty()) {
        QDir().mkpath(shots);
        QCoreApplication::processEvents();
        window->grab().save(shots + "/window-undo-offer.png");
    }

    // A click on the link, where its text is.
    QTest::mouseClick(undoButton(), Qt::LeftButton, {}, undoButton()->contentsRect().center());
    // The rows must return under their old ids, because the visit refers to the face by id.
    QCOMPARE(count("faces", QStringLiteral("id = %1").arg(anna)), 1);
    QCOMPARE(count("logs", QStringLiteral("id = %1").arg(visit)), 1);
    QCOMPARE(storedName(anna), QStringLiteral("Anna"));
    // Undo appends to the queue and leaves the remove record in place. The name needs a record of
    // its own, since applying an add record sets the name to "Unnamed".
    QCOMPARE(queuedTypes(), (QStringList{"remove", "add", "change_name"}));
    const QVariantMap add = MainWindowProbe::changeQueue(*window).at(1);
    QCOMPARE(add.value("face_id").toInt(), anna);
    QCOMPARE(add.value("embedding").toByteArray(), QByteArray(512, '\1'));
    QCOMPARE(MainWindowProbe::changeQueue(*window).at(2).value("new_name").toString(), QStringLiteral("Anna"));
    QVERIFY(!undoButton()->isVisible());
    QVERIFY(!statusLabel()->text().contains(QStringLiteral("deleted")));
    // No video: the line was there only for the offer.
    QVERIFY(!statusLabel()->isVisible());
    QVERIFY(QFileInfo::exists(image));
}

void TestUndoWindow::offerEndsWhenFinal()
{
    const QString image = writeFaceImage(imageDir + "/bodo.jpg", Qt::blue);
    const int bodo = insertFace(QStringLiteral("Bodo"), image);
    velmora::PendingDeletion &pending = MainWindowProbe::pendingDeletion(*window);
    qint64 clock = 0;
    // Set before the deletion, so that the offer is timed from 0 on this clock and the test needs
    // no real waiting.
    pending.setClock([&clock] { return clock; });

    QVERIFY(openAndDelete(bodo));
    QTRY_VERIFY(undoButton()->isVisible());
    // Exactly kUndoMs later already counts as due; no extra millisecond is needed.
    clock += velmora::PendingDeletion::kUndoMs;
    pending.expireDue();
    QVERIFY(!undoButton()->isVisible());
    QVERIFY(!QFileInfo::exists(image));
    QCOMPARE(count("faces"), 0);
    // The function captured a local variable by reference, and the window lives on until
    // cleanup(), so it must not keep that function.
    pending.setClock({});
}

int main(int argc, char **argv)
{
    // Declared before the test object and therefore destroyed after it, as widgets need a living
    // QApplication.
    QApplication app(argc, argv);
    TestUndoWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_undowindow.moc"
