/*
 * Shows the settings of an INI file in a form and writes back what changed. loadSettings() fills
 * the controls and then keeps a snapshot of them in shownValues; saveSettings() compares the
 * controls with that snapshot and with the file. Edits live in the controls alone until OK, which
 * checks the database URL, saves, emits settingsSaved() and only then closes. The connection test
 * runs beside this, with checkedUrl remembering which text its answer belongs to.
 */
#include "settings/settingsdialog.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextStream>

#include <opencv2/core.hpp>
#include <opencv2/core/cuda.hpp>

#include <algorithm>

#include "core/logging.h"
#include "faces/storeconnectioncheck.h"
#include "faces/storeurl.h"
#include "settings/configstore.h"
#include "settings/modellocator.h"
#include "settings/settingsreader.h"
#include "video/videobackend.h"
#include "ui_settingsdialog.h"

namespace {

// Rows of class names in view at once; the dialog still fits 800 x 600.
constexpr int kClassListRows = 5;

// A text the box does not offer leaves its present choice standing, so an unknown stored format
// never empties the box.
void selectText(QComboBox *box, const QString &text)
{
    const int index = box->findText(text);
    if (index >= 0)
        box->setCurrentIndex(index);
}

} // namespace

// The file is created before the delegated constructor opens it as its QSettings member.
SettingsDialog::SettingsDialog(QWidget *parent)
    : SettingsDialog(velmora::createSettingsFile(), parent)
{}

SettingsDialog::SettingsDialog(const QString &fileName, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::SettingsDialog)
    , settings(fileName, QSettings::IniFormat)
{
    ui->setupUi(this);
    // Only the back ends that open something different here.
    for (const VideoBackend::Choice &choice : VideoBackend::choices())
        ui->comboBoxVideoSrc->addItem(choice.label, choice.backend);

    loadSettings();

    // The handlers are not connected yet, so the enabled states that follow from the loaded check
    // boxes are set by hand.
    updateYoloControls(ui->checkBoxEnableYolo->checkState());
    updateFaceControls(ui->checkBoxRecognizeFace->checkState());

    // Bound after loading, so filling the controls runs none of the handlers.
    connect(ui->comboBoxIPCameraUrls->lineEdit(), &QLineEdit::editingFinished, this, &SettingsDialog::addCurrentUrl);
    // Enter in the URL box adds the URL; it must not reach the dialog and press OK.
    ui->comboBoxIPCameraUrls->installEventFilter(this);
    ui->comboBoxIPCameraUrls->lineEdit()->installEventFilter(this);
    connect(ui->pushButtonDeleteUrl, &QPushButton::clicked, this, &SettingsDialog::deleteCurrentUrl);
    connect(ui->buttonBrowseOutputFolder, &QPushButton::clicked, this, &SettingsDialog::browseOutputFolder);
    connect(ui->buttonBrowseImageFolder, &QPushButton::clicked, this, &SettingsDialog::browseFaceImageFolder);
    connect(ui->buttonBrowseDetectionVideoFolder, &QPushButton::clicked, this,
            &SettingsDialog::browseDetectionVideoFolder);
    connect(ui->buttonBrowseDetectionImageFolder, &QPushButton::clicked, this,
            &SettingsDialog::browseDetectionImageFolder);
    // OK closes the dialog only once the values are saved, and not at all when one is
    // refused; the form's own accept() would close it first.
    disconnect(ui->buttonBox, &QDialogButtonBox::accepted, this, qOverload<>(&QDialog::accept));
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &SettingsDialog::onSaveClicked);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &SettingsDialog::onCancelClicked);
    connect(ui->checkBoxEnableYolo, &QCheckBox::stateChanged, this, &SettingsDialog::updateYoloControls);
    connect(ui->checkBoxRecognizeFace, &QCheckBox::stateChanged, this, &SettingsDialog::updateFaceControls);
    // This box decides only about the pre-trigger seconds; the YOLO box reaches the same method
    // through updateYoloControls().
    connect(ui->checkBoxRecordOnDetection, &QCheckBox::toggled, this, &SettingsDialog::updatePreTriggerControls);
    connect(ui->pushButtonCheckAllObjects, &QPushButton::clicked, this, &SettingsDialog::checkAllClasses);
    connect(ui->pushButtonUncheckAllObjects, &QPushButton::clicked, this, &SettingsDialog::uncheckAllClasses);
    connect(ui->checkBoxUseCuda, &QCheckBox::toggled, this, &SettingsDialog::checkCudaSupport);

    connectionCheck = new velmora::StoreConnectionCheck(this);
    connect(ui->pushButtonTestConnection, &QPushButton::clicked, this, &SettingsDialog::testConnection);
    connect(connectionCheck, &velmora::StoreConnectionCheck::finished, this, &SettingsDialog::showConnectionAnswer);
    // An answer is about the text it was given; another text has none yet.
    connect(ui->lineEditDatabaseUrl, &QLineEdit::textChanged, this, [this](const QString &text) {
        // While a test runs, the "Connecting" line stays; showConnectionAnswer() compares the
        // texts when the answer arrives.
        if (!connectionCheck->isRunning() && text.trimmed() != checkedUrl)
            ui->labelConnectionAnswer->clear();
    });
}

