/*
 * Works the detection log dialog with mouse clicks on its rows and buttons and checks selection,
 * button states, headers, clip opening and live reloads. The test methods share one SQLite store,
 * emptied before each of them, except that one test builds a second store with an older table
 * layout. A test inserts rows, shows the dialog, clicks, and compares what the widgets say; a
 * detection arriving while the dialog is open is played by an insert followed by reload().
 * Functions handed in through setClipOpener() and setClock() stand in for the player and the time,
 * so no player has to start and minutes can pass at once.
 */
#include <QApplication>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QTableView>
#include <QUrl>
#include <QtTest>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "detection/yologdialog.h"
#include "faces/analysisdatabase.h"
#include "testenv.h"
#include "yologtestsupport.h"

using yologtest::insertDetection;
using yologtest::writeImage;

namespace {
const QString kConnection = QStringLiteral("yologrows");

// Finds a child by name and type and ends the whole run with qFatal if there is none, so callers
// use the result without a check. A widget of that name but another type counts as not found.
template <typename T>
T *child(QWidget &dialog, const char *name)
{
    auto *widget = dialog.findChild<T *>(QLatin1String(name));
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

QTableView *table(QWidget &dialog)
{
    return child<QTableView>(dialog, "logTableView");
}

QSqlQueryModel *model(QWidget &dialog)
{
    return qobject_cast<QSqlQueryModel *>(table(dialog)->model());
}

// Keeps order and duplicates, so a comparison with a list also checks the sorting, and two rows
// named "person" count as two.
QStringList shownNames(QWidget &dialog)
{
    QStringList names;
    for (int row = 0; row < model(dialog)->rowCount(); ++row)
        names << model(dialog)->index(row, 1).data().toString();
    return names;
}

// The id stays with a record while its row number shifts when newer rows come in above it, so
// tests use it to recognise a row after a reload.
int idOfRow(QWidget &dialog, int row)
{
    return model(dialog)->index(row, 0).data().toInt();
}

// Sends a mouse click instead of calling click(), so it takes the way a user's click takes; a
// disabled button does not react to it.
void click(QWidget &dialog, const char *button)
{
    QTest::mouseClick(child<QPushButton>(dialog, button), Qt::LeftButton);
}

// A click on a cell as the user makes it, on the view's viewport.
void clickCell(QWidget &dialog, int row, int column)
{
    QTableView *view = table(dialog);
    const QModelIndex index = model(dialog)->index(row, column);
    // visualRect() of a row scrolled out of view lies outside the viewport, where a click would
    // miss it.
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
}

void doubleClickCell(QWidget &dialog, int row, int column)
{
    QTableView *view = table(dialog);
    const QModelIndex index = model(dialog)->index(row, column);
    view->scrollTo(index);
    // What the window system delivers: a click, then the second press as a double click.
    const QPoint at = view->visualRect(index).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at);
}

// A short real MJPEG clip, as the clip recorder leaves in the detection video folder.
QString writeClip(const QString &path)
{
    // Eight frames at 10 per second make a clip of 0.8 seconds.
    cv::VideoWriter writer(path.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(160, 120));
    // An empty path tells the caller that the writer could not be opened, for example for want of
    // the codec.
    if (!writer.isOpened())
        return QString();
    for (int i = 0; i < 8; ++i) {
        // cv::Mat takes rows before columns, so 120 by 160 here is the same picture as the
        // cv::Size(160, 120) above; frames of another size would not fit the writer.
        cv::Mat frame(120, 160, CV_8UC3, cv::Scalar(30, 60, 90));
        // The centre moves from x = 20 to 20 + 15 * 7 = 125, so with a radius of 12 the circle
        // stays inside the 160 px.
        cv::circle(frame, cv::Point(20 + 15 * i, 60), 12, cv::Scalar(0, 220, 255), -1);
        writer.write(frame);
    }
    // Closes the file, so that it is complete before a test uses the path.
    writer.release();
    return path;
}

// Does nothing unless VELMORA_SHOT_DIR is set, so an ordinary run writes no pictures and no result
// depends on them.
void saveShot(QWidget &widget, const QString &name)
{
    const QString shots = qEnvironmentVariable("VELMORA_SHOT_DIR");
    if (shots.isEmpty())
        return;
    QDir().mkpath(shots);
    QVERIFY(widget.grab().save(shots + QLatin1Char('/') + name));
}

// Inserts the row first and adds the clip path by its id afterwards. Returns the id, or -1 when
// the update fails.
int insertWithClip(const QSqlDatabase &db, const QString &names, const QDateTime &moment, const QString &image,
                   const QString &clip)
{
    const int id = insertDetection(db, names, moment, image);
    QSqlQuery query(db);
    query.prepare("UPDATE yolodets SET clip_path = ? WHERE id = ?");
    // An invalid QVariant is bound as NULL, so a detection without a clip has no value in the
    // column instead of an empty text.
    query.addBindValue(clip.isEmpty() ? QVariant() : QVariant(clip));
    query.addBindValue(id);
    return query.exec() ? id : -1;
}
} // namespace

