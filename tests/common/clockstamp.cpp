/*
 * Draws a millisecond time into a frame as a grid of black and white cells and reads it back. The
 * first row holds eight sync cells and then a checksum; the other rows hold the time, highest bit
 * first. Reading averages the cells, takes the black and white levels from the sync cells, turns
 * the rest into bits and compares the checksum, giving -1 as soon as a step fails. Both directions
 * depend on the same layout header.
 */
#include "clockstamp.h"

#include "clockstamplayout.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace velmora::test {

namespace {

// Black and white must differ by this much (of 255) and every cell must lie this far
// (as a share of that difference) from the middle, or the frame is not stamped.
constexpr double kMinContrast = 80.0;
constexpr double kMinMarginShare = 0.25;

// The mean of a cell's middle, away from edges that compression and scaling blur.
double cellMean(const cv::Mat &grey, int row, int column)
{
    const double cellWidth = double(grey.cols) / kClockStampColumns;
    const double cellHeight = double(grey.rows) / kClockStampCellsPerHeight;
    // Takes the middle half of the cell. With cells 10 pixels wide, column 3 spans 32.5 to 37.5,
    // rounded outwards to 32 and 38.
    const double left = (column + 0.25) * cellWidth;
    const double top = (row + 0.25) * cellHeight;
    int x0 = int(std::floor(left));
    int y0 = int(std::floor(top));
    int x1 = int(std::ceil(left + cellWidth / 2));
    int y1 = int(std::ceil(top + cellHeight / 2));
    // Keeps at least one pixel for tiny cells and stays inside the frame.
    x1 = std::min(std::max(x1, x0 + 1), grey.cols);
    y1 = std::min(std::max(y1, y0 + 1), grey.rows);
    return cv::mean(grey(cv::Rect(x0, y0, x1 - x0, y1 - y0)))[0];
}

} // namespace

qint64 readClockStamp(const cv::Mat &frame, bool rgbOrder)
{
    // At this minimum size a cell still covers one pixel.
    if (frame.empty() || frame.depth() != CV_8U || frame.cols < kClockStampColumns
        || frame.rows < kClockStampCellsPerHeight)
        return -1;
    cv::Mat grey;
    switch (frame.channels()) {
    case 1:
        grey = frame;
        break;
    case 3:
        cv::cvtColor(frame, grey, rgbOrder ? cv::COLOR_RGB2GRAY : cv::COLOR_BGR2GRAY);
        break;
    case 4:
        cv::cvtColor(frame, grey, rgbOrder ? cv::COLOR_RGBA2GRAY : cv::COLOR_BGRA2GRAY);
        break;
    default:
        return -1;
    }

    double means[kClockStampRows][kClockStampColumns];
    for (int row = 0; row < kClockStampRows; ++row)
        for (int column = 0; column < kClockStampColumns; ++column)
            means[row][column] = cellMean(grey, row, column);

    // The sync cells give the black and white levels of this frame.
    double white = 0, black = 0, darkestWhite = 255, brightestBlack = 0;
    for (int column = 0; column < 8; ++column) {
        const double value = means[0][column];
        if ((kClockStampSync >> (7 - column)) & 1) {
            // Dividing by 4 gives a mean only because the sync pattern has four white and four
            // black cells.
            white += value / 4;
            darkestWhite = std::min(darkestWhite, value);
        } else {
            black += value / 4;
            brightestBlack = std::max(brightestBlack, value);
        }
    }
    // Compares the worst pair, so one blurred sync cell is enough to reject the frame.
    if (darkestWhite - brightestBlack < kMinContrast)
        return -1;
    // With levels 20 and 220 the threshold is 120 and the margin 50, so a cell strictly between 70
    // and 170 is rejected as unclear.
    const double threshold = (white + black) / 2;
    const double margin = kMinMarginShare * (white - black);

    uint64_t timeMs = 0;
    uint8_t crc = 0;
    for (int row = 0; row < kClockStampRows; ++row) {
        for (int column = row == 0 ? 8 : 0; column < kClockStampColumns; ++column) {
            const double value = means[row][column];
            if (std::abs(value - threshold) < margin)
                return -1;
            const bool bit = value > threshold;
            if (row == 0)
                crc = uint8_t((crc << 1) | bit);
            else
                timeMs = (timeMs << 1) | bit;
        }
    }
    // Catches pictures whose cells look clear but carry no stamp.
    if (crc != clockStampCrc8(timeMs))
        return -1;
    return qint64(timeMs);
}

void drawClockStamp(cv::Mat &frame, qint64 epochMs)
{
    for (int row = 0; row < kClockStampRows; ++row) {
        for (int column = 0; column < kClockStampColumns; ++column) {
            int x0, y0, x1, y1;
            clockStampCellRect(frame.cols, frame.rows, row, column, x0, y0, x1, y1);
            const double value = clockStampCell(uint64_t(epochMs), row, column) ? 255 : 0;
            // The selected part shares the frame's pixels, so this paints into the frame itself.
            frame(cv::Rect(x0, y0, x1 - x0, y1 - y0)).setTo(cv::Scalar::all(value));
        }
    }
}

} // namespace velmora::test
