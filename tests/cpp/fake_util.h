// The core tests' stand-in for a binding: wake-ups are counted.
#pragma once

#include "host.h"

extern int g_fake_wakeups;
// Installed before main(); a test that installs its own table puts this back.
extern const HostCallbacks g_fake_host;
