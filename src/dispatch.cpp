// The work of one call: the head of a list presented from what the pool has
// rendered ahead, or batches of whole items or bands rendered now, one per
// thread of the pool; and the settling of the work ahead.
#include "dispatch.h"

#include "macrenderer.h"
#include "pool.h"
#include "quality_policy.h"
#include "scaler.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace {

// An idle step renders at most this much of quality work for each thread of
// the pool: under a millisecond of HYPER filtering on one core of the
// machines this was measured on, so that a step stays within a few
// milliseconds with the handing over, the imbalance between threads and the
// drawing. Beyond it an item is drawn in bands.
constexpr int64_t kStepBudgetPerThread = 128 * 1024;
int64_t g_step_budget = 0;  // 0: kStepBudgetPerThread for each thread

// What one idle step may render, in all and in one piece (a thread's share).
struct StepBudget {
    int64_t total;
    int64_t piece;
};

StepBudget step_budget(int32_t threads)
{
    const int64_t total = g_step_budget ? g_step_budget : kStepBudgetPerThread * threads;
    return {total, std::max<int64_t>(total / std::clamp(threads, 1, QUALITY_MAX_SHARES), 1)};
}

// A quality item whose pixels the tile's buffer holds already: the quality
// pass renders as the fast pass did, and the fast pass's pixels of this grid
// fill the item's region. Rendering it again would give the same bytes.
bool g_keep_fast_pixels = true;

bool holds_quality(const ViewRenderer *renderer, int32_t fast, const RenderListItem *item)
{
    return g_keep_fast_pixels && !fast && quality_policy_is_fast_way(renderer) &&
           grid_holds_nearest(renderer, item->tile, {item->x, item->y, item->width, item->height});
}

// Hands a finished region of the tile's buffer to presentation, and notes
// what the buffer now holds there.
void present(ViewRenderer *renderer, ImageTile *tile, const ScalerRect &rect, int32_t fast)
{
    tile_postprocess(tile, rect.x, rect.y, rect.width, rect.height);
    const bool nearest = fast || quality_policy_is_fast_way(renderer);
    grid_note_drawn(renderer, tile, {rect.x, rect.y, rect.width, rect.height}, nearest);
    renderer_tile_to_window(renderer, tile, rect.x, rect.y, rect.width, rect.height);
}

// ---- Batches ----

// The most pieces one batch hands out: one per thread (of quality work, a
// few), up to this.
constexpr int32_t kMaxBatch = QUALITY_MAX_SHARES;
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
    bool kept;  // the tile's buffer holds its pixels already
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
    if (p.kept) {
        p.drawn = true;
        return;
    }
    if (batch->sharpened && !p.buffer) {
        p.drawn = false;  // no memory for its render buffer
        return;
    }
    p.drawn = quality_policy_render(batch->renderer, p.tile, p.rect.x, p.rect.y, p.rect.width,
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
    b->batch->pieces[b->batch->count++] = Piece{b->item->tile, *piece, nullptr, false, false};
    // Resumed from the place just after this band's last pixel, row-major.
    b->item->band_next_x = piece->x + piece->width;
    b->item->band_next_y = piece->y + piece->height - 1;
    return true;
}

// Adds the item's next bands under `budget` each; true once its last band is in.
bool add_bands(const ViewRenderer *renderer, Batch *batch, int32_t room, RenderListItem *item,
               int64_t budget, int64_t *left)
{
    RenderChoice choice = quality_policy_choose(renderer, 0);
    ScalerCall call = quality_policy_direct_call(renderer, item->tile, item->x, item->y,
                                                 item->width, item->height, choice.interp);
    Banding banding = {batch, room, left, item, false};
    ScalerPosition from = {item->band_next_x, item->band_next_y};
    scaler_cut(renderer->source, &call, budget, from, take_band, &banding);
    return !banding.more;
}

}  // namespace

void dispatch_set_keep_fast_pixels(bool keep)
{
    g_keep_fast_pixels = keep;
}

void renderer_set_work_limits(int64_t step_budget, int64_t share_minimum)
{
    g_step_budget = step_budget > 0 ? step_budget : 0;
    quality_policy_set_share_minimum(share_minimum);
}

