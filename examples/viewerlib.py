"""The viewer's logic apart from Tk: the built-in picture, zoom and pan, the
host's mirror of the module's two queues, the idle budget loop, one view's
session with the module, and the offscreen run used when there is no display."""
import ctypes
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.abspath(os.environ.get('IMAGERENDERER_BUILD', os.path.join(ROOT, 'build')))
for _path in (HERE, os.path.join(ROOT, 'platform'), BUILD):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import pixbuf  # noqa: E402

TILE = 128
ZOOM_MIN, ZOOM_MAX = 1.0 / 128, 512.0
# The module lays out a record for every tile of the scaled image; past this
# many, deeper zoom buys nothing a person can see and costs the records' memory.
MAX_TILES = 1 << 18
ZOOM_STEP = math.sqrt(2.0)
BACKGROUND = 0x2b2b2b
IDLE_BUDGET = 0.008  # seconds of rendering per idle callback
FAST, QUALITY = 'fast', 'quality'

_libc = ctypes.CDLL(None)


def say(text, stream=None):
    """Prints a line in order with the module's trace lines, which the C
    library buffers on its own."""
    _libc.fflush(None)
    stream = stream or sys.stdout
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
        blue += chr(255 - 255 * y // (height - 1)) * width
    green = _zone_plate(width, height)
    alpha = bytearray(_alpha_row(width)) * height
    out = bytearray(count * 4)
    out[0::4], out[1::4], out[2::4], out[3::4] = red, green, blue, alpha
    _draw_grid(out, width, height, 32)
    _draw_fine_checker(out, width, 16, 16, 128)
    _punch_hole(out, width, height, int(width * 0.22), int(height * 0.72), height // 6)
    return pixbuf.Picture(str(out), pixbuf.RGBA8, width, height, name='built-in picture')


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
    line = '\x00\x00\x00\xff' * width
    for y in range(step, height, step):
        out[y * stride:(y + 1) * stride] = line
    for x in range(step, width, step):
        for channel in range(3):
            out[x * 4 + channel::stride] = '\x00' * height


def _draw_fine_checker(out, width, left, top, size):
    stride = width * 4
    for y in range(top, top + size):
        cells = ('\xff\xff\xff\xff\x00\x00\x00\xff' if y % 2 else
                 '\x00\x00\x00\xff\xff\xff\xff\xff') * (size // 2)
        out[y * stride + left * 4:y * stride + (left + size) * 4] = cells


def _punch_hole(out, width, height, cx, cy, radius):
    for y in range(max(0, cy - radius), min(height, cy + radius + 1)):
        half = int(math.sqrt(max(0, radius * radius - (y - cy) ** 2)))
        x0, x1 = max(0, cx - half), min(width, cx + half + 1)
        out[(y * width + x0) * 4 + 3:(y * width + x1) * 4:4] = '\x00' * (x1 - x0)


# ---- zoom and pan ----

def scaled_extent(size, zoom):
    """The module's scaled size: truncated toward zero."""
    return int(size * zoom)


def _clamp_offset(offset, scaled, window):
    # An image smaller than the window sits in its middle; a larger one may
    # not be dragged so far that a gap opens on either side.
    if scaled <= window:
        return (window - scaled) // 2
    return min(0, max(window - scaled, offset))


class ViewState(object):
    """Zoom per axis and pan offset of one image in one window, in window
    pixels; the offset is where the scaled image's top-left corner lies."""

    def __init__(self, image_width, image_height, window_width, window_height):
        self.image_width, self.image_height = image_width, image_height
        self.window_width, self.window_height = window_width, window_height
        self.zoom_x = self.zoom_y = 1.0
        self.offset_x = self.offset_y = 0
        self.mode = 'fit'  # 'fit' and 'stretch' follow the window's size
        self.max_zoom = self._max_zoom()
        self.fit(enlarge=False)

    def _tiles_at(self, zoom):
        across, down = [(scaled_extent(e, zoom) + TILE - 1) // TILE
                        for e in (self.image_width, self.image_height)]
        return across * down

    def _max_zoom(self):
        area = float(self.image_width) * self.image_height
        zoom = max(ZOOM_MIN, min(ZOOM_MAX, math.sqrt(MAX_TILES * TILE * TILE / area)))
        while zoom > ZOOM_MIN and self._tiles_at(zoom) > MAX_TILES:
            zoom = max(ZOOM_MIN, zoom * 0.99)
        return zoom

    def _clamp_zoom(self, zoom):
        return min(self.max_zoom, max(ZOOM_MIN, zoom))

    def scaled_size(self):
        return (scaled_extent(self.image_width, self.zoom_x),
                scaled_extent(self.image_height, self.zoom_y))

    def image_rect(self):
        return (self.offset_x, self.offset_y) + self.scaled_size()

    def _settle(self):
        width, height = self.scaled_size()
        self.offset_x = _clamp_offset(self.offset_x, width, self.window_width)
        self.offset_y = _clamp_offset(self.offset_y, height, self.window_height)

    def _fill_zoom(self, window, image):
        # Half a pixel over, so that truncation lands on the window's edge.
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
        """Sets the zoom, keeping the image point under `point` in place."""
        px, py = self.anchor(point)
        u = (px - self.offset_x) / self.zoom_x
        v = (py - self.offset_y) / self.zoom_y
        self.zoom_x, self.zoom_y = self._clamp_zoom(zoom_x), self._clamp_zoom(zoom_y)
        self.offset_x = int(round(px - u * self.zoom_x))
        self.offset_y = int(round(py - v * self.zoom_y))
        self.mode = 'free'
        self._settle()

    def zoom_by(self, factor, point=None):
        self.zoom_to(self.zoom_x * factor, self.zoom_y * factor, point)

    def actual_size(self, point=None):
        self.zoom_to(1.0, 1.0, point)

    def pan(self, dx, dy):
        self.offset_x += int(dx)
        self.offset_y += int(dy)
        self._settle()

    def resize(self, width, height):
        self.window_width, self.window_height = max(1, width), max(1, height)
        if self.mode == 'fit':
            self.fit(self.fit_enlarges)
        elif self.mode == 'stretch':
            self.stretch()
        else:
            self._settle()

    def zoom_text(self):
        if abs(self.zoom_x - self.zoom_y) < 1e-9:
            return '%.4g%%' % (self.zoom_x * 100)
        return '%.4g%% x %.4g%%' % (self.zoom_x * 100, self.zoom_y * 100)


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


# ---- the host's picture of the module's queues ----

class QueueMirror(object):
    """Which tiles wait in the module's fast and quality lists. The module
    cuts each request along its tile grid and keeps one region per tile and
    list, in arrival order; each idle step works one region, fast first. So
    the host can follow the counts exactly without asking."""

    def __init__(self):
        self.layout(0, 0)

    def layout(self, scaled_width, scaled_height):
        self.scaled_width, self.scaled_height = scaled_width, scaled_height
        self.across = (scaled_width + TILE - 1) // TILE if scaled_width > 0 else 0
        self.down = (scaled_height + TILE - 1) // TILE if scaled_height > 0 else 0
        self.clear()

    def clear(self):
        self.fast, self.slow = [], []

    def refresh(self, rect, offset):
        """Follows refresh_rect with `rect` in window pixels."""
        x, y, width, height = rect
        sx, sy = max(0, x - offset[0]), max(0, y - offset[1])
        width = min(width, self.scaled_width - sx)
        height = min(height, self.scaled_height - sy)
        if width <= 0 or height <= 0:
            return
        for row in range(sy // TILE, min(self.down, (sy + height - 1) // TILE + 1)):
            for column in range(sx // TILE, min(self.across, (sx + width - 1) // TILE + 1)):
                tile = row * self.across + column
                if tile not in self.fast:
                    self.fast.append(tile)

    def step(self):
        """Follows one idle step; returns the pass it served, or None."""
        if self.fast:
            tile = self.fast.pop(0)
            if tile not in self.slow:
                self.slow.append(tile)
            return FAST
        if self.slow:
            self.slow.pop(0)
            return QUALITY
        return None

    def counts(self):
        return len(self.fast), len(self.slow)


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
    another call if work is left, so that input is handled in between."""

    def __init__(self, schedule, budget=IDLE_BUDGET, clock=time.time):
        self.schedule = schedule
        self.budget = budget
        self.clock = clock
        self.active = []
        self.pending = False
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


class Session(object):
    """One image in one view: the module's renderer, the view registered with
    the graphics layer, the context it paints into, the zoom and pan, and the
    progress of the two passes. `listener(session, event)` hears 'fast-done',
    'quality-done' and 'progress'."""

    def __init__(self, module, gfx, scheduler, picture, context, width, height,
                 background=BACKGROUND, listener=None):
        self.module, self.gfx, self.scheduler = module, gfx, scheduler
        self.picture, self.context = picture, context
        self.background = background
        self.listener = listener or (lambda session, event: None)
        self.view = gfx.view_register(0, 0, width, height)
        self.renderer = module.create(self.view)
        self.state = ViewState(picture.width, picture.height, width, height)
        self.mirror = QueueMirror()
        self.pass_start = None
        self.fast_seconds = self.quality_seconds = None
        picture.hand_over(module, self.renderer)
        module.set_window_size(self.renderer, width, height)
        self._apply_zoom()

    # -- pushing the view state into the module --

    def _apply_zoom(self):
        state = self.state
        self.module.set_scale(self.renderer, state.zoom_x, state.zoom_y)
        self.module.set_offset(self.renderer, state.offset_x, state.offset_y)
        rect = self.module.get_image_rect(self.renderer)
        self.mirror.layout(rect[2], rect[3])
        # The new grid starts with nothing queued: a new pair of passes.
        self.scheduler.deactivate(self)
        self.pass_start = None

    def _changed(self, zoom_changed):
        if zoom_changed:
            self._apply_zoom()
        else:
            self.module.set_offset(self.renderer, self.state.offset_x, self.state.offset_y)
        self.repaint()

    def image_rect(self):
        return self.module.get_image_rect(self.renderer)

    # -- what the host asks for --

    def repaint(self, area=None):
        """Clears the part of `area` (window pixels; all of the window when
        None) that the image does not cover and queues the rest."""
        state = self.state
        window = (0, 0, state.window_width, state.window_height)
        area = intersect(area or window, window)
        if area is None:
            return
        image = self.image_rect()
        for x, y, width, height in outside_rects(area, image):
            self.context.fill_rect(x, y, width, height, self.background)
        self.context.flush()
        inside = intersect(area, image)
        if inside is not None:
            self.request(inside)

    def request(self, rect):
        if self.pass_start is None:
            self.pass_start = time.time()
            self.fast_seconds = self.quality_seconds = None
        self.mirror.refresh(rect, (self.state.offset_x, self.state.offset_y))
        self.scheduler.activate(self)
        self.module.refresh_rect(self.renderer, *rect)

    def zoom_by(self, factor, point=None):
        self.state.zoom_by(factor, point)
        self._changed(True)

    def actual_size(self, point=None):
        self.state.actual_size(point)
        self._changed(True)

    def fit(self):
        self.state.fit()
        self._changed(True)

    def stretch(self):
        self.state.stretch()
        self._changed(True)

    def pan(self, dx, dy):
        """Moves the image by (dx, dy) window pixels. What the window shows
        is scrolled along, at whatever pass it has reached; only the strips
        the move uncovers, and what the window could not copy because another
        window covered it, are painted anew."""
        state = self.state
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
        zoom = (self.state.zoom_x, self.state.zoom_y)
        self.state.resize(width, height)
        self.gfx.view_set_bounds(self.view, 0, 0, self.state.window_width,
                                 self.state.window_height)
        self.module.set_window_size(self.renderer, self.state.window_width,
                                    self.state.window_height)
        self._changed((self.state.zoom_x, self.state.zoom_y) != zoom)

    # -- idle work, called by the scheduler --

    def step(self):
        self.context.make_current()
        more = self.module.on_idle(self.renderer)
        served = self.mirror.step()
        fast_left, slow_left = self.mirror.counts()
        if not more:
            self.mirror.clear()  # the module's word is final
        if served == FAST and fast_left == 0:
            self.fast_seconds = time.time() - self.pass_start
            self.listener(self, 'fast-done')
        if not more:
            self.quality_seconds = time.time() - self.pass_start
            self.pass_start = None
            self.listener(self, 'quality-done')
        return more

    def after_steps(self):
        self.context.flush()
        self.listener(self, 'progress')

    def busy(self):
        return self in self.scheduler.active

    def status(self):
        picture, state = self.picture, self.state
        kind = {pixbuf.RGB8: 'RGB8', pixbuf.RGBA8: 'RGBA8', pixbuf.L8: 'L8'}[picture.format]
        text = '%s  %dx%d %s  zoom %s' % (os.path.basename(picture.name) or picture.name,
                                          picture.width, picture.height, kind,
                                          state.zoom_text())
        fast_left, slow_left = self.mirror.counts()
        if self.busy():
            return text + '  painting: fast %d left, quality %d left' % (fast_left, slow_left)
        if self.quality_seconds is not None:
            return text + '  done: fast pass %.0f ms, quality pass %.0f ms' % (
                self.fast_seconds * 1000, (self.quality_seconds - self.fast_seconds) * 1000)
        return text

    def close(self):
        self.scheduler.deactivate(self)
        self.module.free(self.renderer)
        self.gfx.view_unregister(self.view)
        self.renderer = None


# ---- offscreen ----

def offscreen_run(module, gfx, picture, width, height, out_dir, budget=IDLE_BUDGET,
                  stem='viewer'):
    """Paints the same session as the window would, into a bitmap context:
    fits the picture, queues the whole view, and works the queue off through
    the idle scheduler. Writes `stem`-fast.png, the picture as the fast pass
    left it, and `stem`-quality.png, the one after the quality pass; returns
    (fast path, fast seconds, quality path, quality seconds, stats)."""
    if not os.path.isdir(out_dir):
        os.makedirs(out_dir)
    callbacks = []
    scheduler = IdleScheduler(callbacks.append, budget)
    module.init(scheduler.wakeup)
    context = gfx.BitmapContext(width, height)
    context.make_current()
    paths = {FAST: os.path.join(out_dir, stem + '-fast.png'),
             QUALITY: os.path.join(out_dir, stem + '-quality.png')}
    marks, shots = {}, {}

    def listener(session, event):
        # A copy of the pixels only: writing the file here would count as
        # painting time of the idle step that ended the pass.
        if event == 'fast-done':
            marks[FAST] = time.time()
            shots[FAST] = context.read_pixels()
            marks['copied'] = time.time()
        elif event == 'quality-done':
            marks[QUALITY] = time.time()

    session = Session(module, gfx, scheduler, picture, context, width, height,
                      listener=listener)
    try:
        start = time.time()
        session.repaint()
        while callbacks:
            callbacks.pop(0)()
        pixbuf.save(pixbuf.Picture(shots[FAST], pixbuf.RGB8, width, height), paths[FAST], 'png')
        context.write_png(paths[QUALITY])
        return (paths[FAST], marks[FAST] - start, paths[QUALITY],
                marks[QUALITY] - marks['copied'], scheduler.stats)
    finally:
        session.close()
        context.destroy()
