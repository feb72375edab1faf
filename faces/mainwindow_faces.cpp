// The window's face engine operations: model set-up, the face stage of the tick,
// visits and the change queue. The bookkeeping itself lives in the faces library.
#include "app/mainwindow.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSqlError>
#include <QSqlQuery>

#include <opencv2/dnn.hpp>

#include <algorithm>
#include <exception>
#include <iostream>

#include "faces/analysisdatabase.h"
#include "faces/faceannotations.h"
#include "faces/faceenrolment.h"
#include "faces/faceframeanalysis.h"
#include "faces/facestorechange.h"
#include "faces/feranalyzer.h"
#include "faces/pendingfacetracker.h"
#include "faces/sfacerecognizer.h"
#include "faces/storewriter.h"
#include "faces/visitlog.h"
#include "faces/yunetdetector.h"
#include "settings/modellocator.h"
#include "settings/modelproblem.h"
#include "video/stageclock.h"

namespace {
// (back end, target) rows indexed by inferenceTarget, as OpenCV DNN numbers: OpenCV/CPU,
// CUDA/CUDA, CUDA/CUDA FP16, TIM-VX/NPU, CANN/NPU (older OpenCV lacks some names).
const int backendTargetPairs[5][2] = {{3, 0}, {5, 6}, {5, 7}, {7, 9}, {8, 9}};

// These bare file names serve twice: modelPathFor looks them up on disk, and noteFailure names the
// failed model with them.
const char kDetectorModel[] = "face_detection_yunet_2023mar.onnx";
const char kExpressionModel[] = "facial_expression_recognition_mobilefacenet_2022july.onnx";
const char kRecognizerModel[] = "face_recognition_sface_2021dec.onnx";

// Resolves a model's bare name and says where it was found, or that it was not.
std::string modelPathFor(const char *name)
{
    // locateModel hands the name back unchanged when it finds nothing, so equality with the input
    // means "not found". The bare name is still returned; if loading then fails, the model's
    // constructor throws and initFaceModels records the cause.
    const QString fileName = QString::fromLatin1(name);
    const QString path = velmora::locateModel(fileName);
    if (path == fileName)
        qDebug() << velmora::describeMissingModel(fileName);
    else
        qDebug() << "Loading model from" << path;
    return path.toStdString();
}
} // namespace

// Opens the store on Qt's default connection, which is also the one that the plain QSqlQuery
// objects in loadKnownFaces and loadFaceNames use. The order matters: connect the signals, stop if
// the open failed, note a read-only file, close stale visits, then start the heartbeat and
// retention.
void MainWindow::openDatabase()
{
    QString error;
    bool readOnly = false;
    const QString connection = QLatin1String(QSqlDatabase::defaultConnection);
    const bool opened = velmora::openAnalysisDatabase(databasePath, connection, &error, &readOnly);
    // The false argument fetches the connection without trying to open it again, so a failed open
    // above is not repeated here.
    database = QSqlDatabase::database(connection, false);

    // Every write of faces, visits and detections goes through the store writer.
    connect(&storeWriter, &velmora::StoreWriter::visitsWritten, this, &MainWindow::logTableUpdated);
    connect(&storeWriter, &velmora::StoreWriter::facesWritten, this, &MainWindow::faceTableUpdate);
    connect(&storeWriter, &velmora::StoreWriter::noticeChanged, this,
            [this](const QString &text) { setStatus(StatusLine::Topic::Store, text); });

    if (!opened) {
        // QFileInfo::size() is 0 for a missing file as well as for an empty one, so both only
        // reach the log; the message box is kept for a file with content.
        qWarning() << "Failed to open database:" << error;
        // An existing file that cannot be opened holds the user's data: say which file,
        // and leave it alone.
        if (QFileInfo(databasePath).size() > 0)
            QMessageBox::warning(this, QStringLiteral("Database Unavailable"),
                                 QStringLiteral("The face database could not be opened:\n%1\n\n%2\n\n"
                                                "Faces, visits and detections will not be stored. The file has "
                                                "not been changed.")
                                     .arg(QDir::toNativeSeparators(databasePath), error));
        return;
    }
    // A file that opened normally may still refuse writes, hence the second test. The exists()
    // check comes first because isWritable() is also false for a path with no file behind it.
    if (readOnly || (QFileInfo::exists(databasePath) && !QFileInfo(databasePath).isWritable()))
        storeWriter.noteReadOnly();
    // Visits a killed run left open are closed before this run opens any.
    storeWriter.closeStaleVisits();
    storeWriter.writeHeartbeat();
    connect(&storeRetention, &velmora::StoreRetention::visitsRemoved, this, &MainWindow::logTableUpdated);
    storeRetention.start();
}

