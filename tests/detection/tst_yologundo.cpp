// Deleting detection rows in the log can be undone from the dialog; the images go only
// once the deletion is final.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QTableView>
#include <QtTest>

#include "detection/yologdialog.h"
#include "faces/analysisdatabase.h"
#include "faces/pendingdeletion.h"
#include "testenv.h"
#include "yologtestsupport.h"

namespace {
// The same name opens the connection in initTestCase and fetches it back for db, so both uses must
// stay in step.
const QString kConnection = QStringLiteral("yololog");
}

// Walks one dialog through delete, undo, delete again and destruction, comparing the table and the
// image files at each stage. The scratch folder and database connection set up in initTestCase are
// shared by everything after it.
class TestYoloLogUndo : public QObject
{
    Q_OBJECT

private:
    QString scratch;
    QSqlDatabase db;

    // Flattens each row to one text such as "1|row0|time|path", in id order. Comparing two dumps
    // therefore shows whether undo restored the ids, times and paths too, which a row count would
    // miss.
    QStringList dump()
    {
        QStringList rows;
        QSqlQuery query(db);
        query.exec("SELECT id, object_names, detection_time, captured_image FROM yolodets ORDER BY id");
        while (query.next())
            rows << QStringList{query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                                query.value(3).toString()}
                        .join('|');
        return rows;
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        scratch = velmora::test::makeScratchDir("yologundo");
        QString error;
        QVERIFY2(velmora::openAnalysisDatabase(scratch + "/faces.db", kConnection, &error), qPrintable(error));
        db = QSqlDatabase::database(kConnection);
    }

    void undoBringsRowsBackAndFinalRemovesImages()
    {
        QStringList images;
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < 3; ++i) {
            // Rows are stamped 10, 20 and 30 minutes back. The middle one, row1, is at view row 1
            // whether the log sorts by time upwards or downwards, which the image checks at the
            // end rely on.
            images << yologtest::writeImage(QDir(scratch).filePath(QString("det%1.png").arg(i)), 320, 180);
            yologtest::insertDetection(db, QString("row%1").arg(i), now.addSecs(-600 * (i + 1)), images.last());
        }
        const QStringList before = dump();

        auto dialog = std::make_unique<YoloLogDialog>(nullptr, db);
        dialog->resize(900, 500);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        auto *view = dialog->findChild<QTableView *>("logTableView");
        auto *undo = dialog->findChild<QPushButton *>("undoButton");
        auto *deleteButton = dialog->findChild<QPushButton *>("deleteButton");
        QVERIFY(undo);
        // A child widget also counts as invisible while its window is hidden, so this means
        // something only because the dialog is already exposed.
        QVERIFY(!undo->isVisible());

        view->selectRow(0);
        // selectRow replaces the selection, so the second row is added through the selection
        // model. Rows 0 and 2 are then selected, and one of three rows survives the delete.
        view->selectionModel()->select(view->model()->index(2, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QTest::mouseClick(deleteButton, Qt::LeftButton);
        QCOMPARE(yologtest::rowCount(db), 1);
        QCOMPARE(view->model()->rowCount(), 1);
        QVERIFY(undo->isVisible());
        QCOMPARE(undo->toolTip(), QStringLiteral("Undo: 2 detections deleted"));
        // The layout places the newly shown button from the event loop, so the position is polled
        // instead of read once.
        QTRY_COMPARE(undo->geometry().center().y(), deleteButton->geometry().center().y());
        // As long as undo is on offer all three files must still be there, or the restored rows
        // would point at nothing.
        for (const QString &image : images)
            QVERIFY(QFile::exists(image));
        const QString shots = qEnvironmentVariable("VELMORA_SHOT_DIR");
        if (!shots.isEmpty()) {
            QDir().mkpath(shots);
            dialog->grab().save(shots + "/yolog-undo-offer.png");
        }

        QTest::mouseClick(undo, Qt::LeftButton);
        QCOMPARE(dump(), before);
        QCOMPARE(view->model()->rowCount(), 3);
        QVERIFY(!undo->isVisible());

        // Deleted again and the dialog closed: final, images included.
        view->selectRow(1);
        QTest::mouseClick(deleteButton, Qt::LeftButton);
        QCOMPARE(yologtest::rowCount(db), 2);
        // Destroying the dialog here, instead of at the end of scope, lets the checks below see
        // what its destruction leaves behind.
        dialog.reset();
        QVERIFY(!QFile::exists(images[1]));
        QVERIFY(QFile::exists(images[0]));
        QVERIFY(QFile::exists(images[2]));
        QCOMPARE(yologtest::rowCount(db), 2);
    }
};

int main(int argc, char **argv)
{
    yologtest::pinZoneAwayFromUtcDate();
    QApplication app(argc, argv);
    TestYoloLogUndo test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_yologundo.moc"
