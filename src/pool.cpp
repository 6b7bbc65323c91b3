// The worker pool behind pool_run: threads made once per process, each with a
// slot of its own through which the calling thread hands it a job. A worker
// that has finished looks at its slot for a moment, then sleeps until it is
// picked again; a job picks only as many workers as it has shares beyond the
// caller's, those still looking first.
#include "pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Tells the core that this is a wait loop: it gives the other hardware thread
// of the core its resources and saves power, without entering the kernel.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// The render calls of one step follow each other within microseconds (the
// batch, then the next band or the next step's batch when the host loops), so
// a worker looks for its next job this long before it sleeps: a wake-up from
// sleep costs about as much, and past it the worker would only burn a core.
constexpr auto kLookBeforeSleep = std::chrono::microseconds(50);

using Job = PoolJob;

enum WorkerState : int32_t {
    kLooking = 0,   // finished, watching its slot
    kSleeping = 1,  // on its condition variable
    kPicked = 2,    // handed a job: `job` is set
};

// One worker's slot. The caller picks a looking worker by moving its state to
// kPicked; a sleeping one it picks under the worker's mutex, then wakes it.
struct Worker {
    std::atomic<int32_t> state{kLooking};
    Job *job = nullptr;  // written before the state becomes kPicked
    uint64_t affinity_seen = 0;  // the worker's own
    std::mutex mutex;
    std::condition_variable wake;
};

// One per process. After a fork the child has none of the parent's threads,
// and one of them may have held a mutex at that moment, so the child abandons
// the record, never touching what it cannot trust, and makes its own.
struct Pool {
    pid_t pid = 0;
    // Fixed capacity, so that a worker's slot never moves while it runs;
    // `workers` grows up to it.
    std::vector<Worker> slots;
    std::atomic<int32_t> workers{0};
    std::mutex done_mutex;
    std::condition_variable done;  // the last worker of a job finished
    // The caller's affinity as last seen at a job's start, and how often it
    // changed: a worker made under a narrower one takes the new one when it
    // is next picked, so that no worker stays on cores the process has left
    // or keeps off cores it has gained.
    cpu_set_t affinity;
    uint64_t affinity_changes = 0;
    explicit Pool(size_t capacity) : slots(capacity) { CPU_ZERO(&affinity); }
};

Pool *g_pool = nullptr;
int32_t g_requested = 0;  // 0: one thread per core

// The cores this process may run on now (a taskset narrows them; a widened
// affinity gives more). One system call: asked once per job.
int32_t core_count()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int32_t>(online) : 1;
}

int32_t slot_capacity()
{
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    return std::max<int32_t>({configured > 0 ? static_cast<int32_t>(configured) : 1,
                              core_count(), 64});
}

void run_shares(Job *job)
{
    for (int32_t share; (share = job->next.fetch_add(1, std::memory_order_relaxed)) < job->shares;)
        job->work(job->context, share);
}

void worker_loop(Pool *pool, Worker *self)
{
    // Named, so that the host's tools (top -H, a debugger) tell them apart.
    pthread_setname_np(pthread_self(), POOL_WORKER_NAME);
    for (;;) {
        const auto give_up = std::chrono::steady_clock::now() + kLookBeforeSleep;
        int32_t state = kLooking;
        for (int spin = 0; (state = self->state.load(std::memory_order_acquire)) == kLooking;
             spin++) {
            cpu_relax();
            // The clock is asked every few rounds only: it costs more than a pause.
            if ((spin & 63) == 63 && std::chrono::steady_clock::now() > give_up) {
                int32_t expected = kLooking;
                std::unique_lock<std::mutex> lock(self->mutex);
                if (self->state.compare_exchange_strong(expected, kSleeping))
                    self->wake.wait(lock, [&] {
                        return self->state.load(std::memory_order_acquire) == kPicked;
                    });
            }
        }
        Job *job = self->job;
        if (self->affinity_seen != pool->affinity_changes) {
            self->affinity_seen = pool->affinity_changes;
            sched_setaffinity(0, sizeof pool->affinity, &pool->affinity);
        }
        run_shares(job);
        // Release: the next caller to pick it writes `job`, which this worker
        // has read, only after seeing this store.
        self->state.store(kLooking, std::memory_order_release);
        // The caller may return, and `job` die, the moment `running` reaches
        // 0: nothing of it is touched after.
        if (job->running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Started jobs and the caller's own may end at once: wake every waiter.
            std::lock_guard<std::mutex> lock(pool->done_mutex);
            pool->done.notify_all();
        }
    }
}

