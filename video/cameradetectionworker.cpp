/*
 * Walks device indices upward from 0, tries to open each one the filter lets through, and emits a
 * label and index for each that opens. The process-wide defaults sit behind one mutex and are
 * copied into a worker as it is constructed, so changing them later leaves existing workers as
 * they were. detect() uses only those copies and takes no lock, however long a probe lasts.
 */
#include "video/cameradetectionworker.h"

#include <QMutex>
#include <QThread>

#include <opencv2/videoio.hpp>

#include "video/v4l2devices.h"
#include "video/videobackend.h"

namespace {
// Guards the three defaults below. It is not recursive, so code holding it must not construct a
// worker or call the two functions that follow.
QMutex probeMutex;
CameraDetectionWorker::Probe defaultProbe;
CameraDetectionWorker::DeviceFilter defaultFilter;
CameraDetectionWorker::NameLookup defaultNameLookup;

CameraDetectionWorker::Probe currentDefaultProbe()
{
    QMutexLocker locker(&probeMutex);
    if (defaultProbe)
        return defaultProbe;
    return &CameraDetectionWorker::openProbe;
}

CameraDetectionWorker::DeviceFilter currentDefaultFilter()
{
    // An explicit default filter wins even when no default probe is set.
    QMutexLocker locker(&probeMutex);
    if (defaultFilter)
        return defaultFilter;
    // A stand-in probe has no device nodes behind it.
    if (defaultProbe)
        return &CameraDetectionWorker::everyIndex;
    return &CameraDetectionWorker::hostDeviceFilter;
}
} // namespace

CameraDetectionWorker::CameraDetectionWorker(const QString &backend, int maxCameras, QObject *parent)
    : CameraDetectionWorker(backend, maxCameras, currentDefaultProbe(), currentDefaultFilter(), parent)
{}

CameraDetectionWorker::CameraDetectionWorker(const QString &backend, int maxCameras, Probe probe, QObject *parent)
    : CameraDetectionWorker(backend, maxCameras, std::move(probe), DeviceFilter(), parent)
{}

CameraDetectionWorker::CameraDetectionWorker(const QString &backend, int maxCameras, Probe probe, DeviceFilter filter,
                                             QObject *parent)
    : QObject(parent)
    , m_backend(backend)
    , m_maxCameras(maxCameras)
    , m_probe(probe ? std::move(probe) : Probe(&CameraDetectionWorker::openProbe))
    , m_filter(filter ? std::move(filter) : DeviceFilter(&CameraDetectionWorker::everyIndex))
{
    // Only the real devices have names to read.
    if (m_probe.target<bool (*)(const QString &, int)>()
        && *m_probe.target<bool (*)(const QString &, int)>() == &CameraDetectionWorker::openProbe)
        m_nameLookup = &V4l2Devices::cardName;
    // Locked after the delegating constructors have fetched their defaults and released the mutex.
    // Coming last, a default lookup overrides the choice just made.
    QMutexLocker locker(&probeMutex);
    if (defaultNameLookup)
        m_nameLookup = defaultNameLookup;
}

void CameraDetectionWorker::setDefaultNameLookup(NameLookup lookup)
{
    QMutexLocker locker(&probeMutex);
    defaultNameLookup = std::move(lookup);
}

QString CameraDetectionWorker::entryLabel(const QString &name, int index, const QStringList &taken)
{
    const QString base = name.trimmed().isEmpty() ? QStringLiteral("Camera %1").arg(index) : name.trimmed();
    if (!taken.contains(base))
        return base;
    // Ends because the list is finite: with "Cam" and "Cam (2)" taken, the next "Cam" becomes "Cam
    // (3)".
    for (int n = 2;; ++n) {
        const QString label = QStringLiteral("%1 (%2)").arg(base).arg(n);
        if (!taken.contains(label))
            return label;
    }
}

void CameraDetectionWorker::setDefaultProbe(Probe probe, DeviceFilter filter)
{
    // Both are replaced together, so passing a probe alone also clears an earlier filter.
    QMutexLocker locker(&probeMutex);
    defaultProbe = std::move(probe);
    defaultFilter = std::move(filter);
}

bool CameraDetectionWorker::hostDeviceFilter(int index)
{
    return V4l2Devices::isCaptureDevice(index);
}

bool CameraDetectionWorker::everyIndex(int index)
{
    return index >= 0;
}

bool CameraDetectionWorker::openProbe(const QString &backend, int index)
{
    const VideoBackend::Target target = VideoBackend::cameraTarget(backend, index);
    if (!target.isValid())
        return false;
    cv::VideoCapture capture;
    const bool opened = VideoBackend::open(capture, target);
    if (opened)
        capture.release();
    return opened;
}

void CameraDetectionWorker::detect()
{
    // The count is of capture devices: nodes that are not one are passed over and the
    // walk goes on, up to a limit, so that count 2 still reaches the second webcam of
    // a machine whose nodes are 0 (capture), 1 (metadata), 2 (capture).
    const int lastIndex = qMax(kMaxDeviceIndex, m_maxCameras);
    int probed = 0;
    QStringList taken;
    for (int i = 0; probed < m_maxCameras && i < lastIndex; ++i) {
        // A probe under way is not interrupted; a window closing waits for it only.
        if (QThread::currentThread()->isInterruptionRequested())
            break;
        if (!VideoBackend::isKnown(m_backend))
            break;
        if (!m_filter(i))
            continue;
        // Counted before the probe, so a device that fails to open still uses up one place: with a
        // count of 2 and indices 0, 2 and 3 accepted, index 3 is not tried.
        ++probed;
        if (m_probe(m_backend, i)) {
            const QString label = entryLabel(m_nameLookup ? m_nameLookup(i) : QString(), i, taken);
            taken.append(label);
            emit cameraFound(label, i);
        }
    }
    // Reached after either break too, and when the count is zero or less.
    emit finished();
}
