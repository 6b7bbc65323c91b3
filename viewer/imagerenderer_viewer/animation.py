"""Animations (GIF, and whatever else gdk-pixbuf's animation loaders read)
through gdk-pixbuf's animation iterator, via ctypes, on a clock of their own:
each frame lasts its delay exactly, however late the toolkit's timer fires,
and a paused animation steps a frame at a time."""
import ctypes
import math
import threading
import time

from . import decoding, libraries, pixbuf

_p, _i = ctypes.c_void_p, ctypes.c_int


class _TimeVal(ctypes.Structure):
    _fields_ = [('tv_sec', ctypes.c_long), ('tv_usec', ctypes.c_long)]


_new_from_file = pixbuf.proto('gdk_pixbuf_animation_new_from_file', _p, ctypes.c_char_p,
                               ctypes.POINTER(ctypes.POINTER(pixbuf.GError)))
_is_static = pixbuf.proto('gdk_pixbuf_animation_is_static_image', _i, _p)
_get_iter = pixbuf.proto('gdk_pixbuf_animation_get_iter', _p, _p, ctypes.POINTER(_TimeVal))
_iter_pixbuf = pixbuf.proto('gdk_pixbuf_animation_iter_get_pixbuf', _p, _p)
_iter_delay = pixbuf.proto('gdk_pixbuf_animation_iter_get_delay_time', _i, _p)
_iter_advance = pixbuf.proto('gdk_pixbuf_animation_iter_advance', _i, _p,
                              ctypes.POINTER(_TimeVal))
_copy = pixbuf.proto('gdk_pixbuf_copy', _p, _p)

START = 1000000  # seconds: the animation's own clock starts here
FILTER_REACH = 2  # source pixels around a changed one that a scaled pixel may read
SHARPEN_REACH = 3  # scaled pixels around those that the quality pass may change


class Animation(object):
    """One animation file's frames in turn. `frame()` is the current frame
    as a Picture of its own (the iterator reuses its pixbuf), `delay()` its
    time on screen in milliseconds (None: it stays), `advance()` moves on by
    that time and says whether the picture changed."""

    def __init__(self, path):
        error = ctypes.POINTER(pixbuf.GError)()
        self.path = path
        self.animation = _new_from_file(libraries.c_path(path), ctypes.byref(error))
        if not self.animation:
            pixbuf.raise_gerror(error, 'cannot read %s' % path)
        self.iter = None
        self.static = bool(_is_static(self.animation))
        self.clock = _TimeVal(START, 0)
        self.iter = _get_iter(self.animation, ctypes.byref(self.clock))
        self.index = 0  # frames shown since the start
        self.elapsed = 0  # ms on the animation's clock since the start

    def __del__(self):
        for handle in (self.iter, self.animation):
            if handle:
                pixbuf.unref(handle)
        self.iter = self.animation = None

    def frame(self):
        picture = pixbuf.picture_from_pixbuf(_copy(_iter_pixbuf(self.iter)))
        picture.name = self.path
        return picture

    def delay(self):
        milliseconds = _iter_delay(self.iter)
        return None if milliseconds < 0 else milliseconds

    def advance(self):
        delay = self.delay()
        if delay is None:
            return False
        self.elapsed += delay
        # Some loaders (WebP's) end a frame only once its time is past, not
        # at its last moment: a millisecond later is well within the next.
        changed = self._advance_to(self.elapsed) or self._advance_to(self.elapsed + 1)
        self.index += 1
        return changed

    def _advance_to(self, milliseconds):
        """Sets the iterator's clock `milliseconds` after the start; whether
        the frame changed."""
        seconds, rest = divmod(milliseconds, 1000)
        self.clock = _TimeVal(START + seconds, rest * 1000)
        return bool(_iter_advance(self.iter, ctypes.byref(self.clock)))


def changed_boxes(before, after):
    """Where the Pictures `before` and `after`, of one size and format,
    differ: boxes (x, y, width, height) of the picture that do not overlap,
    one for each part that changed apart from the others; [] when none did.
    Found by the graphics layer's native code: a frame of a large animation
    is millions of bytes."""
    import gfxlayer
    channels = pixbuf.CHANNELS[after.format]
    # In place where the pixels lie in a pixbuf; the pictures hold them.
    a, b = [p.address if p.address is not None else p.packed() for p in (before, after)]
    return gfxlayer.pixels_changed_rects(a, b, after.width, after.height,
                                         after.width * channels, channels)


def window_area(box, zoom_x, zoom_y, offset_x, offset_y):
    """The window pixels that a change of the picture within `box` may alter,
    at a zoom and a pan offset: its scaled extent, widened by what the scaler
    reads around a pixel and what the quality pass sharpens."""
    x, y, width, height = box

    def span(start, extent, zoom, offset):
        low = int(math.floor((start - FILTER_REACH) * zoom)) - SHARPEN_REACH
        high = int(math.ceil((start + extent + FILTER_REACH) * zoom)) + SHARPEN_REACH
        return offset + low, high - low

    left, across = span(x, width, zoom_x, offset_x)
    top, down = span(y, height, zoom_y, offset_y)
    return left, top, across, down


def monotonic():
    try:
        return time.monotonic()
    except AttributeError:  # Python 2.7
        return time.time()


