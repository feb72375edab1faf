// Turning network rows into detections, and the box overlap shared by tracking and the gate.
#include <QtTest>

#include "detection/boxoverlap.h"
#include "detection/yolodecoding.h"
#include "testenv.h"

using Row = QList<float>;
using Output = QList<Row>;
using Outputs = QList<Output>;

namespace {

// A name's position is its class id: describe() indexes this list with classId, and row() takes
// its three scores in the same order, so a name added here needs a score added there.
const std::vector<std::string> kNames{"person", "car", "dog"};

// Box values normalised to the input, objectness, then one score per class of kNames.
Row row(float cx, float cy, float w, float h, float objectness, float person, float car, float dog)
{
    return Row{cx, cy, w, h, objectness, person, car, dog};
}

std::vector<cv::Mat> toMats(const Outputs &outputs)
{
    std::vector<cv::Mat> mats;
    for (const Output &output : outputs) {
        // An output without rows has no first row to measure, so it takes 8 columns, four box
        // values, objectness and three scores, and becomes a 0 x 8 matrix.
        const int columns = output.isEmpty() ? 8 : int(output.first().size());
        cv::Mat mat(int(output.size()), columns, CV_32F);
        // The first row's length is used for the whole output, so the rows of one output must be
        // equally long; a shorter one would be read past its end.
        for (int r = 0; r < mat.rows; ++r)
            for (int c = 0; c < columns; ++c)
                mat.at<float>(r, c) = output[r][c];
        mats.push_back(mat);
    }
    return mats;
}

// "x y w h class" per detection, in result order.
QString describe(const std::vector<YoloDetection> &detections)
{
    QStringList parts;
    // The order is kept as decoded, because tests check the sorting by score through this text.
    // The class id is not range checked, so it must lie within kNames.
    for (const YoloDetection &d : detections)
        parts << QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(d.box.x)
                     .arg(d.box.y)
                     .arg(d.box.width)
                     .arg(d.box.height)
                     .arg(QString::fromStdString(kNames[std::size_t(d.classId)]));
    return parts.join(QStringLiteral("; "));
}

} // namespace

