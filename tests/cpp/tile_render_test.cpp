// Tile rendering against whole-image oracles: seams, the quality policy, L8
// against its RGB8 twin, the checkerboard, the buffers and presentation.
#include "renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "capture.h"
#include "failing_alloc.h"
#include "presentation_log.h"
#include "tile_oracle.h"
#include "zoom_cases.h"

namespace {

using oracle::Image;
using oracle::Picture;
using oracle::Way;
using oracle::first_difference;
using namespace zoom_cases;

struct RendererDeleter {
    void operator()(ViewRenderer *r) const
    {
        captured_stdout([&] { renderer_free(r); });
    }
};
using RendererPtr = std::unique_ptr<ViewRenderer, RendererDeleter>;

// The renderer reads the image in place, so `image` must outlive it.
RendererPtr renderer_for(const Image &image, double scale_x, double scale_y)
{
    ViewRenderer *r = nullptr;
    captured_stdout([&] {
        r = renderer_new();
        renderer_set_scale(r, scale_x, scale_y);
        renderer_set_image(r, image.pixels.data(), image.format, image.width, image.height,
                           nullptr, nullptr);
    });
    return RendererPtr(r);
}

// Renders one region and checks that exactly it was presented.
void render_region(ViewRenderer *r, ImageTile *tile, int32_t x, int32_t y, int32_t w, int32_t h,
                   int32_t fast)
{
    size_t before = g_presented.size();
    renderer_render_tile(r, tile, x, y, w, h, fast);
    ASSERT_EQ(g_presented.size(), before + 1);
    const PresentedRegion &p = g_presented.back();
    EXPECT_EQ(p.renderer, r);
    EXPECT_EQ(p.tile, tile);
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, y);
    EXPECT_EQ(p.width, w);
    EXPECT_EQ(p.height, h);
}

// Renders every tile of the grid, each whole or cut into uneven pieces, and
// assembles the tile buffers into the scaled image.
Picture render_all_tiles(ViewRenderer *r, int32_t fast, bool in_pieces)
{
    Picture out(r->scaled_width, r->scaled_height);
    for (int32_t i = 0; i < r->tile_count; i++) {
        ImageTile *t = renderer_tile(r, i);
        const int32_t cuts_x[] = {0, in_pieces ? std::min(37, t->width) : t->width, t->width};
        const int32_t cuts_y[] = {0, in_pieces ? std::min(50, t->height) : t->height, t->height};
        for (int a = 0; a < 2; a++)
            for (int b = 0; b < 2; b++)
                if (cuts_x[b + 1] > cuts_x[b] && cuts_y[a + 1] > cuts_y[a])
                    render_region(r, t, cuts_x[b], cuts_y[a], cuts_x[b + 1] - cuts_x[b],
                                  cuts_y[a + 1] - cuts_y[a], fast);
        for (int32_t y = 0; y < t->height; y++)
            memcpy(out.at(t->x, t->y + y), t->pixels + y * TILE_ROWSTRIDE, size_t(t->width) * 3);
    }
    return out;
}

// The strongest check: the tiles, whole or in pieces, in either pass, put
// together give exactly one whole-image call (sharpened where the policy
// sharpens), whether one thread renders them or several share each region.
// L8 is held to its RGB8 twin's picture.
TEST(TileRendering, TilesAssembleToOneWholeImageCall)
{
    for (const ZoomCase &c : kZoomCases) {
        for (int32_t format : kFormats) {
            Image image = oracle::random_image(format, c.width, c.height, 7 + format);
            RendererPtr r = renderer_for(image, c.scale_x, c.scale_y);
            ASSERT_GT(r->tile_count, 0) << c.name;
            for (int32_t fast : {1, 0}) {
                Way way = fast ? Way::nearest : c.quality;
                Picture want = oracle::picture_for_way(image, r->scale_x, r->scale_y,
                                                       r->scaled_width, r->scaled_height, way);
                for (const WorkCase &work : kWorkCases) {
                    if (work.step_budget)
                        continue;  // steps are the scheduler's: not used here
                    WorkLimits limits(work);
                    for (bool pieces : {false, true}) {
                        Picture got = render_all_tiles(r.get(), fast, pieces);
                        EXPECT_EQ(first_difference(got, want), "")
                            << c.name << " " << format_name(format) << (fast ? " fast" : " quality")
                            << (pieces ? " in pieces" : "") << ", " << work.name;
                    }
                }
            }
        }
    }
}

