"""Turning and flipping pictures with gdk-pixbuf's rotate_simple and flip,
and the view that keeps the image point at the window's centre in place.

An orientation is a pair (mirrored, quarters): the picture as decoded,
mirrored left to right when `mirrored`, then turned `quarters` quarter turns
clockwise. Every turn and flip a person asks for folds into one such pair,
so an image decoded again is set right by at most two gdk-pixbuf calls."""
import ctypes
import threading

from . import pixbuf

UPRIGHT = (False, 0)
# The operations a person asks for, by name.
RIGHT, LEFT, MIRROR, FLIP = 'right', 'left', 'mirror', 'flip'
INVERSE = {RIGHT: LEFT, LEFT: RIGHT, MIRROR: MIRROR, FLIP: FLIP}

_gdk = pixbuf.gdk
_p, _i = ctypes.c_void_p, ctypes.c_int
_rotate_simple = pixbuf.proto('gdk_pixbuf_rotate_simple', _p, _p, _i)
_flip = pixbuf.proto('gdk_pixbuf_flip', _p, _p, _i)
_new_from_data = pixbuf.proto('gdk_pixbuf_new_from_data', _p, _p, _i, _i, _i, _i, _i, _i,
                               _p, _p)
CLOCKWISE, COUNTERCLOCKWISE, UPSIDEDOWN = 270, 90, 180  # GdkPixbufRotation


def compose(orientation, operation):
    """The orientation after `operation` (RIGHT, LEFT, MIRROR, FLIP)."""
    mirrored, quarters = orientation
    if operation == RIGHT:
        return mirrored, (quarters + 1) % 4
    if operation == LEFT:
        return mirrored, (quarters + 3) % 4
    # A mirror after a turn is the mirror first and the turn the other way;
    # an upside-down flip is a mirror and a half turn.
    if operation == MIRROR:
        return not mirrored, (-quarters) % 4
    if operation == FLIP:
        return not mirrored, (2 - quarters) % 4
    raise ValueError('no such operation: %r' % (operation,))


def steps(orientation):
    """The gdk-pixbuf calls that set a decoded picture in `orientation`:
    ('flip', horizontal) and ('rotate', angle) in order."""
    mirrored, quarters = orientation
    calls = [('flip', True)] if mirrored else []
    if quarters:
        calls.append(('rotate', {1: CLOCKWISE, 2: UPSIDEDOWN, 3: COUNTERCLOCKWISE}[quarters]))
    return calls


# Upside down is a half turn and a mirror: gdk-pixbuf's flip upside down
# copies each row by the new pixbuf's stride, which is rounded up to four
# bytes, and so reads past the end of a source whose rows are packed tighter.
OPERATION_STEPS = {RIGHT: [('rotate', CLOCKWISE)], LEFT: [('rotate', COUNTERCLOCKWISE)],
                   MIRROR: [('flip', True)], FLIP: [('rotate', UPSIDEDOWN), ('flip', True)]}


def packed_bytes(picture):
    """The picture's packed rows as bytes (a copy unless they are bytes)."""
    data = picture.pixels
    return data if isinstance(data, bytes) else bytes(data)


class _Source(object):
    """A GdkPixbuf over a picture's RGB or RGBA pixels, read where they are
    when they can be (a pixbuf of the decoder, a str), else over a copy."""

    def __init__(self, picture):
        owner = picture.owner
        self.keep = None
        if isinstance(owner, pixbuf.PixbufRef) and owner.pixbuf:
            self.pixbuf = owner.pixbuf
            self.own = False
            return
        data = packed_bytes(picture)
        self.keep = data
        address = ctypes.cast(ctypes.c_char_p(data), _p)
        channels = pixbuf.CHANNELS[picture.format]
        self.pixbuf = _new_from_data(address, 0, int(channels == 4), 8, picture.width,
                                     picture.height, picture.width * channels, None, None)
        self.own = True

    def release(self):
        if self.own and self.pixbuf:
            pixbuf.unref(self.pixbuf)
        self.pixbuf = self.keep = None


def _apply_calls(picture, calls):
    if not calls:
        return picture
    grey = picture.format == pixbuf.L8
    source_picture = _grey_as_rgb(picture) if grey else picture
    source = _Source(source_picture)
    try:
        current, owned = source.pixbuf, False
        for kind, argument in calls:
            made = (_rotate_simple if kind == 'rotate' else _flip)(current, argument)
            if owned:
                pixbuf.unref(current)
            if not made:
                raise MemoryError('gdk-pixbuf could not turn the picture')
            current, owned = made, True
        turned = pixbuf.picture_from_pixbuf(current)
    finally:
        source.release()
    if grey:
        turned = pixbuf.Picture(bytes(bytearray(packed_bytes(turned))[0::3]), pixbuf.L8,
                                turned.width, turned.height)
    turned.name, turned.kind, turned.notes = picture.name, picture.kind, list(picture.notes)
    quarter = sum(1 for kind, angle in calls if kind == 'rotate' and angle != UPSIDEDOWN) % 2
    for attribute in CARRIED:
        value = getattr(picture, attribute, None)
        if value is not None:
            setattr(turned, attribute, value[::-1] if attribute == 'full_size' and quarter
                    else value)
    return turned


