"""Animations (GIF, and whatever else gdk-pixbuf's animation loaders read)
through gdk-pixbuf's animation iterator, via ctypes, on a clock of their own:
each frame lasts its delay exactly, however late the toolkit's timer fires,
and a paused animation steps a frame at a time."""
import ctypes
import math
import time

from . import libraries, pixbuf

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


def changed_box(before, after):
    """The smallest (x, y, width, height) of the picture holding every pixel
    that differs between the Pictures `before` and `after`, of one size and
    format; None when none does. Compared in the graphics layer's native
    code: a frame of a large animation is millions of bytes."""
    import gfxlayer
    channels = pixbuf.CHANNELS[after.format]
    # In place where the pixels lie in a pixbuf; the pictures hold them.
    a, b = [p.address if p.address is not None else p.packed() for p in (before, after)]
    return gfxlayer.pixels_changed_rect(a, b, after.width, after.height,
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


class Player(object):
    """Plays an Animation in a window: `after(ms, callable)` and `cancel(id)`
    are the toolkit's timer, `show(picture, box)` hands a new frame to the
    view with the part of the picture that changed, and `clock()` is the
    time in seconds. Each frame is due when the one before has had its
    delay, counted from when that one was due: the work of showing a frame
    and a timer that fires late do not delay the frames after it. A player
    that falls a whole frame behind (a busy machine) starts its schedule
    anew from the present rather than rushing through the frames it missed."""

    def __init__(self, animation, after, cancel, show, clock=monotonic):
        self.animation = animation
        self.after, self.cancel, self.show = after, cancel, show
        self.clock = clock
        self.timer = None
        self.playing = False
        self.due = None  # on `clock`: when the frame shown gives way to the next
        self.current = animation.frame()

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
        self._next()

    def stop(self):
        self.pause()
        self.animation = self.current = None

    def _arm(self):
        """Sets the timer for the end of the frame shown, which began at `due`."""
        delay = self.animation.delay()
        if delay is None:
            self.playing = False
            return
        now = self.clock()
        self.due += delay / 1000.0
        if self.due < now:  # more than a frame behind
            self.due = now
        wait = int(math.ceil((self.due - now) * 1000 - 1e-6))
        self.timer = self.after(max(1, wait), self._tick)

    def _tick(self):
        self.timer = None
        if not self.playing or self.animation is None:
            return
        self._next()
        self._arm()

    def _next(self):
        if not self.animation.advance():
            return
        before, frame = self.current, self.animation.frame()
        if (before.width, before.height, before.format) == (frame.width, frame.height,
                                                           frame.format):
            box = changed_box(before, frame)
        else:
            box = (0, 0, frame.width, frame.height)
        self.current = frame
        if box is not None:
            self.show(frame, box)
