// HYPER as gdk-pixbuf 2.42 computes it, written for this engine from its
// arithmetic: the one-dimensional box-over-tent weights, the integer table of
// their products with its correction, the three runs of a row (clamped left
// edge, unclamped interior, clamped right edge) with their two roundings, and
// the alpha and checkerboard sums. The interior of opaque rows, nearly all of
// the work, goes to the tap loop of the instruction set in use (hyper_rows_*);
// the portable loop below is the same sums one lane at a time.
#include "hyper_kernel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "hyper_rows.h"

namespace {

constexpr int kShift = 16;
constexpr int64_t kUnit = int64_t{1} << kShift;
constexpr int kPhases = 16;

int64_t fixed_step(double scale)
{
    return static_cast<int64_t>(kUnit / scale);
}

int32_t taps_for(double scale)
{
    return static_cast<int32_t>(std::ceil(1 / scale + 3.0));
}

int64_t render_origin(double offset)
{
    return static_cast<int64_t>(std::floor(offset + 0.5));
}

// The integral of t over [0, 1] intersected with [b0, b1].
double box_part(double b0, double b1)
{
    double t0, t1;
    if (0 < b0) {
        if (b0 >= 1)
            return 0;
        t0 = b0;
        t1 = std::min(1.0, b1);
    } else {
        if (b1 <= 0)
            return 0;
        t0 = 0;
        t1 = std::min(1.0, b1);
    }
    return 0.5 * (t1 * t1 - t0 * t0);
}

// A box of width 1/s seen through a tent of the source pixels: weights[k * n + i].
void axis_weights(double scale, int32_t n, double *weights)
{
    for (int k = 0; k < kPhases; k++) {
        const double x = static_cast<double>(k) / kPhases;
        const double a = x + 1 / scale;
        for (int i = 0; i < n; i++)
            weights[k * n + i] =
                (box_part(0.5 + i - a, 0.5 + i - x) + box_part(1.5 + x - i, 1.5 + a - i)) *
                scale;
    }
}

// Rounding each product leaves the block's total off 65536 by a few units;
// the difference goes to the last entries that can take it.
void correct_block(int32_t *block, int32_t count)
{
    int64_t total = 0;
    for (int32_t i = 0; i < count; i++)
        total += block[i];
    const int32_t correction = static_cast<int32_t>(0.5 + kUnit) - static_cast<int32_t>(total);
    if (correction == 0)
        return;
    int32_t remaining = correction;
    for (int32_t d = 1;; d++) {
        int32_t c = correction / d;
        if (c == 0 || remaining == 0)
            return;
        for (int32_t i = count - 1; i >= 0 && c != 0 && remaining != 0; i--) {
            if (block[i] + c >= 0) {
                block[i] += c;
                remaining -= c;
                if ((0 < remaining && remaining < c) || (c < remaining && remaining < 0))
                    c = remaining;
            }
        }
    }
}

bool build_weights(HyperTable *table, double scale_x, double scale_y)
{
    const int32_t nx = taps_for(scale_x);
    const int32_t ny = taps_for(scale_y);
    const size_t block = size_t(nx) * ny;
    int32_t *weights =
        static_cast<int32_t *>(malloc(block * kPhases * kPhases * sizeof(int32_t)));
    double *wx = static_cast<double *>(malloc(sizeof(double) * kPhases * (nx + ny)));
    const uint8_t **rows = static_cast<const uint8_t **>(malloc(sizeof(uint8_t *) * ny));
    int32_t *columns = static_cast<int32_t *>(malloc(sizeof(int32_t) * nx));
    if (!weights || !wx || !rows || !columns) {
        free(weights);
        free(wx);
        free(rows);
        free(columns);
        return false;
    }
    double *wy = wx + kPhases * nx;
    axis_weights(scale_x, nx, wx);
    axis_weights(scale_y, ny, wy);
    const double alpha = 1.0;  // overall alpha 255
    for (int p = 0; p < kPhases; p++)
        for (int q = 0; q < kPhases; q++) {
            int32_t *out = weights + (size_t(p) * kPhases + q) * block;
            for (int32_t r = 0; r < ny; r++)
                for (int32_t c = 0; c < nx; c++)
                    out[r * nx + c] = static_cast<int32_t>(
                        wx[q * nx + c] * wy[p * ny + r] * alpha * 65536 + 0.5);
            correct_block(out, static_cast<int32_t>(block));
        }
    free(wx);
    hyper_table_release(table);
    table->scale_x = scale_x;
    table->scale_y = scale_y;
    table->taps_x = nx;
    table->taps_y = ny;
    table->weights = weights;
    table->max_weight = *std::max_element(weights, weights + block * kPhases * kPhases);
    table->rows = rows;
    table->columns = columns;
    return true;
}

// The table laid out for the lanes: per row tap, each column tap's weight
// once per channel, then zeros up to a whole number of lane groups.
const uint32_t *lane_weights(HyperTable *table, int32_t channels)
{
    if (table->lanes[channels])
        return table->lanes[channels];
    const int32_t nx = table->taps_x, ny = table->taps_y;
    const int32_t stride = (nx * channels + kHyperLanePad - 1) / kHyperLanePad * kHyperLanePad;
    const size_t count = size_t(kPhases) * kPhases * ny * stride;
    uint32_t *lanes = static_cast<uint32_t *>(calloc(count, sizeof(uint32_t)));
    if (!lanes)
        return nullptr;
    for (size_t b = 0; b < size_t(kPhases) * kPhases; b++)
        for (int32_t r = 0; r < ny; r++)
            for (int32_t c = 0; c < nx; c++)
                for (int32_t ch = 0; ch < channels; ch++)
                    lanes[(b * ny + r) * stride + c * channels + ch] =
                        static_cast<uint32_t>(table->weights[(b * ny + r) * nx + c]);
    table->lanes[channels] = lanes;
    table->lane_stride[channels] = stride;
    return lanes;
}

// The lanes of row taps 2j and 2j + 1 as the 16-bit halves of one lane: the
// same weights, two rows per product instruction. Same stride as lane_weights.
// A weight W is the signed half (int16_t) W plus 65536 times its part in
// `high`, which is made only where some weight passes 15 bits.
const uint32_t *pair_weights(HyperTable *table, int32_t channels, bool high)
{
    uint32_t **made = high ? &table->pair_high_lanes[channels] : &table->pair_lanes[channels];
    if (*made)
        return *made;
    const int32_t nx = table->taps_x, ny = table->taps_y;
    const int32_t stride = table->lane_stride[channels];
    const int32_t pairs = (ny + 1) / 2;
    const size_t count = size_t(kPhases) * kPhases * pairs * stride;
    uint32_t *lanes = static_cast<uint32_t *>(calloc(count, sizeof(uint32_t)));
    if (!lanes)
        return nullptr;
    for (size_t b = 0; b < size_t(kPhases) * kPhases; b++)
        for (int32_t j = 0; j < pairs; j++)
            for (int32_t c = 0; c < nx; c++) {
                const int32_t *w = table->weights + b * ny * nx;
                auto half = [&](int32_t r) -> uint32_t {
                    if (r >= ny)
                        return 0;
                    const int32_t weight = w[r * nx + c];
                    const int32_t low = static_cast<int16_t>(weight & 0xffff);
                    return (high ? (weight - low) >> 16 : weight) & 0xffff;
                };
                for (int32_t ch = 0; ch < channels; ch++)
                    lanes[(b * pairs + j) * stride + c * channels + ch] =
                        half(2 * j) | half(2 * j + 1) << 16;
            }
    *made = lanes;
    return lanes;
}

// Room for `lanes` lanes of rows made once per destination row; kept.
bool grow_rows(HyperTable *table, size_t lanes)
{
    const size_t needed = lanes * sizeof(uint32_t);
    if (table->interleaved_capacity >= needed)
        return true;
    free(table->interleaved);
    table->interleaved = static_cast<uint32_t *>(malloc(needed));
    table->interleaved_capacity = table->interleaved ? needed : 0;
    return table->interleaved != nullptr;
}

void interior_portable(const HyperRowJob *job, int32_t channels)
{
    const int32_t stride = job->lane_stride;
    const int32_t block = job->taps_y * stride;
    int64_t x = job->x;
    uint8_t *out = job->out;
    for (int32_t u = 0; u < job->count; u++, x += job->step, out += job->out_channels) {
        const int32_t x32 = static_cast<int32_t>(static_cast<uint32_t>(x));
        const uint32_t *w = job->lanes + ((x32 >> 12) & 15) * block;
        const int64_t offset = int64_t{x32 >> 16} * channels;
        uint32_t sum[3] = {0, 0, 0};
        for (int32_t r = 0; r < job->taps_y; r++) {
            const uint8_t *in = job->rows[r] + offset;
            const uint32_t *wr = w + r * stride;
            for (int32_t e = 0; e < stride; e++)
                sum[e % channels] += wr[e] * in[e];
        }
        for (int32_t c = 0; c < job->out_channels; c++)
            out[c] = static_cast<uint8_t>((sum[channels == 1 ? 0 : c] + 0xffff) >> 16);
    }
}

}  // namespace