void renderer_render_tile(ViewRenderer *renderer, ImageTile *tile, int32_t x, int32_t y,
                          int32_t width, int32_t height, int32_t fast)
{
    // Without memory to render into, or for the scaler's scratch, the region
    // is not drawn: the view keeps what it shows.
    tile_prepare(tile);
    if (!quality_policy_render(renderer, tile, x, y, width, height, fast, get_render_buffer(),
                               true))
        return;
    present(renderer, tile, {x, y, width, height}, fast);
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
    int32_t room = std::clamp(threads * per_thread, 1, kMaxBatch);
    const StepBudget step = step_budget(threads);
    const int64_t budget = step.piece;
    int64_t left = step.total;
    // A fast item makes one pixel per pixel shown, in some microseconds: as
    // with a call shared out, one not worth two shares costs more to hand
    // over and wake a worker for than it saves. A batch of such items is
    // rendered on the calling thread, one after the other: the step stays
    // short, and the window gets one round trip for all of them.
    bool on_caller = threads < 2;
    const RenderListItem *head = fast ? renderer->renderlist_fast : nullptr;
    if (head) {
        ScalerCall call = quality_policy_direct_call(renderer, head->tile, head->x, head->y,
                                                     head->width, head->height, GDK_INTERP_NEAREST);
        on_caller =
            on_caller || scaler_cost(renderer->source, &call) < 2 * quality_policy_share_minimum();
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
            const ScalerRect rect = {item->x, item->y, item->width, item->height};
            batch.pieces[batch.count++] =
                Piece{item->tile, rect, nullptr, false, holds_quality(renderer, fast, item)};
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
    batch.sharpened = quality_policy_choose(renderer, fast).way == RenderWay::sharpened;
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
        if (p.drawn)
            present(renderer, p.tile, p.rect, fast);
    }
    return done;
}

// ---- Rendering ahead ----
//
// Between the host's calls the pool's workers render the items that come
// next in the lists into buffers of their own, a piece each (a fast item, or
// one band of a quality item as a step cuts it); a call then presents the
// head from there when its pieces are ready. A piece is keyed by what its
// pixels depend on (the tile's place, the region, the pass), so that it
// serves an item only while that item is unchanged: an item widened since
// is rendered anew, and the geometry the pixels also depend on is settled
// (every piece dropped) before it changes. Workers read the source, the
// zoom and the scaled size, and write only their piece's own buffers.

namespace {

constexpr ScalerPosition kWholeItem = {INT32_MIN, INT32_MIN};

// The head's pieces, and this many per worker after them.
constexpr int32_t kAheadPerWorker = 2;
// Fast pieces cost little to hold and the host takes one per call, faster
// than one worker renders them: the pool keeps further ahead of the fast list.
constexpr int32_t kFastAheadPerWorker = 4;
// A fast piece costs a few times what waking a worker does: one worker is
// woken for this many of them.
constexpr int32_t kFastPiecesPerWorker = 3;
constexpr int32_t kMaxAhead = 1 + kAheadPerWorker * QUALITY_MAX_SHARES;
// Started jobs: one may be held by a single worker for as long as it
// renders, so there are as many as workers can be.
constexpr int32_t kAheadJobs = QUALITY_MAX_SHARES;

enum AheadState : int32_t {
    kEmpty = 0,
    kPending = 1,  // waiting for a worker
    kRunning = 2,  // a worker renders it
    kReady = 3,    // rendered: `drawn` tells whether the pixels were made
};

struct AheadPiece {
    // The key; `tile` is compared, never followed, off the calling thread.
    const ImageTile *tile;
    int32_t tile_x, tile_y;
    ScalerRect rect;
    int32_t fast;
    int32_t order;  // place in the lists when queued: workers take the first
    int32_t state;
    bool drawn;
    // A running fast piece the calling thread rendered itself rather than
    // wait for a worker the machine may have preempted: it serves nothing
    // and goes once the worker is done with it.
    bool abandoned;
    // The tile's geometry over this piece's own buffer, made on the calling
    // thread: what the worker renders into.
    ImageTile target;
    uint8_t *render_buffer;  // for the sharpened way, made at first need
};

}  // namespace

struct DispatchAhead {
    ViewRenderer *renderer;
    std::mutex mutex;                  // guards everything below but the pieces' pixels
    std::condition_variable finished;  // a piece left kRunning, or a worker left
    AheadPiece pieces[kMaxAhead];
    int32_t active;  // workers inside ahead_work
    PoolJob jobs[kAheadJobs];
    DispatchAhead *next;  // in the process's list, for fork
};

