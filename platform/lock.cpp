// The graphics layer's lock: one caller at a time, and a fork that finds the
// layer's state whole.
#include <pthread.h>

#include <mutex>

#include "layer.h"

namespace pf_layer {
namespace {

// A host may call the layer from any thread (ctypes gives up the interpreter
// lock for each call, so a second Python thread can read a context back
// while the module paints): every entry that reaches the layer's state holds
// this lock for the whole of its work. It is held across fork too, so that
// the child's only thread finds it free and the state whole.
std::mutex g_layer_mutex;

void hold_for_fork()
{
    g_layer_mutex.lock();
}

void release_in_parent()
{
    g_layer_mutex.unlock();
}

// The child of a fork holds a copy of the parent's connection: the same
// socket, the same request numbers. It never writes to it, and makes its own
// at its first need. Nothing is freed here: most children exec at once, and
// an allocator another thread held at the fork may not be usable yet.
void release_in_child()
{
    abandon_display(true);
    g_layer_mutex.unlock();
}

}  // namespace

LayerLock::LayerLock()
{
    static const int registered = pthread_atfork(hold_for_fork, release_in_parent, release_in_child);
    (void)registered;
    g_layer_mutex.lock();
    settle_connection();
}

LayerLock::~LayerLock()
{
    g_layer_mutex.unlock();
}

}  // namespace pf_layer
