"""A private Xvfb for tests that need a real X server, on a display number it
picks itself, so the machine's own display (if any) is never used."""
import ctypes
import os
import signal
import subprocess
import time

PR_SET_PDEATHSIG = 1


def dies_with(parent):
    """For the server's process, between fork and exec: it is sent SIGTERM
    (which lets it remove its lock file) when `parent` ends, however that
    ends, so that a test that crashes or is killed leaves no server behind."""
    def arrange():
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:  # it ended before the signal was arranged
            os._exit(1)
    return arrange


class PrivateXServer(object):

    def __init__(self):
        self.process = None
        self.display = None

    def start(self):
        """True once the server accepts connections; False when Xvfb is
        missing or cannot start."""
        ready, ready_for_child = os.pipe()
        if hasattr(os, 'set_inheritable'):  # Python 3 makes pipes private to the process
            os.set_inheritable(ready_for_child, True)
        devnull = open(os.devnull, 'w')
        try:
            self.process = subprocess.Popen(
                ['Xvfb', '-displayfd', str(ready_for_child), '-screen', '0', '640x480x24',
                 '-nolisten', 'tcp'], stdout=devnull, stderr=devnull, close_fds=False,
                preexec_fn=dies_with(os.getpid()))
        except OSError:
            self.process = None
            return False
        finally:
            os.close(ready_for_child)
            devnull.close()
        # Xvfb writes its display number once it is ready; end of file means
        # it gave up.
        number = ''
        while True:
            c = os.read(ready, 1).decode('ascii')
            if not c or c == '\n':
                break
            number += c
        os.close(ready)
        if not number.strip():
            self.stop()
            return False
        self.display = ':' + number.strip()
        return True

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait()
            self.process = None


def root_window(display_name):
    """The id of the root window of `display_name`'s first screen: a window
    that exists as long as the server does, for tests that need no toolkit.
    Asked on a connection of its own, closed again at once."""
    x11 = ctypes.CDLL('libX11.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    # A server that has just started on a busy machine may refuse the first
    # connections.
    deadline = time.time() + 20
    display = None
    while not display:
        display = x11.XOpenDisplay(display_name.encode('ascii'))
        if not display and time.time() > deadline:
            raise RuntimeError('cannot connect to %s' % display_name)
        if not display:
            time.sleep(0.05)
    try:
        return x11.XDefaultRootWindow(display)
    finally:
        x11.XCloseDisplay(display)
