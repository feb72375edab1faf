/*
 * Draws detection results onto a video frame: a green box per detected row, five coloured landmark
 * dots, and two texts where the row has them. The copying version clones the frame and hands it to
 * the in-place one, so both give the same picture. An empty detection matrix leaves the pixels as
 * they were.
 */
#include "faces/faceannotations.h"

#include <opencv2/imgproc.hpp>

#include "core/frametext.h"

namespace velmora {

cv::Mat drawFaceAnnotations(const cv::Mat &frame, const cv::Mat &faces, const QVector<std::optional<FaceTexts>> &texts)
{
    // Assigning a cv::Mat shares its pixels, so without the clone the drawing would show in the
    // caller's frame.
    cv::Mat out = frame.clone();
    drawFaceAnnotationsOnto(out, faces, texts);
    return out;
}

void drawFaceAnnotationsOnto(cv::Mat &out, const cv::Mat &faces, const QVector<std::optional<FaceTexts>> &texts)
{
    const cv::Scalar green(0, 255, 0);
    // Right eye, left eye, nose tip, right and left mouth corner.
    const cv::Scalar landmarkColours[5] = {cv::Scalar(255, 0, 0), cv::Scalar(0, 0, 255), cv::Scalar(0, 255, 0),
                                           cv::Scalar(255, 0, 255), cv::Scalar(0, 255, 255)};
    for (int i = 0; i < faces.rows; ++i) {
        const float *row = faces.ptr<float>(i);
        const int x = static_cast<int>(row[0]);
        const int y = static_cast<int>(row[1]);
        const int w = static_cast<int>(row[2]);
        const int h = static_cast<int>(row[3]);
        cv::rectangle(out, cv::Rect(x, y, w, h), green, 2, cv::LINE_8);
        // Texts pair with faces by row index; the list may be shorter than the matrix, and a row
        // without texts still gets its box.
        if (i < texts.size() && texts.at(i).has_value()) {
            const FaceTexts &faceTexts = *texts.at(i);
            FrameText::draw(out, faceTexts.expression, cv::Point(x, y + 12), cv::FONT_HERSHEY_DUPLEX, 0.5, green, 1,
                            cv::LINE_8);
            FrameText::draw(out, faceTexts.label, cv::Point(x, y - 10), cv::FONT_HERSHEY_SIMPLEX, 0.7, green, 2,
                            cv::LINE_8);
        }
        // Columns 0 to 3 hold the box and 4 to 13 the five x, y pairs; the last pair, j = 4, reads
        // columns 12 and 13.
        if (faces.cols >= 14) {
            for (int j = 0; j < 5; ++j) {
                const cv::Point centre(static_cast<int>(row[4 + 2 * j]), static_cast<int>(row[5 + 2 * j]));
                cv::circle(out, centre, 2, landmarkColours[j], 2, cv::LINE_8);
            }
        }
    }
}

} // namespace velmora
