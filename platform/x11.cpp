// The graphics layer's X11 plumbing: the display connection opened at first
// need, the error handlers that keep the process alive, and the error trap.
#include <X11/Xlib.h>

#include "layer.h"

namespace pf_layer {

Display *g_display;

namespace {

int g_last_x_error;
XErrorHandler g_previous_x_error_handler;
XIOErrorHandler g_previous_x_io_error_handler;
bool g_error_handler_installed;
// Set when Xlib finds the connection broken (the server went away); the
// next call of the layer lets the connection go.
bool g_display_lost;

// Xlib's default handler ends the process. Errors on our own connection (a
// window that went away under a context, a bad id from the host) are recorded
// instead; every other connection's go to whoever handled them before.
int on_x_error(Display *display, XErrorEvent *event)
{
    if (display == g_display) {
        g_last_x_error = event->error_code;
        return 0;
    }
    return g_previous_x_error_handler ? g_previous_x_error_handler(display, event) : 0;
}

#ifdef IMAGERENDERER_HAVE_XSETIOERROREXITHANDLER
// Xlib's handlers of a broken connection end the process: the I/O handler,
// and after it the connection's exit handler. The host may live on without
// its window contexts, so for the layer's own connection both return, and
// Xlib sends nothing more on it; every other connection is handled as before.
int on_x_io_error(Display *display)
{
    if (display == g_display) {
        g_display_lost = true;
        return 0;
    }
    return g_previous_x_io_error_handler ? g_previous_x_io_error_handler(display) : 0;
}

void on_x_connection_lost(Display *display, void *)
{
    if (display == g_display)
        g_display_lost = true;
}
#endif

}  // namespace

// The window contexts on the layer's connection turn dead and the connection
// is let go, unclosed: closing it would write to it, which after a fork would
// be the parent's stream. A later window context opens a connection anew.
void abandon_display(bool in_child)
{
    for (PfContext *context : live_contexts())
        if (context->kind == PfSurfaceKind::window)
            context->dead = true;
    if (g_display)
        forget_shared_image(!in_child);
    g_display = nullptr;
    g_display_lost = false;
}

void settle_connection()
{
    if (g_display_lost)
        abandon_display(false);
}

// Opened at first need and kept until it is lost; retried while it fails, so
// a DISPLAY that appears later is still found.
Display *layer_display()
{
    if (g_display)
        return g_display;
    g_display = XOpenDisplay(nullptr);
    if (!g_display)
        return nullptr;
    if (!g_error_handler_installed) {
        g_previous_x_error_handler = XSetErrorHandler(on_x_error);
#ifdef IMAGERENDERER_HAVE_XSETIOERROREXITHANDLER
        g_previous_x_io_error_handler = XSetIOErrorHandler(on_x_io_error);
#endif
        g_error_handler_installed = true;
    }
#ifdef IMAGERENDERER_HAVE_XSETIOERROREXITHANDLER
    XSetIOErrorExitHandler(g_display, on_x_connection_lost, nullptr);
#endif
    return g_display;
}

// Errors of earlier requests (freeing what belonged to a vanished window) are
// drained first so that they are not taken for this one's.
XErrorTrap::XErrorTrap()
{
    XSync(g_display, False);
    g_last_x_error = 0;
}

bool XErrorTrap::failed() const
{
    XSync(g_display, False);
    return g_last_x_error != 0;
}

}  // namespace pf_layer
