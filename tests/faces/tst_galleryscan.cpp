// The gallery's quick two-pass best match gives exactly the answer of the plain scan.
#include <QtTest>

#include <opencv2/core.hpp>

#include <random>

#include "faces/facegallery.h"
#include "faces/galleryscan.h"

namespace {

// Gives a 1 x dimension row of normally distributed floats, passed through
// FaceGallery::normalised. Each call advances the caller's generator, so adding, dropping or
// reordering calls changes every vector drawn afterwards.
cv::Mat unitRow(std::mt19937 &rng, int dimension)
{
    std::normal_distribution<float> normal(0.0f, 1.0f);
    cv::Mat v(1, dimension, CV_32F);
    for (int i = 0; i < dimension; ++i)
        v.at<float>(0, i) = normal(rng);
    return FaceGallery::normalised(v);
}

// Every row in order, first maximum above the floor kept.
int plainBest(const cv::Mat &rows, const cv::Mat &query, float floor, float *score)
{
    // The floor is exclusive: a row scoring exactly floor is not taken. When no row beats it, the
    // result is -1 and *score is the floor itself.
    float best = floor;
    int index = -1;
    for (int r = 0; r < rows.rows; ++r) {
        // Uses CoarseScan's own exactScore, because a separate dot product could round differently
        // and pick another row among near-duplicates.
        const float s = velmora::CoarseScan::exactScore(rows.ptr<float>(r), query.ptr<float>(0), rows.cols);
        // Strictly greater keeps the earlier row on a tie: scores 0.4, 0.9, 0.9 give index 1.
        if (s > best) {
            best = s;
            index = r;
        }
    }
    *score = best;
    return index;
}

} // namespace

// Compares CoarseScan::bestRow with plainBest on the same rows, then checks through FaceGallery
// what callers rely on: which of several equal faces wins, how the threshold is applied, and that
// removed or cleared faces are no longer found. Generators have fixed seeds, so a failure repeats.
class TestGalleryScan : public QObject
{
    Q_OBJECT

private slots:
    void sameAsPlainScan_data()
    {
        QTest::addColumn<int>("dimension");
        QTest::addColumn<int>("rows");
        QTest::addColumn<double>("jitter");
        QTest::addColumn<bool>("avx2");
        for (const bool avx2 : {true, false}) {
            const char *loop = avx2 ? "processor's loop" : "portable loop";
            QTest::addRow("128 values, random rows, %s", loop) << 128 << 3000 << 0.0 << avx2;
            QTest::addRow("128 values, near-duplicates far below the 8-bit step, %s", loop)
                << 128 << 2000 << 1e-6 << avx2;
            QTest::addRow("128 values, near-duplicates around the step, %s", loop) << 128 << 2000 << 3e-3 << avx2;
            QTest::addRow("72 values (a tail after the blocks), %s", loop) << 72 << 2000 << 1e-3 << avx2;
        }
    }

