// The work of one call: batches of whole items or bands, one per thread of
// the pool, and the rendering of one tile region that each of them runs.
#include "dispatch.h"

#include "macrenderer.h"
#include "pool.h"
#include "scaler.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>

namespace {

// An idle step renders at most this much of quality work for each thread of
// the pool: under a millisecond of HYPER filtering on one core of the
// machines this was measured on, so that a step stays within a few
// milliseconds with the handing over, the imbalance between threads and the
// drawing. Beyond it an item is drawn in bands.
constexpr int64_t kStepBudgetPerThread = 128 * 1024;
// Less work than this per thread costs more to hand over than it saves (each
// share is a scaler call of its own, which builds its filter tables anew); a
// fast-pass tile (one pixel made per pixel shown) stays below it.
constexpr int64_t kShareMinimum = 16 * 1024;
int64_t g_step_budget = 0;  // 0: kStepBudgetPerThread for each thread
int64_t g_share_minimum = kShareMinimum;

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
bool render_region(const ViewRenderer *renderer, ImageTile *tile, int32_t x, int32_t y,
                   int32_t width, int32_t height, int32_t fast, uint8_t *buffer, bool may_share)
{
    RenderChoice choice = choose_rendering(renderer, fast);
    ScalerCall call = direct_call(renderer, tile, x, y, width, height, choice.interp);
    if (choice.way == RenderWay::sharpened)
        return render_sharpened(renderer, tile, call, buffer, may_share);
    if (!tile->pixels)
        return false;
    ScalerTarget target = {tile->pixels, tile->width, tile->height, TILE_ROWSTRIDE};
    int32_t shares = 1;
    return render_shared(renderer->source, &target, &call, may_share, &shares);
}

// ---- Batches ----

// The most pieces one batch hands out: one per thread (of quality work, a
// few), up to this.
constexpr int32_t kMaxBatch = kMaxShares;
constexpr int32_t kQualityPiecesPerThread = 2;

// A render buffer for each piece of a batch past the first, which uses the
// process-wide one: made at first need and kept for the process, as that
// one is. Only the calling thread hands them out.
uint8_t *g_piece_buffers[kMaxBatch];

uint8_t *piece_buffer(int32_t piece)
{
    if (piece == 0)
        return get_render_buffer();
    if (!g_piece_buffers[piece])
        g_piece_buffers[piece] = static_cast<uint8_t *>(malloc(RENDER_BUFFER_BYTES));
    return g_piece_buffers[piece];
}

struct Piece {
    ImageTile *tile;
    ScalerRect rect;  // tile-local
    uint8_t *buffer;
    bool drawn;
};

struct Batch {
    const ViewRenderer *renderer;
    int32_t fast;
    bool shared;     // a lone piece shares its own call out
    bool sharpened;  // the pieces need render buffers
    int32_t count;
    Piece pieces[kMaxBatch];
};

void render_piece(void *context, int32_t index)
{
    Batch *batch = static_cast<Batch *>(context);
    Piece &p = batch->pieces[index];
    if (batch->sharpened && !p.buffer) {
        p.drawn = false;  // no memory for its render buffer
        return;
    }
    p.drawn = render_region(batch->renderer, p.tile, p.rect.x, p.rect.y, p.rect.width,
                            p.rect.height, batch->fast, p.buffer, batch->shared);
}

// Collects the bands of one quality item while the batch has room and the
// step's budget is not spent; the first piece of a batch is taken whatever
// it costs.
struct Banding {
    Batch *batch;
    int32_t room;
    int64_t *left;  // of the step's budget
    RenderListItem *item;
    bool more;  // bands are left for a later call
};

bool take_band(void *context, const ScalerRect *piece, int64_t cost)
{
    Banding *b = static_cast<Banding *>(context);
    if (b->batch->count == b->room || (b->batch->count > 0 && cost > *b->left)) {
        b->more = true;
        return false;
    }
    *b->left -= cost;
    b->batch->pieces[b->batch->count++] = Piece{b->item->tile, *piece, nullptr, false};
    // Resumed from the place just after this band's last pixel, row-major.
    b->item->band_next_x = piece->x + piece->width;
    b->item->band_next_y = piece->y + piece->height - 1;
    return true;
}

// Adds the item's next bands under `budget` each; true once its last band is in.
bool add_bands(const ViewRenderer *renderer, Batch *batch, int32_t room, RenderListItem *item,
               int64_t budget, int64_t *left)
{
    RenderChoice choice = choose_rendering(renderer, 0);
    ScalerCall call = direct_call(renderer, item->tile, item->x, item->y, item->width,
                                  item->height, choice.interp);
    Banding banding = {batch, room, left, item, false};
    ScalerPosition from = {item->band_next_x, item->band_next_y};
    scaler_cut(renderer->source, &call, budget, from, take_band, &banding);
    return !banding.more;
}

}  // namespace

