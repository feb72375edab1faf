#pragma once

#include "video/framereader.h"

#include <chrono>
#include <string>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// A network stream (RTSP, HTTP) read with libavformat/libavcodec directly. OpenCV's
// own FFmpeg capture (before 4.7) decodes with one frame thread per CPU, which holds
// back as many frames as there are cores; this reader decodes with slice threads and
// low delay, so every frame comes out as soon as its packet is in. Blocking opens and
// reads end after their time-outs. Used from one thread only.
class FfmpegStreamReader : public FrameReader
{
public:
    FfmpegStreamReader() = default;
    FfmpegStreamReader(const FfmpegStreamReader &) = delete;
    FfmpegStreamReader &operator=(const FfmpegStreamReader &) = delete;
    ~FfmpegStreamReader() override;

    // Opens `url` and its best video stream. The open (connection, headers, stream
    // probing) is given up after `openTimeoutMs`; a later read, after `readTimeoutMs`
    // without a packet. An "rtsp_transport=tcp" (or udp, ...) query item is taken out
    // of the URL and handed to FFmpeg as the option.
    // `lowDelay` false (a file, where throughput counts, not the age of a frame) lets the
    // decoder use frame threads too.
    bool open(const std::string &url, int openTimeoutMs, int readTimeoutMs, bool lowDelay = true);

    // Writes into `frame`'s own buffer when its size fits, as cv::VideoCapture does:
    // a frame handed on to someone else must be a clone.
    bool read(cv::Mat &frame) override;
    bool isOpened() const override;
    double fps() const override { return m_fps; }
    int frameWidth() const override { return m_width; }
    int frameHeight() const override { return m_height; }
    int api() const override;
    bool isRecorded() const override { return m_recorded; }
    void release() override;
    double durationMs() const override;
    double positionMs() const override { return m_positionMs; }
    bool seekMs(double ms) override;

    // Removes the rtsp_transport item from the query of `url` and returns its value
    // ("" when there is none); a query left empty goes with it.
    static std::string takeRtspTransport(std::string &url);

private:
    using Clock = std::chrono::steady_clock;

    static int interruptCallback(void *opaque);
    bool openDecoder();
    bool receiveFrame(cv::Mat &frame);
    bool convert(cv::Mat &frame);
    void armDeadline(int timeoutMs);

    AVFormatContext *m_format = nullptr;
    AVCodecContext *m_decoder = nullptr;
    AVPacket *m_packet = nullptr;
    AVFrame *m_frame = nullptr;
    SwsContext *m_scaler = nullptr;
    int m_streamIndex = -1;
    bool m_draining = false; // the demuxer has ended; the decoder gives up what it holds
    int m_readTimeoutMs = 0;
    Clock::time_point m_deadline;
    double m_fps = 0;
    int m_width = 0;
    int m_height = 0;
    bool m_recorded = false;
    bool m_lowDelay = true;
    double m_positionMs = -1;
    double m_skipBeforeMs = -1; // after a seek: frames before this time are decoded, not shown
};
