"""The viewer's own lines on standard error, kept in order with the
module's trace lines, which the C library buffers on its own."""
import ctypes
import sys

_libc = ctypes.CDLL(None)


def flush_c_output():
    """Writes out what the C library holds of standard output (the module's
    trace lines)."""
    _libc.fflush(None)


def say(text, stream=None):
    """Writes one of the viewer's lines, to standard error unless `stream`
    says otherwise, in order with the module's trace lines, which the C
    library buffers on its own."""
    _libc.fflush(None)
    stream = stream or sys.stderr
    stream.write(text + '\n')
    stream.flush()
