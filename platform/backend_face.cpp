// The backend face: the platform's drawing steps as presentation calls
// them, on the current context.
#include <cairo.h>

#include <cmath>

#include "layer.h"

using namespace pf_layer;

PfContext *pf_current_context(void)
{
    LayerLock lock;
    return current_context();
}

void pf_context_save_gstate(PfContext *context)
{
    LayerLock lock;
    if (!usable(context))
        return;
    cairo_save(context->cr);
    context->saved_states++;
}

void pf_context_restore_gstate(PfContext *context)
{
    LayerLock lock;
    if (!usable(context) || context->saved_states == 0)
        return;
    cairo_restore(context->cr);
    context->saved_states--;
}

// A singular or non-finite transform would put cairo_t into an error state
// for good, so such steps are dropped.
void pf_context_translate_ctm(PfContext *context, double tx, double ty)
{
    LayerLock lock;
    if (usable(context) && std::isfinite(tx) && std::isfinite(ty))
        cairo_translate(context->cr, tx, ty);
}

void pf_context_scale_ctm(PfContext *context, double sx, double sy)
{
    LayerLock lock;
    if (usable(context) && std::isfinite(sx) && std::isfinite(sy) && sx != 0.0 && sy != 0.0)
        cairo_scale(context->cr, sx, sy);
}

// Clipped in device space, cut to the surface first: the same pixels, and
// coordinates that cairo's fixed point holds however far off the rectangle is.
void pf_context_clip_to_rect(PfContext *context, PfRect rect)
{
    LayerLock lock;
    DeviceBox box;
    if (!usable(context) || !finite_rect(rect) || !user_rect_to_device(context, rect, &box))
        return;
    box = intersect(box, surface_box(context));
    if (box.empty())
        box = DeviceBox{0, 0, 0, 0};
    clip_to_device_box(context, box);
}

// An image whose device box misses the surface, or is not finite, is not
// drawn at all. Otherwise it goes straight into the target's memory when the
// transform is an integer translation, else through cairo, painted under a
// clip to the visible part of its box so that no coordinate cairo sees is
// far off the surface.
void pf_context_draw_image(PfContext *context, PfRect rect, PfImage *image)
{
    LayerLock lock;
    if (!usable(context) || !image || !finite_rect(rect) || !(rect.width > 0.0) ||
        !(rect.height > 0.0))
        return;
    cairo_t *cr = context->cr;
    DeviceBox box;
    if (!user_rect_to_device(context, rect, &box))
        return;
    DeviceBox visible = intersect(box, surface_box(context));
    if (visible.empty())
        return;
    if (draw_image_directly(context, rect, image, visible)) {
        push_to_window_system(context);
        return;
    }
    cairo_surface_t *pixels = image_surface(image);
    if (!pixels)
        return;
    cairo_save(cr);
    clip_to_device_box(context, visible);
    // The image's first row goes along the rectangle's edge of greatest y.
    cairo_translate(cr, rect.x, rect.y + rect.height);
    cairo_scale(cr, rect.width / image->width, -rect.height / image->height);
    cairo_set_source_surface(cr, pixels, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(pixels);
    push_to_window_system(context);
}
