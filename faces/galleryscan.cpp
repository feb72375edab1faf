#include "faces/galleryscan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

namespace {

// Components of unit vectors lie in [-1, 1]; a whole dot product of two such rows stays
// within kScale^2 (Cauchy-Schwarz), far inside int32.
constexpr float kScale = 32767.0f;

std::int16_t quantise(float value)
{
    const float scaled = std::nearbyint(value * kScale);
    return static_cast<std::int16_t>(std::clamp(scaled, -kScale, kScale));
}

// Plain loops the compiler vectorises; on x86-64 Linux an AVX2 copy is picked at run
// time. Integer sums are exact, so every copy gives the same scores.
#if defined(__linux__) && defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VELMORA_SCAN_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef VELMORA_SCAN_CLONES
#define VELMORA_SCAN_CLONES
#endif

// Fills the coarse scores and returns their maximum.
template <int Dimension>
VELMORA_SCAN_CLONES std::int32_t coarseScoresFixed(const std::int16_t *rows, int count, const std::int16_t *query,
                                                   std::int32_t *scores)
{
    std::int32_t largest = std::numeric_limits<std::int32_t>::min();
    for (int r = 0; r < count; ++r) {
        const std::int16_t *row = rows + static_cast<size_t>(r) * Dimension;
        std::int32_t sum = 0;
        for (int i = 0; i < Dimension; ++i)
            sum += std::int32_t(row[i]) * std::int32_t(query[i]);
        scores[r] = sum;
        largest = sum > largest ? sum : largest;
    }
    return largest;
}

VELMORA_SCAN_CLONES std::int32_t coarseScores(const std::int16_t *rows, int count, int dimension,
                                              const std::int16_t *query, std::int32_t *scores)
{
    std::int32_t largest = std::numeric_limits<std::int32_t>::min();
    for (int r = 0; r < count; ++r) {
        const std::int16_t *row = rows + static_cast<size_t>(r) * dimension;
        std::int32_t sum = 0;
        for (int i = 0; i < dimension; ++i)
            sum += std::int32_t(row[i]) * std::int32_t(query[i]);
        scores[r] = sum;
        largest = sum > largest ? sum : largest;
    }
    return largest;
}

} // namespace

void CoarseScan::clear()
{
    values.clear();
    dimension = 0;
    count = 0;
}

void CoarseScan::append(const float *row, int rowDimension)
{
    if (count == 0)
        dimension = rowDimension;
    if (rowDimension != dimension)
        return;
    for (int i = 0; i < rowDimension; ++i)
        values.push_back(quantise(row[i]));
    ++count;
}

void CoarseScan::rebuild(const cv::Mat &rows)
{
    clear();
    values.reserve(rows.total());
    for (int r = 0; r < rows.rows; ++r)
        append(rows.ptr<float>(r), rows.cols);
}

float CoarseScan::exactScore(const float *row, const float *query, int rowDimension)
{
    double sum = 0.0;
    for (int i = 0; i < rowDimension; ++i)
        sum += double(row[i]) * double(query[i]);
    return static_cast<float>(sum);
}

int CoarseScan::bestRow(const cv::Mat &rows, const cv::Mat &query, float floor, float *score) const
{
    if (count == 0 || rows.rows != count || query.cols != dimension || rows.cols != dimension)
        return -1;
    const float *q = query.ptr<float>(0);
    quantisedQuery.resize(size_t(dimension));
    double queryL1 = 0.0;
    for (int i = 0; i < dimension; ++i) {
        quantisedQuery[size_t(i)] = quantise(q[i]);
        queryL1 += std::fabs(q[i]);
    }
    scores.resize(size_t(count));
    const std::int32_t coarseMax =
        dimension == 128 ? coarseScoresFixed<128>(values.data(), count, quantisedQuery.data(), scores.data())
                         : coarseScores(values.data(), count, dimension, quantisedQuery.data(), scores.data());

    // Rounding each component moves a score by at most half a step times the L1 norms
    // of the two vectors (a unit row's is at most sqrt(dimension)), plus the product of
    // the two errors. The exact best row b and the coarse best c then satisfy
    // coarse(b) >= exact(b) - e >= exact(c) - e >= coarse(c) - 2e, so rows below that
    // (less a little for the exact scores' own rounding) cannot be the best.
    const double step = 0.5 / double(kScale);
    const double error = step * (queryL1 + std::sqrt(double(dimension))) + double(dimension) * step * step;
    const double cutoff = double(coarseMax) - (2.0 * error + 1e-5) * double(kScale) * double(kScale);

    float best = floor;
    int bestIndex = -1;
    for (int r = 0; r < count; ++r) {
        if (double(scores[size_t(r)]) < cutoff)
            continue;
        const float exact = exactScore(rows.ptr<float>(r), q, dimension);
        if (exact > best) {
            best = exact;
            bestIndex = r;
        }
    }
    if (bestIndex >= 0)
        *score = best;
    return bestIndex;
}

} // namespace velmora
