// The renderer record: geometry, the tile grid over the scaled image, the
// render lists' lifetime, and tile rendering.
#include "renderer.h"

#include "macrenderer.h"
#include "scaler.h"
#include "util.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// Source size times zoom, truncated toward zero, as a 64-bit value so that the
// caller can tell whether it fits the record's 32 bits.
int64_t scaled_extent(int32_t source_extent, double scale)
{
    double scaled = static_cast<double>(source_extent) * scale;
    if (!(scaled < 2147483648.0) || !(scaled > -2147483649.0))
        return INT64_MAX;
    return static_cast<int64_t>(scaled);
}

int64_t tiles_for_extent(int64_t extent)
{
    return extent < 1 ? 0 : (extent + TILE_SIZE - 1) / TILE_SIZE;
}

// Resizes the tile array in place. On failure the old array stays, emptied.
bool resize_tile_array(ViewRenderer *renderer, int32_t count)
{
    renderer_free_tile_buffers(renderer);
    // realloc of zero bytes may hand back null; keep one record's room so
    // that "laid out with zero tiles" stays distinguishable from "never".
    size_t bytes = sizeof(ImageTile) * static_cast<size_t>(count > 0 ? count : 1);
    void *tiles = realloc(renderer->tiles, bytes);
    if (!tiles) {
        renderer->tile_count = 0;
        return false;
    }
    renderer->tiles = static_cast<ImageTile *>(tiles);
    renderer->tile_count = count;
    return true;
}

}  // namespace

ViewRenderer *renderer_new()
{
    puts("renderer_new");
    ViewRenderer *renderer = static_cast<ViewRenderer *>(calloc(1, sizeof(ViewRenderer)));
    SourceImage *source = renderer ? image_new() : nullptr;
    if (!source) {  // the binding reports it; nothing is half made
        free(renderer);
        return nullptr;
    }
    renderer->window_width = 1;
    renderer->window_height = 1;
    renderer->source = source;
    renderer->scale_x = 1.0;
    renderer->scale_y = 1.0;
    return renderer;
}

void renderer_free(ViewRenderer *renderer)
{
    puts("*** renderer_free");
    image_free(renderer->source);
    renderer->source = nullptr;
    puts("    free renderlist_fast");
    render_list_free(renderer->renderlist_fast);
    renderer->renderlist_fast = nullptr;
    puts("    free renderlist_slow");
    render_list_free(renderer->renderlist_slow);
    renderer->renderlist_slow = nullptr;
    if (renderer->tiles) {
        puts("    free tile buffers");
        renderer_free_tile_buffers(renderer);
        puts("    free tiles");
        free(renderer->tiles);
        renderer->tiles = nullptr;
    }
    puts("    free renderer");
    free(renderer);
    puts("    freed");
}

void renderer_set_image(ViewRenderer *renderer, const uint8_t *pixels, int32_t format,
                        int32_t width, int32_t height, void *owner, void *owned_pixels)
{
    image_set(renderer->source, pixels, format, width, height, owner, owned_pixels);
    renderer_clear_render_lists(renderer);
    renderer_update_scaled_dimensions(renderer);
    renderer_setup_tiles_for_size(renderer, renderer->scaled_width, renderer->scaled_height);
}

double renderer_clamp_scale(double scale)
{
    // The order matters: NaN fails the first test and ends at the maximum.
    scale = scale < RENDERER_SCALE_MAX ? scale : RENDERER_SCALE_MAX;
    scale = scale > RENDERER_SCALE_MIN ? scale : RENDERER_SCALE_MIN;
    return scale;
}

void renderer_set_scale(ViewRenderer *renderer, double scale_x, double scale_y)
{
    renderer->scale_x = renderer_clamp_scale(scale_x);
    renderer->scale_y = renderer_clamp_scale(scale_y);
    renderer_clear_render_lists(renderer);
    renderer_update_scaled_dimensions(renderer);
    renderer_setup_tiles_for_size(renderer, renderer->scaled_width, renderer->scaled_height);
}

void renderer_set_offset(ViewRenderer *renderer, int32_t x, int32_t y)
{
    renderer->offset_x = x;
    renderer->offset_y = y;
}

