#pragma once

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <exception>
#include <vector>

namespace velmora {

// The part of a face detector row's work that runs no network: the crop aligned for the
// recogniser and the expression network's input. Made for every face of a frame at once
// on a side thread while the object detector's pass runs; each failure is kept to be
// rethrown where the face stage would have met it.
struct FacePreparation
{
    bool usable = false; // see usableFaceBox()
    cv::Mat aligned;
    std::exception_ptr alignFailure;
    cv::Mat expressionInput;
    std::exception_ptr expressionFailure;
};

// The face's box clamped to the frame, when the row's score is at least 0.6 and the
// clamped box has an area; the face stage looks at no other face.
bool usableFaceBox(const cv::Mat &frame, const cv::Mat &faceRow, cv::Rect *box);

// The five landmarks of a detector row as a 5 x 1 two-channel matrix.
cv::Mat faceLandmarks(const cv::Mat &faceRow);

// One entry per row of `faces`; only usable faces are prepared. Reads the frame, the rows
// and nothing of the recogniser but its alignment, so it may run beside the recogniser's
// owner as long as that thread runs no pass of it meanwhile.
std::vector<FacePreparation> prepareFaces(const cv::Mat &frame, const cv::Mat &faces,
                                          const cv::FaceRecognizerSF &recognizer);

} // namespace velmora
