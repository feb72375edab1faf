/*
 * Exchanges the outer two bytes of each three-byte pixel directly in the matrix's memory, one row
 * at a time. Where the build and the processor allow it, a row goes through byte shuffles in
 * blocks of 48 and the portable loop finishes the tail; otherwise that loop does the whole row.
 */
#include "video/channelswap.h"

#include <utility>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define VELMORA_SWAP_SSSE3 1
#else
#define VELMORA_SWAP_SSSE3 0
#endif

namespace velmora {

namespace {

void swapRowPortable(uchar *row, int bytes)
{
    for (int i = 0; i + 2 < bytes; i += 3)
        std::swap(row[i], row[i + 2]);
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
                // A negative mask byte makes the shuffle write zero, so the three results can be
                // combined with OR. For example p = 15 takes source 17, which is byte 1 of the
                // second register; the other two masks hold -128 there.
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

// Compiled for SSSE3 whatever the build's baseline, so it may run only after the processor check.
__attribute__((target("ssse3"))) void swapRowSsse3(uchar *row, int bytes)
{
    static const SwapMasks masks = makeMasks();
    int i = 0;
    for (; i + 48 <= bytes; i += 48) {
        __m128i *at = reinterpret_cast<__m128i *>(row + i);
        // All three registers are loaded before the first store, because the stores overwrite the
        // same 48 bytes.
        const __m128i in[3] = {_mm_loadu_si128(at), _mm_loadu_si128(at + 1), _mm_loadu_si128(at + 2)};
        for (int out = 0; out < 3; ++out) {
            __m128i value = _mm_shuffle_epi8(in[0], masks.from[out][0]);
            value = _mm_or_si128(value, _mm_shuffle_epi8(in[1], masks.from[out][1]));
            value = _mm_or_si128(value, _mm_shuffle_epi8(in[2], masks.from[out][2]));
            _mm_storeu_si128(at + out, value);
        }
    }
    // 48 is a multiple of 3, so the tail starts on a pixel: 50 pixels are 150 bytes, leaving 6.
    swapRowPortable(row + i, bytes - i);
}

// Reads as false until its initialiser has run, so an earlier call takes the portable path.
const bool kSsse3 = processorHasSsse3();
#endif

} // namespace

void swapRedBlueInPlace(cv::Mat &image)
{
    if (image.empty() || image.type() != CV_8UC3)
        return;
    // Pixel bytes only, not the row stride, so padding is left untouched.
    const int bytes = image.cols * 3;
    for (int y = 0; y < image.rows; ++y) {
        uchar *row = image.ptr<uchar>(y);
#if VELMORA_SWAP_SSSE3
        if (kSsse3) {
            swapRowSsse3(row, bytes);
            continue;
        }
#endif
        swapRowPortable(row, bytes);
    }
}

} // namespace velmora
