/*
 * Compares the help dialog with expected text kept in two tables at the top. Helpers walk the
 * rendered QTextDocument to collect headings, tables and cell text, while two tests read the HTML
 * resource itself, because rules, tags and encoding can't be judged from the rendered text. The
 * last two tests drive live widgets: one presses the help button of a MainWindow and inspects the
 * modal dialog from a timer, the other clicks a link. The expected lists stand in page order and
 * are compared by index, so a change to the page has to be mirrored there.
 */
#include <QtTest>

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextTable>
#include <QVBoxLayout>

#include "app/helpdialog.h"
#include "app/mainwindow.h"
#include "testenv.h"
#include "mainwindowprobe.h"

namespace {
// Second-level headings in page order. They are matched against both the rendered text and the raw
// HTML between the h2 tags, so a title containing an entity such as an ampersand would not match
// both.
const QStringList kSections{
    "Overview",        "Coming Features", "Main Window UI Overview",   "Face Log Dialog", "Yolo Log Dialog",
    "Settings Dialog", "Tray Icon Menu",  "Log and Face Data Storage", "Troubleshooting", "License and Credits",
};

// What one two-column table of the page should look like. Only the first column is listed word for
// word; the second merely has to be non-empty.
struct TableShape
{
    // The h2 heading the table has to stand under, spelled as in kSections.
    QString section;
    // Both cells of row 0, left to right.
    QStringList header;
    // First-column text from row 1 onwards, so the header row is not included.
    QStringList rows;
};

// One entry per table, in document order: entry t is compared with the t-th table found. The
// totals must agree too, so a table added to a section without an entry here, such as
// Troubleshooting, fails the test.
const QList<TableShape> kTables{
    {"Main Window UI Overview",
     {"Button / Element", "Function"},
     {"Video Source", "Refresh", "Open File", "Start / Pause Video", "Stop Video", "Capture Image", "Record Video",
      "Global Settings", "Face Log", "Detection Log", "Toggle 360 viewer"}},
    {"Face Log Dialog", {"Element", "Function"}, {"Face Tree View", "Edit Name", "Delete Face", "Image Previews"}},
    {"Yolo Log Dialog", {"Element", "Function"}, {"Filters", "Search", "Reset", "Refresh", "Delete Selected"}},
    {"Settings Dialog",
     {"Setting", "Function"},
     {"Image / Video format",
      "Save Folder",
      "Inter-frame delay",
      "Max Cameras",
      "Video backend",
      "Overlay time text on frame",
      "IP Camera URLs",
      "Face exit timeout",
      "Use CUDA",
      "Always On Top",
      "Recognize Face",
      "Keep the picture live while analysing",
      "Analyse files as fast as possible",
      "Enable YOLO",
      "Trigger Timeout (ms)",
      "Record On Detection",
      "Buffer frames",
      "Seconds before the trigger",
      "Detection Video Folder",
      "Capture on Detection",
      "Detection Image Folder",
      "Save fewer (larger) files",
      "Recognition threshold",
      "Sample match threshold",
      "Frames before enrolment",
      "Database URL",
      "Test connection",
      "Keep events for"}},
    {"Tray Icon Menu",
     {"Menu Item", "Function"},
     {"Show Main", "Show Logs", "Start / Pause Video", "Stop Video", "Record / Stop Recording", "Settings",
      "New Camera Window", "Show Cameras", "Exit"}},
};

// Selects from the first to the last position of the cell. selectedText() marks paragraph breaks
// with a Unicode separator, which simplified() folds into a single space along with line wraps in
// the source.
QString cellText(QTextTable *table, int row, int column)
{
    const QTextTableCell cell = table->cellAt(row, column);
    QTextCursor cursor = cell.firstCursorPosition();
    cursor.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
    return cursor.selectedText().simplified();
}

// Judges a row by the first character of its first cell only; later characters may have another
// format.
bool cellIsCode(QTextTable *table, int row)
{
    const QTextTableCell cell = table->cellAt(row, 0);
    QTextCursor cursor = cell.firstCursorPosition();
    // charFormat() describes the character before the cursor, so the cursor has to step over the
    // first one.
    cursor.movePosition(QTextCursor::NextCharacter);
    const QTextCharFormat format = cursor.charFormat();
    // Either sign is enough: the fixed-pitch flag or a monospace family in the character format.
    return format.fontFixedPitch() || format.fontFamilies().toStringList().contains("monospace");
}

// The headings of a level in document order, with the position where each starts.
QList<QPair<QString, int>> headings(const QTextDocument *document, int level)
{
    QList<QPair<QString, int>> found;
    // Ordinary blocks have heading level 0. The position is a character offset in the document, on
    // the same scale as QTextTable::firstPosition(), which lets the table test compare the two.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        if (block.blockFormat().headingLevel() == level)
            found.append({block.text().simplified(), block.position()});
    return found;
}

// Each cell holds at least one block, so a table of 5 rows and 2 columns is met ten times or more.
// Only the first meeting adds it, which gives document order without duplicates.
QList<QTextTable *> tablesInOrder(QTextDocument *document)
{
    QList<QTextTable *> tables;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        QTextCursor cursor(block);
        if (QTextTable *table = cursor.currentTable(); table && !tables.contains(table))
            tables.append(table);
    }
    return tables;
}

