#pragma once

#include <QDateTime>
#include <QString>

#include <opencv2/core.hpp>

namespace velmora {
class StoreWriter;
}

// Writing a new face to the face store: image file, `faces` row and `embeddings` row,
// all or nothing.
namespace velmora::enrolment {

// "face_yyyyMMdd_HHmmss_zzz.jpg" for the enrolment time.
QString faceImageFileName(const QDateTime &when);

struct Outcome
{
    int faceId = -1;   // the new faces.id, -1 when nothing was stored
    QString imagePath; // where the face image was written (empty on failure)
    bool imageWritten = false;
    bool kept = false; // the rows wait in `store` for the database to take them
    QString error;     // why nothing was stored
};

// Inserts the face row ("Unnamed", the image path), writes the face image, and inserts
// the embedding row, inside one transaction through `store`. The image is written only
// once the face row exists and is removed again if the rest fails. When the store is
// busy or read-only the rows are kept by `store` under a reserved face id and the image
// is written at once, so the face can be used right away.
Outcome storeNewFace(StoreWriter &store, const cv::Mat &feature, const cv::Mat &faceImage, const QString &imageFolder,
                     const QDateTime &when);

} // namespace velmora::enrolment
