#include "settings/cameraconfig.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <vector>

#include "core/logging.h"
#include "core/privatefiles.h"
#include "settings/configstore.h"
#include "settings/settingsreader.h"

namespace velmora {

namespace {

const QString kNamesKey = QStringLiteral("Cameras/names");
const QString kSourceKey = QStringLiteral("Camera/source");
const QString kRunningKey = QStringLiteral("Camera/running");

// One row per camera key: the key and how its field passes from a camera's value to the
// value the camera runs with. No copy: a key the window reads without AppSettings.
struct CameraKey
{
    const char *key;
    void (*copy)(const AppSettings &camera, AppSettings &to);
};

const std::vector<CameraKey> &cameraKeyTable()
{
    static const std::vector<CameraKey> table{
        // What it opens: each window watches a source of its own.
        {"Process/VideoSrc", [](const AppSettings &c, AppSettings &t) { t.process.videoSrc = c.process.videoSrc; }},
        {"Input/CurrentIPCameraUrl",
         [](const AppSettings &c, AppSettings &t) { t.input.currentIPCameraUrl = c.input.currentIPCameraUrl; }},
        {"Input/IPCameraUrls", nullptr}, // only the dialog's URL box offers them
        // Where the window was, so it opens and starts there again.
        {"Camera/source", nullptr},
        {"Camera/running", nullptr},
        // What it reacts to and how: a camera at the door watches for other things than one
        // over the yard. The detector itself ("YOLO/enable") is shared by all.
        {"YOLO/selected_classes",
         [](const AppSettings &c, AppSettings &t) { t.yolo.selectedClasses = c.yolo.selectedClasses; }},
        {"YOLO/enableBeepOnDetection",
         [](const AppSettings &c, AppSettings &t) { t.yolo.enableBeepOnDetection = c.yolo.enableBeepOnDetection; }},
        {"YOLO/beepIntervalMs",
         [](const AppSettings &c, AppSettings &t) { t.yolo.beepIntervalMs = c.yolo.beepIntervalMs; }},
        {"YOLO/enableSaveOnDetection",
         [](const AppSettings &c, AppSettings &t) { t.yolo.enableSaveOnDetection = c.yolo.enableSaveOnDetection; }},
        {"YOLO/recordOnDetection",
         [](const AppSettings &c, AppSettings &t) { t.yolo.recordOnDetection = c.yolo.recordOnDetection; }},
        {"YOLO/postDetectionBufferFrames",
         [](const AppSettings &c, AppSettings &t) {
             t.yolo.postDetectionBufferFrames = c.yolo.postDetectionBufferFrames;
         }},
        {"YOLO/preDetectionSeconds",
         [](const AppSettings &c, AppSettings &t) { t.yolo.preDetectionSeconds = c.yolo.preDetectionSeconds; }},
        {"YOLO/fewerFiles", [](const AppSettings &c, AppSettings &t) { t.yolo.fewerFiles = c.yolo.fewerFiles; }},
        // Where its detections go, apart from the other cameras' clips and snapshots.
        {"YOLO/detectionVideoFolder",
         [](const AppSettings &c, AppSettings &t) { t.yolo.detectionVideoFolder = c.yolo.detectionVideoFolder; }},
        {"YOLO/detectionImageFolder",
         [](const AppSettings &c, AppSettings &t) { t.yolo.detectionImageFolder = c.yolo.detectionImageFolder; }},
        {"YOLO/detectionImageFormat",
         [](const AppSettings &c, AppSettings &t) { t.yolo.detectionImageFormat = c.yolo.detectionImageFormat; }},
        // Its own recordings and snapshots, each camera in the folder and form chosen for it.
        {"Save/OutputFolder", [](const AppSettings &c, AppSettings &t) { t.save.outputFolder = c.save.outputFolder; }},
        {"Save/VideoFormat", [](const AppSettings &c, AppSettings &t) { t.save.videoFormat = c.save.videoFormat; }},
        {"Save/ImageFormat", [](const AppSettings &c, AppSettings &t) { t.save.imageFormat = c.save.imageFormat; }},
        {"Save/recordMaxFrames",
         [](const AppSettings &c, AppSettings &t) { t.save.recordMaxFrames = c.save.recordMaxFrames; }},
    };
    return table;
}

bool isMain(const QString &name)
{
    return name.trimmed().isEmpty();
}

bool hasControlCharacter(const QString &name)
{
    for (const QChar c : name) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            return true;
    }
    return false;
}

// Whether two values read from INI files say the same: a one-name list reads back as
// plain text.
bool sameStored(const QVariant &a, const QVariant &b)
{
    if (a.typeId() == QMetaType::QStringList || b.typeId() == QMetaType::QStringList)
        return a.toStringList() == b.toStringList();
    return a.toString() == b.toString();
}

// `path` made afresh, private, holding config.ini's values with the camera keys of
// `camera` in place of config.ini's.
bool writeOverlaid(const QString &path, const QSettings &config, const QSettings &camera)
{
    if (!privatefiles::createFile(path))
        return false;
    QSettings out(path, QSettings::IniFormat);
    out.clear();
    for (const QString &key : config.allKeys())
        out.setValue(key, config.value(key));
    for (const QString &key : CameraConfig::cameraKeys()) {
        if (camera.contains(key))
            out.setValue(key, camera.value(key));
        else
            out.remove(key);
    }
    out.sync();
    return out.status() == QSettings::NoError;
}

} // namespace

