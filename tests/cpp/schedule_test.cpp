#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "pieces.h"

#include "capture.h"
#include "dispatch.h"
#include "failing_alloc.h"
#include "fake_util.h"
#include "pool.h"
#include "quality_policy.h"
#include "scaler.h"
#include "presentation_log.h"
#include "renderer.h"

namespace {

// With one thread an idle step renders one item, as the lists' order is
// defined; batches of several threads are held to that below.
class ScheduleTest : public testing::Test {
protected:
    std::vector<uint8_t> pixels;
    ViewRenderer *r = nullptr;

    void SetUp() override
    {
        g_presented.clear();
        g_fake_wakeups = 0;
        pool_set_thread_count(1);
    }
    void TearDown() override
    {
        if (r)
            captured_stdout([&] { renderer_free(r); });
        pool_set_thread_count(0);
        renderer_set_work_limits(0, 0);
    }

    // An RGB8 image of the given size shown at zoom 1.
    void show(int32_t width, int32_t height, int32_t format = IMAGE_FORMAT_RGB8)
    {
        pixels.assign(static_cast<size_t>(width) * height * 4 + 1, 0x80);
        captured_stdout([&] {
            if (!r)
                r = renderer_new();
            renderer_set_image(r, pixels.data(), format, width, height, nullptr, nullptr);
        });
    }