SettingsDialog::~SettingsDialog()
{
    // The form object is no QObject child and needs its own delete; the widgets and the connection
    // check belong to the dialog.
    delete ui;
}

// "  Door " gives "Settings — Door"; a blank name gives plain "Settings", without a dangling dash.
QString SettingsDialog::titleFor(const QString &cameraName)
{
    const QString name = cameraName.trimmed();
    if (name.isEmpty())
        return QStringLiteral("Settings");
    return QStringLiteral("Settings — %1").arg(name);
}

void SettingsDialog::setCameraName(const QString &name)
{
    setWindowTitle(titleFor(name));
}

void SettingsDialog::loadSettings()
{
    // These folder defaults must stay the same as those in MainWindow::refreshSettings(), or the
    // dialog would show a folder that the window does not use.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The numbers default to what the window runs with, so the dialog never shows
    // values other than the ones in use.
    const auto defaultInteger = [](const char *key) {
        return velmora::integerSetting(QLatin1String(key)).defaultValue;
    };

    ui->lineEditSaveFolder->setText(settings.value("Save/OutputFolder", downloads).toString());
    ui->lineEditImageFolder->setText(settings.value("Save/ImageFolder", documents + "/faces").toString());
    selectText(ui->comboBoxImageFormat, settings.value("Save/ImageFormat", ".jpg").toString());
    selectText(ui->comboBoxVideoFormat, settings.value("Save/VideoFormat", ".mp4").toString());
    selectText(ui->comboBoxDetectionImageFormat, settings.value("YOLO/detectionImageFormat", ".jpg").toString());
    ui->spinBoxDelayMs->setValue(settings.value("Process/DelayMS", defaultInteger("Process/DelayMS")).toInt());

    // The box offers only some back ends, so the stored name is first mapped to the offered one.
    // If even that is not found, the first choice stays selected.
    const int backend = ui->comboBoxVideoSrc->findData(
        VideoBackend::offeredEquivalent(settings.value("Process/VideoSrc", "mfvideosrc").toString()));
    if (backend >= 0)
        ui->comboBoxVideoSrc->setCurrentIndex(backend);

    ui->spinBoxMaxCameras->setValue(
        settings.value("Input/maxCamerasToCheck", defaultInteger("Input/maxCamerasToCheck")).toInt());
    ui->checkBoxOverlayTime->setChecked(settings.value("Process/AddDateTimeToFrame", false).toBool());
    ui->checkBoxAlwaysOnTop->setChecked(settings.value("MainWindow/isAlwaysOnTop", false).toBool());
    ui->lineEditDatabaseUrl->setText(settings.value("Database/url").toString().trimmed());

    QComboBox *urls = ui->comboBoxIPCameraUrls;
    urls->clear();
    urls->addItems(settings.value("Input/IPCameraUrls").toStringList());
    const QString currentUrl = settings.value("Input/CurrentIPCameraUrl").toString().trimmed();
    if (!currentUrl.isEmpty()) {
        // Case counts, because two URLs that differ only in the case of their path can be
        // different streams.
        int index = urls->findText(currentUrl, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index < 0) {
            // A current URL missing from the list goes to the front: with A and B stored and C
            // current, the box holds C, A, B and shows C.
            urls->insertItem(0, currentUrl);
            index = 0;
        }
        urls->setCurrentIndex(index);
    } else {
        // The window opens no URL then; showing the first of the list would promise one
        // that an untouched OK does not store.
        urls->setCurrentIndex(-1);
    }
    urls->lineEdit()->setPlaceholderText(QStringLiteral("No URL chosen"));

    ui->spinBoxExitTimeOutSeconds->setValue(
        settings.value("Process/exitTimeOutSeconds", defaultInteger("Process/exitTimeOutSeconds")).toInt());
    // This is a text field, so the number used as default is turned into text first.
    ui->lineEditRecordMaxFrames->setText(
        settings.value("Save/recordMaxFrames", QString::number(defaultInteger("Save/recordMaxFrames"))).toString());
    ui->checkBoxUseCuda->setChecked(settings.value("Process/useCuda", false).toBool());
    ui->checkBoxRecognizeFace->setChecked(settings.value("Process/recognizeFace", false).toBool());
    ui->checkBoxEnableYolo->setChecked(settings.value("YOLO/enable", false).toBool());
    ui->checkBoxBeepOnDetection->setChecked(settings.value("YOLO/enableBeepOnDetection", false).toBool());
    ui->spinBoxBeepIntervalMs->setValue(
        settings.value("YOLO/beepIntervalMs", defaultInteger("YOLO/beepIntervalMs")).toInt());
    ui->checkBoxDrawYoloBBox->setChecked(settings.value("YOLO/drawYoloBBox", true).toBool());
    ui->checkBoxDrawFaceBBox->setChecked(settings.value("Process/drawFaceBBox", true).toBool());
    ui->checkBoxLiveAnalysis->setChecked(settings.value("Process/liveAnalysis", false).toBool());
    ui->checkBoxFastFilePlayback->setChecked(settings.value("Process/fastFilePlayback", false).toBool());
    ui->checkBoxSaveOnDetection->setChecked(settings.value("YOLO/enableSaveOnDetection", false).toBool());
    ui->checkBoxRecordOnDetection->setChecked(settings.value("YOLO/recordOnDetection", false).toBool());
    ui->spinBoxPostDetectionBufferFrames->setValue(
        settings.value("YOLO/postDetectionBufferFrames", defaultInteger("YOLO/postDetectionBufferFrames")).toInt());
    ui->spinBoxPreDetectionSeconds->setValue(
        settings.value("YOLO/preDetectionSeconds", defaultInteger("YOLO/preDetectionSeconds")).toInt());
    // Decimal text as the reader takes it ("0.75"); the spin box clamps and rounds it.
    const velmora::RealSetting &threshold = velmora::realSetting(QStringLiteral("Process/recognitionThreshold"));
    // The reader's own conversion is used here, so the dialog and the reader understand a stored
    // threshold alike.
    ui->doubleSpinBoxRecognitionThreshold->setValue(
        velmora::SettingsReader::toReal(settings.value(threshold.key, threshold.defaultValue), threshold));
    const velmora::RealSetting &sampleThreshold = velmora::realSetting(QStringLiteral("Process/pendingMatchThreshold"));
    ui->doubleSpinBoxPendingMatchThreshold->setValue(velmora::SettingsReader::toReal(
        settings.value(sampleThreshold.key, sampleThreshold.defaultValue), sampleThreshold));
    ui->spinBoxEnrolmentFrames->setValue(
        settings.value("Process/enrolmentFrames", defaultInteger("Process/enrolmentFrames")).toInt());
    ui->spinBoxKeepDays->setValue(settings.value("Save/keepDays", defaultInteger("Save/keepDays")).toInt());
    ui->lineEditDetectionVideoFolder->setText(
        settings.value("YOLO/detectionVideoFolder", downloads + "/detectionVideos").toString());
    ui->checkBoxFewerFiles->setChecked(settings.value("YOLO/fewerFiles", false).toBool());
    ui->lineEditDetectionImageFolder->setText(
        settings.value("YOLO/detectionImageFolder", downloads + "/detectionImages").toString());

    // One item is made per name in the class file, not per stored name. The match ignores case, so
    // a stored "Person" ticks "person", and saving then uses the spelling of the class file.
    const QStringList selected = settings.value("YOLO/selected_classes").toStringList();
    const QStringList names = loadClassNames(QStringLiteral("coco.names"));
    ui->objectClassListWidget->clear();
    for (const QString &name : names) {
        auto *item = new QListWidgetItem(name, ui->objectClassListWidget);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(selected.contains(name, Qt::CaseInsensitive) ? Qt::Checked : Qt::Unchecked);
    }
    // Must follow the filling of the list, since the cell width is measured from its items.
    fitClassListToNames();

    // Must come last: the snapshot holds what the controls report after clamping and rounding, not
    // what the file said. Taken earlier, it would make untouched controls look changed.
    shownValues = controlValues();
}

