/*
 * Builds the object detector from its three model files, or tells why that failed. Checks on the
 * files come first, then construction, then checks on the loaded network and its class names. Each
 * return fills one half of the result: a detector with no problems, or problems with a null
 * detector.
 */
#include "detection/yololoader.h"

#include <QDebug>
#include <QFileInfo>

#include "core/logging.h"
#include "settings/modellocator.h"

namespace velmora {

LoadedDetector loadYoloDetector(bool useCuda)
{
    const QString cfg = QStringLiteral("yolov4.cfg");
    const QString weights = QStringLiteral("yolov4.weights");
    const QString names = QStringLiteral("coco.names");

    LoadedDetector loaded;
    // Goes through all three before giving up, so that two missing files are reported together.
    for (const QString &file : {cfg, weights, names}) {
        const ModelProblem problem = ModelProblem::checkFile(file);
        if (problem.isProblem())
            loaded.problems << problem;
    }
    if (!loaded.problems.isEmpty())
        return loaded;
    // Darknet's reader does not check that the header was there to read: without it,
    // whether a network comes back depends on what the stack held.
    const qint64 kWeightsHeaderBytes = 3 * 4 + 8;
    // The limit is 20 bytes: a 19-byte file stops here, a 20-byte one goes on to the real load.
    if (QFileInfo(locateModel(weights)).size() < kWeightsHeaderBytes) {
        qCWarning(lcDetection) << "Failed to initialize YOLO detector: no header in" << locateModel(weights);
        loaded.problems = {ModelProblem(ModelProblem::Cause::FileUnreadable, weights,
                                        QStringLiteral("empty, cut short or not made for %1").arg(cfg))};
        return loaded;
    }

    const auto failed = [&](const QString &what) {
        // OpenCV names the file it choked on, or the reader of the cfg that threw; the
        // weights otherwise.
        const bool cfgFault = what.contains(cfg) || what.contains(QLatin1String(".cfg"))
                              || what.contains(QLatin1String("FromCfg"));
        // The cfg wins when a message names both files; one that names neither counts against the
        // weights.
        const QString file = cfgFault ? cfg : weights;
        loaded.problems = {ModelProblem::fromLoadFailure(file, what)};
    };
    try {
        auto detector = std::make_unique<YoloDetector>();
        detector->configureBackend(useCuda);
        if (!detector->isNetworkLoaded()) {
            loaded.problems = {ModelProblem(ModelProblem::Cause::FileUnreadable, weights,
                                            QStringLiteral("empty, cut short or not made for %1").arg(cfg))};
            return loaded;
        }
        if (detector->names().empty()) {
            loaded.problems = {
                ModelProblem(ModelProblem::Cause::FileUnreadable, names, QStringLiteral("no class names in it"))};
            return loaded;
        }
        // Handed over only after both checks, so an early return or an exception destroys the
        // detector built so far and leaves the result's pointer null.
        loaded.detector = std::move(detector);
    } catch (const cv::Exception &e) {
        qCWarning(lcDetection) << "Failed to initialize YOLO detector:" << e.what();
        failed(QString::fromUtf8(e.what()));
    } catch (const std::exception &e) {
        qCWarning(lcDetection) << "Failed to initialize YOLO detector:" << e.what();
        failed(QString::fromUtf8(e.what()));
    }
    return loaded;
}

} // namespace velmora
