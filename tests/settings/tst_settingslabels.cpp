/*
 * Checks the settings dialog from the outside: the texts on its controls, when the pre-detection
 * controls are enabled, and whether the class list shows whole names. Stored values go in first
 * through writeStored(), then a new SettingsDialog is built, shown where clicks or geometry
 * matter, and its widgets are looked up by object name. The object names and label texts used here
 * must therefore match the form. init() empties the store before each data row, so a test that
 * needs values writes them itself before building its dialog.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QtTest>

#include "settings/configstore.h"
#include "settings/settingsdialog.h"
#include "testenv.h"

namespace {

template <typename T>
T *control(QDialog &dialog, const char *name)
{
    // Both the object name and the widget class must match, so a control changed to another class
    // counts as not found.
    T *widget = dialog.findChild<T *>(QLatin1String(name));
    // qFatal() ends the whole run, which lets callers use the result without a null check.
    if (!widget)
        qFatal("no control %s", name);
    return widget;
}

// Replaces the whole store instead of merging: clear() drops keys left by an earlier call, and
// sync() writes the result out at once rather than leaving it pending.
void writeStored(const QVariantMap &values)
{
    auto settings = velmora::openSettings();
    settings->clear();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings->setValue(it.key(), it.value());
    settings->sync();
}

} // namespace

// What the settings dialog's labels say and when its controls can be used.
class TestSettingsLabels : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QApplication::setApplicationName("Velmora Video Analyzer");
        const QString workDir = velmora::test::makeScratchDir("settingslabels");
        // QFile::copy() does not overwrite, so this needs a scratch folder without a coco.names.
        // The relative lookups that follow start from this folder once it is the working
        // directory.
        QVERIFY(QFile::copy(velmora::test::sharedModel("coco.names"), workDir + "/coco.names"));
        QVERIFY(QDir::setCurrent(workDir));
    }

    // QtTest calls this before every data row, so a row that calls writeStored() cannot influence
    // the next one.
    void init() { writeStored({}); }

    void boxSwitchesSayWhichBoxes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::newRow("face boxes") << "checkBoxDrawFaceBBox"
                                    << "Draw BBox (faces)";
        QTest::newRow("object boxes") << "checkBoxDrawYoloBBox"
                                      << "Draw BBox (objects)";
    }

    void boxSwitchesSayWhichBoxes()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        SettingsDialog dialog(nullptr);
        QCOMPARE(control<QCheckBox>(dialog, qPrintable(name))->text(), text);
    }

    // The labels users and the help page know them by stay as they are.
    void labelsKeepTheirNames_data()
    {
        QTest::addColumn<QString>("text");
        for (const char *text :
             {"Save Folder:", "Face Folder:", "Max Cameras:", "IP Camera URLs:", "Max Frames per Recording File:",
              "Always On Top", "Recognize Face", "Beep On Detection", "Trigger Timeout (ms):", "Check All",
              "Uncheck All", "Capture On Detection", "Detection Image Folder:", "Record On Detection",
              "Detection Video Folder:", "Buffer frames:", "Enable YOLO", "Use CUDA"})
            QTest::newRow(text) << QString::fromUtf8(text);
    }
    void labelsKeepTheirNames()
    {
        QFETCH(QString, text);
        SettingsDialog dialog(nullptr);
        QStringList texts;
        for (QLabel *label : dialog.findChildren<QLabel *>())
            texts << label->text();
        for (QAbstractButton *button : dialog.findChildren<QAbstractButton *>())
            texts << button->text();
        // The list's contains() compares whole strings, so a lost colon or changed capital fails
        // the row. The message then prints all the texts found.
        QVERIFY2(texts.contains(text), qPrintable(texts.join(QStringLiteral(" | "))));
    }

    // The expected state is yolo and record together: one stored switch alone leaves the seconds
    // disabled.
    void secondsBeforeTheTriggerFollowRecordOnDetection_data()
    {
        QTest::addColumn<bool>("yolo");
        QTest::addColumn<bool>("record");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("detection and recording on") << true << true << true;
        QTest::newRow("recording off") << true << false << false;
        QTest::newRow("detection off, recording stored on") << false << true << false;
        QTest::newRow("both off") << false << false << false;
    }

    // Checks the stored state first, then follows live clicks. With detection off and recording
    // on, the spin box starts disabled, becomes enabled once detection is clicked on, and is
    // disabled again when recording is clicked off.
    void secondsBeforeTheTriggerFollowRecordOnDetection()
    {
        QFETCH(bool, yolo);
        QFETCH(bool, record);
        QFETCH(bool, enabled);
        writeStored({{"YOLO/enable", yolo}, {"YOLO/recordOnDetection", record}});
        SettingsDialog dialog(nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *seconds = control<QSpinBox>(dialog, "spinBoxPreDetectionSeconds");
        auto *label = control<QLabel>(dialog, "labelPreDetectionSeconds");
        QCOMPARE(seconds->isEnabled(), enabled);
        QCOMPARE(label->isEnabled(), enabled);

        // The user switching it over: a click on the box, and on the detection switch.
        auto *recordBox = control<QCheckBox>(dialog, "checkBoxRecordOnDetection");
        auto *yoloBox = control<QCheckBox>(dialog, "checkBoxEnableYolo");
        // Brings all rows to detection on, so that only recording decides from here. The click
        // lands 6 px from the left edge because a check box reacts on its indicator and text, not
        // on empty space to their right.
        if (!yolo)
            QTest::mouseClick(yoloBox, Qt::LeftButton, {}, QPoint(6, yoloBox->height() / 2));
        QCOMPARE(seconds->isEnabled(), record);
        QTest::mouseClick(recordBox, Qt::LeftButton, {}, QPoint(6, recordBox->height() / 2));
        QCOMPARE(recordBox->isChecked(), !record);
        QCOMPARE(seconds->isEnabled(), !record);
        QCOMPARE(label->isEnabled(), !record);
        // Detection is on in all rows by now, so this click turns it off and must disable the
        // seconds whatever recording says.
        QTest::mouseClick(yoloBox, Qt::LeftButton, {}, QPoint(6, yoloBox->height() / 2));
        QVERIFY(!seconds->isEnabled());
        // The value stays what it was while greyed out.
        QCOMPARE(seconds->value(), 0);
    }

    void classListShowsWholeNames_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("as the window opens it") << QSize(800, 600);
        QTest::newRow("the form's own size") << QSize(956, 686);
    }

    void classListShowsWholeNames()
    {
        QFETCH(QSize, size);
        writeStored({{"YOLO/enable", true}, {"YOLO/selected_classes", QStringList{"person", "traffic light"}}});
        SettingsDialog dialog(nullptr);
        dialog.resize(size);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The layout's minimum or the window system may refuse a size; the measurements below only
        // count for the one asked for.
        QCOMPARE(dialog.size(), size);

        auto *list = control<QListWidget>(dialog, "objectClassListWidget");
        QCOMPARE(list->count(), 80);
        QStyleOptionButton option;
        option.initFrom(list);
        const int indicator = list->style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, list);
        const int indicatorHeight = list->style()->pixelMetric(QStyle::PM_IndicatorHeight, &option, list);
        // The first rows of the viewport: whole cells, none overlapping the next.
        int shownWhole = 0;
        for (int i = 0; i < list->count(); ++i) {
            QListWidgetItem *item = list->item(i);
            const QRect cell = list->visualItemRect(item);
            const int needed = indicator + list->fontMetrics().horizontalAdvance(item->text());
            // The cell must be strictly wider than indicator plus text: 16 px and 70 px would need
            // at least 87.
            QVERIFY2(cell.width() > needed,
                     qPrintable(QString("%1: %2 px for %3 px").arg(item->text()).arg(cell.width()).arg(needed)));
            QVERIFY2(cell.height() >= indicatorHeight + 4, qPrintable(item->text()));
            // Cells are in viewport coordinates. One is either wholly inside and counted, or
            // wholly outside; a partly visible one fails.
            if (list->viewport()->rect().contains(cell))
                ++shownWhole;
            else
                QVERIFY2(!list->viewport()->rect().intersects(cell), qPrintable(item->text() + " is cut off"));
        }
        // Several columns side by side: more than a handful of names at a glance.
        QVERIFY2(shownWhole >= 16, qPrintable(QString::number(shownWhole)));
        const QString shot =
            QStringLiteral("/tmp/controls-shots/settings-%1x%2.png").arg(size.width()).arg(size.height());
        QVERIFY(dialog.grab().save(shot));
        qInfo() << "settings dialog:" << shot;
    }
};

// Widgets need a QApplication, which this main creates.
QTEST_MAIN(TestSettingsLabels)
#include "tst_settingslabels.moc"