void SettingsDialog::fitClassListToNames()
{
    // The names in columns as wide as the longest one, each row as tall as its check
    // box with a gap: no name is cut off and the boxes do not run into each other.
    QListWidget *list = ui->objectClassListWidget;
    // Left to right with wrapping fills each row before starting the next, and Adjust lays the
    // names out again when the dialog is resized.
    list->setViewMode(QListView::ListMode);
    list->setFlow(QListView::LeftToRight);
    list->setWrapping(true);
    list->setResizeMode(QListView::Adjust);
    list->setUniformItemSizes(true);
    int widest = 0;
    for (int i = 0; i < list->count(); ++i)
        widest = std::max(widest, list->fontMetrics().horizontalAdvance(list->item(i)->text()));
    QStyleOptionButton option;
    option.initFrom(list);
    QStyle *style = list->style();
    const int indicator = style->pixelMetric(QStyle::PM_IndicatorWidth, &option, list);
    const int labelSpacing = style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, list);
    // With an indicator of 16 and a font height of 18 pixels, a row is 18 + 6 = 24 pixels high.
    const int rowHeight = std::max(indicator, list->fontMetrics().height()) + 6;
    // The view's own margins around the box and the text, with room to spare.
    const int padding = 16;
    // An indicator of 16, a spacing of 4 and a longest name of 90 give a width of 16 + 4 + 90 + 16
    // = 126. An empty list still gets a cell, with 0 for the name.
    const QSize cell(indicator + labelSpacing + widest + padding, rowHeight);
    list->setGridSize(cell);
    for (int i = 0; i < list->count(); ++i)
        list->item(i)->setSizeHint(cell);
    // At least one column, and whole rows only: a row cut in half at the bottom would
    // show half a name.
    const int scrollBar = style->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    // The scroll bar is counted in even when it is hidden, so its appearance cannot push out the
    // only column.
    list->setMinimumWidth(cell.width() + scrollBar + 2 * list->frameWidth());
    // For rows of 24 pixels and a frame of 1 this is 5 * 24 + 2 = 122 pixels.
    list->setFixedHeight(kClassListRows * rowHeight + 2 * list->frameWidth());
}

