// The Python 2.7 binding: method table, argument conversion, renderer handles,
// errors and the binding's trace lines.
#include <Python.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "image.h"
#include "renderer.h"
#include "util.h"

namespace {

// Every renderer that `create` made and `free` has not yet released. A handle
// is honoured only when it names one of these, so a stale or foreign CObject
// raises instead of reaching freed or unrelated memory.
std::unordered_set<ViewRenderer *> *g_live_renderers;

// Owner references given back by the image record wait here until the method
// that dropped them is done with its renderer: giving one back can run any
// Python code (a __del__), which may call into the module again.
std::vector<PyObject *> *g_pending_owners;
int g_call_depth;

const char STALE_HANDLE[] = "renderer handle is not valid (freed, or not made by create)";

void defer_owner_release(void *owner)
{
    try {
        g_pending_owners->push_back(static_cast<PyObject *>(owner));
    } catch (...) {
        Py_DECREF(static_cast<PyObject *>(owner));  // not reached: every scope made its room
    }
}

// Brackets a method's work so that deferred owner releases run once the
// outermost call has finished with every renderer. A call gives back at most
// one owner, and room for it is made first: a release that found no room
// would have to run at once, inside the renderer's work.
class MethodScope {
public:
    MethodScope()
    {
        g_call_depth++;
        try {
            g_pending_owners->reserve(g_pending_owners->size() + g_call_depth);
            ready_ = true;
        } catch (...) {
            ready_ = false;
        }
    }
    ~MethodScope()
    {
        if (--g_call_depth > 0)
            return;
        while (!g_pending_owners->empty()) {
            PyObject *owner = g_pending_owners->back();
            g_pending_owners->pop_back();
            Py_DECREF(owner);
        }
    }
    // False, with MemoryError set, when the room could not be made; the
    // method then does nothing.
    bool ready() const
    {
        if (!ready_)
            PyErr_NoMemory();
        return ready_;
    }

private:
    bool ready_;
};

// Adds a new renderer to the live set; false with MemoryError when the set
// cannot grow, since the insertion's exception must not reach the interpreter.
bool track_renderer(ViewRenderer *renderer)
{
    try {
        g_live_renderers->insert(renderer);
        return true;
    } catch (...) {
        PyErr_NoMemory();
        return false;
    }
}

ViewRenderer *extract_renderer(PyObject *handle)
{
    void *pointer = PyCObject_AsVoidPtr(handle);
    if (!pointer) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, STALE_HANDLE);
        return nullptr;
    }
    ViewRenderer *renderer = static_cast<ViewRenderer *>(pointer);
    if (!g_live_renderers->count(renderer)) {
        PyErr_SetString(PyExc_ValueError, STALE_HANDLE);
        return nullptr;
    }
    return renderer;
}

// Only a CObject without destructor can have its pointer cleared, which is
// what keeps a freed handle from reaching the renderer again; any other
// wrapper of the address is refused before anything is released.
bool clearable_handle(PyObject *handle)
{
    if (Py_TYPE(handle) == &PyCObject_Type &&
        !reinterpret_cast<PyCObject *>(handle)->destructor)
        return true;
    PyErr_SetString(PyExc_TypeError,
                    "free takes the handle create returned (a CObject without destructor)");
    return false;
}

// Converts the arguments by `format`, whose first letter is the renderer
// handle and whose first output is `PyObject **`, then unwraps the handle.
ViewRenderer *parse_renderer(PyObject *args, const char *format, ...)
{
    va_list outputs, peek;
    va_start(outputs, format);
    va_copy(peek, outputs);
    PyObject **handle = va_arg(peek, PyObject **);
    va_end(peek);
    int parsed = PyArg_VaParse(args, format, outputs);
    va_end(outputs);
    return parsed ? extract_renderer(*handle) : nullptr;
}

// Refuses geometry that the 32-bit records cannot hold, before anything changes.
bool check_geometry(int32_t width, int32_t height, double scale_x, double scale_y)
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

// The pixel memory must hold rowstride x height bytes for a known format code;
// unknown codes keep nothing to read and pass untested.
bool check_pixel_length(Py_ssize_t length, int format, int width, int height)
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

