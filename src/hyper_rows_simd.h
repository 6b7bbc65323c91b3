// The interior tap loop over lanes of HYPER_LANES 32-bit sums, written once
// with the compiler's vector types and built once per instruction set (each
// unit defines HYPER_LANES and HYPER_ROWS_SUFFIX). The sums are the integer
// table's exact unsigned 32-bit sums, only added in another order, so every
// level gives the same bytes. Everything here stays local to its unit: a
// helper built for AVX2 must never stand in for the SSE2 one.
#include <cstring>

#include "hyper_rows.h"

#define HYPER_CAT2(a, b) a##b
#define HYPER_CAT(a, b) HYPER_CAT2(a, b)

namespace {

typedef uint32_t U32v __attribute__((vector_size(HYPER_LANES * 4)));
typedef uint8_t U8v __attribute__((vector_size(HYPER_LANES)));

inline U32v load_bytes(const uint8_t *p)
{
    U8v b;
    memcpy(&b, p, sizeof b);
    return __builtin_convertvector(b, U32v);
}

inline U32v load_weights(const uint32_t *p)
{
    U32v w;
    memcpy(&w, p, sizeof w);
    return w;
}

// Lane l of the lane group k holds channel (k * lanes + l) % channels of its
// tap, so groups k and k + 3 hold the same channels in the same lanes.
template <int Channels>
inline void interior_row(const HyperRowJob &job)
{
    constexpr int kGroups = Channels == 3 ? 3 : 1;
    const int32_t stride = job.lane_stride;
    const int32_t groups = stride / HYPER_LANES;
    const int32_t block = job.taps_y * stride;
    int64_t x = job.x;
    uint8_t *out = job.out;
    for (int32_t u = 0; u < job.count; u++, x += job.step, out += job.out_channels) {
        // The interior carries the position in 32 bits.
        const int32_t x32 = static_cast<int32_t>(static_cast<uint32_t>(x));
        const uint32_t *w = job.lanes + ((x32 >> 12) & 15) * block;
        const int64_t offset = int64_t{x32 >> 16} * Channels;
        U32v sums[kGroups] = {};
        for (int32_t k = 0; k < groups; k++) {
            U32v acc = {};
            for (int32_t r = 0; r < job.taps_y; r++)
                acc += load_weights(w + r * stride + k * HYPER_LANES) *
                       load_bytes(job.rows[r] + offset + k * HYPER_LANES);
            sums[kGroups == 3 ? k % 3 : 0] += acc;
        }
        uint32_t channel[3] = {0, 0, 0};
        for (int g = 0; g < kGroups; g++)
            for (int l = 0; l < HYPER_LANES; l++)
                channel[(g * HYPER_LANES + l) % Channels] += sums[g][l];
        if (Channels == 1) {
            const uint8_t v = static_cast<uint8_t>((channel[0] + 0xffff) >> 16);
            out[0] = v;
            if (job.out_channels == 3)
                out[1] = out[2] = v;
        } else {
            for (int c = 0; c < 3; c++)
                out[c] = static_cast<uint8_t>((channel[c] + 0xffff) >> 16);
        }
    }
}

}  // namespace

void HYPER_CAT(hyper_rows_l8_, HYPER_ROWS_SUFFIX)(const HyperRowJob *job)
{
    interior_row<1>(*job);
}

void HYPER_CAT(hyper_rows_rgb_, HYPER_ROWS_SUFFIX)(const HyperRowJob *job)
{
    interior_row<3>(*job);
}