class TestYoloLogRows : public QObject
{
    Q_OBJECT

private:
    QString scratch;
    QSqlDatabase db;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        scratch = velmora::test::makeScratchDir("yologrows");
        QString error;
        QVERIFY2(velmora::openAnalysisDatabase(scratch + "/faces.db", kConnection, &error), qPrintable(error));
        db = QSqlDatabase::database(kConnection);
    }

    // Runs before each test method and each data row; row numbers in the tests count from an empty
    // table.
    void init()
    {
        QSqlQuery query(db);
        QVERIFY(query.exec("DELETE FROM yolodets"));
    }

    // The value is the object name of the button to press; the empty one stands for calling
    // reload() directly.
    void deleteButtonFollowsSelectionAfterRefill_data()
    {
        QTest::addColumn<QString>("refill");
        QTest::newRow("refilled by Refresh") << "refreshButton";
        QTest::newRow("refilled by Search") << "searchButton";
        QTest::newRow("refilled by Reset") << "resetButton";
        QTest::newRow("refilled by a detection written meanwhile") << QString();
    }

    // Takes the delete button through a whole cycle: off with no selection, on with a selected
    // cell, off when the table is empty, still off after a refill, and on again once a row of the
    // new content is clicked.
    void deleteButtonFollowsSelectionAfterRefill()
    {
        QFETCH(QString, refill);
        const QDateTime hourAgo = QDateTime::currentDateTime().addSecs(-3600);
        insertDetection(db, "car", hourAgo, QString());
        YoloLogDialog dialog(nullptr, db);
        dialog.resize(800, 600);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *deleteButton = child<QPushButton>(dialog, "deleteButton");
        QVERIFY(!deleteButton->isEnabled()); // nothing to delete yet

        clickCell(dialog, 0, 1);
        QVERIFY(deleteButton->isEnabled());
        QTest::mouseClick(deleteButton, Qt::LeftButton);
        QCOMPARE(model(dialog)->rowCount(), 0);
        QVERIFY(!deleteButton->isEnabled());

        insertDetection(db, "dog", hourAgo, QString());
        // A minute older than "dog" and therefore row 1 in a table sorted newest first; that is
        // the row clicked and deleted next.
        insertDetection(db, "person", hourAgo.addSecs(-60), QString());
        if (refill.isEmpty())
            dialog.reload();
        else
            click(dialog, refill.toLatin1().constData());
        QCOMPARE(model(dialog)->rowCount(), 2);
        QVERIFY(!deleteButton->isEnabled());

        clickCell(dialog, 1, 2);
        QVERIFY(deleteButton->isEnabled());
        if (QTest::currentDataTag() == QLatin1String("refilled by Refresh"))
            saveShot(dialog, "yololog-refilled-delete-enabled.png");
        QTest::mouseClick(deleteButton, Qt::LeftButton);
        QCOMPARE(shownNames(dialog), QStringList{"dog"});
        // Row 1 no longer exists, so the selection moves to row 0, the last one left.
        QVERIFY(deleteButton->isEnabled()); // the remaining row is selected again

        // A query drops the selection, a live reload keeps it: the button says which.
        if (refill.isEmpty())
            dialog.reload();
        else
            click(dialog, refill.toLatin1().constData());
        // A reload() must leave the button on and the three query buttons must turn it off, so the
        // expected state equals refill.isEmpty().
        QCOMPARE(deleteButton->isEnabled(), refill.isEmpty());

        clickCell(dialog, 0, 0);
        // Clears the selection but not the current index, so the button has to go by the
        // selection.
        table(dialog)->clearSelection();
        QVERIFY(!deleteButton->isEnabled());
    }

    // A step is a button's object name, except for "reload" and "empty", which
    // headersStayAfterEveryQuery() handles by name, and the empty text, which leaves the dialog as
    // opened.
    void headersStayAfterEveryQuery_data()
    {
        QTest::addColumn<QString>("step");
        QTest::newRow("as opened") << "";
        QTest::newRow("after Search") << "searchButton";
        QTest::newRow("after Refresh") << "refreshButton";
        QTest::newRow("after Reset") << "resetButton";
        QTest::newRow("after a live reload") << "reload";
        QTest::newRow("after deleting a row") << "deleteButton";
        QTest::newRow("after emptying and refilling") << "empty";
    }

    void headersStayAfterEveryQuery()
    {
        QFETCH(QString, step);
        const QDateTime hourAgo = QDateTime::currentDateTime().addSecs(-3600);
        insertDetection(db, "car", hourAgo, QString());
        insertDetection(db, "dog", hourAgo.addSecs(-60), QString());
        YoloLogDialog dialog(nullptr, db);
        dialog.resize(800, 600);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        if (step == "reload") {
            dialog.reload();
        } else if (step == "deleteButton") {
            // "deleteButton" has a branch of its own because a row must be selected before the
            // button reacts.
            clickCell(dialog, 0, 0);
            click(dialog, "deleteButton");
            QCOMPARE(model(dialog)->rowCount(), 1);
        } else if (step == "empty") {
            // Takes the table through zero rows and back, the case in which the captions have to
            // outlast an empty result.
            table(dialog)->selectAll();
            click(dialog, "deleteButton");
            QCOMPARE(model(dialog)->rowCount(), 0);
            insertDetection(db, "person", hourAgo, QString());
            click(dialog, "refreshButton");
            QCOMPARE(model(dialog)->rowCount(), 1);
        } else if (!step.isEmpty()) {
            // The temporary byte array lives until the call returns, so the pointer stays valid
            // throughout click().
            click(dialog, step.toLatin1().constData());
        }

        // What the header view shows, column by column.
        QHeaderView *header = table(dialog)->horizontalHeader();
        QStringList shown;
        // Asks through the header's own model. Without a caption set, QSqlQueryModel answers with
        // the field name of the query, which would differ from the list below.
        for (int column = 0; column < header->count(); ++column)
            shown << header->model()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
        QCOMPARE(shown, (QStringList{"id", "Object", "Time", "Image", "Clip", "Camera"}));
        if (step == "empty")
            saveShot(dialog, "yololog-headers.png");
    }

    // Crosses the state of the clip with the way it is opened; the label text is expected in both
    // ways, since selecting the row is enough to show it.
    void clipOpensFromTheRow_data()
    {
        QTest::addColumn<QString>("clip"); // "on disk", "gone" or "none"
        QTest::addColumn<bool>("doubleClick");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("label");

        const QString name = "Detection_20270104_101010.avi";
        QTest::newRow("clip on disk opens from Open Clip") << "on disk" << false << true << "Clip: " + name;
        QTest::newRow("clip on disk opens on a double-click") << "on disk" << true << true << "Clip: " + name;
        QTest::newRow("clip gone: Open Clip stays off and the row says so")
            << "gone" << false << false << "Clip not found: " + name;
        QTest::newRow("clip gone: a double-click opens nothing and the row says so")
            << "gone" << true << false << "Clip not found: " + name;
        QTest::newRow("no clip recorded: a double-click opens nothing")
            << "none" << true << false << "No clip was recorded with this detection.";
    }

    void clipOpensFromTheRow()
    {
        QFETCH(QString, clip);
        QFETCH(bool, doubleClick);
        QFETCH(bool, opened);
        QFETCH(QString, label);

        const QString folder = velmora::test::makeScratchDir("yologclips");
        QString clipPath = QDir(folder).filePath("Detection_20270104_101010.avi");
        // Only "on disk" writes the file. "gone" stores a path with no file behind it, and "none"
        // clears the path, which insertWithClip() turns into NULL.
        if (clip == "on disk")
            QVERIFY(!writeClip(clipPath).isEmpty());
        if (clip == "none")
            clipPath.clear();
        const QDateTime now = QDateTime::currentDateTime();
        const QString image = writeImage(QDir(scratch).filePath("clipframe.png"), 320, 180);
        // The newer of the two rows, so it takes row 0 and the row under test is row 1.
        insertWithClip(db, "other", now.addSecs(-30), QString(), QString());
        insertWithClip(db, "person", now.addSecs(-60), image, clipPath);

        YoloLogDialog dialog(nullptr, db);
        QList<QUrl> played;
        // Notes the URL and answers true, as a player that accepted the clip would. The list is
        // captured by reference and is declared after the dialog, so it is filled only while both
        // exist.
        dialog.setClipOpener([&played](const QUrl &url) {
            played << url;
            return true;
        });
        dialog.resize(800, 600);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *openButton = child<QPushButton>(dialog, "openClipButton");
        auto *clipLabel = child<QLabel>(dialog, "clipLabel");
        QCOMPARE(openButton->text(), QString("Open Clip"));
        QVERIFY(!openButton->isEnabled());
        QCOMPARE(clipLabel->text(), QString());

        // The Clip column names the clip by its file name.
        QCOMPARE(model(dialog)->index(1, 4).data().toString(), QFileInfo(clipPath).fileName());

        if (doubleClick) {
            doubleClickCell(dialog, 1, 1);
        } else {
            clickCell(dialog, 1, 1);
            QCOMPARE(openButton->isEnabled(), clip == "on disk");
            if (clip == "on disk")
                saveShot(dialog, "yololog-open-clip.png");
            // Also clicked when it is disabled, in the "gone" case, where the click must open
            // nothing.
            QTest::mouseClick(openButton, Qt::LeftButton);
        }
        QCOMPARE(clipLabel->text(), label);
        QCOMPARE(openButton->isEnabled(), clip == "on disk");
        if (opened) {
            // A double-click delivers a first click as well, yet the clip must be opened once.
            QCOMPARE(played.size(), 1);
            // The opener must get a local file URL with an absolute path, so the result does not
            // depend on the working directory.
            QCOMPARE(played.first(), QUrl::fromLocalFile(QFileInfo(clipPath).absoluteFilePath()));
            QVERIFY(played.first().isLocalFile());
        } else {
            QVERIFY(played.isEmpty());
        }
        if (clip == "gone" && doubleClick)
            saveShot(dialog, "yololog-clip-gone.png");

        // A row without a clip says so as well.
        clickCell(dialog, 0, 1);
        // Moving from a row with a clip to one without must also take back the enabled state.
        QVERIFY(!openButton->isEnabled());
        QCOMPARE(clipLabel->text(), QString("No clip was recorded with this detection."));
    }

    // Covers a file that vanishes between selecting the row and pressing the button: the state
    // found at selection time is out of date, so the press has to look at the disk again.
    void clipGoneAfterTheRowWasSelected()
    {
        const QString folder = velmora::test::makeScratchDir("yologclipgone");
        const QString clipPath = writeClip(QDir(folder).filePath("Detection_20270104_111111.avi"));
        QVERIFY(!clipPath.isEmpty());
        insertWithClip(db, "person", QDateTime::currentDateTime().addSecs(-60), QString(), clipPath);

        YoloLogDialog dialog(nullptr, db);
        int calls = 0;
        // The increment comes first, so the opener counts the call and answers true.
        dialog.setClipOpener([&calls](const QUrl &) { return ++calls > 0; });
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        clickCell(dialog, 0, 1);
        auto *openButton = child<QPushButton>(dialog, "openClipButton");
        QVERIFY(openButton->isEnabled());

        QVERIFY(QFile::remove(clipPath));
        // The button is still enabled here, so the press does reach the dialog; the count of zero
        // below shows that the opener was not called.
        openButton->click();
        QCOMPARE(calls, 0);
        QVERIFY(!openButton->isEnabled());
        QCOMPARE(child<QLabel>(dialog, "clipLabel")->text(), QString("Clip not found: Detection_20270104_111111.avi"));
    }

    // An opener that answers false stands for a player that would not start. The file exists, so
    // the label must give another message than for a lost clip.
    void playerThatRefusesIsReported()
    {
        const QString folder = velmora::test::makeScratchDir("yologclipplayer");
        const QString clipPath = writeClip(QDir(folder).filePath("Detection_20270104_121212.avi"));
        insertWithClip(db, "person", QDateTime::currentDateTime().addSecs(-60), QString(), clipPath);

        YoloLogDialog dialog(nullptr, db);
        dialog.setClipOpener([](const QUrl &) { return false; });
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        doubleClickCell(dialog, 0, 2);
        QCOMPARE(child<QLabel>(dialog, "clipLabel")->text(),
                 QString("The clip could not be opened: Detection_20270104_121212.avi"));
    }

    // With several rows selected, Open Clip must act on the row clicked last, not on the first or
    // lowest selected one.
    void openClipSpeaksForTheCurrentRow()
    {
        const QString folder = velmora::test::makeScratchDir("yologclipcurrent");
        const QString first = writeClip(QDir(folder).filePath("Detection_20270104_130000.avi"));
        const QString second = writeClip(QDir(folder).filePath("Detection_20270104_140000.avi"));
        const QDateTime now = QDateTime::currentDateTime();
        // Newest first, row 0 has the clip "second", row 1 has none and row 2 has "first", so the
        // URL played tells which row was used.
        insertWithClip(db, "row0", now.addSecs(-10), QString(), second);
        insertWithClip(db, "row1", now.addSecs(-20), QString(), QString());
        insertWithClip(db, "row2", now.addSecs(-30), QString(), first);

        YoloLogDialog dialog(nullptr, db);
        QList<QUrl> played;
        dialog.setClipOpener([&played](const QUrl &url) {
            played << url;
            return true;
        });
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        clickCell(dialog, 0, 1);
        // A Ctrl-click adds the cell to the selection and makes it current, leaving row 0 selected
        // and row 2 current.
        QTest::mouseClick(table(dialog)->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          table(dialog)->visualRect(model(dialog)->index(2, 1)).center());
        QCOMPARE(table(dialog)->selectionModel()->selectedIndexes().size(), 2);
        child<QPushButton>(dialog, "openClipButton")->click();
        QCOMPARE(played, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(first).absoluteFilePath())});

        // The last clicked row has no clip: nothing to open, though another selected row has one.
        QTest::mouseClick(table(dialog)->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          table(dialog)->visualRect(model(dialog)->index(1, 1)).center());
        QVERIFY(!child<QPushButton>(dialog, "openClipButton")->isEnabled());
        // Deleting goes by the selection and opening by the current row, so the two buttons may
        // differ.
        QVERIFY(child<QPushButton>(dialog, "deleteButton")->isEnabled());
    }

    // Opens a table that has no clip_path column. The dialog must still list its rows, with the
    // usual six columns, and treat each detection as one without a clip.
    void storeWithoutClipColumnStillLists()
    {
        // The blocks below set the order of destruction: removeDatabase() wants no handle or query
        // left on the connection, so the dialog goes first, then the query and the handle, and the
        // name is removed last.
        const QString connection = QStringLiteral("yologold");
        {
            QSqlDatabase old = QSqlDatabase::addDatabase("QSQLITE", connection);
            old.setDatabaseName(scratch + "/old-faces.db");
            QVERIFY(old.open());
            QSqlQuery query(old);
            QVERIFY(query.exec("CREATE TABLE yolodets (id INTEGER PRIMARY KEY AUTOINCREMENT, object_names TEXT,"
                               " detection_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, captured_image TEXT)"));
            QVERIFY(insertDetection(old, "car", QDateTime::currentDateTime().addSecs(-60), QString()) > 0);
            {
                YoloLogDialog dialog(nullptr, old);
                dialog.show();
                QVERIFY(QTest::qWaitForWindowExposed(&dialog));
                QCOMPARE(shownNames(dialog), QStringList{"car"});
                QCOMPARE(model(dialog)->columnCount(), 6);
                clickCell(dialog, 0, 1);
                QVERIFY(child<QPushButton>(dialog, "deleteButton")->isEnabled());
                QVERIFY(!child<QPushButton>(dialog, "openClipButton")->isEnabled());
                QCOMPARE(child<QLabel>(dialog, "clipLabel")->text(),
                         QString("No clip was recorded with this detection."));
            }
            old.close();
        }
        QSqlDatabase::removeDatabase(connection);
    }

    // Tells a To field that still holds the dialog's own value from one the user has changed; only
    // the first may move along with the clock.
    void liveRowUnderAFilter_data()
    {
        QTest::addColumn<bool>("userSetTo");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("To as the dialog set it keeps up with the present") << false << QStringList{"person", "person"};
        QTest::newRow("To the user set stays, and so does the table") << true << QStringList{"person"};
    }

    void liveRowUnderAFilter()
    {
        QFETCH(bool, userSetTo);
        QFETCH(QStringList, expected);

        // Whole seconds, as the stored times are.
        QDateTime now = QDateTime::currentDateTime().addSecs(-600);
        // QTime without milliseconds; otherwise the comparisons of the date fields with this value
        // could fail on a fraction of a second.
        now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
        insertDetection(db, "person", now.addSecs(-1800), QString());
        insertDetection(db, "car", now.addSecs(-1800), QString());

        YoloLogDialog dialog(nullptr, db);
        // Captured by reference, so changing the variable moves the dialog's clock. It is declared
        // before the dialog and outlives it.
        dialog.setClock([&now] { return now; });
        dialog.resize(800, 600);
        dialog.show(); // the shown dialog refreshes its range from the clock
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *from = child<QDateTimeEdit>(dialog, "fromDateTimeEdit");
        auto *to = child<QDateTimeEdit>(dialog, "toDateTimeEdit");
        QCOMPARE(to->dateTime(), now);
        child<QLineEdit>(dialog, "objectNameEdit")->setText("person");
        click(dialog, "searchButton");
        QCOMPARE(shownNames(dialog), QStringList{"person"});
        // A minute before the clock, so it differs from the value the dialog set and counts as the
        // user's own.
        QDateTime userTo = now.addSecs(-60);
        if (userSetTo)
            to->setDateTime(userTo);
        const QDateTime fromBefore = from->dateTime();

        // Ninety seconds on, a person and a car are logged.
        now = now.addSecs(90);
        // If the search ran at T, the clock now reads T + 90 s and this row is stamped T + 60 s. A
        // To that follows moves to T + 90 s and lets it in; the user's To of T - 60 s keeps it
        // out.
        insertDetection(db, "person", now.addSecs(-30), QString());
        // A second new row that the filter must hold back, which shows that reload() keeps the
        // search text in force.
        insertDetection(db, "car", now.addSecs(-30), QString());
        dialog.reload();

        QCOMPARE(shownNames(dialog), expected);
        QCOMPARE(child<QLineEdit>(dialog, "objectNameEdit")->text(), QString("person"));
        // Only To may move; a From that moved along would drop the oldest rows from view.
        QCOMPARE(from->dateTime(), fromBefore);
        QCOMPARE(to->dateTime(), userSetTo ? userTo : now);
        if (!userSetTo) {
            saveShot(dialog, "yololog-live-row-under-filter.png");
            // It goes on following: the next arrival comes in as well.
            now = now.addSecs(90);
            insertDetection(db, "person", now.addSecs(-5), QString());
            dialog.reload();
            // The first person and the two that arrived since.
            QCOMPARE(shownNames(dialog).size(), 3);
        }
    }

    // Sets up a selection with three separate parts, single cells, a whole row and a current cell,
    // and checks that a reload brings back each of them on the same records.
    void liveReloadKeepsSelectionAndPreview()
    {
        const QDateTime now = QDateTime::currentDateTime();
        QList<int> ids;
        for (int i = 0; i < 5; ++i) {
            const QString image = writeImage(QDir(scratch).filePath(QString("live%1.png").arg(i)), 320, 180);
            ids << insertDetection(db, QString("row%1").arg(i), now.addSecs(-600 * (i + 1)), image);
        }
        YoloLogDialog dialog(nullptr, db);
        dialog.resize(800, 600);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTableView *view = table(dialog);
        QItemSelectionModel *selection = view->selectionModel();
        // Two cells of row1 and all of row3; row3's third cell is current.
        clickCell(dialog, 1, 1);
        selection->select(model(dialog)->index(1, 3), QItemSelectionModel::Select);
        selection->select(model(dialog)->index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // NoUpdate moves the current cell without touching the selection, so the two have to be
        // restored separately.
        selection->setCurrentIndex(model(dialog)->index(3, 2), QItemSelectionModel::NoUpdate);
        auto *preview = child<QLabel>(dialog, "imageLabel");
        QVERIFY(!preview->pixmap().isNull());

        // Becomes row 0 and pushes the others down by one, so a selection restored by row number
        // would land on the wrong records.
        insertDetection(db, "newest", now.addSecs(-5), QString());
        dialog.reload();

        QCOMPARE(shownNames(dialog), (QStringList{"newest", "row0", "row1", "row2", "row3", "row4"}));
        // Pairs of id and column, because the row numbers are no longer the ones used for
        // selecting.
        QSet<QPair<int, int>> cells;
        for (const QModelIndex &index : selection->selectedIndexes())
            cells.insert({idOfRow(dialog, index.row()), index.column()});
        QSet<QPair<int, int>> expected{{ids[1], 1}, {ids[1], 3}};
        for (int column = 0; column < model(dialog)->columnCount(); ++column)
            expected.insert({ids[3], column});
        QCOMPARE(cells, expected);
        QCOMPARE(idOfRow(dialog, selection->currentIndex().row()), ids[3]);
        QCOMPARE(selection->currentIndex().column(), 2);
        QVERIFY(!preview->pixmap().isNull());
        QVERIFY(child<QPushButton>(dialog, "deleteButton")->isEnabled());

        // Rows removed elsewhere leave nothing selected, nothing to delete and no preview.
        QSqlQuery query(db);
        // Deletes past the dialog, straight in the store, so the reload finds none of the selected
        // ids.
        QVERIFY(query.exec(QString("DELETE FROM yolodets WHERE id IN (%1, %2)").arg(ids[1]).arg(ids[3])));
        dialog.reload();
        QVERIFY(!selection->hasSelection());
        QVERIFY(!child<QPushButton>(dialog, "deleteButton")->isEnabled());
        QVERIFY(preview->pixmap().isNull());
    }

    void liveReloadKeepsAWholeTableSelection()
    {
        const QDateTime now = QDateTime::currentDateTime();
        // Rows one minute apart reach back 300 minutes, five hours, which is within the range the
        // dialog opens with.
        for (int i = 0; i < 300; ++i)
            insertDetection(db, QString("row%1").arg(i), now.addSecs(-60 * (i + 1)), QString());
        YoloLogDialog dialog(nullptr, db);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTableView *view = table(dialog);
        view->selectAll();
        // Counted instead of taken as 300: QSqlQueryModel loads SQLite results in steps, and
        // selectAll() covers just the rows loaded so far.
        const int selectedBefore = view->selectionModel()->selectedRows().size();
        QVERIFY(selectedBefore > 0);
        const int lastSelectedId = idOfRow(dialog, selectedBefore - 1);

        insertDetection(db, "newest", now.addSecs(-5), QString());
        dialog.reload();

        // The same rows, one below where they were, as one range; the new row is not selected.
        QItemSelectionModel *selection = view->selectionModel();
        QCOMPARE(selection->selectedRows().size(), selectedBefore);
        QVERIFY(!selection->isRowSelected(0, QModelIndex()));
        // Rows 0 to selectedBefore - 1 have become rows 1 to selectedBefore, so this is the last
        // one of the old selection.
        QVERIFY(selection->isRowSelected(selectedBefore, QModelIndex()));
        QCOMPARE(idOfRow(dialog, selectedBefore), lastSelectedId);
        // One range instead of one for each row: a selection in hundreds of pieces makes every
        // later lookup in it slower.
        QCOMPARE(selection->selection().size(), 1);
    }

    void liveReloadKeepsTheScrolledRows_data()
    {
        QTest::addColumn<int>("topRow"); // the row scrolled to the top before the arrival
        QTest::newRow("at the top the new row shows") << 0;
        QTest::newRow("scrolled down the same rows stay in view") << 40;
    }

    // Uses 80 rows, more than a window 600 px high can show, so that there is something to scroll.
    void liveReloadKeepsTheScrolledRows()
    {
        QFETCH(int, topRow);
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < 80; ++i)
            insertDetection(db, QString("row%1").arg(i), now.addSecs(-60 * (i + 1)), QString());
        YoloLogDialog dialog(nullptr, db);
        dialog.resize(800, 600);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTableView *view = table(dialog);
        view->scrollTo(model(dialog)->index(topRow, 0), QAbstractItemView::PositionAtTop);
        // Reads which record lies at the top edge instead of trusting the scroll request, so the
        // test compares what was really in view.
        const int topId = idOfRow(dialog, view->indexAt(QPoint(0, 0)).row());

        insertDetection(db, "newest", now.addSecs(-5), QString());
        dialog.reload();

        const int shownTop = view->indexAt(QPoint(0, 0)).row();
        // A view at the very top stays there and so shows the arrival. One scrolled down has to
        // scroll on by a row, because the record at its top has moved from, say, row 40 to row 41.
        if (topRow == 0) {
            QCOMPARE(view->verticalScrollBar()->value(), 0);
            QCOMPARE(model(dialog)->index(shownTop, 1).data().toString(), QString("newest"));
        } else {
            QCOMPARE(idOfRow(dialog, shownTop), topId);
        }
    }
};

int main(int argc, char **argv)
{
    // Must come before the application and the first local time, so that the whole run sees one
    // zone.
    yologtest::pinZoneAwayFromUtcDate();
    QApplication app(argc, argv);
    TestYoloLogRows test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_yologrows.moc"