// The object whose memory a buffer object reads, null for raw memory: the
// first field of the 2.7 interpreter's buffer object, which has no accessor.
PyObject *buffer_base(PyObject *source_buffer)
{
    struct BufferObjectHead {
        PyObject head;
        PyObject *b_base;
    };
    return reinterpret_cast<BufferObjectHead *>(source_buffer)->b_base;
}

// A buffer export held for as long as an image reads the memory behind it:
// while it lasts the exporter refuses to resize (a bytearray raises
// BufferError), so the memory cannot move under the renderer. It travels as
// the image record's owner, a capsule whose destructor gives the export back
// together with the host's owner when that is another object.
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

// A new reference for the image record to hold in place of `owner`: a pin on
// the memory the buffer reads when its object offers exports, else on the
// owner when that offers them, else the owner itself. Null with an error set
// when the pin cannot be made; nothing is then held.
PyObject *hold_buffer_owner(PyObject *source_buffer, PyObject *owner)
{
    PyObject *exporter = buffer_base(source_buffer);
    if (!exporter || !PyObject_CheckBuffer(exporter))
        exporter = owner;
    if (!PyObject_CheckBuffer(exporter)) {
        Py_INCREF(owner);
        return owner;
    }
    OwnerPin *pin = static_cast<OwnerPin *>(PyMem_Malloc(sizeof(OwnerPin)));
    if (!pin)
        return PyErr_NoMemory();
    if (PyObject_GetBuffer(exporter, &pin->export_view, PyBUF_SIMPLE) < 0) {
        PyMem_Free(pin);
        return nullptr;
    }
    pin->owner = nullptr;
    if (owner != exporter) {
        Py_INCREF(owner);
        pin->owner = owner;
    }
    PyObject *capsule = PyCapsule_New(pin, OWNER_PIN, owner_pin_release);
    if (!capsule)
        owner_pin_free(pin);
    return capsule;
}

}  // namespace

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
    if (track_renderer(renderer)) {
        // Fails with the interpreter's error, also when a warning is one
        // (CObjects warn under -3).
        handle = PyCObject_FromVoidPtr(renderer, nullptr);
        if (!handle)
            g_live_renderers->erase(renderer);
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
    ViewRenderer *renderer = parse_renderer(args, "O", &handle);
    if (!renderer || !clearable_handle(handle) || !scope.ready())
        return nullptr;
    g_live_renderers->erase(renderer);
    PyCObject_SetVoidPtr(handle, nullptr);
    renderer_free(renderer);
    Py_RETURN_NONE;
}

static PyObject *refresh_rect(PyObject *, PyObject *args)
{
    MethodScope scope;
    PyObject *handle;
    int x, y, width, height;
    ViewRenderer *renderer = parse_renderer(args, "Oiiii", &handle, &x, &y, &width, &height);
    if (!renderer || !scope.ready())
        return nullptr;
    // The wake-up at its end may free the renderer; it is not used after.
    renderer_refresh_rect(renderer, x, y, width, height);
    Py_RETURN_NONE;
}

static PyObject *on_idle(PyObject *, PyObject *args)
{
    PyObject *handle;
    ViewRenderer *renderer = parse_renderer(args, "O", &handle);
    if (!renderer)
        return nullptr;
    return PyBool_FromLong(renderer_on_idle(renderer));
}

static PyObject *process_queue(PyObject *, PyObject *args)
{
    PyObject *handle;
    int count, fast;
    ViewRenderer *renderer = parse_renderer(args, "Oii", &handle, &count, &fast);
    if (!renderer)
        return nullptr;
    return PyBool_FromLong(renderer_process_queue(renderer, count, fast));
}

static PyObject *set_scale(PyObject *, PyObject *args)
{
    MethodScope scope;
    PyObject *handle;
    double scale_x, scale_y;
    ViewRenderer *renderer = parse_renderer(args, "Odd", &handle, &scale_x, &scale_y);
    if (!renderer || !scope.ready())
        return nullptr;
    if (!check_geometry(renderer->source->width, renderer->source->height, scale_x, scale_y))
        return nullptr;
    renderer_set_scale(renderer, scale_x, scale_y);
    Py_RETURN_NONE;
}

