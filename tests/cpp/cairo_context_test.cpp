// Contexts over a cairo context the host hands over: the renderer paints
// through one into the host's image surface exactly what it paints into a
// bitmap context at the same device scale, inside the host's transform and
// clip, and the host's context comes back as it was handed over.
#include <cairo.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform.h"
#include "renderer.h"
#include "tile_placement.h"

namespace {

constexpr int WIDTH = 150;
constexpr int HEIGHT = 110;
constexpr uint32_t MARK = 0x5a2d81;

// Paints a patterned image through the renderer, both passes, into the
// current context over a window of width x height user units.
void paint(int width, int height)
{
    std::vector<uint8_t> source(size_t(120) * 90 * 3);
    for (size_t i = 0; i < source.size(); i++)
        source[i] = static_cast<uint8_t>(i * 13 + i / 500);
    ViewRenderer *r = quiet_renderer_new();
    captured_stdout([&] {
        renderer_set_image(r, source.data(), IMAGE_FORMAT_RGB8, 120, 90, nullptr, nullptr);
        renderer_set_scale(r, 1.5, 1.3);
    });
    r->offset_x = 3;
    r->offset_y = -4;
    renderer_refresh_rect(r, 0, 0, width, height);
    while (renderer_on_idle(r))
        ;
    quiet_renderer_free(r);
}

std::vector<uint8_t> bitmap_picture(int scale)
{
    PfContext *context = pf_bitmap_context_create(WIDTH * scale, HEIGHT * scale);
    pf_context_set_device_scale(context, scale);
    pf_context_clear(context, MARK);
    pf_context_make_current(context);
    paint(WIDTH, HEIGHT);
    pf_context_make_current(nullptr);
    std::vector<uint8_t> rgb = context_pixels(context);
    pf_context_destroy(context);
    return rgb;
}

uint32_t surface_pixel(cairo_surface_t *surface, int x, int y)
{
    const uint8_t *row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const uint32_t *>(row)[x] & 0xffffff;
}

TEST(PlatformCairo, PaintsWhatABitmapPaintsInsideTheHostsTransformAndClip)
{
    struct Case {
        const char *name;
        int scale;       // the host surface's device scale
        int left, top;   // where the widget lies in the host's surface, in its units
    } cases[] = {
        {"plain", 1, 0, 0},
        {"a widget inside a window", 1, 31, 17},
        {"HiDPI", 2, 0, 0},
        {"a HiDPI widget inside a window", 2, 9, 5},
    };
    for (const Case &c : cases) {
        const int full_w = WIDTH + 2 * c.left, full_h = HEIGHT + 2 * c.top;
        cairo_surface_t *surface =
            cairo_image_surface_create(CAIRO_FORMAT_RGB24, full_w * c.scale, full_h * c.scale);
        cairo_surface_set_device_scale(surface, c.scale, c.scale);
        cairo_t *cr = cairo_create(surface);
        cairo_set_source_rgb(cr, (MARK >> 16) / 255.0, ((MARK >> 8) & 0xff) / 255.0,
                             (MARK & 0xff) / 255.0);
        cairo_paint(cr);
        cairo_translate(cr, c.left, c.top);
        cairo_rectangle(cr, 0, 0, WIDTH, HEIGHT);
        cairo_clip(cr);
        cairo_matrix_t handed;
        cairo_get_matrix(cr, &handed);

        PfContext *context = pf_cairo_context_create(cr, WIDTH, HEIGHT);
        ASSERT_NE(context, nullptr) << c.name;
        EXPECT_EQ(pf_context_device_scale(context), c.scale) << c.name;
        EXPECT_EQ(pf_context_width(context), WIDTH * c.scale) << c.name;
        pf_context_make_current(context);
        paint(WIDTH, HEIGHT);
        pf_context_make_current(nullptr);
        pf_context_destroy(context);
        cairo_matrix_t back;
        cairo_get_matrix(cr, &back);
        EXPECT_TRUE(back.x0 == handed.x0 && back.y0 == handed.y0 && back.xx == handed.xx)
            << c.name;

        cairo_surface_flush(surface);
        const std::vector<uint8_t> expected = bitmap_picture(c.scale);
        const int side = WIDTH * c.scale;
        int wrong = 0, painted = 0;
        for (int y = 0; y < full_h * c.scale; y++)
            for (int x = 0; x < full_w * c.scale; x++) {
                int wx = x - c.left * c.scale, wy = y - c.top * c.scale;
                uint32_t want = MARK;
                if (wx >= 0 && wy >= 0 && wx < side && wy < HEIGHT * c.scale) {
                    const uint8_t *p = &expected[(size_t(wy) * side + wx) * 3];
                    want = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
                }
                wrong += surface_pixel(surface, x, y) != want;
                painted += want != MARK;
            }
        EXPECT_EQ(wrong, 0) << c.name;
        // All but the columns the offset leaves uncovered.
        EXPECT_EQ(painted, (WIDTH - 3) * HEIGHT * c.scale * c.scale) << c.name;
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
}

// The layer holds its own reference: the host may drop its own first.
TEST(PlatformCairo, HoldsTheHostsContextUntilDestroyed)
{
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
    cairo_t *cr = cairo_create(surface);
    PfContext *context = pf_cairo_context_create(cr, 8, 8);
    cairo_destroy(cr);
    pf_context_fill_device_rect(context, 2, 2, 4, 4, 0x00ff00);
    pf_context_destroy(context);
    cairo_surface_flush(surface);
    EXPECT_EQ(surface_pixel(surface, 3, 3), 0x00ff00u);
    EXPECT_EQ(surface_pixel(surface, 1, 1), 0u);
    EXPECT_EQ(pf_cairo_context_create(nullptr, 8, 8), nullptr);
    cairo_surface_destroy(surface);
}

}  // namespace