    std::vector<Piece> pieces(const RenderListItem *list) const
    {
        return list_pieces(list, r->tiles_across);
    }
    std::vector<Piece> presented() const
    {
        std::vector<Piece> out;
        for (const PresentedRegion &p : g_presented)
            out.push_back({tile_index(p.tile, r->tiles_across), p.x, p.y, p.width, p.height});
        return out;
    }
};

TEST_F(ScheduleTest, RequestsQueuePiecesInGridOrder)
{
    struct Case {
        int32_t image_w, image_h, offset_x, offset_y;
        int32_t x, y, width, height;
        std::vector<Piece> queued;
    } cases[] = {
        // Cut off at the left or top, a rectangle keeps its size from the edge.
        {300, 200, 100, 0, 0, 0, 50, 50, {{0, 0, 0, 50, 50}}},
        {300, 300, 50, 50, 0, 0, 100, 100, {{0, 0, 0, 100, 100}}},
        {300, 200, 0, 0, 200, 10, 100, 50, {{1, 72, 10, 56, 50}, {2, 0, 10, 44, 50}}},
        {300, 200, 0, 0, 100, 100, 200, 50,
         {{0, 100, 100, 28, 28}, {1, 0, 100, 128, 28}, {2, 0, 100, 44, 28},
          {3, 100, 0, 28, 22}, {4, 0, 0, 128, 22}, {5, 0, 0, 44, 22}}},
        {300, 200, 0, 0, 299, 199, 5, 5, {{5, 43, 71, 1, 1}}},
        // Nothing to queue: right of, below, empty or negative.
        {300, 200, 0, 0, 300, 0, 10, 10, {}},
        {300, 200, 0, 0, 0, 200, 10, 10, {}},
        {300, 200, 0, 0, 10, 10, 0, 10, {}},
        {300, 200, 0, 0, 10, 10, 10, -5, {}},
        {300, 200, -400, 0, 0, 0, 100, 100, {}},
        // The extremes of 32-bit integers map without wrapping.
        {300, 200, 0, 0, INT_MIN, INT_MIN, INT_MAX, INT_MAX,
         {{0, 0, 0, 128, 128}, {1, 0, 0, 128, 128}, {2, 0, 0, 44, 128},
          {3, 0, 0, 128, 72}, {4, 0, 0, 128, 72}, {5, 0, 0, 44, 72}}},
        {300, 200, INT_MIN, INT_MIN, INT_MAX, INT_MAX, INT_MAX, INT_MAX, {}},
        {300, 200, INT_MAX, INT_MAX, INT_MIN, INT_MIN, INT_MAX, INT_MAX,
         {{0, 0, 0, 128, 128}, {1, 0, 0, 128, 128}, {2, 0, 0, 44, 128},
          {3, 0, 0, 128, 72}, {4, 0, 0, 128, 72}, {5, 0, 0, 44, 72}}},
        {300, 200, 0, 0, INT_MAX, INT_MAX, INT_MAX, INT_MAX, {}},
        {300, 200, -1, -1, INT_MAX, INT_MAX, INT_MIN, INT_MIN, {}},
    };
    for (const Case &c : cases) {
        show(c.image_w, c.image_h);
        renderer_set_offset(r, c.offset_x, c.offset_y);
        g_fake_wakeups = 0;
        renderer_refresh_rect(r, c.x, c.y, c.width, c.height);
        EXPECT_EQ(pieces(r->renderlist_fast), c.queued)
            << c.x << ", " << c.y << ", " << c.width << ", " << c.height;
        EXPECT_EQ(g_fake_wakeups, 1);  // an image is set: always woken once
        EXPECT_EQ(r->renderlist_slow, nullptr);
    }
}

TEST_F(ScheduleTest, NoImageQueuesNothingAndDoesNotWake)
{
    show(0, 0);
    renderer_refresh_rect(r, 0, 0, 100, 100);
    show(10, 10, 9);  // an unknown format leaves the record empty
    renderer_refresh_rect(r, 0, 0, 100, 100);
    renderer_draw_scaled_coord(r, 0, 0, 100, 100);
    EXPECT_EQ(g_fake_wakeups, 0);
    EXPECT_EQ(r->renderlist_fast, nullptr);

    // An image too small to show at this zoom still wakes the host.
    show(1, 1);
    captured_stdout([&] { renderer_set_scale(r, 0.0078125, 0.0078125); });
    renderer_refresh_rect(r, 0, 0, 100, 100);
    EXPECT_EQ(g_fake_wakeups, 1);
    EXPECT_EQ(r->renderlist_fast, nullptr);
}

TEST_F(ScheduleTest, RequestsMergeByTile)
{
    show(300, 200);
    renderer_refresh_rect(r, 10, 10, 20, 20);
    renderer_refresh_rect(r, 200, 0, 5, 5);
    renderer_refresh_rect(r, 0, 50, 5, 5);
    renderer_refresh_rect(r, 0, 50, 5, 5);  // the same again changes nothing
    EXPECT_EQ(pieces(r->renderlist_fast),
              (std::vector<Piece>{{0, 0, 10, 30, 45}, {1, 72, 0, 5, 5}}));
    renderer_draw(r, 130, 1, 1, 1);  // the same operation under its second name
    renderer_draw_scaled_coord(r, -50, 0, 52, 1);
    EXPECT_EQ(pieces(r->renderlist_fast),
              (std::vector<Piece>{{0, 0, 0, 30, 55}, {1, 2, 0, 75, 5}}));
}

// On one thread and with the pool rendering ahead, the same calls.
TEST_F(ScheduleTest, IdleRendersFastPassFirstThenSlowInOrder)
{
  for (int32_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    if (r)
        captured_stdout([&] { renderer_free(r); });
    r = nullptr;
    g_presented.clear();
    pool_set_thread_count(threads);
    show(300, 200);
    captured_stdout([&] { renderer_set_scale(r, 0.999, 0.999); });
    renderer_refresh_rect(r, 0, 0, 300, 50);  // tiles 0, 1, 2
    EXPECT_EQ(renderer_on_idle(r), 1);
    EXPECT_EQ(renderer_on_idle(r), 1);
    // A new request while work waits goes to the fast list and comes first;
    // a tile already waiting slow widens its slow item in place.
    renderer_refresh_rect(r, 0, 60, 10, 10);
    EXPECT_EQ(pieces(r->renderlist_slow),
              (std::vector<Piece>{{0, 0, 0, 128, 50}, {1, 0, 0, 128, 50}}));
    EXPECT_EQ(renderer_on_idle(r), 1);  // tile 2, fast
    EXPECT_EQ(renderer_on_idle(r), 1);  // tile 0 again, fast
    EXPECT_EQ(pieces(r->renderlist_slow),
              (std::vector<Piece>{{0, 0, 0, 128, 70}, {1, 0, 0, 128, 50}, {2, 0, 0, 43, 50}}));
    EXPECT_EQ(renderer_on_idle(r), 1);  // slow 0
    EXPECT_EQ(renderer_on_idle(r), 1);  // slow 1
    EXPECT_EQ(renderer_on_idle(r), 0);  // slow 2, the last
    EXPECT_EQ(renderer_on_idle(r), 0);  // nothing left, nothing rendered
    EXPECT_EQ(presented(),
              (std::vector<Piece>{{0, 0, 0, 128, 50}, {1, 0, 0, 128, 50}, {2, 0, 0, 43, 50},
                                  {0, 0, 60, 10, 10}, {0, 0, 0, 128, 70}, {1, 0, 0, 128, 50},
                                  {2, 0, 0, 43, 50}}));
  }
}

// A batch of n threads is n steps of one: the same regions presented in the
// same order, and the lists left as they would be, in the fast pass and in
// the quality pass, whole or in bands, in idle steps and in process_queue;
// also with a request that lands after a batch left its last item partly
// drawn.
TEST_F(ScheduleTest, ABatchIsAsManyStepsOfOneThread)
{
    struct Case {
        const char *name;
        int32_t threads;
        int64_t step_budget;  // 0: the default
        bool queue;           // process_queue instead of idle steps
    } cases[] = {{"2 threads", 2, 0, false},
                 {"4 threads", 4, 0, false},
                 {"4 threads, bands", 4, 12000, false},
                 {"3 threads, queue", 3, 0, true}};
    for (const Case &c : cases) {
        size_t trigger = 0;  // regions presented when the batched run made the request
        std::vector<Piece> lists_then[2], shown[2];
        for (int run : {1, 0}) {  // the batched run first, then the one of one thread
            if (r)
                captured_stdout([&] { renderer_free(r); });
            r = nullptr;
            g_presented.clear();
            pool_set_thread_count(run ? c.threads : 1);
            // The one thread's step budget is what one thread of a batch gets;
            // the least share is a pixel, so that fast items come in batches too.
            renderer_set_work_limits(run ? c.step_budget : c.step_budget / c.threads, 1);
            show(700, 300);
            captured_stdout([&] { renderer_set_scale(r, 0.8, 0.9); });
            renderer_refresh_rect(r, 30, 20, 500, 250);
            auto request = [&] {
                lists_then[run] = pieces(r->renderlist_fast);
                for (const Piece &p : pieces(r->renderlist_slow))
                    lists_then[run].push_back(p);
                renderer_refresh_rect(r, 100, 100, 150, 40);
            };
            if (c.queue) {
                renderer_process_queue(r, 0, 1);
                renderer_process_queue(r, 4, 0);
                request();
                renderer_process_queue(r, 0, 1);
                renderer_process_queue(r, 0, 0);
            } else {
                bool requested = false;
                for (int steps = 0; renderer_on_idle(r); steps++) {
                    bool quality = !r->renderlist_fast && g_presented.size() > 6;
                    if (!requested && (run ? quality : g_presented.size() == trigger)) {
                        trigger = g_presented.size();
                        request();
                        requested = true;
                    }
                    ASSERT_LT(steps, 10000) << c.name;
                }
                EXPECT_TRUE(requested) << c.name;
            }
            shown[run] = presented();
        }
        EXPECT_EQ(shown[1], shown[0]) << c.name;
        EXPECT_EQ(lists_then[1], lists_then[0]) << c.name;
    }
}

TEST_F(ScheduleTest, ProcessQueueWorksOneListWithinItsLimit)
{
    show(300, 200);
    struct Step {
        int32_t limit, fast, result;
        size_t fast_left, slow_left, rendered;
    } steps[] = {
        {-1, 1, 1, 0, 0, 0},  // negative: nothing rendered, but "more"
        {0, 1, 0, 0, 0, 0},   // empty lists
        {3, 0, 0, 0, 0, 0},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(renderer_process_queue(r, s.limit, s.fast), s.result);
        EXPECT_TRUE(g_presented.empty());
    }
    renderer_refresh_rect(r, 0, 0, 300, 200);  // six tiles
    Step queued[] = {
        {-5, 0, 1, 6, 0, 0},
        {2, 1, 1, 4, 2, 2},
        {1, 0, 1, 4, 1, 3},   // slow only: the fast list is not touched
        {0, 1, 0, 0, 5, 7},   // 0 means all
        {2, 0, 1, 0, 3, 9},
        {5, 0, 0, 0, 0, 12},  // stops at the empty list
    };
    for (const Step &s : queued) {
        EXPECT_EQ(renderer_process_queue(r, s.limit, s.fast), s.result) << s.limit;
        EXPECT_EQ(pieces(r->renderlist_fast).size(), s.fast_left) << s.limit;
        EXPECT_EQ(pieces(r->renderlist_slow).size(), s.slow_left) << s.limit;
        EXPECT_EQ(g_presented.size(), s.rendered) << s.limit;
    }
}

TEST_F(ScheduleTest, RelayoutDropsQueuedWork)
{
    show(300, 200);
    renderer_refresh_rect(r, 0, 0, 300, 200);
    renderer_on_idle(r);
    renderer_set_offset(r, 5, 5);  // offsets leave the queue alone
    EXPECT_EQ(pieces(r->renderlist_fast).size(), 5u);
    captured_stdout([&] { renderer_set_scale(r, 1.0, 1.0); });
    EXPECT_EQ(renderer_on_idle(r), 0);
    EXPECT_EQ(g_presented.size(), 1u);
}

// The grid laid out whole and the lists searched from the head, as the
// renderer's behaviour is defined: the model the lazy grid is held to.
struct EagerView {
    int64_t width = 0, height = 0, across = 0, down = 0;
    std::vector<Piece> fast, slow, presented;
    std::set<int> queued_tiles;

