#pragma once

#include <memory>
#include <string>

#include "video/framereader.h"
#include "video/videobackend.h"

// Opens a live source for the reader thread: through OpenCV, or, for network streams on
// FFmpeg where OpenCV cannot be told to decode without holding frames back, through our
// own FFmpeg reader.
class FrameReaders
{
public:
    // Null when the target does not open.
    static std::unique_ptr<FrameReader> open(const VideoBackend::Target &target);
    // A video file that `capture` has opened, read by our own FFmpeg reader when there is
    // one: OpenCV's FFmpeg capture keeps the first frame size for the whole file and turns
    // the pictures of a later size into a tiled mosaic. Null: read `capture` itself (no
    // reader of our own, or a file whose rotation OpenCV applies).
    static std::unique_ptr<FrameReader> openFile(const std::string &path, const cv::VideoCapture &capture);
    // Whether a stream on `api` is read by our own FFmpeg reader here.
    static bool usesOwnFfmpegReader(const VideoBackend::Target &target);
};

// cv::VideoCapture as a FrameReader, with the watchdog for GStreamer pipelines.
class OpenCvFrameReader : public FrameReader
{
public:
    bool open(const VideoBackend::Target &target);
    bool read(cv::Mat &frame) override;
    bool isOpened() const override { return capture.isOpened(); }
    double fps() const override { return m_fps; }
    int frameWidth() const override { return m_width; }
    int frameHeight() const override { return m_height; }
    int api() const override { return m_api; }
    bool isRecorded() const override { return m_recorded; }
    void release() override;
    ~OpenCvFrameReader() override { release(); }

private:
    cv::VideoCapture capture;
    PipelineWatchdog::Pipeline pipeline;
    double m_fps = 0.0;
    int m_width = 0;
    int m_height = 0;
    int m_api = -1;
    bool m_recorded = false;
    double m_lastPositionMs = -1.0;
};
