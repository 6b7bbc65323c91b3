// The kernel's interior tap loop built for AVX2: 8 lanes of 32 bits.
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#define HYPER_LANES 8
#define HYPER_ROWS_SUFFIX avx2

namespace {
typedef uint32_t U32vIn __attribute__((vector_size(HYPER_LANES * 4)));
inline U32vIn widen_bytes(const uint8_t *p)
{
    return (U32vIn)_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}

inline U32vIn madd_pairs(U32vIn a, U32vIn b)
{
    return (U32vIn)_mm256_madd_epi16((__m256i)a, (__m256i)b);
}
// Sixteen bytes of two rows into sixteen lanes of 16-bit halves.
inline void interleave16(const uint8_t *a, const uint8_t *b, uint32_t *out)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
    __m256i *o = reinterpret_cast<__m256i *>(out);
    _mm256_storeu_si256(o, _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(x, y)));
    _mm256_storeu_si256(o + 1, _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(x, y)));
}
}  // namespace

#include "hyper_rows_simd.h"
