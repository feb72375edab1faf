/*
 * Keeps the added camera windows, the saved list of cameras and the overview in step. Both open()
 * and reopenSaved() end in create(), which lists the window, connects its signals and adds its
 * tile; closed() undoes this when the user closes the window, and drops the camera's settings.
 * m_quitting tells a program quit from that: closed() and remember() then change nothing. Camera
 * windows are held through QPointer because they delete themselves on close.
 */
#include "app/camerawindows.h"

#include <QEvent>
#include <QInputDialog>
#include <QMessageBox>
#include <QSettings>

#include "app/cameraoverview.h"
#include "app/mainwindow.h"
#include "app/station.h"
#include "core/logging.h"
#include "settings/cameraconfig.h"
#include "settings/configstore.h"

namespace {

// The overview wants pictures only while it is on the screen.
class ShownWatcher : public QObject
{
public:
    // A child of the window it watches, so it goes with that window and needs no other owner.
    ShownWatcher(QWidget *watched, velmora::Station &station)
        : QObject(watched)
        , station(station)
    {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            station.setPicturesWanted(true);
        else if (event->type() == QEvent::Hide)
            station.setPicturesWanted(false);
        return false;
    }

private:
    velmora::Station &station;
};
} // namespace

CameraWindows::CameraWindows(velmora::Station &station, MainWindow &mainWindow, QObject *parent)
    : QObject(parent)
    , m_station(station)
    , m_mainWindow(mainWindow)
{
    connect(&station, &velmora::Station::newCameraRequested, this, &CameraWindows::askForNewCamera);
    connect(&station, &velmora::Station::overviewRequested, this, [this] { showOverview(); });
    // Quit closes every window; the cameras open then are the ones reopened next time.
    connect(&station, &velmora::Station::quitting, this, [this] {
        // Set before the windows close: closed() would otherwise take entries out of m_cameras
        // under the loop below and remove the cameras from the settings.
        m_quitting = true;
        // The cameras end with the program; closed by Quit, they stay listed for the next start.
        for (const Camera &camera : std::as_const(m_cameras)) {
            if (camera.window)
                camera.window->close();
        }
        if (m_overview)
            m_overview->close();
    });
}

CameraWindows::~CameraWindows()
{
    m_quitting = true;
    for (const Camera &camera : std::as_const(m_cameras))
        delete camera.window.data();
    m_cameras.clear();
    // A window closed just before, still waiting for its deletion, goes now: it borrows
    // from the station, which goes after this.
    for (const QPointer<MainWindow> &window : std::as_const(m_closed))
        delete window.data();
    delete m_overview.data();
    m_station.setPicturesWanted(false);
}

void CameraWindows::reopenSaved()
{
    const auto settings = velmora::openSettings();
    const QStringList saved = velmora::CameraConfig::names(*settings);
    for (const QString &name : saved) {
        // A name that is open by now, or that nameProblem() refuses, is skipped without a message.
        // The others go to create(), not open(): they are in the saved list already and need not
        // be raised one over the other.
        if (window(name) || !velmora::CameraConfig::nameProblem(name, names()).isEmpty())
            continue;
        MainWindow *opened = create(name);
        const QString entry = velmora::CameraConfig::lastSource(name);
        // A camera that was stopped gets its window back but is not started.
        if (velmora::CameraConfig::wasRunning(name) && !entry.isEmpty())
            opened->watch(entry);
    }
}

MainWindow *CameraWindows::open(const QString &name, QString *problem)
{
    const QString trimmed = name.trimmed();
    // Case does not count here or in window(): " main " brings up the main window, and "front
    // door" an open "Front Door".
    if (trimmed.compare(QLatin1String("Main"), Qt::CaseInsensitive) == 0) {
        raise(&m_mainWindow);
        return &m_mainWindow;
    }
    if (MainWindow *existing = window(trimmed)) {
        raise(existing);
        return existing;
    }
    QString why = velmora::CameraConfig::nameProblem(trimmed, names());
    // add() is tried once nameProblem() has no objection, and its own refusal takes the same way
    // out below, so no window is made for a camera that could not be added to the list.
    if (why.isEmpty()) {
        const auto settings = velmora::openSettings();
        why = velmora::CameraConfig::add(*settings, trimmed);
    }
    if (!why.isEmpty()) {
        if (problem)
            *problem = why;
        return nullptr;
    }
    MainWindow *opened = create(trimmed);
    raise(opened);
    return opened;
}

