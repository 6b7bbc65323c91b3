// The worker pool behind pool_run: threads made once per process, waiting on
// one condition for the calling thread's next job.
#include "pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace {

struct Job {
    void (*work)(void *, int32_t);
    void *context;
    int32_t shares;
    int32_t helpers;  // workers with a lower index may take part
    std::atomic<int32_t> next{0};
    int32_t attached = 0;  // workers inside the job, under the pool's mutex
};

// One per process. After a fork the child has none of the parent's threads,
// and one of them may have held the mutex at that moment, so the child
// abandons the record, never touching what it cannot trust, and makes its own.
struct Pool {
    pid_t pid = 0;
    int32_t workers = 0;
    std::mutex mutex;
    std::condition_variable wake;      // a job was posted, for the workers
    std::condition_variable detached;  // a worker left its job, for the caller
    Job *job = nullptr;
    // Counts posted jobs, so that a worker takes each once; written under the
    // mutex, read without it by workers that wait a moment before sleeping.
    std::atomic<uint64_t> generation{0};
};

// The render calls of one idle step come in quick succession (the fill, then
// the sharpening, then the next tile's): a worker that has just finished
// looks for the next job this many times before it sleeps, which saves the
// wake-up of a sleeping thread.
constexpr int kSpins = 20000;

Pool *g_pool = nullptr;
int32_t g_requested = 0;  // 0: one thread per core

// The cores this process may run on (a taskset narrows them), asked once per
// process: every render call wants the figure.
int32_t core_count()
{
    static pid_t asked_in = 0;
    static int32_t count = 1;
    const pid_t pid = getpid();
    if (asked_in == pid)
        return count;
    cpu_set_t set;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        count = CPU_COUNT(&set);
    else
        count = online > 0 ? static_cast<int32_t>(online) : 1;
    asked_in = pid;
    return count;
}

void run_shares(Job *job)
{
    for (int32_t share; (share = job->next.fetch_add(1)) < job->shares;)
        job->work(job->context, share);
}

void worker_loop(Pool *pool, int32_t index)
{
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(pool->mutex);
    for (;;) {
        if (pool->generation == seen) {
            lock.unlock();
            for (int spin = 0; spin < kSpins && pool->generation == seen; spin++)
                std::this_thread::yield();
            lock.lock();
        }
        pool->wake.wait(lock, [&] { return pool->generation != seen; });
        seen = pool->generation;
        Job *job = pool->job;
        if (!job || index >= job->helpers)
            continue;
        job->attached++;
        lock.unlock();
        run_shares(job);
        lock.lock();
        if (--job->attached == 0)
            pool->detached.notify_one();
    }
}

// This process's pool with at least `workers` threads besides the caller.
// Null when not even one thread can be had: the caller then works alone.
Pool *pool_for(int32_t workers)
{
    const pid_t pid = getpid();
    if (!g_pool || g_pool->pid != pid) {
        g_pool = new (std::nothrow) Pool;
        if (!g_pool)
            return nullptr;
        g_pool->pid = pid;
    }
    try {
        while (g_pool->workers < workers) {
            std::thread(worker_loop, g_pool, g_pool->workers).detach();
            g_pool->workers++;
        }
    } catch (...) {
        // Fewer threads than asked for still share the work correctly.
    }
    return g_pool->workers > 0 ? g_pool : nullptr;
}

}  // namespace

int32_t pool_thread_count()
{
    return g_requested > 0 ? g_requested : core_count();
}

void pool_set_thread_count(int32_t count)
{
    g_requested = count > 0 ? count : 0;
}

void pool_run(int32_t shares, void (*work)(void *context, int32_t share), void *context)
{
    const int32_t helpers = std::min(pool_thread_count(), shares) - 1;
    Pool *pool = helpers > 0 ? pool_for(helpers) : nullptr;
    if (!pool) {
        for (int32_t share = 0; share < shares; share++)
            work(context, share);
        return;
    }
    Job job;
    job.work = work;
    job.context = context;
    job.shares = shares;
    job.helpers = helpers;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->job = &job;
        pool->generation++;
    }
    pool->wake.notify_all();
    run_shares(&job);
    // Every share has been taken; those of attached workers finish before
    // they detach. A worker that wakes later finds no job: `job` dies here.
    std::unique_lock<std::mutex> lock(pool->mutex);
    pool->detached.wait(lock, [&] { return job.attached == 0; });
    pool->job = nullptr;
}
