#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <opencv2/core.hpp>

#include <functional>
#include <vector>

#include "faces/galleryscan.h"
#include "faces/matchresult.h"

// The known faces' feature vectors, kept for fast cosine scoring: every vector is
// normalised once when it enters and stored as one row of a single CV_32F matrix, with
// the owning face id in a parallel column. Rows are kept in insertion order (the order
// in which vectors entered the gallery; replacing a face's vectors moves them to the
// end); that order decides ties between equal scores.
class FaceGallery
{
public:
    // Receives the face id and a text when a stored vector cannot be compared.
    using ErrorSink = std::function<void(int faceId, const QString &what)>;

    bool isEmpty() const { return order.isEmpty(); }
    int faceCount() const { return order.size(); }
    int vectorCount() const;
    bool contains(int faceId) const { return members.contains(faceId); }
    // Face ids in the order they first entered.
    QList<int> faceIds() const { return order; }
    // The face's (normalised) vectors in order; empty for an unknown id.
    QList<cv::Mat> vectors(int faceId) const;

    // Adds a vector to the face, creating its entry on first use. Any shape with the
    // vector's elements in order is accepted; an empty vector only creates the entry.
    void append(int faceId, const cv::Mat &vector);
    // The face's entry becomes exactly this one vector.
    void replace(int faceId, const cv::Mat &vector);
    void remove(int faceId);
    // Appends the vectors of `fromId` after those of `toId` (creating `toId` when
    // needed) and erases `fromId`.
    void moveVectors(int fromId, int toId);
    void clear();

    // The best cosine score of `feature` over every stored vector; ties keep the
    // first row met. Returns (best id, best score) when the best score is at least
    // `threshold`, otherwise (-1, 0).
    MatchResult bestMatch(const cv::Mat &feature, float threshold, const ErrorSink &onError = {}) const;

    // 1-row CV_32F copy of `vector` scaled to unit length (a zero vector stays zero).
    static cv::Mat normalised(const cv::Mat &vector);

private:
    void eraseRows(int faceId);

    QList<int> order;           // face ids with an entry, in order of first entry
    QSet<int> members;          // the same ids, for lookups that must not scan
    cv::Mat rows;               // N x dimension, normalised vectors
    std::vector<int> rowIds;    // face id of each row
    velmora::CoarseScan coarse; // 16-bit copy of `rows` for the first pass of bestMatch
    // Vectors whose length differs from the first one; scanned after the matrix.
    std::vector<std::pair<int, cv::Mat>> oddVectors;
};
