#pragma once

#include <QList>
#include <QStringList>

#include <memory>

#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "settings/modelproblem.h"

namespace velmora {

// The three face networks loaded together, with the reason for each that would not load.
struct FaceModels
{
    std::unique_ptr<YuNetDetector> detector;
    std::unique_ptr<FerAnalyzer> analyzer;
    std::unique_ptr<SFaceRecognizer> recognizer;
    QList<ModelProblem> problems;

    bool complete() const { return detector && analyzer && recognizer; }

    // Found by their file names on the model search path. `inferenceTarget` picks the
    // back end (0 CPU, 1 CUDA, 2 CUDA FP16, 3 TIM-VX, 4 CANN; anything else is the CPU).
    static FaceModels load(int inferenceTarget);
    // The three files, as looked for on the model search path.
    static QStringList fileNames();
};

} // namespace velmora
