/*
 * Decides whether a test can run on a published network by combining what the tab-separated
 * FETCH-STATUS records for the file with whether the file is really on disk. The folder is looked
 * up afresh on each call, so the environment can change between calls. The outcome is Present with
 * a path, or a refusal or failure with a detail to print.
 */
#include "realmodels.h"

#include "testenv.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

namespace velmora::test {

QString realModelDir()
{
    const QString fromEnv = qEnvironmentVariable("VELMORA_REAL_MODEL_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
#ifdef VELMORA_REAL_MODEL_DIR
    return QStringLiteral(VELMORA_REAL_MODEL_DIR);
#else
    return QString();
#endif
}

RealModel realModel(const QString &fileName)
{
    RealModel model;
    const QString dir = realModelDir();
    const QString cached = dir + QLatin1Char('/') + fileName;

    QString state;
    QFile status(dir + QStringLiteral("/FETCH-STATUS"));
    if (status.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&status);
        while (!in.atEnd()) {
            const QStringList fields = in.readLine().split(QLatin1Char('\t'));
            // The scan does not stop at a match, so the last line for a name wins.
            // "a.onnx<TAB>refused<TAB>gated" gives state "refused" and detail "gated"; a line
            // without a second field is passed over.
            if (fields.size() >= 2 && fields.at(0) == fileName) {
                state = fields.at(1);
                model.detail = fields.mid(2).join(QLatin1Char(' '));
            }
        }
    }

    // An "ok" whose file is gone falls through and ends as Failed.
    if (state == QLatin1String("ok") && QFileInfo(cached).isFile()) {
        model.state = RealModel::State::Present;
        model.path = cached;
        return model;
    }
    if (fileName == QLatin1String("face_detection_yunet_2023mar.onnx")) {
        // The shared folder holds the published detector itself.
        const QString shared = sharedModel(fileName);
        if (QFileInfo(shared).isFile()) {
            model.state = RealModel::State::Present;
            model.path = shared;
            return model;
        }
    }
    if (state == QLatin1String("refused")) {
        model.state = RealModel::State::RefusedByHub;
    } else {
        model.state = RealModel::State::Failed;
        if (model.detail.isEmpty())
            model.detail =
                state.isEmpty()
                    ? QStringLiteral("no fetch was recorded in %1 (run scripts/get-models.sh --dir)").arg(dir)
                    : state;
    }
    return model;
}

} // namespace velmora::test