namespace {

// Every renderer's work ahead, so that a fork can settle them all first.
std::mutex g_aheads_mutex;
DispatchAhead *g_aheads = nullptr;
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

bool piece_matches(const AheadPiece &p, const ImageTile *tile, const ScalerRect &rect, int32_t fast)
{
    return p.state != kEmpty && !p.abandoned && p.tile == tile && p.tile_x == tile->x &&
           p.tile_y == tile->y && p.rect.x == rect.x && p.rect.y == rect.y &&
           p.rect.width == rect.width && p.rect.height == rect.height &&
           (p.fast != 0) == (fast != 0);
}

size_t key_hash(const ImageTile *tile, const ScalerRect &rect, int32_t fast)
{
    size_t h = reinterpret_cast<uintptr_t>(tile) >> 4;
    h = h * 31 + static_cast<uint32_t>(rect.x);
    h = h * 31 + static_cast<uint32_t>(rect.y);
    return h * 2 + (fast != 0);
}

// The pieces with a key, by key: open addressing over twice as many slots
// as there are pieces.
struct PieceIndex {
    static constexpr size_t kSlots = 512;
    static_assert(kSlots >= 2 * kMaxAhead, "the index has room for every piece");
    int16_t slots[kSlots];

    PieceIndex() { std::fill(slots, slots + kSlots, int16_t{-1}); }

    void add(const AheadPiece &p, int16_t at)
    {
        size_t h = key_hash(p.tile, p.rect, p.fast) % kSlots;
        while (slots[h] >= 0)
            h = (h + 1) % kSlots;
        slots[h] = at;
    }