// Reads every control as a pair of key and value. saveSettings() compares two results of this
// method by position, so the order and the number of entries must not depend on the state of the
// controls. A new setting needs a line here as well as in loadSettings(), or it is shown but never
// saved. Disabled controls are read too, so switching an analysis off keeps its other settings.
QList<QPair<QString, QVariant>> SettingsDialog::controlValues() const
{
    QStringList urls;
    for (int i = 0; i < ui->comboBoxIPCameraUrls->count(); ++i)
        urls << ui->comboBoxIPCameraUrls->itemText(i);
    QStringList classes;
    for (int i = 0; i < ui->objectClassListWidget->count(); ++i) {
        const QListWidgetItem *item = ui->objectClassListWidget->item(i);
        if (item->checkState() == Qt::Checked)
            classes << item->text();
    }

    return {
        {"Save/OutputFolder", ui->lineEditSaveFolder->text()},
        {"Save/ImageFolder", ui->lineEditImageFolder->text()},
        {"Save/ImageFormat", ui->comboBoxImageFormat->currentText()},
        {"Save/VideoFormat", ui->comboBoxVideoFormat->currentText()},
        {"YOLO/detectionImageFormat", ui->comboBoxDetectionImageFormat->currentText()},
        {"Process/DelayMS", ui->spinBoxDelayMs->value()},
        {"Process/VideoSrc", ui->comboBoxVideoSrc->currentData().toString()},
        {"Input/maxCamerasToCheck", ui->spinBoxMaxCameras->value()},
        {"Process/AddDateTimeToFrame", ui->checkBoxOverlayTime->isChecked()},
        {"MainWindow/isAlwaysOnTop", ui->checkBoxAlwaysOnTop->isChecked()},
        {"Database/url", ui->lineEditDatabaseUrl->text().trimmed()},
        {"Input/IPCameraUrls", urls},
        {"Input/CurrentIPCameraUrl", ui->comboBoxIPCameraUrls->currentText().trimmed()},
        {"Process/exitTimeOutSeconds", ui->spinBoxExitTimeOutSeconds->value()},
        {"Save/recordMaxFrames", ui->lineEditRecordMaxFrames->text()},
        {"Process/useCuda", ui->checkBoxUseCuda->isChecked()},
        {"Process/recognizeFace", ui->checkBoxRecognizeFace->isChecked()},
        {"YOLO/enable", ui->checkBoxEnableYolo->isChecked()},
        {"YOLO/enableBeepOnDetection", ui->checkBoxBeepOnDetection->isChecked()},
        {"YOLO/beepIntervalMs", ui->spinBoxBeepIntervalMs->value()},
        {"YOLO/drawYoloBBox", ui->checkBoxDrawYoloBBox->isChecked()},
        {"Process/drawFaceBBox", ui->checkBoxDrawFaceBBox->isChecked()},
        {"Process/liveAnalysis", ui->checkBoxLiveAnalysis->isChecked()},
        {"Process/fastFilePlayback", ui->checkBoxFastFilePlayback->isChecked()},
        {"YOLO/enableSaveOnDetection", ui->checkBoxSaveOnDetection->isChecked()},
        {"YOLO/recordOnDetection", ui->checkBoxRecordOnDetection->isChecked()},
        {"YOLO/postDetectionBufferFrames", ui->spinBoxPostDetectionBufferFrames->value()},
        {"YOLO/preDetectionSeconds", ui->spinBoxPreDetectionSeconds->value()},
        {"Process/recognitionThreshold", ui->doubleSpinBoxRecognitionThreshold->value()},
        {"Process/pendingMatchThreshold", ui->doubleSpinBoxPendingMatchThreshold->value()},
        {"Process/enrolmentFrames", ui->spinBoxEnrolmentFrames->value()},
        {"Save/keepDays", ui->spinBoxKeepDays->value()},
        {"YOLO/detectionVideoFolder", ui->lineEditDetectionVideoFolder->text()},
        {"YOLO/fewerFiles", ui->checkBoxFewerFiles->isChecked()},
        {"YOLO/detectionImageFolder", ui->lineEditDetectionImageFolder->text()},
        {"YOLO/selected_classes", classes},
    };
}