// Feeds hand-made rows to decodeYoloOutputs() and pairs of rectangles to boxOverlap(). A slot
// ending in _data fills the table for the slot of the same name, which Qt Test then runs once per
// table row.
class TestYoloDecoding : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void decode_data()
    {
        QTest::addColumn<Outputs>("outputs");
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QSize>("frame");
        // Text in the form describe() gives; an empty string stands for no detections.
        QTest::addColumn<QString>("expected");

        const QStringList person{"person"};
        const QSize vga(640, 480);
        // 0.5 x 640 = 320 centre, 0.25 x 640 = 160 wide, 0.5 x 480 = 240 centre, 0.25 x 480 = 120 high.
        const Row centred = row(0.5f, 0.5f, 0.25f, 0.25f, 0.9f, 0.8f, 0.1f, 0.0f);

        // The box is given by its corner, not its centre: left 320 - 160 / 2 = 240, top 240 - 120
        // / 2 = 180.
        QTest::newRow("plain person") << Outputs{{centred}} << person << vga << "240 180 160 120 person";
        // 0.5 has an exact float value, so this row really tests equality: the threshold itself is
        // not enough, a value must exceed it.
        QTest::newRow("objectness exactly 0.5 dropped")
            << Outputs{{row(0.5f, 0.5f, 0.25f, 0.25f, 0.5f, 0.9f, 0, 0)}} << person << vga << "";
        QTest::newRow("objectness just above 0.5 kept") << Outputs{{row(0.5f, 0.5f, 0.25f, 0.25f, 0.5001f, 0.9f, 0, 0)}}
                                                        << person << vga << "240 180 160 120 person";
        // Objectness is well clear at 0.9, so the class score alone decides here; it has the same
        // strict threshold.
        QTest::newRow("class score exactly 0.5 dropped")
            << Outputs{{row(0.5f, 0.5f, 0.25f, 0.25f, 0.9f, 0.5f, 0, 0)}} << person << vga << "";
        QTest::newRow("class score just above 0.5 kept")
            << Outputs{{row(0.5f, 0.5f, 0.25f, 0.25f, 0.9f, 0.5001f, 0, 0)}} << person << vga
            << "240 180 160 120 person";
        // Selection ignores case, while the reported name still comes from the class list and
        // stays in lower case.
        QTest::newRow("Person matches person")
            << Outputs{{centred}} << QStringList{"Person"} << vga << "240 180 160 120 person";
        QTest::newRow("PERSON matches person")
            << Outputs{{centred}} << QStringList{"PERSON"} << vga << "240 180 160 120 person";
        QTest::newRow("empty selection detects nothing") << Outputs{{centred}} << QStringList{} << vga << "";
        // The list holds one entry, so it is not empty as above, yet an empty name must select no
        // class.
        QTest::newRow("selection of one empty name (settings default)")
            << Outputs{{centred}} << QStringList{QString()} << vga << "";
        QTest::newRow("unselected class dropped")
            << Outputs{{row(0.5f, 0.5f, 0.25f, 0.25f, 0.9f, 0.1f, 0.8f, 0)}} << person << vga << "";
        // The second centre is 0.51 x 640 = 326 after truncation, so its left edge is 326 - 80 =
        // 246. The boxes share 154 of 166 columns, an overlap of about 0.93, and the car's 0.9
        // beats the person's 0.7 although the classes differ.
        QTest::newRow("overlapping boxes of different selected classes leave the higher")
            << Outputs{{row(0.5f, 0.5f, 0.25f, 0.25f, 0.9f, 0.7f, 0.1f, 0),
                        row(0.51f, 0.5f, 0.25f, 0.25f, 0.9f, 0.1f, 0.9f, 0)}}
            << QStringList{"person", "car"} << vga << "246 180 160 120 car";
        // Same rows as before, but the car is not selected. Were the selection applied after
        // suppression, the car would first remove the person and nothing would be left.
        QTest::newRow("an unselected class takes no part in suppression")
            << Outputs{{row(0.5f, 0.5f, 0.25f, 0.25f, 0.9f, 0.7f, 0.1f, 0),
                        row(0.51f, 0.5f, 0.25f, 0.25f, 0.9f, 0.1f, 0.9f, 0)}}
            << person << vga << "240 180 160 120 person";
        // The person comes first in the input and the dog first in the result, so the order
        // follows the score and not the row: dog 0.95 at 512 - 32 = 480, person 0.6 at 128 - 32 =
        // 96.
        QTest::newRow("apart boxes both kept, highest score first")
            << Outputs{{row(0.2f, 0.5f, 0.1f, 0.1f, 0.9f, 0.6f, 0, 0),
                        row(0.8f, 0.5f, 0.1f, 0.1f, 0.9f, 0.0f, 0, 0.95f)}}
            << QStringList{"person", "dog"} << vga << "480 216 64 48 dog; 96 216 64 48 person";
        // Sorting runs across outputs too: 0.7 from the second output comes before 0.6 from the
        // first.
        QTest::newRow("rows of several outputs pooled")
            << Outputs{{row(0.2f, 0.5f, 0.1f, 0.1f, 0.9f, 0.6f, 0, 0)}, {row(0.8f, 0.5f, 0.1f, 0.1f, 0.9f, 0.7f, 0, 0)}}
            << person << vga << "480 216 64 48 person; 96 216 64 48 person";
        // centre 0.01 x 640 = 6 (6.4 truncated), width 64, left 6 - 32 = -26; same upwards.
        QTest::newRow("negative x and y kept")
            << Outputs{{row(0.01f, 0.01f, 0.1f, 0.1f, 0.9f, 0.9f, 0, 0)}} << person << vga << "-26 -20 64 48 person";
        // 0.5 x 641 = 320.5 -> 320; 0.333 x 641 = 213.45 -> 213; 320 - 213 / 2 = 214.
        QTest::newRow("products truncated, half width by integer division")
            << Outputs{{row(0.5f, 0.5f, 0.333f, 0.1f, 0.9f, 0.9f, 0, 0)}} << person << QSize(641, 481)
            << "214 216 213 48 person";
        // One output with no rows, not an empty list of outputs; toMats() turns it into a matrix
        // of height zero.
        QTest::newRow("no rows") << Outputs{{}} << person << vga << "";
    }

    void decode()
    {
        QFETCH(Outputs, outputs);
        QFETCH(QStringList, selected);
        QFETCH(QSize, frame);
        QFETCH(QString, expected);
        const auto detections =
            velmora::decodeYoloOutputs(toMats(outputs), kNames, selected, cv::Size(frame.width(), frame.height()));
        // One comparison of text covers the number of detections, their order, boxes and classes.
        QCOMPARE(describe(detections), expected);
    }

    // Two boxes 256 x 256 on a 1024 x 1024 frame, the second shifted sideways: boxes
    // overlapping by more than 0.4 leave the better one, less leaves both.
    void suppressionAtItsOverlapThreshold_data()
    {
        QTest::addColumn<float>("shift"); // normalised; 1 / 1024 is one pixel
        QTest::addColumn<int>("kept");
        // Both boxes have the same height, so it cancels out and the widths alone give the
        // overlap: 256 - 96 = 160 shared, 256 + 96 = 352 together.
        QTest::newRow("overlap 0.45 (160 / 352): one kept") << 96.0f / 1024 << 1;
        QTest::newRow("overlap 0.35 (132 / 380): both kept") << 124.0f / 1024 << 2;
    }

    void suppressionAtItsOverlapThreshold()
    {
        QFETCH(float, shift);
        QFETCH(int, kept);
        // The classes differ and both are selected, so a box dropped here also shows that
        // suppression works across classes.
        const std::vector<YoloDetection> detections =
            velmora::decodeYoloOutputs(toMats({{row(0.5f, 0.5f, 0.25f, 0.25f, 0.9f, 0.8f, 0, 0),
                                                row(0.5f + shift, 0.5f, 0.25f, 0.25f, 0.9f, 0.0f, 0.7f, 0)}}),
                                       kNames, {"person", "car"}, cv::Size(1024, 1024));
        QCOMPARE(int(detections.size()), kept);
        // The unshifted box has the higher score, 0.8 against 0.7, so it leads the result in both
        // cases; its corner is 512 - 128 = 384.
        QCOMPARE(detections.front().box, cv::Rect(384, 384, 256, 256));
        if (kept == 2)
            QCOMPARE(detections.back().box, cv::Rect(384 + cvRound(shift * 1024), 384, 256, 256));
    }

    void confidenceIsTheClassScore()
    {
        // Objectness and class score differ on purpose: a product of the two would give 0.7425 and
        // fail the comparison with 0.75.
        const auto detections = velmora::decodeYoloOutputs(toMats({{row(0.5f, 0.5f, 0.2f, 0.2f, 0.99f, 0.75f, 0, 0)}}),
                                                           kNames, {"person"}, cv::Size(100, 100));
        QCOMPARE(detections.size(), std::size_t(1));
        QCOMPARE(detections[0].confidence, 0.75f);
        QCOMPARE(detections[0].classId, 0);
    }

    void classWithoutANameIsNotSelected_data()
    {
        QTest::addColumn<int>("nameCount");
        QTest::newRow("names file missing") << 0;
        QTest::newRow("names file shorter than the model") << 1;
    }

    void classWithoutANameIsNotSelected()
    {
        // The best score sits on the third class; the list does not reach it.
        QFETCH(int, nameCount);
        // Copies the first nameCount names, so the count must not exceed the length of kNames.
        const std::vector<std::string> names(kNames.begin(), kNames.begin() + nameCount);
        // Class id 2 has the best score but no name in the shortened list. Neither "dog" nor the
        // empty entry of the selection may pick it.
        const auto detections =
            velmora::decodeYoloOutputs(toMats({{row(0.5f, 0.5f, 0.2f, 0.2f, 0.9f, 0.1f, 0.1f, 0.9f)}}), names,
                                       {"person", "dog", ""}, cv::Size(100, 100));
        QVERIFY(detections.empty());
    }

    void brokenRowsAreSkipped_data()
    {
        QTest::addColumn<Row>("broken");
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        QTest::newRow("NaN width") << row(0.5f, 0.5f, nan, 0.2f, 0.9f, 0.9f, 0, 0);
        QTest::newRow("infinite centre") << row(inf, 0.5f, 0.2f, 0.2f, 0.9f, 0.9f, 0, 0);
        // This width is finite, and 1.0e7 x 100 = 1.0e9 pixels still fits a 32-bit int, so testing
        // for NaN and infinity is not enough to drop the row.
        QTest::newRow("width beyond any frame") << row(0.5f, 0.5f, 1.0e7f, 0.2f, 0.9f, 0.9f, 0, 0);
        // Comparisons with NaN are false, so a test written as "skip if not above 0.5" drops this
        // row, while "skip if at most 0.5" would let it through.
        QTest::newRow("NaN objectness") << row(0.5f, 0.5f, 0.2f, 0.2f, nan, 0.9f, 0, 0);
    }

    void brokenRowsAreSkipped()
    {
        QFETCH(Row, broken);
        const auto detections = velmora::decodeYoloOutputs(
            toMats({{broken, row(0.2f, 0.2f, 0.1f, 0.1f, 0.9f, 0.9f, 0, 0)}}), kNames, {"person"}, cv::Size(100, 100));
        // The broken row comes first, so decoding has to go on after skipping it. The good row
        // gives 0.2 x 100 - 10 / 2 = 15.
        QCOMPARE(describe(detections), QStringLiteral("15 15 10 10 person"));
    }

    void overlap_data()
    {
        QTest::addColumn<QRect>("a");
        QTest::addColumn<QRect>("b");
        QTest::addColumn<float>("expected");
        QTest::newRow("identical") << QRect(10, 10, 50, 50) << QRect(10, 10, 50, 50) << 1.0f;
        QTest::newRow("apart") << QRect(0, 0, 10, 10) << QRect(20, 20, 10, 10) << 0.0f;
        QTest::newRow("touching edges") << QRect(0, 0, 10, 10) << QRect(10, 0, 10, 10) << 0.0f;
        // The overlap is the shared area over the area of both together: 5 x 10 = 50 shared, 100 +
        // 100 - 50 = 150 together.
        QTest::newRow("half shifted") << QRect(0, 0, 10, 10) << QRect(5, 0, 10, 10) << 50.0f / 150.0f;
        QTest::newRow("contained quarter") << QRect(0, 0, 20, 20) << QRect(0, 0, 10, 10) << 0.25f;
        // The joint area is zero here; a plain division would be 0 / 0, which is NaN, not the
        // expected 0.
        QTest::newRow("empty against empty") << QRect(0, 0, 0, 0) << QRect(0, 0, 0, 0) << 0.0f;
        QTest::newRow("zero width inside") << QRect(0, 0, 20, 20) << QRect(5, 5, 0, 10) << 0.0f;
        // Shared 10 x 10 = 100, together 400 + 400 - 100 = 700, so the sign of a coordinate makes
        // no difference.
        QTest::newRow("negative position") << QRect(-10, -10, 20, 20) << QRect(0, 0, 20, 20) << 100.0f / 700.0f;
    }

    void overlap()
    {
        QFETCH(QRect, a);
        QFETCH(QRect, b);
        QFETCH(float, expected);
        // Built from width and height, because QRect::right() and bottom() lie one pixel short of
        // x + width and y + height.
        const cv::Rect ra(a.x(), a.y(), a.width(), a.height());
        const cv::Rect rb(b.x(), b.y(), b.width(), b.height());
        QCOMPARE(velmora::boxOverlap(ra, rb), expected);
        // Swapping the boxes must not change the result.
        QCOMPARE(velmora::boxOverlap(rb, ra), expected);
    }
};

QTEST_GUILESS_MAIN(TestYoloDecoding)
#include "tst_yolodecoding.moc"
