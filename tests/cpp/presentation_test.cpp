// Tile presentation into a bitmap context: placement under pan offset and view
// bounds, confinement to the region, and the context's state around the call.
#include "macrenderer.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "platform.h"
#include "tile_placement.h"

namespace {

// The view is two and a half 128-pixel tiles wide and two high, so a tile placed at x 256 is cut
// to 64 columns by the view's edge.
constexpr int VIEW_WIDTH = 320;
constexpr int VIEW_HEIGHT = 256;
constexpr DeviceRect WHOLE_VIEW = {0, 0, VIEW_WIDTH, VIEW_HEIGHT};

// Each test gets a fresh bitmap, cleared to a known background and made current, so a pixel that
// differs from the background was put there by the test's own drawing.
class Presentation : public testing::Test {
protected:
    void SetUp() override
    {
        pixels = patterned_tile_buffer();
        renderer = quiet_renderer_new();
        context = pf_bitmap_context_create(VIEW_WIDTH, VIEW_HEIGHT);
        ASSERT_NE(context, nullptr);
        pf_context_clear(context, PLACEMENT_BACKGROUND);
        pf_context_make_current(context);
    }
    void TearDown() override
    {
        pf_context_destroy(context);
        quiet_renderer_free(renderer);
        // Views stay registered until here because tests read a view's query count after the draw
        // has returned.
        for (intptr_t view : views)
            pf_view_unregister(view);
    }

    // Draws the placement's region through a view registered with its bounds.
    void draw(const Placement &p, bool with_view = true)
    {
        renderer->offset_x = p.offset_x;
        renderer->offset_y = p.offset_y;
        // Reset first, so that a draw without a view does not reuse the handle of an earlier draw.
        renderer->view = 0;
        if (with_view) {
            // A new view for each draw means its query count covers that draw alone.
            renderer->view = pf_view_register(p.bounds.x, p.bounds.y, p.bounds.width,
                                              p.bounds.height);
            views.push_back(renderer->view);
        }
        // The tile lives for this call and borrows the fixture's buffer, so every placement draws
        // from the same pattern and differences come from position and clipping.
        ImageTile tile = {pixels.data(), nullptr, p.tile_x, p.tile_y, TILE_SIZE, TILE_SIZE, {}};
        renderer_tile_to_window(renderer, &tile, p.x, p.y, p.width, p.height);
    }

