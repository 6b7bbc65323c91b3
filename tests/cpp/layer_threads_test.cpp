// A host with two threads: one paints a view through the renderer while the
// other uses the graphics layer's host face at the same time (views made and
// dropped, contexts made, filled, read back and destroyed). Nothing crashes,
// and the painted picture is the one a single thread paints. And each
// thread's current context is its own.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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

// Lets threads go on together once each has reached it.
class Meeting {
public:
    explicit Meeting(int parties) : waiting_(parties) {}
    void arrive()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0)
            all_in_.notify_all();
        all_in_.wait(lock, [&] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_in_;
    int waiting_;
};

// Draws a one-colour 8 x 8 image at (x, y) of the calling thread's current
// context, through the backend face as presentation does.
void draw_square(int x, int y, uint8_t shade)
{
    std::vector<uint8_t> pixels(8 * 8 * 3, shade);
    PfDataProvider *provider =
        pf_data_provider_create_with_data(nullptr, pixels.data(), pixels.size(), nullptr);
    PfColorSpace *space = pf_color_space_create_generic_rgb();
    PfImage *image = pf_image_create(8, 8, 8, 24, 24, space, 0, provider, nullptr, 0, 0);
    PfContext *context = pf_current_context();
    pf_context_save_gstate(context);
    pf_context_translate_ctm(context, x, y);
    pf_context_draw_image(context, PfRect{0, 0, 8, 8}, image);
    pf_context_restore_gstate(context);
    pf_image_release(image);
    pf_color_space_release(space);
    pf_data_provider_release(provider);
}

// Every thread makes its own context current before any of them draws, then
// all draw at once: each context holds its own thread's squares and nothing
// else, and a thread that made none current finds none and draws nowhere.
TEST(LayerThreads, EachThreadDrawsIntoTheContextItMadeCurrent)
{
    constexpr int THREADS = 3, SIDE = 64;
    std::vector<PfContext *> contexts;
    for (int t = 0; t < THREADS; t++)
        contexts.push_back(pf_bitmap_context_create(SIDE, SIDE));
    PfContext *mine = pf_bitmap_context_create(SIDE, SIDE);
    pf_context_make_current(mine);
    Meeting all_current(THREADS + 1);
    std::vector<std::thread> painters;
    std::atomic<int> saw_none{0};
    for (int t = 0; t < THREADS; t++)
        painters.emplace_back([&, t] {
            pf_context_make_current(contexts[t]);
            all_current.arrive();
            for (int round = 0; round < 200; round++)
                draw_square((round * 8) % SIDE, t * 8, static_cast<uint8_t>(0x40 + t));
        });
    std::thread idle([&] {
        all_current.arrive();
        for (int round = 0; round < 200; round++) {
            saw_none += pf_current_context() == nullptr;
            draw_square(0, 40, 0xee);
        }
    });
    for (std::thread &painter : painters)
        painter.join();
    idle.join();

    EXPECT_EQ(saw_none, 200);
    EXPECT_EQ(pf_current_context(), mine);
    const std::vector<uint8_t> untouched(size_t(SIDE) * SIDE * 3, 0);
    EXPECT_TRUE(context_pixels(mine) == untouched);
    for (int t = 0; t < THREADS; t++) {
        std::vector<uint8_t> expected = untouched;
        std::fill(expected.begin() + size_t(t) * 8 * SIDE * 3,
                  expected.begin() + size_t(t + 1) * 8 * SIDE * 3, uint8_t(0x40 + t));
        EXPECT_TRUE(context_pixels(contexts[t]) == expected) << "thread " << t;
        pf_context_destroy(contexts[t]);
    }
    pf_context_destroy(mine);
}

// A context destroyed on another thread is current nowhere afterwards, not
// even once a new context has been made where its record was.
TEST(LayerThreads, DestroyedElsewhereIsCurrentNowhere)
{
    PfContext *shared = pf_bitmap_context_create(16, 16);
    Meeting made_current(2), destroyed(2), remade(2);
    PfContext *seen_after_destroy = shared, *seen_after_remake = shared;
    std::thread user([&] {
        pf_context_make_current(shared);
        made_current.arrive();
        destroyed.arrive();
        seen_after_destroy = pf_current_context();
        remade.arrive();
        seen_after_remake = pf_current_context();
    });
    made_current.arrive();
    pf_context_destroy(shared);
    destroyed.arrive();
    // Most allocators give the freed record's memory to the next of its size.
    std::vector<PfContext *> fresh;
    for (int i = 0; i < 8; i++)
        fresh.push_back(pf_bitmap_context_create(16, 16));
    remade.arrive();
    user.join();
    EXPECT_EQ(seen_after_destroy, nullptr);
    EXPECT_EQ(seen_after_remake, nullptr);
    for (PfContext *context : fresh)
        pf_context_destroy(context);
}

}  // namespace
