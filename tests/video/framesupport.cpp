/*
 * Makes clips whose frames carry their own number and reads clips back, so a test can tell which
 * frames arrived and in what order. The index goes in as bright and dark bars, passes through the
 * codec as ordinary picture content, and is recovered by measuring brightness. Drawing and
 * decoding share the bar count and the bar layout, so both must change together.
 */
#include "framesupport.h"
#include "testvideo.h"

#include <QDir>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace framesupport {

namespace {
// Eight bits cover indices 0 to 255; index 256 paints no bar and decodes as 0.
constexpr int kBits = 8;
}

cv::Mat indexedFrame(int index, const cv::Size &size)
{
    cv::Mat frame(size, CV_8UC3, cv::Scalar(0, 0, 0));
    // Integer division: at width 100 each bar is 12 pixels and the last 4 columns stay black.
    const int barWidth = size.width / kBits;
    for (int bit = 0; bit < kBits; ++bit) {
        if (index & (1 << bit))
            frame(cv::Rect(bit * barWidth, 0, barWidth, size.height)).setTo(cv::Scalar(255, 255, 255));
    }
    return frame;
}

int decodeIndex(const cv::Mat &bgr)
{
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    const int barWidth = gray.cols / kBits;
    int index = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        // Samples the inner part of the bar, away from edges that compression smears. At 320x240,
        // bit 2 is read from x 90 to 109 and y 60 to 119.
        const cv::Rect centre(bit * barWidth + barWidth / 4, gray.rows / 4, barWidth / 2, gray.rows / 4);
        if (cv::mean(gray(centre))[0] > 128)
            index |= 1 << bit;
    }
    return index;
}

bool writeIndexedClip(const QString &path, int count, const cv::Size &size, double fps)
{
    return velmora::test::writeTestVideo(path, count, fps, size, [&size](int i) { return indexedFrame(i, size); });
}

bool writeSolidClip(const QString &path, int count, const cv::Size &size, const cv::Scalar &bgr)
{
    return velmora::test::writeTestVideo(path, count, 25.0, size, velmora::test::solidFrames(size, bgr));
}

ClipInfo readClip(const QString &path, bool decode)
{
    ClipInfo info;
    cv::VideoCapture capture(path.toStdString(), cv::CAP_FFMPEG);
    if (!capture.isOpened())
        return info;
    info.fps = capture.get(cv::CAP_PROP_FPS);
    const int code = static_cast<int>(capture.get(cv::CAP_PROP_FOURCC));
    // The code holds its first character in the lowest byte, so 0x47504A4D reads as "MJPG".
    for (int i = 0; i < 4; ++i)
        info.fourcc += QChar(static_cast<char>((code >> (8 * i)) & 0xff));
    cv::Mat frame;
    while (capture.read(frame)) {
        // Size and count come from frames really decoded, not from what the container claims; a
        // clip that opens but yields nothing keeps an empty size.
        if (info.frames == 0)
            info.size = frame.size();
        ++info.frames;
        if (decode)
            info.indices.append(decodeIndex(frame));
    }
    return info;
}

QStringList filesIn(const QString &folder, const QString &extension)
{
    QStringList result;
    const QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
        if (name.endsWith(extension, Qt::CaseSensitive))
            result.append(dir.filePath(name));
    }
    return result;
}

} // namespace framesupport