// L8 and its twin, rendered side by side over random regions in both passes:
// every tile buffer byte the regions cover is the same.
TEST(TileRendering, L8MatchesItsRgbTwinInEveryRegion)
{
    std::mt19937 rng(11);
    for (const ZoomCase &c : kZoomCases) {
        Image l8 = oracle::random_image(IMAGE_FORMAT_L8, c.width, c.height, 3);
        Image twin = oracle::rgb_twin(l8);
        RendererPtr a = renderer_for(l8, c.scale_x, c.scale_y);
        RendererPtr b = renderer_for(twin, c.scale_x, c.scale_y);
        ASSERT_EQ(a->tile_count, b->tile_count);
        for (int round = 0; round < 6; round++) {
            int32_t i = static_cast<int32_t>(rng() % a->tile_count);
            ImageTile *ta = renderer_tile(a.get(), i);
            ImageTile *tb = renderer_tile(b.get(), i);
            int32_t x = static_cast<int32_t>(rng() % ta->width);
            int32_t y = static_cast<int32_t>(rng() % ta->height);
            int32_t w = 1 + static_cast<int32_t>(rng() % (ta->width - x));
            int32_t h = 1 + static_cast<int32_t>(rng() % (ta->height - y));
            int32_t fast = round % 2;
            renderer_render_tile(a.get(), ta, x, y, w, h, fast);
            renderer_render_tile(b.get(), tb, x, y, w, h, fast);
            for (int32_t row = y; row < y + h; row++)
                ASSERT_EQ(memcmp(ta->pixels + row * TILE_ROWSTRIDE + x * 3,
                                 tb->pixels + row * TILE_ROWSTRIDE + x * 3, size_t(w) * 3),
                          0)
                    << c.name << " tile " << i << " region " << x << "," << y << " " << w << "x"
                    << h << (fast ? " fast" : " quality") << " row " << row;
        }
    }
}

TEST(TileRendering, SameSizeQualityPassCopiesTheSource)
{
    Image image = oracle::random_image(IMAGE_FORMAT_RGB8, 100, 100, 5);
    RendererPtr r = renderer_for(image, 1.0, 1.0);
    ImageTile *t = renderer_tile(r.get(), 0);
    renderer_render_tile(r.get(), t, 0, 0, t->width, t->height, 0);
    for (int32_t y = 0; y < t->height; y++)
        ASSERT_EQ(memcmp(t->pixels + y * TILE_ROWSTRIDE, &image.pixels[y * 300], 300), 0) << y;
}

// Squares of 16 fixed to the scaled image, 0x999999 at its top-left corner.
bool first_square(int32_t sx, int32_t sy)
{
    auto parity = [](int32_t v) { return (v >= 0 ? v / 16 : (v - 15) / 16) & 1; };
    return parity(sx) == parity(sy);
}

