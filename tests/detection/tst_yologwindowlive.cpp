/*
 * Checks that an open log picks up detections written through the main window's store writer while
 * keeping its filter and selection. Two older rows are seeded, the log is filtered to one name and
 * a row is selected, then one matching and one non-matching detection are written. The window's
 * update signal and the model's reset signal are both counted, to show that two writes lead to a
 * single reload.
 */
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSqlQueryModel>
#include <QTableView>
#include <QtTest>

#include "app/mainwindow.h"
#include "mainwindowprobe.h"
#include "detection/yologdialog.h"
#include "faces/storewriter.h"
#include "testenv.h"
#include "yologtestsupport.h"

namespace {
// Gives null if the view's model is not a QSqlQueryModel; the callers use the result unchecked.
QSqlQueryModel *model(YoloLogDialog *dialog)
{
    return qobject_cast<QSqlQueryModel *>(dialog->findChild<QTableView *>("logTableView")->model());
}

// Reads column 1 in the order shown, so a comparison covers the filter and the number of rows
// together.
QStringList shownNames(YoloLogDialog *dialog)
{
    QStringList names;
    for (int row = 0; row < model(dialog)->rowCount(); ++row)
        names << model(dialog)->index(row, 1).data().toString();
    return names;
}
} // namespace

class TestYoloLogWindowLive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QDir::setCurrent(velmora::test::makeScratchDir("yologwindowlive"));
    }

    // The row goes in as the trigger writes it: through the window's store writer, stamped
    // by SQLite, while a filtered, selected log is open.
    void writtenDetectionAppearsInTheOpenLog()
    {
        MainWindow window;
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QSqlDatabase database = MainWindowProbe::database(window);
        const QDateTime hourAgo = QDateTime::currentDateTime().addSecs(-3600);
        // The id is kept so that this row can be recognised after the reload, when its position
        // has changed.
        const int earlier = yologtest::insertDetection(database, "person", hourAgo, QString());
        // This row must stay hidden by the "person" filter, both now and after the reload.
        yologtest::insertDetection(database, "car", hourAgo, QString());

        QTest::mouseClick(window.findChild<QPushButton *>("yoloLogButton"), Qt::LeftButton);
        auto *dialog = window.findChild<YoloLogDialog *>();
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        dialog->findChild<QLineEdit *>("objectNameEdit")->setText("person");
        QTest::mouseClick(dialog->findChild<QPushButton *>("searchButton"), Qt::LeftButton);
        QCOMPARE(shownNames(dialog), QStringList{"person"});
        QTableView *view = dialog->findChild<QTableView *>("logTableView");
        view->selectRow(0);

        // "To" holds whole seconds: the new rows must be stamped in a later second than
        // the one the log opened in, as a detection minutes later would be.
        QTest::qWait(1100);
        QSignalSpy written(&window, &MainWindow::yoloTableUpdated);
        velmora::StoreWriter &store = MainWindowProbe::storeWriter(window);
        QCOMPARE(store.write(velmora::StoreWrite::detection("person", "p.jpg")).outcome,
                 velmora::StoreWriter::Outcome::Written);
        // The second write does not match the filter, so the reload must leave it out although the
        // table has grown by two.
        QCOMPARE(store.write(velmora::StoreWrite::detection("car", "c.jpg")).outcome,
                 velmora::StoreWriter::Outcome::Written);
        // No event loop has run since the writes, so both signals must have been emitted during
        // the write calls themselves.
        QCOMPARE(written.count(), 2);
        // The reload waits until the writing event is over, and comes once for both rows.
        QSignalSpy reloaded(model(dialog), &QAbstractItemModel::modelReset);
        QCOMPARE(shownNames(dialog), QStringList{"person"});
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        QTRY_COMPARE(shownNames(dialog), (QStringList{"person", "person"}));
        // Gives a possible second reload time to arrive; without the pause the count below could
        // be taken too early to notice it.
        QTest::qWait(50);
        QCOMPARE(reloaded.count(), 1);
        // The new row comes first, which puts the seeded one at row 1.
        QCOMPARE(model(dialog)->index(0, 3).data().toString(), QString("p.jpg"));
        QCOMPARE(dialog->findChild<QLineEdit *>("objectNameEdit")->text(), QString("person"));
        // The selection has to follow the record and not the position: the seeded row was selected
        // at row 0 and is now at row 1. A selection restored by row number would land on the new
        // detection and fail the id check.
        const QModelIndexList selected = view->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(model(dialog)->index(selected.first().row(), 0).data().toInt(), earlier);
        QVERIFY(dialog->findChild<QPushButton *>("deleteButton")->isEnabled());

        const QString shots = qEnvironmentVariable("VELMORA_SHOT_DIR");
        if (!shots.isEmpty()) {
            QDir().mkpath(shots);
            QVERIFY(dialog->grab().save(shots + "/yololog-window-live-row.png"));
        }
    }
};

int main(int argc, char **argv)
{
    yologtest::pinZoneAwayFromUtcDate();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Velmora Video Analyzer");
    TestYoloLogWindowLive test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_yologwindowlive.moc"
