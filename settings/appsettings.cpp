/*
 * Turns an open settings file into one plain value that the program can run with. Texts and flags
 * come straight from QSettings, numbers go through the reader, and folders are taken as text first
 * and checked near the end. Reading therefore has effects beyond the returned value: it can create
 * folders on disk and add to the reader's log. The default folders are passed in, so a caller can
 * replace one before reading.
 */
#include "settings/appsettings.h"

#include <QSettings>
#include <QStandardPaths>

#include "settings/settingsreader.h"

namespace velmora {

AppSettings::DefaultFolders AppSettings::DefaultFolders::standard()
{
    return under(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation),
                 QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
}

// Only joins paths and creates nothing. With "/d" and "/m" the output folder is "/d" itself, faces
// go to "/m/faces" and clips to "/d/detectionVideos".
AppSettings::DefaultFolders AppSettings::DefaultFolders::under(const QString &downloads, const QString &documents)
{
    DefaultFolders folders;
    folders.output = downloads;
    folders.image = documents + QStringLiteral("/faces");
    folders.detectionVideo = downloads + QStringLiteral("/detectionVideos");
    folders.detectionImage = downloads + QStringLiteral("/detectionImages");
    return folders;
}

AppSettings AppSettings::read(const QSettings &settings, SettingsReader &reader, const DefaultFolders &defaults)
{
    // Keys in the order the window has always read them, so the log of unusable values
    // keeps its order.
    const auto text = [&settings](const char *key, const QString &defaultValue) {
        // The default stands in for a missing key only; a key stored with an empty text gives the
        // empty text.
        return settings.value(QLatin1String(key), defaultValue).toString();
    };
    const auto flag = [&settings](const char *key, bool defaultValue) {
        // Text converts by QVariant's rule: empty, "0" and "false" are false, any other text is
        // true, even "no".
        return settings.value(QLatin1String(key), defaultValue).toBool();
    };
    const auto integer = [&settings, &reader](const char *key) {
        // No default is given here, unlike for texts and flags: the reader finds it by key, so a
        // new number needs its key known there.
        return reader.readInteger(settings, QLatin1String(key));
    };
    const auto real = [&settings, &reader](const char *key) {
        return float(reader.readReal(settings, QLatin1String(key)));
    };

    // Starts from the struct's own initial values. `tracking` has no key below and keeps them.
    AppSettings s;
    // Raw texts for now; the folder fields are set from them only after usableFolder() has checked
    // each one.
    const QString outputFolder = text("Save/OutputFolder", defaults.output);
    const QString imageFolder = text("Save/ImageFolder", defaults.image);
    const QString detectionVideoFolder = text("YOLO/detectionVideoFolder", defaults.detectionVideo);
    const QString detectionImageFolder = text("YOLO/detectionImageFolder", defaults.detectionImage);
    s.save.imageFormat = text("Save/ImageFormat", QStringLiteral(".jpg"));
    s.save.videoFormat = text("Save/VideoFormat", QStringLiteral(".mp4"));
    s.yolo.detectionImageFormat = text("YOLO/detectionImageFormat", QStringLiteral(".jpg"));
    // Differs from the struct's initial "dshowvideosrc", so even a file without this key gives a
    // value unlike a default-constructed one.
    s.process.videoSrc = text("Process/VideoSrc", QStringLiteral("mfvideosrc"));

    s.process.delayMs = int(integer("Process/DelayMS"));
    s.input.maxCamerasToCheck = int(integer("Input/maxCamerasToCheck"));
    s.process.addDateTimeToFrame = flag("Process/AddDateTimeToFrame", false);
    s.input.currentIPCameraUrl = text("Input/CurrentIPCameraUrl", QString()).trimmed();

    s.process.exitTimeOutSeconds = int(integer("Process/exitTimeOutSeconds"));
    s.process.recognitionThreshold = real("Process/recognitionThreshold");
    s.process.pendingMatchThreshold = real("Process/pendingMatchThreshold");
    s.process.enrolmentFrames = int(integer("Process/enrolmentFrames"));
    // The field is unsigned, so the reader's lower limit for this key must not be negative: -1
    // would turn into 4294967295 frames.
    s.save.recordMaxFrames = static_cast<unsigned int>(integer("Save/recordMaxFrames"));

    s.process.useCuda = flag("Process/useCuda", false);
    s.process.recognizeFace = flag("Process/recognizeFace", false);
    s.yolo.enable = flag("YOLO/enable", false);
    s.yolo.recordOnDetection = flag("YOLO/recordOnDetection", false);

    // An empty text converts to a list whose only name is empty, so no class matches.
    s.yolo.selectedClasses = settings.value(QStringLiteral("YOLO/selected_classes"), QString()).toStringList();
    s.yolo.enableBeepOnDetection = flag("YOLO/enableBeepOnDetection", false);
    s.yolo.beepIntervalMs = int(integer("YOLO/beepIntervalMs"));
    // This flag and drawFaceBBox default to true, so a file without the keys still has boxes
    // drawn.
    s.yolo.drawYoloBBox = flag("YOLO/drawYoloBBox", true);
    s.process.drawFaceBBox = flag("Process/drawFaceBBox", true);
    s.process.liveAnalysis = flag("Process/liveAnalysis", false);
    s.process.fastFilePlayback = flag("Process/fastFilePlayback", false);
    s.yolo.enableSaveOnDetection = flag("YOLO/enableSaveOnDetection", false);
    s.yolo.postDetectionBufferFrames = int(integer("YOLO/postDetectionBufferFrames"));
    s.yolo.preDetectionSeconds = int(integer("YOLO/preDetectionSeconds"));
    s.yolo.fewerFiles = flag("YOLO/fewerFiles", false);

    // Created here, with all missing parents; one that cannot be (empty, a file, no
    // permission) is replaced by its default rather than the working directory, and a
    // relative one goes below the home folder. Pictures of faces are the user's alone.
    s.save.imageFolder = reader.usableFolder(QStringLiteral("Save/ImageFolder"), imageFolder, defaults.image,
                                             SettingsReader::FolderAccess::Private);
    // Leaves the access argument at its default; only the face folder above asks for Private.
    s.save.outputFolder = reader.usableFolder(QStringLiteral("Save/OutputFolder"), outputFolder, defaults.output);
    s.yolo.detectionVideoFolder =
        reader.usableFolder(QStringLiteral("YOLO/detectionVideoFolder"), detectionVideoFolder, defaults.detectionVideo);
    s.yolo.detectionImageFolder =
        reader.usableFolder(QStringLiteral("YOLO/detectionImageFolder"), detectionImageFolder, defaults.detectionImage);

    s.save.keepDays = int(integer("Save/keepDays"));
    s.window.isAlwaysOnTop = flag("MainWindow/isAlwaysOnTop", false);
    // Trimmed so that a text of blanks alone counts as empty, which selects the face store on this
    // computer.
    s.database.url = text("Database/url", QString()).trimmed();
    return s;
}

} // namespace velmora