void hyper_rows_l8_portable(const HyperRowJob *job)
{
    interior_portable(job, 1);
}

void hyper_rows_rgb_portable(const HyperRowJob *job)
{
    interior_portable(job, 3);
}

namespace {

using RowLoop = void (*)(const HyperRowJob *);
using AlphaLoop = void (*)(const HyperAlphaJob *);
struct LevelLoops {
    RowLoop l8;
    RowLoop rgb;
    AlphaLoop rgba;  // null: scalar
    HyperInterleave interleave;  // null: the level takes no pairs
    // RGB pairs four lanes a pixel (`padded` lanes a pair), and the row taps'
    // RGBA pixels premultiplied as the sums take them (a·r, a·g, a·b, a),
    // `padded` lanes a row; zeros after `count` pixels in both.
    HyperInterleave interleave_padded;
    HyperInterleave premultiply;
};

LevelLoops loops_of(HyperLevel level)
{
    switch (level) {
#if defined(__x86_64__)
    case HYPER_SSE2:
        return {hyper_rows_l8_sse2, hyper_rows_rgb_sse2, hyper_rows_rgba_sse2, hyper_interleave_sse2,
                hyper_interleave_padded_sse2, hyper_premultiply_sse2};
    case HYPER_AVX2:
        return {hyper_rows_l8_avx2, hyper_rows_rgb_avx2, hyper_rows_rgba_avx2, hyper_interleave_avx2,
                hyper_interleave_padded_avx2, hyper_premultiply_avx2};
#endif
#if defined(__aarch64__)
    case HYPER_NEON:
        return {hyper_rows_l8_neon, hyper_rows_rgb_neon, hyper_rows_rgba_neon, hyper_interleave_neon,
                hyper_interleave_padded_neon, hyper_premultiply_neon};
#endif
    default:
        return {hyper_rows_l8_portable, hyper_rows_rgb_portable, nullptr, nullptr,
                nullptr, nullptr};
    }
}

HyperLevel best_level()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? HYPER_AVX2 : HYPER_SSE2;
#elif defined(__aarch64__)
    return HYPER_NEON;
#else
    return HYPER_PORTABLE;
#endif
}

