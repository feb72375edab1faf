#include "faces/sfacerecognizer.h"

SFaceRecognizer::SFaceRecognizer(const std::string &modelPath, int backend, int target, int distanceType)
    : model(cv::FaceRecognizerSF::create(modelPath, "", backend, target))
    , distanceType(distanceType)
{}