    AheadPiece *find(AheadPiece *pieces, const ImageTile *tile, const ScalerRect &rect,
                     int32_t fast) const
    {
        AheadPiece *found = nullptr;
        for (size_t h = key_hash(tile, rect, fast) % kSlots; slots[h] >= 0; h = (h + 1) % kSlots)
            if (piece_matches(pieces[slots[h]], tile, rect, fast))
                found = &pieces[slots[h]];
        return found;
    }
};

void ahead_work(void *context, int32_t)
{
    DispatchAhead *ahead = static_cast<DispatchAhead *>(context);
    std::unique_lock<std::mutex> lock(ahead->mutex);
    ahead->active++;
    for (;;) {
        AheadPiece *next = nullptr;
        for (AheadPiece &p : ahead->pieces)
            if (p.state == kPending && (!next || p.order < next->order))
                next = &p;
        if (!next)
            break;
        next->state = kRunning;
        lock.unlock();
        const bool drawn = quality_policy_render(ahead->renderer, &next->target, next->rect.x,
                                                 next->rect.y, next->rect.width, next->rect.height,
                                                 next->fast, next->render_buffer, false);
        lock.lock();
        next->drawn = drawn;
        next->state = next->abandoned ? kEmpty : kReady;
        next->abandoned = false;
        ahead->finished.notify_all();
    }
    ahead->active--;
    ahead->finished.notify_all();
}

// Waits for the pieces in work; pending ones are dropped first, and with
// `drop` the ready ones too. The lock is held on return.
void settle_locked(DispatchAhead *ahead, std::unique_lock<std::mutex> &lock, bool drop)
{
    for (AheadPiece &p : ahead->pieces)
        if (p.state == kPending || (drop && p.state == kReady))
            p.state = kEmpty;
    ahead->finished.wait(lock, [&] {
        for (const AheadPiece &p : ahead->pieces)
            if (p.state == kRunning)
                return false;
        return true;
    });
    for (AheadPiece &p : ahead->pieces)
        if (drop && p.state == kReady)
            p.state = kEmpty;
}

// Fork: the child has none of the workers, so nothing may be in work or
// about to be when the process is copied. Every renderer's work is settled
// and every job given back; the lists' lock is held over the fork.
void ahead_before_fork()
{
    g_aheads_mutex.lock();
    for (DispatchAhead *ahead = g_aheads; ahead; ahead = ahead->next) {
        std::unique_lock<std::mutex> lock(ahead->mutex);
        settle_locked(ahead, lock, false);
        ahead->finished.wait(lock, [&] { return ahead->active == 0; });
        lock.unlock();
        for (PoolJob &job : ahead->jobs)
            pool_wait(&job);
    }
}

void ahead_after_fork()
{
    g_aheads_mutex.unlock();
}

void register_atfork()
{
    pthread_atfork(ahead_before_fork, ahead_after_fork, ahead_after_fork);
}

DispatchAhead *ahead_for(ViewRenderer *renderer)
{
    if (renderer->ahead)
        return renderer->ahead;
    pthread_once(&g_atfork_once, register_atfork);
    DispatchAhead *ahead = new (std::nothrow) DispatchAhead();
    if (!ahead)
        return nullptr;
    ahead->renderer = renderer;
    std::lock_guard<std::mutex> lock(g_aheads_mutex);
    ahead->next = g_aheads;
    g_aheads = ahead;
    renderer->ahead = ahead;
    return ahead;
}

// Whether a whole item is worth rendering ahead: one a step presents whole
// (a quality item that reads more than a step's budget is drawn in bands
// over several steps, rendered in them), and one whose tile buffer does not
// hold its pixels already.
bool ahead_worthy(const ViewRenderer *renderer, int32_t fast, const RenderListItem *item,
                  int64_t step_total)
{
    if (fast)
        return true;
    if (item->band_next_x != 0 || item->band_next_y != 0 || holds_quality(renderer, 0, item))
        return false;
    RenderChoice choice = quality_policy_choose(renderer, 0);
    ScalerCall call = quality_policy_direct_call(renderer, item->tile, item->x, item->y,
                                                 item->width, item->height, choice.interp);
    return scaler_cost(renderer->source, &call) <= step_total;
}

// An item as the pieces the pool renders it in: a fast item whole; a quality
// item in the bands a step that renders it cuts, a thread's share each, so
// that its bands are rendered on several workers at once and presented as
// that step presents them: the same regions in the same order.
struct ItemBands {
    ScalerRect rects[kMaxAhead];
    int32_t count;
};

bool collect_band(void *context, const ScalerRect *band, int64_t)
{
    ItemBands *bands = static_cast<ItemBands *>(context);
    if (bands->count == kMaxAhead)
        return false;
    bands->rects[bands->count++] = *band;
    return true;
}

// False when the item has more bands than can be held.
bool item_bands(const ViewRenderer *renderer, const RenderListItem *item, int32_t fast,
                ItemBands *bands)
{
    bands->count = 0;
    if (fast) {
        bands->rects[bands->count++] = {item->x, item->y, item->width, item->height};
        return true;
    }
    RenderChoice choice = quality_policy_choose(renderer, 0);
    ScalerCall call = quality_policy_direct_call(renderer, item->tile, item->x, item->y,
                                                 item->width, item->height, choice.interp);
    return scaler_cut(renderer->source, &call, step_budget(pool_thread_count()).piece, kWholeItem,
                      collect_band, bands);
}

// A piece's buffers; false without memory for them.
bool piece_buffers(AheadPiece &p, bool sharpened)
{
    if (!p.target.pixels)
        p.target.pixels = static_cast<uint8_t *>(malloc(TILE_BUFFER_BYTES));
    if (sharpened && !p.render_buffer)
        p.render_buffer = static_cast<uint8_t *>(malloc(RENDER_BUFFER_BYTES));
    return p.target.pixels && (!sharpened || p.render_buffer);
}

// Takes the ready pieces of every band of an item, waiting for those a
// worker renders. False when a band has none, or its render failed: the
// pieces not begun are taken back, and the item is rendered now.
bool take_pieces(DispatchAhead *ahead, const ImageTile *tile, const ItemBands &bands, int32_t fast,
                 AheadPiece **taken)
{
    std::unique_lock<std::mutex> lock(ahead->mutex);
    bool all = true;
    for (int32_t b = 0; b < bands.count; b++) {
        taken[b] = nullptr;
        for (AheadPiece &p : ahead->pieces)
            if (piece_matches(p, tile, bands.rects[b], fast))
                taken[b] = &p;
        if (taken[b] && taken[b]->state == kPending) {
            taken[b]->state = kEmpty;
            taken[b] = nullptr;
        } else if (taken[b] && fast && taken[b]->state == kRunning) {
            // A fast item costs the caller about what the wait for it would
            // at best, and the wait has no bound on a busy machine.
            taken[b]->abandoned = true;
            taken[b] = nullptr;
        }
        all = all && taken[b];
    }
    if (!all)
        return false;
    for (int32_t b = 0; b < bands.count; b++) {
        AheadPiece &p = *taken[b];
        ahead->finished.wait(lock, [&] { return p.state != kRunning; });
        all = all && p.state == kReady && p.drawn;
    }
    // The calling thread's from here: no worker touches them.
    for (int32_t b = 0; b < bands.count; b++)
        taken[b]->state = kEmpty;
    return all;
}

// The piece's pixels into the tile's buffer. A piece covering the whole
// tile trades buffers with it: the same size, from the same heap.
void adopt_pixels(AheadPiece *p, ImageTile *tile)
{
    const ScalerRect &r = p->rect;
    if (r.x == 0 && r.y == 0 && r.width == tile->width && r.height == tile->height) {
        std::swap(tile->pixels, p->target.pixels);
        return;
    }
    for (int32_t row = r.y; row < r.y + r.height; row++) {
        const size_t at = static_cast<size_t>(row) * TILE_ROWSTRIDE + r.x * 3;
        memcpy(tile->pixels + at, p->target.pixels + at, static_cast<size_t>(r.width) * 3);
    }
}

}  // namespace

