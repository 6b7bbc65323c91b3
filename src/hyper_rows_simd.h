// The interior tap loop over lanes of HYPER_LANES 32-bit sums, written once
// with the compiler's vector types and built once per instruction set (each
// unit defines HYPER_LANES, HYPER_ROWS_SUFFIX, widen_bytes(), which reads
// HYPER_LANES bytes into the lanes, as the compiler's own conversion of a
// byte vector goes one byte at a time, madd_pairs(), the sum of the
// products of each lane's two 16-bit halves, and interleave16()). The sums are the integer
// table's exact unsigned 32-bit sums, only added in another order, so every
// level gives the same bytes. Everything here stays local to its unit: a
// helper built for AVX2 must never stand in for the SSE2 one.
#include <cstring>

#include "hyper_rows.h"

#define HYPER_CAT2(a, b) a##b
#define HYPER_CAT(a, b) HYPER_CAT2(a, b)

namespace {

typedef U32vIn U32v;

inline U32v load_bytes(const uint8_t *p)
{
    return widen_bytes(p);
}

inline U32v load_weights(const uint32_t *p)
{
    U32v w;
    memcpy(&w, p, sizeof w);
    return w;
}

// The sum over the row taps of lane group k's products: one product per
// lane from the source rows' bytes...
inline U32v group_sum(const HyperRowJob &job, const uint32_t *w, int64_t offset, int32_t k)
{
    const int32_t stride = job.lane_stride;
    U32v acc = {};
    for (int32_t r = 0; r < job.taps_y; r++)
        acc += load_weights(w + r * stride + k * HYPER_LANES) *
               load_bytes(job.rows[r] + offset + k * HYPER_LANES);
    return acc;
}

// ...or two per lane, rows 2j and 2j + 1 at once, from the interleaved rows
// and 16-bit weights.
template <bool High>
inline U32v pair_group_sum(const HyperRowJob &job, const uint32_t *w, const uint32_t *high,
                           int64_t offset, int32_t k)
{
    const int32_t stride = job.lane_stride;
    U32v acc = {};
    for (int32_t j = 0; j < job.pair_count; j++) {
        const U32v bytes = load_weights(job.pairs + j * job.pair_stride + offset + k * HYPER_LANES);
        acc += madd_pairs(bytes, load_weights(w + j * stride + k * HYPER_LANES));
        if (High)
            acc += madd_pairs(bytes, load_weights(high + j * stride + k * HYPER_LANES)) << 16;
    }
    return acc;
}

typedef uint32_t U32x4 __attribute__((vector_size(16)));

// Lanes 4q .. 4q + 3.
inline U32x4 four_lanes(U32v v, int q)
{
    U32x4 part;
    memcpy(&part, reinterpret_cast<const uint32_t *>(&v) + 4 * q, sizeof part);
    return part;
}

// The lanes folded four by four: lane c holds the sum of lanes c, c + 4, ...
inline U32x4 fold4(U32v v)
{
#if HYPER_LANES == 8
    return four_lanes(v, 0) + four_lanes(v, 1);
#else
    return v;
#endif
}

// Twelve lanes e0..e11 in three vectors, channel e % 3: lanes 0-2 the three
// channels' sums, folded at a period of three (e + e+6, then + e+3).
inline U32x4 fold3_of_12(U32x4 q0, U32x4 q1, U32x4 q2)
{
    const U32x4 f = q0 + __builtin_shuffle(q1, q2, U32x4{2, 3, 4, 5});
    const U32x4 g = q1 + __builtin_shuffle(q2, U32x4{2, 3, 2, 3});
    return f + __builtin_shuffle(f, g, U32x4{3, 4, 5, 5});
}

// The three sums' lanes as one run e0, e1, ... (channel e % 3): lanes 0-2
// the channels' sums. With eight lanes the run is folded first at twelve.
inline U32x4 fold3(U32v sum0, U32v sum1, U32v sum2)
{
#if HYPER_LANES == 8
    return fold3_of_12(four_lanes(sum0, 0) + four_lanes(sum1, 1),
                       four_lanes(sum0, 1) + four_lanes(sum2, 0),
                       four_lanes(sum1, 0) + four_lanes(sum2, 1));
#else
    return fold3_of_12(sum0, sum1, sum2);
#endif
}

inline uint32_t lane_total(U32x4 v)
{
    const U32x4 pairs = v + __builtin_shuffle(v, U32x4{2, 3, 0, 1});
    return pairs[0] + pairs[1];
}

// Lane l of the lane group k holds channel (k * lanes + l) % channels of its
// tap, so groups k and k + 3 hold the same channels in the same lanes and add
// up in one of three sums.
// Padded: RGB pairs four lanes a pixel, the fourth zero, so that every lane
// group holds whole pixels and adds up in one sum.
template <int Channels, bool Pairs, bool High = false, bool Padded = false>
inline void interior_row(const HyperRowJob &job)
{
    constexpr int kGroups = Channels == 3 && !Padded ? 3 : 1;
    constexpr int kPixelLanes = Padded ? 4 : Channels;
    const int32_t stride = job.lane_stride;
    const int32_t groups = stride / HYPER_LANES;
    const int32_t block = (Pairs ? job.pair_count : job.taps_y) * stride;
    const uint32_t *high = nullptr;
    auto sum_of = [&](const uint32_t *w, int64_t offset, int32_t k) {
        return Pairs ? pair_group_sum<High>(job, w, high, offset, k)
                     : group_sum(job, w, offset, k);
    };
    int64_t x = job.x;
    uint8_t *out = job.out;
    for (int32_t u = 0; u < job.count; u++, x += job.step, out += job.out_channels) {
        // The interior carries the position in 32 bits.
        const int32_t x32 = static_cast<int32_t>(static_cast<uint32_t>(x));
        const uint32_t *w = job.lanes + ((x32 >> 12) & 15) * block;
        if (High)
            high = job.high_lanes + ((x32 >> 12) & 15) * block;
        const int64_t offset =
            (int64_t{x32 >> 16} - (Pairs ? job.first_column : 0)) * kPixelLanes;
        // Named sums, not an indexed array: the lanes stay in registers.
        U32v sum0 = {}, sum1 = {}, sum2 = {};
        int32_t k = 0;
        for (; k + kGroups <= groups; k += kGroups) {
            sum0 += sum_of(w, offset, k);
            if (kGroups == 3) {
                sum1 += sum_of(w, offset, k + 1);
                sum2 += sum_of(w, offset, k + 2);
            }
        }
        if (k < groups)
            sum0 += sum_of(w, offset, k);
        if (k + 1 < groups)
            sum1 += sum_of(w, offset, k + 1);
        // Unsigned lanes wrap as the scalar sums do, in any order.
        if (Channels == 1) {
            const uint8_t v = static_cast<uint8_t>((lane_total(fold4(sum0)) + 0xffff) >> 16);
            out[0] = v;
            if (job.out_channels == 3)
                out[1] = out[2] = v;
        } else {
            const U32x4 channel = ((Padded ? fold4(sum0) : fold3(sum0, sum1, sum2)) + 0xffff) >> 16;
            for (int c = 0; c < 3; c++)
                out[c] = static_cast<uint8_t>(channel[c]);
        }
    }
}

// A pixel's four lanes times its alpha, the alpha lane times one: the sums
// then are Σ W·a·c and Σ W·a, which the scalar sums reach as Σ (a·W)·c.
inline U32v premultiplied(U32v v)
{
#if HYPER_LANES == 8
    const U32v alpha_lane = {3, 3, 3, 3, 7, 7, 7, 7};
    const U32v keep = {~0u, ~0u, ~0u, 0, ~0u, ~0u, ~0u, 0};
    const U32v one = {0, 0, 0, 1, 0, 0, 0, 1};
#else
    const U32v alpha_lane = {3, 3, 3, 3};
    const U32v keep = {~0u, ~0u, ~0u, 0};
    const U32v one = {0, 0, 0, 1};
#endif
    return v * ((__builtin_shuffle(v, alpha_lane) & keep) | one);
}

}  // namespace

