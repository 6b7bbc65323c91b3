// Wake-ups counted by the core tests' stand-in for the binding.
#pragma once

extern int g_fake_wakeups;
