"""Shared helpers for the host-side tests: find the built module, run host
code in a child process to read what the C library writes to its stdout, and
the few words that differ between Python 2.7 and Python 3, so that every
suite runs unchanged under both."""
import os
import subprocess
import sys

PY3 = sys.version_info[0] >= 3
# What set_image_buffer reads in place: the buffer object under 2.7, which
# takes nothing else; under 3 any object with the buffer protocol.
buffer_of = memoryview if PY3 else buffer  # noqa: F821 (2.7's builtin)


def has_pillow():
    try:
        import PIL.Image  # noqa: F401
    except ImportError:
        return False
    return True


def pixel_bytes(values):
    """The bytes of `values` (ints 0..255): bytes under 3, a str under 2.7."""
    return bytes(bytearray(values))


def text(data):
    """What a child or a file descriptor wrote, as the native str."""
    return data.decode('latin-1') if PY3 and isinstance(data, bytes) else data

# The suites compare trace lines under both interpreters: on, before the
# module is first imported (the switch is read at import), here and in every
# child. The switch's own tests set it for their children themselves.
os.environ.setdefault('IMAGERENDERER_TRACE', '1')

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.abspath(os.environ.get('IMAGERENDERER_BUILD', os.path.join(ROOT, 'build')))
PATHS = [BUILD, os.path.join(ROOT, 'platform'), HERE]

for p in reversed(PATHS):
    if p not in sys.path:
        sys.path.insert(0, p)

PRELUDE = ("import sys; sys.path[:0] = %r\n"
           "import _no_vantrel_imagerenderer as m\n") % (PATHS,)


def run_host(code, flags=()):
    """Runs `code` in a fresh interpreter (started with the command-line
    `flags`) with the module imported as `m`; returns (exit status, stdout,
    stderr). Trace lines are the process's own fd 1, exactly as a host would
    see them."""
    child = subprocess.Popen([sys.executable] + list(flags) + ['-c', PRELUDE + code],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    return child.returncode, text(out), text(err)


def trace(code):
    """stdout of `code` run as a host; fails loudly if the child failed."""
    status, out, err = run_host(code)
    if status != 0:
        raise AssertionError('host code failed (%d):\n%s' % (status, err))
    return out


class Capture(object):
    """Sends the process's fd 1 to a temporary file for the duration of a
    `with` block; `.text` holds what the C library wrote."""

    def __enter__(self):
        import tempfile
        sys.stdout.flush()
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(1)
        os.dup2(self.file.fileno(), 1)
        self.text = ''
        return self

    def __exit__(self, *exc):
        sys.stdout.flush()
        os.dup2(self.saved, 1)
        os.close(self.saved)
        self.file.seek(0)
        self.text = text(self.file.read())
        self.file.close()


Quiet = Capture