HyperLevel level_from_environment()
{
    const char *name = getenv("IMAGERENDERER_KERNEL_LEVEL");
    for (HyperLevel level : {HYPER_PORTABLE, HYPER_SSE2, HYPER_AVX2, HYPER_NEON})
        if (name && strcmp(name, hyper_level_name(level)) == 0 && hyper_level_available(level))
            return level;
    return best_level();
}

// Set once, read by every rendering thread.
std::atomic<int> g_level{-1};

struct RowContext {
    const uint8_t **rows;
    const int32_t *weights;  // the row's y-phase
    int32_t nx, ny;
    int32_t channels;
};

const int32_t *block_at(const RowContext &row, int64_t x)
{
    return row.weights + ((x >> 12) & 15) * row.nx * row.ny;
}

// One pixel of an opaque source with its columns looked up. `edge` selects the
// edge runs' rounding: taps weigh 255 * W and the sum is rounded at 24 bits.
void opaque_pixel(const RowContext &row, const int32_t *w, const int32_t *columns, bool edge,
                  uint8_t *out, int32_t out_channels)
{
    uint32_t sum[3] = {0, 0, 0};
    const int32_t channels = row.channels;
    for (int32_t r = 0; r < row.ny; r++) {
        const uint8_t *in = row.rows[r];
        for (int32_t c = 0; c < row.nx; c++) {
            const uint32_t weight =
                edge ? 255u * static_cast<uint32_t>(w[r * row.nx + c])
                     : static_cast<uint32_t>(w[r * row.nx + c]);
            const uint8_t *q = in + columns[c];
            for (int32_t ch = 0; ch < channels; ch++)
                sum[ch] += weight * q[ch];
        }
    }
    for (int32_t c = 0; c < out_channels; c++) {
        const uint32_t s = sum[channels == 1 ? 0 : c];
        out[c] = static_cast<uint8_t>(edge ? (s + 0xffffff) >> 24 : (s + 0xffff) >> 16);
    }
}

