#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "video/analysisworker.h"
#include "video/passturns.h"

// The analysis passes beside the picture: a face pass and an object pass, each on a
// thread of its own, always on the newest frame. With both on, the object pass hands
// every frame it starts on to the face pass, and the two take turns on OpenCV's threads:
// side by side, one of them would run its layers on one core. The face pass then goes
// first on each frame, so its quick boxes come a face pass after their frame rather than
// a detector pass; a face pass on every frame would starve the detector.
template <typename FaceResult, typename ObjectResult>
class LiveAnalysis
{
public:
    using FaceWorker = AnalysisWorker<FaceResult>;
    using ObjectWorker = AnalysisWorker<ObjectResult>;
    using FacePass = typename FaceWorker::Job;
    using ObjectPass = typename ObjectWorker::Job;

    // `finished` is called on a worker's thread whenever a pass has a result to take.
    explicit LiveAnalysis(std::function<void()> finished = {})
        : m_finished(std::move(finished))
    {}
    ~LiveAnalysis() { stop(); }

    LiveAnalysis(const LiveAnalysis &) = delete;
    LiveAnalysis &operator=(const LiveAnalysis &) = delete;

    // The turns of every camera's passes: each pass, alone or not, then waits its turn
    // among all of them, in the order asked, so N busy cameras get about 1/N of the
    // passes each and an idle one leaves its share to the others. Set before ensure().
    void shareTurns(velmora::PassTurns *turns) { m_shared = turns; }

    // Starts each pass wanted and not running, its job made by `makeFacePass` or
    // `makeObjectPass`; a pass no longer wanted stops both, as one may feed the other.
    template <typename MakeFacePass, typename MakeObjectPass>
    void ensure(bool wantFaces, MakeFacePass &&makeFacePass, bool wantObjects, MakeObjectPass &&makeObjectPass)
    {
        if ((m_faces && !wantFaces) || (m_objects && !wantObjects))
            stop();
        bool started = false;
        if (wantFaces && !m_faces) {
            m_faces = std::make_unique<FaceWorker>(makeFacePass(), m_finished);
            started = true;
        }
        if (wantObjects && !m_objects) {
            m_objects = std::make_unique<ObjectWorker>(makeObjectPass(), m_finished);
            started = true;
        }
        if (started && m_faces && m_objects) {
            FaceWorker *follower = m_faces.get();
            velmora::PassTurns *turns = m_shared ? m_shared : &m_turns;
            follower->takeTurns(turns, true);
            m_objects->takeTurns(turns, false);
            m_objects->setOnPassStart(
                [follower](const cv::Mat &frame, std::int64_t index) { follower->offerShared(frame, index); });
        } else if (started && m_shared) {
            if (m_faces)
                m_faces->takeTurns(m_shared, false);
            if (m_objects)
                m_objects->takeTurns(m_shared, false);
        }
    }

    // The newest frame for the passes: the object pass takes it (and hands it on), or
    // the face pass when it runs alone.
    void offer(const cv::Mat &frame, std::int64_t index)
    {
        if (m_objects)
            m_objects->offer(frame, index);
        else if (m_faces)
            m_faces->offer(frame, index);
    }

    bool takeFaces(typename FaceWorker::Finished &done) { return m_faces && m_faces->take(done); }
    bool takeObjects(typename ObjectWorker::Finished &done) { return m_objects && m_objects->take(done); }

    // Each waits for its running pass: the models it uses may be about to go. The object
    // pass first: it hands frames to the face pass.
    void stop()
    {
        m_objects.reset();
        m_faces.reset();
    }

    // Hands the passes over, running or not, to whoever calls the returned job: it waits
    // for them and lets them go. Only with shared turns, which outlive this; without, the
    // passes stop here and the job does nothing.
    std::function<void()> detach()
    {
        if (!m_shared) {
            stop();
            return [] {};
        }
        std::shared_ptr<ObjectWorker> objects(std::move(m_objects));
        std::shared_ptr<FaceWorker> faces(std::move(m_faces));
        return [objects, faces]() mutable {
            objects.reset(); // first: it hands frames to the face pass
            faces.reset();
        };
    }

    bool running() const { return m_faces || m_objects; }
    std::unique_ptr<FaceWorker> &faceWorker() { return m_faces; }
    std::unique_ptr<ObjectWorker> &objectWorker() { return m_objects; }
    const std::unique_ptr<FaceWorker> &faceWorker() const { return m_faces; }
    const std::unique_ptr<ObjectWorker> &objectWorker() const { return m_objects; }

private:
    std::function<void()> m_finished;
    velmora::PassTurns m_turns; // before the workers: they use it until they are gone
    velmora::PassTurns *m_shared = nullptr;
    std::unique_ptr<FaceWorker> m_faces;
    std::unique_ptr<ObjectWorker> m_objects;
};
