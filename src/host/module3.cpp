// The Python 3 binding: capsule renderer handles, the buffer protocol, Pillow
// images through Pillow's public interface and the module initialiser. The
// rest is shared with the Python 2.7 binding (binding.cpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstring>

#include "binding.h"
#include "image.h"
#include "renderer.h"

namespace {

const char HANDLE_NAME[] = "_no_vantrel_imagerenderer.renderer";

// What a handle holds once `free` has released its renderer: a capsule
// cannot hold null, and this address is never a renderer's.
char g_released_marker;

// A handle that the host drops without `free` releases its renderer. Runs
// wherever the last reference goes, so the interpreter's error state is kept
// aside, and the owner it gives back waits for the scope's end as in a method.
void drop_handle(PyObject *handle)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    ViewRenderer *renderer = static_cast<ViewRenderer *>(PyCapsule_GetPointer(handle, HANDLE_NAME));
    if (renderer && binding_untrack(renderer)) {
        MethodScope scope;
        renderer_free(renderer);
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace

// Any other object raises TypeError, as a non-CObject does under 2.7; a
// capsule of another name raises as a stale handle does.
void *binding_handle_pointer(PyObject *handle)
{
    if (!PyCapsule_CheckExact(handle)) {
        PyErr_Format(PyExc_TypeError, "a renderer handle from create is required, not '%.100s'",
                     Py_TYPE(handle)->tp_name);
        return nullptr;
    }
    if (!PyCapsule_IsValid(handle, HANDLE_NAME))
        return nullptr;
    return PyCapsule_GetPointer(handle, HANDLE_NAME);
}

PyObject *binding_handle_new(ViewRenderer *renderer)
{
    return PyCapsule_New(renderer, HANDLE_NAME, drop_handle);
}

void binding_handle_clear(PyObject *handle)
{
    PyCapsule_SetPointer(handle, &g_released_marker);
}

// A capsule of this name that another destructor would release is not the
// handle `create` made: `free` refuses it before anything is released.
bool binding_handle_clearable(PyObject *handle)
{
    if (PyCapsule_GetDestructor(handle) == drop_handle)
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

// Any object with the buffer protocol whose memory is C-contiguous: the
// export taken here is held for the image's life, so that the exporter can
// neither resize nor close the memory the renderer reads.
PyObject *binding_set_image_buffer(PyObject *, PyObject *args)
{
    MethodScope scope;
    puts("- set_image_buffer");
    PyObject *handle, *source_buffer, *owner;
    int format, width, height;
    ViewRenderer *renderer = binding_parse_renderer(args, "OOiiiO", &handle, &source_buffer,
                                                    &format, &width, &height, &owner);
    if (!renderer || !scope.ready())
        return nullptr;
    if (!PyObject_CheckBuffer(source_buffer)) {
        PyErr_SetString(PyExc_ValueError, "not a valid image dict (no data buffer)");
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(source_buffer, &view, PyBUF_C_CONTIGUOUS) < 0) {
        raise_from("PyObject_AsReadBuffer failed)");
        return nullptr;
    }
    if (!binding_check_pixel_length(view.len, format, width, height) ||
        !binding_check_geometry(width, height, renderer->scale_x, renderer->scale_y)) {
        PyBuffer_Release(&view);
        return nullptr;
    }
    // The export holds the object handed over, and a memoryview the object
    // it views: such an owner is not held twice.
    PyObject *exporter = PyMemoryView_Check(source_buffer)
                             ? PyMemoryView_GET_BASE(source_buffer) : source_buffer;
    const void *data = view.buf;
    PyObject *held = binding_pin_export(
        &view, owner != source_buffer && owner != exporter ? owner : nullptr);
    if (!held)
        return nullptr;
    printf("- - format = %d\n", format);
    printf("- image data at %p\n", data);
    renderer_set_image(renderer, static_cast<const uint8_t *>(data), format, width, height, held,
                       nullptr);
    Py_RETURN_NONE;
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
// bytes object of its own, which the renderer then holds as its image.
PyObject *binding_set_image_pilinternal(PyObject *, PyObject *args)
{
    MethodScope scope;
    puts("- set_image_pilinternal");
    PyObject *handle, *wrapped;
    ViewRenderer *renderer = binding_parse_renderer(args, "OO", &handle, &wrapped);
    if (!renderer || !scope.ready())
        return nullptr;
    if (!PyObject_HasAttrString(wrapped, "mode") || !PyObject_HasAttrString(wrapped, "size")) {
        PyErr_Format(PyExc_TypeError, "a PIL image or its .im is required, not '%.100s'",
                     Py_TYPE(wrapped)->tp_name);
        return nullptr;
    }
    printf("Got Imaging pointer at %p\n", static_cast<void *>(wrapped));
    bool is_rgb = false;
    if (!pillow_mode_is_rgb(wrapped, &is_rgb))
        return nullptr;
    if (!is_rgb) {
        PyErr_SetString(PyExc_ValueError, "Only RGB8 is supported");
        return nullptr;
    }
    int width, height;
    if (!pillow_size(wrapped, &width, &height) || !binding_check_copy_size(width, height) ||
        !binding_check_geometry(width, height, renderer->scale_x, renderer->scale_y))
        return nullptr;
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
    const char *data = PyBytes_AS_STRING(pixels);
    printf("imagedata at %p\n", static_cast<const void *>(data));
    puts("renderer_set_image...");
    renderer_set_image(renderer, reinterpret_cast<const uint8_t *>(data), IMAGE_FORMAT_RGB8,
                       width, height, pixels, nullptr);
    Py_RETURN_NONE;
}

namespace {

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_no_vantrel_imagerenderer", nullptr, -1, binding_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// The module's only exported symbol: everything else is built hidden. Spelt
// out, since not every 3.x header's PyMODINIT_FUNC marks it for export.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit__no_vantrel_imagerenderer(void)
{
    if (!binding_setup())
        return nullptr;
    return PyModule_Create(&g_module);
}
