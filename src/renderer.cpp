// The renderer record: geometry, the tile grid over the scaled image, the
// render lists' lifetime, and tile rendering.
#include "renderer.h"

#include "macrenderer.h"
#include "pool.h"
#include "scaler.h"
#include "util.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A tile's record in the lazy grid.
struct GridTile {
    ImageTile tile;  // first, so that a tile the grid hands out maps back to its record
    int32_t index;
    bool budgeted;  // `tile.pixels` came from the budget
    bool in_order;  // linked in the drawn order
    GridTile *drawn_before;
    GridTile *drawn_after;
};

namespace {

// An idle step renders at most this much of a quality item for each thread
// of the pool: under a millisecond of HYPER filtering on one core of the
// machines this was measured on, so that a step stays within a few
// milliseconds with the handing over, the imbalance between shares and the
// drawing. Beyond it the item is drawn in bands.
constexpr int64_t kStepBudgetPerThread = 128 * 1024;
// Less work than this per thread costs more to hand over than it saves (each
// share is a scaler call of its own, which builds its filter tables anew); a
// fast-pass tile (one pixel made per pixel shown) stays below it.
constexpr int64_t kShareMinimum = 16 * 1024;
int64_t g_step_budget = 0;  // 0: kStepBudgetPerThread for each thread
int64_t g_share_minimum = kShareMinimum;

int64_t step_budget()
{
    return g_step_budget ? g_step_budget : kStepBudgetPerThread * pool_thread_count();
}

// Renders the next bands of a quality item, as much as `budget` allows but
// at least one; false once its last band is drawn.
bool render_next_bands(ViewRenderer *renderer, RenderListItem *item, int64_t budget);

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
void release_buffers(ViewRenderer *renderer, GridTile *record, bool keep);
void free_records(ViewRenderer *renderer);

// Empties both lists before a new grid, which releases every record anyway.
void drop_queued_work(ViewRenderer *renderer)
{
    empty_list(renderer, renderer->renderlist_fast, false);
    empty_list(renderer, renderer->renderlist_slow, false);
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
    empty_list(renderer, renderer->renderlist_fast, false);
    puts("    free renderlist_slow");
    empty_list(renderer, renderer->renderlist_slow, false);
    TileGrid &grid = renderer->grid;
    if (grid.laid_out) {
        puts("    free tile buffers");
        for (uint32_t i = 0; grid.slots && i <= grid.slot_mask; i++)
            if (grid.slots[i])
                release_buffers(renderer, grid.slots[i], false);
        while (uint8_t *spare = grid.spare) {
            memcpy(&grid.spare, spare, sizeof grid.spare);
            free(spare);
        }
        grid.held = 0;
        puts("    free tiles");
        free_records(renderer);
    }
    puts("    free renderer");
    free(renderer);
    puts("    freed");
}

void renderer_set_image(ViewRenderer *renderer, const uint8_t *pixels, int32_t format,
                        int32_t width, int32_t height, void *owner, void *owned_pixels)
{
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
    renderer->scale_x = renderer_clamp_scale(scale_x);
    renderer->scale_y = renderer_clamp_scale(scale_y);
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
    renderer->window_size_set = true;
}

// ---- Repaint requests and idle work ----

namespace {

void settle(ViewRenderer *renderer, ImageTile *tile);

// Merges a region of `tile` into one of the lists. Without memory for an
// item the region is dropped: it goes unpainted, and nothing else is harmed.
void queue_region(ViewRenderer *renderer, RenderListKind kind, ImageTile *tile, int32_t x,
                  int32_t y, int32_t width, int32_t height)
{
    RenderListItem *item = render_list_item_new();
    if (!item) {
        settle(renderer, tile);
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

// One item of the chosen list. A quality item is rendered whole without a
// budget; with one, in bands, and it stays first until its last band is drawn.
int32_t process_first_item(ViewRenderer *renderer, int32_t fast, int64_t budget)
{
    RenderListItem *&list = fast ? renderer->renderlist_fast : renderer->renderlist_slow;
    RenderListItem *item = list;
    if (!item)
        return 0;
    // The tile's buffer comes from the renderer's budget; without one the
    // region goes unpainted and leaves the list as if it had been drawn.
    bool prepared = renderer_prepare_tile(renderer, item->tile);
    if (prepared && !fast && budget > 0) {
        if (render_next_bands(renderer, item, budget))
            return 1;
    } else if (prepared) {
        renderer_render_tile(renderer, item->tile, item->x, item->y, item->width, item->height,
                             fast);
    }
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
    return list != nullptr;
}

}  // namespace

int32_t renderer_process_render_list_item(ViewRenderer *renderer, int32_t fast)
{
    return process_first_item(renderer, fast, 0);
}

// Each call stays within the step budget, so the host's window keeps
// answering at any zoom and image size.
int32_t renderer_on_idle(ViewRenderer *renderer)
{
    if (renderer->renderlist_fast)
        process_first_item(renderer, 1, 0);
    else if (renderer->renderlist_slow)
        process_first_item(renderer, 0, step_budget());
    return renderer->renderlist_fast || renderer->renderlist_slow;
}

void renderer_set_work_limits(int64_t step_budget, int64_t share_minimum)
{
    g_step_budget = step_budget > 0 ? step_budget : 0;
    g_share_minimum = share_minimum > 0 ? share_minimum : kShareMinimum;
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
    drop_queued_work(renderer);
    renderer_free_tile_buffers(renderer);
    renderer->grid.laid_out = true;
    renderer->tile_count = count > 0 ? count : 0;
}

void renderer_free_tile_buffers(ViewRenderer *renderer)
{
    TileGrid &grid = renderer->grid;
    bool queued = false;
    for (uint32_t i = 0; grid.slots && i <= grid.slot_mask; i++) {
        if (GridTile *record = grid.slots[i]) {
            release_buffers(renderer, record, true);
            queued = queued || record->tile.queued[0] || record->tile.queued[1];
        }
    }
    // The records that remain hold nothing a layout cannot give again.
    if (!queued)
        free_records(renderer);
}

// ---- The lazy grid: tile records and their buffers ----

namespace {

constexpr int64_t kMinBudgetBuffers =
    ((int64_t{64} << 20) + TILE_BUFFER_BYTES - 1) / TILE_BUFFER_BYTES;
constexpr int64_t kWindowsInBudget = 4;
constexpr uint64_t kFirstSlots = 64;

// Runs of eight neighbours in a row keep their order in the slots, so that a
// request's tiles share cache lines; the runs themselves are spread by mixing.
uint32_t slot_for(int32_t index, uint32_t mask)
{
    uint32_t h = static_cast<uint32_t>(index) >> 3;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return ((h << 3) | (static_cast<uint32_t>(index) & 7)) & mask;
}

GridTile *table_find(const TileGrid &grid, int32_t index)
{
    if (!grid.slots)
        return nullptr;
    for (uint32_t s = slot_for(index, grid.slot_mask);; s = (s + 1) & grid.slot_mask) {
        GridTile *record = grid.slots[s];
        if (!record || record->index == index)
            return record;
    }
}

void table_place(GridTile **slots, uint32_t mask, GridTile *record)
{
    uint32_t s = slot_for(record->index, mask);
    while (slots[s])
        s = (s + 1) & mask;
    slots[s] = record;
}

// At most three quarters of the slots are used, so that probes stay short.
bool table_insert(TileGrid &grid, GridTile *record)
{
    uint64_t capacity = grid.slots ? uint64_t{grid.slot_mask} + 1 : 0;
    if ((uint64_t(grid.records) + 1) * 4 > capacity * 3) {
        uint64_t grown = capacity ? capacity * 2 : kFirstSlots;
        if (grown > (uint64_t{1} << 31))
            return false;
        GridTile **slots = static_cast<GridTile **>(calloc(grown, sizeof(GridTile *)));
        if (!slots)
            return false;
        uint32_t mask = static_cast<uint32_t>(grown - 1);
        for (uint64_t i = 0; i < capacity; i++)
            if (grid.slots[i])
                table_place(slots, mask, grid.slots[i]);
        free(grid.slots);
        grid.slots = slots;
        grid.slot_mask = mask;
    }
    table_place(grid.slots, grid.slot_mask, record);
    grid.records++;
    return true;
}

// Deletion under linear probing: the records after the hole in its run move
// up where their probe would pass it, so that no later search stops short.
void table_remove(TileGrid &grid, GridTile *record)
{
    const uint32_t mask = grid.slot_mask;
    uint32_t hole = slot_for(record->index, mask);
    while (grid.slots[hole] != record)
        hole = (hole + 1) & mask;
    for (uint32_t s = (hole + 1) & mask; grid.slots[s]; s = (s + 1) & mask) {
        uint32_t home = slot_for(grid.slots[s]->index, mask);
        bool reached_past_hole =
            hole <= s ? (hole < home && home <= s) : (hole < home || home <= s);
        if (reached_past_hole)
            continue;
        grid.slots[hole] = grid.slots[s];
        hole = s;
    }
    grid.slots[hole] = nullptr;
    grid.records--;
}

void order_unlink(TileGrid &grid, GridTile *record)
{
    if (!record->in_order)
        return;
    (record->drawn_before ? record->drawn_before->drawn_after : grid.least_recent) =
        record->drawn_after;
    (record->drawn_after ? record->drawn_after->drawn_before : grid.most_recent) =
        record->drawn_before;
    record->drawn_before = record->drawn_after = nullptr;
    record->in_order = false;
}

void order_link(TileGrid &grid, GridTile *record, bool newest)
{
    order_unlink(grid, record);
    GridTile *&end = newest ? grid.most_recent : grid.least_recent;
    (newest ? record->drawn_before : record->drawn_after) = end;
    if (end)
        (newest ? end->drawn_after : end->drawn_before) = record;
    else
        (newest ? grid.least_recent : grid.most_recent) = record;
    end = record;
    record->in_order = true;
}

bool is_queued(const GridTile *record)
{
    return record->tile.queued[RENDER_LIST_FAST] || record->tile.queued[RENDER_LIST_SLOW];
}

// The record behind a tile of this grid, or null for any other tile.
GridTile *grid_record(const ViewRenderer *renderer, const ImageTile *tile)
{
    if (!tile || tile->x < 0 || tile->y < 0 || renderer->tiles_across < 1)
        return nullptr;
    int64_t column = tile->x / TILE_SIZE;
    int64_t index = int64_t{tile->y / TILE_SIZE} * renderer->tiles_across + column;
    if (column >= renderer->tiles_across || index >= renderer->tile_count)
        return nullptr;
    GridTile *record = table_find(renderer->grid, static_cast<int32_t>(index));
    return record && &record->tile == tile ? record : nullptr;
}

void release_record(ViewRenderer *renderer, GridTile *record)
{
    release_buffers(renderer, record, true);
    table_remove(renderer->grid, record);
    free(record);
}

// Once no item waits for a tile, a record without a buffer goes, and a
// budgeted buffer that left the drawn order comes back to it.
void settle(ViewRenderer *renderer, ImageTile *tile)
{
    GridTile *record = grid_record(renderer, tile);
    if (!record || is_queued(record))
        return;
    if (!tile->pixels && !tile->spare_pixels)
        release_record(renderer, record);
    else if (record->budgeted && !record->in_order)
        order_link(renderer->grid, record, false);
}

// Settling each tile can be left out where every record goes right after.
void empty_list(ViewRenderer *renderer, RenderListItem *&list, bool settle_tiles)
{
    while (list) {
        RenderListItem *item = list;
        ImageTile *tile = item->tile;
        list = item->next_item;
        render_list_item_free(item);
        if (settle_tiles)
            settle(renderer, tile);
    }
}

void spare_push(TileGrid &grid, uint8_t *buffer)
{
    memcpy(buffer, &grid.spare, sizeof grid.spare);
    grid.spare = buffer;
}

uint8_t *spare_pop(TileGrid &grid)
{
    uint8_t *buffer = grid.spare;
    if (buffer)
        memcpy(&grid.spare, buffer, sizeof grid.spare);
    return buffer;
}

// Releases both buffers of the tile. A budgeted one stays as a spare when
// `keep` and the budget allow.
void release_buffers(ViewRenderer *renderer, GridTile *record, bool keep)
{
    TileGrid &grid = renderer->grid;
    order_unlink(grid, record);
    uint8_t *pixels = record->tile.pixels;
    record->tile.pixels = nullptr;
    if (pixels && record->budgeted && keep && grid.held <= renderer_tile_buffer_budget(renderer)) {
        spare_push(grid, pixels);
    } else if (pixels) {
        grid.held -= record->budgeted ? 1 : 0;
        free(pixels);
    }
    record->budgeted = false;
    free(record->tile.spare_pixels);
    record->tile.spare_pixels = nullptr;
}

void free_records(ViewRenderer *renderer)
{
    TileGrid &grid = renderer->grid;
    for (uint32_t i = 0; grid.slots && i <= grid.slot_mask; i++)
        free(grid.slots[i]);
    free(grid.slots);
    grid.slots = nullptr;
    grid.slot_mask = 0;
    grid.records = 0;
    grid.least_recent = grid.most_recent = nullptr;
}

bool in_window(const ViewRenderer *renderer, const ImageTile &tile)
{
    const int64_t left = -int64_t{renderer->offset_x};
    const int64_t top = -int64_t{renderer->offset_y};
    return tile.x < left + renderer->window_width && left < int64_t{tile.x} + tile.width &&
           tile.y < top + renderer->window_height && top < int64_t{tile.y} + tile.height;
}

// The buffer of the least recently drawn tile that waits in neither list and
// lies outside the window; its record goes with it, since it holds nothing
// else. Whatever a request paints next is rendered anew before it is drawn,
// so no pixel anyone sees came from the buffer's former tile.
uint8_t *take_over_buffer(ViewRenderer *renderer)
{
    TileGrid &grid = renderer->grid;
    for (GridTile *record = grid.least_recent; record;) {
        GridTile *next = record->drawn_after;
        if (is_queued(record)) {
            // Out of the order until it is drawn: later searches pass it by.
            order_unlink(grid, record);
        } else if (!in_window(renderer, record->tile)) {
            uint8_t *buffer = record->tile.pixels;
            record->tile.pixels = nullptr;
            record->budgeted = false;
            release_record(renderer, record);
            return buffer;
        }
        record = next;
    }
    return nullptr;
}

uint8_t *take_buffer(ViewRenderer *renderer)
{
    TileGrid &grid = renderer->grid;
    if (uint8_t *buffer = spare_pop(grid))
        return buffer;
    if (grid.held >= renderer_tile_buffer_budget(renderer)) {
        if (uint8_t *buffer = take_over_buffer(renderer))
            return buffer;
    }
    uint8_t *buffer = static_cast<uint8_t *>(malloc(TILE_BUFFER_BYTES));
    grid.held += buffer ? 1 : 0;
    return buffer;
}

// The most tiles a window of `extent` pixels can meet in one direction.
int64_t window_tiles(int32_t extent)
{
    return extent < 1 ? 0 : (int64_t{extent} + TILE_SIZE - 1) / TILE_SIZE + 1;
}

}  // namespace

ImageTile *renderer_tile(ViewRenderer *renderer, int32_t index)
{
    const int32_t across = renderer->tiles_across;
    if (index < 0 || index >= renderer->tile_count || across < 1 ||
        index / across >= renderer->tiles_down)
        return nullptr;
    TileGrid &grid = renderer->grid;
    if (GridTile *record = table_find(grid, index))
        return &record->tile;
    GridTile *record = static_cast<GridTile *>(calloc(1, sizeof(GridTile)));
    if (!record)
        return nullptr;
    record->index = index;
    ImageTile &tile = record->tile;
    tile.x = index % across * TILE_SIZE;
    tile.y = index / across * TILE_SIZE;
    tile.width = std::min(grid.width - tile.x, TILE_SIZE);
    tile.height = std::min(grid.height - tile.y, TILE_SIZE);
    if (!table_insert(grid, record)) {
        free(record);
        return nullptr;
    }
    return &tile;
}

ImageTile *renderer_find_tile(const ViewRenderer *renderer, int32_t index)
{
    GridTile *record = table_find(renderer->grid, index);
    return record ? &record->tile : nullptr;
}

int32_t renderer_tile_records(const ViewRenderer *renderer)
{
    return renderer->grid.records;
}

int64_t renderer_tile_buffer_budget(const ViewRenderer *renderer)
{
    int64_t window = window_tiles(renderer->window_width) * window_tiles(renderer->window_height);
    return std::max(kMinBudgetBuffers, kWindowsInBudget * window);
}

int64_t renderer_tile_buffers_held(const ViewRenderer *renderer)
{
    return renderer->grid.held;
}

bool renderer_prepare_tile(ViewRenderer *renderer, ImageTile *tile)
{
    GridTile *record = grid_record(renderer, tile);
    if (!record) {
        tile_prepare(tile);
        return tile->pixels != nullptr;
    }
    if (!tile->pixels) {
        tile->pixels = take_buffer(renderer);
        if (!tile->pixels)
            return false;
        record->budgeted = true;
    }
    if (record->budgeted)
        order_link(renderer->grid, record, true);
    return true;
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

// The call that renders a region of the tile straight into its buffer.
ScalerCall direct_call(const ViewRenderer *renderer, const ImageTile *tile, int32_t x, int32_t y,
                       int32_t width, int32_t height, GdkInterpType interp)
{
    // The checkerboard's origin is the region's first pixel in scaled-image
    // pixels, so its squares stay put across tiles, ways and passes.
    return {x,
            y,
            width,
            height,
            -static_cast<double>(tile->x),
            -static_cast<double>(tile->y),
            renderer->scale_x,
            renderer->scale_y,
            interp,
            tile->x + x,
            tile->y + y};
}

constexpr int32_t kMaxShares = 64;
constexpr ScalerPosition kWholeRegion = {INT32_MIN, INT32_MIN};

// One call's region in pieces, one per share of the pool.
struct Shares {
    const SourceImage *source;
    const ScalerTarget *target;
    const ScalerCall *call;
    ScalerRect pieces[kMaxShares];
    int32_t count;
    std::atomic<bool> failed;
};

bool collect_share(void *context, const ScalerRect *piece, int64_t)
{
    Shares *shares = static_cast<Shares *>(context);
    if (shares->count == kMaxShares)
        return false;
    shares->pieces[shares->count++] = *piece;
    return true;
}

void render_share(void *context, int32_t share)
{
    Shares *shares = static_cast<Shares *>(context);
    ScalerCall part = scaler_call_for(shares->call, &shares->pieces[share]);
    if (!scaler_render(shares->source, shares->target, &part))
        shares->failed = true;
}

// Renders the call with the pool's threads, each piece a share; the pieces
// are disjoint, and each pixel depends only on its position, so the bytes are
// those of one call. Returns the scaler's verdict. `shares` tells how many
// pieces were made (1 when the calling thread did it all).
bool render_shared(const SourceImage *source, const ScalerTarget *target, const ScalerCall *call,
                   int32_t *shares_made)
{
    *shares_made = 1;
    const int32_t threads = pool_thread_count();
    const int64_t cost = threads > 1 ? scaler_cost(source, call) : 0;
    const int64_t count = std::min<int64_t>(cost / g_share_minimum, threads);
    if (count < 2)
        return scaler_render(source, target, call);
    Shares shares;
    shares.source = source;
    shares.target = target;
    shares.call = call;
    shares.count = 0;
    shares.failed = false;
    const int64_t budget = (cost + count - 1) / count;
    if (!scaler_cut(source, call, budget, kWholeRegion, collect_share, &shares) || shares.count < 2)
        return scaler_render(source, target, call);
    pool_run(shares.count, render_share, &shares);
    *shares_made = shares.count;
    return !shares.failed;
}

struct SharpenShares {
    ImageTile *tile;
    const uint8_t *buffer;
    int32_t x, y, width, height;
    int32_t count;
};

// Rows of the rectangle, an even part for each share.
void sharpen_share(void *context, int32_t share)
{
    const SharpenShares *s = static_cast<const SharpenShares *>(context);
    int32_t first = s->y + static_cast<int32_t>(int64_t{s->height} * share / s->count);
    int32_t last = s->y + static_cast<int32_t>(int64_t{s->height} * (share + 1) / s->count);
    tile_from_buffer_and_sharpen(s->tile, s->buffer, s->x, first, s->width, last - first,
                                 SHARPEN_STRENGTH);
}

// Sharpening costs a small part of filling, so fewer, taller bands.
constexpr int32_t kSharpenRowsPerShare = 16;

// The sharpened way: fill the render buffer (the region and its ring), then
// sharpen it into the tile. Fill and sharpening are each shared out by rows
// of their own, the sharpening only once the whole fill is done.
bool render_sharpened(ViewRenderer *renderer, ImageTile *tile, ScalerCall call)
{
    // The render buffer is the tile shifted by one pixel, with a ring of the
    // neighbouring scaled-image pixels for the 3 x 3 filter.
    uint8_t *buffer = get_render_buffer();
    tile_prepare(tile);  // here, before any thread can see the tile
    if (!buffer || !tile->pixels)
        return false;
    const int32_t x = call.x, y = call.y, width = call.width, height = call.height;
    ScalerTarget target = {buffer, tile->width + 2, tile->height + 2, RENDER_BUFFER_ROWSTRIDE};
    call.width = width + 2;
    call.height = height + 2;
    call.offset_x = 1.0 - tile->x;
    call.offset_y = 1.0 - tile->y;
    call.check_x -= 1;
    call.check_y -= 1;
    int32_t fill_shares = 1;
    if (!render_shared(renderer->source, &target, &call, &fill_shares))
        return false;
    SharpenShares sharpen = {tile, buffer, x, y, width, height, 1};
    if (fill_shares > 1)
        sharpen.count = std::clamp((height + kSharpenRowsPerShare - 1) / kSharpenRowsPerShare, 1,
                                   pool_thread_count());
    pool_run(sharpen.count, sharpen_share, &sharpen);
    return true;
}

struct Bands {
    ViewRenderer *renderer;
    RenderListItem *item;
    int64_t budget;
    int64_t spent;
    bool more;
};

bool render_band(void *context, const ScalerRect *piece, int64_t cost)
{
    Bands *bands = static_cast<Bands *>(context);
    if (bands->spent > 0 && bands->spent + cost > bands->budget) {
        bands->more = true;
        return false;
    }
    RenderListItem *item = bands->item;
    renderer_render_tile(bands->renderer, item->tile, piece->x, piece->y, piece->width,
                         piece->height, 0);
    bands->spent += cost;
    item->band_next_x = piece->x + piece->width;
    item->band_next_y = piece->y + piece->height - 1;
    return true;
}

// The bands are the scaler's pieces of the item's region under the step
// budget, each drawn as a region of its own: a region rendered in parts gives
// the bytes of the whole.
bool render_next_bands(ViewRenderer *renderer, RenderListItem *item, int64_t budget)
{
    RenderChoice choice = choose_rendering(renderer, 0);
    ScalerCall call = direct_call(renderer, item->tile, item->x, item->y, item->width, item->height,
                                  choice.interp);
    Bands bands = {renderer, item, budget, 0, false};
    ScalerPosition from = {item->band_next_x, item->band_next_y};
    scaler_cut(renderer->source, &call, budget, from, render_band, &bands);
    return bands.more;
}

}  // namespace

void renderer_render_tile(ViewRenderer *renderer, ImageTile *tile, int32_t x, int32_t y,
                          int32_t width, int32_t height, int32_t fast)
{
    RenderChoice choice = choose_rendering(renderer, fast);
    ScalerCall call = direct_call(renderer, tile, x, y, width, height, choice.interp);
    // Without memory to render into, or for the scaler's scratch, the region
    // is not drawn: the view keeps what it shows.
    if (choice.way == RenderWay::sharpened) {
        if (!render_sharpened(renderer, tile, call))
            return;
    } else {
        tile_prepare(tile);
        if (!tile->pixels)
            return;
        ScalerTarget target = {tile->pixels, tile->width, tile->height, TILE_ROWSTRIDE};
        int32_t shares = 1;
        if (!render_shared(renderer->source, &target, &call, &shares))
            return;
    }
    tile_postprocess(tile, x, y, width, height);
    renderer_tile_to_window(renderer, tile, x, y, width, height);
}
