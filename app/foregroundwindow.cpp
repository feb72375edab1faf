/*
 * Brings a window to the front with Qt's activation and, when built with XCB and running on X11,
 * follows up with a request of its own to the X server. takeForeground() sends that at once if the
 * window is exposed; otherwise FocusWhenExposed waits for the expose and sends it then.
 * focusOnX11() chooses the kind of request by whether a window manager runs. The connection is
 * Qt's and is borrowed, not closed here.
 */
#include "app/foregroundwindow.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#ifdef VELMORA_HAVE_XCB
#include <QEvent>
#include <QPointer>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#endif

namespace velmora {

#ifdef VELMORA_HAVE_XCB
namespace {

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    // The caller must free an xcb reply. A failed request gives null, which becomes XCB_ATOM_NONE
    // here, and free() accepts null.
    const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return atom;
}

bool windowManagerRuns(xcb_connection_t *connection, xcb_window_t root)
{
    const xcb_atom_t check = internAtom(connection, "_NET_SUPPORTING_WM_CHECK");
    // A window manager that follows the EWMH standard sets this property on the root window;
    // without one the value is empty.
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, root, check, XCB_ATOM_WINDOW, 0, 1);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(connection, cookie, nullptr);
    const bool runs = reply && xcb_get_property_value_length(reply) > 0;
    std::free(reply);
    return runs;
}

void focusOnX11(xcb_connection_t *connection, QWidget *window)
{
    const auto id = xcb_window_t(window->winId());
    const xcb_setup_t *setup = xcb_get_setup(connection);
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (!screens.rem)
        return;
    const xcb_window_t root = screens.data->root;
    if (windowManagerRuns(connection, root)) {
        // Source 2 is a pager or task bar: a request the user made, not the program.
        xcb_client_message_event_t event = {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = internAtom(connection, "_NET_ACTIVE_WINDOW");
        event.data.data32[0] = 2;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
    } else {
        // With no window manager nobody would act on the message above. The server refuses the
        // focus for a window that is not viewable, hence the wait for an expose in
        // takeForeground().
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME);
    }
    // xcb queues requests; without the flush this one could stay in the buffer.
    xcb_flush(connection);
}

// Focus can only go to a window the server shows; a window just shown from the
// tray gets it at its first expose.
class FocusWhenExposed : public QObject
{
public:
    FocusWhenExposed(xcb_connection_t *connection, QWidget *window)
        : QObject(window->windowHandle())
        , m_connection(connection)
        , m_window(window)
    {
        window->windowHandle()->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *handle = qobject_cast<QWindow *>(watched);
        if (event->type() == QEvent::Expose && handle && handle->isExposed()) {
            if (m_window)
                focusOnX11(m_connection, m_window);
            // Once is enough; not a plain delete, because this object's own eventFilter() is still
            // running.
            deleteLater();
        }
        return false;
    }

private:
    xcb_connection_t *m_connection;
    QPointer<QWidget> m_window;
};

} // namespace
#endif

void takeForeground(QWidget *window)
{
    if (!window)
        return;
    window->activateWindow();
#ifdef VELMORA_HAVE_XCB
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // No X11 interface means another platform, such as Wayland; no window handle means the widget
    // has no native window yet. Qt's activation has to do then.
    if (!x11 || !x11->connection() || !window->windowHandle())
        return;
    if (window->windowHandle()->isExposed())
        focusOnX11(x11->connection(), window);
    else
        new FocusWhenExposed(x11->connection(), window);
#endif
}

} // namespace velmora
