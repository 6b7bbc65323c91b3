// The work of one call from the host, and the work the pool does ahead of
// the host's calls. An idle step presents the head of a render list, from the
// pixels the pool rendered ahead when they are ready, else rendered now; a
// queue call renders batches from the head, a whole item (or one band of a
// banded quality item) for each thread of the pool. Presentation is always
// on the calling thread, in list order. The quality policy the pieces are
// rendered with lives in quality_policy.h.
#pragma once

#include <cstdint>

#include "tile.h"

struct ViewRenderer;
struct DispatchAhead;  // the work ahead of one renderer

// Renders the rectangle (tile-local pixels) of `tile` from the source, in the
// fast pass when `fast` is non-zero, and draws it into the view.
void renderer_render_tile(ViewRenderer *renderer, ImageTile *tile, int32_t x, int32_t y,
                          int32_t width, int32_t height, int32_t fast);

// Limits on the work of one call, in the cost units of scaler_cost: the most
// an idle step renders of a quality item before it returns (the item is then
// finished in bands over later steps; by default a fixed amount for each
// thread of the pool), and the least work worth a thread. For tests and
// benchmarks; 0 restores the default.
void renderer_set_work_limits(int64_t step_budget, int64_t share_minimum);

// For benchmarks: with false, a quality item the fast pass's pixels already
// fill is rendered anew all the same (the bytes are equal). True by default.
void dispatch_set_keep_fast_pixels(bool keep);

// How one call cuts its work.
enum DispatchMode {
    // Whole items: as process_queue works.
    DISPATCH_WHOLE_ITEMS = 0,
    // Within the step budget: a quality item that reads more is drawn in
    // bands over several steps, as on_idle works.
    DISPATCH_STEP = 1,
};

// Renders and presents a batch from the head of the renderer's fast list
// (`fast` non-zero) or slow list: at most `max_items` items and as many
// pieces as the pool has threads. Changes no list; returns how many items at
// the head are done (drawn whole, their last band drawn, or left undrawn for
// want of a tile buffer), which the caller takes off the list in order. The
// item after them may have had bands drawn: its band position has moved on.
int32_t dispatch_batch(ViewRenderer *renderer, int32_t fast, DispatchMode mode,
                       int32_t max_items);

// One idle step: the first item of the fast list, or else of the slow list
// (or, of a quality item larger than the step's budget, its next bands),
// presented from the piece rendered ahead for it when that is ready; a piece
// a worker is rendering is waited for, one not yet begun is rendered here.
// Changes no list; returns 1 when the item is done (as dispatch_batch).
int32_t dispatch_step(ViewRenderer *renderer);

// The head of the fast list (`fast` non-zero) or slow list, a whole item,
// presented without rendering it now: from its piece rendered ahead (waited
// for while a worker renders it), or as the tile's buffer holds it. Returns 0,
// presenting nothing, when neither is there (a piece not begun is taken back);
// 1 when the item is done. Changes no list.
int32_t dispatch_ready(ViewRenderer *renderer, int32_t fast);

// After a call: the pool renders the items that come next in the lists (the
// head and up to two per worker after it, fast items first) into buffers of
// their own, while the host does its own work. Pieces the lists no longer
// want are dropped. Nothing is presented here.
void dispatch_ahead(ViewRenderer *renderer);

// For tests: how many pieces the pool has finished ahead of the host's
// calls and holds, ready to be presented.
int32_t dispatch_pieces_ready(ViewRenderer *renderer);

enum DispatchSettle {
    // Pieces whose key still holds stay: nothing they were made from changes.
    DISPATCH_KEEP = 0,
    // Every piece goes: the source, the zoom or the grid is about to change.
    DISPATCH_DROP = 1,
};
// Before anything the workers read changes: waits for the pieces in work
// (at most one per worker) and drops those not begun; with DISPATCH_DROP the
// finished ones too. Afterwards no worker reads the renderer until the next
// dispatch_ahead().
void dispatch_settle(ViewRenderer *renderer, DispatchSettle how);
// Settles and gives back the work ahead's buffers and record: the renderer
// goes, or its source does.
void dispatch_release(ViewRenderer *renderer);
