// The face log dialog against a real faces.db: the face tree, renames, deletions, the
// visit table with its filter, and the expression chart, driven through its widgets.

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPieSeries>
#include <QPieSlice>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSqlDriver>
#include <QTabWidget>
#include <QTableView>
#include <QTimeZone>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

#include <memory>

#include <sqlite3.h>

#include "faces/dialog/databasemanagerdialog.h"
#include "faces/pendingdeletion.h"
#include "faces/visitlog.h"
#include "facelogfixture.h"
#include "testenv.h"

using namespace facelog;

namespace {

// Counts the visit filters SQLite actually runs on the default connection.
struct StatementCounter
{
    // Matching statements seen during the life of this object.
    int filters = 0;
    // Borrowed from Qt's connection and not closed here. It stays null when the driver offers no
    // sqlite3 handle, which lets a test tell "no filter ran" from "nothing was traced".
    sqlite3 *handle = nullptr;

    // Static because SQLite takes a plain function pointer; the counter itself travels in the
    // context argument. For a statement trace the last argument points to the SQL text.
    static int onStatement(unsigned, void *context, void *, void *sql)
    {
        const QByteArray text(static_cast<const char *>(sql));
        // Both pieces must be present: the join marks a read of visits with their names, BETWEEN
        // marks the date range. If the wording of the dialog's query changes, these texts have to
        // change with it.
        if (text.contains("FROM logs LEFT JOIN faces") && text.contains("BETWEEN"))
            ++static_cast<StatementCounter *>(context)->filters;
        return 0;
    }
    StatementCounter()
    {
        const QVariant v = QSqlDatabase::database().driver()->handle();
        // The driver wraps its handle in a QVariant, and the type name is checked before the cast
        // so that another driver's handle is not read as SQLite's. constData points at the stored
        // pointer, hence the one dereference.
        if (v.isValid() && qstrcmp(v.typeName(), "sqlite3*") == 0)
            handle = *static_cast<sqlite3 *const *>(v.constData());
        // A connection holds one trace callback, so a second counter on it replaces the first. Two
        // counters must therefore not overlap.
        if (handle)
            sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &StatementCounter::onStatement, this);
    }
    // SQLite keeps a pointer to this object as the callback's context, so tracing is switched off
    // before the object goes away.
    ~StatementCounter()
    {
        if (handle)
            sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    }
};

} // namespace

// Tests seed the store first and build the dialog second, because they expect the tree and the
// tables to be filled from the database on opening. They then act through widgets found by object
// name and compare three things: the item models, the signals, and the rows read back from the
// database. The static helpers look the widgets and models up again on each call, so no test has
// to keep pointers across a reload.
class TestFaceLogDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void formMatchesLayout_data();
    void formMatchesLayout();
    void faceTreeGroupsByName();
    void previewShowsImageOrNotFound();
    void groupRenameRenamesEveryFace();
    void faceRenameKeepsTheRenamedFace_data();
    void faceRenameKeepsTheRenamedFace();
    void enrolmentWhileTypingKeepsTheTyping();
    void typedNamesAreStoredAsTyped_data();
    void typedNamesAreStoredAsTyped();
    void deleteFace_data();
    void deleteFace();
    void failedDeleteKeepsImageAndFace();
    void deleteWithGroupSelectedIsRefused();
    void visitTableHeadersAndLowerBound();
    void firstSeenIsLocalAndReadable_data();
    void firstSeenIsLocalAndReadable();
    void returnRunsFilter_data();
    void returnRunsFilter();
    void previewGoesWithItsFaceOrVisit_data();
    void previewGoesWithItsFaceOrVisit();
    void nameFilter_data();
    void nameFilter();
    void resetRunsExactlyOneFilter();
    void visitSelectionSelectsFaceAndDrawsChart();
    void zeroCountsGiveEmptyPie();
    void deleteSelectedVisit();
    void summaryFollowsTheVisitTable();
    void summarySortsByEachColumn_data();
    void summarySortsByEachColumn();
    void lookAtInitialSize();

private:
    template <typename T>
    static T *child(DatabaseManagerDialog &dialog, const char *name)
    {
        // Name and type must both match, and the search goes through nested children, so it
        // reaches widgets inside splitters and tab pages.
        return dialog.findChild<T *>(QLatin1String(name));
    }
    static QStandardItemModel *faces(DatabaseManagerDialog &dialog)
    {
        return qobject_cast<QStandardItemModel *>(child<QTreeView>(dialog, "facesView")->model());
    }
    static QStandardItemModel *visits(DatabaseManagerDialog &dialog)
    {
        return qobject_cast<QStandardItemModel *>(child<QTableView>(dialog, "logsView")->model());
    }
    static QList<int> visitIds(DatabaseManagerDialog &dialog)
    {
        // The ids keep the table's row order, so comparing them checks the sorting as well as the
        // content.
        QList<int> ids;
        const QStandardItemModel *model = visits(dialog);
        for (int r = 0; r < model->rowCount(); ++r)
            ids << model->item(r, 0)->text().toInt();
        return ids;
    }
    static QStandardItemModel *summary(DatabaseManagerDialog &dialog)
    {
        return qobject_cast<QStandardItemModel *>(child<QTableView>(dialog, "summaryView")->model());
    }
    static QStringList summaryColumn(DatabaseManagerDialog &dialog, int column)
    {
        // Left in row order, because the sorting tests compare exactly that.
        QStringList texts;
        for (int r = 0; r < summary(dialog)->rowCount(); ++r)
            texts << summary(dialog)->item(r, column)->text();
        return texts;
    }
    static void showSummaryTab(DatabaseManagerDialog &dialog)
    {
        auto *tabs = child<QTabWidget>(dialog, "logTabs");
        // The page is chosen by its widget, so this does not depend on the order of the tabs; the
        // title check then confirms which page came up.
        tabs->setCurrentWidget(child<QWidget>(dialog, "summaryTab"));
        QCOMPARE(tabs->tabText(tabs->currentIndex()), QStringLiteral("Summary"));
    }
    static void showAndWait(DatabaseManagerDialog &dialog)
    {
        dialog.show();
        // Activation is asked for because some tests send keys and need the focus. Waiting for
        // exposure matters to those that take cell rectangles or widths, which are only meaningful
        // after layout.
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    }

    // Made once and shared by the whole run, so pictures left by one test are still there in the
    // next. Tests use file names of their own for that reason.
    QString imageDir;
    QString dbPath;
};

void TestFaceLogDialog::initTestCase()
{
    velmora::test::resetTestHome();
    imageDir = velmora::test::makeScratchDir(QStringLiteral("faces"));
    dbPath = velmora::test::makeScratchDir(QStringLiteral("db")) + QStringLiteral("/faces.db");
}

void TestFaceLogDialog::init()
{
    // Runs before each test function and each of its data rows. The expected row counts hold only
    // if no faces or visits are left over from the row before.
    QVERIFY(openDefaultDatabase(dbPath));
}

void TestFaceLogDialog::cleanupTestCase()
{
    QSqlDatabase::database().close();
}

void TestFaceLogDialog::formMatchesLayout_data()
{
    QTest::addColumn<QString>("objectName");
    QTest::addColumn<QString>("className");
    // Compared for labels, buttons and group boxes only; for the fields and views it is left empty
    // and not looked at.
    QTest::addColumn<QString>("text");
    QTest::newRow("image label, empty while nothing is picked") << "faceImageLabel"
                                                                << "QLabel"
                                                                << "";
    QTest::newRow("faces box") << "groupBox"
                               << "QGroupBox"
                               << "Faces";
    QTest::newRow("logs box") << "groupBox_2"
                              << "QGroupBox"
                              << "Logs";
    QTest::newRow("delete face") << "deleteFaceButton"
                                 << "QPushButton"
                                 << "Delete";
    QTest::newRow("image check box") << "checkBoxDeleteImage"
                                     << "QCheckBox"
                                     << "Also delete face image on file";
    QTest::newRow("from label") << "label_2"
                                << "QLabel"
                                << "From:";
    QTest::newRow("to label") << "label_3"
                              << "QLabel"
                              << "To:";
    // The space at the end belongs to the text and is compared exactly.
    QTest::newRow("name label keeps its space") << "label"
                                                << "QLabel"
                                                << "Name: ";
    QTest::newRow("filter") << "filterLogsButton"
                            << "QPushButton"
                            << "Filter";
    QTest::newRow("reset") << "resetLogsButton"
                           << "QPushButton"
                           << "Reset";
    QTest::newRow("delete log") << "deleteLogButton"
                                << "QPushButton"
                                << "Delete Log";
    QTest::newRow("refresh") << "refreshButton"
                             << "QPushButton"
                             << "Refresh";
    QTest::newRow("name field") << "logFilterEdit"
                                << "QLineEdit"
                                << "";
    QTest::newRow("faces view") << "facesView"
                                << "QTreeView"
                                << "";
    QTest::newRow("logs view") << "logsView"
                               << "QTableView"
                               << "";
    QTest::newRow("chart view") << "chartView"
                                << "QChartView"
                                << "";
    QTest::newRow("from") << "dateTimeEditFrom"
                          << "QDateTimeEdit"
                          << "";
    QTest::newRow("to") << "dateTimeEditTo"
                        << "QDateTimeEdit"
                        << "";
}

