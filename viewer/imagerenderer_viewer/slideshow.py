"""The slideshow: the next image every so many seconds, from the last back to
the first, until a key pauses it."""

DEFAULT_SECONDS = 4.0


class Slideshow(object):
    """`after(ms, callable)` and `cancel(id)` are the toolkit's timer (Tk's
    after and after_cancel); `advance()` shows the next image. The interval
    runs from each image's showing, so a slow decode does not shorten the
    next one's time on screen."""

    def __init__(self, after, cancel, advance, seconds=DEFAULT_SECONDS):
        self.after, self.cancel, self.advance = after, cancel, advance
        self.seconds = seconds
        self.timer = None
        self.running = False

    def start(self, seconds=None):
        if seconds is not None:
            self.seconds = seconds
        self.running = True
        self._arm()

    def stop(self):
        self.running = False
        if self.timer is not None:
            self.cancel(self.timer)
            self.timer = None

    def toggle(self):
        if self.running:
            self.stop()
        else:
            self.start()
        return self.running

    def shown(self):
        """An image was shown (by the slideshow or a person): its full
        interval starts now."""
        if self.running:
            self._arm()

    def _arm(self):
        if self.timer is not None:
            self.cancel(self.timer)
        self.timer = self.after(max(1, int(round(self.seconds * 1000))), self._tick)

    def _tick(self):
        self.timer = None
        if self.running:
            self.advance()
            self.shown()
