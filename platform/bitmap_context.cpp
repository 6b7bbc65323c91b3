// Bitmap contexts: an offscreen RGB24 image surface whose memory the layer
// writes directly when it draws one to one or scrolls.
#include <cairo.h>

#include <cstring>

#include "layer.h"

namespace pf_layer {

void draw_into_bitmap(PfContext *context, const PfImage *image, const DirectPlacement &placement,
                      const DeviceBox &visible, const cairo_rectangle_list_t *pieces)
{
    cairo_surface_flush(context->surface);
    uint8_t *data = cairo_image_surface_get_data(context->surface);
    size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(context->surface));
    for_each_piece(pieces, visible, [&](const DeviceBox &piece) {
        convert_piece(image, placement, piece, data, stride, 0, 0);
        cairo_surface_mark_dirty_rectangle(context->surface, int(piece.x0), int(piece.y0),
                                           int(piece.x1 - piece.x0), int(piece.y1 - piece.y0));
    });
}

void scroll_bitmap(PfContext *context, const IntBox &from, int64_t dx, int64_t dy)
{
    cairo_surface_flush(context->surface);
    uint8_t *data = cairo_image_surface_get_data(context->surface);
    size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(context->surface));
    size_t bytes = static_cast<size_t>(from.x1 - from.x0) * 4;
    int64_t rows = from.y1 - from.y0;
    // Rows moving down are copied from the bottom up, so that none is
    // overwritten before it is read.
    for (int64_t i = 0; i < rows; i++) {
        int64_t y = dy > 0 ? from.y1 - 1 - i : from.y0 + i;
        memmove(data + static_cast<size_t>(y + dy) * stride + static_cast<size_t>(from.x0 + dx) * 4,
                data + static_cast<size_t>(y) * stride + static_cast<size_t>(from.x0) * 4, bytes);
    }
    cairo_surface_mark_dirty_rectangle(context->surface, int(from.x0 + dx), int(from.y0 + dy),
                                       int(from.x1 - from.x0), int(rows));
}

}  // namespace pf_layer

using namespace pf_layer;

PfContext *pf_bitmap_context_create(int width, int height)
{
    LayerLock lock;
    if (width < 1 || height < 1 || width > MAX_SURFACE_SIDE || height > MAX_SURFACE_SIDE)
        return nullptr;
    // cairo clears a new image surface to zero: black for RGB24.
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    return context_new(PfSurfaceKind::bitmap, surface, nullptr, width, height);
}
