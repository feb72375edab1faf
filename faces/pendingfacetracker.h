#pragma once

#include <QList>
#include <QMap>

#include <opencv2/core.hpp>

#include <functional>

#include "faces/facetypes.h"

// Bookkeeping of faces observed before enrolment, on the window's map of pending
// faces (negative keys, scanned in ascending key order).
class PendingFaceTracker
{
public:
    using Pending = QMap<int, PendingFace>;
    // Similarity of a feature and a stored sample (higher is more similar).
    using MatchFunction = std::function<double(const cv::Mat &feature, const cv::Mat &sample)>;
    // Resolves a pending face's mean vector to a face id; a negative result leaves
    // the entry pending.
    using Resolver = std::function<int(const cv::Mat &mean)>;

    // One less than the smallest key present, or -1 for an empty map.
    static int nextKey(const Pending &pending);

    // Counts `feature` for the first entry holding a sample that scores above
    // `matchThreshold` (its misses drop to 0), or opens a new entry with misses 1.
    // Returns the entry's key.
    static int observe(Pending &pending, const cv::Mat &feature, float matchThreshold, const MatchFunction &match);

    // One maintenance pass: every entry's misses grow by one; an entry with at least
    // `minSamples` samples and fewer than 3 misses is resolved through `resolve`, an
    // entry with more than `maxMisses` misses is dropped. Returns the id of the last
    // entry resolved, or -1.
    static int maintain(Pending &pending, int minSamples, int maxMisses, const Resolver &resolve);

    // Element-wise mean of the samples, CV_32F of the first sample's size.
    static cv::Mat meanOf(const QList<cv::Mat> &samples);

    // Cosine similarity, as the recogniser's cosine distance type computes it.
    static double cosine(const cv::Mat &a, const cv::Mat &b);
};
