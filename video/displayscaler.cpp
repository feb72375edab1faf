/*
 * Resizes an RGB image into a BGRX matrix the caller has already allocated. Large reductions are
 * first halved repeatedly, then position and weight tables are built once for columns and rows and
 * shared read-only by the bands. For each output row two source rows are blended into 16-bit
 * values, which are then filtered across, rounded back to 8 bits and reordered. The SSE2 loops and
 * the scalar loops compute the same values; the scalar ones also finish what is left over.
 */
#include "video/displayscaler.h"

#include "core/parallelbands.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_SCALE_SSE2 1
#else
#define VELMORA_SCALE_SSE2 0
#endif

namespace velmora {

namespace {

// 7-bit weights keep a vertical sum (at most 255 × 128) in 16 bits and a horizontal
// one in the signed 16-bit products of one multiply-add.
constexpr int kWeightBits = 7;
constexpr int kWeightOne = 1 << kWeightBits;

// For each output position: the two source positions and the weight of the second.
struct Taps
{
    std::vector<int> first;
    std::vector<int> second;
    std::vector<std::int16_t> weight;
};

// Maps pixel centres, not corners. Enlarging 2 to 4 gives positions -0.25, 0.25, 0.75 and 1.25:
// the outer two are clamped to source pixels 0 and 1 with weight 0, the inner two blend both
// pixels with weights 32 and 96.
Taps makeTaps(int sourceLength, int targetLength)
{
    Taps taps;
    taps.first.resize(size_t(targetLength));
    taps.second.resize(size_t(targetLength));
    taps.weight.resize(size_t(targetLength));
    const double step = double(sourceLength) / targetLength;
    for (int i = 0; i < targetLength; ++i) {
        const double position = (i + 0.5) * step - 0.5;
        int first = int(std::floor(position));
        double fraction = position - first;
        if (first < 0) {
            first = 0;
            fraction = 0.0;
        }
        if (first >= sourceLength - 1) {
            first = sourceLength - 1;
            fraction = 0.0;
        }
        taps.first[size_t(i)] = first;
        // Both positions are read even when the weight is 0, so the second must stay inside the
        // source as well.
        taps.second[size_t(i)] = std::min(first + 1, sourceLength - 1);
        // Rounding can reach the full 128, for a fraction of 0.998 for instance; the first
        // position then counts for nothing.
        taps.weight[size_t(i)] = std::int16_t(std::lround(fraction * kWeightOne));
    }
    return taps;
}

// Two source rows blended, value by value: results × kWeightOne.
void blendRows(const uchar *top, const uchar *bottom, int weight, int count, std::uint16_t *out)
{
    // The two weights add up to 128, so a blended value is at most 255 × 128 = 32640. That also
    // fits a signed 16-bit number, which the multiply-add in filterRow() needs.
    const int keep = kWeightOne - weight;
    int i = 0;
#if VELMORA_SCALE_SSE2
    const __m128i zero = _mm_setzero_si128();
    const __m128i wTop = _mm_set1_epi16(std::int16_t(keep));
    const __m128i wBottom = _mm_set1_epi16(std::int16_t(weight));
    for (; i + 16 <= count; i += 16) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(top + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bottom + i));
        const __m128i low = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(t, zero), wTop),
                                          _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), wBottom));
        const __m128i high = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(t, zero), wTop),
                                           _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), wBottom));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), low);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i + 8), high);
    }
#endif
    for (; i < count; ++i)
        out[i] = std::uint16_t(top[i] * keep + bottom[i] * weight);
}

constexpr int kShift = 2 * kWeightBits;
// Both passes scale by 128, so the shift by 14 undoes the two at once and half of 16384 is added
// first to round to nearest. A flat 200 becomes 25600, then 3276800, and comes back as 200.
constexpr int kRound = 1 << (kShift - 1);

// One blended row of red, green, blue filtered horizontally into blue, green, red, 255.
// The row has one spare pixel at its end: four values are read for a pixel of three.
void filterRow(const std::uint16_t *row, const Taps &columns, uchar *out)
{
    const int width = int(columns.first.size());
    int x = 0;
#if VELMORA_SCALE_SSE2
    const __m128i round = _mm_set1_epi32(kRound);
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    auto pixel = [&](int at) { // red, green, blue and a value of the next pixel
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + 3 * columns.first[size_t(at)]));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + 3 * columns.second[size_t(at)]));
        const std::int16_t wb = columns.weight[size_t(at)];
        const std::int16_t wa = std::int16_t(kWeightOne - wb);
        // Arguments run from the highest lane down, so wa meets the values of a and wb those of b
        // in the interleaved pairs.
        const __m128i weights = _mm_set_epi16(wb, wa, wb, wa, wb, wa, wb, wa);
        const __m128i sum = _mm_madd_epi16(_mm_unpacklo_epi16(a, b), weights);
        return _mm_srai_epi32(_mm_add_epi32(sum, round), kShift);
    };
    for (; x + 2 <= width; x += 2) {
        __m128i two = _mm_packs_epi32(pixel(x), pixel(x + 1));
        // Swaps lanes 0 and 2 of each pixel, turning red, green, blue into blue, green, red. The
        // fourth lane holds a stray value that the OR with opaque turns into 255.
        two = _mm_shufflehi_epi16(_mm_shufflelo_epi16(two, _MM_SHUFFLE(3, 0, 1, 2)), _MM_SHUFFLE(3, 0, 1, 2));
        const __m128i bytes = _mm_or_si128(_mm_packus_epi16(two, two), opaque);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 4 * x), bytes);
    }
