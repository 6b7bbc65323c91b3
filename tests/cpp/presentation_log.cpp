#include "presentation_log.h"

#include "macrenderer.h"

std::vector<PresentedRegion> g_presented;

void renderer_tile_to_window(ViewRenderer *renderer, ImageTile *tile, int32_t x, int32_t y,
                             int32_t width, int32_t height)
{
    g_presented.push_back({renderer, tile, x, y, width, height});
}

void renderer_end_presentation(ViewRenderer *) {}
