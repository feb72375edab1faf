#pragma once

#include <QString>
#include <QtGlobal>

// What the X server says about the top-level windows of this display, for tests that
// watch another process's window. Without a window manager the top-level windows are
// the root window's children, stacked in the order the server reports them.
namespace x11 {

bool available();
// The mapped or unmapped top-level window (not one of Qt's helper windows) of process
// `pid` with this title (0: none).
quint64 findTopLevel(qint64 pid, const QString &title);
bool isViewable(quint64 window);
// True when `upper` is stacked above `lower`.
bool isAbove(quint64 upper, quint64 lower);
// The top-level window that holds the keyboard focus (0: none).
quint64 focusedTopLevel();
// Gives the window the focus at the server's current time, as a click there would.
void giveFocus(quint64 window);
// Asks the window to close, as a window manager does for its close button.
void requestClose(quint64 window);

} // namespace x11
