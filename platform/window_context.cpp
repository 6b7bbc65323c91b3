// Window contexts: cairo's Xlib surface on the layer's own connection, with
// one-to-one draws put through shared memory or the connection, read-back
// from the server, and scrolls copied on the server.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <algorithm>

#include "layer.h"

namespace pf_layer {
namespace {

int mask_shift(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        shift++;
    }
    return shift;
}

uint32_t channel_to_8_bits(unsigned long pixel, unsigned long mask)
{
    if (!mask)
        return 0;
    unsigned long full = mask >> mask_shift(mask);
    unsigned long value = (pixel & mask) >> mask_shift(mask);
    return full == 0xff ? value : static_cast<uint32_t>(value * 255 / full);
}

// Whether the window's pixels are the converter's words as they are: a
// 24-bit TrueColor visual in 32-bit pixels of this machine's byte order.
bool window_takes_words(Display *display, Visual *visual, int depth)
{
    if (!visual || visual->c_class != TrueColor || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff || (depth != 24 && depth != 32))
        return false;
    if (ImageByteOrder(display) !=
        (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst))
        return false;
    int count = 0;
    XPixmapFormatValues *formats = XListPixmapFormats(display, &count);
    bool words = false;
    for (int i = 0; i < count; i++)
        if (formats[i].depth == depth)
            words = formats[i].bits_per_pixel == 32;
    if (formats)
        XFree(formats);
    return words;
}

// The visible part of the image converted into memory the server reads, then
// each piece of the clip put into the window; false when no such memory could

struct CopyEvents {
    Window window;
};

Bool is_copy_event_of(Display *, XEvent *event, XPointer arg)
{
    Window window = reinterpret_cast<CopyEvents *>(arg)->window;
    if (event->type == GraphicsExpose)
        return event->xgraphicsexpose.drawable == window;
    if (event->type == NoExpose)
        return event->xnoexpose.drawable == window;
    return False;
}

// What the server knows of the window; false when it has no such window.
bool window_attributes(Display *display, unsigned long window_id, XWindowAttributes *attributes)
{
    XErrorTrap trap;
    Status got = XGetWindowAttributes(display, window_id, attributes);
    return !trap.failed() && got;
}

}  // namespace

// The window's pixels as they are on the server, into an RGB24 image surface.
cairo_surface_t *window_snapshot(PfContext *context)
{
    XErrorTrap trap;
    XImage *image = XGetImage(g_display, context->window, 0, 0, context->width,
                              context->height, AllPlanes, ZPixmap);
    if (trap.failed() || !image) {
        if (image)
            XDestroyImage(image);
        return nullptr;
    }
    cairo_surface_t *snapshot =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, context->width, context->height);
    if (cairo_surface_status(snapshot) == CAIRO_STATUS_SUCCESS) {
        uint8_t *data = cairo_image_surface_get_data(snapshot);
        int stride = cairo_image_surface_get_stride(snapshot);
        for (int y = 0; y < context->height; y++) {
            uint32_t *row = reinterpret_cast<uint32_t *>(data + y * stride);
            for (int x = 0; x < context->width; x++) {
                unsigned long pixel = XGetPixel(image, x, y);
                row[x] = 0xff000000u | channel_to_8_bits(pixel, image->red_mask) << 16 |
                         channel_to_8_bits(pixel, image->green_mask) << 8 |
                         channel_to_8_bits(pixel, image->blue_mask);
            }
        }
        cairo_surface_mark_dirty(snapshot);
    }
    XDestroyImage(image);
    return snapshot;
}

bool draw_into_window(PfContext *context, const PfImage *image, const DirectPlacement &placement,
                      const DeviceBox &visible, const cairo_rectangle_list_t *pieces)
{
    int width = static_cast<int>(visible.x1 - visible.x0);
    int height = static_cast<int>(visible.y1 - visible.y0);
    int origin_x = static_cast<int>(visible.x0), origin_y = static_cast<int>(visible.y0);
    int first_row = 0;
    XImage *shared = shared_image(context->visual, context->depth, width, height, &first_row);
    XImage *image_out = shared;
    if (!shared) {
        size_t stride = static_cast<size_t>(width) * 4;
        uint8_t *staging = staging_reserve(stride * height);
        if (!staging)
            return false;
        image_out = XCreateImage(g_display, context->visual, context->depth, ZPixmap, 0,
                                 reinterpret_cast<char *>(staging), width, height, 32,
                                 static_cast<int>(stride));
        if (!image_out)
            return false;
    }
    // Whatever cairo still holds for the window goes first, so that the order
    // of drawings on the connection is the order of the calls.
    cairo_surface_flush(context->surface);
    size_t stride = static_cast<size_t>(image_out->bytes_per_line);
    uint8_t *data = reinterpret_cast<uint8_t *>(image_out->data) + size_t(first_row) * stride;
    for_each_piece(pieces, visible, [&](const DeviceBox &piece) {
        convert_piece(image, placement, piece, data, stride, origin_x, origin_y);
        int x = int(piece.x0), y = int(piece.y0);
        int w = int(piece.x1 - piece.x0), h = int(piece.y1 - piece.y0);
        if (shared)
            XShmPutImage(g_display, context->window, context->gc, image_out, x - origin_x,
                         first_row + y - origin_y, x, y, w, h, False);
        else
            XPutImage(g_display, context->window, context->gc, image_out, x - origin_x,
                      y - origin_y, x, y, w, h);
    });
    cairo_surface_mark_dirty_rectangle(context->surface, origin_x, origin_y, width, height);
    if (shared) {
        // The server reads these rows when it serves the puts; later draws
        // take the rows below until a round trip frees them all.
        shared_image_rows_taken(first_row + height);
    } else {
        image_out->data = nullptr;  // the staging memory stays the layer's
        XDestroyImage(image_out);
    }
    return true;
}

