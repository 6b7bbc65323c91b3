"""The views the benchmarks measure, and how a case travels to each driver.
Shared by the runner (Debian's Python 3) and the host driver (Python 2.7)."""
from __future__ import division

WINDOW = (1920, 1080)
SOURCE_SIZE = (6000, 4000)
TILE_SIZE = 128

# Format codes as the module takes them, with the scalers' channel count of
# the picture each reference reads (L8 is read through its RGB twin).
FORMATS = [
    # (name, code, channels, Pillow mode)
    ('RGB', 1, 3, 'RGB'),
    ('RGBA', 2, 4, 'RGBA'),
    ('L8', 3, 1, 'L'),
]


def fit_zoom(source=SOURCE_SIZE, window=WINDOW):
    return min(window[0] / source[0], window[1] / source[1])


# The zooms people look at, then the small ones that matter for how long one
# idle step takes (below 1/29 gdk-pixbuf's filtered scaler works differently).
VIEW_ZOOMS = [
    ('fit', fit_zoom(), fit_zoom()),
    ('1x', 1.0, 1.0),
    ('1.25x', 1.25, 1.25),
    ('3x', 3.0, 3.0),
    ('0.5x1.5', 0.5, 1.5),
]
SMALL_ZOOMS = [
    ('1/8', 1 / 8, 1 / 8),
    ('1/32', 1 / 32, 1 / 32),
    ('1/64', 1 / 64, 1 / 64),
    ('1/100', 1 / 100, 1 / 100),
]

# A 300 MP picture, in L8 alone, for the length of one idle step where a tile
# covers the most source.
LARGE_SOURCE_SIZE = (20000, 15000)
LARGE_FORMAT = ('L8 300 MP', 3)
LARGE_ZOOMS = [
    ('fit', fit_zoom(LARGE_SOURCE_SIZE), fit_zoom(LARGE_SOURCE_SIZE)),
    ('1/32', 1 / 32, 1 / 32),
    ('1/128', 1 / 128, 1 / 128),
]


class Case(object):
    """One view: zoom, the pan that centres the scaled image (or shows its
    middle when it is larger than the window), and the shown region in
    scaled-image pixels."""

    def __init__(self, name, scale_x, scale_y, source=SOURCE_SIZE, window=WINDOW):
        self.name = name
        self.scale_x = scale_x
        self.scale_y = scale_y
        # Truncated as the engine truncates its scaled size.
        self.scaled = (int(source[0] * scale_x), int(source[1] * scale_y))
        self.offset = tuple(int((window[i] - self.scaled[i]) / 2) for i in (0, 1))
        low = [max(0, -self.offset[i]) for i in (0, 1)]
        high = [min(self.scaled[i], window[i] - self.offset[i]) for i in (0, 1)]
        self.region = (low[0], low[1], high[0] - low[0], high[1] - low[1])

    def tiles_shown(self):
        x, y, width, height = self.region
        if width < 1 or height < 1:
            return 0
        across = (x + width - 1) // TILE_SIZE - x // TILE_SIZE + 1
        down = (y + height - 1) // TILE_SIZE - y // TILE_SIZE + 1
        return across * down

    def source_box(self):
        """The region mapped back onto the source, in source pixels."""
        x, y, width, height = self.region
        return (x / self.scale_x, y / self.scale_y,
                (x + width) / self.scale_x, (y + height) / self.scale_y)

    def argument(self):
        """The case as one command-line word, name:sx:sy:ox:oy:x:y:w:h, as the
        drivers take it."""
        values = [self.name, repr(self.scale_x), repr(self.scale_y)]
        values += [str(v) for v in self.offset + self.region]
        return ':'.join(values)


def parse_argument(text):
    fields = text.split(':')
    case = Case(fields[0], float(fields[1]), float(fields[2]))
    case.offset = (int(fields[3]), int(fields[4]))
    case.region = tuple(int(v) for v in fields[5:9])
    return case


def is_view_zoom(case):
    return case.name in [zoom[0] for zoom in VIEW_ZOOMS]


def all_cases():
    return [Case(*zoom) for zoom in VIEW_ZOOMS + SMALL_ZOOMS]


def large_cases():
    return [Case(*zoom, source=LARGE_SOURCE_SIZE) for zoom in LARGE_ZOOMS]
