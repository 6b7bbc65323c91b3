// A host with two threads: one paints a view through the renderer while the
// other uses the graphics layer's host face at the same time (views made and
// dropped, contexts made, filled, read back and destroyed). Nothing crashes,
// and the painted picture is the one a single thread paints.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform.h"
#include "renderer.h"
#include "tile_placement.h"

namespace {

constexpr int WIDTH = 320;
constexpr int HEIGHT = 240;

TEST(LayerThreads, HostThreadBesideAPaintingRenderer)
{
    std::vector<uint8_t> source(size_t(300) * 200 * 3);
    for (size_t i = 0; i < source.size(); i++)
        source[i] = static_cast<uint8_t>(i * 7 + i / 900);
    PfContext *painted = pf_bitmap_context_create(WIDTH, HEIGHT);
    ASSERT_NE(painted, nullptr);
    pf_context_make_current(painted);
    intptr_t view = pf_view_register(0, 0, WIDTH, HEIGHT);
    ViewRenderer *r = quiet_renderer_new();
    r->view = view;
    captured_stdout([&] {
        renderer_set_image(r, source.data(), IMAGE_FORMAT_RGB8, 300, 200, nullptr, nullptr);
        renderer_set_scale(r, 1.7, 1.3);
    });
    auto paint = [&] {
        renderer_refresh_rect(r, 0, 0, WIDTH, HEIGHT);
        while (renderer_on_idle(r))
            ;
    };
    paint();
    const std::vector<uint8_t> alone = context_pixels(painted);

    std::atomic<bool> painting{true};
    std::thread host([&] {
        std::vector<uint8_t> rgb(size_t(WIDTH) * HEIGHT * 3);
        std::vector<intptr_t> views;
        for (int round = 0; painting || round < 50; round++) {
            // Enough views that the table grows and shrinks under the
            // painter's lookups.
            for (int i = 0; i < 40; i++)
                views.push_back(pf_view_register(i, i, 10, 10));
            pf_view_set_bounds(views[0], 1, 2, 3, 4);
            for (intptr_t v : views)
                pf_view_unregister(v);
            views.clear();
            pf_view_bounds(view);
            pf_context_read_pixels(painted, rgb.data(), rgb.size());
            PfContext *own = pf_bitmap_context_create(64, 48);
            pf_context_fill_device_rect(own, 3, 4, 20, 10, 0x336699);
            pf_context_scroll(own, 0, 0, 64, 48, 5, -3, nullptr, 0);
            pf_context_get_clip_extents(own, nullptr);
            double ctm[6];
            pf_context_get_ctm(painted, ctm);
            pf_context_width(painted);
            pf_context_destroy(own);
        }
    });
    for (int round = 0; round < 8; round++)
        paint();
    painting = false;
    host.join();
    paint();
    EXPECT_TRUE(context_pixels(painted) == alone);

    quiet_renderer_free(r);
    pf_view_unregister(view);
    pf_context_destroy(painted);
}

}  // namespace
