// Stand-in for presentation in the core tests: records every region drawn.
#pragma once

#include <vector>

#include "renderer.h"

struct PresentedRegion {
    const ViewRenderer *renderer;
    const ImageTile *tile;
    int32_t x, y, width, height;
};

extern std::vector<PresentedRegion> g_presented;
