// The overview window: every camera's newest picture in a grid, a tile per camera that
// shows its own window when activated.
#include <QtTest>

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QSet>

#include <algorithm>
#include <unistd.h>

#include "app/cameraoverview.h"
#include "testenv.h"

namespace {
// The colours are plain 0xRRGGBB with the top byte left zero. pixelAt masks the alpha out of a
// grabbed pixel, so the two compare as they are; a colour written with alpha, such as 0xffff0000,
// would not match.
struct Quadrants
{
    QRgb topLeft;
    QRgb topRight;
    QRgb bottomLeft;
    QRgb bottomRight;
};

// Four solid quarters, so a check can tell a picture that is shown the right way
// round, and the camera's name in the middle for a person looking at a screenshot.
QImage quadrantPicture(const QSize &size, const Quadrants &colours, const QString &text = {})
{
    // A new QImage has undefined pixels. The four fills below cover all of it, so no separate
    // clearing is needed.
    QImage picture(size, QImage::Format_RGB32);
    QPainter painter(&picture);
    // The halves are rounded down and the right and bottom quarters take what is left: a width of
    // 5 gives 2 on the left and 3 on the right, so an odd size leaves no unpainted edge.
    const int w = size.width() / 2;
    const int h = size.height() / 2;
    painter.fillRect(0, 0, w, h, QColor(colours.topLeft));
    painter.fillRect(w, 0, size.width() - w, h, QColor(colours.topRight));
    painter.fillRect(0, h, w, size.height() - h, QColor(colours.bottomLeft));
    painter.fillRect(w, h, size.width() - w, size.height() - h, QColor(colours.bottomRight));
    if (!text.isEmpty()) {
        QFont font = painter.font();
        // A sixth of the height keeps the name in proportion to the picture: 120 pixels for a
        // height of 720, 106 for 640.
        font.setPixelSize(size.height() / 6);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(picture.rect(), Qt::AlignCenter, text);
    }
    return picture;
}

// Takes the tiles from the widget tree, not from cameras(), so that a tile left behind is counted
// too. The order is that of the child widgets and says nothing about places on screen;
// readingOrder sorts for that.
QList<CameraTile *> tilesShown(const CameraOverview &overview)
{
    QList<CameraTile *> tiles;
    for (CameraTile *each : overview.findChildren<CameraTile *>())
        if (!each->isHidden())
            tiles << each;
    return tiles;
}

// Columns and rows as a person sees them: the distinct left and top edges.
QSize gridShape(const QList<CameraTile *> &tiles)
{
    // Equal edges fall together in a set, so three tiles in a two by two grid still give 2 and 2
    // although one cell is empty. Geometry is relative to the parent, so the tiles must share one
    // parent for their edges to be comparable.
    QSet<int> lefts;
    QSet<int> tops;
    for (const CameraTile *each : tiles) {
        lefts << each->geometry().left();
        tops << each->geometry().top();
    }
    return {int(lefts.size()), int(tops.size())};
}

// The names in reading order, row by row from the top, left to right.
QStringList readingOrder(QList<CameraTile *> tiles)
{
    // The list came by value, so sorting leaves the caller's order alone. Tops are compared
    // exactly: a tile one pixel lower than its neighbours would be sorted after their whole row.
    std::sort(tiles.begin(), tiles.end(), [](const CameraTile *a, const CameraTile *b) {
        const QPoint p = a->geometry().topLeft();
        const QPoint q = b->geometry().topLeft();
        return p.y() != q.y() ? p.y() < q.y() : p.x() < q.x();
    });
    QStringList names;
    for (const CameraTile *each : tiles)
        names << each->name();
    return names;
}

// The point is mapped from the tile to the overview, so the grab must be of the whole overview
// with one image pixel per widget pixel. The mask drops the alpha byte: 0xff1e1e1e comes back as
// 0x1e1e1e.
QRgb pixelAt(const QImage &grab, const CameraOverview &overview, const CameraTile *tile, const QPoint &inTile)
{
    return grab.pixel(tile->mapTo(&overview, inTile)) & 0xffffff;
}

// Memory of this process held in RAM, or -1 when it cannot be read; callers have to check for that
// before they subtract two readings.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    // The second field of statm counts resident pages, not bytes: 5000 pages of 4096 bytes are
    // 20480000 bytes.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

// Counts paint events per watched object once it is installed as an event filter. An object gets
// an entry with its first paint, so paints.size() is the number of different widgets painted, and
// an empty hash means that nothing was painted.
class PaintCounter : public QObject
{
public:
    QHash<QObject *, int> paints;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints[watched];
        // False lets the event go on to the widget. With true the tile would not be painted at all
        // and the count would describe a window that behaves differently.
        return false;
    }
};

