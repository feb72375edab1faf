// The detection log's Camera column and camera filter against a real faces.db whose
// rows the store writer logged for the main window, the lobby and the door (and one
// from before rows named their camera).
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QTableView>
#include <QtTest>

#include <memory>

#include "detection/yologdialog.h"
#include "detection/yologmodel.h"
#include "faces/analysisdatabase.h"
#include "faces/storewriter.h"
#include "testenv.h"
#include "yologtestsupport.h"

using velmora::StoreWrite;
using velmora::StoreWriter;

namespace {
// The writer and the dialog work on this one named connection, so rows logged by the writer are in
// the database the dialog reads.
const QString kConnection = QStringLiteral("yologcameras");

template <typename T>
T *child(QWidget &dialog, const char *name)
{
    auto *widget = dialog.findChild<T *>(QLatin1String(name));
    // qFatal() ends the program, so callers may use the result without a null check.
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

QComboBox *cameras(QWidget &dialog)
{
    return child<QComboBox>(dialog, "cameraComboBox");
}

QSqlQueryModel *model(QWidget &dialog)
{
    // The cast gives null if the view's model is not itself a QSqlQueryModel, for instance with a
    // proxy in between; the callers use the result unchecked.
    return qobject_cast<QSqlQueryModel *>(child<QTableView>(dialog, "logTableView")->model());
}

QStringList items(QComboBox *box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

// Picks `text` from the keyboard, as a user steps through the list.
void choose(QWidget &dialog, const QString &text)
{
    QComboBox *box = cameras(dialog);
    // The text has to be in the list, or the walk below would just end on the last entry.
    QVERIFY2(box->findText(text) >= 0, qPrintable(text));
    box->setFocus();
    // Home goes to the first entry, so that stepping down alone can reach any other.
    QTest::keyClick(box, Qt::Key_Home);
    // Down does nothing on the last entry; without the index check a text that is never reached
    // would loop forever.
    while (box->currentText() != text && box->currentIndex() < box->count() - 1)
        QTest::keyClick(box, Qt::Key_Down);
    QCOMPARE(box->currentText(), text);
}

// "object@camera" of every row shown, sorted.
QStringList shownRows(QWidget &dialog)
{
    QSqlQueryModel *m = model(dialog);
    // A query model may load its rows in batches, and rowCount() counts just those loaded so far,
    // so everything is fetched before counting.
    while (m->canFetchMore())
        m->fetchMore();
    QStringList rows;
    for (int row = 0; row < m->rowCount(); ++row)
        rows << m->index(row, YoloLogModel::kObjectColumn).data().toString() + QLatin1Char('@')
                    + m->index(row, YoloLogModel::kCameraColumn).data().toString();
    // Sorting makes the expected lists independent of the order in which the log shows its rows.
    rows.sort();
    return rows;
}
} // namespace

// Every table row starts from the same five detections, which init() writes through the store. The
// test then opens a fresh dialog on the same database and drives it by keyboard and mouse.
class TestYoloLogCameras : public QObject
{
    Q_OBJECT

private:
    QString scratch;
    QSqlDatabase db;
    std::unique_ptr<StoreWriter> store;

    // An empty camera stands for the main window, whose rows the log shows as "Main".
    void detect(const QString &objects, const QString &camera)
    {
        QCOMPARE(
            store->write(StoreWrite::detection(objects, scratch + "/" + objects + ".jpg", QString(), camera)).outcome,
            StoreWriter::Outcome::Written);
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        scratch = velmora::test::makeScratchDir("yologcameras");
        QString error;
        QVERIFY2(velmora::openAnalysisDatabase(scratch + "/faces.db", kConnection, &error), qPrintable(error));
        // Valid only after openAnalysisDatabase() has set up the connection of that name.
        db = QSqlDatabase::database(kConnection);
    }

    void init()
    {
        store.reset();
        // The database file serves the whole run, so rows of the previous test are removed; the
        // expected lists and counts rely on exactly five rows.
        QVERIFY(QSqlQuery(db).exec("DELETE FROM yolodets"));
        store = std::make_unique<StoreWriter>(kConnection);
        // Written before rows named their camera: no camera at all.
        QVERIFY(yologtest::insertDetection(db, "truck", QDateTime::currentDateTime().addSecs(-3600), QString()) > 0);
        detect("car", QString());
        // Lobby is logged before Door, yet the list is expected to show Door first, so its order
        // does not come from the order of writing.
        detect("person", "Lobby");
        detect("dog", "Lobby");
        detect("bicycle", "Door");
    }

    void cleanupTestCase() { store.reset(); }

    // Each choice shows only its camera's rows; the list names every camera found.
    void cameraFilterShowsOnlyItsRows_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("all cameras") << "All cameras"
                                     << QStringList{"bicycle@Door", "car@Main", "dog@Lobby", "person@Lobby",
                                                    "truck@Main"};
        // Two kinds of rows meet under this choice: one logged with an empty camera and one stored
        // with none.
        QTest::newRow("Main, with the row from before cameras") << "Main" << QStringList{"car@Main", "truck@Main"};
        QTest::newRow("Lobby") << "Lobby" << QStringList{"dog@Lobby", "person@Lobby"};
        QTest::newRow("Door") << "Door" << QStringList{"bicycle@Door"};
    }

    void cameraFilterShowsOnlyItsRows()
    {
        QFETCH(QString, choice);
        QFETCH(QStringList, rows);
        YoloLogDialog dialog(nullptr, db);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(child<QLabel>(dialog, "cameraLabel")->text(), QStringLiteral("Camera:"));
        // "Main" follows "All cameras" ahead of the alphabet and appears once although two rows
        // belong to it; the other cameras are sorted by name.
        QCOMPARE(items(cameras(dialog)), (QStringList{"All cameras", "Main", "Door", "Lobby"}));
        QCOMPARE(cameras(dialog)->currentText(), QStringLiteral("All cameras"));
        QCOMPARE(model(dialog)->headerData(YoloLogModel::kCameraColumn, Qt::Horizontal).toString(),
                 QStringLiteral("Camera"));

        choose(dialog, choice);
        QCOMPARE(shownRows(dialog), rows);
        // Object names and camera together.
        if (choice == QLatin1String("Lobby")) {
            // Lobby alone leaves dog and person; adding the name must narrow that to one row, with
            // the camera choice still in force.
            child<QLineEdit>(dialog, "objectNameEdit")->setText("dog");
            QTest::mouseClick(child<QPushButton>(dialog, "searchButton"), Qt::LeftButton);
            QCOMPARE(shownRows(dialog), QStringList{"dog@Lobby"});
        }

        const QString shots = qEnvironmentVariable("VELMORA_SHOT_DIR");
        // A picture is saved when the variable is set, and for one table row, so ordinary runs
        // write no file.
        if (!shots.isEmpty() && choice == QLatin1String("All cameras")) {
            QDir().mkpath(shots);
            auto *table = child<QTableView>(dialog, "logTableView");
            table->scrollTo(model(dialog)->index(0, YoloLogModel::kCameraColumn));
            QVERIFY(dialog.grab().save(shots + "/yololog-cameras.png"));
        }
    }

    // Search, Refresh and live reloads keep the camera chosen (and a camera that turns up
    // meanwhile joins the list); Reset goes back to every camera.
    void choiceOutlivesReloads_data()
    {
        // The object name of the button to click, or "reload", which is no button and calls the
        // dialog's reload() directly.
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("kept");
        QTest::newRow("Search keeps the camera") << "searchButton"
                                                 << "Lobby";
        QTest::newRow("Refresh keeps the camera") << "refreshButton"
                                                  << "Lobby";
        QTest::newRow("a live reload keeps the camera") << "reload"
                                                        << "Lobby";
        QTest::newRow("Reset shows every camera again") << "resetButton"
                                                        << "All cameras";
    }

    void choiceOutlivesReloads()
    {
        QFETCH(QString, step);
        QFETCH(QString, kept);
        YoloLogDialog dialog(nullptr, db);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        choose(dialog, "Lobby");
        // Makes sure the filter is in force before the step, otherwise keeping it would prove
        // nothing.
        QCOMPARE(shownRows(dialog).size(), 2);

        // A camera window logs a detection meanwhile.
        detect("cat", "Garage");
        if (step == QLatin1String("reload"))
            dialog.reload();
        else
            QTest::mouseClick(child<QPushButton>(dialog, step.toLatin1().constData()), Qt::LeftButton);

        QCOMPARE(cameras(dialog)->currentText(), kept);
        // The new camera takes its sorted place between Door and Lobby. It appears even while the
        // rows are limited to Lobby, so the list has to be drawn from the whole log and not from
        // the rows shown.
        QCOMPARE(items(cameras(dialog)), (QStringList{"All cameras", "Main", "Door", "Garage", "Lobby"}));
        const QStringList shown = shownRows(dialog);
        if (kept == QLatin1String("Lobby")) {
            QCOMPARE(shown, (QStringList{"dog@Lobby", "person@Lobby"}));
        } else {
            QVERIFY(shown.contains("cat@Garage"));
            // Five rows from init() and the one logged while the dialog was open.
            QCOMPARE(shown.size(), 6);
        }
    }
};

int main(int argc, char **argv)
{
    // Comes first, so that the time zone is settled before the application starts or a row gets
    // its time.
    yologtest::pinZoneAwayFromUtcDate();
    // The dialog is made of widgets, which need a QApplication; main() is written out so that the
    // zone can be set ahead of it.
    QApplication app(argc, argv);
    TestYoloLogCameras test;
    // QTEST_MAIN would do this by itself: it tells Qt Test where the source file lies, for finding
    // test data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_yologcameras.moc"
