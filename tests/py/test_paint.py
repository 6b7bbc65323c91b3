"""A host loop paints a view into a bitmap context: after the fast pass the
context holds exactly the nearest-neighbour picture of the visible part of the
scaled image at the pan offset, after the quality pass exactly the quality
picture, and nothing outside the image is touched."""
import gc
import os
import signal
import unittest

import hostlib
import gfxlayer
import oracle
import _no_vantrel_imagerenderer as m

WIN_W, WIN_H = 320, 240
BACKGROUND = 0x204060
SRC_W, SRC_H = 97, 61


def source(fmt):
    channels = {1: 3, 2: 4, 3: 1}[fmt]
    out = []
    for y in range(SRC_H):
        for x in range(SRC_W):
            px = [(x * 7 + y * 3) % 256, (x * x + y * 11) % 256, (x * y + 50) % 256]
            alpha = [0, 255, (x * 5 + y * 9) % 256][(x // 8 + y // 8) % 3]
            out.extend((px + [alpha])[:channels] if channels > 1 else px[1:2])
    return hostlib.pixel_bytes(out)


class Host(object):
    """What a real host does: the wake-up schedules idle work, and the idle
    handler calls on_idle until it reports nothing left."""

    def __init__(self, renderer):
        self.renderer = renderer
        self.scheduled = 0

    def wake(self):
        self.scheduled += 1

    def idle(self, steps=None):
        """Runs the idle handler, at most `steps` calls of on_idle."""
        done = 0
        while steps is None or done < steps:
            done += 1
            if not m.on_idle(self.renderer):
                self.scheduled = 0
                break
        return done


class PaintTests(unittest.TestCase):
    def setUp(self):
        self.ctx = gfxlayer.BitmapContext(WIN_W, WIN_H)
        self.ctx.make_current()
        self.view = gfxlayer.view_register(0, 0, WIN_W, WIN_H)

    def tearDown(self):
        m.init(None)
        gfxlayer.make_current(None)
        self.ctx.destroy()
        gfxlayer.view_unregister(self.view)

    def expected(self, pixels, fmt, zoom_x, zoom_y, offset, quality):
        picture, pw, ph = oracle.scaled_picture(pixels, fmt, SRC_W, SRC_H, zoom_x, zoom_y,
                                                quality)
        return oracle.compose_window(picture, pw, ph, WIN_W, WIN_H, offset[0], offset[1],
                                     BACKGROUND)

    def assert_paints_and_free(self, r, pixels, label=None):
        """With every host reference gone, both passes of the whole window
        paint the RGB8 `pixels` at their own size; then frees `r`."""
        gc.collect()
        self.ctx.clear(BACKGROUND)
        m.refresh_rect(r, 0, 0, WIN_W, WIN_H)
        m.process_queue(r, 0, 1)
        m.process_queue(r, 0, 0)
        self.assertEqual(self.ctx.read_pixels(),
                         self.expected(pixels, 1, 1.0, 1.0, (0, 0), True), label)
        with hostlib.Quiet():
            m.free(r)

    def test_passes_paint_the_oracle_pictures(self):
        cases = [
            # (format, zoom x, zoom y, pan offset)
            (1, 1.0, 1.0, (10, 5)),      # shown at its own size
            (1, 2.0, 2.0, (-20, -10)),   # sharpened
            (2, 3.0, 3.0, (-40, 7)),     # HYPER alone, over the checkerboard
            (3, 1.7, 0.6, (5, -3)),      # sharpened, grey
            (2, 0.5, 0.5, (100, 100)),   # too small for quality: nearest
            (1, 5.0, 5.0, (-200, -100)),  # magnified past 4 times: nearest
            (3, 2.5, 2.5, (-10, -10)),
            (2, 0.6, 1.9, (-13, 40)),
        ]
        for fmt, zoom_x, zoom_y, offset in cases:
            label = (fmt, zoom_x, zoom_y, offset)
            pixels = source(fmt)
            self.ctx.clear(BACKGROUND)
            with hostlib.Quiet():
                r = m.create(self.view)
                m.set_window_size(r, WIN_W, WIN_H)
                m.set_image_string(r, pixels, fmt, SRC_W, SRC_H)
                m.set_scale(r, zoom_x, zoom_y)
            host = Host(r)
            m.init(host.wake)
            m.set_offset(r, *offset)
            m.refresh_rect(r, 0, 0, WIN_W, WIN_H)
            self.assertEqual(host.scheduled, 1, label)

            # The fast pass whole, as the module works it off; how many
            # items an idle step takes is the module's own affair.
            self.assertFalse(m.process_queue(r, 0, 1), label)
            self.assertEqual(self.ctx.read_pixels(),
                             self.expected(pixels, fmt, zoom_x, zoom_y, offset, False), label)
            host.idle()
            self.assertEqual(host.scheduled, 0)
            self.assertEqual(self.ctx.read_pixels(),
                             self.expected(pixels, fmt, zoom_x, zoom_y, offset, True), label)
            with hostlib.Quiet():
                m.free(r)

    def test_pixels_outlive_dropped_references(self):
        # The renderer keeps its string alive: drop every host reference
        # before painting.
        with hostlib.Quiet():
            r = m.create(self.view)
            m.set_image_string(r, source(1), 1, SRC_W, SRC_H)
        self.assert_paints_and_free(r, source(1))

    def test_bytearray_behind_a_buffer_cannot_move_while_shown(self):
        # Resizing a bytearray moves its memory; while the renderer reads it,
        # every resize fails and the picture stays exactly the source.
        resizes = [
            ('extend', lambda b: b.extend(b'xyz')),
            ('append', lambda b: b.append(1)),
            ('delete a slice', lambda b: b.__delitem__(slice(0, 9))),
            ('assign a longer slice', lambda b: b.__setitem__(slice(0, 3), b'abcdef')),
            ('repeat in place', lambda b: b.__imul__(2)),
        ]
        owners = [
            # (label, the owner passed for the bytearray's buffer)
            ('the bytearray itself', lambda b: b),
            ('None', lambda b: None),
            ('another object', lambda b: object()),
        ]
        pixels = source(1)
        for label, owner_of in owners:
            shown = bytearray(pixels)
            with hostlib.Quiet():
                r = m.create(self.view)
                m.set_image_buffer(r, hostlib.buffer_of(shown), 1, SRC_W, SRC_H, owner_of(shown))
            for name, resize in resizes:
                self.assertRaises(BufferError, resize, shown)
                self.assertEqual(len(shown), len(pixels), (label, name))
            del shown  # the renderer keeps it alive
            self.assert_paints_and_free(r, pixels, label)
        # Once the image is replaced, the bytearray is the host's again.
        freed = bytearray(pixels)
        with hostlib.Quiet():
            r = m.create(self.view)
            m.set_image_buffer(r, hostlib.buffer_of(freed), 1, SRC_W, SRC_H, freed)
            m.set_image_string(r, pixels, 1, SRC_W, SRC_H)
        freed.extend(b'xyz')
        self.assertEqual(len(freed), len(pixels) + 3)
        with hostlib.Quiet():
            m.free(r)

    @unittest.skipIf(hostlib.PY3 and not hostlib.has_pillow(), 'no Pillow for this Python 3')
    def test_pil_copy_paints_like_its_rgb_twin(self):
        pixels = source(1)
        if hostlib.PY3:
            from PIL import Image
            record = im = Image.frombytes('RGB', (SRC_W, SRC_H), pixels)
        else:
            from pilrecord import PilImage
            channels = bytearray(pixels)
            rows = [[tuple(channels[(y * SRC_W + x) * 3:(y * SRC_W + x) * 3 + 3]) +
                     (77,) for x in range(SRC_W)] for y in range(SRC_H)]
            record = PilImage(SRC_W, SRC_H, rows)
            im = record.wrapped()
            del rows
        with hostlib.Quiet():
            r = m.create(self.view)
            m.set_scale(r, 2.0, 2.0)
            m.set_image_pilinternal(r, im)
        del im, record  # the host frees its image
        self.ctx.clear(BACKGROUND)
        m.refresh_rect(r, 0, 0, WIN_W, WIN_H)
        while m.on_idle(r):
            pass
        self.assertEqual(self.ctx.read_pixels(),
                         self.expected(pixels, 1, 2.0, 2.0, (0, 0), True))
        with hostlib.Quiet():
            m.free(r)

    # The sanitizer's allocator (GCC 12's) takes no lock around fork: a child
    # forked while any other thread of the parent is inside malloc waits on
    # that thread's lock forever. The C library's allocator is fork-safe.
    @unittest.skipIf('libasan' in os.environ.get('LD_PRELOAD', ''),
                     'the sanitizer allocator is not fork-safe with other threads')
    def test_a_forked_child_paints_after_the_parent_shared_its_renders(self):
        # Large enough regions that the quality pass shares them among the
        # worker threads; a child of fork has none of them and must make its own.
        width, height, zoom = 600, 400, 0.3
        pixels = hostlib.pixel_bytes((i * 7 + (i >> 9) * 13 + (i // 1800) * 5) & 255
                                     for i in range(width * height * 3))
        picture, pw, ph = oracle.scaled_picture(pixels, 1, width, height, zoom, zoom, True)
        expected = oracle.compose_window(picture, pw, ph, WIN_W, WIN_H, 0, 0, BACKGROUND)

        def paint():
            self.ctx.clear(BACKGROUND)
            with hostlib.Quiet():
                r = m.create(self.view)
                m.set_image_string(r, pixels, 1, width, height)
                m.set_scale(r, zoom, zoom)
            m.refresh_rect(r, 0, 0, WIN_W, WIN_H)
            while m.on_idle(r):
                pass
            with hostlib.Quiet():
                m.free(r)
            return self.ctx.read_pixels() == expected

        def threads():
            return len(os.listdir('/proc/self/task'))

        self.assertTrue(paint())
        workers = threads()
        child = os.fork()
        if child == 0:
            signal.alarm(60)  # a child waiting on the parent's threads would hang
            try:
                # The child starts with one thread, and shares its work again.
                status = 0 if threads() == 1 and paint() and paint() else 1
                status = status or (0 if threads() == workers else 3)
            except BaseException:
                status = 2
            os._exit(status)
        _, status = os.waitpid(child, 0)
        self.assertEqual(status, 0)
        self.assertTrue(paint())  # and the parent's pool still works


class SharedContextTests(unittest.TestCase):
    """A view inside a larger context that the host draws into as well: the
    renderer changes no pixel outside the view, whatever it was asked when."""
    CONTEXT_W, CONTEXT_H = 400, 300
    VIEW = (40, 30, 240, 180)
    HOST = 0x5a5a5a

    def setUp(self):
        self.ctx = gfxlayer.BitmapContext(self.CONTEXT_W, self.CONTEXT_H)
        self.ctx.make_current()
        self.ctx.clear(self.HOST)
        self.view = gfxlayer.view_register(*self.VIEW)
        with hostlib.Quiet():
            self.r = m.create(self.view)
            m.set_image_string(self.r, source(1), 1, SRC_W, SRC_H)
            m.set_scale(self.r, 4.0, 4.0)  # 388 x 244: larger than the view

    def tearDown(self):
        with hostlib.Quiet():
            m.free(self.r)
        gfxlayer.make_current(None)
        self.ctx.destroy()
        gfxlayer.view_unregister(self.view)

    def assert_nothing_outside_the_view(self, label):
        got = self.ctx.read_pixels()
        vx, vy, vw, vh = self.VIEW
        for y in range(self.CONTEXT_H):
            row = got[y * self.CONTEXT_W * 3:(y + 1) * self.CONTEXT_W * 3]
            for x in range(self.CONTEXT_W):
                if vx <= x < vx + vw and vy <= y < vy + vh:
                    continue
                pixel = bytearray(row[x * 3:x * 3 + 3])
                value = pixel[0] << 16 | pixel[1] << 8 | pixel[2]
                if value != self.HOST:
                    self.fail('%s: pixel (%d, %d) outside the view is %06x' %
                              (label, x, y, value))

    def test_a_request_of_the_views_own_rectangle_stays_in_it(self):
        # No window size: the request is cut to the image only, which starts
        # inside the view and runs past its right and bottom edges.
        m.set_offset(self.r, 50, 40)
        m.refresh_rect(self.r, 0, 0, self.VIEW[2], self.VIEW[3])
        while m.on_idle(self.r):
            pass
        self.assert_nothing_outside_the_view('image at a positive offset')

    def test_the_readme_pan_recipe_stays_in_the_view(self):
        # Pan as the README says: set_offset, scroll the view by the same
        # delta, repaint what came into view; a few idle steps between pans
        # leave work queued at the old offset, to be drawn at the new one.
        import random
        rng = random.Random(19)
        vx, vy, vw, vh = self.VIEW
        m.set_window_size(self.r, vw, vh)
        offset = [-20, -10]
        m.set_offset(self.r, *offset)
        m.refresh_rect(self.r, 0, 0, vw, vh)
        for step in range(60):
            dx, dy = rng.randint(-40, 40), rng.randint(-40, 40)
            offset = [offset[0] + dx, offset[1] + dy]
            m.set_offset(self.r, *offset)
            for x, y, w, h in self.ctx.scroll(vx, vy, vw, vh, dx, dy):
                m.refresh_rect(self.r, x - vx, y - vy, w, h)
            if dx:
                m.refresh_rect(self.r, 0 if dx > 0 else vw + dx, 0, abs(dx), vh)
            if dy:
                m.refresh_rect(self.r, 0, 0 if dy > 0 else vh + dy, vw, abs(dy))
            for _ in range(rng.randint(0, 4)):
                m.on_idle(self.r)
        while m.on_idle(self.r):
            pass
        self.assert_nothing_outside_the_view('after the pans')


if __name__ == '__main__':
    unittest.main()
