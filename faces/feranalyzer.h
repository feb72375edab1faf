#pragma once

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <string>
#include <vector>

// The facial expression classifier: aligns a face to a 112 x 112 template by its five
// landmarks and classifies it into one of seven expressions.
class FerAnalyzer
{
public:
    // Reads the network; throws cv::Exception when it cannot.
    FerAnalyzer(const std::string &modelPath, int backend, int target);

    // The expression label for the face row (1 x 15 detector row) in the BGR image, or
    // an empty string when the network's arg-max lies beyond the seven labels.
    std::string infer(const cv::Mat &image, const cv::Mat &faceRow);
    // infer() in two steps, so a face's input can be made while its pixels are still in
    // the caches: the network input for the face row (throws cv::Exception when its
    // landmarks give no transform), and the label for that input.
    static cv::Mat inputFor(const cv::Mat &image, const cv::Mat &faceRow);
    std::string classify(const cv::Mat &input);

    // The network input for a face: aligned to the template, scaled to -1..1,
    // 1 x 3 x 112 x 112 CV_32F, channels in the image's order.
    static cv::Mat preprocess(const cv::Mat &image, const cv::Mat &landmarks);
    // An aligned 8-bit BGR patch as the network's input: (x / 255 - 0.5) / 0.5 per
    // channel, 1 x 3 x rows x cols.
    static cv::Mat normalisedBlob(const cv::Mat &patch);

    // Index of the largest value (first one on ties), -1 for an empty output.
    static int argMax(const cv::Mat &output);
    // labels[index], or "" with a message on the error stream when out of range.
    static std::string labelFor(int index);

    static const std::vector<std::string> &labels();
    // Right eye, left eye, nose tip, right and left mouth corner in the 112 x 112 patch.
    static const float referenceLandmarks[5][2];

    cv::dnn::Net net;
    std::string modelPath;
    cv::Size patchSize{112, 112};
    cv::Scalar mean{0.5, 0.5, 0.5, 0};
    cv::Scalar stdDev{0.5, 0.5, 0.5, 0};
    std::string inputName = "data";
    std::string outputName = "label";
    int backend = 0;
    int target = 0;
};
