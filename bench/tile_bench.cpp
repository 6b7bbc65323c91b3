// Tile rendering speed: one tile's fast and quality render at a few zooms, and
// a 1920 x 1080 view's whole fast and quality pass against one gdk-pixbuf call
// over the same view (the "ratio" counter: tiled time over that call's time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "macrenderer.h"
#include "renderer.h"
#include "tile_oracle.h"

// Presentation stays out of the figures.
void renderer_tile_to_window(ViewRenderer *, ImageTile *, int32_t, int32_t, int32_t, int32_t)
{
}

namespace {

constexpr int32_t kSourceWidth = 2048;
constexpr int32_t kSourceHeight = 1536;
constexpr int32_t kViewWidth = 1920;
constexpr int32_t kViewHeight = 1080;

struct Zoom {
    double x, y;
};
// A reduction, the original size, unequal factors that enlarge one axis and reduce the other, and
// an enlargement. The benchmarks pick an entry by index.
const Zoom kZooms[] = {{0.27, 0.27}, {1.0, 1.0}, {1.7, 0.6}, {3.0, 3.0}};
const int32_t kFormats[] = {IMAGE_FORMAT_RGB8, IMAGE_FORMAT_RGBA8, IMAGE_FORMAT_L8};

// Smooth gradients with a little noise, closer to a photograph than noise.
const oracle::Image &source(int32_t format)
{
    // Built on first use and kept for the life of the process, so renderers can hold pointers into
    // the pixels. The format constant itself is the index and must stay below 4.
    static std::unique_ptr<oracle::Image> images[4];
    if (!images[format]) {
        oracle::Image noise = oracle::random_image(format, kSourceWidth, kSourceHeight, 1);
        int32_t channels = noise.channels();
        for (int32_t y = 0; y < kSourceHeight; y++)
            for (int32_t x = 0; x < kSourceWidth; x++)
                for (int32_t c = 0; c < channels; c++) {
                    uint8_t &v = noise.pixels[(size_t(y) * kSourceWidth + x) * channels + c];
                    // Alpha rises along the diagonal from 0 at the top left and reaches 255 where
                    // x + y = 2040, so compositing meets transparent, partial and opaque pixels.
                    if (c == 3)
                        v = static_cast<uint8_t>(std::min(255, (x + y) / 8));
                    else
                        v = static_cast<uint8_t>((x * (c + 1) / 9 + y / 7 + v % 16) & 0xff);
                }
        images[format] = std::make_unique<oracle::Image>(std::move(noise));
    }
    return *images[format];
}

struct RendererDeleter {
    void operator()(ViewRenderer *r) const { renderer_free(r); }
};

std::unique_ptr<ViewRenderer, RendererDeleter> renderer_at(int32_t format, const Zoom &zoom)
{
    const oracle::Image &image = source(format);
    ViewRenderer *r = renderer_new();
    renderer_set_scale(r, zoom.x, zoom.y);
    // The renderer is given a pointer into the cached image, not into a temporary, so the pixels
    // are still there for every later render.
    renderer_set_image(r, image.pixels.data(), format, image.width, image.height, nullptr,
                       nullptr);
    return std::unique_ptr<ViewRenderer, RendererDeleter>(r);
}

const char *format_name(int32_t format)
{
    return format == IMAGE_FORMAT_RGB8 ? "RGB8" : format == IMAGE_FORMAT_RGBA8 ? "RGBA8" : "L8";
}

void label(benchmark::State &state, int32_t format, const Zoom &zoom)
{
    char text[64];
    snprintf(text, sizeof text, "%s zoom %gx%g", format_name(format), zoom.x, zoom.y);
    state.SetLabel(text);
}

// One full interior tile, rendered again and again.
void BM_OneTile(benchmark::State &state)
{
    int32_t format = kFormats[state.range(0)];
    const Zoom &zoom = kZooms[state.range(1)];
    int32_t fast = static_cast<int32_t>(state.range(2));
    auto r = renderer_at(format, zoom);
    ImageTile *tile =
        renderer_tile(r.get(), (r->tiles_down / 2) * r->tiles_across + r->tiles_across / 2);
    for (auto _ : state)
        renderer_render_tile(r.get(), tile, 0, 0, tile->width, tile->height, fast);
    label(state, format, zoom);
    // Given the pixels of one iteration; the flag makes the library multiply by the iteration
    // count and divide by the elapsed time.
    state.counters["pixels/s"] = benchmark::Counter(double(tile->width) * tile->height,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

// The view's visible part of the scaled image, as one call of the scaler.
void reference_call(const oracle::Image &twin, const ViewRenderer *r, int32_t width,
                    int32_t height, GdkInterpType interp, GdkPixbuf *src, GdkPixbuf *dst)
{
    // The zero offsets match the view, which starts at the scaled image's top left corner. Only
    // the format with alpha needs the checkerboard behind it.
    if (twin.format == IMAGE_FORMAT_RGBA8)
        gdk_pixbuf_composite_color(src, dst, 0, 0, width, height, 0, 0, r->scale_x, r->scale_y,
                                   interp, 255, 0, 0, 16, 0x999999, 0x666666);
    else
        gdk_pixbuf_scale(src, dst, 0, 0, width, height, 0, 0, r->scale_x, r->scale_y, interp);
}

// Every tile of a 1920 x 1080 view in one pass, against one gdk-pixbuf call
// over the view with the pass's filter. L8 is measured against its twin.
void BM_View(benchmark::State &state)
{
    int32_t format = kFormats[state.range(0)];
    const Zoom &zoom = kZooms[state.range(1)];
    int32_t fast = static_cast<int32_t>(state.range(2));
    auto r = renderer_at(format, zoom);
    // A small zoom does not fill the view: 2048 * 0.27 is about 553 columns. Both sides of the
    // comparison use this reduced size, so they cover the same pixels.
    const int32_t width = std::min(kViewWidth, r->scaled_width);
    const int32_t height = std::min(kViewHeight, r->scaled_height);

    // gdk-pixbuf has no single-channel layout, hence the twin. It is made before the loop, which
    // keeps the conversion out of both times.
    oracle::Image twin = oracle::rgb_twin(source(format));
    bool alpha = twin.format == IMAGE_FORMAT_RGBA8;
    GdkPixbuf *src = oracle::wrap_pixbuf(twin.pixels.data(), alpha, twin.width, twin.height,
                                         twin.width * twin.channels());
    std::vector<uint8_t> view(size_t(width) * height * 3);
    GdkPixbuf *dst = oracle::wrap_pixbuf(view.data(), false, width, height, width * 3);
    // The quality pass's filter: HYPER unless the policy keeps nearest.
    GdkInterpType interp = fast || zoom.x > 4 ? GDK_INTERP_NEAREST : GDK_INTERP_HYPER;
    // At the original size there is nothing to interpolate, so the quality pass is compared with
    // nearest too. In the other quality cases the reference is the HYPER scaling alone, with no
    // sharpening pass added.
    if (zoom.x == 1.0 && zoom.y == 1.0)
        interp = GDK_INTERP_NEAREST;

    double tiled_seconds = 0, reference_seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int32_t i = 0; i < r->tile_count; i++) {
            ImageTile *t = renderer_tile(r.get(), i);
            // Tiles that start beyond the view are skipped, and those crossing its edge are cut to
            // the visible part: a 256-pixel tile at x = 1792 would render 128 columns of a 1920
            // view.
            if (t->x >= width || t->y >= height)
                continue;
            renderer_render_tile(r.get(), t, 0, 0, std::min(t->width, width - t->x),
                                 std::min(t->height, height - t->y), fast);
        }
        auto middle = std::chrono::steady_clock::now();
        // Runs right after the tiled pass in every iteration, so that changes in the machine's
        // speed affect both totals alike.
        reference_call(twin, r.get(), width, height, interp, src, dst);
        auto end = std::chrono::steady_clock::now();
        double tiled = std::chrono::duration<double>(middle - start).count();
        tiled_seconds += tiled;
        reference_seconds += std::chrono::duration<double>(end - middle).count();
        // Reports the tiled time alone; the gdk-pixbuf call shows up only in the counters. This
        // depends on UseManualTime in the registration.
        state.SetIterationTime(tiled);
    }
    g_object_unref(src);
    g_object_unref(dst);
    label(state, format, zoom);
    state.counters["gdk_ms"] = reference_seconds * 1e3 / double(state.iterations());
    // A quotient of the two totals, not a mean of per-iteration ratios. Below 1, the tiled pass is
    // the faster one.
    state.counters["ratio"] = tiled_seconds / reference_seconds;
}

void tile_args(benchmark::internal::Benchmark *b)
{
    // Registers 3 * 4 * 2 = 24 cases per benchmark. The first two values are indices into kFormats
    // and kZooms, so these limits must follow the lengths of those arrays.
    for (int64_t format = 0; format < 3; format++)
        for (int64_t zoom = 0; zoom < 4; zoom++)
            for (int64_t fast : {1, 0})
                b->Args({format, zoom, fast});
    b->ArgNames({"format", "zoom", "fast"});
}

BENCHMARK(BM_OneTile)->Apply(tile_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_View)->Apply(tile_args)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
