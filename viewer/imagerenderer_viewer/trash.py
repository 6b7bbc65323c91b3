"""Moving files to the desktop's trash (the freedesktop.org trash, where
file managers find them again) through gio's g_file_trash, via ctypes."""
import ctypes

from . import libraries
from .pixbuf import GError

_api = None


class TrashError(Exception):
    """The file stays where it is; the message says why."""


def _functions():
    global _api
    if _api is None:
        gio = libraries.open_library('gio')
        if gio is None:
            return None
        _p = ctypes.c_void_p
        error_p = ctypes.POINTER(ctypes.POINTER(GError))
        glib = ctypes.CDLL('libglib-2.0.so.0')
        gobject = ctypes.CDLL('libgobject-2.0.so.0')
        _api = (libraries.proto(gio, 'g_file_new_for_path', _p, ctypes.c_char_p),
                libraries.proto(gio, 'g_file_trash', ctypes.c_int, _p, _p, error_p),
                libraries.proto(gobject, 'g_object_unref', None, _p),
                libraries.proto(glib, 'g_error_free', None, ctypes.POINTER(GError)))
    return _api


def available():
    return _functions() is not None


def move_to_trash(path):
    """Moves the file at `path` to the trash; TrashError when it stays."""
    api = _functions()
    if api is None:
        raise TrashError('the trash is off (no gio)')
    new_for_path, trash, unref, error_free = api
    handle = new_for_path(libraries.c_path(path))
    error = ctypes.POINTER(GError)()
    try:
        if trash(handle, None, ctypes.byref(error)):
            return
        message = libraries.text(error.contents.message) if error else None
        raise TrashError(message or 'cannot move %s to the trash' % path)
    finally:
        if error:
            error_free(error)
        unref(handle)
