"""The example viewer apart from its window: image files through gdk-pixbuf,
zoom and pan, the host's mirror of the queues, the idle budget loop, and the
command line (errors, and the offscreen run when there is no display)."""
import gc
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
import weakref

import hostlib

EXAMPLES = os.path.join(hostlib.ROOT, 'examples')
sys.path.insert(0, EXAMPLES)

import _no_vantrel_imagerenderer as m  # noqa: E402
import oracle  # noqa: E402
import pixbuf  # noqa: E402
import viewerlib  # noqa: E402
from viewerlib import ViewState, QueueMirror, IdleScheduler  # noqa: E402

VIEWER = os.path.join(EXAMPLES, 'viewer.py')
# The smallest GIF: 1 x 1, its one colour transparent.
GIF_1X1 = ('GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00'
           '\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;')


def pattern(width, height, channels, seed=1):
    """Pixels with detail in every channel, alpha included."""
    rng = random.Random(seed)
    return ''.join(chr(rng.randrange(256)) for _ in range(width * height * channels))


def rgb_of(picture):
    """Packed RGB rows of an RGB8 or RGBA8 picture (alpha dropped)."""
    pixels = picture.packed()
    if picture.format == pixbuf.RGB8:
        return pixels
    rgb = bytearray(picture.width * picture.height * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = pixels[0::4], pixels[1::4], pixels[2::4]
    return str(rgb)


def run_viewer(args, env_extra=None, drop=('DISPLAY',)):
    env = dict(os.environ)
    for name in drop:
        env.pop(name, None)
    env.update(env_extra or {})
    child = subprocess.Popen([sys.executable, VIEWER] + args, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env)
    out, err = child.communicate()
    return child.returncode, out, err


class TempDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='viewer-test-')

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)


