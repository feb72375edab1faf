#pragma once

#include <QString>
#include <QtGlobal>

// The /dev/videoN nodes of Linux. A webcam usually brings two nodes, one that
// captures frames and one that only carries metadata; only the first is a camera.
class V4l2Devices
{
public:
    // "/dev/video<index>".
    static QString devicePath(int index);

    // Whether /dev/video<index> exists and captures video (single- or multi-planar).
    // Always true on systems without V4L2, where indices are not device nodes.
    static bool isCaptureDevice(int index);

    // The device's own name (the card field of VIDIOC_QUERYCAP, e.g. "HD Pro Webcam
    // C920"); empty when it cannot be read, and always on systems without V4L2.
    static QString cardName(int index);

    // The capture test on the two capability fields of VIDIOC_QUERYCAP: the node's
    // own capabilities when the driver reports them, the whole device's otherwise.
    static bool describesCapture(quint32 capabilities, quint32 deviceCaps);
};
