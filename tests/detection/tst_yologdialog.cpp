/*
 * Drives a YoloLogDialog through its widgets and checks what its table, its preview label and the
 * yolodets table hold afterwards. One SQLite store in a scratch directory is opened once and
 * shared by the test methods; the table is emptied before each of them. A test that needs rows
 * inserts them first, then builds the dialog, then acts on child widgets found by object name, so
 * renaming a widget breaks the tests. Row times are set relative to the present, because the
 * dialog opens on a range covering the last day. The local zone is moved before the application
 * starts, so that mixing up local time and UTC shows as a failure.
 */
#include <QApplication>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QSplitter>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTableView>
#include <QTimer>
#include <QtTest>

#include "detection/yologdialog.h"
#include "faces/pendingdeletion.h"
#include "faces/analysisdatabase.h"
#include "testenv.h"
#include "yologtestsupport.h"

using yologtest::insertDetection;
using yologtest::writeImage;

namespace {
// Used both to open the store and to look the connection up again, so the two uses must agree.
const QString kConnection = QStringLiteral("yololog");

// A zero-based position in the log table, so that a data row can select single cells instead of
// whole rows.
struct Cell
{
    int row;
    int column;
};
} // namespace
// QTest::addColumn and QFETCH carry values by meta type. The macro specialises a Qt template and
// therefore has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(QList<Cell>)

class TestYoloLogDialog : public QObject
{
    Q_OBJECT

private:
    // Holds the database file and the images that the rows point to.
    QString scratch;
    // A handle to the shared connection; copies passed to the dialog and the helpers reach the
    // same store.
    QSqlDatabase db;

    static QTableView *table(QDialog &dialog) { return dialog.findChild<QTableView *>("logTableView"); }
    // The cast succeeds only when the view sits directly on a QSqlQueryModel, so a row number in a
    // test is at once a row of the view and a row of the query.
    static QSqlQueryModel *model(QDialog &dialog) { return qobject_cast<QSqlQueryModel *>(table(dialog)->model()); }

    // Reads column 1, the object names. A set drops order and duplicates, so tests that care about
    // either read the model's rows or its rowCount() instead.
    static QSet<QString> shownNames(QDialog &dialog)
    {
        QSet<QString> names;
        QSqlQueryModel *m = model(dialog);
        for (int row = 0; row < m->rowCount(); ++row)
            names.insert(m->index(row, 1).data().toString());
        return names;
    }

    // Goes through the button, not through a method of the dialog, so the connection between the
    // two is tested as well.
    static void search(QDialog &dialog, const QString &text)
    {
        dialog.findChild<QLineEdit *>("objectNameEdit")->setText(text);
        QTest::mouseClick(dialog.findChild<QPushButton *>("searchButton"), Qt::LeftButton);
    }

    void clearTable()
    {
        QSqlQuery query(db);
        QVERIFY(query.exec("DELETE FROM yolodets"));
    }

