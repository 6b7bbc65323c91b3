// The graphics layer's backend face on bitmap contexts: the image drawing
// convention, what images accept, object lifetimes, and state that stays sound.
#include "platform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "rgb_rows.h"
#include "tile_placement.h"

namespace {

// Packs one pixel of tightly packed RGB bytes into 0xRRGGBB, the form of the colours given to the
// clear and fill calls, so tests can compare the two directly. `width` must be the width of the
// context the bytes were read from. Nothing checks x or y against the picture.
uint32_t pixel_at(const std::vector<uint8_t> &rgb, int width, int x, int y)
{
    // Rows carry no padding: in a picture 4 wide, pixel (1, 2) starts at byte (2 * 4 + 1) * 3 =
    // 27.
    const uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Draws a 2 x 3 image, each pixel its own colour 0x10RRCC (row, column), over
// the rectangle (1, 0, 2, 3) of a 4 x 3 context.
std::vector<uint8_t> draw_small_image(PfContext *context)
{
    // The nested array is one run of 18 bytes, three rows of 6, which matches the stride of 6
    // given to the image. The provider gets no release callback, so this stack memory has to
    // outlive the image; the image is released before the function returns.
    uint8_t data[3][2][3];
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 2; c++) {
            data[r][c][0] = 0x10;
            data[r][c][1] = static_cast<uint8_t>(r);
            data[r][c][2] = static_cast<uint8_t>(c);
        }
    PfDataProvider *provider = pf_data_provider_create_with_data(nullptr, data, sizeof data,
                                                                 nullptr);
    PfColorSpace *space = pf_color_space_create_generic_rgb();
    PfImage *image = pf_image_create(2, 3, 8, 24, 6, space, 0, provider, nullptr, 0, 0);
    EXPECT_NE(image, nullptr);
    // The rectangle has the image's own size, so under a scale of 1 or -1 pixels go one to one
    // into context columns 1 and 2. Columns 0 and 3 keep the background, and callers can check
    // that nothing spilled sideways.
    pf_context_draw_image(context, PfRect{1, 0, 2, 3}, image);
    pf_image_release(image);
    pf_color_space_release(space);
    pf_data_provider_release(provider);
    return context_pixels(context);
}

// Pins down the drawing convention: image row 0 goes to the side of the rectangle where user y is
// greatest. With y pointing down, that is device row 2 of 3, so the picture stands on its head;
// with y flipped, it is device row 0.
TEST(PlatformImage, FirstRowLiesAlongTheEdgeOfGreatestY)
{
    struct Case {
        const char *name;
        bool flipped;              // user y pointing up, as a view's drawing code sets it
        int device_row_of_row[3];  // device y of image rows 0, 1, 2
    } cases[] = {
        {"device space", false, {2, 1, 0}},
        {"flipped user space", true, {0, 1, 2}},
    };
    for (const Case &c : cases) {
        PfContext *context = pf_bitmap_context_create(4, 3);
        pf_context_clear(context, 0xffffff);
        if (c.flipped) {
            // The translation must come before the flip. In this order user y lands on device 3 -
            // y, so 0..3 stays inside the context; flipping first would give -3 - y, above the top
            // edge.
            pf_context_translate_ctm(context, 0, 3);
            pf_context_scale_ctm(context, 1, -1);
        }
        std::vector<uint8_t> rgb = draw_small_image(context);
        for (int r = 0; r < 3; r++) {
            int y = c.device_row_of_row[r];
            EXPECT_EQ(pixel_at(rgb, 4, 0, y), 0xffffffu) << c.name;
            // The shift binds tighter than the bitwise or, so row 2 gives 0x100200 here and
            // 0x100201 in the next column.
            EXPECT_EQ(pixel_at(rgb, 4, 1, y), 0x100000u | r << 8) << c.name << " row " << r;
            EXPECT_EQ(pixel_at(rgb, 4, 2, y), 0x100001u | r << 8) << c.name << " row " << r;
            EXPECT_EQ(pixel_at(rgb, 4, 3, y), 0xffffffu) << c.name;
        }
        pf_context_destroy(context);
    }
}

// Pixels are copied exactly at every width, where rows are converted in
// groups of pixels and a remainder, and from memory that ends with the image.
TEST(PlatformImage, EveryWidthCopiesExactly)
{
    for (int width = 1; width <= 19; width++) {
        const int height = 2;
        std::vector<uint8_t> data(static_cast<size_t>(width) * height * 3);
        // The step of 37 between bytes makes a picture shifted by a byte or by a whole pixel (111)
        // differ from the original, and adding the width changes the pattern from one width to the
        // next.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<uint8_t>(i * 37 + width);
        PfContext *context = pf_bitmap_context_create(width, height);
        pf_context_translate_ctm(context, 0, height);  // upright, as presentation draws
        pf_context_scale_ctm(context, 1, -1);
        PfDataProvider *provider =
            pf_data_provider_create_with_data(nullptr, data.data(), data.size(), nullptr);
        PfColorSpace *space = pf_color_space_create_generic_rgb();
        PfImage *image =
            pf_image_create(width, height, 8, 24, width * 3, space, 0, provider, nullptr, 0, 0);
        pf_context_draw_image(context, PfRect{0, 0, double(width), double(height)}, image);
        // The upright transform puts image row 0 on device row 0, so the bytes read back have the
        // same order as the source and the vectors can be compared whole.
        EXPECT_EQ(context_pixels(context), data) << "width " << width;
        pf_image_release(image);
        pf_color_space_release(space);
        pf_data_provider_release(provider);
        pf_context_destroy(context);
    }
}

// The portable conversion and the byte shuffle give the same words for rows
// of every width around the shuffle's groups, read from memory that ends with
// the row and written without touching a word past it.
TEST(PlatformRows, PortableAndShuffledConversionsAgree)
{
    // Support is asked for at run time, since a build that contains the shuffle may run on a
    // processor without it. The preprocessor condition below separately keeps the call out of
    // builds that lack the function.
    if (!pf_rows::rgb_rows_simd())
        GTEST_SKIP() << "this processor has no byte shuffle: only the portable form runs";
#ifdef PF_RGB_ROWS_SSSE3
    // The fixed seed gives the same rows in each run, so a failing width can be reproduced.
    std::mt19937 random(7);
    for (int width = 1; width <= 70; width++) {
        for (int round = 0; round < 8; round++) {
            std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
            for (uint8_t &byte : row)
                byte = static_cast<uint8_t>(random());
            // Each output has one word more than the row needs, holding a marker. A conversion
            // that writes a whole group at the end of the row would overwrite it.
            std::vector<uint32_t> portable(width + 1, 0x5a5a5a5au);
            std::vector<uint32_t> shuffled(width + 1, 0x5a5a5a5au);
            pf_rows::rgb_row_to_words_portable(row.data(), width, portable.data());
            pf_rows::rgb_row_to_words_ssse3(row.data(), width, shuffled.data());
            // This comparison takes in the marker word too. With the next check on the shuffled
            // marker, it shows that both outputs ended at `width`.
            ASSERT_EQ(portable, shuffled) << "width " << width;
            EXPECT_EQ(shuffled[width], 0x5a5a5a5au) << "width " << width;
            // Agreement alone would also hold if both forms were wrong in the same way, so the
            // first word is checked against the source bytes: 12 34 56 in hex must become
            // 0xff123456, with the top byte full.
            EXPECT_EQ(portable[0],
                      0xff000000u | uint32_t(row[0]) << 16 | uint32_t(row[1]) << 8 | row[2]);
        }
    }
#endif
}

// The same image drawn one to one by the direct way and, under a transform
// that scales, by cairo's: every image pixel fills its device square.
TEST(PlatformImage, ScaledDrawsPaintEachPixelsSquare)
{
    const int width = 5, height = 3;
    std::vector<uint8_t> data(width * height * 3);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 29 + 3);
    PfDataProvider *provider =
        pf_data_provider_create_with_data(nullptr, data.data(), data.size(), nullptr);
    PfColorSpace *space = pf_color_space_create_generic_rgb();
    PfImage *image = pf_image_create(width, height, 8, 24, width * 3, space, 0, provider, nullptr,
                                     0, 0);
    for (int scale : {1, 2, 3}) {
        PfContext *context = pf_bitmap_context_create(width * scale, height * scale);
        // The offset is in device pixels because it is applied before the scale. At scale 2 user y
        // lands on 6 - 2y, so the image's 0..3 covers device rows 6..0.
        pf_context_translate_ctm(context, 0, height * scale);
        pf_context_scale_ctm(context, scale, -scale);
        pf_context_draw_image(context, PfRect{0, 0, double(width), double(height)}, image);
        std::vector<uint8_t> rgb = context_pixels(context);
        for (int y = 0; y < height * scale; y++)
            for (int x = 0; x < width * scale; x++) {
                // Integer division finds the image pixel that owns a device pixel. At scale 3,
                // device (7, 4) belongs to column 2, row 1, which starts at byte (1 * 5 + 2) * 3 =
                // 21. Blending between neighbouring pixels would fail this exact comparison.
                const uint8_t *want = &data[((y / scale) * width + x / scale) * 3];
                ASSERT_EQ(pixel_at(rgb, width * scale, x, y),
                          uint32_t(want[0]) << 16 | uint32_t(want[1]) << 8 | want[2])
                    << "scale " << scale << " at " << x << "," << y;
            }
        pf_context_destroy(context);
    }
    pf_image_release(image);
    pf_color_space_release(space);
    pf_data_provider_release(provider);
}

