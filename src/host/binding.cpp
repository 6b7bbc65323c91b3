// The part of the module that both interpreters share: handle bookkeeping,
// the module lock, deferred owner releases and wake-ups, argument checks, the
// trace lines and the methods whose conversions read the same under Python
// 2.7 and Python 3.
#include "binding.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "host.h"
#include "image.h"
#include "trace.h"
#include "util.h"

const char BINDING_STALE_HANDLE[] = "renderer handle is not valid (freed, or not made by create)";

namespace {

// Serialises the engine for every host thread: the renderers, the live set,
// the render buffer and the handles' words are reached only under it.
std::mutex g_module_mutex;

// Every renderer that `create` made and that has not been released since. A
// handle is honoured only when it names one of these, so a stale or foreign
// handle raises instead of reaching freed or unrelated memory.
std::unordered_set<ViewRenderer *> *g_live_renderers;

// Owner references given back by the image record wait here until the
// thread that dropped them has left the engine: giving one back can run any
// Python code (a __del__), which may call into the module again. Its own
// lock, so that a release never waits for engine work.
std::mutex g_pending_mutex;
std::vector<PyObject *> *g_pending_owners;

thread_local int t_call_depth;
// The engine asked for a wake-up during this thread's work: made once the
// module lock is free, so that the host's callable may call the module.
thread_local bool t_wake_wanted;

void defer_owner_release(void *owner)
{
    std::lock_guard<std::mutex> hold(g_pending_mutex);
    try {
        g_pending_owners->push_back(static_cast<PyObject *>(owner));
    } catch (...) {
        // Not reached: binding_find made the room. Without the interpreter's
        // lock the reference cannot be given back here; it is kept for good.
    }
}

void want_wakeup()
{
    t_wake_wanted = true;
}

const HostCallbacks g_python_host = {want_wakeup, defer_owner_release};

// "0" turns the trace lines off and "1" on; anything else keeps the
// interpreter's default.
void read_trace_switch()
{
    const char *value = getenv("IMAGERENDERER_TRACE");
    bool on = PY_MAJOR_VERSION < 3;
    if (value && strcmp(value, "0") == 0)
        on = false;
    else if (value && strcmp(value, "1") == 0)
        on = true;
    trace_enable(on);
}

#if PY_MAJOR_VERSION >= 3
// A fork taken while another thread works in the engine must not leave the
// child a module lock that nobody will release, nor a renderer half changed:
// the lock is held across the fork, taken before the graphics layer's own
// (whose holders never wait for the module lock).
PyObject *hold_for_fork(PyObject *, PyObject *)
{
    if (!g_module_mutex.try_lock()) {
        Py_BEGIN_ALLOW_THREADS
        g_module_mutex.lock();
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyObject *release_after_fork(PyObject *, PyObject *)
{
    g_module_mutex.unlock();
    Py_RETURN_NONE;
}

PyMethodDef g_fork_hooks[] = {
    {"hold", hold_for_fork, METH_NOARGS, nullptr},
    {"release", release_after_fork, METH_NOARGS, nullptr},
};

// Python 3 runs its before-fork callables ahead of the C library's fork
// handlers, so the module lock comes before the graphics layer's, as in the
// engine. False with the error.
bool register_fork_hooks()
{
    PyObject *os = PyImport_ImportModule("os");
    if (!os)
        return false;
    PyObject *hold = PyCFunction_New(&g_fork_hooks[0], nullptr);
    PyObject *release = PyCFunction_New(&g_fork_hooks[1], nullptr);
    PyObject *result = nullptr;
    PyObject *register_at_fork = PyObject_GetAttrString(os, "register_at_fork");
    if (hold && release && register_at_fork) {
        PyObject *none = PyTuple_New(0);
        PyObject *keywords = Py_BuildValue("{sOsOsO}", "before", hold, "after_in_parent",
                                           release, "after_in_child", release);
        if (none && keywords)
            result = PyObject_Call(register_at_fork, none, keywords);
        Py_XDECREF(none);
        Py_XDECREF(keywords);
    }
    Py_XDECREF(register_at_fork);
    Py_XDECREF(hold);
    Py_XDECREF(release);
    Py_DECREF(os);
    Py_XDECREF(result);
    return result != nullptr;
}
#else
// Python 2.7 has no before-fork callables: the child makes the lock anew. A
// thread that was in the engine at the fork leaves its renderer to the child
// as it stood; such a child should only exec.
void renew_in_child()
{
    new (&g_module_mutex) std::mutex;
}

bool register_fork_hooks()
{
    pthread_atfork(nullptr, nullptr, renew_in_child);
    return true;
}
#endif

}  // namespace

MethodScope::MethodScope()
{
    t_call_depth++;
}

MethodScope::~MethodScope()
{
    if (--t_call_depth > 0)
        return;
    for (;;) {
        PyObject *owner;
        {
            std::lock_guard<std::mutex> hold(g_pending_mutex);
            if (g_pending_owners->empty())
                return;
            owner = g_pending_owners->back();
            g_pending_owners->pop_back();  // the room stays for the next call
        }
        Py_DECREF(owner);
    }
}

ModuleLock::ModuleLock(bool let_go) : saved_(nullptr)
{
    if (!let_go && g_module_mutex.try_lock())
        return;
    saved_ = PyEval_SaveThread();
    g_module_mutex.lock();
}

ModuleLock::~ModuleLock()
{
    g_module_mutex.unlock();
    if (saved_)
        PyEval_RestoreThread(saved_);
}

bool binding_setup()
{
    // A failed allocation leaves the module uncreated, and the import
    // reports the interpreter's error.
    if (g_live_renderers)
        return true;
    g_live_renderers = new (std::nothrow) std::unordered_set<ViewRenderer *>;
    g_pending_owners = new (std::nothrow) std::vector<PyObject *>;
    if (!g_live_renderers || !g_pending_owners || !register_fork_hooks()) {
        delete g_live_renderers;
        delete g_pending_owners;
        g_live_renderers = nullptr;
        g_pending_owners = nullptr;
        if (!PyErr_Occurred())
            PyErr_NoMemory();
        return false;
    }
    read_trace_switch();
    host_install(&g_python_host);
    return true;
}

bool binding_add_attributes(PyObject *module)
{
    return PyModule_AddStringConstant(module, "__version__", IMAGERENDERER_VERSION) == 0;
}

// The insertion's exception must not reach the interpreter.
bool binding_track(ViewRenderer *renderer)
{
    try {
        g_live_renderers->insert(renderer);
        return true;
    } catch (...) {
        return false;
    }
}

bool binding_untrack(ViewRenderer *renderer)
{
    return g_live_renderers->erase(renderer) != 0;
}

BindingStatus binding_find(void **slot, ViewRenderer **renderer)
{
    *renderer = static_cast<ViewRenderer *>(slot && binding_slot_live(slot) ? *slot : nullptr);
    if (!*renderer || !g_live_renderers->count(*renderer))
        return BINDING_STALE;
    // A call gives back at most one owner, and room for it is made first: a
    // release that found no room would have nowhere to wait.
    std::lock_guard<std::mutex> hold(g_pending_mutex);
    try {
        g_pending_owners->reserve(g_pending_owners->size() + 1);
    } catch (...) {
        return BINDING_NO_MEMORY;
    }
    return BINDING_DONE;
}

bool binding_succeeded(BindingStatus status)
{
    switch (status) {
    case BINDING_DONE:
        return true;
    case BINDING_STALE:
        PyErr_SetString(PyExc_ValueError, BINDING_STALE_HANDLE);
        return false;
    case BINDING_NO_MEMORY:
    case BINDING_REFUSED:
        PyErr_NoMemory();
        return false;
    }
    return false;
}

void binding_deliver_wakeups()
{
    if (!t_wake_wanted)
        return;
    t_wake_wanted = false;
    util_wakeup_idle();
}

namespace {

void **parse_handle(PyObject *args, const char *format, va_list outputs)
{
    va_list peek;
    va_copy(peek, outputs);
    PyObject **handle = va_arg(peek, PyObject **);
    va_end(peek);
    if (!PyArg_VaParse(args, format, outputs))
        return nullptr;
    void **slot = binding_handle_slot(*handle);
    if (!slot && !PyErr_Occurred())
        PyErr_SetString(PyExc_ValueError, BINDING_STALE_HANDLE);
    return slot;
}

}  // namespace

void **binding_parse_handle(PyObject *args, const char *format, ...)
{
    va_list outputs;
    va_start(outputs, format);
    void **slot = parse_handle(args, format, outputs);
    va_end(outputs);
    return slot;
}

void **binding_parse_live_handle(PyObject *args, const char *format, ...)
{
    va_list outputs;
    va_start(outputs, format);
    void **slot = parse_handle(args, format, outputs);
    va_end(outputs);
    if (!slot)
        return nullptr;
    BindingStatus status = binding_run(slot, false, [](ViewRenderer *) { return true; });
    return binding_succeeded(status) ? slot : nullptr;
}

bool BindingGeometry::fits(const ViewRenderer *renderer)
{
    scale_x = renderer->scale_x;
    scale_y = renderer->scale_y;
    return renderer_check_geometry(width, height, scale_x, scale_y) == RENDERER_GEOMETRY_OK;
}

void BindingGeometry::raise() const
{
    // The interpreter's own formatter knows no %g; the zoom is the clamped
    // one, the zoom the grid would have been laid out at.
    char message[160];
    snprintf(message, sizeof message,
             "a %dx%d image at zoom %g x %g is too large to lay out in tiles", width, height,
             renderer_clamp_scale(scale_x), renderer_clamp_scale(scale_y));
    PyErr_SetString(PyExc_MemoryError, message);
}

Py_ssize_t binding_pixel_length(int format, int width, int height)
{
    int64_t channels = image_format_channels(format);
    if (channels == 0 || width <= 0 || height <= 0)
        return 0;
    return static_cast<Py_ssize_t>(static_cast<int64_t>(width) * channels * height);
}

// Unknown format codes keep nothing to read and pass untested.
bool binding_check_pixel_length(Py_ssize_t length, int format, int width, int height)
{
    int64_t channels = image_format_channels(format);
    if (channels == 0)
        return true;
    int64_t rowstride = static_cast<int64_t>(width) * channels;
    if (rowstride > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "image width %d is too large for format %d", width, format);
        return false;
    }
    int64_t needed = width > 0 && height > 0 ? rowstride * height : 0;
    if (static_cast<int64_t>(length) < needed) {
        PyErr_Format(PyExc_ValueError,
                     "image data too short: %zd bytes for a %dx%d image of format %d, "
                     "%lld needed",
                     length, width, height, format, static_cast<long long>(needed));
        return false;
    }
    return true;
}

bool binding_check_copy_size(int32_t width, int32_t height)
{
    if (width < 0 || height < 0) {
        PyErr_Format(PyExc_ValueError, "image size %dx%d is not valid", width, height);
        return false;
    }
    // The packed rows must have a 32-bit stride, and the block a size.
    if (width > INT32_MAX / 3 ||
        static_cast<uint64_t>(width) * 3 * static_cast<uint64_t>(height) >= PY_SSIZE_T_MAX) {
        PyErr_Format(PyExc_ValueError, "image size %dx%d is too large to copy", width, height);
        return false;
    }
    return true;
}

namespace {

// A buffer export held for as long as an image reads the memory behind it:
// while it lasts the exporter refuses to resize (a bytearray raises
// BufferError) or to close (an mmap), so the memory cannot move under the
// renderer. It travels as the image record's owner, a capsule whose
// destructor gives the export back together with the host's owner when that
// is another object.
struct OwnerPin {
    Py_buffer export_view;  // holds one reference to the exporter
    PyObject *owner;        // held beside the export; null when it is the exporter
};

const char OWNER_PIN[] = "_no_vantrel_imagerenderer.owner_pin";

void owner_pin_free(OwnerPin *pin)
{
    PyBuffer_Release(&pin->export_view);
    Py_XDECREF(pin->owner);
    PyMem_Free(pin);
}

void owner_pin_release(PyObject *capsule)
{
    owner_pin_free(static_cast<OwnerPin *>(PyCapsule_GetPointer(capsule, OWNER_PIN)));
}

// The attribute `name` of `object` is true; false with no error when it has
// none or it cannot be read.
bool attribute_true(PyObject *object, const char *name)
{
    PyObject *value = PyObject_GetAttrString(object, name);
    if (!value) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(value);
    Py_DECREF(value);
    if (truth < 0)
        PyErr_Clear();
    return truth > 0;
}

}  // namespace

PyObject *binding_pin_export(Py_buffer *view, PyObject *owner)
{
    OwnerPin *pin = static_cast<OwnerPin *>(PyMem_Malloc(sizeof(OwnerPin)));
    if (!pin) {
        PyBuffer_Release(view);
        return PyErr_NoMemory();
    }
    pin->export_view = *view;
    Py_XINCREF(owner);
    pin->owner = owner;
    PyObject *capsule = PyCapsule_New(pin, OWNER_PIN, owner_pin_release);
    if (!capsule)
        owner_pin_free(pin);
    return capsule;
}

// ctypes names the object whose block another one views `_b_base_`, and says
// whether an object allocated its block itself in `_b_needsfree_`: only such
// a block can be resized. Memory from elsewhere (from_address, from_buffer)
// stays where its owner put it.
bool binding_memory_may_move(PyObject *exporter)
{
    if (!exporter || !PyObject_HasAttrString(exporter, "_b_needsfree_"))
        return false;
    PyObject *root = exporter;
    Py_INCREF(root);
    // A chain of views is short; the bound only keeps a cycle from spinning.
    for (int depth = 0; depth < 64; depth++) {
        PyObject *base = PyObject_GetAttrString(root, "_b_base_");
        if (!base) {
            PyErr_Clear();
            break;
        }
        if (base == Py_None) {
            Py_DECREF(base);
            break;
        }
        Py_DECREF(root);
        root = base;
    }
    bool owns = attribute_true(root, "_b_needsfree_");
    Py_DECREF(root);
    return owns;
}

PyObject *binding_copy_pixels(const void *data, Py_ssize_t length, PyObject *owner,
                              const uint8_t **copy)
{
    PyObject *bytes = PyBytes_FromStringAndSize(static_cast<const char *>(data), length);
    if (!bytes)
        return nullptr;
    *copy = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(bytes));
    PyObject *held = PyTuple_Pack(2, bytes, owner);
    Py_DECREF(bytes);
    return held;
}

