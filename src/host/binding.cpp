// The part of the module that both interpreters share: handle bookkeeping,
// deferred owner releases, argument checks, the trace lines and the methods
// whose conversions read the same under Python 2.7 and Python 3.
#include "binding.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <unordered_set>
#include <vector>

#include "host.h"
#include "image.h"
#include "util.h"

const char BINDING_STALE_HANDLE[] = "renderer handle is not valid (freed, or not made by create)";

namespace {

// Every renderer that `create` made and that has not been released since. A
// handle is honoured only when it names one of these, so a stale or foreign
// handle raises instead of reaching freed or unrelated memory.
std::unordered_set<ViewRenderer *> *g_live_renderers;

// Owner references given back by the image record wait here until the method
// that dropped them is done with its renderer: giving one back can run any
// Python code (a __del__), which may call into the module again.
std::vector<PyObject *> *g_pending_owners;
int g_call_depth;

void defer_owner_release(void *owner)
{
    try {
        g_pending_owners->push_back(static_cast<PyObject *>(owner));
    } catch (...) {
        Py_DECREF(static_cast<PyObject *>(owner));  // not reached: every scope made its room
    }
}

const HostCallbacks g_python_host = {util_wakeup_idle, defer_owner_release};

}  // namespace

MethodScope::MethodScope()
{
    g_call_depth++;
    try {
        g_pending_owners->reserve(g_pending_owners->size() + g_call_depth);
        ready_ = true;
    } catch (...) {
        ready_ = false;
    }
}

MethodScope::~MethodScope()
{
    if (--g_call_depth > 0)
        return;
    while (!g_pending_owners->empty()) {
        PyObject *owner = g_pending_owners->back();
        g_pending_owners->pop_back();
        Py_DECREF(owner);
    }
}

bool MethodScope::ready() const
{
    if (!ready_)
        PyErr_NoMemory();
    return ready_;
}

bool binding_setup()
{
    // A failed allocation leaves the module uncreated, and the import
    // reports the interpreter's error.
    if (g_live_renderers)
        return true;
    g_live_renderers = new (std::nothrow) std::unordered_set<ViewRenderer *>;
    g_pending_owners = new (std::nothrow) std::vector<PyObject *>;
    if (!g_live_renderers || !g_pending_owners) {
        delete g_live_renderers;
        delete g_pending_owners;
        g_live_renderers = nullptr;
        g_pending_owners = nullptr;
        PyErr_NoMemory();
        return false;
    }
    host_install(&g_python_host);
    return true;
}

// The insertion's exception must not reach the interpreter.
bool binding_track(ViewRenderer *renderer)
{
    try {
        g_live_renderers->insert(renderer);
        return true;
    } catch (...) {
        PyErr_NoMemory();
        return false;
    }
}

bool binding_untrack(ViewRenderer *renderer)
{
    return g_live_renderers->erase(renderer) != 0;
}

ViewRenderer *binding_renderer(PyObject *handle)
{
    void *pointer = binding_handle_pointer(handle);
    if (!pointer) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, BINDING_STALE_HANDLE);
        return nullptr;
    }
    ViewRenderer *renderer = static_cast<ViewRenderer *>(pointer);
    if (!g_live_renderers->count(renderer)) {
        PyErr_SetString(PyExc_ValueError, BINDING_STALE_HANDLE);
        return nullptr;
    }
    return renderer;
}

ViewRenderer *binding_parse_renderer(PyObject *args, const char *format, ...)
{
    va_list outputs, peek;
    va_start(outputs, format);
    va_copy(peek, outputs);
    PyObject **handle = va_arg(peek, PyObject **);
    va_end(peek);
    int parsed = PyArg_VaParse(args, format, outputs);
    va_end(outputs);
    return parsed ? binding_renderer(*handle) : nullptr;
}

