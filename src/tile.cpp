// Tile buffers, the process-wide render buffer, the sharpening filter and the
// render lists.
#include "tile.h"

#include <algorithm>
#include <cstdlib>

namespace {

// One buffer for the whole process: renders never overlap, so every renderer
// can share it. It is never released.
uint8_t *g_render_buffer = nullptr;

uint8_t clamp_to_byte(int32_t v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : (v >= 255 ? 255 : v));
}

// v = ((s - 8) div 2 + s * m - n) div (s - 8), truncating toward zero: the
// centre weighs s, each neighbour -1, and the sum of the weights divides, so
// flat areas stay as they are. The channels never mix and the output never
// feeds the input, so one pass over the pixels gives the same bytes as one
// pass per channel. A constant strength lets the compiler turn the division
// into a multiplication.
template <int32_t Strength>
void sharpen_rows(uint8_t *tile_pixels, const uint8_t *buffer, int32_t x, int32_t y, int32_t width,
                  int32_t height, int32_t strength_value)
{
    const int32_t s = Strength ? Strength : strength_value;
    const int32_t divisor = s - 8;
    const int32_t bias = divisor / 2;
    const int32_t bytes = width * 3;
    for (int32_t j = 0; j < height; j++) {
        // Render-buffer pixel (bx, by) stands for tile-local (bx - 1, by - 1).
        const uint8_t *above = buffer + (y + j) * RENDER_BUFFER_ROWSTRIDE + x * 3;
        const uint8_t *centre = above + RENDER_BUFFER_ROWSTRIDE;
        const uint8_t *below = centre + RENDER_BUFFER_ROWSTRIDE;
        uint8_t *out = tile_pixels + (y + j) * TILE_ROWSTRIDE + x * 3;
        for (int32_t k = 0; k < bytes; k++) {
            // k + 3 is the centre column of byte k's channel.
            int32_t m = centre[k + 3];
            int32_t n = above[k] + above[k + 3] + above[k + 6] + centre[k] + centre[k + 6] +
                        below[k] + below[k + 3] + below[k + 6];
            out[k] = clamp_to_byte((bias + s * m - n) / divisor);
        }
    }
}

// Widens `kept` to the bounding box of both rectangles and releases `merged`.
void widen_and_free(RenderListItem *kept, RenderListItem *merged)
{
    // Items lie inside one 128-pixel tile, so these sums cannot overflow.
    int32_t left = std::min(kept->x, merged->x);
    int32_t top = std::min(kept->y, merged->y);
    int32_t right = std::max(kept->x + kept->width, merged->x + merged->width);
    int32_t bottom = std::max(kept->y + kept->height, merged->y + merged->height);
    kept->x = left;
    kept->y = top;
    kept->width = right - left;
    kept->height = bottom - top;
    render_list_item_free(merged);
}

}  // namespace

void tile_free_buffers(ImageTile *tile)
{
    free(tile->pixels);
    tile->pixels = nullptr;
    free(tile->spare_pixels);
    tile->spare_pixels = nullptr;
}

RenderListItem *render_list_item_new()
{
    return static_cast<RenderListItem *>(calloc(1, sizeof(RenderListItem)));
}

void render_list_item_free(RenderListItem *item)
{
    // A tile never points at a released item, whoever releases it.
    if (item && item->tile) {
        for (RenderListItem *&queued : item->tile->queued)
            if (queued == item)
                queued = nullptr;
    }
    free(item);
}

RenderListItem *render_list_append(RenderListItem *list, RenderListItem *item)
{
    if (!list)
        return item;
    RenderListItem *last = list;
    while (last->next_item)
        last = last->next_item;
    last->next_item = item;
    return list;
}

RenderListItem *render_list_merge_or_append_item(RenderListItem *list, RenderListItem *item)
{
    if (!list)
        return item;
    RenderListItem *last = list;
    for (RenderListItem *e = list; e; e = e->next_item) {
        last = e;
        if (e->tile == item->tile) {
            widen_and_free(e, item);
            return list;
        }
    }
    last->next_item = item;
    return list;
}

RenderListItem *render_list_merge_or_append_queued(RenderListItem *list, RenderListItem **last,
                                                   RenderListKind kind, RenderListItem *item)
{
    RenderListItem *&queued = item->tile->queued[kind];
    if (list && queued) {
        widen_and_free(queued, item);
        return list;
    }
    if (list)
        (*last)->next_item = item;
    else
        list = item;
    *last = item;
    queued = item;
    return list;
}

RenderListItem *render_list_remove_first(RenderListItem *list)
{
    return list ? list->next_item : nullptr;
}

RenderListItem *render_list_remove_and_free_first(RenderListItem *list)
{
    if (!list)
        return nullptr;
    RenderListItem *next = list->next_item;
    render_list_item_free(list);
    return next;
}

void render_list_free(RenderListItem *list)
{
    while (list)
        list = render_list_remove_and_free_first(list);
}

uint8_t *get_render_buffer()
{
    if (!g_render_buffer)
        g_render_buffer = static_cast<uint8_t *>(malloc(RENDER_BUFFER_BYTES));
    return g_render_buffer;
}

void tile_prepare(ImageTile *tile)
{
    if (!tile->pixels)
        tile->pixels = static_cast<uint8_t *>(malloc(TILE_BUFFER_BYTES));
}

void tile_from_buffer_and_sharpen(ImageTile *tile, const uint8_t *render_buffer, int32_t x,
                                  int32_t y, int32_t width, int32_t height, int32_t strength)
{
    tile_prepare(tile);
    if (!tile->pixels)
        return;
    // The emptiness test is the 32-bit one: a sum that wraps writes nothing.
    auto wrapped_sum = [](int32_t a, int32_t b) {
        return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    };
    if (wrapped_sum(x, width) <= x || wrapped_sum(y, height) <= y)
        return;
    if (strength == SHARPEN_STRENGTH)
        sharpen_rows<SHARPEN_STRENGTH>(tile->pixels, render_buffer, x, y, width, height, strength);
    else
        sharpen_rows<0>(tile->pixels, render_buffer, x, y, width, height, strength);
}

void tile_postprocess(ImageTile *, int32_t, int32_t, int32_t, int32_t) {}
