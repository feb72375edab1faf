#pragma once

#include <QList>
#include <QStringList>

#include <memory>

#include "detection/yolodetector.h"
#include "settings/modelproblem.h"

namespace velmora {

// The detector from "yolov4.cfg", "yolov4.weights" and "coco.names" on the model search
// path, or none and why: without the names file a network would run and never match a
// class, so any missing file leaves detection off.
struct LoadedDetector
{
    std::unique_ptr<YoloDetector> detector;
    QList<ModelProblem> problems;
};

LoadedDetector loadYoloDetector(bool useCuda);
// The three files, as looked for on the model search path.
QStringList yoloModelFiles();

} // namespace velmora
