"""Animations (GIF, and whatever else gdk-pixbuf's animation loaders read)
through gdk-pixbuf's animation iterator, via ctypes, on a clock of their own:
each frame lasts its delay exactly, however late the toolkit's timer fires,
and a paused animation steps a frame at a time."""
import ctypes
import math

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
        micro = self.clock.tv_usec + delay * 1000
        self.clock = _TimeVal(self.clock.tv_sec + micro // 1000000, micro % 1000000)
        changed = bool(_iter_advance(self.iter, ctypes.byref(self.clock)))
        self.index += 1
        return changed


def _first_difference(a, b):
    """The first index where the equal-length a and b differ (len when they
    do not), by halving: slice comparisons run at memcmp's speed."""
    low, high = 0, len(a)
    if a == b:
        return high
    while high - low > 1:
        middle = (low + high) // 2
        if a[low:middle] != b[low:middle]:
            high = middle
        else:
            low = middle
    return low


def changed_box(old, new, width, height, channels):
    """The smallest (x, y, width, height) of the picture holding every pixel
    that differs between the packed rows `old` and `new`; None when none does."""
    stride = width * channels
    rows = [y for y in range(height) if old[y * stride:(y + 1) * stride] !=
            new[y * stride:(y + 1) * stride]]
    if not rows:
        return None
    left, right = width, 0
    for y in rows:
        a, b = old[y * stride:(y + 1) * stride], new[y * stride:(y + 1) * stride]
        left = min(left, _first_difference(a, b) // channels)
        right = max(right, width - _first_difference(a[::-1], b[::-1]) // channels)
    return left, rows[0], right - left, rows[-1] + 1 - rows[0]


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


class Player(object):
    """Plays an Animation in a window: `after(ms, callable)` and `cancel(id)`
    are the toolkit's timer, `show(picture, box)` hands a new frame to the
    view with the part of the picture that changed."""

    def __init__(self, animation, after, cancel, show):
        self.animation = animation
        self.after, self.cancel, self.show = after, cancel, show
        self.timer = None
        self.playing = False
        self.current = animation.frame()
        self.delays = []  # of each timer armed, in ms: what the frames were given

    def play(self):
        self.playing = True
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
        delay = self.animation.delay()
        if delay is None:
            self.playing = False
            return
        self.delays.append(delay)
        self.timer = self.after(max(1, delay), self._tick)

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
        channels = pixbuf.CHANNELS[frame.format]
        if (before.width, before.height, before.format) == (frame.width, frame.height,
                                                           frame.format):
            box = changed_box(before.pixels, frame.pixels, frame.width, frame.height,
                              channels)
        else:
            box = (0, 0, frame.width, frame.height)
        self.current = frame
        if box is not None:
            self.show(frame, box)
