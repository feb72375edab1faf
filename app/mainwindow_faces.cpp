// The window's face engine operations: model set-up and the face stage of the tick.
// Identities, enrolment, visits and the change queue live in the face session.
#include "app/mainwindow.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSqlError>
#include <QSqlQuery>

#include <opencv2/dnn.hpp>

#include <algorithm>
#include <exception>

#include "faces/analysisdatabase.h"
#include "faces/faceannotations.h"
#include "faces/faceframeanalysis.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/storewriter.h"
#include "faces/visitlog.h"
#include "faces/yunetdetector.h"
#include "settings/modellocator.h"
#include "settings/modelproblem.h"
#include "core/stageclock.h"

namespace {
// (back end, target) rows indexed by inferenceTarget, as OpenCV DNN numbers: OpenCV/CPU,
// CUDA/CUDA, CUDA/CUDA FP16, TIM-VX/NPU, CANN/NPU (older OpenCV lacks some names).
const int backendTargetPairs[5][2] = {{3, 0}, {5, 6}, {5, 7}, {7, 9}, {8, 9}};

const char kDetectorModel[] = "face_detection_yunet_2023mar.onnx";
const char kExpressionModel[] = "facial_expression_recognition_mobilefacenet_2022july.onnx";
const char kRecognizerModel[] = "face_recognition_sface_2021dec.onnx";

// Resolves a model's bare name and says where it was found, or that it was not.
std::string modelPathFor(const char *name)
{
    const QString fileName = QString::fromLatin1(name);
    const QString path = velmora::locateModel(fileName);
    if (path == fileName)
        qDebug() << velmora::describeMissingModel(fileName);
    else
        qDebug() << "Loading model from" << path;
    return path.toStdString();
}
} // namespace

void MainWindow::openDatabase()
{
    QString error;
    bool readOnly = false;
    const QString connection = QLatin1String(QSqlDatabase::defaultConnection);
    const bool opened = velmora::openAnalysisDatabase(databasePath, connection, &error, &readOnly);
    database = QSqlDatabase::database(connection, false);

    // Every write of faces, visits and detections goes through the store writer.
    faceSession.watchStore();
    connect(&faceSession, &velmora::FaceSession::logTableUpdated, this, &MainWindow::logTableUpdated);
    connect(&faceSession, &velmora::FaceSession::faceTableUpdated, this, &MainWindow::faceTableUpdate);
    connect(&storeWriter, &velmora::StoreWriter::noticeChanged, this,
            [this](const QString &text) { setStatus(StatusLine::Topic::Store, text); });

    if (!opened) {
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
    if (readOnly || (QFileInfo::exists(databasePath) && !QFileInfo(databasePath).isWritable()))
        storeWriter.noteReadOnly();
    // Visits a killed run left open are closed before this run opens any.
    storeWriter.closeStaleVisits();
    storeWriter.writeHeartbeat();
    connect(&storeRetention, &velmora::StoreRetention::visitsRemoved, this, &MainWindow::logTableUpdated);
    storeRetention.start();
}

void MainWindow::initFaceModels()
{
    stopAnalysisWorkers();
    face_detector.reset();
    facial_analyzer.reset();
    face_recognizer.reset();
    faceSession.setRecognizer(nullptr);

    const int row = (inferenceTarget >= 0 && inferenceTarget < 5) ? inferenceTarget : 0;
    const int backend = backendTargetPairs[row][0];
    const int target = backendTargetPairs[row][1];

    // Each model that cannot load is named with its cause; the tick skips the face stage
    // while any is missing, and the box comes once per set of causes.
    QList<velmora::ModelProblem> problems;
    const auto noteFailure = [&problems](const char *model, const cv::Exception &e) {
        problems << velmora::ModelProblem::fromLoadFailure(QString::fromLatin1(model), QString::fromUtf8(e.what()));
    };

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

    faceSession.setRecognizer(face_recognizer.get());
    if (face_recognizer)
        knownFaces = loadKnownFaces();

    faceStageSkipLogged = false;
    reportModelProblems(QStringLiteral("Face analysis"), problems);

    loadFaceNames();
}

void MainWindow::releaseFaceModels()
{
    stopAnalysisWorkers();
    face_detector.reset();
    facial_analyzer.reset();
    face_recognizer.reset();
    faceSession.setRecognizer(nullptr);
    knownFaces.clear();
    faceStageSkipLogged = false;
}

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

FaceAnalysisResult MainWindow::analyzeFaces(const cv::Mat &frame)
{
    const FaceFrameAnalysis analysis = FaceFrameAnalysis::run(frame, *face_detector, *face_recognizer,
                                                              facial_analyzer.get(), FaceFrameAnalysis::Expressions::Later);
    return applyFaceAnalysis(frame, analysis);
}

FaceAnalysisResult MainWindow::applyFaceAnalysis(const cv::Mat &frame, const FaceFrameAnalysis &analysis)
{
    return faceSession.applyFaceAnalysis(frame, analysis, facial_analyzer.get());
}

FaceIdentity MainWindow::identifyFace(const cv::Mat &feature, const cv::Mat &faceImage, int width, int height)
{
    return faceSession.identifyFace(feature, faceImage, width, height);
}

MatchResult MainWindow::findBestMatch(const cv::Mat &feature, const FaceGallery &gallery, float threshold)
{
    return velmora::FaceSession::findBestMatch(feature, gallery, threshold);
}

int MainWindow::enrollFace(const cv::Mat &feature, const cv::Mat &faceImage)
{
    return faceSession.enrollFace(feature, faceImage);
}

cv::Mat MainWindow::drawFaceAnnotations(const cv::Mat &frame, const cv::Mat &faces,
                                        const QVector<std::optional<FaceTexts>> &texts)
{
    velmora::StageTimer timer(velmora::Stage::Drawing);
    return velmora::drawFaceAnnotations(frame, faces, texts);
}

void MainWindow::logEntrance(int faceId)
{
    faceSession.logEntrance(faceId);
}

void MainWindow::logExit(int faceId)
{
    faceSession.logExit(faceId);
}

void MainWindow::checkFaceExits()
{
    faceSession.checkFaceExits();
}

void MainWindow::processRecognitionUpdateQueue()
{
    faceSession.processRecognitionUpdateQueue();
}

void MainWindow::closePresentVisits()
{
    faceSession.closePresentVisits();
}
