// The graphics layer's device geometry: boxes of device pixels and the
// user-to-device steps, worked out in doubles so that nothing reaches cairo's
// fixed point before it is cut to the surface.
#include <algorithm>
#include <cmath>

#include "layer.h"

namespace pf_layer {

bool DeviceBox::whole_pixels() const
{
    return x0 == std::floor(x0) && y0 == std::floor(y0) && x1 == std::floor(x1) &&
           y1 == std::floor(y1);
}

DeviceBox intersect(const DeviceBox &a, const DeviceBox &b)
{
    return DeviceBox{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1),
                     std::min(a.y1, b.y1)};
}

DeviceBox surface_box(const PfContext *context)
{
    return DeviceBox{0, 0, double(context->width), double(context->height)};
}

bool finite_rect(const PfRect &rect)
{
    return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) &&
           std::isfinite(rect.height);
}

namespace {

// Cairo's device space is the layer's, but for a host's context, where it is
// the host's user space at the hand-over, scaled by the target's device scale.
void user_to_device(const PfContext *context, double *x, double *y)
{
    cairo_user_to_device(context->cr, x, y);
    if (context->kind == PfSurfaceKind::cairo)
        cairo_matrix_transform_point(&context->base_inverse, x, y);
}

}  // namespace

// The device box of a user-space rectangle. The layer's transforms are
// translations and scales only, so the box is the rectangle's exact image;
// false when a corner is not finite.
bool user_rect_to_device(const PfContext *context, const PfRect &rect, DeviceBox *box)
{
    double x0 = rect.x, y0 = rect.y, x1 = rect.x + rect.width, y1 = rect.y + rect.height;
    user_to_device(context, &x0, &y0);
    user_to_device(context, &x1, &y1);
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        return false;
    *box = DeviceBox{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
    return true;
}

void use_device_space(PfContext *context)
{
    cairo_set_matrix(context->cr, &context->base);
}

void device_box_path(cairo_t *cr, const DeviceBox &box)
{
    cairo_new_path(cr);
    cairo_rectangle(cr, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
}

// Narrows the clip to a box of device pixels, whatever the transform.
void clip_to_device_box(PfContext *context, const DeviceBox &box)
{
    cairo_t *cr = context->cr;
    cairo_matrix_t matrix;
    cairo_get_matrix(cr, &matrix);
    use_device_space(context);
    device_box_path(cr, box);
    cairo_clip(cr);
    cairo_set_matrix(cr, &matrix);
}

IntBox intersect(const IntBox &a, const IntBox &b)
{
    return IntBox{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1),
                  std::min(a.y1, b.y1)};
}

}  // namespace pf_layer
