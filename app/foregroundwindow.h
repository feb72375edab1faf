#pragma once

class QWidget;

namespace velmora {

// Gives the keyboard focus to a top-level window the program itself decided to show,
// on behalf of the user who started the program a second time. Qt's own activation
// carries this process's last X event time, which is older than the user's last
// click elsewhere: the X server (or the window manager) then ignores it. On X11 this
// asks the window manager as a task bar would, or, with none running, sets the focus
// itself, once the window is on screen. Elsewhere Qt's activation is enough.
void takeForeground(QWidget *window);

} // namespace velmora
