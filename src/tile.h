// Tile records, tile pixel buffers, the sharpening filter and the render lists.
#pragma once

#include <cstdint>

constexpr int32_t TILE_SIZE = 128;
constexpr int32_t TILE_ROWSTRIDE = TILE_SIZE * 3;                  // 384
constexpr int32_t TILE_BUFFER_BYTES = TILE_ROWSTRIDE * TILE_SIZE;  // 49152
// The render buffer carries a one-pixel ring around the largest tile.
constexpr int32_t RENDER_BUFFER_SIZE = TILE_SIZE + 2;                                  // 130
constexpr int32_t RENDER_BUFFER_ROWSTRIDE = RENDER_BUFFER_SIZE * 3;                    // 390
constexpr int32_t RENDER_BUFFER_BYTES = RENDER_BUFFER_ROWSTRIDE * RENDER_BUFFER_SIZE;  // 50700
// Centre weight of the 3 x 3 sharpening; each of the eight neighbours weighs -1.
constexpr int32_t SHARPEN_STRENGTH = 25;

struct RenderListItem;

// The renderer's two lists, as indices of ImageTile::queued.
enum RenderListKind { RENDER_LIST_FAST = 0, RENDER_LIST_SLOW = 1 };

// One cell of the tile grid, in scaled-image pixels.
struct ImageTile {
    uint8_t *pixels;        // TILE_BUFFER_BYTES of RGB, owned; null until first rendered
    uint8_t *spare_pixels;  // never allocated here, released alongside `pixels`
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    // The tile's item in each of the renderer's lists, or null: merging finds
    // it without a search. render_list_item_free() clears the entry it held.
    RenderListItem *queued[2];
};

// One queued region of one tile, in tile-local pixels. A list is its first item.
struct RenderListItem {
    ImageTile *tile;  // not owned
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    RenderListItem *next_item;
    // Quality work cut into bands over several idle steps: the tile-local
    // place just after the last band drawn, row-major; (0, 0) before any.
    int32_t band_next_x;
    int32_t band_next_y;
};

// Releases both buffers of a tile, where set, and nulls them.
void tile_free_buffers(ImageTile *tile);

// Render lists. Operations that change a list return its new first item,
// which the caller stores back.
RenderListItem *render_list_item_new();
void render_list_item_free(RenderListItem *item);
RenderListItem *render_list_append(RenderListItem *list, RenderListItem *item);
// Widens the list's item for the same tile to the bounding box of both and
// releases `item`, or links `item` at the tail.
RenderListItem *render_list_merge_or_append_item(RenderListItem *list, RenderListItem *item);
// The same insertion in constant time, for a list whose items are entered in
// their tile's `queued[kind]` and whose last item is kept in `*last` (read
// only while the list is not empty). Every insertion into such a list must
// come through here.
RenderListItem *render_list_merge_or_append_queued(RenderListItem *list, RenderListItem **last,
                                                   RenderListKind kind, RenderListItem *item);
// The first item is neither released nor unlinked: the caller keeps it.
RenderListItem *render_list_remove_first(RenderListItem *list);
RenderListItem *render_list_remove_and_free_first(RenderListItem *list);
void render_list_free(RenderListItem *list);

// Tile rendering's buffers and filter.
// The process-wide render buffer (RENDER_BUFFER_BYTES), allocated at first need.
uint8_t *get_render_buffer();
// Gives the tile its pixel buffer if it has none.
void tile_prepare(ImageTile *tile);
// 3 x 3 sharpening from the render buffer (which carries a one-pixel ring)
// into the rectangle of the tile; nothing else of the tile changes. The
// strength must not be 8, the sum of the neighbours' weights.
void tile_from_buffer_and_sharpen(ImageTile *tile, const uint8_t *render_buffer, int32_t x,
                                  int32_t y, int32_t width, int32_t height, int32_t strength);
// Hook between a finished rectangle and its presentation; does nothing.
void tile_postprocess(ImageTile *tile, int32_t x, int32_t y, int32_t width, int32_t height);
