"""The optional libraries of the viewer's photo features, opened through
ctypes when a feature is first used. A library that cannot be opened turns its
feature off with one line on standard error, said once per run; the rest of
the viewer goes on without it."""
import ctypes
import sys
import threading

# name: (shared object, Debian package, the feature it serves)
LIBRARIES = {
    'exif': ('libexif.so.12', 'libexif12', 'EXIF details'),
    'lcms2': ('liblcms2.so.2', 'liblcms2-2', 'colour management'),
    'gio': ('libgio-2.0.so.0', 'libglib2.0-0', 'the trash'),
    'tiff': ('libtiff.so.6', 'libtiff6', 'TIFF pages'),
}

_opened = {}  # name: the CDLL, or None once it failed
# The decoding thread opens lcms2 while the window's may open another.
_lock = threading.Lock()


def open_library(name, stream=None):
    """The library `name` of LIBRARIES, or None when it cannot be opened
    (then, the first time only, a line says which feature is off and why)."""
    with _lock:
        if name in _opened:
            return _opened[name]
        soname, package, feature = LIBRARIES[name]
        try:
            library = ctypes.CDLL(soname)
        except OSError as error:
            library = None
            stream = stream or sys.stderr
            stream.write('viewer: %s is off: cannot open %s (%s; the package %s provides it)\n'
                         % (feature, soname, error, package))
            stream.flush()
        _opened[name] = library
        return library


def available(name):
    return open_library(name) is not None


def forget():
    """Opens every library anew at its next use (for tests that swap one)."""
    with _lock:
        _opened.clear()


def proto(library, name, restype, *argtypes):
    function = getattr(library, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


def text(value):
    """A C string from a library as the interpreter's str."""
    if value is None or isinstance(value, str):
        return value
    return value.decode('utf-8', 'replace')


def c_path(path):
    """A file name as the bytes a C library takes."""
    if isinstance(path, bytes):
        return path
    return path.encode(sys.getfilesystemencoding() or 'utf-8')
