#include "video/v4l2devices.h"

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
// VIDIOC_QUERYCAP on /dev/video<index>; false when the node cannot be opened or asked.
bool queryCapability(int index, v4l2_capability *cap)
{
    if (index < 0)
        return false;
    const QByteArray path = V4l2Devices::devicePath(index).toLocal8Bit();
    // Non-blocking: a busy or slow driver must not hold discovery up.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::memset(cap, 0, sizeof *cap);
    int result = 0;
    do {
        result = ::ioctl(fd, VIDIOC_QUERYCAP, cap);
    } while (result < 0 && errno == EINTR);
    ::close(fd);
    return result >= 0;
}
} // namespace
#endif

QString V4l2Devices::devicePath(int index)
{
    return QStringLiteral("/dev/video%1").arg(index);
}

bool V4l2Devices::describesCapture(quint32 capabilities, quint32 deviceCaps)
{
#ifdef Q_OS_LINUX
    // `capabilities` covers every node of the device (a metadata node of a webcam
    // claims capture there); `device_caps` is the node's own, when it is filled in.
    const quint32 caps = (capabilities & V4L2_CAP_DEVICE_CAPS) ? deviceCaps : capabilities;
    return (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
#else
    Q_UNUSED(capabilities);
    Q_UNUSED(deviceCaps);
    return true;
#endif
}

bool V4l2Devices::isCaptureDevice(int index)
{
#ifdef Q_OS_LINUX
    v4l2_capability cap;
    if (!queryCapability(index, &cap))
        return false;
    return describesCapture(cap.capabilities, cap.device_caps);
#else
    Q_UNUSED(index);
    return true;
#endif
}

QString V4l2Devices::cardName(int index)
{
#ifdef Q_OS_LINUX
    v4l2_capability cap;
    if (!queryCapability(index, &cap))
        return QString();
    const char *card = reinterpret_cast<const char *>(cap.card);
    return QString::fromUtf8(card, int(qstrnlen(card, sizeof cap.card))).trimmed();
#else
    Q_UNUSED(index);
    return QString();
#endif
}
