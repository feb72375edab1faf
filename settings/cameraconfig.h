#pragma once

#include <QString>
#include <QStringList>

#include <memory>

#include "settings/appsettings.h"

class QSettings;

namespace velmora {

class SettingsReader;

// The settings of the named cameras: a camera window keeps its own source, detection
// classes, triggers and recording settings in a file of its own, everything else is the
// program's and read from config.ini by every window. The names are kept in config.ini
// under "Cameras/names", in the order added. Camera files are
// "<config folder>/cameras/<file>.ini", private to the user like config.ini; <file> is
// made from the name alone (see filePath()), so no name leads out of that folder or
// onto another camera's file.
//
// An empty name stands for the main window ("Main" where a name is shown): its settings
// are config.ini's, and every call below that takes a name treats it so.
//
// Wiring, for a window showing camera `name`:
//  - settings:  CameraConfig::read(name, settingsReader, AppSettings::DefaultFolders::standard())
//               where the window read AppSettings::read(*openSettings(), ...) before;
//  - dialog:    new SettingsDialog(CameraConfig::dialogFile(name), this), then
//               setCameraName(name); on settingsSaved CameraConfig::applyDialogFile(name)
//               before refreshing; on the dialog's finished() discardDialogFile(name)
//               (harmless after a save);
//  - reopening: setLastSource(name, text of the source box) when a source opens,
//               setRunning(name, ...) on start and stop; lastSource()/wasRunning() when the
//               window is created again at start-up.
class CameraConfig
{
public:
    static constexpr int kMaxNameLength = 64; // characters (code points), after trimming

    // The main window's name where one is shown; no camera may take it.
    static QString mainName();

    // The keys a camera keeps in its own file, each exactly as config.ini spells it.
    static const QStringList &cameraKeys();

    // The cameras of `settings` (config.ini), in the order added. A hand-edited list is
    // read by the same rules as new names: unusable and repeated names are left out.
    static QStringList names(const QSettings &settings);

    // Why `name` cannot be a new camera beside `existing`, as a sentence for the user;
    // empty when it can. The name counts trimmed; names are compared without regard
    // to case.
    static QString nameProblem(const QString &name, const QStringList &existing);

    // Adds the trimmed `name` to the list and gives it a fresh file seeded with
    // `settings`' values of the camera keys, so a new camera starts with the main
    // window's classes and triggers. Returns nameProblem()'s text, empty when added.
    static QString add(QSettings &settings, const QString &name);

    // Takes the camera (matched without regard to case) off the list and deletes its
    // files, the edits of a dialog still open among them. False when there is no such
    // camera.
    static bool remove(QSettings &settings, const QString &name);

    // The camera files' folder below the configuration folder, created private (0700).
    static QString folder();
    // The camera's own file; config.ini for the main window. Not created.
    static QString filePath(const QString &name);

    // The settings `name` runs with: config.ini's, with the camera keys' values taken
    // from the camera's file (a key the file lacks has its default, as in config.ini).
    // The camera's file is read through a scope of `reader` of its own, so each file's
    // unusable values are logged once across reads.
    static AppSettings read(const QString &name, SettingsReader &reader, const AppSettings::DefaultFolders &defaults);

    // The fields of the camera keys: copied from `camera` over `shared`.
    static void overlay(const AppSettings &camera, AppSettings &shared);

    // The source entry the camera window had open ("Camera N", "Screen N", "IP Camera"
    // or a file path) and whether its video ran, for reopening it where it was. A
    // removed camera's file is not made again by the setters.
    static QString lastSource(const QString &name);
    static void setLastSource(const QString &name, const QString &source);
    static bool wasRunning(const QString &name);
    static void setRunning(const QString &name, bool running);

    // A private scratch file for the settings dialog to edit: config.ini's values with
    // the camera keys' values of the camera's file (a camera key its file lacks is left
    // out, so the dialog shows the default the camera runs with). Made afresh at each
    // call; config.ini itself for the main window.
    static QString dialogFile(const QString &name);

    // After the dialog saved into dialogFile(name): each key the dialog changed goes to
    // the camera's file when it is a camera key, otherwise to config.ini when config.ini
    // holds another value; keys the dialog left alone are not written, so what another
    // window saved meanwhile stays. A camera whose file is gone gets no file again. The
    // scratch files are removed. Does nothing for the main window, whose
    // dialog edits config.ini directly.
    static void applyDialogFile(const QString &name);

    // Removes the scratch files of a dialog closed without saving.
    static void discardDialogFile(const QString &name);

private:
    enum class FileUse { Create, Existing };
    // The camera's file made private; with Existing none when the file is gone.
    static std::unique_ptr<QSettings> openCameraFile(const QString &name, FileUse use);
    static QString scratchStem(const QString &name);
};

} // namespace velmora
