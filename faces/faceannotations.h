#pragma once

#include <QVector>

#include <opencv2/core.hpp>

#include <optional>

#include "faces/facetypes.h"

namespace velmora {

// A copy of `frame` with every face's box and landmarks, and the identity and
// expression texts of the rows that have them.
cv::Mat drawFaceAnnotations(const cv::Mat &frame, const cv::Mat &faces, const QVector<std::optional<FaceTexts>> &texts);

// The same drawing on `frame` itself, for a frame whose pixels nothing else shares.
void drawFaceAnnotationsOnto(cv::Mat &frame, const cv::Mat &faces, const QVector<std::optional<FaceTexts>> &texts);

} // namespace velmora