    // Five rows, newest first in the table: "row0" one hour ago ... "row4" five hours ago.
    QStringList seedFiveRows()
    {
        // The returned list is in step with the names: images[i] belongs to "row" followed by i,
        // which deleteSelection() relies on when it looks for files.
        QStringList images;
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < 5; ++i) {
            const QString image = writeImage(QDir(scratch).filePath(QString("det%1.png").arg(i)), 320, 180);
            // The oldest row lies 3600 * 5 = 18000 seconds back, well inside the day the dialog
            // opens with, so the five rows show without a search.
            insertDetection(db, QString("row%1").arg(i), now.addSecs(-3600 * (i + 1)), image);
            images << image;
        }
        return images;
    }

    // Closes the next modal message box and reports its title and text.
    static void closeNextMessageBox(QString *title, QString *text)
    {
        // Must be called before the click that opens the box: the click does not return while the
        // modal box runs its own event loop, and the timer fires inside that loop. The two strings
        // are written through pointers, so they must outlive the wait.
        QTimer::singleShot(50, [title, text] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // The box may not be up after 50 ms, so the timer is set again until one is the active
            // modal widget.
            if (!box) {
                closeNextMessageBox(title, text);
                return;
            }
            *title = box->windowTitle();
            *text = box->text();
            // Ends the box's event loop and lets the blocked click return; title and text are
            // copied before that, while the box surely exists.
            box->accept();
        });
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        // Without this the zone mistakes of the time filter would hide behind UTC.
        QVERIFY(QDate::currentDate() != QDateTime::currentDateTimeUtc().date());
        scratch = velmora::test::makeScratchDir("yololog");
        QString error;
        // When this fails, Qt Test runs none of the test methods, so none of them works on a store
        // that did not open.
        QVERIFY2(velmora::openAnalysisDatabase(scratch + "/faces.db", kConnection, &error), qPrintable(error));
        db = QSqlDatabase::database(kConnection);
    }

    // Qt Test calls this before each test method and again before each data row, so row counts in
    // the tests start from zero.
    void init() { clearTable(); }

    // The dialog is not shown here, so the size compared is the one it was built with, before a
    // window system or a screen can change it.
    void formAsBuilt()
    {
        YoloLogDialog dialog(nullptr, db);
        QCOMPARE(dialog.objectName(), QString("YoloLogDialog"));
        QCOMPARE(dialog.size(), QSize(1057, 619));
        QCOMPARE(dialog.windowTitle(), QString("Dialog"));
        QCOMPARE(dialog.layout()->objectName(), QString("verticalLayout_3"));
        QCOMPARE(dialog.findChild<QSplitter *>("splitter")->orientation(), Qt::Horizontal);
        QCOMPARE(dialog.findChild<QLayout *>("verticalLayout_2")->contentsMargins(), QMargins());
        // Pins how the form shares out its space: the table and the image label expand, while the
        // buttons and the check box keep to their hinted width at most.
        const struct
        {
            const char *name;
            QSizePolicy::Policy horizontal, vertical;
        } policies[] = {
            {"groupBox", QSizePolicy::Preferred, QSizePolicy::Maximum},
            {"label", QSizePolicy::Maximum, QSizePolicy::Preferred},
            {"searchButton", QSizePolicy::Maximum, QSizePolicy::Fixed},
            {"refreshButton", QSizePolicy::Maximum, QSizePolicy::Fixed},
            {"logTableView", QSizePolicy::Preferred, QSizePolicy::Expanding},
            {"deleteButton", QSizePolicy::Maximum, QSizePolicy::Fixed},
            {"deleteImageCheckBox", QSizePolicy::Maximum, QSizePolicy::Fixed},
            {"imageLabel", QSizePolicy::Expanding, QSizePolicy::Expanding},
        };
        for (const auto &policy : policies) {
            auto *widget = dialog.findChild<QWidget *>(policy.name);
            // Guards the dereference below and names the widget that was not found.
            QVERIFY2(widget, policy.name);
            QCOMPARE(widget->sizePolicy().horizontalPolicy(), policy.horizontal);
            QCOMPARE(widget->sizePolicy().verticalPolicy(), policy.vertical);
        }
        QCOMPARE(dialog.findChild<QCheckBox *>("deleteImageCheckBox")->isChecked(), true);
        QCOMPARE(dialog.findChild<QLabel *>("imageLabel")->text(), QString("Image View"));
        const QDateTime from = dialog.findChild<QDateTimeEdit *>("fromDateTimeEdit")->dateTime();
        const QDateTime to = dialog.findChild<QDateTimeEdit *>("toDateTimeEdit")->dateTime();
        // The range must be 24 hours, 86400 seconds, with one second of slack either way.
        QVERIFY(qAbs(from.secsTo(to) - 86400) <= 1);
        // Five seconds leave room for the time between building the dialog and reading the clock
        // here.
        QVERIFY(qAbs(to.secsTo(QDateTime::currentDateTime())) <= 5);
        QSqlQueryModel *m = model(dialog);
        QCOMPARE(m->columnCount(), 6);
        // These positions are what the other tests index by number: 1 for the names, 2 for the
        // time.
        QCOMPARE(m->headerData(0, Qt::Horizontal).toString(), QString("id"));
        QCOMPARE(m->headerData(1, Qt::Horizontal).toString(), QString("Object"));
        QCOMPARE(m->headerData(2, Qt::Horizontal).toString(), QString("Time"));
        QCOMPARE(m->headerData(3, Qt::Horizontal).toString(), QString("Image"));
        QCOMPARE(m->headerData(4, Qt::Horizontal).toString(), QString("Clip"));
        QCOMPARE(m->headerData(5, Qt::Horizontal).toString(), QString("Camera"));
    }

    void fieldsReadableAtOpeningSize_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::newRow("object field holds three names") << "objectNameEdit"
                                                        << "person, car, bicycle";
        QTest::newRow("object field holds a list with a semicolon") << "objectNameEdit"
                                                                    << "car, person;dog";
    }

    // Compares the pixels an edit has for text with the width of a sample text in the edit's own
    // font, so the check holds for whatever font and style the machine uses.
    void fieldsReadableAtOpeningSize()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        YoloLogDialog dialog(nullptr, db);
        dialog.resize(800, 600); // as the window opens it
        dialog.show();
        // The layout must have given the widgets their final sizes before any width is read.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        auto *edit = dialog.findChild<QLineEdit *>(field);
        QVERIFY(edit);
        // Room for text: the contents rectangle less the edit's margins (2 px a side).
        QStyleOptionFrame option;
        // Rebuilds the style option a line edit draws itself with, so the style can say which part
        // of the edit is left inside the frame.
        option.initFrom(edit);
        option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
        const QMargins margins = edit->textMargins();
        // A contents rectangle 150 px wide with no text margins leaves 150 - 4 = 146 px; a text of
        // 146 px passes and one of 147 px fails.
        const int room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit).width()
                         - margins.left() - margins.right() - 4;
        const int needed = edit->fontMetrics().horizontalAdvance(text);
        QVERIFY2(room >= needed, qPrintable(QString("%1 px for %2 px").arg(room).arg(needed)));

        // ... and at the size asked for, not wider.
        QCOMPARE(dialog.size(), QSize(800, 600));

        // The date fields show their whole date and time, the buttons their text.
        for (const char *name : {"fromDateTimeEdit", "toDateTimeEdit"}) {
            auto *date = dialog.findChild<QDateTimeEdit *>(name);
            QVERIFY2(date->width() >= date->sizeHint().width(), name);
        }
        for (const char *name : {"searchButton", "resetButton", "refreshButton"}) {
            auto *button = dialog.findChild<QPushButton *>(name);
            // The bare text width is a lower bound, without the padding a style adds around it.
            QVERIFY2(button->width() >= button->fontMetrics().horizontalAdvance(button->text()), name);
        }

        // One picture is enough, so a single data row takes it. The text goes into the field after
        // the measuring, which needed it only as a string.
        if (QTest::currentDataTag() == QLatin1String("object field holds three names")) {
            edit->setText(text);
            const QString shot = velmora::test::makeScratchDir("screenshots") + "/yologdialog.png";
            QVERIFY(dialog.grab().save(shot));
            qInfo() << "detection log at its opening size:" << shot;
        }
    }

    // Each row gives the typed text, the names it must find among the five that objectFilter()
    // inserts, and the number of LIKE terms it must split into.
    void objectFilter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("likeTerms");

        // A term matches anywhere in the names, so "car" also finds "carrot" and "dog" finds
        // "dog,cat"; "truck" is the one left out.
        QTest::newRow("comma, blank and semicolon with blanks around")
            << "  car, person;dog  " << QStringList{"car", "person", "dog,cat", "carrot"} << 3;
        // No term remains, so the filter falls away and the time range alone decides.
        QTest::newRow("only separators") << ", ;" << QStringList{"car", "person", "dog,cat", "carrot", "truck"} << 0;
        // SQLite's LIKE ignores the case of ASCII letters, so "CAR" finds the same rows as "car".
        QTest::newRow("upper case term") << "CAR" << QStringList{"car", "carrot"} << 1;
        // Blanks split this into x', OR and '1'='1, three terms that occur in none of the names.
        QTest::newRow("quote and OR stay a value") << "x' OR '1'='1" << QStringList{} << 3;
        // Splits into car'), DROP, TABLE, yolodets and --, five terms. None of the rows may match,
        // since a name would have to contain at least one of them literally.
        QTest::newRow("statement separator stays a value") << "car');DROP TABLE yolodets;--" << QStringList{} << 5;
    }

    void objectFilter()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QFETCH(int, likeTerms);

        const QDateTime hourAgo = QDateTime::currentDateTime().addSecs(-3600);
        for (const char *names : {"car", "person", "dog,cat", "carrot", "truck"})
            QVERIFY(insertDetection(db, names, hourAgo, QString()) > 0);

        YoloLogDialog dialog(nullptr, db);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        search(dialog, text);

        // Compared as sets, since the five rows share one time and their order among themselves is
        // not fixed.
        QCOMPARE(shownNames(dialog), QSet<QString>(expected.begin(), expected.end()));

        const QSqlQuery query = model(dialog)->query();
        // A term pasted into the SQL text would leave no placeholder and lower this count.
        QCOMPARE(query.lastQuery().count("object_names LIKE ?"), likeTerms);
        // Two values are the time bounds and one follows per term, so three terms make five bound
        // values.
        QCOMPARE(query.boundValues().size(), 2 + likeTerms);
        // The bracket keeps the OR between terms from reaching the time bounds; without it a match
        // on a later term would get past the range.
        if (likeTerms > 0)
            QVERIFY(query.lastQuery().contains(" AND (object_names LIKE ?"));
        // True for the first data row alone, whose three terms are checked in full; mid(2) skips
        // the two time bounds.
        if (text.contains("person")) {
            QVERIFY(query.lastQuery().contains(" AND (object_names LIKE ? OR object_names LIKE ? OR object_names LIKE "
                                               "?) ORDER BY detection_time DESC"));
            QCOMPARE(query.boundValues().mid(2), (QVariantList{"%car%", "%person%", "%dog%"}));
        }
        // Whatever the terms held, the table is still there with every row.
        QCOMPARE(yologtest::rowCount(db), 5);
    }

    // Rows stand one hour inside and one hour outside the lower bound, and one stands an hour past
    // the upper one. Bounds shifted by a zone offset of more than an hour, in either direction,
    // would change the set of names.
    void defaultRangeIsTheLastDay()
    {
        const QDateTime now = QDateTime::currentDateTime();
        insertDetection(db, "one hour ago", now.addSecs(-3600), QString());
        insertDetection(db, "23 hours ago", now.addSecs(-23 * 3600), QString());
        insertDetection(db, "25 hours ago", now.addSecs(-25 * 3600), QString());
        insertDetection(db, "30 hours ago", now.addSecs(-30 * 3600), QString());
        insertDetection(db, "an hour ahead", now.addSecs(3600), QString());
        insertDetection(db, "stamped by sqlite", QDateTime(), QString());

        YoloLogDialog dialog(nullptr, db);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(shownNames(dialog), (QSet<QString>{"one hour ago", "23 hours ago", "stamped by sqlite"}));

        // Newest first.
        QSqlQueryModel *m = model(dialog);
        QCOMPARE(m->index(0, 1).data().toString(), QString("stamped by sqlite"));
        QCOMPARE(m->index(2, 1).data().toString(), QString("23 hours ago"));

        // The bounds go in as SQLite's own UTC text.
        const QVariantList bounds = m->query().boundValues();
        // Matches text such as "2027-01-04 10:10:10". SQLite compares such times as text, so a
        // bound with a T between date and time, or without leading zeros, would sort wrongly
        // against the stored ones.
        const QRegularExpression stored("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$");
        QVERIFY(stored.match(bounds.value(0).toString()).hasMatch());
        QVERIFY(stored.match(bounds.value(1).toString()).hasMatch());
    }

    void timeColumnShowsLocalTime()
    {
        const QDateTime moment = QDateTime::currentDateTime().addSecs(-2 * 3600);
        insertDetection(db, "car", moment, QString());
        YoloLogDialog dialog(nullptr, db);
        QSqlQueryModel *m = model(dialog);
        QCOMPARE(m->rowCount(), 1);
        const QString shown = m->index(0, 2).data().toString();
        QCOMPARE(shown, moment.toString("yyyy-MM-dd HH:mm:ss"));
        // Shows that the comparison above can tell the two apart: in a zone equal to UTC both
        // texts would be the same and a missing conversion would pass.
        QVERIFY(shown != moment.toUTC().toString("yyyy-MM-dd HH:mm:ss"));
    }

    void refreshKeepsTextResetClearsIt()
    {
        const QDateTime hourAgo = QDateTime::currentDateTime().addSecs(-3600);
        insertDetection(db, "car", hourAgo, QString());
        insertDetection(db, "dog", hourAgo, QString());
        YoloLogDialog dialog(nullptr, db);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        search(dialog, "dog");
        QCOMPARE(shownNames(dialog), QSet<QString>{"dog"});

        // A detection logged while the dialog is open comes in with Refresh.
        insertDetection(db, "dog", QDateTime(), QString());
        QTest::mouseClick(dialog.findChild<QPushButton *>("refreshButton"), Qt::LeftButton);
        QCOMPARE(dialog.findChild<QLineEdit *>("objectNameEdit")->text(), QString("dog"));
        // Two dogs and no car: the new row came in and the filter still holds.
        QCOMPARE(model(dialog)->rowCount(), 2);

        QTest::mouseClick(dialog.findChild<QPushButton *>("resetButton"), Qt::LeftButton);
        QCOMPARE(dialog.findChild<QLineEdit *>("objectNameEdit")->text(), QString());
        // With the text gone the car is back beside the two dogs.
        QCOMPARE(model(dialog)->rowCount(), 3);
    }

    void previewKeepsAspect()
    {
        const QDateTime now = QDateTime::currentDateTime();
        const QString image = writeImage(QDir(scratch).filePath("wide.png"), 640, 240);
        insertDetection(db, "with image", now.addSecs(-60), image);
        // The path names a file this test does not write, which is what the "Image not found."
        // check below needs.
        insertDetection(db, "without image", now.addSecs(-120), QDir(scratch).filePath("missing.png"));

        YoloLogDialog dialog(nullptr, db);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTableView *view = table(dialog);
        auto *label = dialog.findChild<QLabel *>("imageLabel");

        // select() leaves the current index alone, so the preview has to follow the selection, and
        // a single cell must be enough.
        view->selectionModel()->select(model(dialog)->index(0, 1), QItemSelectionModel::ClearAndSelect);
        const QPixmap shown = label->pixmap();
        QVERIFY(!shown.isNull());
        QVERIFY(shown.width() <= label->width() && shown.height() <= label->height());
        // Together with the line above this means the largest size that fits: inside the label and
        // touching it in at least one direction.
        QVERIFY(shown.width() == label->width() || shown.height() == label->height());
        // Whole pixels bend the ratio of 2.667 a little: 400 by 149 gives 2.685 and passes, while
        // a picture stretched to a differently shaped label does not.
        QVERIFY(qAbs(double(shown.width()) / shown.height() - 640.0 / 240.0) < 0.03);

        view->selectionModel()->select(model(dialog)->index(1, 2), QItemSelectionModel::ClearAndSelect);
        QCOMPARE(label->text(), QString("Image not found."));
    }

    // selectedAfter is the row that must be selected once the deletion is done, or -1 when no row
    // is left.
    void deleteSelection_data()
    {
        QTest::addColumn<QList<Cell>>("cells");
        QTest::addColumn<bool>("deleteImages");
        QTest::addColumn<QStringList>("remaining");
        QTest::addColumn<int>("selectedAfter");

        QTest::newRow("two cells of one row delete it once")
            << QList<Cell>{{1, 0}, {1, 2}} << true << QStringList{"row0", "row2", "row3", "row4"} << 1;
        // Rows 1 and 3 go, chosen out of order and with row 3 named twice. Row 1 is the lowest,
        // and after the reload it holds "row2".
        QTest::newRow("scattered rows, the lowest row number is reselected")
            << QList<Cell>{{3, 1}, {1, 3}, {3, 0}} << true << QStringList{"row0", "row2", "row4"} << 1;
        // The lowest deleted row is 3, but three rows remain, so the selection falls back to row
        // 2.
        QTest::newRow("last rows select the new last row")
            << QList<Cell>{{3, 0}, {4, 1}} << true << QStringList{"row0", "row1", "row2"} << 2;
        QTest::newRow("image files stay when the box is unticked")
            << QList<Cell>{{0, 0}, {2, 0}} << false << QStringList{"row1", "row3", "row4"} << 0;
        QTest::newRow("every row") << QList<Cell>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}} << true << QStringList{}
                                   << -1;
    }

    void deleteSelection()
    {
        QFETCH(QList<Cell>, cells);
        QFETCH(bool, deleteImages);
        QFETCH(QStringList, remaining);
        QFETCH(int, selectedAfter);

        const QStringList images = seedFiveRows();
        YoloLogDialog dialog(nullptr, db);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTableView *view = table(dialog);
        QSqlQueryModel *m = model(dialog);
        QCOMPARE(m->rowCount(), 5);

        dialog.findChild<QCheckBox *>("deleteImageCheckBox")->setChecked(deleteImages);
        view->selectionModel()->clearSelection();
        // Select without Clear adds to what is selected, so the cells pile up as they would under
        // Ctrl-clicks.
        for (const Cell &cell : cells)
            view->selectionModel()->select(m->index(cell.row, cell.column), QItemSelectionModel::Select);
        auto *deleteButton = dialog.findChild<QPushButton *>("deleteButton");
        QTest::mouseClick(deleteButton, Qt::LeftButton);

        QStringList shown;
        for (int row = 0; row < m->rowCount(); ++row)
            shown << m->index(row, 1).data().toString();
        QCOMPARE(shown, remaining);
        QCOMPARE(yologtest::rowCount(db), remaining.size());

        // The images stay while the deletion can be undone, and go once it is final.
        for (int i = 0; i < 5; ++i)
            QVERIFY(QFile::exists(images[i]));
        auto *pending = dialog.findChild<velmora::PendingDeletion *>();
        QVERIFY(pending);
        // Makes the deletion final at once, so the test need not wait for the time in which it can
        // be undone.
        pending->finish();
        for (int i = 0; i < 5; ++i) {
            const bool kept = remaining.contains(QString("row%1").arg(i));
            // With the box unticked every file must still be there; with it ticked, just the files
            // of the remaining rows.
            QCOMPARE(QFile::exists(images[i]), kept || !deleteImages);
        }

        auto *label = dialog.findChild<QLabel *>("imageLabel");
        if (selectedAfter < 0) {
            QVERIFY(label->pixmap().isNull());
            QCOMPARE(label->text(), QString());
            QVERIFY(!deleteButton->isEnabled());
            return;
        }
        QVERIFY(deleteButton->isEnabled());
        // selectedRows() counts a row only when all its columns are selected. With the index count
        // checked below, this means one whole row and no stray cells.
        const QModelIndexList rows = view->selectionModel()->selectedRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().row(), selectedAfter);
        QCOMPARE(view->selectionModel()->selectedIndexes().size(), m->columnCount());
        QCOMPARE(view->selectionModel()->currentIndex(), m->index(selectedAfter, 0));
        QVERIFY(!label->pixmap().isNull());
    }

    void deleteButtonComesBackAfterRefill()
    {
        const QDateTime hourAgo = QDateTime::currentDateTime().addSecs(-3600);
        insertDetection(db, "car", hourAgo, QString());
        YoloLogDialog dialog(nullptr, db);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        table(dialog)->selectRow(0);
        auto *deleteButton = dialog.findChild<QPushButton *>("deleteButton");
        QTest::mouseClick(deleteButton, Qt::LeftButton);
        // The only row is gone, so there is nothing left to delete.
        QVERIFY(!deleteButton->isEnabled());

        insertDetection(db, "dog", hourAgo, QString());
        QTest::mouseClick(dialog.findChild<QPushButton *>("refreshButton"), Qt::LeftButton);
        QCOMPARE(model(dialog)->rowCount(), 1);
        QVERIFY(!deleteButton->isEnabled()); // nothing selected yet
        table(dialog)->selectRow(0);
        QVERIFY(deleteButton->isEnabled());
    }

    void failedDeleteStops()
    {
        const QStringList images = seedFiveRows();
        QSqlQuery query(db);
        // The trigger makes SQLite refuse one row of the three selected below. It is the middle
        // one, so a row before it and a row after it both show whether the deletion went through
        // in part.
        QVERIFY(query.exec("CREATE TRIGGER keep_row2 BEFORE DELETE ON yolodets WHEN old.object_names = 'row2' "
                           "BEGIN SELECT RAISE(ABORT, 'row2 is kept'); END"));

        YoloLogDialog dialog(nullptr, db);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTableView *view = table(dialog);
        QSqlQueryModel *m = model(dialog);
        for (int row = 1; row <= 3; ++row)
            view->selectionModel()->select(m->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

        QString title, text;
        // Set before the click, which blocks as long as the error box is open.
        closeNextMessageBox(&title, &text);
        QTest::mouseClick(dialog.findChild<QPushButton *>("deleteButton"), Qt::LeftButton);

        QCOMPARE(title, QString("Delete Failed"));
        QVERIFY2(text.contains("row2 is kept"), qPrintable(text));
        // The rows go together or not at all: row2 failing keeps row1 and row3 too.
        QCOMPARE(yologtest::rowCount(db), 5);
        QVERIFY(QFile::exists(images[1]));
        QVERIFY(QFile::exists(images[2]));
        QVERIFY(QFile::exists(images[3]));
        // The table was not reloaded.
        QCOMPARE(m->rowCount(), 5);

        // The trigger lives in the shared store, where "row2" still exists; left in place it would
        // abort the DELETE that init() runs before a following test.
        QVERIFY(query.exec("DROP TRIGGER keep_row2"));
    }
};

int main(int argc, char **argv)
{
    // Comes before the application and before any local time is read; initTestCase() stops the run
    // if the local and the UTC date still agree.
    yologtest::pinZoneAwayFromUtcDate();
    QApplication app(argc, argv);
    TestYoloLogDialog test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_yologdialog.moc"