    static void merge(std::vector<Piece> &list, const Piece &p)
    {
        for (Piece &e : list) {
            if (e.tile != p.tile)
                continue;
            int32_t right = std::max(e.x + e.width, p.x + p.width);
            int32_t bottom = std::max(e.y + e.height, p.y + p.height);
            e.x = std::min(e.x, p.x);
            e.y = std::min(e.y, p.y);
            e.width = right - e.x;
            e.height = bottom - e.y;
            return;
        }
        list.push_back(p);
    }
    void request(int64_t offset_x, int64_t offset_y, int64_t x, int64_t y, int64_t w, int64_t h)
    {
        int64_t sx = std::max<int64_t>(x - offset_x, 0), sy = std::max<int64_t>(y - offset_y, 0);
        w = std::min(w, width - sx);
        h = std::min(h, height - sy);
        // The rows and columns the rectangle's edges fall in, as far as the grid goes.
        for (int64_t row = std::max<int64_t>(sy / 128, 0);
             row <= std::min((sy + h - 1) / 128, down - 1); row++) {
            for (int64_t column = std::max<int64_t>(sx / 128, 0);
                 column <= std::min((sx + w - 1) / 128, across - 1); column++) {
                int64_t tx = column * 128, ty = row * 128;
                int64_t tw = std::min<int64_t>(width - tx, 128),
                        th = std::min<int64_t>(height - ty, 128);
                int64_t left = std::max(sx, tx), top = std::max(sy, ty);
                int64_t right = std::min(sx + w, tx + tw), bottom = std::min(sy + h, ty + th);
                if (right <= left || bottom <= top)
                    continue;
                int tile = static_cast<int>(row * across + column);
                queued_tiles.insert(tile);
                merge(fast, {tile, int32_t(left - tx), int32_t(top - ty), int32_t(right - left),
                             int32_t(bottom - top)});
            }
        }
    }
    void idle()
    {
        std::vector<Piece> &list = fast.empty() ? slow : fast;
        if (list.empty())
            return;
        Piece p = list.front();
        presented.push_back(p);
        list.erase(list.begin());
        if (&list == &fast)
            merge(slow, p);
    }
};

// While it lives, no idle step cuts an item into bands.
struct WholeItems {
    WholeItems() { renderer_set_work_limits(INT64_MAX / 4, 0); }
    ~WholeItems() { renderer_set_work_limits(0, 0); }
};

// One step of a scenario: a repaint request in window pixels, a new pan
// offset, or some idle steps.
struct Op {
    enum Kind { request, offset, idle } kind;
    int32_t a = 0, b = 0, c = 0, d = 0;
};

// Tables of views: tiles visited, pieces queued and regions presented are
// those of the whole grid, and records exist exactly for the tiles that got
// a piece, with the whole grid's geometry.
TEST_F(ScheduleTest, LazyGridQueuesAndPresentsAsTheWholeGrid)
{
    // Whole items per idle step, as the whole-grid model presents them; the
    // presented-picture oracle covers the bands.
    WholeItems whole_items;
    struct Case {
        const char *name;
        int32_t width, height;
        double sx, sy;
        std::vector<Op> ops;
    } cases[] = {
        {"1:1", 300, 200, 1, 1,
         {{Op::request, 0, 0, 300, 50}, {Op::idle, 2}, {Op::request, 0, 60, 10, 10},
          {Op::idle, 99}}},
        {"1/29", 1000, 1000, 1 / 29.0, 1 / 29.0,
         {{Op::request, -10, -10, 100, 100}, {Op::idle, 99}}},
        {"1/128", 4200, 4150, 1 / 128.0, 1 / 128.0, {{Op::request, 0, 0, 64, 64}, {Op::idle, 99}}},
        {"3", 230, 170, 3, 3,
         {{Op::offset, -100, -50}, {Op::request, 0, 0, 640, 480},
          {Op::request, 600, 400, 200, 200}, {Op::idle, 5}, {Op::request, 10, 10, 300, 300},
          {Op::offset, 20, 30}, {Op::request, 0, 0, 100, 100}, {Op::idle, 99}}},
        {"512 small", 10, 8, 512, 512,
         {{Op::offset, -2000, -1000}, {Op::request, 0, 0, 1920, 1080}, {Op::idle, 20},
          {Op::request, 100, 100, 50, 50}, {Op::idle, 999}}},
        {"512 on 24 MP", 6000, 4000, 512, 512,
         {{Op::offset, -1234567, -987654}, {Op::request, 0, 0, 1920, 1080},
          {Op::request, 1900, 1000, 100, 100}, {Op::offset, 5, 5}, {Op::request, 0, 0, 10, 10},
          {Op::offset, -3071990, -2047990}, {Op::request, 0, 0, 1920, 1080}}},
        {"0.5x3.7", 100, 100, 0.5, 3.7,
         {{Op::offset, 7, -13}, {Op::request, 0, 0, 60, 200}, {Op::request, 20, 100, 10, 300},
          {Op::idle, 3}, {Op::request, 0, 0, 1000, 1000}, {Op::idle, 99}}},
        {"1/128x1/5", 4200, 200, 1 / 128.0, 1 / 5.0, {{Op::request, 0, 0, 50, 50}, {Op::idle, 9}}},
        {"512x1/128", 1500, 1000, 512, 1 / 128.0,
         {{Op::offset, -400000, 0}, {Op::request, 0, 0, 1920, 1080}, {Op::idle, 40}}},
    };
  for (int32_t threads : {1, 4}) {
    pool_set_thread_count(threads);
    SCOPED_TRACE(threads);
    for (const Case &c : cases) {
        bool renders = false;
        for (const Op &op : c.ops)
            renders = renders || op.kind == Op::idle;
        pixels.assign(renders ? size_t(c.width) * c.height * 3 : 3, 0x80);
        captured_stdout([&] {
            if (!r)
                r = renderer_new();
            renderer_set_offset(r, 0, 0);
            renderer_set_scale(r, c.sx, c.sy);
            renderer_set_image(r, pixels.data(), IMAGE_FORMAT_RGB8, c.width, c.height, nullptr,
                               nullptr);
        });
        EXPECT_EQ(renderer_tile_records(r), 0) << c.name;
        g_presented.clear();
        EagerView eager;
        eager.width = r->scaled_width;
        eager.height = r->scaled_height;
        eager.across = (eager.width + 127) / 128;
        eager.down = (eager.height + 127) / 128;
        ASSERT_EQ(r->tiles_across, eager.across) << c.name;
        ASSERT_EQ(r->tiles_down, eager.down) << c.name;
        ASSERT_EQ(r->tile_count, eager.across * eager.down) << c.name;
        int step = 0;
        for (const Op &op : c.ops) {
            step++;
            if (op.kind == Op::offset) {
                renderer_set_offset(r, op.a, op.b);
                continue;
            }
            if (op.kind == Op::idle) {
                // Call by call: one region presented, and the answer of the model.
                for (int i = 0; i < op.a; i++) {
                    const int32_t more = renderer_on_idle(r);
                    eager.idle();
                    ASSERT_EQ(g_presented.size(), eager.presented.size())
                        << c.name << " step " << step << " call " << i;
                    EXPECT_EQ(more, !eager.fast.empty() || !eager.slow.empty()) << c.name;
                }
            } else {
                renderer_refresh_rect(r, op.a, op.b, op.c, op.d);
                eager.request(r->offset_x, r->offset_y, op.a, op.b, op.c, op.d);
            }
            EXPECT_EQ(pieces(r->renderlist_fast), eager.fast) << c.name << " step " << step;
            EXPECT_EQ(pieces(r->renderlist_slow), eager.slow) << c.name << " step " << step;
            EXPECT_EQ(presented(), eager.presented) << c.name << " step " << step;
            EXPECT_EQ(renderer_tile_records(r), int32_t(eager.queued_tiles.size())) << c.name;
            for (int tile : eager.queued_tiles) {
                const ImageTile *t = renderer_find_tile(r, tile);
                ASSERT_NE(t, nullptr) << c.name << " tile " << tile;
                EXPECT_EQ(tile_index(t, r->tiles_across), tile);
                EXPECT_EQ(t->width, std::min<int64_t>(eager.width - t->x, 128)) << c.name;
                EXPECT_EQ(t->height, std::min<int64_t>(eager.height - t->y, 128)) << c.name;
            }
        }
        EXPECT_LE(eager.queued_tiles.size(), 3u * 16 * 10) << c.name;  // a few windows' worth
    }
  }
}

// The calls a host makes for its requests, one queued region each, as the
// lists define them: a refresh of six tiles takes twelve calls, six fast and
// six quality; after a queue call has drawn four fast items the fast items
// left go one per call; a merged request, a request across two tiles and a
// request after a pan likewise. On one thread and with the pool rendering
// ahead, at zooms whose quality pass renders (0.8) or shows what the fast
// pass left (1).
TEST_F(ScheduleTest, EachIdleCallPresentsOneQueuedRegion)
{
    WholeItems whole_items;
    struct Case {
        const char *name;
        std::vector<Op> ops;  // requests and offsets; `queue` drains fast items
        int32_t queued_fast;  // items a queue call draws first, or 0
        int32_t calls;        // idle calls until the answer is False
    } cases[] = {
        {"six tiles", {{Op::request, 0, 0, 384, 256}}, 0, 12},
        {"after process_queue(4, fast)", {{Op::request, 0, 0, 640, 384}}, 4, 11 + 15},
        {"merged", {{Op::request, 0, 0, 10, 10}, {Op::request, 50, 60, 20, 20}}, 0, 2},
        {"across two tiles", {{Op::request, 100, 10, 50, 20}}, 0, 4},
        {"after a pan",
         {{Op::offset, -70, -20}, {Op::request, 0, 0, 200, 150}, {Op::offset, 30, 0},
          {Op::request, 0, 0, 60, 60}},
         0, 12},
    };
    for (double zoom : {0.8, 1.0}) {
        for (int32_t threads : {1, 4, 15}) {
            pool_set_thread_count(threads);
            for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << c.name << ", zoom " << zoom << ", "
                                                << threads << " threads");
                if (r)
                    captured_stdout([&] { renderer_free(r); });
                r = nullptr;
                show(800, 600);
                captured_stdout([&] { renderer_set_scale(r, zoom, zoom); });
                EagerView eager;
                eager.width = r->scaled_width;
                eager.height = r->scaled_height;
                eager.across = r->tiles_across;
                eager.down = r->tiles_down;
                for (const Op &op : c.ops) {
                    if (op.kind == Op::offset) {
                        renderer_set_offset(r, op.a, op.b);
                        continue;
                    }
                    renderer_refresh_rect(r, op.a, op.b, op.c, op.d);
                    eager.request(r->offset_x, r->offset_y, op.a, op.b, op.c, op.d);
                }
                g_presented.clear();
                if (c.queued_fast) {
                    EXPECT_EQ(renderer_process_queue(r, c.queued_fast, 1), 1);
                    for (int32_t i = 0; i < c.queued_fast; i++)
                        eager.idle();
                    EXPECT_EQ(presented(), eager.presented);
                }
                int32_t calls = 0;
                for (int32_t more = 1; more; calls++) {
                    ASSERT_LT(calls, 100);
                    more = renderer_on_idle(r);
                    eager.idle();
                    ASSERT_EQ(presented(), eager.presented) << "call " << calls;
                    EXPECT_EQ(more, !eager.fast.empty() || !eager.slow.empty());
                }
                EXPECT_EQ(calls, c.calls);
            }
        }
    }
}

