// Whole-image pictures that tiled rendering must reproduce byte for byte: one
// gdk-pixbuf call over the whole scaled image, and the 3 x 3 sharpening of one
// such call that carries a one-pixel ring. Test images to feed both.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image.h"

namespace oracle {

constexpr int32_t kCheckSize = 16;
constexpr uint32_t kCheckColor1 = 0x999999;
constexpr uint32_t kCheckColor2 = 0x666666;

// Packed RGB, row stride width * 3.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;

    Picture() = default;
    Picture(int32_t w, int32_t h) : width(w), height(h), rgb(size_t(w) * h * 3) {}
    uint8_t *at(int32_t x, int32_t y) { return &rgb[(size_t(y) * width + x) * 3]; }
    const uint8_t *at(int32_t x, int32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

// A source image in one of the record's formats, rows packed.
struct Image {
    int32_t format = IMAGE_FORMAT_RGB8;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;

    int32_t channels() const { return image_format_channels(format); }
};

// Random content, alpha included: the strongest input for byte equality.
// Alpha takes 0 and 255 often, so the compositor's special cases are hit.
inline Image random_image(int32_t format, int32_t width, int32_t height, uint32_t seed)
{
    Image image;
    image.format = format;
    image.width = width;
    image.height = height;
    image.pixels.resize(size_t(width) * height * image.channels());
    std::mt19937 rng(seed);
    for (size_t i = 0; i < image.pixels.size(); i++) {
        uint8_t v = static_cast<uint8_t>(rng());
        if (format == IMAGE_FORMAT_RGBA8 && i % 4 == 3) {
            uint32_t pick = rng() % 4;
            v = pick == 0 ? 0 : pick == 1 ? 255 : v;
        }
        image.pixels[i] = v;
    }
    return image;
}

// The RGB8 image with R = G = B that an L8 image stands for.
inline Image rgb_twin(const Image &image)
{
    if (image.format != IMAGE_FORMAT_L8)
        return image;
    Image twin;
    twin.format = IMAGE_FORMAT_RGB8;
    twin.width = image.width;
    twin.height = image.height;
    twin.pixels.resize(image.pixels.size() * 3);
    for (size_t i = 0; i < image.pixels.size(); i++)
        twin.pixels[i * 3] = twin.pixels[i * 3 + 1] = twin.pixels[i * 3 + 2] = image.pixels[i];
    return twin;
}

inline GdkPixbuf *wrap_pixbuf(const uint8_t *pixels, bool alpha, int32_t width, int32_t height,
                              int32_t rowstride)
{
    return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, alpha, 8, width, height,
                                    rowstride, nullptr, nullptr);
}

// gdk-pixbuf's nearest path shifts the source width into 32 bits; past
// 32767 pixels it repeats each region row's first pixel, which it still gets
// right, so such sources are scaled one column at a time.
constexpr int32_t kNearestMaxWidth = 32767;

// One call over the whole scaled image of width x height pixels, placed with
// a `ring` of pixels on each side (offset ring, ring). The checkerboard is
// anchored at the scaled image's top-left corner. With an origin, the picture
// is the part of the scaled image from that point on: the scaler's crop,
// which equals the same part of the whole picture.
inline Picture scaled(const Image &source, double scale_x, double scale_y, int32_t width,
                      int32_t height, GdkInterpType interp, int32_t ring = 0, int32_t origin_x = 0,
                      int32_t origin_y = 0)
{
    Image twin = rgb_twin(source);
    bool alpha = twin.format == IMAGE_FORMAT_RGBA8;
    Picture out(width + 2 * ring, height + 2 * ring);
    GdkPixbuf *src = wrap_pixbuf(twin.pixels.data(), alpha, twin.width, twin.height,
                                 twin.width * twin.channels());
    GdkPixbuf *dst = wrap_pixbuf(out.rgb.data(), false, out.width, out.height, out.width * 3);
    bool by_column = interp == GDK_INTERP_NEAREST && twin.width > kNearestMaxWidth;
    int32_t step = by_column ? 1 : out.width;
    for (int32_t x = 0; x < out.width; x += step) {
        double offset_x = ring - double(origin_x), offset_y = ring - double(origin_y);
        if (alpha)
            gdk_pixbuf_composite_color(src, dst, x, 0, step, out.height, offset_x, offset_y,
                                       scale_x, scale_y, interp, 255, x - ring + origin_x,
                                       origin_y - ring, kCheckSize, kCheckColor1, kCheckColor2);
        else
            gdk_pixbuf_scale(src, dst, x, 0, step, out.height, offset_x, offset_y, scale_x,
                             scale_y, interp);
    }
    g_object_unref(src);
    g_object_unref(dst);
    return out;
}

// The 3 x 3 sharpening written out plainly: channel by channel, pixel by
// pixel, centre weight `strength`, neighbours -1, divided by the weights' sum.
inline Picture sharpen(const Picture &ringed, int32_t strength = 25)
{
    Picture out(ringed.width - 2, ringed.height - 2);
    for (int c = 0; c < 3; c++) {
        for (int32_t y = 0; y < out.height; y++) {
            for (int32_t x = 0; x < out.width; x++) {
                int32_t m = ringed.at(x + 1, y + 1)[c];
                int32_t n = 0;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++)
                        if (dx || dy)
                            n += ringed.at(x + 1 + dx, y + 1 + dy)[c];
                int32_t v = ((strength - 8) / 2 + strength * m - n) / (strength - 8);
                out.at(x, y)[c] = static_cast<uint8_t>(v < 0 ? 0 : v >= 255 ? 255 : v);
            }
        }
    }
    return out;
}

enum class Way { nearest, hyper, sharpened };

// The whole scaled image as the given way of rendering makes it.
inline Picture picture_for_way(const Image &source, double scale_x, double scale_y,
                               int32_t width, int32_t height, Way way)
{
    switch (way) {
    case Way::nearest:
        return scaled(source, scale_x, scale_y, width, height, GDK_INTERP_NEAREST);
    case Way::hyper:
        return scaled(source, scale_x, scale_y, width, height, GDK_INTERP_HYPER);
    case Way::sharpened:
        break;
    }
    return sharpen(scaled(source, scale_x, scale_y, width, height, GDK_INTERP_HYPER, 1));
}

// First differing pixel, for a readable failure.
inline std::string first_difference(const Picture &got, const Picture &want)
{
    if (got.width != want.width || got.height != want.height)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + " vs " +
               std::to_string(want.width) + "x" + std::to_string(want.height);
    for (int32_t y = 0; y < got.height; y++)
        for (int32_t x = 0; x < got.width; x++)
            if (memcmp(got.at(x, y), want.at(x, y), 3) != 0)
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
    return "";
}

}  // namespace oracle
