"""The graphics layer's host face through ctypes: views, bitmap and window
contexts, contexts over a cairo.Context the host hands over (pycairo), the
current context, device scale, read-back and PNG output.

The library is loaded by absolute path, the very file the module links, so
the process holds one instance of the layer's state: the context made current
here is the one the module draws into, and the views registered here are the
ones it asks. Installed, the library lies beside this file (as it lies beside
the module); in the source tree it comes from $IMAGERENDERER_BUILD, else the
repository's build/."""
import ctypes
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LIBRARY_NAME = 'libimagerenderer_platform.so'


def library_path():
    beside = os.path.join(HERE, LIBRARY_NAME)
    if os.path.exists(beside):
        return beside
    build = os.environ.get('IMAGERENDERER_BUILD') or os.path.join(ROOT, 'build')
    return os.path.join(os.path.abspath(build), LIBRARY_NAME)


LIBRARY = library_path()
BUILD = os.path.dirname(LIBRARY)

lib = ctypes.CDLL(LIBRARY)


class PfRect(ctypes.Structure):
    _fields_ = [('x', ctypes.c_double), ('y', ctypes.c_double),
                ('width', ctypes.c_double), ('height', ctypes.c_double)]

c_context = ctypes.c_void_p
c_view = ctypes.c_ssize_t
c_double = ctypes.c_double
c_int = ctypes.c_int

SIGNATURES = [
    ('pf_view_register', c_view, [c_double, c_double, c_double, c_double]),
    ('pf_view_set_bounds', c_int, [c_view, c_double, c_double, c_double, c_double]),
    ('pf_view_unregister', c_int, [c_view]),
    ('pf_view_bounds_queries', ctypes.c_long, [c_view]),
    ('pf_view_bounds', PfRect, [c_view]),
    ('pf_bitmap_context_create', c_context, [c_int, c_int]),
    ('pf_window_context_create', c_context, [ctypes.c_ulong]),
    ('pf_window_state', c_int, [ctypes.c_ulong]),
    ('pf_window_context_set_size', c_int, [c_context, c_int, c_int]),
    ('pf_context_destroy', None, [c_context]),
    ('pf_context_make_current', None, [c_context]),
    ('pf_current_context', c_context, []),
    ('pf_context_width', c_int, [c_context]),
    ('pf_context_height', c_int, [c_context]),
    ('pf_context_clear', None, [c_context, ctypes.c_uint32]),
    ('pf_context_fill_device_rect', None, [c_context, c_int, c_int, c_int, c_int,
                                           ctypes.c_uint32]),
    ('pf_context_read_pixels', c_int, [c_context, ctypes.c_char_p, ctypes.c_size_t]),
    ('pf_context_write_png', c_int, [c_context, ctypes.c_char_p]),
    ('pf_context_get_ctm', None, [c_context, ctypes.POINTER(c_double)]),
    ('pf_context_get_clip_extents', None, [c_context, ctypes.POINTER(c_double)]),
    ('pf_context_flush', None, [c_context]),
    ('pf_cairo_context_create', c_context, [ctypes.c_void_p, c_int, c_int]),
    ('pf_context_device_scale', c_double, [c_context]),
    ('pf_context_set_device_scale', c_int, [c_context, c_double]),
]
for name, restype, argtypes in SIGNATURES:
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = argtypes


class PfDeviceRect(ctypes.Structure):
    _fields_ = [('x', c_int), ('y', c_int), ('width', c_int), ('height', c_int)]

# More exposures than this from one scroll are merged into the last.
SCROLL_EXPOSED_MAX = 64
lib.pf_context_scroll.restype = c_int
lib.pf_context_scroll.argtypes = [c_context] + [c_int] * 6 + [ctypes.POINTER(PfDeviceRect), c_int]


lib.pf_pixels_changed_rects.restype = c_int
lib.pf_pixels_changed_rects.argtypes = [ctypes.c_void_p, ctypes.c_void_p, c_int, c_int,
                                        ctypes.c_size_t, c_int, ctypes.POINTER(PfDeviceRect),
                                        c_int]
CHANGED_RECTS_MAX = 16


def pixels_changed_rects(a, b, width, height, stride, bytes_per_pixel,
                         capacity=CHANGED_RECTS_MAX):
    """Where two images differ: at most `capacity` (x, y, width, height) that
    do not overlap, hold every pixel that differs and fit them tightly,
    one for each part that changes apart from the others ([] when the
    images are equal; with capacity 1, the smallest box of them all). The
    images are `height` rows `stride` bytes apart of `width` pixels of
    `bytes_per_pixel` bytes; `a` and `b` are byte strings or the addresses
    of memory that the caller keeps alive."""
    for pixels in (a, b):
        if isinstance(pixels, bytes) and height > 0 and \
                len(pixels) < stride * (height - 1) + width * bytes_per_pixel:
            raise ValueError('%d bytes hold no %d x %d image' % (len(pixels), width, height))
    rects = (PfDeviceRect * max(1, capacity))()
    found = lib.pf_pixels_changed_rects(a, b, width, height, stride, bytes_per_pixel, rects,
                                        capacity)
    if found < 0:
        raise ValueError('no %d x %d image of %d-byte pixels in rows of %d bytes (capacity %d)' %
                         (width, height, bytes_per_pixel, stride, capacity))
    return [(r.x, r.y, r.width, r.height) for r in rects[:found]]


