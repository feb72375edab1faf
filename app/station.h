#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "faces/storeretention.h"
#include "faces/storewriter.h"
#include "video/passturns.h"

class YuNetDetector;
class SFaceRecognizer;
class FerAnalyzer;
class YoloDetector;

namespace velmora {

class FaceSession;

// What every window of the program shares, however many cameras it watches: the one
// writer onto the face store, its retention pass, the networks (loaded once, by the
// main window), the turns the analysis passes take on OpenCV's threads, and the face
// store's changes, which reach every camera's face session.
class Station : public QObject
{
    Q_OBJECT

public:
    explicit Station(QObject *parent = nullptr);
    ~Station() override;

    StoreWriter &storeWriter() { return m_storeWriter; }
    StoreRetention &storeRetention() { return m_storeRetention; }
    PassTurns &passTurns() { return m_passTurns; }

    // The networks. Replaced or released only between stopPasses() and modelsReplaced().
    std::unique_ptr<YuNetDetector> faceDetector;
    std::unique_ptr<FerAnalyzer> faceAnalyzer;
    std::unique_ptr<SFaceRecognizer> faceRecognizer;
    std::unique_ptr<YoloDetector> objectDetector;

    // A camera's face session takes part in the shared changes from now on: an
    // enrolment it makes is queued on every session, and so is every shareChange().
    void join(FaceSession *session);
    void leave(FaceSession *session);
    // A change to the face store (a rename, a deletion, a face put back, an enrolment):
    // applied by every camera at its next face pass.
    void shareChange(const QVariantMap &record);
    int sessionCount() const { return int(m_sessions.size()); }

    // Before the networks change: every camera's passes stop, waiting for the one running,
    // the passes of closed cameras too.
    void stopPasses()
    {
        waitForRetired();
        emit passesMustStop();
    }
    // A closed camera's passes, handed over so that its window need not wait for the
    // pass running: `letGo` waits for them on a thread of its own.
    void retire(std::function<void()> letGo);
    void waitForRetired();
    // After: the cameras take the new networks and read the gallery again.
    void modelsReplaced() { emit modelsChanged(); }

    // Settings were saved in one window: every window applies them.
    void announceSettingsSaved() { emit settingsSaved(); }

    // The overview wants every camera's pictures while it is shown.
    void setPicturesWanted(bool wanted) { m_picturesWanted = wanted; }
    bool picturesWanted() const { return m_picturesWanted; }
    void showPicture(const QString &camera, const QImage &picture) { emit pictureShown(camera, picture); }

    // Quit from any window: the cameras close their visits, then the main window ends the run.
    void requestQuit() { emit quitRequested(); }
    void announceQuitting() { emit quitting(); }

    // The user asked for another camera, or for the overview (the tray's entries).
    void requestNewCamera() { emit newCameraRequested(); }
    void requestOverview() { emit overviewRequested(); }

signals:
    void passesMustStop();
    void modelsChanged();
    void settingsSaved();
    void pictureShown(const QString &camera, const QImage &picture);
    void quitRequested();
    void quitting();
    void newCameraRequested();
    void overviewRequested();

private:
    StoreWriter m_storeWriter;
    StoreRetention m_storeRetention{&m_storeWriter};
    PassTurns m_passTurns;
    QList<FaceSession *> m_sessions;
    bool m_picturesWanted = false;
    std::vector<std::thread> m_retired;
};

} // namespace velmora
