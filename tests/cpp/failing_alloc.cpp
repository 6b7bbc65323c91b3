// Replaces malloc, calloc and realloc for the test binary; they pass through
// to the C library unless a failure is armed.
#include "failing_alloc.h"

#include <cstddef>

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);

namespace {

int g_skip = -1;

bool refuse()
{
    if (g_skip < 0)
        return false;
    return g_skip-- == 0;
}

}  // namespace

void fail_allocation_after(int skip)
{
    g_skip = skip;
}

extern "C" void *malloc(size_t size)
{
    return refuse() ? nullptr : __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    return refuse() ? nullptr : __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, size_t size)
{
    return refuse() ? nullptr : __libc_realloc(block, size);
}
