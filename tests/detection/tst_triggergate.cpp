// The per-class trigger gate and the frame-by-frame object tracking, on a hand-driven clock.
#include <QtTest>

#include <cfenv>

#include "detection/objecttracking.h"
#include "detection/triggergate.h"
#include "testenv.h"

namespace {

// Request times are in milliseconds while the gate's clock returns nanoseconds. The 64-bit type
// matters: 5900 ms becomes 5,900,000,000 ns, too large for a 32-bit int.
constexpr qint64 kNsPerMs = 1000000;

// Requests separated by ";": "<ms> <class> <x> <y> <w> <h> <+|->", + when it must be allowed.
struct Request
{
    // Absolute time on the test's clock, not the time since the previous request.
    qint64 ms;
    std::string className;
    cv::Rect box;
    bool allowed;
};

// Spaces after a ";" are harmless, because simplified() trims each part and collapses inner runs
// of spaces before the split. Each request must have exactly seven fields; the assert checks that
// only in builds that keep asserts. A last field other than "+" reads as "must be suppressed".
QList<Request> parseRequests(const QString &script)
{
    QList<Request> requests;
    for (const QString &part : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QStringList f = part.simplified().split(QLatin1Char(' '));
        Q_ASSERT(f.size() == 7);
        requests << Request{f[0].toLongLong(), f[1].toStdString(),
                            cv::Rect(f[2].toInt(), f[3].toInt(), f[4].toInt(), f[5].toInt()), f[6] == "+"};
    }
    return requests;
}

// The class defaults to 0, which nameOf turns into "person". The confidence is the same for every
// detection, so no case here depends on it.
YoloDetection det(int x, int y, int w, int h, int classId = 0)
{
    return YoloDetection{cv::Rect(x, y, w, h), classId, 0.9f};
}

// An id outside the table gives an empty name. The sign is tested before the cast, since -1 cast
// to size_t would become a huge index.
std::string nameOf(int classId)
{
    static const std::vector<std::string> names{"person", "car"};
    return classId >= 0 && std::size_t(classId) < names.size() ? names[std::size_t(classId)] : std::string();
}

} // namespace

