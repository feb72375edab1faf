#pragma once

#include <QObject>
#include <QString>

#include <functional>

// Finds the cameras of the machine by trying to open one index after the other on
// the thread it was moved to. Reports each index that opens; never touches widgets.
class CameraDetectionWorker : public QObject
{
    Q_OBJECT

public:
    // Answers whether camera `index` opens under back-end identifier `backend`.
    using Probe = std::function<bool(const QString &backend, int index)>;

    explicit CameraDetectionWorker(const QString &backend, int maxCameras, QObject *parent = nullptr);
    CameraDetectionWorker(const QString &backend, int maxCameras, Probe probe, QObject *parent = nullptr);

    // The probe that workers made with the three-argument constructor use; an empty
    // function restores the real one. Set it before the worker is made.
    static void setDefaultProbe(Probe probe);
    // Opens and releases a real capture as the back-end table says.
    static bool openProbe(const QString &backend, int index);

    QString backend() const { return m_backend; }
    int maxCameras() const { return m_maxCameras; }

public slots:
    void detect();

signals:
    void cameraFound(const QString &cameraName);
    void finished();

private:
    QString m_backend;
    int m_maxCameras = 0;
    Probe m_probe;
};
