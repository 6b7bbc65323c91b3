// The quality policy: the way and the filter each pass renders a region with
// (nearest-neighbour, HYPER, or HYPER followed by sharpening, from the zoom
// and the sizes), and how the call that renders one region is shared out
// among the pool's threads.
#pragma once

#include <cstdint>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "renderer.h"
#include "scaler.h"

// The most pieces one region's call, or one batch, is cut into.
constexpr int32_t QUALITY_MAX_SHARES = 64;

enum class RenderWay { direct, sharpened };

struct RenderChoice {
    RenderWay way;
    GdkInterpType interp;
};

// The way a region is rendered in the fast pass (`fast` non-zero) or the
// quality pass, for the renderer's zoom and sizes.
RenderChoice quality_policy_choose(const ViewRenderer *renderer, int32_t fast);
// Whether the quality pass renders as the fast pass does, so that its bytes
// are the fast pass's.
bool quality_policy_is_fast_way(const ViewRenderer *renderer);
// The scaler call that renders a region of the tile straight into its buffer.
ScalerCall quality_policy_direct_call(const ViewRenderer *renderer, const ImageTile *tile,
                                      int32_t x, int32_t y, int32_t width, int32_t height,
                                      GdkInterpType interp);
// The region's pixels into `tile->pixels`, which the caller has given it,
// without presenting them; false when they could not be made. `buffer` is a
// render buffer for the sharpened way; `may_share` lets a call worth it be
// shared out among the pool's threads, which only pool_run's caller may do.
bool quality_policy_render(const ViewRenderer *renderer, ImageTile *tile, int32_t x, int32_t y,
                           int32_t width, int32_t height, int32_t fast, uint8_t *buffer,
                           bool may_share);
// The least work, in the cost units of scaler_cost, worth a thread of its own.
int64_t quality_policy_share_minimum();
void quality_policy_set_share_minimum(int64_t share_minimum);  // 0: the default