int32_t dispatch_ready(ViewRenderer *renderer, int32_t fast)
{
    RenderListItem *item = fast ? renderer->renderlist_fast : renderer->renderlist_slow;
    if (!item || item->band_next_x != 0 || item->band_next_y != 0)
        return 0;
    const ScalerRect rect = {item->x, item->y, item->width, item->height};
    if (holds_quality(renderer, fast, item)) {
        // Without a tile buffer the region goes unpainted and leaves the list.
        if (renderer_prepare_tile(renderer, item->tile))
            present(renderer, item->tile, rect, fast);
        return 1;
    }
    ItemBands bands;
    AheadPiece *pieces[kMaxAhead];
    if (!renderer->ahead || !item_bands(renderer, item, fast, &bands) ||
        !take_pieces(renderer->ahead, item->tile, bands, fast, pieces))
        return 0;
    if (!renderer_prepare_tile(renderer, item->tile))
        return 1;
    for (int32_t b = 0; b < bands.count; b++) {
        adopt_pixels(pieces[b], item->tile);
        present(renderer, item->tile, bands.rects[b], fast);
    }
    return 1;
}

int32_t dispatch_step(ViewRenderer *renderer)
{
    const int32_t fast = renderer->renderlist_fast != nullptr;
    if (!fast && !renderer->renderlist_slow)
        return 0;
    if (dispatch_ready(renderer, fast))
        return 1;
    // A quality item rendered now is shared out among the pool's threads,
    // within the step's budget: the workers finish the pieces in their hands
    // first, or the calling thread would do every share alone. A fast item is
    // rendered on the calling thread: it is not worth the wait.
    if (!fast)
        dispatch_settle(renderer, DISPATCH_KEEP);
    return dispatch_batch(renderer, fast, DISPATCH_STEP, 1);
}

