"""The desktop's shared thumbnail cache (freedesktop.org): PNG files under
$XDG_CACHE_HOME/thumbnails/normal (128 pixels) and large (256), named by the
MD5 of the file's URI, each saying in its text chunks which file it shows
(Thumb::URI) and that file's modification time (Thumb::MTime), so that file
managers and other viewers share what one of them made."""
import ctypes
import hashlib
import os
import struct
import tempfile

from . import pixbuf

# GLib's own escaping, as the desktop's other programs name the same file.
_to_uri = pixbuf._glib.g_filename_to_uri
_to_uri.restype = ctypes.c_void_p
_to_uri.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p]

SIZES = {'normal': 128, 'large': 256}
SOFTWARE = 'imagerenderer-view'
PNG_SIGNATURE = b'\x89PNG\r\n\x1a\n'


def flavour_for(cell):
    """The cache folder whose thumbnails cover a cell of `cell` pixels."""
    return 'normal' if cell <= SIZES['normal'] else 'large'


def cache_root(environ=None):
    environ = os.environ if environ is None else environ
    base = environ.get('XDG_CACHE_HOME') or os.path.join(
        environ.get('HOME') or os.path.expanduser('~'), '.cache')
    return os.path.join(base, 'thumbnails')


def file_uri(path):
    """The file:// URI of `path` made absolute, escaped as GLib escapes it."""
    uri = _to_uri(pixbuf._c_string(os.path.abspath(path)), None, None)
    if not uri:
        raise ValueError('no URI for %r' % (path,))
    return pixbuf._take_string(uri)


def thumbnail_path(path, flavour, root=None):
    name = hashlib.md5(file_uri(path).encode('ascii')).hexdigest() + '.png'
    return os.path.join(root or cache_root(), flavour, name)


def text_chunks(png_path):
    """The tEXt chunks before the pixels of the PNG at `png_path`, as a dict
    of str; empty when it is no PNG."""
    found = {}
    try:
        with open(png_path, 'rb') as stream:
            if stream.read(8) != PNG_SIGNATURE:
                return found
            while True:
                head = stream.read(8)
                if len(head) < 8:
                    return found
                length, kind = struct.unpack('>I4s', head)
                if kind in (b'IDAT', b'IEND'):
                    return found
                data = stream.read(length)
                stream.seek(4, os.SEEK_CUR)  # the CRC
                if kind == b'tEXt' and b'\0' in data:
                    key, value = data.split(b'\0', 1)
                    found[key.decode('latin-1')] = value.decode('latin-1')
    except (IOError, OSError):
        return found


def lookup(path, flavour, root=None, stat=None):
    """The cached thumbnail of the file at `path`, when one is there and
    still shows the file as it is now (same URI, same modification time);
    else None."""
    try:
        stat = stat or os.stat(path)
    except OSError:
        return None
    thumb = thumbnail_path(path, flavour, root)
    chunks = text_chunks(thumb)
    if chunks.get('Thumb::URI') != file_uri(path):
        return None
    if chunks.get('Thumb::MTime') != str(int(stat.st_mtime)):
        return None
    size = chunks.get('Thumb::Size')
    if size is not None and size != str(stat.st_size):
        return None
    return thumb


def store(path, picture, flavour, image_size, root=None, stat=None):
    """Writes `picture` (the thumbnail, RGB8 or RGBA8) as the cached
    thumbnail of the file at `path`, whose own size is `image_size`; its
    path. Written to a temporary name and renamed, so that a reader never
    sees half a file; the folders are the user's own (0700)."""
    stat = stat or os.stat(path)
    thumb = thumbnail_path(path, flavour, root)
    folder = os.path.dirname(thumb)
    if not os.path.isdir(folder):
        os.makedirs(folder, 0o700)
    options = [('tEXt::Thumb::URI', file_uri(path)),
               ('tEXt::Thumb::MTime', str(int(stat.st_mtime))),
               ('tEXt::Thumb::Size', str(stat.st_size)),
               ('tEXt::Thumb::Image::Width', str(image_size[0])),
               ('tEXt::Thumb::Image::Height', str(image_size[1])),
               ('tEXt::Software', SOFTWARE)]
    handle, temporary = tempfile.mkstemp(prefix='.' + os.path.basename(thumb), dir=folder)
    os.close(handle)  # mkstemp made it 0600, as the cache's files must be
    try:
        _save_png(picture, temporary, options)
        os.rename(temporary, thumb)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise
    return thumb


def _save_png(picture, path, options):
    wrapped = pixbuf.wrap(picture)
    keys = (ctypes.c_char_p * (len(options) + 1))(*[pixbuf._c_string(k) for k, _ in options])
    values = (ctypes.c_char_p * (len(options) + 1))(*[pixbuf._c_string(v) for _, v in options])
    error = ctypes.POINTER(pixbuf.GError)()
    if not pixbuf._savev(wrapped.pixbuf, pixbuf._c_string(path), b'png',
                         ctypes.cast(keys, ctypes.c_void_p),
                         ctypes.cast(values, ctypes.c_void_p), ctypes.byref(error)):
        pixbuf.raise_gerror(error, 'cannot write %s' % path)
