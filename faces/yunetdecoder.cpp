/*
 * Turns the face network's twelve raw output matrices into rows of box, landmarks and score. The
 * outputs must be requested in the order of outputNames, because decodeOutputs finds each matrix
 * by position and derives its grids from the padded size. Coordinates come out in pixels of the
 * padded input and are not clipped to it.
 */
#include "faces/yunetdecoder.h"

#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cmath>

namespace velmora::yunet {

const std::vector<cv::String> &outputNames()
{
    static const std::vector<cv::String> names = {"cls_8",  "cls_16",  "cls_32",  "obj_8", "obj_16", "obj_32",
                                                  "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"};
    return names;
}

cv::Size paddedSize(const cv::Size &size)
{
    // Subtracting one first leaves exact multiples alone: 640 gives 639 / 32 + 1 = 20, so 640,
    // while 641 gives 21, so 672.
    const auto up = [](int value) { return value <= 0 ? 0 : ((value - 1) / 32 + 1) * 32; };
    return {up(size.width), up(size.height)};
}

cv::Mat decodeOutputs(const std::vector<cv::Mat> &outputs, const cv::Size &padded, float scoreThreshold,
                      float nmsThreshold, int topK)
{
    CV_Assert(outputs.size() == 12);
    cv::Mat candidates(0, 15, CV_32F);
    for (int head = 0; head < 3; ++head) {
        const int stride = kStrides[head];
        const int cols = padded.width / stride;
        const int rows = padded.height / stride;
        const size_t anchors = static_cast<size_t>(cols) * rows;
        // Head 1 (stride 16) reads entries 1, 4, 7 and 10.
        const cv::Mat &cls = outputs[head];
        const cv::Mat &obj = outputs[head + 3];
        const cv::Mat &bbox = outputs[head + 6];
        const cv::Mat &kps = outputs[head + 9];
        // The pointers below walk each matrix as one flat array, which needs continuous data and
        // enough values.
        CV_Assert(cls.isContinuous() && obj.isContinuous() && bbox.isContinuous() && kps.isContinuous());
        CV_Assert(cls.total() >= anchors && obj.total() >= anchors && bbox.total() >= anchors * 4
                  && kps.total() >= anchors * 10);
        const float *clsV = cls.ptr<float>();
        const float *objV = obj.ptr<float>();
        const float *bboxV = bbox.ptr<float>();
        const float *kpsV = kps.ptr<float>();

        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const size_t idx = static_cast<size_t>(r) * cols + c;
                // Clamping keeps the root real and the score within 0 to 1: 0.81 and 0.64 give
                // 0.72.
                const float clsScore = std::clamp(clsV[idx], 0.0f, 1.0f);
                const float objScore = std::clamp(objV[idx], 0.0f, 1.0f);
                const float score = std::sqrt(clsScore * objScore);
                if (score < scoreThreshold)
                    continue;
                float face[15];
                // Centres are offsets in cells, sizes are logarithms: at stride 8, column 10 with
                // offset 0.5 gives cx = 84, and a size value of 0 gives 8 pixels.
                const float cx = (c + bboxV[idx * 4 + 0]) * stride;
                const float cy = (r + bboxV[idx * 4 + 1]) * stride;
                const float w = std::exp(bboxV[idx * 4 + 2]) * stride;
                const float h = std::exp(bboxV[idx * 4 + 3]) * stride;
                face[0] = cx - w / 2.0f;
                face[1] = cy - h / 2.0f;
                face[2] = w;
                face[3] = h;
                for (int n = 0; n < 5; ++n) {
                    face[4 + 2 * n] = (kpsV[idx * 10 + 2 * n] + c) * stride;
                    face[5 + 2 * n] = (kpsV[idx * 10 + 2 * n + 1] + r) * stride;
                }
                face[14] = score;
                // push_back copies the values, so the local array may go out of scope.
                candidates.push_back(cv::Mat(1, 15, CV_32F, face));
            }
        }
    }
    if (candidates.rows <= 1)
        return candidates;

    std::vector<cv::Rect> boxes;
    std::vector<float> scores;
    boxes.reserve(candidates.rows);
    scores.reserve(candidates.rows);
    for (int i = 0; i < candidates.rows; ++i) {
        const float *row = candidates.ptr<float>(i);
        // Whole pixels serve only the overlap test; the returned rows keep their fractions.
        boxes.emplace_back(static_cast<int>(row[0]), static_cast<int>(row[1]), static_cast<int>(row[2]),
                           static_cast<int>(row[3]));
        scores.push_back(row[14]);
    }
    std::vector<int> keep;
    // Indices come back by falling score, so the best face is the first row.
    cv::dnn::NMSBoxes(boxes, scores, scoreThreshold, nmsThreshold, keep, 1.0f, topK);
    cv::Mat kept(0, 15, CV_32F);
    for (int index : keep)
        kept.push_back(candidates.row(index));
    return kept;
}

} // namespace velmora::yunet
