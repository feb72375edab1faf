#include "detection/yolodecoding.h"

#include <QString>

#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>

#include "core/stageclock.h"

namespace velmora {

namespace {
constexpr float kObjectnessThreshold = 0.5f;
constexpr double kScoreThreshold = 0.5;
constexpr float kNmsScoreThreshold = 0.5f;
constexpr float kNmsOverlapThreshold = 0.4f;

// Box values far beyond any real frame come from a broken network; they must reach
// neither the int cast nor the int area arithmetic of the suppression.
constexpr float kMaxBoxExtentPx = 30000.0f;

bool fitsInBox(float value)
{
    return std::isfinite(value) && std::fabs(value) < kMaxBoxExtentPx;
}
// The highest of count scores and, when it passes the score threshold, the position of
// its first occurrence (as cv::minMaxLoc finds it). Most rows fall short, so their
// maximum is taken first with independent running maxima instead of one chain.
float firstHighest(const float *scores, int count, int &position)
{
    float lanes[8] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    int c = 0;
    for (; c + 8 <= count; c += 8) {
        for (int l = 0; l < 8; ++l)
            lanes[l] = scores[c + l] > lanes[l] ? scores[c + l] : lanes[l];
    }
    for (; c < count; ++c)
        lanes[0] = scores[c] > lanes[0] ? scores[c] : lanes[0];
    const float highest = *std::max_element(std::begin(lanes), std::end(lanes));
    position = -1;
    if (!(highest > kScoreThreshold))
        return highest;
    for (c = 0; c < count; ++c) {
        if (scores[c] == highest) {
            position = c;
            break;
        }
    }
    return highest;
}

} // namespace

std::vector<YoloDetection> decodeYoloOutputs(const std::vector<cv::Mat> &outputs,
                                             const std::vector<std::string> &classNames,
                                             const QStringList &selectedClasses, const cv::Size &frameSize)
{
    velmora::StageTimer timer(velmora::Stage::DecodeNms);
    std::vector<cv::Rect> boxes;
    std::vector<int> classIds;
    std::vector<float> confidences;
    const int frameWidth = frameSize.width;
    const int frameHeight = frameSize.height;

    // The selection is looked up once per class, not once per row. A class the names
    // file does not list cannot have been selected. Letter case does not matter: a hand-edited
    // "Person" is ticked in the dialog, so it must be detected too.
    std::vector<char> selected(classNames.size());
    for (std::size_t id = 0; id < classNames.size(); ++id)
        selected[id] = selectedClasses.contains(QString::fromStdString(classNames[id]), Qt::CaseInsensitive);

    for (const cv::Mat &output : outputs) {
        if (output.empty() || output.depth() != CV_32F || output.channels() != 1)
            continue;
        // Rows of box values, objectness and class scores; anything without a class column is not a row.
        const int columns = output.size[output.dims - 1];
        if (columns < 6)
            continue;
        const cv::Mat rows = output.isContinuous() ? output.reshape(1, int(output.total() / columns))
                                                   : output.clone().reshape(1, int(output.total() / columns));
        for (int r = 0; r < rows.rows; ++r) {
            const float *row = rows.ptr<float>(r);
            const float objectness = row[4];
            if (!(objectness > kObjectnessThreshold))
                continue;

            int classId = -1;
            const float maxScore = firstHighest(row + 5, columns - 5, classId);
            if (!(maxScore > kScoreThreshold))
                continue;
            if (classId < 0 || std::size_t(classId) >= selected.size() || !selected[std::size_t(classId)])
                continue;

            const float products[4] = {row[0] * frameWidth, row[1] * frameHeight, row[2] * frameWidth,
                                       row[3] * frameHeight};
            if (!std::all_of(std::begin(products), std::end(products), fitsInBox))
                continue;
            const int centreX = static_cast<int>(products[0]);
            const int centreY = static_cast<int>(products[1]);
            const int width = static_cast<int>(products[2]);
            const int height = static_cast<int>(products[3]);
            boxes.emplace_back(centreX - width / 2, centreY - height / 2, width, height);
            classIds.push_back(classId);
            confidences.push_back(static_cast<float>(maxScore));
        }
    }

    std::vector<YoloDetection> detections;
    if (boxes.empty())
        return detections;
    std::vector<int> indices;
    cv::dnn::NMSBoxes(boxes, confidences, kNmsScoreThreshold, kNmsOverlapThreshold, indices, 1.0f, 0);
    detections.reserve(indices.size());
    for (const int index : indices)
        detections.push_back(
            YoloDetection{boxes[std::size_t(index)], classIds[std::size_t(index)], confidences[std::size_t(index)]});
    return detections;
}

} // namespace velmora
