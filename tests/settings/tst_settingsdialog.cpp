/*
 * Drives a real SettingsDialog through Qt Test and compares its widgets with the settings store
 * before and after OK or Cancel. The usual path is that writeStored fills the store, a dialog
 * built afterwards reads it, controls found by object name are checked or changed, pressOk
 * confirms, and stored or fileBytes reads the outcome back. The store is shared between tests, so
 * init empties it each time, and initTestCase has to prepare the test home and the working
 * directory before that. A function ending in _data supplies the rows that the slot of the same
 * name fetches by column name.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <functional>

#include <opencv2/core/cuda.hpp>

#include "settings/configstore.h"
#include "settings/settingsdialog.h"
#include "settings/settingsreader.h"
#include "testenv.h"

namespace {

// Looks up a child by object name and ends the whole program through qFatal if there is none, so
// callers can use the result without a null check. T must be the widget's class or a base of it:
// control<QWidget> accepts a widget of any class, while control<QSpinBox> with a line edit's name
// finds nothing and aborts.
template <typename T>
T *control(QDialog &dialog, const char *name)
{
    T *widget = dialog.findChild<T *>(QLatin1String(name));
    if (!widget)
        qFatal("no control %s", name);
    return widget;
}

// Replaces the whole store: clear() runs first so that no key from an earlier call survives, and
// an empty map leaves no keys. Call it before constructing the dialog under test, because the
// tests expect stored values to be on show right after construction.
void writeStored(const QVariantMap &values)
{
    auto settings = velmora::openSettings();
    settings->clear();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings->setValue(it.key(), it.value());
    // Writes the values out now, since fileBytes reads the file itself and not the settings
    // object.
    settings->sync();
}

// Opens the settings anew on each call, so the answer comes from what the dialog left in the store
// and not from its widgets. A missing key gives an invalid QVariant, which converts to false, 0 or
// an empty string.
QVariant stored(const QString &key)
{
    return velmora::openSettings()->value(key);
}

// Raw content of the settings file, for tests that require it to stay the same byte for byte. A
// file that is missing or can't be opened gives an empty array, which is why tests such as
// cancelWritesNothing first check that the earlier copy isn't empty.
QByteArray fileBytes()
{
    QFile file(velmora::settingsFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Sends a mouse click to the OK button instead of calling accept(), so the wiring from button to
// dialog is tested too. The dialog doesn't have to be shown for this, and many tests never show
// it.
void pressOk(QDialog &dialog)
{
    QTest::mouseClick(control<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

// Keeps the order of the items, so comparing the result with a list checks the order as well as
// the texts.
QStringList itemTexts(QComboBox *box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

// Runs `handle` on the next modal dialog of type T once it is up.
template <typename T>
void onNextModal(std::function<void(T *)> handle)
{
    // Call this before the action that opens the dialog. A dialog that blocks its caller in exec()
    // still runs an event loop, and the timer fires from there. The lambda holds its own copy of
    // handle, but whatever handle captured by reference must stay alive until it has run.
    QTimer::singleShot(50, [handle] {
        auto *modal = qobject_cast<T *>(QApplication::activeModalWidget());
        // The active modal widget is null until the dialog is up, and the cast also gives null for
        // a modal widget of another class. Either way the check is repeated 50 ms later.
        if (!modal) {
            onNextModal<T>(handle);
            return;
        }
        // The handler has to close the dialog, or the code that opened it stays blocked.
        handle(modal);
    });
}

// Width the line edit has for text: its contents rectangle less its margins (2 px a side).
int textRoom(QLineEdit *edit)
{
    // Builds the style option by hand, because QLineEdit::initStyleOption is protected. The frame
    // width must be set before subElementRect is called, since the style takes it off the
    // rectangle to get the contents.
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
    const QMargins margins = edit->textMargins();
    // The 4 stands for 2 px on both sides. A contents rectangle of 200 px with text margins of 0
    // and 20 leaves 200 - 0 - 20 - 4 = 176 px for text.
    return edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit).width() - margins.left()
           - margins.right() - 4;
}

// Lets values be compared as text and not by QVariant type: a test may store the int 40 and get a
// string back when the settings are opened again.
QString storedText(const QVariant &value)
{
    return velmora::SettingsReader::storedText(value);
}

} // namespace

// Qt Test runs the private slots in order of declaration. It calls initTestCase once at the start,
// init before each test row, and a _data function ahead of the slot it belongs to. As the store is
// emptied in between, a test can't build on what an earlier one saved.
class TestSettingsDialog : public QObject
{
    Q_OBJECT

private:
    // Scratch folder that holds coco.names and is the current directory during the tests, because
    // the class file is looked up relative to that directory. missingClassFile leaves it for a
    // moment and has to come back.
    QString workDir;

private slots:
    // Resets the test home before anything opens the settings. A failed check here ends the run,
    // since the class list tests need coco.names in the current directory.
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QApplication::setApplicationName("Velmora Video Analyzer");
        workDir = velmora::test::makeScratchDir("settingsdialog");
        QVERIFY(QFile::copy(velmora::test::sharedModel("coco.names"), workDir + "/coco.names"));
        QVERIFY(QDir::setCurrent(workDir));
    }

    // Brings back the state of a first start: the keys are cleared through the settings object,
    // then the file is removed so that it doesn't exist at all. The result of remove() is ignored,
    // because there may be no file to remove.
    void init()
    {
        writeStored({});
        QFile::remove(velmora::settingsFilePath());
    }

    // Pins the form as it stands after construction, with an empty store and without show(). Other
    // tests find their controls by the same object names, so renaming a widget means changing the
    // names there too.
    void formAsBuilt()
    {
        SettingsDialog dialog(nullptr);
        QCOMPARE(dialog.objectName(), QString("SettingsDialog"));
        QCOMPARE(dialog.size(), QSize(956, 686));
        QCOMPARE(dialog.windowTitle(), QString("Dialog"));

        // The item text is what the user sees and the item data is what goes into the store, so
        // both lists are checked and have to keep the same order.
        auto *backends = control<QComboBox>(dialog, "comboBoxVideoSrc");
        QStringList data;
        for (int i = 0; i < backends->count(); ++i)
            data << backends->itemData(i).toString();
#ifdef Q_OS_WIN
        QCOMPARE(itemTexts(backends),
                 (QStringList{"GStreamer (Direct Show)", "GStreamer (Media Foundation)", "OpenCV (Direct Show)",
                              "OpenCV (Media Foundation)", "OpenCV (FFmpeg)"}));
        QCOMPARE(data, (QStringList{"dshowvideosrc", "mfvideosrc", "CAP_DSHOW", "CAP_MSMF", "CAP_FFMPEG"}));
#else
        // Only the back ends that open something different here.
        QCOMPARE(itemTexts(backends), (QStringList{"GStreamer (V4L2)", "OpenCV (FFmpeg)"}));
        // The V4L2 entry carries the identifier mfvideosrc here, so a settings file holding that
        // identifier selects an entry on Windows and on other platforms alike.
        QCOMPARE(data, (QStringList{"mfvideosrc", "CAP_FFMPEG"}));
#endif
        QCOMPARE(itemTexts(control<QComboBox>(dialog, "comboBoxImageFormat")), (QStringList{".jpg", ".png", ".bmp"}));
        QCOMPARE(itemTexts(control<QComboBox>(dialog, "comboBoxVideoFormat")), (QStringList{".mp4", ".avi"}));
        QCOMPARE(itemTexts(control<QComboBox>(dialog, "comboBoxDetectionImageFormat")),
                 (QStringList{".jpg", ".png", ".bmp"}));

        // The limits decide what storedValuesAreClamped expects: with a maximum of 10000, a stored
        // delay of 20000 is shown as 10000. A change to a range has to be made in both places.
        const struct
        {
            const char *name;
            int minimum, maximum, step;
        } ranges[] = {
            {"spinBoxDelayMs", 0, 10000, 1},
            {"spinBoxMaxCameras", 1, 20, 1},
            {"spinBoxExitTimeOutSeconds", 1, 99, 1},
            {"spinBoxBeepIntervalMs", 100, 100000, 100},
            {"spinBoxPostDetectionBufferFrames", 1, 3000, 1},
        };
        for (const auto &range : ranges) {
            auto *spin = control<QSpinBox>(dialog, range.name);
            QCOMPARE(spin->minimum(), range.minimum);
            QCOMPARE(spin->maximum(), range.maximum);
            QCOMPARE(spin->singleStep(), range.step);
        }

        auto *urls = control<QComboBox>(dialog, "comboBoxIPCameraUrls");
        QVERIFY(urls->isEditable());
        QCOMPARE(urls->insertPolicy(), QComboBox::InsertAtTop);
        // Empty at construction. The label is expected to get its text only once the CUDA box is
        // clicked, see cudaNotAvailableUnticksTheBox.
        QCOMPARE(control<QLabel>(dialog, "labelCudaInfo")->text(), QString());

        QCOMPARE(dialog.layout()->objectName(), QString("verticalLayout_3"));
        for (const char *name : {"horizontalLayout", "horizontalLayout_2", "horizontalLayout_3", "horizontalLayout_4",
                                 "horizontalLayout_5", "horizontalLayout_6", "horizontalLayout_7", "horizontalLayout_8",
                                 "verticalLayout", "verticalLayout_2", "gridLayout_2"})
            QVERIFY2(dialog.findChild<QLayout *>(QLatin1String(name)), name);
        // With the Maximum policy a label may shrink but not grow beyond its size hint, which
        // leaves the spare width of the row to the field beside it.
        for (const char *name : {"label_5", "label_7", "label_6", "label_8", "labelFaceExitTimeout"})
            QCOMPARE(control<QLabel>(dialog, name)->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
        QCOMPARE(control<QPushButton>(dialog, "pushButtonDeleteUrl")->sizePolicy().verticalPolicy(),
                 QSizePolicy::Fixed);
        auto *grid = control<QGridLayout>(dialog, "gridLayout");
        // itemAtPosition takes the row first and counts from 0, so this is the fifth column of the
        // top row.
        QCOMPARE(grid->itemAtPosition(0, 4)->widget()->objectName(), QString("buttonBrowseOutputFolder"));
        QCOMPARE(grid->itemAtPosition(1, 3)->widget()->objectName(), QString("lineEditImageFolder"));
        auto *buttons = control<QDialogButtonBox>(dialog, "buttonBox");
        QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    }

    // Opens the dialog without a settings file and checks the defaults it shows. OK must then emit
    // settingsSaved and close the dialog as accepted, yet write no key: showing a default must not
    // turn it into a stored value.
    void firstOpenShowsWhatTheWindowRunsWith()
    {
        QVERIFY(!QFile::exists(velmora::settingsFilePath()));
        SettingsDialog dialog(nullptr);
        // A spy counts only the signals sent after it was made, so it has to exist before OK is
        // pressed.
        QSignalSpy saved(&dialog, &SettingsDialog::settingsSaved);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        // The window's own defaults: 10 ms, 5 cameras, no time stamp, 20000 frames per file.
        QCOMPARE(control<QSpinBox>(dialog, "spinBoxDelayMs")->value(), 10);
        QCOMPARE(control<QSpinBox>(dialog, "spinBoxMaxCameras")->value(), 5);
        QVERIFY(!control<QCheckBox>(dialog, "checkBoxOverlayTime")->isChecked());
        QCOMPARE(control<QLineEdit>(dialog, "lineEditRecordMaxFrames")->text(), QString("20000"));
        // With nothing stored the choice is mfvideosrc on every platform, which is the second item
        // on Windows. That differs from an unknown stored identifier, which falls back to the
        // first item there, as backendByItemData checks.
        QCOMPARE(control<QComboBox>(dialog, "comboBoxVideoSrc")->currentData().toString(), QString("mfvideosrc"));
        QCOMPARE(control<QSpinBox>(dialog, "spinBoxExitTimeOutSeconds")->value(), 10);
        QCOMPARE(control<QSpinBox>(dialog, "spinBoxBeepIntervalMs")->value(), 3000);
        QCOMPARE(control<QSpinBox>(dialog, "spinBoxPostDetectionBufferFrames")->value(), 30);
        const struct
        {
            const char *key, *spinBox;
        } numbers[] = {{"Process/DelayMS", "spinBoxDelayMs"},
                       {"Input/maxCamerasToCheck", "spinBoxMaxCameras"},
                       {"Process/exitTimeOutSeconds", "spinBoxExitTimeOutSeconds"},
                       {"YOLO/beepIntervalMs", "spinBoxBeepIntervalMs"},
                       {"YOLO/postDetectionBufferFrames", "spinBoxPostDetectionBufferFrames"}};
        // Ties the boxes to the defaults in velmora::integerSetting, so the literal numbers above
        // and that table can't drift apart unnoticed. The cast to int is needed because QCOMPARE
        // wants both sides to have the same type.
        for (const auto &number : numbers)
            QCOMPARE(control<QSpinBox>(dialog, number.spinBox)->value(),
                     int(velmora::integerSetting(number.key).defaultValue));
        QVERIFY(control<QCheckBox>(dialog, "checkBoxDrawYoloBBox")->isChecked());
        QVERIFY(control<QCheckBox>(dialog, "checkBoxDrawFaceBBox")->isChecked());
        QVERIFY(!control<QCheckBox>(dialog, "checkBoxEnableYolo")->isChecked());
        // YOLO and face recognition are both off by default, so the controls that depend on them
        // start out disabled.
        QVERIFY(!control<QCheckBox>(dialog, "checkBoxBeepOnDetection")->isEnabled());
        QVERIFY(!control<QSpinBox>(dialog, "spinBoxExitTimeOutSeconds")->isEnabled());
        const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        QCOMPARE(control<QLineEdit>(dialog, "lineEditDetectionImageFolder")->text(), downloads + "/detectionImages");
        // One entry for each name in the coco.names file that initTestCase copied into the working
        // directory.
        QCOMPARE(control<QListWidget>(dialog, "objectClassListWidget")->count(), 80);

        pressOk(dialog);
        QCOMPARE(saved.count(), 1);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        // Nothing was changed, so nothing was written.
        QCOMPARE(velmora::openSettings()->allKeys(), QStringList());
    }

    // The rows mix numbers, booleans, lists and free text, since each kind could be rewritten in
    // its own way on saving.
    void untouchedOkLeavesTheFileAsItWas_data()
    {
        QTest::addColumn<QVariantMap>("values");
        QTest::newRow("a few keys") << QVariantMap{{"Process/DelayMS", 40},
                                                   {"Input/IPCameraUrls", QStringList{"rtsp://127.0.0.1/a"}},
                                                   {"YOLO/selected_classes", QStringList{"person", "car"}},
                                                   {"lastVideoFolder", "/tmp"}};
        // In the INI format of QSettings a list with one string reads back as a plain string. This
        // row checks that such a difference in type alone doesn't count as a change.
        QTest::newRow("one selected class")
            << QVariantMap{{"YOLO/selected_classes", QStringList{"dog"}}, {"Process/AddDateTimeToFrame", true}};
        // Delay 0 and 20 cameras lie right on the limits of their boxes and must come through
        // clamping unchanged. The text 12k isn't a number and must be kept as it is.
        QTest::newRow("values other than the defaults")
            << QVariantMap{{"Process/DelayMS", 0},
                           {"Input/maxCamerasToCheck", 20},
                           {"Process/AddDateTimeToFrame", true},
                           {"Save/recordMaxFrames", "12k"},
                           {"Process/VideoSrc", "CAP_FFMPEG"},
                           {"Input/CurrentIPCameraUrl", "rtsp://127.0.0.1/b"},
                           {"Input/IPCameraUrls", QStringList{"rtsp://127.0.0.1/b", "rtsp://127.0.0.1/a"}},
                           {"YOLO/enable", true},
                           {"YOLO/drawYoloBBox", false},
                           {"Save/ImageFormat", ".png"},
                           {"MainWindow/isAlwaysOnTop", true},
                           {"Database/url", "postgresql://velmora@db.example/velmora"}};
    }

    // OK on an untouched dialog must neither add defaults for missing keys nor write a value in
    // another form. Names are compared first, then values, then raw bytes, because the first
    // failed check ends the test and the earlier ones say more about what changed.
    void untouchedOkLeavesTheFileAsItWas()
    {
        QFETCH(QVariantMap, values);
        writeStored(values);
        const QByteArray before = fileBytes();
        QVERIFY(!before.isEmpty());

        SettingsDialog dialog(nullptr);
        QSignalSpy saved(&dialog, &SettingsDialog::settingsSaved);
        pressOk(dialog);
        QCOMPARE(saved.count(), 1);

        const auto after = velmora::openSettings();
        // Both key lists are sorted, as only the set of keys counts here and not the order in
        // which they are listed.
        QStringList keys = after->allKeys();
        keys.sort();
        QStringList expectedKeys = values.keys();
        expectedKeys.sort();
        QCOMPARE(keys, expectedKeys);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            QCOMPARE(storedText(after->value(it.key())), storedText(it.value()));
        QCOMPARE(fileBytes(), before);
    }

    void everyFieldReadableAtOpeningSize_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        // Folders as they are on the machines the program is made for.
        QTest::newRow("save folder") << "lineEditSaveFolder"
                                     << "C:/Users/Someone/Downloads";
        QTest::newRow("face folder") << "lineEditImageFolder"
                                     << "C:/Users/Someone/Documents/faces";
        QTest::newRow("detection image folder") << "lineEditDetectionImageFolder"
                                                << "C:/Users/Someone/Downloads/detectionImages";
        QTest::newRow("detection video folder") << "lineEditDetectionVideoFolder"
                                                << "C:/Users/Someone/Downloads/detectionVideos";
        // This is 2^32 - 1, the largest 32-bit unsigned number, so the field has to fit ten
        // digits.
        QTest::newRow("frames per file") << "lineEditRecordMaxFrames"
                                         << "4294967295";
        QTest::newRow("camera url") << "comboBoxIPCameraUrls"
                                    << "rtsp://192.168.100.100:8554/live";
        QTest::newRow("database url") << "lineEditDatabaseUrl"
                                      << "postgresql://velmora@192.168.100.10:5432/velmora?sslmode=require";
    }

    // Measures the row's text in the field's own font and compares it with the room textRoom
    // finds. The dialog is shown first so that the layout has given the fields their final widths.
    // The text is only measured and not typed in, so it can't affect the layout.
    void everyFieldReadableAtOpeningSize()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        // Turns both features on, so the fields that depend on them are enabled while they are
        // measured.
        writeStored({{"YOLO/enable", true}, {"Process/recognizeFace", true}});
        SettingsDialog dialog(nullptr);
        // If the layout needed more room than this, the dialog would grow on being shown, and the
        // size comparison further down would fail.
        dialog.resize(800, 600); // as the window opens it
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        // Looked up as a plain QWidget because the rows name line edits as well as a combo box.
        // For a combo box the text sits in its inner line edit, which is null unless the box is
        // editable, hence the check below.
        QWidget *widget = dialog.findChild<QWidget *>(field);
        QVERIFY(widget);
        auto *edit = qobject_cast<QLineEdit *>(widget);
        if (auto *box = qobject_cast<QComboBox *>(widget))
            edit = box->lineEdit();
        QVERIFY(edit);
        const int needed = edit->fontMetrics().horizontalAdvance(text);
        QVERIFY2(textRoom(edit) >= needed, qPrintable(QString("%1 px for %2 px").arg(textRoom(edit)).arg(needed)));

        // ... and at the size asked for, not wider.
        QCOMPARE(dialog.size(), QSize(800, 600));
        // Taken before the test puts any text in, so this picture shows the values the dialog
        // opened with.
        if (field == QLatin1String("lineEditSaveFolder"))
            dialog.grab().save(velmora::test::makeScratchDir("shots") + "/settings-opening-size.png");

        // Every box shows its longest item and every spin box its largest number.
        for (QComboBox *box : dialog.findChildren<QComboBox *>()) {
            // An editable box is left out, because its text sits in a line edit that the camera
            // url row measures.
            if (!box->isEditable())
                QVERIFY2(box->width() >= box->sizeHint().width(), qPrintable(box->objectName()));
        }
        for (QSpinBox *spin : dialog.findChildren<QSpinBox *>())
            QVERIFY2(spin->width() >= spin->sizeHint().width(), qPrintable(spin->objectName()));

        // Runs for one row, so this picture is taken once, and after the checks, so the texts put
        // in here can't change what was measured.
        if (QTest::currentDataTag() == QLatin1String("save folder")) {
            // A picture to look at, with the folders the fields were measured against.
            control<QLineEdit>(dialog, "lineEditSaveFolder")->setText("C:/Users/Someone/Downloads");
            control<QLineEdit>(dialog, "lineEditImageFolder")->setText("C:/Users/Someone/Documents/faces");
            control<QLineEdit>(dialog, "lineEditDetectionImageFolder")
                ->setText("C:/Users/Someone/Downloads/detectionImages");
            control<QLineEdit>(dialog, "lineEditDetectionVideoFolder")
                ->setText("C:/Users/Someone/Downloads/detectionVideos");
            control<QComboBox>(dialog, "comboBoxIPCameraUrls")->addItem("rtsp://192.168.100.100:8554/live");
            const QString shot = velmora::test::makeScratchDir("screenshots") + "/settingsdialog.png";
            QVERIFY(dialog.grab().save(shot));
            qInfo() << "settings dialog at its opening size:" << shot;
        }
    }

    // Each row pairs a stored number with the one the box must show. 20000 over a maximum of 10000
    // becomes 10000, 0 under a minimum of 1 becomes 1, and 120 within 1 to 3000 stays 120.
    void storedValuesAreClamped_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("spinBox");
        QTest::addColumn<int>("storedValue");
        QTest::addColumn<int>("shown");

        QTest::newRow("delay above the range") << "Process/DelayMS"
                                               << "spinBoxDelayMs" << 20000 << 10000;
        QTest::newRow("no cameras") << "Input/maxCamerasToCheck"
                                    << "spinBoxMaxCameras" << 0 << 1;
        QTest::newRow("exit timeout above the range") << "Process/exitTimeOutSeconds"
                                                      << "spinBoxExitTimeOutSeconds" << 500 << 99;
        QTest::newRow("trigger timeout below the range") << "YOLO/beepIntervalMs"
                                                         << "spinBoxBeepIntervalMs" << 5 << 100;
        QTest::newRow("buffer frames inside the range") << "YOLO/postDetectionBufferFrames"
                                                        << "spinBoxPostDetectionBufferFrames" << 120 << 120;
        QTest::newRow("seconds before the trigger above the range") << "YOLO/preDetectionSeconds"
                                                                    << "spinBoxPreDetectionSeconds" << 45 << 30;
        QTest::newRow("no enrolment frames") << "Process/enrolmentFrames"
                                             << "spinBoxEnrolmentFrames" << 0 << 1;
        // The limit of 3650 days is ten years of 365 days.
        QTest::newRow("keep days above ten years") << "Save/keepDays"
                                                   << "spinBoxKeepDays" << 5000 << 3650;
    }

    // A number out of range is shown as the nearest limit, and OK writes that limit back although
    // nobody touched the box: a stored 500 for the exit timeout becomes 99 in the store. The rule
    // that an untouched OK changes nothing holds only for values the control can show as stored.
    void storedValuesAreClamped()
    {
        QFETCH(QString, key);
        QFETCH(QString, spinBox);
        QFETCH(int, storedValue);
        QFETCH(int, shown);

        writeStored({{key, storedValue}});
        SettingsDialog dialog(nullptr);
        QCOMPARE(dialog.findChild<QSpinBox *>(spinBox)->value(), shown);
        pressOk(dialog);
        QCOMPARE(stored(key).toInt(), shown);
    }

    // The window reads each number with the range its spin box offers here, so the two
    // must not drift apart. A camera count of 0 ("probe nothing") is the one value the
    // window takes and the box does not.
    void windowReadsTheSpinBoxRanges_data()
    {
        // The rows give names only. The limits come from the two sources being compared, so a new
        // range needs no change here as long as both sides get it.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("spinBox");
        QTest::newRow("delay") << "Process/DelayMS"
                               << "spinBoxDelayMs";
        QTest::newRow("cameras") << "Input/maxCamerasToCheck"
                                 << "spinBoxMaxCameras";
        QTest::newRow("exit timeout") << "Process/exitTimeOutSeconds"
                                      << "spinBoxExitTimeOutSeconds";
        QTest::newRow("trigger timeout") << "YOLO/beepIntervalMs"
                                         << "spinBoxBeepIntervalMs";
        QTest::newRow("buffer frames") << "YOLO/postDetectionBufferFrames"
                                       << "spinBoxPostDetectionBufferFrames";
        QTest::newRow("seconds before the trigger") << "YOLO/preDetectionSeconds"
                                                    << "spinBoxPreDetectionSeconds";
        QTest::newRow("enrolment frames") << "Process/enrolmentFrames"
                                          << "spinBoxEnrolmentFrames";
        QTest::newRow("keep days") << "Save/keepDays"
                                   << "spinBoxKeepDays";
    }

    void windowReadsTheSpinBoxRanges()
    {
        QFETCH(QString, key);
        QFETCH(QString, spinBox);
        SettingsDialog dialog(nullptr);
        const auto *box = dialog.findChild<QSpinBox *>(spinBox);
        QVERIFY(box);
        // The limits are compared as qint64, since QCOMPARE needs the same type on both sides and
        // a spin box returns int.
        const velmora::IntegerSetting &range = velmora::integerSetting(key);
        QCOMPARE(range.maximum, qint64(box->maximum()));
        QCOMPARE(range.minimum, key == QLatin1String("Input/maxCamerasToCheck") ? 0 : qint64(box->minimum()));
    }

    // The columns are the identifier in the store, the item text shown for it and the identifier
    // stored after OK. Case matters in the lookup: cap_ffmpeg doesn't match CAP_FFMPEG and is
    // treated like an unknown identifier, which selects the first item.
    void backendByItemData_data()
    {
        QTest::addColumn<QString>("storedBackend");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("saved");

        QTest::newRow("known identifier") << "CAP_FFMPEG"
                                          << "OpenCV (FFmpeg)"
                                          << "CAP_FFMPEG";
#ifdef Q_OS_WIN
        QTest::newRow("identifier in other case") << "cap_ffmpeg"
                                                  << "GStreamer (Direct Show)"
                                                  << "dshowvideosrc";
        QTest::newRow("unknown identifier") << "v4l2src"
                                            << "GStreamer (Direct Show)"
                                            << "dshowvideosrc";
#else
        QTest::newRow("identifier in other case") << "cap_ffmpeg"
                                                  << "GStreamer (V4L2)"
                                                  << "mfvideosrc";
        QTest::newRow("unknown identifier") << "v4l2src"
                                            << "GStreamer (V4L2)"
                                            << "mfvideosrc";
        // Windows identifiers from a shared config: the one that opens the same here.
        QTest::newRow("DirectShow GStreamer") << "dshowvideosrc"
                                              << "GStreamer (V4L2)"
                                              << "mfvideosrc";
        // OpenCV identifiers lead to the OpenCV entry and the GStreamer one above leads to the
        // GStreamer entry, so a shared config keeps its library and only the capture source
        // changes.
        QTest::newRow("OpenCV Media Foundation") << "CAP_MSMF"
                                                 << "OpenCV (FFmpeg)"
                                                 << "CAP_FFMPEG";
        QTest::newRow("OpenCV DirectShow") << "CAP_DSHOW"
                                           << "OpenCV (FFmpeg)"
                                           << "CAP_FFMPEG";
#endif
    }

    // The item on show decides what is saved. An unknown v4l2src shows the first item, and OK then
    // replaces it in the store with that item's identifier, even though the box wasn't touched.
    void backendByItemData()
    {
        QFETCH(QString, storedBackend);
        QFETCH(QString, shown);
        QFETCH(QString, saved);

        writeStored({{"Process/VideoSrc", storedBackend}});
        SettingsDialog dialog(nullptr);
        QCOMPARE(control<QComboBox>(dialog, "comboBoxVideoSrc")->currentText(), shown);
        pressOk(dialog);
        QCOMPARE(stored("Process/VideoSrc").toString(), saved);
    }

    // The threshold box offers what the window accepts, in hundredths.
    void thresholdBoxMatchesTheWindow()
    {
        SettingsDialog dialog(nullptr);
        auto *box = control<QDoubleSpinBox>(dialog, "doubleSpinBoxRecognitionThreshold");
        const velmora::RealSetting &range = velmora::realSetting("Process/recognitionThreshold");
        // QDoubleSpinBox rounds its limits to its number of decimals, so with 2 decimals these
        // comparisons hold only while the setting's limits are whole hundredths.
        QCOMPARE(box->minimum(), range.minimum);
        QCOMPARE(box->maximum(), range.maximum);
        QCOMPARE(box->decimals(), 2);
        QCOMPARE(box->singleStep(), 0.01);
        QCOMPARE(box->value(), range.defaultValue);
        // isAncestorOf also accepts a box inside a nested container, so the group's inner layout
        // may change without breaking this.
        QVERIFY(control<QGroupBox>(dialog, "groupBoxAdvanced")->isAncestorOf(box));
        QCOMPARE(control<QGroupBox>(dialog, "groupBoxAdvanced")->title(), QString("Advanced"));
    }

    // The columns follow one setting through its life: the value shown with an empty store, the
    // value then stored, what the dialog makes of it, and what the user enters. Shown differs from
    // stored when the value is out of range or unreadable: "1.5" is shown as 0.99 and "high" as
    // the default 0.70.
    void newFieldsRoundTrip_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("controlName");
        QTest::addColumn<QVariant>("defaultShown");
        QTest::addColumn<QVariant>("storedValue");
        QTest::addColumn<QVariant>("shown");
        QTest::addColumn<QVariant>("typed");

        QTest::newRow("seconds before the trigger")
            << "YOLO/preDetectionSeconds"
            << "spinBoxPreDetectionSeconds" << QVariant(0) << QVariant(4) << QVariant(4) << QVariant(12);
        QTest::newRow("recognition threshold") << "Process/recognitionThreshold"
                                               << "doubleSpinBoxRecognitionThreshold" << QVariant(0.70)
                                               << QVariant("0.82") << QVariant(0.82) << QVariant(0.65);
        QTest::newRow("recognition threshold out of range") << "Process/recognitionThreshold"
                                                            << "doubleSpinBoxRecognitionThreshold" << QVariant(0.70)
                                                            << QVariant("1.5") << QVariant(0.99) << QVariant(0.3);
        QTest::newRow("recognition threshold not a number") << "Process/recognitionThreshold"
                                                            << "doubleSpinBoxRecognitionThreshold" << QVariant(0.70)
                                                            << QVariant("high") << QVariant(0.70) << QVariant(0.91);
        QTest::newRow("sample match threshold") << "Process/pendingMatchThreshold"
                                                << "doubleSpinBoxPendingMatchThreshold" << QVariant(0.95)
                                                << QVariant("0.88") << QVariant(0.88) << QVariant(0.8);
        QTest::newRow("sample match threshold out of range") << "Process/pendingMatchThreshold"
                                                             << "doubleSpinBoxPendingMatchThreshold" << QVariant(0.95)
                                                             << QVariant("0.1") << QVariant(0.3) << QVariant(0.99);
        QTest::newRow("enrolment frames")
            << "Process/enrolmentFrames"
            << "spinBoxEnrolmentFrames" << QVariant(5) << QVariant(9) << QVariant(9) << QVariant(3);
        // The typed value equals the default here. It must still be written, or the stored 30
        // would stay in force after the user went back to 0.
        QTest::newRow("keep days") << "Save/keepDays"
                                   << "spinBoxKeepDays" << QVariant(0) << QVariant(30) << QVariant(30) << QVariant(0);
    }

    // Shown with the window's default when missing, shown as stored, saved as typed, and
    // shown as saved when the dialog opens again.
    void newFieldsRoundTrip()
    {
        QFETCH(QString, key);
        QFETCH(QString, controlName);
        QFETCH(QVariant, defaultShown);
        QFETCH(QVariant, storedValue);
        QFETCH(QVariant, shown);
        QFETCH(QVariant, typed);

        // QSpinBox and QDoubleSpinBox aren't derived from one another, so both are tried. The int
        // or double is kept in the QVariant to match the type used in the row. Another kind of
        // widget, or none, gives an invalid QVariant, which matches no row.
        const auto valueOf = [&controlName](SettingsDialog &dialog) -> QVariant {
            QWidget *widget = dialog.findChild<QWidget *>(controlName);
            if (auto *spin = qobject_cast<QSpinBox *>(widget))
                return spin->value();
            if (auto *real = qobject_cast<QDoubleSpinBox *>(widget))
                return real->value();
            return {};
        };
        const auto setValue = [&controlName](SettingsDialog &dialog, const QVariant &value) {
            QWidget *widget = dialog.findChild<QWidget *>(controlName);
            if (auto *spin = qobject_cast<QSpinBox *>(widget))
                spin->setValue(value.toInt());
            else if (auto *real = qobject_cast<QDoubleSpinBox *>(widget))
                real->setValue(value.toDouble());
        };
        {
            // Each step makes its own dialog in its own scope, so what it shows has come from the
            // store and not from an earlier dialog's widgets.
            SettingsDialog dialog(nullptr);
            QCOMPARE(valueOf(dialog), defaultShown);
        }
        writeStored({{key, storedValue}});
        {
            SettingsDialog dialog(nullptr);
            QCOMPARE(valueOf(dialog), shown);
            setValue(dialog, typed);
            pressOk(dialog);
        }
        // Compared as text, so a typed 0.65 has to read back as 0.65, without extra digits from
        // the spin box's double.
        QCOMPARE(stored(key).toString(), typed.toString());
        {
            SettingsDialog dialog(nullptr);
            QCOMPARE(valueOf(dialog), typed);
            // Cancel after a change keeps the saved value.
            setValue(dialog, defaultShown);
            QTest::mouseClick(control<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Cancel),
                              Qt::LeftButton);
        }
        QCOMPARE(stored(key).toString(), typed.toString());
    }

    // The field accepts free text, and saving doesn't convert it: 12k reaches the store as typed
    // even though it isn't a number.
    void recordMaxFramesIsStoredAsTyped()
    {
        SettingsDialog dialog(nullptr);
        control<QLineEdit>(dialog, "lineEditRecordMaxFrames")->setText("12k");
        pressOk(dialog);
        QCOMPARE(stored("Save/recordMaxFrames").toString(), QString("12k"));
    }

    // The rows give the stored list and current URL, and then the list and current URL the dialog
    // must show for them.
    void urlList_data()
    {
        QTest::addColumn<QStringList>("storedList");
        QTest::addColumn<QVariant>("storedCurrent"); // invalid: no such key
        QTest::addColumn<QStringList>("shownList");
        QTest::addColumn<QString>("shownCurrent");

        const QString a = "rtsp://127.0.0.1:8554/a";
        const QString b = "rtsp://127.0.0.1:8554/b";
        const QString c = "http://127.0.0.1:8080/video";
        // The window opens no URL then: the dialog shows none rather than the first.
        QTest::newRow("empty current shows no url") << QStringList{a, b} << QVariant("") << QStringList{a, b} << "";
        // An invalid QVariant leaves the key out of the store, while QVariant("") stores an empty
        // text. Both show no URL, and urlList checks that OK keeps the two cases apart.
        QTest::newRow("no current stored shows no url") << QStringList{a, b} << QVariant() << QStringList{a, b} << "";
        QTest::newRow("current in the list") << QStringList{a, b} << QVariant(b) << QStringList{a, b} << b;
        // The stored URL is trimmed first and then, as the list doesn't have it, put on top: a and
        // b with a current URL of c in blanks become c, a, b.
        QTest::newRow("current not in the list goes to the top")
            << QStringList{a, b} << QVariant("  " + c + " ") << QStringList{c, a, b} << c;
        QTest::newRow("current in other case is another url")
            << QStringList{a} << QVariant(a.toUpper()) << QStringList{a.toUpper(), a} << a.toUpper();
        QTest::newRow("nothing stored") << QStringList{} << QVariant("") << QStringList{} << "";
    }

    // The URL shown as current is the one an untouched OK leaves in use.
    void urlList()
    {
        QFETCH(QStringList, storedList);
        QFETCH(QVariant, storedCurrent);
        QFETCH(QStringList, shownList);
        QFETCH(QString, shownCurrent);

        QVariantMap values{{"Input/IPCameraUrls", storedList}};
        if (storedCurrent.isValid())
            values.insert("Input/CurrentIPCameraUrl", storedCurrent);
        writeStored(values);
        SettingsDialog dialog(nullptr);
        auto *urls = control<QComboBox>(dialog, "comboBoxIPCameraUrls");
        QCOMPARE(itemTexts(urls), shownList);
        QCOMPARE(urls->currentText(), shownCurrent);
        // QComboBox uses -1 for no selection. Otherwise the index has to point at the URL's own
        // entry, so the right text in the edit field isn't enough.
        QCOMPARE(urls->currentIndex(), shownCurrent.isEmpty() ? -1 : int(shownList.indexOf(shownCurrent)));
        pressOk(dialog);
        QCOMPARE(stored("Input/IPCameraUrls").toStringList(), shownList);
        QCOMPARE(stored("Input/CurrentIPCameraUrl").toString(), shownCurrent);
        // toString() gives an empty string for a missing key and for an empty value alike, so
        // contains() is needed to see that OK neither created nor removed the key.
        QCOMPARE(velmora::openSettings()->contains("Input/CurrentIPCameraUrl"), storedCurrent.isValid());
    }

    // With no current URL, picking one from the list makes it the current one.
    void pickingAUrlMakesItCurrent()
    {
        writeStored({{"Input/IPCameraUrls", QStringList{"rtsp://127.0.0.1/a", "rtsp://127.0.0.1/b"}}});
        SettingsDialog dialog(nullptr);
        auto *urls = control<QComboBox>(dialog, "comboBoxIPCameraUrls");
        QCOMPARE(urls->currentText(), QString());
        QCOMPARE(urls->lineEdit()->placeholderText(), QString("No URL chosen"));
        // The index goes from -1 to 0, a real change that QComboBox signals. Had the first URL
        // been selected already, setting 0 again would signal nothing.
        urls->setCurrentIndex(0);
        pressOk(dialog);
        QCOMPARE(stored("Input/CurrentIPCameraUrl").toString(), QString("rtsp://127.0.0.1/a"));
    }

    void typedUrlIsAddedTrimmedOnce_data()
    {
        QTest::addColumn<bool>("pressEnter");
        QTest::newRow("leaving the box") << false;
        QTest::newRow("pressing Enter") << true;
    }

    // Types the same URL twice with blanks around it, ending the edit by moving the focus or by a
    // key, and expects one trimmed entry at the top of the list. Until OK is pressed the settings
    // file must not change.
    void typedUrlIsAddedTrimmedOnce()
    {
        QFETCH(bool, pressEnter);
        writeStored({{"Input/IPCameraUrls", QStringList{"rtsp://127.0.0.1:8554/a"}}});
        SettingsDialog dialog(nullptr);
        dialog.show();
        dialog.activateWindow();
        // The loop types into whatever widget has the focus, and the application has a focus
        // widget only while one of its windows is active.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto *urls = control<QComboBox>(dialog, "comboBoxIPCameraUrls");
        auto *elsewhere = control<QSpinBox>(dialog, "spinBoxDelayMs");
        const QString typed = "rtsp://127.0.0.1:8554/typed";

        QSignalSpy saved(&dialog, &SettingsDialog::settingsSaved);
        const QByteArray before = fileBytes();

        // The second round types a URL that is already in the list, which must not add it again.
        // In the row with keys it also covers the second key: Return in the first round, Enter on
        // the keypad in the next.
        for (int round = 0; round < 2; ++round) {
            urls->setFocus();
            // Selects the text so that typing replaces it. Without this the second round would add
            // to the URL left by the first.
            urls->lineEdit()->selectAll();
            // Either the box or its inner line edit may be reported as having the focus, so both
            // are accepted and the keys go to the one that has it.
            QVERIFY(QApplication::focusWidget() == urls || QApplication::focusWidget() == urls->lineEdit());
            QTest::keyClicks(QApplication::focusWidget(), "  " + typed + "  ");
            if (pressEnter)
                QTest::keyClick(QApplication::focusWidget(), round == 0 ? Qt::Key_Return : Qt::Key_Enter);
            else
                elsewhere->setFocus(); // leaving the box finishes the edit
            QCOMPARE(itemTexts(urls), (QStringList{typed, "rtsp://127.0.0.1:8554/a"}));
            QCOMPARE(urls->currentText(), typed);
            // Enter only adds the URL: the dialog stays open and nothing is saved yet.
            QVERIFY(dialog.isVisible());
            // 0 is the value of a dialog that hasn't finished, but also that of QDialog::Rejected,
            // so it proves the dialog still open only together with the check for visibility.
            QCOMPARE(dialog.result(), 0);
            QCOMPARE(saved.count(), 0);
            QCOMPARE(fileBytes(), before);
        }
        pressOk(dialog);
        QCOMPARE(stored("Input/IPCameraUrls").toStringList(), (QStringList{typed, "rtsp://127.0.0.1:8554/a"}));
        QCOMPARE(stored("Input/CurrentIPCameraUrl").toString(), typed);
    }

    // Delete must do nothing on an empty list. With b as the current URL it removes b and leaves
    // a, and OK carries the shorter list into the store.
    void deleteUrl()
    {
        // This dialog is built while the store is empty and is never confirmed, so it can't
        // overwrite the URLs written below.
        SettingsDialog empty(nullptr);
        auto *button = control<QPushButton>(empty, "pushButtonDeleteUrl");
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(control<QComboBox>(empty, "comboBoxIPCameraUrls")->count(), 0);

        writeStored({{"Input/IPCameraUrls", QStringList{"rtsp://127.0.0.1/a", "rtsp://127.0.0.1/b"}},
                     {"Input/CurrentIPCameraUrl", "rtsp://127.0.0.1/b"}});
        SettingsDialog dialog(nullptr);
        QTest::mouseClick(control<QPushButton>(dialog, "pushButtonDeleteUrl"), Qt::LeftButton);
        QCOMPARE(itemTexts(control<QComboBox>(dialog, "comboBoxIPCameraUrls")), QStringList{"rtsp://127.0.0.1/a"});
        pressOk(dialog);
        QCOMPARE(stored("Input/IPCameraUrls").toStringList(), QStringList{"rtsp://127.0.0.1/a"});
    }

    // Switching YOLO off must only grey its controls. Their values are still saved, so that
    // switching it on again later finds the same classes, interval and folders.
    void disablingYoloGreysTheGroupAndKeepsValues()
    {
        writeStored({{"YOLO/enable", true},
                     {"YOLO/enableBeepOnDetection", true},
                     {"YOLO/beepIntervalMs", 5000},
                     {"YOLO/recordOnDetection", true},
                     {"YOLO/selected_classes", QStringList{"dog"}},
                     {"YOLO/detectionVideoFolder", workDir + "/clips"}});
        SettingsDialog dialog(nullptr);
        const char *group[] = {"checkBoxBeepOnDetection",
                               "spinBoxBeepIntervalMs",
                               "labelBeepIntervalMs",
                               "checkBoxDrawYoloBBox",
                               "objectClassListWidget",
                               "pushButtonCheckAllObjects",
                               "pushButtonUncheckAllObjects",
                               "labelPostDetectionBufferFrames",
                               "spinBoxPostDetectionBufferFrames",
                               "checkBoxSaveOnDetection",
                               "labelDetectionImageFolder",
                               "lineEditDetectionImageFolder",
                               "buttonBrowseDetectionImageFolder",
                               "comboBoxDetectionImageFormat",
                               "checkBoxRecordOnDetection",
                               "labelDetectionVideoFolder",
                               "lineEditDetectionVideoFolder",
                               "buttonBrowseDetectionVideoFolder",
                               "checkBoxFewerFiles",
                               "labelPreDetectionSeconds",
                               "spinBoxPreDetectionSeconds"};
        // Checks first that the group is enabled, so that the second loop proves the effect of
        // unticking and not that the controls were off all along.
        for (const char *name : group)
            QVERIFY2(control<QWidget>(dialog, name)->isEnabled(), name);

        auto *enable = control<QCheckBox>(dialog, "checkBoxEnableYolo");
        // setChecked emits toggled() but not clicked(), so the group has to follow the state of
        // the box and not just mouse clicks on it.
        enable->setChecked(false);
        for (const char *name : group)
            QVERIFY2(!control<QWidget>(dialog, name)->isEnabled(), name);
        // The switch must stay outside the greyed group, or YOLO couldn't be turned on again from
        // the dialog.
        QVERIFY(enable->isEnabled());

        pressOk(dialog);
        QCOMPARE(stored("YOLO/enable").toBool(), false);
        QCOMPARE(stored("YOLO/enableBeepOnDetection").toBool(), true);
        QCOMPARE(stored("YOLO/beepIntervalMs").toInt(), 5000);
        QCOMPARE(stored("YOLO/recordOnDetection").toBool(), true);
        QCOMPARE(stored("YOLO/selected_classes").toStringList(), QStringList{"dog"});
        QCOMPARE(stored("YOLO/detectionVideoFolder").toString(), workDir + "/clips");
    }

    // Starts from an empty store, where face recognition is off and its group disabled. Ticking
    // the box must enable the group at once, without OK.
    void faceControlsFollowRecognizeFace()
    {
        SettingsDialog dialog(nullptr);
        auto *recognize = control<QCheckBox>(dialog, "checkBoxRecognizeFace");
        const char *group[] = {"spinBoxExitTimeOutSeconds",
                               "checkBoxDrawFaceBBox",
                               "labelFaceExitTimeout",
                               "labelRecognitionThreshold",
                               "doubleSpinBoxRecognitionThreshold",
                               "labelEnrolmentFrames",
                               "spinBoxEnrolmentFrames"};
        for (const char *name : group)
            QVERIFY2(!control<QWidget>(dialog, name)->isEnabled(), name);
        recognize->setChecked(true);
        for (const char *name : group)
            QVERIFY2(control<QWidget>(dialog, name)->isEnabled(), name);
    }

    void cudaNotAvailableUnticksTheBox()
    {
        // OpenCV returns 0 when built without CUDA and -1 when the driver can't be used, so only a
        // count above 0 means that a device is present.
        if (cv::cuda::getCudaEnabledDeviceCount() > 0)
            QSKIP("this machine has a CUDA device");
        SettingsDialog dialog(nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *useCuda = control<QCheckBox>(dialog, "checkBoxUseCuda");

        // Filled from inside the handler, because the message box may be gone by the time the
        // texts are compared.
        QString title, text;
        onNextModal<QMessageBox>([&](QMessageBox *box) {
            title = box->windowTitle();
            text = box->text();
            box->button(QMessageBox::Ok)->click();
        });
        // The comparisons below rely on this click returning only after the message box has been
        // closed. That happens in the handler, which runs from the event loop of the box.
        QTest::mouseClick(useCuda, Qt::LeftButton);

        QCOMPARE(title, QString("CUDA Not Available"));
        QCOMPARE(text, QString("No CUDA-capable GPU was detected on this machine."));
        QVERIFY(!useCuda->isChecked());
        QCOMPARE(control<QLabel>(dialog, "labelCudaInfo")->text(), QString("No CUDA device detected"));

        pressOk(dialog);
        QCOMPARE(stored("Process/useCuda").toBool(), false);
    }

    // A stored tick for CUDA must be shown as it is, with no message box and no label text.
    // Looking for a device is tied to the user clicking the box and not to opening the dialog.
    void storedCudaIsNotCheckedOnOpen()
    {
        writeStored({{"Process/useCuda", true}});
        SettingsDialog dialog(nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Leaves 100 ms for a message box that would be raised by a timer after the dialog is
        // shown.
        QTest::qWait(100);
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(control<QCheckBox>(dialog, "checkBoxUseCuda")->isChecked());
        QCOMPARE(control<QLabel>(dialog, "labelCudaInfo")->text(), QString());
    }

    // Off when missing, shown as stored, saved when ticked, next to the live-analysis box.
    void fastFilePlaybackBox()
    {
        writeStored({});
        {
            SettingsDialog dialog(nullptr);
            auto *box = control<QCheckBox>(dialog, "checkBoxFastFilePlayback");
            QVERIFY(!box->isChecked());
            QCOMPARE(box->text(), QStringLiteral("Analyse files as fast as possible"));
            QCOMPARE(box->parentWidget(), control<QCheckBox>(dialog, "checkBoxLiveAnalysis")->parentWidget());
            box->setChecked(true);
            pressOk(dialog);
        }
        QCOMPARE(stored("Process/fastFilePlayback").toString(), QStringLiteral("true"));
        {
            SettingsDialog dialog(nullptr);
            auto *box = control<QCheckBox>(dialog, "checkBoxFastFilePlayback");
            QVERIFY(box->isChecked());
            box->setChecked(false);
            pressOk(dialog);
        }
        // Compared as text because toBool() would also give false for a missing key. The word
        // proves that going back to the default was written.
        QCOMPARE(stored("Process/fastFilePlayback").toString(), QStringLiteral("false"));
    }

    // Changes a number, a tick box and a list item, presses the button that deletes a URL, then
    // cancels. The file must keep its bytes and settingsSaved must stay silent, so a control that
    // wrote to the store as soon as it changed would be caught here.
    void cancelWritesNothing()
    {
        writeStored({{"Process/DelayMS", 40}, {"Input/IPCameraUrls", QStringList{"rtsp://127.0.0.1/a"}}});
        const QByteArray before = fileBytes();
        QVERIFY(!before.isEmpty());

        SettingsDialog dialog(nullptr);
        QSignalSpy saved(&dialog, &SettingsDialog::settingsSaved);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        control<QSpinBox>(dialog, "spinBoxDelayMs")->setValue(900);
        control<QCheckBox>(dialog, "checkBoxAlwaysOnTop")->setChecked(true);
        control<QListWidget>(dialog, "objectClassListWidget")->item(0)->setCheckState(Qt::Checked);
        QTest::mouseClick(control<QPushButton>(dialog, "pushButtonDeleteUrl"), Qt::LeftButton);
        QTest::mouseClick(control<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Cancel),
                          Qt::LeftButton);

        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(saved.count(), 0);
        QCOMPARE(fileBytes(), before);
        QCOMPARE(stored("Process/DelayMS").toInt(), 40);
        QCOMPARE(stored("Input/IPCameraUrls").toStringList(), QStringList{"rtsp://127.0.0.1/a"});
    }

    // Names are matched without regard to case, and the result follows the order of the class file
    // and not that of the stored list: Dog, unicorn, PERSON gives person, dog.
    void classList()
    {
        writeStored({{"YOLO/selected_classes", QStringList{"Dog", "unicorn", "PERSON"}}});
        SettingsDialog dialog(nullptr);
        auto *list = control<QListWidget>(dialog, "objectClassListWidget");
        QCOMPARE(list->count(), 80);
        QCOMPARE(list->item(0)->text(), QString("person"));
        QVERIFY(list->item(0)->flags() & Qt::ItemIsUserCheckable);
        QStringList ticked;
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->checkState() == Qt::Checked)
                ticked << list->item(i)->text();
        }
        QCOMPARE(ticked, (QStringList{"person", "dog"}));
        pressOk(dialog);
        // Names the class file does not have are dropped; the file's spelling is kept.
        QCOMPARE(stored("YOLO/selected_classes").toStringList(), (QStringList{"person", "dog"}));
    }

    void checkAllAndUncheckAll()
    {
        // Both buttons belong to the group that is greyed while YOLO is off, and a disabled button
        // ignores clicks.
        writeStored({{"YOLO/enable", true}});
        SettingsDialog dialog(nullptr);
        auto *list = control<QListWidget>(dialog, "objectClassListWidget");
        QTest::mouseClick(control<QPushButton>(dialog, "pushButtonCheckAllObjects"), Qt::LeftButton);
        for (int i = 0; i < list->count(); ++i)
            QCOMPARE(list->item(i)->checkState(), Qt::Checked);
        pressOk(dialog);
        QCOMPARE(stored("YOLO/selected_classes").toStringList().size(), 80);

        // Built after the first OK, so it opens with all 80 classes ticked and the second button
        // has something to undo.
        SettingsDialog again(nullptr);
        QTest::mouseClick(control<QPushButton>(again, "pushButtonUncheckAllObjects"), Qt::LeftButton);
        pressOk(again);
        QCOMPARE(stored("YOLO/selected_classes").toStringList(), QStringList());
    }

    void missingClassFile()
    {
        const QString empty = velmora::test::makeScratchDir("no-class-file");
        // The class file is looked up in the current directory, so moving to an empty folder makes
        // it missing.
        QVERIFY(QDir::setCurrent(empty));
        writeStored({{"YOLO/selected_classes", QStringList{"dog"}}});
        // Has to come before the dialog is built. Qt Test also fails the test if the announced
        // message never arrives, so this checks the warning as well as keeping it out of the log.
        QTest::ignoreMessage(QtWarningMsg, "Failed to open COCO class file: \"coco.names\"");
        SettingsDialog dialog(nullptr);
        // Goes back before the comparisons, because a failed one returns at once and would leave
        // the later tests in the folder without a class file.
        QVERIFY(QDir::setCurrent(workDir));
        QCOMPARE(control<QListWidget>(dialog, "objectClassListWidget")->count(), 0);
        pressOk(dialog);
        // Without class names there is nothing to tick, so OK is expected to leave an empty
        // selection and dog is dropped.
        QCOMPARE(stored("YOLO/selected_classes").toStringList(), QStringList());
    }

    // startExists says whether the folder in the line edit is there. If it isn't, the chooser must
    // open in the home folder.
    void folderChoosers_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("lineEdit");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("startExists");

        QTest::newRow("output folder") << "buttonBrowseOutputFolder"
                                       << "lineEditSaveFolder"
                                       << "Select Image/Video Save Folder" << true;
        QTest::newRow("face folder from a missing folder") << "buttonBrowseImageFolder"
                                                           << "lineEditImageFolder"
                                                           << "Select Face Image Save Folder" << false;
        QTest::newRow("detection video folder") << "buttonBrowseDetectionVideoFolder"
                                                << "lineEditDetectionVideoFolder"
                                                << "Select Detection Video Save Folder" << true;
        QTest::newRow("detection image folder") << "buttonBrowseDetectionImageFolder"
                                                << "lineEditDetectionImageFolder"
                                                << "Select Detection Image Save Folder" << true;
    }

    // Opens the chooser by its browse button, records how it was set up, picks another folder in
    // it and accepts. The chosen path must appear in the line edit but not in the settings file.
    void folderChoosers()
    {
        QFETCH(QString, button);
        QFETCH(QString, lineEdit);
        QFETCH(QString, title);
        QFETCH(bool, startExists);

        // The browse buttons for the detection folders are disabled while YOLO is off, so it has
        // to be on for those rows.
        writeStored({{"YOLO/enable", true}});
        const QString start = velmora::test::makeScratchDir("chooser-start");
        const QString chosen = velmora::test::makeScratchDir("chooser-chosen");
        SettingsDialog dialog(nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *edit = dialog.findChild<QLineEdit *>(lineEdit);
        // The start folder goes into the line edit and not into the store, so the chooser has to
        // start from what the field shows at that moment, saved or not.
        edit->setText(startExists ? start : start + "/not-there");

        QString seenTitle, seenFolder;
        QFileDialog::Options seenOptions;
        // Starts with a mode the test doesn't expect, so the check below can't pass if the handler
        // never ran.
        QFileDialog::FileMode seenMode = QFileDialog::AnyFile;
        QWidget *seenParent = nullptr;
        onNextModal<QFileDialog>([&](QFileDialog *chooser) {
            seenTitle = chooser->windowTitle();
            seenFolder = chooser->directory().absolutePath();
            seenOptions = chooser->options();
            seenMode = chooser->fileMode();
            seenParent = chooser->parentWidget();
            chooser->setDirectory(chosen);
            // accept() is protected in QFileDialog but public in QDialog. The cast makes it
            // callable, and as it is virtual the version of QFileDialog still runs.
            static_cast<QDialog *>(chooser)->accept();
        });
        QTest::mouseClick(dialog.findChild<QPushButton *>(button), Qt::LeftButton);

        QCOMPARE(seenTitle, title);
        QCOMPARE(seenFolder, startExists ? start : QDir::homePath());
        QCOMPARE(seenMode, QFileDialog::Directory);
        QCOMPARE(seenParent, &dialog);
        // The flags are tested one by one, so further options may be set without failing the test.
        // DontUseNativeDialog matters to the test itself, as the handler drives the chooser as a
        // Qt widget.
        for (QFileDialog::Option option : {QFileDialog::ShowDirsOnly, QFileDialog::DontUseNativeDialog,
                                           QFileDialog::DontResolveSymlinks, QFileDialog::DontUseCustomDirectoryIcons})
            QVERIFY(seenOptions.testFlag(option));
        QCOMPARE(edit->text(), chosen);
        // Nothing is stored before OK.
        QVERIFY(!fileBytes().contains(chosen.toUtf8()));
    }
};

// Supplies a main() that creates a QApplication, which widgets need. The moc output is included
// after it because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
