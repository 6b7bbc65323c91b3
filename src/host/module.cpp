// The Python 2.7 binding: CObject renderer handles, the old-style buffer
// object, PIL's in-memory image record and the module initialiser. The rest
// is shared with the Python 3 binding (binding.cpp).
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "binding.h"
#include "image.h"
#include "renderer.h"
#include "trace.h"

// The interpreter's refusal names what is wanted, not the call that refused.
void **binding_handle_slot(PyObject *handle)
{
    if (Py_TYPE(handle) != &PyCObject_Type) {
        PyErr_Format(PyExc_TypeError, "a renderer handle from create is required, not '%.100s'",
                     Py_TYPE(handle)->tp_name);
        return nullptr;
    }
    return &reinterpret_cast<PyCObject *>(handle)->cobject;
}

// A CObject's word lives as long as the CObject, which the call's arguments hold.
bool binding_slot_live(void **)
{
    return true;
}

// Fails with the interpreter's error, also when a warning is one (CObjects
// warn under -3).
PyObject *binding_handle_new(ViewRenderer *renderer)
{
    return PyCObject_FromVoidPtr(renderer, nullptr);
}

// Only a CObject without destructor can have its pointer cleared, which is
// what keeps a freed handle from reaching the renderer again; any other
// wrapper of the address is refused before anything is released.
bool binding_handle_clearable(PyObject *handle)
{
    if (!reinterpret_cast<PyCObject *>(handle)->destructor)
        return true;
    PyErr_SetString(PyExc_TypeError,
                    "free takes the handle create returned (a CObject without destructor)");
    return false;
}

namespace {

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
    Py_buffer view;
    if (PyObject_GetBuffer(exporter, &view, PyBUF_SIMPLE) < 0)
        return nullptr;
    return binding_pin_export(&view, owner != exporter ? owner : nullptr);
}

}  // namespace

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
    if (!binding_check_pixel_length(length, format, width, height))
        return nullptr;
    const uint8_t *pixels = static_cast<const uint8_t *>(data);
    PyObject *held = binding_memory_may_move(buffer_base(source_buffer))
                         ? binding_copy_pixels(data, binding_pixel_length(format, width, height),
                                               owner, &pixels)
                         : hold_buffer_owner(source_buffer, owner);
    if (!held)
        return nullptr;
    return binding_hand_over_in_place(slot, pixels, format, width, height, held);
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

// The pixels are copied with the interpreter's lock let go: PIL's record and
// rows belong to an image the host keeps alive for the call.
PyObject *binding_set_image_pilinternal(PyObject *, PyObject *args)
{
    MethodScope scope;
    trace_puts("- set_image_pilinternal");
    PyObject *handle, *wrapped;
    void **slot = binding_parse_live_handle(args, "OO", &handle, &wrapped);
    if (!slot)
        return nullptr;
    const PilImageRecord *record =
        static_cast<const PilImageRecord *>(PyCObject_AsVoidPtr(wrapped));
    if (!record) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "the wrapped image record is null");
        return nullptr;
    }
    trace_printf("Got Imaging pointer at %p\n", static_cast<const void *>(record));
    if (record->type() != 0 || strncmp(record->mode(), "RGB", 4) != 0) {
        PyErr_SetString(PyExc_ValueError, "Only RGB8 is supported");
        return nullptr;
    }
    int32_t width = record->xsize();
    int32_t height = record->ysize();
    trace_printf("im->image = %p\n", record->image());
    trace_printf("im->image8 = %p\n", record->image8());
    trace_printf("im->image32 = %p\n", static_cast<void *>(record->image32()));
    trace_printf("im->block = %p\n", record->block());
    if (width > 0 && height > 0 && !record->image32()) {
        PyErr_SetString(PyExc_ValueError, "the image record has no row table");
        return nullptr;
    }
    if (!binding_check_copy_size(width, height))
        return nullptr;
    const uint8_t *pixels = nullptr;
    uint8_t *block = nullptr;
    return binding_hand_over(slot, &pixels, IMAGE_FORMAT_RGB8, width, height, nullptr, &block,
                             [&](ViewRenderer *) {
                                 size_t bytes = static_cast<size_t>(width) * 3 *
                                                    static_cast<size_t>(height) + 1;
                                 block = static_cast<uint8_t *>(malloc(bytes));
                                 if (!block)
                                     return false;
                                 pack_pil_rgb(record, block, width, height);
                                 pixels = block;
                                 trace_printf("imagedata at %p\n", static_cast<void *>(block));
                                 trace_puts("renderer_set_image...");
                                 return true;
                             });
}

// The module's only exported symbol: everything else is built hidden.
PyMODINIT_FUNC __attribute__((visibility("default"))) init_no_vantrel_imagerenderer(void)
{
    if (!binding_setup())
        return;
    PyObject *module = Py_InitModule4("_no_vantrel_imagerenderer", binding_methods,
                                      const_cast<char *>(BINDING_MODULE_DOC), nullptr,
                                      PYTHON_API_VERSION);
    if (module)
        binding_add_attributes(module);
}
