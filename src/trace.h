// The trace lines: fixed text on the process's standard output, written by
// the C library, never through an interpreter's streams. One switch for the
// process, which the binding sets once, at import.
#pragma once

// On until a binding says otherwise.
void trace_enable(bool on);
bool trace_enabled();

// As puts and printf, when the switch is on; nothing otherwise.
void trace_puts(const char *line);
void trace_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
