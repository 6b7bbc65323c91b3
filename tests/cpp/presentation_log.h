// Stand-in for presentation in the core tests: records every region drawn.
#pragma once

#include <cstdint>
#include <vector>

#include "renderer.h"

struct PresentedRegion {
    const ViewRenderer *renderer;
    const ImageTile *tile;
    int32_t x, y, width, height;
    uint64_t digest;  // of the region's bytes in the tile's buffer when it was drawn
};

extern std::vector<PresentedRegion> g_presented;
