"""Decoding off the window's thread: one worker thread steps the decoder it
is given, a chunk of the file at a time, while the window keeps answering.
gdk-pixbuf's loader calls, made through ctypes, let go of the interpreter's
lock while they decode, so the window's thread runs meanwhile.

The window's thread hands over one decoder at a time (`run`), or none to
pause; the worker hears of a change at its next step, so a decoder that is
replaced is dropped after at most one chunk. After each step the worker
calls `wake` (on its own thread), which must only wake the window's thread,
for instance by writing to a pipe that the toolkit watches; that thread then
reads the decoders' state, which the worker only ever adds to."""
import os
import threading


class DecodeWorker(object):
    def __init__(self, wake):
        self.wake = wake
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.job = None
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, name='decoding')
        self.thread.daemon = True
        self.thread.start()

    def run(self, decoder):
        """From the next step on, works on `decoder` (None: on nothing)."""
        with self.lock:
            if decoder is self.job:
                return
            self.job = decoder
            self.changed.notify()

    def current(self):
        with self.lock:
            return self.job

    def stop(self, timeout=2.0):
        """Ends the thread after the step it is in (one chunk of a file)."""
        with self.lock:
            self.stopping = True
            self.job = None
            self.changed.notify()
        self.thread.join(timeout)

    def _serve(self):
        while True:
            with self.lock:
                # An idle worker sleeps here until it is given work.
                while self.job is None and not self.stopping:
                    self.changed.wait()
                if self.stopping:
                    return
                decoder = self.job
            try:
                more = decoder.step()
            except Exception as error:
                # A decoder's own fault ends its file, never this thread:
                # every later file would wait for it.
                more = False
                fail = getattr(decoder, 'fail', None)
                if fail is not None:
                    fail(error)
            with self.lock:
                if not more and self.job is decoder:
                    self.job = None
            decoder = None  # dropped here if the window's thread has let it go
            self.wake()


class PipeWake(object):
    """A pipe for waking a toolkit's loop from another thread: `wake` writes
    a byte unless one is waiting already, `take` (on the loop's thread) reads
    it. `fd` is the end to watch."""

    def __init__(self):
        self.fd, self.write_fd = os.pipe()
        self.lock = threading.Lock()
        self.pending = False

    def wake(self):
        with self.lock:
            if self.pending:
                return
            self.pending = True
        os.write(self.write_fd, b'x')

    def take(self):
        with self.lock:
            self.pending = False
        os.read(self.fd, 1)

    def close(self):
        for fd in (self.fd, self.write_fd):
            os.close(fd)
