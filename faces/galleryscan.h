#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace velmora {

// A 16-bit copy of the gallery's unit-length rows for a quick first pass (half the
// memory to read): the exact best row is always among the rows whose coarse score lies
// within the quantisation error of the coarse maximum, so only those few are scored
// exactly. The answer is that of an exact scan of every row in order (first maximum
// kept); only the time depends on how many rows lie close to the best.
class CoarseScan
{
public:
    void clear();
    // Row of `dimension` floats (unit length or shorter).
    void append(const float *row, int dimension);
    // Rebuilt from the exact rows after rows were removed.
    void rebuild(const cv::Mat &rows);

    // The first row of `rows` (the matrix this copy was made from) whose exact score
    // with the unit-length `query` is the highest and above `floor`, or -1. Its
    // score goes into `score`.
    int bestRow(const cv::Mat &rows, const cv::Mat &query, float floor, float *score) const;

    // Exact score of one row with the query, as bestRow counts it.
    static float exactScore(const float *row, const float *query, int dimension);

private:
    std::vector<std::int16_t> values;
    int dimension = 0;
    int count = 0;
    mutable std::vector<std::int32_t> scores;
    mutable std::vector<std::int16_t> quantisedQuery;
};

} // namespace velmora
