// The lazy tile grid: records made when a tile is first queued, an
// open-addressing table of them, and tile buffers within the renderer's
// budget, the least recently drawn outside the window taken over past it.
#include "grid.h"

#include "renderer.h"
#include "trace.h"

#include <algorithm>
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
    // A rectangle of `tile.pixels` (tile-local) known to hold the fast pass's
    // pixels of this grid; empty (width 0) when none is.
    GridRect nearest;
};

namespace {

void release_buffers(ViewRenderer *renderer, GridTile *record, bool keep);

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

uint8_t *reserve_pop(TileGrid &grid)
{
    uint8_t *buffer = grid.reserve;
    if (buffer) {
        memcpy(&grid.reserve, buffer, sizeof grid.reserve);
        grid.reserved--;
    }
    return buffer;
}

void free_reserve(TileGrid &grid)
{
    while (uint8_t *buffer = reserve_pop(grid))
        free(buffer);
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
    record->nearest = {};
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
    uint8_t *buffer = reserve_pop(grid);
    if (!buffer)
        buffer = static_cast<uint8_t *>(malloc(TILE_BUFFER_BYTES));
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

// Once no item waits for a tile, a record without a buffer goes, and a
// budgeted buffer that left the drawn order comes back to it.
void grid_settle(ViewRenderer *renderer, ImageTile *tile)
{
    GridTile *record = grid_record(renderer, tile);
    if (!record || is_queued(record))
        return;
    if (!tile->pixels && !tile->spare_pixels)
        release_record(renderer, record);
    else if (record->budgeted && !record->in_order)
        order_link(renderer->grid, record, false);
}

namespace {

bool rect_contains(const GridRect &outer, const GridRect &inner)
{
    return outer.width > 0 && outer.x <= inner.x && outer.y <= inner.y &&
           inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

bool rects_meet(const GridRect &a, const GridRect &b)
{
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

// The union of two rectangles where it is one (one holds the other, or they
// share two edges and touch or overlap), else the larger: what is kept must
// hold the fast pass's pixels everywhere, so it may only shrink.
GridRect rect_join(const GridRect &a, const GridRect &b)
{
    if (a.width <= 0 || rect_contains(b, a))
        return b;
    if (rect_contains(a, b))
        return a;
    const bool columns = a.x == b.x && a.width == b.width && a.y <= b.y + b.height &&
                         b.y <= a.y + a.height;
    const bool rows = a.y == b.y && a.height == b.height && a.x <= b.x + b.width &&
                      b.x <= a.x + a.width;
    if (columns || rows) {
        const int32_t left = std::min(a.x, b.x), top = std::min(a.y, b.y);
        return {left, top, std::max(a.x + a.width, b.x + b.width) - left,
                std::max(a.y + a.height, b.y + b.height) - top};
    }
    return int64_t{a.width} * a.height >= int64_t{b.width} * b.height ? a : b;
}

}  // namespace

void grid_note_drawn(ViewRenderer *renderer, const ImageTile *tile, GridRect rect, bool nearest)
{
    GridTile *record = grid_record(renderer, tile);
    if (!record || rect.width <= 0 || rect.height <= 0)
        return;
    if (nearest)
        record->nearest = rect_join(record->nearest, rect);
    else if (rects_meet(record->nearest, rect))
        record->nearest = {};
}

bool grid_holds_nearest(const ViewRenderer *renderer, const ImageTile *tile, GridRect rect)
{
    const GridTile *record = grid_record(renderer, tile);
    return record && tile->pixels && rect_contains(record->nearest, rect);
}

void grid_reserve_window(ViewRenderer *renderer)
{
    TileGrid &grid = renderer->grid;
    int64_t window = window_tiles(renderer->window_width) * window_tiles(renderer->window_height);
    int64_t wanted = std::min(window, renderer_tile_buffer_budget(renderer)) - grid.held;
    while (grid.reserved < wanted) {
        uint8_t *buffer = static_cast<uint8_t *>(malloc(TILE_BUFFER_BYTES));
        if (!buffer)
            return;
        // A write to every page, so that the kernel hands them over now.
        volatile uint8_t *pages = buffer;
        for (size_t at = 0; at < TILE_BUFFER_BYTES; at += 4096)
            pages[at] = 0;
        pages[TILE_BUFFER_BYTES - 1] = 0;
        memcpy(buffer, &grid.reserve, sizeof grid.reserve);
        grid.reserve = buffer;
        grid.reserved++;
    }
}

void grid_release(ViewRenderer *renderer)
{
    TileGrid &grid = renderer->grid;
    trace_puts("    free tile buffers");
    for (uint32_t i = 0; grid.slots && i <= grid.slot_mask; i++)
        if (grid.slots[i])
            release_buffers(renderer, grid.slots[i], false);
    while (uint8_t *spare = grid.spare) {
        memcpy(&grid.spare, spare, sizeof grid.spare);
        free(spare);
    }
    grid.held = 0;
    free_reserve(grid);
    trace_puts("    free tiles");
    free_records(renderer);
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
