// Drawing an image one to one: under an integer translation (y flipped or
// not) the image's rows go straight into the target's memory, piece by piece
// of the clip; every other transform is left to cairo.
#include <cairo.h>

#include "layer.h"
#include "rgb_rows.h"

namespace pf_layer {
namespace {

// Only an integer translation, with or without a flip of y, lets rows go
// straight into device memory; any other transform takes cairo's way.
bool direct_placement(const PfContext *context, const PfRect &rect, const PfImage *image,
                      DirectPlacement *placement)
{
    cairo_matrix_t m;
    cairo_get_matrix(context->cr, &m);
    if (m.xx != 1.0 || m.xy != 0.0 || m.yx != 0.0 || (m.yy != 1.0 && m.yy != -1.0))
        return false;
    if (rect.width != double(image->width) || rect.height != double(image->height))
        return false;
    if (!user_rect_to_device(context, rect, &placement->box) || !placement->box.whole_pixels())
        return false;
    // The first row goes along the edge of greatest user y: the device bottom
    // when user y points down as device y does.
    placement->rows_up = m.yy > 0;
    return true;
}

// The device rectangles of the current clip inside `visible`, or false when
// cairo cannot give the clip as whole-pixel rectangles. Clipping once more to
// the surface makes cairo give a rectangle list also when nothing was clipped.
cairo_rectangle_list_t *clip_pieces(PfContext *context, const DeviceBox &visible)
{
    cairo_t *cr = context->cr;
    cairo_save(cr);
    use_device_space(context);
    device_box_path(cr, visible);
    cairo_clip(cr);
    cairo_rectangle_list_t *list = cairo_copy_clip_rectangle_list(cr);
    cairo_restore(cr);
    if (list->status != CAIRO_STATUS_SUCCESS) {
        cairo_rectangle_list_destroy(list);
        return nullptr;
    }
    for (int i = 0; i < list->num_rectangles; i++) {
        const cairo_rectangle_t &r = list->rectangles[i];
        if (!DeviceBox{r.x, r.y, r.x + r.width, r.y + r.height}.whole_pixels()) {
            cairo_rectangle_list_destroy(list);
            return nullptr;
        }
    }
    return list;
}

}  // namespace

void convert_piece(const PfImage *image, const DirectPlacement &placement, const DeviceBox &piece,
                   uint8_t *target, size_t target_stride, int origin_x, int origin_y)
{
    int left = static_cast<int>(placement.box.x0);
    int top = static_cast<int>(placement.box.y0);
    int bottom = static_cast<int>(placement.box.y1) - 1;
    int x0 = static_cast<int>(piece.x0), width = static_cast<int>(piece.x1) - x0;
    for (int y = static_cast<int>(piece.y0); y < static_cast<int>(piece.y1); y++) {
        size_t row = static_cast<size_t>(placement.rows_up ? bottom - y : y - top);
        const uint8_t *in = image->provider->data + row * image->bytes_per_row +
                            static_cast<size_t>(x0 - left) * BYTES_PER_PIXEL;
        uint8_t *out = target + static_cast<size_t>(y - origin_y) * target_stride +
                       static_cast<size_t>(x0 - origin_x) * 4;
        pf_rows::rgb_row_to_words(in, width, reinterpret_cast<uint32_t *>(out));
    }
}

// Draws the image one to one straight into the target's memory when the
// transform allows it; false to leave it to cairo. Nothing of the context's
// state changes either way.
bool draw_image_directly(PfContext *context, const PfRect &rect, const PfImage *image,
                         const DeviceBox &visible)
{
    // A host's context is reached only through cairo: its target may be
    // any kind of surface.
    if (context->kind == PfSurfaceKind::cairo)
        return false;
    if (context->kind == PfSurfaceKind::window && !context->takes_words)
        return false;
    DirectPlacement placement;
    if (!direct_placement(context, rect, image, &placement))
        return false;
    cairo_rectangle_list_t *pieces = clip_pieces(context, visible);
    if (!pieces)
        return false;
    bool drawn = true;
    if (context->kind == PfSurfaceKind::bitmap)
        draw_into_bitmap(context, image, placement, visible, pieces);
    else
        drawn = draw_into_window(context, image, placement, visible, pieces);
    cairo_rectangle_list_destroy(pieces);
    return drawn;
}

}  // namespace pf_layer
