/*
 * Names the expression of one detected face with an OpenCV DNN network. inputFor() takes the
 * landmarks from the detector row, warps the face onto a 112 x 112 template and scales it into a
 * float blob; classify() runs the network and maps its highest output to a label. Preparing the
 * input does not use the network, so it can be done apart from the pass, while infer() does both
 * in turn.
 */
#include "faces/feranalyzer.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <iostream>

#include "faces/visitlog.h"
#include "core/stageclock.h"

// Target positions as (x, y) pixels in the 112 x 112 patch. They are paired by index with the
// row's landmarks, so the order must match the detector's.
const float FerAnalyzer::referenceLandmarks[5][2] = {{38.2946f, 51.6963f},
                                                     {73.5318f, 51.5014f},
                                                     {56.0252f, 71.7366f},
                                                     {41.5493f, 92.3655f},
                                                     {70.7299f, 92.2041f}};

FerAnalyzer::FerAnalyzer(const std::string &modelPath, int backend, int target)
    : modelPath(modelPath)
    , backend(backend)
    , target(target)
{
    net = cv::dnn::readNet(modelPath, "", "");
    net.setPreferableBackend(backend);
    net.setPreferableTarget(target);
}

const std::vector<std::string> &FerAnalyzer::labels()
{
    // Built once, on first use, so the returned reference stays valid between calls. The order has
    // to match the network's outputs, because labelFor() indexes it with the output position.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const QString &label : velmora::visitlog::expressionLabels())
            list.push_back(label.toStdString());
        return list;
    }();
    return names;
}

std::string FerAnalyzer::infer(const cv::Mat &image, const cv::Mat &faceRow)
{
    return classify(inputFor(image, faceRow));
}

cv::Mat FerAnalyzer::inputFor(const cv::Mat &image, const cv::Mat &faceRow)
{
    // Five (x, y) pairs from column 4 end at column 13, hence at least 14 columns; the detector's
    // 15-column rows pass.
    CV_Assert(faceRow.type() == CV_32F && faceRow.rows == 1 && faceRow.cols >= 14);
    // The five landmarks (columns 4 to 13) read in place: no copy of the row.
    const cv::Mat landmarks(5, 1, CV_32FC2, const_cast<float *>(faceRow.ptr<float>(0) + 4));
    return preprocess(image, landmarks);
}

std::string FerAnalyzer::classify(const cv::Mat &input)
{
    cv::Mat output;
    {
        velmora::StageTimer forwardTimer(velmora::Stage::Forward);
        // Scale 1 and no mean, because the input is already normalised and must not be scaled
        // again.
        net.setInput(input, inputName, 1.0, cv::Scalar());
        output = net.forward(outputName);
    }
    return labelFor(argMax(output));
}

cv::Mat FerAnalyzer::preprocess(const cv::Mat &image, const cv::Mat &landmarks)
{
    const cv::Mat reference(5, 2, CV_32F, const_cast<float *>(&referenceLandmarks[0][0]));
    // Fits a 2 x 3 affine matrix, treating pairs more than 3 pixels off as outliers. Landmarks
    // that do not define a transform give an empty matrix, which the warp cannot use.
    const cv::Mat transform =
        cv::estimateAffine2D(landmarks, reference, cv::noArray(), cv::RANSAC, 3.0, 2000, 0.99, 10);
    if (transform.empty())
        CV_Error(cv::Error::StsError, "no transform from the landmarks to the template");
    // The warp writes every pixel of the patch (constant border), so it needs no clearing first.
    cv::Mat aligned;
    cv::warpAffine(image, aligned, transform, cv::Size(112, 112), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    // Three-channel 8-bit patches take the table path; other types go through the float steps
    // below.
    if (aligned.type() == CV_8UC3)
        return normalisedBlob(aligned);
    aligned.convertTo(aligned, CV_32F, 1.0 / 255.0, 0.0);
    cv::subtract(aligned, cv::Scalar(0.5, 0.5, 0.5, 0), aligned);
    cv::divide(aligned, cv::Scalar(0.5, 0.5, 0.5, 0), aligned, 1.0);
    return cv::dnn::blobFromImage(aligned, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
}

cv::Mat FerAnalyzer::normalisedBlob(const cv::Mat &patch)
{
    CV_Assert(patch.type() == CV_8UC3);
    // One pass instead of a float copy, two arithmetic passes and the blob. Every value is
    // looked up in a table made with the float operations of convertTo (x * (1/255)),
    // subtract (- 0.5) and divide (/ 0.5), in that order, so it is the one those give.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> values{};
        const float scale = static_cast<float>(1.0 / 255.0);
        for (int v = 0; v < 256; ++v)
            values[size_t(v)] = (static_cast<float>(v) * scale - 0.5f) / 0.5f;
        return values;
    }();
    // The interleaved pixels are split into three planes in their existing channel order. In a
    // 112-wide patch, the pixel at x = 2, y = 1 is read from row bytes 6 to 8 and written at
    // offset 114 of each plane.
    const int shape[] = {1, 3, patch.rows, patch.cols};
    cv::Mat blob(4, shape, CV_32F);
    float *first = blob.ptr<float>(0, 0);
    float *second = blob.ptr<float>(0, 1);
    float *third = blob.ptr<float>(0, 2);
    for (int y = 0; y < patch.rows; ++y) {
        const uchar *row = patch.ptr<uchar>(y);
        for (int x = 0; x < patch.cols; ++x) {
            first[x] = table[row[3 * x]];
            second[x] = table[row[3 * x + 1]];
            third[x] = table[row[3 * x + 2]];
        }
        first += patch.cols;
        second += patch.cols;
        third += patch.cols;
    }
    return blob;
}

int FerAnalyzer::argMax(const cv::Mat &output)
{
    // labelFor() turns this -1 into an empty string.
    if (output.empty())
        return -1;
    cv::Point maxLoc;
    // Flattening to one row makes the x position the class index, whatever the output's shape.
    cv::minMaxLoc(output.reshape(1, 1), nullptr, nullptr, nullptr, &maxLoc);
    return maxLoc.x;
}

std::string FerAnalyzer::labelFor(int index)
{
    if (index >= 0 && index < static_cast<int>(labels().size()))
        return labels()[static_cast<size_t>(index)];
    std::cerr << "Error: Index out of bounds." << std::endl;
    return {};
}
