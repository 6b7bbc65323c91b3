// The kernel's inner loop, one unit per instruction set: the interior run of
// one destination row of an opaque source, where every tap lies inside the
// source row and the integer table's rounding is (sum + 0xffff) >> 16.
#pragma once

#include <cstdint>

// The run of one destination row that a loop makes.
struct HyperRun {
    const uint8_t *const *rows;  // the row taps' source rows, at column 0
    const uint32_t *lanes;       // the row's y-phase: [x-phase][row tap][lane_stride]
    int32_t taps_y;
    int32_t lane_stride;  // a multiple of kHyperLanePad
    int64_t x;            // source position of the first pixel, 16.16
    int64_t step;
    int32_t count;
    uint8_t *out;
    int32_t out_channels;  // the source's, or 3 for an L8 source's RGB twin
};

struct HyperRowJob : HyperRun {
    // When set, the weights are 16-bit pairs for rows 2j and 2j + 1, and the
    // bytes of those rows are interleaved the same way from `first_column` on
    // (zero past the last): the portable loop never takes this form.
    const uint32_t *pairs;
    int64_t pair_stride;
    int64_t first_column;
    int32_t pair_count;
    // Weights past 15 bits (magnified views) are the signed low halves in
    // `lanes` plus 65536 times the halves here, laid out alike; else null.
    const uint32_t *high_lanes;
    // RGB pairs laid out four lanes a pixel (the fourth zero), weights too.
    bool padded;
};

// The interior run of an RGBA source, scaled to RGBA or composited over the
// checkerboard: the weights as for an opaque source, each tap's four lanes
// multiplied by its pixel premultiplied by its alpha.
struct HyperAlphaJob : HyperRun {
    // Composite: the two colours, and the square of the first pixel counted
    // as ((check_u >> check_shift) & 1) ^ row_odd; null to scale to RGBA.
    const uint8_t (*colors)[3];
    int32_t check_u;
    int32_t check_shift;
    int32_t row_odd;
    // When set, the row taps' pixels already premultiplied (a·r, a·g, a·b, a)
    // from `first_column` on, `premultiplied_stride` lanes a row: magnified
    // rows, which share their source rows, make them once.
    const uint32_t *premultiplied_rows;
    int64_t premultiplied_stride;
    int64_t first_column;
};

// Rows 2j and 2j + 1 of `rows`, bytes first .. first + count - 1, as the
// 16-bit halves of lanes, `padded` lanes a pair (zeros after `count`).
using HyperInterleave = void (*)(const uint8_t *const *rows, int32_t taps_y, int64_t first,
                                 int64_t count, int64_t padded, uint32_t *out);

// Without pairs each is given only pixels whose whole padded lane run lies in
// readable memory.
void hyper_rows_l8_portable(const HyperRowJob *job);
void hyper_rows_rgb_portable(const HyperRowJob *job);
#if defined(__x86_64__)
void hyper_rows_l8_sse2(const HyperRowJob *job);
void hyper_rows_rgb_sse2(const HyperRowJob *job);
void hyper_rows_rgba_sse2(const HyperAlphaJob *job);
void hyper_interleave_padded_sse2(const uint8_t *const *rows, int32_t taps_y, int64_t first,
                                int64_t count, int64_t padded, uint32_t *out);
void hyper_premultiply_sse2(const uint8_t *const *rows, int32_t taps_y, int64_t first,
                          int64_t count, int64_t padded, uint32_t *out);
void hyper_interleave_sse2(const uint8_t *const *rows, int32_t taps_y, int64_t first, int64_t count,
                        int64_t padded, uint32_t *out);
void hyper_rows_l8_avx2(const HyperRowJob *job);
void hyper_rows_rgb_avx2(const HyperRowJob *job);
void hyper_rows_rgba_avx2(const HyperAlphaJob *job);
void hyper_interleave_padded_avx2(const uint8_t *const *rows, int32_t taps_y, int64_t first,
                                int64_t count, int64_t padded, uint32_t *out);
void hyper_premultiply_avx2(const uint8_t *const *rows, int32_t taps_y, int64_t first,
                          int64_t count, int64_t padded, uint32_t *out);
void hyper_interleave_avx2(const uint8_t *const *rows, int32_t taps_y, int64_t first, int64_t count,
                        int64_t padded, uint32_t *out);
#endif
#if defined(__aarch64__)
void hyper_rows_l8_neon(const HyperRowJob *job);
void hyper_rows_rgb_neon(const HyperRowJob *job);
void hyper_rows_rgba_neon(const HyperAlphaJob *job);
void hyper_interleave_padded_neon(const uint8_t *const *rows, int32_t taps_y, int64_t first,
                                int64_t count, int64_t padded, uint32_t *out);
void hyper_premultiply_neon(const uint8_t *const *rows, int32_t taps_y, int64_t first,
                          int64_t count, int64_t padded, uint32_t *out);
void hyper_interleave_neon(const uint8_t *const *rows, int32_t taps_y, int64_t first, int64_t count,
                           int64_t padded, uint32_t *out);
#endif
