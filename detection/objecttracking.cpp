/*
 * Matches one frame's detections to the objects kept from earlier frames, so that the gate is
 * asked once per object, on the frame that creates it.
 */
#include "detection/objecttracking.h"

#include <QDebug>

#include <algorithm>

#include "core/logging.h"
#include "detection/boxoverlap.h"
#include "detection/triggergate.h"

namespace velmora {

QList<int> trackObjects(std::vector<TrackedObject> &objects, int &nextObjectId,
                        const std::vector<YoloDetection> &detections, int ttlFrames, float iouThreshold,
                        TriggerGate &gate, const std::function<std::string(int classId)> &classNameOf)
{
    QList<int> triggeredIds;
    for (const YoloDetection &detection : detections) {
        bool matched = false;
        for (TrackedObject &object : objects) {
            // The first match wins, not the best one, and two detections may refresh the same
            // object, even one added earlier in this loop.
            if (object.classId == detection.classId && boxOverlap(object.box, detection.box) > iouThreshold) {
                object.box = detection.box;
                object.ttl = ttlFrames;
                matched = true;
                break;
            }
        }
        if (matched)
            continue;

        const int id = nextObjectId++;
        objects.push_back(TrackedObject{detection.box, detection.classId, id, ttlFrames});
        const std::string name = classNameOf ? classNameOf(detection.classId) : std::string();
        // A suppressed object stays tracked and does not ask again while detections keep
        // refreshing it.
        if (gate.allow(name, detection.box)) {
            qCDebug(lcDetection) << "✅ Trigger allowed for" << QString::fromStdString(name);
            triggeredIds.append(id);
        } else {
            qCDebug(lcDetection) << "⛔️ Trigger suppressed for" << QString::fromStdString(name);
        }
    }

    // Refreshed objects age too: with ttlFrames 3 a new object leaves this call at 2 and is
    // dropped by the second later call without a match.
    for (TrackedObject &object : objects)
        --object.ttl;
    objects.erase(
        std::remove_if(objects.begin(), objects.end(), [](const TrackedObject &object) { return object.ttl <= 0; }),
        objects.end());
    return triggeredIds;
}

} // namespace velmora