QString CameraConfig::mainName()
{
    return QStringLiteral("Main");
}

const QStringList &CameraConfig::cameraKeys()
{
    static const QStringList keys = [] {
        QStringList list;
        for (const CameraKey &row : cameraKeyTable())
            list << QLatin1String(row.key);
        return list;
    }();
    return keys;
}

void CameraConfig::overlay(const AppSettings &camera, AppSettings &shared)
{
    for (const CameraKey &row : cameraKeyTable()) {
        if (row.copy)
            row.copy(camera, shared);
    }
}

QString CameraConfig::nameProblem(const QString &name, const QStringList &existing)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("A camera needs a name.");
    // Code points, so a letter outside the basic plane counts once.
    if (trimmed.toUcs4().size() > kMaxNameLength)
        return QStringLiteral("A camera name has at most %1 characters.").arg(kMaxNameLength);
    if (hasControlCharacter(trimmed))
        return QStringLiteral("A camera name cannot hold tabs, line breaks or other control characters.");
    if (trimmed.compare(mainName(), Qt::CaseInsensitive) == 0)
        return QStringLiteral("\"%1\" is the main window's name.").arg(mainName());
    for (const QString &other : existing) {
        if (other.trimmed().compare(trimmed, Qt::CaseInsensitive) == 0)
            return QStringLiteral("A camera named \"%1\" exists already.").arg(other.trimmed());
    }
    return {};
}

QStringList CameraConfig::names(const QSettings &settings)
{
    QStringList accepted;
    for (const QString &stored : settings.value(kNamesKey).toStringList()) {
        const QString problem = nameProblem(stored, accepted);
        if (problem.isEmpty())
            accepted << stored.trimmed();
        else
            qCWarning(lcSettings) << "Camera left out:" << stored << "-" << problem;
    }
    return accepted;
}

QString CameraConfig::add(QSettings &settings, const QString &name)
{
    QStringList list = names(settings);
    const QString problem = nameProblem(name, list);
    if (!problem.isEmpty())
        return problem;
    const QString trimmed = name.trimmed();

    // The file first: a listed camera always has one.
    discardDialogFile(trimmed);
    {
        const auto camera = openCameraFile(trimmed, FileUse::Create);
        camera->clear(); // a file left from an earlier camera of this name
        for (const QString &key : cameraKeys()) {
            if (settings.contains(key))
                camera->setValue(key, settings.value(key));
        }
        camera->sync();
        if (camera->status() != QSettings::NoError) {
            qCWarning(lcSettings) << "❌ Could not write the camera's settings:" << camera->fileName();
            return QStringLiteral("The settings of \"%1\" could not be written.").arg(trimmed);
        }
    }
    list << trimmed;
    settings.setValue(kNamesKey, list);
    settings.sync();
    qCDebug(lcSettings) << "Camera added:" << trimmed << filePath(trimmed);
    return {};
}

bool CameraConfig::remove(QSettings &settings, const QString &name)
{
    QStringList list = names(settings);
    const QString trimmed = name.trimmed();
    qsizetype index = -1;
    for (qsizetype i = 0; i < list.size() && index < 0; ++i) {
        if (list.at(i).compare(trimmed, Qt::CaseInsensitive) == 0)
            index = i;
    }
    if (trimmed.isEmpty() || index < 0)
        return false;
    const QString stored = list.takeAt(index);
    if (list.isEmpty())
        settings.remove(kNamesKey);
    else
        settings.setValue(kNamesKey, list);
    settings.sync();
    QFile::remove(filePath(stored));
    discardDialogFile(stored);
    qCDebug(lcSettings) << "Camera removed:" << stored;
    return true;
}

QString CameraConfig::folder()
{
    const QString path = configDirectory() + QStringLiteral("/cameras");
    privatefiles::makeFolder(path);
    return path;
}

