// The renderer record: geometry, the layout of the tile grid over the scaled
// image, the repaint requests, the render lists' lifetime and the scheduling
// of idle steps and queue calls.
#include "renderer.h"

#include "dispatch.h"
#include "host.h"
#include "macrenderer.h"
#include "trace.h"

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

void empty_list(ViewRenderer *renderer, RenderListItem *&list, bool settle_tiles);

// Empties both lists before a new grid, which releases every record anyway.
void drop_queued_work(ViewRenderer *renderer)
{
    empty_list(renderer, renderer->renderlist_fast, false);
    empty_list(renderer, renderer->renderlist_slow, false);
}

}  // namespace

ViewRenderer *renderer_new()
{
    trace_puts("renderer_new");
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
    trace_puts("*** renderer_free");
    // No worker may read the image once its owner is given back.
    dispatch_release(renderer);
    image_free(renderer->source);
    renderer->source = nullptr;
    trace_puts("    free renderlist_fast");
    empty_list(renderer, renderer->renderlist_fast, false);
    trace_puts("    free renderlist_slow");
    empty_list(renderer, renderer->renderlist_slow, false);
    if (renderer->grid.laid_out)
        grid_release(renderer);
    trace_puts("    free renderer");
    free(renderer);
    trace_puts("    freed");
}

void renderer_set_image(ViewRenderer *renderer, const uint8_t *pixels, int32_t format,
                        int32_t width, int32_t height, void *owner, void *owned_pixels)
{
    // The old image's owner goes in image_set: no worker may read it after.
    dispatch_settle(renderer, DISPATCH_DROP);
    image_set(renderer->source, pixels, format, width, height, owner, owned_pixels);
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
    dispatch_settle(renderer, DISPATCH_DROP);
    renderer->scale_x = renderer_clamp_scale(scale_x);
    renderer->scale_y = renderer_clamp_scale(scale_y);
    renderer_update_scaled_dimensions(renderer);
    renderer_setup_tiles_for_size(renderer, renderer->scaled_width, renderer->scaled_height);
}

void renderer_set_offset(ViewRenderer *renderer, int32_t x, int32_t y)
{
    // The pieces ahead do not depend on the pan; they are waited for, so
    // that no worker is in work while the window's buffers change hands.
    dispatch_settle(renderer, DISPATCH_KEEP);
    renderer->offset_x = x;
    renderer->offset_y = y;
}

void renderer_set_window_size(ViewRenderer *renderer, int32_t width, int32_t height)
{
    dispatch_settle(renderer, DISPATCH_KEEP);
    renderer->window_width = width;
    renderer->window_height = height;
    renderer->window_size_set = true;
    grid_reserve_window(renderer);
}

// ---- Repaint requests and idle work ----