// Draws a black 2 x 3 image at `rect`, and once more at (0, 0) after a
// translation to rect's corner when that is finite (the layer drops other
// translations).
void draw_black_image(PfContext *context, PfRect rect)
{
    // All zero bytes make a black image, so even one stray pixel shows on the white background of
    // the caller.
    uint8_t data[3][2][3] = {};
    PfDataProvider *provider = pf_data_provider_create_with_data(nullptr, data, sizeof data,
                                                                 nullptr);
    PfColorSpace *space = pf_color_space_create_generic_rgb();
    PfImage *image = pf_image_create(2, 3, 8, 24, 6, space, 0, provider, nullptr, 0, 0);
    pf_context_draw_image(context, rect, image);
    // The second draw reaches the same place through the matrix instead of the rectangle, so both
    // routes for large coordinates are tried. Saving and restoring the state keeps the translation
    // from leaking to the caller.
    if (std::isfinite(rect.x) && std::isfinite(rect.y)) {
        pf_context_save_gstate(context);
        pf_context_translate_ctm(context, rect.x, rect.y);
        pf_context_draw_image(context, PfRect{0, 0, 2, 3}, image);
        pf_context_restore_gstate(context);
    }
    pf_image_release(image);
    pf_color_space_release(space);
    pf_data_provider_release(provider);
}