void dispatch_ahead(ViewRenderer *renderer)
{
    const int32_t threads = pool_thread_count();
    if (threads < 2 || (!renderer->renderlist_fast && !renderer->renderlist_slow)) {
        if (renderer->ahead)
            dispatch_settle(renderer, DISPATCH_DROP);
        return;
    }
    DispatchAhead *ahead = ahead_for(renderer);
    if (!ahead)
        return;
    const int32_t workers = std::min(threads - 1, QUALITY_MAX_SHARES);
    const int32_t wanted = 1 + kAheadPerWorker * workers;
    const int32_t wanted_fast = std::min(kMaxAhead, 1 + kFastAheadPerWorker * workers);
    const int64_t step_total = step_budget(threads).total;
    const bool sharpened = quality_policy_choose(renderer, 0).way == RenderWay::sharpened;
    struct Want {
        const ImageTile *tile;
        ScalerRect rect;
        int32_t fast;
    } wants[kMaxAhead];
    int32_t count = 0;
    // Fast items first, as the steps take them. This runs after every call,
    // so it looks only at the items that come next: the first whose bands
    // do not all fit ends the look, and a list's items are looked at no
    // further than the pieces wanted (each costs a cut into bands).
    ItemBands bands;
    int32_t looked = 0;
    // While fast items remain, quality bands (each longer than a fast piece)
    // hold at most half the workers, so that the fast pieces the host takes
    // next always find one free.
    for (int32_t fast : {1, 0}) {
        const int32_t limit = fast ? wanted_fast
                              : renderer->renderlist_fast
                                  ? std::min(wanted, count + std::max(1, workers / 2))
                                  : wanted;
        for (const RenderListItem *item = fast ? renderer->renderlist_fast
                                               : renderer->renderlist_slow;
             item && count < limit && looked++ < limit; item = item->next_item) {
            if (!ahead_worthy(renderer, fast, item, step_total))
                continue;
            if (!item_bands(renderer, item, fast, &bands) || count + bands.count > limit)
                break;
            for (int32_t b = 0; b < bands.count; b++)
                wants[count++] = {item->tile, bands.rects[b], fast};
        }
    }
    std::unique_lock<std::mutex> lock(ahead->mutex);
    bool wanted_piece[kMaxAhead] = {};
    int32_t pending = 0, pending_fast = 0;
    bool urgent = false;  // a piece the next calls present is not begun
    // Runs on every call: each want is looked up by its key rather than
    // compared with every piece.
    PieceIndex index;
    for (AheadPiece &p : ahead->pieces)
        if (p.state != kEmpty && !p.abandoned)
            index.add(p, static_cast<int16_t>(&p - ahead->pieces));
    int32_t free_from = 0;
    for (int32_t w = 0; w < count; w++) {
        const ImageTile *tile = wants[w].tile;
        const ScalerRect &rect = wants[w].rect;
        AheadPiece *found = index.find(ahead->pieces, tile, rect, wants[w].fast);
        if (!found) {
            for (; free_from < kMaxAhead; free_from++) {
                AheadPiece &p = ahead->pieces[free_from];
                if (p.state == kEmpty && !wanted_piece[free_from]) {
                    found = &p;
                    free_from++;
                    break;
                }
            }
            if (!found || !piece_buffers(*found, sharpened && !wants[w].fast))
                continue;
            uint8_t *pixels = found->target.pixels;
            found->target = ImageTile{};
            found->target.pixels = pixels;
            found->target.x = found->tile_x = tile->x;
            found->target.y = found->tile_y = tile->y;
            found->target.width = tile->width;
            found->target.height = tile->height;
            found->tile = tile;
            found->rect = rect;
            found->fast = wants[w].fast;
            found->state = kPending;
        }
        found->order = w;
        wanted_piece[found - ahead->pieces] = true;
        if (found->state == kPending)
            (wants[w].fast ? pending_fast : pending)++;
        urgent = urgent || (found->state == kPending && w < kFastPiecesPerWorker);
    }
    // Each call tops the fast pieces up by about one: a worker is woken for
    // a few at once, or for one the next calls need when none is at work.
    pending += pending_fast / kFastPiecesPerWorker;
    if (pending == 0 && urgent && ahead->active == 0)
        pending = 1;
    // What the lists no longer want goes, unless a worker has it in hand.
    for (AheadPiece &p : ahead->pieces)
        if (!wanted_piece[&p - ahead->pieces] && p.state != kRunning)
            p.state = kEmpty;
    // A worker in work takes the next pending piece only once it is done:
    // each piece not begun gets a worker of its own while any is idle.
    const int32_t start = std::min(pending, workers - ahead->active);
    if (start <= 0)
        return;
    for (PoolJob &job : ahead->jobs) {
        if (job.running.load(std::memory_order_acquire) != 0)
            continue;
        // A worker counts itself in `active` once it runs; one picked that
        // has not begun yet finds nothing a settle has dropped, and the job
        // is waited for before the record goes.
        job.work = ahead_work;
        job.context = ahead;
        lock.unlock();
        pool_start(&job, start);
        return;
    }
}

int32_t dispatch_pieces_ready(ViewRenderer *renderer)
{
    DispatchAhead *ahead = renderer->ahead;
    if (!ahead)
        return 0;
    std::lock_guard<std::mutex> lock(ahead->mutex);
    int32_t ready = 0;
    for (const AheadPiece &p : ahead->pieces)
        ready += p.state == kReady && !p.abandoned;
    return ready;
}

void dispatch_settle(ViewRenderer *renderer, DispatchSettle how)
{
    DispatchAhead *ahead = renderer->ahead;
    if (!ahead)
        return;
    std::unique_lock<std::mutex> lock(ahead->mutex);
    settle_locked(ahead, lock, how == DISPATCH_DROP);
}

void dispatch_release(ViewRenderer *renderer)
{
    DispatchAhead *ahead = renderer->ahead;
    if (!ahead)
        return;
    {
        std::lock_guard<std::mutex> lock(g_aheads_mutex);
        for (DispatchAhead **at = &g_aheads; *at; at = &(*at)->next)
            if (*at == ahead) {
                *at = ahead->next;
                break;
            }
    }
    {
        std::unique_lock<std::mutex> lock(ahead->mutex);
        settle_locked(ahead, lock, true);
        ahead->finished.wait(lock, [&] { return ahead->active == 0; });
    }
    // A worker that has left ahead_work still holds its job for a moment.
    for (PoolJob &job : ahead->jobs)
        pool_wait(&job);
    for (AheadPiece &p : ahead->pieces) {
        free(p.target.pixels);
        free(p.render_buffer);
    }
    renderer->ahead = nullptr;
    delete ahead;
}
