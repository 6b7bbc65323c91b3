"""The viewer's logic apart from Tk: the built-in picture, zoom and pan, the
idle budget loop, the list of images decoded lazily, one view's session with
the module, the status line, and the offscreen run used when there is no
display."""
import ctypes
import math
import os
import re
import sys
import time

from . import pixbuf

BACKGROUND = 0x2b2b2b
IDLE_BUDGET = 0.008  # seconds of rendering per idle callback
FAST, QUALITY = 'fast', 'quality'

_libc = ctypes.CDLL(None)


def flush_c_output():
    """Writes out what the C library holds of standard output (the module's
    trace lines)."""
    _libc.fflush(None)


def say(text, stream=None):
    """Writes one of the viewer's lines, to standard error unless `stream`
    says otherwise, in order with the module's trace lines, which the C
    library buffers on its own."""
    _libc.fflush(None)
    stream = stream or sys.stderr
    stream.write(text + '\n')
    stream.flush()


# ---- the built-in picture ----

def builtin_picture(width=960, height=640):
    """RGBA8, made here: a colour field under a zone plate whose rings reach
    the pixel's own frequency at the edge, a 1-pixel grid and checker, an alpha
    ramp on the right and a round hole, so both passes and the checkerboard
    show."""
    count = width * height
    red = bytearray(255 * x // (width - 1) for x in range(width)) * height
    blue = bytearray()
    for y in range(height):
        blue += bytearray([255 - 255 * y // (height - 1)]) * width
    green = _zone_plate(width, height)
    alpha = bytearray(_alpha_row(width)) * height
    out = bytearray(count * 4)
    out[0::4], out[1::4], out[2::4], out[3::4] = red, green, blue, alpha
    _draw_grid(out, width, height, 32)
    _draw_fine_checker(out, width, 16, 16, 128)
    _punch_hole(out, width, height, int(width * 0.22), int(height * 0.72), height // 6)
    return pixbuf.Picture(bytes(out), pixbuf.RGBA8, width, height, name='built-in picture')


def _zone_plate(width, height):
    steps = 4096
    cx, cy = width * 0.4, height * 0.45
    radius = math.hypot(max(cx, width - cx), max(cy, height - cy))
    # cos(k r^2) has the local frequency k r / pi: half a cycle per pixel at `radius`.
    per_step = math.pi / (2 * radius) * steps / (2 * math.pi)
    table = [int(127.5 + 127.5 * math.cos(2 * math.pi * i / steps)) for i in range(steps)]
    across = [int((x - cx) ** 2 * per_step) for x in range(width)]
    plate = bytearray()
    mask = steps - 1
    for y in range(height):
        down = int((y - cy) ** 2 * per_step)
        plate += bytearray(table[(a + down) & mask] for a in across)
    return plate


def _alpha_row(width):
    start = int(width * 0.62)
    return [255 if x < start else 255 * (width - 1 - x) // (width - 1 - start)
            for x in range(width)]


def _draw_grid(out, width, height, step):
    stride = width * 4
    line = b'\x00\x00\x00\xff' * width
    for y in range(step, height, step):
        out[y * stride:(y + 1) * stride] = line
    for x in range(step, width, step):
        for channel in range(3):
            out[x * 4 + channel::stride] = b'\x00' * height


def _draw_fine_checker(out, width, left, top, size):
    stride = width * 4
    for y in range(top, top + size):
        cells = (b'\xff\xff\xff\xff\x00\x00\x00\xff' if y % 2 else
                 b'\x00\x00\x00\xff\xff\xff\xff\xff') * (size // 2)
        out[y * stride + left * 4:y * stride + (left + size) * 4] = cells


def _punch_hole(out, width, height, cx, cy, radius):
    for y in range(max(0, cy - radius), min(height, cy + radius + 1)):
        half = int(math.sqrt(max(0, radius * radius - (y - cy) ** 2)))
        x0, x1 = max(0, cx - half), min(width, cx + half + 1)
        out[(y * width + x0) * 4 + 3:(y * width + x1) * 4:4] = b'\x00' * (x1 - x0)


# ---- zoom and pan ----

ZOOM_MIN, ZOOM_MAX = 1.0 / 128, 512.0  # the module's own limits, for every image
# Steps of x1.25 through 100 %, with the limits themselves at the ends.
ZOOM_LADDER = [ZOOM_MIN] + [1.25 ** k for k in range(-21, 28)] + [ZOOM_MAX]
_SAME = 1e-9  # relative: zooms this close are one rung


def ladder_step(zoom, up):
    """The next rung above (`up`) or below `zoom`, or None at the limit."""
    if up:
        rungs = [z for z in ZOOM_LADDER if z > zoom * (1 + _SAME)]
        return rungs[0] if rungs else None
    rungs = [z for z in ZOOM_LADDER if z < zoom * (1 - _SAME)]
    return rungs[-1] if rungs else None


def round_half_away(value):
    """`value` to a whole number, halves away from zero, as Python 2.7's
    round() has it: Python 3's takes halves to the even side, and the same
    view would then lie a pixel apart under the two."""
    size = abs(value)
    whole = math.floor(size)
    if size - whole >= 0.5:  # exact: `whole` is 0 or at least half of `size`
        whole += 1
    return int(math.copysign(whole, value))


def percent(zoom):
    """A zoom as a person reads it: whole per cent from 100 % up, three
    figures below, never an exponent."""
    value = zoom * 100
    if value >= 99.95:
        return '%d%%' % round_half_away(value)
    return '%.3g%%' % value


def _clamp_offset(offset, scaled, window):
    # An image smaller than the window sits in its middle; a larger one may
    # not be dragged so far that a gap opens on either side.
    if scaled <= window:
        return (window - scaled) // 2
    return min(0, max(window - scaled, offset))


def _soft_clamp(offset, before, scaled, window):
    low, high = _offset_range(scaled, window)
    return min(max(high, before), max(min(low, before), offset))


def _offset_range(scaled, window):
    if scaled <= window:
        middle = (window - scaled) // 2
        return middle, middle
    return window - scaled, 0


class ViewState(object):
    """Zoom per axis and pan offset of one image in one window, in window
    pixels; the offset is where the scaled image's top-left corner lies.
    `measure(zoom_x, zoom_y)` gives the scaled size at a zoom, as the module
    has it (a session asks the module's get_image_rect)."""

    def __init__(self, image_width, image_height, window_width, window_height, measure):
        self.image_width, self.image_height = image_width, image_height
        self.window_width, self.window_height = window_width, window_height
        self.measure = measure
        self.zoom_x = self.zoom_y = 1.0
        self.offset_x = self.offset_y = 0
        self.held_point = None  # (pointer, offset, image point) of the last zoom
        self.mode = 'fit'  # 'fit' and 'stretch' follow the window's size
        self.fit(enlarge=False)

    def _clamp_zoom(self, zoom):
        return min(ZOOM_MAX, max(ZOOM_MIN, zoom))

    def scaled_size(self):
        return tuple(self.measure(self.zoom_x, self.zoom_y))

    def image_rect(self):
        return (self.offset_x, self.offset_y) + self.scaled_size()

    def _settle(self):
        width, height = self.scaled_size()
        self.offset_x = _clamp_offset(self.offset_x, width, self.window_width)
        self.offset_y = _clamp_offset(self.offset_y, height, self.window_height)

    def _fill_zoom(self, window, image):
        # Half a pixel over, so that the scaled size the module derives lands
        # on the window's edge rather than a pixel short of it.
        return (window + 0.5) / image

    def fit(self, enlarge=True):
        """The whole image, as large as the window allows; with `enlarge`
        False an image that fits already stays at its own size."""
        zoom = min(self._fill_zoom(self.window_width, self.image_width),
                   self._fill_zoom(self.window_height, self.image_height))
        if not enlarge:
            zoom = min(zoom, 1.0)
        self.zoom_x = self.zoom_y = self._clamp_zoom(zoom)
        self.mode = 'fit'
        self.fit_enlarges = enlarge
        self._settle()

    def stretch(self):
        self.zoom_x = self._clamp_zoom(self._fill_zoom(self.window_width, self.image_width))
        self.zoom_y = self._clamp_zoom(self._fill_zoom(self.window_height, self.image_height))
        self.mode = 'stretch'
        self._settle()

    def anchor(self, point):
        """The window point to zoom around: `point` when it lies in the window,
        else the window's centre."""
        if point is not None:
            x, y = point
            if 0 <= x < self.window_width and 0 <= y < self.window_height:
                return x, y
        return self.window_width // 2, self.window_height // 2

    def zoom_to(self, zoom_x, zoom_y, point=None):
        """Sets the zoom, keeping the image point under `point` exactly in
        place, even where that opens a gap at an edge (a pan closes it)."""
        px, py = self.anchor(point)
        held = self.held_point
        if point is not None and held is not None and \
                held[:4] == (px, py, self.offset_x, self.offset_y):
            # The same pointer as the zoom before, nothing moved since: the
            # image point it held, not one read back from a rounded offset,
            # so that no rounding adds up over many steps.
            u, v = held[4:]
        else:
            u = (px - self.offset_x) / self.zoom_x
            v = (py - self.offset_y) / self.zoom_y
        self.zoom_x, self.zoom_y = self._clamp_zoom(zoom_x), self._clamp_zoom(zoom_y)
        self.offset_x = round_half_away(px - u * self.zoom_x)
        self.offset_y = round_half_away(py - v * self.zoom_y)
        self.held_point = (px, py, self.offset_x, self.offset_y, u, v) if point else None
        self.mode = 'free'
        self.scaled_size()  # the module learns the zoom

    def zoom_step(self, up, point=None):
        """One rung of the ladder in or out; False, with nothing changed, at
        the limit. A stretched view keeps its aspect: the larger zoom lands on
        the rung going in, the smaller going out."""
        lead = max(self.zoom_x, self.zoom_y) if up else min(self.zoom_x, self.zoom_y)
        rung = ladder_step(lead, up)
        if rung is None:
            return False
        self.zoom_to(self.zoom_x * rung / lead, self.zoom_y * rung / lead, point)
        return True

    def actual_size(self, point=None):
        self.zoom_to(1.0, 1.0, point)
        self._settle()

    def pan(self, dx, dy):
        """Moves the image, as far as that opens no gap at an edge (and moves
        a smaller image no further from the middle) than there was before."""
        width, height = self.scaled_size()
        self.offset_x = _soft_clamp(self.offset_x + int(dx), self.offset_x, width,
                                    self.window_width)
        self.offset_y = _soft_clamp(self.offset_y + int(dy), self.offset_y, height,
                                    self.window_height)

    def resize(self, width, height):
        self.window_width, self.window_height = max(1, width), max(1, height)
        if self.mode == 'fit':
            self.fit(self.fit_enlarges)
        elif self.mode == 'stretch':
            self.stretch()
        else:
            self.pan(0, 0)

    def zoom_text(self, factor=(1.0, 1.0)):
        """The zoom in per cent; `factor` relates the image shown to the one
        it stands for (a smaller first decode)."""
        zoom_x, zoom_y = self.zoom_x * factor[0], self.zoom_y * factor[1]
        if abs(zoom_x - zoom_y) < 1e-9 * zoom_x:
            return percent(zoom_x)
        return '%s x %s' % (percent(zoom_x), percent(zoom_y))

    def carry(self, other, factor_x=1.0, factor_y=1.0):
        """Takes over `other`'s way of showing its image: fit and stretch stay
        what they are; a zoom of its own stays, times `factor` per axis (the
        size of `other`'s image over this one's), at the same place."""
        if other.mode == 'fit':
            self.fit(other.fit_enlarges)
            return
        if other.mode == 'stretch':
            self.stretch()
            return
        self.zoom_x = self._clamp_zoom(other.zoom_x * factor_x)
        self.zoom_y = self._clamp_zoom(other.zoom_y * factor_y)
        self.offset_x, self.offset_y = other.offset_x, other.offset_y
        self.mode = 'free'
        self.scaled_size()  # the module learns the zoom before the offset


def intersect(a, b):
    """Intersection of two (x, y, width, height) rectangles, or None."""
    x0, y0 = max(a[0], b[0]), max(a[1], b[1])
    x1, y1 = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    if x1 <= x0 or y1 <= y0:
        return None
    return (x0, y0, x1 - x0, y1 - y0)


def outside_rects(area, image_rect):
    """The parts of `area` that the image does not cover, as up to four
    rectangles: above, below, left, right."""
    inner = intersect(area, image_rect)
    if inner is None:
        return [area] if area[2] > 0 and area[3] > 0 else []
    ax, ay, aw, ah = area
    ix, iy, iw, ih = inner
    pieces = [(ax, ay, aw, iy - ay), (ax, iy + ih, aw, ay + ah - iy - ih),
              (ax, iy, ix - ax, ih), (ix + iw, iy, ax + aw - ix - iw, ih)]
    return [p for p in pieces if p[2] > 0 and p[3] > 0]


def uncovered_strips(area, dx, dy):
    """The parts of `area` that scrolling it by (dx, dy) leaves without a
    moved pixel: a column on the side it moved away from and a row likewise,
    each at most the area itself."""
    x, y, width, height = area
    strips = []
    if dx:
        across = min(abs(dx), width)
        strips.append((x if dx > 0 else x + width - across, y, across, height))
    if dy:
        down = min(abs(dy), height)
        strips.append((x, y if dy > 0 else y + height - down, width, down))
    return strips


# ---- idle work ----

class IdleStats(object):
    """Durations of idle callbacks and of single idle steps, in seconds."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.callbacks = 0
        self.longest_callback = 0.0
        self.steps = 0
        self.longest_step = 0.0

    def callback(self, seconds):
        self.callbacks += 1
        self.longest_callback = max(self.longest_callback, seconds)

    def step(self, seconds):
        self.steps += 1
        self.longest_step = max(self.longest_step, seconds)


class IdleScheduler(object):
    """The host's side of the wake-up protocol. `wakeup` is the callable for
    the module's `init`: it asks `schedule` (e.g. Tk's after_idle) for one
    call of `run` and ignores further wake-ups until that call comes. `run`
    serves the sessions with queued work in turn, one idle step at a time,
    until none has work or `budget` seconds have passed, and then asks for
    another call if work is left, so that input is handled in between. Once
    no session has work, each call gives one step to `background` (a
    callable that returns True while it has more), such as decoding ahead."""

    def __init__(self, schedule, budget=IDLE_BUDGET, clock=time.time):
        self.schedule = schedule
        self.budget = budget
        self.clock = clock
        self.active = []
        self.pending = False
        self.background = None
        self.stats = IdleStats()

    def wakeup(self):
        if self.pending:
            return
        self.pending = True
        self.schedule(self.run)

    def activate(self, session):
        if session not in self.active:
            self.active.append(session)

    def deactivate(self, session):
        if session in self.active:
            self.active.remove(session)

    def idle(self):
        return not self.active and not self.pending

    def run(self):
        self.pending = False
        start = self.clock()
        served = []
        while self.active:
            session = self.active.pop(0)
            before = self.clock()
            more = session.step()
            after = self.clock()
            self.stats.step(after - before)
            if session not in served:
                served.append(session)
            if more:
                self.active.append(session)
            if after - start >= self.budget:
                break
        for session in served:
            session.after_steps()
        self.stats.callback(self.clock() - start)
        if self.active:
            self.wakeup()
        elif self.background is not None and (served or self.background()):
            # Painting has just ended, or the background has more: once more.
            self.wakeup()


# ---- the images of one run ----

def natural_key(name):
    """Sorts 'img2' before 'img10': digits compare as numbers. Only 0 to 9
    count, as in the bytes of a name under Python 2.7; under 3, isdigit()
    also takes a superscript 2, which int() refuses."""
    return [(0, int(part), part) if index % 2 else (1, 0, part.lower())
            for index, part in enumerate(re.split(r'([0-9]+)', name)) if part]


def is_image_name(name, extensions):
    lower = name.lower()
    return not name.startswith('.') and any(lower.endswith('.' + e) for e in extensions)


def expand_paths(paths, extensions=None):
    """Files as given; a folder stands for its images (the names a loader
    claims), in natural name order."""
    from . import folders  # which builds on the names above
    return folders.expand(paths, extensions=extensions)


def display_name(source):
    name = source.name if isinstance(source, pixbuf.Picture) else source
    return os.path.basename(name) or name


class _Entry(object):
    def __init__(self, source):
        self.source = source  # a path, or a Picture made in the program
        self.picture = None
        self.preview = None  # a smaller first decode, while the whole one runs
        self.decoder = None
        self.error = None  # why the file cannot be read, once a decode found out


class PhotoList(object):
    """The images of one run, in order, decoded lazily: the current one and
    at most the nearest readable neighbour each way are held. `go` and
    `step` decode the image they reach at once; a window instead moves with
    `move_to` and `move`, which only choose, and runs the decoders that
    `wanted` and `ahead` name on a thread of its own, handing each finished
    one to `settle`. Decoding ahead goes past a file that cannot be read; such
    a file leaves the list when a move reaches it, with its reason in
    `skipped`. `size_for`, when set, is offered to the first decode of an
    image that a move reaches before its turn ahead (see pixbuf.Decoder)."""

    def __init__(self, sources, decoder=pixbuf.Decoder, grey=False):
        self.entries = [_Entry(source) for source in sources]
        self.decoder = decoder
        self.grey = grey
        self.index = 0
        self.direction = 1
        self.skipped = []  # (path, reason) since the last move
        self.size_for = None
        self.came_from = None  # the entry a move left, to go back to
        # Called with (entry, picture) on each picture decoded: what to show.
        self.prepare = None

    def __len__(self):
        return len(self.entries)

    def position(self):
        return self.index + 1, len(self.entries)

    def current(self):
        """The current image, once it has been decoded (or its smaller first
        decode, while the whole one runs)."""
        if not self.entries:
            return None
        entry = self.entries[self.index]
        return entry.picture or entry.preview

    def current_entry(self):
        return self.entries[self.index] if self.entries else None

    def loaded(self):
        """Indexes of the images held now."""
        return [i for i, entry in enumerate(self.entries) if entry.picture is not None]

    def _new_decoder(self, entry, first_look=False):
        if first_look and self.size_for is not None:
            return self.decoder(entry.source, self.size_for)
        return self.decoder(entry.source)

    def _ready(self, entry):
        if entry.picture is None and isinstance(entry.source, pixbuf.Picture):
            entry.picture = self._converted(entry.source, entry)
        return entry.picture is not None

    def _converted(self, picture, entry):
        picture = pixbuf.grey(picture) if self.grey else picture
        return picture if self.prepare is None else self.prepare(entry, picture)

    def _skip_unreadable(self, index, direction):
        """The first entry from `index` on, walking in `direction`, that is
        not known to be unreadable, or None; the known ones on the way leave
        the list, with their reasons in `skipped`."""
        while 0 <= index < len(self.entries):
            entry = self.entries[index]
            if entry.error is None:
                return index
            self._drop(index)
            if direction < 0:
                index -= 1
        return None

    def _drop(self, index):
        entry = self.entries.pop(index)
        self.skipped.append((entry.source, entry.error))
        if index < self.index or (index == self.index and self.index == len(self.entries)):
            self.index = max(0, self.index - 1)

    def go(self, index, direction=1):
        """Makes the first readable image from `index` on, walking in
        `direction`, the current one, decoding it now; it, or None (the
        current one stays) when there is none that way."""
        self.skipped = []
        while True:
            index = self._skip_unreadable(index, direction)
            if index is None:
                self.index = min(self.index, max(0, len(self.entries) - 1))
                return None
            entry = self.entries[index]
            if not self._ready(entry):
                if entry.decoder is None:
                    entry.decoder = self._new_decoder(entry)
                decoder = entry.decoder
                while decoder.step():
                    pass
                self.settle(decoder)
                if entry.picture is None:  # a smaller first look: the whole one now
                    continue
            if entry.error is not None:
                continue
            self.index, self.direction = index, direction
            self._forget_far()
            return entry.picture

    def step(self, delta):
        return self.go(self.index + delta, 1 if delta > 0 else -1)

    def move_to(self, index, direction=1):
        """Makes the first image from `index` on, walking in `direction`, that
        is not known to be unreadable the current one, without decoding it;
        False, with nothing changed, when there is none that way. The decode
        of an image that the move leaves before it was done is dropped."""
        self.skipped = []
        index = self._skip_unreadable(index, direction)
        if index is None:
            return False
        left = self.entries[self.index]
        if left.picture is None:
            left.decoder = None
        self.came_from = left if (left.picture or left.preview) else self.came_from
        self.index, self.direction = index, direction
        self._ready(self.entries[index])
        self._forget_far()
        return True

    def move(self, delta):
        return self.move_to(self.index + delta, 1 if delta > 0 else -1)

    def wanted(self):
        """The decoder that the current image waits for, or None."""
        entry = self.current_entry()
        if entry is None or self._ready(entry) or entry.error is not None:
            return None
        if entry.decoder is None:
            entry.decoder = self._new_decoder(entry, first_look=entry.preview is None)
        return entry.decoder

    def _neighbours(self):
        """The nearest entry each way, in the direction of travel first, that
        is not known to be unreadable."""
        for direction in (self.direction, -self.direction):
            index = self.index + direction
            while 0 <= index < len(self.entries) and self.entries[index].error is not None:
                index += direction
            if 0 <= index < len(self.entries):
                yield index

    def ahead(self):
        """The decoder of the next image to decode ahead, or None when both
        neighbours are held."""
        for index in self._neighbours():
            entry = self.entries[index]
            if self._ready(entry):
                continue
            if entry.decoder is None:
                entry.decoder = self._new_decoder(entry)
            return entry.decoder
        return None

    def settle(self, decoder):
        """Takes a finished decoder's picture, or its failure, into its entry;
        the entry, or None when the list no longer waits for that decoder."""
        for entry in self.entries:
            if entry.decoder is decoder:
                break
        else:
            return None
        entry.decoder = None
        if decoder.error is not None:
            entry.error = str(decoder.error)
            entry.preview = None
            return entry
        picture = decoder.picture
        preview = decoder.size is not None and decoder.decoding_size not in (None, decoder.size)
        if preview:
            picture.full_size = decoder.size
        picture = self._converted(picture, entry)
        if preview:
            entry.preview = picture
        else:
            entry.picture = picture  # the preview stays: fitted views paint from it
        return entry

    def fail_current(self):
        """The current image turned out unreadable: it leaves the list, with
        its reason in `skipped`, and the next one that way becomes current,
        else the one the last move came from; False when none is left."""
        self.skipped = []
        index, direction = self.index, self.direction
        self._drop(index)
        start = index if direction > 0 else index - 1
        found = self._skip_unreadable(start, direction)
        if found is None and self.came_from in self.entries:
            found = self.entries.index(self.came_from)
        if found is None:
            found = self._skip_unreadable(min(index, len(self.entries) - 1), -direction)
        if found is None:
            return False
        self.index = found
        self._ready(self.entries[found])
        self._forget_far()
        return True

    def remove_current(self):
        """The current image leaves the list (its file went to the trash);
        the next one becomes current, or the one before when it was the
        last. False when none is left."""
        if not self.entries:
            return False
        del self.entries[self.index]
        if self.index >= len(self.entries):
            self.index, self.direction = max(0, len(self.entries) - 1), -1
        if self.entries:
            self._ready(self.entries[self.index])
            self._forget_far()
        return bool(self.entries)

    def _forget_far(self):
        near = set([self.index]) | set(self._neighbours())
        for i, entry in enumerate(self.entries):
            if i not in near:
                entry.picture = entry.preview = entry.decoder = None

    def decode_ahead(self):
        """One step of decoding the next image in the direction of travel
        (then the one behind), going past a file that cannot be read; True
        while there is more to do."""
        decoder = self.ahead()
        if decoder is None:
            return False
        if not decoder.step():
            self.settle(decoder)
        return True


# ---- one view ----

class Session(object):
    """One view: the module's renderer, the view registered with the graphics
    layer, the context it paints into, and the current image with its zoom,
    pan and the progress of the two passes. `listener(session, event)` hears
    'fast-done', 'quality-done' and 'progress'. What the passes have left and
    when each ends comes from the module's own answers: the fast list is
    worked off one region at a time with process_queue, whose answer says
    whether fast work is left, and then the quality work through on_idle,
    which keeps each call within the module's step budget.

    The image may still be on its way: `show(None)` shows the window's
    background while a file is being read, a picture `partial` fills from
    the top and `rows_ready` says how far, and a smaller first decode makes
    way for the whole image (`offer_full`) at the next change of zoom, which
    paints the whole view anyway."""

    def __init__(self, module, gfx, scheduler, picture, context, width, height,
                 background=BACKGROUND, listener=None, clock=time.time):
        self.module, self.gfx, self.scheduler = module, gfx, scheduler
        self.context = context
        self.background = background
        self.listener = listener or (lambda session, event: None)
        self.clock = clock
        self.view = gfx.view_register(0, 0, width, height)
        self.renderer = module.create(self.view)
        module.set_window_size(self.renderer, width, height)
        self.window_size = (width, height)
        self.state = None
        self.loading = None  # (name, progress) while no picture is shown
        self.show(picture)

    def show(self, picture, keep=False, partial=False, preview=None):
        """Makes `picture` the session's image, fitted as a new window would
        (with `keep`, at the zoom and place of the image before); repaint
        afterwards. A `partial` picture shows only its rows that `rows_ready`
        reported. None shows nothing but the background. `preview`, a
        smaller decode of the same image, is painted instead wherever it has
        all the detail the view shows."""
        width, height = self.window_size
        before = self.state if keep else None
        self.picture = picture
        self.applied = None
        self.note = None
        self.preview, self.full = (None, None) if picture is None else \
            ((preview, picture) if preview is not None else
             (picture, None) if picture.full_size else (None, None))
        self.rows = 0 if partial else None
        self._idle()
        if picture is None:
            self.state = None
            return
        self.loading = None
        picture.hand_over(self.module, self.renderer)
        self.state = ViewState(picture.width, picture.height, width, height, self._measure)
        if before is not None:
            self.state.carry(before)
        self.module.set_offset(self.renderer, self.state.offset_x, self.state.offset_y)
        self._smaller_when_it_will_do()

    def show_loading(self, name, progress):
        """While the picture is not all there: the name of the file being
        read and the part of it read, for the status line."""
        self.loading = (name, progress)

    def rows_ready(self, rows):
        """`rows` rows of the partial picture from the top are decoded now;
        they are queued as they come. Rows below a filter's reach of the last
        one wait, so no drawn pixel reads a row still being decoded."""
        if self.rows is None or self.picture is None or rows <= self.rows:
            return
        before = self._ready_height()
        self.rows = rows
        after = self._ready_height()
        if after > before:
            offset_x, offset_y, width, _ = self.image_rect()
            self.repaint((offset_x, offset_y + before, width, after - before))

    def complete(self, picture):
        """The partial picture's decode has ended with `picture`: the same
        pixels, now all there, or others (turned upright, repacked), shown
        at the same zoom and place."""
        if self.picture is not None and picture.address is not None and \
                picture.address == self.picture.address:
            rows_before = self._ready_height()
            self.picture, self.rows = picture, None
            if picture.full_size:
                self.preview = picture
            offset_x, offset_y, width, height = self.image_rect()
            self.repaint((offset_x, offset_y + rows_before, width, height - rows_before))
            return
        self.show(picture, keep=self.picture is not None)
        self.repaint()

    def offer_full(self, picture):
        """The whole decode of the image whose smaller first decode is shown:
        it takes over once the view shows more detail than the smaller one
        has (at once, if it does already)."""
        self.full = picture
        state = self.state
        if state is not None and max(state.zoom_x, state.zoom_y) > 1.0:
            self._take_full()
            self.repaint()

    def _use(self, picture):
        """Hands `picture`, another decode of the image shown, to the module
        in its place: the zoom is scaled by their sizes and the place kept,
        so that the view does not move."""
        old = self.state
        self.picture = picture
        self.applied = None
        self._idle()
        picture.hand_over(self.module, self.renderer)
        self.state = ViewState(picture.width, picture.height, old.window_width,
                               old.window_height, self._measure)
        self.state.carry(old, float(old.image_width) / picture.width,
                         float(old.image_height) / picture.height)
        self.module.set_offset(self.renderer, self.state.offset_x, self.state.offset_y)

    def _take_full(self):
        """Before a change of zoom: the whole image, when it is there, so that
        zoom steps are the whole image's."""
        if self.full is not None and self.picture is not self.full:
            self._use(self.full)

    def _smaller_when_it_will_do(self):
        """After a change of zoom: the smaller decode where it has every
        pixel the view shows, which is much less for the quality pass to
        read."""
        preview, state = self.preview, self.state
        if preview is None or self.picture is preview or self.rows is not None:
            return
        # At most a pixel larger than the smaller decode itself: a fit's zoom
        # lies half a pixel over the window's size.
        if (state.zoom_x * preview.full_size[0] <= preview.width + 1 and
                state.zoom_y * preview.full_size[1] <= preview.height + 1):
            self._use(preview)

    def _ready_height(self):
        """Window rows of the image that may be drawn: all but those that
        read rows not decoded yet."""
        _, _, width, height = self.image_rect()
        if self.rows is None:
            return height
        zoom = self.state.zoom_y
        reach = int(math.ceil(2.0 / zoom)) + 2  # source rows a scaled row may read
        ready = self.rows - reach if self.rows < self.picture.height else self.rows
        return max(0, min(height, int(math.floor(ready * zoom))))

    def _idle(self):
        self.scheduler.deactivate(self)
        self.phase = None  # FAST or QUALITY while that pass has work
        self._new_passes()

    def _new_passes(self):
        self.seconds = {FAST: 0.0, QUALITY: 0.0}  # time in the module's rendering calls
        self.painted = False  # both passes ended since the last change

    def _measure(self, zoom_x, zoom_y):
        if (zoom_x, zoom_y) != self.applied:
            self.module.set_scale(self.renderer, zoom_x, zoom_y)
            self.applied = (zoom_x, zoom_y)
            # The module dropped the queued work: a new pair of passes.
            self._idle()
        return self.module.get_image_rect(self.renderer)[2:]

    def _changed(self, zoom_changed):
        # A new zoom has reached the module already, while the state measured
        # the image through it.
        self.module.set_offset(self.renderer, self.state.offset_x, self.state.offset_y)
        if zoom_changed:
            self._smaller_when_it_will_do()
        self.repaint()

    def image_rect(self):
        if self.state is None:
            return (0, 0, 0, 0)
        return self.module.get_image_rect(self.renderer)

    # -- what the host asks for --

    def repaint(self, area=None):
        """Clears the part of `area` (window pixels; all of the window when
        None) that the image does not cover, or whose rows are not decoded
        yet, and queues the rest."""
        window = (0, 0) + self.window_size
        area = intersect(area or window, window)
        if area is None:
            return
        image = self.image_rect()
        if self.rows is not None:
            image = image[:3] + (self._ready_height(),)
        for x, y, width, height in outside_rects(area, image):
            self.context.fill_rect(x, y, width, height, self.background)
        self.context.flush()
        inside = intersect(area, image)
        if inside is not None:
            self.request(inside)

    def request(self, rect):
        if self.phase is None:
            self._new_passes()
        self.phase = FAST
        self.scheduler.activate(self)
        self.module.refresh_rect(self.renderer, *rect)

    def _zoom_changed(self, change):
        if self.state is None:
            return
        self._take_full()
        self.note = None
        change()
        self._changed(True)

    def zoom_step(self, up, point=None):
        """One rung in or out; at the limit nothing changes but the note."""
        if self.state is None:
            return False
        self._take_full()
        saved = dict(self.state.__dict__)
        try:
            moved = self.state.zoom_step(up, point)
        except MemoryError:
            # The module refused the zoom's geometry and kept its own.
            self.state.__dict__.update(saved)
            moved = False
        if not moved:
            self.note = 'max zoom' if up else 'min zoom'
            return False
        self.note = None
        self._changed(True)
        return True

    def actual_size(self, point=None):
        self._zoom_changed(lambda: self.state.actual_size(point))

    def fit(self):
        self._zoom_changed(lambda: self.state.fit())

    def stretch(self):
        self._zoom_changed(lambda: self.state.stretch())

    def fits(self, axis):
        """Whether the whole image lies within the window along `axis` (0 for
        x, 1 for y); True while there is no image."""
        if self.state is None:
            return True
        return self.image_rect()[2 + axis] <= self.window_size[axis]

    def pan(self, dx, dy):
        """Moves the image by (dx, dy) window pixels. What the window shows
        is scrolled along, at whatever pass it has reached; only the strips
        the move uncovers, and what the window could not copy because another
        window covered it, are painted anew."""
        state = self.state
        if state is None:
            return
        before = (state.offset_x, state.offset_y)
        state.pan(dx, dy)
        moved_x, moved_y = state.offset_x - before[0], state.offset_y - before[1]
        if (moved_x, moved_y) == (0, 0):
            return
        self.module.set_offset(self.renderer, state.offset_x, state.offset_y)
        window = (0, 0, state.window_width, state.window_height)
        exposed = self.context.scroll(*(window + (moved_x, moved_y)))
        for area in uncovered_strips(window, moved_x, moved_y) + exposed:
            self.repaint(area)

    def resize(self, width, height):
        width, height = max(1, width), max(1, height)
        self.window_size = (width, height)
        self.gfx.view_set_bounds(self.view, 0, 0, width, height)
        self.module.set_window_size(self.renderer, width, height)
        if self.state is None:
            self.repaint()
            return
        self._take_full()
        self.state.resize(width, height)
        self._changed(True)

    # -- idle work, called by the scheduler --

    def step(self):
        phase = self.phase
        if phase is None:
            return False
        self.context.make_current()
        start = self.clock()
        if phase == FAST:
            more = self.module.process_queue(self.renderer, 1, True)
        else:
            more = self.module.on_idle(self.renderer)
        self.seconds[phase] += self.clock() - start
        if more:
            return True
        if phase == FAST:
            self.phase = QUALITY
            self.listener(self, 'fast-done')
            return True
        self.phase = None
        self.painted = True
        self.listener(self, 'quality-done')
        return False

    def after_steps(self):
        self.context.flush()
        self.listener(self, 'progress')

    def passes(self):
        """(the pass at work or None, its rendering seconds so far, the fast
        pass's seconds, the quality pass's seconds, whether both ended)."""
        return self.phase, self.seconds[FAST], self.seconds[QUALITY], self.painted

    def status(self, position=None, notes=(), width=None, measure=None):
        """The status line for a window `width` pixels wide (by `measure` of
        a text); the short form when the long one does not fit."""
        if self.picture is None:
            name, progress = self.loading or ('', 0.0)
            return loading_text(name, position, progress, notes, width, measure)
        notes = list(self.picture.notes) + list(notes) + ([self.note] if self.note else [])
        if self.rows is not None:
            progress = self.loading[1] if self.loading else \
                float(self.rows) / max(1, self.picture.height)
            notes.insert(0, 'loading %d%%' % int(100 * progress))
        size = self.picture.full_size or (self.picture.width, self.picture.height)
        factor = float(self.picture.width) / size[0], float(self.picture.height) / size[1]
        return status_text(self.picture, position, self.state.zoom_text(factor),
                           self.passes(), notes, width, measure)

    def show_frame(self, picture, area=None):
        """Another picture of the same size and format in place of the one
        shown (an animation's next frame), at the same zoom and place; only
        `area` (window pixels) is painted again, or the whole window when
        None or when painting had not ended (the module drops its queue)."""
        whole = area is None or self.phase is not None
        self.picture = picture
        self._idle()
        picture.hand_over(self.module, self.renderer)
        self.repaint(None if whole else area)

    def close(self):
        self.scheduler.deactivate(self)
        self.module.free(self.renderer)
        self.gfx.view_unregister(self.view)
        self.renderer = None


# ---- the status line ----

CHAR_WIDTH = 7  # pixels of an average character, where no font can be asked
FORMAT_NAMES = {pixbuf.RGB8: 'RGB8', pixbuf.RGBA8: 'RGBA8', pixbuf.L8: 'L8'}


def _ms(seconds):
    return '%.0f ms' % (seconds * 1000)


def pass_text(passes, short=False):
    phase, fast, quality, painted = passes
    if phase == FAST:
        return 'fast pass...' if not short else 'fast...'
    if phase == QUALITY:
        return 'quality...' if short else 'fast %s, quality pass...' % _ms(fast)
    if painted:
        return '%.0f + %s' % (fast * 1000, _ms(quality)) if short else \
            'fast %s, quality %s' % (_ms(fast), _ms(quality))
    return ''


def status_text(picture, position, zoom, passes, notes=(), width=None, measure=None):
    """The long status line: name, position, size and formats, zoom, pass
    times and notes; where it is wider than `width`, the short one: position,
    zoom, times and notes."""
    measure = measure or (lambda text: len(text) * CHAR_WIDTH)
    place = '%d / %d' % position if position else ''
    kinds = ' '.join(k for k in (picture.kind, FORMAT_NAMES.get(picture.format, '?')) if k)
    size = picture.full_size or (picture.width, picture.height)
    long_parts = [display_name(picture), place, '%dx%d %s' % (size + (kinds,)),
                  'zoom ' + zoom, pass_text(passes)] + list(notes)
    text = '  '.join(p for p in long_parts if p)
    if width is None or measure(text) <= width:
        return text
    place = '%d/%d' % position if position else ''
    return '  '.join(p for p in [place, zoom, pass_text(passes, True)] + list(notes) if p)


def loading_text(name, position, progress, notes=(), width=None, measure=None):
    """The status line while a file is read and nothing is shown yet."""
    measure = measure or (lambda text: len(text) * CHAR_WIDTH)
    loading = 'loading %d%%' % int(100 * progress)
    text = '  '.join(p for p in [display_name(name), '%d / %d' % position if position else '',
                                 loading] + list(notes) if p)
    if width is None or measure(text) <= width:
        return text
    return '  '.join(p for p in ['%d/%d' % position if position else '', loading] +
                     list(notes) if p)


# ---- offscreen ----

def offscreen_run(module, gfx, picture, width, height, out_dir, budget=IDLE_BUDGET,
                  stem='viewer'):
    """Paints the same session as the window would, into a bitmap context:
    fits the picture, queues the whole view, and works the queue off through
    the idle scheduler. Writes `stem`-fast.png, the picture as the fast pass
    left it, and `stem`-quality.png, the one after the quality pass; returns
    (fast path, fast pass's rendering seconds, quality path, quality pass's
    rendering seconds, stats)."""
    if not os.path.isdir(out_dir):
        os.makedirs(out_dir)
    callbacks = []
    scheduler = IdleScheduler(callbacks.append, budget)
    module.init(scheduler.wakeup)
    context = gfx.BitmapContext(width, height)
    context.make_current()
    paths = {FAST: os.path.join(out_dir, stem + '-fast.png'),
             QUALITY: os.path.join(out_dir, stem + '-quality.png')}
    shots = {}

    def listener(session, event):
        if event == 'fast-done':
            shots[FAST] = context.read_pixels()

    session = Session(module, gfx, scheduler, picture, context, width, height,
                      listener=listener)
    try:
        session.repaint()
        while callbacks:
            callbacks.pop(0)()
        pixbuf.save(pixbuf.Picture(shots[FAST], pixbuf.RGB8, width, height), paths[FAST], 'png')
        context.write_png(paths[QUALITY])
        return (paths[FAST], session.seconds[FAST], paths[QUALITY], session.seconds[QUALITY],
                scheduler.stats)
    finally:
        session.close()
        context.destroy()
