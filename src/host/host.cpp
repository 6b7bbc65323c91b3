// The installed host callbacks.
#include "host.h"

namespace {

const HostCallbacks *g_host = nullptr;

}  // namespace

void host_install(const HostCallbacks *callbacks)
{
    // A later install replaces the whole table, and null makes both calls below do nothing again.
    g_host = callbacks;
}

void host_wake_idle()
{
    if (g_host && g_host->wake_idle)
        g_host->wake_idle();
}

void host_release_owner(void *owner)
{
    // Tests the table before reading its member.
    if (g_host && g_host->release_owner)
        g_host->release_owner(owner);
}
