/*
 * Builds output file names from a time and an extension, picks the codec for that extension, and
 * steers a path clear of files already there.
 */
#include "core/outputnames.h"

#include <QDir>
#include <QFileInfo>

#include <opencv2/videoio.hpp>

QString OutputNames::timeStampedName(const QDateTime &time, const QString &extension)
{
    // With no AM/PM marker in the format, hh runs from 0 to 23, as HH does in detectionClipName.
    return time.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")) + extension;
}

QString OutputNames::detectionClipName(const QDateTime &time, const QString &extension)
{
    return QStringLiteral("Detection_") + time.toString(QStringLiteral("yyyyMMdd_HHmmss")) + extension;
}

QString OutputNames::fourccText(const QString &extension)
{
    if (extension.compare(QLatin1String(".mp4"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("H264");
    return QStringLiteral("MJPG");
}

int OutputNames::fourcc(const QString &extension)
{
    // Both texts fourccText can return are four Latin-1 letters, so indexes 0 to 3 exist.
    const QByteArray code = fourccText(extension).toLatin1();
    return cv::VideoWriter::fourcc(code[0], code[1], code[2], code[3]);
}

QString OutputNames::uniquePath(const QString &path)
{
    return uniquePath(path, [](const QString &candidate) { return QFileInfo::exists(candidate); });
}

QString OutputNames::uniquePath(const QString &path, const ExistsFunction &exists)
{
    if (!exists(path))
        return path;

    // Split at the last dot of the file name only, so dots in folder names stay put.
    const int slash = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    // A dot that opens the file name starts no extension: "/a/.env" has slash 2 and dot 3, so the
    // first candidate is "/a/.env_1".
    const bool hasExtension = dot > slash + 1;
    const QString base = hasExtension ? path.left(dot) : path;
    const QString extension = hasExtension ? path.mid(dot) : QString();

    for (int n = 1;; ++n) {
        const QString candidate = base + QLatin1Char('_') + QString::number(n) + extension;
        if (!exists(candidate))
            return candidate;
    }
}

std::string OutputNames::toOpenCvPath(const QString &path)
{
    return path.toUtf8().toStdString();
}
