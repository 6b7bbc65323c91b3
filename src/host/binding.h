// What the Python 2.7 and the Python 3 bindings share: the renderer handle's
// bookkeeping, the module lock, the deferred owner releases and wake-ups, the
// argument checks and the methods whose conversions are the same under both
// interpreters. Compiled once for each interpreter; each binding defines the
// pieces declared under "per binding".
//
// Thread rules. Argument conversion, host code (Pillow, buffer exporters, the
// wake-up, owner releases) and every result and error run with the
// interpreter's lock held and the module lock free. The engine runs with the
// module lock held, and, where it can take long, with the interpreter's lock
// let go. No thread waits for the module lock while it holds the
// interpreter's lock (ModuleLock lets it go first), so the holder of the
// module lock may always wait for the interpreter's (as the fork hook does)
// and the two locks cannot deadlock. Engine work takes the graphics layer's
// lock inside the module lock; no holder of the layer's lock waits for the
// module's. Whatever host code ran since the handle was last looked up, it
// is looked up again under the module lock before the engine touches the
// renderer.
#pragma once

#include <Python.h>

#include <cstdint>

#include "renderer.h"

// --- per binding ---------------------------------------------------------

// The word in which a handle holds its renderer's address, read and cleared
// only under the module lock. Null with TypeError set for an object that is
// not a handle of this interpreter's kind; null with no error for one of
// that kind that create did not make and that holds no such word.
void **binding_handle_slot(PyObject *handle);
// Under the module lock: the word from binding_handle_slot may be read, its
// handle is alive.
bool binding_slot_live(void **slot);
// A new handle for `renderer`; null with the interpreter's error.
PyObject *binding_handle_new(ViewRenderer *renderer);
// True when `handle` is one that `free` may clear; false with TypeError set
// for another wrapper of a live renderer's address.
bool binding_handle_clearable(PyObject *handle);

PyObject *binding_set_image_pilinternal(PyObject *, PyObject *args);
PyObject *binding_set_image_buffer(PyObject *, PyObject *args);

// --- shared ---------------------------------------------------------------

extern const char BINDING_STALE_HANDLE[];
extern const char BINDING_MODULE_DOC[];
// The fourteen methods, in the table's order.
extern PyMethodDef binding_methods[];

// Sets up the process-wide bookkeeping, reads the trace switch and installs
// the core's callbacks; once per process, later calls do nothing. False with
// MemoryError set.
bool binding_setup();
// Adds the attributes beyond the methods (__version__); false with an error.
bool binding_add_attributes(PyObject *module);

// Brackets a method so that the owner references its engine work gave back
// are released once the thread's outermost call is done with every renderer:
// giving one back can run any Python code (a __del__), which may call into
// the module again.
class MethodScope {
public:
    MethodScope();
    ~MethodScope();
    MethodScope(const MethodScope &) = delete;
    MethodScope &operator=(const MethodScope &) = delete;
};

// Holds the module lock for its life. The interpreter's lock is let go for
// the whole time when `let_go` (engine work that can take long), and in any
// case while another thread holds the module lock; it is taken back only
// after the module lock is released. Nothing in its life may touch the
// interpreter: no object, no error, no allocation through it (an allocation
// may collect garbage, and so run a __del__ that calls the module).
class ModuleLock {
public:
    explicit ModuleLock(bool let_go);
    ~ModuleLock();
    ModuleLock(const ModuleLock &) = delete;
    ModuleLock &operator=(const ModuleLock &) = delete;

private:
    PyThreadState *saved_;
};

// Under the module lock only.
bool binding_track(ViewRenderer *renderer);
bool binding_untrack(ViewRenderer *renderer);

enum BindingStatus {
    BINDING_DONE,
    BINDING_STALE,      // the handle names no live renderer (any more)
    BINDING_NO_MEMORY,  // no room for the owner the work may give back
    BINDING_REFUSED,    // the work refused; it says why through its own record
};

// Under the module lock: the live renderer `slot` names, with room made for
// one owner release, or a status saying why there is none.
BindingStatus binding_find(void **slot, ViewRenderer **renderer);
// Raises the error of `status`, after the module lock is released; false
// unless the status is BINDING_DONE.
bool binding_succeeded(BindingStatus status);
// With the interpreter's lock held and the module lock free: makes the
// wake-ups the engine asked for during the work just done.
void binding_deliver_wakeups();

