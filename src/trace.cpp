// The trace switch and the two writers.
#include "trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// Set before any renderer exists; relaxed, since nothing else is ordered by it.
std::atomic<bool> g_trace_on{true};

}  // namespace

void trace_enable(bool on)
{
    g_trace_on.store(on, std::memory_order_relaxed);
}

bool trace_enabled()
{
    return g_trace_on.load(std::memory_order_relaxed);
}

void trace_puts(const char *line)
{
    if (trace_enabled())
        puts(line);
}

void trace_printf(const char *format, ...)
{
    if (!trace_enabled())
        return;
    va_list values;
    va_start(values, format);
    vprintf(format, values);
    va_end(values);
}
