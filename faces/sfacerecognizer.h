#pragma once

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <string>

// The face recogniser: aligns a detected face and computes its feature vector.
class SFaceRecognizer
{
public:
    // Reads the model; throws cv::Exception when it cannot.
    SFaceRecognizer(const std::string &modelPath, int backend, int target, int distanceType = 0);

    cv::Ptr<cv::FaceRecognizerSF> model;
    int distanceType = 0; // cv::FaceRecognizerSF::FR_COSINE
};