// The pool starts on a request as soon as it is queued, not at the host's
// first idle call: the first call already finds its piece made. Nothing is
// presented before that call, and the calls present the request in order.
TEST_F(ScheduleTest, ARequestIsRenderedAheadBeforeTheFirstCall)
{
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        pool_set_thread_count(threads);
        if (r)
            captured_stdout([&] { renderer_free(r); });
        r = nullptr;
        show(800, 600);
        g_presented.clear();
        renderer_refresh_rect(r, 0, 0, 512, 256);  // eight tiles
        const int32_t expected = threads > 1 ? 8 : 0;
        // Waits on the workers, not on a clock: with no pool nothing comes.
        for (int32_t i = 0; i < 20000 && dispatch_pieces_ready(r) < expected; i++)
            usleep(1000);
        EXPECT_EQ(dispatch_pieces_ready(r), expected);
        EXPECT_TRUE(g_presented.empty());
        const std::vector<Piece> queued = pieces(r->renderlist_fast);
        for (size_t call = 0; call < queued.size(); call++) {
            g_presented.clear();
            EXPECT_EQ(renderer_on_idle(r), 1);
            ASSERT_EQ(presented(), std::vector<Piece>{queued[call]}) << "call " << call;
        }
    }
}

// A quality item that reads more of the source than a step's budget is drawn
// in bands over several calls, and no call renders more than its budget: the
// bands a call takes stop where the budget left would be passed.
TEST_F(ScheduleTest, NoStepRendersPastItsBudget)
{
    constexpr int64_t kBudget = 400000;
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        pool_set_thread_count(threads);
        renderer_set_work_limits(kBudget, 1);
        if (r)
            captured_stdout([&] { renderer_free(r); });
        r = nullptr;
        show(2600, 2600);
        captured_stdout([&] { renderer_set_scale(r, 0.1, 0.1); });
        renderer_refresh_rect(r, 0, 0, 256, 256);
        renderer_process_queue(r, 0, 1);
        RenderChoice choice = quality_policy_choose(r, 0);
        int64_t item_cost = 0;
        for (const RenderListItem *item = r->renderlist_slow; item; item = item->next_item) {
            ScalerCall call = quality_policy_direct_call(r, item->tile, item->x, item->y,
                                                         item->width, item->height, choice.interp);
            item_cost += scaler_cost(r->source, &call);
        }
        ASSERT_GT(item_cost, 8 * kBudget);  // so that a call could take twice its budget
        int32_t calls = 0;
        for (int32_t more = 1; more; calls++) {
            ASSERT_LT(calls, 1000);
            g_presented.clear();
            more = renderer_on_idle(r);
            int64_t cost = 0;
            for (const PresentedRegion &p : g_presented) {
                ScalerCall call = quality_policy_direct_call(r, p.tile, p.x, p.y, p.width,
                                                             p.height, choice.interp);
                cost += scaler_cost(r->source, &call);
            }
            EXPECT_LE(cost, kBudget) << "call " << calls;
        }
        EXPECT_GE(calls, item_cost / kBudget);
    }
}

