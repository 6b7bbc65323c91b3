"""The graphics layer's host face through ctypes: views, bitmap contexts, the
current context, read-back, PNG output, the contexts' lifetime and the
rectangle in which two pictures differ."""
import ctypes
import gc
import os
import random
import shutil
import struct
import tempfile
import unittest
import zlib

import hostlib  # noqa: F401  (puts build/ and platform/ on sys.path)
import gfxlayer
from gfxlayer import lib

BACKGROUND = 0x204060


def rgb_bytes(rgb):
    return struct.pack('BBB', rgb >> 16, (rgb >> 8) & 0xff, rgb & 0xff)


def expected_pixels(width, height, background, fills):
    """Rows of RGB bytes after clearing to `background` and filling each
    (x, y, w, h, rgb) of `fills` in turn, cut to the context."""
    rows = [[background] * width for _ in range(height)]
    for x, y, w, h, rgb in fills:
        for j in range(max(y, 0), min(y + h, height)):
            for i in range(max(x, 0), min(x + w, width)):
                rows[j][i] = rgb
    return b''.join(rgb_bytes(value) for row in rows for value in row)


def scrolled(pixels, width, height, rect, dx, dy):
    """`pixels` after the rectangle's pixels moved by (dx, dy) inside it: a
    pixel whose source is in the rectangle (cut to the context) takes the
    source's value, every other pixel keeps its own."""
    x0, y0 = max(rect[0], 0), max(rect[1], 0)
    x1, y1 = min(rect[0] + rect[2], width), min(rect[1] + rect[3], height)
    inside = lambda x, y: x0 <= x < x1 and y0 <= y < y1
    out = bytearray(pixels)
    for y in range(height):
        for x in range(width):
            if inside(x, y) and inside(x - dx, y - dy):
                at, source = (y * width + x) * 3, ((y - dy) * width + x - dx) * 3
                out[at:at + 3] = pixels[source:source + 3]
    return bytes(out)


SCROLLS = [
    ((0, 0, 8, 5), 2, 1), ((0, 0, 8, 5), -3, 0), ((1, 1, 6, 3), 0, -1),
    ((-2, 2, 20, 9), -1, 2), ((2, 0, 3, 5), 4, 0), ((0, 0, 8, 5), 0, 0),
]