namespace {

// Merges a region of `tile` into one of the lists. Without memory for an
// item the region is dropped: it goes unpainted, and nothing else is harmed.
void queue_region(ViewRenderer *renderer, RenderListKind kind, ImageTile *tile, int32_t x,
                  int32_t y, int32_t width, int32_t height)
{
    RenderListItem *item = render_list_item_new();
    if (!item) {
        grid_settle(renderer, tile);
        return;
    }
    item->tile = tile;
    item->x = x;
    item->y = y;
    item->width = width;
    item->height = height;
    bool fast = kind == RENDER_LIST_FAST;
    RenderListItem *&list = fast ? renderer->renderlist_fast : renderer->renderlist_slow;
    RenderListItem *&last = fast ? renderer->renderlist_fast_last : renderer->renderlist_slow_last;
    list = render_list_merge_or_append_queued(list, &last, kind, item);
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
    // A tile's record is made only for a piece that is not empty.
    const int64_t grid_width = renderer->grid.width;
    const int64_t grid_height = renderer->grid.height;
    for (int64_t row = first_row; row <= last_row; row++) {
        const int64_t tile_y = row * TILE_SIZE;
        const int64_t top = std::max<int64_t>(y, tile_y);
        const int64_t bottom = std::min<int64_t>(
            y + height, tile_y + std::min<int64_t>(grid_height - tile_y, TILE_SIZE));
        for (int64_t column = first_column; column <= last_column; column++) {
            const int64_t tile_x = column * TILE_SIZE;
            const int64_t left = std::max<int64_t>(x, tile_x);
            const int64_t right = std::min<int64_t>(
                x + width, tile_x + std::min<int64_t>(grid_width - tile_x, TILE_SIZE));
            if (right <= left || bottom <= top)
                continue;
            ImageTile *tile = renderer_tile(
                renderer, static_cast<int32_t>(row * renderer->tiles_across + column));
            if (!tile)
                continue;  // no memory for its record: the piece is dropped
            queue_region(renderer, RENDER_LIST_FAST, tile, static_cast<int32_t>(left - tile_x),
                         static_cast<int32_t>(top - tile_y), static_cast<int32_t>(right - left),
                         static_cast<int32_t>(bottom - top));
        }
    }
    // The pool starts on the new work while the host goes on to its first
    // idle call.
    dispatch_ahead(renderer);
    // Last: the host may call back into the module from here, and must find
    // the whole request queued. Nothing touches the renderer afterwards.
    host_wake_idle();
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
    // Nothing outside the window can be seen: once the host has said how
    // large it is, a request of any size costs at most the window's tiles.
    if (renderer->window_size_set) {
        const int64_t window_x = -int64_t{renderer->offset_x};
        const int64_t window_y = -int64_t{renderer->offset_y};
        const int64_t right = std::min(scaled_x + scaled_width, window_x + renderer->window_width);
        const int64_t bottom =
            std::min(scaled_y + scaled_height, window_y + renderer->window_height);
        scaled_x = std::max(scaled_x, window_x);
        scaled_y = std::max(scaled_y, window_y);
        scaled_width = right - scaled_x;
        scaled_height = bottom - scaled_y;
    }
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

namespace {

// Takes the first item off its list once it is done. A fast item's region
// then waits in the slow list.
void retire_first(ViewRenderer *renderer, int32_t fast)
{
    RenderListItem *&list = fast ? renderer->renderlist_fast : renderer->renderlist_slow;
    RenderListItem *item = list;
    if (fast) {
        // Only the first slow item can be partly drawn. The fast pass has just
        // painted over some of its bands, and the merge below may widen it:
        // it starts over, so that no part of it keeps the fast picture.
        RenderListItem *slow = renderer->renderlist_slow;
        if (slow && slow->tile == item->tile)
            slow->band_next_x = slow->band_next_y = 0;
        queue_region(renderer, RENDER_LIST_SLOW, item->tile, item->x, item->y, item->width,
                     item->height);
    }
    list = render_list_remove_and_free_first(list);
}

// One batch from the head of the chosen list; the items it finished leave
// the list in their order. Returns how many did.
int32_t process_batch(ViewRenderer *renderer, int32_t fast, DispatchMode mode, int32_t max_items)
{
    int32_t done = dispatch_batch(renderer, fast, mode, max_items);
    for (int32_t i = 0; i < done; i++)
        retire_first(renderer, fast);
    return done;
}

bool has_items(const ViewRenderer *renderer, int32_t fast)
{
    return (fast ? renderer->renderlist_fast : renderer->renderlist_slow) != nullptr;
}

}  // namespace

int32_t renderer_process_render_list_item(ViewRenderer *renderer, int32_t fast)
{
    if (!has_items(renderer, fast))
        return 0;
    if (dispatch_ready(renderer, fast)) {
        retire_first(renderer, fast);
    } else {
        if (!fast)
            dispatch_settle(renderer, DISPATCH_KEEP);
        process_batch(renderer, fast, DISPATCH_WHOLE_ITEMS, 1);
    }
    dispatch_ahead(renderer);
    renderer_end_presentation(renderer);
    return has_items(renderer, fast);
}

// One queued region per call, the fast pass first, each call within the step
// budget, so the host's window keeps answering at any zoom and image size.
// The pool renders what comes next while the host does its own work: the
// window's flush comes after the pieces are handed out.
int32_t renderer_on_idle(ViewRenderer *renderer)
{
    if (renderer->renderlist_fast || renderer->renderlist_slow) {
        const int32_t fast = renderer->renderlist_fast != nullptr;
        if (dispatch_step(renderer))
            retire_first(renderer, fast);
        dispatch_ahead(renderer);
        renderer_end_presentation(renderer);
    }
    return renderer->renderlist_fast || renderer->renderlist_slow;
}

int32_t renderer_process_queue(ViewRenderer *renderer, int32_t limit, int32_t fast)
{
    if (limit < 0)
        return 1;
    if (limit == 0)
        limit = 1000000000;
    int32_t remaining = 0;
    for (int32_t done = 0; done < limit && has_items(renderer, fast);) {
        // What the pool has rendered ahead is presented as it comes; the rest
        // in batches, of quality work shared among the workers once those are
        // settled (fast items are rendered on the calling thread).
        if (dispatch_ready(renderer, fast)) {
            retire_first(renderer, fast);
            remaining = has_items(renderer, fast);
            done++;
            continue;
        }
        if (!fast)
            dispatch_settle(renderer, DISPATCH_KEEP);
        int32_t finished = process_batch(renderer, fast, DISPATCH_WHOLE_ITEMS, limit - done);
        remaining = has_items(renderer, fast);
        if (finished == 0)
            break;
        done += finished;
    }
    dispatch_ahead(renderer);
    renderer_end_presentation(renderer);
    return remaining;
}

void renderer_clear_render_lists(ViewRenderer *renderer)
{
    dispatch_settle(renderer, DISPATCH_DROP);
    empty_list(renderer, renderer->renderlist_fast, true);
    empty_list(renderer, renderer->renderlist_slow, true);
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
    // Records go with the old grid, and no item may outlive its tile.
    dispatch_settle(renderer, DISPATCH_DROP);
    drop_queued_work(renderer);
    renderer_free_tile_buffers(renderer);
    TileGrid &grid = renderer->grid;
    grid.laid_out = true;
    int64_t across = tiles_for_extent(width);
    int64_t down = tiles_for_extent(height);
    if (across * down > INT32_MAX) {
        // A count the records cannot hold: show nothing rather than a grid that lies.
        across = down = 0;
        renderer->scaled_width = 0;
        renderer->scaled_height = 0;
    }
    renderer->tile_count = static_cast<int32_t>(across * down);
    renderer->tiles_across = static_cast<int32_t>(across);
    renderer->tiles_down = static_cast<int32_t>(down);
    grid.width = across ? width : 0;
    grid.height = down ? height : 0;
}

void renderer_allocate_tiles(ViewRenderer *renderer, int32_t count)
{
    dispatch_settle(renderer, DISPATCH_DROP);
    drop_queued_work(renderer);
    renderer_free_tile_buffers(renderer);
    renderer->grid.laid_out = true;
    renderer->tile_count = count > 0 ? count : 0;
}

namespace {

// Settling each tile can be left out where every record goes right after.
void empty_list(ViewRenderer *renderer, RenderListItem *&list, bool settle_tiles)
{
    while (list) {
        RenderListItem *item = list;
        ImageTile *tile = item->tile;
        list = item->next_item;
        render_list_item_free(item);
        if (settle_tiles)
            grid_settle(renderer, tile);
    }
}

}  // namespace