// Copies on the server. What it could not copy, because the source lay
// under another window, comes back as GraphicsExpose events of the
// destination; they are all in once the round trip is done.
int scroll_window(PfContext *context, const IntBox &from, int64_t dx, int64_t dy,
                  PfDeviceRect *exposed, int capacity)
{
    cairo_surface_flush(context->surface);
    XCopyArea(g_display, context->window, context->window, context->gc, int(from.x0),
              int(from.y0), unsigned(from.x1 - from.x0), unsigned(from.y1 - from.y0),
              int(from.x0 + dx), int(from.y0 + dy));
    XSync(g_display, False);
    int stored = 0;
    CopyEvents of = {context->window};
    XEvent event;
    while (XCheckIfEvent(g_display, &event, is_copy_event_of, reinterpret_cast<XPointer>(&of))) {
        if (event.type != GraphicsExpose)
            continue;
        const XGraphicsExposeEvent &e = event.xgraphicsexpose;
        PfDeviceRect rect = {e.x, e.y, e.width, e.height};
        if (stored < capacity) {
            exposed[stored++] = rect;
            continue;
        }
        if (capacity == 0)
            continue;
        // Out of room: the last one grows to hold the rest.
        PfDeviceRect &last = exposed[capacity - 1];
        int x1 = std::max(last.x + last.width, rect.x + rect.width);
        int y1 = std::max(last.y + last.height, rect.y + rect.height);
        last.x = std::min(last.x, rect.x);
        last.y = std::min(last.y, rect.y);
        last.width = x1 - last.x;
        last.height = y1 - last.y;
    }
    return stored;
}

}  // namespace pf_layer

using namespace pf_layer;

PfContext *pf_window_context_create(unsigned long window_id)
{
    LayerLock lock;
    Display *display = layer_display();
    if (!display || window_id == 0)
        return nullptr;
    XWindowAttributes attributes;
    if (!window_attributes(display, window_id, &attributes))
        return nullptr;
    cairo_surface_t *surface = cairo_xlib_surface_create(display, window_id, attributes.visual,
                                                         attributes.width, attributes.height);
    PfContext *context = context_new(PfSurfaceKind::window, surface, nullptr, attributes.width,
                                     attributes.height);
    if (!context)
        return nullptr;
    context->window = window_id;
    context->visual = attributes.visual;
    context->depth = attributes.depth;
    context->takes_words = window_takes_words(display, attributes.visual, attributes.depth);
    // Graphics exposures tell what a scroll could not copy.
    XGCValues values = {};
    values.graphics_exposures = True;
    context->gc = XCreateGC(display, window_id, GCGraphicsExposures, &values);
    return context;
}

int pf_window_state(unsigned long window_id)
{
    LayerLock lock;
    Display *display = layer_display();
    if (!display)
        return PF_WINDOW_NO_DISPLAY;
    if (window_id == 0)
        return PF_WINDOW_UNKNOWN;
    XWindowAttributes attributes;
    if (!window_attributes(display, window_id, &attributes))
        return PF_WINDOW_UNKNOWN;
    return attributes.map_state == IsViewable ? PF_WINDOW_VIEWABLE : PF_WINDOW_UNMAPPED;
}

int pf_window_context_set_size(PfContext *context, int width, int height)
{
    LayerLock lock;
    if (!live(context) || context->kind != PfSurfaceKind::window || width < 1 || height < 1)
        return -1;
    if (!context->dead)
        cairo_xlib_surface_set_size(context->surface, width, height);
    context->width = width;
    context->height = height;
    return 0;
}

void pf_window_use_shared_memory(int use)
{
    LayerLock lock;
    shared_image_refuse(!use);
}