// Far-off or non-finite places draw nothing, whichever way the image goes,
// clipped there or not: cairo's own 24.8 fixed-point coordinates would wrap
// them into the surface (2^24 + 50 to 50, 2^30 and -2^31 to 0).
TEST(PlatformImage, FarOffAndNonFinitePlacesDrawNothing)
{
    // The first value, 2^23, is just past the largest whole number that signed 24.8 fixed point
    // can hold. 4294967346 is 2^32 + 50, which would become 50 if cut to 32 bits, and 1e300 is
    // finite yet beyond the integer types.
    const double far[] = {8388608.0,      16777266.0, 1073741824.0, -2147483648.0,
                          4294967346.0,   1e300,      NAN,          INFINITY};
    // Scale 1 leaves the draw one to one, while scale 2 sends it through cairo's scaling path and
    // also doubles the device distance.
    for (double scale : {1.0, 2.0}) {
        for (double place : far) {
            for (int axis = 0; axis < 2; axis++) {
                for (bool clipped : {false, true}) {
                    PfContext *context = pf_bitmap_context_create(128, 64);
                    pf_context_clear(context, 0xffffff);
                    pf_context_scale_ctm(context, scale, scale);
                    PfRect rect = {axis ? 0 : place, axis ? place : 0, 2, 3};
                    // The clip uses the same far place as the image, so a clip that wrapped into
                    // the surface together with its image would let the black pixels through.
                    if (clipped)
                        pf_context_clip_to_rect(context, rect);
                    draw_black_image(context, rect);
                    EXPECT_EQ(context_pixels(context), std::vector<uint8_t>(128 * 64 * 3, 0xff))
                        << "at " << place << " on axis " << axis << ", scale " << scale
                        << (clipped ? ", clipped there" : "");
                    pf_context_destroy(context);
                }
            }
        }
    }
    PfContext *context = pf_bitmap_context_create(128, 64);
    pf_context_clear(context, 0xffffff);
    // Device fills take whole numbers, so only the far values apply. One context serves all of
    // them because each fill must leave it white.
    for (int place : {1 << 23, (1 << 24) + 50, 1 << 30, INT32_MIN}) {
        pf_context_fill_device_rect(context, place, 0, 2, 3, 0);
        pf_context_fill_device_rect(context, 0, place, 2, 3, 0);
    }
    EXPECT_EQ(context_pixels(context), std::vector<uint8_t>(128 * 64 * 3, 0xff));
    pf_context_destroy(context);
}

