// What every kind of graphics context shares: the set of live contexts, the
// current context, their making, filling, flushing and reading back.
#include <X11/Xlib.h>

#include <new>

#include "layer.h"

namespace pf_layer {
namespace {

// A thread's selection is held with the serial of the context it chose, so
// that a context destroyed meanwhile (on any thread), or a new one that took
// its address, is never taken for it: the thread has none current then.
thread_local PfContext *t_current_context;
thread_local uint64_t t_current_serial;
uint64_t g_next_serial = 1;

}  // namespace

// Function-local so that no static constructor order matters.
std::unordered_set<PfContext *> &live_contexts()
{
    static std::unordered_set<PfContext *> contexts;
    return contexts;
}

// Context pointers come from the host; only ones this layer made and has not
// destroyed are acted on.
bool live(PfContext *context)
{
    return context && live_contexts().count(context) != 0;
}

bool usable(PfContext *context)
{
    return live(context) && !context->dead;
}

PfContext *current_context()
{
    PfContext *context = t_current_context;
    return live(context) && context->serial == t_current_serial ? context : nullptr;
}

void set_current_context(PfContext *context)
{
    t_current_context = context;
    t_current_serial = context ? context->serial : 0;
}

PfContext *context_new(PfSurfaceKind kind, cairo_surface_t *surface, cairo_t *cr, int width,
                       int height, const cairo_matrix_t *base, double scale_x, double scale_y)
{
    if (!cr)
        cr = cairo_create(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return nullptr;
    }
    PfContext *context = new (std::nothrow) PfContext();
    try {
        if (context)
            live_contexts().insert(context);
    } catch (const std::bad_alloc &) {
        delete context;
        context = nullptr;
    }
    if (!context) {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return nullptr;
    }
    context->kind = kind;
    context->surface = surface;
    context->cr = cr;
    context->width = width;
    context->height = height;
    context->serial = g_next_serial++;
    if (base)
        context->base = *base;
    else
        cairo_matrix_init_identity(&context->base);
    context->base_inverse = context->base;
    cairo_matrix_invert(&context->base_inverse);
    context->scale_x = scale_x;
    context->scale_y = scale_y;
    reset_user_space(context);
    return context;
}

void reset_user_space(PfContext *context)
{
    cairo_matrix_t start;
    cairo_matrix_init_scale(&start, context->scale_x, context->scale_y);
    cairo_matrix_multiply(&start, &start, &context->base);
    cairo_set_matrix(context->cr, &start);
}

// Window contexts hand each drawing to the server at once, so that a tile
// region shows the moment it is drawn.
void push_to_window_system(PfContext *context)
{
    cairo_surface_flush(context->surface);
    if (context->kind == PfSurfaceKind::window)
        XFlush(g_display);
}

void fill_device(PfContext *context, double x, double y, double width, double height,
                 uint32_t rgb)
{
    DeviceBox box = intersect(DeviceBox{x, y, x + width, y + height}, surface_box(context));
    if (box.empty())
        return;
    cairo_t *cr = context->cr;
    cairo_save(cr);
    cairo_reset_clip(cr);
    use_device_space(context);
    // A host's context was handed over clipped to what the host may draw:
    // a fill stays inside that too.
    if (context->kind == PfSurfaceKind::cairo) {
        cairo_new_path(cr);
        for (const DeviceBox &piece : context->handover_clip)
            cairo_rectangle(cr, piece.x0, piece.y0, piece.x1 - piece.x0, piece.y1 - piece.y0);
        cairo_clip(cr);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                         (rgb & 0xff) / 255.0);
    device_box_path(cr, box);
    cairo_fill(cr);
    cairo_restore(cr);
    push_to_window_system(context);
}

// The device pixels as an image surface the caller destroys; null on failure.
cairo_surface_t *snapshot(PfContext *context)
{
    if (context->kind == PfSurfaceKind::window)
        return window_snapshot(context);
    // A host's target may be any kind of surface, and the host reads its
    // own pixels.
    if (context->kind == PfSurfaceKind::cairo)
        return nullptr;
    cairo_surface_flush(context->surface);
    return cairo_surface_reference(context->surface);
}

}  // namespace pf_layer