// Looks the handle up again under the module lock and runs `work(renderer)`
// (bool: false refuses) on the renderer it names; then makes the wake-ups it
// asked for. The module lock is free and the interpreter's lock held again
// when it returns.
template <typename Work> BindingStatus binding_run(void **slot, bool let_go, Work &&work)
{
    BindingStatus status;
    {
        ModuleLock lock(let_go);
        ViewRenderer *renderer;
        status = binding_find(slot, &renderer);
        if (status == BINDING_DONE && !work(renderer))
            status = BINDING_REFUSED;
    }
    binding_deliver_wakeups();
    return status;
}

// Converts the arguments by `format`, whose first letter is the renderer
// handle and whose first output is `PyObject **`; the handle's word, or null
// with the interpreter's error. Nothing says yet that the handle is live.
void **binding_parse_handle(PyObject *args, const char *format, ...);
// The same, and the handle names a live renderer now; null with the
// stale-handle ValueError otherwise. For the setters, which run host code
// before the engine (and look the handle up again after it).
void **binding_parse_live_handle(PyObject *args, const char *format, ...);

// The zoom the grid of a `width` x `height` image would be laid out at fits
// the 32-bit records; otherwise raises MemoryError (with the interpreter's
// lock, after the module lock is released).
struct BindingGeometry {
    int32_t width, height;
    double scale_x, scale_y;
    bool fits(const ViewRenderer *renderer);  // under the module lock; records the zoom
    void raise() const;
};
// The pixel memory must hold rowstride x height bytes for a known format code.
bool binding_check_pixel_length(Py_ssize_t length, int format, int width, int height);
// The bytes the image reads: rowstride x height, 0 for an unknown format code.
Py_ssize_t binding_pixel_length(int format, int width, int height);
// Refuses a size the packed RGB8 copy of an image cannot have.
bool binding_check_copy_size(int32_t width, int32_t height);

// A new reference for the image record to hold: a capsule that owns the
// export `view` (taken over, released on every path) and a reference to
// `owner`, null when the export holds the owner already. Null with an error set.
PyObject *binding_pin_export(Py_buffer *view, PyObject *owner);
// True when the memory that `exporter` offers may move or vanish while it is
// exported: a ctypes object that owns its block (or views one that does),
// which ctypes.resize reallocates whatever exports are held. Runs host code
// (attribute lookups).
bool binding_memory_may_move(PyObject *exporter);
// A new reference for the image record to hold: a tuple of a bytes copy of
// `length` bytes at `data` and `owner`; `*copy` is set to the copy's bytes.
// Null with an error set.
PyObject *binding_copy_pixels(const void *data, Py_ssize_t length, PyObject *owner,
                              const uint8_t **copy);

// What every setter does once its pixels and owner are in hand: looks the
// handle up again, checks the geometry at the renderer's zoom, runs
// `prepare(renderer)` (trace lines, a copy; false: no memory for the copy),
// and hands the image to the renderer, which takes over `*owner` (a new
// reference, or null). On any failure raises, gives back `*owner` and
// frees `owned`. Result: None, or null with the error.
template <typename Prepare>
PyObject *binding_hand_over(void **slot, const uint8_t **pixels, int format, int32_t width,
                            int32_t height, PyObject *owner, uint8_t **owned, Prepare &&prepare)
{
    BindingGeometry geometry = {width, height, 0, 0};
    bool geometry_fits = true;
    BindingStatus status = binding_run(slot, true, [&](ViewRenderer *renderer) {
        geometry_fits = geometry.fits(renderer);
        if (!geometry_fits || !prepare(renderer))
            return false;
        renderer_set_image(renderer, *pixels, format, width, height, owner, *owned);
        return true;
    });
    if (status == BINDING_DONE)
        Py_RETURN_NONE;
    Py_XDECREF(owner);
    free(*owned);
    *owned = nullptr;
    if (status != BINDING_REFUSED)
        binding_succeeded(status);
    else if (!geometry_fits)
        geometry.raise();
    else
        PyErr_SetString(PyExc_MemoryError, "Could not allocate memory for image");
    return nullptr;
}

// binding_hand_over for pixels read in place, kept alive by `owner` (a new
// reference), with the two trace lines of the string and buffer setters.
PyObject *binding_hand_over_in_place(void **slot, const uint8_t *pixels, int format, int32_t width,
                                     int32_t height, PyObject *owner);
