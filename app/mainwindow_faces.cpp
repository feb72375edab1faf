// The window's face engine operations: model set-up and the face stage of the tick.
// Identities, enrolment, visits and the change queue live in the face session.
#include "app/mainwindow.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include <algorithm>
#include <exception>

#include "core/logging.h"
#include "faces/analysisdatabase.h"
#include "faces/faceannotations.h"
#include "faces/faceframeanalysis.h"
#include "faces/facestorechange.h"
#include "faces/facemodels.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/storewriter.h"
#include "faces/visitlog.h"
#include "faces/yunetdetector.h"
#include "core/stageclock.h"

void MainWindow::openDatabase()
{
    QString error;
    bool readOnly = false;
    const QString connection = QLatin1String(QSqlDatabase::defaultConnection);
    // A camera window uses the store the main window opened.
    const bool opened = isCameraWindow() ? QSqlDatabase::database(connection, false).isOpen()
                                         : velmora::openAnalysisDatabase(databasePath, connection, &error, &readOnly);
    database = QSqlDatabase::database(connection, false);

    // Every write of faces, visits and detections goes through the store writer.
    faceSession.watchStore();
    connect(&faceSession, &velmora::FaceSession::logTableUpdated, this, &MainWindow::logTableUpdated);
    connect(&faceSession, &velmora::FaceSession::faceTableUpdated, this, &MainWindow::faceTableUpdate);
    connect(&storeWriter, &velmora::StoreWriter::detectionsWritten, this, &MainWindow::yoloTableUpdated);
    connect(&storeWriter, &velmora::StoreWriter::noticeChanged, this,
            [this](const QString &text) { setStatus(StatusLine::Topic::Store, text); });
    // A deleted face left the running gallery (the dialog's faceDeleted); undone, it comes back.
    connect(&pendingDeletion, &velmora::PendingDeletion::faceRestored, this,
            [this](int faceId, const QString &name, const QList<QByteArray> &embeddings) {
                station.shareChange(velmora::makeAddRecord(faceId, embeddings));
                station.shareChange(velmora::makeChangeNameRecord(faceId, name));
            });
    connect(&pendingDeletion, &velmora::PendingDeletion::pendingChanged, this, &MainWindow::updateUndoOffer);

    connect(&storeRetention, &velmora::StoreRetention::visitsRemoved, this, &MainWindow::logTableUpdated);
    if (isCameraWindow())
        return;
    if (!opened) {
        qCWarning(lcApp) << "Failed to open database:" << error;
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
    storeRetention.start();
}

void MainWindow::initFaceModels()
{
    if (isCameraWindow()) {
        stopAnalysisWorkers();
        takeStationModels();
        return;
    }
    // The old networks go first: two sets would be held at once otherwise. Every
    // camera's passes use them.
    station.stopPasses();
    face_detector.reset();
    facial_analyzer.reset();
    face_recognizer.reset();
    faceSession.setRecognizer(nullptr);
    velmora::FaceModels models = velmora::FaceModels::load(inferenceTarget);
    face_detector = std::move(models.detector);
    facial_analyzer = std::move(models.analyzer);
    face_recognizer = std::move(models.recognizer);
    faceSession.setRecognizer(face_recognizer.get());
    if (face_recognizer)
        knownFaces = loadKnownFaces();
    // The tick skips the face stage while any is missing; the box comes once per set of causes.
    faceStageSkipLogged = false;
    reportModelProblems(QStringLiteral("Face analysis"), models.problems);
    loadFaceNames();
    station.modelsReplaced();
}

void MainWindow::releaseFaceModels()
{
    if (isCameraWindow()) {
        stopAnalysisWorkers();
    } else {
        station.stopPasses();
        face_detector.reset();
        facial_analyzer.reset();
        face_recognizer.reset();
        station.modelsReplaced();
    }
    faceSession.setRecognizer(nullptr);
    knownFaces.clear();
    faceStageSkipLogged = false;
}

void MainWindow::takeStationModels()
{
    faceStageSkipLogged = false;
    faceSession.setRecognizer(recognizeFace ? face_recognizer.get() : nullptr);
    if (recognizeFace && face_recognizer) {
        knownFaces = loadKnownFaces();
        loadFaceNames();
    } else {
        knownFaces.clear();
    }
}

FaceGallery MainWindow::loadKnownFaces()
{
    return velmora::readGallery(QSqlDatabase::database());
}

void MainWindow::loadFaceNames()
{
    QString error;
    if (!velmora::readFaceNames(QSqlDatabase::database(), &faceNames, &error))
        qCWarning(lcApp) << "Database query failed:" << error;
}

FaceAnalysisResult MainWindow::analyzeFaces(const cv::Mat &frame)
{
    const FaceFrameAnalysis analysis = FaceFrameAnalysis::run(
        frame, *face_detector, *face_recognizer, facial_analyzer.get(), FaceFrameAnalysis::Expressions::Later);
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