// Replaces all three models, for the first set-up and again after a change of inference target.
// The workers are stopped before the old models are destroyed, and the old models go before new
// ones load, so two sets are not held in memory together.
void MainWindow::initFaceModels()
{
    stopAnalysisWorkers();
    face_detector.reset();
    facial_analyzer.reset();
    face_recognizer.reset();

    // An index outside 0..4 falls back to row 0. For example, 2 selects the pair {5, 7}, while -1
    // or 9 selects {3, 0}.
    const int row = (inferenceTarget >= 0 && inferenceTarget < 5) ? inferenceTarget : 0;
    const int backend = backendTargetPairs[row][0];
    const int target = backendTargetPairs[row][1];

    // Each model that cannot load is named with its cause; the tick skips the face stage
    // while any is missing, and the box comes once per set of causes.
    QList<velmora::ModelProblem> problems;
    const auto noteFailure = [&problems](const char *model, const cv::Exception &e) {
        problems << velmora::ModelProblem::fromLoadFailure(QString::fromLatin1(model), QString::fromUtf8(e.what()));
    };

    // Each model has its own try block, so one failure leaves that pointer null and the others are
    // still attempted. Only cv::Exception is handled; another exception type would leave the
    // function.
    try {
        face_detector = std::make_unique<YuNetDetector>(modelPathFor(kDetectorModel), cv::Size(320, 320), 0.8f, 0.3f,
                                                        100, backend, target);
    } catch (const cv::Exception &e) {
        qWarning() << "Failed to initialize YuNet detector:" << e.what();
        face_detector.reset();
        noteFailure(kDetectorModel, e);
    }

    try {
        facial_analyzer = std::make_unique<FerAnalyzer>(modelPathFor(kExpressionModel), backend, target);
    } catch (const cv::Exception &e) {
        qWarning() << "Failed to initialize FER analyzer:" << e.what();
        facial_analyzer.reset();
        noteFailure(kExpressionModel, e);
    }

    try {
        face_recognizer = std::make_unique<SFaceRecognizer>(modelPathFor(kRecognizerModel), backend, target, 0);
    } catch (const cv::Exception &e) {
        qWarning() << "Failed to initialize SFace recognizer:" << e.what();
        face_recognizer.reset();
        noteFailure(kRecognizerModel, e);
    }

    // The gallery is read here rather than in openDatabase because it is of use only to a working
    // recogniser. The database must therefore be open before this runs.
    if (face_recognizer)
        knownFaces = loadKnownFaces();

    faceStageSkipLogged = false;
    // The list is passed on even when it is empty, which is the case when all three models loaded.
    reportModelProblems(QStringLiteral("Face analysis"), problems);

    loadFaceNames();
}

// Drops the models and the gallery but leaves faceNames and the pending faces alone.
// initFaceModels reads the gallery back from the store.
void MainWindow::releaseFaceModels()
{
    stopAnalysisWorkers();
    face_detector.reset();
    facial_analyzer.reset();
    face_recognizer.reset();
    knownFaces.clear();
    faceStageSkipLogged = false;
}

// Builds the in-memory gallery with one append per embeddings row, so a face stored with several
// embeddings is appended several times under the same id. A failed query gives an empty gallery
// without a message.
FaceGallery MainWindow::loadKnownFaces()
{
    FaceGallery gallery;
    QSqlQuery query;
    if (!query.exec(QStringLiteral("SELECT face_id, embedding FROM embeddings")))
        return gallery;
    while (query.next())
        gallery.append(query.value(0).toInt(), velmora::blobToEmbedding(query.value(1).toByteArray()));
    return gallery;
}