class LoadTests(TempDir):
    def test_lossless_files_come_back_exact(self):
        # (kind, format saved, width, format loaded, held as): RGB rows that
        # gdk-pixbuf pads are repacked into a str, packed rows are handed over
        # in place; the TIFF loader always adds alpha.
        cases = [('png', pixbuf.RGB8, 40, pixbuf.RGB8, buffer),
                 ('png', pixbuf.RGB8, 41, pixbuf.RGB8, str),
                 ('png', pixbuf.RGBA8, 41, pixbuf.RGBA8, buffer),
                 ('bmp', pixbuf.RGB8, 33, pixbuf.RGB8, str),
                 ('tiff', pixbuf.RGB8, 64, pixbuf.RGBA8, buffer),
                 ('tiff', pixbuf.RGB8, 7, pixbuf.RGBA8, buffer)]
        for kind, saved, width, format, held_as in cases:
            height = 23
            pixels = pattern(width, height, pixbuf.CHANNELS[saved])
            path = self.path('%s-%d-%d.%s' % (kind, saved, width, kind))
            pixbuf.save(pixbuf.Picture(pixels, saved, width, height), path, kind)
            loaded = pixbuf.load(path)
            case = (kind, saved, width)
            self.assertEqual((loaded.format, loaded.width, loaded.height),
                             (format, width, height), case)
            self.assertIs(type(loaded.pixels), held_as, case)
            if saved != format:
                rgb = bytearray(len(pixels) // 3 * 4)
                rgb[0::4], rgb[1::4], rgb[2::4] = pixels[0::3], pixels[1::3], pixels[2::3]
                rgb[3::4] = '\xff' * (width * height)
                pixels = str(rgb)
            self.assertEqual(loaded.packed(), pixels, case)
            self.assertEqual(loaded.name, path)

    def test_lossy_and_palette_files(self):
        jpeg = self.path('a.jpg')
        pixbuf.save(pixbuf.Picture(pattern(48, 32, 3), pixbuf.RGB8, 48, 32), jpeg, 'jpeg')
        gif = self.path('a.gif')
        with open(gif, 'wb') as f:
            f.write(GIF_1X1)
        for path, format, size in [(jpeg, pixbuf.RGB8, (48, 32)), (gif, pixbuf.RGBA8, (1, 1))]:
            loaded = pixbuf.load(path)
            self.assertEqual((loaded.format, loaded.width, loaded.height), (format,) + size)
            self.assertEqual(len(loaded.packed()), size[0] * size[1] * pixbuf.CHANNELS[format])
        self.assertEqual(ord(pixbuf.load(gif).packed()[3]), 0)  # transparent

    def test_unreadable_files_raise_load_error(self):
        good = self.path('good.png')
        pixbuf.save(pixbuf.Picture(pattern(30, 30, 3), pixbuf.RGB8, 30, 30), good, 'png')
        with open(good, 'rb') as f:
            head = f.read(60)
        files = {'text.png': 'this is not an image\n', 'cut.png': head, 'empty.jpg': ''}
        for name, data in files.items():
            with open(self.path(name), 'wb') as f:
                f.write(data)
        for path in [self.path('missing.png'), self.dir] + [self.path(n) for n in files]:
            with self.assertRaises(pixbuf.LoadError) as caught:
                pixbuf.load(path)
            self.assertTrue(str(caught.exception), path)

    def test_the_module_keeps_the_pixbuf_alive_through_its_owner(self):
        path = self.path('owner.png')
        pixbuf.save(pixbuf.Picture(pattern(16, 8, 4), pixbuf.RGBA8, 16, 8), path, 'png')
        for release in ('next image', 'free'):
            with hostlib.Quiet():
                r = m.create(0)
                picture = pixbuf.load(path)
                owner = weakref.ref(picture.owner)
                picture.hand_over(m, r)
                del picture
                gc.collect()
                self.assertIsNotNone(owner(), release)
                if release == 'next image':
                    m.set_image_string(r, '\0' * 3, 1, 1, 1)
                    self.assertIsNone(owner(), release)
                m.free(r)
            self.assertIsNone(owner(), release)

    def test_grey_is_one_byte_per_pixel_and_keeps_grey_values(self):
        values = ''.join(chr(v) for v in range(0, 256, 5))
        rgb = ''.join(c * 3 for c in values)
        rgba = ''.join(c * 3 + chr(i) for i, c in enumerate(values))
        for pixels, format in [(rgb, pixbuf.RGB8), (rgba, pixbuf.RGBA8)]:
            grey = pixbuf.grey(pixbuf.Picture(pixels, format, len(values), 1, name='g'))
            self.assertEqual((grey.format, grey.width, grey.height, grey.name),
                             (pixbuf.L8, len(values), 1, 'g'))
            # gdk-pixbuf's luminance may round a grey down by one.
            for got, want in zip(grey.pixels, values):
                self.assertIn(ord(want) - ord(got), (0, 1))
        red_green_blue = pixbuf.grey(pixbuf.Picture('\xff\0\0\0\xff\0\0\0\xff', 1, 3, 1))
        red, green, blue = [ord(c) for c in red_green_blue.pixels]
        self.assertTrue(blue < red < green, (red, green, blue))


class ViewStateTests(unittest.TestCase):
    def test_fit_touches_one_window_edge_and_centres(self):
        for image, window in [((960, 640), (320, 240)), ((200, 150), (320, 240)),
                              ((6000, 4000), (800, 600)), ((1, 1000), (640, 480)),
                              ((1000, 1), (640, 480)), ((333, 777), (101, 99))]:
            state = ViewState(image[0], image[1], window[0], window[1])
            state.fit()
            width, height = state.scaled_size()
            self.assertTrue(width == window[0] or height == window[1], (image, window))
            self.assertTrue(width <= window[0] and height <= window[1], (image, window))
            self.assertEqual(state.zoom_x, state.zoom_y)
            self.assertEqual((state.offset_x, state.offset_y),
                             ((window[0] - width) // 2, (window[1] - height) // 2))

    def test_stretch_fills_the_window(self):
        for image, window in [((960, 640), (320, 240)), ((7, 3), (640, 480))]:
            state = ViewState(image[0], image[1], window[0], window[1])
            state.stretch()
            self.assertEqual(state.image_rect(), (0, 0) + window)

    def test_zoom_keeps_the_point_under_the_pointer(self):
        # (factor, pointer): the image point under the pointer stays there,
        # to the rounding of the offset.
        for factor, point in [(2.0, (100, 80)), (1.5, (10, 200)), (0.8, (300, 20)),
                              (viewerlib.ZOOM_STEP, (160, 120)), (3.0, None)]:
            state = ViewState(400, 300, 320, 240)
            state.zoom_to(2.0, 2.0)  # larger than the window: no centring
            px, py = state.anchor(point)
            before = ((px - state.offset_x) / state.zoom_x, (py - state.offset_y) / state.zoom_y)
            state.zoom_by(factor, point)
            after = ((px - state.offset_x) / state.zoom_x, (py - state.offset_y) / state.zoom_y)
            for b, a in zip(before, after):
                self.assertAlmostEqual(a, b, delta=0.51 / state.zoom_x, msg=(factor, point))

    def test_pan_never_opens_a_gap_and_small_images_stay_centred(self):
        state = ViewState(400, 300, 320, 240)
        state.zoom_to(1.0, 1.0)
        for dx, dy, expect in [(1000, 1000, (0, 0)), (-1000, -1000, (-80, -60)),
                               (30, 20, (-50, -40))]:
            state.pan(dx, dy)
            self.assertEqual((state.offset_x, state.offset_y), expect, (dx, dy))
        small = ViewState(100, 50, 320, 240)
        small.pan(500, -500)
        self.assertEqual((small.offset_x, small.offset_y), (110, 95))

    def test_zoom_is_bounded(self):
        for image in [(1, 1), (100, 100), (6000, 4000)]:
            state = ViewState(image[0], image[1], 320, 240)
            state.zoom_by(1e9)
            across, down = [(e + 127) // 128 for e in state.scaled_size()]
            self.assertLessEqual(state.zoom_x, viewerlib.ZOOM_MAX)
            self.assertLessEqual(across * down, viewerlib.MAX_TILES, image)
            state.zoom_by(1e-12)
            self.assertEqual(state.zoom_x, viewerlib.ZOOM_MIN)

    def test_resize_refits_only_in_fit_and_stretch_modes(self):
        state = ViewState(960, 640, 320, 240)
        state.resize(640, 480)
        self.assertEqual(state.scaled_size(), (640, 427))
        state.zoom_to(1.0, 1.0)
        state.resize(200, 100)
        self.assertEqual(state.zoom_x, 1.0)
        state.stretch()
        state.resize(50, 60)
        self.assertEqual(state.image_rect(), (0, 0, 50, 60))


class RectTests(unittest.TestCase):
    def test_outside_and_inside_partition_the_area(self):
        for area, image in [((0, 0, 20, 10), (5, 3, 4, 4)), ((0, 0, 20, 10), (-5, -5, 50, 50)),
                            ((0, 0, 20, 10), (30, 0, 5, 5)), ((2, 1, 15, 8), (0, 4, 9, 30)),
                            ((0, 0, 20, 10), (19, 9, 5, 5)), ((0, 0, 0, 10), (0, 0, 5, 5))]:
            covered = []
            pieces = viewerlib.outside_rects(area, image)
            inner = viewerlib.intersect(area, image)
            for x, y, w, h in pieces + ([inner] if inner else []):
                covered += [(i, j) for i in range(x, x + w) for j in range(y, y + h)]
            expect = [(i, j) for i in range(area[0], area[0] + area[2])
                      for j in range(area[1], area[1] + area[3])]
            self.assertEqual(sorted(covered), sorted(expect), (area, image))
            for x, y, w, h in pieces:
                self.assertIsNone(viewerlib.intersect((x, y, w, h), image), (area, image))


class QueueMirrorTests(unittest.TestCase):
    """The mirror against the module itself, over random sessions."""

    def test_mirror_follows_the_module(self):
        rng = random.Random(7)
        pixels = '\x80' * (700 * 500 * 3)
        for session in range(12):
            with hostlib.Quiet():
                r = m.create(0)
                m.set_image_string(r, pixels, 1, 700, 500)
            mirror = QueueMirror()
            mirror.layout(*m.get_image_rect(r)[2:])
            for _ in range(60):
                action = rng.random()
                if action < 0.4:
                    rect = (rng.randint(-300, 900), rng.randint(-300, 700),
                            rng.randint(-20, 600), rng.randint(-20, 500))
                    offset = m.get_image_rect(r)[:2]
                    mirror.refresh(rect, offset)
                    m.refresh_rect(r, *rect)
                elif action < 0.85:
                    more = m.on_idle(r)
                    mirror.step()
                    self.assertEqual(more, sum(mirror.counts()) > 0, session)
                elif action < 0.95:
                    m.set_offset(r, rng.randint(-400, 400), rng.randint(-400, 400))
                else:
                    zoom = rng.choice([0.3, 1.0, 1.7, 2.5])
                    m.set_scale(r, zoom, zoom * rng.choice([1.0, 0.5]))
                    mirror.layout(*m.get_image_rect(r)[2:])
            left = 0
            while mirror.step():
                left += 1
            calls = 0
            while m.on_idle(r):
                calls += 1
            self.assertEqual(calls + 1 if left else 0, left, session)
            with hostlib.Quiet():
                m.free(r)


class FakeClock(object):
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


class FakeSession(object):
    def __init__(self, clock, costs):
        self.clock, self.costs = clock, list(costs)
        self.steps = 0
        self.flushes = 0

    def step(self):
        self.clock.now += self.costs.pop(0)
        self.steps += 1
        return bool(self.costs)

    def after_steps(self):
        self.flushes += 1


class IdleSchedulerTests(unittest.TestCase):
    def test_callbacks_stay_within_budget_plus_one_step(self):
        # (budget, step costs of each session)
        for budget, costs in [(0.008, [[0.001] * 50]), (0.008, [[0.003, 0.02, 0.001] * 10]),
                              (0.005, [[0.002] * 9, [0.004] * 7]), (0.01, [[0.05] * 3])]:
            clock = FakeClock()
            scheduled = []
            scheduler = IdleScheduler(scheduled.append, budget, clock)
            sessions = [FakeSession(clock, c) for c in costs]
            for session in sessions:
                scheduler.activate(session)
                scheduler.wakeup()
                scheduler.wakeup()
            self.assertEqual(len(scheduled), 1)  # one call asked for, however often woken
            while scheduled:
                self.assertEqual(len(scheduled), 1)
                scheduled.pop()()
            longest_step = max(max(c) for c in costs)
            stats = scheduler.stats
            self.assertLessEqual(stats.longest_callback, budget + longest_step + 1e-12)
            self.assertEqual(stats.steps, sum(len(c) for c in costs))
            self.assertEqual([s.steps for s in sessions], [len(c) for c in costs])
            self.assertTrue(scheduler.idle())
            self.assertTrue(all(s.flushes >= 1 for s in sessions))

    def test_sessions_take_turns(self):
        clock = FakeClock()
        scheduled = []
        scheduler = IdleScheduler(scheduled.append, 0.0035, clock)
        first, second = FakeSession(clock, [0.001] * 6), FakeSession(clock, [0.001] * 6)
        scheduler.activate(first)
        scheduler.activate(second)
        scheduler.wakeup()
        scheduled.pop()()
        self.assertEqual((first.steps, second.steps), (2, 2))


class OffscreenTests(TempDir):
    def test_without_a_display_both_passes_are_written_as_png(self):
        size = (240, 160)
        status, out, err = run_viewer(['--out', self.dir, '--size', '%dx%d' % size])
        self.assertEqual(status, 0, err)
        self.assertIn('viewer: no display (DISPLAY is not set); rendering offscreen instead', out)
        picture = viewerlib.builtin_picture()
        state = ViewState(picture.width, picture.height, size[0], size[1])
        rect = state.image_rect()
        for name, quality in [('viewer-fast.png', False), ('viewer-quality.png', True)]:
            path = self.path(name)
            self.assertIn(path, out)
            shown = pixbuf.load(path)
            self.assertEqual((shown.width, shown.height), size)
            scaled, width, height = oracle.scaled_picture(
                picture.packed(), picture.format, picture.width, picture.height,
                state.zoom_x, state.zoom_y, quality)
            self.assertEqual((width, height), rect[2:])
            expected = oracle.compose_window(scaled, width, height, size[0], size[1],
                                             rect[0], rect[1], viewerlib.BACKGROUND)
            self.assertEqual(rgb_of(shown), expected, name)


class EmbedExampleTests(TempDir):
    def test_the_smallest_host_paints_the_quality_picture(self):
        import embed
        path = self.path('embed.png')
        with hostlib.Quiet():
            embed.main(path)
        scaled, width, height = oracle.scaled_picture(
            embed.image_pixels(), pixbuf.RGB8, embed.IMAGE_WIDTH, embed.IMAGE_HEIGHT,
            embed.ZOOM[0], embed.ZOOM[1], True)
        expected = oracle.compose_window(scaled, width, height, embed.WIDTH, embed.HEIGHT,
                                         embed.OFFSET[0], embed.OFFSET[1], 0)
        self.assertEqual(rgb_of(pixbuf.load(path)), expected)


class CommandLineTests(TempDir):
    def test_files_that_cannot_be_shown_exit_non_zero_with_a_message(self):
        text = self.path('notes.png')
        with open(text, 'w') as f:
            f.write('not an image')
        for path in [self.path('missing.png'), text, self.dir]:
            status, out, err = run_viewer(['--offscreen', path])
            self.assertEqual(status, 1, err)
            self.assertIn('viewer: cannot open image: ', err)
            self.assertNotIn('Traceback', err)
            self.assertFalse(os.path.exists(self.path('viewer-fast.png')))

    def test_bad_options_exit_non_zero(self):
        for args in [['--size', '12'], ['--size', '0x5'], ['--budget', '-1'], ['--nope']]:
            status, out, err = run_viewer(args)
            self.assertEqual(status, 2, args)
            self.assertNotIn('Traceback', err)


if __name__ == '__main__':
    unittest.main()
