// Patterned tile buffers and the expected view after one tile region is drawn,
// shared by the bitmap and the window presentation tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "capture.h"
#include "platform.h"
#include "renderer.h"
#include "tile.h"

// A colour the tile pattern below never takes where it is drawn in the tests.
constexpr uint32_t PLACEMENT_BACKGROUND = 0x204060;

struct DeviceRect {
    int x, y, width, height;
};

// Every tile-local pixel carries its own position, so a pixel in the wrong
// place or from the wrong row shows.
inline void tile_pixel(int px, int py, uint8_t out[3])
{
    out[0] = static_cast<uint8_t>(px);
    out[1] = static_cast<uint8_t>(py);
    out[2] = static_cast<uint8_t>(0x80 | ((px * 7 + py * 13) & 0x7f));
}

// Exactly the tile buffer's size, so that reading past its end is a fault.
inline std::vector<uint8_t> patterned_tile_buffer()
{
    std::vector<uint8_t> buffer(TILE_BUFFER_BYTES);
    for (int py = 0; py < TILE_SIZE; py++)
        for (int px = 0; px < TILE_SIZE; px++)
            tile_pixel(px, py, &buffer[py * TILE_ROWSTRIDE + px * 3]);
    return buffer;
}

// One call of renderer_tile_to_window: the renderer's pan offset, the view's
// bounds, the tile's place and the rectangle in tile-local pixels.
struct Placement {
    int32_t offset_x, offset_y;
    PfRect bounds;
    int32_t tile_x, tile_y;
    int32_t x, y, width, height;
};

// The device pixels of a width x height context cleared to the background
// after the call: region pixel (i, j) at view (X0 + i, Y0 + j), moved by the
// context's own translation `shift` and kept only inside `clip`.
inline std::vector<uint8_t> expected_view(int width, int height, const Placement &p,
                                          DeviceRect clip, int shift_x = 0, int shift_y = 0)
{
    std::vector<uint8_t> view(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < view.size(); i += 3) {
        view[i] = PLACEMENT_BACKGROUND >> 16;
        view[i + 1] = (PLACEMENT_BACKGROUND >> 8) & 0xff;
        view[i + 2] = PLACEMENT_BACKGROUND & 0xff;
    }
    int x0 = static_cast<int>(p.bounds.x) + p.offset_x + p.tile_x + p.x + shift_x;
    int y0 = static_cast<int>(p.bounds.y) + p.offset_y + p.tile_y + p.y + shift_y;
    for (int j = 0; j < p.height; j++) {
        for (int i = 0; i < p.width; i++) {
            int dx = x0 + i, dy = y0 + j;
            if (dx < 0 || dy < 0 || dx >= width || dy >= height)
                continue;
            if (dx < clip.x || dy < clip.y || dx >= clip.x + clip.width ||
                dy >= clip.y + clip.height)
                continue;
            tile_pixel(p.x + i, p.y + j, &view[(static_cast<size_t>(dy) * width + dx) * 3]);
        }
    }
    return view;
}

// The whole device pixels of the placement's view that `clip` keeps: the
// most a drawing through that view may change.
inline DeviceRect inside_view(const Placement &p, DeviceRect clip)
{
    double x0 = std::max(std::ceil(p.bounds.x), double(clip.x));
    double y0 = std::max(std::ceil(p.bounds.y), double(clip.y));
    double x1 = std::min(std::floor(p.bounds.x + p.bounds.width), double(clip.x + clip.width));
    double y1 = std::min(std::floor(p.bounds.y + p.bounds.height), double(clip.y + clip.height));
    if (!(x0 < x1 && y0 < y1))
        return DeviceRect{0, 0, 0, 0};
    return DeviceRect{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

// The smallest device rectangle holding every pixel that differs from the
// background; all zeros when none does.
inline DeviceRect changed_box(const std::vector<uint8_t> &rgb, int width, int height)
{
    int x1 = width, y1 = height, x2 = -1, y2 = -1;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            uint32_t value = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            if (value == PLACEMENT_BACKGROUND)
                continue;
            x1 = x < x1 ? x : x1;
            y1 = y < y1 ? y : y1;
            x2 = x > x2 ? x : x2;
            y2 = y > y2 ? y : y2;
        }
    }
    if (x2 < 0)
        return DeviceRect{0, 0, 0, 0};
    return DeviceRect{x1, y1, x2 - x1 + 1, y2 - y1 + 1};
}

inline std::vector<uint8_t> context_pixels(PfContext *context)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(pf_context_width(context)) *
                             pf_context_height(context) * 3);
    EXPECT_EQ(pf_context_read_pixels(context, rgb.data(), rgb.size()), 0);
    return rgb;
}

inline ViewRenderer *quiet_renderer_new()
{
    ViewRenderer *renderer = nullptr;
    captured_stdout([&] { renderer = renderer_new(); });
    return renderer;
}

inline void quiet_renderer_free(ViewRenderer *renderer)
{
    captured_stdout([&] { renderer_free(renderer); });
}

inline bool operator==(const DeviceRect &a, const DeviceRect &b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

inline std::ostream &operator<<(std::ostream &out, const DeviceRect &r)
{
    return out << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
}