    std::vector<uint8_t> pixels;
    ViewRenderer *renderer = nullptr;
    PfContext *context = nullptr;
    std::vector<intptr_t> views;
};

// The expected place is the sum of bounds origin, pan offset, tile position and the region's
// corner in the tile, cut to the view's whole pixels. For the inner rectangle, 256 + 32 gives x
// 288 and 128 + 64 gives y 192. For the height of 37.5, the region starts at 7 + 20 = 27 and the
// view ends at 44.5, so rows 27 to 43 remain, 17 in number.
TEST_F(Presentation, RegionLandsAtBoundsOriginPlusOffsetPlusTilePosition)
{
    // A placement reads as offset x and y, the view's bounds, tile x and y, then the region's x,
    // y, width and height inside the tile.
    struct Case {
        const char *name;
        Placement placement;
        DeviceRect changed;  // worked out by hand
    } cases[] = {
        {"whole tile at the origin", {0, 0, {0, 0, 320, 256}, 0, 0, 0, 0, 128, 128},
         {0, 0, 128, 128}},
        {"pan offset", {10, 20, {0, 0, 320, 256}, 0, 0, 0, 0, 128, 128}, {10, 20, 128, 128}},
        {"pan offset and bounds origin", {10, 20, {5, 7, 320, 256}, 0, 0, 0, 0, 128, 128},
         {15, 27, 128, 128}},
        {"negative bounds origin", {10, 20, {-5, -7, 320, 256}, 0, 0, 0, 0, 128, 128},
         {5, 13, 128, 128}},
        {"inner rectangle of a far tile", {0, 0, {0, 0, 320, 256}, 256, 128, 32, 64, 16, 8},
         {288, 192, 16, 8}},
        {"last pixel of a full tile", {0, 0, {0, 0, 320, 256}, 128, 0, 127, 127, 1, 1},
         {255, 127, 1, 1}},
        {"bottom row of a full tile", {3, 0, {0, 0, 320, 256}, 128, 0, 0, 127, 128, 1},
         {131, 127, 128, 1}},
        {"tile partly left of and above the view",
         {-40, -30, {0, 0, 320, 256}, 0, 0, 0, 0, 128, 128}, {0, 0, 88, 98}},
        {"tile partly beyond the view", {0, 0, {0, 0, 320, 256}, 256, 128, 0, 0, 128, 128},
         {256, 128, 64, 128}},
        {"view much taller than drawn", {10, 20, {5, 7, 320, 1000}, 0, 0, 0, 0, 128, 128},
         {15, 27, 128, 128}},
        // Nothing lands outside the view's whole pixels, at any offset: the
        // view may share its context with the host's own drawing.
        {"view of no height", {10, 20, {5, 7, 320, 0}, 0, 0, 0, 0, 128, 128}, {0, 0, 0, 0}},
        {"view of fractional height", {10, 20, {5, 7, 320, 37.5}, 0, 0, 0, 0, 128, 128},
         {15, 27, 128, 17}},
        {"view of fractional width", {10, 20, {5, 7, 100.75, 50}, 0, 0, 0, 0, 128, 128},
         {15, 27, 90, 30}},
        {"region past the view's left and top", {-20, -10, {40, 30, 100, 80}, 0, 0, 0, 0,
         128, 128}, {40, 30, 100, 80}},
        {"region past the view's right and bottom", {50, 40, {40, 30, 100, 80}, 0, 0, 0, 0,
         128, 128}, {90, 70, 50, 40}},
        {"far tile of an image inside the view", {5, 5, {40, 30, 100, 80}, 128, 0, 0, 0,
         128, 128}, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        // Without this the box of changed pixels would also take in what earlier cases drew.
        pf_context_clear(context, PLACEMENT_BACKGROUND);
        draw(c.placement);
        std::vector<uint8_t> got = context_pixels(context);
        // The box is checked against figures worked out apart from the helpers, so a mistake
        // shared by the drawing and expected_view still shows.
        EXPECT_EQ(changed_box(got, VIEW_WIDTH, VIEW_HEIGHT), c.changed) << c.name;
        // The box tells where pixels changed; comparing the whole view also catches wrong colours
        // and gaps inside it.
        EXPECT_TRUE(got == expected_view(VIEW_WIDTH, VIEW_HEIGHT, c.placement,
                                         inside_view(c.placement, WHOLE_VIEW)))
            << c.name;
        // The bounds are asked for exactly once a draw, even when the region turns out to lie
        // wholly outside the view.
        EXPECT_EQ(pf_view_bounds_queries(renderer->view), 1) << c.name;
    }
}

// Offsets a 32-bit host can pass, far beyond the drawing library's own
// coordinate range, light nothing; a far tile brought back by an offset just
// as far lands where it belongs.
TEST_F(Presentation, FarOffsetsLightNothingAndFarTilesComeBack)
{
    // Above 1 << 24 single precision no longer holds every integer. INT32_MAX - 200 leaves room
    // for the region's 128 pixels, so its far edge still fits in 32 bits, while INT32_MIN tries
    // the other end.
    const int32_t far[] = {1 << 23, (1 << 24) + 50, 1 << 30, INT32_MIN, INT32_MAX - 200};
    for (int32_t offset : far) {
        // One axis at a time, with the other at 0, so that a wrong result on one axis is not
        // hidden by the other being out of view.
        for (int axis = 0; axis < 2; axis++) {
            pf_context_clear(context, PLACEMENT_BACKGROUND);
            Placement p = {axis ? 0 : offset, axis ? offset : 0, {0, 0, 320, 256}, 0, 0, 0, 0,
                           128, 128};
            draw(p);
            EXPECT_EQ(changed_box(context_pixels(context), VIEW_WIDTH, VIEW_HEIGHT),
                      (DeviceRect{0, 0, 0, 0}))
                << "offset " << offset << " on axis " << axis;
        }
    }
    pf_context_clear(context, PLACEMENT_BACKGROUND);
    // The large terms cancel: -(1 << 24) + (1 << 24) + 40 is 40, and likewise 30 down, so the full
    // 128 by 128 region must appear with no loss of position.
    Placement back = {-(1 << 24), -(1 << 24), {0, 0, 320, 256}, (1 << 24) + 40, (1 << 24) + 30,
                      0, 0, 128, 128};
    draw(back);
    EXPECT_EQ(changed_box(context_pixels(context), VIEW_WIDTH, VIEW_HEIGHT),
              (DeviceRect{40, 30, 128, 128}));
}

TEST_F(Presentation, ViewZeroAsksNoViewAndPlacesAsFromZeroBounds)
{
    // The bystander's origin is not zero, so using it by mistake would shift the region by 5 and 7
    // as well as raise its query count.
    intptr_t bystander = pf_view_register(5, 7, 320, 256);
    views.push_back(bystander);
    // Compared as a difference, since queries for view 0 may have been counted before this test.
    long viewless_before = pf_view_bounds_queries(0);
    Placement p = {10, 20, {0, 0, 0, 0}, 128, 0, 4, 8, 60, 50};
    draw(p, false);
    EXPECT_EQ(pf_view_bounds_queries(bystander), 0);
    EXPECT_EQ(pf_view_bounds_queries(0), viewless_before);
    std::vector<uint8_t> got = context_pixels(context);
    // 10 + 128 + 4 is 142 and 20 + 0 + 8 is 28. The size stays 60 by 50: with no view there is no
    // extent to cut to, unlike a registered view of no height, which shows nothing.
    EXPECT_EQ(changed_box(got, VIEW_WIDTH, VIEW_HEIGHT), (DeviceRect{142, 28, 60, 50}));
    EXPECT_TRUE(got == expected_view(VIEW_WIDTH, VIEW_HEIGHT, p, WHOLE_VIEW));
}

// The host's own transform and clip hold for the drawing and are as they were
// afterwards; the call leaves no save behind nor takes one of the host's.
TEST_F(Presentation, HostTransformAndClipApplyAndSurviveTheCall)
{
    pf_context_save_gstate(context);
    // Clipped before translating, so the clip covers device pixels 0 to 200 by 0 to 150 and is not
    // itself moved by 7 and 9.
    pf_context_clip_to_rect(context, PfRect{0, 0, 200, 150});
    pf_context_translate_ctm(context, 7, 9);
    double ctm_before[6], clip_before[4];
    pf_context_get_ctm(context, ctm_before);
    pf_context_get_clip_extents(context, clip_before);

    // With the host's shift the region starts at 100 + 5 + 7 = 112 and 60 + 7 + 9 = 76. It would
    // reach 240 by 204, so the host's clip cuts it to 88 by 74 pixels.
    Placement p = {100, 60, {5, 7, 320, 256}, 0, 0, 0, 0, 128, 128};
    draw(p);

    double ctm_after[6], clip_after[4];
    pf_context_get_ctm(context, ctm_after);
    pf_context_get_clip_extents(context, clip_after);
    // Had the call restored the host's save, the shift of 7 and 9 would already be missing here.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(ctm_after[i], ctm_before[i]) << i;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(clip_after[i], clip_before[i]) << i;
    std::vector<uint8_t> got = context_pixels(context);
    EXPECT_TRUE(got == expected_view(VIEW_WIDTH, VIEW_HEIGHT, p, DeviceRect{0, 0, 200, 150},
                                     7, 9));

    // Pairs with the save at the top. A save left over from the call would be popped instead,
    // giving back the shifted, clipped state rather than the identity and the whole bitmap.
    pf_context_restore_gstate(context);
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    const double whole[4] = {0, 0, VIEW_WIDTH, VIEW_HEIGHT};
    pf_context_get_ctm(context, ctm_after);
    pf_context_get_clip_extents(context, clip_after);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(ctm_after[i], identity[i]) << i;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(clip_after[i], whole[i]) << i;
}

TEST_F(Presentation, WithoutCurrentContextNothingIsDrawn)
{
    Placement p = {0, 0, {0, 0, 320, 256}, 0, 0, 0, 0, 128, 128};
    // Two ways to have no current context: it is unset here, and below the current one is
    // destroyed, which must clear the current pointer rather than leave it dangling.
    pf_context_make_current(nullptr);
    draw(p);
    PfContext *gone = pf_bitmap_context_create(8, 8);
    pf_context_make_current(gone);
    pf_context_destroy(gone);
    EXPECT_EQ(pf_current_context(), nullptr);
    draw(p);
    // The fixture's context is still alive but not current, so it must hold the background from
    // SetUp after both draws.
    EXPECT_EQ(changed_box(context_pixels(context), VIEW_WIDTH, VIEW_HEIGHT),
              (DeviceRect{0, 0, 0, 0}));
}

// A bound that is not a number, or beyond what the platform's coordinates
// hold, gives the region no place: nothing is drawn, and the context is left
// as it was. A width that is not a number leaves the view no extent to draw in.
TEST_F(Presentation, BoundsThatPlaceNothingDrawNothing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Single precision ends near 3.4e38, so -1e39 does not fit while 1e30 does. The wide view is
    // therefore drawn, although its right edge is far beyond any 32-bit pixel coordinate.
    struct Case {
        const char *name;
        PfRect bounds;
        bool drawn;
    } cases[] = {
        {"x not a number", {nan, 0, 320, 256}, false},
        {"y not a number", {0, nan, 320, 256}, false},
        {"height not a number", {0, 0, 320, nan}, false},
        {"infinite height", {0, 0, 320, inf}, false},
        {"negative infinite x", {-inf, 0, 320, 256}, false},
        {"y beyond single precision", {0, -1e39, 320, 256}, false},
        {"width not a number", {0, 0, nan, 256}, false},
        {"infinite width", {0, 0, inf, 256}, false},
        {"wide view", {0, 0, 1e30, 256}, true},
    };
    // Read once before the loop: each case must leave this same state, so a change left by one
    // case also shows in those after it.
    double ctm_before[6], clip_before[4];
    pf_context_get_ctm(context, ctm_before);
    pf_context_get_clip_extents(context, clip_before);
    for (const Case &c : cases) {
        pf_context_clear(context, PLACEMENT_BACKGROUND);
        // The region lies well inside the bitmap for ordinary bounds, so an empty result comes
        // from the bounds under test.
        Placement p = {40, 40, c.bounds, 0, 0, 0, 0, 64, 64};
        draw(p);
        DeviceRect changed = changed_box(context_pixels(context), VIEW_WIDTH, VIEW_HEIGHT);
        DeviceRect expected = c.drawn ? DeviceRect{40, 40, 64, 64} : DeviceRect{0, 0, 0, 0};
        EXPECT_EQ(changed, expected) << c.name;
        double ctm_after[6], clip_after[4];
        pf_context_get_ctm(context, ctm_after);
        pf_context_get_clip_extents(context, clip_after);
        // A NaN that got into the matrix fails this too, as NaN compares unequal to everything.
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(ctm_after[i], ctm_before[i]) << c.name << " " << i;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(clip_after[i], clip_before[i]) << c.name << " " << i;
    }
}

TEST_F(Presentation, TileWithoutBufferDrawsNothing)
{
    ImageTile unrendered = {nullptr, nullptr, 0, 0, TILE_SIZE, TILE_SIZE, {}};
    // An offset added to a null buffer gives an address that is no longer null, so the buffer
    // itself has to be tested, whichever row the region starts at.
    for (int32_t y : {0, 5})
        renderer_tile_to_window(renderer, &unrendered, 3, y, 10, 10);
    EXPECT_EQ(changed_box(context_pixels(context), VIEW_WIDTH, VIEW_HEIGHT),
              (DeviceRect{0, 0, 0, 0}));
}

}  // namespace
