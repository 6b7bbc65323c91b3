"""gdk-pixbuf through ctypes: image files in, pixel records for the module out."""
import ctypes
import os

from . import fileid, memory

try:
    buffer
except NameError:  # Python 3: a memoryview stands where a buffer did
    buffer = memoryview

gdk = ctypes.CDLL('libgdk_pixbuf-2.0.so.0')
_gobject = ctypes.CDLL('libgobject-2.0.so.0')
_glib = ctypes.CDLL('libglib-2.0.so.0')

RGB8, RGBA8, L8 = 1, 2, 3
CHANNELS = {RGB8: 3, RGBA8: 4, L8: 1}


class GError(ctypes.Structure):
    _fields_ = [('domain', ctypes.c_uint32), ('code', ctypes.c_int),
                ('message', ctypes.c_char_p)]


def proto(name, restype, *argtypes):
    function = getattr(gdk, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


_p, _i = ctypes.c_void_p, ctypes.c_int
_new_from_file = proto('gdk_pixbuf_new_from_file', _p, ctypes.c_char_p,
                        ctypes.POINTER(ctypes.POINTER(GError)))
_new_from_data = proto('gdk_pixbuf_new_from_data', _p, _p, _i, _i, _i, _i, _i, _i, _p, _p)
_width = proto('gdk_pixbuf_get_width', _i, _p)
_height = proto('gdk_pixbuf_get_height', _i, _p)
_rowstride = proto('gdk_pixbuf_get_rowstride', _i, _p)
_n_channels = proto('gdk_pixbuf_get_n_channels', _i, _p)
_has_alpha = proto('gdk_pixbuf_get_has_alpha', _i, _p)
_bits = proto('gdk_pixbuf_get_bits_per_sample', _i, _p)
pixel_address = proto('gdk_pixbuf_get_pixels', _p, _p)
_saturate = proto('gdk_pixbuf_saturate_and_pixelate', None, _p, _p, ctypes.c_float, _i)
_savev = proto('gdk_pixbuf_savev', _i, _p, ctypes.c_char_p, ctypes.c_char_p, _p, _p,
                ctypes.POINTER(ctypes.POINTER(GError)))
_loader_new = proto('gdk_pixbuf_loader_new', _p)
_loader_write = proto('gdk_pixbuf_loader_write', _i, _p, ctypes.c_char_p, ctypes.c_size_t,
                       ctypes.POINTER(ctypes.POINTER(GError)))
_loader_close = proto('gdk_pixbuf_loader_close', _i, _p, ctypes.POINTER(ctypes.POINTER(GError)))
loader_pixbuf = proto('gdk_pixbuf_loader_get_pixbuf', _p, _p)
_loader_animation = proto('gdk_pixbuf_loader_get_animation', _p, _p)
_loader_format = proto('gdk_pixbuf_loader_get_format', _p, _p)
_is_static = proto('gdk_pixbuf_animation_is_static_image', _i, _p)
_format_name = proto('gdk_pixbuf_format_get_name', _p, _p)
_format_extensions = proto('gdk_pixbuf_format_get_extensions', ctypes.POINTER(ctypes.c_char_p),
                            _p)
_format_description = proto('gdk_pixbuf_format_get_description', _p, _p)
_get_formats = proto('gdk_pixbuf_get_formats', _p)
_apply_orientation = proto('gdk_pixbuf_apply_embedded_orientation', _p, _p)
_loader_set_size = proto('gdk_pixbuf_loader_set_size', None, _p, _i, _i)
_get_option = proto('gdk_pixbuf_get_option', ctypes.c_char_p, _p, ctypes.c_char_p)
_SIZE_PREPARED = ctypes.CFUNCTYPE(None, _p, _i, _i, _p)
_AREA_PREPARED = ctypes.CFUNCTYPE(None, _p, _p)
_AREA_UPDATED = ctypes.CFUNCTYPE(None, _p, _i, _i, _i, _i, _p)
_signal_connect = _gobject.g_signal_connect_data
_signal_connect.argtypes = [_p, ctypes.c_char_p, _p, _p, _p, _i]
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
unref = _gobject.g_object_unref
unref.argtypes = [_p]
unref.restype = None
_ref = _gobject.g_object_ref
_ref.argtypes = [_p]
_ref.restype = _p
_error_free = _glib.g_error_free
_error_free.argtypes = [ctypes.POINTER(GError)]
_error_free.restype = None


def _text(value):
    """A C string as the interpreter's own str."""
    return value if isinstance(value, str) else value.decode('utf-8', 'replace')


def _c_string(value):
    """The interpreter's str as a C string, in the file system's encoding."""
    return value if isinstance(value, bytes) else value.encode('utf-8', 'surrogateescape')


class LoadError(Exception):
    """An image file that gdk-pixbuf could not read; the message is its own."""


class TooLarge(LoadError):
    """A picture of more pixels than the decoder was allowed."""

    def __init__(self, width, height, max_pixels):
        LoadError.__init__(self, memory.refusal(width, height, max_pixels))
        self.pixels = width * height


def one_line(error):
    """What went wrong, in one line for the status line and standard error:
    the message's first line, or the kind of error where it has none."""
    lines = str(error).strip().splitlines()
    if isinstance(error, LoadError):
        return lines[0] if lines else 'cannot read the file'
    kind = type(error).__name__
    return '%s: %s' % (kind, lines[0]) if lines else kind


def byte_length(pixbuf):
    """The bytes of a pixbuf's pixels, from its int sides and stride in
    Python's integers (gdk-pixbuf's own count wraps above 2 GiB); the last
    row is not padded."""
    width, height, rowstride = _width(pixbuf), _height(pixbuf), _rowstride(pixbuf)
    if width <= 0 or height <= 0:
        return 0
    return (height - 1) * rowstride + width * ((_n_channels(pixbuf) * _bits(pixbuf) + 7) // 8)


def raise_gerror(error, fallback):
    message = _text(error.contents.message) if error and error.contents.message else None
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
            unref(pixbuf)


class Picture(object):
    """Pixels in one of the module's formats, ready to hand over. `pixels` is a
    buffer (a memoryview under Python 3) over memory that `owner` keeps
    alive, or bytes that own themselves."""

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
        self.address = None  # of pixels read in place in a pixbuf
        self.full_size = None  # of the image that a smaller decode stands for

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
        """The pixels as one byte string (a copy when they are a buffer)."""
        return bytes(self.pixels) if not isinstance(self.pixels, bytes) else self.pixels


def _packed_rows(address, rowstride, row_bytes, height):
    if rowstride == row_bytes:
        return ctypes.string_at(address, row_bytes * height)
    return b''.join(ctypes.string_at(address + y * rowstride, row_bytes) for y in range(height))


def picture_from_pixbuf(pixbuf):
    """Takes over the caller's reference to `pixbuf`. Packed RGB or RGBA rows
    are handed over in place; padded rows are repacked into bytes."""
    ref = PixbufRef(pixbuf)
    width, height = _width(pixbuf), _height(pixbuf)
    channels, alpha = _n_channels(pixbuf), bool(_has_alpha(pixbuf))
    if _bits(pixbuf) != 8 or channels != (4 if alpha else 3):
        raise LoadError('unsupported pixel layout (%d bits, %d channels)' %
                        (_bits(pixbuf), channels))
    format = RGBA8 if alpha else RGB8
    rowstride, row_bytes = _rowstride(pixbuf), width * channels
    if rowstride != row_bytes:
        return Picture(_packed_rows(pixel_address(pixbuf), rowstride, row_bytes, height), format,
                       width, height)
    return _picture_in_place(ref)


def _picture_in_place(ref):
    """A Picture over the packed rows of `ref`'s pixbuf, which it keeps alive."""
    pixbuf = ref.pixbuf
    pixels = (ctypes.c_char * byte_length(pixbuf)).from_address(pixel_address(pixbuf))
    picture = Picture(buffer(pixels), RGBA8 if _has_alpha(pixbuf) else RGB8, _width(pixbuf),
                      _height(pixbuf), owner=ref)
    picture.address = pixel_address(pixbuf)
    return picture


def _take_string(address):
    """A str copy of a string that the library allocated for the caller."""
    if not address:
        return ''
    text = ctypes.string_at(address)
    _g_free(address)
    return _text(text)


def loader_formats():
    """(name, description, extensions in lower case) of each format
    gdk-pixbuf's loaders read here."""
    found = []
    formats = _get_formats()
    node = ctypes.cast(formats, ctypes.POINTER(_SList))
    while node:
        data = node.contents.data
        extensions, names = [], _format_extensions(data)
        if names:
            index = 0
            while names[index]:
                extensions.append(_text(names[index]).lower())
                index += 1
            _strfreev(names)
        found.append((_take_string(_format_name(data)), _take_string(_format_description(data)),
                      extensions))
        node = node.contents.next
    _slist_free(formats)
    return found


def image_extensions():
    """The file name extensions (lower case) of every format gdk-pixbuf's
    loaders read here."""
    return set(extension for _, _, extensions in loader_formats() for extension in extensions)


INCOMPLETE = 'incomplete image'
ANIMATED = 'animated: first frame'
CHUNK = 1 << 16  # bytes of the file per decoding step
# A JPEG's loader is not asked to report its rows (see Decoder), so its
# steps call nothing of Python's: larger ones keep the interpreter's lock
# free for longer, and a smaller first decode is written in one.
JPEG_CHUNK = 1 << 20
_EOI, _SOS = b'\xff\xd9', b'\xff\xda'


class _MarkerWatch(object):
    """Whether the JPEG bytes seen so far, read a chunk at a time, end their
    scans: entropy-coded data cannot hold an end-of-image marker (0xff is
    stuffed), so an end-of-image after the last start-of-scan means the
    scans were all read.

    A chunk can be a whole file of megabytes, searched while the decoding
    thread holds the interpreter's lock, so each chunk is searched only
    where it counts: backwards for its last end-of-image, which lies near
    its end, then forwards from there for a start-of-scan. `eoi` is the last
    end-of-image's offset; `sos` that of a start-of-scan after it where
    there is one, else of one before it (-1 while none was seen)."""

    def __init__(self):
        self.seen = 0
        self.last = b''
        self.eoi = self.sos = -1

    def feed(self, chunk):
        # A marker cut in two by the chunks' edge.
        edge = self.last + chunk[:1]
        if edge == _EOI:
            self.eoi = self.seen - 1
        elif edge == _SOS:
            self.sos = self.seen - 1
        at = chunk.rfind(_EOI)
        if at >= 0:
            self.eoi = self.seen + at
            after = chunk.find(_SOS, at + 2)
            if after >= 0:
                self.sos = self.seen + after
            elif self.sos < 0:
                before = chunk.find(_SOS)
                if before >= 0:
                    self.sos = self.seen + before
        else:
            at = chunk.find(_SOS)
            if at >= 0:
                self.sos = self.seen + at
        self.seen += len(chunk)
        self.last = chunk[-1:]

    def complete(self):
        return self.eoi > self.sos


def _in_place(pixbuf):
    """Whether the module can read the pixbuf's rows where they are: 8-bit
    RGB or RGBA rows packed without padding."""
    channels, alpha = _n_channels(pixbuf), bool(_has_alpha(pixbuf))
    return (_bits(pixbuf) == 8 and channels == (4 if alpha else 3) and
            _rowstride(pixbuf) == _width(pixbuf) * channels)


# EXIF orientations whose picture stands on its side as stored: transposed,
# turned a quarter either way, transversed.
QUARTER_ORIENTATIONS = (b'5', b'6', b'7', b'8')


def quarter_turned(pixbuf):
    """Whether the file says its picture is to be turned a quarter, which
    swaps its sides."""
    return _get_option(pixbuf, b'orientation') in QUARTER_ORIENTATIONS


class Decoder(object):
    """Reads one image file through a GdkPixbufLoader, a chunk per `step`, so
    that a host can decode in short pieces of idle time or on a thread of its
    own (the loader's calls let go of the interpreter's lock while they
    decode). The loaders of some formats accept a file cut short without an
    error and leave the rest blank; the rows they report as decoded tell such
    a file apart.

    `size_for(width, height, kind)`, when given, is asked once the file's
    header is read (on the decoding thread): it returns the smaller size to
    decode at, or None for the file's own size; only the JPEG loader is
    offered it, because it makes the smaller sizes in its own decoding.

    A file whose header promises more than `max_pixels` pixels is refused
    before its pixels are made: the loader is asked for no size at all, and
    `error` (TooLarge) says how large the picture would have been. So is a
    decode of more pixels than `room` (what is left beside other pictures
    held), the smaller first decode's pixels counted where there is one.
    Whatever goes wrong in a step ends this file only, with `error` in one
    line."""

    def __init__(self, path, size_for=None, max_pixels=None, room=None):
        self.path = path
        self.max_pixels = max_pixels
        self.room = room
        self.file = None
        self.length = 0
        self.position = 0
        self.markers = _MarkerWatch()
        self.loader = None
        self.error = None
        self.picture = None
        self.done = False
        self.identity = None  # of the file read, from the open file itself
        self.quarter_turned = None  # once the loader has its pixbuf
        self.on_write = None  # called before each write to the loader
        # Set on the decoding thread as the loader reports them, read by the
        # host: the file's own size, and the size being decoded.
        self.decoding_size = None
        # The loader's pixbuf once it has one (a reference of our own), and
        # the rows decoded so far, one byte each. The callbacks hold these
        # lists, not the decoder, so that a decoder dropped half-way is no
        # cycle and gives its loader back at once.
        self.prepared = prepared = []
        self.decoded_rows = decoded = []
        sizes = self.sizes = []
        smaller_sizes = self.smaller = []
        jpeg = self.jpeg = []
        # Faults inside the loader's calls into Python, which cannot raise
        # through the loader: each write reports the first one after it.
        faults = self.faults = []
        callbacks = []

        def size_prepared(loader, width, height, data):
            try:
                prepare_size(loader, width, height)
            except Exception as error:
                faults.append(LoadError(one_line(error)))

        def refuse(loader, width, height, limit):
            # A size of nothing: the loader makes no pixels and fails.
            faults.append(TooLarge(width, height, limit))
            _loader_set_size(loader, 0, 0)

        def prepare_size(loader, width, height):
            sizes.append((width, height))
            if not memory.fits(width, height, max_pixels):
                refuse(loader, width, height, max_pixels)
                return
            kind = _take_string(_format_name(_loader_format(loader)))
            if kind != 'jpeg':
                if not memory.fits(width, height, room):
                    refuse(loader, width, height, room)
                    return
                # Reported rows show the image as it arrives and tell a file
                # cut short apart. Each report takes the interpreter's lock,
                # which the window's thread holds while it paints, so a JPEG,
                # whose end its markers tell, is read without them.
                _signal_connect(loader, b'area-updated', ctypes.cast(callbacks[2], _p), None,
                                None, 0)
                return
            jpeg.append(True)
            smaller = size_for(width, height, kind) if size_for is not None else None
            # What is decoded must fit the room: a smaller first decode may.
            decoded = smaller or (width, height)
            if not memory.fits(decoded[0], decoded[1], room):
                refuse(loader, decoded[0], decoded[1], room)
                return
            if smaller:
                smaller_sizes.append(smaller)
                _loader_set_size(loader, smaller[0], smaller[1])

        def area_prepared(loader, data):
            pixbuf = loader_pixbuf(loader)
            limit = min(n for n in (max_pixels, room, float('inf')) if n is not None)
            if pixbuf and not memory.fits(_width(pixbuf), _height(pixbuf), limit):
                # A loader that took no size of nothing: its pixels are
                # made but not yet written; no more of the file goes in.
                faults.append(TooLarge(_width(pixbuf), _height(pixbuf), limit))
                return
            if pixbuf and not prepared:
                _ref(pixbuf)
                prepared.append(PixbufRef(pixbuf))

        def area_updated(loader, x, y, width, height, data):
            if not decoded:
                pixbuf = loader_pixbuf(loader)
                decoded.append(bytearray(_height(pixbuf) if pixbuf else 0))
            rows = decoded[0]
            rows[y:y + height] = b'\x01' * len(rows[y:y + height])
        # Kept on the record: the loader calls them for as long as it lives.
        callbacks[:] = (_SIZE_PREPARED(size_prepared), _AREA_PREPARED(area_prepared),
                        _AREA_UPDATED(area_updated))
        self.callbacks = callbacks

    def __del__(self):
        self._release()

    def _open(self):
        try:
            self.file = open(self.path, 'rb')
            info = os.fstat(self.file.fileno())
            self.length, self.identity = info.st_size, fileid.identity(info)
        except (IOError, OSError) as error:
            raise LoadError(error.strerror or str(error))
        self.loader = _loader_new()
        for signal, callback in zip((b'size-prepared', b'area-prepared'), self.callbacks):
            _signal_connect(self.loader, signal, ctypes.cast(callback, _p), None, None, 0)

    def step(self):
        """Decodes the next chunk; True while more is left. Errors are kept
        for `result`."""
        if self.done:
            return False
        try:
            if self.loader is None:
                self._open()
                return True
            try:
                chunk = self.file.read(self._chunk_size())
            except (IOError, OSError) as error:
                raise LoadError(error.strerror or str(error))
            if chunk:
                self.position += len(chunk)
                self.markers.feed(chunk)
                error = ctypes.POINTER(GError)()
                if self.on_write is not None:
                    self.on_write()
                written = _loader_write(self.loader, chunk, len(chunk), ctypes.byref(error))
                self._raise_fault(error)
                if not written:
                    raise_gerror(error, 'cannot read %s' % self.path)
                self._note_sizes()
                return True
            self.picture = self.finish()
        except Exception as error:  # this file's end, not the decoding's
            self.fail(error)
            return False
        self._release()
        self.done = True
        return False

    def fail(self, error):
        """Ends this file's decode with `error`, said in one line."""
        self.error = error if isinstance(error, LoadError) else LoadError(one_line(error))
        self.picture = None
        self._release()
        self.done = True

    def _raise_fault(self, error=None):
        """The first fault the loader's calls into Python met, which
        explains a failed write or close better than the loader can."""
        if self.faults:
            if error:
                _error_free(error)
            raise self.faults[0]

    def _chunk_size(self):
        if not self.jpeg or not self.prepared:
            return CHUNK  # the header, or a loader that reports its rows
        return -1 if self.smaller else JPEG_CHUNK

    @property
    def size(self):
        """The file's own size, once its header has been read."""
        return self.sizes[0] if self.sizes else None

    @property
    def upright_size(self):
        """The file's own size as the picture is shown, its sides swapped
        where the file says it was taken turned a quarter; None until both
        the header and the loader's pixbuf, which carries the orientation,
        are there."""
        if not self.sizes or self.quarter_turned is None:
            return None
        width, height = self.sizes[0]
        return (height, width) if self.quarter_turned else (width, height)

    def _note_sizes(self):
        if self.decoding_size is None and self.prepared:
            pixbuf = self.prepared[0].pixbuf
            self.decoding_size = (_width(pixbuf), _height(pixbuf))
            self.quarter_turned = quarter_turned(pixbuf)

    def opened(self):
        """Whether the first step, which opens the file, has been taken."""
        return self.done or self.loader is not None

    def progress(self):
        """The part of the file read so far, 0 to 1."""
        if self.done:
            return 1.0
        return float(self.position) / self.length if self.length else 0.0

    def rows_ready(self):
        """How many rows from the top the loader has filled."""
        if not self.decoded_rows:
            return 0
        rows = self.decoded_rows[0]
        first_gap = rows.find(b'\x00')
        return len(rows) if first_gap < 0 else first_gap

    def partial(self):
        """A Picture over the loader's pixbuf as it fills, for showing rows
        as they arrive; None before the loader has one, or when its rows
        cannot be read in place or are not upright as they stand."""
        if not self.prepared:
            return None
        ref = self.prepared[0]
        orientation = _get_option(ref.pixbuf, b'orientation')
        if (orientation and orientation not in (b'1', b'')) or not _in_place(ref.pixbuf):
            return None
        picture = _picture_in_place(ref)
        picture.name = self.path
        return picture

    def finish(self):
        error = ctypes.POINTER(GError)()
        closed = _loader_close(self.loader, ctypes.byref(error))
        self._raise_fault(error)
        self._note_sizes()
        pixbuf = loader_pixbuf(self.loader)
        if not closed and not pixbuf:
            raise_gerror(error, 'cannot read %s' % self.path)
        if error:
            _error_free(error)
        kind = _take_string(_format_name(_loader_format(self.loader)))
        animation = _loader_animation(self.loader)
        animated = bool(animation) and not _is_static(animation)
        if kind == 'jpeg':
            rows_missing = not self.markers.complete()
            if not pixbuf or (not closed and self.markers.sos < 0):
                raise LoadError('no pixels could be decoded')
        elif animated and closed and not self.decoded_rows:
            # Some animation loaders (WebP's) report no rows: their first
            # frame is whole once the file has been read to its end.
            if not pixbuf:
                raise LoadError('no pixels could be decoded')
            rows_missing = False
        else:
            if not pixbuf or not self.decoded_rows:
                raise LoadError('no pixels could be decoded')
            rows_missing = 0 in self.decoded_rows[0]
        notes = []
        if not closed or rows_missing:
            notes.append(INCOMPLETE)
        if animated:
            notes.append(ANIMATED)
        # A new reference, turned upright when the file says how it was taken.
        upright = _apply_orientation(pixbuf)
        picture = picture_from_pixbuf(upright)
        picture.name, picture.kind, picture.notes = self.path, kind.upper(), notes
        return picture

    def _release(self):
        loader, self.loader = self.loader, None
        if self.file is not None:
            self.file.close()
            self.file = None
        if loader:
            _loader_close(loader, None)
            unref(loader)
        del self.prepared[:]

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
            unref(self.pixbuf)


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
    return Picture(bytes(wrapped.data[0::channels]), L8, picture.width, picture.height,
                   name=picture.name, kind=picture.kind, notes=picture.notes)


def save(picture, path, kind):
    """Writes the picture (RGB8 or RGBA8) as `kind` ('png', 'jpeg', 'bmp', ...)."""
    wrapped = wrap(picture)
    error = ctypes.POINTER(GError)()
    if not _savev(wrapped.pixbuf, _c_string(path), _c_string(kind), None, None,
                  ctypes.byref(error)):
        raise_gerror(error, 'cannot write %s' % path)
