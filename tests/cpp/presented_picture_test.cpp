// The whole road from the lists through rendering and presentation: every
// tile of the grid, queued and painted into a bitmap context, gives exactly
// the picture of one whole-image gdk-pixbuf call in each pass, rendered by
// one thread or shared among several, drained or drawn in bands; so does the
// window after a pan over a deep view whose buffers the budget bounds.
#include <gtest/gtest.h>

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
// idle step at a time. On the way, once the first quality item has drawn a
// band, a request covers part of that tile again, so that its fast picture
// is painted over the bands already drawn and merges into the unfinished
// item. Returns the number of steps taken.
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
                    if (!fast && work.step_budget) {  // every quality tile came in bands
                        int32_t tiles = ((r->scaled_width + TILE_SIZE - 1) / TILE_SIZE) *
                                        ((r->scaled_height + TILE_SIZE - 1) / TILE_SIZE);
                        EXPECT_GT(steps, tiles) << c.name << " " << work.name;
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

}  // namespace