void renderer_set_window_size(ViewRenderer *renderer, int32_t width, int32_t height)
{
    renderer->window_width = width;
    renderer->window_height = height;
}

// ---- Repaint requests and idle work ----

namespace {

// Merges a region of `tile` into `list`. Without memory for an item the
// region is dropped: it goes unpainted, and nothing else is harmed.
RenderListItem *queue_region(RenderListItem *list, ImageTile *tile, int32_t x, int32_t y,
                             int32_t width, int32_t height)
{
    RenderListItem *item = render_list_item_new();
    if (!item)
        return list;
    item->tile = tile;
    item->x = x;
    item->y = y;
    item->width = width;
    item->height = height;
    return render_list_merge_or_append_item(list, item);
}

// Cuts a rectangle in scaled-image pixels along the tile grid into the fast
// list. The arithmetic is 64-bit so that any rectangle the host can pass maps
// without wrapping; the grid bounds what is visited.
void queue_scaled_rect(ViewRenderer *renderer, int64_t x, int64_t y, int64_t width, int64_t height)
{
    if (renderer->source->width == 0 || renderer->source->height == 0)
        return;
    int64_t first_row = std::max<int64_t>(y / TILE_SIZE, 0);
    int64_t last_row = std::min<int64_t>((y + height - 1) / TILE_SIZE, renderer->tiles_down - 1);
    int64_t first_column = std::max<int64_t>(x / TILE_SIZE, 0);
    int64_t last_column =
        std::min<int64_t>((x + width - 1) / TILE_SIZE, renderer->tiles_across - 1);
    for (int64_t row = first_row; row <= last_row; row++) {
        for (int64_t column = first_column; column <= last_column; column++) {
            ImageTile *tile = &renderer->tiles[row * renderer->tiles_across + column];
            int64_t left = std::max<int64_t>(x, tile->x);
            int64_t top = std::max<int64_t>(y, tile->y);
            int64_t right = std::min<int64_t>(x + width, tile->x + tile->width);
            int64_t bottom = std::min<int64_t>(y + height, tile->y + tile->height);
            if (right <= left || bottom <= top)
                continue;
            renderer->renderlist_fast = queue_region(
                renderer->renderlist_fast, tile, static_cast<int32_t>(left - tile->x),
                static_cast<int32_t>(top - tile->y), static_cast<int32_t>(right - left),
                static_cast<int32_t>(bottom - top));
        }
    }
    // Last: the host may call back into the module from here, and must find
    // the whole request queued. Nothing touches the renderer afterwards.
    util_wakeup_idle();
}

}  // namespace

void renderer_refresh_rect(ViewRenderer *renderer, int32_t x, int32_t y, int32_t width,
                           int32_t height)
{
    // Only the right and bottom edges are clipped: a rectangle that starts
    // left of or above the image keeps its full size from the image's edge.
    int64_t scaled_x = std::max<int64_t>(int64_t{x} - renderer->offset_x, 0);
    int64_t scaled_y = std::max<int64_t>(int64_t{y} - renderer->offset_y, 0);
    int64_t scaled_width = std::min<int64_t>(width, renderer->scaled_width - scaled_x);
    int64_t scaled_height = std::min<int64_t>(height, renderer->scaled_height - scaled_y);
    queue_scaled_rect(renderer, scaled_x, scaled_y, scaled_width, scaled_height);
}

void renderer_draw(ViewRenderer *renderer, int32_t x, int32_t y, int32_t width, int32_t height)
{
    renderer_refresh_rect(renderer, x, y, width, height);
}

void renderer_draw_scaled_coord(ViewRenderer *renderer, int32_t x, int32_t y, int32_t width,
                                int32_t height)
{
    queue_scaled_rect(renderer, x, y, width, height);
}

int32_t renderer_process_render_list_item(ViewRenderer *renderer, int32_t fast)
{
    RenderListItem *&list = fast ? renderer->renderlist_fast : renderer->renderlist_slow;
    RenderListItem *item = list;
    if (!item)
        return 0;
    renderer_render_tile(renderer, item->tile, item->x, item->y, item->width, item->height, fast);
    if (fast) {
        renderer->renderlist_slow = queue_region(renderer->renderlist_slow, item->tile, item->x,
                                                 item->y, item->width, item->height);
    }
    list = render_list_remove_and_free_first(list);
    return list != nullptr;
}