QString CameraConfig::scratchStem(const QString &name)
{
    // Hex digits of the UTF-8 name: nothing a file system reads as a path, a device or
    // another case of the same letters. A name too long for that is hashed; the 'h'
    // keeps it apart from every hex stem.
    const QByteArray utf8 = name.trimmed().toUtf8();
    if (utf8.size() <= 100)
        return folder() + QLatin1Char('/') + QString::fromLatin1(utf8.toHex());
    return folder() + QStringLiteral("/h")
           + QString::fromLatin1(QCryptographicHash::hash(utf8, QCryptographicHash::Sha256).toHex());
}

QString CameraConfig::filePath(const QString &name)
{
    if (isMain(name))
        return settingsFilePath();
    return scratchStem(name) + QStringLiteral(".ini");
}

std::unique_ptr<QSettings> CameraConfig::openCameraFile(const QString &name, FileUse use)
{
    const QString path = filePath(name);
    // A window still open when its camera was removed must not bring the file back.
    if (use == FileUse::Existing && !QFileInfo(path).isFile()) {
        qCDebug(lcSettings) << "Camera no longer kept, its settings not written:" << name;
        return nullptr;
    }
    // One left by hand or by an older camera of this name is made private as well.
    privatefiles::createFile(path);
    if (privatefiles::tighten(path))
        qCDebug(lcSettings) << "🔒 Camera settings made private:" << path;
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

AppSettings CameraConfig::read(const QString &name, SettingsReader &reader, const AppSettings::DefaultFolders &defaults)
{
    AppSettings settings = AppSettings::read(*openSettings(), reader, defaults);
    if (isMain(name))
        return settings;
    // Not created here: a camera without its file runs with the defaults.
    const QSettings camera(filePath(name), QSettings::IniFormat);
    // The face folder is the program's; the camera's read need not make the default one.
    AppSettings::DefaultFolders cameraDefaults = defaults;
    cameraDefaults.image = settings.save.imageFolder;
    overlay(AppSettings::read(camera, reader.scoped(name.trimmed()), cameraDefaults), settings);
    return settings;
}

QString CameraConfig::lastSource(const QString &name)
{
    if (isMain(name))
        return {};
    return QSettings(filePath(name), QSettings::IniFormat).value(kSourceKey).toString();
}

void CameraConfig::setLastSource(const QString &name, const QString &source)
{
    if (isMain(name))
        return;
    if (const auto camera = openCameraFile(name, FileUse::Existing))
        camera->setValue(kSourceKey, source);
}

bool CameraConfig::wasRunning(const QString &name)
{
    if (isMain(name))
        return false;
    return QSettings(filePath(name), QSettings::IniFormat).value(kRunningKey, false).toBool();
}

void CameraConfig::setRunning(const QString &name, bool running)
{
    if (isMain(name))
        return;
    if (const auto camera = openCameraFile(name, FileUse::Existing))
        camera->setValue(kRunningKey, running);
}

QString CameraConfig::dialogFile(const QString &name)
{
    if (isMain(name))
        return createSettingsFile();
    discardDialogFile(name);
    const QString edited = scratchStem(name) + QStringLiteral(".edit.ini");
    // What the dialog was shown, to tell its changes from what others saved meanwhile.
    const QString shown = scratchStem(name) + QStringLiteral(".shown.ini");
    const auto config = openSettings();
    const QSettings camera(filePath(name), QSettings::IniFormat);
    if (!writeOverlaid(shown, *config, camera) || !writeOverlaid(edited, *config, camera))
        qCWarning(lcSettings) << "❌ Could not write the settings to edit:" << edited;
    return edited;
}

void CameraConfig::applyDialogFile(const QString &name)
{
    if (isMain(name))
        return;
    const QString edited = scratchStem(name) + QStringLiteral(".edit.ini");
    const QString shownPath = scratchStem(name) + QStringLiteral(".shown.ini");
    if (!QFile::exists(edited) || !QFile::exists(shownPath)) {
        qCWarning(lcSettings) << "❌ No edited settings to apply for camera" << name;
        return;
    }
    {
        const QSettings changed(edited, QSettings::IniFormat);
        const QSettings shown(shownPath, QSettings::IniFormat);
        const auto config = openSettings();
        const auto camera = openCameraFile(name, FileUse::Existing);
        for (const QString &key : changed.allKeys()) {
            const QVariant value = changed.value(key);
            if (shown.contains(key) && sameStored(shown.value(key), value))
                continue;
            QSettings *target = cameraKeys().contains(key) ? camera.get() : config.get();
            if (target && (!target->contains(key) || !sameStored(target->value(key), value)))
                target->setValue(key, value);
        }
        if (camera)
            camera->sync();
        config->sync();
    }
    discardDialogFile(name);
}

void CameraConfig::discardDialogFile(const QString &name)
{
    if (isMain(name))
        return;
    QFile::remove(scratchStem(name) + QStringLiteral(".edit.ini"));
    QFile::remove(scratchStem(name) + QStringLiteral(".shown.ini"));
}

} // namespace velmora