namespace {

template <bool Premultiplied>
void alpha_row(const HyperAlphaJob *job)
{
    const int32_t stride = job->lane_stride;
    const int32_t groups = stride / HYPER_LANES;
    const int32_t block = job->taps_y * stride;
    int64_t x = job->x;
    uint8_t *out = job->out;
    for (int32_t u = 0; u < job->count; u++, x += job->step, out += job->out_channels) {
        const int32_t x32 = static_cast<int32_t>(static_cast<uint32_t>(x));
        const uint32_t *w = job->lanes + ((x32 >> 12) & 15) * block;
        const int64_t offset = (int64_t{x32 >> 16} - (Premultiplied ? job->first_column : 0)) * 4;
        U32v acc = {};
        for (int32_t k = 0; k < groups; k++)
            for (int32_t r = 0; r < job->taps_y; r++) {
                const U32v taps =
                    Premultiplied
                        ? load_weights(job->premultiplied_rows + r * job->premultiplied_stride +
                                       offset + k * HYPER_LANES)
                        : premultiplied(load_bytes(job->rows[r] + offset + k * HYPER_LANES));
                acc += load_weights(w + r * stride + k * HYPER_LANES) * taps;
            }
        const U32x4 sum = fold4(acc);
        const uint32_t a = sum[3];
        if (job->colors) {
            const int32_t odd = job->row_odd ^ (((job->check_u + u) >> job->check_shift) & 1);
            const uint8_t *check = job->colors[odd];
            for (int c = 0; c < 3; c++)
                out[c] = static_cast<uint8_t>(((0xff0000 - a) * check[c] + sum[c]) >> 24);
            if (job->out_channels == 4)
                out[3] = 255;
        } else if (a == 0) {
            out[0] = out[1] = out[2] = out[3] = 0;
        } else {
            for (int c = 0; c < 3; c++)
                out[c] = static_cast<uint8_t>(sum[c] / a);
            out[3] = static_cast<uint8_t>(a >> 16);
        }
    }
}

}  // namespace

