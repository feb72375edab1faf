/*
 * Runs the face networks over one frame: it detects faces, aligns those that pass the score and
 * box checks, then computes a feature vector for each and, on request, an expression. Results
 * travel in one struct, where each observation points back to its detection row. A detection or
 * recognition error sets the failed flag and ends the run early, while an expression error costs
 * just that face's text. Expressions can also be worked out afterwards from the input saved in the
 * observation.
 */
#include "faces/faceframeanalysis.h"

#include <QDebug>

#include <algorithm>
#include <exception>

#include "core/logging.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "core/stageclock.h"

FaceFrameAnalysis FaceFrameAnalysis::run(const cv::Mat &frame, YuNetDetector &detector, SFaceRecognizer &recognizer,
                                         FerAnalyzer *analyzer, Expressions expressions)
{
    FaceFrameAnalysis result;
    try {
        velmora::StageTimer detectTimer(velmora::Stage::FaceDetect);
        // The detector works for a fixed input size, so it must be given this frame's size before
        // detect is called.
        detector.setInputSize(cv::Size(frame.cols, frame.rows));
        detector.detect(frame, result.faces);
    } catch (const cv::Exception &e) {
        // A throwing detector must not leave the frame slot.
        qCCritical(lcFaces) << "Face detection failed:" << e.what();
        // Drops whatever the detector had written, so a failed detection leaves no rows behind.
        result.faces.release();
        result.failed = true;
        return result;
    }

    // Every face's crops first, then the passes. A pass streams megabytes of weights and
    // activations through the caches; aligning all faces before any of them fetches each
    // face's pixels once for both crops and keeps the alignment code warm from face to
    // face, instead of both coming back cold after every pass.
    std::vector<cv::Mat> crops;
    for (int i = 0; i < result.faces.rows; ++i) {
        const cv::Mat faceRow = result.faces.row(i);
        const float *values = faceRow.ptr<float>(0);
        // Column 14 is the detection score. A weak face stays in the faces matrix but gets no
        // observation, so observation indexes can differ from row numbers.
        if (values[14] < 0.6f)
            continue;

        // Both corners are clamped to the last pixel. In a frame 640 wide, a box with x = -10 and
        // width 50 gives x1 = 0 and x2 = 40, so the crop is 40 wide while observation.width stays
        // 50.
        const int x1 = std::clamp(static_cast<int>(values[0]), 0, frame.cols - 1);
        const int y1 = std::clamp(static_cast<int>(values[1]), 0, frame.rows - 1);
        const int x2 = std::clamp(static_cast<int>(values[0] + values[2]), 0, frame.cols - 1);
        const int y2 = std::clamp(static_cast<int>(values[1] + values[3]), 0, frame.rows - 1);
        // A box wholly outside the frame collapses here: x = 700 with width 50 in a 640-wide frame
        // gives 639 for both corners.
        if (x2 <= x1 || y2 <= y1)
            continue;

        FaceObservation observation;
        observation.row = i;
        observation.crop = cv::Rect(x1, y1, x2 - x1, y2 - y1);
        observation.width = static_cast<int>(values[2]);
        observation.height = static_cast<int>(values[3]);
        // One recognise entry per face, its pass included: the expression input is made
        // here too but counted as the recogniser's alignment.
        velmora::StageTimer recogniseTimer(velmora::Stage::Recognise);
        // Declared inside the loop so that each face gets its own buffer; crops stores headers
        // that share pixels, and a reused Mat could be overwritten by the next face.
        cv::Mat aligned;
        try {
            recognizer.model->alignCrop(frame, faceRow, aligned);
        } catch (const cv::Exception &e) {
            qCCritical(lcFaces) << "Face feature extraction failed:" << e.what();
            // Observations gathered so far stay in the result without features, so callers must
            // check failed before using them.
            result.failed = true;
            return result;
        }
        if (analyzer) {
            try {
                observation.expressionInput = FerAnalyzer::inputFor(frame, faceRow);
            } catch (const std::exception &e) {
                // The error is kept rather than logged, and the face goes on to recognition;
                // expressionOf reports it if the expression is asked for.
                observation.expressionInputError = e.what();
            } catch (...) {
                observation.expressionInputUnknownError = true;
            }
        }
        // Pushed together with the observation, so index k means the same face in both vectors
        // below.
        crops.push_back(aligned);
        result.observations.push_back(std::move(observation));
    }

    for (size_t k = 0; k < result.observations.size(); ++k) {
        FaceObservation &observation = result.observations[k];
        try {
            // The recogniser makes its 112 × 112 input inside this call.
            velmora::StageTimer forwardTimer(velmora::Stage::Forward);
            cv::Mat computed;
            recognizer.model->feature(crops[k], computed);
            // The clone gives the observation its own memory, independent of any buffer the
            // network reuses on its next pass.
            observation.feature = computed.clone();
        } catch (const cv::Exception &e) {
            qCCritical(lcFaces) << "Face feature extraction failed:" << e.what();
            result.failed = true;
            return result;
        }
        if (observation.feature.empty()) {
            result.failed = true;
            return result;
        }
        if (expressions == Expressions::Now && analyzer) {
            observation.expression = expressionOf(*analyzer, frame, result.faces.row(observation.row), observation);
            // Set even when the text came back empty, which tells a failed attempt from one not
            // yet made.
            observation.expressionTried = true;
        }
    }
    return result;
}

QString FaceFrameAnalysis::expressionOf(FerAnalyzer &analyzer, const cv::Mat &frame, const cv::Mat &faceRow)
{
    try {
        velmora::StageTimer expressionTimer(velmora::Stage::Expression);
        return QString::fromStdString(analyzer.infer(frame, faceRow));
    } catch (const std::exception &e) {
        qCCritical(lcFaces) << "Facial expression inference failed:" << e.what();
    } catch (...) {
        qCCritical(lcFaces) << "Unknown exception during facial expression inference";
    }
    return QString();
}

// Picks up what run saved for this face: a ready input is classified without aligning again, and a
// saved error is logged and gives an empty text.
QString FaceFrameAnalysis::expressionOf(FerAnalyzer &analyzer, const cv::Mat &frame, const cv::Mat &faceRow,
                                        const FaceObservation &observation)
{
    // Nothing was saved, as when run had no analyzer, so the whole inference is done from the
    // frame. This comes before the timer below because the other overload starts its own.
    if (observation.expressionInput.empty() && observation.expressionInputError.empty()
        && !observation.expressionInputUnknownError)
        return expressionOf(analyzer, frame, faceRow);
    velmora::StageTimer expressionTimer(velmora::Stage::Expression);
    if (observation.expressionInputUnknownError) {
        qCCritical(lcFaces) << "Unknown exception during facial expression inference";
        return QString();
    }
    if (!observation.expressionInputError.empty()) {
        qCCritical(lcFaces) << "Facial expression inference failed:" << observation.expressionInputError.c_str();
        return QString();
    }
    try {
        return QString::fromStdString(analyzer.classify(observation.expressionInput));
    } catch (const std::exception &e) {
        qCCritical(lcFaces) << "Facial expression inference failed:" << e.what();
    } catch (...) {
        qCCritical(lcFaces) << "Unknown exception during facial expression inference";
    }
    return QString();
}
