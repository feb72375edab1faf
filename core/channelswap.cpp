/*
 * Rewrites 8-bit pixel layouts: swaps the first and third channels, expands grey or four-channel
 * pixels to three, and builds planar I420. Both swap functions go through swapRows, which takes
 * the SSSE3 shuffle for each row when the build and the processor have it and the portable loop
 * otherwise; that loop also finishes the tail of a shuffled row. The two conversions use
 * cv::cvtColor unless AnalysisThreads reports threads beside the caller, and then run integer
 * loops on the calling thread. The state kept between calls is the processor flag and the shuffle
 * masks, both fixed once set.
 */
#include "core/channelswap.h"

#include <utility>

#include <opencv2/imgproc.hpp>

#include "core/parallelbands.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define VELMORA_SWAP_SSSE3 1
#else
#define VELMORA_SWAP_SSSE3 0
#endif

namespace velmora {

namespace {

// `from` and `to` are the same row or rows that do not overlap.
void swapRowPortable(const uchar *from, uchar *to, int bytes)
{
    // Bytes past the last whole pixel are left alone. `first` is saved up front because, in place,
    // writing to[i] destroys it.
    for (int i = 0; i + 2 < bytes; i += 3) {
        const uchar first = from[i];
        to[i + 1] = from[i + 1];
        to[i] = from[i + 2];
        to[i + 2] = first;
    }
}

#if VELMORA_SWAP_SSSE3
bool processorHasSsse3()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

// Sixteen pixels (48 bytes, three registers) at a time. A pixel can straddle two
// registers, so each output register gathers its bytes from up to three inputs with
// one shuffle each; masks: output byte p takes input byte 3 * (p / 3) + 2 - p % 3.
struct SwapMasks
{
    __m128i from[3][3]; // [output register][input register]
};

SwapMasks makeMasks()
{
    alignas(16) signed char bytes[3][3][16];
    for (int out = 0; out < 3; ++out) {
        for (int in = 0; in < 3; ++in) {
            for (int i = 0; i < 16; ++i) {
                const int p = 16 * out + i;
                const int source = 3 * (p / 3) + 2 - p % 3;
                // -128 has its top bit set, which makes the shuffle write zero, so the three
                // results can be OR-ed together. Output byte 15 needs input byte 17: the mask for
                // register 1 gets index 1, those for registers 0 and 2 get -128.
                bytes[out][in][i] = source / 16 == in ? static_cast<signed char>(source % 16) : -128;
            }
        }
    }
    SwapMasks masks;
    for (int out = 0; out < 3; ++out)
        for (int in = 0; in < 3; ++in)
            masks.from[out][in] = _mm_load_si128(reinterpret_cast<const __m128i *>(bytes[out][in]));
    return masks;
}

// The attribute lets this one function use SSSE3 in a build for plain x86-64, so it may be called
// only when kSsse3 is true.
__attribute__((target("ssse3"))) void swapRowSsse3(const uchar *from, uchar *to, int bytes)
{
    static const SwapMasks masks = makeMasks();
    int i = 0;
    for (; i + 48 <= bytes; i += 48) {
        const __m128i *at = reinterpret_cast<const __m128i *>(from + i);
        __m128i *out = reinterpret_cast<__m128i *>(to + i);
        // All three registers are loaded before the first store, because in place the stores
        // overwrite input that later outputs still need.
        const __m128i in[3] = {_mm_loadu_si128(at), _mm_loadu_si128(at + 1), _mm_loadu_si128(at + 2)};
        for (int o = 0; o < 3; ++o) {
            __m128i value = _mm_shuffle_epi8(in[0], masks.from[o][0]);
            value = _mm_or_si128(value, _mm_shuffle_epi8(in[1], masks.from[o][1]));
            value = _mm_or_si128(value, _mm_shuffle_epi8(in[2], masks.from[o][2]));
            _mm_storeu_si128(out + o, value);
        }
    }
    // Steps of 48 end on a pixel boundary. A row of 100 pixels has 300 bytes: six blocks take 288
    // and four pixels remain.
    swapRowPortable(from + i, to + i, bytes - i);
}

const bool kSsse3 = processorHasSsse3();
#endif

void swapRows(const cv::Mat &from, cv::Mat &to, int begin, int end)
{
    const int bytes = from.cols * 3;
    for (int y = begin; y < end; ++y) {
#if VELMORA_SWAP_SSSE3
        if (kSsse3) {
            swapRowSsse3(from.ptr<uchar>(y), to.ptr<uchar>(y), bytes);
            continue;
        }
#endif
        swapRowPortable(from.ptr<uchar>(y), to.ptr<uchar>(y), bytes);
    }
}

} // namespace

void swapRedBlueInPlace(cv::Mat &image)
{
    if (image.empty() || image.type() != CV_8UC3)
        return;
    swapRows(image, image, 0, image.rows);
}

void swapRedBlueInto(const cv::Mat &from, cv::Mat &to)
{
    CV_Assert(from.type() == CV_8UC3);
    // Same start, size and step mean the same pixels; any other overlap goes through the new
    // matrix below.
    if (to.data == from.data && to.size() == from.size() && to.step == from.step) {
        swapRedBlueInPlace(to);
        return;
    }
    // On one thread: spread over OpenCV's pool this took 1.5-7 ms a 720p frame on a
    // busy machine instead of 0.5, while a writer's threads read the same frame.
    cv::Mat result(from.size(), CV_8UC3);
    swapRows(from, result, 0, from.rows);
    to = result;
}

namespace {
// OpenCV's fixed-point BT.601 coefficients (20 bits).
constexpr int kYuvShift = 20;
// These add up to 900726, about 0.859 of 2^20, so white gives 219 + 16 = 235 and black gives 16.
constexpr int kRy = 269484, kGy = 528482, kBy = 102760;
// The U weights sum to 1, as do the V weights below; the shift discards that, so grey pixels give
// exactly 128.
constexpr int kRu = -155188, kGu = -305135, kBu = 460324;
constexpr int kGv = -385875, kBv = -74448, kRv = kBu;
// The offset and half a unit are added before the shift, so that it rounds to nearest instead of
// down.
constexpr int kLuma = (16 << kYuvShift) + (1 << (kYuvShift - 1));
constexpr int kChroma = (128 << kYuvShift) + (1 << (kYuvShift - 1));

inline uchar luma(int b, int g, int r)
{
    return cv::saturate_cast<uchar>((kRy * r + kGy * g + kBy * b + kLuma) >> kYuvShift);
}
} // namespace

void toBgr(const cv::Mat &from, cv::Mat &to)
{
    CV_Assert(from.depth() == CV_8U && (from.channels() == 1 || from.channels() == 4));
    if (!AnalysisThreads::besideThisThread()) {
        cv::cvtColor(from, to, from.channels() == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
        return;
    }
    cv::Mat result(from.size(), CV_8UC3);
    const int channels = from.channels();
    for (int y = 0; y < from.rows; ++y) {
        const uchar *in = from.ptr<uchar>(y);
        uchar *out = result.ptr<uchar>(y);
        for (int x = 0; x < from.cols; ++x, in += channels, out += 3) {
            out[0] = in[0];
            out[1] = in[channels == 1 ? 0 : 1];
            out[2] = in[channels == 1 ? 0 : 2];
        }
    }
    // Assigned only once filled, so `from` and `to` may be the same matrix.
    to = result;
}

void toI420(const cv::Mat &from, cv::Mat &yuv)
{
    const int channels = from.channels();
    CV_Assert(from.depth() == CV_8U && (channels == 1 || channels == 3 || channels == 4) && from.cols % 2 == 0
              && from.rows % 2 == 0);
    if (!AnalysisThreads::besideThisThread()) {
        if (channels == 1) {
            cv::Mat bgr;
            cv::cvtColor(from, bgr, cv::COLOR_GRAY2BGR);
            cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
        } else {
            cv::cvtColor(from, yuv, channels == 3 ? cv::COLOR_BGR2YUV_I420 : cv::COLOR_BGRA2YUV_I420);
        }
        return;
    }
    const int width = from.cols;
    const int height = from.rows;
    // One buffer holds all planes: 1280 × 720 gives 1080 rows, with 921600 luma bytes, then 230400
    // of U and 230400 of V. The pointers below step by width, so the rows must be contiguous.
    yuv.create(height * 3 / 2, width, CV_8UC1);
    uchar *lumaPlane = yuv.ptr<uchar>(0);
    uchar *uPlane = lumaPlane + size_t(width) * height;
    uchar *vPlane = uPlane + size_t(width / 2) * (height / 2);
    const int green = channels == 1 ? 0 : 1;
    const int red = channels == 1 ? 0 : 2;
    for (int y = 0; y < height; ++y) {
        const uchar *in = from.ptr<uchar>(y);
        uchar *out = lumaPlane + size_t(y) * width;
        for (int x = 0; x < width; ++x, in += channels)
            out[x] = luma(in[0], in[green], in[red]);
        // Chroma comes from even rows only; rows 6 and 7 share chroma row 3.
        if (y % 2 != 0)
            continue;
        in = from.ptr<uchar>(y);
        uchar *u = uPlane + size_t(y / 2) * (width / 2);
        uchar *v = vPlane + size_t(y / 2) * (width / 2);
        for (int x = 0; x < width / 2; ++x, in += 2 * channels) {
            const int b = in[0], g = in[green], r = in[red];
            u[x] = cv::saturate_cast<uchar>((kRu * r + kGu * g + kBu * b + kChroma) >> kYuvShift);
            v[x] = cv::saturate_cast<uchar>((kRv * r + kGv * g + kBv * b + kChroma) >> kYuvShift);
        }
    }
}

} // namespace velmora
