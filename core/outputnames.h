#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <string>

// Names and codecs of the files the program writes: snapshots, recordings and
// detection clips. Widget-free so both writers and the tests share one rule.
class OutputNames
{
public:
    using ExistsFunction = std::function<bool(const QString &path)>;

    // "yyyy-MM-dd_hh-mm-ss" + extension (extension includes its dot), for snapshots,
    // recordings and 360 snapshots.
    static QString timeStampedName(const QDateTime &time, const QString &extension);

    // "Detection_" + "yyyyMMdd_HHmmss" + extension, for detection clips.
    static QString detectionClipName(const QDateTime &time, const QString &extension);

    // FOURCC text for a recording extension: ".avi" -> "MJPG", ".mp4" -> "H264"
    // (case-insensitive); anything else records MJPG under its own extension.
    static QString fourccText(const QString &extension);
    static int fourcc(const QString &extension);

    // `path` itself when no file is there, otherwise the first free of
    // "<base>_1<ext>", "<base>_2<ext>", ... Names have one-second resolution, so two
    // starts within a second must not overwrite each other.
    static QString uniquePath(const QString &path);
    static QString uniquePath(const QString &path, const ExistsFunction &exists);

    // OpenCV takes paths as UTF-8 bytes.
    static std::string toOpenCvPath(const QString &path);
};