// The map is cleared before the query, so a failure leaves no names rather than outdated ones;
// identifyFace then shows an empty name in front of the score.
void MainWindow::loadFaceNames()
{
    faceNames.clear();
    QSqlQuery query;
    if (!query.exec(QStringLiteral("SELECT id, name FROM faces ORDER BY id DESC"))) {
        qWarning() << "Database query failed:" << query.lastError().text();
        return;
    }
    while (query.next())
        faceNames[query.value(0).toInt()] = query.value(1).toString();
}

// Detects and recognises in one call. The detector and recogniser are dereferenced, so both must
// be loaded; expressions are asked for later so that applyFaceAnalysis can limit them to known
// faces.
FaceAnalysisResult MainWindow::analyzeFaces(const cv::Mat &frame)
{
    const FaceFrameAnalysis analysis = FaceFrameAnalysis::run(frame, *face_detector, *face_recognizer,
                                                              facial_analyzer.get(), FaceFrameAnalysis::Expressions::Later);
    return applyFaceAnalysis(frame, analysis);
}

// Turns raw observations into names, visits and counts. The frame must be the one the analysis was
// made from, because each observation's crop is cut out of it and cv::Mat throws for a rectangle
// outside the image.
FaceAnalysisResult MainWindow::applyFaceAnalysis(const cv::Mat &frame, const FaceFrameAnalysis &analysis)
{
    FaceAnalysisResult result;
    result.faces = analysis.faces;
    // A failed analysis returns before texts and faceIds are sized, so a caller must check
    // abandonTick before indexing them by face row.
    result.abandonTick = analysis.failed;
    if (analysis.failed)
        return result;
    result.texts.resize(result.faces.rows);
    result.faceIds.fill(-1, result.faces.rows);

    // Results are stored by detector row, not by position in the observations, so rows without an
    // observation keep -1 and no text. With three faces of which only row 1 is known as face 7,
    // faceIds ends as -1, 7, -1.
    for (const FaceObservation &observation : analysis.observations) {
        const FaceIdentity identity =
            identifyFace(observation.feature, frame(observation.crop), observation.width, observation.height);
        if (identity.faceId < 0)
            continue;
        result.faceIds[observation.row] = identity.faceId;
        // Only known faces get an expression: a face still pending costs no pass.
        const QString expression =
            observation.expressionTried
                ? observation.expression
                : FaceFrameAnalysis::expressionOf(*facial_analyzer, frame, analysis.faces.row(observation.row),
                                                   observation);
        // Without an expression the face keeps its id in faceIds but gets neither text nor count,
        // so its label is not drawn either.
        if (expression.isEmpty())
            continue;
        result.texts[observation.row] = FaceTexts{identity.label, expression};
        expressionCounts[identity.faceId][expression] += 1;
    }
    return result;
}

