"""The slideshow: the next image every so many seconds, from the last back to
the first, until a key pauses it."""

DEFAULT_SECONDS = 4.0


class Slideshow(object):
    """`after(ms, callable)` and `cancel(id)` are the toolkit's timer (Tk's
    after and after_cancel); `advance()` shows the next image. The window
    says when it shows another image (`shown`) and when that image is
    complete on the screen, decoded and painted by both passes
    (`completed`). The interval runs from that moment, so a slow decode or
    a slow paint does not shorten an image's time on screen, and no image
    gives way before a person could see it whole."""

    def __init__(self, after, cancel, advance, seconds=DEFAULT_SECONDS):
        self.after, self.cancel, self.advance = after, cancel, advance
        self.seconds = seconds
        self.timer = None
        self.running = False
        self.complete = False  # whether the image shown is complete on the screen

    def start(self, seconds=None):
        if seconds is not None:
            self.seconds = seconds
        self.running = True
        if self.complete:
            self._arm()

    def stop(self):
        self.running = False
        self._disarm()

    def toggle(self):
        if self.running:
            self.stop()
        else:
            self.start()
        return self.running

    def shown(self):
        """Another image is being shown (by the slideshow or a person): its
        interval waits until it is complete."""
        self.complete = False
        self._disarm()

    def completed(self):
        """The image shown is complete on the screen; its interval starts now
        (once: painting it again later, as an animation's frames do, changes
        nothing)."""
        if self.complete:
            return
        self.complete = True
        if self.running:
            self._arm()

    def _disarm(self):
        if self.timer is not None:
            self.cancel(self.timer)
            self.timer = None

    def _arm(self):
        self._disarm()
        self.timer = self.after(max(1, int(round(self.seconds * 1000))), self._tick)

    def _tick(self):
        self.timer = None
        if not self.running:
            return
        self.advance()
        if self.complete and self.timer is None:
            # Nothing else to show (one image): it stays for another interval.
            self._arm()
