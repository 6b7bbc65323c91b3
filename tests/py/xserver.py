"""A private Xvfb for tests that need a real X server, on a display number it
picks itself, so the machine's own display (if any) is never used."""
import os
import subprocess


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
                 '-nolisten', 'tcp'], stdout=devnull, stderr=devnull, close_fds=False)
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
