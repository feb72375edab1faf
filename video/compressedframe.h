#pragma once

#include <opencv2/core.hpp>

#include <future>
#include <memory>
#include <vector>

// A frame as JPEG bytes that another thread may still be compressing: the frames kept
// before a trigger, handed to a clip's writer without the tick waiting for them.
struct CompressedFrame
{
    using Bytes = std::shared_ptr<const std::vector<unsigned char>>;

    std::shared_future<Bytes> jpeg;
    cv::Size size; // of the picture inside

    bool isValid() const { return jpeg.valid(); }
    // Waits for the compression; null or empty when the frame could not be compressed.
    Bytes wait() const { return jpeg.valid() ? jpeg.get() : Bytes(); }
};
