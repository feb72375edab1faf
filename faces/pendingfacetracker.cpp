/*
 * Groups feature vectors of faces that have no id yet, so that a face is resolved from the mean of
 * several samples. observe() adds samples and maintain() ages the entries; both work on the
 * caller's map, and the class holds no state of its own.
 */
#include "faces/pendingfacetracker.h"

int PendingFaceTracker::nextKey(const Pending &pending)
{
    if (pending.isEmpty())
        return -1;
    // With -3 and -1 present this gives -4, so observe() meets the newest entry first.
    return pending.firstKey() - 1;
}

int PendingFaceTracker::observe(Pending &pending, const cv::Mat &feature, float matchThreshold,
                                const MatchFunction &match)
{
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        for (const cv::Mat &sample : it->samples) {
            if (static_cast<float>(match(feature, sample)) > matchThreshold) {
                it->samples.append(feature.clone());
                it->misses = 0;
                return it.key();
            }
        }
    }
    const int key = nextKey(pending);
    PendingFace entry;
    entry.samples.append(feature.clone());
    entry.misses = 1;
    pending.insert(key, entry);
    return key;
}

int PendingFaceTracker::maintain(Pending &pending, int minSamples, int maxMisses, const Resolver &resolve)
{
    int result = -1;
    QList<int> finished;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        const int misses = ++it->misses;
        // A match sets misses to 0, so the next two passes see 1 and 2 and may resolve; from the
        // third on the entry has to be matched again first.
        if (it->samples.size() >= minSamples && misses < 3) {
            const int id = resolve(meanOf(it->samples));
            if (id >= 0) {
                finished.append(it.key());
                result = id;
                continue;
            }
        } else if (misses > maxMisses) {
            finished.append(it.key());
        }
    }
    // Removed after the loop, because removing inside it would invalidate the iterator.
    for (int key : finished)
        pending.remove(key);
    return result;
}

cv::Mat PendingFaceTracker::meanOf(const QList<cv::Mat> &samples)
{
    if (samples.isEmpty())
        return {};
    cv::Mat sum = cv::Mat::zeros(samples.first().size(), CV_32F);
    for (const cv::Mat &sample : samples) {
        cv::Mat asFloat;
        sample.convertTo(asFloat, CV_32F);
        sum += asFloat;
    }
    sum *= 1.0 / samples.size();
    return sum;
}

double PendingFaceTracker::cosine(const cv::Mat &a, const cv::Mat &b)
{
    cv::Mat fa, fb;
    a.reshape(1, 1).convertTo(fa, CV_32F);
    b.reshape(1, 1).convertTo(fb, CV_32F);
    cv::normalize(fa, fa);
    cv::normalize(fb, fb);
    // Both vectors have length 1 by now, so the sum of products is the cosine.
    return cv::sum(fa.mul(fb))[0];
}
