/*
 * Asks the X server about windows and acts on them over a connection of its own, apart from Qt's.
 * A test finds a window by process and title, then passes the returned id to the calls that check
 * its state or send it requests. The functions share one connection, opened on first use and kept
 * open; available() has to be true before the others are called, since they use it unchecked.
 */
#include "x11windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace x11 {

namespace {
// Opened once; a failed attempt leaves null and is not repeated.
Display *display()
{
    static Display *connection = XOpenDisplay(nullptr);
    return connection;
}

// Climbs from parent to parent until the next one up is the root. Gives 0 for the root itself or
// when a query fails.
Window topLevelOf(Window window)
{
    Display *d = display();
    const Window root = DefaultRootWindow(d);
    while (window != 0 && window != root) {
        Window rootReturn = 0;
        Window parent = 0;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, window, &rootReturn, &parent, &children, &count))
            return 0;
        // The list of children is not used here, but Xlib allocated it and the caller must free
        // it.
        if (children)
            XFree(children);
        if (parent == root)
            return window;
        window = parent;
    }
    return 0;
}

// -1 when the property is missing or not a single 32-bit value.
qint64 pidOf(Window window)
{
    Display *d = display();
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    qint64 pid = -1;
    const Atom netWmPid = XInternAtom(d, "_NET_WM_PID", False);
    // Xlib hands out 32-bit items as an array of long, even where long has 64 bits, hence the cast
    // below.
    if (XGetWindowProperty(d, window, netWmPid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data)
            == Success
        && data && items == 1 && format == 32)
        pid = qint64(*reinterpret_cast<unsigned long *>(data));
    if (data)
        XFree(data);
    return pid;
}

// Qt's helper windows carry the title too, but only real top-levels a class hint.
bool hasClassHint(Window window)
{
    XClassHint hint = {};
    if (!XGetClassHint(display(), window, &hint))
        return false;
    // Both strings belong to the caller after a successful call.
    XFree(hint.res_name);
    XFree(hint.res_class);
    return true;
}

// Qt writes the title as UTF-8 into _NET_WM_NAME.
QString titleOf(Window window)
{
    Display *d = display();
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    QString title;
    // The length counts 32-bit units, so up to 4096 bytes of title are read.
    if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &items, &after, &data)
            == Success
        && data && format == 8)
        title = QString::fromUtf8(reinterpret_cast<const char *>(data), int(items));
    if (data)
        XFree(data);
    return title;
}
} // namespace

bool available()
{
    return display() != nullptr;
}

quint64 findTopLevel(qint64 pid, const QString &title)
{
    Display *d = display();
    Window rootReturn = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &rootReturn, &parent, &children, &count))
        return 0;
    quint64 found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        if (pidOf(children[i]) == pid && titleOf(children[i]) == title && hasClassHint(children[i]))
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

bool isViewable(quint64 window)
{
    XWindowAttributes attributes;
    return XGetWindowAttributes(display(), Window(window), &attributes) && attributes.map_state == IsViewable;
}

bool isAbove(quint64 upper, quint64 lower)
{
    Display *d = display();
    Window rootReturn = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &rootReturn, &parent, &children, &count))
        return false;
    // -1 stands for not found, so a window that is not a direct child of the root gives false.
    // With children A, B, C, C is above A because 2 > 0.
    int upperAt = -1;
    int lowerAt = -1;
    for (unsigned int i = 0; i < count; ++i) { // bottom first
        if (children[i] == Window(upper))
            upperAt = int(i);
        if (children[i] == Window(lower))
            lowerAt = int(i);
    }
    if (children)
        XFree(children);
    return upperAt >= 0 && lowerAt >= 0 && upperAt > lowerAt;
}

quint64 focusedTopLevel()
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display(), &focus, &revert);
    // These two values mean no focus and focus following the pointer; neither is a window to climb
    // from.
    if (focus == None || focus == PointerRoot)
        return 0;
    return topLevelOf(focus);
}

void giveFocus(quint64 window)
{
    Display *d = display();
    XRaiseWindow(d, Window(window));
    // The server accepts this only for a viewable window.
    XSetInputFocus(d, Window(window), RevertToParent, CurrentTime);
    // Requests are buffered, and no reply is read here that would send them.
    XFlush(d);
}

void requestClose(quint64 window)
{
    Display *d = display();
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window, which decides
    // itself whether to close.
    XSendEvent(d, Window(window), False, NoEventMask, &event);
    XFlush(d);
}

} // namespace x11
