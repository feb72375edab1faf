/*
 * Checks the steps between a detected face and its record: matching against the gallery,
 * collecting samples of unknown faces, applying store changes, visit texts, drawing, and preparing
 * and decoding the expression network's data. The tests use small crafted vectors and images whose
 * results can be worked out by hand, so they load no model and open no database. A gallery or
 * pending map is a local of its test, so the tests can run in any order. Where a limit matters,
 * the values lie exactly on it and just beside it.
 */
#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>

#include "faces/analysisdatabase.h"
#include "faces/faceannotations.h"
#include "faces/facegallery.h"
#include "faces/facestorechange.h"
#include "faces/feranalyzer.h"
#include "faces/pendingfacetracker.h"
#include "faces/visitlog.h"
#include "testenv.h"

Q_DECLARE_METATYPE(QList<int>)

namespace {
// A 128-dim vector with the given leading values and zeros after.
cv::Mat vec(std::initializer_list<float> values)
{
    // Takes at most 128 values, the width of the row. The result is not normalised, so vec({3})
    // has length 3.
    cv::Mat v = cv::Mat::zeros(1, 128, CV_32F);
    int i = 0;
    for (float x : values)
        v.at<float>(0, i++) = x;
    return v;
}

// A unit vector in direction `axis` mixed with `axis + 1` so that its cosine with
// the pure axis vector is `c`.
cv::Mat atCosine(int axis, double c)
{
    // The length is 1 because c² + (1 - c²) = 1; with c = 0.6 the second value is 0.8. The axis
    // may be at most 126, as the next column is written too, and c must lie between -1 and 1.
    cv::Mat v = cv::Mat::zeros(1, 128, CV_32F);
    v.at<float>(0, axis) = static_cast<float>(c);
    v.at<float>(0, axis + 1) = static_cast<float>(std::sqrt(1.0 - c * c));
    return v;
}

// The same seed gives the same vector, so a test can rebuild one instead of keeping it.
cv::Mat randomVector(int seed)
{
    cv::RNG rng(seed);
    cv::Mat v(1, 128, CV_32F);
    rng.fill(v, cv::RNG::NORMAL, 0.0, 1.0);
    return v;
}
} // namespace

