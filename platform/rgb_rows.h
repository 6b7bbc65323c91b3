// Packed RGB rows as 32-bit pixels 0xffRRGGBB in native byte order: cairo's
// RGB24 and a 24-bit TrueColor X image alike. A portable form, and a byte
// shuffle of four pixels at a time where the processor has one; both give the
// same words, which the tests check on random rows.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PF_RGB_ROWS_SSSE3 1
#endif

namespace pf_rows {

// Reads exactly width * 3 bytes at `in`, writes exactly `width` words.
inline void rgb_row_to_words_portable(const uint8_t *in, int width, uint32_t *out)
{
    for (int x = 0; x < width; x++, in += 3)
        out[x] = 0xff000000u | uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
}

#ifdef PF_RGB_ROWS_SSSE3
// A 16-byte load covers four pixels and stays inside the row while six pixels
// remain; the rest goes the portable way.
__attribute__((target("ssse3"))) inline void rgb_row_to_words_ssse3(const uint8_t *in, int width,
                                                                    uint32_t *out)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
    int x = 0;
    for (; x + 6 <= width; x += 4) {
        __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 3));
        __m128i words = _mm_or_si128(_mm_shuffle_epi8(pixels, order), opaque);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), words);
    }
    rgb_row_to_words_portable(in + x * 3, width - x, out + x);
}
#endif

// Whether rgb_row_to_words takes the shuffle on this processor.
inline bool rgb_rows_simd()
{
#ifdef PF_RGB_ROWS_SSSE3
    static const bool has_ssse3 = __builtin_cpu_supports("ssse3");
    return has_ssse3;
#else
    return false;
#endif
}

inline void rgb_row_to_words(const uint8_t *in, int width, uint32_t *out)
{
#ifdef PF_RGB_ROWS_SSSE3
    if (rgb_rows_simd()) {
        rgb_row_to_words_ssse3(in, width, out);
        return;
    }
#endif
    rgb_row_to_words_portable(in, width, out);
}

}  // namespace pf_rows
