// One view's renderer: geometry, tile grid, render lists and tile rendering.
#pragma once

#include <cstdint>

#include "dispatch.h"
#include "grid.h"
#include "image.h"
#include "tile.h"

constexpr double RENDERER_SCALE_MIN = 0.0078125;  // 1/128
constexpr double RENDERER_SCALE_MAX = 512.0;

struct ViewRenderer {
    intptr_t view;  // host's view handle; 0 for none
    int32_t window_width;
    int32_t window_height;
    bool window_size_set;  // by the host: requests are cut to the window
    SourceImage *source;  // owned, lives as long as the renderer
    int32_t offset_x;     // window x of the scaled image's left edge
    int32_t offset_y;
    double scale_x;
    double scale_y;
    int32_t scaled_width;
    int32_t scaled_height;
    int32_t tile_count;
    int32_t tiles_across;
    int32_t tiles_down;
    RenderListItem *renderlist_fast;
    RenderListItem *renderlist_slow;
    // Each list's last item, read only while the list is not empty.
    RenderListItem *renderlist_fast_last;
    RenderListItem *renderlist_slow_last;
    TileGrid grid;
    // The pool's work ahead of the host's calls, made at first need (dispatch.h).
    DispatchAhead *ahead;
};

// The caller owns the renderer and releases it with renderer_free().
ViewRenderer *renderer_new();
void renderer_free(ViewRenderer *renderer);

void renderer_set_image(ViewRenderer *renderer, const uint8_t *pixels, int32_t format,
                        int32_t width, int32_t height, void *owner, void *owned_pixels);
void renderer_set_scale(ViewRenderer *renderer, double scale_x, double scale_y);
void renderer_set_offset(ViewRenderer *renderer, int32_t x, int32_t y);
void renderer_set_window_size(ViewRenderer *renderer, int32_t width, int32_t height);

void renderer_clear_render_lists(ViewRenderer *renderer);
void renderer_update_scaled_dimensions(ViewRenderer *renderer);
void renderer_setup_tiles(ViewRenderer *renderer);
void renderer_setup_tiles_for_size(ViewRenderer *renderer, int32_t width, int32_t height);
void renderer_allocate_tiles(ViewRenderer *renderer, int32_t count);

// Geometry limits. The records hold 32-bit sizes and counts; these tell the
// binding beforehand whether a source size at a zoom can be laid out at all.
double renderer_clamp_scale(double scale);
enum RendererGeometry {
    RENDERER_GEOMETRY_OK = 0,
    RENDERER_GEOMETRY_TOO_LARGE = 1,  // scaled size or tile count beyond 32 bits
};
RendererGeometry renderer_check_geometry(int32_t source_width, int32_t source_height,
                                         double scale_x, double scale_y);

// Repaint requests and idle work.
void renderer_refresh_rect(ViewRenderer *renderer, int32_t x, int32_t y, int32_t width,
                           int32_t height);
void renderer_draw(ViewRenderer *renderer, int32_t x, int32_t y, int32_t width, int32_t height);
void renderer_draw_scaled_coord(ViewRenderer *renderer, int32_t x, int32_t y, int32_t width,
                                int32_t height);
int32_t renderer_process_render_list_item(ViewRenderer *renderer, int32_t fast);
int32_t renderer_on_idle(ViewRenderer *renderer);
int32_t renderer_process_queue(ViewRenderer *renderer, int32_t limit, int32_t fast);
