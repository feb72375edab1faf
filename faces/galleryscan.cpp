#include "faces/galleryscan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define VELMORA_SCAN_AVX2 1
#else
#define VELMORA_SCAN_AVX2 0
#endif

namespace velmora {

namespace {

constexpr float kLevels = 127.0f;

// Quantises `count` values with one step (the largest magnitude maps to 127); returns
// the step, 0 for a zero vector.
float quantise(const float *values, int count, std::int8_t *out)
{
    float largest = 0.0f;
    for (int i = 0; i < count; ++i)
        largest = std::max(largest, std::fabs(values[i]));
    if (!(largest > 0.0f)) {
        std::fill(out, out + count, std::int8_t(0));
        return 0.0f;
    }
    const float step = largest / kLevels;
    for (int i = 0; i < count; ++i) {
        const float level = std::nearbyint(values[i] / step);
        out[i] = static_cast<std::int8_t>(std::clamp(level, -kLevels, kLevels));
    }
    return step;
}

// Coarse scores (integer dot products, exact, times the row's step) and their maximum.
float scoresPortable(const std::int8_t *rows, int count, int dimension, const std::int8_t *query, const float *steps,
                     float *out)
{
    float largest = -std::numeric_limits<float>::infinity();
    for (int r = 0; r < count; ++r) {
        const std::int8_t *row = rows + static_cast<size_t>(r) * dimension;
        std::int32_t sum = 0;
        for (int i = 0; i < dimension; ++i)
            sum += std::int32_t(row[i]) * std::int32_t(query[i]);
        out[r] = float(sum) * steps[r];
        largest = std::max(largest, out[r]);
    }
    return largest;
}

#if VELMORA_SCAN_AVX2
bool processorHasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Sixteen values at a time widened to 16 bits, multiplied and summed pairwise to 32;
// the same integers as the portable loop.
__attribute__((target("avx2"))) float scoresAvx2(const std::int8_t *rows, int count, int dimension,
                                                 const std::int8_t *query, const float *steps, float *out)
{
    constexpr int kMaxBlocks = 32;
    const int blocks = std::min(dimension / 16, kMaxBlocks);
    // The query, widened once.
    __m256i queryBlocks[kMaxBlocks];
    for (int b = 0; b < blocks; ++b)
        queryBlocks[b] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(query + 16 * b)));
    float largest = -std::numeric_limits<float>::infinity();
    for (int r = 0; r < count; ++r) {
        const std::int8_t *row = rows + static_cast<size_t>(r) * dimension;
        __m256i sum = _mm256_setzero_si256();
        for (int b = 0; b < blocks; ++b) {
            const __m256i v = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 16 * b)));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(v, queryBlocks[b]));
        }
        __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        half = _mm_add_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(1, 0, 3, 2)));
        half = _mm_add_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(2, 3, 0, 1)));
        std::int32_t total = _mm_cvtsi128_si32(half);
        for (int i = blocks * 16; i < dimension; ++i)
            total += std::int32_t(row[i]) * std::int32_t(query[i]);
        out[r] = float(total) * steps[r];
        largest = std::max(largest, out[r]);
    }
    return largest;
}
#else
bool processorHasAvx2()
{
    return false;
}
#endif

} // namespace

bool CoarseScan::useAvx2 = processorHasAvx2();

void CoarseScan::clear()
{
    values.clear();
    steps.clear();
    largestStep = 0.0f;
    largestL1 = 0.0f;
    dimension = 0;
    count = 0;
}

void CoarseScan::append(const float *row, int rowDimension)
{
    if (count == 0)
        dimension = rowDimension;
    if (rowDimension != dimension)
        return;
    values.resize(values.size() + size_t(rowDimension));
    const float step = quantise(row, rowDimension, values.data() + values.size() - size_t(rowDimension));
    steps.push_back(step);
    double norm = 0.0;
    for (int i = 0; i < rowDimension; ++i)
        norm += std::fabs(row[i]);
    largestStep = std::max(largestStep, step);
    largestL1 = std::max(largestL1, float(norm));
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
    const double queryStep = quantise(q, dimension, quantisedQuery.data());
    double queryL1 = 0.0;
    for (int i = 0; i < dimension; ++i)
        queryL1 += std::fabs(q[i]);

    scores.resize(size_t(count));
    float coarseMax = 0.0f;
#if VELMORA_SCAN_AVX2
    if (useAvx2)
        coarseMax = scoresAvx2(values.data(), count, dimension, quantisedQuery.data(), steps.data(), scores.data());
    else
#endif
        coarseMax = scoresPortable(values.data(), count, dimension, quantisedQuery.data(), steps.data(), scores.data());

    // With every component rounded by at most half its vector's step h, a coarse score
    // (times the query's step) is off from the exact one by at most
    //   e = h_row * |q|_1 + h_q * |row|_1 + dimension * h_row * h_q,
    // bounded for all rows by the largest step and L1 norm; the slack covers float
    // rounding. The exact best row b and the coarse best c satisfy
    // coarse(b) + e >= exact(b) >= exact(c) >= coarse(c) - e, so rows more than 2e below
    // the coarse maximum cannot be the best.
    const double halfRow = 0.5 * double(largestStep);
    const double halfQuery = 0.5 * queryStep;
    const double error =
        halfRow * queryL1 + halfQuery * double(largestL1) * (1.0 + 1e-6) + double(dimension) * halfRow * halfQuery;
    // A zero query scores 0 everywhere: every row is a candidate.
    const double cutoff = queryStep > 0.0 ? double(coarseMax) - (2.0 * error + 1e-5) / queryStep
                                          : -std::numeric_limits<double>::infinity();

    float best = floor;
    int bestIndex = -1;
    for (int r = 0; r < count; ++r) {
        if (!(double(scores[size_t(r)]) >= cutoff))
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