// The scroll against a model: every pixel of the rectangle (cut to the
// context) whose source lies in it too takes the source's old value; all
// other pixels keep theirs.
TEST(PlatformScroll, BitmapPixelsMoveInsideTheRectangle)
{
    const int width = 9, height = 7;
    struct Case {
        const char *name;
        int x, y, w, h, dx, dy;
    } cases[] = {
        {"right", 1, 1, 6, 5, 2, 0},          {"left", 1, 1, 6, 5, -2, 0},
        {"down", 1, 1, 6, 5, 0, 3},           {"up", 1, 1, 6, 5, 0, -3},
        {"down and left", 0, 0, 9, 7, -1, 2}, {"up and right", 0, 0, 9, 7, 4, -1},
        {"one pixel", 2, 2, 3, 3, 1, 1},      {"wider than the rectangle", 1, 1, 6, 5, 6, 0},
        {"taller than the rectangle", 1, 1, 6, 5, 0, -7},
        {"far beyond", 0, 0, 9, 7, 1 << 30, -(1 << 30)},
        {"at the left and top edges, past them", -3, -2, 7, 6, 1, 1},
        {"at the right and bottom edges, past them", 5, 4, 10, 10, -2, -1},
        {"all of a huge rectangle", -(1 << 30), -(1 << 30), INT32_MAX, INT32_MAX, -3, 2},
        {"outside the context", 9, 0, 4, 4, -2, 0},
        {"no move", 0, 0, 9, 7, 0, 0},        {"empty", 2, 2, 0, 3, 1, 0},
    };
    for (const Case &c : cases) {
        PfContext *context = pf_bitmap_context_create(width, height);
        std::vector<uint8_t> before(width * height * 3);
        // Each pixel gets its own colour from its position, for example 0x100203 at (3, 2), so a
        // pixel taken from the wrong source cannot pass for the right one.
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                pf_context_fill_device_rect(context, x, y, 1, 1, 0x100000u | y << 8 | x);
        before = context_pixels(context);
        // Transform and clip play no part.
        pf_context_translate_ctm(context, 3, 1);
        // Under the translation this clip leaves only device pixel (3, 1) open. A scroll that
        // obeyed it could change no more than that one pixel, and the model below would disagree.
        pf_context_clip_to_rect(context, PfRect{0, 0, 1, 1});
        // The result must be 0 for each case, including those that move nothing.
        PfDeviceRect exposed[4];
        EXPECT_EQ(pf_context_scroll(context, c.x, c.y, c.w, c.h, c.dx, c.dy, exposed, 4), 0)
            << c.name;
        // The model reads from `before` and writes to `want`, so overlapping source and target
        // areas cannot feed already moved pixels back in.
        std::vector<uint8_t> want = before;
        // The far edges are exclusive and the sums are made in 64 bits, so huge rectangles and
        // moves need no special case.
        auto inside = [&](int64_t x, int64_t y) {
            return x >= 0 && y >= 0 && x < width && y < height && x >= c.x && y >= c.y &&
                   x < int64_t(c.x) + c.w && y < int64_t(c.y) + c.h;
        };
        // In the case "right", x 1..6 moves by 2: columns 3 to 6 take the old columns 1 to 4.
        // Columns 1 and 2 would need sources -1 and 0, outside the rectangle, so they keep their
        // pixels.
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                if (inside(x, y) && inside(int64_t(x) - c.dx, int64_t(y) - c.dy))
                    for (int k = 0; k < 3; k++)
                        want[(y * width + x) * 3 + k] =
                            before[((y - c.dy) * width + (x - c.dx)) * 3 + k];
        EXPECT_EQ(context_pixels(context), want) << c.name;
        pf_context_destroy(context);
    }
    EXPECT_EQ(pf_context_scroll(nullptr, 0, 0, 1, 1, 1, 0, nullptr, 0), -1);
}