def view_register(x, y, w, h):
    view = lib.pf_view_register(x, y, w, h)
    if not view:
        raise MemoryError('cannot register a view')
    return view


def view_set_bounds(view, x, y, w, h):
    if lib.pf_view_set_bounds(view, x, y, w, h) != 0:
        raise KeyError('unknown view %r' % (view,))


def view_unregister(view):
    if lib.pf_view_unregister(view) != 0:
        raise KeyError('unknown view %r' % (view,))


def view_bounds_queries(view):
    return lib.pf_view_bounds_queries(view)


def make_current(context):
    """Makes `context` the one the calling thread's drawing goes to (the
    module's too, when this thread calls it); None for none. Other threads
    keep theirs."""
    lib.pf_context_make_current(context.live_handle() if context is not None else None)


class Context(object):
    """One context of the layer. The layer's record goes with destroy(), which
    may be called any number of times and runs on garbage collection too; any
    other use afterwards raises ValueError."""

    def __init__(self, handle, what):
        if not handle:
            raise RuntimeError('cannot create %s' % what)
        self.handle = handle

    def live_handle(self):
        if not self.handle:
            raise ValueError('the context was destroyed')
        return self.handle

    @property
    def width(self):
        return lib.pf_context_width(self.live_handle())

    @property
    def height(self):
        return lib.pf_context_height(self.live_handle())

    def make_current(self):
        make_current(self)

    def clear(self, rgb):
        lib.pf_context_clear(self.live_handle(), rgb)

    def fill_rect(self, x, y, w, h, rgb):
        """Fills device pixels, whatever the transform and clip."""
        lib.pf_context_fill_device_rect(self.live_handle(), x, y, w, h, rgb)

    def read_pixels(self):
        """The device pixels as RGB bytes, top row first."""
        handle = self.live_handle()
        size = lib.pf_context_width(handle) * lib.pf_context_height(handle) * 3
        out = ctypes.create_string_buffer(size)
        if lib.pf_context_read_pixels(handle, out, size) != 0:
            raise RuntimeError('cannot read the context back')
        return out.raw

    def write_png(self, path):
        # The library takes the path's bytes: a str under 3 is encoded.
        name = path if isinstance(path, bytes) else path.encode(sys.getfilesystemencoding())
        if lib.pf_context_write_png(self.live_handle(), name) != 0:
            raise IOError('cannot write PNG to %r' % (path,))

    def ctm(self):
        """The transform from user to device space: xx, yx, xy, yy, x0, y0."""
        matrix = (c_double * 6)()
        lib.pf_context_get_ctm(self.live_handle(), matrix)
        return tuple(matrix)

    def clip_extents(self):
        """The clip's extents in device space: x, y, width, height."""
        extents = (c_double * 4)()
        lib.pf_context_get_clip_extents(self.live_handle(), extents)
        return tuple(extents)

    def flush(self):
        lib.pf_context_flush(self.live_handle())

    @property
    def device_scale(self):
        """Device pixels per user unit where user space starts: 1 for a
        bitmap or window unless set, the target's for a CairoContext."""
        return lib.pf_context_device_scale(self.live_handle())

    def set_device_scale(self, scale):
        """Makes one user unit `scale` x `scale` device pixels (a HiDPI
        window's scale factor) and starts the transform anew; views, offsets
        and sizes given to the module are then in user units."""
        if lib.pf_context_set_device_scale(self.live_handle(), scale) != 0:
            raise ValueError('unusable device scale %r' % (scale,))

    def scroll(self, x, y, w, h, dx, dy):
        """Moves the device pixels of the rectangle (x, y, w, h) by (dx, dy)
        inside that rectangle, whatever the transform and clip. Returns the
        rectangles (x, y, w, h) that could not be copied, because another
        window covered their source, for the host to repaint besides the strip
        the move uncovers; always [] for a bitmap."""
        exposed = (PfDeviceRect * SCROLL_EXPOSED_MAX)()
        count = lib.pf_context_scroll(self.live_handle(), x, y, w, h, dx, dy, exposed,
                                      SCROLL_EXPOSED_MAX)
        return [(r.x, r.y, r.width, r.height) for r in exposed[:max(count, 0)]]

    def destroy(self):
        handle, self.handle = self.handle, None
        if handle:
            lib.pf_context_destroy(handle)

    def __del__(self):
        # At interpreter exit the module's globals may already be gone.
        if getattr(self, 'handle', None) and lib is not None:
            self.destroy()


