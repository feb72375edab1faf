#pragma once

#include <QString>
#include <QStringList>

class QSettings;

namespace velmora {

class SettingsReader;

// Every setting the main window runs with, grouped as config.ini groups its keys. A
// default-constructed value holds what the window runs with before config.ini is first
// read (the first read compares against it); read() gives the values of the file, with
// config.ini's own defaults for missing keys.
struct AppSettings
{
    // Where the default folders are; the running user's standard folders in the program.
    struct DefaultFolders
    {
        QString output;         // snapshots and recordings
        QString image;          // faces' images
        QString detectionVideo; // detection clips
        QString detectionImage; // detection snapshots

        // Below QStandardPaths' Downloads and Documents folders.
        static DefaultFolders standard();
        static DefaultFolders under(const QString &downloads, const QString &documents);
    };

    struct Save
    {
        QString outputFolder;
        QString imageFolder; // private to the user
        QString imageFormat;
        QString videoFormat;
        unsigned int recordMaxFrames = 20000; // 0: one file however long
        int keepDays = 0;                     // 0 keeps every visit and detection
    };

    struct Process
    {
        QString videoSrc = QStringLiteral("dshowvideosrc");
        int delayMs = 10;
        bool addDateTimeToFrame = false;
        int exitTimeOutSeconds = 10;
        float recognitionThreshold = 0.7f;
        float pendingMatchThreshold = 0.95f;
        int enrolmentFrames = 5;
        bool useCuda = false;
        bool recognizeFace = false;
        bool drawFaceBBox = true;
        // Picture at the source's rate, analysis on threads of its own beside it.
        bool liveAnalysis = false;
        // Files and recorded streams one frame per tick, not at their own rate.
        bool fastFilePlayback = false;
    };

    struct Input
    {
        int maxCamerasToCheck = 5;
        QString currentIPCameraUrl;
    };

    struct Yolo
    {
        bool enable = false;
        QString detectionVideoFolder;
        QString detectionImageFolder;
        QString detectionImageFormat;
        bool recordOnDetection = false;
        QStringList selectedClasses;
        bool enableBeepOnDetection = false;
        int beepIntervalMs = 3000;
        bool drawYoloBBox = true;
        bool enableSaveOnDetection = false;
        int postDetectionBufferFrames = 30;
        bool fewerFiles = false;
        int preDetectionSeconds = 0;
    };

    // Not in config.ini: how long an unseen object is kept and how much a box must
    // overlap to be the same object.
    struct Tracking
    {
        int ttlFrames = 10;
        float iouThreshold = 0.5f;
    };

    struct Window
    {
        bool isAlwaysOnTop = false;
    };

    // Where the face store lives: empty for faces.db on this computer, otherwise a shared
    // server's URL (see velmora::StoreUrl). The program's, never a camera's.
    struct Database
    {
        QString url;
    };

    Save save;
    Process process;
    Input input;
    Yolo yolo;
    Tracking tracking;
    Window window;
    Database database;

    // The settings in `settings`: numbers through `reader` (clamped, text that is no
    // number the default, each unusable value logged once across reads), folders made
    // usable (created; a relative one below home; an unusable one the default), the IP
    // camera URL and the database URL trimmed as the settings dialog shows and stores them.
    static AppSettings read(const QSettings &settings, SettingsReader &reader, const DefaultFolders &defaults);
};

} // namespace velmora
