#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "pieces.h"

#include "capture.h"
#include "failing_alloc.h"
#include "fake_util.h"
#include "presentation_log.h"
#include "renderer.h"

namespace {

class ScheduleTest : public testing::Test {
protected:
    std::vector<uint8_t> pixels;
    ViewRenderer *r = nullptr;

    void SetUp() override
    {
        g_presented.clear();
        g_fake_wakeups = 0;
    }
    void TearDown() override
    {
        captured_stdout([&] { renderer_free(r); });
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

TEST_F(ScheduleTest, IdleRendersFastPassFirstThenSlowInOrder)
{
    show(300, 200);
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
              (std::vector<Piece>{{0, 0, 0, 128, 70}, {1, 0, 0, 128, 50}, {2, 0, 0, 44, 50}}));
    EXPECT_EQ(renderer_on_idle(r), 1);  // slow 0
    EXPECT_EQ(renderer_on_idle(r), 1);  // slow 1
    EXPECT_EQ(renderer_on_idle(r), 0);  // slow 2, the last
    EXPECT_EQ(renderer_on_idle(r), 0);  // nothing left, nothing rendered
    EXPECT_EQ(presented(),
              (std::vector<Piece>{{0, 0, 0, 128, 50}, {1, 0, 0, 128, 50}, {2, 0, 0, 44, 50},
                                  {0, 0, 60, 10, 10}, {0, 0, 0, 128, 70}, {1, 0, 0, 128, 50},
                                  {2, 0, 0, 44, 50}}));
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
