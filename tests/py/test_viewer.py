"""The example viewer apart from its window: image files through gdk-pixbuf
(cut, rotated, animated), zoom and pan, the status line, the pass progress
the module reports, lazy decoding of the list, the idle budget loop, and the
command line (errors, and the offscreen run when there is no display)."""
import gc
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import weakref

import hostlib

# The folder that holds the viewer's package, as PYTHONPATH names it.
VIEWER_HOME = os.path.join(hostlib.ROOT, 'viewer')
sys.path.insert(0, VIEWER_HOME)

import _no_vantrel_imagerenderer as m  # noqa: E402
import oracle  # noqa: E402
from imagerenderer_viewer import builtin, folders, photolist, pixbuf, status, viewstate  # noqa: E402
from imagerenderer_viewer.session import BACKGROUND, Session  # noqa: E402
from imagerenderer_viewer.idle import FAST, QUALITY, IdleScheduler  # noqa: E402
from imagerenderer_viewer.viewstate import ViewState  # noqa: E402

VIEWER = ['-m', 'imagerenderer_viewer']


def viewer_environment(**extra):
    """The environment of a viewer run from the source tree: the build's
    module, the graphics layer and the viewer's package on PYTHONPATH."""
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join(hostlib.PATHS[:2] + [VIEWER_HOME])
    env.update(extra)
    return env
# The smallest GIF: 1 x 1, its one colour transparent.
GIF_1X1 = (b'GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00'
           b'\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;')


def two_frame_gif():
    """GIF_1X1 with its frame twice: an animation."""
    head, frame = GIF_1X1[:19], GIF_1X1[19:-1]
    return head + frame + frame + b';'


def exif_segment(orientation):
    """A JPEG APP1 segment that holds only the EXIF orientation tag."""
    ifd = (b'MM\x00\x2a' + struct.pack('>IH', 8, 1) +
           struct.pack('>HHIHH', 0x0112, 3, 1, orientation, 0) + struct.pack('>I', 0))
    payload = b'Exif\x00\x00' + ifd
    return b'\xff\xe1' + struct.pack('>H', len(payload) + 2) + payload


def write_oriented_jpeg(path, picture, orientation):
    """`picture` saved as JPEG with the orientation tag after the start
    marker; returns the pixels the decoder gives for the untagged file."""
    plain = path + '.plain.jpg'
    pixbuf.save(picture, plain, 'jpeg')
    with open(plain, 'rb') as f:
        data = f.read()
    with open(path, 'wb') as f:
        f.write(data[:2] + exif_segment(orientation) + data[2:])
    decoded = pixbuf.load(plain)
    os.remove(plain)
    return decoded


def rotated_clockwise(rgb, width, height):
    """Packed RGB rows turned a quarter clockwise (EXIF orientation 6 undone)."""
    out = []
    for y in range(width):
        for x in range(height):
            i = ((height - 1 - x) * width + y) * 3
            out.append(rgb[i:i + 3])
    return b''.join(out)


class ModuleMeasure(object):
    """The scaled size of an image at a zoom as the module has it: a renderer
    with an L8 image of that size."""

    def __init__(self, width, height):
        with hostlib.Quiet():
            self.renderer = m.create(0)
            m.set_image_string(self.renderer, b'\0' * (width * height), 3, width, height)

    def __call__(self, zoom_x, zoom_y):
        m.set_scale(self.renderer, zoom_x, zoom_y)
        return m.get_image_rect(self.renderer)[2:]

    def close(self):
        with hostlib.Quiet():
            m.free(self.renderer)


def view_state(image, window):
    measure = ModuleMeasure(*image)
    return ViewState(image[0], image[1], window[0], window[1], measure), measure


def pattern(width, height, channels, seed=1):
    """Pixels with detail in every channel, alpha included."""
    rng = random.Random(seed)
    return hostlib.pixel_bytes(rng.randrange(256) for _ in range(width * height * channels))


