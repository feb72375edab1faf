#pragma once

// Where and how the RTSP test server writes its wall clock into a frame, shared by
// the server (plain C++ on GStreamer) and the decoder (OpenCV), so the two cannot
// drift apart. Nothing here needs Qt or OpenCV.
//
// The stamp is a grid of kClockStampColumns x kClockStampRows cells across the top of
// the frame, each 1/16 of the width and 1/16 of the height, black (0) or white (1):
//   row 0, cells 0..7:  the fixed sync pattern (also the black and white reference)
//   row 0, cells 8..15: CRC-8 of the six time bytes
//   rows 1..3:          48 bits of milliseconds since the Unix epoch, most significant first
// Cells this big survive VP8/H.264 at 320 x 240 and scaling by 4 either way.

#include <cstdint>

namespace velmora::test {

constexpr int kClockStampColumns = 16;
constexpr int kClockStampRows = 4;
constexpr int kClockStampCellsPerHeight = 16; // one cell row is 1/16 of the frame height
constexpr int kClockStampTimeBits = 48;
constexpr uint8_t kClockStampSync = 0xB2; // 1011 0010: four black, four white

inline uint8_t clockStampCrc8(uint64_t timeMs)
{
    uint8_t crc = 0;
    for (int byte = 5; byte >= 0; --byte) {
        crc ^= uint8_t(timeMs >> (8 * byte));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
    }
    return crc;
}

// Whether cell (row, column) is white for `timeMs`.
inline bool clockStampCell(uint64_t timeMs, int row, int column)
{
    if (row == 0) {
        const uint8_t byte = column < 8 ? kClockStampSync : clockStampCrc8(timeMs);
        return (byte >> (7 - column % 8)) & 1;
    }
    const int bit = (row - 1) * kClockStampColumns + column; // 0: most significant
    return (timeMs >> (kClockStampTimeBits - 1 - bit)) & 1;
}

// Cell edges in pixels for a frame of `width` x `height`: [x0, x1) x [y0, y1).
inline void clockStampCellRect(int width, int height, int row, int column, int &x0, int &y0, int &x1, int &y1)
{
    x0 = column * width / kClockStampColumns;
    x1 = (column + 1) * width / kClockStampColumns;
    y0 = row * height / kClockStampCellsPerHeight;
    y1 = (row + 1) * height / kClockStampCellsPerHeight;
}

} // namespace velmora::test