// A fully transparent source shows only the checkerboard. The fast pass gives
// its two colours exactly; the quality pass, through the filtered compositor,
// two shades of its own at the same places, sharpened where the policy
// sharpens. Regions at odd places in tiles away from the origin.
TEST(TileRendering, CheckerboardIsFixedToTheScaledImageInBothPasses)
{
    Image image = oracle::random_image(IMAGE_FORMAT_RGBA8, 100, 100, 9);
    for (size_t i = 3; i < image.pixels.size(); i += 4)
        image.pixels[i] = 0;
    struct Case {
        double zoom;
        Way quality;
    } cases[] = {{zoom_to(100, 300), Way::hyper}, {zoom_to(100, 150), Way::sharpened}};
    struct Region {
        int32_t tile, x, y, width, height;
    } regions[] = {{0, 0, 0, 128, 128}, {1, 5, 9, 33, 70}, {3, 17, 1, 1, 40}, {4, 100, 3, 22, 125}};
    for (const Case &c : cases) {
        RendererPtr r = renderer_for(image, c.zoom, c.zoom);
        // The quality shades, read off the first full render at the corner.
        ImageTile *corner = renderer_tile(r.get(), 0);
        renderer_render_tile(r.get(), corner, 0, 0, corner->width, corner->height, 0);
        const uint8_t shade1 = corner->pixels[3 * 3 + 3 * TILE_ROWSTRIDE];
        const uint8_t shade2 = corner->pixels[20 * 3 + 3 * TILE_ROWSTRIDE];
        EXPECT_GT(shade1, shade2);
        // The quality pass's whole scaled image, with its ring for sharpening.
        Picture board(r->scaled_width + 2, r->scaled_height + 2);
        for (int32_t y = 0; y < board.height; y++)
            for (int32_t x = 0; x < board.width; x++)
                memset(board.at(x, y), first_square(x - 1, y - 1) ? shade1 : shade2, 3);
        Picture quality = c.quality == Way::sharpened ? oracle::sharpen(board) : board;
        for (int32_t fast : {1, 0}) {
            for (const Region &g : regions) {
                if (g.tile >= r->tile_count)
                    continue;
                ImageTile *t = renderer_tile(r.get(), g.tile);
                int32_t w = std::min(g.width, t->width - g.x);
                int32_t h = std::min(g.height, t->height - g.y);
                renderer_render_tile(r.get(), t, g.x, g.y, w, h, fast);
                for (int32_t y = g.y; y < g.y + h; y++) {
                    for (int32_t x = g.x; x < g.x + w; x++) {
                        int32_t sx = t->x + x, sy = t->y + y;
                        uint8_t want[3];
                        if (fast)
                            memset(want, first_square(sx, sy) ? 0x99 : 0x66, 3);
                        else
                            memcpy(want, c.quality == Way::sharpened ? quality.at(sx, sy)
                                                                      : quality.at(sx + 1, sy + 1),
                                   3);
                        ASSERT_EQ(memcmp(t->pixels + y * TILE_ROWSTRIDE + x * 3, want, 3), 0)
                            << "zoom " << c.zoom << (fast ? " fast" : " quality")
                            << " scaled pixel " << sx << "," << sy;
                    }
                }
            }
        }
    }
}

TEST(TileRendering, RenderBufferIsOneForTheProcessAndOnlySharpeningUsesIt)
{
    uint8_t *buffer = get_render_buffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(get_render_buffer(), buffer);
    Image image = oracle::random_image(IMAGE_FORMAT_RGBA8, 100, 100, 13);

    // Fast renders, and the quality pass's direct ways, leave it alone.
    for (double zoom : {zoom_to(100, 300), zoom_to(100, 150)}) {
        RendererPtr r = renderer_for(image, zoom, zoom);
        for (size_t i = 0; i < size_t(RENDER_BUFFER_BYTES); i++)
            buffer[i] = static_cast<uint8_t>(i * 7 + 1);
        renderer_render_tile(r.get(), renderer_tile(r.get(), 0), 3, 4, 100, 90, 1);
        if (zoom > 2)
            renderer_render_tile(r.get(), renderer_tile(r.get(), 0), 3, 4, 100, 90, 0);
        for (size_t i = 0; i < size_t(RENDER_BUFFER_BYTES); i++)
            ASSERT_EQ(buffer[i], static_cast<uint8_t>(i * 7 + 1)) << "byte " << i;
    }

    // A sharpened render fills it: the region and its ring of the scaled
    // image, from the second tile of the second row.
    double zoom = zoom_to(100, 150);
    RendererPtr r = renderer_for(image, zoom, zoom);
    ImageTile *t = renderer_tile(r.get(), 3);
    const int32_t x = 2, y = 1, w = 15, h = 20;
    renderer_render_tile(r.get(), t, x, y, w, h, 0);
    EXPECT_EQ(get_render_buffer(), buffer);
    Picture ringed = oracle::scaled(image, r->scale_x, r->scale_y, r->scaled_width,
                                    r->scaled_height, GDK_INTERP_HYPER, 1);
    for (int32_t by = y; by < y + h + 2; by++)
        for (int32_t bx = x; bx < x + w + 2; bx++)
            ASSERT_EQ(memcmp(buffer + by * RENDER_BUFFER_ROWSTRIDE + bx * 3,
                             ringed.at(t->x + bx, t->y + by), 3),
                      0)
                << bx << "," << by;
}

