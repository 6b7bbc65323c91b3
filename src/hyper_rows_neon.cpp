// The kernel's interior tap loop built for NEON: 4 lanes of 32 bits.
#include <cstdint>
#include <cstring>

#include <arm_neon.h>

#define HYPER_LANES 4
#define HYPER_ROWS_SUFFIX neon

namespace {
typedef uint32_t U32vIn __attribute__((vector_size(HYPER_LANES * 4)));
// Four bytes into four lanes, widened twice.
inline U32vIn widen_bytes(const uint8_t *p)
{
    uint32_t word;
    memcpy(&word, p, 4);
    const uint8x8_t bytes = vreinterpret_u8_u32(vdup_n_u32(word));
    return (U32vIn)vmovl_u16(vget_low_u16(vmovl_u8(bytes)));
}

inline U32vIn madd_pairs(U32vIn a, U32vIn b)
{
    const int16x8_t x = vreinterpretq_s16_u32(a), y = vreinterpretq_s16_u32(b);
    const int32x4_t low = vmull_s16(vget_low_s16(x), vget_low_s16(y));
    const int32x4_t high = vmull_high_s16(x, y);
    return vreinterpretq_u32_s32(vpaddq_s32(low, high));
}
// Sixteen bytes of two rows into sixteen lanes of 16-bit halves.
inline void interleave16(const uint8_t *a, const uint8_t *b, uint32_t *out)
{
    const uint8x16x2_t zipped = vzipq_u8(vld1q_u8(a), vld1q_u8(b));
    for (int i = 0; i < 2; i++) {
        vst1q_u16(reinterpret_cast<uint16_t *>(out + 8 * i), vmovl_u8(vget_low_u8(zipped.val[i])));
        vst1q_u16(reinterpret_cast<uint16_t *>(out + 8 * i + 4), vmovl_u8(vget_high_u8(zipped.val[i])));
    }
}
}  // namespace

#include "hyper_rows_simd.h"