// The tiles' dark ground, and the same while the pointer is on the tile.
constexpr QRgb kGround = 0x1e1e1e;
// The pointer may happen to rest on a tile while the tests run, so the pixel checks accept this
// shade as well as the plain ground.
constexpr QRgb kGroundHovered = 0x2c2c2c;

// Tests take the first few of these with mid(0, n), so the order matters: index 3, "Yard", is the
// camera that picturesShown leaves without a picture. "Küche" brings a name outside ASCII into the
// checks.
const QStringList kNames{"Front door", "Garage", QString::fromUtf8("Küche"), "Yard", "Gate", "Hall", "Roof", "Shed"};
} // namespace

// Each test builds its own CameraOverview, adds cameras and waits until the window is exposed
// before it looks at geometry or pixels, since the layout is not settled earlier. A function
// ending in _data fills a table, and Qt Test runs the function of the same name once per row.
class TestCameraOverview : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void tilesInAGrid_data()
    {
        // The expected columns are the square root of the number of cameras, rounded up, and the
        // rows are as many as that needs: five cameras give 3 columns and 2 rows, eight give 3 and
        // 3.
        QTest::addColumn<int>("cameras");
        QTest::addColumn<QSize>("shape"); // columns, rows
        QTest::newRow("one camera") << 1 << QSize(1, 1);
        QTest::newRow("two side by side") << 2 << QSize(2, 1);
        QTest::newRow("three in two rows") << 3 << QSize(2, 2);
        QTest::newRow("four in a square") << 4 << QSize(2, 2);
        QTest::newRow("five in three columns") << 5 << QSize(3, 2);
        QTest::newRow("eight in three rows") << 8 << QSize(3, 3);
    }

    void tilesInAGrid()
    {
        QFETCH(int, cameras);
        QFETCH(QSize, shape);
        CameraOverview overview;
        QCOMPARE(overview.windowTitle(), QString::fromUtf8("Cameras \u2014 Velmora Video Analyzer"));
        QVERIFY(overview.isWindow());
        const QStringList names = kNames.mid(0, cameras);
        for (const QString &name : names)
            overview.addCamera(name);
        overview.resize(900, 600);
        overview.show();
        QVERIFY(QTest::qWaitForWindowExposed(&overview));
        QCOMPARE(overview.cameras(), names);
        // The count the overview reports is checked apart from gridShape, which measures where the
        // tiles really are.
        QCOMPARE(overview.columnCount(), shape.width());
        const QList<CameraTile *> tiles = tilesShown(overview);
        QCOMPARE(tiles.size(), cameras);
        QCOMPARE(gridShape(tiles), shape);
        QCOMPARE(readingOrder(tiles), names);
        for (const CameraTile *each : tiles) {
            // Every tile gets its share of the window, none is squeezed.
            QVERIFY2(each->width() >= 900 / shape.width() - 30, qPrintable(each->name()));
            // The 30 pixels leave room for margins and gaps. With eight cameras a tile must be at
            // least 270 wide and 170 high.
            QVERIFY2(each->height() >= 600 / shape.height() - 30, qPrintable(each->name()));
            QCOMPARE(each->toolTip(), QStringLiteral("Show ") + each->name());
            // The accessibility call takes a non-const object, hence the cast; the tile is only
            // asked for its name and role.
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(const_cast<CameraTile *>(each));
            QVERIFY(accessible);
            QCOMPARE(accessible->text(QAccessible::Name), each->name());
            QCOMPARE(accessible->role(), QAccessible::Button);
        }
        // A name that is there already adds nothing.
        overview.addCamera(names.first());
        QCOMPARE(overview.cameras(), names);
    }

    void removingATileKeepsTheOrder_data()
    {
        // Five cameras need three columns. Removing one leaves four, which must close up to two by
        // two, while a name that is not shown has to leave all five in their 3 by 2 grid.
        QTest::addColumn<QString>("removed");
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<QSize>("shape");
        QTest::newRow("the first of five")
            << "Front door" << QStringList{"Garage", "Küche", "Yard", "Gate"} << QSize(2, 2);
        QTest::newRow("one in the middle")
            << "Küche" << QStringList{"Front door", "Garage", "Yard", "Gate"} << QSize(2, 2);
        QTest::newRow("the last of five")
            << "Gate" << QStringList{"Front door", "Garage", "Küche", "Yard"} << QSize(2, 2);
        QTest::newRow("a name not shown")
            << "Attic" << QStringList{"Front door", "Garage", "Küche", "Yard", "Gate"} << QSize(3, 2);
    }

    void removingATileKeepsTheOrder()
    {
        QFETCH(QString, removed);
        QFETCH(QStringList, left);
        QFETCH(QSize, shape);
        CameraOverview overview;
        for (const QString &name : kNames.mid(0, 5))
            overview.addCamera(name);
        overview.resize(900, 600);
        overview.show();
        QVERIFY(QTest::qWaitForWindowExposed(&overview));
        // A QPointer turns null when its object is destroyed, which is how the test can see the
        // deletion without touching a dead tile.
        QPointer<CameraTile> gone = overview.tile(removed);
        overview.removeCamera(removed);
        QCOMPARE(overview.cameras(), left);
        QVERIFY(!overview.tile(removed));
        // The deletion may wait for the event loop, so this keeps processing events until the
        // pointer is null or the time runs out.
        QTRY_VERIFY(!gone); // deleted, not only hidden
        QTRY_COMPARE(gridShape(tilesShown(overview)), shape);
        QCOMPARE(readingOrder(tilesShown(overview)), left);
        // The rows and columns left over hold no empty space: the tiles fill the window.
        const QList<CameraTile *> tiles = tilesShown(overview);
        // All rows of the table end with two rows of tiles, so the least height here is 600 / 2 -
        // 30 = 270.
        QVERIFY(std::all_of(tiles.begin(), tiles.end(),
                            [&](CameraTile *t) { return t->height() >= 600 / shape.height() - 30; }));
        // A camera added later goes to the end.
        overview.addCamera(QStringLiteral("Attic2"));
        QCOMPARE(overview.cameras(), left + QStringList{"Attic2"});
    }

    // Each tile shows its own camera's newest picture the right way round, in the
    // picture's aspect ratio; a tile without one says so on its dark ground.
    void picturesShown_data()
    {
        // The window of 1000x700 holds two by two tiles, each wider than tall. The first size is
        // wider in shape than a tile, the second narrower, so the bars fall on different sides;
        // the third has fewer pixels than the tile.
        QTest::addColumn<QSize>("size");
        QTest::newRow("wide 1280x720") << QSize(1280, 720);
        QTest::newRow("tall 480x640") << QSize(480, 640);
        QTest::newRow("smaller than the tile 64x48") << QSize(64, 48);
    }

    void picturesShown()
    {
        QFETCH(QSize, size);
        CameraOverview overview;
        for (const QString &name : kNames.mid(0, 4))
            overview.addCamera(name);
        overview.resize(1000, 700);
        overview.show();
        QVERIFY(QTest::qWaitForWindowExposed(&overview));
        // Three sets for four cameras: the last tile stays empty. The sets differ in all four
        // quarters, so a picture that lands in another camera's tile fails the pixel checks.
        const QList<Quadrants> colours{
            {0xff0000, 0x00ff00, 0x0000ff, 0xffff00},
            {0x00ffff, 0xff00ff, 0x808080, 0xffffff},
            {0x800000, 0x008000, 0x000080, 0x808000},
        };
        // An older picture first: the newest one replaces it.
        overview.showPicture(kNames.at(0), quadrantPicture(size, colours.at(2)));
        for (int i = 0; i < 3; ++i)
            overview.showPicture(kNames.at(i), quadrantPicture(size, colours.at(i)));
        // An unknown name must change no tile; the checks below would find this picture in the
        // second, third or fourth one.
        overview.showPicture(QStringLiteral("not a camera"), quadrantPicture(size, colours.at(0)));
        QCoreApplication::processEvents();
        const QImage grab = overview.grab().toImage();
        for (int i = 0; i < 3; ++i) {
            const CameraTile *tile = overview.tile(kNames.at(i));
            const QRect shown = tile->pictureRect();
            QVERIFY(!shown.isEmpty());
            QVERIFY(tile->rect().contains(shown));
            // Compares the two aspect ratios by cross-multiplying, which avoids division, and
            // allows one pixel of rounding. For 1280x720 shown 480 wide, a height of 270 gives a
            // difference of 0, 271 gives 1280 and still passes, and 272 gives 2560 and fails.
            QVERIFY2(qAbs(shown.width() * size.height() - shown.height() * size.width())
                         <= std::max(size.width(), size.height()),
                     qPrintable(QStringLiteral("%1x%2").arg(shown.width()).arg(shown.height())));
            // A quarter and three quarters of the way are the middles of the four fields, far from
            // the seams where scaling may mix colours. For a shown size of 480x270 the samples lie
            // at x 120 and 360, y 67 and 201.
            const int dx = shown.width() / 4;
            const int dy = shown.height() / 4;
            const QPoint c = shown.topLeft();
            QCOMPARE(pixelAt(grab, overview, tile, c + QPoint(dx, dy)), colours.at(i).topLeft);
            QCOMPARE(pixelAt(grab, overview, tile, c + QPoint(3 * dx, dy)), colours.at(i).topRight);
            QCOMPARE(pixelAt(grab, overview, tile, c + QPoint(dx, 3 * dy)), colours.at(i).bottomLeft);
            QCOMPARE(pixelAt(grab, overview, tile, c + QPoint(3 * dx, 3 * dy)), colours.at(i).bottomRight);
            // Nothing of it beyond that rectangle: the bars beside it are the ground.
            const QPoint centre = shown.center();
            for (const QPoint &outside :
                 {QPoint(centre.x(), shown.top() - 3), QPoint(centre.x(), shown.bottom() + 3),
                  QPoint(shown.left() - 3, centre.y()), QPoint(shown.right() + 3, centre.y())}) {
                const QRgb bar = pixelAt(grab, overview, tile, outside);
                QVERIFY2(bar == kGround || bar == kGroundHovered, qPrintable(QString::number(bar, 16)));
            }
        }
        const CameraTile *empty = overview.tile(kNames.at(3));
        QVERIFY(empty->pictureRect().isEmpty());
        QVERIFY(empty->picture().isNull());
        // The dark ground, a little lighter while the pointer is on it.
        const QRgb ground = pixelAt(grab, overview, empty, QPoint(10, 10));
        QVERIFY2(ground == 0x1e1e1e || (ground == 0x2c2c2c && empty->underMouse()),
                 qPrintable(QString::number(ground, 16)));
        // "No picture" is written in the middle: some pixels there are not the ground.
        const QImage middle =
            grab.copy(QRect(empty->mapTo(&overview, empty->rect().center() - QPoint(40, 20)), QSize(80, 30)));
        // The area is 80x30, starting 40 left of and 20 above the centre. Of its 2400 pixels more
        // than 20 must differ from the ground, which was sampled from the same grab, so the hover
        // shade makes no difference here.
        int written = 0;
        for (int y = 0; y < middle.height(); ++y)
            for (int x = 0; x < middle.width(); ++x)
                written += (middle.pixel(x, y) & 0xffffff) != ground;
        QVERIFY2(written > 20, qPrintable(QString::number(written)));

        // A null picture: the tile says "No picture" again, its ground where the picture was.
        const CameraTile *first = overview.tile(kNames.at(0));
        // The place has to be noted before the picture is cleared, because pictureRect() is empty
        // afterwards.
        const QPoint wasShown = first->pictureRect().topLeft() + QPoint(4, 4);
        overview.showPicture(kNames.at(0), QImage());
        QVERIFY(first->picture().isNull());
        QVERIFY(first->pictureRect().isEmpty());
        const QRgb cleared = pixelAt(overview.grab().toImage(), overview, first, wasShown);
        QVERIFY2(cleared == kGround || cleared == kGroundHovered, qPrintable(QString::number(cleared, 16)));
    }

    // A picture repaints its own tile, later, and no other.
    void aPictureRepaintsOnlyItsTile()
    {
        CameraOverview overview;
        for (const QString &name : kNames.mid(0, 4))
            overview.addCamera(name);
        overview.resize(900, 600);
        overview.show();
        QVERIFY(QTest::qWaitForWindowExposed(&overview));
        for (const QString &name : kNames.mid(0, 4))
            overview.showPicture(name, quadrantPicture({640, 360}, {0x102030, 0x102030, 0x102030, 0x102030}));
        // Lets the paints caused by showing the window and by the first pictures finish; they
        // would otherwise be counted below.
        QTest::qWait(50);
        PaintCounter counter;
        for (CameraTile *each : tilesShown(overview))
            each->installEventFilter(&counter);
        const QImage next = quadrantPicture({640, 360}, {0xff0000, 0x00ff00, 0x0000ff, 0xffff00});
        overview.showPicture(kNames.at(2), next);
        // The second call comes before the event loop runs again, so both requests must merge into
        // a single paint.
        overview.showPicture(kNames.at(2), next);
        QCOMPARE(counter.paints.size(), 0); // nothing painted inside the call
        QTRY_COMPARE(counter.paints.value(overview.tile(kNames.at(2))), 1);
        // Time for a surplus paint, of this tile or another, to turn up before the final count.
        QTest::qWait(50);
        QCOMPARE(counter.paints.size(), 1);
        QCOMPARE(counter.paints.value(overview.tile(kNames.at(2))), 1);
    }

    void activatingATile_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("activates");
        QTest::newRow("left click") << "left" << true;
        QTest::newRow("right click") << "right" << false;
        QTest::newRow("middle click") << "middle" << false;
        QTest::newRow("space") << "space" << true;
        QTest::newRow("return") << "return" << true;
        QTest::newRow("keypad enter") << "enter" << true;
        QTest::newRow("a letter") << "letter" << false;
    }

    void activatingATile()
    {
        QFETCH(QString, how);
        QFETCH(bool, activates);
        CameraOverview overview;
        for (const QString &name : kNames.mid(0, 4))
            overview.addCamera(name);
        overview.resize(900, 600);
        overview.show();
        QVERIFY(QTest::qWaitForWindowExposed(&overview));
        // Keyboard focus belongs to the active window, so without activation focusWidget() below
        // would not become the tile.
        overview.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&overview));
        QSignalSpy activated(&overview, &CameraOverview::cameraActivated);
        CameraTile *target = overview.tile(kNames.at(2));
        const QMap<QString, Qt::MouseButton> buttons{
            {"left", Qt::LeftButton}, {"right", Qt::RightButton}, {"middle", Qt::MiddleButton}};
        const QMap<QString, Qt::Key> keys{
            {"space", Qt::Key_Space}, {"return", Qt::Key_Return}, {"enter", Qt::Key_Enter}, {"letter", Qt::Key_A}};
        // The word in the row picks the input: mouse if it is in the first map, otherwise
        // keyboard. A new row needs its word in one of the two maps.
        if (buttons.contains(how)) {
            QTest::mouseClick(target, buttons.value(how), Qt::NoModifier, target->rect().center());
        } else {
            target->setFocus(Qt::TabFocusReason);
            QTRY_COMPARE(QApplication::focusWidget(), target);
            // A keypad Enter arrives with the keypad modifier set, unlike Return, so the row sends
            // it that way too.
            QTest::keyClick(QApplication::focusWidget(), keys.value(how),
                            how == QLatin1String("enter") ? Qt::KeypadModifier : Qt::NoModifier);
        }
        if (!activates) {
            // A signal that should not come might come late, so the count is taken after a short
            // wait.
            QTest::qWait(50);
            QCOMPARE(activated.size(), 0);
            return;
        }
        QCOMPARE(activated.size(), 1);
        QCOMPARE(activated.first().first().toString(), kNames.at(2));
    }

    // The overview keeps only the newest picture of each camera: a picture handed in
    // before is let go, and memory does not grow with the pictures shown.
    void onlyTheNewestPictureIsKept()
    {
        CameraOverview overview;
        for (const QString &name : kNames)
            overview.addCamera(name);
        overview.resize(1200, 800);
        overview.show();
        QVERIFY(QTest::qWaitForWindowExposed(&overview));
        // One picture per camera from the round before; all are null in the first round, which the
        // check below allows for.
        QList<QImage> before(kNames.size());
        qint64 startBytes = 0;
        for (int round = 0; round < 100; ++round) {
            for (int i = 0; i < kNames.size(); ++i) {
                // A new buffer of 1280 * 720 * 4 = 3686400 bytes each time. Reusing one image
                // would leave nothing to be let go.
                QImage picture(1280, 720, QImage::Format_RGB32);
                picture.fill(QColor::fromHsv((round * 7 + i * 40) % 360, 200, 200));
                overview.showPicture(kNames.at(i), picture);
                // Ours and the tile's: shared, not copied.
                QCOMPARE(overview.tile(kNames.at(i))->picture().cacheKey(), picture.cacheKey());
                // The one handed in before is ours alone again.
                QVERIFY2(before[i].isNull() || before[i].isDetached(), qPrintable(QString::number(round)));
                // Once the local picture goes out of scope, this copy and the tile's share the
                // data. The next showPicture for the camera must drop the tile's share within the
                // call, because isDetached() is asked right after it.
                before[i] = picture;
            }
            QCoreApplication::processEvents();
            // The first ten rounds let caches and buffers reach their usual size, so the baseline
            // holds none of that growth. The 64 MiB allowed afterwards are about 18 pictures,
            // while the 90 rounds left hand in 720.
            if (round == 9)
                startBytes = residentBytes();
        }
        // 800 pictures kept would be 2.9 GB; the newest eight are 29 MB.
        const qint64 grownBytes = residentBytes() - startBytes;
        QVERIFY2(startBytes > 0 && grownBytes < 64LL * 1024 * 1024, qPrintable(QString::number(grownBytes)));
    }

    // Four cameras, the second with the focus, for a person to look at.
    void screenshot()
    {
        CameraOverview overview;
        for (const QString &name : kNames.mid(0, 4))
            overview.addCamera(name);
        overview.resize(1000, 640);
        overview.show();
        QVERIFY(QTest::qWaitForWindowExposed(&overview));
        const QList<Quadrants> colours{
            {0xc0392b, 0xe67e22, 0x8e44ad, 0x2c3e50},
            {0x27ae60, 0x16a085, 0x2980b9, 0x34495e},
            {0xd35400, 0xf1c40f, 0x7f8c8d, 0x2c3e50},
            {0x2980b9, 0x8e44ad, 0x27ae60, 0xc0392b},
        };
        // The third picture is tall and the rest are wide, so the screenshot shows bars at the
        // sides as well as above and below.
        for (int i = 0; i < 4; ++i)
            overview.showPicture(kNames.at(i), quadrantPicture(i == 2 ? QSize(480, 640) : QSize(1280, 720),
                                                               colours.at(i), kNames.at(i)));
        overview.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&overview));
        // Focus is given as if by the Tab key, so that the tile can show it the way a keyboard
        // user sees it.
        overview.tile(kNames.at(1))->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(overview.tile(kNames.at(1))->hasFocus());
        QCoreApplication::processEvents();
        const QString path = velmora::test::makeScratchDir(QStringLiteral("screenshots")) + "/overview.png";
        QVERIFY(overview.grab().save(path));
        qInfo("screenshot: %s", qPrintable(path));
    }
};

// The test class has Q_OBJECT and is defined in a .cpp, so the generated moc code is included
// after it.
QTEST_MAIN(TestCameraOverview)
#include "tst_cameraoverview.moc"