int32_t renderer_on_idle(ViewRenderer *renderer)
{
    if (renderer->renderlist_fast)
        renderer_process_render_list_item(renderer, 1);
    else if (renderer->renderlist_slow)
        renderer_process_render_list_item(renderer, 0);
    return renderer->renderlist_fast || renderer->renderlist_slow;
}

int32_t renderer_process_queue(ViewRenderer *renderer, int32_t limit, int32_t fast)
{
    if (limit < 0)
        return 1;
    if (limit == 0)
        limit = 1000000000;
    int32_t remaining = 0;
    for (int32_t done = 0; done < limit; done++) {
        if (!(fast ? renderer->renderlist_fast : renderer->renderlist_slow))
            break;
        remaining = renderer_process_render_list_item(renderer, fast);
    }
    return remaining;
}

void renderer_clear_render_lists(ViewRenderer *renderer)
{
    render_list_free(renderer->renderlist_fast);
    renderer->renderlist_fast = nullptr;
    render_list_free(renderer->renderlist_slow);
    renderer->renderlist_slow = nullptr;
}

RendererGeometry renderer_check_geometry(int32_t source_width, int32_t source_height,
                                         double scale_x, double scale_y)
{
    int64_t width = scaled_extent(source_width, renderer_clamp_scale(scale_x));
    int64_t height = scaled_extent(source_height, renderer_clamp_scale(scale_y));
    if (width == INT64_MAX || height == INT64_MAX)
        return RENDERER_GEOMETRY_TOO_LARGE;
    if (tiles_for_extent(width) * tiles_for_extent(height) > INT32_MAX)
        return RENDERER_GEOMETRY_TOO_LARGE;
    return RENDERER_GEOMETRY_OK;
}

void renderer_update_scaled_dimensions(ViewRenderer *renderer)
{
    // A size past 32 bits shows as no image; the binding refuses such
    // geometry before it gets here, so this only keeps the record defined.
    int64_t width = scaled_extent(renderer->source->width, renderer->scale_x);
    int64_t height = scaled_extent(renderer->source->height, renderer->scale_y);
    bool fits = width != INT64_MAX && height != INT64_MAX;
    renderer->scaled_width = fits ? static_cast<int32_t>(width) : 0;
    renderer->scaled_height = fits ? static_cast<int32_t>(height) : 0;
}

void renderer_setup_tiles(ViewRenderer *renderer)
{
    renderer_setup_tiles_for_size(renderer, renderer->scaled_width, renderer->scaled_height);
}

void renderer_setup_tiles_for_size(ViewRenderer *renderer, int32_t width, int32_t height)
{
    int64_t across = tiles_for_extent(width);
    int64_t down = tiles_for_extent(height);
    int64_t count = across * down;
    if (count > INT32_MAX || !resize_tile_array(renderer, static_cast<int32_t>(count))) {
        // No room for the grid: show nothing rather than a grid that lies.
        resize_tile_array(renderer, 0);
        renderer->tiles_across = 0;
        renderer->tiles_down = 0;
        renderer->scaled_width = 0;
        renderer->scaled_height = 0;
        return;
    }
    renderer->tiles_across = static_cast<int32_t>(across);
    renderer->tiles_down = static_cast<int32_t>(down);
    ImageTile *tile = renderer->tiles;
    for (int32_t row = 0; row < renderer->tiles_down; row++) {
        for (int32_t column = 0; column < renderer->tiles_across; column++, tile++) {
            tile->pixels = nullptr;
            tile->spare_pixels = nullptr;
            tile->x = column * TILE_SIZE;
            tile->y = row * TILE_SIZE;
            tile->width = width - tile->x < TILE_SIZE ? width - tile->x : TILE_SIZE;
            tile->height = height - tile->y < TILE_SIZE ? height - tile->y : TILE_SIZE;
        }
    }
}

