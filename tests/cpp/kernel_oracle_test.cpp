// The quality kernel against gdk-pixbuf, byte for byte, at every instruction
// set level the machine runs: a seeded table of random calls (sizes, zooms
// per axis from 1/128 to 512, offsets, destination regions, all three
// formats), and the cases where the arithmetic has corners of its own.
#include "hyper_kernel.h"
#include "scaler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tile_oracle.h"

namespace {

using oracle::Image;

struct KernelCase {
    int32_t format;
    int32_t source_width, source_height;
    double scale_x, scale_y;
    double offset_x, offset_y;
    int32_t dest_width, dest_height;  // the destination image
    int32_t x, y, width, height;      // the region
    int32_t check_x, check_y;
};

std::string describe(const KernelCase &c)
{
    const char *names[] = {"?", "RGB8", "RGBA8", "L8"};
    char text[256];
    snprintf(text, sizeof text,
             "%s %dx%d zoom %.6g x %.6g offset %.3f,%.3f region %d,%d %dx%d of %dx%d check %d,%d",
             names[c.format], c.source_width, c.source_height, c.scale_x, c.scale_y, c.offset_x,
             c.offset_y, c.x, c.y, c.width, c.height, c.dest_width, c.dest_height, c.check_x,
             c.check_y);
    return text;
}

constexpr uint8_t kUntouched = 0x5a;

// The whole destination image after gdk-pixbuf's own call (an L8 source as its
// RGB8 twin), over a prefilled image so that bytes outside the region count.
std::vector<uint8_t> gdk_bytes(const KernelCase &c, const Image &image)
{
    Image twin = oracle::rgb_twin(image);
    const bool alpha = twin.format == IMAGE_FORMAT_RGBA8;
    std::vector<uint8_t> out(size_t(c.dest_width) * c.dest_height * 3, kUntouched);
    GdkPixbuf *src = oracle::wrap_pixbuf(twin.pixels.data(), alpha, twin.width, twin.height,
                                         twin.width * twin.channels());
    GdkPixbuf *dst =
        oracle::wrap_pixbuf(out.data(), false, c.dest_width, c.dest_height, c.dest_width * 3);
    if (alpha)
        gdk_pixbuf_composite_color(src, dst, c.x, c.y, c.width, c.height, c.offset_x, c.offset_y,
                                   c.scale_x, c.scale_y, GDK_INTERP_HYPER, 255, c.check_x,
                                   c.check_y, SCALER_CHECK_SIZE, SCALER_CHECK_COLOR1,
                                   SCALER_CHECK_COLOR2);
    else
        gdk_pixbuf_scale(src, dst, c.x, c.y, c.width, c.height, c.offset_x, c.offset_y, c.scale_x,
                         c.scale_y, GDK_INTERP_HYPER);
    g_object_unref(src);
    g_object_unref(dst);
    return out;
}

std::vector<uint8_t> scaler_bytes(const KernelCase &c, const Image &image)
{
    std::vector<uint8_t> out(size_t(c.dest_width) * c.dest_height * 3, kUntouched);
    SourceImage source = {};
    source.pixels = image.pixels.data();
    source.width = image.width;
    source.height = image.height;
    source.format = image.format;
    source.channels = image.channels();
    source.rowstride = image.width * source.channels;
    source.has_alpha = image.format == IMAGE_FORMAT_RGBA8;
    ScalerTarget target = {out.data(), c.dest_width, c.dest_height, c.dest_width * 3};
    ScalerCall call = {c.x,       c.y,       c.width,          c.height,  c.offset_x, c.offset_y,
                       c.scale_x, c.scale_y, GDK_INTERP_HYPER, c.check_x, c.check_y};
    EXPECT_TRUE(scaler_render(&source, &target, &call));
    return out;
}

std::string first_difference(const KernelCase &c, const std::vector<uint8_t> &got,
                             const std::vector<uint8_t> &want)
{
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i]) {
            const size_t pixel = i / 3;
            return "pixel " + std::to_string(pixel % c.dest_width) + "," +
                   std::to_string(pixel / c.dest_width) + " channel " + std::to_string(i % 3) +
                   ": " + std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
        }
    return "";
}

// Zooms spread evenly in log scale, with the exact powers of two and the
// prescale's threshold met now and then.
double random_zoom(std::mt19937 &rng)
{
    std::uniform_real_distribution<double> log2_zoom(-7.0, 9.0);
    switch (rng() % 8) {
    case 0:
        return std::ldexp(1.0, static_cast<int>(rng() % 17) - 7);
    default:
        return std::exp2(log2_zoom(rng));
    }
}

std::vector<KernelCase> random_cases(int count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<KernelCase> cases;
    const int32_t formats[] = {IMAGE_FORMAT_RGB8, IMAGE_FORMAT_RGBA8, IMAGE_FORMAT_L8};
    for (int i = 0; i < count; i++) {
        KernelCase c = {};
        c.format = formats[i % 3];
        c.scale_x = random_zoom(rng);
        c.scale_y = random_zoom(rng);
        // Far zoom-outs need a source big enough to show more than a pixel.
        auto extent = [&](double scale) {
            const int32_t most = scale < 0.05 ? 1500 : scale < 0.5 ? 400 : 120;
            return 1 + static_cast<int32_t>(rng() % most);
        };
        c.source_width = extent(c.scale_x);
        c.source_height = extent(c.scale_y);
        c.dest_width = 1 + static_cast<int32_t>(rng() % 80);
        c.dest_height = 1 + static_cast<int32_t>(rng() % 60);
        c.x = static_cast<int32_t>(rng() % c.dest_width);
        c.y = static_cast<int32_t>(rng() % c.dest_height);
        c.width = 1 + static_cast<int32_t>(rng() % (c.dest_width - c.x));
        c.height = 1 + static_cast<int32_t>(rng() % (c.dest_height - c.y));
        // Offsets anywhere over the scaled image and a little past it, with
        // fractions that round both ways.
        auto offset = [&](int32_t source, double scale) {
            const double scaled = source * scale;
            std::uniform_real_distribution<double> at(-scaled - 20, 20);
            return at(rng);
        };
        c.offset_x = offset(c.source_width, c.scale_x);
        c.offset_y = offset(c.source_height, c.scale_y);
        c.check_x = static_cast<int32_t>(rng() % 64) - 32;
        c.check_y = static_cast<int32_t>(rng() % 64) - 32;
        cases.push_back(c);
    }
    return cases;
}

