"""Shared helpers for the host-side tests: find the built module, and run host
code in a child process to read what the C library writes to its stdout."""
import os
import subprocess
import sys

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
    return child.returncode, out, err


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
        self.text = self.file.read()
        self.file.close()


Quiet = Capture
