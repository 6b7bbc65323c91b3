// Temporary stand-in until presentation lands: draws nothing.
#include "macrenderer.h"
void renderer_tile_to_window(ViewRenderer *, ImageTile *, int32_t, int32_t, int32_t, int32_t) {}
