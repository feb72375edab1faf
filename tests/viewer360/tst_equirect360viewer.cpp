/*
 * Drives a 360 degree viewer widget with synthetic mouse, wheel and key events and checks the
 * outcome in two ways. State tests build a viewer that is not shown, send it events and read yaw,
 * pitch and field of view back. Picture tests need an exposed window, usually from shownViewer;
 * they hand over a painted frame, may turn the view, then call grabFramebuffer and compare sampled
 * pixels with the painted colours. A slot ending in _data supplies rows to the slot of the same
 * name without the suffix, and each row gets a fresh viewer, so no view state carries over.
 */
#include <QtTest>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QWheelEvent>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "testenv.h"
#include "viewer360/equirect360viewer.h"

namespace {
// Pattern colours, as BGR for the frame and as RGB for the rendered view.
struct Colour
{
    int r, g, b;
    // The frames are CV_8UC3 in OpenCV's usual blue-first order, while near() compares red, green
    // and blue of a QRgb. Keeping one colour in both orders is what exposes a viewer that swaps
    // the channels.
    cv::Scalar bgr() const { return cv::Scalar(b, g, r); }
};
// The index is the quadrant number that the rows name as "q0" to "q3", so reordering the entries
// changes what the rows expect.
const Colour kQuadrant[4] = {{230, 40, 40}, {40, 200, 40}, {40, 40, 230}, {230, 210, 30}};
const Colour kTopPole{250, 250, 250};
const Colour kBottomPole{20, 20, 20};

// An equirectangular frame: four vertical quadrants of u, and caps of their own colour
// around both poles (the first and last tenth of the rows).
cv::Mat equirectPattern(int width, int height)
{
    // The matrix starts uninitialised; the four quadrant rectangles below have to cover every
    // column.
    cv::Mat frame(height, width, CV_8UC3);
    for (int q = 0; q < 4; ++q) {
        // One quadrant's x1 is the next one's x0, so integer division leaves no gap: width 1024
        // gives 0, 256, 512, 768 and 1024.
        const int x0 = q * width / 4;
        const int x1 = (q + 1) * width / 4;
        frame(cv::Rect(x0, 0, x1 - x0, height)).setTo(kQuadrant[q].bgr());
    }
    // Painted after the quadrants, since the caps overwrite their first and last rows. With 512
    // rows a cap is 51 rows high, which is about 18 degrees of latitude around the pole.
    const int cap = height / 10;
    frame(cv::Rect(0, 0, width, cap)).setTo(kTopPole.bgr());
    frame(cv::Rect(0, height - cap, width, cap)).setTo(kBottomPole.bgr());
    return frame;
}

QString describe(QRgb pixel)
{
    return QStringLiteral("(%1, %2, %3)").arg(qRed(pixel)).arg(qGreen(pixel)).arg(qBlue(pixel));
}

// Each channel may differ by the tolerance, limit included, which absorbs filtering and rounding.
// Any two pattern colours lie at least 170 apart in some channel, so a pixel cannot match two of
// them at 12.
bool near(QRgb pixel, const Colour &c, int tolerance = 12)
{
    return qAbs(qRed(pixel) - c.r) <= tolerance && qAbs(qGreen(pixel) - c.g) <= tolerance
           && qAbs(qBlue(pixel) - c.b) <= tolerance;
}

// Takes the position as a fraction of the picture, so the same numbers work at any device pixel
// ratio; fy 0 is the top row. A fraction of 1.0 is pulled back to the last pixel. The image must
// not be empty, as the upper bound would then be -1.
QRgb sample(const QImage &image, double fx, double fy)
{
    const int x = qBound(0, int(fx * image.width()), image.width() - 1);
    const int y = qBound(0, int(fy * image.height()), image.height() - 1);
    return image.pixel(x, y);
}

// A drag with the left button held, sent as the window system would.
void dragBy(QWidget *widget, int dx, int dy)
{
    // The drag starts in the middle and may end outside the widget: 810 px across an 800 px window
    // is fine, because sendEvent hands the event straight to the widget whatever its position.
    const QPointF start(widget->width() / 2.0, widget->height() / 2.0);
    const QPointF end = start + QPointF(dx, dy);
    QMouseEvent press(QEvent::MouseButtonPress, start, widget->mapToGlobal(start), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    // A move is caused by no button, so the held one appears just in the buttons argument. Press
    // and release name the left button as their cause, and at the release it is no longer among
    // those held.
    QMouseEvent move(QEvent::MouseMove, end, widget->mapToGlobal(end), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, end, widget->mapToGlobal(end), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

void turnWheel(QWidget *widget, int angleDeltaY)
{
    const QPointF centre(widget->width() / 2.0, widget->height() / 2.0);
    // The angle delta counts eighths of a degree, and 120 is one notch of an ordinary mouse wheel.
    // The pixel delta stays null, so the angle is the sole source of movement.
    QWheelEvent event(centre, widget->mapToGlobal(centre), QPoint(), QPoint(0, angleDeltaY), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

// Returns null when the window is not exposed in time. QVERIFY contains a plain return and cannot
// be used in a function with a result, so callers have to check the pointer themselves before
// using it.
std::unique_ptr<Equirect360Viewer> shownViewer()
{
    auto viewer = std::make_unique<Equirect360Viewer>();
    // The 4:3 shape matters: the angles that the sampled fractions stand for are worked out from
    // it.
    viewer->resize(800, 600);
    viewer->show();
    if (!QTest::qWaitForWindowExposed(viewer.get()))
        return nullptr;
    return viewer;
}
} // namespace

class TestEquirect360Viewer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void startsLookingAheadWithStrongFocus()
    {
        Equirect360Viewer viewer;
        // Strong focus lets both Tab and a click give the widget the keyboard.
        QCOMPARE(viewer.focusPolicy(), Qt::StrongFocus);
        QCOMPARE(viewer.viewYaw(), 0.0f);
        QCOMPARE(viewer.viewPitch(), 0.0f);
        QCOMPARE(viewer.viewFov(), 90.0f);
        // Without mouse tracking Qt delivers moves just while a button is held.
        QVERIFY(!viewer.hasMouseTracking());
    }

    void viewDirection_data()
    {
        QTest::addColumn<int>("dragX");
        QTest::addColumn<int>("dragY");
        QTest::addColumn<double>("fx");
        QTest::addColumn<double>("fy");
        QTest::addColumn<QString>("expected");

        // At yaw 0 the view looks along -Z, where u = 0.75 (the border of quadrants 2
        // and 3); a drag of 2 px turns the view by 1 degree.
        QTest::newRow("ahead, left of centre is quadrant 2") << 0 << 0 << 0.3 << 0.5 << "q2";
        QTest::newRow("ahead, right of centre is quadrant 3") << 0 << 0 << 0.7 << 0.5 << "q3";
        // The centre sees u = 0.75 - yaw / 360. A 90 px drag makes yaw 45 and u 0.625, the middle
        // of quadrant 2; the next rows land on 0.375, 0.125 and 0.875, also mid-quadrant.
        QTest::newRow("yaw 45 shows quadrant 2") << 90 << 0 << 0.5 << 0.5 << "q2";
        QTest::newRow("yaw 135 shows quadrant 1") << 270 << 0 << 0.5 << 0.5 << "q1";
        QTest::newRow("yaw 225 shows quadrant 0") << 450 << 0 << 0.5 << 0.5 << "q0";
        QTest::newRow("yaw -45 shows quadrant 3") << -90 << 0 << 0.5 << 0.5 << "q3";
        // Here u is 0.75 - 1.125 = -0.375, which has to wrap to 0.625.
        QTest::newRow("yaw 405 is not wrapped, same view as 45") << 810 << 0 << 0.5 << 0.5 << "q2";
        QTest::newRow("pitch 89 looks at the top pole, the first rows") << 0 << 178 << 0.5 << 0.5 << "top";
        QTest::newRow("pitch -89 looks at the bottom pole, the last rows") << 0 << -178 << 0.5 << 0.5 << "bottom";
        // Pitch is 50 and fy 0.05 looks atan(0.9) = 42 degrees above the centre, so the ray passes
        // the pole by 2 degrees and lands in the cap, which begins at latitude 72. Upside down,
        // the same point would look at latitude 8 and show a quadrant.
        QTest::newRow("upright: the upper edge looks further up than the lower") << 0 << 100 << 0.5 << 0.05 << "top";
    }

    void viewDirection()
    {
        QFETCH(int, dragX);
        QFETCH(int, dragY);
        QFETCH(double, fx);
        QFETCH(double, fy);
        QFETCH(QString, expected);

        auto viewer = shownViewer();
        QVERIFY(viewer);
        viewer->setFrame(equirectPattern(1024, 512));
        // The rows with a drag of 0, 0 still send press, move and release, so they also check that
        // a click leaves the view where it was.
        dragBy(viewer.get(), dragX, dragY);

        // grabFramebuffer renders before it reads, so no paint event has to be awaited after the
        // drag.
        const QImage view = viewer->grabFramebuffer();
        QVERIFY(!view.isNull());
        const QRgb pixel = sample(view, fx, fy);
        // "q2" becomes index 2 by dropping its first letter. Text without a number turns into 0,
        // so a misspelt name would be compared with quadrant 0.
        const Colour colour = expected == "top"      ? kTopPole
                              : expected == "bottom" ? kBottomPole
                                                     : kQuadrant[expected.mid(1).toInt()];
        QVERIFY2(near(pixel, colour), qPrintable(QStringLiteral("got %1 at yaw %2 pitch %3")
                                                     .arg(describe(pixel))
                                                     .arg(viewer->viewYaw())
                                                     .arg(viewer->viewPitch())));
    }

    void oddFrameWidthsUploadWithoutSkew_data()
    {
        // OpenGL by default expects rows to start on four-byte borders. Three bytes a pixel make
        // rows of 1920, 1923, 1926 and 1929 bytes, so the widths cover each possible remainder;
        // misread padding would shift each row by a further 1, 2 or 3 bytes.
        QTest::addColumn<int>("width");
        QTest::newRow("width 640, rows a multiple of four bytes") << 640;
        QTest::newRow("width 641") << 641;
        QTest::newRow("width 642") << 642;
        QTest::newRow("width 643") << 643;
    }

    void oddFrameWidthsUploadWithoutSkew()
    {
        QFETCH(int, width);
        // Vertical stripes: a skewed upload shears them and mixes the channels row by row.
        const int height = width / 2;
        cv::Mat frame(height, width, CV_8UC3, kQuadrant[0].bgr());
        const int border = width * 3 / 4; // u = 0.75 is straight ahead
        // The palette entries serve as plain colours here, not as positions: entry 1 fills u below
        // 0.5, entry 0 remains between 0.5 and 0.75, and entry 2 fills the rest.
        frame(cv::Rect(border, 0, width - border, height)).setTo(kQuadrant[2].bgr());
        frame(cv::Rect(0, 0, width / 2, height)).setTo(kQuadrant[1].bgr());

        auto viewer = shownViewer();
        QVERIFY(viewer);
        viewer->setFrame(frame);
        const QImage view = viewer->grabFramebuffer();
        // At pitch 0 a meridian is a straight vertical line in the view, so fx 0.3 meets the same
        // stripe at each height. A shear would show as a wrong colour at some of them.
        for (double fy : {0.1, 0.3, 0.5, 0.7, 0.9}) {
            QVERIFY2(near(sample(view, 0.3, fy), kQuadrant[0]),
                     qPrintable(QStringLiteral("left at %1: %2").arg(fy).arg(describe(sample(view, 0.3, fy)))));
            QVERIFY2(near(sample(view, 0.7, fy), kQuadrant[2]),
                     qPrintable(QStringLiteral("right at %1: %2").arg(fy).arg(describe(sample(view, 0.7, fy)))));
        }
    }

    void frameBeforeTheContextIsShownOnceItExists()
    {
        Equirect360Viewer viewer;
        // The order is the point of this test: the frame arrives before show(), so the viewer has
        // to keep it until it can be uploaded.
        viewer.setFrame(equirectPattern(800, 400));
        viewer.resize(800, 600);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        const QImage view = viewer.grabFramebuffer();
        QVERIFY2(near(sample(view, 0.3, 0.5), kQuadrant[2]), qPrintable(describe(sample(view, 0.3, 0.5))));
    }

    void emptyFrameKeepsThePicture()
    {
        auto viewer = shownViewer();
        QVERIFY(viewer);
        viewer->setFrame(equirectPattern(800, 400));
        // Draws the good frame once, so the unusable ones arrive when a picture is already up.
        viewer->grabFramebuffer();
        viewer->setFrame(cv::Mat());
        // Not empty, but three float channels instead of three bytes; taken as a picture it would
        // replace the pattern.
        viewer->setFrame(cv::Mat(10, 10, CV_32FC3, cv::Scalar::all(0.5)));
        const QImage view = viewer->grabFramebuffer();
        QVERIFY2(near(sample(view, 0.7, 0.5), kQuadrant[3]), qPrintable(describe(sample(view, 0.7, 0.5))));
    }

    // One press moves yaw, pitch or field of view by 2 degrees from the start values 0, 0 and 90,
    // and the other two must stay put.
    void keys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<float>("yaw");
        QTest::addColumn<float>("pitch");
        QTest::addColumn<float>("fov");

        QTest::newRow("A turns left") << int(Qt::Key_A) << -2.0f << 0.0f << 90.0f;
        QTest::newRow("left arrow turns left") << int(Qt::Key_Left) << -2.0f << 0.0f << 90.0f;
        QTest::newRow("D turns right") << int(Qt::Key_D) << 2.0f << 0.0f << 90.0f;
        QTest::newRow("right arrow turns right") << int(Qt::Key_Right) << 2.0f << 0.0f << 90.0f;
        QTest::newRow("W lowers pitch") << int(Qt::Key_W) << 0.0f << -2.0f << 90.0f;
        QTest::newRow("up arrow lowers pitch") << int(Qt::Key_Up) << 0.0f << -2.0f << 90.0f;
        QTest::newRow("S raises pitch") << int(Qt::Key_S) << 0.0f << 2.0f << 90.0f;
        QTest::newRow("down arrow raises pitch") << int(Qt::Key_Down) << 0.0f << 2.0f << 90.0f;
        QTest::newRow("plus zooms in") << int(Qt::Key_Plus) << 0.0f << 0.0f << 88.0f;
        QTest::newRow("equals zooms in") << int(Qt::Key_Equal) << 0.0f << 0.0f << 88.0f;
        QTest::newRow("minus zooms out") << int(Qt::Key_Minus) << 0.0f << 0.0f << 92.0f;
        QTest::newRow("an unlisted key changes nothing") << int(Qt::Key_X) << 0.0f << 0.0f << 90.0f;
    }

    void keys()
    {
        QFETCH(int, key);
        QFETCH(float, yaw);
        QFETCH(float, pitch);
        QFETCH(float, fov);

        Equirect360Viewer viewer;
        // keyClick sends a press and a release, so the single step expected here also shows that
        // the release does not count. QCOMPARE allows floats a tiny relative error, but an
        // expected 0 has to be met exactly.
        QTest::keyClick(&viewer, Qt::Key(key));
        QCOMPARE(viewer.viewYaw(), yaw);
        QCOMPARE(viewer.viewPitch(), pitch);
        QCOMPARE(viewer.viewFov(), fov);
    }

    void letterKeysIgnoreCase()
    {
        Equirect360Viewer viewer;
        // Qt reports Key_D with or without Shift; the two presses add up to 4 degrees if the
        // modifier is ignored.
        QTest::keyClick(&viewer, Qt::Key_D, Qt::ShiftModifier);
        QTest::keyClick(&viewer, Qt::Key_D);
        QCOMPARE(viewer.viewYaw(), 4.0f);
    }

    void zoomKeysStopAtTheirLimits_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<float>("fov");
        QTest::newRow("plus 40 times stops at 30") << int(Qt::Key_Plus) << 30.0f;
        QTest::newRow("minus 40 times stops at 120") << int(Qt::Key_Minus) << 120.0f;
    }

    void zoomKeysStopAtTheirLimits()
    {
        QFETCH(int, key);
        QFETCH(float, fov);
        Equirect360Viewer viewer;
        // From 90, plus reaches 30 after 30 presses and minus reaches 120 after 15; the remaining
        // presses push against the limit.
        for (int i = 0; i < 40; ++i)
            QTest::keyClick(&viewer, Qt::Key(key));
        QCOMPARE(viewer.viewFov(), fov);
    }

    void pitchKeysStopAtTheirLimits()
    {
        Equirect360Viewer viewer;
        // Steps of 2 reach 88, and the next one is cut to 89 instead of 90. The way back to -89
        // takes 89 presses of W, and the other 31 must change nothing.
        for (int i = 0; i < 60; ++i)
            QTest::keyClick(&viewer, Qt::Key_S);
        QCOMPARE(viewer.viewPitch(), 89.0f);
        for (int i = 0; i < 120; ++i)
            QTest::keyClick(&viewer, Qt::Key_W);
        QCOMPARE(viewer.viewPitch(), -89.0f);
    }

    void drag_data()
    {
        QTest::addColumn<int>("dx");
        QTest::addColumn<int>("dy");
        QTest::addColumn<float>("yaw");
        QTest::addColumn<float>("pitch");
        // 400 px would be 200 degrees at half a degree per pixel, hence the stop; 2000 px sideways
        // keeps its full 1000.
        QTest::newRow("400 px down stops at 89") << 0 << 400 << 0.0f << 89.0f;
        QTest::newRow("400 px up stops at -89") << 0 << -400 << 0.0f << -89.0f;
        QTest::newRow("half a degree per pixel") << 90 << 30 << 45.0f << 15.0f;
        QTest::newRow("yaw is not limited") << 2000 << 0 << 1000.0f << 0.0f;
    }

    void drag()
    {
        QFETCH(int, dx);
        QFETCH(int, dy);
        QFETCH(float, yaw);
        QFETCH(float, pitch);
        Equirect360Viewer viewer;
        viewer.resize(800, 600);
        dragBy(&viewer, dx, dy);
        QCOMPARE(viewer.viewYaw(), yaw);
        QCOMPARE(viewer.viewPitch(), pitch);
        QCOMPARE(viewer.viewFov(), 90.0f);
    }

    void moveWithoutButtonDoesNothing()
    {
        Equirect360Viewer viewer;
        // Far from the origin on purpose: measured from a start point of 0, 0, this move would
        // turn yaw by 150 degrees.
        const QPointF at(300, 300);
        QMouseEvent move(QEvent::MouseMove, at, viewer.mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&viewer, &move);
        QCOMPARE(viewer.viewYaw(), 0.0f);
        QCOMPARE(viewer.viewPitch(), 0.0f);
    }

    void wheel_data()
    {
        QTest::addColumn<QList<int>>("deltas");
        QTest::addColumn<float>("fov");
        QTest::newRow("one notch away narrows by 1 degree") << QList<int>{120} << 89.0f;
        QTest::newRow("one notch towards widens by 1 degree") << QList<int>{-120} << 91.0f;
        QTest::newRow("a fine half notch moves half a degree") << QList<int>{60} << 89.5f;
        // A single event of 100 notches asks for 90 - 100 = -10 degrees, so the limit has to hold
        // within one large step too.
        QTest::newRow("far in stops at 30") << QList<int>{120 * 100} << 30.0f;
        QTest::newRow("far out stops at 120") << QList<int>{-120 * 100} << 120.0f;
    }

    void wheel()
    {
        QFETCH(QList<int>, deltas);
        QFETCH(float, fov);
        Equirect360Viewer viewer;
        viewer.resize(800, 600);
        for (int delta : deltas)
            turnWheel(&viewer, delta);
        QCOMPARE(viewer.viewFov(), fov);
    }

    void zoomChangesWhatIsShown()
    {
        auto viewer = shownViewer();
        QVERIFY(viewer);
        viewer->setFrame(equirectPattern(1024, 512));
        dragBy(viewer.get(), 90, 0); // yaw 45: quadrant 2 ahead, quadrant 3 from 45 degrees right
        // At fov 90 the right edge looks 50 degrees to the right (aspect 4:3), into quadrant 3;
        // at fov 30 it looks only 19 degrees aside and stays in quadrant 2.
        QVERIFY(near(sample(viewer->grabFramebuffer(), 0.98, 0.5), kQuadrant[3]));
        // Sixty notches of 1 degree are exactly the way from 90 to 30.
        for (int i = 0; i < 60; ++i)
            turnWheel(viewer.get(), 120);
        QCOMPARE(viewer->viewFov(), 30.0f);
        // The centre is at u = 0.625. The earlier sample added 52 degrees and reached 0.77, past
        // the border at 0.75; now 19 degrees give 0.68.
        const QRgb pixel = sample(viewer->grabFramebuffer(), 0.98, 0.5);
        QVERIFY2(near(pixel, kQuadrant[2]), qPrintable(describe(pixel)));
    }

    void captureRequests_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("key C") << "c";
        QTest::newRow("key C with shift") << "C";
        QTest::newRow("double click") << "double";
    }

    void captureRequests()
    {
        QFETCH(QString, how);
        Equirect360Viewer viewer;
        viewer.resize(400, 300);
        // The spy counts from its construction, so it has to exist before the event is sent.
        QSignalSpy spy(&viewer, &Equirect360Viewer::captureRequested);
        if (how == "double")
            QTest::mouseDClick(&viewer, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
        else
            QTest::keyClick(&viewer, Qt::Key_C, how == "C" ? Qt::ShiftModifier : Qt::NoModifier);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(viewer.viewYaw(), 0.0f);
        QCOMPARE(viewer.viewFov(), 90.0f);
    }
};

// The class is declared in a .cpp, so its moc output is included below; without that the
// meta-object would be undefined at link time.
QTEST_MAIN(TestEquirect360Viewer)
#include "tst_equirect360viewer.moc"
