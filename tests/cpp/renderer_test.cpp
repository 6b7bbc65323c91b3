/*
 * Checks the renderer's record from outside: its starting values, the clamped scale, the grid laid
 * out from image size and scale, what a new layout discards, and the lines printed on release.
 * Tests mostly get a renderer that already has an image, queue requests to give it lists and
 * buffers, then read the fields directly. Calls that print are wrapped in captured_stdout, either
 * to keep the output quiet or to compare it word for word.
 */
#include "renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "capture.h"

namespace {

// Renderers here get an RGB8 image of the given size. Only images of up to
// 300 x 200 pixels are rendered; the pixels of larger ones are never read.
ViewRenderer *renderer_with_image(int32_t width, int32_t height, double sx = 1.0, double sy = 1.0)
{
    // Static storage keeps the pixels alive after the return, for as long as a test uses its
    // renderer.
    static const std::vector<uint8_t> pixels(300 * 200 * 3, 0x80);
    ViewRenderer *r;
    captured_stdout([&] {
        r = renderer_new();
        // Set before the image, so that the layout made for the image already uses this scale.
        renderer_set_scale(r, sx, sy);
        renderer_set_image(r, pixels.data(), IMAGE_FORMAT_RGB8, width, height, nullptr, nullptr);
    });
    return r;
}

void quiet_free(ViewRenderer *r)
{
    captured_stdout([&] { renderer_free(r); });
}

// A fast item for tile 1 and a slow one, with a buffer, for tile 0.
void queue_both_lists(ViewRenderer *r)
{
    // The fast list must be empty on entry: the limit of 1 takes its head item, which has to be
    // tile 0's. That step gives tile 0 a buffer and moves its item to the slow list. Column 128 is
    // the first of tile 1, whose request stays in the fast list.
    renderer_draw_scaled_coord(r, 0, 0, 1, 1);
    renderer_process_queue(r, 1, 1);
    renderer_draw_scaled_coord(r, 128, 0, 1, 1);
}

TEST(Renderer, InitialState)
{
    ViewRenderer *r;
    EXPECT_EQ(captured_stdout([&] { r = renderer_new(); }), "renderer_new\n");
    EXPECT_EQ(r->window_width, 1);
    EXPECT_EQ(r->window_height, 1);
    EXPECT_NE(r->source, nullptr);
    // The values are joined with OR, so the result is zero only if each of them is zero.
    EXPECT_EQ(r->offset_x | r->offset_y | r->scaled_width | r->scaled_height, 0);
    EXPECT_EQ(r->scale_x, 1.0);
    EXPECT_EQ(r->scale_y, 1.0);
    EXPECT_FALSE(r->grid.laid_out);
    EXPECT_EQ(r->tile_count | r->tiles_across | r->tiles_down | renderer_tile_records(r), 0);
    EXPECT_EQ(r->renderlist_fast, nullptr);
    EXPECT_EQ(r->renderlist_slow, nullptr);
    quiet_free(r);
}

TEST(Renderer, ScaleIsClampedPerAxis)
{
    // The lower limit is 1/128 and the upper 512. NAN lands on the upper one although every
    // ordered comparison with it is false, so the order of the comparisons in the clamp matters:
    // written another way, it could let NAN through or send it to the lower limit.
    struct Case {
        double in, out;
    } cases[] = {
        {0.0, 0.0078125},       {-3.0, 0.0078125},   {600.0, 512.0},
        {512.0, 512.0},         {0.5, 0.5},          {2.0, 2.0},
        {NAN, 512.0},           {INFINITY, 512.0},   {-INFINITY, 0.0078125},
        {0.0078125, 0.0078125}, {1e-300, 0.0078125},
    };
    ViewRenderer *r = renderer_with_image(10, 10);
    for (const Case &c : cases) {
        // Each call sets both axes, so the other one goes back to 1.0 while this one is tested.
        renderer_set_scale(r, c.in, 1.0);
        EXPECT_EQ(r->scale_x, c.out) << c.in;
        renderer_set_scale(r, 1.0, c.in);
        EXPECT_EQ(r->scale_y, c.out) << c.in;
    }
    quiet_free(r);
}

TEST(Renderer, ScaledSizeAndGrid)
{
    // Scaled sizes drop the fraction: 10 x 0.25 is 2.5 and gives 2, while 3 x 0.25 gives 0 and no
    // tiles. The last tile takes what is left: 6000 x 0.27 is 1620, twelve full tiles cover 1536,
    // and the thirteenth is 84 wide. A negative width is kept as the scaled size but yields no
    // columns.
    struct Case {
        int32_t width, height;
        double sx, sy;
        int32_t scaled_w, scaled_h, across, down;
        int32_t last_w, last_h;  // size of the bottom-right tile
    } cases[] = {
        {128, 1, 1, 1, 128, 1, 1, 1, 128, 1},
        {129, 1, 1, 1, 129, 1, 2, 1, 1, 1},
        {256, 256, 1, 1, 256, 256, 2, 2, 128, 128},
        {100, 100, 2.5, 1, 250, 100, 2, 1, 122, 100},
        {10, 10, 0.25, 0.25, 2, 2, 1, 1, 2, 2},
        {3, 3, 0.25, 0.25, 0, 0, 0, 0, 0, 0},
        {1, 1, 0.0078125, 0.0078125, 0, 0, 0, 0, 0, 0},
        {0, 0, 1, 1, 0, 0, 0, 0, 0, 0},
        {-5, 7, 1, 1, -5, 7, 0, 1, 0, 0},
        {6000, 4000, 0.27, 0.27, 1620, 1080, 13, 9, 84, 56},
    };
    for (const Case &c : cases) {
        ViewRenderer *r = renderer_with_image(c.width, c.height, c.sx, c.sy);
        EXPECT_EQ(r->scaled_width, c.scaled_w) << c.width;
        EXPECT_EQ(r->scaled_height, c.scaled_h) << c.height;
        EXPECT_EQ(r->tiles_across, c.across) << c.width;
        EXPECT_EQ(r->tiles_down, c.down) << c.height;
        EXPECT_EQ(r->tile_count, c.across * c.down);
        EXPECT_TRUE(r->grid.laid_out);  // even with no tiles
        // The index one past the end gives null, and on an empty grid that is index 0.
        EXPECT_EQ(renderer_tile(r, r->tile_count), nullptr);
        if (r->tile_count > 0) {
            const ImageTile &last = *renderer_tile(r, r->tile_count - 1);
            EXPECT_EQ(last.width, c.last_w) << c.width;
            EXPECT_EQ(last.height, c.last_h) << c.height;
        }
        quiet_free(r);
    }
}

TEST(Renderer, GridOrderIsRowByRow)
{
    ViewRenderer *r = renderer_with_image(300, 200);
    const int32_t expected[6][4] = {
        {0, 0, 128, 128},  {128, 0, 128, 128},  {256, 0, 44, 128},
        {0, 128, 128, 72}, {128, 128, 128, 72}, {256, 128, 44, 72},
    };
    // Stops the test here on a wrong count, since the loop dereferences the tile at each of the
    // six indexes.
    ASSERT_EQ(r->tile_count, 6);
    for (int i = 0; i < 6; i++) {
        const ImageTile &t = *renderer_tile(r, i);
        EXPECT_EQ((std::vector<int32_t>{t.x, t.y, t.width, t.height}),
                  (std::vector<int32_t>(expected[i], expected[i] + 4)))
            << "tile " << i;
        EXPECT_EQ(t.pixels, nullptr);
        EXPECT_EQ(t.spare_pixels, nullptr);
    }
    quiet_free(r);
}

TEST(Renderer, OffsetAndWindowSizeOnlyStore)
{
    ViewRenderer *r = renderer_with_image(300, 200);
    // Work is queued first, so that the lists and tile 0's buffer can be seen to survive both
    // setters.
    queue_both_lists(r);
    renderer_set_offset(r, -5, 7);
    renderer_set_window_size(r, 640, 480);
    EXPECT_EQ(r->offset_x, -5);
    EXPECT_EQ(r->offset_y, 7);
    EXPECT_EQ(r->window_width, 640);
    EXPECT_EQ(r->window_height, 480);
    EXPECT_NE(renderer_find_tile(r, 0)->pixels, nullptr);
    EXPECT_NE(r->renderlist_fast, nullptr);
    EXPECT_NE(r->renderlist_slow, nullptr);
    quiet_free(r);
}

// Both re-layouts drop queued work and every tile buffer, even for values
// already in force.
TEST(Renderer, ImageAndScaleEmptyListsAndBuffers)
{
    // Far smaller than the 300 x 200 image it is passed for, so nothing may be queued or rendered
    // once it has been set.
    static const uint8_t pixel[4] = {0};
    for (int which = 0; which < 2; which++) {
        ViewRenderer *r = renderer_with_image(300, 200);
        renderer_draw_scaled_coord(r, 0, 0, 300, 200);
        renderer_process_queue(r, 0, 1);  // a buffer for every tile
        // Comes after the drain above, which left the fast list empty as this helper needs.
        queue_both_lists(r);
        // Planted by hand so that the layout also meets a spare buffer. It has the full buffer
        // size and belongs to the renderer from here on; the test does not free it.
        renderer_find_tile(r, 2)->spare_pixels = static_cast<uint8_t *>(malloc(TILE_BUFFER_BYTES));
        captured_stdout([&] {
            if (which == 0)
                renderer_set_image(r, pixel, IMAGE_FORMAT_RGB8, 300, 200, nullptr, nullptr);
            else
                renderer_set_scale(r, 1.0, 1.0);
        });
        EXPECT_EQ(r->renderlist_fast, nullptr);
        EXPECT_EQ(r->renderlist_slow, nullptr);
        ASSERT_EQ(r->tile_count, 6);
        // Counted before the loop, because renderer_tile makes a record for a tile that has none,
        // whereas renderer_find_tile only looks one up.
        EXPECT_EQ(renderer_tile_records(r), 0);
        for (int i = 0; i < r->tile_count; i++) {
            EXPECT_EQ(renderer_tile(r, i)->pixels, nullptr);
            EXPECT_EQ(renderer_tile(r, i)->spare_pixels, nullptr);
        }
        quiet_free(r);
    }
}

TEST(Renderer, FreeTraceDependsOnLayout)
{
    ViewRenderer *never = nullptr;
    // No image and no scale is ever set here, so there is no grid and the two lines about tiles
    // are absent.
    captured_stdout([&] { never = renderer_new(); });
    EXPECT_EQ(captured_stdout([&] { renderer_free(never); }),
              "*** renderer_free\n    free renderlist_fast\n    free renderlist_slow\n"
              "    free renderer\n    freed\n");
    // An empty grid counts as laid out; records, buffers, spare buffers and
    // queued items change nothing in the lines.
    ViewRenderer *laid = renderer_with_image(0, 0);
    ViewRenderer *used = renderer_with_image(300, 200);
    renderer_draw_scaled_coord(used, 0, 0, 300, 200);
    renderer_process_queue(used, 0, 1);
    // The new grid takes the buffers of the old one as spares; the queueing that follows then
    // leaves a drawn tile and an item in each list for the release to deal with.
    captured_stdout([&] { renderer_set_scale(used, 512, 512); });
    queue_both_lists(used);
    for (ViewRenderer *r : {laid, used})
        EXPECT_EQ(captured_stdout([&] { renderer_free(r); }),
                  "*** renderer_free\n    free renderlist_fast\n    free renderlist_slow\n"
                  "    free tile buffers\n    free tiles\n    free renderer\n    freed\n");
}

TEST(Renderer, BuildingBlocks)
{
    ViewRenderer *r = renderer_with_image(300, 200);
    renderer_tile(r, 4)->pixels = static_cast<uint8_t *>(malloc(TILE_BUFFER_BYTES));
    renderer_free_tile_buffers(r);
    EXPECT_EQ(renderer_tile(r, 4)->pixels, nullptr);
    EXPECT_EQ(renderer_tile(r, 4)->x, 128);  // positions survive
    // Changes the tile count alone; the grid is consistent again only after one of the setup calls
    // below.
    renderer_allocate_tiles(r, 2);
    EXPECT_EQ(r->tile_count, 2);
    EXPECT_EQ(r->tiles_across, 3);  // left to the caller
    renderer_setup_tiles(r);        // from the stored scaled size
    EXPECT_EQ(r->tile_count, 6);
    // A width of 129 needs a second column, which is one pixel wide.
    renderer_setup_tiles_for_size(r, 129, 1);
    EXPECT_EQ(r->tile_count, 2);
    EXPECT_EQ(renderer_tile(r, 1)->width, 1);
    // Queued first, so that the clearing has something to drop.
    renderer_draw_scaled_coord(r, 0, 0, 129, 1);
    renderer_clear_render_lists(r);
    EXPECT_EQ(r->renderlist_fast, nullptr);
    quiet_free(r);
}

// Geometry that 32-bit sizes and counts cannot hold is refused up front; the
// record itself never wraps around.
TEST(Renderer, GeometryLimits)
{
    // Both the scaled size and the tile count must fit. 4194304 x 512 is exactly 2^31, one more
    // than an int32_t holds, while one pixel less gives 2147483136. INT32_MAX on both sides fits
    // as a size but makes 16777216 tiles each way, 2^48 in all; with a height of 128 it is a
    // single row and passes. NAN is accepted because it is clamped to 512, which makes 100 pixels
    // 51200.
    struct Case {
        int32_t width, height;
        double sx, sy;
        RendererGeometry expected;
    } cases[] = {
        {6000, 4000, 512, 512, RENDERER_GEOMETRY_OK},  // 24000 x 16000 tiles
        {4194303, 1, 512, 1, RENDERER_GEOMETRY_OK},    // just below 2^31 wide
        {4194304, 1, 512, 1, RENDERER_GEOMETRY_TOO_LARGE},
        {INT32_MAX, INT32_MAX, 1, 1, RENDERER_GEOMETRY_TOO_LARGE},  // tile count
        {INT32_MAX, 128, 1, 1, RENDERER_GEOMETRY_OK},
        {-INT32_MAX, 1, 512, 1, RENDERER_GEOMETRY_TOO_LARGE},
        {100, 100, NAN, 1, RENDERER_GEOMETRY_OK},
    };
    for (const Case &c : cases)
        EXPECT_EQ(renderer_check_geometry(c.width, c.height, c.sx, c.sy), c.expected)
            << c.width << "x" << c.height;

    // Set anyway, the record shows no image instead of a wrapped size.
    ViewRenderer *r = renderer_with_image(4194304, 1, 512, 1);
    EXPECT_EQ(r->scaled_width, 0);
    EXPECT_EQ(r->tile_count, 0);
    quiet_free(r);
}

}  // namespace