// One pixel of an RGBA source: scaled to RGBA (alpha-weighted mean, alpha
// a >> 16), or composited over `check`.
void alpha_pixel(const RowContext &row, const int32_t *w, const int32_t *columns,
                 const uint8_t *check, uint8_t *out)
{
    uint32_t r = 0, g = 0, b = 0, a = 0;
    for (int32_t i = 0; i < row.ny; i++) {
        const uint8_t *in = row.rows[i];
        for (int32_t c = 0; c < row.nx; c++) {
            const uint8_t *q = in + columns[c];
            const uint32_t ta = q[3] * static_cast<uint32_t>(w[i * row.nx + c]);
            r += ta * q[0];
            g += ta * q[1];
            b += ta * q[2];
            a += ta;
        }
    }
    if (check) {
        out[0] = static_cast<uint8_t>(((0xff0000 - a) * check[0] + r) >> 24);
        out[1] = static_cast<uint8_t>(((0xff0000 - a) * check[1] + g) >> 24);
        out[2] = static_cast<uint8_t>(((0xff0000 - a) * check[2] + b) >> 24);
        return;
    }
    if (a == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    out[0] = static_cast<uint8_t>(r / a);
    out[1] = static_cast<uint8_t>(g / a);
    out[2] = static_cast<uint8_t>(b / a);
    out[3] = static_cast<uint8_t>(a >> 16);
}

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct Runs {
    int64_t x0;          // source position of destination index 0, 16.16
    int64_t step;
    int32_t interior_end;  // destination index where the right edge run starts at the latest
    int32_t vector_end;    // interior pixels before it may read whole lane groups
    int64_t last_read;     // the last source column the call reads
};

Runs row_runs(const HyperPlane &source, const HyperCall &call, int32_t nx, int32_t lane_stride)
{
    Runs runs;
    const int64_t render_x0 = call.x - render_origin(call.offset_x);
    if (lane_stride == 0)
        lane_stride = source.channels;
    runs.step = fixed_step(call.scale_x);
    runs.x0 = render_x0 * runs.step - kUnit;
    // The right limit is shifted in 32 bits, as the interior's positions are
    // carried: for sources wider than 32767 columns it wraps.
    const int64_t limit =
        int64_t{static_cast<int32_t>(static_cast<uint32_t>(source.width - nx + 1) << kShift)} +
        kUnit;
    const int64_t end = floor_div(limit + runs.step - 1, runs.step) - render_x0;
    runs.interior_end = static_cast<int32_t>(std::clamp<int64_t>(end, 0, call.width));
    // A lane group may run past the last tap, into columns the call reads
    // anyway; it must stay within them.
    const int64_t last_read = std::clamp<int64_t>(
        (((render_x0 + call.width - 1) * runs.step - kUnit) >> kShift) + nx - 1, 0,
        source.width - 1);
    const int64_t pad_columns = (lane_stride + source.channels - 1) / source.channels;
    // Pixel u may use lanes while its first column + pad_columns - 1 <= last_read.
    const int64_t first_past = (last_read - pad_columns + 2) * kUnit - runs.x0;
    const int64_t vector_end = first_past <= 0 ? 0 : (first_past + runs.step - 1) / runs.step;
    runs.vector_end = static_cast<int32_t>(std::clamp<int64_t>(vector_end, 0, runs.interior_end));
    runs.last_read = last_read;
    return runs;
}

uint8_t *dest_pixel(const HyperPlane &dest, int64_t x, int64_t y)
{
    return reinterpret_cast<uint8_t *>(dest.origin + static_cast<uintptr_t>(y * dest.rowstride) +
                                       static_cast<uintptr_t>(x * dest.channels));
}

}  // namespace