PyObject *binding_hand_over_in_place(void **slot, const uint8_t *pixels, int format, int32_t width,
                                     int32_t height, PyObject *owner)
{
    uint8_t *owned = nullptr;
    return binding_hand_over(slot, &pixels, format, width, height, owner, &owned,
                             [&](ViewRenderer *) {
                                 trace_printf("- - format = %d\n", format);
                                 trace_printf("- image data at %p\n",
                                              static_cast<const void *>(pixels));
                                 return true;
                             });
}

// ---- the methods both bindings share ------------------------------------

PyDoc_STRVAR(init_doc,
"init(wakeup)\n\
\n\
Register wakeup, a callable taking no arguments, as the process's wake-up.\n\
It replaces any earlier one and serves every renderer. The module calls it,\n\
with the interpreter's lock held, after each refresh_rect that queued work\n\
on a renderer with an image; the host then calls on_idle until it returns\n\
False. Its result is ignored; an exception it raises is printed as a trace\n\
line and dropped. Nothing is tested: a value that cannot be called makes\n\
each later wake-up fail that way.");

static PyObject *init(PyObject *, PyObject *args)
{
    PyObject *callable;
    if (!PyArg_ParseTuple(args, "O", &callable))
        return nullptr;
    util_set_wakeup(callable);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(version_doc,
"version(*args) -> int\n\
\n\
Return 1, the version of the method table. Any arguments are ignored.\n\
The release of the module is __version__.");

static PyObject *version(PyObject *, PyObject *)
{
    return Py_BuildValue("i", 1);
}

PyDoc_STRVAR(create_doc,
"create(view) -> handle\n\
\n\
Make a renderer for the view whose graphics-layer handle is view (an int;\n\
0 is accepted) and return the opaque handle every other method takes. The\n\
renderer has no image, zoom 1 and a window of 0 x 0. It lives until free;\n\
under Python 3 a handle dropped without free releases it too.\n\
\n\
Raises TypeError when view is not an int, MemoryError when no renderer\n\
can be made.");

static PyObject *create(PyObject *, PyObject *args)
{
    trace_puts("create");
    long view;
    if (!PyArg_ParseTuple(args, "l", &view))
        return nullptr;
    ViewRenderer *renderer;
    bool tracked = false;
    {
        ModuleLock lock(false);
        renderer = renderer_new();
        if (renderer) {
            renderer->view = view;
            tracked = binding_track(renderer);
        }
    }
    if (!renderer)
        return PyErr_NoMemory();
    PyObject *handle = tracked ? binding_handle_new(renderer) : nullptr;
    if (!tracked)
        PyErr_NoMemory();
    trace_puts("created");
    if (!handle) {
        MethodScope scope;
        ModuleLock lock(false);
        binding_untrack(renderer);
        renderer_free(renderer);  // no handle will ever reach it
    }
    return handle;
}

PyDoc_STRVAR(free_doc,
"free(handle)\n\
\n\
Release the renderer with its tiles, its queued work and its image, giving\n\
back the reference to the image's owner. The handle is then stale: every\n\
method raises ValueError for it, free included.\n\
\n\
Raises TypeError for a wrapper of a renderer that create did not return,\n\
ValueError for a stale handle.");

static PyObject *module_free(PyObject *, PyObject *args)
{
    MethodScope scope;
    PyObject *handle;
    void **slot = binding_parse_handle(args, "O", &handle);
    if (!slot)
        return nullptr;
    // Another wrapper of a live renderer is refused whole; one of nothing
    // live raises as a stale handle.
    bool clearable = binding_handle_clearable(handle);
    if (!clearable)
        PyErr_Clear();
    BindingStatus status = binding_run(slot, true, [slot, clearable](ViewRenderer *renderer) {
        if (!clearable)
            return false;
        binding_untrack(renderer);
        *slot = nullptr;
        renderer_free(renderer);
        return true;
    });
    if (status == BINDING_REFUSED) {
        binding_handle_clearable(handle);
        return nullptr;
    }
    if (!binding_succeeded(status))
        return nullptr;
    Py_RETURN_NONE;
}

PyDoc_STRVAR(refresh_rect_doc,
"refresh_rect(handle, x, y, width, height)\n\
\n\
Queue the rectangle of the window (window pixels, 32-bit ints) for painting,\n\
the part of it that the scaled image covers, tile by tile; then, when the\n\
renderer has an image, call the wake-up callable registered with init.\n\
Nothing is painted here: on_idle and process_queue paint.\n\
\n\
Raises ValueError for a stale handle.");

static PyObject *refresh_rect(PyObject *, PyObject *args)
{
    MethodScope scope;
    PyObject *handle;
    int x, y, width, height;
    void **slot = binding_parse_handle(args, "Oiiii", &handle, &x, &y, &width, &height);
    if (!slot)
        return nullptr;
    BindingStatus status = binding_run(slot, true, [&](ViewRenderer *renderer) {
        renderer_refresh_rect(renderer, x, y, width, height);
        return true;
    });
    if (!binding_succeeded(status))
        return nullptr;
    Py_RETURN_NONE;
}

PyDoc_STRVAR(on_idle_doc,
"on_idle(handle) -> bool\n\
\n\
Paint the next queued work into the calling thread's current graphics\n\
context: a few regions, fast pass before quality pass, within a budget of\n\
a few milliseconds. Return True while work remains queued, False once\n\
both passes are done. The interpreter's lock is let go while it paints.\n\
\n\
Raises ValueError for a stale handle.");

static PyObject *on_idle(PyObject *, PyObject *args)
{
    PyObject *handle;
    void **slot = binding_parse_handle(args, "O", &handle);
    if (!slot)
        return nullptr;
    int more = 0;
    BindingStatus status = binding_run(slot, true, [&](ViewRenderer *renderer) {
        more = renderer_on_idle(renderer);
        return true;
    });
    if (!binding_succeeded(status))
        return nullptr;
    return PyBool_FromLong(more);
}

PyDoc_STRVAR(process_queue_doc,
"process_queue(handle, count, fast) -> bool\n\
\n\
Paint up to count queued regions of one list into the calling thread's\n\
current graphics context: the fast pass's when fast is nonzero, else the\n\
quality pass's. A negative count paints nothing. Return True while that\n\
list still holds work, else False. The interpreter's lock is let go while\n\
it paints.\n\
\n\
Raises ValueError for a stale handle.");

static PyObject *process_queue(PyObject *, PyObject *args)
{
    PyObject *handle;
    int count, fast;
    void **slot = binding_parse_handle(args, "Oii", &handle, &count, &fast);
    if (!slot)
        return nullptr;
    int more = 0;
    BindingStatus status = binding_run(slot, true, [&](ViewRenderer *renderer) {
        more = renderer_process_queue(renderer, count, fast);
        return true;
    });
    if (!binding_succeeded(status))
        return nullptr;
    return PyBool_FromLong(more);
}

PyDoc_STRVAR(set_scale_doc,
"set_scale(handle, zoom_x, zoom_y)\n\
\n\
Set the zoom of each axis (floats, clamped to 1/128 ... 512), drop the\n\
queued work and lay the tile grid out anew. Repaint with refresh_rect.\n\
\n\
Raises MemoryError when the image at that zoom is too large to lay out,\n\
ValueError for a stale handle.");

static PyObject *set_scale(PyObject *, PyObject *args)
{
    MethodScope scope;
    PyObject *handle;
    double scale_x, scale_y;
    void **slot = binding_parse_handle(args, "Odd", &handle, &scale_x, &scale_y);
    if (!slot)
        return nullptr;
    BindingGeometry geometry = {0, 0, scale_x, scale_y};
    BindingStatus status = binding_run(slot, true, [&](ViewRenderer *renderer) {
        geometry.width = renderer->source->width;
        geometry.height = renderer->source->height;
        if (renderer_check_geometry(geometry.width, geometry.height, scale_x, scale_y) !=
            RENDERER_GEOMETRY_OK)
            return false;
        renderer_set_scale(renderer, scale_x, scale_y);
        return true;
    });
    if (status == BINDING_REFUSED) {
        geometry.raise();
        return nullptr;
    }
    if (!binding_succeeded(status))
        return nullptr;
    Py_RETURN_NONE;
}

PyDoc_STRVAR(set_offset_doc,
"set_offset(handle, x, y)\n\
\n\
Place the scaled image's top-left corner at (x, y) in the window (window\n\
pixels, 32-bit ints). Nothing is repainted.\n\
\n\
Raises ValueError for a stale handle.");

static PyObject *set_offset(PyObject *, PyObject *args)
{
    PyObject *handle;
    int x, y;
    void **slot = binding_parse_handle(args, "Oii", &handle, &x, &y);
    if (!slot)
        return nullptr;
    BindingStatus status = binding_run(slot, false, [&](ViewRenderer *renderer) {
        renderer_set_offset(renderer, x, y);
        return true;
    });
    if (!binding_succeeded(status))
        return nullptr;
    Py_RETURN_NONE;
}

PyDoc_STRVAR(set_window_size_doc,
"set_window_size(handle, width, height)\n\
\n\
Tell the renderer the window's size in window pixels (32-bit ints).\n\
Nothing is repainted.\n\
\n\
Raises ValueError for a stale handle.");

static PyObject *set_window_size(PyObject *, PyObject *args)
{
    PyObject *handle;
    int width, height;
    void **slot = binding_parse_handle(args, "Oii", &handle, &width, &height);
    if (!slot)
        return nullptr;
    BindingStatus status = binding_run(slot, false, [&](ViewRenderer *renderer) {
        renderer_set_window_size(renderer, width, height);
        return true;
    });
    if (!binding_succeeded(status))
        return nullptr;
    Py_RETURN_NONE;
}

PyDoc_STRVAR(get_image_rect_doc,
"get_image_rect(handle) -> (x, y, width, height)\n\
\n\
Return the rectangle of the window, in window pixels, that the scaled image\n\
covers: the pan offset and the scaled size.\n\
\n\
Raises ValueError for a stale handle.");

static PyObject *get_image_rect(PyObject *, PyObject *args)
{
    PyObject *handle;
    void **slot = binding_parse_handle(args, "O", &handle);
    if (!slot)
        return nullptr;
    int32_t rect[4] = {0, 0, 0, 0};
    BindingStatus status = binding_run(slot, false, [&](ViewRenderer *renderer) {
        rect[0] = renderer->offset_x;
        rect[1] = renderer->offset_y;
        rect[2] = renderer->scaled_width;
        rect[3] = renderer->scaled_height;
        return true;
    });
    if (!binding_succeeded(status))
        return nullptr;
    return Py_BuildValue("iiii", rect[0], rect[1], rect[2], rect[3]);
}

PyDoc_STRVAR(set_image_string_doc,
"set_image_string(handle, data, format, width, height)\n\
\n\
Make data the renderer's image, read in place for as long as it is shown:\n\
a str under Python 2.7, bytes under Python 3, holding height rows of width\n\
pixels of format 1 (RGB8), 2 (RGBA8) or 3 (L8), packed. The renderer keeps\n\
a reference to data. Queued work is dropped; repaint with refresh_rect.\n\
An unknown format code leaves an empty image.\n\
\n\
Raises TypeError when data is not a byte string, ValueError when it is\n\
shorter than the image or the handle is stale, MemoryError when the image\n\
is too large to lay out at the renderer's zoom.");

// A str under Python 2.7 (where the PyBytes names are PyString's), bytes
// under Python 3, where a str raises TypeError.
static PyObject *set_image_string(PyObject *, PyObject *args)
{
    MethodScope scope;
    trace_puts("- set_image_string");
    PyObject *handle, *source_string;
    int format, width, height;
    void **slot =
        binding_parse_live_handle(args, "OOiii", &handle, &source_string, &format, &width, &height);
    if (!slot)
        return nullptr;
    const char *data = PyBytes_AsString(source_string);
    if (!data)
        return nullptr;
    if (!binding_check_pixel_length(PyBytes_GET_SIZE(source_string), format, width, height))
        return nullptr;
    Py_INCREF(source_string);
    const uint8_t *pixels = reinterpret_cast<const uint8_t *>(data);
    return binding_hand_over_in_place(slot, pixels, format, width, height, source_string);
}

PyDoc_STRVAR(set_image_pilinternal_doc,
"set_image_pilinternal(handle, image)\n\
\n\
Make a copy of an 8-bit RGB PIL image the renderer's image; the host may\n\
drop or change the image at once. Under Python 2.7 image is the CObject\n\
wrapping PIL's in-memory record; under Python 3 a Pillow image or its .im.\n\
Queued work is dropped; repaint with refresh_rect.\n\
\n\
Raises ValueError \"Only RGB8 is supported\" for another mode, TypeError\n\
when image is none of these, ValueError for a stale handle (also when the\n\
renderer is freed while the image is read), MemoryError when there is no\n\
memory for the copy or the image is too large to lay out.");

PyDoc_STRVAR(set_image_buffer_doc,
"set_image_buffer(handle, buffer, format, width, height, owner)\n\
\n\
Make the memory of buffer the renderer's image, read in place: height rows\n\
of width pixels of format 1 (RGB8), 2 (RGBA8) or 3 (L8), packed. Under\n\
Python 2.7 buffer is a buffer object; under Python 3 any C-contiguous\n\
object with the buffer protocol whose items are bytes (format B, b or c,\n\
item size 1). The renderer keeps a reference to owner, the object whose\n\
life keeps the memory valid, and holds an export of the memory so that it\n\
cannot be resized or closed. A ctypes object that allocated its own block\n\
(which ctypes.resize moves regardless of exports) is copied instead.\n\
Queued work is dropped; repaint with refresh_rect.\n\
\n\
Raises ValueError when buffer offers no memory, is shorter than the image\n\
or the handle is stale; TypeError (Python 3) for items that are not bytes;\n\
MemoryError when the image is too large to lay out at the renderer's zoom.");

PyMethodDef binding_methods[] = {
    {"init", init, METH_VARARGS, init_doc},
    {"version", version, METH_VARARGS, version_doc},
    {"create", create, METH_VARARGS, create_doc},
    {"free", module_free, METH_VARARGS, free_doc},
    {"refresh_rect", refresh_rect, METH_VARARGS, refresh_rect_doc},
    {"on_idle", on_idle, METH_VARARGS, on_idle_doc},
    {"process_queue", process_queue, METH_VARARGS, process_queue_doc},
    {"set_scale", set_scale, METH_VARARGS, set_scale_doc},
    {"set_offset", set_offset, METH_VARARGS, set_offset_doc},
    {"set_window_size", set_window_size, METH_VARARGS, set_window_size_doc},
    {"get_image_rect", get_image_rect, METH_VARARGS, get_image_rect_doc},
    {"set_image_pilinternal", binding_set_image_pilinternal, METH_VARARGS,
     set_image_pilinternal_doc},
    {"set_image_string", set_image_string, METH_VARARGS, set_image_string_doc},
    {"set_image_buffer", binding_set_image_buffer, METH_VARARGS, set_image_buffer_doc},
    {nullptr, nullptr, 0, nullptr},
};

const char BINDING_MODULE_DOC[] =
"Progressive, tiled painting of one image per view.\n\
\n\
create() makes a renderer for a view of the graphics layer; set_image_*\n\
hands it an image, set_scale, set_offset and set_window_size its geometry.\n\
refresh_rect queues a window rectangle and calls the wake-up callable\n\
registered with init; on_idle and process_queue then paint the queued\n\
tiles into the calling thread's current context, first by a fast pass,\n\
then by a quality pass. free releases the renderer.\n\
\n\
Threads: any thread may call any method; calls are serialised by one lock\n\
of the module, and the interpreter's lock is let go while the engine\n\
paints or changes an image, so other threads run meanwhile. A renderer\n\
freed by another thread (or by host code a method runs, such as a buffer\n\
export) makes the method raise ValueError, never read freed memory.\n\
\n\
Trace lines go to the process's standard output when the environment\n\
variable IMAGERENDERER_TRACE is 1 at import, and not when it is 0; unset,\n\
they are on under Python 2.7 and off under Python 3.";
