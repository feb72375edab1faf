#include "faces/faceframeanalysis.h"

#include <QDebug>

#include <algorithm>
#include <exception>

#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "video/stageclock.h"

FaceFrameAnalysis FaceFrameAnalysis::run(const cv::Mat &frame, YuNetDetector &detector, SFaceRecognizer &recognizer,
                                         FerAnalyzer *analyzer, Expressions expressions)
{
    FaceFrameAnalysis result;
    try {
        velmora::StageTimer detectTimer(velmora::Stage::FaceDetect);
        detector.setInputSize(cv::Size(frame.cols, frame.rows));
        detector.detect(frame, result.faces);
    } catch (const cv::Exception &e) {
        // A throwing detector must not leave the frame slot.
        qCritical() << "Face detection failed:" << e.what();
        result.faces.release();
        result.failed = true;
        return result;
    }

    for (int i = 0; i < result.faces.rows; ++i) {
        const cv::Mat faceRow = result.faces.row(i);
        const float *values = faceRow.ptr<float>(0);
        if (values[14] < 0.6f)
            continue;

        const int x1 = std::clamp(static_cast<int>(values[0]), 0, frame.cols - 1);
        const int y1 = std::clamp(static_cast<int>(values[1]), 0, frame.rows - 1);
        const int x2 = std::clamp(static_cast<int>(values[0] + values[2]), 0, frame.cols - 1);
        const int y2 = std::clamp(static_cast<int>(values[1] + values[3]), 0, frame.rows - 1);
        if (x2 <= x1 || y2 <= y1)
            continue;

        FaceObservation observation;
        observation.row = i;
        observation.crop = cv::Rect(x1, y1, x2 - x1, y2 - y1);
        observation.width = static_cast<int>(values[2]);
        observation.height = static_cast<int>(values[3]);
        try {
            velmora::StageTimer recogniseTimer(velmora::Stage::Recognise);
            cv::Mat aligned;
            recognizer.model->alignCrop(frame, faceRow, aligned);
            cv::Mat computed;
            {
                // The recogniser makes its 112 × 112 input inside this call.
                velmora::StageTimer forwardTimer(velmora::Stage::Forward);
                recognizer.model->feature(aligned, computed);
            }
            observation.feature = computed.clone();
        } catch (const cv::Exception &e) {
            qCritical() << "Face feature extraction failed:" << e.what();
            result.failed = true;
            return result;
        }
        if (observation.feature.empty()) {
            result.failed = true;
            return result;
        }
        if (expressions == Expressions::Now && analyzer) {
            observation.expression = expressionOf(*analyzer, frame, faceRow);
            observation.expressionTried = true;
        }
        result.observations.push_back(std::move(observation));
    }
    return result;
}

QString FaceFrameAnalysis::expressionOf(FerAnalyzer &analyzer, const cv::Mat &frame, const cv::Mat &faceRow)
{
    try {
        velmora::StageTimer expressionTimer(velmora::Stage::Expression);
        return QString::fromStdString(analyzer.infer(frame, faceRow));
    } catch (const std::exception &e) {
        qCritical() << "Facial expression inference failed:" << e.what();
    } catch (...) {
        qCritical() << "Unknown exception during facial expression inference";
    }
    return QString();
}