// At 1:1 the quality pass renders as the fast pass does, and shows what the
// fast pass left in the tile's buffer where it holds it; where it does not
// (two requests far apart in one tile widen one quality item over pixels no
// pass has made) it renders them. Each region shown is the source's own.
TEST_F(ScheduleTest, AtOneToOneEveryRegionShownIsTheSource)
{
    const int32_t width = 300, height = 200;
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        pool_set_thread_count(threads);
        show(width, height);
        for (size_t i = 0; i < pixels.size(); i++)
            pixels[i] = static_cast<uint8_t>(i * 2654435761u >> 21);
        struct Request {
            int32_t x, y, width, height;
            int32_t calls;  // idle calls after it; 0: until none is left
        } requests[] = {{10, 10, 20, 20, 1}, {60, 70, 20, 20, 0}, {140, 0, 30, 30, 0},
                        {0, 0, 300, 200, 0}, {5, 100, 200, 50, 0}};
        for (const Request &q : requests) {
            renderer_refresh_rect(r, q.x, q.y, q.width, q.height);
            g_presented.clear();
            for (int32_t call = 0; renderer_on_idle(r) && ++call != q.calls;)
                ;
            ASSERT_FALSE(g_presented.empty());
            for (const PresentedRegion &p : g_presented) {
                uint64_t digest = 14695981039346656037ull;
                for (int32_t row = p.y; row < p.y + p.height; row++) {
                    const uint8_t *at = pixels.data() +
                                        (size_t(p.tile->y) + row) * width * 3 +
                                        (size_t(p.tile->x) + p.x) * 3;
                    for (int32_t i = 0; i < p.width * 3; i++)
                        digest = (digest ^ at[i]) * 1099511628211ull;
                }
                EXPECT_EQ(p.digest, digest) << "tile " << p.tile->x << "," << p.tile->y << " ("
                                            << p.x << ", " << p.y << ", " << p.width << ", "
                                            << p.height << ")";
            }
        }
        captured_stdout([&] { renderer_free(r); });
        r = nullptr;
    }
}

