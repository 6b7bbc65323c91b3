// Views: integer handles with bounds, registered by the host and asked for
// by presentation.
#include <new>
#include <unordered_map>

#include "layer.h"

using namespace pf_layer;

namespace {

// A view's bounds and how many times pf_view_bounds has found it; changing the bounds keeps the
// count, unregistering drops both.
struct View {
    PfRect bounds;
    long queries;
};

// Starts at 1 and only goes up, so 0 stays free to mean failure and an unregistered handle is not
// given out again.
intptr_t g_next_view = 1;
long g_viewless_queries;  // bounds asked for view 0 or an unknown view

std::unordered_map<intptr_t, View> &views()
{
    // Built on the first call; callers hold the LayerLock while they use the map or an entry in
    // it.
    static std::unordered_map<intptr_t, View> registered;
    return registered;
}

}  // namespace

PfRect pf_view_bounds(intptr_t view)
{
    LayerLock lock;
    auto found = views().find(view);
    if (view == 0 || found == views().end()) {
        g_viewless_queries++;
        return PfRect{0, 0, 0, 0};
    }
    found->second.queries++;
    return found->second.bounds;
}

intptr_t pf_view_register(double x, double y, double width, double height)
{
    LayerLock lock;
    intptr_t view = g_next_view++;
    try {
        views()[view] = View{PfRect{x, y, width, height}, 0};
    } catch (const std::bad_alloc &) {
        // The exception must not cross the C interface; the handle already taken is skipped, and
        // nothing is registered under it.
        return 0;
    }
    return view;
}

int pf_view_set_bounds(intptr_t view, double x, double y, double width, double height)
{
    LayerLock lock;
    auto found = views().find(view);
    if (found == views().end())
        return -1;
    found->second.bounds = PfRect{x, y, width, height};
    return 0;
}

int pf_view_unregister(intptr_t view)
{
    LayerLock lock;
    return views().erase(view) ? 0 : -1;
}

long pf_view_bounds_queries(intptr_t view)
{
    LayerLock lock;
    if (view == 0)
        return g_viewless_queries;
    auto found = views().find(view);
    // An unknown view gives 0 here; its queries were added to the count that view 0 reads.
    return found == views().end() ? 0 : found->second.queries;
}