static PyObject *set_offset(PyObject *, PyObject *args)
{
    PyObject *handle;
    int x, y;
    ViewRenderer *renderer = parse_renderer(args, "Oii", &handle, &x, &y);
    if (!renderer)
        return nullptr;
    renderer_set_offset(renderer, x, y);
    Py_RETURN_NONE;
}

static PyObject *set_window_size(PyObject *, PyObject *args)
{
    PyObject *handle;
    int width, height;
    ViewRenderer *renderer = parse_renderer(args, "Oii", &handle, &width, &height);
    if (!renderer)
        return nullptr;
    renderer_set_window_size(renderer, width, height);
    Py_RETURN_NONE;
}

static PyObject *get_image_rect(PyObject *, PyObject *args)
{
    PyObject *handle;
    ViewRenderer *renderer = parse_renderer(args, "O", &handle);
    if (!renderer)
        return nullptr;
    return Py_BuildValue("iiii", renderer->offset_x, renderer->offset_y, renderer->scaled_width,
                         renderer->scaled_height);
}

namespace {

// The fields of PIL's in-memory image record that are read, at the offsets of
// the 64-bit layout. PIL owns the record; it is read only during the call.
struct PilImageRecord {
    const char *mode() const { return reinterpret_cast<const char *>(this); }
    template <typename T> T field(size_t offset) const
    {
        T value;
        memcpy(&value, reinterpret_cast<const char *>(this) + offset, sizeof value);
        return value;
    }
    int32_t type() const { return field<int32_t>(8); }
    int32_t xsize() const { return field<int32_t>(20); }
    int32_t ysize() const { return field<int32_t>(24); }
    void *image8() const { return field<void *>(40); }
    uint8_t **image32() const { return field<uint8_t **>(48); }
    void *image() const { return field<void *>(56); }
    void *block() const { return field<void *>(64); }
};

// PIL keeps 4 bytes per RGB pixel; the record wants them packed in 3. Each
// pixel is copied as one 4-byte word whose fourth byte the next pixel
// overwrites; the last one lands in the block's spare byte.
void pack_pil_rgb(const PilImageRecord *record, uint8_t *block, int32_t width, int32_t height)
{
    uint8_t *out = block;
    uint8_t **rows = record->image32();
    for (int32_t y = 0; y < height; y++) {
        const uint8_t *in = rows[y];
        for (int32_t x = 0; x < width; x++, in += 4, out += 3)
            memcpy(out, in, 4);
    }
}

}  // namespace

static PyObject *set_image_pilinternal(PyObject *, PyObject *args)
{
    MethodScope scope;
    puts("- set_image_pilinternal");
    PyObject *handle, *wrapped;
    ViewRenderer *renderer = parse_renderer(args, "OO", &handle, &wrapped);
    if (!renderer || !scope.ready())
        return nullptr;
    const PilImageRecord *record =
        static_cast<const PilImageRecord *>(PyCObject_AsVoidPtr(wrapped));
    if (!record) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "the wrapped image record is null");
        return nullptr;
    }
    printf("Got Imaging pointer at %p\n", static_cast<const void *>(record));
    if (record->type() != 0 || strncmp(record->mode(), "RGB", 4) != 0) {
        PyErr_SetString(PyExc_ValueError, "Only RGB8 is supported");
        return nullptr;
    }
    int32_t width = record->xsize();
    int32_t height = record->ysize();
    printf("im->image = %p\n", record->image());
    printf("im->image8 = %p\n", record->image8());
    printf("im->image32 = %p\n", static_cast<void *>(record->image32()));
    printf("im->block = %p\n", record->block());
    if (width < 0 || height < 0) {
        PyErr_Format(PyExc_ValueError, "image size %dx%d is not valid", width, height);
        return nullptr;
    }
    if (width > 0 && height > 0 && !record->image32()) {
        PyErr_SetString(PyExc_ValueError, "the image record has no row table");
        return nullptr;
    }
    // The packed rows must have a 32-bit stride, and the block a size.
    if (width > INT32_MAX / 3 ||
        static_cast<uint64_t>(width) * 3 * static_cast<uint64_t>(height) >= PY_SSIZE_T_MAX) {
        PyErr_Format(PyExc_ValueError, "image size %dx%d is too large to copy", width, height);
        return nullptr;
    }
    if (!check_geometry(width, height, renderer->scale_x, renderer->scale_y))
        return nullptr;
    size_t bytes = static_cast<size_t>(width) * 3 * static_cast<size_t>(height) + 1;
    uint8_t *block = static_cast<uint8_t *>(malloc(bytes));
    if (!block) {
        PyErr_SetString(PyExc_MemoryError, "Could not allocate memory for image");
        return nullptr;
    }
    pack_pil_rgb(record, block, width, height);
    printf("imagedata at %p\n", static_cast<void *>(block));
    puts("renderer_set_image...");
    renderer_set_image(renderer, block, IMAGE_FORMAT_RGB8, width, height, nullptr, block);
    Py_RETURN_NONE;
}

