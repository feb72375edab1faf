// The window's face engine operations (stubs until the face work lands).
#include "app/mainwindow.h"

#include <QDebug>

#include "faces/analysisdatabase.h"

void MainWindow::openDatabase()
{
    QString error;
    const bool opened = velmora::openAnalysisDatabase(databasePath, QLatin1String(QSqlDatabase::defaultConnection), &error);
    database = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
    if (!opened)
        qWarning() << "Failed to open database:" << error;
}
void MainWindow::initFaceModels() {}
void MainWindow::releaseFaceModels() {}
FaceGallery MainWindow::loadKnownFaces() { return {}; }
void MainWindow::loadFaceNames() {}
FaceAnalysisResult MainWindow::analyzeFaces(const cv::Mat &) { return {}; }
FaceIdentity MainWindow::identifyFace(const cv::Mat &, const cv::Mat &, int, int) { return {}; }
MatchResult MainWindow::findBestMatch(const cv::Mat &, const FaceGallery &, float) { return {}; }
int MainWindow::enrollFace(const cv::Mat &, const cv::Mat &) { return -1; }
cv::Mat MainWindow::drawFaceAnnotations(const cv::Mat &frame, const cv::Mat &, const QVector<std::optional<FaceTexts>> &) { return frame.clone(); }
void MainWindow::logEntrance(int) {}
void MainWindow::logExit(int) {}
void MainWindow::checkFaceExits() {}
void MainWindow::processRecognitionUpdateQueue() {}
