#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace velmora {

// An 8-bit copy of the gallery's rows (each row with its own step) for a quick first
// pass that reads an eighth of the exact rows' memory. The rounding error of a coarse
// score has a known bound, so the exact best row is always among the rows whose coarse
// score lies within twice that bound of the coarse maximum; only those few are scored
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

    // Whether the AVX2 loop is used (set from the processor; tests switch it off to
    // check the portable loop gives the same answers).
    static bool useAvx2;

private:
    std::vector<std::int8_t> values;
    std::vector<float> steps; // value of one level of each row
    float largestStep = 0.0f;
    float largestL1 = 0.0f; // of the exact rows
    int dimension = 0;
    int count = 0;
    mutable std::vector<float> scores;
    mutable std::vector<std::int8_t> quantisedQuery;
};

} // namespace velmora
