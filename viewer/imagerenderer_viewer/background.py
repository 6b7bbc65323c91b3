"""One call on a thread of its own, so that the window answers while a
library call through ctypes (which lets go of the interpreter's lock) does
the work: a vector drawn for a zoom, a page read from a file."""
import threading


class Job(object):
    """`function(*args)` on a thread; `result` once `done()`, or `error`
    (the message of one of `errors`)."""

    def __init__(self, function, args, errors=(MemoryError,), name='background'):
        self.function, self.args, self.errors = function, args, errors
        self.result = self.error = None
        self.thread = threading.Thread(target=self._run, name=name)
        self.thread.daemon = True
        self.thread.start()

    def _run(self):
        try:
            self.result = self.function(*self.args)
        except self.errors as error:
            self.error = str(error) or 'out of memory'

    def done(self):
        return not self.thread.is_alive()
