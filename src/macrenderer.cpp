// Presentation: one rendered tile region into the view's current graphics
// context, step by step as the platform's drawing calls go.
#include "macrenderer.h"

#include <cmath>

#include "platform.h"

namespace {

// A clip rectangle that holds nothing when the view has no extent, rather
// than one the layer would drop as unusable and so clip nothing.
PfRect view_clip(double x, double y, double width, double height)
{
    if (!(std::isfinite(x) && std::isfinite(y) && width > 0.0 && height > 0.0 &&
          std::isfinite(width) && std::isfinite(height)))
        return PfRect{0.0, 0.0, 0.0, 0.0};
    return PfRect{x, y, width, height};
}

}  // namespace

void renderer_tile_to_window(ViewRenderer *renderer, ImageTile *tile, int32_t x, int32_t y,
                             int32_t width, int32_t height)
{
    // A tile that was never rendered has no buffer, hence nothing to show.
    if (!tile->pixels)
        return;
    // The image starts at the rectangle's first byte and reads the tile in place.
    int32_t k = (y * TILE_SIZE + x) * 3;
    PfDataProvider *provider = pf_data_provider_create_with_data(
        nullptr, tile->pixels + k, static_cast<size_t>(TILE_BUFFER_BYTES - k), nullptr);
    PfColorSpace *space = pf_color_space_create_generic_rgb();
    PfImage *image = pf_image_create(width, height, 8, 24, TILE_ROWSTRIDE, space, 0, provider,
                                     nullptr, false, 0);

    PfContext *context = pf_current_context();
    PfRect bounds = {0.0, 0.0, 0.0, 0.0};
    if (renderer->view)
        bounds = pf_view_bounds(renderer->view);
    double bh = bounds.height;

    // Summed in this order and held in single precision, as the platform's
    // 32-bit coordinates hold them; clip and translation share the rounded
    // values, so the image always sits exactly inside its clip.
    double rx = static_cast<float>(((renderer->offset_x + bounds.x) + tile->x) + double(x));
    double ry =
        static_cast<float>(bh - (((tile->y + bounds.y) + renderer->offset_y) + y) - double(height));
    // Every bound that places the region reaches rx or ry, so a corner that is
    // not finite means bounds that are not (or lie beyond single precision):
    // the region has no place in the view, and drawing it anywhere would be a
    // lie. Finite corners imply a finite bh for the flip as well.
    if (std::isfinite(rx) && std::isfinite(ry)) {
        pf_context_save_gstate(context);
        // A view may share its context with the host's own drawing: nothing
        // lands outside the view's bounds, whatever the offset and however
        // long ago the region was queued. Only the whole pixels of the view.
        if (renderer->view) {
            double left = std::ceil(bounds.x), top = std::ceil(bounds.y);
            pf_context_clip_to_rect(
                context, view_clip(left, top, std::floor(bounds.x + bounds.width) - left,
                                   std::floor(bounds.y + bounds.height) - top));
        }
        // From here a point (u, v) stands for view point (u, bh - v).
        pf_context_translate_ctm(context, 0.0, bh);
        pf_context_scale_ctm(context, 1.0, -1.0);
        pf_context_clip_to_rect(context, PfRect{rx, ry, double(width), double(height)});
        pf_context_translate_ctm(context, rx, ry);
        // The image's first row lands on the rectangle's edge of greatest v:
        // the edge at the region's top in the view.
        pf_context_draw_image(context, PfRect{0.0, 0.0, double(width), double(height)}, image);
        pf_context_restore_gstate(context);
    }

    pf_data_provider_release(provider);
    pf_color_space_release(space);
    pf_image_release(image);
}

void renderer_end_presentation(ViewRenderer *renderer)
{
    (void)renderer;
    pf_context_flush(pf_current_context());
}