// Decides who a face is: a known face is returned at once with its visit updated, and anything
// else goes through the pending faces, which may enrol it. A result of -1 means not known yet.
FaceIdentity MainWindow::identifyFace(const cv::Mat &feature, const cv::Mat &faceImage, int width, int height)
{
    velmora::StageTimer timer(velmora::Stage::Identify);
    FaceIdentity identity;
    // A threshold of -1 asks for the best score however poor; the real test follows and is strict,
    // so a score equal to recognitionThreshold is not a match.
    const MatchResult match = findBestMatch(feature, knownFaces, -1.0f);
    if (match.faceId >= 0 && match.score > recognitionThreshold) {
        logEntrance(match.faceId);
        visitTracker.sighted(match.faceId);
        // The score is shown with two decimals, so 0.8712 appears after the name as "(0.87)".
        identity.label = faceNames.value(match.faceId) + QStringLiteral(" (")
                         + QString::asprintf("%.2f", static_cast<double>(match.score)) + QStringLiteral(")");
        identity.faceId = match.faceId;
        return identity;
    }

    // Both sides must reach 112 pixels before a face may add a sample: 150 x 100 is left out. The
    // maintenance below still runs for such a face.
    if (width >= 112 && height >= 112) {
        const auto matchSample = [this](const cv::Mat &a, const cv::Mat &b) {
            // match() normalises its arguments in place; the samples must stay as computed
            // so that their mean is the mean of the features.
            if (face_recognizer && face_recognizer->model)
                return face_recognizer->model->match(a.clone(), b.clone(), face_recognizer->distanceType);
            return PendingFaceTracker::cosine(a, b);
        };
        const int key = PendingFaceTracker::observe(pendingFaces, feature, pendingMatchThreshold, matchSample);
        identity.label = QStringLiteral("New? ") + QString::number(key);
    }

    // The callback receives the mean of a pending face's samples. That mean is first compared with
    // the gallery, since it may match a known face where the single samples did not; only without
    // a match is a new face stored, with the current crop as its picture.
    identity.faceId = PendingFaceTracker::maintain(
        pendingFaces, minPendingSamples, maxPendingMisses, [this, &faceImage](const cv::Mat &mean) {
            int id = findBestMatch(mean, knownFaces, recognitionThreshold).faceId;
            if (id < 0)
                id = enrollFace(mean, faceImage);
            if (id < 0)
                return -1; // not stored: the face stays pending and is tried again
            logEntrance(id);
            visitTracker.sighted(id);
            return id;
        });
    return identity;
}

MatchResult MainWindow::findBestMatch(const cv::Mat &feature, const FaceGallery &gallery, float threshold)
{
    velmora::StageTimer timer(velmora::Stage::GalleryMatch);
    return gallery.bestMatch(feature, threshold, [](int faceId, const QString &what) {
        std::cerr << "Error comparing embeddings for " << faceId << ": " << what.toStdString() << std::endl;
    });
}

int MainWindow::enrollFace(const cv::Mat &feature, const cv::Mat &faceImage)
{
    // The store is written first and the change is queued only on success, so memory does not gain
    // a face the store refused. The new face enters knownFaces when processRecognitionUpdateQueue
    // takes the record, not here. The -1 on failure tells identifyFace to keep the face pending.
    const velmora::enrolment::Outcome outcome = velmora::enrolment::storeNewFace(
        storeWriter, feature, faceImage, imageFolder, QDateTime::currentDateTime());
    if (outcome.faceId < 0) {
        storeWriter.reportFailure(QStringLiteral("Face not enrolled, the face store is unavailable:"), outcome.error);
        return -1;
    }
    // faceTableUpdate follows from the store once the rows are in (now, or when kept rows go in).
    changeQueue.push_back(velmora::makeAddRecord(outcome.faceId, velmora::embeddingToBlob(feature)));
    return outcome.faceId;
}

cv::Mat MainWindow::drawFaceAnnotations(const cv::Mat &frame, const cv::Mat &faces,
                                        const QVector<std::optional<FaceTexts>> &texts)
{
    velmora::StageTimer timer(velmora::Stage::Drawing);
    return velmora::drawFaceAnnotations(frame, faces, texts);
}

void MainWindow::logEntrance(int faceId)
{
    visitTracker.enter(faceId);
}

void MainWindow::logExit(int faceId)
{
    visitTracker.exit(faceId);
}

void MainWindow::checkFaceExits()
{
    velmora::StageTimer timer(velmora::Stage::Visits);
    visitTracker.closeGone(exitTimeOutSeconds);
}

// Applies queued changes to knownFaces and faceNames in the order they were made. Each record is
// copied and removed before it is applied, so one that stops the queue is not repeated, and those
// behind it wait for the next call.
void MainWindow::processRecognitionUpdateQueue()
{
    while (!changeQueue.empty()) {
        const QVariantMap record = changeQueue.front();
        changeQueue.pop_front();
        if (velmora::applyFaceStoreChange(record, knownFaces, faceNames) == velmora::ChangeOutcome::StopQueue)
            return;
    }
}

void MainWindow::closePresentVisits()
{
    visitTracker.closeAll();
}
