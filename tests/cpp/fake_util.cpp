// Stand-in for the binding's wake-up slot: the core tests count wake-ups
// instead of calling into an interpreter.
#include "util.h"
#include "fake_util.h"

_object *g_pyidlewakeup = nullptr;
int g_fake_wakeups = 0;

void util_set_wakeup(_object *callable)
{
    g_pyidlewakeup = callable;
}

void util_wakeup_idle()
{
    g_fake_wakeups++;
}
