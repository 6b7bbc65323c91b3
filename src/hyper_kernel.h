// The quality filter of our own: HYPER's weights, its integer table and its
// tap loop for RGB8, RGBA8 and L8 planes, giving the bytes gdk-pixbuf 2.42's
// scale and composite give (checked against the installed library by the
// oracles), with SIMD lanes where the machine has them.
#pragma once

#include <cstddef>
#include <cstdint>

// An image as the kernel addresses it: pixel (x, y) at origin + y * rowstride
// + x * channels. Only the rectangle a call reads need be memory.
struct HyperPlane {
    uintptr_t origin;
    int32_t width;
    int32_t height;
    int64_t rowstride;
    int32_t channels;  // 1 (L8), 3 (RGB) or 4 (RGBA, straight alpha)
};

// What gdk_pixbuf_scale, or gdk_pixbuf_composite_color over the checkerboard,
// is given besides the two images. One step: the caller splits far zooms.
struct HyperCall {
    int32_t x, y, width, height;  // destination region
    double offset_x, offset_y;
    double scale_x, scale_y;
    int32_t check_x, check_y;  // composite only
    int32_t check_size;        // a power of two
    uint32_t check_color1, check_color2;
};

// The integer filter of one pair of zooms, kept between calls of a thread
// (building it is a few microseconds to milliseconds). Zero-initialise; give
// it back with hyper_table_release.
struct HyperTable {
    double scale_x, scale_y;
    int32_t taps_x, taps_y;
    int32_t *weights;  // [y-phase][x-phase][row tap][column tap]
    // Per channel count (1, 3, 4): each row tap's weights repeated per
    // channel and padded with zeros to a multiple of kHyperLanePad.
    uint32_t *lanes[5];
    int32_t lane_stride[5];
    // The same with row taps 2j and 2j + 1 packed as 16-bit halves.
    uint32_t *pair_lanes[5];
    uint32_t *pair_high_lanes[5];  // where weights pass 15 bits: 65536's multiples
    int32_t max_weight;
    uint32_t *interleaved;  // one destination row's source rows, in pairs
    size_t interleaved_capacity;
    const uint8_t **rows;  // room for one row's source rows
    int32_t *columns;      // and one pixel's column offsets
};
constexpr int32_t kHyperLanePad = 8;

void hyper_table_release(HyperTable *table);

// Writes the destination region. The source gives RGB8, RGBA8 or L8; the
// destination has the source's channels (a plain scale, as for a prescaled
// image), or 3 for an L8 source (its RGB8 twin's bytes) and, with
// `composite`, for an RGBA8 source drawn over the checkerboard. False when
// the table could not be had; the region then holds anything.
bool hyper_render(HyperTable *table, const HyperPlane *source, const HyperPlane *dest,
                  const HyperCall *call, bool composite);

// The instruction sets the tap loop can use. Chosen once at first use: the
// widest the machine runs, or IMAGERENDERER_KERNEL_LEVEL=portable|sse2|avx2|neon
// when that one is available.
enum HyperLevel { HYPER_PORTABLE = 0, HYPER_SSE2 = 1, HYPER_AVX2 = 2, HYPER_NEON = 3 };
HyperLevel hyper_level();
bool hyper_level_available(HyperLevel level);
// For tests and benchmarks: false, and no change, when the level is not available.
bool hyper_set_level(HyperLevel level);
const char *hyper_level_name(HyperLevel level);
