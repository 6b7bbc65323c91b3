// The Python 3 binding: capsule renderer handles, the buffer protocol, Pillow
// images through Pillow's public interface and the module initialiser. The
// rest is shared with the Python 2.7 binding (binding.cpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "binding.h"
#include "image.h"
#include "renderer.h"
#include "trace.h"

namespace {

const char HANDLE_NAME[] = "_no_vantrel_imagerenderer.renderer";

// What a handle's capsule holds: the word for its renderer, which `free`
// clears under the module lock, while the capsule, and so the word, lives on.
struct HandleSlot {
    void *renderer;
};

// The words of the handles alive now, under the module lock: another capsule
// of the handle's name is honoured only when it holds one of these (a copy of
// a handle's pointer), and never after the handle itself is gone.
std::unordered_set<void **> *g_live_slots;

// A handle that the host drops without `free` releases its renderer. Runs
// wherever the last reference goes, so the interpreter's error state is kept
// aside, and the owner it gives back waits for the scope's end as in a method.
void drop_handle(PyObject *handle)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    HandleSlot *slot = static_cast<HandleSlot *>(PyCapsule_GetPointer(handle, HANDLE_NAME));
    if (slot) {
        MethodScope scope;
        {
            ModuleLock lock(false);
            ViewRenderer *renderer = static_cast<ViewRenderer *>(slot->renderer);
            if (renderer && binding_untrack(renderer))
                renderer_free(renderer);
            g_live_slots->erase(&slot->renderer);
        }
        PyMem_RawFree(slot);
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace

// Any other object raises TypeError, as a non-CObject does under 2.7; a
// capsule that create did not make raises as a stale handle does.
void **binding_handle_slot(PyObject *handle)
{
    if (!PyCapsule_CheckExact(handle)) {
        PyErr_Format(PyExc_TypeError, "a renderer handle from create is required, not '%.100s'",
                     Py_TYPE(handle)->tp_name);
        return nullptr;
    }
    if (!PyCapsule_IsValid(handle, HANDLE_NAME))
        return nullptr;
    // Not dereferenced before binding_slot_live has found it among the live.
    return &static_cast<HandleSlot *>(PyCapsule_GetPointer(handle, HANDLE_NAME))->renderer;
}

bool binding_slot_live(void **slot)
{
    return g_live_slots->count(slot) != 0;
}

PyObject *binding_handle_new(ViewRenderer *renderer)
{
    HandleSlot *slot = static_cast<HandleSlot *>(PyMem_RawMalloc(sizeof(HandleSlot)));
    if (!slot)
        return PyErr_NoMemory();
    slot->renderer = renderer;
    bool tracked;
    {
        ModuleLock lock(false);
        try {
            tracked = g_live_slots->insert(&slot->renderer).second;
        } catch (...) {
            tracked = false;
        }
    }
    PyObject *handle = tracked ? PyCapsule_New(slot, HANDLE_NAME, drop_handle) : nullptr;
    if (!handle) {
        if (tracked) {
            ModuleLock lock(false);
            g_live_slots->erase(&slot->renderer);
        } else {
            PyErr_NoMemory();
        }
        PyMem_RawFree(slot);
    }
    return handle;
}

// A capsule of this name that another destructor would release is not the
// handle `create` made: `free` refuses it before anything is released.
bool binding_handle_clearable(PyObject *handle)
{
    if (PyCapsule_CheckExact(handle) && PyCapsule_GetDestructor(handle) == drop_handle)
        return true;
    PyErr_SetString(PyExc_TypeError, "free takes the handle create returned");
    return false;
}

namespace {

// Raises ValueError `message` with the error that is set as its cause.
void raise_from(const char *message)
{
    PyObject *type, *cause, *traceback;
    PyErr_Fetch(&type, &cause, &traceback);
    PyErr_NormalizeException(&type, &cause, &traceback);
    if (traceback && cause)
        PyException_SetTraceback(cause, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyErr_SetString(PyExc_ValueError, message);
    if (!cause)
        return;
    PyObject *error_type, *error, *error_traceback;
    PyErr_Fetch(&error_type, &error, &error_traceback);
    PyErr_NormalizeException(&error_type, &error, &error_traceback);
    Py_INCREF(cause);
    PyException_SetContext(error, cause);
    PyException_SetCause(error, cause);  // takes the reference `cause` held
    PyErr_Restore(error_type, error, error_traceback);
}

}  // namespace

namespace {

// Pixels are bytes: an item of one byte, of no format or of a byte format
// ('B', 'b', 'c', with or without a byte-order mark). False with TypeError.
bool check_byte_items(const Py_buffer &view)
{
    const char *format = view.format;
    if (format && format[0] != '\0' && strchr("@=<>!", format[0]))
        format++;
    bool bytes = !format || (format[0] != '\0' && strchr("Bbc", format[0]) && format[1] == '\0');
    if (view.itemsize == 1 && bytes)
        return true;
    PyErr_Format(PyExc_TypeError,
                 "image data must be bytes (item size 1, format 'B', 'b' or 'c'), "
                 "not items of format '%s' and size %zd",
                 view.format ? view.format : "B", view.itemsize);
    return false;
}

}  // namespace

// Any object with the buffer protocol whose memory is C-contiguous bytes:
// the export taken here is held for the image's life, so that the exporter
// can neither resize nor close the memory the renderer reads. ctypes, which
// resizes regardless of exports, is copied when it owns the block.
PyObject *binding_set_image_buffer(PyObject *, PyObject *args)
{
    MethodScope scope;
    trace_puts("- set_image_buffer");
    PyObject *handle, *source_buffer, *owner;
    int format, width, height;
    void **slot = binding_parse_live_handle(args, "OOiiiO", &handle, &source_buffer, &format,
                                            &width, &height, &owner);
    if (!slot)
        return nullptr;
    if (!PyObject_CheckBuffer(source_buffer)) {
        PyErr_SetString(PyExc_ValueError, "not a valid image dict (no data buffer)");
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(source_buffer, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        raise_from("PyObject_AsReadBuffer failed)");
        return nullptr;
    }
    if (!check_byte_items(view) || !binding_check_pixel_length(view.len, format, width, height)) {
        PyBuffer_Release(&view);
        return nullptr;
    }
    // The export holds the object handed over, and a memoryview the object
    // it views: such an owner is not held twice.
    PyObject *exporter = PyMemoryView_Check(source_buffer)
                             ? PyMemoryView_GET_BASE(source_buffer) : source_buffer;
    const uint8_t *pixels = static_cast<const uint8_t *>(view.buf);
    PyObject *held;
    if (binding_memory_may_move(exporter)) {
        held = binding_copy_pixels(view.buf, binding_pixel_length(format, width, height), owner,
                                   &pixels);
        PyBuffer_Release(&view);
    } else {
        held = binding_pin_export(
            &view, owner != source_buffer && owner != exporter ? owner : nullptr);
    }
    if (!held)
        return nullptr;
    return binding_hand_over_in_place(slot, pixels, format, width, height, held);
}

namespace {

// The Pillow image behind `wrapped`, a new reference: the image itself, or
// for its core object (`image.im`) an image around it. Pillow wraps its core
// objects with Image()._new in every release; its record layout, which
// changes between releases, is never read.
PyObject *pillow_image(PyObject *wrapped)
{
    if (PyObject_HasAttrString(wrapped, "tobytes")) {
        Py_INCREF(wrapped);
        return wrapped;
    }
    PyObject *module = PyImport_ImportModule("PIL.Image");
    if (!module)
        return nullptr;
    PyObject *empty = PyObject_CallMethod(module, "Image", nullptr);
    Py_DECREF(module);
    if (!empty)
        return nullptr;
    PyObject *image = PyObject_CallMethod(empty, "_new", "O", wrapped);
    Py_DECREF(empty);
    return image;
}

// The image's mode is "RGB"; false with no error when it is another, false
// with an error when it has none.
bool pillow_mode_is_rgb(PyObject *image, bool *is_rgb)
{
    PyObject *mode = PyObject_GetAttrString(image, "mode");
    if (!mode)
        return false;
    *is_rgb = PyUnicode_Check(mode) && PyUnicode_CompareWithASCIIString(mode, "RGB") == 0;
    Py_DECREF(mode);
    return true;
}

bool pillow_size(PyObject *image, int *width, int *height)
{
    PyObject *size = PyObject_GetAttrString(image, "size");
    if (!size)
        return false;
    int parsed = PyArg_ParseTuple(size, "ii", width, height);
    Py_DECREF(size);
    return parsed != 0;
}

}  // namespace

// The pixels are copied: Pillow's tobytes() packs an RGB image's rows into a
// bytes object of its own, which the renderer then holds as its image. Every
// step before the hand-over runs Pillow's code, which may let the
// interpreter's lock go or free the renderer; the hand-over looks it up again.
PyObject *binding_set_image_pilinternal(PyObject *, PyObject *args)
{
    MethodScope scope;
    trace_puts("- set_image_pilinternal");
    PyObject *handle, *wrapped;
    void **slot = binding_parse_live_handle(args, "OO", &handle, &wrapped);
    if (!slot)
        return nullptr;
    if (!PyObject_HasAttrString(wrapped, "mode") || !PyObject_HasAttrString(wrapped, "size")) {
        PyErr_Format(PyExc_TypeError, "a PIL image or its .im is required, not '%.100s'",
                     Py_TYPE(wrapped)->tp_name);
        return nullptr;
    }
    trace_printf("Got Imaging pointer at %p\n", static_cast<void *>(wrapped));
    bool is_rgb = false;
    if (!pillow_mode_is_rgb(wrapped, &is_rgb))
        return nullptr;
    if (!is_rgb) {
        PyErr_SetString(PyExc_ValueError, "Only RGB8 is supported");
        return nullptr;
    }
    int width, height;
    if (!pillow_size(wrapped, &width, &height) || !binding_check_copy_size(width, height))
        return nullptr;
    // Refused before Pillow copies anything; checked again at the hand-over,
    // where another thread may have changed the zoom.
    BindingGeometry geometry = {width, height, 0, 0};
    bool fits = true;
    BindingStatus status = binding_run(slot, false, [&](ViewRenderer *renderer) {
        fits = geometry.fits(renderer);
        return true;
    });
    if (!binding_succeeded(status))
        return nullptr;
    if (!fits) {
        geometry.raise();
        return nullptr;
    }
    PyObject *image = pillow_image(wrapped);
    if (!image)
        return nullptr;
    PyObject *pixels = PyObject_CallMethod(image, "tobytes", nullptr);
    Py_DECREF(image);
    if (!pixels)
        return nullptr;
    Py_ssize_t needed = static_cast<Py_ssize_t>(width) * 3 * height;
    if (!PyBytes_Check(pixels) || PyBytes_GET_SIZE(pixels) != needed) {
        PyErr_Format(PyExc_ValueError, "the image's tobytes() gave no %zd bytes of RGB rows",
                     needed);
        Py_DECREF(pixels);
        return nullptr;
    }
    const uint8_t *data = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(pixels));
    uint8_t *owned = nullptr;
    return binding_hand_over(slot, &data, IMAGE_FORMAT_RGB8, width, height, pixels, &owned,
                             [&](ViewRenderer *) {
                                 trace_printf("imagedata at %p\n",
                                              static_cast<const void *>(data));
                                 trace_puts("renderer_set_image...");
                                 return true;
                             });
}

namespace {

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_no_vantrel_imagerenderer", BINDING_MODULE_DOC, -1, binding_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// The module's only exported symbol: everything else is built hidden. Spelt
// out, since not every 3.x header's PyMODINIT_FUNC marks it for export.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit__no_vantrel_imagerenderer(void)
{
    if (!g_live_slots) {
        g_live_slots = new (std::nothrow) std::unordered_set<void **>;
        if (!g_live_slots)
            return PyErr_NoMemory();
    }
    if (!binding_setup())
        return nullptr;
    PyObject *module = PyModule_Create(&g_module);
    if (module && !binding_add_attributes(module))
        Py_CLEAR(module);
    return module;
}
