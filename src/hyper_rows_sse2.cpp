// The kernel's interior tap loop built for SSE2: 4 lanes of 32 bits.
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

#define HYPER_LANES 4
#define HYPER_ROWS_SUFFIX sse2

namespace {
typedef uint32_t U32vIn __attribute__((vector_size(HYPER_LANES * 4)));
// Four bytes into four lanes: zeros interleaved twice.
inline U32vIn widen_bytes(const uint8_t *p)
{
    int32_t word;
    memcpy(&word, p, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = _mm_cvtsi32_si128(word);
    return (U32vIn)_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero);
}

inline U32vIn madd_pairs(U32vIn a, U32vIn b)
{
    return (U32vIn)_mm_madd_epi16((__m128i)a, (__m128i)b);
}
// Sixteen bytes of two rows into sixteen lanes of 16-bit halves.
inline void interleave16(const uint8_t *a, const uint8_t *b, uint32_t *out)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
    const __m128i low = _mm_unpacklo_epi8(x, y), high = _mm_unpackhi_epi8(x, y);
    __m128i *o = reinterpret_cast<__m128i *>(out);
    _mm_storeu_si128(o, _mm_unpacklo_epi8(low, zero));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi8(low, zero));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi8(high, zero));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi8(high, zero));
}
}  // namespace

#include "hyper_rows_simd.h"
