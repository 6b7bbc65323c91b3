// The reference measurements: one-shot gdk-pixbuf calls, libvips, memcpy.
#include "reference.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <vips/vips.h>

#include <thread>
#include <vector>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

// Weight of the centre pixel in the sharpening kernel. Its eight neighbours weigh -1 each, so the
// weights add up to 25 - 8 = 17, the divisor used in bench_sharpen_value.
constexpr int32_t SHARPEN_STRENGTH = 25;
constexpr int32_t CHECK_SIZE = 16;
constexpr guint32 CHECK_COLOR_FIRST = 0x999999;
constexpr guint32 CHECK_COLOR_SECOND = 0x666666;

// Drops the one reference its holder owns. The pixels themselves are not freed with it, because
// the wrappers below pass no destroy callback to gdk-pixbuf.
struct PixbufUnref {
    void operator()(GdkPixbuf *pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

struct ImageUnref {
    void operator()(VipsImage *image) const { g_object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, ImageUnref>;

PixbufPtr wrap_source(const BenchSource *source)
{
    // Nothing is copied: the pixbuf points at the caller's pixels, which must outlive it. Four
    // channels mean alpha, and the stride is exactly width times channels, so the rows must be
    // packed.
    return PixbufPtr(gdk_pixbuf_new_from_data(
        source->pixels, GDK_COLORSPACE_RGB, source->channels == 4, 8, source->width, source->height,
        source->width * source->channels, nullptr, nullptr));
}

PixbufPtr wrap_rgb(uint8_t *pixels, int32_t width, int32_t height)
{
    // Whatever the scaler writes to this pixbuf lands directly in the caller's buffer. The
    // explicit stride of width * 3 keeps the rows packed, which sharpen relies on when it steps
    // through the same memory.
    return PixbufPtr(gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                              width * 3, nullptr, nullptr));
}

// Scales (or composites) the scaled-image rectangle starting at (x, y) into
// the whole of `destination`.
void scale_into(GdkPixbuf *source, bool has_alpha, GdkPixbuf *destination, double scale_x,
                double scale_y, int32_t x, int32_t y, GdkInterpType interp)
{
    int width = gdk_pixbuf_get_width(destination);
    int height = gdk_pixbuf_get_height(destination);
    if (!has_alpha) {
        // The negative offsets shift the scaled image left and up, so that its pixel (x, y) lands
        // on destination pixel (0, 0). With x = 100, scaled column 100 becomes column 0.
        gdk_pixbuf_scale(source, destination, 0, 0, width, height, -x, -y, scale_x, scale_y,
                         interp);
        return;
    }
    // Passing x and y as the check offset ties the checkerboard to the scaled image, not to the
    // destination. A region starting at x = 8 begins halfway through a 16-pixel square, and the
    // ringed variant, starting one pixel earlier, still gets the same squares. The overall alpha
    // of 255 leaves the source's own alpha in charge.
    gdk_pixbuf_composite_color(source, destination, 0, 0, width, height, -x, -y, scale_x, scale_y,
                               interp, 255, x, y, CHECK_SIZE, CHECK_COLOR_FIRST,
                               CHECK_COLOR_SECOND);
}

// One pass of the 3 x 3 kernel from `ringed` (the region plus a one-pixel ring)
// into `out`.
void sharpen(const uint8_t *ringed, uint8_t *out, int32_t width, int32_t height)
{
    // The two buffers differ in stride because of the ring: for a width of 4, a ringed row takes
    // 18 bytes and an output row 12.
    const size_t ringed_stride = static_cast<size_t>(width + 2) * 3;
    const size_t out_stride = static_cast<size_t>(width) * 3;
    for (int32_t y = 0; y < height; y++) {
        // The ring adds one row on top, so ringed row y is the one above output row y, and ringed
        // row y + 1 holds the pixel being sharpened.
        const uint8_t *above = ringed + static_cast<size_t>(y) * ringed_stride;
        const uint8_t *middle = above + ringed_stride;
        const uint8_t *below = middle + ringed_stride;
        uint8_t *row = out + static_cast<size_t>(y) * out_stride;
        // Counts bytes, not pixels. At the same byte offset the ringed rows hold the left
        // neighbour's value for this channel, 3 bytes on is the centre and 6 bytes on the right
        // neighbour, so channels never mix and the border needs no special case.
        for (int32_t i = 0; i < width * 3; i++) {
            int32_t sum = above[i] + above[i + 3] + above[i + 6] + middle[i] + middle[i + 6] +
                          below[i] + below[i + 3] + below[i + 6];
            row[i] = static_cast<uint8_t>(bench_sharpen_value(middle[i + 3], sum));
        }
    }
}

bool vips_ready(int32_t threads)
{
    // Initialisation happens once per process. A failed attempt leaves the flag unset, so the next
    // call tries again.
    static bool started = false;
    if (!started) {
        if (VIPS_INIT("imagerenderer-bench"))
            return false;
        // Every call must do its work: a cached result would time nothing.
        vips_cache_set_max(0);
        started = true;
    }
    // The thread count is a process-wide libvips setting, so it is set again on each call, as
    // measurements may ask for different counts.
    vips_concurrency_set(threads);
    return true;
}

// The source rectangle that the region maps back onto, widened to whole pixels.
void source_crop(const BenchSource *source, const BenchRegion *region, int *left, int *top,
                 int *width, int *height)
{
    // The near edges round down and the far edges up, then both are cut to the source. For x =
    // 100, width = 50 and a scale of 1.5, the edges 66.7 and 100 give a crop from 66 to 100, 34
    // pixels wide.
    int x0 = static_cast<int>(std::floor(region->x / region->scale_x));
    int y0 = static_cast<int>(std::floor(region->y / region->scale_y));
    int x1 = static_cast<int>(std::ceil((region->x + region->width) / region->scale_x));
    int y1 = static_cast<int>(std::ceil((region->y + region->height) / region->scale_y));
    *left = std::max(0, x0);
    *top = std::max(0, y0);
    *width = std::min(source->width, x1) - *left;
    *height = std::min(source->height, y1) - *top;
}

}  // namespace

int32_t bench_quality_way(int32_t scaled_width, int32_t scaled_height, int32_t source_width,
                          int32_t source_height)
{
    // The tests run from the most specific down, and the first match wins. Here one short side is
    // enough, while the enlargement tests below need both sides to pass.
    if (scaled_width < 32 || scaled_height < 32)
        return BENCH_WAY_NEAREST;
    if (scaled_width == source_width && scaled_height == source_height)
        return BENCH_WAY_NEAREST;
    // Must come before the test for twice the size, which these sizes would also pass. For a 1000
    // x 1000 source, 5000 x 5000 is nearest, 4000 x 4000 is hyper as the limit is strict, and 5000
    // x 1500 falls through to sharpening, as do reductions with both sides at least 32.
    if (scaled_width > 4 * source_width && scaled_height > 4 * source_height)
        return BENCH_WAY_NEAREST;
    if (scaled_width > 2 * source_width && scaled_height > 2 * source_height)
        return BENCH_WAY_HYPER;
    return BENCH_WAY_HYPER_SHARPEN;
}

int32_t bench_sharpen_value(int32_t centre, int32_t neighbour_sum)
{
    // Half the divisor is added first so that positive results round to nearest. A flat area is
    // unchanged: centre 100 with a neighbour sum of 800 gives (8 + 2500 - 800) / 17 = 100. A
    // centre of 0 with the same sum gives -46, which is clamped to 0.
    constexpr int32_t divisor = SHARPEN_STRENGTH - 8;
    int32_t v = (divisor / 2 + SHARPEN_STRENGTH * centre - neighbour_sum) / divisor;
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

double bench_gdk_region(const BenchSource *source, const BenchRegion *region, int32_t way,
                        uint8_t *out, uint8_t *scratch)
{
    double start = bench_now();
    PixbufPtr pixbuf = wrap_source(source);
    bool has_alpha = source->channels == 4;
    if (way == BENCH_WAY_HYPER_SHARPEN) {
        // The ring gives the pixels on the region's border neighbours to sharpen against. Starting
        // at x - 1 and y - 1 puts the region's own first pixel at (1, 1) of scratch, and scratch
        // stays unused for the other ways.
        PixbufPtr ringed = wrap_rgb(scratch, region->width + 2, region->height + 2);
        scale_into(pixbuf.get(), has_alpha, ringed.get(), region->scale_x, region->scale_y,
                   region->x - 1, region->y - 1, GDK_INTERP_HYPER);
        sharpen(scratch, out, region->width, region->height);
    } else {
        PixbufPtr destination = wrap_rgb(out, region->width, region->height);
        scale_into(pixbuf.get(), has_alpha, destination.get(), region->scale_x, region->scale_y,
                   region->x, region->y,
                   way == BENCH_WAY_HYPER ? GDK_INTERP_HYPER : GDK_INTERP_NEAREST);
    }
    return bench_now() - start;
}

namespace {

// The crop of the source that maps onto the region, as an in-memory image
// (null on failure).
VipsPtr vips_crop_of(const BenchSource *source, const BenchRegion *region, bool sequential)
{
    size_t bytes = static_cast<size_t>(source->width) * source->height * source->channels;
    // libvips refers to this memory without copying it, so the source pixels must stay valid until
    // the pipeline built on the image has been run.
    VipsPtr image(vips_image_new_from_memory(source->pixels, bytes, source->width, source->height,
                                             source->channels, VIPS_FORMAT_UCHAR));
    // Marked as its loaders mark an image read top to bottom: without the
    // mark large reductions recompute overlapping strips and run many times
    // slower than vips does on a loaded file; with it, some views run slower.
    if (image && sequential)
        vips_image_set_int(image.get(), VIPS_META_SEQUENTIAL, 1);
    int left, top, width, height;
    source_crop(source, region, &left, &top, &width, &height);
    VipsImage *step = nullptr;
    // This only adds a step to the pipeline. The crop keeps its own reference to its input, so the
    // local image can be released on return while the caller owns the crop.
    if (!image || vips_crop(image.get(), &step, left, top, width, height, nullptr))
        return VipsPtr();
    return VipsPtr(step);
}

// The region's pixels of a reduced image, computed into memory.
bool vips_compute(VipsImage *reduced, const BenchRegion *region)
{
    // The reduced size can differ from the region's because of the widened crop and rounding: the
    // 34-pixel crop at 1.5 gives 51 columns for a region of 50. Taking the smaller size keeps the
    // extraction inside the image.
    int out_width = std::min(region->width, reduced->Xsize);
    int out_height = std::min(region->height, reduced->Ysize);
    VipsImage *step = nullptr;
    if (vips_extract_area(reduced, &step, 0, 0, out_width, out_height, nullptr))
        return false;
    VipsPtr exact(step);
    size_t out_bytes = 0;
    // libvips computes on demand, so the scaling work happens here and not where the steps were
    // built. The pixels are then thrown away, since only the time counts.
    void *pixels = vips_image_write_to_memory(exact.get(), &out_bytes);
    if (!pixels)
        return false;
    g_free(pixels);
    return true;
}

}  // namespace

double bench_vips_region(const BenchSource *source, const BenchRegion *region, int32_t threads,
                         bool sequential)
{
    // Done before the clock starts, so that the first call's library start-up is not measured.
    if (!vips_ready(threads))
        return -1.0;
    double start = bench_now();
    VipsPtr crop = vips_crop_of(source, region, sequential);
    VipsImage *step = nullptr;
    if (!crop || vips_resize(crop.get(), &step, region->scale_x, "vscale", region->scale_y, nullptr))
        return -1.0;
    VipsPtr resized(step);
    if (!vips_compute(resized.get(), region))
        return -1.0;
    return bench_now() - start;
}

double bench_vips_shrink_region(const BenchSource *source, const BenchRegion *region,
                                int32_t threads)
{
    if (!vips_ready(threads))
        return -1.0;
    double start = bench_now();
    VipsPtr crop = vips_crop_of(source, region, true);
    VipsImage *step = nullptr;
    // Box shrinking takes factors of at least 1. A scale of 0.27 gives 1 / 0.27 = 3.7, rounded to
    // 4, while a scale of 3 rounds to 0 and is raised to 1.
    if (!crop || vips_shrink(crop.get(), &step, std::max(1.0, std::round(1 / region->scale_x)),
                             std::max(1.0, std::round(1 / region->scale_y)), nullptr))
        return -1.0;
    VipsPtr shrunk(step);
    if (!vips_compute(shrunk.get(), region))
        return -1.0;
    return bench_now() - start;
}

double bench_memory_floor(const BenchSource *source, const BenchRegion *region, void *window,
                          size_t window_bytes, int32_t threads)
{
    int left, top, width, height;
    source_crop(source, region, &left, &top, &width, &height);
    threads = std::max(threads, 1);
    // Eight 64-bit slots per thread place the written slots 64 bytes apart, so that threads do not
    // contend for one cache line of that size.
    std::vector<uint64_t> sums(static_cast<size_t>(threads) * 8);
    auto share = [&](int32_t t) {
        const size_t row_bytes = static_cast<size_t>(width) * source->channels;
        uint64_t sum = 0;
        // Multiplying before dividing leaves no gap or overlap between shares: 10 rows over 3
        // threads split into 0-3, 3-6 and 6-10, ends excluded.
        for (int y = top + height * t / threads; y < top + height * (t + 1) / threads; y++) {
            const uint8_t *row = source->pixels +
                                 static_cast<size_t>(y) * source->width * source->channels +
                                 static_cast<size_t>(left) * source->channels;
            // Eight bytes at a time, one load per cache line's worth read.
            for (size_t i = 0; i + 8 <= row_bytes; i += 8) {
                uint64_t v;
                std::memcpy(&v, row + i, 8);
                sum += v;
            }
        }
        // The fill value depends on the sum, so the reads have to finish before the writes. Only
        // seven bits of it are used here; storing the whole sum below keeps the rest of the
        // reading alive too.
        size_t first = window_bytes * t / threads, last = window_bytes * (t + 1) / threads;
        std::memset(static_cast<uint8_t *>(window) + first, static_cast<int>(sum & 0x7f),
                    last - first);
        sums[static_cast<size_t>(t) * 8] = sum;
    };
    // The helpers are started, and wait, before the clock starts: the engine's
    // workers exist before a pass, so a thread's start is no part of the floor.
    std::atomic<int32_t> go{0};
    std::vector<std::thread> helpers;
    for (int32_t t = 1; t < threads; t++)
        helpers.emplace_back([&, t] {
            // The acquire load pairs with the release store that opens the gate.
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            share(t);
        });
    double start = bench_now();
    go.store(1, std::memory_order_release);
    // The calling thread takes share 0 itself, so one thread means no helpers. The joins that
    // follow make the slowest share decide the time.
    share(0);
    for (std::thread &helper : helpers)
        helper.join();
    asm volatile("" : : "r"(window), "r"(sums.data()) : "memory");
    return bench_now() - start;
}

double bench_memcpy(void *destination, const void *source, size_t bytes)
{
    double start = bench_now();
    std::memcpy(destination, source, bytes);
    // Keeps the copy from being dropped as dead.
    asm volatile("" : : "r"(destination) : "memory");
    return bench_now() - start;
}

double bench_now(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}