// An image is accepted only if its last byte lies within the provider: (height - 1) * stride +
// width * 3. For 4 x 5 that is 4 * 12 + 12 = 60 with stride 12, and 4 * 13 + 12 = 64 with stride
// 13, as the last row needs no padding.
TEST(PlatformImage, RefusesWhatItCannotReadSafely)
{
    // No case claims a provider larger than these 64 bytes, so the claimed sizes stay true even
    // where the image is refused.
    static uint8_t memory[64];
    // The overflow cases guard the size sum itself. With a stride of SIZE_MAX / 2 and three rows,
    // 2 * stride + 3 wraps round to 1, which would seem to fit in 64 bytes if the arithmetic were
    // not checked.
    struct Case {
        const char *name;
        size_t width, height, bpc, bpp, bytes_per_row;
        uint32_t bitmap_info;
        size_t provider_size;
        bool has_decode;
        bool made;
    } cases[] = {
        {"exactly fits", 4, 5, 8, 24, 12, 0, 60, false, true},
        {"last row needs no padding", 4, 5, 8, 24, 13, 0, 64, false, true},
        {"one byte short", 4, 5, 8, 24, 12, 0, 59, false, false},
        {"rows overlap", 4, 5, 8, 24, 11, 0, 64, false, false},
        {"16 bits per component", 2, 2, 16, 48, 12, 0, 64, false, false},
        {"32 bits per pixel", 2, 2, 8, 32, 8, 0, 64, false, false},
        {"alpha in bitmap info", 2, 2, 8, 24, 6, 1, 64, false, false},
        {"decode array", 2, 2, 8, 24, 6, 0, 64, true, false},
        {"no width", 0, 2, 8, 24, 6, 0, 64, false, false},
        {"no height", 2, 0, 8, 24, 6, 0, 64, false, false},
        {"row count overflows", 1, SIZE_MAX, 8, 24, 3, 0, 64, false, false},
        {"stride overflows", 1, 3, 8, 24, SIZE_MAX / 2, 0, 64, false, false},
    };
    const double decode[6] = {0, 1, 0, 1, 0, 1};
    PfColorSpace *space = pf_color_space_create_generic_rgb();
    for (const Case &c : cases) {
        PfDataProvider *provider =
            pf_data_provider_create_with_data(nullptr, memory, c.provider_size, nullptr);
        PfImage *image = pf_image_create(c.width, c.height, c.bpc, c.bpp, c.bytes_per_row,
                                         space, c.bitmap_info, provider,
                                         c.has_decode ? decode : nullptr, 0, 0);
        EXPECT_EQ(image != nullptr, c.made) << c.name;
        // Refused cases pass null here, so the release has to accept it. The provider is released
        // once in either case, because the caller's hold on it is separate from the image's.
        pf_image_release(image);
        pf_data_provider_release(provider);
    }
    PfDataProvider *provider = pf_data_provider_create_with_data(nullptr, memory, 64, nullptr);
    // The other arguments describe an image that needs only 12 of the 64 bytes, so a refusal can
    // come only from the missing colour space, or in the next call from the missing provider.
    EXPECT_EQ(pf_image_create(2, 2, 8, 24, 6, nullptr, 0, provider, nullptr, 0, 0), nullptr);
    EXPECT_EQ(pf_image_create(2, 2, 8, 24, 6, space, 0, nullptr, nullptr, 0, 0), nullptr);
    pf_data_provider_release(provider);
    pf_color_space_release(space);
}

