// The process's worker threads, which share the pixel work of one render call.
#pragma once

#include <cstdint>

// The name every worker thread carries.
#define POOL_WORKER_NAME "imagerenderer"

// Runs `work(context, share)` once for every share from 0 to `shares` - 1 and
// returns when all have returned. The calling thread takes shares itself;
// workers take the others in any order, so a share must depend on nothing
// but its index. The workers are made at the first call that can use them,
// one per core the process may run on (asked at each call, so that a widened
// affinity brings more), and made anew in a child after fork. Only as many
// workers as there are shares beyond the caller's are woken; a worker that
// has finished waits some microseconds for the next job, then sleeps.
// They run only this unit's loop and the shares' work: nothing of the host's.
// One caller at a time: the renderer calls it from the host's thread, under
// the interpreter's lock, as it uses the process-wide render buffer.
void pool_run(int32_t shares, void (*work)(void *context, int32_t share), void *context);

// Threads that pool_run uses, the calling one included: the cores the
// calling thread may run on now, unless a count was set.
int32_t pool_thread_count();
// Worker threads this process has made so far (not counting the caller).
int32_t pool_workers_made();
// Tests and benchmarks choose the count; 0 restores one per core. Takes
// effect at the next pool_run.
void pool_set_thread_count(int32_t count);