// What every call shows, the bytes included, is what one thread's call
// shows, with the pool rendering ahead and requests, pans, zoom and image
// changes and free landing between calls, while pieces are in flight.
TEST_F(ScheduleTest, EveryCallShowsWhatOneThreadShows)
{
    struct Shown {
        int32_t tile_x, tile_y, x, y, width, height;
        uint64_t digest;
        bool operator==(const Shown &o) const
        {
            return tile_x == o.tile_x && tile_y == o.tile_y && x == o.x && y == o.y &&
                   width == o.width && height == o.height && digest == o.digest;
        }
    };
    enum Kind { request, offset, idle, queue, scale, image, free_it };
    struct Step {
        Kind kind;
        double a, b, c, d;
    };
    const int32_t width = 700, height = 500;
    std::vector<uint8_t> images[2];
    for (int k = 0; k < 2; k++) {
        images[k].resize(size_t(width) * height * 3);
        for (size_t i = 0; i < images[k].size(); i++)
            images[k][i] = static_cast<uint8_t>((i * (2654435761u + k * 40503u)) >> 23);
    }
    const std::vector<Step> steps = {
        // A quality piece rendered ahead at one zoom must not serve the same
        // tile and region at the next.
        {scale, 0.8, 0.8},       {request, 0, 0, 128, 128}, {idle, 1},
        {scale, 0.9, 0.9},       {request, 0, 0, 128, 128}, {idle, 3},
        // Items widened after their pieces were begun.
        {scale, 0.8, 0.8},       {request, 0, 0, 560, 50},  {idle, 3},
        {request, 0, 40, 560, 30}, {idle, 12},
        {request, 0, 0, 560, 400}, {idle, 3},
        {request, 100, 100, 300, 40}, {idle, 7},          {offset, -40, -30},
        {request, 0, 0, 200, 200},    {idle, 12},         {scale, 0.37, 0.5},
        {request, 0, 0, 400, 300},    {idle, 5},          {image, 1},
        {request, 0, 0, 400, 300},    {idle, 9},          {queue, 3, 1},
        {idle, 4},                    {queue, 2, 0},      {idle, 6},
        {scale, 1, 1},                {request, 0, 0, 700, 500}, {idle, 30},
        {scale, 2.5, 2.5},            {request, 0, 0, 600, 400}, {idle, 10},
        {free_it},                    {scale, 1.3, 1.3},  {request, 0, 0, 640, 480},
        {idle, 200},
    };
    auto run = [&](int32_t threads) {
        pool_set_thread_count(threads);
        std::vector<std::vector<Shown>> calls;
        ViewRenderer *v = nullptr;
        auto make = [&](int k) {
            captured_stdout([&] {
                if (!v)
                    v = renderer_new();
                renderer_set_image(v, images[k].data(), IMAGE_FORMAT_RGB8, width, height,
                                   nullptr, nullptr);
            });
        };
        make(0);
        auto call = [&](auto &&what) {
            g_presented.clear();
            what();
            std::vector<Shown> shown;
            for (const PresentedRegion &p : g_presented)
                shown.push_back({p.tile->x, p.tile->y, p.x, p.y, p.width, p.height, p.digest});
            calls.push_back(shown);
        };
        for (const Step &s : steps) {
            switch (s.kind) {
            case request:
                renderer_refresh_rect(v, int32_t(s.a), int32_t(s.b), int32_t(s.c), int32_t(s.d));
                break;
            case offset:
                renderer_set_offset(v, int32_t(s.a), int32_t(s.b));
                break;
            case idle:
                for (int i = 0; i < int(s.a); i++)
                    call([&] { renderer_on_idle(v); });
                break;
            case queue:
                call([&] { renderer_process_queue(v, int32_t(s.a), int32_t(s.b)); });
                break;
            case scale:
                captured_stdout([&] { renderer_set_scale(v, s.a, s.b); });
                break;
            case image:
                make(int(s.a));
                break;
            case free_it:
                captured_stdout([&] { renderer_free(v); });
                v = nullptr;
                make(0);
                break;
            }
        }
        captured_stdout([&] { renderer_free(v); });
        return calls;
    };
    // The quality pass's items in whole pieces, so that one thread's calls
    // are comparable with the pool's.
    renderer_set_work_limits(INT64_MAX / 4, 0);
    const std::vector<std::vector<Shown>> one = run(1);
    for (int32_t threads : {3, 8}) {
        const std::vector<std::vector<Shown>> many = run(threads);
        ASSERT_EQ(many.size(), one.size());
        for (size_t i = 0; i < one.size(); i++)
            EXPECT_TRUE(many[i] == one[i]) << threads << " threads, call " << i;
    }
}

// Forgets the peak resident size so far, where the kernel allows it.
void reset_peak_resident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

int64_t peak_resident_bytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