// Records what a provider's release callback was told. The count tells a missing or repeated call
// from a single one; the pointer and size are those of the latest call.
struct ReleaseLog {
    int calls = 0;
    const void *data = nullptr;
    size_t size = 0;
};

// `info` is the pointer given when the provider was made, so it must point to a ReleaseLog that
// outlives the provider.
void log_release(void *info, const void *data, size_t size)
{
    ReleaseLog *log = static_cast<ReleaseLog *>(info);
    log->calls++;
    log->data = data;
    log->size = size;
}

// Presentation releases the provider before the image; the image must still
// hold the provider until it goes itself.
TEST(PlatformImage, ImageHoldsItsProviderUntilReleased)
{
    uint8_t memory[12] = {0};
    ReleaseLog log;
    PfDataProvider *provider =
        pf_data_provider_create_with_data(&log, memory, sizeof memory, log_release);
    PfColorSpace *space = pf_color_space_create_generic_rgb();
    PfImage *image = pf_image_create(2, 2, 8, 24, 6, space, 0, provider, nullptr, 0, 0);
    ASSERT_NE(image, nullptr);
    // Gives up only the test's own hold. The count must still be 0 after this, since freeing the
    // pixels now would leave the image reading dead memory.
    pf_data_provider_release(provider);
    pf_color_space_release(space);
    EXPECT_EQ(log.calls, 0);
    // With the image goes the last hold on the provider, so the callback runs during this call,
    // exactly once and with the original pointer and size.
    pf_image_release(image);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.data, memory);
    EXPECT_EQ(log.size, sizeof memory);
}

// The transform and clip together leave only the device square from (2, 1) to (5, 4) open. A clear
// that obeyed them would leave black around it, and a fill that obeyed the transform would start
// at x = 4 * 3 + 2 = 14, outside the 6 x 4 context.
TEST(PlatformContext, ClearAndFillIgnoreTransformAndClip)
{
    PfContext *context = pf_bitmap_context_create(6, 4);
    pf_context_translate_ctm(context, 2, 1);
    pf_context_scale_ctm(context, 3, 3);
    pf_context_clip_to_rect(context, PfRect{0, 0, 1, 1});
    pf_context_clear(context, 0x123456);
    pf_context_fill_device_rect(context, 4, 3, 2, 1, 0xabcdef);
    std::vector<uint8_t> rgb = context_pixels(context);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 6; x++)
            EXPECT_EQ(pixel_at(rgb, 6, x, y), (x >= 4 && y == 3) ? 0xabcdefu : 0x123456u)
                << x << "," << y;
    pf_context_destroy(context);
}

