#pragma once
// Window state the face tests read and steer.

#include <QSqlQuery>
#include <QVariant>

#include "app/mainwindow.h"
#include "sourcekindtext.h"
#include "detection/yolodetector.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"

struct MainWindowProbe
{
    static FaceGallery &knownFaces(MainWindow &w) { return w.knownFaces; }
    static QHash<int, QString> &faceNames(MainWindow &w) { return w.faceNames; }
    static QMap<int, PendingFace> &pendingFaces(MainWindow &w) { return w.pendingFaces; }
    static QHash<int, qint64> &lastSeen(MainWindow &w) { return w.lastSeen; }
    static QHash<int, int> &openVisits(MainWindow &w) { return w.openVisits; }
    static QHash<int, QMap<QString, int>> &expressionCounts(MainWindow &w) { return w.expressionCounts; }
    static std::deque<QVariantMap> &changeQueue(MainWindow &w) { return w.changeQueue; }
    static QString &imageFolder(MainWindow &w) { return w.imageFolder; }
    static QString &databasePath(MainWindow &w) { return w.databasePath; }
    static int &exitTimeOutSeconds(MainWindow &w) { return w.exitTimeOutSeconds; }
    static bool &recognizeFace(MainWindow &w) { return w.recognizeFace; }
    static bool &drawFaceBBox(MainWindow &w) { return w.drawFaceBBox; }
    static SourceKindText sourceKind(MainWindow &w) { return SourceKindText(w.frameSource); }
    static cv::VideoCapture &capture(MainWindow &w) { return w.capture; }
    static cv::Mat &currentFrame(MainWindow &w) { return w.currentFrame; }
    static bool hasDetector(MainWindow &w) { return w.face_detector != nullptr; }
    static bool hasRecognizer(MainWindow &w) { return w.face_recognizer != nullptr; }
    static bool hasAnalyzer(MainWindow &w) { return w.facial_analyzer != nullptr; }
    static YuNetDetector *detector(MainWindow &w) { return w.face_detector.get(); }
    static SFaceRecognizer *recognizer(MainWindow &w) { return w.face_recognizer.get(); }
    static FerAnalyzer *analyzer(MainWindow &w) { return w.facial_analyzer.get(); }
    static bool &yoloEnabled(MainWindow &w) { return w.yoloEnabled; }
    static bool &enableSaveOnDetection(MainWindow &w) { return w.enableSaveOnDetection; }
    static int &beepIntervalMs(MainWindow &w) { return w.beepIntervalMs; }
    static QString &detectionImageFolder(MainWindow &w) { return w.detectionImageFolder; }
    static velmora::StoreWriter &storeWriter(MainWindow &w) { return w.storeWriter; }
    static long long framesAcquired(const MainWindow &w) { return w.framesAcquired; }
    static QString statusText(const MainWindow &w, StatusLine::Topic topic) { return w.statusLine.text(topic); }
    static bool hasObjectDetector(MainWindow &w) { return w.yoloDetector && w.yoloDetector->isNetworkLoaded(); }
    static void initYoloDetector(MainWindow &w) { w.initYoloDetector(false); }
    static void releaseYoloDetector(MainWindow &w) { w.releaseYoloDetector(); }
};

namespace facetest {

inline int count(const QString &sql)
{
    QSqlQuery query;
    if (!query.exec(sql) || !query.next())
        return -1;
    return query.value(0).toInt();
}

inline int insertFace(const QString &name)
{
    QSqlQuery query;
    query.prepare("INSERT INTO faces (name, first_seen, representative_image) VALUES (?, datetime('now'), ?)");
    query.addBindValue(name);
    query.addBindValue(QString());
    query.exec();
    return query.lastInsertId().toInt();
}

inline void emptyTables()
{
    QSqlQuery query;
    for (const char *table : {"logs", "embeddings", "faces", "yolodets"})
        query.exec(QString("DELETE FROM %1").arg(table));
}

} // namespace facetest
