#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// Finds the cameras of the machine by trying to open one index after the other on
// the thread it was moved to. Reports each index that opens; never touches widgets.
class CameraDetectionWorker : public QObject
{
    Q_OBJECT

public:
    // Answers whether camera `index` opens under back-end identifier `backend`.
    using Probe = std::function<bool(const QString &backend, int index)>;
    // Answers whether index `index` names a capture device worth probing at all; the
    // camera count counts only these. On Linux a /dev/video node that is missing or
    // carries only metadata is not one.
    using DeviceFilter = std::function<bool(int index)>;
    // The device's own name for index `index`; empty when it has none to give.
    using NameLookup = std::function<QString(int index)>;

    // Indices looked at, at most, while looking for the camera count's capture devices.
    static constexpr int kMaxDeviceIndex = 64;

    explicit CameraDetectionWorker(const QString &backend, int maxCameras, QObject *parent = nullptr);
    // A probe handed in stands for the devices; with no filter every index is one.
    CameraDetectionWorker(const QString &backend, int maxCameras, Probe probe, QObject *parent = nullptr);
    CameraDetectionWorker(const QString &backend, int maxCameras, Probe probe, DeviceFilter filter,
                          QObject *parent = nullptr);

    // The probe and filter that workers made with the three-argument constructor use.
    // A probe set without a filter looks at every index; both empty restore the real
    // ones. Set them before the worker is made.
    static void setDefaultProbe(Probe probe, DeviceFilter filter = {});
    // Opens and releases a real capture as the back-end table says.
    static bool openProbe(const QString &backend, int index);
    // The real filter: the node check on Linux, every index elsewhere.
    static bool hostDeviceFilter(int index);
    static bool everyIndex(int index);

    // Where the names of the cameras found come from: the V4L2 card name for the real
    // probe, none for a stand-in probe, unless set here (before detect()).
    void setNameLookup(NameLookup lookup) { m_nameLookup = std::move(lookup); }
    // The lookup that workers made from now on start with, for every probe; empty
    // restores the rule above.
    static void setDefaultNameLookup(NameLookup lookup);
    // The entry text of a camera: its name, "Camera N" when it has none, with " (2)",
    // " (3)" ... for a name already given to an earlier camera in `taken`.
    static QString entryLabel(const QString &name, int index, const QStringList &taken);

    QString backend() const { return m_backend; }
    int maxCameras() const { return m_maxCameras; }

public slots:
    void detect();

signals:
    // `cameraName` is the entry text; `index` the device index it opens.
    void cameraFound(const QString &cameraName, int index);
    void finished();

private:
    QString m_backend;
    int m_maxCameras = 0;
    Probe m_probe;
    DeviceFilter m_filter;
    NameLookup m_nameLookup;
};
