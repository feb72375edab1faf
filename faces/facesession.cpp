/*
 * Turns a frame's face observations into identities, visits, expression counts and enrolments.
 * applyFaceAnalysis() passes each observation to identifyFace(), which tries the gallery first and
 * otherwise feeds the pending faces until one is ready to enrol. An enrolment is written to the
 * store at once but reaches the gallery as a change record, through shareChange() and later
 * processRecognitionUpdateQueue().
 */
#include "faces/facesession.h"

#include <QDateTime>

#include <iostream>

#include "faces/faceenrolment.h"
#include "faces/analysisdatabase.h"
#include "faces/facestorechange.h"
#include "faces/feranalyzer.h"
#include "faces/pendingfacetracker.h"
#include "faces/sfacerecognizer.h"
#include "faces/storewriter.h"
#include "core/stageclock.h"

namespace velmora {

FaceSession::FaceSession(StoreWriter *store, visitlog::Clock clock, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_visits(store, std::move(clock))
{}

void FaceSession::watchStore()
{
    // The unique connection type lets this be called again without each signal being relayed
    // twice.
    connect(m_store, &StoreWriter::visitsWritten, this, &FaceSession::logTableUpdated, Qt::UniqueConnection);
    connect(m_store, &StoreWriter::facesWritten, this, &FaceSession::faceTableUpdated, Qt::UniqueConnection);
}

FaceAnalysisResult FaceSession::applyFaceAnalysis(const cv::Mat &frame, const FaceFrameAnalysis &analysis,
                                                  FerAnalyzer *analyzer)
{
    FaceAnalysisResult result;
    result.faces = analysis.faces;
    result.abandonTick = analysis.failed;
    // Only the face rows are filled in here; the per-row lists stay empty, so abandonTick has to
    // be checked before they are indexed.
    if (analysis.failed)
        return result;
    // Rows without an observation keep these defaults: no texts and the id -1.
    result.texts.resize(result.faces.rows);
    result.faceIds.fill(-1, result.faces.rows);

    for (const FaceObservation &observation : analysis.observations) {
        const FaceIdentity identity =
            identifyFace(observation.feature, frame(observation.crop), observation.width, observation.height);
        if (identity.faceId < 0)
            continue;
        result.faceIds[observation.row] = identity.faceId;
        // Only known faces get an expression: a face still pending costs no pass.
        QString expression = observation.expression;
        // An expression already tried is not tried again, even when it came out empty.
        if (!observation.expressionTried && analyzer)
            expression =
                FaceFrameAnalysis::expressionOf(*analyzer, frame, analysis.faces.row(observation.row), observation);
        // The face keeps its id in the result, but gets no texts and adds nothing to the counts.
        if (expression.isEmpty())
            continue;
        result.texts[observation.row] = FaceTexts{identity.label, expression};
        m_visits.expressionCounts()[identity.faceId][expression] += 1;
    }
    return result;
}

FaceIdentity FaceSession::identifyFace(const cv::Mat &feature, const cv::Mat &faceImage, int width, int height)
{
    StageTimer timer(Stage::Identify);
    FaceIdentity identity;
    // The threshold of -1 lets even a low best score through, so the decision is made below. It is
    // strict: with the setting at 0.7, a score of exactly 0.7 is not a match. An empty gallery
    // gives the id -1.
    const MatchResult match = findBestMatch(feature, m_knownFaces, -1.0f);
    if (match.faceId >= 0 && match.score > m_settings.recognitionThreshold) {
        m_visits.enter(match.faceId, m_settings.camera);
        m_visits.sighted(match.faceId);
        identity.label = m_faceNames.value(match.faceId) + QStringLiteral(" (")
                         + QString::asprintf("%.2f", static_cast<double>(match.score)) + QStringLiteral(")");
        identity.faceId = match.faceId;
        return identity;
    }

    // Both sides must reach 112: a 111 x 200 face adds no sample and gets no label, yet the
    // maintenance below still runs.
    if (width >= 112 && height >= 112) {
        const auto matchSample = [this](const cv::Mat &a, const cv::Mat &b) {
            // match() normalises its arguments in place; the samples must stay as computed
            // so that their mean is the mean of the features.
            if (m_recognizer && m_recognizer->model)
                return m_recognizer->model->match(a.clone(), b.clone(), m_recognizer->distanceType);
            return PendingFaceTracker::cosine(a, b);
        };
        const int key =
            PendingFaceTracker::observe(m_pendingFaces, feature, m_settings.pendingMatchThreshold, matchSample);
        identity.label = QStringLiteral("New? ") + QString::number(key);
    }

    // Runs once per unrecognised observation, not once per frame: three unknown faces in a frame
    // make three passes, which matters when tuning maxPendingMisses.
    identity.faceId = PendingFaceTracker::maintain(
        m_pendingFaces, m_settings.enrolmentFrames, m_settings.maxPendingMisses,
        [this, &faceImage](const cv::Mat &mean) {
            // The mean of the samples can reach a known face's threshold where a single sample did
            // not; checking again avoids enrolling that face twice. Here a score equal to the
            // threshold is enough.
            int id = findBestMatch(mean, m_knownFaces, m_settings.recognitionThreshold).faceId;
            if (id < 0)
                id = enrollFace(mean, faceImage);
            if (id < 0)
                return -1; // not stored: the face stays pending and is tried again
            m_visits.enter(id, m_settings.camera);
            m_visits.sighted(id);
            return id;
        });
    return identity;
}

MatchResult FaceSession::findBestMatch(const cv::Mat &feature, const FaceGallery &gallery, float threshold)
{
    StageTimer timer(Stage::GalleryMatch);
    return gallery.bestMatch(feature, threshold, [](int faceId, const QString &what) {
        std::cerr << "Error comparing embeddings for " << faceId << ": " << what.toStdString() << std::endl;
    });
}

int FaceSession::enrollFace(const cv::Mat &feature, const cv::Mat &faceImage)
{
    // Storing comes first because it yields the id the record needs. On failure no record is
    // shared, so the gallery never learns of a face the store refused.
    const enrolment::Outcome outcome =
        enrolment::storeNewFace(*m_store, feature, faceImage, m_settings.imageFolder, QDateTime::currentDateTime());
    if (outcome.faceId < 0) {
        m_store->reportFailure(QStringLiteral("Face not enrolled, the face store is unavailable:"), outcome.error);
        return -1;
    }
    // faceTableUpdated follows from the store once the rows are in (now, or when kept rows go in).
    shareChange(makeAddRecord(outcome.faceId, embeddingToBlob(feature)));
    return outcome.faceId;
}

void FaceSession::shareChange(const QVariantMap &record)
{
    // With a sink set, nothing is queued here directly; this session sees its own change only if
    // the sink delivers it back.
    if (m_changeSink)
        m_changeSink(record);
    else
        m_changeQueue.push_back(record);
}

void FaceSession::checkFaceExits()
{
    StageTimer timer(Stage::Visits);
    m_visits.closeGone(m_settings.exitTimeOutSeconds);
}

void FaceSession::processRecognitionUpdateQueue()
{
    // Records are applied oldest first, which matters because an add resets the name that a later
    // rename sets. Each is popped before it is applied, so an unusable one cannot block the queue
    // on every call.
    while (!m_changeQueue.empty()) {
        const QVariantMap record = m_changeQueue.front();
        m_changeQueue.pop_front();
        if (applyFaceStoreChange(record, m_knownFaces, m_faceNames) == ChangeOutcome::StopQueue)
            return;
    }
}

} // namespace velmora