// Corners of the arithmetic: the edge runs' own rounding on tiny sources,
// sources wider than 32767 columns where the interior's 32-bit limit wraps,
// the prescale's threshold from both sides, and a zoom of exactly 1.
const KernelCase kCornerCases[] = {
    {IMAGE_FORMAT_RGB8, 1, 1, 37.0, 0.5, -3.2, 0.4, 40, 3, 0, 0, 40, 3, 0, 0},
    {IMAGE_FORMAT_RGB8, 3, 2, 1.0, 1.0, 0.0, 0.0, 8, 4, 0, 0, 8, 4, 0, 0},
    {IMAGE_FORMAT_L8, 40000, 3, 0.5, 2.0, -19950.0, 0.0, 64, 6, 0, 0, 64, 6, 0, 0},
    {IMAGE_FORMAT_RGB8, 40000, 2, 1.0, 1.0, -39970.0, 0.0, 40, 2, 0, 0, 40, 2, 0, 0},
    {IMAGE_FORMAT_L8, 70000, 2, 0.25, 1.0, -17480.0, 0.0, 40, 2, 0, 0, 40, 2, 0, 0},
    {IMAGE_FORMAT_RGBA8, 40000, 2, 1.0, 1.0, -32760.0, 0.0, 20, 2, 0, 0, 20, 2, 5, 9},
    {IMAGE_FORMAT_RGB8, 1000, 1000, 1 / 28.0, 1 / 28.0, -3.0, -2.0, 30, 30, 0, 0, 30, 30, 0, 0},
    {IMAGE_FORMAT_RGBA8, 1000, 1000, 1 / 29.0, 1 / 29.0, -3.0, -2.0, 30, 30, 0, 0, 30, 30, 0, 0},
    {IMAGE_FORMAT_L8, 2000, 300, 1 / 128.0, 0.3, 0.0, -10.0, 20, 40, 2, 3, 15, 30, 0, 0},
};

// Every level the machine has, the default one restored afterwards.
template <typename Body>
void at_every_level(const Body &body)
{
    const HyperLevel chosen = hyper_level();
    for (HyperLevel level : {HYPER_PORTABLE, HYPER_SSE2, HYPER_AVX2, HYPER_NEON}) {
        if (!hyper_set_level(level))
            continue;
        body(hyper_level_name(level));
    }
    hyper_set_level(chosen);
}

void expect_same_bytes(const std::vector<KernelCase> &cases, uint32_t seed)
{
    int compared = 0;
    for (const KernelCase &c : cases) {
        Image image = oracle::random_image(c.format, c.source_width, c.source_height,
                                           seed + static_cast<uint32_t>(compared));
        std::vector<uint8_t> want = gdk_bytes(c, image);
        at_every_level([&](const char *level) {
            EXPECT_EQ(first_difference(c, scaler_bytes(c, image), want), "")
                << describe(c) << " at " << level;
        });
        compared++;
    }
}

TEST(KernelOracle, RandomCallsGiveGdkPixbufsBytes)
{
    // 600 calls: 200 per format.
    expect_same_bytes(random_cases(600, 26), 100);
}

TEST(KernelOracle, CornersOfTheArithmeticGiveGdkPixbufsBytes)
{
    expect_same_bytes(std::vector<KernelCase>(std::begin(kCornerCases), std::end(kCornerCases)),
                      7);
}

// The switch back to gdk-pixbuf's own calls: the suite runs once more with it
// set (ctest's gdk_pixbuf_kernel.*), where every oracle above then holds
// gdk-pixbuf against itself through the scaler's other path.
TEST(KernelOracle, TheSwitchPicksWhoRenders)
{
    const char *kernel = getenv("IMAGERENDERER_KERNEL");
    const bool gdk = kernel && strcmp(kernel, "gdk-pixbuf") == 0;
    EXPECT_EQ(std::string(scaler_kernel_name()),
              gdk ? std::string("gdk-pixbuf")
                  : std::string("own, ") + hyper_level_name(hyper_level()));
}

// Every level the build has can be forced, and the portable one always.
TEST(KernelOracle, LevelsCanBeForced)
{
    const HyperLevel chosen = hyper_level();
    EXPECT_TRUE(hyper_set_level(HYPER_PORTABLE));
    EXPECT_EQ(hyper_level(), HYPER_PORTABLE);
#if defined(__x86_64__)
    EXPECT_TRUE(hyper_level_available(HYPER_SSE2));
    EXPECT_FALSE(hyper_level_available(HYPER_NEON));
#elif defined(__aarch64__)
    EXPECT_TRUE(hyper_level_available(HYPER_NEON));
    EXPECT_FALSE(hyper_level_available(HYPER_AVX2));
#endif
    EXPECT_TRUE(hyper_set_level(chosen));
}

}  // namespace
