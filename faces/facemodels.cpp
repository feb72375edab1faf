/*
 * Builds the three face networks for one back end and collects the reason for each that fails.
 * load() maps the requested number to a back end and target, then constructs each network in its
 * own try block, so one bad model does not stop the others. A failed network stays null in the
 * result, so its pointer has to be checked before use.
 */
#include "faces/facemodels.h"

#include <QDebug>

#include "core/logging.h"
#include "settings/modellocator.h"

namespace velmora {

namespace {
// (back end, target) rows indexed by inferenceTarget, as OpenCV DNN numbers: OpenCV/CPU,
// CUDA/CUDA, CUDA/CUDA FP16, TIM-VX/NPU, CANN/NPU (older OpenCV lacks some names).
const int backendTargetPairs[5][2] = {{3, 0}, {5, 6}, {5, 7}, {7, 9}, {8, 9}};

const char kDetectorModel[] = "face_detection_yunet_2023mar.onnx";
const char kExpressionModel[] = "facial_expression_recognition_mobilefacenet_2022july.onnx";
const char kRecognizerModel[] = "face_recognition_sface_2021dec.onnx";

// Resolves a model's bare name and says where it was found, or that it was not.
std::string modelPathFor(const char *name)
{
    const QString fileName = QString::fromLatin1(name);
    const QString path = locateModel(fileName);
    // Getting the same name back counts as not found. The bare name is still returned, and the
    // network's constructor is given it as the path.
    if (path == fileName)
        qCDebug(lcFaces) << describeMissingModel(fileName);
    else
        qCDebug(lcFaces) << "Loading model from" << path;
    return path.toStdString();
}
} // namespace

FaceModels FaceModels::load(int inferenceTarget)
{
    // Keeps the table index in range: 2 picks the pair (5, 7), while -1 or 7 falls back to row 0,
    // the pair (3, 0).
    const int row = (inferenceTarget >= 0 && inferenceTarget < 5) ? inferenceTarget : 0;
    const int backend = backendTargetPairs[row][0];
    const int target = backendTargetPairs[row][1];

    FaceModels models;
    const auto noteFailure = [&models](const char *model, const cv::Exception &e) {
        models.problems << ModelProblem::fromLoadFailure(QString::fromLatin1(model), QString::fromUtf8(e.what()));
    };
    // Only OpenCV's exceptions become recorded problems; any other type leaves load() and the
    // networks built so far are destroyed with the result.
    try {
        models.detector = std::make_unique<YuNetDetector>(modelPathFor(kDetectorModel), cv::Size(320, 320), 0.8f, 0.3f,
                                                          100, backend, target);
    } catch (const cv::Exception &e) {
        qCWarning(lcFaces) << "Failed to initialize YuNet detector:" << e.what();
        models.detector.reset();
        noteFailure(kDetectorModel, e);
    }
    try {
        models.analyzer = std::make_unique<FerAnalyzer>(modelPathFor(kExpressionModel), backend, target);
    } catch (const cv::Exception &e) {
        qCWarning(lcFaces) << "Failed to initialize FER analyzer:" << e.what();
        models.analyzer.reset();
        noteFailure(kExpressionModel, e);
    }
    try {
        models.recognizer = std::make_unique<SFaceRecognizer>(modelPathFor(kRecognizerModel), backend, target, 0);
    } catch (const cv::Exception &e) {
        qCWarning(lcFaces) << "Failed to initialize SFace recognizer:" << e.what();
        models.recognizer.reset();
        noteFailure(kRecognizerModel, e);
    }
    return models;
}

} // namespace velmora
