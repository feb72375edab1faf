/*
 * Stores unit-length feature vectors by face id and finds the one with the highest dot product
 * against a query. append() puts a vector in the matrix, or in a side list when its length
 * differs; bestMatch() scans the matrix, then the side list, carrying the best score across. The
 * matrix, the id column and the 16-bit copy must change together so that row i is the same vector
 * in all three. Entries are tracked apart from vectors, so a face may exist with none.
 */
#include "faces/facegallery.h"

#include <cmath>

namespace {
cv::Mat asFloatRow(const cv::Mat &vector)
{
    cv::Mat row = vector.isContinuous() ? vector : vector.clone();
    // Reshaping to one row needs continuous memory, hence the clone above for a submatrix.
    // Channels unfold into columns: a 5 x 1 two-channel matrix becomes 1 x 10.
    row = row.reshape(1, 1);
    if (row.depth() != CV_32F) {
        cv::Mat converted;
        row.convertTo(converted, CV_32F);
        return converted;
    }
    return row;
}
} // namespace

cv::Mat FaceGallery::normalised(const cv::Mat &vector)
{
    // asFloatRow() may return a header over the caller's memory; without the clone the division
    // below would change the caller's vector.
    cv::Mat row = asFloatRow(vector).clone();
    const double length = cv::norm(row, cv::NORM_L2);
    if (length > 0.0) {
        float *values = row.ptr<float>(0);
        for (int i = 0; i < row.cols; ++i)
            values[i] = static_cast<float>(values[i] / length);
    }
    return row;
}

int FaceGallery::vectorCount() const
{
    return static_cast<int>(rowIds.size() + oddVectors.size());
}

QList<cv::Mat> FaceGallery::vectors(int faceId) const
{
    QList<cv::Mat> result;
    for (size_t i = 0; i < rowIds.size(); ++i) {
        if (rowIds[i] == faceId)
            result.append(rows.row(static_cast<int>(i)).clone());
    }
    for (const auto &odd : oddVectors) {
        if (odd.first == faceId)
            result.append(odd.second.clone());
    }
    return result;
}

void FaceGallery::append(int faceId, const cv::Mat &vector)
{
    if (!members.contains(faceId)) {
        order.append(faceId);
        members.insert(faceId);
    }
    if (vector.empty())
        return;
    const cv::Mat row = normalised(vector);
    // The first vector fixes the matrix width: with 128 columns stored, a 512-element vector goes
    // to the side list. Once every row is erased, the next vector may set another width.
    if (rows.empty() || rows.cols == row.cols) {
        rows.push_back(row);
        rowIds.push_back(faceId);
        coarse.append(row.ptr<float>(0), row.cols);
    } else {
        oddVectors.emplace_back(faceId, row);
    }
}

void FaceGallery::replace(int faceId, const cv::Mat &vector)
{
    // Removing first also moves the id to the end of the entry order.
    remove(faceId);
    append(faceId, vector);
}

void FaceGallery::eraseRows(int faceId)
{
    cv::Mat kept;
    std::vector<int> keptIds;
    for (size_t i = 0; i < rowIds.size(); ++i) {
        if (rowIds[i] != faceId) {
            // push_back copies the row, so the old matrix stays readable until the loop ends.
            kept.push_back(rows.row(static_cast<int>(i)));
            keptIds.push_back(rowIds[i]);
        }
    }
    rows = kept;
    rowIds.swap(keptIds);
    coarse.rebuild(rows);
    for (auto it = oddVectors.begin(); it != oddVectors.end();) {
        if (it->first == faceId)
            it = oddVectors.erase(it);
        else
            ++it;
    }
}

void FaceGallery::remove(int faceId)
{
    // An unknown id returns before the rebuild, so replace() on a new face costs no pass over the
    // matrix.
    if (!members.contains(faceId))
        return;
    order.removeAll(faceId);
    members.remove(faceId);
    eraseRows(faceId);
}

void FaceGallery::moveVectors(int fromId, int toId)
{
    if (fromId == toId || !members.contains(fromId))
        return;
    // The copies must be taken before remove() erases their rows.
    const QList<cv::Mat> moved = vectors(fromId);
    remove(fromId);
    // Needed for a source without vectors: the loop below would then never create the target's
    // entry.
    if (!members.contains(toId)) {
        order.append(toId);
        members.insert(toId);
    }
    for (const cv::Mat &vector : moved)
        append(toId, vector);
}

void FaceGallery::clear()
{
    order.clear();
    members.clear();
    rows.release();
    rowIds.clear();
    coarse.clear();
    oddVectors.clear();
}

MatchResult FaceGallery::bestMatch(const cv::Mat &feature, float threshold, const ErrorSink &onError) const
{
    float bestScore = -1.0f;
    int bestId = -1;
    if (!feature.empty() && !rows.empty()) {
        const cv::Mat query = normalised(feature);
        if (query.cols == rows.cols) {
            // A 16-bit pass over every stored vector, then exact scores for the few
            // rows that can still be the best.
            float score = 0.0f;
            const int row = coarse.bestRow(rows, query, bestScore, &score);
            if (row >= 0) {
                bestScore = score;
                bestId = rowIds[static_cast<size_t>(row)];
            }
        } else if (onError) {
            // Reports once per row, so a face with three vectors is reported three times.
            for (int id : rowIds)
                onError(
                    id,
                    QStringLiteral("feature length %1 does not match stored length %2").arg(query.cols).arg(rows.cols));
        }
    } else if (feature.empty() && onError) {
        for (int id : rowIds)
            onError(id, QStringLiteral("empty query feature"));
    }
    // Vectors of another length than the matrix's are scanned after it, one by one.
    const int queryLength = static_cast<int>(feature.total() * feature.channels());
    cv::Mat oddQuery;
    for (const auto &odd : oddVectors) {
        if (feature.empty() || odd.second.cols != queryLength) {
            if (onError)
                onError(odd.first, QStringLiteral("feature length %1 does not match stored length %2")
                                       .arg(queryLength)
                                       .arg(odd.second.cols));
            continue;
        }
        // Normalised at most once, and only when a side vector has the query's length.
        if (oddQuery.empty())
            oddQuery = normalised(feature);
        const float score = static_cast<float>(oddQuery.dot(odd.second));
        if (score > bestScore) {
            bestScore = score;
            bestId = odd.first;
        }
    }
    // With a threshold of -1 and nothing comparable this test still holds and returns (-1, -1), so
    // callers have to check the id as well as the score.
    if (bestScore >= threshold)
        return {bestId, bestScore};
    return {-1, 0.0f};
}
