#pragma once

#include <QString>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

class FerAnalyzer;
class SFaceRecognizer;
class YuNetDetector;

// One detected face that passed the score and size checks, with its feature vector.
struct FaceObservation
{
    int row = -1;  // row of the face in FaceFrameAnalysis::faces
    cv::Rect crop; // the face's box, clamped to the frame
    int width = 0; // the detector's box size, before clamping
    int height = 0;
    cv::Mat feature;    // 1 x 128 CV_32F, owned
    QString expression; // filled only when expressions were asked for
    bool expressionTried = false;
    // The expression network's input, made together with the recogniser's crop while the
    // face's pixels are in the caches; or why it could not be made.
    cv::Mat expressionInput;
    std::string expressionInputError; // the exception's text
    bool expressionInputUnknownError = false;
};

// The network work of the face stage for one frame: detection, feature vectors and,
// when asked, expressions. Touches nothing but the models, so it may run on a thread
// of its own while the window keeps the database, the gallery and the visits.
struct FaceFrameAnalysis
{
    cv::Mat faces; // one 15-column CV_32F row per detected face
    std::vector<FaceObservation> observations;
    bool failed = false; // a model threw or gave no feature: the frame's face work is void

    enum class Expressions { Later, Now };
    static FaceFrameAnalysis run(const cv::Mat &frame, YuNetDetector &detector, SFaceRecognizer &recognizer,
                                 FerAnalyzer *analyzer, Expressions expressions);

    // The expression of one face, or an empty text when the network fails (logged).
    static QString expressionOf(FerAnalyzer &analyzer, const cv::Mat &frame, const cv::Mat &faceRow);
    // The same from the input made with the face's alignment (made now when there is none).
    static QString expressionOf(FerAnalyzer &analyzer, const cv::Mat &frame, const cv::Mat &faceRow,
                                const FaceObservation &observation);
};
