// The gallery's best match at 1 000 to 100 000 stored vectors, on one core, checked
// against the plain scan that compares with the recogniser's own match() one by one.
#include <QFileInfo>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/objdetect.hpp>

#include <cmath>
#include <cstdio>
#include <random>

#include "bench/benchcommon.h"
#include "faces/facegallery.h"

namespace velmora::bench {

namespace {

// Length of each random vector and width of the row matrix. dotScan() reads as many query values
// as that matrix has columns, so both must keep this length.
constexpr int kDimension = 128;

// The scan as the recogniser does it: every stored vector through match(), in order.
MatchResult linearScan(const cv::Ptr<cv::FaceRecognizerSF> &recognizer, const cv::Mat &feature,
                       const std::vector<std::pair<int, cv::Mat>> &vectors, float threshold)
{
    // A cosine is not below -1, so any higher score replaces this start value. With an empty list
    // the id stays -1.
    float best = -1.0f;
    int bestId = -1;
    for (const auto &entry : vectors) {
        // Both sides go in as deep copies, so the query and the stored vectors stay as they were
        // for the next comparison. The copying is part of the time reported for this scan.
        const float score = static_cast<float>(
            recognizer->match(feature.clone(), entry.second.clone(), cv::FaceRecognizerSF::FR_COSINE));
        // Strictly greater, so the first of two equal scores keeps its place. The tie check
        // depends on that: at size 1000 the same vector has ids 501 and 1001, and 501 must win.
        if (score > best) {
            best = score;
            bestId = entry.first;
        }
    }
    // A score equal to the threshold counts as a match: 0.5 against 0.5 returns the id.
    if (best >= threshold)
        return {bestId, best};
    // No match is id -1 with score 0, the same pair the threshold check expects from the gallery.
    return {-1, 0.0f};
}

// The plain scan without match()'s copies and normalising, for a second reference time.
MatchResult dotScan(const cv::Mat &query, const cv::Mat &rows, const std::vector<int> &ids)
{
    float best = -1.0f;
    int bestId = -1;
    const float *q = query.ptr<float>(0);
    for (int r = 0; r < rows.rows; ++r) {
        const float *v = rows.ptr<float>(r);
        float sum = 0.0f;
        for (int i = 0; i < rows.cols; ++i)
            sum += q[i] * v[i];
        if (sum > best) {
            best = sum;
            bestId = ids[size_t(r)];
        }
    }
    return {bestId, best};
}

// The values are independent with mean 0 and deviation 1, so the length is not one and two
// unrelated vectors have a cosine near 0, typically within about 0.09 for 128 values.
cv::Mat randomVector(std::mt19937 &rng)
{
    std::normal_distribution<float> normal(0.0f, 1.0f);
    cv::Mat v(1, kDimension, CV_32F);
    for (int i = 0; i < kDimension; ++i)
        v.at<float>(0, i) = normal(rng);
    return v;
}

} // namespace

void runGalleryBench(const Options &options, Report &report)
{
    std::fprintf(stderr, "gallery ...\n");
    const QString sface = standinDir() + "/face_recognition_sface_2021dec.onnx";
    // Stays empty without the model file. The results are then compared with dotScan(), and the
    // match() column shows a dash.
    cv::Ptr<cv::FaceRecognizerSF> recognizer;
    if (QFileInfo::exists(sface))
        recognizer = cv::FaceRecognizerSF::create(sface.toStdString(), "");

    // The thread count is a setting of the whole process, so it is kept here and put back after
    // the last size for the sections that follow.
    const int previousThreads = cv::getNumThreads();
    cv::setNumThreads(1); // the goal is stated for one core

    report.heading("Gallery best match (one core)");
    report.paragraph(QStringLiteral("128-value vectors, one stored vector per face, %1 queries per size (half of "
                                    "them noisy copies of stored vectors) and the tie. \"same result\" compares "
                                    "id and score of every query at every size with the scan through the "
                                    "recogniser's match()%2; ties (a vector stored under two ids) and the "
                                    "threshold rules are checked on every size.")
                         .arg(options.galleryQueries)
                         .arg(recognizer ? "" : " (recogniser missing: with the plain dot scan)"));
    Table table({"vectors", "load (ms)", "best match (ms per face)", "plain dot scan (ms)", "match() scan (ms)",
                 "same result", "goal", "held"});

    for (const int size : options.gallerySizes) {
        // Seeded from the size alone, so a size gets the same vectors in every run, whichever
        // other sizes are measured. Size 1000 seeds with 2234.
        std::mt19937 rng(1234u + unsigned(size));
        std::vector<std::pair<int, cv::Mat>> stored;
        stored.reserve(size_t(size));
        for (int i = 0; i < size; ++i)
            stored.emplace_back(i + 1, randomVector(rng));
        // A tie: the same vector under a later id must lose to the first.
        stored.emplace_back(size + 1, stored[size_t(size / 2)].second.clone());

        FaceGallery gallery;
        double t0 = nowMs();
        // Appended in list order, the duplicate last, so the gallery and both scans meet equal
        // vectors in the same order.
        for (const auto &entry : stored)
            gallery.append(entry.first, entry.second);
        const double loadMs = nowMs() - t0;

        cv::Mat rows(int(stored.size()), kDimension, CV_32F);
        std::vector<int> ids;
        for (size_t i = 0; i < stored.size(); ++i) {
            // row() is a view into the big matrix, so copyTo() fills it in place as long as shape
            // and type agree. The ids are pushed in the same loop to stay in step with the rows.
            FaceGallery::normalised(stored[i].second).copyTo(rows.row(int(i)));
            ids.push_back(stored[i].first);
        }

        std::vector<cv::Mat> queries;
        for (int q = 0; q < options.galleryQueries; ++q) {
            // Even queries are unrelated to the gallery and odd ones are near copies. Five queries
            // give three of the first kind and two of the second.
            if (q % 2 == 0) {
                queries.push_back(randomVector(rng));
            } else {
                std::uniform_int_distribution<int> pick(0, size - 1);
                cv::Mat noisy = stored[size_t(pick(rng))].second.clone();
                // Noise of deviation 0.2 on values of deviation 1 leaves a cosine of about 1 /
                // sqrt(1.04), or 0.98, with the source vector, well clear of the unrelated ones.
                cv::Mat noise = randomVector(rng) * 0.2;
                queries.push_back(noisy + noise);
            }
        }
        // Must stay the last query, because the tie check after the loop takes it with
        // queries.back().
        queries.push_back(stored[size_t(size / 2)].second.clone()); // the tie

        bool same = true;
        int compared = 0;
        std::vector<double> matchMs;
        std::vector<double> dotMs;
        std::vector<double> scanMs;
        for (size_t q = 0; q < queries.size(); ++q) {
            const cv::Mat &query = queries[q];
            t0 = nowMs();
            // A threshold of -1 lets the best score through whatever it is, so the raw result can
            // be compared.
            const MatchResult fast = gallery.bestMatch(query, -1.0f);
            matchMs.push_back(nowMs() - t0);

            // Normalised before the clock starts, so the dot scan's time is the bare loop, while
            // bestMatch() is handed the raw query inside its own timing.
            const cv::Mat unit = FaceGallery::normalised(query);
            t0 = nowMs();
            const MatchResult dot = dotScan(unit, rows, ids);
            dotMs.push_back(nowMs() - t0);

            // Every query at every size against the scan through match(); without the
            // recogniser, against the plain dot scan.
            MatchResult slow = dot;
            if (recognizer) {
                t0 = nowMs();
                slow = linearScan(recognizer, query, stored, -1.0f);
                scanMs.push_back(nowMs() - t0);
            }
            // The tie query counts too, so five configured queries are reported as six.
            ++compared;
            // Ids must agree exactly. Scores may differ by 1e-5, since float sums taken in another
            // order or precision round differently.
            if (fast.faceId != slow.faceId || std::fabs(fast.score - slow.score) > 1e-5f) {
                same = false;
                std::fprintf(stderr, "gallery %d query %zu: %d %.7f vs %d %.7f\n", size, q, fast.faceId,
                             double(fast.score), slow.faceId, double(slow.score));
            }
            // Threshold: at exactly the best score it is a match, just above it none.
            const MatchResult at = gallery.bestMatch(query, fast.score);
            // The next float above the best score, the smallest step that must turn the match into
            // none. Aiming at 2 keeps the step upward even when rounding has put the score at 1 or
            // slightly over.
            const MatchResult above = gallery.bestMatch(query, std::nextafter(fast.score, 2.0f));
            if (at.faceId != fast.faceId || above.faceId != -1 || above.score != 0.0f)
                same = false;
        }
        // Checked against the known id as well, so the rule is tested on its own and not just by
        // agreement with a scan. For size 1000 the id is 501.
        const MatchResult tie = gallery.bestMatch(queries.back(), -1.0f);
        if (tie.faceId != size / 2 + 1)
            same = false;

        const Summary match = summarise(matchMs);
        // Zero means no goal and prints dashes. Size 1000 has none, 10 000 up to 99 999 gets 0.2
        // ms, and 100 000 or more gets 2 ms.
        const double goal = size >= 100000 ? 2.0 : (size >= 10000 ? 0.2 : 0.0);
        table.add({QString::number(size), fmt(loadMs, 1), fmt(match.median, 4) + " (p95 " + fmt(match.p95, 4) + ")",
                   fmt(summarise(dotMs).median, 4), scanMs.empty() ? "–" : fmt(summarise(scanMs).median, 3),
                   QStringLiteral("%1 (%2 of %2 queries)").arg(same ? "yes" : "**no**").arg(compared),
                   goal > 0 ? "≤ " + fmt(goal, 1) + " ms" : "–",
                   goal > 0 ? (match.median <= goal ? "yes" : "**no**") : "–"});
        report.figure(QStringLiteral("gallery_ms/%1").arg(size), match.median);
    }
    cv::setNumThreads(previousThreads);
    report.table(table);
}

} // namespace velmora::bench
