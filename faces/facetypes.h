#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QVector>

#include <opencv2/core.hpp>

#include <optional>

#include "faces/facegallery.h" // face id -> feature vectors, scanned as one matrix
#include "faces/matchresult.h"

// A face being observed before it is enrolled (negative key in the pending map).
struct PendingFace
{
    QList<cv::Mat> samples; // 1-row CV_32F feature vectors, in the order they were added
    int misses = 1;
};

// Result of identifying one face.
struct FaceIdentity
{
    QString label;
    int faceId = -1;
};

// The two texts drawn for a face that got an identity and an expression.
struct FaceTexts
{
    QString label;
    QString expression;
};

// What the face stage hands back to the tick.
struct FaceAnalysisResult
{
    cv::Mat faces;                           // one 15-column CV_32F row per detected face
    QVector<std::optional<FaceTexts>> texts; // one entry per face row
    QVector<int> faceIds;                    // per face row: the identity found, or -1
    bool abandonTick = false;                // an empty feature vector was met
};