namespace {

// Whether the file's `stored` text already says `value`: "5" is 5, "true" is true, a
// one-name list is read back as plain text.
bool storedAs(const QVariant &stored, const QVariant &value)
{
    // A list needs its own branch: a QVariant holding several strings converts to an empty string,
    // so all longer lists would look equal as text. toStringList() also turns a single stored text
    // into a list of one name.
    if (value.typeId() == QMetaType::QStringList)
        return stored.toStringList() == value.toStringList();
    // The comparison is by text, so another spelling of the same value counts as different: a
    // stored "1" loads as true, but "1" is not "true", and OK rewrites it.
    return stored.toString() == value.toString();
}

} // namespace

void SettingsDialog::saveSettings()
{
    // Only what the user changed, or what the file holds in another form than shown
    // (clamped numbers, names the class file spells otherwise or lacks): an untouched OK
    // leaves config.ini as it was and adds no key.
    const QList<QPair<QString, QVariant>> values = controlValues();
    for (qsizetype i = 0; i < values.size(); ++i) {
        const auto &[key, value] = values.at(i);
        // Catches the user's edits, including those to keys the file does not have yet. Both lists
        // come from controlValues(), so index i means the same key in each.
        const bool changed = value != shownValues.value(i).second;
        // A missing key never counts as different, which is why defaults are not written out. If a
        // stored -3 is clamped to 0 by its spin box, the snapshot and the control agree on 0, but
        // "-3" and "0" differ and 0 is written.
        const bool differs = settings.contains(key) && !storedAs(settings.value(key), value);
        if (changed || differs)
            settings.setValue(key, value);
    }

    // On disk before anyone is told, not only in this process's shared view.
    settings.sync();
}