void TestFaceLogDialog::formMatchesLayout()
{
    QFETCH(QString, objectName);
    QFETCH(QString, className);
    QFETCH(QString, text);

    DatabaseManagerDialog dialog(nullptr);
    QCOMPARE(dialog.objectName(), QStringLiteral("DatabaseManagerDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Face Logs"));
    // The size is checked before the dialog is shown, so it is the form's own and not one given by
    // the window system.
    QCOMPARE(dialog.size(), QSize(1041, 663));

    // Looked up as a plain QWidget, so a widget of the wrong class fails the class check below
    // instead of seeming to be missing.
    QWidget *widget = dialog.findChild<QWidget *>(objectName);
    QVERIFY2(widget, qPrintable(objectName));
    // inherits takes the class name as a string, which lets one test body serve every class in the
    // table, and it accepts subclasses too.
    QVERIFY(widget->inherits(className.toLatin1().constData()));
    // The check box goes through the button branch, since QCheckBox is a QAbstractButton. Line
    // edits, date fields and views match no branch.
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(label->text(), text);
    else if (auto *button = qobject_cast<QAbstractButton *>(widget))
        QCOMPARE(button->text(), text);
    else if (auto *box = qobject_cast<QGroupBox *>(widget))
        QCOMPARE(box->title(), text);

    QCOMPARE(child<QSplitter>(dialog, "splitter")->orientation(), Qt::Vertical);
    QCOMPARE(child<QSplitter>(dialog, "splitterLogListChart")->orientation(), Qt::Horizontal);
    QVERIFY(child<QCheckBox>(dialog, "checkBoxDeleteImage")->isChecked());
    QCOMPARE(child<QLabel>(dialog, "faceImageLabel")->minimumWidth(), 256);
    QVERIFY(child<QDateTimeEdit>(dialog, "dateTimeEditFrom")->calendarPopup());
    // The range opens at midnight seven days back, which other tests rely on when they place
    // visits just inside or outside it.
    QCOMPARE(child<QDateTimeEdit>(dialog, "dateTimeEditFrom")->dateTime(),
             QDateTime(QDate::currentDate().addDays(-7), QTime(0, 0)));
    QVERIFY(!child<QTableView>(dialog, "logsView")->verticalHeader()->isVisible());
}

void TestFaceLogDialog::faceTreeGroupsByName()
{
    // The visitor is inserted between the two unnamed faces, so the tree has to gather a group
    // from rows that are not neighbours.
    const int a = insertFace("Unnamed", writeFaceImage(imageDir + "/a.jpg", Qt::red));
    // This path is never written to, which gives the tree a face whose image file is missing.
    const int v = insertFace("Visitor", imageDir + "/gone.jpg");
    const int b = insertFace("Unnamed", writeFaceImage(imageDir + "/b.jpg", Qt::blue));

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *view = child<QTreeView>(dialog, "facesView");
    auto *toggle = child<QPushButton>(dialog, "toggleExpandButton");
    QStandardItemModel *model = faces(dialog);

    QCOMPARE(headerLabels(model), QStringList({"ID", "Name", "First Seen", "Representative Image"}));
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(model->item(0, 0)->text(), QStringLiteral("Unnamed"));
    QCOMPARE(model->item(1, 0)->text(), QStringLiteral("Visitor"));
    // Three faces make two top rows: the group "Unnamed" with two children and "Visitor" with one.
    QCOMPARE(model->item(0, 0)->rowCount(), 2);
    QCOMPARE(model->item(0, 0)->child(0, 0)->text().toInt(), a);
    QCOMPARE(model->item(0, 0)->child(1, 0)->text().toInt(), b);
    QCOMPARE(model->item(1, 0)->child(0, 0)->text().toInt(), v);

    // Image cell: the file name with a thumbnail (the path in its tooltip), or "Missing" without one.
    const QStandardItem *present = model->item(0, 0)->child(0, 3);
    QCOMPARE(present->text(), QStringLiteral("a.jpg"));
    QCOMPARE(present->toolTip(), imageDir + "/a.jpg");
    QVERIFY(!present->icon().isNull());
    QVERIFY(!present->isEditable());
    // The 120 by 160 picture is scaled by 0.4 to 48 by 64, so the thumbnail keeps its shape.
    const QSize thumb = present->icon().availableSizes().value(0);
    QCOMPARE(thumb, QSize(48, 64));
    QCOMPARE(model->item(1, 0)->child(0, 3)->text(), QStringLiteral("Missing"));
    QVERIFY(model->item(1, 0)->child(0, 3)->icon().isNull());
    // A group row can be edited because renaming it renames its faces. On a face's own row the
    // name can be edited but the id cannot.
    QVERIFY(model->item(0, 0)->isEditable());
    QVERIFY(!model->item(0, 0)->child(0, 0)->isEditable());
    QVERIFY(model->item(0, 0)->child(0, 1)->isEditable());

    QVERIFY(view->isExpanded(model->index(0, 0)));
    QVERIFY(view->isExpanded(model->index(1, 0)));
    // The button names what the next click will do, so it reads "Collapse All" while the groups
    // are open.
    QCOMPARE(toggle->text(), QStringLiteral("Collapse All"));

    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(!view->isExpanded(model->index(0, 0)));
    QVERIFY(!view->isExpanded(model->index(1, 0)));
    QCOMPARE(toggle->text(), QStringLiteral("Expand All"));

    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(view->isExpanded(model->index(0, 0)));
    QCOMPARE(toggle->text(), QStringLiteral("Collapse All"));
}

void TestFaceLogDialog::previewShowsImageOrNotFound()
{
    const int a = insertFace("Unnamed", writeFaceImage(imageDir + "/p.jpg", Qt::green));
    const int missing = insertFace("Visitor", imageDir + "/nothing-here.jpg");

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *view = child<QTreeView>(dialog, "facesView");
    auto *label = child<QLabel>(dialog, "faceImageLabel");
    QStandardItemModel *model = faces(dialog);

    view->setCurrentIndex(faceIndex(model, a));
    QVERIFY(!label->pixmap().isNull());
    // The shape check below multiplies crosswise instead of dividing. Its slack of 4 covers one
    // pixel of rounding in the width: 256 by 341 gives 1024 against 1023.
    const QSize shown = label->pixmap().size();
    // 120 x 160 scaled into the label keeps its 3:4 shape.
    QVERIFY(qAbs(shown.width() * 4 - shown.height() * 3) <= 4);
    QVERIFY(shown.width() <= label->width() && shown.height() <= label->height());

    // A group has no picture of its own, so the one shown before has to go.
    view->setCurrentIndex(model->index(0, 0)); // the group row
    QVERIFY(label->pixmap().isNull());
    QCOMPARE(label->text(), QStringLiteral("Image not found"));

    // A good picture is shown in between, so the text checked next comes from the missing file and
    // is not left over from the group row.
    view->setCurrentIndex(faceIndex(model, a));
    view->setCurrentIndex(faceIndex(model, missing));
    QCOMPARE(label->text(), QStringLiteral("Image not found"));

    // Called directly with an id, past the tree's selection. The two texts differ: "Image not
    // found" for a face whose file is absent, "No image data" for an id that has no face, as 9999
    // here.
    dialog.displayFaceImage(a);
    QVERIFY(!label->pixmap().isNull());
    dialog.displayFaceImage(9999);
    QCOMPARE(label->text(), QStringLiteral("No image data"));
}

void TestFaceLogDialog::groupRenameRenamesEveryFace()
{
    const int a = insertFace("Unnamed", QString());
    const int v = insertFace("Visitor", QString());
    const int b = insertFace("Unnamed", QString());

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    QSignalSpy renamed(&dialog, &DatabaseManagerDialog::faceNameChanged);
    auto *view = child<QTreeView>(dialog, "facesView");

    // The spy stays on one model object for the whole test, so this relies on a reload resetting
    // the model rather than replacing it.
    QSignalSpy rebuilt(faces(dialog), &QStandardItemModel::modelReset);
    QVERIFY(typeIntoCell(view, faces(dialog)->index(0, 0), QStringLiteral("Staff")));
    // One signal per face of the group, in id order, and none for the visitor, whose stored name
    // must stay as it was.
    QCOMPARE(renamed.count(), 2);
    QCOMPARE(renamed.at(0), QVariantList({a, QStringLiteral("Staff")}));
    QCOMPARE(renamed.at(1), QVariantList({b, QStringLiteral("Staff")}));
    QCOMPARE(storedName(a), QStringLiteral("Staff"));
    QCOMPARE(storedName(b), QStringLiteral("Staff"));
    QCOMPARE(storedName(v), QStringLiteral("Visitor"));

    // The tree is rebuilt from the event loop, after the edit has finished.
    QTRY_COMPARE(rebuilt.count(), 1);
    QCOMPARE(faces(dialog)->item(0, 0)->text(), QStringLiteral("Staff"));
    QCOMPARE(faces(dialog)->rowCount(), 2);
    QCOMPARE(faces(dialog)->item(0, 0)->rowCount(), 2);
    QCOMPARE(faces(dialog)->item(1, 0)->text(), QStringLiteral("Visitor"));

    // Naming the other group the same merges both into one.
    QVERIFY(typeIntoCell(view, faces(dialog)->index(1, 0), QStringLiteral("Staff")));
    // The count of resets goes on from the first rename, hence 2. All three faces now sit under a
    // single "Staff" row.
    QTRY_COMPARE(rebuilt.count(), 2);
    QCOMPARE(faces(dialog)->rowCount(), 1);
    QCOMPARE(faces(dialog)->item(0, 0)->rowCount(), 3);
}

