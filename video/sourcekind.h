#pragma once

#include <QLatin1String>
#include <QString>
#include <QStringView>

// What kind of source is open. An IP camera is a Camera while the source box shows
// "IP Camera".
enum class SourceKind {
    None,   // nothing usable is open: the frame loop does nothing
    File,   // a video file
    Screen, // frames grabbed from a screen
    Camera, // a camera or an IP camera
};

// "none", "file", "screen", "camera": the names the kind is logged and shown by.
QString sourceKindName(SourceKind kind);
// The kind a name stands for; None, with `ok` false, for any other text.
SourceKind sourceKindFromName(QStringView name, bool *ok = nullptr);
