#pragma once

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/objdetect.hpp>

#include <string>

// OpenCV's own FaceDetectorYN reads the 2023 YuNet layout from 4.8 on; older releases
// run the network through cv::dnn and decode its outputs here.
#if CV_VERSION_MAJOR > 4 || (CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR >= 8)
#define VELMORA_YUNET_NATIVE 1
#else
#define VELMORA_YUNET_NATIVE 0
#endif

// The face detector: a YuNet model with the parameters it was created with.
class YuNetDetector
{
public:
    // Reads the model; throws cv::Exception when it cannot.
    YuNetDetector(const std::string &modelPath, const cv::Size &inputSize, float scoreThreshold, float nmsThreshold,
                  int topK, int backend, int target);

    // Size of the images that follow.
    void setInputSize(const cv::Size &size);
    // One 15-column CV_32F row per face (box, five landmarks, score); returns 1.
    int detect(const cv::Mat &image, cv::Mat &faces);

    cv::Ptr<cv::FaceDetectorYN> model; // set when OpenCV decodes this model itself
    std::string modelPath;
    cv::Size inputSize;
    float scoreThreshold = 0.8f;
    float nmsThreshold = 0.3f;
    int topK = 100;
    int backend = 0;
    int target = 0;

    // The network input for `image`: 1 x 3 x H x W floats, H and W padded up to a
    // multiple of 32 with zeros. Written into `blob` in place, so the padding is
    // cleared only when the size changes and no padded copy of the frame is made.
    static void fillInputBlob(const cv::Mat &image, cv::Mat &blob, std::vector<cv::Mat> &planes);

private:
    cv::dnn::Net net; // used where `model` is not
    cv::Mat inputBlob;
    std::vector<cv::Mat> inputPlanes;
};