WINDOW_NO_DISPLAY, WINDOW_UNKNOWN = 0, 1


def window_refusal(window_id):
    """Why the layer could not draw into `window_id`, and what to do."""
    what = 'a context for window %r' % (window_id,)
    state = lib.pf_window_state(window_id)
    if state == WINDOW_NO_DISPLAY:
        display = os.environ.get('DISPLAY')
        return '%s: %s' % (what, 'cannot open the X display %r' % display if display
                           else 'DISPLAY is not set')
    if state == WINDOW_UNKNOWN:
        return ('%s: the X server does not know that window; a toolkit sends a new '
                'window to the server only once it is mapped, so create the context '
                'after that (in Tk: widget.update_idletasks() or widget.wait_visibility() '
                'first), and pass an id of the display in DISPLAY' % what)
    return what


class BitmapContext(Context):
    """An offscreen context of width x height pixels, black at first."""

    def __init__(self, width, height):
        Context.__init__(self, lib.pf_bitmap_context_create(width, height),
                         'a %rx%r bitmap context' % (width, height))


class WindowContext(Context):
    """A context drawing straight into the X11 window `window_id` (for Tk, a
    widget's winfo_id()) on the layer's own connection to $DISPLAY."""

    def __init__(self, window_id):
        handle = lib.pf_window_context_create(window_id)
        Context.__init__(self, handle, None if handle else window_refusal(window_id))

    def set_size(self, w, h):
        """Follows the window's new size."""
        if lib.pf_window_context_set_size(self.live_handle(), w, h) != 0:
            raise ValueError('unusable size %rx%r' % (w, h))


class CairoUnavailable(RuntimeError):
    """This interpreter cannot hand a cairo.Context to the layer."""


def cairo_bridge():
    """The module that reads a cairo.Context's cairo_t for the layer, built
    beside the module for each Python 3 interpreter that has pycairo. Raises
    CairoUnavailable, saying what is missing, elsewhere."""
    where = 'this Python (%s, %s)' % (sys.version.split()[0], sys.executable)
    if sys.version_info[0] < 3:
        raise CairoUnavailable('pycairo is missing: a CairoContext needs pycairo, which exists '
                               'for Python 3 only, not for %s' % where)
    try:
        import cairo  # noqa: F401
    except ImportError:
        raise CairoUnavailable('pycairo is missing: %s cannot import cairo (on Debian, the '
                               'system python3 has it through python3-cairo)' % where)
    try:
        import _gfxlayer_cairo
        return _gfxlayer_cairo
    except ImportError:
        pass
    import importlib.machinery
    import importlib.util
    for folder in (HERE, BUILD):
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            path = os.path.join(folder, '_gfxlayer_cairo' + suffix)
            if os.path.exists(path):
                where = importlib.util.spec_from_file_location('_gfxlayer_cairo', path)
                bridge = importlib.util.module_from_spec(where)
                where.loader.exec_module(bridge)
                sys.modules['_gfxlayer_cairo'] = bridge
                return bridge
    raise CairoUnavailable('the bridge to pycairo was not built for %s: pycairo is there, but '
                           'its C interface (py3cairo.h, Debian: python3-cairo-dev) was not when '
                           'the module was built' % where)


class CairoContext(Context):
    """A context over the cairo.Context `cr` the host hands over, such as the
    one a GTK draw handler receives, `width` x `height` of the host's user
    units from its user origin (a widget's allocation): the module's tiles
    are drawn through `cr`'s own target, X11 or Wayland alike, and never leave
    its clip. The target's device scale (HiDPI) is this context's, so views
    and offsets are in the host's units. Destroy it before the handler
    returns; `cr` then has its transform, clip and the rest as handed over.
    Pixels are the host's to read: read_pixels, write_png and scroll are not
    offered. Raises CairoUnavailable where pycairo is missing."""

    def __init__(self, cr, width, height):
        address = cairo_bridge().context_address(cr)
        self.cr = cr  # the layer holds the cairo_t; this, the Python object
        Context.__init__(self, lib.pf_cairo_context_create(address, width, height),
                         'a %rx%r context over %r' % (width, height, cr))

    def read_pixels(self):
        raise RuntimeError('a CairoContext has no pixels of its own: read its target surface')

    def write_png(self, path):
        raise RuntimeError('a CairoContext has no pixels of its own: write its target surface')

    def scroll(self, x, y, w, h, dx, dy):
        raise RuntimeError('a CairoContext cannot scroll: the host redraws instead')