// Returns the trimmed, non-empty lines in file order. A file that is missing or cannot be opened
// gives a warning and an empty list, so the dialog still opens.
QStringList SettingsDialog::loadClassNames(const QString &fileName)
{
    QStringList names;
    QFile file(velmora::locateModel(fileName));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qCWarning(lcSettings) << "Failed to open COCO class file:" << fileName;
        return names;
    }
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (!line.isEmpty())
            names << line;
    }
    return names;
}

// The order matters. A refused URL stops everything before the first write; the values are on disk
// before settingsSaved(), because the window rereads the file through its own QSettings object;
// closing comes last.
void SettingsDialog::onSaveClicked()
{
    if (!databaseUrlAcceptable())
        return;
    saveSettings();
    emit settingsSaved();
    accept();
}

// Nothing has to be undone, since controls, URL list and ticks reach the file only through
// saveSettings().
void SettingsDialog::onCancelClicked()
{
    reject();
}

void SettingsDialog::updateYoloControls(int state)
{
    // The slot gets a check state, not a bool; anything but fully checked counts as off.
    const bool enabled = state == Qt::Checked;
    const QList<QWidget *> controls{
        ui->checkBoxBeepOnDetection,
        ui->spinBoxBeepIntervalMs,
        ui->labelBeepIntervalMs,
        ui->checkBoxDrawYoloBBox,
        ui->objectClassListWidget,
        ui->pushButtonCheckAllObjects,
        ui->pushButtonUncheckAllObjects,
        ui->labelPostDetectionBufferFrames,
        ui->spinBoxPostDetectionBufferFrames,
        ui->checkBoxSaveOnDetection,
        ui->labelDetectionImageFolder,
        ui->lineEditDetectionImageFolder,
        ui->buttonBrowseDetectionImageFolder,
        ui->comboBoxDetectionImageFormat,
        ui->checkBoxRecordOnDetection,
        ui->labelDetectionVideoFolder,
        ui->lineEditDetectionVideoFolder,
        ui->buttonBrowseDetectionVideoFolder,
        ui->checkBoxFewerFiles,
    };
    for (QWidget *control : controls)
        control->setEnabled(enabled);
    // Must follow the loop or the seconds field could stay enabled after YOLO is switched off, as
    // it depends on both boxes.
    updatePreTriggerControls();
}

void SettingsDialog::updatePreTriggerControls()
{
    // Only a detection clip begins with the seconds before its trigger.
    const bool enabled = ui->checkBoxEnableYolo->isChecked() && ui->checkBoxRecordOnDetection->isChecked();
    ui->labelPreDetectionSeconds->setEnabled(enabled);
    ui->spinBoxPreDetectionSeconds->setEnabled(enabled);
}

void SettingsDialog::updateFaceControls(int state)
{
    const bool enabled = state == Qt::Checked;
    ui->spinBoxExitTimeOutSeconds->setEnabled(enabled);
    ui->checkBoxDrawFaceBBox->setEnabled(enabled);
    ui->labelFaceExitTimeout->setEnabled(enabled);
    // The casts give the braced list one element type; labels and spin boxes mixed would not
    // compile.
    for (QWidget *control :
         {static_cast<QWidget *>(ui->labelRecognitionThreshold),
          static_cast<QWidget *>(ui->doubleSpinBoxRecognitionThreshold),
          static_cast<QWidget *>(ui->labelPendingMatchThreshold),
          static_cast<QWidget *>(ui->doubleSpinBoxPendingMatchThreshold),
          static_cast<QWidget *>(ui->labelEnrolmentFrames), static_cast<QWidget *>(ui->spinBoxEnrolmentFrames)})
        control->setEnabled(enabled);
}

