// The whole road from the lists through rendering and presentation: every
// tile of the grid, queued and painted into a bitmap context, gives exactly
// the picture of one whole-image gdk-pixbuf call in each pass, rendered by
// one thread or shared among several, drained or drawn in bands; so does the
// window after a pan over a deep view whose buffers the budget bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform.h"
#include "renderer.h"
#include "tile_oracle.h"
#include "tile_placement.h"
#include "zoom_cases.h"

namespace {

using namespace zoom_cases;
using oracle::Picture;

Picture context_picture(PfContext *context)
{
    Picture picture(pf_context_width(context), pf_context_height(context));
    picture.rgb = context_pixels(context);
    return picture;
}

// Works off one pass: in one call, as a host that drains the queue, or one
// idle step at a time. On the way, after the first quality step (a batch
// whose last item may be partly drawn in bands), a request covers part of
// the first tile, finished in that batch, and part of the tile now first in
// the list, so that their fast pictures are painted over what that batch
// drew and merge into the waiting items. Returns the number of steps taken.
int32_t work_pass(ViewRenderer *r, int32_t fast, bool by_steps)
{
    if (!by_steps) {
        EXPECT_EQ(renderer_process_queue(r, 0, fast), 0);
        return 1;
    }
    int32_t steps = 0;
    RenderListItem *&list = fast ? r->renderlist_fast : r->renderlist_slow;
    while (list) {
        renderer_on_idle(r);
        if (!fast && steps++ == 0) {
            renderer_refresh_rect(r, 3, 2, 20, 9);
            if (const RenderListItem *first = r->renderlist_slow)
                renderer_draw_scaled_coord(r, first->tile->x + first->x + 1,
                                           first->tile->y + first->y + 2, 30, 7);
            while (r->renderlist_fast)
                renderer_on_idle(r);
        }
    }
    return steps;
}

TEST(PresentedPicture, BothPassesPaintTheWholeImageCall)
{
    for (const ZoomCase &c : kZoomCases) {
        for (int32_t format : kFormats) {
            oracle::Image image = oracle::random_image(format, c.width, c.height, 3 + format);
            for (const WorkCase &work : kWorkCases) {
                WorkLimits limits(work);
                ViewRenderer *r = quiet_renderer_new();
                captured_stdout([&] {
                    renderer_set_scale(r, c.scale_x, c.scale_y);
                    renderer_set_image(r, image.pixels.data(), image.format, image.width,
                                       image.height, nullptr, nullptr);
                });
                PfContext *context = pf_bitmap_context_create(r->scaled_width, r->scaled_height);
                pf_context_make_current(context);
                renderer_refresh_rect(r, 0, 0, r->scaled_width, r->scaled_height);
                for (int32_t fast : {1, 0}) {
                    int32_t steps = work_pass(r, fast, work.step_budget != 0);
                    if (!fast && work.step_budget) {
                        // More steps than batches of whole tiles (and the one
                        // requested again) would take: items came in bands.
                        // A batch of quality work holds up to two pieces per
                        // thread; a grid of one batch may come in one step of
                        // bands.
                        int32_t tiles = ((r->scaled_width + TILE_SIZE - 1) / TILE_SIZE) *
                                        ((r->scaled_height + TILE_SIZE - 1) / TILE_SIZE);
                        int32_t room = work.threads > 1 ? 2 * work.threads : 1;
                        if (tiles > room) {
                            EXPECT_GT(steps, (tiles + room) / room + 1)
                                << c.name << " " << work.name;
                        }
                    }
                    Picture want =
                        oracle::picture_for_way(image, r->scale_x, r->scale_y, r->scaled_width,
                                                r->scaled_height, fast ? Way::nearest : c.quality);
                    EXPECT_EQ(oracle::first_difference(context_picture(context), want), "")
                        << c.name << " " << format_name(format) << (fast ? " fast" : " quality")
                        << ", " << work.name;
                }
                pf_context_make_current(nullptr);
                pf_context_destroy(context);
                quiet_renderer_free(r);
            }
        }
    }
}

// The window's positions of a sweep along one axis, a window apart, the last
// at the image's edge.
std::vector<int32_t> sweep_positions(int32_t scaled, int32_t window)
{
    std::vector<int32_t> out;
    for (int32_t v = 0; v < scaled - window; v += window)
        out.push_back(v);
    out.push_back(scaled - window);
    return out;
}

// Panning row by row over every window position of a view of 94 x 63 tiles,
// each position repainted whole: the tile buffers never exceed the budget
// (and reach it, so buffers change tiles), and the window at the end is the
// whole-image call's picture of what it shows.
TEST(PresentedPicture, PanSweepStaysWithinTheBudgetAndEndsExact)
{
    constexpr int32_t kWidth = 640, kHeight = 480;
    oracle::Image image = oracle::random_image(IMAGE_FORMAT_RGB8, 1500, 1000, 21);
    ViewRenderer *r = quiet_renderer_new();
    captured_stdout([&] {
        renderer_set_scale(r, 8, 8);
        renderer_set_image(r, image.pixels.data(), image.format, image.width, image.height,
                           nullptr, nullptr);
    });
    renderer_set_window_size(r, kWidth, kHeight);
    PfContext *context = pf_bitmap_context_create(kWidth, kHeight);
    pf_context_make_current(context);
    const int64_t budget = renderer_tile_buffer_budget(r);
    int64_t most_held = 0;
    std::vector<int32_t> columns = sweep_positions(r->scaled_width, kWidth);
    int32_t x = 0, y = 0;
    size_t row = 0;
    for (int32_t top : sweep_positions(r->scaled_height, kHeight)) {
        for (size_t i = 0; i < columns.size(); i++) {
            x = columns[row % 2 ? columns.size() - 1 - i : i];
            y = top;
            renderer_set_offset(r, -x, -y);
            renderer_refresh_rect(r, 0, 0, kWidth, kHeight);
            renderer_process_queue(r, 0, 1);
            renderer_process_queue(r, 0, 0);
            most_held = std::max(most_held, renderer_tile_buffers_held(r));
        }
        row++;
    }
    EXPECT_EQ(most_held, budget);
    EXPECT_LE(renderer_tile_records(r), budget);
    Picture want =
        oracle::scaled(image, r->scale_x, r->scale_y, kWidth, kHeight, GDK_INTERP_NEAREST, 0, x, y);
    EXPECT_EQ(oracle::first_difference(context_picture(context), want), "") << x << ", " << y;
    pf_context_make_current(nullptr);
    pf_context_destroy(context);
    quiet_renderer_free(r);
}

// A zoom change between steps, in the fast pass and in the middle of a
// quality batch: the lists and the grid go, and the new zoom's repaint gives
// exactly its own whole-image picture, over any pixels the old one left.
TEST(PresentedPicture, ZoomChangeBetweenStepsEndsExact)
{
    struct Change {
        double from, to;
        int32_t fast_steps, quality_steps;  // steps taken at `from` before the change
    } changes[] = {{0.3, 0.45, 2, 0}, {0.45, 0.3, 500, 1}, {0.3, 1.7, 500, 2}};
    oracle::Image image = oracle::random_image(IMAGE_FORMAT_RGBA8, 230, 170, 5);
    for (const WorkCase &work : kWorkCases) {
        WorkLimits limits(work);
        for (const Change &c : changes) {
            ViewRenderer *r = quiet_renderer_new();
            captured_stdout([&] {
                renderer_set_scale(r, c.from, c.from);
                renderer_set_image(r, image.pixels.data(), image.format, image.width,
                                   image.height, nullptr, nullptr);
            });
            PfContext *context = pf_bitmap_context_create(400, 300);
            pf_context_make_current(context);
            renderer_refresh_rect(r, 0, 0, 400, 300);
            for (int32_t i = 0; i < c.fast_steps && r->renderlist_fast; i++)
                renderer_on_idle(r);
            for (int32_t i = 0; i < c.quality_steps && r->renderlist_slow; i++)
                renderer_on_idle(r);
            captured_stdout([&] { renderer_set_scale(r, c.to, c.to); });
            EXPECT_EQ(r->renderlist_fast, nullptr);
            EXPECT_EQ(r->renderlist_slow, nullptr);
            renderer_refresh_rect(r, 0, 0, 400, 300);
            while (renderer_on_idle(r))
                ;
            Picture want = oracle::picture_for_way(image, r->scale_x, r->scale_y, r->scaled_width,
                                                   r->scaled_height, Way::sharpened);
            Picture got = context_picture(context);
            Picture shown(r->scaled_width, r->scaled_height);
            for (int32_t y = 0; y < shown.height; y++)
                memcpy(shown.at(0, y), got.at(0, y), size_t(shown.width) * 3);
            EXPECT_EQ(oracle::first_difference(shown, want), "")
                << c.from << " to " << c.to << ", " << work.name;
            pf_context_make_current(nullptr);
            pf_context_destroy(context);
            quiet_renderer_free(r);
        }
    }
}

}  // namespace
