/*
 * Decides which detector rows are worth further work and prepares those faces for the two networks
 * without running either. prepareFaces() passes each row through usableFaceBox(), then makes the
 * recogniser's aligned crop and, from faceLandmarks(), the expression input. Entries match the
 * rows by index, so a rejected face keeps its default entry.
 */
#include "faces/facepreparation.h"

#include <algorithm>

#include "faces/feranalyzer.h"

namespace velmora {

bool usableFaceBox(const cv::Mat &frame, const cv::Mat &faceRow, cv::Rect *box)
{
    const float *values = faceRow.ptr<float>(0);
    if (values[14] < 0.6f)
        return false;
    // In a frame 640 wide, x = 600 with width 80 gives 600 to 639, a box 39 wide. A box wholly
    // past an edge collapses to x1 == x2 and is rejected below.
    const int x1 = std::clamp(static_cast<int>(values[0]), 0, frame.cols - 1);
    const int y1 = std::clamp(static_cast<int>(values[1]), 0, frame.rows - 1);
    const int x2 = std::clamp(static_cast<int>(values[0] + values[2]), 0, frame.cols - 1);
    const int y2 = std::clamp(static_cast<int>(values[1] + values[3]), 0, frame.rows - 1);
    if (x2 <= x1 || y2 <= y1)
        return false;
    if (box)
        *box = cv::Rect(x1, y1, x2 - x1, y2 - y1);
    return true;
}

cv::Mat faceLandmarks(const cv::Mat &faceRow)
{
    return faceRow.colRange(4, faceRow.cols - 1).clone().reshape(2, 5);
}

std::vector<FacePreparation> prepareFaces(const cv::Mat &frame, const cv::Mat &faces,
                                          const cv::FaceRecognizerSF &recognizer)
{
    std::vector<FacePreparation> prepared(static_cast<size_t>(std::max(faces.rows, 0)));
    for (int i = 0; i < faces.rows; ++i) {
        FacePreparation &face = prepared[size_t(i)];
        const cv::Mat faceRow = faces.row(i);
        face.usable = usableFaceBox(frame, faceRow, nullptr);
        if (!face.usable)
            continue;
        try {
            recognizer.alignCrop(frame, faceRow, face.aligned);
        } catch (...) {
            face.alignFailure = std::current_exception();
        }
        // A separate try, so a failed alignment still leaves the expression input made.
        try {
            face.expressionInput = FerAnalyzer::preprocess(frame, faceLandmarks(faceRow));
        } catch (...) {
            face.expressionFailure = std::current_exception();
        }
    }
    return prepared;
}

} // namespace velmora
