#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

namespace velmora {

// Where a window that would like `wanted` as its size goes on a screen whose free
// area is `available`, with `frame` (title bar and borders) drawn around it: as asked
// when it fits, otherwise shrunk to fit with its shape kept; centred in the free area.
// The result is the window's inner geometry, as QWidget::setGeometry takes it.
QRect fitWindowOnScreen(const QSize &wanted, const QRect &available, const QMargins &frame);

} // namespace velmora