def rgb_of(picture):
    """Packed RGB rows of an RGB8 or RGBA8 picture (alpha dropped)."""
    pixels = picture.packed()
    if picture.format == pixbuf.RGB8:
        return pixels
    rgb = bytearray(picture.width * picture.height * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = pixels[0::4], pixels[1::4], pixels[2::4]
    return bytes(rgb)


def run_viewer(args, env_extra=None, drop=('DISPLAY',), cwd=None):
    env = viewer_environment()
    for name in drop:
        env.pop(name, None)
    env.update(env_extra or {})
    child = subprocess.Popen([sys.executable] + VIEWER + args, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env, cwd=cwd)
    out, err = child.communicate()
    return child.returncode, hostlib.text(out), hostlib.text(err)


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
        # gdk-pixbuf pads are repacked into bytes, packed rows are handed over
        # in place; the TIFF loader always adds alpha.
        cases = [('png', pixbuf.RGB8, 40, pixbuf.RGB8, hostlib.buffer_of),
                 ('png', pixbuf.RGB8, 41, pixbuf.RGB8, bytes),
                 ('png', pixbuf.RGBA8, 41, pixbuf.RGBA8, hostlib.buffer_of),
                 ('bmp', pixbuf.RGB8, 33, pixbuf.RGB8, bytes),
                 ('tiff', pixbuf.RGB8, 64, pixbuf.RGBA8, hostlib.buffer_of),
                 ('tiff', pixbuf.RGB8, 7, pixbuf.RGBA8, hostlib.buffer_of)]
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
                rgb[3::4] = b'\xff' * (width * height)
                pixels = bytes(rgb)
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
        self.assertEqual(bytearray(pixbuf.load(gif).packed())[3], 0)  # transparent

    def test_unreadable_files_raise_load_error(self):
        good = self.path('good.png')
        pixbuf.save(pixbuf.Picture(pattern(30, 30, 3), pixbuf.RGB8, 30, 30), good, 'png')
        with open(good, 'rb') as f:
            head = f.read(60)
        files = {'text.png': b'this is not an image\n', 'cut.png': head, 'empty.jpg': b''}
        for name, data in files.items():
            with open(self.path(name), 'wb') as f:
                f.write(data)
        for path in [self.path('missing.png'), self.dir] + [self.path(n) for n in files]:
            with self.assertRaises(pixbuf.LoadError) as caught:
                pixbuf.load(path)
            self.assertTrue(str(caught.exception), path)

    def test_files_read_in_part_are_shown_and_say_so(self):
        # A file cut in its pixel data still shows its decoded part; one cut
        # before any row is unreadable (above).
        for kind in ('jpeg', 'png', 'bmp'):
            path = self.path('whole.' + kind)
            pixbuf.save(pixbuf.Picture(pattern(64, 48, 3), pixbuf.RGB8, 64, 48), path, kind)
            whole = pixbuf.load(path)
            self.assertEqual((whole.kind, whole.notes), (kind.upper(), []), kind)
            with open(path, 'rb') as f:
                data = f.read()
            cut = self.path('cut.' + kind)
            with open(cut, 'wb') as f:
                f.write(data[:len(data) * 2 // 3])
            part = pixbuf.load(cut)
            self.assertEqual((part.width, part.height, part.notes),
                             (64, 48, [pixbuf.INCOMPLETE]), kind)

    def test_a_jpeg_s_end_is_told_however_its_bytes_arrive(self):
        # Oracle: the scans are all read when the last end-of-image comes
        # after the last start-of-scan of all the bytes, whatever the chunks.
        eoi, sos = b'\xff\xd9', b'\xff\xda'
        streams = [b'', sos, eoi, sos + b'\x00' + eoi, eoi + sos, sos + eoi + sos,
                   b'\xff' + sos + b'\xff\x00' + eoi, sos + eoi + b'\xd9' + sos + eoi,
                   # a thumbnail's scan and end, then the picture's scan
                   b'\xff\xd8' + sos + b'\x01' + eoi + b'\x02' + sos + b'\x03\xff\x00']
        rng = random.Random(7)
        streams += [bytes(bytearray(rng.choice((0xff, 0xd9, 0xda, 0))
                                    for _ in range(rng.randint(1, 12))))
                    for _ in range(150)]
        for data in streams:
            expected = (data.rfind(eoi) > data.rfind(sos), sos in data)
            for i in range(len(data) + 1):
                for j in range(i, len(data) + 1):
                    watch = pixbuf._MarkerWatch()
                    for chunk in (data[:i], data[i:j], data[j:]):
                        if chunk:
                            watch.feed(chunk)
                    self.assertEqual((watch.complete(), watch.sos >= 0), expected,
                                     (data, i, j))

    def test_a_decoder_dropped_half_way_is_given_back_at_once(self):
        path = self.path('chunks.png')
        pixbuf.save(pixbuf.Picture(pattern(300, 200, 3), pixbuf.RGB8, 300, 200), path, 'png')
        self.assertGreater(os.path.getsize(path), 2 * pixbuf.CHUNK)
        gc.disable()
        self.addCleanup(gc.enable)
        decoder = pixbuf.Decoder(path)
        self.assertTrue(decoder.step() and decoder.step())  # opened, one chunk in
        held = weakref.ref(decoder)
        del decoder
        self.assertIsNone(held())

    def test_animations_show_their_first_frame_and_say_so(self):
        path = self.path('anim.gif')
        with open(path, 'wb') as f:
            f.write(two_frame_gif())
        shown = pixbuf.load(path)
        self.assertEqual((shown.width, shown.height, shown.kind, shown.notes),
                         (1, 1, 'GIF', [pixbuf.ANIMATED]))
        still = self.path('still.gif')
        with open(still, 'wb') as f:
            f.write(GIF_1X1)
        self.assertEqual(pixbuf.load(still).notes, [])

    def test_exif_orientation_is_applied(self):
        width, height = 24, 16
        picture = pixbuf.Picture(pattern(width, height, 3), pixbuf.RGB8, width, height)
        for orientation, size in [(1, (24, 16)), (6, (16, 24)), (3, (24, 16))]:
            path = self.path('o%d.jpg' % orientation)
            plain = write_oriented_jpeg(path, picture, orientation)
            shown = pixbuf.load(path)
            self.assertEqual((shown.width, shown.height), size, orientation)
            expect = {1: plain.packed(), 3: b''.join(reversed(
                [plain.packed()[i:i + 3] for i in range(0, width * height * 3, 3)])),
                6: rotated_clockwise(plain.packed(), width, height)}[orientation]
            self.assertEqual(shown.packed(), expect, orientation)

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
                    m.set_image_string(r, b'\0' * 3, 1, 1, 1)
                    self.assertIsNone(owner(), release)
                m.free(r)
            self.assertIsNone(owner(), release)

    def test_grey_is_one_byte_per_pixel_and_keeps_grey_values(self):
        values = list(range(0, 256, 5))
        rgb = hostlib.pixel_bytes(c for v in values for c in (v, v, v))
        rgba = hostlib.pixel_bytes(c for i, v in enumerate(values) for c in (v, v, v, i))
        for pixels, format in [(rgb, pixbuf.RGB8), (rgba, pixbuf.RGBA8)]:
            grey = pixbuf.grey(pixbuf.Picture(pixels, format, len(values), 1, name='g'))
            self.assertEqual((grey.format, grey.width, grey.height, grey.name),
                             (pixbuf.L8, len(values), 1, 'g'))
            # gdk-pixbuf's luminance may round a grey down by one.
            for got, want in zip(bytearray(grey.pixels), values):
                self.assertIn(want - got, (0, 1))
        red_green_blue = pixbuf.grey(pixbuf.Picture(b'\xff\0\0\0\xff\0\0\0\xff', 1, 3, 1))
        red, green, blue = bytearray(red_green_blue.pixels)
        self.assertTrue(blue < red < green, (red, green, blue))


class ViewStateTests(unittest.TestCase):
    def setUp(self):
        self.measures = []

    def tearDown(self):
        for measure in self.measures:
            measure.close()

    def state(self, image, window):
        state, measure = view_state(image, window)
        self.measures.append(measure)
        return state

    def test_fit_touches_one_window_edge_and_centres(self):
        for image, window in [((960, 640), (320, 240)), ((200, 150), (320, 240)),
                              ((6000, 4000), (800, 600)), ((1, 1000), (640, 480)),
                              ((1000, 1), (640, 480)), ((333, 777), (101, 99))]:
            state = self.state(image, window)
            state.fit()
            width, height = state.scaled_size()
            self.assertTrue(width == window[0] or height == window[1], (image, window))
            self.assertTrue(width <= window[0] and height <= window[1], (image, window))
            self.assertEqual(state.zoom_x, state.zoom_y)
            self.assertEqual((state.offset_x, state.offset_y),
                             ((window[0] - width) // 2, (window[1] - height) // 2))

    def test_stretch_fills_the_window(self):
        for image, window in [((960, 640), (320, 240)), ((7, 3), (640, 480))]:
            state = self.state(image, window)
            state.stretch()
            self.assertEqual(state.image_rect(), (0, 0) + window)

    def test_zoom_keeps_the_point_under_the_pointer(self):
        # (factor, pointer): the image point under the pointer stays there,
        # to the rounding of the offset.
        for factor, point in [(2.0, (100, 80)), (1.5, (10, 200)), (0.8, (300, 20)),
                              (1.25, (160, 120)), (3.0, None)]:
            state = self.state((400, 300), (320, 240))
            state.zoom_to(2.0, 2.0)  # larger than the window: no centring
            px, py = state.anchor(point)
            before = ((px - state.offset_x) / state.zoom_x, (py - state.offset_y) / state.zoom_y)
            state.zoom_to(state.zoom_x * factor, state.zoom_y * factor, point)
            after = ((px - state.offset_x) / state.zoom_x, (py - state.offset_y) / state.zoom_y)
            for b, a in zip(before, after):
                self.assertAlmostEqual(a, b, delta=0.51 / state.zoom_x, msg=(factor, point))

    def test_a_half_pixel_rounds_away_from_zero_under_every_python(self):
        # Python 3's round() takes halves to the even side: the same view
        # would lie a pixel apart from the one under 2.7.
        state = self.state((400, 300), (320, 240))
        state.zoom_to(2.0, 2.0)
        self.assertEqual((state.offset_x, state.offset_y), (-239, -180))
        state.zoom_to(2.5, 2.5, (7, 0))  # the image point under x = 7 goes to -300.5
        self.assertEqual((state.offset_x, state.offset_y), (-301, -225))

    def test_pan_never_opens_a_gap_and_small_images_stay_centred(self):
        state = self.state((400, 300), (320, 240))
        state.zoom_to(1.0, 1.0)
        for dx, dy, expect in [(1000, 1000, (0, 0)), (-1000, -1000, (-80, -60)),
                               (30, 20, (-50, -40))]:
            state.pan(dx, dy)
            self.assertEqual((state.offset_x, state.offset_y), expect, (dx, dy))
        small = self.state((100, 50), (320, 240))
        small.pan(500, -500)
        self.assertEqual((small.offset_x, small.offset_y), (110, 95))

    def test_the_ladder_holds_100_percent_and_ends_at_the_module_limits(self):
        ladder = viewstate.ZOOM_LADDER
        self.assertEqual((ladder[0], ladder[-1]), (1.0 / 128, 512.0))
        self.assertIn(1.0, ladder)
        for low, high in zip(ladder, ladder[1:]):
            self.assertTrue(1.0 < high / low <= 1.25 + 1e-12, (low, high))
        # From any zoom, one step lands on the next rung either way.
        for zoom, up, expect in [(1.0, True, 1.25), (1.0, False, 0.8), (0.97, True, 1.0),
                                 (1.03, False, 1.0), (500.0, True, 512.0),
                                 (512.0, True, None), (1.0 / 128, False, None),
                                 (0.008, False, 1.0 / 128)]:
            got = viewstate.ladder_step(zoom, up)
            if expect is None:
                self.assertIsNone(got, (zoom, up))
            else:
                self.assertAlmostEqual(got, expect, msg=(zoom, up))

    def test_the_same_limits_for_every_image_and_nothing_changes_at_them(self):
        # Small images only: the deepest zoom of a large one lays out many tiles.
        for image in [(1, 1), (3, 2), (40, 30)]:
            state = self.state(image, (320, 240))
            for up, limit in [(True, viewstate.ZOOM_MAX), (False, viewstate.ZOOM_MIN)]:
                steps = 0
                while state.zoom_step(up):
                    steps += 1
                    self.assertLess(steps, len(viewstate.ZOOM_LADDER), image)
                self.assertEqual((state.zoom_x, state.zoom_y), (limit, limit), image)
                before = dict(state.__dict__)
                self.assertFalse(state.zoom_step(up), image)
                self.assertEqual(state.__dict__, before, image)

    def test_a_stretched_view_keeps_its_aspect_through_zoom_steps(self):
        state = self.state((300, 100), (320, 240))
        state.stretch()
        aspect = state.zoom_y / state.zoom_x
        self.assertTrue(state.zoom_step(True))
        self.assertAlmostEqual(state.zoom_y / state.zoom_x, aspect)
        self.assertTrue(any(abs(z - state.zoom_y) < 1e-9 for z in viewstate.ZOOM_LADDER))

    def test_resize_refits_only_in_fit_and_stretch_modes(self):
        state = self.state((960, 640), (320, 240))
        state.resize(640, 480)
        self.assertEqual(state.scaled_size(), (640, 427))
        state.zoom_to(1.0, 1.0)
        state.resize(200, 100)
        self.assertEqual(state.zoom_x, 1.0)
        state.stretch()
        state.resize(50, 60)
        self.assertEqual(state.image_rect(), (0, 0, 50, 60))


class StatusTests(unittest.TestCase):
    def test_zooms_read_in_plain_per_cent(self):
        for zoom, text in [(1.0, '100%'), (1.25, '125%'), (0.8, '80%'), (0.512, '51.2%'),
                           (2.0 / 3, '66.7%'), (1.0 / 128, '0.781%'), (240.5, '24050%'),
                           (512.0, '51200%'), (0.05, '5%'), (0.9999, '100%'),
                           (1.125, '113%')]:
            self.assertEqual(viewstate.percent(zoom), text, zoom)

    def test_long_and_short_forms_by_window_width_and_pass(self):
        picture = pixbuf.Picture(b'', pixbuf.RGB8, 6000, 4000, name='/photos/big.jpg',
                                 kind='JPEG')
        working = (FAST, 0.0, 0.0, False)
        quality = (QUALITY, 0.0125, 0.0, False)
        done = (None, 0.0125, 0.08, True)
        fresh = (None, 0.0, 0.0, False)
        # (window width, zoom, passes, notes, expected text); 7 pixels a character.
        cases = [
            (1000, '100%', working, [], 'big.jpg  3 / 10  6000x4000 JPEG RGB8  zoom 100%  '
             'fast pass...'),
            (1000, '66.7%', quality, [], 'big.jpg  3 / 10  6000x4000 JPEG RGB8  zoom 66.7%  '
             'fast 12 ms, quality pass...'),
            (1000, '0.781%', done, ['min zoom'], 'big.jpg  3 / 10  6000x4000 JPEG RGB8  '
             'zoom 0.781%  fast 12 ms, quality 80 ms  min zoom'),
            (1000, '100%', fresh, [], 'big.jpg  3 / 10  6000x4000 JPEG RGB8  zoom 100%'),
            # Narrower: the short form, never without the name; the notes
            # give way first, the oldest before the newest, each cut at its
            # end before it goes.
            (320, '100%', working, [], 'big.jpg  3/10  100%  fast...'),
            (320, '51200%', quality, ['max zoom'], 'big.jpg  3/10  51200%  quality...  max zoom'),
            (320, '80%', done, ['incomplete image'], 'big.jpg  3/10  80%  incomplete image'),
            (320, '80%', done, ['incomplete image', 'skipped a.png: too large'],
             'big.jpg  3/10  80%  skipped a.png: too large'),
            (400, '80%', done, ['incomplete image', 'skipped a.png: too large'],
             'big.jpg  3/10  80%  12 + 80 ms  skipped a.png: too large'),
            (500, '80%', done, ['incomplete image', 'skipped a.png: too large'],
             'big.jpg  3/10  80%  12 + 80 ms  incomplete...  skipped a.png: too large'),
            (320, '150% x 80%', done, [], 'big.jpg  3/10  150% x 80%  12 + 80 ms'),
            # The newest note stays: the rest but the position gives way.
            (200, '80%', done, ['min zoom'], 'big.jpg  3/10  80%  min zoom'),
            (170, '80%', done, ['min zoom'], 'big.jpg  3/10  min zoom'),
        ]
        for width, zoom, passes, notes, expect in cases:
            text = status.status_text(picture, (3, 10), zoom, passes, notes, width)
            self.assertEqual(text, expect, (width, zoom, passes))
            self.assertLessEqual(len(text) * status.CHAR_WIDTH, width, text)

    def test_a_long_name_is_shortened_in_its_middle_and_never_dropped(self):
        name = 'holiday-' * 25 + 'end.jpg'
        done = (None, 0.0125, 0.08, True)
        # (window width, notes, expected text)
        cases = [
            (1000, ['skipped a.png: too large'], 'holiday-' * 5 + 'holid...liday-' +
             'holiday-' * 4 + 'end.jpg  3/10  80%  12 + 80 ms  skipped a.png: too large'),
            (1000, [], 'holiday-' * 7 + 'ho...ay-' + 'holiday-' * 6 +
             'end.jpg  3/10  80%  12 + 80 ms'),
            (320, [], 'holiday-ho...y-end.jpg  3/10  80%  12 + 80 ms'),
            (320, ['skipped a.png: too large'], 'holida...nd.jpg  3/10  skipped a.png: too large'),
            # No room even for the rest: its first and last characters stay.
            (140, [], 'h...g  3/10  80%  12 + 80 ms'),
        ]
        picture = pixbuf.Picture(b'', pixbuf.RGB8, 6000, 4000, name='/photos/' + name)
        for width, notes, expect in cases:
            text = status.status_text(picture, (3, 10), '80%', done, notes, width)
            self.assertEqual(text, expect, (width, notes))
        # While the file is read, with nothing shown yet.
        for width, notes, expect in [
                (320, [], 'holiday-holi...day-end.jpg  3/10  loading 50%'),
                (140, [], 'h...g  3/10  loading 50%'),
                (320, ['skipped a.png: too large'],
                 'holida...nd.jpg  3/10  skipped a.png: too large')]:
            text = status.loading_text('/photos/' + name, (3, 10), 0.5, notes, width)
            self.assertEqual(text, expect, (width, notes))


class SessionProgressTests(unittest.TestCase):
    """The passes as the session learns them from the module's answers."""

    def test_passes_end_when_the_module_says_and_count_rendering_only(self):
        import gfxlayer
        scheduled = []
        scheduler = IdleScheduler(scheduled.append)
        clock = FakeClock(tick=1.0)  # a second per reading: each step takes one
        events = []
        shots = {}

        def listener(session, event):
            events.append((event, session.phase))
            if event == 'fast-done':
                shots['fast'] = context.read_pixels()

        picture = builtin.builtin_picture(300, 200)
        width, height = 200, 150
        with hostlib.Quiet():
            m.init(scheduler.wakeup)
            context = gfxlayer.BitmapContext(width, height)
            context.make_current()
            session = Session(m, gfxlayer, scheduler, picture, context, width,
                                        height, listener=listener, clock=clock)
            session.repaint()
            states = []
            more = True
            while more:
                states.append(session.phase)
                clock.now += 100.0  # time outside the module: a drag, a redraw
                more = session.step()
            fast_steps, quality_steps = states.count(FAST), states.count(QUALITY)
            self.assertEqual(session.passes(), (None, fast_steps, quality_steps, True))
            self.assertEqual([e for e, phase in events],
                             ['fast-done', 'quality-done'])
            # The fast pass ended exactly when its last region was drawn: the
            # whole view shows the fast picture then, and the quality one at
            # the end.
            rect = session.image_rect()
            for name, quality in [('fast', False), ('quality', True)]:
                scaled, w, h = oracle.scaled_picture(
                    picture.packed(), picture.format, picture.width, picture.height,
                    session.state.zoom_x, session.state.zoom_y, quality)
                expected = oracle.compose_window(scaled, w, h, width, height, rect[0],
                                                 rect[1], BACKGROUND)
                shot = shots['fast'] if name == 'fast' else context.read_pixels()
                self.assertEqual(shot, expected, name)
            self.assertEqual(m.on_idle(session.renderer), False)
            session.close()
            context.destroy()


class RefusingModule(object):
    """The module, but refusing zooms past `limit` the way it refuses a
    geometry too large for it."""

    def __init__(self, limit):
        self.limit = limit

    def __getattr__(self, name):
        return getattr(m, name)

    def set_scale(self, renderer, zoom_x, zoom_y):
        if max(zoom_x, zoom_y) > self.limit:
            raise MemoryError('scaled image too large')
        m.set_scale(renderer, zoom_x, zoom_y)


class SessionZoomTests(unittest.TestCase):
    def test_a_zoom_the_module_refuses_is_a_limit(self):
        import gfxlayer
        scheduler = IdleScheduler(lambda run: None)
        with hostlib.Quiet():
            context = gfxlayer.BitmapContext(200, 150)
            session = Session(RefusingModule(4.0), gfxlayer, scheduler,
                                        builtin.builtin_picture(40, 30), context, 200, 150)
            while session.zoom_step(True):
                pass
            self.assertEqual(session.note, 'max zoom')
            self.assertAlmostEqual(session.state.zoom_x, 1.25 ** 6)
            self.assertEqual(session.image_rect(), session.state.image_rect())
            rect = session.image_rect()
            before = dict(session.state.__dict__)
            self.assertFalse(session.zoom_step(True))
            self.assertEqual((session.state.__dict__, session.image_rect()), (before, rect))
            self.assertTrue(session.zoom_step(False))
            self.assertIsNone(session.note)
            session.close()
            context.destroy()


class PhotoListTests(TempDir):
    def write(self, name, seed, size=(24, 16)):
        path = self.path(name)
        pixbuf.save(pixbuf.Picture(pattern(size[0], size[1], 3, seed), pixbuf.RGB8,
                                   size[0], size[1]), path, 'png')
        return path

    def test_folders_give_their_images_in_natural_order(self):
        for name in ['img10.png', 'img2.PNG', 'img1.jpg', 'notes.txt', '.hidden.png',
                     'Img3.gif']:
            with open(self.path(name), 'w') as f:
                f.write('x')
        os.mkdir(self.path('sub.png'))
        paths = folders.expand([self.path('img10.png'), self.dir])
        self.assertEqual([os.path.basename(p) for p in paths],
                         ['img10.png', 'img1.jpg', 'img2.PNG', 'Img3.gif', 'img10.png'])

    def test_only_the_digits_0_to_9_count_as_numbers(self):
        # Python 3's isdigit() takes a superscript two, which int() refuses;
        # like its bytes under 2.7, it sorts as text.
        names = [u'b\u00b2.png', u'a2\u00b210.png', u'a2\u00b29.png', u'a10.png']
        if not hostlib.PY3:
            names = [name.encode('utf-8') for name in names]
        for name in names:
            self.write(name, 1, (2, 2))
        paths = folders.expand([self.dir])
        self.assertEqual([os.path.basename(p) for p in paths],
                         [names[2], names[1], names[3], names[0]])

    def test_only_the_current_image_and_its_neighbours_are_held(self):
        paths = [self.write('p%d.png' % i, i) for i in range(6)]
        decoded = []

        class Counting(pixbuf.Decoder):
            def __init__(self, path):
                decoded.append(os.path.basename(path))
                pixbuf.Decoder.__init__(self, path)

        photos = photolist.PhotoList(paths, decoder=Counting)
        owners = {}

        def check(index, label):
            picture = photos.current()
            self.assertEqual(photos.index, index, label)
            self.assertEqual(picture.name, paths[index], label)
            for i in photos.loaded():
                owners.setdefault(i, weakref.ref(photos.entries[i].picture.owner))
            self.assertTrue(set(photos.loaded()) <= {index - 1, index, index + 1}, label)
            # Given back at once, not when the collector finds a cycle.
            alive = set(i for i, ref in owners.items() if ref() is not None)
            self.assertTrue(alive <= {index - 1, index, index + 1}, (label, alive))

        gc.disable()
        self.addCleanup(gc.enable)
        photos.go(0)
        self.assertEqual(decoded, ['p0.png'])  # the first window waits for one image only
        check(0, 'opened')
        while photos.decode_ahead():
            pass
        self.assertEqual(decoded, ['p0.png', 'p1.png'])
        self.assertEqual(photos.loaded(), [0, 1])
        for delta, index in [(1, 1), (1, 2), (1, 3), (-1, 2), (-1, 1)]:
            photos.step(delta)
            check(index, (delta, index))
            while photos.decode_ahead():
                check(index, ('ahead', delta, index))
            check(index, ('after ahead', delta, index))
        photos.go(len(photos) - 1, -1)
        check(5, 'last')
        self.assertEqual(decoded.count('p1.png'), 2)  # dropped when far, decoded again

    def test_neighbours_are_held_by_their_smaller_decode_within_the_budget(self):
        paths = []
        for i in range(4):
            paths.append(self.path('j%d.jpg' % i))
            pixbuf.save(pixbuf.Picture(bytes(bytearray([40 * i]) * (64 * 48 * 3)), pixbuf.RGB8,
                                       64, 48), paths[-1], 'jpeg')
        whole, small = 64 * 48, 16 * 12

        def run(decoder):
            while decoder.step():
                pass
            photos.settle(decoder)

        def held(entry):
            return tuple((p.width, p.height) if p is not None else None
                         for p in (entry.picture, entry.preview))

        # (the budget in pixels, what the next image holds once decoded ahead)
        for max_pixels, ahead in [(None, (None, (16, 12))), (whole + 2 * small, (None, (16, 12))),
                                  (whole + small + small // 2, (None, None))]:
            photos = photolist.PhotoList(paths, max_pixels=max_pixels)
            photos.size_for = lambda width, height, kind: (width // 4, height // 4)
            photos.move_to(0)
            run(photos.wanted())  # the smaller decode first, as a window has it
            run(photos.wanted())  # then the whole one
            self.assertEqual(held(photos.entries[0]), ((64, 48), (16, 12)), max_pixels)
            while photos.ahead() is not None:
                run(photos.ahead())
            self.assertEqual(held(photos.entries[1]), ahead, max_pixels)
            self.assertIsNone(photos.entries[1].error, max_pixels)
            self.assertEqual(photos.entries[1].waits, ahead == (None, None), max_pixels)
            photos.move(1)
            # The image left keeps what a fitted view of it needs.
            self.assertEqual(held(photos.entries[0]), (None, (16, 12)), max_pixels)
            # Reached, one that waited is decoded within the whole budget.
            while photos.wanted() is not None:
                run(photos.wanted())
            self.assertEqual(held(photos.entries[1])[0], (64, 48), max_pixels)

    def test_unreadable_files_are_skipped_with_their_reason(self):
        good = [self.write('a%d.png' % i, i) for i in range(3)]
        bad = self.path('b.png')
        with open(bad, 'w') as f:
            f.write('not an image')
        photos = photolist.PhotoList([bad, good[0], bad, good[1], good[2], bad])
        self.assertEqual(photos.go(0).name, good[0])
        self.assertEqual([p for p, reason in photos.skipped], [bad])
        self.assertEqual(photos.position(), (1, 5))
        self.assertEqual(photos.step(1).name, good[1])
        self.assertEqual(photos.position(), (2, 4))
        self.assertEqual(photos.go(len(photos) - 1, -1).name, good[2])
        self.assertEqual(photos.position(), (3, 3))
        self.assertIsNone(photos.step(1))
        self.assertEqual(photos.current().name, good[2])
        nothing = photolist.PhotoList([bad, self.path('missing.png')])
        self.assertIsNone(nothing.go(0))
        self.assertEqual(len(nothing.skipped), 2)
        self.assertTrue(all(reason for path, reason in nothing.skipped))


class RectTests(unittest.TestCase):
    def test_outside_and_inside_partition_the_area(self):
        for area, image in [((0, 0, 20, 10), (5, 3, 4, 4)), ((0, 0, 20, 10), (-5, -5, 50, 50)),
                            ((0, 0, 20, 10), (30, 0, 5, 5)), ((2, 1, 15, 8), (0, 4, 9, 30)),
                            ((0, 0, 20, 10), (19, 9, 5, 5)), ((0, 0, 0, 10), (0, 0, 5, 5))]:
            covered = []
            pieces = viewstate.outside_rects(area, image)
            inner = viewstate.intersect(area, image)
            for x, y, w, h in pieces + ([inner] if inner else []):
                covered += [(i, j) for i in range(x, x + w) for j in range(y, y + h)]
            expect = [(i, j) for i in range(area[0], area[0] + area[2])
                      for j in range(area[1], area[1] + area[3])]
            self.assertEqual(sorted(covered), sorted(expect), (area, image))
            for x, y, w, h in pieces:
                self.assertIsNone(viewstate.intersect((x, y, w, h), image), (area, image))


class FakeClock(object):
    def __init__(self, tick=0.0):
        self.now = 0.0
        self.tick = tick

    def __call__(self):
        self.now += self.tick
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

    def test_background_work_waits_for_painting_and_takes_one_step_a_call(self):
        clock = FakeClock()
        scheduled = []
        scheduler = IdleScheduler(scheduled.append, 0.005, clock)
        session = FakeSession(clock, [0.001] * 12)
        steps_seen = []

        def background():
            steps_seen.append(session.steps)
            return len(steps_seen) < 3
        scheduler.background = background
        scheduler.activate(session)
        scheduler.wakeup()
        calls = 0
        while scheduled:
            scheduled.pop()()
            calls += 1
        self.assertEqual(steps_seen, [12, 12, 12])
        self.assertEqual(calls, 3 + 3)  # three of painting, then one per background step
        self.assertTrue(scheduler.idle())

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
        self.assertIn('viewer: no display (DISPLAY is not set); rendering offscreen instead', err)
        picture = builtin.builtin_picture()
        state, measure = view_state((picture.width, picture.height), size)
        rect = state.image_rect()
        measure.close()
        for name, quality in [('viewer-fast.png', False), ('viewer-quality.png', True)]:
            path = self.path(name)
            self.assertIn(path, err)
            shown = pixbuf.load(path)
            self.assertEqual((shown.width, shown.height), size)
            scaled, width, height = oracle.scaled_picture(
                picture.packed(), picture.format, picture.width, picture.height,
                state.zoom_x, state.zoom_y, quality)
            self.assertEqual((width, height), rect[2:])
            expected = oracle.compose_window(scaled, width, height, size[0], size[1],
                                             rect[0], rect[1], BACKGROUND)
            self.assertEqual(rgb_of(shown), expected, name)


    def test_module_trace_lines_reach_stdout_only_with_trace(self):
        # The pictures go to the current folder when no --out is given.
        for args, traced in [([], False), (['--trace'], True)]:
            status, out, err = run_viewer(['--offscreen', '--size', '40x30'] + args,
                                          cwd=self.dir)
            self.assertEqual(status, 0, err)
            self.assertEqual('renderer_new\n' in out, traced, (args, out))
            if not traced:
                self.assertEqual(out, '')
            self.assertIn('fast pass:', err)
            self.assertNotIn('fast pass:', out)
            for name in ('viewer-fast.png', 'viewer-quality.png'):
                self.assertEqual(pixbuf.load(self.path(name)).width, 40, (args, name))
                os.remove(self.path(name))


class EmbedExampleTests(TempDir):
    def test_the_smallest_host_paints_the_quality_picture(self):
        sys.path.insert(0, os.path.join(hostlib.ROOT, 'examples'))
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
        empty = self.path('empty')
        os.mkdir(empty)
        status, out, err = run_viewer(['--offscreen', empty])
        self.assertEqual((status, err), (1, 'viewer: no image could be opened\n'))

    def test_one_unreadable_file_among_good_ones_is_skipped(self):
        good = self.path('good.png')
        pixbuf.save(pixbuf.Picture(pattern(30, 20, 3), pixbuf.RGB8, 30, 20), good, 'png')
        missing = self.path('nope.jpg')
        status, out, err = run_viewer(['--out', self.dir, '--size', '40x30', good, missing,
                                       good])
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count('viewer: cannot open image: '), 1, err)
        self.assertIn('viewer: cannot open image: %s: No such file or directory\n' % missing,
                      err)
        for name in ['viewer-1-fast.png', 'viewer-2-quality.png']:
            self.assertEqual(pixbuf.load(self.path(name)).width, 40, name)
        self.assertFalse(os.path.exists(self.path('viewer-3-fast.png')))

    def test_bad_options_exit_non_zero(self):
        for args in [['--size', '12'], ['--size', '0x5'], ['--budget', '-1'], ['--nope']]:
            status, out, err = run_viewer(args)
            self.assertEqual(status, 2, args)
            self.assertNotIn('Traceback', err)


if __name__ == '__main__':
    unittest.main()
