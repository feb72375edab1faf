#pragma once

#include <opencv2/core.hpp>

namespace velmora {

// Swaps the first and third channel of an 8-bit three-channel image in place (BGR to
// RGB and back) without the copy cv::cvtColor makes when source and destination are
// the same matrix. Other images are left alone.
void swapRedBlueInPlace(cv::Mat &image);

// The same swap into a new matrix (or in place when `to` is `from`): what
// cv::cvtColor(from, to, COLOR_BGR2RGB) gives, on the calling thread only.
void swapRedBlueInto(const cv::Mat &from, cv::Mat &to);

// What cv::cvtColor gives, byte for byte, but on the calling thread alone while analysis
// threads run beside it (see AnalysisThreads), so a network layer never starts while
// one of these holds OpenCV's loop; through cv::cvtColor otherwise.
// Grey (one channel) or blue-green-red-alpha (four) to blue-green-red.
void toBgr(const cv::Mat &from, cv::Mat &to);
// One, three (blue-green-red) or four channels to I420 (BT.601, limited range, chroma of
// each 2 × 2 block's top-left pixel, as OpenCV does); even width and height.
void toI420(const cv::Mat &from, cv::Mat &yuv);

} // namespace velmora