static PyObject *set_image_string(PyObject *, PyObject *args)
{
    MethodScope scope;
    puts("- set_image_string");
    PyObject *handle, *source_string;
    int format, width, height;
    ViewRenderer *renderer =
        parse_renderer(args, "OOiii", &handle, &source_string, &format, &width, &height);
    if (!renderer || !scope.ready())
        return nullptr;
    const char *data = PyString_AsString(source_string);
    if (!data)
        return nullptr;
    if (!check_pixel_length(PyString_GET_SIZE(source_string), format, width, height) ||
        !check_geometry(width, height, renderer->scale_x, renderer->scale_y))
        return nullptr;
    Py_INCREF(source_string);
    printf("- - format = %d\n", format);
    printf("- image data at %p\n", static_cast<const void *>(data));
    renderer_set_image(renderer, reinterpret_cast<const uint8_t *>(data), format, width, height,
                       source_string, nullptr);
    Py_RETURN_NONE;
}

static PyObject *set_image_buffer(PyObject *, PyObject *args)
{
    MethodScope scope;
    puts("- set_image_buffer");
    PyObject *handle, *source_buffer, *owner;
    int format, width, height;
    ViewRenderer *renderer =
        parse_renderer(args, "OOiiiO", &handle, &source_buffer, &format, &width, &height, &owner);
    if (!renderer || !scope.ready())
        return nullptr;
    if (Py_TYPE(source_buffer) != &PyBuffer_Type) {
        PyErr_SetString(PyExc_ValueError, "not a valid image dict (no data buffer)");
        return nullptr;
    }
    const void *data;
    Py_ssize_t length;
    if (PyObject_AsReadBuffer(source_buffer, &data, &length) < 0) {
        PyErr_SetString(PyExc_ValueError, "PyObject_AsReadBuffer failed)");
        return nullptr;
    }
    if (!check_pixel_length(length, format, width, height) ||
        !check_geometry(width, height, renderer->scale_x, renderer->scale_y))
        return nullptr;
    PyObject *held = hold_buffer_owner(source_buffer, owner);
    if (!held)
        return nullptr;
    printf("- - format = %d\n", format);
    printf("- image data at %p\n", data);
    renderer_set_image(renderer, static_cast<const uint8_t *>(data), format, width, height, held,
                       nullptr);
    Py_RETURN_NONE;
}

static PyMethodDef _no_vantrel_imagerenderer_methods[] = {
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
    {"set_image_pilinternal", set_image_pilinternal, METH_VARARGS, nullptr},
    {"set_image_string", set_image_string, METH_VARARGS, nullptr},
    {"set_image_buffer", set_image_buffer, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The module's only exported symbol: everything else is built hidden.
PyMODINIT_FUNC __attribute__((visibility("default"))) init_no_vantrel_imagerenderer(void)
{
    // Set up once per process; a failed allocation leaves the module
    // uncreated, and the import reports the interpreter's error.
    if (!g_live_renderers) {
        g_live_renderers = new (std::nothrow) std::unordered_set<ViewRenderer *>;
        g_pending_owners = new (std::nothrow) std::vector<PyObject *>;
        if (!g_live_renderers || !g_pending_owners) {
            PyErr_NoMemory();
            return;
        }
        image_set_owner_release(defer_owner_release);
    }
    Py_InitModule4("_no_vantrel_imagerenderer", _no_vantrel_imagerenderer_methods, nullptr, nullptr,
                   PYTHON_API_VERSION);
}
