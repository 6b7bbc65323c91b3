// The graphics layer's backend face on bitmap contexts: the image drawing
// convention, what images accept, object lifetimes, and state that stays sound.
#include "platform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tile_placement.h"

namespace {

uint32_t pixel_at(const std::vector<uint8_t> &rgb, int width, int x, int y)
{
    const uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Draws a 2 x 3 image, each pixel its own colour 0x10RRCC (row, column), over
// the rectangle (1, 0, 2, 3) of a 4 x 3 context.
std::vector<uint8_t> draw_small_image(PfContext *context)
{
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
    pf_context_draw_image(context, PfRect{1, 0, 2, 3}, image);
    pf_image_release(image);
    pf_color_space_release(space);
    pf_data_provider_release(provider);
    return context_pixels(context);
}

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
            pf_context_translate_ctm(context, 0, 3);
            pf_context_scale_ctm(context, 1, -1);
        }
        std::vector<uint8_t> rgb = draw_small_image(context);
        for (int r = 0; r < 3; r++) {
            int y = c.device_row_of_row[r];
            EXPECT_EQ(pixel_at(rgb, 4, 0, y), 0xffffffu) << c.name;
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
        EXPECT_EQ(context_pixels(context), data) << "width " << width;
        pf_image_release(image);
        pf_color_space_release(space);
        pf_data_provider_release(provider);
        pf_context_destroy(context);
    }
}

TEST(PlatformImage, RefusesWhatItCannotReadSafely)
{
    static uint8_t memory[64];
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
        pf_image_release(image);
        pf_data_provider_release(provider);
    }
    PfDataProvider *provider = pf_data_provider_create_with_data(nullptr, memory, 64, nullptr);
    EXPECT_EQ(pf_image_create(2, 2, 8, 24, 6, nullptr, 0, provider, nullptr, 0, 0), nullptr);
    EXPECT_EQ(pf_image_create(2, 2, 8, 24, 6, space, 0, nullptr, nullptr, 0, 0), nullptr);
    pf_data_provider_release(provider);
    pf_color_space_release(space);
}

struct ReleaseLog {
    int calls = 0;
    const void *data = nullptr;
    size_t size = 0;
};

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
    pf_data_provider_release(provider);
    pf_color_space_release(space);
    EXPECT_EQ(log.calls, 0);
    pf_image_release(image);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.data, memory);
    EXPECT_EQ(log.size, sizeof memory);
}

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
        EXPECT_EQ(ctm[0] * ctm[3], 1.0) << c.name;
        EXPECT_EQ(ctm[4] + ctm[5], 0.0) << c.name;
        EXPECT_EQ(clip[2] * clip[3], 12.0) << c.name;
        std::vector<uint8_t> rgb = draw_small_image(context);
        EXPECT_EQ(pixel_at(rgb, 4, 1, 2), 0x100000u) << c.name;
        pf_context_destroy(context);
    }
}

TEST(PlatformContext, DestroyedOrMissingContextsAreLeftAlone)
{
    PfContext *context = pf_bitmap_context_create(4, 3);
    pf_context_make_current(context);
    pf_context_destroy(context);
    EXPECT_EQ(pf_current_context(), nullptr);
    uint8_t out[36];
    double matrix[6] = {9, 9, 9, 9, 9, 9};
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
        pf_context_get_ctm(gone, matrix);
        EXPECT_EQ(matrix[0], 0.0);
    }
}

TEST(PlatformContext, BitmapSizesAndReadBackBuffer)
{
    for (int side : {0, -1, 32768})
        EXPECT_EQ(pf_bitmap_context_create(side, 4), nullptr) << side;
    PfContext *context = pf_bitmap_context_create(4, 3);
    std::vector<uint8_t> out(36, 0xee);
    EXPECT_EQ(pf_context_read_pixels(context, out.data(), 35), -1);
    EXPECT_EQ(pf_context_read_pixels(context, out.data(), out.size()), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(36, 0));  // made black
    EXPECT_EQ(pf_window_context_set_size(context, 8, 8), -1);
    pf_context_destroy(context);
}

}  // namespace
