// Temporary stand-in until tile rendering lands: presents the region unrendered.
#include "renderer.h"
#include "macrenderer.h"
void renderer_render_tile(ViewRenderer *r, ImageTile *t, int32_t x, int32_t y, int32_t w, int32_t h, int32_t) { renderer_tile_to_window(r, t, x, y, w, h); }