#endif
    for (; x < width; ++x) {
        const std::uint16_t *a = row + 3 * columns.first[size_t(x)];
        const std::uint16_t *b = row + 3 * columns.second[size_t(x)];
        const int wb = columns.weight[size_t(x)];
        const int wa = kWeightOne - wb;
        for (int c = 0; c < 3; ++c)
            out[4 * x + 2 - c] = uchar(std::min(255, (a[c] * wa + b[c] * wb + kRound) >> kShift));
        out[4 * x + 3] = 255;
    }
}

// Each 2 × 2 block of pixels averaged into one.
void halveRgb(const cv::Mat &rgb, cv::Mat &half)
{
    // An odd last row or column is dropped: 5 columns become 2. The buffer is kept when size and
    // type already match.
    half.create(rgb.rows / 2, rgb.cols / 2, CV_8UC3);
    const int values = 3 * half.cols;
    forEachBand(
        cv::Range(0, half.rows),
        [&](const cv::Range &range) {
            for (int y = range.start; y < range.end; ++y) {
                const uchar *top = rgb.ptr<uchar>(2 * y);
                const uchar *bottom = rgb.ptr<uchar>(2 * y + 1);
                uchar *out = half.ptr<uchar>(y);
                for (int i = 0; i < values; i += 3) {
                    // One output pixel of 3 bytes covers two source pixels, 6 bytes, in each row.
                    const int left = 2 * i;
                    for (int c = 0; c < 3; ++c) {
                        // Adding 2 rounds to nearest: 10, 11, 11 and 11 sum to 43, and 45 >> 2
                        // gives 11.
                        out[i + c] = uchar(
                            (top[left + c] + top[left + 3 + c] + bottom[left + c] + bottom[left + 3 + c] + 2) >> 2);
                    }
                }
            }
        },
        double(half.total()) / 16384.0);
}

} // namespace

void scaleRgbToBgrx(const cv::Mat &source, cv::Mat &bgrx)
{
    // The size of bgrx is the target size, so it must be allocated beforehand; it is not created
    // here.
    CV_Assert(source.type() == CV_8UC3 && !source.empty() && bgrx.type() == CV_8UC4 && !bgrx.empty());
    // Halved first while the target is half the size or less, so no pixel is skipped.
    thread_local cv::Mat halves[2];
    // Shares the pixels without copying. The bands below must go through this local: naming halves
    // inside the lambda would give another thread its own thread_local pair.
    cv::Mat rgb = source;
    // Alternates between the two buffers so a halving does not write into the image it reads. From
    // 1920 × 1080 to 400 × 200 it passes 960 × 540 and stops at 480 × 270, as 800 exceeds 480.
    // Both dimensions must allow the step.
    for (int i = 0; bgrx.cols * 2 <= rgb.cols && bgrx.rows * 2 <= rgb.rows; i ^= 1) {
        halveRgb(rgb, halves[i]);
        rgb = halves[i];
    }
    const Taps columns = makeTaps(rgb.cols, bgrx.cols);
    const Taps rows = makeTaps(rgb.rows, bgrx.rows);
    const int values = 3 * rgb.cols;
    // One stripe per 16384 output pixels, and at least one for small targets.
    const double stripes = std::max(1.0, double(bgrx.total()) / 16384.0);
    forEachBand(
        cv::Range(0, bgrx.rows),
        [&](const cv::Range &range) {
            // Each band has its own row buffer, so threads do not share it. The three extra values
            // keep the four-value read at the last pixel in bounds.
            std::vector<std::uint16_t> blended(size_t(values) + 3, 0);
            for (int y = range.start; y < range.end; ++y) {
                blendRows(rgb.ptr<uchar>(rows.first[size_t(y)]), rgb.ptr<uchar>(rows.second[size_t(y)]),
                          rows.weight[size_t(y)], values, blended.data());
                filterRow(blended.data(), columns, bgrx.ptr<uchar>(y));
            }
        },
        stripes);
}

} // namespace velmora
