// The work of one call from the host: the items at the head of a render list
// rendered as one batch, a whole item (or one band of a banded quality item)
// for each thread of the pool, then presented on the calling thread in list
// order. Tile rendering itself (the quality policy, the sharpened way, a call
// shared out among threads) lives here too: it is what the batch runs.
#pragma once

#include <cstdint>

#include "renderer.h"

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
