/*
 * Finds faces on one of two paths chosen at build time: OpenCV's own detector in `model`, or a
 * plain dnn network decoded separately. Both work at the stored input size, so setInputSize() must
 * precede detect() when the image size changes. On the network path detect() fills a blob kept
 * between calls, runs the network and decodes its outputs.
 */
#include "faces/yunetdetector.h"

#include "faces/yunetdecoder.h"
#include "core/planarinput.h"
#include "core/stageclock.h"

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
    // Null in builds that use `net`, where detect() checks images against the stored size instead.
    if (model)
        model->setInputSize(size);
}

int YuNetDetector::detect(const cv::Mat &image, cv::Mat &faces)
{
    if (model) {
        velmora::StageTimer forwardTimer(velmora::Stage::Forward); // its own preparation included
        return model->detect(image, faces);
    }

    // Cleared first, so an empty image leaves no faces of an earlier call. It returns 0; a run
    // that finds no face still returns 1.
    faces.release();
    if (image.empty())
        return 0;
    CV_CheckEQ(image.size(), inputSize,
               "Size does not match. Call setInputSize(size) if input size does not match the preset size");
    const cv::Size padded = velmora::yunet::paddedSize(inputSize);
    fillInputBlob(image, inputBlob, inputPlanes);
    std::vector<cv::Mat> outputs;
    {
        velmora::StageTimer forwardTimer(velmora::Stage::Forward);
        net.setInput(inputBlob);
        net.forward(outputs, velmora::yunet::outputNames());
    }
    // Takes the padded size, since that is the picture the network saw.
    faces = velmora::yunet::decodeOutputs(outputs, padded, scoreThreshold, nmsThreshold, topK);
    return 1;
}

void YuNetDetector::fillInputBlob(const cv::Mat &image, cv::Mat &blob, std::vector<cv::Mat> &planes)
{
    const cv::Size padded = velmora::yunet::paddedSize(image.size());
    const int channels = image.channels();
    if (blob.dims != 4 || blob.size[1] != channels || blob.size[2] != padded.height || blob.size[3] != padded.width) {
        const int shape[] = {1, channels, padded.height, padded.width};
        blob.create(4, shape, CV_32F);
        blob.setTo(cv::Scalar::all(0));
    }
    if (image.depth() == CV_8U && channels <= 4) {
        velmora::fillPlanarInput(image, blob, 1.0, false);
        return;
    }
    cv::split(image, planes);
    const cv::Rect area(0, 0, image.cols, image.rows);
    for (int c = 0; c < channels; ++c) {
        // A header over channel c's part of the blob, owning no memory. `region` already has the
        // size and type convertTo() needs, so values land in the blob itself, unscaled: 255
        // becomes 255.0.
        cv::Mat plane(padded.height, padded.width, CV_32F, blob.ptr<float>(0, c));
        cv::Mat region = plane(area);
        planes[size_t(c)].convertTo(region, CV_32F);
    }
}
