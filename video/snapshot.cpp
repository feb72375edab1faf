#include "video/snapshot.h"

#include <QDebug>
#include <QDir>

#include <opencv2/imgcodecs.hpp>

#include "core/channelswap.h"
#include "core/logging.h"
#include "core/outputnames.h"

Snapshot::Saved Snapshot::save(const cv::Mat &frame, bool rgbOrder, const QString &folder, const QString &imageFormat,
                               const QDateTime &time)
{
    cv::Mat bgr;
    if (rgbOrder)
        velmora::swapRedBlueInto(frame, bgr);
    else
        bgr = frame; // only read

    Saved saved;
    // Two snapshots within one second would share a name; the later one gets a suffix.
    saved.path = OutputNames::uniquePath(QDir(folder).filePath(OutputNames::timeStampedName(time, imageFormat)));
    try {
        saved.written = cv::imwrite(OutputNames::toOpenCvPath(saved.path), bgr);
    } catch (const cv::Exception &e) {
        // An extension OpenCV has no encoder for throws.
        qCWarning(lcVideo) << "Failed to save snapshot:" << saved.path << e.what();
    }
    return saved;
}
