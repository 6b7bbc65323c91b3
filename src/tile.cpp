// Tile buffers, the process-wide render buffer, the sharpening filter and the
// render lists.
#include "tile.h"

#include <algorithm>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

// One buffer for the whole process: renders never overlap, so every renderer
// can share it. It is never released.
uint8_t *g_render_buffer = nullptr;

uint8_t clamp_to_byte(int32_t v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : (v >= 255 ? 255 : v));
}

// The strength of 25 sixteen bytes at a time: (8 + 25 m - n) in 16-bit lanes
// (-2032 .. 6383), negatives to 0 (they truncate to 0 or below, which the
// clamp makes 0), then the division by 17 as a multiply by 30841 = ceil(2^19 /
// 17) and a shift by 19, exact for every dividend up to 6383, and the clamp to
// 255 by the saturating pack. Returns how many bytes of the row it made.
#if defined(__SSE2__)
int32_t sharpen25_lanes(const uint8_t *above, const uint8_t *centre, const uint8_t *below,
                        uint8_t *out, int32_t bytes)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(8), strength = _mm_set1_epi16(25);
    const __m128i reciprocal = _mm_set1_epi16(30841);
    auto load = [](const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    int32_t k = 0;
    for (; k + 16 <= bytes; k += 16) {
        const __m128i row[8] = {load(above + k),  load(above + k + 3), load(above + k + 6),
                                load(centre + k), load(centre + k + 6), load(below + k),
                                load(below + k + 3), load(below + k + 6)};
        const __m128i m = load(centre + k + 3);
        __m128i half[2];
        for (int h = 0; h < 2; h++) {
            auto widen = [&](__m128i v) {
                return h ? _mm_unpackhi_epi8(v, zero) : _mm_unpacklo_epi8(v, zero);
            };
            __m128i n = widen(row[0]);
            for (int i = 1; i < 8; i++)
                n = _mm_add_epi16(n, widen(row[i]));
            __m128i v = _mm_sub_epi16(_mm_add_epi16(bias, _mm_mullo_epi16(widen(m), strength)), n);
            v = _mm_max_epi16(v, zero);
            half[h] = _mm_srli_epi16(_mm_mulhi_epi16(v, reciprocal), 3);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), _mm_packus_epi16(half[0], half[1]));
    }
    return k;
}
#elif defined(__aarch64__)
int32_t sharpen25_lanes(const uint8_t *above, const uint8_t *centre, const uint8_t *below,
                        uint8_t *out, int32_t bytes)
{
    int32_t k = 0;
    for (; k + 16 <= bytes; k += 16) {
        const uint8x16_t row[8] = {vld1q_u8(above + k),  vld1q_u8(above + k + 3),
                                   vld1q_u8(above + k + 6), vld1q_u8(centre + k),
                                   vld1q_u8(centre + k + 6), vld1q_u8(below + k),
                                   vld1q_u8(below + k + 3), vld1q_u8(below + k + 6)};
        const uint8x16_t m = vld1q_u8(centre + k + 3);
        uint8x8_t half[2];
        for (int h = 0; h < 2; h++) {
            auto widen = [&](uint8x16_t v) {
                return vreinterpretq_s16_u16(vmovl_u8(h ? vget_high_u8(v) : vget_low_u8(v)));
            };
            int16x8_t n = widen(row[0]);
            for (int i = 1; i < 8; i++)
                n = vaddq_s16(n, widen(row[i]));
            int16x8_t v = vsubq_s16(vmlaq_n_s16(vdupq_n_s16(8), widen(m), 25), n);
            v = vmaxq_s16(v, vdupq_n_s16(0));
            // (2 v 30841) >> 16 is (v 30841) >> 15: four more for the 19.
            half[h] = vqmovun_s16(vshrq_n_s16(vqdmulhq_n_s16(v, 30841), 4));
        }
        vst1q_u8(out + k, vcombine_u8(half[0], half[1]));
    }
    return k;
}
#else
int32_t sharpen25_lanes(const uint8_t *, const uint8_t *, const uint8_t *, uint8_t *, int32_t)
{
    return 0;
}
#endif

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
        // A row reads the ring's bytes up to 6 past its own, which the
        // lanes' last sixteen stay within.
        int32_t k = Strength == 25 ? sharpen25_lanes(above, centre, below, out, bytes) : 0;
        for (; k < bytes; k++) {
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