void TestFaceLogDialog::faceRenameKeepsTheRenamedFace_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("renamedRow"); // 0-based position in insertion order
    QTest::addColumn<QString>("newName");
    // Three unnamed faces around a visitor leave others of the same name behind, whichever one is
    // renamed.
    const QStringList four{"Unnamed", "Visitor", "Unnamed", "Unnamed"};
    QTest::newRow("first unnamed, more unnamed after it") << four << 0 << QStringLiteral("Guest");
    QTest::newRow("last unnamed") << four << 3 << QStringLiteral("Guest");
    QTest::newRow("accented name, an unnamed face after it")
        << QStringList{"Unnamed", "Unnamed"} << 0 << QString::fromUtf8("José");
    // The renamed face here is the visitor. The second name, with its spaces and small letters,
    // must come out of the test exactly as it went in.
    QTest::newRow("spaced lower-case unnamed after it")
        << QStringList{"Visitor", " unnamed "} << 0 << QStringLiteral("Guest");
}

// A rename stores the name, keeps the renamed face selected under its new name, and
// opens no editor on any face by itself.
void TestFaceLogDialog::faceRenameKeepsTheRenamedFace()
{
    QFETCH(QStringList, names);
    QFETCH(int, renamedRow);
    QFETCH(QString, newName);
    // Runs parallel to names, so renamedRow picks the same face in both lists.
    QList<int> ids;
    for (const QString &name : names)
        ids << insertFace(name, QString());

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    QSignalSpy renamed(&dialog, &DatabaseManagerDialog::faceNameChanged);
    auto *view = child<QTreeView>(dialog, "facesView");

    const int renamedId = ids.at(renamedRow);
    // Column 1 of a face's row is its name, the editable cell.
    QVERIFY(typeIntoCell(view, faceIndex(faces(dialog), renamedId, 1), newName));
    QCOMPARE(renamed.count(), 1);
    QCOMPARE(renamed.at(0), QVariantList({renamedId, newName}));
    // The name is in the database as soon as the edit ends; only the rebuilding of the tree comes
    // later.
    QCOMPARE(storedName(renamedId), newName);

    // Wait for the deferred reload: the renamed face sits in its own group then.
    QTRY_VERIFY(faces(dialog)->findItems(newName).size() == 1);
    // Several passes let queued work run, so an editor that was about to be opened by the reload
    // would be open by now.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QVERIFY(!openCellEditor(view));
    // The current cell may lie in any column, so the id is read from column 0 of the same row.
    const QModelIndex current = view->currentIndex();
    QCOMPARE(current.sibling(current.row(), 0).data().toInt(), renamedId);
    QVERIFY(view->selectionModel()->isRowSelected(current.row(), current.parent()));
    // Typing on goes nowhere: no other face's name changes.
    QTest::keyClicks(view, QStringLiteral("xyz"));
    QCoreApplication::processEvents();
    QVERIFY(!openCellEditor(view));
    // Goes through every face, so a keystroke that renamed a neighbour would be caught as well as
    // a lost rename.
    for (int i = 0; i < ids.size(); ++i)
        QCOMPARE(storedName(ids.at(i)), i == renamedRow ? newName : names.at(i));
}

// A face enrolled while a name is being typed (the window reloads the tree) neither
// closes the editor nor loses the text; the new face shows once the name is in.
void TestFaceLogDialog::enrolmentWhileTypingKeepsTheTyping()
{
    const int a = insertFace("Unnamed", QString());
    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *view = child<QTreeView>(dialog, "facesView");
    const QModelIndex cell = faceIndex(faces(dialog), a, 1);
    view->setCurrentIndex(cell);
    view->edit(cell);
    QLineEdit *editor = openCellEditor(view);
    QVERIFY(editor);
    // With the old name selected, the insert replaces it instead of adding to it.
    editor->selectAll();
    editor->insert(QStringLiteral("Gue"));

    // The new face goes into the database first and the reload is asked for second, as when a face
    // is enrolled while the user types.
    const int b = insertFace("Unnamed", QString());
    dialog.loadFaces();
    QCoreApplication::processEvents();
    // Comparing the pointer shows that it is the same editor, not a new one opened with the same
    // text.
    QCOMPARE(openCellEditor(view), editor);
    QCOMPARE(editor->text(), QStringLiteral("Gue"));

    // The text is inserted at the cursor, after "Gue", which makes "Guest". It would be lost had
    // the reload reset the field.
    editor->insert(QStringLiteral("st"));
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();
    QCOMPARE(storedName(a), QStringLiteral("Guest"));
    // The reload was held back by the open editor, so the second face turns up some time after
    // Return; the check waits for it.
    QTRY_VERIFY(faceIndex(faces(dialog), b, 1).isValid());
    QCOMPARE(faceIndex(faces(dialog), a, 1).data().toString(), QStringLiteral("Guest"));
}

void TestFaceLogDialog::typedNamesAreStoredAsTyped_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("sql text") << QStringLiteral("'); DROP TABLE faces; --");
    // The percent sign and the underscore are wildcards in SQL's LIKE, but they also match
    // themselves, so filtering by this name still finds its own visit.
    QTest::newRow("quotes and percent") << QStringLiteral("O'Brien \"50%\" _x_");
    QTest::newRow("long unicode")
        << QString::fromUtf8("Zoë Łukasiewicz-Ñúñez 山田太郎 Δημήτρης 🙂").repeated(8);
}

void TestFaceLogDialog::typedNamesAreStoredAsTyped()
{
    QFETCH(QString, name);
    const int a = insertFace("Unnamed", QString());
    // A second face with the old name shows that the update touches one row and not its namesakes.
    const int b = insertFace("Unnamed", QString());
    insertVisit(a, QDateTime::currentDateTime().addSecs(-60), QVariant());

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    QSignalSpy renamed(&dialog, &DatabaseManagerDialog::faceNameChanged);
    auto *view = child<QTreeView>(dialog, "facesView");

    QVERIFY(typeIntoCell(view, faceIndex(faces(dialog), a, 1), name));
    QCOMPARE(renamed.count(), 1);
    QCOMPARE(renamed.at(0).at(1).toString(), name);
    QCOMPARE(storedName(a), name);
    QCOMPARE(storedName(b), QStringLiteral("Unnamed"));
    // Both faces are still there, so the SQL text was stored as a name and not run.
    QCOMPARE(count("faces"), 2);

    QTRY_COMPARE(faces(dialog)->findItems(name).size(), 1);
    QCOMPARE(faceIndex(faces(dialog), a, 1).data().toString(), name);
    // The visit table shows the name too, and filtering by it finds that visit only.
    auto *nameField = child<QLineEdit>(dialog, "logFilterEdit");
    nameField->setText(name);
    QTest::mouseClick(child<QPushButton>(dialog, "filterLogsButton"), Qt::LeftButton);
    QCOMPARE(visits(dialog)->rowCount(), 1);
    QCOMPARE(visits(dialog)->item(0, 2)->text(), name);
    QCOMPARE(count("faces"), 2);
}

void TestFaceLogDialog::deleteFace_data()
{
    QTest::addColumn<bool>("alsoDeleteImage");
    QTest::newRow("with image file") << true;
    QTest::newRow("keeping image file") << false;
}

void TestFaceLogDialog::deleteFace()
{
    QFETCH(bool, alsoDeleteImage);
    const QString image = writeFaceImage(imageDir + "/del.jpg", Qt::magenta);
    const int keep = insertFace("Visitor", writeFaceImage(imageDir + "/keep.jpg", Qt::cyan));
    const int gone = insertFace("Unnamed", image);
    const QDateTime now = QDateTime::currentDateTime();
    const int keptVisit = insertVisit(keep, now.addSecs(-300), timeText(now.addSecs(-200)));
    insertVisit(gone, now.addSecs(-100), timeText(now.addSecs(-50)), {1, 0, 0, 0, 0, 0, 0});
    // The face has one closed and one open visit, and both must go with it.
    insertVisit(gone, now.addSecs(-30), QVariant());

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    QSignalSpy deleted(&dialog, &DatabaseManagerDialog::faceDeleted);
    QCOMPARE(visits(dialog)->rowCount(), 3);

    auto *checkBox = child<QCheckBox>(dialog, "checkBoxDeleteImage");
    // The box starts checked, so one click clears it. The click lands near the left edge, on the
    // indicator, because a check box can be wider than the part that reacts to the mouse.
    if (!alsoDeleteImage)
        QTest::mouseClick(checkBox, Qt::LeftButton, {}, QPoint(4, checkBox->height() / 2));
    QCOMPARE(checkBox->isChecked(), alsoDeleteImage);

    // Column 2 is used on purpose: the face counts as selected from any cell of its row.
    child<QTreeView>(dialog, "facesView")->setCurrentIndex(faceIndex(faces(dialog), gone, 2));
    QTest::mouseClick(child<QPushButton>(dialog, "deleteFaceButton"), Qt::LeftButton);

    QCOMPARE(deleted.count(), 1);
    QCOMPARE(deleted.at(0).at(0).toInt(), gone);
    // The face, its embeddings and its visits are gone from the database at once, even though the
    // deletion can still be undone.
    QCOMPARE(count("faces", QStringLiteral("id = %1").arg(gone)), 0);
    QCOMPARE(count("embeddings", QStringLiteral("face_id = %1").arg(gone)), 0);
    QCOMPARE(count("logs", QStringLiteral("face_id = %1").arg(gone)), 0);
    // The image stays while the deletion can be undone, and goes once it is final.
    QVERIFY(QFileInfo::exists(image));
    QCOMPARE(faces(dialog)->rowCount(), 1);
    QCOMPARE(visitIds(dialog), QList<int>({keptVisit}));
    // The pending deletion is a child object of the dialog, which is how the test gets at it
    // without waiting for it to run out.
    auto *pending = dialog.findChild<velmora::PendingDeletion *>();
    QVERIFY(pending);
    pending->finish();
    // After the deletion is final the file remains exactly when the box was cleared. The kept
    // face's picture is checked as well, since it lies in the same folder.
    QCOMPARE(QFileInfo::exists(image), !alsoDeleteImage);
    QVERIFY(QFileInfo::exists(imageDir + "/keep.jpg"));
}