MainWindow *CameraWindows::create(const QString &name)
{
    // Listed before its window exists: the window reads its settings as a camera's.
    auto *opened = new MainWindow(m_station, name);
    opened->setAttribute(Qt::WA_DeleteOnClose);
    m_cameras.append({name, opened});
    connect(opened, &MainWindow::cameraClosed, this, &CameraWindows::closed);
    connect(opened, &MainWindow::watchingChanged, this,
            [this, name](const QString &entry, bool running) { remember(name, entry, running); });
    if (m_overview)
        m_overview->addCamera(name);
    emit camerasChanged();
    return opened;
}

MainWindow *CameraWindows::window(const QString &name) const
{
    for (const Camera &camera : m_cameras) {
        if (camera.window && camera.name.compare(name, Qt::CaseInsensitive) == 0)
            return camera.window;
    }
    return nullptr;
}

QStringList CameraWindows::names() const
{
    QStringList list;
    for (const Camera &camera : m_cameras)
        list << camera.name;
    return list;
}

void CameraWindows::closed(const QString &name)
{
    if (m_quitting)
        return;
    for (int i = 0; i < m_cameras.size(); ++i) {
        if (m_cameras[i].name == name) {
            // WA_DeleteOnClose deletes the window some time after the close; remembered here, it
            // can still be deleted by the destructor if the event loop does not get to it.
            m_closed.append(m_cameras[i].window);
            m_cameras.removeAt(i);
            break;
        }
    }
    if (m_overview)
        m_overview->removeCamera(name);
    // Closed by the user, the camera is gone, with its own settings.
    {
        const auto settings = velmora::openSettings();
        velmora::CameraConfig::remove(*settings, name);
    }
    emit camerasChanged();
}

void CameraWindows::remember(const QString &name, const QString &entry, bool running)
{
    // A stop reported while the program shuts down must not be stored: reopenSaved() would then
    // not start the camera again.
    if (m_quitting)
        return;
    velmora::CameraConfig::setLastSource(name, entry);
    velmora::CameraConfig::setRunning(name, running);
}

void CameraWindows::raise(MainWindow *window)
{
    window->bringToFront();
}

void CameraWindows::askForNewCamera()
{
    // The main window counts as the first camera: with none added the suggestion is "Camera 2",
    // with one "Camera 3". A refused name becomes the next suggestion, to be corrected instead of
    // typed anew.
    QString suggestion = QStringLiteral("Camera %1").arg(m_cameras.size() + 2);
    for (;;) {
        bool ok = false;
        const QString name = QInputDialog::getText(nullptr, QStringLiteral("New Camera Window"),
                                                   QStringLiteral("Camera name:"), QLineEdit::Normal, suggestion, &ok);
        if (!ok)
            return;
        QString problem;
        if (open(name, &problem))
            return;
        QMessageBox::warning(nullptr, QStringLiteral("New Camera Window"), problem);
        suggestion = name;
    }
}

CameraOverview *CameraWindows::showOverview()
{
    // Closing the overview deletes it and turns m_overview null, so a later call builds a new one
    // from the cameras open by then.
    if (!m_overview) {
        m_overview = new CameraOverview;
        m_overview->setAttribute(Qt::WA_DeleteOnClose);
        // Installed before show(), so that the first Show event already turns the pictures on.
        new ShownWatcher(m_overview, m_station);
        m_overview->addCamera(QStringLiteral("Main"));
        for (const Camera &camera : std::as_const(m_cameras))
            m_overview->addCamera(camera.name);
        connect(&m_station, &velmora::Station::pictureShown, m_overview, &CameraOverview::showPicture);
        connect(m_overview, &CameraOverview::cameraActivated, this, [this](const QString &name) { open(name); });
        // Deletion need not bring the watcher a Hide event, so the pictures are turned off here as
        // well.
        connect(m_overview, &QObject::destroyed, this, [this] { m_station.setPicturesWanted(false); });
    }
    m_overview->show();
    m_overview->raise();
    m_overview->activateWindow();
    return m_overview;
}
