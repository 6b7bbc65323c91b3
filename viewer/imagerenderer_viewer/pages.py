"""The pages of a multi-page TIFF, read with libtiff through ctypes (the
gdk-pixbuf loader reads the first page only): how many there are, and any
one of them as RGBA pixels, upright."""
import ctypes
import sys

from . import libraries, pixbuf

ORIENTATION_TOPLEFT = 1
TIFF_MAGIC = (b'II*\x00', b'MM\x00*', b'II+\x00', b'MM\x00+')  # classic and big TIFF
_api = []


class PageError(Exception):
    """The page cannot be read; the message says why."""


def _functions():
    if not _api:
        tiff = libraries.open_library('tiff')
        if tiff is None:
            _api.append(None)
        else:
            _p = ctypes.c_void_p
            _api.append(dict(
                open=libraries.proto(tiff, 'TIFFOpen', _p, ctypes.c_char_p, ctypes.c_char_p),
                close=libraries.proto(tiff, 'TIFFClose', None, _p),
                count=libraries.proto(tiff, 'TIFFNumberOfDirectories', ctypes.c_int, _p),
                select=libraries.proto(tiff, 'TIFFSetDirectory', ctypes.c_int, _p,
                                       ctypes.c_uint),
                field=libraries.proto(tiff, 'TIFFGetField', ctypes.c_int, _p, ctypes.c_uint32,
                                      ctypes.POINTER(ctypes.c_uint32)),
                read=libraries.proto(tiff, 'TIFFReadRGBAImageOriented', ctypes.c_int, _p,
                                     ctypes.c_uint32, ctypes.c_uint32, _p, ctypes.c_int,
                                     ctypes.c_int),
                quiet=libraries.proto(tiff, 'TIFFSetWarningHandler', _p, _p),
                quiet_errors=libraries.proto(tiff, 'TIFFSetErrorHandler', _p, _p)))
            # libtiff prints every warning on stderr unless told not to.
            _api[0]['quiet'](None)
            _api[0]['quiet_errors'](None)
    return _api[0]


def is_tiff(path):
    try:
        with open(path, 'rb') as stream:
            return stream.read(4) in TIFF_MAGIC
    except (IOError, OSError, TypeError):
        return False


class _Open(object):
    def __init__(self, api, path):
        self.api = api
        self.handle = api['open'](libraries.c_path(path), b'r')
        if not self.handle:
            raise PageError('libtiff cannot open %s' % path)

    def __enter__(self):
        return self.handle

    def __exit__(self, *exc):
        self.api['close'](self.handle)


def page_count(path):
    """How many pages the TIFF at `path` holds; 1 for any other file, or
    where libtiff is missing."""
    api = _functions()
    if api is None or not is_tiff(path):
        return 1
    try:
        with _Open(api, path) as handle:
            return max(1, api['count'](handle))
    except PageError:
        return 1


IMAGE_WIDTH, IMAGE_LENGTH = 256, 257  # TIFF tags


def read_page(path, index, max_pixels=1 << 28):
    """Page `index` (from 0) of the TIFF at `path` as an RGBA8 Picture, its
    top row first; PageError when it cannot be read."""
    api = _functions()
    if api is None:
        raise PageError('TIFF pages are off (no libtiff)')
    with _Open(api, path) as handle:
        if not api['select'](handle, index):
            raise PageError('no page %d in %s' % (index + 1, path))
        width, height = ctypes.c_uint32(), ctypes.c_uint32()
        if not api['field'](handle, IMAGE_WIDTH, ctypes.byref(width)) or \
                not api['field'](handle, IMAGE_LENGTH, ctypes.byref(height)):
            raise PageError('page %d has no size' % (index + 1))
        width, height = width.value, height.value
        if not width or not height or width * height > max_pixels:
            raise PageError('page %d is %d x %d: too large to show' % (index + 1, width,
                                                                         height))
        pixels = ctypes.create_string_buffer(width * height * 4)
        # The library's RGBA words hold R, G, B, A from the lowest byte up:
        # in memory, on every machine, the bytes are R, G, B, A.
        if not api['read'](handle, width, height, pixels, ORIENTATION_TOPLEFT, 0):
            raise PageError('libtiff cannot read page %d' % (index + 1))
        data = pixels.raw
    if sys.byteorder == 'big':  # the words' lowest byte comes last there
        words = bytearray(data)
        for offset in range(4):
            words[offset::4] = data[3 - offset::4]
        data = bytes(words)
    return pixbuf.Picture(data, pixbuf.RGBA8, width, height, name=path, kind='TIFF')
