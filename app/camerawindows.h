#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "app/cameraoverview.h"

class MainWindow;

namespace velmora {
class Station;
}

// The added cameras beside the main window: a window each, opened from the tray, from
// `--camera NAME` or from the list config.ini keeps of the cameras open at the last
// quit, and the overview with every camera's picture side by side.
class CameraWindows : public QObject
{
    Q_OBJECT

public:
    CameraWindows(velmora::Station &station, MainWindow &mainWindow, QObject *parent = nullptr);
    // The camera windows go before the main window and the station they borrow from.
    ~CameraWindows() override;

    // The cameras open at the last quit, each watching what it watched then.
    void reopenSaved();
    // The window of camera `name`, opened (and added to the list) when it is not open;
    // shown, raised and activated either way. "Main" is the main window. Null, with
    // `problem` set, when the name cannot be a camera's.
    MainWindow *open(const QString &name, QString *problem = nullptr);
    MainWindow *window(const QString &name) const;
    // The open cameras' names in the order they were opened.
    QStringList names() const;

    // Asks for a name and opens that camera's window (the tray's "New Camera Window").
    void askForNewCamera();
    // The overview, created on first use (the tray's "Show Cameras").
    CameraOverview *showOverview();
    CameraOverview *overview() const { return m_overview; }

signals:
    void camerasChanged();

private:
    struct Camera
    {
        QString name;
        QPointer<MainWindow> window;
    };
    MainWindow *create(const QString &name);
    void closed(const QString &name);
    void remember(const QString &name, const QString &entry, bool running);
    void raise(MainWindow *window);

    velmora::Station &m_station;
    MainWindow &m_mainWindow;
    QList<Camera> m_cameras;
    QList<QPointer<MainWindow>> m_closed; // closed, their deletion maybe still to come
    QPointer<CameraOverview> m_overview;
    bool m_quitting = false; // windows closed by Quit stay in the list for the next start
};