void HYPER_CAT(hyper_rows_rgba_, HYPER_ROWS_SUFFIX)(const HyperAlphaJob *job)
{
    if (job->premultiplied_rows)
        alpha_row<true>(job);
    else
        alpha_row<false>(job);
}

void HYPER_CAT(hyper_interleave_, HYPER_ROWS_SUFFIX)(const uint8_t *const *rows, int32_t taps_y,
                                                   int64_t first, int64_t count, int64_t padded,
                                                   uint32_t *out)
{
    for (int32_t j = 0; 2 * j < taps_y; j++, out += padded) {
        const uint8_t *a = rows[2 * j] + first;
        const uint8_t *b = (2 * j + 1 < taps_y ? rows[2 * j + 1] : rows[2 * j]) + first;
        int64_t e = 0;
        for (; e + 16 <= count; e += 16)
            interleave16(a + e, b + e, out + e);
        for (; e < count; e++)
            out[e] = a[e] | uint32_t{b[e]} << 16;
        for (; e < padded; e++)
            out[e] = 0;
    }
}

namespace {

// Lanes 0-2 and, with eight lanes, 4-6 from bytes 0-2 and 3-5 of a vector
// widened from a run of RGB bytes; lanes 3 and 7 zero.
inline U32v spread_pixels(U32v v)
{
#if HYPER_LANES == 8
    const U32v pick = {0, 1, 2, 3, 3, 4, 5, 6};
    const U32v keep = {~0u, ~0u, ~0u, 0, ~0u, ~0u, ~0u, 0};
    return __builtin_shuffle(v, pick) & keep;
#else
    const U32v keep = {~0u, ~0u, ~0u, 0};
    return v & keep;
#endif
}

constexpr int64_t kPixelsPerVector = HYPER_LANES / 4;

}  // namespace

// A vector widens HYPER_LANES bytes from its first pixel: it stops where that
// would read past the run's last byte, and the rest go one byte at a time.
void HYPER_CAT(hyper_interleave_padded_, HYPER_ROWS_SUFFIX)(const uint8_t *const *rows,
                                                          int32_t taps_y, int64_t first,
                                                          int64_t count, int64_t padded,
                                                          uint32_t *out)
{
    for (int32_t j = 0; 2 * j < taps_y; j++, out += padded) {
        const uint8_t *a = rows[2 * j] + first * 3;
        const uint8_t *b = (2 * j + 1 < taps_y ? rows[2 * j + 1] : rows[2 * j]) + first * 3;
        int64_t p = 0;
        for (; 3 * p + HYPER_LANES <= 3 * count; p += kPixelsPerVector) {
            const U32v v = spread_pixels(load_bytes(a + 3 * p) | load_bytes(b + 3 * p) << 16);
            memcpy(out + 4 * p, &v, sizeof v);
        }
        for (; p < count; p++) {
            for (int c = 0; c < 3; c++)
                out[p * 4 + c] = a[p * 3 + c] | uint32_t{b[p * 3 + c]} << 16;
            out[p * 4 + 3] = 0;
        }
        for (int64_t e = count * 4; e < padded; e++)
            out[e] = 0;
    }
}

void HYPER_CAT(hyper_premultiply_, HYPER_ROWS_SUFFIX)(const uint8_t *const *rows, int32_t taps_y,
                                                    int64_t first, int64_t count, int64_t padded,
                                                    uint32_t *out)
{
    for (int32_t r = 0; r < taps_y; r++, out += padded) {
        const uint8_t *q = rows[r] + first * 4;
        int64_t p = 0;
        for (; p + kPixelsPerVector <= count; p += kPixelsPerVector) {
            const U32v v = premultiplied(load_bytes(q + 4 * p));
            memcpy(out + 4 * p, &v, sizeof v);
        }
        for (; p < count; p++) {
            for (int c = 0; c < 3; c++)
                out[p * 4 + c] = uint32_t{q[4 * p + c]} * q[4 * p + 3];
            out[p * 4 + 3] = q[4 * p + 3];
        }
        for (int64_t e = count * 4; e < padded; e++)
            out[e] = 0;
    }
}

void HYPER_CAT(hyper_rows_l8_, HYPER_ROWS_SUFFIX)(const HyperRowJob *job)
{
    if (job->high_lanes)
        interior_row<1, true, true>(*job);
    else if (job->pairs)
        interior_row<1, true>(*job);
    else
        interior_row<1, false>(*job);
}

void HYPER_CAT(hyper_rows_rgb_, HYPER_ROWS_SUFFIX)(const HyperRowJob *job)
{
    if (job->padded && job->high_lanes)
        interior_row<3, true, true, true>(*job);
    else if (job->padded)
        interior_row<3, true, false, true>(*job);
    else if (job->high_lanes)
        interior_row<3, true, true>(*job);
    else if (job->pairs)
        interior_row<3, true>(*job);
    else
        interior_row<3, false>(*job);
}
