#include "video/cameradetectionworker.h"

#include <QMutex>
#include <QThread>

#include <opencv2/videoio.hpp>

#include "video/videobackend.h"

namespace {
QMutex probeMutex;
CameraDetectionWorker::Probe defaultProbe;

CameraDetectionWorker::Probe currentDefaultProbe()
{
    QMutexLocker locker(&probeMutex);
    if (defaultProbe)
        return defaultProbe;
    return &CameraDetectionWorker::openProbe;
}
} // namespace

CameraDetectionWorker::CameraDetectionWorker(const QString &backend, int maxCameras, QObject *parent)
    : CameraDetectionWorker(backend, maxCameras, currentDefaultProbe(), parent)
{
}

CameraDetectionWorker::CameraDetectionWorker(const QString &backend, int maxCameras, Probe probe, QObject *parent)
    : QObject(parent)
    , m_backend(backend)
    , m_maxCameras(maxCameras)
    , m_probe(probe ? std::move(probe) : Probe(&CameraDetectionWorker::openProbe))
{
}

void CameraDetectionWorker::setDefaultProbe(Probe probe)
{
    QMutexLocker locker(&probeMutex);
    defaultProbe = std::move(probe);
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
    for (int i = 0; i < m_maxCameras; ++i) {
        // A probe under way is not interrupted; a window closing waits for it only.
        if (QThread::currentThread()->isInterruptionRequested())
            break;
        if (!VideoBackend::isKnown(m_backend))
            break;
        if (m_probe(m_backend, i))
            emit cameraFound(QStringLiteral("Camera %1").arg(i));
    }
    emit finished();
}
