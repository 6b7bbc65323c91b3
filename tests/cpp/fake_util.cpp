// Stand-in for a binding's callback table: the core tests count wake-ups
// instead of calling into an interpreter, and forget owners.
#include "fake_util.h"

int g_fake_wakeups = 0;

namespace {

void count_wakeup()
{
    g_fake_wakeups++;
}

const bool g_installed = (host_install(&g_fake_host), true);

}  // namespace

const HostCallbacks g_fake_host = {count_wakeup, nullptr};
