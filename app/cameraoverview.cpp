/*
 * Shows each camera's newest picture as a clickable tile in a near-square grid. A picture comes in
 * through showPicture(), which finds the tile by name; the tile keeps it and asks for a repaint,
 * and paintEvent() scales it later, so several pictures arriving between two paints cost one
 * scaling. Clicks go the other way, from the tile's clicked() to cameraActivated(). m_tiles holds
 * the order, and arrangeTiles() rebuilds the grid from it when a tile is added or removed.
 */
#include "app/cameraoverview.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QPainter>

#include <cmath>

#include "core/logging.h"

namespace {
constexpr int kMargin = 6;
const QColor kGround(0x1e, 0x1e, 0x1e);
const QColor kGroundHovered(0x2c, 0x2c, 0x2c);
const QColor kWindowGround(0x10, 0x10, 0x10);
const QColor kNameColour(0xf0, 0xf0, 0xf0);
const QColor kNoPictureColour(0x9a, 0x9a, 0x9a);
} // namespace

CameraTile::CameraTile(const QString &name, QWidget *parent)
    : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("cameraTile"));
    setText(name);
    setAccessibleName(name);
    setToolTip(QStringLiteral("Show %1").arg(name));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // Painted edge to edge: nothing beneath needs drawing first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void CameraTile::setPicture(const QImage &picture)
{
    // Taken before and after, as the place depends on the picture's shape. A first picture, or a
    // change from 640x480 to 640x360, moves the edges: the whole area is then repainted, which
    // clears "No picture" or what the old picture leaves uncovered.
    const QRect before = pictureRect();
    m_picture = picture;
    const QRect after = pictureRect();
    // Same place as the last one: only the picture needs painting, not the name.
    update(before == after ? after : pictureArea());
}

int CameraTile::nameHeight() const
{
    return fontMetrics().height() + kMargin;
}

QRect CameraTile::pictureArea() const
{
    // nameHeight() already holds one kMargin; the other is the outer margin. With a font 15 high
    // the name takes 21, so a tile of 332x213 leaves 320x180, the picture size sizeHint() starts
    // from.
    return rect().adjusted(kMargin, kMargin, -kMargin, -(kMargin + nameHeight()));
}

QRect CameraTile::pictureRect() const
{
    const QRect area = pictureArea();
    if (m_picture.isNull() || area.isEmpty())
        return {};
    // The picture fills the area on one axis and is centred on the other: 640x480 in 320x180
    // becomes 240x180, with about 40 pixels of ground on each side.
    const QSize size = m_picture.size().scaled(area.size(), Qt::KeepAspectRatio);
    QRect placed(QPoint(), size);
    placed.moveCenter(area.center());
    return placed;
}

QSize CameraTile::sizeHint() const
{
    return {320 + 2 * kMargin, 180 + 2 * kMargin + nameHeight()};
}

QSize CameraTile::minimumSizeHint() const
{
    return {160 + 2 * kMargin, 90 + 2 * kMargin + nameHeight()};
}

void CameraTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // WA_OpaquePaintEvent leaves the background to this fill; without it the margins and the
    // strips beside the picture would keep old pixels.
    painter.fillRect(rect(), underMouse() || isDown() ? kGroundHovered : kGround);
    const QRect area = pictureArea();
    if (m_picture.isNull()) {
        painter.setPen(kNoPictureColour);
        painter.drawText(area, Qt::AlignCenter, QStringLiteral("No picture"));
    } else {
        // The one scaling of this paint, straight into the tile.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(pictureRect(), m_picture);
    }
    const QRect nameBand(kMargin, height() - kMargin - nameHeight(), width() - 2 * kMargin, nameHeight());
    painter.setPen(kNameColour);
    painter.drawText(nameBand, Qt::AlignCenter, fontMetrics().elidedText(name(), Qt::ElideRight, nameBand.width()));
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        // One pixel in, so that the two-pixel pen stays inside the tile and within the margin,
        // clear of the picture.
        painter.drawRect(rect().adjusted(1, 1, -1, -1));
    }
}

void CameraTile::keyPressEvent(QKeyEvent *event)
{
    // Space is the button's own; Enter activates too, as on a list of items.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void CameraTile::enterEvent(QEnterEvent *event)
{
    // paintEvent() picks the ground colour from underMouse(), so the pointer's coming and going
    // must each ask for a paint.
    update();
    QAbstractButton::enterEvent(event);
}

void CameraTile::leaveEvent(QEvent *event)
{
    update();
    QAbstractButton::leaveEvent(event);
}

CameraOverview::CameraOverview(QWidget *parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("cameraOverview"));
    setWindowTitle(QString::fromUtf8(kTitle));
    QPalette ground = palette();
    ground.setColor(QPalette::Window, kWindowGround);
    setPalette(ground);
    setAutoFillBackground(true);
    m_grid = new QGridLayout(this);
    m_grid->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    m_grid->setSpacing(kMargin);
}

void CameraOverview::addCamera(const QString &name)
{
    if (tile(name)) {
        qCWarning(lcApp) << "The overview shows this camera already:" << name;
        return;
    }
    auto *added = new CameraTile(name, this);
    connect(added, &CameraTile::clicked, this, [this, added] { emit cameraActivated(added->name()); });
    m_tiles << added;
    arrangeTiles();
}

void CameraOverview::removeCamera(const QString &name)
{
    CameraTile *gone = tile(name);
    if (!gone)
        return;
    // Out of m_tiles first, so that tile() and showPicture() no longer find it while its deletion
    // is pending, and the name can be added again at once.
    m_tiles.removeOne(gone);
    m_grid->removeWidget(gone);
    gone->hide();
    // It may be the tile whose click led here.
    gone->deleteLater();
    arrangeTiles();
}

QStringList CameraOverview::cameras() const
{
    QStringList names;
    for (const CameraTile *each : m_tiles)
        names << each->name();
    return names;
}

int CameraOverview::columnCount() const
{
    return m_tiles.isEmpty() ? 0 : int(std::ceil(std::sqrt(double(m_tiles.size()))));
}

void CameraOverview::showPicture(const QString &name, const QImage &picture)
{
    if (CameraTile *shown = tile(name))
        shown->setPicture(picture);
}

CameraTile *CameraOverview::tile(const QString &name) const
{
    // A handful of cameras: a look along the list costs less than keeping a map.
    for (CameraTile *each : m_tiles) {
        if (each->name() == name)
            return each;
    }
    return nullptr;
}

void CameraOverview::arrangeTiles()
{
    for (CameraTile *each : std::as_const(m_tiles))
        m_grid->removeWidget(each);
    const int columns = columnCount();
    // Tiles fill row by row: five give three columns, so tile 4 lands in row 1, column 1. With no
    // tiles `columns` is 0, but then the loop does not run and nothing is divided by it.
    for (int i = 0; i < m_tiles.size(); ++i) {
        m_grid->addWidget(m_tiles.at(i), i / columns, i % columns);
        m_grid->setRowStretch(i / columns, 1);
        m_grid->setColumnStretch(i % columns, 1);
    }
}