void SettingsDialog::addCurrentUrl()
{
    QComboBox *urls = ui->comboBoxIPCameraUrls;
    // Copied before entries are removed, because removing the current one changes the text of the
    // box.
    const QString url = urls->currentText().trimmed();
    if (url.isEmpty())
        return;
    // Enter makes the box insert the text as typed, blanks included; keep the trimmed one.
    for (int i = urls->count() - 1; i >= 0; --i) {
        // Going from the last entry down keeps the indexes still to be visited valid after a
        // removal. With "abc" typed as " abc ", the padded entry goes while an exact "abc" stays.
        const QString text = urls->itemText(i);
        if (text != url && text.trimmed() == url)
            urls->removeItem(i);
    }
    int index = urls->findText(url, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // Only an unknown URL is inserted, at the front; a known one is just selected, so repeated
    // Enter makes no duplicates.
    if (index < 0) {
        urls->insertItem(0, url);
        index = 0;
    }
    urls->setCurrentIndex(index);
}

bool SettingsDialog::eventFilter(QObject *watched, QEvent *event)
{
    const bool urlBox = watched == ui->comboBoxIPCameraUrls || watched == ui->comboBoxIPCameraUrls->lineEdit();
    if (urlBox && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            addCurrentUrl();
            // Returning true ends the handling of the key here. All other keys, and events of
            // other objects, go on to the base class.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void SettingsDialog::deleteCurrentUrl()
{
    const int index = ui->comboBoxIPCameraUrls->currentIndex();
    // The index is -1 when no entry is selected. The removal affects the box alone until OK stores
    // the list.
    if (index >= 0)
        ui->comboBoxIPCameraUrls->removeItem(index);
}

void SettingsDialog::checkAllClasses()
{
    for (int i = 0; i < ui->objectClassListWidget->count(); ++i)
        ui->objectClassListWidget->item(i)->setCheckState(Qt::Checked);
}

void SettingsDialog::uncheckAllClasses()
{
    for (int i = 0; i < ui->objectClassListWidget->count(); ++i)
        ui->objectClassListWidget->item(i)->setCheckState(Qt::Unchecked);
}

void SettingsDialog::browseOutputFolder()
{
    chooseFolder(ui->lineEditSaveFolder, QStringLiteral("Select Image/Video Save Folder"));
}

void SettingsDialog::browseFaceImageFolder()
{
    chooseFolder(ui->lineEditImageFolder, QStringLiteral("Select Face Image Save Folder"));
}

void SettingsDialog::browseDetectionVideoFolder()
{
    chooseFolder(ui->lineEditDetectionVideoFolder, QStringLiteral("Select Detection Video Save Folder"));
}

void SettingsDialog::browseDetectionImageFolder()
{
    chooseFolder(ui->lineEditDetectionImageFolder, QStringLiteral("Select Detection Image Save Folder"));
}

// Shared by the four browse buttons. Cancelling leaves the field as it was, and a chosen folder is
// stored only with OK.
void SettingsDialog::chooseFolder(QLineEdit *target, const QString &title)
{
    const QString current = target->text();
    // A folder that is empty or does not exist falls back to the home directory, so the chooser
    // opens somewhere real.
    const QString start = !current.isEmpty() && QFileInfo(current).isDir() ? current : QDir::homePath();

    QFileDialog chooser(this, title, QDir(start).absolutePath());
    chooser.setFileMode(QFileDialog::Directory);
    chooser.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog | QFileDialog::DontResolveSymlinks
                       | QFileDialog::DontUseCustomDirectoryIcons);
    if (chooser.exec() != QDialog::Accepted)
        return;
    const QStringList chosen = chooser.selectedFiles();
    if (!chosen.isEmpty() && !chosen.first().isEmpty())
        target->setText(chosen.first());
}

// Runs when the box is toggled after loading, so opening the dialog with CUDA already on shows no
// message. Without a usable device the box is unticked again and the label says why.
void SettingsDialog::checkCudaSupport(bool checked)
{
    if (!checked) {
        ui->labelCudaInfo->clear();
        return;
    }
    try {
        // OpenCV reports 0 without CUDA support or devices and -1 when the driver is missing or
        // does not fit, so both end here.
        if (cv::cuda::getCudaEnabledDeviceCount() <= 0) {
            QMessageBox::information(this, QStringLiteral("CUDA Not Available"),
                                     QStringLiteral("No CUDA-capable GPU was detected on this machine."),
                                     QMessageBox::Ok);
            // Unticking emits toggled(false) and re-enters this method, which clears the label.
            // The text therefore has to be set afterwards; the other failure branches keep the
            // same order.
            ui->checkBoxUseCuda->setChecked(false);
            ui->labelCudaInfo->setText(QStringLiteral("No CUDA device detected"));
            return;
        }
        // Only the first device is examined, even when there are several.
        const cv::cuda::DeviceInfo device(0);
        if (device.isCompatible()) {
            const QString name = QString::fromLocal8Bit(device.name());
            ui->labelCudaInfo->setText(QStringLiteral("CUDA Device: ") + name);
            ui->labelCudaInfo->setToolTip(QStringLiteral("Device: %1\nCompute Capability: %2.%3")
                                              .arg(name)
                                              .arg(device.majorVersion())
                                              .arg(device.minorVersion()));
        } else {
            QMessageBox::information(
                this, QStringLiteral("CUDA Not Compatible"),
                QStringLiteral("A CUDA device was found, but it is not compatible with OpenCV's requirements."),
                QMessageBox::Ok);
            ui->checkBoxUseCuda->setChecked(false);
            ui->labelCudaInfo->setText(QStringLiteral("CUDA device not compatible"));
        }
    } catch (const cv::Exception &e) {
        // Querying the driver can throw, and an exception must not leave a slot called by Qt.
        QMessageBox::warning(
            this, QStringLiteral("CUDA Error"),
            QStringLiteral("Error while checking CUDA support:\n%1").arg(QString::fromLocal8Bit(e.what())),
            QMessageBox::Ok);
        ui->checkBoxUseCuda->setChecked(false);
        ui->labelCudaInfo->setText(QStringLiteral("CUDA check failed"));
    }
}

// Returns false after telling the user why, so that onSaveClicked() can simply stop with the
// dialog still open.
bool SettingsDialog::databaseUrlAcceptable()
{
    const velmora::StoreUrl url = velmora::StoreUrl::parse(ui->lineEditDatabaseUrl->text());
    if (url.isValid())
        return true;
    // Never the text itself: it may hold a password.
    qCWarning(lcSettings) << "❌ Database URL refused:" << url.displayText();
    // Ties the refusal shown in the label to this text, so the textChanged handler clears it as
    // soon as the user edits the URL.
    checkedUrl = ui->lineEditDatabaseUrl->text().trimmed();
    ui->labelConnectionAnswer->setText(url.errorString());
    QMessageBox::warning(this, QStringLiteral("Invalid Database URL"), url.errorString(), QMessageBox::Ok);
    ui->lineEditDatabaseUrl->setFocus();
    return false;
}

void SettingsDialog::testConnection()
{
    // Set before either path below, because showConnectionAnswer() drops any answer whose text is
    // not the one in the field.
    checkedUrl = ui->lineEditDatabaseUrl->text().trimmed();
    const velmora::StoreUrl url = velmora::StoreUrl::parse(checkedUrl);
    if (!url.isPostgres()) {
        // faces.db or a refusal: nothing to wait for.
        const velmora::StoreConnectionCheck::Result result = velmora::StoreConnectionCheck::run(checkedUrl);
        showConnectionAnswer(result.connected, result.text);
        return;
    }
    // Stays disabled until showConnectionAnswer() runs, so a second test cannot start while one is
    // under way.
    ui->pushButtonTestConnection->setEnabled(false);
    ui->labelConnectionAnswer->setText(QStringLiteral("Connecting to %1 …").arg(url.displayText()));
    connectionCheck->start(checkedUrl);
}

// Takes the answers of both the immediate and the background test.
void SettingsDialog::showConnectionAnswer(bool connected, const QString &text)
{
    Q_UNUSED(connected);
    // Comes before the early return, or an outdated answer would leave the button disabled for
    // good.
    ui->pushButtonTestConnection->setEnabled(true);
    // If "a" was tested and the field now says "b", the answer is about "a": the label is cleared,
    // which also removes the "Connecting" line.
    if (ui->lineEditDatabaseUrl->text().trimmed() != checkedUrl) {
        ui->labelConnectionAnswer->clear();
        return;
    }
    ui->labelConnectionAnswer->setText(text);
}
