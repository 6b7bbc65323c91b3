// The worker pool costs only its work: workers asleep soon after a paint, a
// job waking only as many as it has shares, and a pool that grows when the
// process may use more cores. Read from the kernel's own accounts of the
// process's threads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "pool.h"
#include "renderer.h"

extern char **environ;

namespace {

struct Task {
    char state;                 // R running, S sleeping, ...
    long voluntary_switches;    // times it gave the processor up to wait
};

// The pool's workers in this process, by their name: a sanitizer's own
// threads come and go as they please.
std::map<pid_t, Task> other_tasks()
{
    std::map<pid_t, Task> out;
    const pid_t self = static_cast<pid_t>(gettid());
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return out;
    while (dirent *entry = readdir(dir)) {
        pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
        if (tid <= 0 || tid == self)
            continue;
        std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        if (name != POOL_WORKER_NAME)
            continue;
        std::ifstream stat(base + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t paren = line.rfind(')');  // the name may hold spaces
        if (paren == std::string::npos || paren + 2 >= line.size())
            continue;
        Task task = {line[paren + 2], -1};
        std::ifstream status(base + "/status");
        for (std::string field; std::getline(status, field);)
            if (field.rfind("voluntary_ctxt_switches:", 0) == 0)
                task.voluntary_switches = atol(field.c_str() + field.find(':') + 1);
        out[tid] = task;
    }
    closedir(dir);
    return out;
}

// Waits until every worker sleeps, polling each millisecond; false
// after `limit`.
bool all_asleep_within(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool asleep = true;
        for (const auto &task : other_tasks())
            asleep = asleep && task.second.state == 'S';
        if (asleep)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A quality paint of a view of 24 tiles, worked off in idle steps.
void paint_in_steps()
{
    std::vector<uint8_t> pixels(size_t(1500) * 1000 * 3);
    for (size_t i = 0; i < pixels.size(); i++)
        pixels[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    ViewRenderer *r = nullptr;
    captured_stdout([&] {
        r = renderer_new();
        renderer_set_scale(r, 0.4, 0.4);
        renderer_set_image(r, pixels.data(), IMAGE_FORMAT_RGB8, 1500, 1000, nullptr, nullptr);
    });
    renderer_refresh_rect(r, 0, 0, r->scaled_width, r->scaled_height);
    while (renderer_on_idle(r))
        ;
    captured_stdout([&] { renderer_free(r); });
}

void count_share(void *context, int32_t share)
{
    static_cast<std::atomic<int64_t> *>(context)->fetch_add(share + 1);
}

// A worker waits some microseconds for the next job, then sleeps: 50 ms is
// a thousand times that, and only a bound against a worker that never sleeps.
TEST(Pool, WorkersSleepSoonAfterAPaint)
{
    pool_set_thread_count(4);
    paint_in_steps();
    EXPECT_GE(other_tasks().size(), 3u);
    EXPECT_TRUE(all_asleep_within(std::chrono::milliseconds(50)));
    pool_set_thread_count(0);
}

TEST(Pool, AJobWakesOnlyAsManyWorkersAsItHasShares)
{
    pool_set_thread_count(8);
    std::atomic<int64_t> sum{0};
    pool_run(8, count_share, &sum);  // seven workers, at least
    EXPECT_EQ(sum.load(), 36);
    ASSERT_TRUE(all_asleep_within(std::chrono::seconds(2)));
    std::map<pid_t, Task> before = other_tasks();
    ASSERT_GE(before.size(), 7u);
    for (int32_t shares : {2, 3}) {
        sum = 0;
        pool_run(shares, count_share, &sum);
        EXPECT_EQ(sum.load(), shares * (shares + 1) / 2);
        ASSERT_TRUE(all_asleep_within(std::chrono::seconds(2)));
        std::map<pid_t, Task> after = other_tasks();
        int woken = 0;
        for (const auto &task : after) {
            auto was = before.find(task.first);
            woken += was == before.end() ||
                     was->second.voluntary_switches != task.second.voluntary_switches;
        }
        EXPECT_EQ(woken, shares - 1) << shares << " shares";
        before = after;
    }
    pool_set_thread_count(0);
}

// Time the pool's workers have run so far, in nanoseconds: the kernel's own
// count, to the nanosecond, of every worker thread.
int64_t workers_run_time()
{
    int64_t total = 0;
    for (const auto &task : other_tasks()) {
        std::ifstream stat("/proc/self/task/" + std::to_string(task.first) + "/schedstat");
        int64_t ns = 0;
        if (stat >> ns)
            total += ns;
    }
    return total;
}

// Between jobs a worker looks for the next one for some microseconds, then
// sleeps: over jobs that come when every worker sleeps, the workers' time is
// their work and those microseconds, far below the milliseconds a worker
// that kept looking would burn after each job.
TEST(Pool, WorkersBurnNoTimeBetweenJobs)
{
    if (!std::ifstream("/proc/self/schedstat"))
        GTEST_SKIP() << "the kernel keeps no run times";
    pool_set_thread_count(4);
    std::atomic<int64_t> sum{0};
    pool_run(4, count_share, &sum);
    ASSERT_TRUE(all_asleep_within(std::chrono::seconds(2)));
    const int64_t before = workers_run_time();
    constexpr int kJobs = 20;
    for (int i = 0; i < kJobs; i++) {
        pool_run(4, count_share, &sum);
        ASSERT_TRUE(all_asleep_within(std::chrono::seconds(2)));
    }
    const int64_t spent = workers_run_time() - before;
    // Three workers a job; 2 ms each is forty times the look, sanitizers included.
    EXPECT_LT(spent, int64_t{kJobs} * 3 * 2000000) << spent << " ns";
    pool_set_thread_count(0);
}

struct AffinitySeen {
    std::mutex mutex;
    std::vector<std::pair<pid_t, cpu_set_t>> shares;
};

void note_affinity(void *context, int32_t)
{
    AffinitySeen *seen = static_cast<AffinitySeen *>(context);
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    // Long enough that the caller cannot take every share before a worker does.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->shares.push_back({static_cast<pid_t>(gettid()), set});
}

// Workers made while the process may use every core take a narrower
// affinity of the process when they are next picked: no share runs on a
// core the process has left.
TEST(Pool, WorkersTakeANarrowedAffinity)
{
    cpu_set_t wide;
    ASSERT_EQ(sched_getaffinity(0, sizeof wide, &wide), 0);
    if (CPU_COUNT(&wide) < 3)
        GTEST_SKIP() << "too few cores to narrow the affinity";
    std::atomic<int64_t> sum{0};
    pool_run(CPU_COUNT(&wide), count_share, &sum);  // workers on every core
    ASSERT_GE(pool_workers_made(), 2);
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; cpu++)
        if (CPU_ISSET(cpu, &wide)) {
            CPU_SET(cpu, &narrow);
            taken++;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
    AffinitySeen seen;
    pool_run(8, note_affinity, &seen);
    ASSERT_EQ(sched_setaffinity(0, sizeof wide, &wide), 0);
    int on_workers = 0;
    for (auto &share : seen.shares) {
        on_workers += share.first != static_cast<pid_t>(gettid());
        cpu_set_t outside;
        CPU_XOR(&outside, &share.second, &narrow);
        CPU_AND(&outside, &outside, &share.second);
        EXPECT_EQ(CPU_COUNT(&outside), 0) << "thread " << share.first;
    }
    EXPECT_GE(on_workers, 1);
}

constexpr const char *kWideCpus = "IMAGERENDERER_TEST_WIDE_CPUS";

// Run in a process started on one core (below): the pool has no worker
// there; once the process may use the cores it was started from, a job
// makes workers for them, with the same result.
TEST(Pool, GrowsWhenTheAffinityWidens)
{
    const char *wide = getenv(kWideCpus);
    if (!wide)
        GTEST_SKIP() << "run by Pool.FollowsTheAffinity in a process started on one core";
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    ASSERT_EQ(CPU_COUNT(&set), 1);
    std::atomic<int64_t> sum{0};
    pool_run(6, count_share, &sum);
    EXPECT_EQ(sum.load(), 21);
    EXPECT_EQ(pool_thread_count(), 1);
    EXPECT_EQ(pool_workers_made(), 0);

    CPU_ZERO(&set);
    std::istringstream cpus(wide);
    for (int cpu; cpus >> cpu;)
        CPU_SET(cpu, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    sum = 0;
    pool_run(6, count_share, &sum);
    EXPECT_EQ(sum.load(), 21);
    EXPECT_EQ(pool_thread_count(), CPU_COUNT(&set));
    EXPECT_EQ(pool_workers_made(), std::min(CPU_COUNT(&set), 6) - 1);
}

TEST(Pool, FollowsTheAffinity)
{
#ifdef IMAGERENDERER_EMULATED
    GTEST_SKIP() << "under emulation the test cannot start a process of its own kind";
#endif
    cpu_set_t wide;
    ASSERT_EQ(sched_getaffinity(0, sizeof wide, &wide), 0);
    if (CPU_COUNT(&wide) < 2)
        GTEST_SKIP() << "one core only: the affinity cannot widen";
    std::string cpus;
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &wide))
            continue;
        first = first < 0 ? cpu : first;
        cpus += std::to_string(cpu) + " ";
    }
    // The child inherits the affinity of the thread that starts it.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    std::vector<std::string> env = {std::string(kWideCpus) + "=" + cpus};
    for (char **e = environ; *e; e++)
        env.push_back(*e);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=Pool.GrowsWhenTheAffinityWidens";
    char self[] = "/proc/self/exe";
    char *argv[] = {self, &filter[0], nullptr};
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    pid_t child = -1;
    int spawned = posix_spawn(&child, self, nullptr, nullptr, argv, envp.data());
    ASSERT_EQ(sched_setaffinity(0, sizeof wide, &wide), 0);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
