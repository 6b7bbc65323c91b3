"""gdk-pixbuf through ctypes: image files in, pixel records for the module out."""
import ctypes

_gdk = ctypes.CDLL('libgdk_pixbuf-2.0.so.0')
_gobject = ctypes.CDLL('libgobject-2.0.so.0')
_glib = ctypes.CDLL('libglib-2.0.so.0')

RGB8, RGBA8, L8 = 1, 2, 3
CHANNELS = {RGB8: 3, RGBA8: 4, L8: 1}


class GError(ctypes.Structure):
    _fields_ = [('domain', ctypes.c_uint32), ('code', ctypes.c_int),
                ('message', ctypes.c_char_p)]


def _proto(name, restype, *argtypes):
    function = getattr(_gdk, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


_p, _i = ctypes.c_void_p, ctypes.c_int
_new_from_file = _proto('gdk_pixbuf_new_from_file', _p, ctypes.c_char_p,
                        ctypes.POINTER(ctypes.POINTER(GError)))
_new_from_data = _proto('gdk_pixbuf_new_from_data', _p, _p, _i, _i, _i, _i, _i, _i, _p, _p)
_width = _proto('gdk_pixbuf_get_width', _i, _p)
_height = _proto('gdk_pixbuf_get_height', _i, _p)
_rowstride = _proto('gdk_pixbuf_get_rowstride', _i, _p)
_n_channels = _proto('gdk_pixbuf_get_n_channels', _i, _p)
_has_alpha = _proto('gdk_pixbuf_get_has_alpha', _i, _p)
_bits = _proto('gdk_pixbuf_get_bits_per_sample', _i, _p)
_pixels = _proto('gdk_pixbuf_get_pixels', _p, _p)
_byte_length = _proto('gdk_pixbuf_get_byte_length', ctypes.c_size_t, _p)
_saturate = _proto('gdk_pixbuf_saturate_and_pixelate', None, _p, _p, ctypes.c_float, _i)
_savev = _proto('gdk_pixbuf_savev', _i, _p, ctypes.c_char_p, ctypes.c_char_p, _p, _p,
                ctypes.POINTER(ctypes.POINTER(GError)))
_unref = _gobject.g_object_unref
_unref.argtypes = [_p]
_unref.restype = None
_error_free = _glib.g_error_free
_error_free.argtypes = [ctypes.POINTER(GError)]
_error_free.restype = None


class LoadError(Exception):
    """An image file that gdk-pixbuf could not read; the message is its own."""


def _raise_gerror(error, fallback):
    message = error.contents.message if error else None
    if error:
        _error_free(error)
    raise LoadError(message or fallback)


class PixbufRef(object):
    """Holds one reference to a GdkPixbuf and gives it back when collected, so
    that it can stand as the owner of pixels that the module reads in place."""

    def __init__(self, pixbuf):
        self.pixbuf = pixbuf

    def __del__(self):
        pixbuf, self.pixbuf = self.pixbuf, None
        if pixbuf:
            _unref(pixbuf)


class Picture(object):
    """Pixels in one of the module's formats, ready to hand over. `pixels` is a
    buffer over memory that `owner` keeps alive, or a str that owns itself."""

    def __init__(self, pixels, format, width, height, owner=None, name=''):
        self.pixels = pixels
        self.format = format
        self.width = width
        self.height = height
        self.owner = owner
        self.name = name

    @property
    def has_alpha(self):
        return self.format == RGBA8

    def hand_over(self, module, renderer):
        if isinstance(self.pixels, buffer):
            module.set_image_buffer(renderer, self.pixels, self.format, self.width,
                                    self.height, self.owner)
        else:
            module.set_image_string(renderer, self.pixels, self.format, self.width, self.height)

    def packed(self):
        """The pixels as one str (a copy when they are a buffer)."""
        return str(self.pixels)


def _packed_rows(address, rowstride, row_bytes, height):
    if rowstride == row_bytes:
        return ctypes.string_at(address, row_bytes * height)
    return ''.join(ctypes.string_at(address + y * rowstride, row_bytes) for y in range(height))


def picture_from_pixbuf(pixbuf):
    """Takes over the caller's reference to `pixbuf`. Packed RGB or RGBA rows
    are handed over in place; padded rows are repacked into a str."""
    ref = PixbufRef(pixbuf)
    width, height = _width(pixbuf), _height(pixbuf)
    channels, alpha = _n_channels(pixbuf), bool(_has_alpha(pixbuf))
    if _bits(pixbuf) != 8 or channels != (4 if alpha else 3):
        raise LoadError('unsupported pixel layout (%d bits, %d channels)' %
                        (_bits(pixbuf), channels))
    format = RGBA8 if alpha else RGB8
    rowstride, row_bytes = _rowstride(pixbuf), width * channels
    if rowstride != row_bytes:
        return Picture(_packed_rows(_pixels(pixbuf), rowstride, row_bytes, height), format,
                       width, height)
    memory = (ctypes.c_char * _byte_length(pixbuf)).from_address(_pixels(pixbuf))
    return Picture(buffer(memory), format, width, height, owner=ref)


def load(path):
    """The image file at `path` as a Picture; LoadError when gdk-pixbuf cannot
    read it (missing, unreadable, not an image, truncated)."""
    error = ctypes.POINTER(GError)()
    pixbuf = _new_from_file(path, ctypes.byref(error))
    if not pixbuf:
        _raise_gerror(error, 'cannot read %s' % path)
    if error:
        _error_free(error)
    picture = picture_from_pixbuf(pixbuf)
    picture.name = path
    return picture


# ---- whole pictures: grey conversion, saving ----

class Wrapped(object):
    """A GdkPixbuf over a Python-owned bytearray of packed rows."""

    def __init__(self, data, width, height, channels):
        self.data = data
        address = ctypes.addressof((ctypes.c_char * len(data)).from_buffer(data))
        self.pixbuf = _new_from_data(address, 0, int(channels == 4), 8, width, height,
                                     width * channels, None, None)

    def __del__(self):
        if self.pixbuf:
            _unref(self.pixbuf)


def wrap(picture):
    """The picture's pixels (RGB8 or RGBA8) copied into a Wrapped pixbuf."""
    channels = CHANNELS[picture.format]
    if channels == 1:
        raise ValueError('gdk-pixbuf takes 3 or 4 channels')
    return Wrapped(bytearray(picture.packed()), picture.width, picture.height, channels)


def grey(picture):
    """The picture as L8: gdk-pixbuf's luminance, alpha dropped."""
    channels = CHANNELS[picture.format]
    if channels == 1:
        return picture
    wrapped = wrap(picture)
    # Saturation 0 leaves the luminance in all three colour bytes.
    _saturate(wrapped.pixbuf, wrapped.pixbuf, 0.0, 0)
    return Picture(str(wrapped.data[0::channels]), L8, picture.width, picture.height,
                   name=picture.name)


def save(picture, path, kind):
    """Writes the picture (RGB8 or RGBA8) as `kind` ('png', 'jpeg', 'bmp', ...)."""
    wrapped = wrap(picture)
    error = ctypes.POINTER(GError)()
    if not _savev(wrapped.pixbuf, path, kind, None, None, ctypes.byref(error)):
        _raise_gerror(error, 'cannot write %s' % path)
