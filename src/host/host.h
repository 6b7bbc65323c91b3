// The core's one seam to its host: the calls that need the interpreter. A
// binding installs its table at import; the core units never see the
// interpreter, so they build and test without one and serve every binding.
#pragma once

struct HostCallbacks {
    // Queued work waits: ask the host for idle time. Runs host code.
    void (*wake_idle)();
    // Gives back one owner reference an image record held. Runs host code.
    void (*release_owner)(void *owner);
};

// Installs `callbacks`, kept by address for the life of the process. Before
// any table is installed, or where a member is null, the call does nothing:
// a wake-up is dropped and an owner simply forgotten.
void host_install(const HostCallbacks *callbacks);

void host_wake_idle();
void host_release_owner(void *owner);
