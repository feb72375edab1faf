#pragma once
#include <opencv2/core.hpp>
// A source of frames read one after the other on the reader's thread.
class FrameReader
{
public:
    virtual ~FrameReader() = default;
    // Blocks until the next frame (8-bit BGR); false when none came (failure, time-out, end).
    virtual bool read(cv::Mat &frame) = 0;
    virtual bool isOpened() const = 0;
    virtual double fps() const = 0; // as the stream reports it; 0 when unknown
    virtual int frameWidth() const = 0;
    virtual int frameHeight() const = 0;
    virtual int api() const = 0; // a cv::VideoCaptureAPIs value (cv::CAP_FFMPEG for ours)
    // The stream reports a length (a duration or a frame count): a recording, to be read
    // every frame at its own rate and ended at its end, not a live camera.
    virtual bool isRecorded() const { return false; }
    virtual void release() = 0;
    // A recording's length and the time of the frame read last, in ms; -1 when unknown.
    virtual double durationMs() const { return -1; }
    virtual double positionMs() const { return -1; }
    // The next read gives the first frame at or after `ms`; false when the reader cannot seek.
    virtual bool seekMs(double ms)
    {
        (void)ms;
        return false;
    }
};
