/*
 * Checks that pressing the main window's log button twice gives two independent, non-modal dialogs
 * that both read the window's database. A row is inserted through the window's connection before
 * the presses, so both logs must show it when they open. Closing one dialog must then destroy that
 * one and leave the other in place.
 */
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QSqlQueryModel>
#include <QTableView>
#include <QtTest>

#include "app/mainwindow.h"
#include "detection/yologdialog.h"
#include "testenv.h"
#include "yologtestsupport.h"
#include "mainwindowprobe.h"

class TestYoloLogWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QDir::setCurrent(velmora::test::makeScratchDir("yologwindow"));
    }

    void buttonOpensAFurtherDialogEachPress()
    {
        MainWindow window;
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QSqlDatabase database = MainWindowProbe::database(window);
        QVERIFY(database.isOpen());
        // The invalid time leaves the stamp to the column default, and a positive return confirms
        // that the row went in.
        QVERIFY(yologtest::insertDetection(database, "person", QDateTime(), QString()) > 0);

        auto *button = window.findChild<QPushButton *>("yoloLogButton");
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::mouseClick(button, Qt::LeftButton);

        const QList<YoloLogDialog *> dialogs = window.findChildren<YoloLogDialog *>();
        // The dialogs are found as children of the window, so a second press that reused the first
        // dialog would give 1 here.
        QCOMPARE(dialogs.size(), 2);
        for (YoloLogDialog *dialog : dialogs) {
            QCOMPARE(dialog->windowTitle(), QString("Object Detections Logs"));
            QCOMPARE(dialog->size(), QSize(800, 600));
            QVERIFY(dialog->isVisible());
            QVERIFY(!dialog->isModal());
            QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
            // It reads the window's own database.
            auto *model = qobject_cast<QSqlQueryModel *>(dialog->findChild<QTableView *>("logTableView")->model());
            QCOMPARE(model->rowCount(), 1);
            QCOMPARE(model->index(0, 1).data().toString(), QString("person"));
        }

        // The guarded pointer turns null when the dialog is destroyed, where a plain pointer would
        // dangle.
        QPointer<YoloLogDialog> first = dialogs.first();
        first->close();
        // Delete-on-close destroys the dialog later, from the event loop, so the test has to wait
        // for it.
        QTRY_VERIFY(first.isNull());
        QCOMPARE(window.findChildren<YoloLogDialog *>().size(), 1);
    }
};

int main(int argc, char **argv)
{
    yologtest::pinZoneAwayFromUtcDate();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Velmora Video Analyzer");
    TestYoloLogWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_yologwindow.moc"