// cairo_t never recovers from an unbalanced restore or a singular or
// non-finite matrix; the layer drops such steps and the context keeps drawing.
TEST(PlatformContext, BadStateStepsAreDroppedAndDrawingGoesOn)
{
    // Lambdas that capture nothing convert to plain function pointers, so each bad step can sit in
    // the table beside its name.
    struct Case {
        const char *name;
        void (*step)(PfContext *);
    } cases[] = {
        {"restore without save", [](PfContext *c) { pf_context_restore_gstate(c); }},
        {"scale by zero", [](PfContext *c) { pf_context_scale_ctm(c, 0, 1); }},
        {"scale by NaN", [](PfContext *c) { pf_context_scale_ctm(c, 1, NAN); }},
        {"translate by infinity", [](PfContext *c) { pf_context_translate_ctm(c, INFINITY, 0); }},
        {"clip to NaN", [](PfContext *c) { pf_context_clip_to_rect(c, PfRect{NAN, 0, 1, 1}); }},
    };
    for (const Case &c : cases) {
        PfContext *context = pf_bitmap_context_create(4, 3);
        pf_context_clear(context, 0xffffff);
        c.step(context);
        double ctm[6], clip[4];
        pf_context_get_ctm(context, ctm);
        pf_context_get_clip_extents(context, clip);
        // These products and sums stand for an untouched state: scales of 1, no translation and a
        // clip of 4 x 3 = 12. A scale by zero would give 0, and a NaN that got through would
        // compare unequal to anything.
        EXPECT_EQ(ctm[0] * ctm[3], 1.0) << c.name;
        EXPECT_EQ(ctm[4] + ctm[5], 0.0) << c.name;
        EXPECT_EQ(clip[2] * clip[3], 12.0) << c.name;
        // Correct values alone do not show that the context still works, so the image is drawn as
        // well. With no flip its row 0 lies on device row 2, hence 0x100000 at (1, 2).
        std::vector<uint8_t> rgb = draw_small_image(context);
        EXPECT_EQ(pixel_at(rgb, 4, 1, 2), 0x100000u) << c.name;
        pf_context_destroy(context);
    }
}

// A destroyed context's pointer may be passed in again, so the calls have to recognise that it is
// no longer live instead of reading through it. Both it and null must give the same harmless
// results, a second destroy included.
TEST(PlatformContext, DestroyedOrMissingContextsAreLeftAlone)
{
    PfContext *context = pf_bitmap_context_create(4, 3);
    pf_context_make_current(context);
    // Destroying the current context must also clear the thread's current one, or the next lookup
    // would return a dangling pointer.
    pf_context_destroy(context);
    EXPECT_EQ(pf_current_context(), nullptr);
    // 36 bytes are enough for 4 x 3 pixels, so the -1 below comes from the context and not from a
    // short buffer.
    uint8_t out[36];
    double matrix[6] = {9, 9, 9, 9, 9, 9};
    // The cast gives both list items one type, which the braced list needs. Make no new context
    // before or inside this loop: it could get the freed address, and the old pointer would then
    // name a live context.
    for (PfContext *gone : {context, static_cast<PfContext *>(nullptr)}) {
        pf_context_make_current(gone);
        EXPECT_EQ(pf_current_context(), nullptr);
        pf_context_save_gstate(gone);
        pf_context_translate_ctm(gone, 1, 1);
        pf_context_clear(gone, 0);
        pf_context_destroy(gone);
        EXPECT_EQ(pf_context_read_pixels(gone, out, sizeof out), -1);
        EXPECT_EQ(pf_context_write_png(gone, "/dev/null"), -1);
        EXPECT_EQ(pf_context_width(gone), 0);
        // The matrix starts out as nines, so the zero shows that the call fills its output for a
        // missing context instead of leaving it as it was.
        pf_context_get_ctm(gone, matrix);
        EXPECT_EQ(matrix[0], 0.0);
    }
}

TEST(PlatformContext, BitmapSizesAndReadBackBuffer)
{
    // Zero and negative sides are refused, and so is 32768, one more than the 32767 that a cairo
    // image surface allows.
    for (int side : {0, -1, 32768})
        EXPECT_EQ(pf_bitmap_context_create(side, 4), nullptr) << side;
    PfContext *context = pf_bitmap_context_create(4, 3);
    // The filler differs from black, so the all-zero comparison below proves that the read wrote
    // each of the 36 bytes.
    std::vector<uint8_t> out(36, 0xee);
    // One byte less than 4 * 3 * 3 = 36 must be refused outright.
    EXPECT_EQ(pf_context_read_pixels(context, out.data(), 35), -1);
    EXPECT_EQ(pf_context_read_pixels(context, out.data(), out.size()), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(36, 0));  // made black
    // Resizing belongs to window contexts, so a bitmap context gets -1.
    EXPECT_EQ(pf_window_context_set_size(context, 8, 8), -1);
    pf_context_destroy(context);
}

}  // namespace