void renderer_set_work_limits(int64_t step_budget, int64_t share_minimum)
{
    g_step_budget = step_budget > 0 ? step_budget : 0;
    g_share_minimum = share_minimum > 0 ? share_minimum : kShareMinimum;
}

void renderer_render_tile(ViewRenderer *renderer, ImageTile *tile, int32_t x, int32_t y,
                          int32_t width, int32_t height, int32_t fast)
{
    // Without memory to render into, or for the scaler's scratch, the region
    // is not drawn: the view keeps what it shows.
    tile_prepare(tile);
    if (!render_region(renderer, tile, x, y, width, height, fast, get_render_buffer(), true))
        return;
    tile_postprocess(tile, x, y, width, height);
    renderer_tile_to_window(renderer, tile, x, y, width, height);
}

int32_t dispatch_batch(ViewRenderer *renderer, int32_t fast, DispatchMode mode, int32_t max_items)
{
    const int32_t threads = pool_thread_count();
    const bool banded = !fast && mode == DISPATCH_STEP;
    // Quality pieces take uneven times (a tile at the image's edge, a thread
    // the machine preempts), and the threads take them as they come: with
    // more pieces than threads the others finish what a slow one leaves, and
    // the step waits less for its slowest piece. The step's budget stays.
    // The step's budget counts the batch's whole cost, so the extra room
    // takes only pieces cheaper than a thread's share.
    const int32_t per_thread = !fast && threads > 1 ? kQualityPiecesPerThread : 1;
    const int32_t threads_room = std::clamp(threads, 1, kMaxBatch);
    int32_t room = std::clamp(threads * per_thread, 1, kMaxBatch);
    const int64_t total = g_step_budget ? g_step_budget : kStepBudgetPerThread * threads;
    const int64_t budget = std::max<int64_t>(total / threads_room, 1);
    int64_t left = total;
    // A fast item makes one pixel per pixel shown, in some microseconds: as
    // with a call shared out, one not worth two shares costs more to hand
    // over and wake a worker for than it saves. A batch of such items is
    // rendered on the calling thread, one after the other: the step stays
    // short, and the window gets one round trip for all of them.
    bool on_caller = threads < 2;
    const RenderListItem *head = fast ? renderer->renderlist_fast : nullptr;
    if (head) {
        ScalerCall call = direct_call(renderer, head->tile, head->x, head->y, head->width,
                                      head->height, GDK_INTERP_NEAREST);
        on_caller = on_caller || scaler_cost(renderer->source, &call) < 2 * g_share_minimum;
    }
    Batch batch;
    batch.renderer = renderer;
    batch.fast = fast;
    batch.count = 0;
    int32_t done = 0;
    // Items left undrawn take their place in the batch as a step of one
    // thread would spend on them.
    for (RenderListItem *item = fast ? renderer->renderlist_fast : renderer->renderlist_slow;
         item && done < max_items && batch.count < room; item = item->next_item) {
        // The tile's buffer comes from the renderer's budget, here on the
        // calling thread; without one the region goes unpainted and leaves
        // the list as if it had been drawn.
        if (!renderer_prepare_tile(renderer, item->tile)) {
            done++;
            room--;
            continue;
        }
        if (!banded) {
            batch.pieces[batch.count++] =
                Piece{item->tile, {item->x, item->y, item->width, item->height}, nullptr, false};
            done++;
            continue;
        }
        if (!add_bands(renderer, &batch, room, item, budget, &left))
            break;  // the rest of it in a later step; nothing behind it may leave first
        done++;
    }
    if (batch.count == 0)
        return done;
    // Each piece is a region of its own, in a tile of its own or apart from
    // the tile's other pieces, with a render buffer of its own: the pieces
    // share nothing they write, and a region rendered in parts gives the
    // bytes of the whole.
    batch.shared = batch.count == 1;
    batch.sharpened = choose_rendering(renderer, fast).way == RenderWay::sharpened;
    for (int32_t i = 0; batch.sharpened && i < batch.count; i++)
        batch.pieces[i].buffer = piece_buffer(i);
    // On the calling thread each piece is presented as soon as it is made,
    // while its pixels are still in the core's cache (a batch of tiles
    // outgrows it); from the pool, once all are made. The order is the list's
    // either way.
    const bool one_by_one = on_caller || batch.count == 1;
    if (!one_by_one)
        pool_run(batch.count, render_piece, &batch);
    for (int32_t i = 0; i < batch.count; i++) {
        if (one_by_one)
            render_piece(&batch, i);
        const Piece &p = batch.pieces[i];
        if (!p.drawn)
            continue;
        tile_postprocess(p.tile, p.rect.x, p.rect.y, p.rect.width, p.rect.height);
        renderer_tile_to_window(renderer, p.tile, p.rect.x, p.rect.y, p.rect.width,
                                p.rect.height);
    }
    return done;
}
