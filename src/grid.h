// The lazy tile grid of one renderer: tile records made on request, held in
// an open-addressing table, and tile buffers within a budget, reused across
// grids.
#pragma once

#include <cstdint>

#include "tile.h"

struct ViewRenderer;
struct GridTile;

// What keeps the grid lazy and its buffers bounded. A layout stores only the
// counts; a tile's record is made when the tile is first queued, and lives
// while an item points at it or it holds a buffer. Buffers come from the
// renderer's budget (renderer_tile_buffer_budget()) and go back to it.
struct TileGrid {
    bool laid_out;  // at least once, even without tiles
    int32_t width;  // the laid-out size, scaled-image pixels
    int32_t height;
    GridTile **slots;    // records by tile index, open addressing; null slot = free
    uint32_t slot_mask;  // slot count - 1; the count is a power of two, or slots is null
    int32_t records;
    // Tiles holding a budgeted buffer, least recently drawn first. A tile met
    // in a list while looking for a buffer to release leaves this order and
    // comes back when it is drawn or its items are dropped.
    GridTile *least_recent;
    GridTile *most_recent;
    uint8_t *spare;  // budgeted buffers without a tile, chained through their first bytes
    int64_t held;    // budgeted buffers, on tiles and spare
    // Buffers made and touched when the window got its size, outside the
    // budget until a tile takes one: the first paint of a window then meets
    // no fresh pages, whose faults cost it more than its pixels do.
    uint8_t *reserve;  // chained like the spares
    int64_t reserved;
};

// A rectangle of a tile, tile-local pixels.
struct GridRect {
    int32_t x, y, width, height;
};

// What the tile's buffer holds: after `rect` was drawn into it, by the fast
// pass's way (`nearest`) or another; and whether the fast pass's pixels of
// this grid fill `rect`, so that a quality pass of the same way can present
// them as they are. A tile outside the grid holds nothing known.
void grid_note_drawn(ViewRenderer *renderer, const ImageTile *tile, GridRect rect, bool nearest);
bool grid_holds_nearest(const ViewRenderer *renderer, const ImageTile *tile, GridRect rect);

// The renderer's own operations on its grid.
// Tile `index` (row * tiles_across + column) of the grid: its record, made
// at the first request; null outside the grid or without memory for it.
ImageTile *renderer_tile(ViewRenderer *renderer, int32_t index);
// The record if it exists, without making one.
ImageTile *renderer_find_tile(const ViewRenderer *renderer, int32_t index);
// Tile records that exist.
int32_t renderer_tile_records(const ViewRenderer *renderer);

// Tile buffers. Rendering from the lists takes a tile's buffer from the
// budget; past it, the buffer of the least recently drawn tile that waits in
// neither list and lies outside the window is taken over. Buffers a new grid
// releases stay for reuse, within the budget.
int64_t renderer_tile_buffer_budget(const ViewRenderer *renderer);  // in buffers
int64_t renderer_tile_buffers_held(const ViewRenderer *renderer);
// Gives the tile its buffer from the budget and counts it as drawn now;
// false when there is no memory for one.
bool renderer_prepare_tile(ViewRenderer *renderer, ImageTile *tile);
// Gives back every tile's buffer, and the records too when no item waits for
// a tile.
void renderer_free_tile_buffers(ViewRenderer *renderer);

// Once no item waits for the tile: a record without a buffer goes, and a
// budgeted buffer that left the drawn order comes back to it.
void grid_settle(ViewRenderer *renderer, ImageTile *tile);
// Makes and touches buffers for the tiles the window can meet, as far as the
// budget and the buffers already held leave room for them.
void grid_reserve_window(ViewRenderer *renderer);
// Gives back every buffer, spares and reserve included, and every record: the renderer
// goes. Its lists must be empty.
void grid_release(ViewRenderer *renderer);
