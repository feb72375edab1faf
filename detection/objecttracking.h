#pragma once

#include <QList>

#include <functional>
#include <string>
#include <vector>

#include "detection/yolotypes.h"

class TriggerGate;

namespace velmora {

// One frame of tracking: each detection either refreshes the first tracked object of
// its class that it overlaps by more than `iouThreshold`, or becomes a new object that
// asks `gate` whether it may trigger. Then every object ages by one frame and the
// expired ones are dropped. Returns the ids of the new objects that triggered, in
// creation order.
QList<int> trackObjects(std::vector<TrackedObject> &objects, int &nextObjectId,
                        const std::vector<YoloDetection> &detections, int ttlFrames, float iouThreshold,
                        TriggerGate &gate, const std::function<std::string(int classId)> &classNameOf);

} // namespace velmora
