// The process's worker threads, which share the pixel work of one render call.
#pragma once

#include <atomic>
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
// One caller at a time: the renderer calls it from the host's thread, as it
// uses the process-wide render buffer. Workers busy with a started job are
// not picked; the caller then takes more shares itself.
void pool_run(int32_t shares, void (*work)(void *context, int32_t share), void *context);

// Work handed to workers that the calling thread does not wait for: each
// picked worker runs `work(context, share)` for the shares it takes, then goes
// back to the pool. The record must outlive every worker that took it:
// pool_wait() tells when none holds it any more.
struct PoolJob {
    void (*work)(void *context, int32_t share) = nullptr;
    void *context = nullptr;
    int32_t shares = 0;
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> running{0};  // workers picked and not yet done
};
// Hands a job of `workers` shares to as many idle workers, as far as there
// are, and returns at once with how many took it; the caller takes no share.
// The job must not be held by any worker (pool_wait). Only the thread that
// calls pool_run may call it.
int32_t pool_start(PoolJob *job, int32_t workers);
// Returns once no worker holds the job.
void pool_wait(PoolJob *job);

// Threads that pool_run uses, the calling one included: the cores the
// calling thread may run on now, unless a count was set.
int32_t pool_thread_count();
// Worker threads this process has made so far (not counting the caller).
int32_t pool_workers_made();
// Tests and benchmarks choose the count; 0 restores one per core. Takes
// effect at the next pool_run.
void pool_set_thread_count(int32_t count);
