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
_loader_new = _proto('gdk_pixbuf_loader_new', _p)
_loader_write = _proto('gdk_pixbuf_loader_write', _i, _p, ctypes.c_char_p, ctypes.c_size_t,
                       ctypes.POINTER(ctypes.POINTER(GError)))
_loader_close = _proto('gdk_pixbuf_loader_close', _i, _p, ctypes.POINTER(ctypes.POINTER(GError)))
_loader_pixbuf = _proto('gdk_pixbuf_loader_get_pixbuf', _p, _p)
_loader_animation = _proto('gdk_pixbuf_loader_get_animation', _p, _p)
_loader_format = _proto('gdk_pixbuf_loader_get_format', _p, _p)
_is_static = _proto('gdk_pixbuf_animation_is_static_image', _i, _p)
_format_name = _proto('gdk_pixbuf_format_get_name', _p, _p)
_format_extensions = _proto('gdk_pixbuf_format_get_extensions', ctypes.POINTER(ctypes.c_char_p),
                            _p)
_get_formats = _proto('gdk_pixbuf_get_formats', _p)
_apply_orientation = _proto('gdk_pixbuf_apply_embedded_orientation', _p, _p)
_AREA_UPDATED = ctypes.CFUNCTYPE(None, _p, _i, _i, _i, _i, _p)
_signal_connect = _gobject.g_signal_connect_data
_signal_connect.argtypes = [_p, ctypes.c_char_p, _AREA_UPDATED, _p, _p, _i]
_signal_connect.restype = ctypes.c_ulong
_strfreev = _glib.g_strfreev
_strfreev.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
_strfreev.restype = None
_g_free = _glib.g_free
_g_free.argtypes = [_p]
_g_free.restype = None
_slist_free = _glib.g_slist_free
_slist_free.argtypes = [_p]
_slist_free.restype = None


class _SList(ctypes.Structure):
    pass


_SList._fields_ = [('data', _p), ('next', ctypes.POINTER(_SList))]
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

    def __init__(self, pixels, format, width, height, owner=None, name='', kind='',
                 notes=()):
        self.pixels = pixels
        self.format = format
        self.width = width
        self.height = height
        self.owner = owner
        self.name = name
        self.kind = kind  # the file's format, as its loader names it
        self.notes = list(notes)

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


def _take_string(address):
    """A str copy of a string that the library allocated for the caller."""
    if not address:
        return ''
    text = ctypes.string_at(address)
    _g_free(address)
    return text


def image_extensions():
    """The file name extensions (lower case) of every format gdk-pixbuf's
    loaders read here."""
    extensions = set()
    formats = _get_formats()
    node = ctypes.cast(formats, ctypes.POINTER(_SList))
    while node:
        names = _format_extensions(node.contents.data)
        if names:
            index = 0
            while names[index]:
                extensions.add(names[index].lower())
                index += 1
            _strfreev(names)
        node = node.contents.next
    _slist_free(formats)
    return extensions


INCOMPLETE = 'incomplete image'
ANIMATED = 'animated: first frame'
CHUNK = 1 << 16  # bytes of the file per decoding step


def _jpeg_is_complete(data):
    # Entropy-coded data cannot hold an end-of-image marker (0xff is stuffed),
    # so one after the last start-of-scan means the scans were all read.
    return data.rfind('\xff\xd9') > data.rfind('\xff\xda')


class Decoder(object):
    """Reads one image file through a GdkPixbufLoader, a chunk per `step`, so
    that a host can decode in short pieces of idle time. The loaders of some
    formats accept a file cut short without an error and leave the rest
    blank; the rows they report as decoded tell such a file apart."""

    def __init__(self, path):
        self.path = path
        self.data = None
        self.position = 0
        self.loader = None
        self.error = None
        self.picture = None
        self.done = False
        # The rows decoded so far, one byte each, made at the first report.
        # The callback holds the list, not the decoder, so that a decoder
        # dropped half-way is no cycle and gives its loader back at once.
        self.decoded_rows = decoded = []

        def area_updated(loader, x, y, width, height, data):
            if not decoded:
                pixbuf = _loader_pixbuf(loader)
                decoded.append(bytearray(_height(pixbuf) if pixbuf else 0))
            rows = decoded[0]
            rows[y:y + height] = '\x01' * len(rows[y:y + height])
        # Kept on the record: the loader calls it for as long as it lives.
        self.on_area = _AREA_UPDATED(area_updated)

    def __del__(self):
        self._release()

    def _open(self):
        try:
            with open(self.path, 'rb') as f:
                self.data = f.read()
        except (IOError, OSError) as error:
            raise LoadError(error.strerror or str(error))
        self.loader = _loader_new()
        _signal_connect(self.loader, 'area-updated', self.on_area, None, None, 0)

    def step(self):
        """Decodes the next chunk; True while more is left. Errors are kept
        for `result`."""
        if self.done:
            return False
        try:
            if self.loader is None:
                self._open()
                return True
            if self.position < len(self.data):
                error = ctypes.POINTER(GError)()
                chunk = self.data[self.position:self.position + CHUNK]
                self.position += len(chunk)
                if not _loader_write(self.loader, chunk, len(chunk), ctypes.byref(error)):
                    _raise_gerror(error, 'cannot read %s' % self.path)
                return True
            self.picture = self._finish()
        except LoadError as error:
            self.error = error
        self._release()
        self.done = True
        return False

    def _finish(self):
        error = ctypes.POINTER(GError)()
        closed = _loader_close(self.loader, ctypes.byref(error))
        pixbuf = _loader_pixbuf(self.loader)
        if not closed and not pixbuf:
            _raise_gerror(error, 'cannot read %s' % self.path)
        if error:
            _error_free(error)
        if not pixbuf or not self.decoded_rows:
            raise LoadError('no pixels could be decoded')
        notes = []
        kind = _take_string(_format_name(_loader_format(self.loader)))
        if (not closed or 0 in self.decoded_rows[0] or
                (kind == 'jpeg' and not _jpeg_is_complete(self.data))):
            notes.append(INCOMPLETE)
        animation = _loader_animation(self.loader)
        if animation and not _is_static(animation):
            notes.append(ANIMATED)
        # A new reference, turned upright when the file says how it was taken.
        upright = _apply_orientation(pixbuf)
        picture = picture_from_pixbuf(upright)
        picture.name, picture.kind, picture.notes = self.path, kind.upper(), notes
        return picture

    def _release(self):
        loader, self.loader = self.loader, None
        self.data = None
        if loader:
            _loader_close(loader, None)
            _unref(loader)

    def result(self):
        """Decodes what is left; the Picture, or LoadError."""
        while self.step():
            pass
        if self.error is not None:
            raise self.error
        return self.picture


def load(path):
    """The image file at `path` as a Picture, turned upright by its EXIF
    orientation. `notes` says whether the file was read only in part
    (INCOMPLETE) or is an animation shown by its first frame (ANIMATED).
    LoadError when no pixels can be had (missing, unreadable, not an image,
    cut before its first row)."""
    return Decoder(path).result()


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
                   name=picture.name, kind=picture.kind, notes=picture.notes)


def save(picture, path, kind):
    """Writes the picture (RGB8 or RGBA8) as `kind` ('png', 'jpeg', 'bmp', ...)."""
    wrapped = wrap(picture)
    error = ctypes.POINTER(GError)()
    if not _savev(wrapped.pixbuf, path, kind, None, None, ctypes.byref(error)):
        _raise_gerror(error, 'cannot write %s' % path)
