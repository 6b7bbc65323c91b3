// Cairo contexts: one the host hands over, such as the one a toolkit's draw
// handler receives, drawn into through its own target, whatever kind of
// surface that is. The host's drawing state is kept aside at the hand-over
// and given back whole at destroy.
#include <cairo.h>

#include <cmath>
#include <new>

#include "layer.h"

namespace pf_layer {
namespace {

// The host's clip at the hand-over as device boxes; the clip's extents where
// cairo cannot give it as rectangles.
std::vector<DeviceBox> handover_clip(PfContext *context)
{
    cairo_t *cr = context->cr;
    std::vector<DeviceBox> pieces;
    cairo_save(cr);
    use_device_space(context);
    cairo_rectangle_list_t *list = cairo_copy_clip_rectangle_list(cr);
    if (list->status == CAIRO_STATUS_SUCCESS) {
        for (int i = 0; i < list->num_rectangles; i++) {
            const cairo_rectangle_t &r = list->rectangles[i];
            pieces.push_back(DeviceBox{r.x, r.y, r.x + r.width, r.y + r.height});
        }
    } else {
        double x1, y1, x2, y2;
        cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
        pieces.push_back(DeviceBox{x1, y1, x2, y2});
    }
    cairo_rectangle_list_destroy(list);
    cairo_restore(cr);
    return pieces;
}

}  // namespace

void cairo_context_hand_back(PfContext *context)
{
    for (; context->saved_states > 0; context->saved_states--)
        cairo_restore(context->cr);
    cairo_restore(context->cr);
}

}  // namespace pf_layer

using namespace pf_layer;

PfContext *pf_cairo_context_create(struct _cairo *cr, int width, int height)
{
    LayerLock lock;
    if (!cr || cairo_status(cr) != CAIRO_STATUS_SUCCESS || width < 1 || height < 1)
        return nullptr;
    cairo_surface_t *target = cairo_get_target(cr);
    double scale_x = 1.0, scale_y = 1.0;
    cairo_surface_get_device_scale(target, &scale_x, &scale_y);
    double device_width = std::ceil(width * scale_x), device_height = std::ceil(height * scale_y);
    if (!(scale_x > 0.0 && scale_y > 0.0) || device_width > MAX_SURFACE_SIDE ||
        device_height > MAX_SURFACE_SIDE)
        return nullptr;
    // Device space is the target's pixel grid with its origin at the host's
    // user origin: the host's transform at the hand-over, less the scale
    // cairo applies on the target's side.
    cairo_matrix_t base;
    cairo_get_matrix(cr, &base);
    cairo_matrix_t unscale;
    cairo_matrix_init_scale(&unscale, 1.0 / scale_x, 1.0 / scale_y);
    cairo_matrix_multiply(&base, &unscale, &base);
    cairo_matrix_t inverse = base;
    if (cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    // What the host set stays aside until destroy gives it back.
    cairo_save(cr);
    PfContext *context =
        context_new(PfSurfaceKind::cairo, cairo_surface_reference(target), cairo_reference(cr),
                    int(device_width), int(device_height), &base, scale_x, scale_y);
    if (!context) {
        cairo_restore(cr);
        return nullptr;
    }
    try {
        context->handover_clip = handover_clip(context);
    } catch (const std::bad_alloc &) {
        // With no room to remember the clip, fills keep to the safe side
        // and draw nothing.
        context->handover_clip.clear();
    }
    return context;
}
