"""A test's own X client: synthetic input through XTest, as a person's devices
would send it, and screenshots through XGetImage, as the server holds the
pixels."""
import ctypes

_x11 = ctypes.CDLL('libX11.so.6')
_xtst = ctypes.CDLL('libXtst.so.6')

_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XDestroyImage.argtypes = [ctypes.c_void_p]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                       ctypes.c_ulong]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                    ctypes.c_ulong]

Z_PIXMAP = 2
ALL_PLANES = 0xffffffff


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, which is all that is read here.
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int),
                ('xoffset', ctypes.c_int), ('format', ctypes.c_int),
                ('data', ctypes.c_void_p), ('byte_order', ctypes.c_int),
                ('bitmap_unit', ctypes.c_int), ('bitmap_bit_order', ctypes.c_int),
                ('bitmap_pad', ctypes.c_int), ('depth', ctypes.c_int),
                ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int),
                ('red_mask', ctypes.c_ulong), ('green_mask', ctypes.c_ulong),
                ('blue_mask', ctypes.c_ulong)]


_x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_int)]
POINTER_ROOT = 1  # the focus follows the pointer: no window has taken it
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XGetImage.restype = ctypes.POINTER(XImage)
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                           ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]


class XClient(object):
    """A connection of the test's own to the X server `display_name`."""

    def __init__(self, display_name):
        self.display = _x11.XOpenDisplay(display_name.encode('ascii'))
        if not self.display:
            raise RuntimeError('cannot connect to %s' % display_name)

    def close(self):
        if self.display:
            _x11.XCloseDisplay(self.display)
            self.display = None

    # -- input --

    def focus(self):
        """The window that has the keyboard's focus, or None while none has
        taken it (or the one that had it has gone, giving it back to the
        root)."""
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        _x11.XGetInputFocus(self.display, ctypes.byref(window), ctypes.byref(revert))
        nobody = (0, POINTER_ROOT, _x11.XDefaultRootWindow(self.display))
        return window.value if window.value not in nobody else None

    def sync(self):
        _x11.XSync(self.display, 0)

    def _motion(self, x, y):
        _xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)

    def move(self, x, y):
        """Moves the pointer to screen position (x, y)."""
        self._motion(x, y)
        self.sync()

    def click(self, button):
        _xtst.XTestFakeButtonEvent(self.display, button, 1, 0)
        _xtst.XTestFakeButtonEvent(self.display, button, 0, 0)
        self.sync()

    def press(self, button):
        _xtst.XTestFakeButtonEvent(self.display, button, 1, 0)
        self.sync()

    def release(self, button):
        _xtst.XTestFakeButtonEvent(self.display, button, 0, 0)
        self.sync()

    def drag(self, start, end, steps=3):
        """Button 1 down at `start`, moved in `steps` to `end`, released."""
        self._motion(*start)
        _xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        for i in range(1, steps + 1):
            self._motion(start[0] + (end[0] - start[0]) * i // steps,
                         start[1] + (end[1] - start[1]) * i // steps)
        _xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.sync()

    def key(self, keysym):
        code = _x11.XKeysymToKeycode(self.display, _x11.XStringToKeysym(keysym.encode('ascii')))
        if not code:
            raise ValueError('no key for %r' % keysym)
        _xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        _xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.sync()

    # -- what the server shows --

    def screenshot(self, window, width, height):
        """The window's pixels as packed RGB rows, top first (24-bit TrueColor)."""
        image = _x11.XGetImage(self.display, window, 0, 0, width, height, ALL_PLANES, Z_PIXMAP)
        if not image:
            raise RuntimeError('XGetImage failed for window 0x%x' % window)
        try:
            info = image.contents
            if (info.bits_per_pixel, info.red_mask, info.green_mask, info.blue_mask,
                    info.byte_order) != (32, 0xff0000, 0xff00, 0xff, 0):
                raise RuntimeError('unexpected visual: %d bits per pixel' % info.bits_per_pixel)
            raw = ctypes.string_at(info.data, info.bytes_per_line * height)
            rgb = bytearray(width * height * 3)
            for y in range(height):
                row = raw[y * info.bytes_per_line:y * info.bytes_per_line + width * 4]
                start, end = y * width * 3, (y + 1) * width * 3
                rgb[start:end:3], rgb[start + 1:end:3], rgb[start + 2:end:3] = (
                    row[2::4], row[1::4], row[0::4])
            return bytes(rgb)
        finally:
            _x11.XDestroyImage(image)