bool binding_check_geometry(int32_t width, int32_t height, double scale_x, double scale_y)
{
    if (renderer_check_geometry(width, height, scale_x, scale_y) == RENDERER_GEOMETRY_OK)
        return true;
    // The interpreter's own formatter knows no %g; the zoom is the clamped
    // one, the zoom the grid would have been laid out at.
    char message[160];
    snprintf(message, sizeof message,
             "a %dx%d image at zoom %g x %g is too large to lay out in tiles", width, height,
             renderer_clamp_scale(scale_x), renderer_clamp_scale(scale_y));
    PyErr_SetString(PyExc_MemoryError, message);
    return false;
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

static PyObject *init(PyObject *, PyObject *args)
{
    PyObject *callable;
    if (!PyArg_ParseTuple(args, "O", &callable))
        return nullptr;
    util_set_wakeup(callable);
    Py_RETURN_NONE;
}

static PyObject *version(PyObject *, PyObject *)
{
    return Py_BuildValue("i", 1);
}

static PyObject *create(PyObject *, PyObject *args)
{
    puts("create");
    long view;
    if (!PyArg_ParseTuple(args, "l", &view))
        return nullptr;
    ViewRenderer *renderer = renderer_new();
    if (!renderer)
        return PyErr_NoMemory();
    renderer->view = view;
    PyObject *handle = nullptr;
    if (binding_track(renderer)) {
        handle = binding_handle_new(renderer);
        if (!handle)
            binding_untrack(renderer);
    }
    puts("created");
    if (!handle)
        renderer_free(renderer);  // no handle will ever reach it
    return handle;
}

static PyObject *module_free(PyObject *, PyObject *args)
{
    MethodScope scope;
    PyObject *handle;
    ViewRenderer *renderer = binding_parse_renderer(args, "O", &handle);
    if (!renderer || !binding_handle_clearable(handle) || !scope.ready())
        return nullptr;
    binding_untrack(renderer);
    binding_handle_clear(handle);
    renderer_free(renderer);
    Py_RETURN_NONE;
}

static PyObject *refresh_rect(PyObject *, PyObject *args)
{
    MethodScope scope;
    PyObject *handle;
    int x, y, width, height;
    ViewRenderer *renderer =
        binding_parse_renderer(args, "Oiiii", &handle, &x, &y, &width, &height);
    if (!renderer || !scope.ready())
        return nullptr;
    // The wake-up at its end may free the renderer; it is not used after.
    renderer_refresh_rect(renderer, x, y, width, height);
    Py_RETURN_NONE;
}

static PyObject *on_idle(PyObject *, PyObject *args)
{
    PyObject *handle;
    ViewRenderer *renderer = binding_parse_renderer(args, "O", &handle);
    if (!renderer)
        return nullptr;
    return PyBool_FromLong(renderer_on_idle(renderer));
}

static PyObject *process_queue(PyObject *, PyObject *args)
{
    PyObject *handle;
    int count, fast;
    ViewRenderer *renderer = binding_parse_renderer(args, "Oii", &handle, &count, &fast);
    if (!renderer)
        return nullptr;
    return PyBool_FromLong(renderer_process_queue(renderer, count, fast));
}

static PyObject *set_scale(PyObject *, PyObject *args)
{
    MethodScope scope;
    PyObject *handle;
    double scale_x, scale_y;
    ViewRenderer *renderer = binding_parse_renderer(args, "Odd", &handle, &scale_x, &scale_y);
    if (!renderer || !scope.ready())
        return nullptr;
    if (!binding_check_geometry(renderer->source->width, renderer->source->height, scale_x,
                                scale_y))
        return nullptr;
    renderer_set_scale(renderer, scale_x, scale_y);
    Py_RETURN_NONE;
}

static PyObject *set_offset(PyObject *, PyObject *args)
{
    PyObject *handle;
    int x, y;
    ViewRenderer *renderer = binding_parse_renderer(args, "Oii", &handle, &x, &y);
    if (!renderer)
        return nullptr;
    renderer_set_offset(renderer, x, y);
    Py_RETURN_NONE;
}

static PyObject *set_window_size(PyObject *, PyObject *args)
{
    PyObject *handle;
    int width, height;
    ViewRenderer *renderer = binding_parse_renderer(args, "Oii", &handle, &width, &height);
    if (!renderer)
        return nullptr;
    renderer_set_window_size(renderer, width, height);
    Py_RETURN_NONE;
}

static PyObject *get_image_rect(PyObject *, PyObject *args)
{
    PyObject *handle;
    ViewRenderer *renderer = binding_parse_renderer(args, "O", &handle);
    if (!renderer)
        return nullptr;
    return Py_BuildValue("iiii", renderer->offset_x, renderer->offset_y, renderer->scaled_width,
                         renderer->scaled_height);
}

// A str under Python 2.7 (where the PyBytes names are PyString's), bytes
// under Python 3, where a str raises TypeError.
static PyObject *set_image_string(PyObject *, PyObject *args)
{
    MethodScope scope;
    puts("- set_image_string");
    PyObject *handle, *source_string;
    int format, width, height;
    ViewRenderer *renderer =
        binding_parse_renderer(args, "OOiii", &handle, &source_string, &format, &width, &height);
    if (!renderer || !scope.ready())
        return nullptr;
    const char *data = PyBytes_AsString(source_string);
    if (!data)
        return nullptr;
    if (!binding_check_pixel_length(PyBytes_GET_SIZE(source_string), format, width, height) ||
        !binding_check_geometry(width, height, renderer->scale_x, renderer->scale_y))
        return nullptr;
    Py_INCREF(source_string);
    printf("- - format = %d\n", format);
    printf("- image data at %p\n", static_cast<const void *>(data));
    renderer_set_image(renderer, reinterpret_cast<const uint8_t *>(data), format, width, height,
                       source_string, nullptr);
    Py_RETURN_NONE;
}

PyMethodDef binding_methods[] = {
    {"init", init, METH_VARARGS, "Initializes the module"},
    {"version", version, METH_VARARGS, nullptr},
    {"create", create, METH_VARARGS, nullptr},
    {"free", module_free, METH_VARARGS, nullptr},
    {"refresh_rect", refresh_rect, METH_VARARGS, nullptr},
    {"on_idle", on_idle, METH_VARARGS, nullptr},
    {"process_queue", process_queue, METH_VARARGS, nullptr},
    {"set_scale", set_scale, METH_VARARGS, nullptr},
    {"set_offset", set_offset, METH_VARARGS, nullptr},
    {"set_window_size", set_window_size, METH_VARARGS, nullptr},
    {"get_image_rect", get_image_rect, METH_VARARGS, nullptr},
    {"set_image_pilinternal", binding_set_image_pilinternal, METH_VARARGS, nullptr},
    {"set_image_string", set_image_string, METH_VARARGS, nullptr},
    {"set_image_buffer", binding_set_image_buffer, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
