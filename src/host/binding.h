// What the Python 2.7 and the Python 3 bindings share: the renderer handle's
// bookkeeping, the deferred owner releases, the argument checks and the
// methods whose conversions are the same under both interpreters. Compiled
// once for each interpreter; each binding defines the pieces declared under
// "per binding".
#pragma once

#include <Python.h>

#include "renderer.h"

// --- per binding ---------------------------------------------------------

// The address a handle holds: null with an error set for an object that is
// not a handle of this interpreter's kind, null with none when it holds none.
void *binding_handle_pointer(PyObject *handle);
// A new handle for `renderer`; null with the interpreter's error.
PyObject *binding_handle_new(ViewRenderer *renderer);
// Makes a handle that `free` has released hold nothing that could be taken
// for a renderer again.
void binding_handle_clear(PyObject *handle);
// True when `handle` is one that `free` may clear; false with TypeError set
// for another wrapper of a live renderer's address.
bool binding_handle_clearable(PyObject *handle);

PyObject *binding_set_image_pilinternal(PyObject *, PyObject *args);
PyObject *binding_set_image_buffer(PyObject *, PyObject *args);

// --- shared ---------------------------------------------------------------

extern const char BINDING_STALE_HANDLE[];
// The fourteen methods, in the table's order.
extern PyMethodDef binding_methods[];

// Sets up the process-wide bookkeeping and installs the core's callbacks;
// once per process, later calls do nothing. False with MemoryError set.
bool binding_setup();

// Brackets a method's work so that deferred owner releases run once the
// outermost call has finished with every renderer. A call gives back at most
// one owner, and room for it is made first: a release that found no room
// would have to run at once, inside the renderer's work.
class MethodScope {
public:
    MethodScope();
    ~MethodScope();
    // False, with MemoryError set, when the room could not be made; the
    // method then does nothing.
    bool ready() const;

private:
    bool ready_;
};

// Adds a new renderer to the live set; false with MemoryError when the set
// cannot grow.
bool binding_track(ViewRenderer *renderer);
// Takes a renderer out of the live set; true when it was there.
bool binding_untrack(ViewRenderer *renderer);
// The live renderer a handle names; null with an error set otherwise.
ViewRenderer *binding_renderer(PyObject *handle);
// Converts the arguments by `format`, whose first letter is the renderer
// handle and whose first output is `PyObject **`, then unwraps the handle.
ViewRenderer *binding_parse_renderer(PyObject *args, const char *format, ...);

// Refuses geometry that the 32-bit records cannot hold, before anything changes.
bool binding_check_geometry(int32_t width, int32_t height, double scale_x, double scale_y);
// The pixel memory must hold rowstride x height bytes for a known format code.
bool binding_check_pixel_length(Py_ssize_t length, int format, int width, int height);
// Refuses a size the packed RGB8 copy of an image cannot have.
bool binding_check_copy_size(int32_t width, int32_t height);

// A new reference for the image record to hold: a capsule that owns the
// export `view` (taken over, released on every path) and a reference to
// `owner`, null when the export holds the owner already. Null with an error set.
PyObject *binding_pin_export(Py_buffer *view, PyObject *owner);
