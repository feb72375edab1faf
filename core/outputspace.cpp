/*
 * Compares the free bytes of a folder's disk with a reserve that grows with the frame size.
 */
#include "core/outputspace.h"

#include <QStorageInfo>

namespace velmora::outputspace {

qint64 reserveBytes(const cv::Size &frameSize)
{
    // Widened to 64 bits before multiplying; 1920 x 1080 gives 6,220,800 bytes.
    const qint64 frameBytes = qint64(std::max(0, frameSize.width)) * std::max(0, frameSize.height) * 3;
    return qint64(4) * 1024 * 1024 + frameBytes;
}

bool hasRoom(const QString &folder, const cv::Size &frameSize)
{
    const QStorageInfo storage(folder);
    if (!storage.isValid() || !storage.isReady())
        return true;
    const qint64 available = storage.bytesAvailable();
    return available < 0 || available >= reserveBytes(frameSize);
}

} // namespace velmora::outputspace
