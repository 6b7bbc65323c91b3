// The kernel's interior tap loop built for SSE2: 4 lanes of 32 bits.
#define HYPER_LANES 4
#define HYPER_ROWS_SUFFIX sse2
#include "hyper_rows_simd.h"
