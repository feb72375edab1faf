/*
 * Subtracts the frame from the free area, scales both sides by one factor and centres the result.
 */
#include "viewer360/viewerplacement.h"

#include <algorithm>

namespace velmora {

QRect fitWindowOnScreen(const QSize &wanted, const QRect &available, const QMargins &frame)
{
    const QRect room = available.marginsRemoved(frame);
    // Keeps a zero wanted side out of the divisions below.
    if (wanted.isEmpty() || room.isEmpty())
        return QRect(room.topLeft(), wanted);
    // The 1.0 prevents enlarging; 2000x1000 in a 1000x800 room gets 0.5, so 1000x500.
    const double scale =
        std::min({1.0, double(room.width()) / wanted.width(), double(room.height()) / wanted.height()});
    // Rounded down, so the shrunk window never sticks out by a pixel.
    const QSize size(std::max(1, int(wanted.width() * scale)), std::max(1, int(wanted.height() * scale)));
    // With 500 of 800 rows used, 150 stay free above.
    const QPoint topLeft(room.x() + (room.width() - size.width()) / 2, room.y() + (room.height() - size.height()) / 2);
    return QRect(topLeft, size);
}

} // namespace velmora