void hyper_table_release(HyperTable *table)
{
    free(table->weights);
    free(table->rows);
    free(table->columns);
    free(table->interleaved);
    for (uint32_t *&lanes : table->lanes)
        free(lanes);
    for (uint32_t *&lanes : table->pair_lanes)
        free(lanes);
    for (uint32_t *&lanes : table->pair_high_lanes)
        free(lanes);
    *table = {};
}

const char *hyper_level_name(HyperLevel level)
{
    switch (level) {
    case HYPER_SSE2:
        return "sse2";
    case HYPER_AVX2:
        return "avx2";
    case HYPER_NEON:
        return "neon";
    default:
        return "portable";
    }
}

bool hyper_level_available(HyperLevel level)
{
    switch (level) {
    case HYPER_PORTABLE:
        return true;
#if defined(__x86_64__)
    case HYPER_SSE2:
        return true;
    case HYPER_AVX2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
#endif
#if defined(__aarch64__)
    case HYPER_NEON:
        return true;
#endif
    default:
        return false;
    }
}

HyperLevel hyper_level()
{
    int level = g_level.load(std::memory_order_relaxed);
    if (level < 0) {
        level = level_from_environment();
        g_level.store(level, std::memory_order_relaxed);
    }
    return static_cast<HyperLevel>(level);
}

bool hyper_set_level(HyperLevel level)
{
    if (!hyper_level_available(level))
        return false;
    g_level.store(level, std::memory_order_relaxed);
    return true;
}