# What a Picture says of the image it stands for (a smaller decode's whole
# size, the colour profile it was converted from), kept through a turn.
CARRIED = ('full_size', 'profile_name')


def _grey_as_rgb(picture):
    levels = bytearray(packed_bytes(picture))
    rgb = bytearray(len(levels) * 3)
    rgb[0::3] = rgb[1::3] = rgb[2::3] = levels
    return pixbuf.Picture(bytes(rgb), pixbuf.RGB8, picture.width, picture.height)


def apply(picture, operation):
    """`picture` after one operation, as a new Picture (RGB8, RGBA8 or L8)."""
    calls = OPERATION_STEPS[operation]
    channels = 3 if picture.format == pixbuf.L8 else pixbuf.CHANNELS[picture.format]
    if operation == FLIP and picture.width * channels % 4 == 0:
        calls = [('flip', False)]  # rows of gdk-pixbuf's own stride: one call
    return _apply_calls(picture, calls)


def orient(picture, orientation):
    """A picture as decoded, set in `orientation`."""
    return _apply_calls(picture, steps(orientation))


def turned_size(width, height, operation):
    return (height, width) if operation in (RIGHT, LEFT) else (width, height)


def map_point(u, v, width, height, operation):
    """Where the point (u, v) of a width x height picture lies after
    `operation` (continuous coordinates: edges at 0 and the extent)."""
    if operation == RIGHT:
        return height - v, u
    if operation == LEFT:
        return v, width - u
    if operation == MIRROR:
        return width - u, v
    return u, height - v


def keep_centre(before, after, operation):
    """Sets the view `after` (a fresh ViewState of the turned picture, which
    may be another decode of it, larger or smaller) so that it shows what
    `before` showed, turned: fit and stretch stay; a zoom of its own stays,
    the image as large on screen (its sides swapped by a quarter turn), with
    the image point that lay at the window's centre there again."""
    if before.mode == 'fit':
        after.fit(before.fit_enlarges)
        return
    if before.mode == 'stretch':
        after.stretch()
        return
    shown_w = before.image_width * before.zoom_x
    shown_h = before.image_height * before.zoom_y
    cx, cy = before.window_width / 2.0, before.window_height / 2.0
    # The centre as a part of the image's width and height.
    u, v = map_point((cx - before.offset_x) / shown_w, (cy - before.offset_y) / shown_h,
                     1.0, 1.0, operation)
    if operation in (RIGHT, LEFT):
        shown_w, shown_h = shown_h, shown_w
    after.zoom_x = after.clamp_zoom(shown_w / after.image_width)
    after.zoom_y = after.clamp_zoom(shown_h / after.image_height)
    after.mode = 'free'
    after.offset_x = int(round(cx - u * shown_w))
    after.offset_y = int(round(cy - v * shown_h))
    after.settle()


class Turns(object):
    """The orientation a person gave each image of the list, kept as long as
    the image stays in it (by the list's entry for it)."""

    def __init__(self):
        self.orientations = {}  # id(entry): (entry, orientation)

    def get(self, entry):
        held = self.orientations.get(id(entry))
        return held[1] if held is not None and held[0] is entry else UPRIGHT

    def turn(self, entry, operation):
        self.orientations[id(entry)] = (entry, compose(self.get(entry), operation))

    def forget(self, entry):
        self.orientations.pop(id(entry), None)


class TurnJob(object):
    """One operation on several pictures ({slot: picture}) on a thread of its
    own, so that a large photo turns while the window answers: gdk-pixbuf's
    calls, made through ctypes, let go of the interpreter's lock. `results`
    ({slot: turned picture}) is complete once `done()`; `error` says why
    not, if the pictures could not be turned."""

    def __init__(self, entry, operation, pictures):
        self.entry, self.operation, self.pictures = entry, operation, dict(pictures)
        self.results = {}
        self.error = None
        self.thread = threading.Thread(target=self._run, name='turning')
        self.thread.daemon = True
        self.thread.start()

    def _run(self):
        try:
            for slot, picture in self.pictures.items():
                self.results[slot] = apply(picture, self.operation)
        except MemoryError as error:
            self.error = str(error) or 'out of memory'

    def done(self):
        return not self.thread.is_alive()