// At the largest zoom (here reached by a factor that is not a number) a 24 MP
// image shows a 1920 x 1080 window for the memory of that window: neither the
// layout nor the repaint nor the release pays for the 384 million tiles of
// the whole grid.
TEST_F(ScheduleTest, DeepZoomCostsWhatTheWindowShows)
{
    // Zero pages, shared until written: only the few pixels read count.
    const size_t bytes = size_t(6000) * 4000 * 3;
    uint8_t *source = static_cast<uint8_t *>(calloc(bytes, 1));
    ASSERT_NE(source, nullptr);
    captured_stdout([&] {
        r = renderer_new();
        renderer_set_image(r, source, IMAGE_FORMAT_RGB8, 6000, 4000, nullptr, nullptr);
    });
    reset_peak_resident();
    int64_t before = peak_resident_bytes();
    ASSERT_GT(before, 0);
    captured_stdout([&] { renderer_set_scale(r, NAN, NAN); });  // not a number: 512
    EXPECT_EQ(r->scale_x, 512.0);
    EXPECT_EQ(r->tile_count, 24000 * 16000);
    renderer_set_window_size(r, 1920, 1080);
    renderer_set_offset(r, -1536000, -1024000);
    renderer_refresh_rect(r, 0, 0, 1920, 1080);
    EXPECT_EQ(renderer_tile_records(r), 15 * 9);  // the window's tiles
    while (renderer_on_idle(r))
        ;
    EXPECT_EQ(g_presented.size(), 2u * 15 * 9);
    EXPECT_EQ(renderer_tile_buffers_held(r), 15 * 9);
    captured_stdout([&] { renderer_free(r); });
    r = nullptr;
    int64_t growth = peak_resident_bytes() - before;
    EXPECT_LT(growth, int64_t{64} << 20) << growth;
    free(source);
}

// Pages the process has had to be given so far (minor faults, all threads).
int64_t pages_faulted()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The window's first paint meets no fresh pages: its tile buffers were made
// and touched when the window got its size (a first paint would pay more for
// their page faults than for its pixels), and they count against the budget
// only once a tile takes one.
TEST_F(ScheduleTest, TheWindowsFirstPaintMeetsNoFreshPages)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator and shadow memory take fresh pages of their own";
#endif
    show(1500, 1000);
    renderer_set_window_size(r, 1000, 700);
    EXPECT_EQ(renderer_tile_buffers_held(r), 0);
    const int64_t tiles = 8 * 6;
    int64_t before = pages_faulted();
    renderer_refresh_rect(r, 0, 0, 1000, 700);
    while (renderer_on_idle(r))
        ;
    int64_t faults = pages_faulted() - before;
    // Fresh buffers would take a dozen pages each.
    EXPECT_LT(faults, tiles * int64_t{TILE_BUFFER_BYTES / 4096} / 8);
    EXPECT_EQ(renderer_tile_buffers_held(r), tiles);
    EXPECT_EQ(g_presented.size(), size_t(2 * tiles));
}

// Once the host has set the window's size, a request is cut to the window
// too: a rectangle of any size, at any zoom, queues the tiles the window
// shows and no others, and painting them stays within the buffer budget.
TEST_F(ScheduleTest, RequestsAreCutToTheWindow)
{
    const size_t bytes = size_t(6000) * 4000;
    uint8_t *source = static_cast<uint8_t *>(calloc(bytes, 1));
    ASSERT_NE(source, nullptr);
    struct Case {
        double zoom;
        int32_t offset_x, offset_y;
        int32_t x, y, width, height;
        int32_t tiles;  // those of the window's part of the request
    } cases[] = {
        {512, 0, 0, 0, 0, INT32_MAX, INT32_MAX, 7 * 5},
        {512, -1000, -500, 0, 0, INT32_MAX, INT32_MAX, 8 * 6},
        {4, 0, 0, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 7 * 5},
        {2, 100, 50, 0, 0, INT32_MAX, INT32_MAX, 6 * 5},  // the image starts inside
        {1, -5500, -3500, 0, 0, 2000, 2000, 5 * 5},       // cut by the image too
        {512, 0, 0, 790, 590, 100, 100, 1},               // the window's last pixel
        {512, 0, 0, 800, 0, INT32_MAX, 600, 0},           // right of the window
        {2, 0, 0, -100, -100, 50, 50, 1},  // left of it: kept from the image's edge
    };
    for (const Case &c : cases) {
        captured_stdout([&] {
            if (!r)
                r = renderer_new();
            renderer_set_image(r, source, IMAGE_FORMAT_L8, 6000, 4000, nullptr, nullptr);
            renderer_set_scale(r, c.zoom, c.zoom);
        });
        renderer_set_window_size(r, 800, 600);
        renderer_set_offset(r, c.offset_x, c.offset_y);
        renderer_refresh_rect(r, c.x, c.y, c.width, c.height);
        EXPECT_EQ(renderer_tile_records(r), c.tiles) << c.zoom << " " << c.offset_x;
        EXPECT_EQ(pieces(r->renderlist_fast).size(), size_t(c.tiles)) << c.zoom;
        while (renderer_on_idle(r))
            ;
        EXPECT_LE(renderer_tile_buffers_held(r), renderer_tile_buffer_budget(r));
    }
    captured_stdout([&] { renderer_free(r); });
    r = nullptr;
    free(source);
}

// A new grid keeps the buffers it releases and hands them out again: the
// same blocks, no more of them.
TEST_F(ScheduleTest, NewGridReusesTheBuffersOfTheOld)
{
    show(1000, 700);
    renderer_refresh_rect(r, 0, 0, 1000, 700);
    renderer_process_queue(r, 0, 1);
    auto buffers = [&] {
        std::set<const uint8_t *> out;
        for (int32_t i = 0; i < r->tile_count; i++)
            if (const ImageTile *t = renderer_find_tile(r, i))
                out.insert(t->pixels);
        return out;
    };
    std::set<const uint8_t *> before = buffers();
    EXPECT_EQ(before.size(), size_t(r->tile_count));
    EXPECT_EQ(renderer_tile_buffers_held(r), r->tile_count);
    captured_stdout([&] { renderer_set_scale(r, 0.5, 0.5); });
    EXPECT_EQ(renderer_tile_buffers_held(r), int64_t(before.size()));
    renderer_refresh_rect(r, 0, 0, 1000, 700);
    renderer_process_queue(r, 0, 1);
    std::set<const uint8_t *> after = buffers();
    EXPECT_EQ(after.size(), size_t(r->tile_count));
    for (const uint8_t *buffer : after)
        EXPECT_EQ(before.count(buffer), 1u);
    EXPECT_EQ(renderer_tile_buffers_held(r), int64_t(before.size()));
}