bool hyper_render(HyperTable *table, const HyperPlane *source, const HyperPlane *dest,
                  const HyperCall *call, bool composite)
{
    if (call->width < 1 || call->height < 1)
        return true;
    if (!table->weights || table->scale_x != call->scale_x || table->scale_y != call->scale_y) {
        if (!build_weights(table, call->scale_x, call->scale_y))
            return false;
    }
    const bool alpha = source->channels == 4;
    composite = composite && alpha;  // over an opaque source it is the plain scale
    const int32_t nx = table->taps_x, ny = table->taps_y;
    const int32_t channels = source->channels;
    const LevelLoops loops = loops_of(hyper_level());
    const uint32_t *lanes = nullptr;
    int32_t lane_stride = 0;
    if (!alpha || loops.rgba) {
        lanes = lane_weights(table, channels);
        if (!lanes)
            return false;
        lane_stride = table->lane_stride[channels];
    }
    const RowLoop interior_loop = channels == 1 ? loops.l8 : loops.rgb;

    Runs runs = row_runs(*source, *call, nx, lane_stride);
    // Two rows per product on 16-bit weights: the source rows of each
    // destination row are interleaved once, in pairs, for all its pixels.
    const uint32_t *pair_lanes = nullptr, *pair_high = nullptr;
    int64_t pair_first = 0, pair_count_bytes = 0, pair_stride = 0;
    // Magnified both ways, where destination rows share their source rows
    // and a pixel has few taps, RGB pairs take four lanes a pixel: whole
    // pixels in every lane group and one sum, for a few more products.
    const bool padded =
        channels == 3 && fixed_step(call->scale_y) < kUnit && fixed_step(call->scale_x) < kUnit;
    const int32_t pair_channels = padded ? 4 : channels;
    int32_t pair_lane_stride = lane_stride;
    if (!alpha && loops.interleave && runs.interior_end > 0) {
        if (padded && !lane_weights(table, 4))
            return false;
        pair_lane_stride = table->lane_stride[pair_channels];
        pair_lanes = pair_weights(table, pair_channels, false);
        if (table->max_weight > INT16_MAX) {
            pair_high = pair_weights(table, pair_channels, true);
            if (!pair_high)
                return false;
        }
        pair_first = std::clamp<int64_t>(runs.x0 >> kShift, 0, source->width - 1);
        pair_count_bytes = (runs.last_read - pair_first + 1) * pair_channels;
        pair_stride = pair_count_bytes + pair_lane_stride;
        if (!pair_lanes || !grow_rows(table, size_t(pair_stride) * ((ny + 1) / 2)))
            return false;
        runs.vector_end = runs.interior_end;
    }
    // Magnified both ways, RGBA rows share their source rows and each pixel
    // is read by several: premultiplied once for all of them.
    const bool premultiply = alpha && loops.rgba && fixed_step(call->scale_y) < kUnit &&
                             fixed_step(call->scale_x) < kUnit && runs.interior_end > 0;
    int64_t premultiplied_first = 0, premultiplied_count = 0, premultiplied_stride = 0;
    if (premultiply) {
        premultiplied_first = std::clamp<int64_t>(runs.x0 >> kShift, 0, source->width - 1);
        premultiplied_count = runs.last_read - premultiplied_first + 1;
        premultiplied_stride = premultiplied_count * 4 + lane_stride;
        if (!grow_rows(table, size_t(premultiplied_stride) * ny))
            return false;
        runs.vector_end = runs.interior_end;
    }
    int64_t interleaved_row = INT64_MIN;  // the first row tap of the rows in the buffer
    const int64_t step_y = fixed_step(call->scale_y);
    const int64_t render_y0 = call->y - render_origin(call->offset_y);
    const int32_t shift = __builtin_ctz(static_cast<uint32_t>(call->check_size));
    const uint8_t colors[2][3] = {
        {uint8_t(call->check_color1 >> 16), uint8_t(call->check_color1 >> 8),
         uint8_t(call->check_color1)},
        {uint8_t(call->check_color2 >> 16), uint8_t(call->check_color2 >> 8),
         uint8_t(call->check_color2)}};

    RowContext row = {table->rows, table->weights, nx, ny, channels};
    int32_t *columns = table->columns;
    for (int32_t t = 0; t < call->height; t++) {
        const int64_t y = render_y0 * step_y - kUnit + t * step_y;
        const int64_t first_row = y >> kShift;
        for (int32_t r = 0; r < ny; r++) {
            const int64_t sy = std::clamp<int64_t>(first_row + r, 0, source->height - 1);
            row.rows[r] = reinterpret_cast<const uint8_t *>(
                source->origin + static_cast<uintptr_t>(sy * source->rowstride));
        }
        const int32_t phase_y = static_cast<int32_t>((y >> 12) & 15);
        row.weights = table->weights + size_t(phase_y) * kPhases * nx * ny;
        uint8_t *out = dest_pixel(*dest, call->x, int64_t{call->y} + t);
        const int32_t row_odd = ((t + call->check_y) >> shift) & 1;

        // Pixel u from the taps in `columns`; `edge` picks the edge runs' rounding.
        auto emit = [&](int32_t u, int64_t x, bool edge) {
            const int32_t *w = block_at(row, x);
            uint8_t *o = out + int64_t{u} * dest->channels;
            if (!alpha) {
                opaque_pixel(row, w, columns, edge, o, dest->channels);
            } else if (composite) {
                const int32_t odd = row_odd ^ (((u + call->check_x) >> shift) & 1);
                alpha_pixel(row, w, columns, colors[odd], o);
                if (dest->channels == 4)
                    o[3] = 255;
            } else {
                alpha_pixel(row, w, columns, nullptr, o);
            }
        };
        auto edge_pixel = [&](int32_t u) {
            const int64_t x = runs.x0 + u * runs.step;
            const int64_t first = x >> kShift;
            for (int32_t c = 0; c < nx; c++)
                columns[c] = static_cast<int32_t>(
                    std::clamp<int64_t>(first + c, 0, source->width - 1) * channels);
            emit(u, x, true);
        };

        int32_t u = 0;
        for (; u < call->width && ((runs.x0 + u * runs.step) >> kShift) < 0; u++)
            edge_pixel(u);
        const HyperRun run = {row.rows,
                              lanes + size_t(phase_y) * kPhases * ny * lane_stride,
                              ny,
                              lane_stride,
                              runs.x0 + u * runs.step,
                              runs.step,
                              runs.vector_end - u,
                              out + int64_t{u} * dest->channels,
                              dest->channels};
        if (!alpha && u < runs.vector_end) {
            HyperRowJob job = {run,    nullptr, pair_stride, pair_first, (ny + 1) / 2,
                               nullptr, padded};
            if (pair_lanes) {
                // Magnified rows share their taps with the row before.
                if (interleaved_row != first_row && padded) {
                    loops.interleave_padded(row.rows, ny, pair_first, pair_count_bytes / 4,
                                      pair_stride, table->interleaved);
                    interleaved_row = first_row;
                } else if (interleaved_row != first_row) {
                    loops.interleave(row.rows, ny, pair_first * channels, pair_count_bytes,
                                     pair_stride, table->interleaved);
                    interleaved_row = first_row;
                }
                const size_t phase_block = size_t(phase_y) * kPhases * job.pair_count;
                job.lane_stride = pair_lane_stride;
                job.lanes = pair_lanes + phase_block * pair_lane_stride;
                job.pairs = table->interleaved;
                if (pair_high)
                    job.high_lanes = pair_high + phase_block * pair_lane_stride;
            }
            interior_loop(&job);
            u = runs.vector_end;
        }
        if (alpha && loops.rgba && u < runs.vector_end) {
            HyperAlphaJob job = {run,   composite ? colors : nullptr,
                                 u + call->check_x,
                                 shift, row_odd, nullptr, premultiplied_stride, premultiplied_first};
            if (premultiply) {
                if (interleaved_row != first_row) {
                    loops.premultiply(row.rows, ny, premultiplied_first, premultiplied_count,
                                     premultiplied_stride, table->interleaved);
                    interleaved_row = first_row;
                }
                job.premultiplied_rows = table->interleaved;
            }
            loops.rgba(&job);
            u = runs.vector_end;
        }
        // The interior reads its taps unclamped, its position carried in 32 bits.
        for (; u < runs.interior_end; u++) {
            const int32_t x32 = static_cast<int32_t>(static_cast<uint32_t>(runs.x0 + u * runs.step));
            for (int32_t c = 0; c < nx; c++)
                columns[c] = static_cast<int32_t>((int64_t{x32 >> kShift} + c) * channels);
            emit(u, x32, false);
        }
        for (; u < call->width; u++)
            edge_pixel(u);
    }
    return true;
}
