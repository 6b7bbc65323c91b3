/*
 * Drawing a region appends an entry, with a hash of its bytes, to one global list in call order,
 * and ending a presentation does nothing.
 */
#include "presentation_log.h"

#include <cstddef>

#include "macrenderer.h"

std::vector<PresentedRegion> g_presented;

void renderer_tile_to_window(ViewRenderer *renderer, ImageTile *tile, int32_t x, int32_t y,
                             int32_t width, int32_t height)
{
    // FNV-1a over the region's rows: what a window would have been shown.
    uint64_t digest = 14695981039346656037ull;
    // A tile without a buffer is still recorded, with the digest left at its starting value.
    for (int32_t row = y; tile->pixels && row < y + height; row++) {
        const uint8_t *p = tile->pixels + static_cast<size_t>(row) * TILE_ROWSTRIDE + x * 3;
        for (int32_t i = 0; i < width * 3; i++)
            digest = (digest ^ p[i]) * 1099511628211ull;
    }
    g_presented.push_back({renderer, tile, x, y, width, height, digest});
}

void renderer_end_presentation(ViewRenderer *) {}
