#pragma once

#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <opencv2/core.hpp>

#include <deque>
#include <functional>

#include "faces/faceframeanalysis.h"
#include "faces/facetypes.h"
#include "faces/visitlog.h"
#include "faces/visittracker.h"

class FerAnalyzer;
class SFaceRecognizer;

namespace velmora {

class StoreWriter;

// The face engine's state between ticks and what a tick does with it: known faces are
// recognised, new ones are watched while pending and enrolled once they have been
// seen consistently, visits open and close (on the tracker's clock), expressions are
// counted, and the face log's edits are applied from the change queue. No window: the
// store writer and the clock come from outside, the thresholds from the settings.
class FaceSession : public QObject
{
    Q_OBJECT

public:
    // Plain values the window copies from its settings; read on every use.
    struct Settings
    {
        float recognitionThreshold = 0.7f;   // a known face scores above this
        float pendingMatchThreshold = 0.95f; // a sample joins a pending face above this
        int enrolmentFrames = 5;             // consistent samples before a face is enrolled
        int maxPendingMisses = 30;           // maintenance passes a pending face may go unseen
        int exitTimeOutSeconds = 10;         // unseen this long, a visit is noticed as ended
        QString imageFolder;                 // where enrolled faces' images are written
        QString camera;                      // the camera visits are logged for (empty: the main window's)
    };

    explicit FaceSession(StoreWriter *store, visitlog::Clock clock = {}, QObject *parent = nullptr);

    void setClock(visitlog::Clock clock) { m_visits.setClock(std::move(clock)); }
    Settings &settings() { return m_settings; }
    // The recogniser whose distance compares pending samples (cosine without one).
    void setRecognizer(SFaceRecognizer *recognizer) { m_recognizer = recognizer; }
    // Relays the store's "rows written" signals as this session's (once the store is up).
    void watchStore();

    FaceGallery &knownFaces() { return m_knownFaces; }
    QHash<int, QString> &faceNames() { return m_faceNames; }
    QMap<int, PendingFace> &pendingFaces() { return m_pendingFaces; }
    QHash<int, qint64> &lastSeen() { return m_visits.lastSeen(); }
    QHash<int, int> &openVisits() { return m_visits.openVisits(); }
    QHash<int, QMap<QString, int>> &expressionCounts() { return m_visits.expressionCounts(); }
    std::deque<QVariantMap> &changeQueue() { return m_changeQueue; }
    // Where the changes this session makes (an enrolment) go: every session that shares
    // the store, this one included. Without a sink they go to this session's queue.
    void setChangeSink(std::function<void(const QVariantMap &)> sink) { m_changeSink = std::move(sink); }
    // A change to the face store: into every session's queue through the sink.
    void shareChange(const QVariantMap &record);
    VisitTracker &visits() { return m_visits; }

    // The bookkeeping half of the face stage: identities, enrolment, visits, expressions.
    // `analyzer` gives the expressions the analysis left for later.
    FaceAnalysisResult applyFaceAnalysis(const cv::Mat &frame, const FaceFrameAnalysis &analysis,
                                         FerAnalyzer *analyzer);
    FaceIdentity identifyFace(const cv::Mat &feature, const cv::Mat &faceImage, int width, int height);
    static MatchResult findBestMatch(const cv::Mat &feature, const FaceGallery &gallery, float threshold);
    // Stores a new face; its id, or -1 when the store could not take it.
    int enrollFace(const cv::Mat &feature, const cv::Mat &faceImage);
    void logEntrance(int faceId) { m_visits.enter(faceId, m_settings.camera); }
    void logExit(int faceId) { m_visits.exit(faceId); }
    void checkFaceExits();
    void closePresentVisits() { m_visits.closeAll(); }
    // Applies the face log's renames, deletions and additions to the gallery and names.
    void processRecognitionUpdateQueue();

signals:
    void faceTableUpdated();
    void logTableUpdated();

private:
    StoreWriter *m_store = nullptr;
    SFaceRecognizer *m_recognizer = nullptr;
    Settings m_settings;
    FaceGallery m_knownFaces;
    QHash<int, QString> m_faceNames;
    QMap<int, PendingFace> m_pendingFaces;
    VisitTracker m_visits;
    std::deque<QVariantMap> m_changeQueue;
    std::function<void(const QVariantMap &)> m_changeSink;
};

} // namespace velmora