class TestFaceBookkeeping : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    // ---- gallery ----

    void galleryThresholds_data()
    {
        QTest::addColumn<cv::Mat>("query");
        QTest::addColumn<float>("threshold");
        QTest::addColumn<int>("expectedId");
        // Integer vectors whose norm is exact, so the cosine is exactly 0.70 / 0.71.
        QTest::newRow("exactly 0.70 passes a 0.7 threshold") << vec({7, 7, 1, 1}) << 0.7f << 5;
        // 71² + 70² + 7² + 3² + 1² is 10000, so the length is 100 and the cosine with the first
        // axis 71 / 100. In the same way 7, 7, 1, 1 has length 10 and gives 7 / 10.
        QTest::newRow("0.71 passes a 0.7 threshold") << vec({71, 70, 7, 3, 1}) << 0.7f << 5;
        QTest::newRow("0.70 misses a 0.71 threshold") << vec({7, 7, 1, 1}) << 0.71f << -1;
        // The cosine is about -0.71, which still beats the start score of -1.
        QTest::newRow("threshold -1 reports a negative best") << vec({-1, 1}) << -1.0f << 5;
        // The cosine is exactly -1, equal to the start score. A candidate has to be strictly
        // better, so no face is reported even though the threshold would allow it.
        QTest::newRow("an opposite vector never beats the start score") << vec({-1}) << -1.0f << -1;
    }

    void galleryThresholds()
    {
        QFETCH(cv::Mat, query);
        QFETCH(float, threshold);
        QFETCH(int, expectedId);
        FaceGallery gallery;
        // Stored with length 3 on purpose: the score must depend on direction alone.
        gallery.append(5, vec({3}));
        const MatchResult match = gallery.bestMatch(query, threshold);
        QCOMPARE(match.faceId, expectedId);
        // A miss reports score 0 and not the rejected best, so the score of a failed match says
        // nothing about how close it came.
        if (expectedId < 0 && threshold > -1.0f)
            QCOMPARE(match.score, 0.0f);
    }

    void exactScoresOfCraftedVectors()
    {
        FaceGallery gallery;
        gallery.append(1, vec({1}));
        // The lowest threshold lets every candidate through, so the raw score can be read.
        QCOMPARE(gallery.bestMatch(vec({7, 7, 1, 1}), -1.0f).score, 0.7f);
        QCOMPARE(gallery.bestMatch(vec({71, 70, 7, 3, 1}), -1.0f).score, 0.71f);
    }

    void emptyGalleryReportsNoFace()
    {
        FaceGallery gallery;
        // Not even the lowest threshold may turn an empty gallery into a match.
        const MatchResult match = gallery.bestMatch(vec({1}), -1.0f);
        QCOMPARE(match.faceId, -1);
    }

    void bestOfAllFacesAndSamples()
    {
        FaceGallery gallery;
        gallery.append(1, atCosine(0, 0.5));
        // Face 2 has samples at 0.6 and 0.9. The best single sample decides: their average of 0.75
        // would lose to the 0.8 of face 3.
        gallery.append(2, atCosine(0, 0.6));
        gallery.append(2, atCosine(0, 0.9));
        gallery.append(3, atCosine(0, 0.8));
        const MatchResult match = gallery.bestMatch(vec({1}), 0.0f);
        QCOMPARE(match.faceId, 2);
        QVERIFY(qAbs(match.score - 0.9f) < 1e-6f);
        QCOMPARE(gallery.faceCount(), 3);
        QCOMPARE(gallery.vectorCount(), 4);
    }

    void tiesKeepTheFirstInserted()
    {
        FaceGallery gallery;
        // Both vectors normalise to the same direction and score the same. Face 9 wins by having
        // been added first, although its id is higher.
        gallery.append(9, vec({2, 0}));
        gallery.append(4, vec({5, 0}));
        QCOMPARE(gallery.bestMatch(vec({1}), 0.0f).faceId, 9);
        // Replacing moves a face's vectors to the end of the scan.
        gallery.replace(9, vec({1, 0}));
        // Face 9 is now scanned after face 4, so the tie goes the other way.
        QCOMPARE(gallery.bestMatch(vec({1}), 0.0f).faceId, 4);
    }

    void scoresEqualTheRecognisersCosine()
    {
        FaceGallery gallery;
        for (int id = 0; id < 20; ++id)
            gallery.append(id, randomVector(id));
        const cv::Mat query = randomVector(1000);
        // Lies below every possible cosine, so the first face is always taken. The strict
        // comparison then keeps the earlier face on a tie, as the gallery does.
        double best = -2.0;
        int bestId = -1;
        for (int id = 0; id < 20; ++id) {
            const double score = PendingFaceTracker::cosine(query, randomVector(id));
            if (score > best) {
                best = score;
                bestId = id;
            }
        }
        const MatchResult match = gallery.bestMatch(query, -1.0f);
        QCOMPARE(match.faceId, bestId);
        // The two ways of computing the cosine round differently, so only near equality can be
        // asked for.
        QVERIFY(qAbs(match.score - best) < 1e-5);
    }

    void columnAndDoubleFeaturesAreAccepted()
    {
        FaceGallery gallery;
        // Transposing gives a 128 x 1 column. The gallery has to bring the shape, and below also
        // the double type, to its own float rows before it compares.
        gallery.append(1, vec({1}).t());
        cv::Mat asDouble;
        vec({1, 1}).convertTo(asDouble, CV_64F);
        const MatchResult match = gallery.bestMatch(asDouble.t(), 0.0f);
        QCOMPARE(match.faceId, 1);
        // vec({1, 1}) lies at 45 degrees to the first axis, so the cosine is 1 / √2.
        QVERIFY(qAbs(match.score - float(M_SQRT1_2)) < 1e-6f);
    }

    void mismatchedLengthsReportAndSkip()
    {
        FaceGallery gallery;
        gallery.append(1, vec({1}));
        // 64 values cannot be compared with a query of 128. Such a vector must cost only its own
        // comparison: its face id goes to the callback and the search goes on.
        gallery.append(2, cv::Mat(1, 64, CV_32F, cv::Scalar(1)));
        QList<int> failed;
        const MatchResult match =
            gallery.bestMatch(vec({1}), -1.0f, [&](int id, const QString &) { failed.append(id); });
        QCOMPARE(match.faceId, 1);
        QCOMPARE(failed, QList<int>{2});
    }

    void storedVectorsAreNormalisedCopies()
    {
        FaceGallery gallery;
        cv::Mat source = vec({3, 4});
        gallery.append(1, source);
        // Clearing the source after the append shows that the gallery holds a copy. The length of
        // (3, 4) is 5, which gives the 0.6 and 0.8 below.
        source.setTo(0);
        const QList<cv::Mat> stored = gallery.vectors(1);
        QCOMPARE(stored.size(), 1);
        QVERIFY(qAbs(stored.first().at<float>(0, 0) - 0.6f) < 1e-6f);
        QVERIFY(qAbs(stored.first().at<float>(0, 1) - 0.8f) < 1e-6f);
    }

    void removeAndMoveKeepTheRest()
    {
        FaceGallery gallery;
        gallery.append(1, vec({1}));
        gallery.append(2, vec({0, 1}));
        gallery.append(3, vec({0, 0, 1}));
        gallery.remove(2);
        QCOMPARE(gallery.faceIds(), (QList<int>{1, 3}));
        // The remaining vectors are at right angles to this query and score 0, below 0.5, so a hit
        // could come only from a leftover of face 2.
        QCOMPARE(gallery.bestMatch(vec({0, 1}), 0.5f).faceId, -1);
        // Face 3 was stored behind the removed one, so its vector must still lead to the right id.
        QCOMPARE(gallery.bestMatch(vec({0, 0, 1}), 0.5f).faceId, 3);
        // The first argument is the source and the second the target. The source id disappears and
        // the target ends up with both vectors.
        gallery.moveVectors(3, 1);
        QCOMPARE(gallery.faceIds(), QList<int>{1});
        QCOMPARE(gallery.vectors(1).size(), 2);
        QCOMPARE(gallery.bestMatch(vec({0, 0, 1}), 0.5f).faceId, 1);
    }

    // ---- pending faces ----

    void nextKey_data()
    {
        QTest::addColumn<QList<int>>("alive");
        QTest::addColumn<int>("expected");
        // The next key is one below the lowest one alive. Gaps stay unused, so -1 and -3 lead to
        // -4 and not to -2; once no entry is left, counting starts again at -1.
        QTest::newRow("none alive") << QList<int>{} << -1;
        QTest::newRow("-1 alive") << QList<int>{-1} << -2;
        QTest::newRow("-1 and -3 alive") << QList<int>{-1, -3} << -4;
        QTest::newRow("only -2 alive") << QList<int>{-2} << -3;
    }

    void nextKey()
    {
        QFETCH(QList<int>, alive);
        QFETCH(int, expected);
        PendingFaceTracker::Pending pending;
        for (int key : alive)
            pending.insert(key, PendingFace{{vec({1})}, 1});
        QCOMPARE(PendingFaceTracker::nextKey(pending), expected);
    }

    void observeJoinsOnlyAboveTheThreshold()
    {
        PendingFaceTracker::Pending pending;
        const auto cosine = &PendingFaceTracker::cosine;
        // The -1 returned here is the key of the new entry and not an error code. A new entry
        // starts with one miss, while a joined one goes back to zero.
        QCOMPARE(PendingFaceTracker::observe(pending, vec({1}), 0.95f, cosine), -1);
        QCOMPARE(pending[-1].misses, 1);
        // 0.96 joins entry -1, misses reset.
        QCOMPARE(PendingFaceTracker::observe(pending, atCosine(0, 0.96), 0.95f, cosine), -1);
        QCOMPARE(pending[-1].samples.size(), 2);
        QCOMPARE(pending[-1].misses, 0);
        // A different face opens -2; one at 0.90 to both does not join.
        QCOMPARE(PendingFaceTracker::observe(pending, vec({0, 0, 0, 1}), 0.95f, cosine), -2);
        // Its cosine with the sample of -2 is 0.90, short of 0.95, so it opens a third entry.
        QCOMPARE(PendingFaceTracker::observe(pending, atCosine(3, 0.90), 0.95f, cosine), -3);
        QCOMPARE(pending.size(), 3);
    }

    void observeScansAscendingKeysAndFirstSample()
    {
        PendingFaceTracker::Pending pending;
        pending.insert(-1, PendingFace{{vec({1})}, 1});
        pending.insert(-2, PendingFace{{vec({1})}, 1});
        // Both entries fit equally well. Ascending order visits -2 before -1, so the entry with
        // the lower key takes the face.
        QCOMPARE(PendingFaceTracker::observe(pending, vec({1}), 0.95f, &PendingFaceTracker::cosine), -2);
    }

    void observeSkipsEntriesWithoutSamples()
    {
        PendingFaceTracker::Pending pending;
        pending.insert(-1, PendingFace{{}, 1});
        // An entry without samples offers nothing to compare with, but its key stays taken, so the
        // new face becomes -2.
        QCOMPARE(PendingFaceTracker::observe(pending, vec({1}), 0.95f, &PendingFaceTracker::cosine), -2);
    }

    void missesGrowPerPassAndDropAfterThirty()
    {
        PendingFaceTracker::Pending pending;
        pending.insert(-1, PendingFace{{vec({1})}, 1});
        int resolved = 0;
        const auto resolver = [&](const cv::Mat &) { return ++resolved; };
        // Misses start at 1 and grow by one per pass, so 29 passes reach 30, which is still
        // allowed. The next pass makes 31 and drops the entry.
        for (int pass = 0; pass < 29; ++pass)
            PendingFaceTracker::maintain(pending, 5, 30, resolver);
        QCOMPARE(pending[-1].misses, 30);
        PendingFaceTracker::maintain(pending, 5, 30, resolver);
        QVERIFY(pending.isEmpty());
        // One sample is short of the five required, so the resolver must not be called, not even
        // when the entry is dropped.
        QCOMPARE(resolved, 0);
    }

    void resolvesWithFiveSamplesAndFewMisses_data()
    {
        QTest::addColumn<int>("samples");
        QTest::addColumn<int>("missesBefore");
        QTest::addColumn<int>("resolverResult");
        QTest::addColumn<int>("expectedResult");
        QTest::addColumn<bool>("stillPending");
        // The miss of the current pass is added before the check, so 0 and 1 become 1 and 2 and
        // still resolve, while 2 becomes 3 and does not.
        QTest::newRow("five samples just matched") << 5 << 0 << 7 << 7 << false;
        QTest::newRow("five samples, missed once") << 5 << 1 << 7 << 7 << false;
        QTest::newRow("five samples, misses reach 3") << 5 << 2 << 7 << -1 << true;
        QTest::newRow("four samples") << 4 << 0 << 7 << -1 << true;
        // A resolver result of -1 means that no id could be given. The entry keeps its samples, so
        // a later pass can try again.
        QTest::newRow("store unavailable keeps it pending") << 5 << 0 << -1 << -1 << true;
    }

    void resolvesWithFiveSamplesAndFewMisses()
    {
        QFETCH(int, samples);
        QFETCH(int, missesBefore);
        QFETCH(int, resolverResult);
        QFETCH(int, expectedResult);
        QFETCH(bool, stillPending);
        PendingFaceTracker::Pending pending;
        PendingFace face;
        // Gives the samples 1, 2, 3 and so on along the first axis; five of them average to 3,
        // which is checked at the end.
        for (int i = 0; i < samples; ++i)
            face.samples.append(vec({float(i + 1)}));
        face.misses = missesBefore;
        pending.insert(-1, face);
        cv::Mat seenMean;
        const int result = PendingFaceTracker::maintain(pending, 5, 30, [&](const cv::Mat &mean) {
            seenMean = mean.clone();
            return resolverResult;
        });
        QCOMPARE(result, expectedResult);
        QCOMPARE(pending.contains(-1), stillPending);
        // Stays empty in the rows where the resolver was never called.
        if (!seenMean.empty())
            QCOMPARE(seenMean.at<float>(0, 0), 3.0f); // mean of 1..5
    }

    void lastResolvedWins()
    {
        PendingFaceTracker::Pending pending;
        QList<cv::Mat> five(5, vec({1}));
        pending.insert(-2, PendingFace{five, 0});
        pending.insert(-1, PendingFace{five, 0});
        int next = 10;
        // Both entries resolve in one pass and get 10 and 11. Only the last id is returned, so a
        // caller cannot learn from the result that two faces were resolved.
        QCOMPARE(PendingFaceTracker::maintain(pending, 5, 30, [&](const cv::Mat &) { return next++; }), 11);
        QVERIFY(pending.isEmpty());
    }

    void meanOfSamples()
    {
        // The mean is taken per value, (1 + 3) / 2 and (2 + 6) / 2, and is not scaled to unit
        // length.
        const cv::Mat mean = PendingFaceTracker::meanOf({vec({1, 2}), vec({3, 6})});
        QCOMPARE(mean.type(), CV_32F);
        // cv::Size gives the width first, so this is one row of 128 columns.
        QCOMPARE(mean.size(), cv::Size(128, 1));
        QCOMPARE(mean.at<float>(0, 0), 2.0f);
        QCOMPARE(mean.at<float>(0, 1), 4.0f);
    }

    // ---- change records ----

    void addRecordReplacesVectorsAndNamesUnnamed_data()
    {
        QTest::addColumn<QVariant>("embedding");
        // A record may carry its embedding as raw float bytes or as a list of numbers. Both rows
        // describe the same vector along the second axis.
        QTest::newRow("blob") << QVariant(velmora::embeddingToBlob(vec({0, 1})));
        QVariantList list;
        for (int i = 0; i < 128; ++i)
            list.append(i == 1 ? 1.0 : 0.0);
        QTest::newRow("list of numbers") << QVariant(list);
    }

    void addRecordReplacesVectorsAndNamesUnnamed()
    {
        QFETCH(QVariant, embedding);
        FaceGallery gallery;
        gallery.append(4, vec({1}));
        // Two old vectors, so that a count of 1 afterwards proves a replacement and not an append.
        gallery.append(4, vec({1, 1}));
        QHash<int, QString> names{{4, "Old"}};
        QVariantMap record{{"type", "add"}, {"face_id", 4}, {"embedding", embedding}};
        QCOMPARE(velmora::applyFaceStoreChange(record, gallery, names), velmora::ChangeOutcome::Applied);
        QCOMPARE(gallery.vectors(4).size(), 1);
        QCOMPARE(gallery.bestMatch(vec({0, 1}), 0.99f).faceId, 4);
        // An add record resets the name even of a known face, so whoever adds a named face has to
        // queue a name change after it.
        QCOMPARE(names.value(4), QString("Unnamed"));
    }

    void addRecordWithUnknownEmbeddingStops()
    {
        FaceGallery gallery;
        QHash<int, QString> names;
        // Must come before the call that logs. The test also fails if the expected message never
        // appears.
        QTest::ignoreMessage(QtWarningMsg, "Unknown embedding format for face_id 3");
        // An add without a usable embedding stops the queue, whereas a record of unknown type is
        // merely ignored. Neither may change the gallery.
        QCOMPARE(velmora::applyFaceStoreChange({{"type", "add"}, {"face_id", 3}}, gallery, names),
                 velmora::ChangeOutcome::StopQueue);
        QVERIFY(gallery.isEmpty());
    }

    void renameRemoveAndUnknownTypes()
    {
        FaceGallery gallery;
        gallery.append(1, vec({1}));
        QHash<int, QString> names{{1, "Unnamed"}};
        QCOMPARE(velmora::applyFaceStoreChange(velmora::makeChangeNameRecord(1, "Visitor"), gallery, names),
                 velmora::ChangeOutcome::Applied);
        QCOMPARE(names.value(1), QString("Visitor"));
        // A rename does not need a known face: id 8 has no vectors and no earlier name, yet its
        // name is stored.
        QCOMPARE(velmora::applyFaceStoreChange(velmora::makeChangeNameRecord(8, "New"), gallery, names),
                 velmora::ChangeOutcome::Applied);
        QCOMPARE(names.value(8), QString("New"));
        QCOMPARE(velmora::applyFaceStoreChange({{"type", "shrug"}, {"face_id", 1}}, gallery, names),
                 velmora::ChangeOutcome::Ignored);
        QTest::ignoreMessage(QtDebugMsg, "Removed face 1 from embeddings");
        QCOMPARE(velmora::applyFaceStoreChange(velmora::makeRemoveRecord(1), gallery, names),
                 velmora::ChangeOutcome::Applied);
        QVERIFY(!gallery.contains(1));
        QVERIFY(!names.contains(1));
    }

    void mergeRecords_data()
    {
        QTest::addColumn<bool>("targetKnown");
        QTest::addColumn<bool>("sourceKnown");
        QTest::addColumn<QString>("message");
        QTest::newRow("both known") << true << true << "Merged embeddings from 2 to 1";
        QTest::newRow("target new") << false << true << "Transferred embeddings from 2 to new master 1";
        QTest::newRow("source unknown") << true << false << "Warning: No embeddings found for face 2";
    }

    void mergeRecords()
    {
        QFETCH(bool, targetKnown);
        QFETCH(bool, sourceKnown);
        QFETCH(QString, message);
        FaceGallery gallery;
        if (targetKnown)
            gallery.append(1, vec({1}));
        if (sourceKnown)
            gallery.append(2, vec({0, 1}));
        QHash<int, QString> names{{1, "A"}, {2, "B"}};
        // A missing source is logged as a warning and the two successful cases as debug output, so
        // the expected level changes with the row.
        QTest::ignoreMessage(sourceKnown ? QtDebugMsg : QtWarningMsg, qPrintable(message));
        // The source comes first and the target second: face 2 is merged into face 1.
        velmora::applyFaceStoreChange(velmora::makeMergeRecord(2, 1), gallery, names);
        QVERIFY(!gallery.contains(2));
        // Each known side brings one vector, so the target ends with 2 when both are known and
        // with 1 otherwise.
        QCOMPARE(gallery.vectors(1).size(), int(targetKnown) + int(sourceKnown));
        if (sourceKnown) {
            QCOMPARE(gallery.bestMatch(vec({0, 1}), 0.99f).faceId, 1);
            // Vectors of the source come after the target's.
            QCOMPARE(gallery.vectors(1).last().at<float>(0, 1), 1.0f);
        }
        QCOMPARE(names.size(), 2); // a merge leaves names alone
    }

    // ---- visits ----

    void durationText_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0h 0m 0s";
        QTest::newRow("two minutes five") << qint64(125) << "0h 2m 5s";
        QTest::newRow("an hour, 2 minutes, 5 seconds") << qint64(3725) << "1h 2m 5s";
        // 90061 is 25 * 3600 + 60 + 1. Hours are not carried over into days.
        QTest::newRow("over a day") << qint64(90061) << "25h 1m 1s";
        // Each part is cut toward zero and keeps its sign: -65 seconds are -1 minute and -5
        // seconds.
        QTest::newRow("clock went back") << qint64(-65) << "0h -1m -5s";
    }

    void durationText()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(velmora::visitlog::durationText(seconds), text);
    }

    void countsTextInKeyOrderWithEmptyLabel()
    {
        QMap<QString, int> counts = velmora::visitlog::zeroCounts();
        counts["happy"] = 37;
        // The empty label is what the expression decoder gives for an index beyond its names. It
        // sorts before "angry", so the text begins with a bare colon.
        counts[""] = 2;
        QCOMPARE(velmora::visitlog::countsText(counts),
                 QString(": 2, angry: 0, disgust: 0, fearful: 0, happy: 37, neutral: 0, sad: 0, surprised: 0"));
    }

    void facesGone_data()
    {
        QTest::addColumn<qint64>("ago");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<bool>("gone");
        // A face leaves only when more seconds than the time-out have passed: 10 > 10 is false and
        // 11 > 10 is true. A time-out of 0 therefore still keeps a face seen in the current
        // second.
        QTest::newRow("exactly the time-out stays") << qint64(10) << 10 << false;
        QTest::newRow("one second more leaves") << qint64(11) << 10 << true;
        QTest::newRow("time-out 0, seen this second") << qint64(0) << 0 << false;
        QTest::newRow("time-out 0, seen last second") << qint64(1) << 0 << true;
    }

    void facesGone()
    {
        QFETCH(qint64, ago);
        QFETCH(int, timeout);
        QFETCH(bool, gone);
        // The current time is fixed at 1000, so the face was last seen at 1000 - ago.
        const QHash<int, qint64> lastSeen{{3, 1000 - ago}};
        QCOMPARE(velmora::visitlog::facesGone(lastSeen, 1000, timeout).contains(3), gone);
    }

    // ---- drawing ----

    void annotationsDrawBoxLandmarksAndTexts()
    {
        const cv::Mat frame(200, 300, CV_8UC3, cv::Scalar::all(0));
        cv::Mat faces(2, 15, CV_32F, cv::Scalar(0));
        // The layout of a detector row: x, y, width and height of the box, then five landmark
        // points as x, y pairs, and the score last.
        const float a[15] = {20, 40, 80, 80, 40, 70, 80, 70, 60, 90, 45, 105, 75, 105, 0.9f};
        const float b[15] = {180, 40, 80, 80, 200, 70, 240, 70, 220, 90, 205, 105, 235, 105, 0.9f};
        std::memcpy(faces.ptr<float>(0), a, sizeof a);
        std::memcpy(faces.ptr<float>(1), b, sizeof b);
        // Runs parallel to the rows of faces. Entry 0 stays without a value, so the first face
        // gets its box and landmarks but no text.
        QVector<std::optional<FaceTexts>> texts(2);
        texts[1] = FaceTexts{"Visitor (0.83)", "happy"};
        const cv::Mat out = velmora::drawFaceAnnotations(frame, faces, texts);
        QCOMPARE(cv::countNonZero(frame.reshape(1)), 0); // input untouched
        // Pixels are addressed as row, column, so (40, 20) is the box corner at x = 20, y = 40.
        QCOMPARE(out.at<cv::Vec3b>(40, 20), cv::Vec3b(0, 255, 0));
        QCOMPARE(out.at<cv::Vec3b>(70, 40), cv::Vec3b(255, 0, 0));    // right eye blue
        QCOMPARE(out.at<cv::Vec3b>(70, 80), cv::Vec3b(0, 0, 255));    // left eye red
        QCOMPARE(out.at<cv::Vec3b>(105, 75), cv::Vec3b(0, 255, 255)); // left mouth yellow
        // Only the second face has texts above its box.
        const cv::Mat aboveA = out(cv::Rect(20, 10, 80, 25));
        const cv::Mat aboveB = out(cv::Rect(180, 10, 80, 25));
        QCOMPARE(cv::countNonZero(aboveA.reshape(1)), 0);
        // Asks for a fair number of drawn pixels and not for exact glyphs, which depend on the
        // font rendering.
        QVERIFY(cv::countNonZero(aboveB.reshape(1)) > 20);
    }

    // ---- expression decoding ----

    void argMax_data()
    {
        QTest::addColumn<QVector<float>>("output");
        QTest::addColumn<QString>("label");
        QTest::newRow("fearful") << QVector<float>{0.1f, 0.2f, 0.9f, 0.1f, 0.0f, 0.0f, 0.3f} << "fearful";
        // Indices 1 and 3 both hold 0.5; the lower index wins.
        QTest::newRow("equal maxima give the first")
            << QVector<float>{0.0f, 0.5f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f} << "disgust";
        QTest::newRow("last label") << QVector<float>{0, 0, 0, 0, 0, 0, 1} << "surprised";
        // The largest value sits at index 7, but the labels end at 6, so the label is empty and
        // nothing is read past the list.
        QTest::newRow("beyond the seventh") << QVector<float>{0, 0, 0, 0, 0, 0, 0, 5} << "";
    }

    void argMax()
    {
        QFETCH(QVector<float>, output);
        QFETCH(QString, label);
        // Wraps the vector's memory without copying it, so output has to live as long as the
        // matrix.
        const cv::Mat out(1, output.size(), CV_32F, output.data());
        QCOMPARE(QString::fromStdString(FerAnalyzer::labelFor(FerAnalyzer::argMax(out))), label);
    }

    void preprocessAlignsAndNormalises()
    {
        // Landmarks on the reference positions: identity transform, so the input is the
        // frame's own top-left 112 x 112 region.
        cv::Mat frame(300, 300, CV_8UC3, cv::Scalar(128, 128, 128));
        frame(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar(255, 0, 0));
        cv::Mat landmarks(5, 1, CV_32FC2);
        for (int i = 0; i < 5; ++i)
            landmarks.at<cv::Vec2f>(i) =
                cv::Vec2f(FerAnalyzer::referenceLandmarks[i][0], FerAnalyzer::referenceLandmarks[i][1]);
        const cv::Mat blob = FerAnalyzer::preprocess(frame, landmarks);
        // The layout is batch, channel, row, column: one image with three colour planes of 112 x
        // 112.
        QCOMPARE(blob.dims, 4);
        QCOMPARE(blob.size[0], 1);
        QCOMPARE(blob.size[1], 3);
        QCOMPARE(blob.size[2], 112);
        QCOMPARE(blob.size[3], 112);
        // Each channel is a plane of its own, so row r and column c are found at r * 112 + c.
        const float *blue = blob.ptr<float>(0, 0);
        const float *red = blob.ptr<float>(0, 2);
        // Grey 128 -> (128/255 - 0.5) / 0.5; blue corner keeps BGR order.
        QVERIFY(qAbs(blue[50 * 112 + 50] - (128.0f / 255.0f - 0.5f) / 0.5f) < 1e-4f);
        QVERIFY(qAbs(blue[50 * 112 + 50] - 0.0039f) < 1e-4f);
        QVERIFY(qAbs(blue[2 * 112 + 2] - 1.0f) < 1e-4f);
        // Pure blue has no red, and 0 maps to (0 - 0.5) / 0.5 = -1. Swapped channels would give +1
        // here.
        QVERIFY(qAbs(red[2 * 112 + 2] + 1.0f) < 1e-4f);
    }

    // A face twice the template's size, moved and turned: the patch must be the face,
    // each landmark's mark landing on its reference position.
    void preprocessAlignsLandmarksAwayFromTheReference_data()
    {
        QTest::addColumn<double>("scale");
        QTest::addColumn<double>("degrees");
        QTest::addColumn<QPointF>("offset");
        QTest::newRow("twice the size, moved") << 2.0 << 0.0 << QPointF(230, 140);
        QTest::newRow("1.5 times, turned 20 degrees") << 1.5 << 20.0 << QPointF(260, 60);
        QTest::newRow("smaller, turned back") << 0.8 << -15.0 << QPointF(40, 300);
    }

    void preprocessAlignsLandmarksAwayFromTheReference()
    {
        QFETCH(double, scale);
        QFETCH(double, degrees);
        QFETCH(QPointF, offset);
        const double radians = degrees * CV_PI / 180.0;
        // c and s are the entries of a matrix that turns and scales at once; with scale 2 and no
        // turn they are 2 and 0.
        const double c = scale * std::cos(radians);
        const double s = scale * std::sin(radians);
        // Each landmark gets its own colour in a disc; everything else is grey.
        const cv::Scalar colours[5] = {cv::Scalar(255, 0, 0), cv::Scalar(0, 0, 255), cv::Scalar(0, 255, 0),
                                       cv::Scalar(255, 0, 255), cv::Scalar(0, 255, 255)};
        cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
        cv::Mat landmarks(5, 1, CV_32FC2);
        for (int i = 0; i < 5; ++i) {
            const double rx = FerAnalyzer::referenceLandmarks[i][0];
            const double ry = FerAnalyzer::referenceLandmarks[i][1];
            // Moves a reference point to its place in the frame by turning, scaling and then
            // shifting it. preprocess() has to undo exactly this.
            const cv::Point2f p(float(c * rx - s * ry + offset.x()), float(s * rx + c * ry + offset.y()));
            landmarks.at<cv::Vec2f>(i) = cv::Vec2f(p.x, p.y);
            // The disc grows with the face, so that in the aligned patch it is about 5 pixels in
            // radius whatever the scale.
            cv::circle(frame, cv::Point(cvRound(p.x), cvRound(p.y)), int(5 * scale), colours[i], cv::FILLED);
        }
        const cv::Mat blob = FerAnalyzer::preprocess(frame, landmarks);
        for (int i = 0; i < 5; ++i) {
            const int x = cvRound(FerAnalyzer::referenceLandmarks[i][0]);
            const int y = cvRound(FerAnalyzer::referenceLandmarks[i][1]);
            for (int ch = 0; ch < 3; ++ch) {
                const float expected = float((colours[i][ch] / 255.0 - 0.5) / 0.5);
                const float value = blob.ptr<float>(0, ch)[y * 112 + x];
                // The tolerance leaves room for the interpolation of the warp. A wrong landmark or
                // channel order would differ by 2, from -1 to 1.
                QVERIFY2(qAbs(value - expected) < 0.05f,
                         qPrintable(QStringLiteral("landmark %1 channel %2: %3").arg(i).arg(ch).arg(value)));
            }
        }
        // Between the eyes the face's own grey, not a mark and not the border.
        QVERIFY(qAbs(blob.ptr<float>(0, 1)[40 * 112 + 56] - float((128 / 255.0 - 0.5) / 0.5)) < 1e-3f);
    }

    void normalisedBlobEqualsOpenCvSteps()
    {
        // Every byte value in every channel, and a patch with an odd width.
        for (const cv::Size size : {cv::Size(112, 112), cv::Size(37, 5)}) {
            cv::Mat patch(size, CV_8UC3);
            // The upper bound of randu is exclusive, so 256 is needed for 255 to occur.
            cv::randu(patch, cv::Scalar::all(0), cv::Scalar::all(256));
            // The large patch gets all 256 values in order. The small one has 37 * 5 = 185 pixels,
            // and the second condition keeps the loop inside it.
            for (int i = 0; i < 256 && i < patch.cols * patch.rows; ++i)
                patch.at<cv::Vec3b>(i / patch.cols, i % patch.cols) = cv::Vec3b(uchar(i), uchar(255 - i), uchar(i));
            cv::Mat expected;
            // The reference is built step by step in float. A shorter formula with the same
            // mathematical result may round differently in the last bit, and the byte comparison
            // below would notice.
            patch.convertTo(expected, CV_32F, 1.0 / 255.0, 0.0);
            cv::subtract(expected, cv::Scalar(0.5, 0.5, 0.5, 0), expected);
            cv::divide(expected, cv::Scalar(0.5, 0.5, 0.5, 0), expected, 1.0);
            expected = cv::dnn::blobFromImage(expected, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
            const cv::Mat blob = FerAnalyzer::normalisedBlob(patch);
            QCOMPARE(blob.size, expected.size);
            QCOMPARE(blob.type(), expected.type());
            QCOMPARE(std::memcmp(blob.ptr(), expected.ptr(), expected.total() * expected.elemSize()), 0);
        }
    }

    // The input made from a detector row is the one made from the row's landmarks, byte
    // for byte, whatever else the row holds.
    void inputForTakesTheRowsLandmarks()
    {
        cv::Mat frame(480, 640, CV_8UC3);
        cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
        const float values[15] = {200, 100, 150, 170, 240, 160, 300, 158, 272, 200, 248, 240, 292, 238, 0.93f};
        cv::Mat rows(2, 15, CV_32F, cv::Scalar(1));
        // Row 0 is filled with ones, so reading the wrong row would give a different input.
        std::copy(values, values + 15, rows.ptr<float>(1));
        // Columns 4 to 13 hold the ten landmark numbers; reshape turns them into five rows of two
        // channels, the shape that preprocess() takes.
        const cv::Mat landmarks = rows.row(1).colRange(4, 14).clone().reshape(2, 5);
        const cv::Mat expected = FerAnalyzer::preprocess(frame, landmarks);
        const cv::Mat input = FerAnalyzer::inputFor(frame, rows.row(1));
        QCOMPARE(input.size, expected.size);
        QCOMPARE(std::memcmp(input.ptr(), expected.ptr(), expected.total() * expected.elemSize()), 0);
    }

    void degenerateLandmarksThrow()
    {
        const cv::Mat frame(200, 200, CV_8UC3, cv::Scalar::all(10));
        cv::Mat landmarks(5, 1, CV_32FC2, cv::Scalar(50, 50));
        // Five equal points have no extent, so no scale or turn can be derived from them. The
        // result is an exception and not an empty blob, so a caller has to be ready to catch it.
        QVERIFY_THROWS_EXCEPTION(cv::Exception, FerAnalyzer::preprocess(frame, landmarks));
    }
};

QTEST_GUILESS_MAIN(TestFaceBookkeeping)
#include "tst_facebookkeeping.moc"
