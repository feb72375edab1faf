#include "faces/yunetdetector.h"

#include "faces/yunetdecoder.h"

YuNetDetector::YuNetDetector(const std::string &modelPath, const cv::Size &inputSize, float scoreThreshold,
                             float nmsThreshold, int topK, int backend, int target)
    : modelPath(modelPath)
    , inputSize(inputSize)
    , scoreThreshold(scoreThreshold)
    , nmsThreshold(nmsThreshold)
    , topK(topK)
    , backend(backend)
    , target(target)
{
#if VELMORA_YUNET_NATIVE
    model = cv::FaceDetectorYN::create(modelPath, "", inputSize, scoreThreshold, nmsThreshold, topK, backend, target);
#else
    net = cv::dnn::readNet(modelPath, "", "");
    net.setPreferableBackend(backend);
    net.setPreferableTarget(target);
#endif
}

void YuNetDetector::setInputSize(const cv::Size &size)
{
    inputSize = size;
    if (model)
        model->setInputSize(size);
}

int YuNetDetector::detect(const cv::Mat &image, cv::Mat &faces)
{
    if (model)
        return model->detect(image, faces);

    faces.release();
    if (image.empty())
        return 0;
    CV_CheckEQ(image.size(), inputSize,
               "Size does not match. Call setInputSize(size) if input size does not match the preset size");
    const cv::Size padded = velmora::yunet::paddedSize(inputSize);
    cv::Mat paddedImage;
    cv::copyMakeBorder(image, paddedImage, 0, padded.height - image.rows, 0, padded.width - image.cols,
                       cv::BORDER_CONSTANT, cv::Scalar::all(0));
    net.setInput(cv::dnn::blobFromImage(paddedImage));
    std::vector<cv::Mat> outputs;
    net.forward(outputs, velmora::yunet::outputNames());
    faces = velmora::yunet::decodeOutputs(outputs, padded, scoreThreshold, nmsThreshold, topK);
    return 1;
}