// Each way gives a fresh tile its buffer, keeps it, and presents the region
// exactly once.
TEST(TileRendering, EveryWayAllocatesTheTileBufferAndPresentsOnce)
{
    Image image = oracle::random_image(IMAGE_FORMAT_RGB8, 100, 100, 17);
    struct Case {
        double zoom;
        int32_t fast;
    } cases[] = {{zoom_to(100, 300), 1}, {zoom_to(100, 300), 0}, {zoom_to(100, 150), 0},
                 {zoom_to(100, 500), 0}};
    for (const Case &c : cases) {
        RendererPtr r = renderer_for(image, c.zoom, c.zoom);
        ImageTile *t = renderer_tile(r.get(), r->tile_count - 1);
        ASSERT_EQ(t->pixels, nullptr);
        render_region(r.get(), t, 1, 2, t->width - 1, t->height - 2, c.fast);
        uint8_t *pixels = t->pixels;
        EXPECT_NE(pixels, nullptr) << c.zoom << " " << c.fast;
        render_region(r.get(), t, 0, 0, 1, 1, c.fast);
        EXPECT_EQ(t->pixels, pixels);
        for (int32_t i = 0; i < r->tile_count - 1; i++)
            EXPECT_EQ(renderer_find_tile(r.get(), i), nullptr);  // not even a record
    }
}

#if defined(IMAGERENDERER_FAILING_ALLOC)
// The scaler's scratch areas, refused: the L8 expansion, the temporary image
// of the two-step zoom, and the L8 expansion inside it. The render is
// dropped, nothing is drawn, and the next render, with memory, gives the
// whole-image picture. Each case runs on a thread of its own, whose scratch
// areas start empty, so that the refused request is the scratch area's.
// Far zoom-outs keep the prescaled image of a source between calls: new
// pixels at the same address, or the same pixels given anew, are another
// filling and never meet what was kept for the old one.
TEST(TileRendering, FarZoomOutFollowsNewPixelsAtTheSameAddress)
{
    for (int32_t format : kFormats) {
        Image first = oracle::random_image(format, 1500, 1400, 5);
        Image second = oracle::random_image(format, 1500, 1400, 6);
        Image shown = first;  // the pixels the renderer reads, refilled in place
        RendererPtr r = renderer_for(shown, 1 / 40.0, 1 / 40.0);
        for (const Image *content : {&first, &second}) {
            memcpy(shown.pixels.data(), content->pixels.data(), shown.pixels.size());
            captured_stdout([&] {
                renderer_set_image(r.get(), shown.pixels.data(), format, shown.width,
                                   shown.height, nullptr, nullptr);
            });
            Picture want = oracle::picture_for_way(*content, r->scale_x, r->scale_y,
                                                   r->scaled_width, r->scaled_height,
                                                   Way::sharpened);
            Picture got = render_all_tiles(r.get(), 0, false);
            EXPECT_EQ(first_difference(got, want), "")
                << format_name(format) << (content == &first ? " first" : " second");
        }
    }
}

TEST(TileRendering, RefusedScratchDropsTheRenderAndTheNextOneWorks)
{
    struct Case {
        int32_t format;
        int32_t width, height;
        double zoom;
        int skip;  // allocations let through first
    } cases[] = {{IMAGE_FORMAT_L8, 230, 170, 0.3, 0},
                 {IMAGE_FORMAT_RGB8, 1500, 1400, 1 / 40.0, 0},
                 {IMAGE_FORMAT_L8, 1500, 1400, 1 / 40.0, 0},
                 {IMAGE_FORMAT_L8, 1500, 1400, 1 / 40.0, 1}};
    WorkLimits limits(kWorkCases[0]);  // one thread: the refused request is this one's
    for (const Case &c : cases) {
        Image image = oracle::random_image(c.format, c.width, c.height, 21);
        RendererPtr r = renderer_for(image, c.zoom, c.zoom);
        ImageTile *t = renderer_tile(r.get(), 0);
        Picture want = oracle::picture_for_way(image, r->scale_x, r->scale_y, r->scaled_width,
                                               r->scaled_height, Way::sharpened);
        std::thread([&] {
            g_presented.clear();
            ASSERT_NE(get_render_buffer(), nullptr);
            tile_prepare(t);
            fail_allocation_after(c.skip);
            renderer_render_tile(r.get(), t, 0, 0, t->width, t->height, 0);
            fail_allocation_after(-1);
            EXPECT_TRUE(g_presented.empty()) << c.zoom << " skip " << c.skip;
            render_region(r.get(), t, 0, 0, t->width, t->height, 0);
            for (int32_t y = 0; y < t->height; y++)
                ASSERT_EQ(memcmp(t->pixels + y * TILE_ROWSTRIDE, want.at(0, y), t->width * 3u), 0)
                    << c.zoom << " skip " << c.skip << " row " << y;
        }).join();
    }
}
#endif

}  // namespace
