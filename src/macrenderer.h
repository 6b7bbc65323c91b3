// Presentation: draws a freshly rendered tile region into the view's current
// graphics context, at its place under the pan offset.
#pragma once

#include <cstdint>

#include "renderer.h"

// The rectangle is in tile-local pixels and lies inside the tile.
void renderer_tile_to_window(ViewRenderer *renderer, ImageTile *tile, int32_t x, int32_t y,
                             int32_t width, int32_t height);

// After the regions of one call: what was drawn reaches the window system,
// with one round trip at most, however many regions the call drew.
void renderer_end_presentation(ViewRenderer *renderer);