// Yields an empty string when the resource can't be opened. The caller then gets one part from its
// split instead of eleven, so its count check fails.
QString pageSource()
{
    QFile file(":/help.html");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Looks the browser up by object name, so renaming the widget affects nearly every test here.
QTextBrowser *browserOf(QDialog *dialog)
{
    return dialog->findChild<QTextBrowser *>(QStringLiteral("textBrowser"));
}
} // namespace

// Stands in for the system's URL handler. QDesktopServices invokes the slot by name through the
// meta-object, so the class needs Q_OBJECT and a slot taking one QUrl.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Keeps repeats, so a link that is dispatched twice shows up in the final comparison.
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened.append(url); }
};

class TestHelpDialog : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this once before the other slots, so name and version are set before a dialog or
    // window is built.
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QApplication::setApplicationVersion("1.0.0");
        QApplication::setApplicationName("Velmora Video Analyzer");
    }

    void form()
    {
        HelpDialog dialog;
        QCOMPARE(dialog.windowTitle(), QString("Help"));
        QCOMPARE(dialog.objectName(), QString("HelpDialog"));
        // The dialog has not been shown yet, so a window manager can't have changed this size.
        QCOMPARE(dialog.size(), QSize(954, 573));

        auto *layout = qobject_cast<QVBoxLayout *>(dialog.layout());
        QVERIFY(layout);
        QCOMPARE(layout->objectName(), QString("verticalLayout"));
        QCOMPARE(layout->count(), 2);
        QCOMPARE(layout->itemAt(0)->widget(), browserOf(&dialog));
        auto *buttons = qobject_cast<QDialogButtonBox *>(layout->itemAt(1)->widget());
        QVERIFY(buttons);
        QCOMPARE(buttons->objectName(), QString("buttonBox"));
        QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Close);
    }

    void closeButtonClosesTheDialog()
    {
        HelpDialog dialog;
        // The dialog must be visible first, otherwise the last check would hold even if the click
        // did nothing.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *buttons = dialog.findChild<QDialogButtonBox *>("buttonBox");
        buttons->button(QDialogButtonBox::Close)->click();
        QVERIFY(!dialog.isVisible());
    }

    void pageNamesEverything_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("heading") << "Velmora Video Analyzer - Help Guide";
        for (const QString &section : kSections)
            QTest::newRow(qPrintable("section " + section)) << section;
        // The section is part of the row name because labels repeat: "Refresh" is in the main
        // window and Yolo tables, "Stop Video" in the main window and tray tables.
        for (const TableShape &table : kTables)
            for (const QString &row : table.rows)
                QTest::newRow(qPrintable(table.section + " row " + row)) << row;
        for (const char *text :
             {"face_detection_yunet_2023mar.onnx", "face_recognition_sface_2021dec.onnx",
              "facial_expression_recognition_mobilefacenet_2022july.onnx", "yolov4.cfg", "yolov4.weights", "coco.names",
              "?rtsp_transport=tcp", "/dev/video", "Initialization Failed", "Camera Open Failed", "faces.db",
              "config.ini", "scripts/get-models.sh", "VELMORA_MODELS_BASE_URL"})
            QTest::newRow(text) << text;
    }

    // A plain substring search over the whole page, so it proves presence but not place. Order and
    // position are checked by the heading and table tests below.
    void pageNamesEverything()
    {
        QFETCH(QString, text);
        HelpDialog dialog;
        QVERIFY2(browserOf(&dialog)->toPlainText().contains(text), qPrintable(text));
    }

    void sectionsInOrderUnderTheMainHeading()
    {
        HelpDialog dialog;
        QTextDocument *document = browserOf(&dialog)->document();
        const auto top = headings(document, 1);
        // A failed QCOMPARE returns from the test, so first() is never called on an empty list.
        QCOMPARE(top.size(), 1);
        QCOMPARE(top.first().first, QString("Velmora Video Analyzer - Help Guide"));

        QStringList titles;
        for (const auto &heading : headings(document, 2))
            titles << heading.first;
        QCOMPARE(titles, kSections);
    }

    void sectionsAreSeparatedByRules()
    {
        // Every second-level heading follows a horizontal rule, and nothing else does.
        const QString source = pageSource();
        // Ten sections mean ten rules and eleven parts. Part 0 is what precedes the first rule, so
        // the loop starts at 1 and part i belongs to section i - 1.
        const QStringList parts = source.split(QRegularExpression("<hr\\s*/?>"));
        QCOMPARE(parts.size(), kSections.size() + 1);
        for (int i = 1; i < parts.size(); ++i) {
            // Anchored at the start of the part: only white space may stand between the rule and
            // its heading, and the h2 tag may have no attributes or nested tags.
            const QRegularExpressionMatch heading = QRegularExpression("^\\s*<h2>([^<]*)</h2>").match(parts.at(i));
            QVERIFY2(heading.hasMatch(), qPrintable(parts.at(i).left(60)));
            QCOMPARE(heading.captured(1), kSections.at(i - 1));
        }
    }

    void tablesHaveTheirColumnsAndRows()
    {
        HelpDialog dialog;
        QTextDocument *document = browserOf(&dialog)->document();
        const QList<QTextTable *> tables = tablesInOrder(document);
        QCOMPARE(tables.size(), kTables.size());
        const auto sections = headings(document, 2);

        for (int t = 0; t < tables.size(); ++t) {
            QTextTable *table = tables.at(t);
            const TableShape &shape = kTables.at(t);
            // The table stands in its own section.
            int sectionAt = -1;
            // Headings come in ascending position, so the last match is the nearest one above the
            // table. With headings at 10, 200 and 900 and a table at 300, sectionAt becomes 0,
            // then 1, and stays there.
            for (const auto &heading : sections)
                if (heading.second < table->firstPosition())
                    sectionAt = sections.indexOf(heading);
            QCOMPARE(sections.at(sectionAt).first, shape.section);

            QCOMPARE(table->columns(), 2);
            QCOMPARE(QStringList({cellText(table, 0, 0), cellText(table, 0, 1)}), shape.header);
            QStringList names;
            for (int row = 1; row < table->rows(); ++row) {
                names << cellText(table, row, 0);
                QVERIFY2(cellIsCode(table, row), qPrintable(cellText(table, row, 0) + " is not inline code"));
                QVERIFY2(!cellText(table, row, 1).isEmpty(), qPrintable(cellText(table, row, 0)));
            }
            QCOMPARE(names, shape.rows);
        }
    }

    void pageIsSelfContainedUtf8()
    {
        QFile file(":/help.html");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QStringDecoder decoder(QStringDecoder::Utf8);
        // decode() returns a lazy result, and the conversion to QString is what runs it. Only
        // after that does hasError() say anything about these bytes; QString::fromUtf8() would
        // replace bad sequences without reporting them.
        const QString text = decoder.decode(bytes);
        QVERIFY(!decoder.hasError());
        QVERIFY(text.contains("<meta charset=\"utf-8\">"));
        QVERIFY(text.contains("…")); // a character outside ASCII survives the load
        HelpDialog dialog;
        QVERIFY(browserOf(&dialog)->toPlainText().contains("…"));
        // Searches the raw source, so these strings may not occur in visible text either. Plain
        // anchors with href remain allowed.
        for (const char *external : {"src=", "<link", "@import", "<script"})
            QVERIFY2(!text.contains(external), external);
    }

    void windowOpensItModalWithExternalLinks()
    {
        MainWindow w;
        // Runs the frame timer without a video source, since only its ticking matters here.
        MainWindowProbe::frameTimer(w).start(5);
        QSignalSpy ticks(&MainWindowProbe::frameTimer(w), &QTimer::timeout);

        QPointer<HelpDialog> seen;
        bool found = false;
        bool external = false;
        bool modal = false;
        bool ticking = false;
        QString title;
        // The click below doesn't return while the modal dialog is open, so this is queued first
        // and fires inside the dialog's event loop. Results go into locals because a failing
        // QVERIFY here would leave only the lambda and skip close().
        QTimer::singleShot(0, this, [&] {
            seen = qobject_cast<HelpDialog *>(QApplication::activeModalWidget());
            if (seen) {
                found = true;
                modal = seen->isModal();
                title = seen->windowTitle();
                external = browserOf(seen)->openExternalLinks();
                const int before = ticks.count();
                // Counts from the moment the dialog was found, so earlier ticks don't help. Three
                // ticks at 5 ms take about 15 ms; the 5000 ms limit leaves room for a slow
                // machine.
                ticking = QTest::qWaitFor([&] { return ticks.count() >= before + 3; }, 5000);
                seen->close();
            }
        });
        w.findChild<QPushButton *>("helpButton")->click();

        QVERIFY2(found, "the help button did not run a modal help dialog");
        QVERIFY(modal);
        QCOMPARE(title, QString("Help"));
        QVERIFY(external);
        QVERIFY2(ticking, "the frame timer stopped while the help was open");
        QVERIFY(MainWindowProbe::frameTimer(w).isActive());
        // QPointer becomes null when its object is destroyed, so this shows the dialog was deleted
        // and not just hidden.
        QVERIFY2(seen.isNull(), "each press makes a dialog of its own");
    }

    void linkOpensInTheSystemHandler()
    {
        UrlRecorder recorder;
        // Routes https links in this process to the recorder, so no real browser starts. The first
        // link of the page therefore has to be https.
        QDesktopServices::setUrlHandler("https", &recorder, "open");

        HelpDialog dialog;
        QTextBrowser *browser = browserOf(&dialog);
        browser->setOpenExternalLinks(true);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        // Scroll to the first link and click it.
        QTextDocument *document = browser->document();
        QTextCursor link;
        // The inner break leaves only the fragment loop; the link.isNull() condition ends the
        // outer one.
        for (QTextBlock block = document->begin(); block.isValid() && link.isNull(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it)
                if (it.fragment().charFormat().isAnchor()) {
                    link = QTextCursor(document);
                    // One past the start, because charFormat() looks at the character before the
                    // cursor. At the start itself it could report the text in front of the link,
                    // and the click would land on the link's edge.
                    link.setPosition(it.fragment().position() + 1);
                    break;
                }
        QVERIFY(!link.isNull());
        const QString href = link.charFormat().anchorHref();
        browser->setTextCursor(link);
        browser->ensureCursorVisible();
        // cursorRect() is in viewport coordinates, so the click is sent to the viewport and not to
        // the browser.
        const QPoint at = browser->cursorRect(link).center();
        QTest::mouseClick(browser->viewport(), Qt::LeftButton, Qt::NoModifier, at);

        // Done before the comparisons, since a failing one returns at once and the recorder is a
        // local object.
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(recorder.opened, QList<QUrl>{QUrl(href)});
        // source() stays empty until a page is loaded through setSource(), which following the
        // link internally would do.
        QVERIFY2(browser->source().isEmpty(), "the link was followed inside the browser");
        QVERIFY(browser->toPlainText().contains("Velmora Video Analyzer - Help Guide"));
    }
};

// Q_OBJECT classes defined in a .cpp file need the generated .moc included at its end.
QTEST_MAIN(TestHelpDialog)
#include "tst_helpdialog.moc"
