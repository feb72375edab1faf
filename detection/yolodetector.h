#pragma once

#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <string>
#include <vector>

#include "detection/yolotypes.h"

// Darknet YOLOv4 run through OpenCV's dnn module, with the class names of "coco.names".
class YoloDetector
{
public:
    // Reads "yolov4.cfg", "yolov4.weights" and "coco.names" from the model folders.
    // OpenCV's exception for an unreadable network is left to the caller.
    YoloDetector();
    // The same from explicit files.
    YoloDetector(const QString &cfgPath, const QString &weightsPath, const QString &namesPath);

    void configureBackend(bool useCuda);

    std::vector<YoloDetection> detect(const cv::Mat &frame, const QStringList &selectedClasses);
    void drawDetections(cv::Mat &frame, const std::vector<YoloDetection> &detections);
    // Empty for an id the names file does not list.
    std::string className(int classId) const;

    bool isNetworkLoaded() const { return !net.empty(); }
    const std::vector<std::string> &names() const { return classNames; }

    // The network input for `frame`: resized to size x size, red and blue swapped, scaled
    // to 0..1, 1 x channels x size x size floats; the same values as cv::dnn::blobFromImage with
    // scale 1/255 and swapRB, written into buffers kept from frame to frame.
    struct InputBuffers
    {
        cv::Mat resized;
        std::vector<cv::Mat> planes;
        cv::Mat blob;
    };
    static void fillInputBlob(const cv::Mat &frame, int size, InputBuffers &buffers);

private:
    void load(const QString &cfgPath, const QString &weightsPath, const QString &namesPath);
    void useCpu();

    cv::dnn::Net net;
    std::vector<std::string> classNames;
    std::vector<std::string> outputNames;
    InputBuffers input;
};