void TestFaceLogDialog::failedDeleteKeepsImageAndFace()
{
    const QString image = writeFaceImage(imageDir + "/locked.jpg", Qt::yellow);
    const int id = insertFace("Unnamed", image);
    // The trigger makes SQLite itself refuse the deletion, so the dialog meets a real database
    // error. It stays in this database, so later tests depend on init giving them one without it.
    QSqlQuery guard(QSqlDatabase::database());
    QVERIFY(guard.exec(QStringLiteral(
        "CREATE TRIGGER keep_faces BEFORE DELETE ON faces BEGIN SELECT RAISE(ABORT, 'faces are locked'); END")));

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    QSignalSpy deleted(&dialog, &DatabaseManagerDialog::faceDeleted);
    child<QTreeView>(dialog, "facesView")->setCurrentIndex(faceIndex(faces(dialog), id));
    // The expected warning must arrive, or the test fails; this also keeps it out of the log. It
    // has to be announced before the click.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to delete face: .*faces are locked"));
    QTest::mouseClick(child<QPushButton>(dialog, "deleteFaceButton"), Qt::LeftButton);

    // Nothing may change after a failed deletion: no signal, the face still stored and shown, and
    // the picture still on disk even though its box is checked.
    QCOMPARE(deleted.count(), 0);
    QCOMPARE(count("faces"), 1);
    QVERIFY(QFileInfo::exists(image));
    QCOMPARE(faces(dialog)->rowCount(), 1);
}

void TestFaceLogDialog::deleteWithGroupSelectedIsRefused()
{
    insertFace("Unnamed", QString());
    insertFace("Unnamed", QString());

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    QSignalSpy deleted(&dialog, &DatabaseManagerDialog::faceDeleted);
    child<QTreeView>(dialog, "facesView")->setCurrentIndex(faces(dialog)->index(0, 0));

    QString title, text;
    QWidget *boxParent = nullptr;
    // The click below does not return while the message box is open, since the box runs its own
    // event loop. The timer keeps firing in that loop, reads the box and closes it.
    QTimer closer;
    closer.setInterval(20);
    connect(&closer, &QTimer::timeout, this, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            title = box->windowTitle();
            text = box->text();
            boxParent = box->parentWidget();
            // Pressing OK ends the box's loop and lets the click return. The texts are copied
            // before that, while the box still exists.
            box->button(QMessageBox::Ok)->click();
        }
    });
    closer.start();
    QTest::mouseClick(child<QPushButton>(dialog, "deleteFaceButton"), Qt::LeftButton);
    closer.stop();

    // The strings start empty, so this also fails when no message box came up.
    QCOMPARE(title, QStringLiteral("Invalid Selection"));
    QCOMPARE(text, QStringLiteral("Please select a specific face, not a group name."));
    // The box must belong to the dialog, which ties its modality and place to that window.
    QCOMPARE(boxParent, &dialog);
    QCOMPARE(deleted.count(), 0);
    QCOMPARE(count("faces"), 2);
}

void TestFaceLogDialog::visitTableHeadersAndLowerBound()
{
    const int id = insertFace("Visitor", QString());
    const QDateTime now = QDateTime::currentDateTime();
    // The same moment as the default "From", which puts the next visits one second before the
    // bound and exactly on it.
    const QDateTime weekStart(QDate::currentDate().addDays(-7), QTime(0, 0));
    insertVisit(id, weekStart.addSecs(-1), timeText(weekStart.addSecs(60))); // before the range
    // A visit on the bound itself counts as inside. Its seven different numbers show whether each
    // expression lands in its own column.
    const int first = insertVisit(id, weekStart, timeText(weekStart.addSecs(90)), {1, 2, 3, 4, 5, 6, 7});
    const int open = insertVisit(id, now.addSecs(-5), QVariant());
    const int later = insertVisit(id, now.addSecs(3600), QVariant()); // after "To"

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    // The same labels before and after a filter.
    const QStringList filtered{"ID",      "Face ID", "Name",    "Entrance", "Exit",      "Angry", "Disgust",
                               "Fearful", "Happy",   "Neutral", "Sad",      "Surprised", "Camera"};
    QCOMPARE(headerLabels(visits(dialog)), filtered);
    // The range the fields show ("To" is the present), newest first.
    QCOMPARE(visitIds(dialog), QList<int>({open, first}));
    QCOMPARE(visits(dialog)->item(0, 4)->text(), QString()); // open visit: no exit yet
    QCOMPARE(visits(dialog)->item(0, 5)->text(), QStringLiteral("0"));
    QCOMPARE(visits(dialog)->item(1, 2)->text(), QStringLiteral("Visitor"));
    // The expressions fill columns 5 to 11, so the seventh count, 7, is found at 11.
    QCOMPARE(visits(dialog)->item(1, 11)->text(), QStringLiteral("7"));
    QVERIFY(!visits(dialog)->item(0, 0)->isEditable());
    // Read-only and otherwise as any cell, as the view asks the model for it.
    QCOMPARE(visits(dialog)->flags(visits(dialog)->index(0, 11)),
             Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled);
    // Items can be copied by the model through clone, so the copy has to be read-only too and not
    // fall back to an editable default.
    const std::unique_ptr<QStandardItem> copy(visits(dialog)->item(1, 2)->clone());
    QCOMPARE(copy->text(), QStringLiteral("Visitor"));
    QVERIFY(!copy->isEditable());

    // The fields are unchanged, so an explicit filter must give the same rows and headers as
    // opening did.
    QTest::mouseClick(child<QPushButton>(dialog, "filterLogsButton"), Qt::LeftButton);
    QCOMPARE(headerLabels(visits(dialog)), filtered);
    QCOMPARE(visitIds(dialog), QList<int>({open, first}));

    // Refresh keeps the range and the headers.
    QTest::mouseClick(child<QPushButton>(dialog, "refreshButton"), Qt::LeftButton);
    QCOMPARE(visitIds(dialog), QList<int>({open, first}));
    QCOMPARE(headerLabels(visits(dialog)), filtered);
}

// first_seen is SQLite's UTC text; visit times are local. The tree shows first_seen in
// the visits' local form, fully, at the dialog's opening size.
void TestFaceLogDialog::firstSeenIsLocalAndReadable_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    // Twelve hours from UTC this reads 21:30:47, on the same day or the day before depending on
    // the direction, so the text shown cannot be mistaken for the stored one.
    const QDateTime utc(QDate(2026, 12, 21), QTime(9, 30, 47), QTimeZone::utc());
    QTest::newRow("UTC text shown in local time")
        << utc.toString("yyyy-MM-dd HH:mm:ss") << utc.toLocalTime().toString("yyyy-MM-dd HH:mm:ss");
    QTest::newRow("text that is no time is shown as stored") << "yesterday"
                                                             << "yesterday";
}

void TestFaceLogDialog::firstSeenIsLocalAndReadable()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    // The zone is pinned twelve hours off UTC: local and UTC texts differ.
    QVERIFY(QDateTime::currentDateTime().offsetFromUtc() != 0);
    const int id = insertFace("Unnamed", writeFaceImage(imageDir + "/seen.jpg", Qt::red));
    QSqlQuery update(QSqlDatabase::database());
    // Sets the stored text directly, so the test knows exactly what the dialog has to convert.
    update.prepare(QStringLiteral("UPDATE faces SET first_seen = ? WHERE id = ?"));
    update.addBindValue(stored);
    update.addBindValue(id);
    QVERIFY(update.exec());

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    // The width checks below mean something only at the opening size, so that size is confirmed
    // first.
    QCOMPARE(dialog.size(), QSize(1041, 663));
    auto *view = child<QTreeView>(dialog, "facesView");
    const QModelIndex cell = faceIndex(faces(dialog), id, 2);
    QCOMPARE(cell.data().toString(), shown);
    QCOMPARE(count("faces", QStringLiteral("first_seen = '%1'").arg(stored)), 1); // stored text unchanged

    // The whole text fits its column, and the column lies inside the visible view.
    const int textWidth = view->fontMetrics().horizontalAdvance(shown);
    // The column may be wider than the bare text, since cells have margins, but never narrower. On
    // failure both widths are printed.
    QVERIFY2(view->columnWidth(2) >= textWidth,
             qPrintable(QStringLiteral("column %1 px, text %2 px").arg(view->columnWidth(2)).arg(textWidth)));
    // A wide enough column could still be scrolled out or cut off at the right, so its place in
    // the viewport is checked too.
    const QRect rect = view->visualRect(cell);
    QVERIFY(rect.left() >= 0 && rect.right() <= view->viewport()->width());
}

