/*
 * Scores how much two boxes share, in whole numbers until the final division.
 */
#include "detection/boxoverlap.h"

#include <algorithm>
#include <cstdint>

namespace velmora {

// Two 10 × 10 boxes shifted by 5 share 50 of 150, giving 0.33.
float boxOverlap(const cv::Rect &a, const cv::Rect &b)
{
    // 64-bit areas: boxes decoded from a network can be far larger than the frame.
    std::int64_t inter = 0;
    // Two negative sides would multiply to a positive area, so each side is tested.
    if (a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0) {
        const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
        const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
        const std::int64_t right = std::min<std::int64_t>(std::int64_t(a.x) + a.width, std::int64_t(b.x) + b.width);
        const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(a.y) + a.height, std::int64_t(b.y) + b.height);
        // Boxes that only touch share nothing.
        if (right > left && bottom > top)
            inter = (right - left) * (bottom - top);
    }
    const std::int64_t areaA = std::int64_t(a.width) * a.height;
    const std::int64_t areaB = std::int64_t(b.width) * b.height;
    const std::int64_t unionArea = areaA + areaB - inter;
    // Two empty boxes would otherwise divide zero by zero.
    if (unionArea <= 0)
        return 0.0f;
    return static_cast<float>(inter) / static_cast<float>(unionArea);
}

} // namespace velmora
