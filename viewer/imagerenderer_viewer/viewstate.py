"""Zoom and pan of one image in one window, and the window-pixel
rectangles a view paints: what lies outside the image, what a scroll
uncovers."""
import math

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

    def clamp_zoom(self, zoom):
        return min(ZOOM_MAX, max(ZOOM_MIN, zoom))

    def scaled_size(self):
        return tuple(self.measure(self.zoom_x, self.zoom_y))

    def image_rect(self):
        return (self.offset_x, self.offset_y) + self.scaled_size()

    def settle(self):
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
        self.zoom_x = self.zoom_y = self.clamp_zoom(zoom)
        self.mode = 'fit'
        self.fit_enlarges = enlarge
        self.settle()

    def stretch(self):
        self.zoom_x = self.clamp_zoom(self._fill_zoom(self.window_width, self.image_width))
        self.zoom_y = self.clamp_zoom(self._fill_zoom(self.window_height, self.image_height))
        self.mode = 'stretch'
        self.settle()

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
        self.zoom_x, self.zoom_y = self.clamp_zoom(zoom_x), self.clamp_zoom(zoom_y)
        self.offset_x = round_half_away(px - u * self.zoom_x)
        self.offset_y = round_half_away(py - v * self.zoom_y)
        self.held_point = (px, py, self.offset_x, self.offset_y, u, v) if point else None
        self.mode = 'free'
        self.scaled_size()  # the module learns the zoom

    def zoom_step(self, up, point=None, factor=(1.0, 1.0)):
        """One rung of the ladder in or out; False, with nothing changed, at
        the limit. A stretched view keeps its aspect: the larger zoom lands on
        the rung going in, the smaller going out. The rungs are zooms of the
        image the picture stands for, `factor` (per axis) its size."""
        zooms = (self.zoom_x * factor[0], self.zoom_y * factor[1])
        lead = max(zooms) if up else min(zooms)
        rung = ladder_step(lead, up)
        if rung is None:
            return False
        self.zoom_to(self.zoom_x * rung / lead, self.zoom_y * rung / lead, point)
        return True

    def actual_size(self, point=None, factor=(1.0, 1.0)):
        """The image at its own size: `factor` (per axis) of the picture
        shown, when that stands for an image of another size."""
        self.zoom_to(factor[0], factor[1], point)
        self.settle()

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
        self.zoom_x = self.clamp_zoom(other.zoom_x * factor_x)
        self.zoom_y = self.clamp_zoom(other.zoom_y * factor_y)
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