// Return in a date or the name field runs the filter once and presses no other button.
void TestFaceLogDialog::returnRunsFilter_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("focusAfter");
    QTest::newRow("From field") << "dateTimeEditFrom"
                                << "dateTimeEditFrom";
    QTest::newRow("To field") << "dateTimeEditTo"
                              << "dateTimeEditTo";
    // From a date field the focus stays where it is; from the name field it moves on to the Filter
    // button.
    QTest::newRow("name field, focus to Filter") << "logFilterEdit"
                                                 << "filterLogsButton";
}

void TestFaceLogDialog::returnRunsFilter()
{
    QFETCH(QString, field);
    QFETCH(QString, focusAfter);
    const int alice = insertFace("Alice", QString());
    const int bob = insertFace("Bob", QString());
    const QDateTime now = QDateTime::currentDateTime();
    const int aliceVisit = insertVisit(alice, now.addSecs(-50), QVariant());
    insertVisit(bob, now.addSecs(-40), QVariant());
    // An hour ahead of now, so this visit of Alice's matches the name but must be dropped by the
    // range.
    const int lateVisit = insertVisit(alice, now.addSecs(3600), QVariant()); // after "To"

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    // Keyboard focus is only given to a widget in the active window, and exposure alone does not
    // promise that.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto *nameField = child<QLineEdit>(dialog, "logFilterEdit");
    auto *toggle = child<QPushButton>(dialog, "toggleExpandButton");
    auto *facesView = child<QTreeView>(dialog, "facesView");
    nameField->setFocus();
    QTest::keyClicks(nameField, QStringLiteral("ali"));
    // Typing alone filters nothing; the table opened on the range the fields show.
    QCOMPARE(visits(dialog)->rowCount(), 2);

    QWidget *target = dialog.findChild<QWidget *>(field);
    // The focus moves before the counter starts, so that anything a focus change sets off is not
    // counted as part of Return.
    target->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), target);
    StatementCounter counter;
    QVERIFY(counter.handle);
    // The key goes to the widget that holds the focus, which was just confirmed to be the field.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);

    // One run exactly. Two would mean that both the field and a default button had answered the
    // same key.
    QCOMPARE(counter.filters, 1);
    QCOMPARE(visitIds(dialog), QList<int>({aliceVisit}));
    QVERIFY(!visitIds(dialog).contains(lateVisit));
    QCOMPARE(headerLabels(visits(dialog)).value(0), QStringLiteral("ID"));
    // "Collapse All" was not pressed.
    QCOMPARE(toggle->text(), QStringLiteral("Collapse All"));
    // The button's text could be right while the tree had changed, so the tree itself is checked
    // as well.
    QVERIFY(facesView->isExpanded(faces(dialog)->index(0, 0)));
    QCOMPARE(QApplication::focusWidget(), dialog.findChild<QWidget *>(focusAfter));
    // Return in a QDialog can also press a default button and close the window, which must not
    // happen here.
    QVERIFY(dialog.isVisible());
}

// The preview shows the selected face's picture; when that face, or the visit whose
// selection showed it, is deleted, the picture goes. Deleting another visit keeps it.
void TestFaceLogDialog::previewGoesWithItsFaceOrVisit_data()
{
    QTest::addColumn<QString>("deleted"); // "face", "its visit", "other visit"
    QTest::addColumn<bool>("previewCleared");
    QTest::newRow("its face deleted") << "face" << true;
    QTest::newRow("its visit deleted") << "its visit" << true;
    QTest::newRow("another visit deleted") << "other visit" << false;
}

void TestFaceLogDialog::previewGoesWithItsFaceOrVisit()
{
    QFETCH(QString, deleted);
    QFETCH(bool, previewCleared);
    const int face = insertFace("Visitor", writeFaceImage(imageDir + "/shown.jpg", Qt::darkGreen));
    const int other = insertFace("Other", writeFaceImage(imageDir + "/other.jpg", Qt::gray));
    const QDateTime now = QDateTime::currentDateTime();
    const int otherVisit = insertVisit(other, now.addSecs(-100), timeText(now.addSecs(-90)));
    // The newer of the two visits, so it stands in row 0 and the other in row 1.
    const int visit = insertVisit(face, now.addSecs(-50), timeText(now.addSecs(-40)), {1, 0, 0, 0, 0, 0, 0});

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *logsView = child<QTableView>(dialog, "logsView");
    auto *facesView = child<QTreeView>(dialog, "facesView");
    auto *label = child<QLabel>(dialog, "faceImageLabel");

    if (deleted == QLatin1String("face")) {
        facesView->setCurrentIndex(faceIndex(faces(dialog), face));
        QVERIFY(!label->pixmap().isNull());
        QTest::mouseClick(child<QPushButton>(dialog, "deleteFaceButton"), Qt::LeftButton);
        QCOMPARE(count("faces", QStringLiteral("id = %1").arg(face)), 0);
    } else {
        // Selecting the visit selects and shows its face.
        QCOMPARE(visitIds(dialog), QList<int>({visit, otherVisit}));
        // An item view receives mouse events on its viewport, and visualRect gives coordinates in
        // that viewport. Column 3 is the entrance time.
        QTest::mouseClick(logsView->viewport(), Qt::LeftButton, {},
                          logsView->visualRect(visits(dialog)->index(0, 3)).center());
        QVERIFY(!label->pixmap().isNull());
        // Row 0 is the visit whose selection brought up the picture, row 1 the other face's.
        const int row = deleted == QLatin1String("its visit") ? 0 : 1;
        // Only the current cell counts for Delete Log, so the selection stays on the visit.
        logsView->selectionModel()->setCurrentIndex(visits(dialog)->index(row, 3), QItemSelectionModel::NoUpdate);
        QTest::mouseClick(child<QPushButton>(dialog, "deleteLogButton"), Qt::LeftButton);
        // Two visits were seeded, so one is left whichever row was deleted.
        QCOMPARE(count("logs"), 1);
    }

    QCOMPARE(label->pixmap().isNull(), previewCleared);
    if (previewCleared) {
        // The label goes blank. It must not say that an image was not found, because no face is
        // picked any more.
        QCOMPARE(label->text(), QString());
        QVERIFY(!facesView->selectionModel()->hasSelection());
    }
}

void TestFaceLogDialog::nameFilter_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("expectedNames");
    QTest::newRow("substring, any case") << "LIC" << QStringList{"Alice"};
    QTest::newRow("surrounding spaces are trimmed") << "  bob  " << QStringList{"Bob"};
    // The percent sign stands for the "i" here; a filter that took it literally would find nobody.
    QTest::newRow("percent is a wildcard") << "Al%ce" << QStringList{"Alice"};
    QTest::newRow("underscore is a wildcard") << "B_b" << QStringList{"Bob"};
    QTest::newRow("sql text matches only itself")
        << "'); DROP TABLE faces; --" << QStringList{"'); DROP TABLE faces; --"};
    // An unescaped quote would end the SQL string early, so finding O'Brien shows that the text is
    // passed on whole.
    QTest::newRow("quote") << "O'B" << QStringList{"O'Brien"};
    QTest::newRow("unicode") << QString::fromUtf8("山田") << QStringList{QString::fromUtf8("山田太郎")};
    QTest::newRow("no match") << "zzz" << QStringList{};
}

void TestFaceLogDialog::nameFilter()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, expectedNames);
    const QStringList names{"Alice", "Bob", "'); DROP TABLE faces; --", "O'Brien", QString::fromUtf8("山田太郎")};
    const QDateTime now = QDateTime::currentDateTime();
    // One face with one open visit for each name, a second apart, so the names in the table tell
    // which faces matched.
    for (int i = 0; i < names.size(); ++i)
        insertVisit(insertFace(names.at(i), QString()), now.addSecs(-100 + i), QVariant());

    DatabaseManagerDialog dialog(nullptr);
    // The dialog is never shown in this test; the button filters all the same.
    child<QLineEdit>(dialog, "logFilterEdit")->setText(typed);
    QTest::mouseClick(child<QPushButton>(dialog, "filterLogsButton"), Qt::LeftButton);

    QStringList shown;
    for (int r = 0; r < visits(dialog)->rowCount(); ++r)
        shown << visits(dialog)->item(r, 2)->text();
    QCOMPARE(shown, expectedNames);
    // All the faces are still stored, so the name that looks like SQL acted as text on the way in
    // and in the filter.
    QCOMPARE(count("faces"), names.size());
}

