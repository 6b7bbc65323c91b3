// The process-wide wake-up slot and the call through which renderers ask the
// host for idle time: part of each binding, which installs util_wakeup_idle
// as the core's wake-up callback (host.h).
#pragma once

// The interpreter's object type, named without its headers.
struct _object;

// The host's wake-up callable; null until `init`. The slot holds its own
// reference.
extern _object *g_pyidlewakeup;

// Stores `callable` (borrowed) in the slot, taking a reference of its own
// before giving back the one to the callable it replaces.
void util_set_wakeup(_object *callable);

// Calls the wake-up callable with no arguments; a failure is printed and
// dropped. Does nothing before `init`.
void util_wakeup_idle();