// Each test builds its own gate, so no trigger history passes from one to the next. The gate's
// arguments are the interval in ms (2000), the overlap from which a box counts as the same place
// (0.5), the path in px that counts as motion (10), the number of centres kept (5) and, where
// given, the clock.
class TestTriggerGate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void allow_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("first request allowed, even at clock zero") << "0 person 100 100 50 50 +";
        // The second box lies 300 px away and does not overlap the first, so only the interval can
        // hold it back.
        QTest::newRow("repeat within 2 s suppressed") << "0 person 100 100 50 50 +; 1999 person 400 100 50 50 -";
        // The interval must be exceeded, not just reached: 2000 ms is refused, and 2001 ms in the
        // next row passes.
        QTest::newRow("exactly 2 s still suppressed") << "0 person 100 100 50 50 +; 2000 person 400 100 50 50 -";
        QTest::newRow("2001 ms elsewhere allowed") << "0 person 100 100 50 50 +; 2001 person 400 100 50 50 +";
        // The interval runs from the last allowed trigger. At 2500 only 1000 ms have passed since
        // the refused request, but 2500 ms since the allowed one at 0.
        QTest::newRow("suppressed request does not restart the interval")
            << "0 person 100 100 50 50 +; 1500 person 400 100 50 50 -; 2500 person 400 300 50 50 +";
        QTest::newRow("same place after 2 s without motion suppressed")
            << "0 person 100 100 50 50 +; 2500 person 100 100 50 50 -";
        // Centres 125 -> 134 -> 134: 9 px of path, overlap with the last trigger 41/59.
        QTest::newRow("same place after 2 s with 9 px of path suppressed")
            << "0 person 100 100 50 50 +; 100 person 109 100 50 50 -; 2500 person 109 100 50 50 -";
        // Centres 125 -> 135 -> 135 make a path of 10 px, which is just enough. The overlap with
        // the last trigger is still 40/60, so it is the motion that lets this one through.
        QTest::newRow("same place after 2 s with 10 px of path allowed")
            << "0 person 100 100 50 50 +; 100 person 110 100 50 50 -; 2500 person 110 100 50 50 +";
        // 3-4-5 steps: two diagonal moves of 5 px each.
        QTest::newRow("diagonal path adds up to 10 px")
            << "0 person 100 100 50 50 +; 100 person 103 104 50 50 -; 2500 person 106 108 50 50 +";
        // Only the last five centres count: the 10 px step falls out of the history.
        QTest::newRow("motion older than the history does not count")
            << "0 person 100 100 50 50 +; 100 person 110 100 50 50 -; 200 person 110 100 50 50 -;"
               "300 person 110 100 50 50 -; 400 person 110 100 50 50 -; 2500 person 110 100 50 50 -";
        // Shifted by 34: overlap 66/134, about 0.493.
        QTest::newRow("overlap just under 0.5 counts as another place")
            << "0 person 0 0 100 100 +; 2500 person 34 0 100 100 +";
        // Half the area, same centre: overlap exactly 0.5 and no path.
        QTest::newRow("overlap exactly 0.5 counts as the same place")
            << "0 person 0 0 100 100 +; 2500 person 0 25 100 50 -";
        // The car passes at 10 ms although a person triggered at 0, and each class is then held
        // back by its own interval.
        QTest::newRow("classes are independent")
            << "0 person 100 100 50 50 +; 10 car 100 100 50 50 +; 20 person 300 100 50 50 -; 30 car 300 100 50 50 -";
    }

    void allow()
    {
        QFETCH(QString, script);
        qint64 nowNs = 0;
        // The clock captures nowNs by reference, so assigning nowNs moves the gate's time. It has
        // to be set before allow() is called. One gate serves the whole script, because later
        // requests are judged against the earlier ones.
        TriggerGate gate(2000, 0.5f, 10, 5, [&nowNs] { return nowNs; });
        int step = 0;
        for (const Request &request : parseRequests(script)) {
            nowNs = request.ms * kNsPerMs;
            QVERIFY2(gate.allow(request.className, request.box) == request.allowed,
                     qPrintable(QStringLiteral("request %1").arg(step)));
            ++step;
        }
    }

    // A centre is the corner plus half the size, so odd sizes land on a half: x = 2 with width 1
    // gives 2.5, which goes to the even 2, while 1.5 also goes to 2.
    void centresRoundHalfToEven_data()
    {
        QTest::addColumn<QRect>("box");
        QTest::addColumn<QPoint>("centre");
        QTest::newRow("0.5 rounds down to 0") << QRect(0, 0, 1, 1) << QPoint(0, 0);
        QTest::newRow("1.5 rounds up to 2") << QRect(1, 1, 1, 1) << QPoint(2, 2);
        QTest::newRow("2.5 rounds down to 2") << QRect(2, 2, 1, 1) << QPoint(2, 2);
        QTest::newRow("-0.5 rounds to 0") << QRect(-1, -1, 1, 1) << QPoint(0, 0);
        QTest::newRow("-1.5 rounds to -2") << QRect(-2, -2, 1, 1) << QPoint(-2, -2);
        QTest::newRow("even sizes are exact") << QRect(10, 20, 30, 40) << QPoint(25, 40);
    }

    void centresRoundHalfToEven()
    {
        QFETCH(QRect, box);
        QFETCH(QPoint, centre);
        // Another rounding mode left by someone else must not change the centres.
        std::fesetround(FE_UPWARD);
        TriggerGate gate(2000, 0.5f, 10, 5, [] { return qint64(0); });
        gate.allow("person", cv::Rect(box.x(), box.y(), box.width(), box.height()));
        // Restored before the first check, because a failing check returns from the test at once
        // and would leave the upward mode on for the tests that follow.
        std::fesetround(FE_TONEAREST);
        const ClassTriggerState *state = gate.state("person");
        QVERIFY(state);
        QCOMPARE(state->centres.size(), std::size_t(1));
        QCOMPARE(QPoint(state->centres.back().x, state->centres.back().y), centre);
    }

    // Boxes 2 px wide at x = 0, 10 ... 70 have centres 1, 11 ... 71, of which the last five are 31
    // to 71. The clock stands at zero, so only the first request is allowed: refused requests
    // still add their centre, but lastBox stays the box of the allowed one.
    void historyKeepsTheLastFiveCentres()
    {
        TriggerGate gate(2000, 0.5f, 10, 5, [] { return qint64(0); });
        for (int i = 0; i < 8; ++i)
            gate.allow("car", cv::Rect(i * 10, 0, 2, 2));
        const ClassTriggerState *state = gate.state("car");
        QCOMPARE(state->centres.size(), std::size_t(5));
        QCOMPARE(state->centres.front().x, 31);
        QCOMPARE(state->centres.back().x, 71);
        QCOMPARE(state->lastBox, cv::Rect(0, 0, 2, 2));
        // A class that has made no request has no state, and the pointer is null.
        QVERIFY(!gate.state("person"));
    }

    // Built without a clock argument, the gate uses its own. The second request is far from the
    // first, so its refusal comes from the interval and relies on the two calls running within 2 s
    // of each other.
    void defaultClockIsSteady()
    {
        TriggerGate gate(2000, 0.5f, 10, 5);
        QVERIFY(gate.allow("person", cv::Rect(0, 0, 10, 10)));
        QVERIFY(!gate.allow("person", cv::Rect(500, 500, 10, 10)));
        QVERIFY(gate.state("person")->lastTriggerNs > 0);
    }

    // The walk lasts about three gate intervals and soon leaves the place of the first trigger, so
    // the gate alone would allow another. The single id shows that an object matched from frame to
    // frame does not trigger again.
    void personWalkingInTriggersOnce()
    {
        qint64 nowNs = 0;
        TriggerGate gate(2000, 0.5f, 10, 5, [&nowNs] { return nowNs; });
        std::vector<TrackedObject> objects;
        int nextObjectId = 0;
        QList<int> allTriggers;
        // Also an expectation: the test fails if this message is never logged.
        QTest::ignoreMessage(QtDebugMsg, "✅ Trigger allowed for \"person\"");
        // 5 px a frame at 10 fps for 6 s: always overlapping the previous box well above 0.5.
        for (int frame = 0; frame < 60; ++frame) {
            // Frame 59 falls at 5900 ms. A step of 5 px on a 60 px wide box leaves an overlap of
            // 55/65, about 0.85.
            nowNs = frame * 100 * kNsPerMs;
            const auto ids =
                velmora::trackObjects(objects, nextObjectId, {det(frame * 5, 100, 60, 120)}, 10, 0.5f, gate, nameOf);
            allTriggers += ids;
        }
        QCOMPARE(allTriggers, QList<int>{0});
        QCOMPARE(nextObjectId, 1);
        QCOMPARE(objects.size(), std::size_t(1));
        QCOMPARE(objects[0].box, cv::Rect(59 * 5, 100, 60, 120));
        // A sighting sets the lifetime to 10, and the ageing in the same call takes one off.
        QCOMPARE(objects[0].ttl, 9);
    }

    // The first sighting leaves a ttl of 9. Eight empty frames bring it to 1 and the object is
    // still there to match; the ninth brings it to 0 and removes it, so the next detection gets a
    // new id.
    void reappearance_data()
    {
        QTest::addColumn<int>("gapFrames");
        QTest::addColumn<int>("objectsCreated");
        QTest::newRow("seen again after 8 empty frames: same object") << 8 << 1;
        QTest::newRow("seen again after 9 empty frames: new object") << 9 << 2;
    }

    void reappearance()
    {
        QFETCH(int, gapFrames);
        QFETCH(int, objectsCreated);
        TriggerGate gate(2000, 0.5f, 10, 5, [] { return qint64(0); });
        std::vector<TrackedObject> objects;
        int nextObjectId = 0;
        velmora::trackObjects(objects, nextObjectId, {det(10, 10, 50, 50)}, 10, 0.5f, gate, nameOf);
        for (int i = 0; i < gapFrames; ++i)
            velmora::trackObjects(objects, nextObjectId, {}, 10, 0.5f, gate, nameOf);
        const QList<int> ids =
            velmora::trackObjects(objects, nextObjectId, {det(10, 10, 50, 50)}, 10, 0.5f, gate, nameOf);
        QCOMPARE(nextObjectId, objectsCreated);
        // The re-detection within 2 s is suppressed by the gate even when it is a new object.
        QVERIFY(ids.isEmpty());
        // One object in both rows: after nine empty frames the old one is gone before the new one
        // is made.
        QCOMPARE(objects.size(), std::size_t(1));
    }

    // Each row is two frames: the first sets up the objects, the second is judged. The expected
    // triggers are object ids, not positions in the detection list.
    void matching_data()
    {
        QTest::addColumn<QList<QRect>>("first");
        QTest::addColumn<QList<int>>("firstClasses");
        QTest::addColumn<QList<QRect>>("second");
        QTest::addColumn<QList<int>>("secondClasses");
        QTest::addColumn<int>("expectedObjects");
        QTest::addColumn<QList<int>>("secondTriggers");

        const QRect box(100, 100, 100, 100);
        QTest::newRow("same class overlapping: matched")
            << QList<QRect>{box} << QList<int>{0} << QList<QRect>{box.translated(10, 0)} << QList<int>{0} << 1
            << QList<int>{};
        QTest::newRow("other class at the same place: new object that triggers")
            << QList<QRect>{box} << QList<int>{0} << QList<QRect>{box} << QList<int>{1} << 2 << QList<int>{1};
        // 100 x 100 shifted by 34: overlap 66/134, below 0.5.
        QTest::newRow("same class overlapping too little: new object, gate holds it back")
            << QList<QRect>{box} << QList<int>{0} << QList<QRect>{box.translated(34, 0)} << QList<int>{0} << 2
            << QList<int>{};
        // 30 x 100 shifted by 10: overlap 2000 / 4000, exactly the threshold, which is not enough.
        const QRect narrow(100, 100, 30, 100);
        // Tracking needs more than the threshold, whereas the gate already takes an overlap of
        // exactly 0.5 as the same place.
        QTest::newRow("overlap exactly 0.5: no match, a new object")
            << QList<QRect>{narrow} << QList<int>{0} << QList<QRect>{narrow.translated(10, 0)} << QList<int>{0} << 2
            << QList<int>{};
        // Shifted by 9: overlap 2100 / 3900.
        QTest::newRow("overlap just above 0.5: matched")
            << QList<QRect>{narrow} << QList<int>{0} << QList<QRect>{narrow.translated(9, 0)} << QList<int>{0} << 1
            << QList<int>{};
        // Both people become objects, with ids 0 and 1, but the first has just used the gate for
        // their class.
        QTest::newRow("two new people in one frame: the second waits for the gate")
            << QList<QRect>{} << QList<int>{} << QList<QRect>{box, box.translated(300, 0)} << QList<int>{0, 0} << 2
            << QList<int>{0};
        QTest::newRow("a person and a car new in one frame: both trigger")
            << QList<QRect>{} << QList<int>{} << QList<QRect>{box, box.translated(300, 0)} << QList<int>{0, 1} << 2
            << QList<int>{0, 1};
        // A matched object stays available to later detections of the same frame, so both boxes,
        // each overlapping it by 95/105, refresh object 0 and no third object appears. The unseen
        // car only ages.
        QTest::newRow("two detections can refresh the same object")
            << QList<QRect>{box, box.translated(300, 0)} << QList<int>{0, 1}
            << QList<QRect>{box.translated(5, 0), box.translated(5, 0)} << QList<int>{0, 0} << 2 << QList<int>{};
    }

    void matching()
    {
        QFETCH(QList<QRect>, first);
        QFETCH(QList<int>, firstClasses);
        QFETCH(QList<QRect>, second);
        QFETCH(QList<int>, secondClasses);
        QFETCH(int, expectedObjects);
        QFETCH(QList<int>, secondTriggers);
        // The two lists run in parallel, so there must be a class for every box.
        const auto toDetections = [](const QList<QRect> &boxes, const QList<int> &classes) {
            std::vector<YoloDetection> detections;
            for (int i = 0; i < boxes.size(); ++i)
                detections.push_back(det(boxes[i].x(), boxes[i].y(), boxes[i].width(), boxes[i].height(), classes[i]));
            return detections;
        };
        // With the clock fixed at zero each class can trigger at most once per row, across both
        // frames.
        TriggerGate gate(2000, 0.5f, 10, 5, [] { return qint64(0); });
        std::vector<TrackedObject> objects;
        int nextObjectId = 0;
        velmora::trackObjects(objects, nextObjectId, toDetections(first, firstClasses), 10, 0.5f, gate, nameOf);
        const QList<int> ids =
            velmora::trackObjects(objects, nextObjectId, toDetections(second, secondClasses), 10, 0.5f, gate, nameOf);
        QCOMPARE(int(objects.size()), expectedObjects);
        // Two frames are too few for an object to expire, so the ids handed out equal the objects
        // still held.
        QCOMPARE(nextObjectId, expectedObjects);
        QCOMPARE(ids, secondTriggers);
    }

    void ageingRunsWithoutDetections()
    {
        TriggerGate gate(2000, 0.5f, 10, 5, [] { return qint64(0); });
        // The fields are box, class, id and ttl. With no detections each ttl drops by one: 3
        // becomes 2, 2 becomes 1, and the object with 1 reaches 0 and is removed while the others
        // keep their order.
        std::vector<TrackedObject> objects{
            {cv::Rect(0, 0, 5, 5), 0, 7, 3}, {cv::Rect(9, 9, 5, 5), 1, 8, 1}, {cv::Rect(20, 0, 5, 5), 0, 9, 2}};
        int nextObjectId = 10;
        velmora::trackObjects(objects, nextObjectId, {}, 10, 0.5f, gate, nameOf);
        QCOMPARE(objects.size(), std::size_t(2));
        QCOMPARE(objects[0].id, 7);
        QCOMPARE(objects[0].ttl, 2);
        QCOMPARE(objects[1].id, 9);
        QCOMPARE(objects[1].ttl, 1);
        QCOMPARE(nextObjectId, 10);
    }

    void suppressionIsLogged()
    {
        TriggerGate gate(2000, 0.5f, 10, 5, [] { return qint64(0); });
        std::vector<TrackedObject> objects;
        int nextObjectId = 0;
        // Two new cars in one frame with the clock at zero: the first takes the trigger, the
        // second is refused despite standing elsewhere. Both messages must appear or the test
        // fails.
        QTest::ignoreMessage(QtDebugMsg, "✅ Trigger allowed for \"car\"");
        QTest::ignoreMessage(QtDebugMsg, "⛔️ Trigger suppressed for \"car\"");
        velmora::trackObjects(objects, nextObjectId, {det(0, 0, 10, 10, 1), det(200, 0, 10, 10, 1)}, 10, 0.5f, gate,
                              nameOf);
    }
};

// The gate and the tracking need no window, so a core application without a display is enough.
QTEST_GUILESS_MAIN(TestTriggerGate)
#include "tst_triggergate.moc"