void TestFaceLogDialog::resetRunsExactlyOneFilter()
{
    const int id = insertFace("Alice", QString());
    insertVisit(id, QDateTime::currentDateTime().addSecs(-10), QVariant());

    DatabaseManagerDialog dialog(nullptr);
    auto *from = child<QDateTimeEdit>(dialog, "dateTimeEditFrom");
    auto *to = child<QDateTimeEdit>(dialog, "dateTimeEditTo");
    auto *nameField = child<QLineEdit>(dialog, "logFilterEdit");
    {
        // The inner block ends this counter before the next one is made. Were it to outlive the
        // second, its destructor would switch off the second's tracing.
        StatementCounter counter;
        QVERIFY(counter.handle);
        from->setDateTime(QDateTime(QDate(2020, 1, 1), QTime(8, 0)));
        QCOMPARE(counter.filters, 1); // each date change filters
    }
    // With both ends in January 2020 no visit can match, so the row that Reset brings back has to
    // come from the restored range.
    to->setDateTime(QDateTime(QDate(2020, 1, 2), QTime(8, 0)));
    nameField->setText(QStringLiteral("nobody"));
    QTest::mouseClick(child<QPushButton>(dialog, "filterLogsButton"), Qt::LeftButton);
    QCOMPARE(visits(dialog)->rowCount(), 0);

    // Taken just before the click as the measure for the new "To", which is compared with two
    // seconds of slack.
    const QDateTime before = QDateTime::currentDateTime();
    StatementCounter counter;
    QTest::mouseClick(child<QPushButton>(dialog, "resetLogsButton"), Qt::LeftButton);
    // Reset changes both dates, and each date change filters by itself, so one statement shows
    // that those changes are held back and a single filter runs at the end.
    QCOMPARE(counter.filters, 1);
    QCOMPARE(from->dateTime(), QDateTime(QDate::currentDate().addDays(-7), QTime(0, 0)));
    QVERIFY(qAbs(to->dateTime().secsTo(before)) <= 2);
    QVERIFY(nameField->text().isEmpty());
    QCOMPARE(visits(dialog)->rowCount(), 1);
}

void TestFaceLogDialog::visitSelectionSelectsFaceAndDrawsChart()
{
    const int other = insertFace("Visitor", writeFaceImage(imageDir + "/o.jpg", Qt::gray));
    const int face = insertFace("Unnamed", writeFaceImage(imageDir + "/f.jpg", Qt::darkGreen));
    const QDateTime now = QDateTime::currentDateTime();
    insertVisit(other, now.addSecs(-100), timeText(now.addSecs(-90)), {0, 0, 0, 5, 0, 0, 0});
    // The counts add up to 4, which gives 25, 50 and 25 percent for the first three expressions.
    // The other visit has only happy counts, so a chart drawn from the wrong row would show.
    insertVisit(face, now.addSecs(-50), timeText(now.addSecs(-40)), {1, 2, 1, 0, 0, 0, 0});

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *logsView = child<QTableView>(dialog, "logsView");
    auto *facesView = child<QTreeView>(dialog, "facesView");
    // The other face is selected first, so finding the visit's face selected afterwards is the
    // click's doing.
    facesView->setCurrentIndex(faceIndex(faces(dialog), other));

    // Row 0 is the newest visit: the one with counts 1, 2, 1.
    const QRect cell = logsView->visualRect(visits(dialog)->index(0, 3));
    QTest::mouseClick(logsView->viewport(), Qt::LeftButton, {}, cell.center());

    // As in the rename test, the id is read from column 0 of whatever row is current.
    QCOMPARE(facesView->currentIndex().sibling(facesView->currentIndex().row(), 0).data().toInt(), face);
    // Being current and being selected are separate states in a Qt view, and the whole row has to
    // be selected.
    QVERIFY(facesView->selectionModel()->isRowSelected(facesView->currentIndex().row(),
                                                       facesView->currentIndex().parent()));
    QVERIFY(!child<QLabel>(dialog, "faceImageLabel")->pixmap().isNull());

    QChart *chart = child<QChartView>(dialog, "chartView")->chart();
    QVERIFY(chart);
    QCOMPARE(chart->series().size(), 1);
    auto *pie = qobject_cast<QPieSeries *>(chart->series().first());
    QVERIFY(pie);
    QStringList labels;
    for (QPieSlice *slice : pie->slices()) {
        labels << slice->label();
        QVERIFY(slice->isLabelVisible());
    }
    // The four expressions with a count of zero get no slice, so three labels remain, in column
    // order.
    QCOMPARE(labels, QStringList({"Angry (25.0%)", "Disgust (50.0%)", "Fearful (25.0%)"}));
    QCOMPARE(chart->legend()->alignment(), Qt::AlignRight);
    QCOMPARE(chart->animationOptions(), QChart::AllAnimations);
}

void TestFaceLogDialog::zeroCountsGiveEmptyPie()
{
    const int face = insertFace("Unnamed", QString());
    // No counts are passed, as for a visit that has just begun.
    insertVisit(face, QDateTime::currentDateTime().addSecs(-5), QVariant());

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *logsView = child<QTableView>(dialog, "logsView");
    logsView->setCurrentIndex(visits(dialog)->index(0, 0));
    QChart *chart = child<QChartView>(dialog, "chartView")->chart();
    QCOMPARE(chart->series().size(), 1);
    // A total of zero leaves no share to work out: the chart keeps its one series, without slices.
    QCOMPARE(qobject_cast<QPieSeries *>(chart->series().first())->count(), 0);
}

void TestFaceLogDialog::deleteSelectedVisit()
{
    const int face = insertFace("Visitor", QString());
    const QDateTime now = QDateTime::currentDateTime();
    const int older = insertVisit(face, now.addSecs(-60), QVariant());
    const int newer = insertVisit(face, now.addSecs(-30), QVariant());

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    auto *logsView = child<QTableView>(dialog, "logsView");
    // The newest visit is in row 0, so this picks the one expected to go.
    logsView->setCurrentIndex(visits(dialog)->index(0, 7)); // any cell of the row
    QTest::mouseClick(child<QPushButton>(dialog, "deleteLogButton"), Qt::LeftButton);
    QCOMPARE(count("logs", QStringLiteral("id = %1").arg(newer)), 0);
    QCOMPARE(visitIds(dialog), QList<int>({older}));
    // Deleting a visit, even one of only two, leaves its face alone.
    QCOMPARE(count("faces"), 1);
}

namespace {

// The figures expected for one name, summed over every face that bears it. The zero defaults
// matter, because an entry is created by its first visit and added to from there.
struct ExpectedName
{
    int visits = 0;
    int open = 0;
    qint64 seconds = 0;
    // Kept as text: "yyyy-MM-dd HH:mm:ss" has a fixed width with the largest unit first, so
    // comparing the texts compares the times.
    QString first, last;
    // In the order of the table's columns 5 to 11.
    std::array<int, 7> counts{};
};

} // namespace