    void sameAsPlainScan()
    {
        QFETCH(int, dimension);
        QFETCH(int, rows);
        QFETCH(double, jitter);
        QFETCH(bool, avx2);
        const bool previous = velmora::CoarseScan::useAvx2;
        // Only switches the flag off, never on: where it was already false, the rows for the
        // processor's loop run the portable one too.
        velmora::CoarseScan::useAvx2 = avx2 && previous;
        // The flag is shared by all scans, and a failing QCOMPARE returns early, so a scope guard
        // puts it back on every way out.
        const auto restore = qScopeGuard([previous] { velmora::CoarseScan::useAvx2 = previous; });
        std::mt19937 rng(7);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        cv::Mat matrix;
        velmora::CoarseScan scan;
        const cv::Mat base = unitRow(rng, dimension);
        for (int r = 0; r < rows; ++r) {
            // clone() is needed because copies of a cv::Mat share their data; without it the
            // jitter would be written into base and add up from row to row.
            cv::Mat row = jitter > 0 ? base.clone() : unitRow(rng, dimension);
            if (jitter > 0) {
                for (int i = 0; i < dimension; ++i)
                    row.at<float>(0, i) += float(jitter) * normal(rng);
                row = FaceGallery::normalised(row);
            }
            // Matrix and scan get the same rows in the same order, so an index from one means the
            // same row in the other.
            matrix.push_back(row);
            scan.append(row.ptr<float>(0), dimension);
        }
        for (int q = 0; q < 60; ++q) {
            // Every third query copies a stored row, such as row 21 for q = 3, so a near-perfect
            // match exists.
            cv::Mat query = q % 3 == 0 ? matrix.row(q * 7 % rows).clone() : unitRow(rng, dimension);
            // With jitter, q = 1, 4, 7 and so on lie close to base, where all rows score almost
            // alike; q = 2, 5, 8 stay unrelated to them.
            if (jitter > 0 && q % 3 == 1) {
                query = base.clone();
                for (int i = 0; i < dimension; ++i)
                    query.at<float>(0, i) += float(jitter) * normal(rng);
                query = FaceGallery::normalised(query);
            }
            float expectedScore = 0.0f;
            const int expected = plainBest(matrix, query, -1.0f, &expectedScore);
            float score = 0.0f;
            const int found = scan.bestRow(matrix, query, -1.0f, &score);
            QCOMPARE(found, expected);
            QCOMPARE(score, expectedScore);
        }
    }

    void tiesKeepTheFirstRow()
    {
        std::mt19937 rng(3);
        const cv::Mat v = unitRow(rng, 128);
        FaceGallery gallery;
        for (int id = 1; id <= 50; ++id)
            gallery.append(id, unitRow(rng, 128));
        // The same vector under three ids, behind 50 random faces, gives three equal best scores;
        // the first one appended must win.
        gallery.append(100, v);
        gallery.append(101, v);
        gallery.append(102, v);
        const MatchResult match = gallery.bestMatch(v, -1.0f);
        QCOMPARE(match.faceId, 100);
    }

    void thresholdRules()
    {
        std::mt19937 rng(5);
        FaceGallery gallery;
        for (int id = 1; id <= 200; ++id)
            gallery.append(id, unitRow(rng, 128));
        const cv::Mat query = unitRow(rng, 128);
        const MatchResult best = gallery.bestMatch(query, -1.0f);
        QVERIFY(best.faceId > 0);
        // The gallery's threshold is inclusive: asking for exactly the best score still matches.
        QCOMPARE(gallery.bestMatch(query, best.score).faceId, best.faceId);
        // The next float above the best score is the smallest threshold that must fail, and a miss
        // reports -1 and 0 instead of the near miss.
        const MatchResult above = gallery.bestMatch(query, std::nextafter(best.score, 2.0f));
        QCOMPARE(above.faceId, -1);
        QCOMPARE(above.score, 0.0f);
    }

    void removedRowsLeaveTheScan()
    {
        std::mt19937 rng(9);
        FaceGallery gallery;
        const cv::Mat v = unitRow(rng, 128);
        gallery.append(1, unitRow(rng, 128));
        gallery.append(2, v);
        gallery.append(3, unitRow(rng, 128));
        QCOMPARE(gallery.bestMatch(v, -1.0f).faceId, 2);
        gallery.remove(2);
        // Another face may still match at a threshold of -1, so only id 2 is ruled out.
        QVERIFY(gallery.bestMatch(v, -1.0f).faceId != 2);
        // Appending after a removal checks that rows and ids still line up once the rows have
        // moved.
        gallery.append(4, v);
        QCOMPARE(gallery.bestMatch(v, -1.0f).faceId, 4);
        gallery.clear();
        QCOMPARE(gallery.bestMatch(v, -1.0f).faceId, -1);
    }
};

QTEST_APPLESS_MAIN(TestGalleryScan)
#include "tst_galleryscan.moc"
