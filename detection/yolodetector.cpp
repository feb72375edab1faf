#include "detection/yolodetector.h"

#include <QDebug>
#include <QFileInfo>

#include <opencv2/core/cuda.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "core/logging.h"
#include "detection/yolodecoding.h"
#include "core/frametext.h"
#include "core/planarinput.h"
#include "core/stageclock.h"
#include "settings/modellocator.h"

namespace {

constexpr int kInputSize = 416;

// The located path, with a line saying where it came from or where it was looked for.
QString resolveModel(const QString &fileName)
{
    const QString path = velmora::locateModel(fileName);
    if (QFileInfo(path).isAbsolute())
        qCDebug(lcDetection) << "Loading" << fileName << "from" << path;
    else
        qCWarning(lcDetection).noquote() << velmora::describeMissingModel(fileName);
    return path;
}

// OpenCV reads a weights file that ends early without complaint and leaves what is
// missing at zero, and a cut-short cfg reads as a smaller network. The file holds a
// 16- or 20-byte header and then every parameter as a float; a few parameters of the
// [yolo] layers are not in it.
bool weightsMatchNetwork(const cv::dnn::Net &net, const QString &weightsPath)
{
    qint64 parameters = 0;
    for (const std::string &name : net.getLayerNames()) {
        for (const cv::Mat &blob : net.getLayer(net.getLayerId(name))->blobs)
            parameters += static_cast<qint64>(blob.total());
    }
    const qint64 stored = (QFileInfo(weightsPath).size() - 16) / 4;
    return std::llabs(stored - parameters) <= 1024;
}

} // namespace

YoloDetector::YoloDetector()
{
    std::cout << "Build with CUDA: " << cv::cuda::getCudaEnabledDeviceCount() << std::endl;
    const QString cfgPath = resolveModel(QStringLiteral("yolov4.cfg"));
    const QString weightsPath = resolveModel(QStringLiteral("yolov4.weights"));
    load(cfgPath, weightsPath, QString());
}

YoloDetector::YoloDetector(const QString &cfgPath, const QString &weightsPath, const QString &namesPath)
{
    std::cout << "Build with CUDA: " << cv::cuda::getCudaEnabledDeviceCount() << std::endl;
    load(cfgPath, weightsPath, namesPath);
}

void YoloDetector::load(const QString &cfgPath, const QString &weightsPath, const QString &namesPath)
{
    outputNames.clear();
    net = cv::dnn::readNetFromDarknet(cfgPath.toUtf8().toStdString(), weightsPath.toUtf8().toStdString());
    if (!net.empty() && !weightsMatchNetwork(net, weightsPath)) {
        qCWarning(lcDetection)
            << "YOLO weights do not fit the network description (empty, cut short or for another cfg):" << weightsPath;
        net = cv::dnn::Net();
    }
    if (net.empty()) {
        qCDebug(lcDetection) << "Error: Could not load YOLO network!";
        return;
    }
    useCpu();

    // Located only once the network is in, so a missing network does not also report the names.
    const QString names = namesPath.isEmpty() ? resolveModel(QStringLiteral("coco.names")) : namesPath;
    std::ifstream file(names.toUtf8().toStdString());
    if (!file.is_open()) {
        qCDebug(lcDetection) << "Error: Could not open coco.names!";
        return;
    }
    std::string line;
    while (std::getline(file, line, '\n'))
        classNames.push_back(line);
    qCDebug(lcDetection) << "YOLO model and class names loaded!";
}

void YoloDetector::useCpu()
{
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
}

void YoloDetector::configureBackend(bool useCuda)
{
    if (!useCuda) {
        useCpu();
        return;
    }
    try {
        if (cv::cuda::getCudaEnabledDeviceCount() < 1) {
            qCWarning(lcDetection) << "No CUDA devices found. Falling back to CPU.";
            useCpu();
            return;
        }
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_CUDA);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CUDA);
        qCDebug(lcDetection) << "Using CUDA backend for YOLO";
    } catch (const cv::Exception &e) {
        qCWarning(lcDetection) << "CUDA initialization failed:" << e.what();
        qCWarning(lcDetection) << "Falling back to CPU backend.";
        useCpu();
    }
}

std::vector<YoloDetection> YoloDetector::detect(const cv::Mat &frame, const QStringList &selectedClasses)
{
    if (net.empty()) {
        qCDebug(lcDetection) << "Skipping detect: YOLO net not loaded!";
        return {};
    }
    std::vector<cv::Mat> outputs;
    try {
        fillInputBlob(frame, kInputSize, input);
        if (outputNames.empty())
            outputNames = net.getUnconnectedOutLayersNames();
        velmora::StageTimer forwardTimer(velmora::Stage::Forward);
        net.setInput(input.blob, "", 1.0, cv::Scalar());
        net.forward(outputs, outputNames);
    } catch (const cv::Exception &e) {
        // Escaping the frame timer's slot would end the program; the frame goes on without objects.
        qCCritical(lcDetection) << "Object detection failed:" << e.what();
        return {};
    }
    return velmora::decodeYoloOutputs(outputs, classNames, selectedClasses, frame.size());
}

void YoloDetector::drawDetections(cv::Mat &frame, const std::vector<YoloDetection> &detections)
{
    for (const YoloDetection &detection : detections) {
        cv::rectangle(frame, detection.box, cv::Scalar(0, 255, 0), 2, cv::LINE_8, 0);
        FrameText::draw(frame, QString::fromStdString(className(detection.classId)),
                        cv::Point(detection.box.x, detection.box.y), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                        cv::Scalar(0, 0, 255), 2, cv::LINE_8);
    }
}

std::string YoloDetector::className(int classId) const
{
    if (classId < 0 || std::size_t(classId) >= classNames.size())
        return {};
    return classNames[std::size_t(classId)];
}

void YoloDetector::fillInputBlob(const cv::Mat &frame, int size, InputBuffers &buffers)
{
    const int channels = frame.channels();
    const int shape[] = {1, channels, size, size};
    buffers.blob.create(4, shape, CV_32F);
    const cv::Mat *source = &frame;
    if (frame.cols != size || frame.rows != size) {
        cv::resize(frame, buffers.resized, cv::Size(size, size), 0.0, 0.0, cv::INTER_LINEAR);
        source = &buffers.resized;
    }
    if (source->depth() == CV_8U && channels <= 4) {
        velmora::fillPlanarInput(*source, buffers.blob, 1.0 / 255.0, true);
        return;
    }
    cv::split(*source, buffers.planes);
    for (int c = 0; c < channels; ++c) {
        // Red and blue change places; any further channel stays where it is.
        const int from = c < 3 && channels >= 3 ? 2 - c : c;
        cv::Mat plane(size, size, CV_32F, buffers.blob.ptr<float>(0, c));
        // Converted first, then scaled in float, as blobFromImage does.
        buffers.planes[size_t(from)].convertTo(plane, CV_32F);
        plane *= 1.0 / 255.0;
    }
}