// Whatever the visit table shows after a reload, a filter, a new visit or a deletion,
// the summary counts exactly those rows, name by name.
void TestFaceLogDialog::summaryFollowsTheVisitTable()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime today(QDate::currentDate(), QTime(0, 0));
    const int alice = insertFace("Alice", QString());
    const int alice2 = insertFace("Alice", QString()); // a second face of the same name
    // "Malice" contains "alice", so a filter on "ali" finds both names while the summary must
    // still keep them apart.
    const int malice = insertFace("Malice", QString());
    const int bob = insertFace("Bob", QString());
    insertVisit(alice, today.addDays(-6).addSecs(9 * 3600), timeText(today.addDays(-6).addSecs(9 * 3600 + 1800)),
                {0, 0, 0, 4, 1, 0, 0});
    insertVisit(alice2, today.addDays(-1).addSecs(10 * 3600), timeText(today.addDays(-1).addSecs(10 * 3600 + 45)),
                {0, 0, 0, 0, 3, 0, 0});                // happy and neutral tie at 4 over both: Happy
    insertVisit(alice, now.addSecs(-120), QVariant()); // still present
    insertVisit(malice, today.addDays(-3).addSecs(8 * 3600), timeText(today.addDays(-3).addSecs(8 * 3600 + 600)),
                {3, 0, 0, 0, 0, 0, 0});
    // Lasts 3725 seconds, that is 1 hour, 2 minutes and 5 seconds. The id is kept because this
    // visit is deleted later on.
    const int bobOld = insertVisit(bob, today.addDays(-5).addSecs(12 * 3600),
                                   timeText(today.addDays(-5).addSecs(12 * 3600 + 3725)), {0, 0, 0, 0, 0, 2, 0});
    insertVisit(bob, now.addSecs(3600), timeText(now.addSecs(3700)), {0, 1, 0, 0, 0, 0, 0}); // after "To"
    // Same order as the count columns, since a label is picked by the position of the largest
    // count.
    const char *const labels[] = {"Angry", "Disgust", "Fearful", "Happy", "Neutral", "Sad", "Surprised"};

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    showSummaryTab(dialog);

    // The summary worked out here from the visit table's own cells.
    const auto check = [&](const QStringList &names) {
        // A QMap keeps its keys sorted, so keys() can be compared with the alphabetical list a
        // caller passes in.
        QMap<QString, ExpectedName> expected;
        // One moment serves for all open visits, so the time spent reading rows does not change
        // the sums.
        const QDateTime checkedAt = QDateTime::currentDateTime();
        for (int r = 0; r < visits(dialog)->rowCount(); ++r) {
            // Creates the entry with zeros on the name's first row and finds it again later. This
            // is where the two Alices become one.
            ExpectedName &e = expected[visits(dialog)->item(r, 2)->text()];
            const QString entrance = visits(dialog)->item(r, 3)->text();
            const QString exit = visits(dialog)->item(r, 4)->text();
            ++e.visits;
            e.open += exit.isEmpty() ? 1 : 0;
            const QDateTime in = QDateTime::fromString(entrance, "yyyy-MM-dd HH:mm:ss");
            // An open visit counts up to now, a closed one up to its exit: 09:00 to 09:30 adds
            // 1800. A visit that ends before it begins adds nothing instead of taking time away.
            e.seconds += std::max<qint64>(
                0, in.secsTo(exit.isEmpty() ? checkedAt : QDateTime::fromString(exit, "yyyy-MM-dd HH:mm:ss")));
            // An empty text sorts before any time, so without the test the first entrance would
            // stay empty. The maximum below needs no such care.
            e.first = e.first.isEmpty() ? entrance : std::min(e.first, entrance);
            e.last = std::max(e.last, entrance);
            for (int i = 0; i < 7; ++i)
                e.counts[i] += visits(dialog)->item(r, 5 + i)->text().toInt();
        }
        // The summary has its own order, most visits first on opening, so the names are sorted
        // before they are compared.
        QStringList shown = summaryColumn(dialog, 0);
        shown.sort();
        QCOMPARE(shown, names);
        // Checks the visit table's side as well: both views must hold exactly the names the caller
        // expects.
        QCOMPARE(QStringList(expected.keys()), names);
        for (int r = 0; r < summary(dialog)->rowCount(); ++r) {
            const QString name = summary(dialog)->item(r, 0)->text();
            const ExpectedName &e = expected.value(name);
            // The open visits are named only when there are some: "3 (1 open)", but plain "2".
            const QString visitsText = e.open > 0 ? QStringLiteral("%1 (%2 open)").arg(e.visits).arg(e.open)
                                                  : QString::number(e.visits);
            QCOMPARE(summary(dialog)->item(r, 1)->text(), visitsText);
            // The text reads as a duration; the seconds behind it are what it sorts by.
            const qint64 seconds = summary(dialog)->item(r, 2)->data(Qt::UserRole + 1).toLongLong();
            // The text must come from the same seconds that are stored in the cell, or the column
            // would sort by one figure and show another.
            QCOMPARE(summary(dialog)->item(r, 2)->text(), velmora::visitlog::readableDuration(seconds));
            // An open visit counts up to the summary's own "now", a moment before ours.
            QVERIFY2(e.open > 0 ? qAbs(seconds - e.seconds) <= 2 : seconds == e.seconds, qPrintable(name));
            QCOMPARE(summary(dialog)->item(r, 3)->text(), e.first);
            QCOMPARE(summary(dialog)->item(r, 4)->text(), e.last);
            // max_element gives the first of equal values, so a tie goes to the earlier column.
            // Alice has happy 4 and neutral 1 + 3 = 4, and the answer is Happy.
            const auto top = std::max_element(e.counts.begin(), e.counts.end());
            // With no expression counted, the largest value is 0 and the cell has to be empty
            // rather than name the first label.
            QCOMPARE(summary(dialog)->item(r, 5)->text(),
                     *top > 0 ? QString::fromLatin1(labels[top - e.counts.begin()]) : QString());
        }
    };

// A failed QCOMPARE inside the lambda returns only from the lambda, so the macro asks for the
// result and leaves the test itself. It is variadic because the commas in a braced list of names
// would otherwise split it into several arguments.
#define CHECK_SUMMARY(...)                                                                                             \
    do {                                                                                                               \
        check(__VA_ARGS__);                                                                                            \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

    // Opening: the lower bound only, so the visit after "To" counts too.
    CHECK_SUMMARY({"Alice", "Bob", "Malice"});
    // Alice's three visits come from two faces, and one of them is still open.
    QVERIFY(summaryColumn(dialog, 1).contains(QStringLiteral("3 (1 open)")));
    QVERIFY(summaryColumn(dialog, 5).contains(QStringLiteral("Happy"))); // the tie goes to the earlier label

    auto *nameField = child<QLineEdit>(dialog, "logFilterEdit");
    nameField->setText(QStringLiteral("ali"));
    QTest::mouseClick(child<QPushButton>(dialog, "filterLogsButton"), Qt::LeftButton);
    CHECK_SUMMARY({"Alice", "Malice"});

    // Four days back cuts off Alice's visit of six days ago and leaves yesterday's and the open
    // one. Malice's, three days old, stays.
    child<QDateTimeEdit>(dialog, "dateTimeEditFrom")->setDateTime(today.addDays(-4)); // runs the filter
    CHECK_SUMMARY({"Alice", "Malice"});
    // The name filter still applies after the date change, and the name with more visits stands
    // first.
    QCOMPARE(summaryColumn(dialog, 1), QStringList({"2 (1 open)", "1"}));

    nameField->clear();
    QTest::mouseClick(child<QPushButton>(dialog, "filterLogsButton"), Qt::LeftButton);
    CHECK_SUMMARY({"Alice", "Malice"}); // Bob's visits lie before From and after To

    // A new visit reported by the window reloads the table, and the summary with it.
    insertVisit(bob, now.addSecs(-30), QVariant());
    // The visit was written past the dialog, so the table learns of it only through this call.
    dialog.loadLogs();
    CHECK_SUMMARY({"Alice", "Bob", "Malice"});

    // Deleting a visit in the table; Delete Log waits for the table to be in view.
    QVERIFY(!child<QPushButton>(dialog, "deleteLogButton")->isEnabled());
    // The tab at index 0 holds the visit table; the button works only while that tab is showing.
    child<QTabWidget>(dialog, "logTabs")->setCurrentIndex(0);
    QVERIFY(child<QPushButton>(dialog, "deleteLogButton")->isEnabled());
    // The range is widened again, since Bob's old visit lies five days back and must be listed
    // before it can be deleted.
    child<QDateTimeEdit>(dialog, "dateTimeEditFrom")->setDateTime(today.addDays(-7));
    // The ids come in row order, so the position in the list is the row. It is -1 when the visit
    // is not listed, which the next check catches.
    const int bobOldRow = visitIds(dialog).indexOf(bobOld);
    QVERIFY(bobOldRow >= 0);
    child<QTableView>(dialog, "logsView")->setCurrentIndex(visits(dialog)->index(bobOldRow, 0));
    QTest::mouseClick(child<QPushButton>(dialog, "deleteLogButton"), Qt::LeftButton);
    // Bob keeps his place through the open visit added above; only his figures drop.
    CHECK_SUMMARY({"Alice", "Bob", "Malice"});

    // A renamed face moves its visits to its new name.
    const QModelIndex maliceName = faceIndex(faces(dialog), malice, 1);
    QVERIFY(typeIntoCell(child<QTreeView>(dialog, "facesView"), maliceName, QStringLiteral("Bob")));
    // The reload after a rename runs later from the event loop, so the test waits until Malice has
    // merged into Bob and two names are left.
    QTRY_COMPARE(summaryColumn(dialog, 0).size(), 2);
    CHECK_SUMMARY({"Alice", "Bob"});

    // Reset clears the name and range again; the merged names have to come from the stored faces,
    // not from a leftover filter.
    QTest::mouseClick(child<QPushButton>(dialog, "resetLogsButton"), Qt::LeftButton);
    CHECK_SUMMARY({"Alice", "Bob"});
#undef CHECK_SUMMARY
}

// Seeded so that no two names share a figure and sorting the texts would give another
// order than sorting the figures ("11" before "3", "10h" before "1h").
void TestFaceLogDialog::summarySortsByEachColumn_data()
{
    // The columns to click, one after another; a repeated number clicks the same header twice.
    QTest::addColumn<QList<int>>("clicks");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("as opened: most visits first") << QList<int>{} << QStringList{"Al", "bob", "Cleo", "Dana"};
    // The summary opens sorted by visits with the most first, so the first click on that column
    // already turns it round.
    QTest::newRow("visits clicked: fewest first") << QList<int>{1} << QStringList{"Dana", "Cleo", "bob", "Al"};
    // Coming from another column, the same header starts with the most visits again. The direction
    // of a first click therefore depends on which column was sorted before.
    QTest::newRow("visits after another column: most first")
        << QList<int>{0, 1} << QStringList{"Al", "bob", "Cleo", "Dana"};
    // Compared by character code, "bob" would stand after "Dana", since small letters follow
    // capitals.
    QTest::newRow("name: A to Z, case ignored") << QList<int>{0} << QStringList{"Al", "bob", "Cleo", "Dana"};
    QTest::newRow("name twice: Z to A") << QList<int>{0, 0} << QStringList{"Dana", "Cleo", "bob", "Al"};
    // The totals are 10 hours, 1 hour, 30 minutes and 11 minutes, the reverse of the order by
    // visits.
    QTest::newRow("total time: longest first") << QList<int>{2} << QStringList{"Dana", "Cleo", "bob", "Al"};
    QTest::newRow("total time twice: shortest first") << QList<int>{2, 2} << QStringList{"Al", "bob", "Cleo", "Dana"};
    // bob and Dana both start six days back, at 9 and at 10 o'clock, so the hour decides between
    // them.
    QTest::newRow("first visit: earliest first") << QList<int>{3} << QStringList{"bob", "Dana", "Al", "Cleo"};
    QTest::newRow("first visit twice: latest first") << QList<int>{3, 3} << QStringList{"Cleo", "Al", "Dana", "bob"};
    QTest::newRow("last visit: latest first") << QList<int>{4} << QStringList{"bob", "Cleo", "Al", "Dana"};
    QTest::newRow("last visit twice: earliest first") << QList<int>{4, 4} << QStringList{"Dana", "Al", "Cleo", "bob"};
    // The top expressions are Angry for Cleo, Happy for Dana, Neutral for Al and Sad for bob.
    QTest::newRow("top expression: A to Z") << QList<int>{5} << QStringList{"Cleo", "Dana", "Al", "bob"};
    QTest::newRow("top expression twice: Z to A") << QList<int>{5, 5} << QStringList{"bob", "Al", "Dana", "Cleo"};
}

