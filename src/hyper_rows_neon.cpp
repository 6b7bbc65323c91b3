// The kernel's interior tap loop built for NEON: 4 lanes of 32 bits.
#define HYPER_LANES 4
#define HYPER_ROWS_SUFFIX neon
#include "hyper_rows_simd.h"