class _Job(object):
    """One frame to make, stepped once by the worker."""

    def __init__(self, make):
        self.make = make
        self.outcome = None  # (result, error)
        self.finished = threading.Event()

    def step(self):
        try:
            self.outcome = (self.make(), None)
        except Exception as error:  # the window hears of it when it takes the frame
            self.outcome = (None, error)
        self.finished.set()
        return False


class FrameAhead(object):
    """Makes an animation's next frame on a thread of its own while the
    window shows the one before: the loader's compositing, the copy and the
    comparison of a large frame take milliseconds that the window's thread
    keeps for painting and keys (gdk-pixbuf's and the layer's calls let go
    of the interpreter's lock). One job at a time, on a worker of the kind
    that decodes files, which sleeps when it has none and ends with `close`."""

    def __init__(self):
        self.worker = decoding.DecodeWorker(lambda: None)
        self.thread = self.worker.thread
        self.job = None

    def submit(self, make):
        self.job = _Job(make)
        self.worker.run(self.job)

    def done(self):
        return self.job is not None and self.job.finished.is_set()

    def take(self, wait=False):
        """(True, the job's result) once it is done, else (False, None);
        with `wait`, waits for it. Raises what the job raised."""
        job = self.job
        if job is None or not (job.finished.wait() if wait else job.finished.is_set()):
            return False, None
        self.job = None
        result, error = job.outcome
        if error is not None:
            raise error
        return True, result

    def close(self):
        self.job = None
        self.worker.stop(0)


WAIT_MS = 2  # how soon a frame not made in time is looked for again


class Player(object):
    """Plays an Animation in a window: `after(ms, callable)` and `cancel(id)`
    are the toolkit's timer, `show(picture, boxes)` hands a new frame to the
    view with the parts of the picture that changed, and `clock()` is the
    time in seconds. Each frame is due when the one before has had its
    delay, counted from when that one was due: the work of showing a frame
    and a timer that fires late do not delay the frames after it. A player
    that falls a whole frame behind (a busy machine) starts its schedule
    anew from the present rather than rushing through the frames it missed.
    `ahead` (a FrameAhead) makes each next frame while the one before is
    shown; `index` counts the frames shown since the start."""

    def __init__(self, animation, after, cancel, show, clock=monotonic, ahead=None):
        self.animation = animation
        self.after, self.cancel, self.show = after, cancel, show
        self.clock = clock
        self.timer = None
        self.playing = False
        self.due = None  # on `clock`: when the frame shown gives way to the next
        self.current = animation.frame()  # as shown (turned, when the image is)
        self.basis = self.current  # as the file has it: the next frame's comparison
        self.delay = animation.delay()
        self.index = animation.index
        self.ahead = ahead or FrameAhead()
        if self.delay is not None:
            self._make_next()

    def play(self):
        """Plays on from the frame shown, which gets its whole delay from now."""
        if self.playing:
            return
        self.playing = True
        self.due = self.clock()
        self._arm()

    def pause(self):
        self.playing = False
        if self.timer is not None:
            self.cancel(self.timer)
            self.timer = None

    def toggle(self):
        if self.playing:
            self.pause()
        else:
            self.play()
        return self.playing

    def step(self):
        """The next frame now; a playing animation pauses."""
        self.pause()
        self._show_next(wait=True)

    def ready(self):
        """Whether the next frame is made (or there is none to make)."""
        return self.delay is None or self.ahead.done()

    def stop(self):
        self.pause()
        self.ahead.close()
        self.animation = self.current = self.basis = None

    def _make_next(self):
        animation, basis = self.animation, self.basis

        def make():  # on the FrameAhead's thread, which alone uses the iterator meanwhile
            if not animation.advance():
                return None, None, animation.delay(), animation.index
            frame = animation.frame()
            if (basis.width, basis.height, basis.format) == (frame.width, frame.height,
                                                             frame.format):
                boxes = changed_boxes(basis, frame)
            else:
                boxes = [(0, 0, frame.width, frame.height)]
            return frame, boxes, animation.delay(), animation.index
        self.ahead.submit(make)

    def _show_next(self, wait=False):
        """Shows the frame made ahead and has the one after made; False when
        it is not made yet."""
        if self.delay is None or self.animation is None:
            return True
        try:
            made, result = self.ahead.take(wait)
        except Exception:
            self.delay = None  # a frame that cannot be made ends the animation
            return True
        if not made:
            return False
        frame, boxes, self.delay, self.index = result
        if frame is not None:
            self.current = self.basis = frame
            if boxes:
                self.show(frame, boxes)
        if self.delay is not None:
            self._make_next()
        return True

    def _arm(self):
        """Sets the timer for the end of the frame shown, which began at `due`."""
        if self.delay is None:
            self.playing = False
            return
        now = self.clock()
        self.due += self.delay / 1000.0
        if self.due < now:  # more than a frame behind
            self.due = now
        wait = int(math.ceil((self.due - now) * 1000 - 1e-6))
        self.timer = self.after(max(1, wait), self._tick)

    def _tick(self):
        self.timer = None
        if not self.playing or self.animation is None:
            return
        if not self._show_next():
            # Not made in time (a busy machine): shown as soon as it is,
            # and the frames after it keep their schedule.
            self.timer = self.after(WAIT_MS, self._tick)
            return
        self._arm()