void TestFaceLogDialog::summarySortsByEachColumn()
{
    QFETCH(QList<int>, clicks);
    QFETCH(QStringList, order);
    const QDateTime today(QDate::currentDate(), QTime(0, 0));
    // Days count from today's midnight, so at(-5, 12, 3) is 12:03 five days ago, whatever the hour
    // at which the test runs.
    const auto at = [&](int day, int hour, int minute = 0) {
        return today.addDays(day).addSecs(hour * 3600 + minute * 60);
    };
    const auto visit = [&](int face, const QDateTime &entrance, int seconds, const QVector<int> &counts) {
        insertVisit(face, entrance, timeText(entrance.addSecs(seconds)), counts);
    };
    const int al = insertFace("Al", QString());
    const int bob = insertFace("bob", QString());
    const int cleo = insertFace("Cleo", QString());
    const int dana = insertFace("Dana", QString());
    for (int i = 0; i < 11; ++i) // 11 visits, 11 minutes, first day -5 12:00, last day -4 13:04
        visit(al, i < 6 ? at(-5, 12, i) : at(-4, 13, i - 6), 60, {0, 0, 0, 0, 2, 0, 0});
    for (int day : {-6, -3, -1}) // 3 visits, 30 minutes
        visit(bob, at(day, 9), 600, {0, 0, 0, 0, 0, 4, 0});
    for (int day : {-4, -2}) // 2 visits, one hour
        visit(cleo, at(day, 8), 1800, {1, 0, 0, 0, 0, 0, 0});
    // A single visit of 36000 seconds outweighs everyone else's total, so sorting by time cannot
    // agree with sorting by visits by chance.
    visit(dana, at(-6, 10), 36000, {0, 0, 0, 5, 0, 0, 0}); // 1 visit, ten hours

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    showSummaryTab(dialog);
    // Checks the seeded figures before any click, so a wrong order later on points to the sorting
    // and not to the sums.
    QCOMPARE(summaryColumn(dialog, 1), QStringList({"11", "3", "2", "1"}));
    QCOMPARE(summaryColumn(dialog, 2), QStringList({"11 min", "30 min", "1 h", "10 h"}));

    QHeaderView *header = child<QTableView>(dialog, "summaryView")->horizontalHeader();
    for (int column : clicks) {
        // The middle of the section is aimed at because a press near its edge would grab the
        // handle that resizes the column.
        const QPoint centre(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                            header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, centre);
    }
    QCOMPARE(summaryColumn(dialog, 0), order);

    // The chosen order outlives a reload.
    dialog.loadLogs();
    // The reload fills the summary again, which must not bring back the opening order.
    QCOMPARE(summaryColumn(dialog, 0), order);
}

// Seeds a realistic store, shows the dialog at its initial size with a visit selected
// and, when VELMORA_SHOT_DIR is set, saves screenshots to look at.
void TestFaceLogDialog::lookAtInitialSize()
{
    const QStringList names{"Unnamed", "Alice", "Unnamed", "Bob", QString::fromUtf8("山田太郎"), "Unnamed"};
    const QList<QColor> colors{Qt::red, Qt::blue, Qt::darkGreen, Qt::darkYellow, Qt::darkCyan, Qt::darkMagenta};
    // Tall, wide and square pictures, so that scaling shows up in the thumbnails and in the
    // preview.
    const QList<QSize> sizes{{120, 160}, {200, 150}, {96, 96}, {160, 220}, {300, 200}, {112, 112}};
    QList<int> ids;
    for (int i = 0; i < names.size(); ++i)
        ids << insertFace(names.at(i),
                          writeFaceImage(imageDir + QStringLiteral("/shot%1.jpg").arg(i), colors.at(i), sizes.at(i)));
    const QDateTime now = QDateTime::currentDateTime();
    // One visit an hour, going back fourteen hours, which stays well inside the default week.
    for (int i = 0; i < 14; ++i) {
        const int face = ids.at(i % ids.size());
        // The newest visit is left open and the others last five minutes. The counts vary with i:
        // for 1 they are 1, 2, 1, 1, 11, 1 and 3, so the pie has several slices with neutral the
        // largest.
        insertVisit(face, now.addSecs(-3600 * (i + 1)),
                    i == 0 ? QVariant() : QVariant(timeText(now.addSecs(-3600 * (i + 1) + 300))),
                    {i % 3, 2 * i % 5, 1, i % 4, 10 + i, i % 2, 3});
    }

    DatabaseManagerDialog dialog(nullptr);
    showAndWait(dialog);
    QCOMPARE(dialog.size(), QSize(1041, 663));
    auto *logsView = child<QTableView>(dialog, "logsView");
    // Row 1 is the newest closed visit and belongs to Alice, whose picture must then appear in the
    // preview.
    QTest::mouseClick(logsView->viewport(), Qt::LeftButton, {},
                      logsView->visualRect(visits(dialog)->index(1, 2)).center());
    QVERIFY(!child<QLabel>(dialog, "faceImageLabel")->pixmap().isNull());
    QTest::qWait(1200); // let the pie's animation settle before the picture

    // Every control of the lower pane fits: nothing squeezed below its minimum.
    for (const char *name : {"filterLogsButton", "resetLogsButton", "deleteLogButton", "refreshButton",
                             "deleteFaceButton", "toggleExpandButton", "checkBoxDeleteImage"}) {
        auto *widget = dialog.findChild<QWidget *>(QLatin1String(name));
        // minimumSizeHint is the least width at which the widget says it can show its content, so
        // anything below it would cut off text.
        QVERIFY2(widget->isVisible() && widget->width() >= widget->minimumSizeHint().width(), name);
    }

    // Without the variable no picture is written, but the layout checks around it run all the
    // same.
    const QString shots = qEnvironmentVariable("VELMORA_SHOT_DIR");
    if (!shots.isEmpty()) {
        QDir().mkpath(shots);
        QVERIFY(dialog.grab().save(shots + "/facelog-initial.png"));
        child<QChartView>(dialog, "chartView")->grab().save(shots + "/facelog-chart.png");
        // The tree is collapsed for the last of these pictures, after the opening state has been
        // saved.
        QTest::mouseClick(child<QPushButton>(dialog, "toggleExpandButton"), Qt::LeftButton);
        dialog.grab().save(shots + "/facelog-collapsed.png");
    }

    // The summary: every column shows its whole header and texts without scrolling.
    showSummaryTab(dialog);
    auto *summaryView = child<QTableView>(dialog, "summaryView");
    QCOMPARE(summary(dialog)->rowCount(), 4); // "Unnamed" three times
    if (!shots.isEmpty())
        QVERIFY(dialog.grab().save(shots + "/facelog-summary.png"));
    QHeaderView *header = summaryView->horizontalHeader();
    for (int column = 0; column < summary(dialog)->columnCount(); ++column) {
        // The header counts as well as the cells, so a short column under a long title still has
        // to be wide enough.
        int widest = header->sectionSizeHint(column);
        for (int row = 0; row < summary(dialog)->rowCount(); ++row)
            widest = std::max(widest, summaryView->sizeHintForIndex(summary(dialog)->index(row, column)).width());
        // The message gives the column, its width, the width needed and the view's width, which is
        // enough to see what no longer fits.
        QVERIFY2(summaryView->columnWidth(column) >= widest,
                 qPrintable(QStringLiteral("column %1: %2 px, needs %3 px of a %4 px view")
                                .arg(column)
                                .arg(summaryView->columnWidth(column))
                                .arg(widest)
                                .arg(summaryView->viewport()->width())));
    }
    // A scroll bar whose maximum is 0 has nowhere to go, so the columns fit into the view together
    // as well as one by one.
    QCOMPARE(summaryView->horizontalScrollBar()->maximum(), 0);
}

int main(int argc, char **argv)
{
    // Comes before the application and before any local time is read, so the whole run uses one
    // zone. The first-seen test depends on that zone not being UTC.
    pinZoneAwayFromUtcDate();
    QApplication app(argc, argv);
    TestFaceLogDialog test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_facelogdialog.moc"