// This process's pool with at least `workers` threads besides the caller, as
// far as threads can be had. Null when not even one can: the caller then
// works alone.
Pool *pool_for(int32_t workers)
{
    const pid_t pid = getpid();
    if (!g_pool || g_pool->pid != pid) {
        try {
            g_pool = new Pool(static_cast<size_t>(slot_capacity()));
        } catch (...) {
            g_pool = nullptr;
            return nullptr;
        }
        g_pool->pid = pid;
    }
    Pool *pool = g_pool;
    cpu_set_t now;
    if (sched_getaffinity(0, sizeof now, &now) == 0 && !CPU_EQUAL(&now, &pool->affinity)) {
        pool->affinity = now;
        pool->affinity_changes++;
    }
    workers = std::min<int32_t>(workers, static_cast<int32_t>(pool->slots.size()));
    try {
        for (int32_t made = pool->workers.load(); made < workers; made++) {
            pool->slots[made].affinity_seen = pool->affinity_changes;  // it inherits the caller's
            std::thread(worker_loop, pool, &pool->slots[made]).detach();
            pool->workers.store(made + 1);
        }
    } catch (...) {
        // Fewer threads than asked for still share the work correctly.
    }
    return pool->workers.load() > 0 ? pool : nullptr;
}

// Hands the job to up to `wanted` workers, looking ones first; returns how
// many took it.
int32_t pick_workers(Pool *pool, Job *job, int32_t wanted)
{
    const int32_t workers = pool->workers.load();
    int32_t picked = 0;
    job->running.store(wanted, std::memory_order_relaxed);
    for (int32_t i = 0; i < workers && picked < wanted; i++) {
        Worker &w = pool->slots[i];
        // Acquire: the worker has read its last job before it looked again.
        if (w.state.load(std::memory_order_acquire) != kLooking)
            continue;
        // Published by the exchange below; a worker that went to sleep
        // meanwhile does not read it.
        w.job = job;
        int32_t expected = kLooking;
        if (w.state.compare_exchange_strong(expected, kPicked, std::memory_order_acq_rel))
            picked++;
    }
    for (int32_t i = 0; i < workers && picked < wanted; i++) {
        Worker &w = pool->slots[i];
        // Workers picked above are running: only a sleeping one's slot is
        // written, under its mutex, which it takes before it reads the slot.
        std::unique_lock<std::mutex> lock(w.mutex);
        int32_t expected = kSleeping;
        if (!w.state.compare_exchange_strong(expected, kPicked, std::memory_order_acq_rel))
            continue;
        w.job = job;
        lock.unlock();
        w.wake.notify_one();
        picked++;
    }
    // Workers busy with a started job are not picked. Whatever could not be
    // picked is taken back from the count.
    if (picked < wanted)
        job->running.fetch_sub(wanted - picked, std::memory_order_acq_rel);
    return picked;
}

// Returns once no worker holds the job. Its last share is usually a moment
// away, so look before sleeping, as the workers do.
void wait_for(Pool *pool, Job *job)
{
    const auto give_up = std::chrono::steady_clock::now() + kLookBeforeSleep;
    for (int spin = 0; job->running.load(std::memory_order_acquire) != 0; spin++) {
        cpu_relax();
        if ((spin & 63) == 63 && std::chrono::steady_clock::now() > give_up) {
            std::unique_lock<std::mutex> lock(pool->done_mutex);
            pool->done.wait(lock,
                            [&] { return job->running.load(std::memory_order_acquire) == 0; });
            return;
        }
    }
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

int32_t pool_workers_made()
{
    return g_pool && g_pool->pid == getpid() ? g_pool->workers.load() : 0;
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
    const int32_t picked = pick_workers(pool, &job, helpers);
    run_shares(&job);
    if (picked == 0)
        return;
    // Every share has been taken; the picked workers finish theirs.
    wait_for(pool, &job);
}

int32_t pool_start(PoolJob *job, int32_t workers)
{
    // Work ahead keeps every core busy soon after its first job: the pool is
    // made whole at once, whatever this job's size.
    const int32_t all = pool_thread_count() - 1;
    workers = std::min(workers, all);
    Pool *pool = workers > 0 ? pool_for(all) : nullptr;
    if (!pool)
        return 0;
    job->next.store(0, std::memory_order_relaxed);
    job->shares = workers;
    return pick_workers(pool, job, workers);
}

void pool_wait(PoolJob *job)
{
    if (job->running.load(std::memory_order_acquire) == 0)
        return;
    // Not zero: the workers that hold it belong to this process's pool.
    wait_for(g_pool, job);
}
