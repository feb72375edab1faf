#include "faces/faceenrolment.h"

#include <QFile>
#include <QFileInfo>

#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "faces/analysisdatabase.h"
#include "faces/storewriter.h"
#include "core/privatefiles.h"
#include "core/outputnames.h"

namespace velmora::enrolment {

namespace {
// A picture of a person: readable by this user only from the moment it exists.
bool writeImage(const QString &path, const cv::Mat &faceImage)
{
    std::vector<uchar> encoded;
    try {
        const std::string extension = "." + QFileInfo(path).suffix().toStdString();
        if (faceImage.empty() || !cv::imencode(extension, faceImage, encoded))
            return false;
    } catch (const cv::Exception &) {
        return false;
    }
    return privatefiles::writeFile(
        path, QByteArray::fromRawData(reinterpret_cast<const char *>(encoded.data()), qsizetype(encoded.size())));
}
} // namespace

QString faceImageFileName(const QDateTime &when)
{
    return QStringLiteral("face_%1.jpg").arg(when.toString(QStringLiteral("yyyyMMdd_HHmmss_zzz")));
}

Outcome storeNewFace(StoreWriter &store, const cv::Mat &feature, const cv::Mat &faceImage, const QString &imageFolder,
                     const QDateTime &when)
{
    Outcome outcome;
    // Two faces resolved within one millisecond would share a name; each keeps its own picture.
    const QString path = OutputNames::uniquePath(imageFolder + QLatin1Char('/') + faceImageFileName(when));
    bool imageWritten = false;
    bool imageTried = false;
    // A failed image write keeps the rows: the face log shows the picture as missing.
    const auto duringTransaction = [&](int) {
        imageTried = true;
        imageWritten = writeImage(path, faceImage);
    };
    const StoreWriter::Attempt attempt =
        store.write(StoreWrite::face(embeddingToBlob(feature), path), duringTransaction);
    switch (attempt.outcome) {
    case StoreWriter::Outcome::Failed:
        if (imageWritten)
            QFile::remove(path);
        outcome.error = attempt.error;
        return outcome;
    case StoreWriter::Outcome::Kept:
        // The rows come later; the picture is of this frame.
        if (!imageTried || !imageWritten)
            imageWritten = writeImage(path, faceImage);
        outcome.kept = true;
        break;
    case StoreWriter::Outcome::Written:
        break;
    }
    store.noteFaceImage(imageFolder, imageWritten);
    outcome.faceId = attempt.id;
    outcome.imagePath = path;
    outcome.imageWritten = imageWritten;
    return outcome;
}

} // namespace velmora::enrolment
