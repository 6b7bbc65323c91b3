/* The reference measurements the engine is compared with: one whole-region
 * gdk-pixbuf call, libvips' resize and a memcpy. A C interface, so that the
 * Python 2.7 host driver reaches the very same code through ctypes and times
 * each reference next to the engine run it is compared with.
 *
 * A region is a rectangle of the scaled image (scaled-image pixels) of a
 * source scaled by (scale_x, scale_y). Every function returns the seconds its
 * work took on the monotonic clock, or a negative value on failure. */
#ifndef IMAGERENDERER_BENCH_REFERENCE_H
#define IMAGERENDERER_BENCH_REFERENCE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Source pixels as the scalers take them: 3 or 4 channels, rows packed. */
typedef struct BenchSource {
    const uint8_t *pixels;
    int32_t width;
    int32_t height;
    int32_t channels;
} BenchSource;

typedef struct BenchRegion {
    double scale_x;
    double scale_y;
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} BenchRegion;

/* The quality pass's way for a scaled size, as the engine's policy picks it. */
enum {
    BENCH_WAY_NEAREST = 0,
    BENCH_WAY_HYPER = 1,
    BENCH_WAY_HYPER_SHARPEN = 2,
};
int32_t bench_quality_way(int32_t scaled_width, int32_t scaled_height, int32_t source_width,
                          int32_t source_height);

/* The same strength and rounding as the engine's sharpening filter. */
int32_t bench_sharpen_value(int32_t centre, int32_t neighbour_sum);

/* One gdk-pixbuf call over the whole region into `out` (width x height RGB,
 * rows packed); sources with alpha are composited over the engine's
 * checkerboard. With BENCH_WAY_HYPER_SHARPEN the region and a one-pixel ring
 * are scaled into `scratch` ((width + 2) x (height + 2) RGB) and one
 * sharpening pass writes `out`. */
double bench_gdk_region(const BenchSource *source, const BenchRegion *region, int32_t way,
                        uint8_t *out, uint8_t *scratch);

/* libvips' resize (its default kernel) of the source crop that maps onto the
 * region, with `threads` worker threads, computed into memory. */
// `sequential` marks the in-memory source as read top to bottom, as vips'
// own loaders mark a file: faster for some reductions, slower for others.
double bench_vips_region(const BenchSource *source, const BenchRegion *region, int32_t threads,
                         bool sequential = true);
// The memory floor of a view: `threads` threads read the source rows the
// region needs and write the window's bytes, each a share of the rows.
/* libvips' box shrink of that crop by the integer factors nearest the zoom,
 * its fastest far reduction, with `threads` worker threads, into memory. */
double bench_vips_shrink_region(const BenchSource *source, const BenchRegion *region,
                                int32_t threads);

double bench_memory_floor(const BenchSource *source, const BenchRegion *region, void *window,
                          size_t window_bytes, int32_t threads);

double bench_memcpy(void *destination, const void *source, size_t bytes);

/* Seconds on the monotonic clock, for drivers that time the engine. */
double bench_now(void);

#ifdef __cplusplus
}
#endif

#endif