void renderer_allocate_tiles(ViewRenderer *renderer, int32_t count)
{
    resize_tile_array(renderer, count > 0 ? count : 0);
}

void renderer_free_tile_buffers(ViewRenderer *renderer)
{
    if (!renderer->tiles)
        return;
    for (int32_t i = 0; i < renderer->tile_count; i++)
        tile_free_buffers(&renderer->tiles[i]);
}

bool renderer_layout_failed(const ViewRenderer *renderer)
{
    if (renderer->tiles_across > 0)
        return false;
    int64_t width = scaled_extent(renderer->source->width, renderer->scale_x);
    int64_t height = scaled_extent(renderer->source->height, renderer->scale_y);
    return width > 0 && height > 0;
}

// ---- Tile rendering ----

namespace {

enum class RenderWay { direct, sharpened };

struct RenderChoice {
    RenderWay way;
    GdkInterpType interp;
};

constexpr int32_t kQualityMinExtent = 32;
constexpr int64_t kNearestAbove = 4;  // magnification, both axes
constexpr int64_t kHyperAbove = 2;

// The first row that holds wins. Multiples are 64-bit so that no width can
// wrap them.
RenderChoice choose_rendering(const ViewRenderer *renderer, int32_t fast)
{
    const int64_t width = renderer->source->width;
    const int64_t height = renderer->source->height;
    const int64_t scaled_width = renderer->scaled_width;
    const int64_t scaled_height = renderer->scaled_height;
    if (fast)
        return {RenderWay::direct, GDK_INTERP_NEAREST};
    if (scaled_width < kQualityMinExtent || scaled_height < kQualityMinExtent)
        return {RenderWay::direct, GDK_INTERP_NEAREST};
    if (scaled_width == width && scaled_height == height)
        return {RenderWay::direct, GDK_INTERP_NEAREST};
    if (scaled_width > kNearestAbove * width && scaled_height > kNearestAbove * height)
        return {RenderWay::direct, GDK_INTERP_NEAREST};
    if (scaled_width > kHyperAbove * width && scaled_height > kHyperAbove * height)
        return {RenderWay::direct, GDK_INTERP_HYPER};
    return {RenderWay::sharpened, GDK_INTERP_HYPER};
}

}  // namespace

void renderer_render_tile(ViewRenderer *renderer, ImageTile *tile, int32_t x, int32_t y,
                          int32_t width, int32_t height, int32_t fast)
{
    RenderChoice choice = choose_rendering(renderer, fast);
    // The checkerboard's origin is the region's first pixel in scaled-image
    // pixels, so its squares stay put across tiles, ways and passes.
    ScalerCall call = {x,
                       y,
                       width,
                       height,
                       -static_cast<double>(tile->x),
                       -static_cast<double>(tile->y),
                       renderer->scale_x,
                       renderer->scale_y,
                       choice.interp,
                       tile->x + x,
                       tile->y + y};
    if (choice.way == RenderWay::sharpened) {
        // The render buffer is the tile shifted by one pixel, with a ring of
        // the neighbouring scaled-image pixels for the 3 x 3 filter.
        uint8_t *buffer = get_render_buffer();
        if (!buffer)
            return;  // no memory to render into: the region keeps what it shows
        ScalerTarget target = {buffer, tile->width + 2, tile->height + 2, RENDER_BUFFER_ROWSTRIDE};
        call.width = width + 2;
        call.height = height + 2;
        call.offset_x = 1.0 - tile->x;
        call.offset_y = 1.0 - tile->y;
        call.check_x -= 1;
        call.check_y -= 1;
        scaler_render(renderer->source, &target, &call);
        tile_from_buffer_and_sharpen(tile, buffer, x, y, width, height, SHARPEN_STRENGTH);
    } else {
        tile_prepare(tile);
        if (!tile->pixels)
            return;
        ScalerTarget target = {tile->pixels, tile->width, tile->height, TILE_ROWSTRIDE};
        scaler_render(renderer->source, &target, &call);
    }
    tile_postprocess(tile, x, y, width, height);
    renderer_tile_to_window(renderer, tile, x, y, width, height);
}
