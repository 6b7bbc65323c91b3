// The kernel's interior tap loop built for AVX2: 8 lanes of 32 bits.
#define HYPER_LANES 8
#define HYPER_ROWS_SUFFIX avx2
#include "hyper_rows_simd.h"
