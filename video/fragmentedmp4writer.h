#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <string>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

// An H.264 MP4 file that stays playable when the process dies while writing it. The
// file is fragmented: a header without samples first, then short fragments, each
// complete on disk once it is written, so a killed recording loses only the frames of
// the fragment still in memory. A file closed normally is one ordinary MP4 of the same
// frames, with an index players and OpenCV seek by.
//
// A fragment ends on every keyframe (one a second of video), after the first frame
// and, since frames often come slower than the file's rate, once it holds a frame handed
// over kFragmentMs ago. The encoder runs without look-ahead or B-frames: a frame it held back would not
// reach any fragment in time.
class FragmentedMp4Writer
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFragmentMs = 500;
    static constexpr int kConstantRateFactor = 25;

    FragmentedMp4Writer() = default;
    FragmentedMp4Writer(const FragmentedMp4Writer &) = delete;
    FragmentedMp4Writer &operator=(const FragmentedMp4Writer &) = delete;
    ~FragmentedMp4Writer();

    // Creates (or truncates) the file and writes its header; false when there is no
    // H.264 encoder, the frame is smaller than 2 × 2 or the file cannot be written.
    bool open(const std::string &path, double fps, cv::Size frameSize, int encoderThreads = 0);
    bool isOpened() const { return format != nullptr; }
    // Encodes one 8-bit frame (BGR; grey and BGRA are converted) handed over at
    // `handedAt`. A frame of another size or depth is skipped, as cv::VideoWriter does.
    // False once the file cannot be written.
    bool writeFrame(const cv::Mat &frame, Clock::time_point handedAt = Clock::now());
    // When the fragment being collected has to be on disk; Clock::time_point::max()
    // while it is empty.
    Clock::time_point flushDue() const;
    // Writes out the fragment being collected, if any.
    void flushFragment();
    // Writes what the encoder still holds and the index, and closes the file.
    void close();

    long long framesWritten() const { return frames; }
    cv::Size frameSize() const { return size; }
    static bool hasEncoder();

private:
    bool writePackets();
    void freeAll();

    AVFormatContext *format = nullptr;
    AVCodecContext *encoder = nullptr;
    AVStream *stream = nullptr;
    AVFrame *picture = nullptr;
    AVPacket *packet = nullptr;
    cv::Mat yuv;
    cv::Size size;
    long long frames = 0;
    bool failed = false;
    bool pending = false; // a written frame not yet in a fragment on disk
    Clock::time_point pendingSince;
    Clock::time_point lastHandedAt;
};
