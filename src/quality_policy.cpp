// The quality policy: which way and filter a pass renders a region with, and
// how one region's call is shared out among the pool's threads, the
// sharpened way's fill and sharpening included.
#include "quality_policy.h"

#include "pool.h"

#include <algorithm>
#include <atomic>
#include <climits>

namespace {

// Less work than this per thread costs more to hand over than it saves (each
// share is a scaler call of its own, which builds its filter tables anew); a
// fast-pass tile (one pixel made per pixel shown) stays below it.
constexpr int64_t kShareMinimum = 16 * 1024;
int64_t g_share_minimum = kShareMinimum;

constexpr int32_t kQualityMinExtent = 32;
constexpr int64_t kNearestAbove = 4;  // magnification, both axes
constexpr int64_t kHyperAbove = 2;

// The first row that holds wins. Multiples are 64-bit so that no width can
// wrap them.
RenderChoice choose_rendering_impl(const ViewRenderer *renderer, int32_t fast)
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
ScalerCall direct_call_impl(const ViewRenderer *renderer, const ImageTile *tile, int32_t x, int32_t y,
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

constexpr int32_t kMaxShares = QUALITY_MAX_SHARES;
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
                   bool may_share, int32_t *shares_made)
{
    *shares_made = 1;
    const int32_t threads = may_share ? pool_thread_count() : 1;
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
bool render_sharpened(const ViewRenderer *renderer, ImageTile *tile, ScalerCall call,
                      uint8_t *buffer, bool may_share)
{
    // The render buffer is the tile shifted by one pixel, with a ring of the
    // neighbouring scaled-image pixels for the 3 x 3 filter.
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
    if (!render_shared(renderer->source, &target, &call, may_share, &fill_shares))
        return false;
    SharpenShares sharpen = {tile, buffer, x, y, width, height, 1};
    if (fill_shares > 1)
        sharpen.count = std::clamp((height + kSharpenRowsPerShare - 1) / kSharpenRowsPerShare, 1,
                                   pool_thread_count());
    if (sharpen.count > 1)
        pool_run(sharpen.count, sharpen_share, &sharpen);
    else
        sharpen_share(&sharpen, 0);
    return true;
}


// The region's pixels into the tile's buffer, which the caller has given it,
// without presenting them; false when they could not be made. `buffer` is
// the render buffer of the sharpened way; `may_share` lets a call that is
// worth it be shared out among the pool's threads, which only the calling
// thread may do.
bool render_region_impl(const ViewRenderer *renderer, ImageTile *tile, int32_t x, int32_t y,
                   int32_t width, int32_t height, int32_t fast, uint8_t *buffer, bool may_share)
{
    RenderChoice choice = quality_policy_choose(renderer, fast);
    ScalerCall call = quality_policy_direct_call(renderer, tile, x, y, width, height, choice.interp);
    if (choice.way == RenderWay::sharpened)
        return render_sharpened(renderer, tile, call, buffer, may_share);
    if (!tile->pixels)
        return false;
    ScalerTarget target = {tile->pixels, tile->width, tile->height, TILE_ROWSTRIDE};
    int32_t shares = 1;
    return render_shared(renderer->source, &target, &call, may_share, &shares);
}

}  // namespace

RenderChoice quality_policy_choose(const ViewRenderer *renderer, int32_t fast)
{
    return choose_rendering_impl(renderer, fast);
}

bool quality_policy_is_fast_way(const ViewRenderer *renderer)
{
    RenderChoice choice = choose_rendering_impl(renderer, 0);
    return choice.way == RenderWay::direct && choice.interp == GDK_INTERP_NEAREST;
}

ScalerCall quality_policy_direct_call(const ViewRenderer *renderer, const ImageTile *tile,
                                      int32_t x, int32_t y, int32_t width, int32_t height,
                                      GdkInterpType interp)
{
    return direct_call_impl(renderer, tile, x, y, width, height, interp);
}

bool quality_policy_render(const ViewRenderer *renderer, ImageTile *tile, int32_t x, int32_t y,
                           int32_t width, int32_t height, int32_t fast, uint8_t *buffer,
                           bool may_share)
{
    return render_region_impl(renderer, tile, x, y, width, height, fast, buffer, may_share);
}

int64_t quality_policy_share_minimum()
{
    return g_share_minimum;
}

void quality_policy_set_share_minimum(int64_t share_minimum)
{
    g_share_minimum = share_minimum > 0 ? share_minimum : kShareMinimum;
}