// Buffers can pass the budget while every tile that holds one waits in a
// list; a new grid then keeps as spares only what the budget allows, and
// frees the rest.
TEST_F(ScheduleTest, SparesStayWithinTheBudget)
{
    const size_t bytes = size_t(6000) * 4000;
    uint8_t *source = static_cast<uint8_t *>(calloc(bytes, 1));  // zero pages, never read
    ASSERT_NE(source, nullptr);
    captured_stdout([&] {
        r = renderer_new();
        renderer_set_image(r, source, IMAGE_FORMAT_L8, 6000, 4000, nullptr, nullptr);
    });
    const int64_t budget = renderer_tile_buffer_budget(r);
    ASSERT_LT(budget, r->tile_count);
    renderer_draw_scaled_coord(r, 0, 0, 6000, 4000);  // every tile waits
    for (int32_t i = 0; i < r->tile_count; i++)
        ASSERT_TRUE(renderer_prepare_tile(r, renderer_tile(r, i)));
    EXPECT_EQ(renderer_tile_buffers_held(r), r->tile_count);
    captured_stdout([&] { renderer_set_scale(r, 0.5, 0.5); });
    EXPECT_EQ(renderer_tile_buffers_held(r), budget);
    captured_stdout([&] { renderer_free(r); });
    r = nullptr;
    free(source);
}

// Past the budget, a new buffer is the one of the least recently drawn tile
// that waits in no list and lies outside the window; its record goes too.
TEST_F(ScheduleTest, PastTheBudgetTheLeastRecentlyDrawnTileGivesItsBuffer)
{
    show(1500, 1000);
    captured_stdout([&] { renderer_set_scale(r, 8, 8); });  // 94 x 63 tiles
    renderer_set_window_size(r, 128, 128);
    renderer_set_offset(r, -128, 0);  // the window shows tile 1 exactly
    const int budget = int(renderer_tile_buffer_budget(r));
    ASSERT_EQ(budget, (64 << 20) / TILE_BUFFER_BYTES + 1);  // 64 MiB: 4 windows are less
    auto draw = [&](int tile) { EXPECT_TRUE(renderer_prepare_tile(r, renderer_tile(r, tile))); };
    for (int tile = 0; tile < budget; tile++)
        draw(tile);
    EXPECT_EQ(renderer_tile_buffers_held(r), budget);
    renderer_draw_scaled_coord(r, 0, 0, 1, 1);  // tile 0, the oldest, waits now
    for (int extra = 0; extra < 3; extra++) {
        draw(budget + extra);
        EXPECT_EQ(renderer_tile_buffers_held(r), budget);
        EXPECT_NE(renderer_find_tile(r, 0)->pixels, nullptr);           // queued
        EXPECT_NE(renderer_find_tile(r, 1)->pixels, nullptr);           // shown
        EXPECT_EQ(renderer_find_tile(r, 2 + extra), nullptr) << extra;  // the oldest else
        EXPECT_NE(renderer_find_tile(r, 3 + extra)->pixels, nullptr) << extra;
    }
    // Drawn again, a tile is the newest; waiting no more, tile 0 comes first.
    draw(5);
    renderer_clear_render_lists(r);
    draw(budget + 3);
    EXPECT_EQ(renderer_find_tile(r, 0), nullptr);
    draw(budget + 4);
    EXPECT_EQ(renderer_find_tile(r, 6), nullptr);
    EXPECT_NE(renderer_find_tile(r, 5), nullptr);
    // Out of the window, tile 1 is the oldest.
    renderer_set_offset(r, 0, -1000);
    draw(budget + 5);
    EXPECT_EQ(renderer_find_tile(r, 1), nullptr);
    EXPECT_EQ(renderer_tile_buffers_held(r), budget);
    EXPECT_EQ(renderer_tile_records(r), budget);
}

#if defined(IMAGERENDERER_FAILING_ALLOC)
// Without memory for a queued region or a tile buffer the work is dropped
// and nothing crashes; with memory again, painting goes on.
TEST_F(ScheduleTest, NoMemoryDropsWorkWithoutHarm)
{
    show(300, 200);
    // Tile 0 takes its record, the first slots of the table and its item;
    // tile 1 its record, then its item. Either missing drops only tile 1.
    for (int skip : {3, 4}) {
        captured_stdout([&] { renderer_set_scale(r, 1.0, 1.0); });
        fail_allocation_after(skip);
        renderer_refresh_rect(r, 0, 0, 300, 50);
        fail_allocation_after(-1);
        EXPECT_EQ(pieces(r->renderlist_fast),
                  (std::vector<Piece>{{0, 0, 0, 128, 50}, {2, 0, 0, 44, 50}}))
            << skip;
        EXPECT_EQ(renderer_find_tile(r, 1), nullptr) << skip;
    }

    fail_allocation_after(0);  // the first tile's buffer
    EXPECT_EQ(renderer_on_idle(r), 1);
    fail_allocation_after(-1);
    EXPECT_EQ(renderer_find_tile(r, 0)->pixels, nullptr);  // not rendered, not presented
    EXPECT_TRUE(g_presented.empty());
    while (renderer_on_idle(r))
        ;
    EXPECT_NE(renderer_find_tile(r, 2)->pixels, nullptr);

    for (int skip : {0, 1}) {  // the record itself, then its image record
        ViewRenderer *none = r;
        captured_stdout([&] {
            fail_allocation_after(skip);
            none = renderer_new();
            fail_allocation_after(-1);
        });
        EXPECT_EQ(none, nullptr) << skip;
    }
}
#endif

}  // namespace