def png_chunks(data):
    """(type, body) of every chunk, checking each chunk's CRC."""
    chunks, at = [], 8
    while at < len(data):
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc, = struct.unpack('>I', data[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(kind + body) & 0xffffffff, kind
        chunks.append((kind, body))
        at += 12 + length
    return chunks


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def png_rgb_pixels(chunks, width, height):
    """The pixels of an 8-bit RGB, non-interlaced PNG, rows undone of their filters."""
    data = bytearray(zlib.decompress(b''.join(body for kind, body in chunks if kind == b'IDAT')))
    stride, bpp = width * 3, 3
    previous, out, at = [0] * stride, [], 0
    for _ in range(height):
        kind, row = data[at], list(data[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = row[i - bpp] if i >= bpp else 0
            up_left = previous[i - bpp] if i >= bpp else 0
            predictor = [0, left, previous[i], (left + previous[i]) // 2,
                         paeth(left, previous[i], up_left)][kind]
            row[i] = (row[i] + predictor) & 0xff
        out.extend(row)
        previous = row
    return bytes(bytearray(out))


class ViewsTest(unittest.TestCase):

    def test_handles_bounds_and_query_counts(self):
        views = [gfxlayer.view_register(i, 2 * i, 100 + i, 50 + i) for i in range(3)]
        self.assertNotIn(0, views)
        self.assertEqual(len(set(views)), 3)
        for i, view in enumerate(views):
            self.assertEqual(gfxlayer.view_bounds_queries(view), 0)
            for n in range(i + 1):
                bounds = lib.pf_view_bounds(view)
            self.assertEqual((bounds.x, bounds.y, bounds.width, bounds.height),
                             (i, 2 * i, 100 + i, 50 + i))
            self.assertEqual(gfxlayer.view_bounds_queries(view), i + 1)

        gfxlayer.view_set_bounds(views[0], -5.5, 7, 640, 480.25)
        bounds = lib.pf_view_bounds(views[0])
        self.assertEqual((bounds.x, bounds.y, bounds.width, bounds.height),
                         (-5.5, 7, 640, 480.25))

        for view in views:
            gfxlayer.view_unregister(view)
        self.assertRaises(KeyError, gfxlayer.view_unregister, views[0])
        self.assertRaises(KeyError, gfxlayer.view_set_bounds, views[1], 0, 0, 1, 1)

    def test_view_zero_and_unknown_views_have_zero_bounds(self):
        gone = gfxlayer.view_register(1, 2, 3, 4)
        gfxlayer.view_unregister(gone)
        for view in (0, gone, -1, 10 ** 9):
            before = gfxlayer.view_bounds_queries(0)
            bounds = lib.pf_view_bounds(view)
            self.assertEqual((bounds.x, bounds.y, bounds.width, bounds.height), (0, 0, 0, 0))
            self.assertEqual(gfxlayer.view_bounds_queries(0), before + 1, view)
        self.assertEqual(gfxlayer.view_bounds_queries(gone), 0)


class BitmapContextTest(unittest.TestCase):

    def test_new_context_is_black_identity_and_unclipped(self):
        for width, height in [(1, 1), (7, 3), (320, 256)]:
            context = gfxlayer.BitmapContext(width, height)
            self.assertEqual((context.width, context.height), (width, height))
            self.assertEqual(context.read_pixels(), b'\0' * (width * height * 3))
            self.assertEqual(context.ctm(), (1, 0, 0, 1, 0, 0))
            self.assertEqual(context.clip_extents(), (0, 0, width, height))
            context.destroy()

    def test_unusable_sizes_raise(self):
        for width, height in [(0, 5), (5, 0), (-1, 5), (40000, 1)]:
            self.assertRaises(RuntimeError, gfxlayer.BitmapContext, width, height)

    def test_clear_and_fill_read_back_exactly(self):
        cases = [
            [],
            [(0, 0, 1, 1, 0xff0000)],
            [(2, 1, 3, 2, 0x00ff00), (4, 2, 5, 5, 0x0000ff)],
            [(-3, -3, 5, 4, 0x010203), (6, 3, 10, 10, 0xfefdfc)],
            [(1, 1, 0, 3, 0xffffff), (1, 1, 3, -2, 0xffffff)],
        ]
        context = gfxlayer.BitmapContext(8, 5)
        for fills in cases:
            context.clear(BACKGROUND)
            for fill in fills:
                context.fill_rect(*fill)
            self.assertEqual(context.read_pixels(), expected_pixels(8, 5, BACKGROUND, fills),
                             fills)
        context.destroy()

    def test_scroll_moves_pixels_inside_the_rectangle(self):
        context = gfxlayer.BitmapContext(8, 5)
        fills = [(0, 0, 3, 2, 0xff0000), (2, 1, 4, 3, 0x00ff00), (5, 3, 3, 2, 0x0000ff)]
        for rect, dx, dy in SCROLLS:
            context.clear(BACKGROUND)
            for fill in fills:
                context.fill_rect(*fill)
            before = context.read_pixels()
            self.assertEqual(context.scroll(rect[0], rect[1], rect[2], rect[3], dx, dy), [])
            self.assertEqual(context.read_pixels(), scrolled(before, 8, 5, rect, dx, dy),
                             (rect, dx, dy))
        context.destroy()

    def test_png_holds_the_pixels(self):
        directory = tempfile.mkdtemp()
        try:
            context = gfxlayer.BitmapContext(13, 6)
            context.clear(BACKGROUND)
            fills = [(0, 0, 5, 6, 0xff8000), (3, 2, 20, 2, 0x0080ff), (12, 5, 1, 1, 0x123456)]
            for fill in fills:
                context.fill_rect(*fill)
            path = os.path.join(directory, 'out.png')
            context.write_png(path)
            with open(path, 'rb') as png:
                data = png.read()
            self.assertEqual(data[:8], b'\x89PNG\r\n\x1a\n')
            chunks = png_chunks(data)
            self.assertEqual(chunks[0][0], b'IHDR')
            width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB',
                                                                         chunks[0][1])
            self.assertEqual((width, height, depth, colour, interlace), (13, 6, 8, 2, 0))
            self.assertEqual(chunks[-1][0], b'IEND')
            self.assertEqual(png_rgb_pixels(chunks, 13, 6),
                             expected_pixels(13, 6, BACKGROUND, fills))
            self.assertRaises(IOError, context.write_png,
                              os.path.join(directory, 'missing', 'out.png'))
            context.destroy()
        finally:
            shutil.rmtree(directory)


class CurrentContextAndLifetimeTest(unittest.TestCase):

    def test_make_current_and_none(self):
        first, second = gfxlayer.BitmapContext(2, 2), gfxlayer.BitmapContext(3, 3)
        first.make_current()
        self.assertEqual(lib.pf_current_context(), first.handle)
        gfxlayer.make_current(second)
        self.assertEqual(lib.pf_current_context(), second.handle)
        gfxlayer.make_current(None)
        self.assertIsNone(lib.pf_current_context())
        first.destroy()
        second.destroy()

    def test_destroy_is_idempotent_and_ends_every_other_use(self):
        context = gfxlayer.BitmapContext(4, 4)
        context.make_current()
        context.destroy()
        self.assertIsNone(lib.pf_current_context())
        context.destroy()
        uses = [lambda: context.width, context.make_current, lambda: context.clear(0),
                lambda: context.fill_rect(0, 0, 1, 1, 0), context.read_pixels,
                lambda: context.write_png(os.devnull), context.ctm, context.clip_extents,
                context.flush, lambda: gfxlayer.make_current(context),
                lambda: context.scroll(0, 0, 4, 4, 1, 1)]
        for use in uses:
            self.assertRaises(ValueError, use)

    def test_garbage_collection_destroys_the_context(self):
        context = gfxlayer.BitmapContext(4, 4)
        context.make_current()
        handle = context.handle
        del context
        gc.collect()
        self.assertIsNone(lib.pf_current_context())
        self.assertEqual(lib.pf_context_width(handle), 0)  # the layer no longer knows it

    def test_module_and_host_share_one_layer(self):
        import _no_vantrel_imagerenderer  # noqa: F401
        mapped = set()
        with open('/proc/self/maps') as maps:
            lines = maps.readlines()
        for line in lines:
            path = line.split(None, 5)[5].strip() if len(line.split(None, 5)) > 5 else ''
            if os.path.basename(path) == 'libimagerenderer_platform.so':
                stat = os.stat(path)
                mapped.add((stat.st_dev, stat.st_ino))
        self.assertEqual(mapped, set([(os.stat(gfxlayer.LIBRARY).st_dev,
                                       os.stat(gfxlayer.LIBRARY).st_ino)]))



def differing_pixels(a, b, width, height, stride, pixel):
    return set((x, y) for y in range(height) for x in range(width)
               if a[y * stride + x * pixel:y * stride + (x + 1) * pixel] !=
               b[y * stride + x * pixel:y * stride + (x + 1) * pixel])


def bounding_box(points):
    xs, ys = [x for x, _ in points], [y for _, y in points]
    return min(xs), min(ys), max(xs) + 1 - min(xs), max(ys) + 1 - min(ys)


def inside(point, rect):
    return rect[0] <= point[0] < rect[0] + rect[2] and rect[1] <= point[1] < rect[1] + rect[3]


class ChangedRectsTests(unittest.TestCase):
    def check(self, a, b, width, height, stride, pixel, case, apart=None):
        """The rectangles of both orders of the images, against the pixels
        that differ: every one inside exactly one rectangle, each edge row and
        column of each holding one, at most the capacity; with capacity 1 the
        bounding box. `apart`: how many rectangles the parts must get."""
        differ = differing_pixels(a, b, width, height, stride, pixel)
        for first, second in ((a, b), (b, a)):
            one = gfxlayer.pixels_changed_rects(bytes(first), bytes(second), width, height,
                                                stride, pixel, 1)
            self.assertEqual(one, [bounding_box(differ)] if differ else [], case)
            for capacity in (2, gfxlayer.CHANGED_RECTS_MAX):
                rects = gfxlayer.pixels_changed_rects(bytes(first), bytes(second), width,
                                                      height, stride, pixel, capacity)
                self.assertLessEqual(len(rects), capacity, case)
                for point in differ:
                    self.assertEqual(sum(inside(point, r) for r in rects), 1, (case, point))
                for x, y, w, h in rects:
                    mine = [p for p in differ if inside(p, (x, y, w, h))]
                    self.assertEqual(bounding_box(mine), (x, y, w, h), (case, rects))
                if apart is not None and capacity >= apart:
                    self.assertEqual(len(rects), apart, (case, capacity, rects))

    def test_the_rectangles_hold_exactly_the_pixels_that_differ(self):
        rng = random.Random(5)
        # (width, height, bytes per pixel, padding per row, pixels changed as
        # (x, y, byte within the pixel), or 'random' for a few anywhere;
        # how many rectangles the parts get, when that is plain)
        cases = [(37, 11, 4, 0, [], 0),
                 (37, 11, 4, 0, [(0, 0, 0)], 1),
                 (37, 11, 4, 0, [(36, 10, 3)], 1),
                 (37, 11, 4, 0, [(3, 5, 1), (32, 8, 2), (10, 2, 0)], 1),
                 (5, 3, 3, 7, [(4, 0, 2), (0, 2, 0)], 1),  # padded rows
                 (64, 4, 1, 0, [(9, 1, 0), (8, 3, 0)], 1),
                 (64, 4, 1, 0, [(1, 1, 0), (0, 3, 0), (62, 0, 0), (63, 2, 0)], 1),
                 (1, 1, 4, 0, [(0, 0, 2)], 1),
                 (0, 5, 4, 0, [], 0),
                 # Far apart across, down, and on a diagonal: their own.
                 (400, 90, 4, 0, [(5, 5, 0), (390, 80, 1)], 2),
                 (70, 300, 3, 2, [(3, 10, 0), (60, 290, 2)], 2),
                 (300, 300, 4, 0, [(10, 10, 0), (290, 10, 0), (150, 290, 3)], 3),
                 # A U: the boxes of its arms grow into one.
                 (300, 300, 4, 0, [(10, 10, 0), (290, 10, 0)] +
                  [(x, 250, 0) for x in range(10, 291, 7)] +
                  [(10, y, 0) for y in range(10, 251, 9)] +
                  [(290, y, 0) for y in range(10, 251, 9)], 1),
                 (300, 40, 4, 16, 'random', None), (17, 90, 3, 1, 'random', None),
                 (1000, 700, 1, 0, 'many', None)]
        for width, height, pixel, padding, changes, apart in cases:
            stride = width * pixel + padding
            a = bytearray(rng.getrandbits(8) for _ in range(stride * height))
            if changes in ('random', 'many'):
                count = rng.randrange(1, 6) if changes == 'random' else 60
                changes = [(rng.randrange(width), rng.randrange(height), rng.randrange(pixel))
                           for _ in range(count)]
            b = bytearray(a)
            for x, y, byte in changes:
                b[y * stride + x * pixel + byte] ^= 0x40
            for y in range(height):  # padding that differs is no pixel's
                for i in range(width * pixel, stride):
                    b[y * stride + i] ^= 0xff
            self.check(a, b, width, height, stride, pixel,
                       (width, height, pixel, padding, changes[:4]), apart)

    def test_sizes_that_do_not_fit_are_refused(self):
        pixels = bytes(bytearray(48))
        # (width, height, stride, bytes per pixel, capacity)
        for case in [(4, 3, 15, 4, 1), (4, 3, 16, 0, 1), (-1, 3, 16, 4, 1), (4, -1, 16, 4, 1),
                     (5, 3, 20, 4, 1), (4, 4, 16, 4, 1), (4, 3, 16, 4, 0)]:
            self.assertRaises(ValueError, gfxlayer.pixels_changed_rects, pixels, pixels, *case)
        rects = (gfxlayer.PfDeviceRect * 1)()
        for a, b, out in [(None, pixels, rects), (pixels, None, rects), (pixels, pixels, None)]:
            self.assertEqual(lib.pf_pixels_changed_rects(a, b, 4, 3, 16, 4, out, 1), -1)


if __name__ == '__main__':
    unittest.main()
