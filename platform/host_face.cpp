// The host face for every kind of context: destroying, selecting, filling,
// reading back, saving and scrolling (each kind's constructor lives with it).
#include <X11/Xlib.h>
#include <cairo.h>

#include <cmath>
#include <cstring>

#include "layer.h"

using namespace pf_layer;

// A null, foreign or already destroyed pointer fails the live check and is ignored. Only the
// calling thread's selection is cleared here; another thread that selected this context finds none
// current, because current_context checks both the live set and the serial.
void pf_context_destroy(PfContext *context)
{
    LayerLock lock;
    if (!live(context))
        return;
    // Asked before the erase, since current_context reports a context only while it is in the live
    // set.
    if (current_context() == context)
        set_current_context(nullptr);
    live_contexts().erase(context);
    if (context->dead) {
        // Its cairo objects would speak to a connection that is gone or not
        // this process's: they are left as they are.
        delete context;
        return;
    }
    // Pending drawing goes out while the surface and cairo_t still exist.
    push_to_window_system(context);
    if (context->gc)
        XFreeGC(g_display, context->gc);
    // The restores need the cairo_t, so they come before the layer's reference to it is dropped.
    if (context->kind == PfSurfaceKind::cairo)
        cairo_context_hand_back(context);
    cairo_destroy(context->cr);
    cairo_surface_destroy(context->surface);
    delete context;
}

void pf_context_make_current(PfContext *context)
{
    LayerLock lock;
    // A pointer that is not live deselects, leaving the thread with no current context.
    set_current_context(live(context) ? context : nullptr);
}

int pf_context_width(PfContext *context)
{
    LayerLock lock;
    // Asks for live, not usable, so a dead context still reports its size.
    return live(context) ? context->width : 0;
}

int pf_context_height(PfContext *context)
{
    LayerLock lock;
    return live(context) ? context->height : 0;
}

void pf_context_clear(PfContext *context, uint32_t rgb)
{
    LayerLock lock;
    // The box is in device pixels, so neither the user transform nor the current clip shapes the
    // fill.
    if (usable(context))
        fill_device(context, 0, 0, context->width, context->height, rgb);
}

void pf_context_fill_device_rect(PfContext *context, int x, int y, int width, int height,
                                 uint32_t rgb)
{
    LayerLock lock;
    if (usable(context) && width > 0 && height > 0)
        fill_device(context, x, y, width, height, rgb);
}

int pf_context_read_pixels(PfContext *context, uint8_t *out, size_t size)
{
    LayerLock lock;
    if (!usable(context) || !out)
        return -1;
    size_t width = static_cast<size_t>(context->width);
    size_t height = static_cast<size_t>(context->height);
    // Output rows are packed without padding: a 2 by 2 context needs 12 bytes.
    if (size < width * height * BYTES_PER_PIXEL)
        return -1;
    cairo_surface_t *pixels = snapshot(context);
    if (!pixels)
        return -1;
    const uint8_t *data = cairo_image_surface_get_data(pixels);
    int stride = cairo_image_surface_get_stride(pixels);
    for (size_t y = 0; y < height; y++) {
        // Rows are found by cairo's stride, which may exceed width * 4. Each word holds red, green
        // and blue from bit 16 down, so 0x112233 is written as 11, 22, 33 whatever the byte order.
        const uint32_t *row = reinterpret_cast<const uint32_t *>(data + y * stride);
        for (size_t x = 0; x < width; x++, out += BYTES_PER_PIXEL) {
            out[0] = (row[x] >> 16) & 0xff;
            out[1] = (row[x] >> 8) & 0xff;
            out[2] = row[x] & 0xff;
        }
    }
    cairo_surface_destroy(pixels);
    return 0;
}

int pf_context_write_png(PfContext *context, const char *path)
{
    LayerLock lock;
    if (!usable(context) || !path)
        return -1;
    cairo_surface_t *pixels = snapshot(context);
    if (!pixels)
        return -1;
    cairo_status_t status = cairo_surface_write_to_png(pixels, path);
    cairo_surface_destroy(pixels);
    return status == CAIRO_STATUS_SUCCESS ? 0 : -1;
}

void pf_context_get_ctm(PfContext *context, double matrix[6])
{
    LayerLock lock;
    if (!matrix)
        return;
    cairo_matrix_t m = {0, 0, 0, 0, 0, 0};
    if (usable(context)) {
        cairo_get_matrix(context->cr, &m);
        // Takes the host's own transform back out, so a fresh context with device scale 2 reports
        // 2, 0, 0, 2, 0, 0. An unusable context reports six zeros.
        if (context->kind == PfSurfaceKind::cairo)
            cairo_matrix_multiply(&m, &m, &context->base_inverse);
    }
    const double values[6] = {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
    memcpy(matrix, values, sizeof values);
}

void pf_context_get_clip_extents(PfContext *context, double extents[4])
{
    LayerLock lock;
    if (!extents)
        return;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    if (usable(context)) {
        // The save and restore keep the switch to device space from disturbing the caller's
        // transform.
        cairo_save(context->cr);
        use_device_space(context);
        cairo_clip_extents(context->cr, &x1, &y1, &x2, &y2);
        cairo_restore(context->cr);
    }
    const double values[4] = {x1, y1, x2 - x1, y2 - y1};
    memcpy(extents, values, sizeof values);
}

void pf_context_flush(PfContext *context)
{
    LayerLock lock;
    if (!usable(context))
        return;
    push_to_window_system(context);
    // Flushing only sends the requests; this also waits until the server has read the shared
    // pixels.
    if (context->kind == PfSurfaceKind::window)
        shared_image_settle();
}

int pf_context_scroll(PfContext *context, int x, int y, int width, int height, int dx, int dy,
                      PfDeviceRect *exposed, int capacity)
{
    LayerLock lock;
    // A host's target may be any kind of surface: the host redraws instead.
    if (!live(context) || context->kind == PfSurfaceKind::cairo)
        return -1;
    if (!exposed)
        capacity = 0;
    // Widened before adding, so x + width cannot overflow; a negative size gives an empty area.
    IntBox area = intersect(IntBox{x, y, int64_t(x) + width, int64_t(y) + height},
                            IntBox{0, 0, context->width, context->height});
    // The pixels that stay inside the area once moved.
    IntBox from = intersect(area, IntBox{area.x0 - dx, area.y0 - dy, area.x1 - dx, area.y1 - dy});
    // Everything moved out of the area, a zero shift and a dead context all count as success with
    // nothing exposed. For an area 0 to 100 wide and dx 10, from spans 0 to 90 and lands on 10 to
    // 100.
    if (area.empty() || from.empty() || (dx == 0 && dy == 0) || context->dead)
        return 0;
    if (context->kind == PfSurfaceKind::bitmap) {
        scroll_bitmap(context, from, dx, dy);
        return 0;
    }
    if (!context->gc)
        return 0;
    return scroll_window(context, from, dx, dy, exposed, capacity > 0 ? capacity : 0);
}

int pf_context_set_device_scale(PfContext *context, double scale)
{
    LayerLock lock;
    if (!usable(context) || !std::isfinite(scale) || !(scale > 0.0))
        return -1;
    // The reset discards whatever transform was set; the pixel width and height stay as they were.
    context->scale_x = context->scale_y = scale;
    reset_user_space(context);
    return 0;
}

double pf_context_device_scale(PfContext *context)
{
    LayerLock lock;
    // Zero can only mean an unusable context, since no scale of zero is accepted.
    return usable(context) ? context->scale_x : 0.0;
}
