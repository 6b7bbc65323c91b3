"""The viewer's photo features in real X11 windows on a private Xvfb, keys
sent through XTest: a turned image equal to gdk-pixbuf's rotate_simple of the
decode, the slideshow advancing and pausing, Delete moving the file into a
test trash with its .trashinfo, the clipboard, the details and help panels,
a profile converted as lcms2 converts it, an animated GIF's frames in turn
with their delays and only their changed areas painted, and folders walked
recursively in each sort order."""
import os
import shutil
import tempfile
import threading
import time
import unittest

# gio reads the trash's place once per process, at its first use.
TRASH_HOME = tempfile.mkdtemp(prefix='viewer-trash-home-')
os.environ['XDG_DATA_HOME'] = TRASH_HOME

import test_viewer_window as base  # noqa: E402  the private Xvfb and its helpers
import photofixtures as fixtures  # noqa: E402
import xclient  # noqa: E402
from test_viewer_photo import (FakeClock, FakeTimer, gdk_turned, noise,  # noqa: E402
                               PATCHES, patch_animations, rgb_only)
from imagerenderer_viewer import animation, pixbuf, transform, viewstate  # noqa: E402

SETTLE_LIMIT = base.SETTLE_LIMIT
SHIFTED = ('bar', 'greater', 'less', 'question', 'underscore', 'G')


def setUpModule():
    base.setUpModule()


def tearDownModule():
    base.tearDownModule()
    shutil.rmtree(TRASH_HOME)


def gated_decoder(gates):
    """A Decoder class whose decode of a path in `gates` waits for its
    event, on the decoding thread."""
    class Gated(pixbuf.Decoder):
        def step(self):
            gate = gates.get(self.path)
            if gate is not None:
                gate.wait(SETTLE_LIMIT)
            return pixbuf.Decoder.step(self)
    return Gated


class PhotoWindowTests(base.WindowCase):
    def key(self, app, keysym):
        """`keysym` pressed (with Shift where the keyboard needs it), and what
        it started done: painting, decoding and turning."""
        if keysym in SHIFTED:
            self.shifted_key(app, keysym)
        else:
            base.X.key(keysym)
        self.settle(app)
        actions = app.window.actions if app.window is not None else None
        if actions is not None and (actions.turning or actions.queued_turns):
            self.pump_until(app, lambda: not (actions.turning or actions.queued_turns),
                            'the turn did not end')
            self.settle(app)

    def shifted_key(self, app, keysym):
        """`keysym` typed with Shift held, as '?' is."""
        x = base.X
        shift = xclient._x11.XKeysymToKeycode(x.display, xclient._x11.XStringToKeysym(b'Shift_L'))
        xclient._xtst.XTestFakeKeyEvent(x.display, shift, 1, 0)
        x.key(keysym)
        xclient._xtst.XTestFakeKeyEvent(x.display, shift, 0, 0)
        x.sync()
        self.settle(app)

    def wait_for(self, app, condition, what):
        deadline = time.time() + SETTLE_LIMIT
        while not condition():
            self.assertLess(time.time(), deadline, what)
            self.root.update()
            time.sleep(0.005)
        self.settle(app)

    def test_turns_hand_the_turned_pixels_over_and_are_kept_in_the_list(self):
        first = noise(120, 80, 3, seed=7)
        paths = [self.write('a.png', first), self.write('b.png', noise(50, 40, 3, seed=8))]
        app = self.open(paths, (320, 240))
        window = app.window
        decoded = pixbuf.load(paths[0])
        # (key, the gdk-pixbuf calls that make the picture from the decode)
        script = [('r', [('rotate', 270)]),
                  ('r', [('rotate', 270), ('rotate', 270)]),
                  ('bar', [('rotate', 270), ('rotate', 270), ('flip', 1)]),
                  ('l', [('rotate', 270), ('rotate', 270), ('flip', 1), ('rotate', 90)]),
                  ('v', [('rotate', 270), ('rotate', 270), ('flip', 1), ('rotate', 90),
                         ('flip', 0)])]
        for keysym, calls in script:
            self.key(app, keysym)
            self.assertEqual(window.session.picture.packed(), gdk_turned(decoded, calls),
                             keysym)
            self.assert_shows(window, 'after %s' % keysym)
        kept = window.session.picture.packed()
        self.key(app, 'n')
        self.key(app, 'p')
        self.assertEqual(window.session.picture.packed(), kept)
        # Zoomed in and moved: the image point at the centre stays there.
        for keysym in ('equal',) * 8 + ('Right', 'Down'):
            self.key(app, keysym)
        state = window.session.state
        centre = ((160 - state.offset_x) / state.zoom_x, (120 - state.offset_y) / state.zoom_y)
        size = (state.image_width, state.image_height)
        self.key(app, 'r')
        state = window.session.state
        after = ((160 - state.offset_x) / state.zoom_x, (120 - state.offset_y) / state.zoom_y)
        expected = transform.map_point(centre[0], centre[1], size[0], size[1], transform.RIGHT)
        self.assertEqual(state.mode, 'free')
        self.assertAlmostEqual(after[0], expected[0], delta=1)
        self.assertAlmostEqual(after[1], expected[1], delta=1)
        self.assert_shows(window, 'turned while zoomed in')

    def test_keys_are_answered_while_a_turn_is_made_and_turns_wait_their_turn(self):
        picture = noise(60, 40, 3, seed=6)
        app = self.open([picture], (320, 240))
        window = app.window
        session, actions = window.session, window.actions
        zoom = session.state.zoom_x
        gate = threading.Event()
        real = transform.apply
        # The turn's thread waits until the test lets it go.
        transform.apply = lambda p, operation: (gate.wait(SETTLE_LIMIT), real(p, operation))[1]
        try:
            for keysym in ('r', 'l', 'r', 'equal'):
                base.X.key(keysym)
            self.pump_until(app, lambda: session.state.zoom_x > zoom,
                            'the zoom key waited for the turn')
            self.assertIsNotNone(actions.turning)
            self.assertEqual(actions.queued_turns, [transform.LEFT, transform.RIGHT])
        finally:
            gate.set()
            transform.apply = real
        self.pump_until(app, lambda: not (actions.turning or actions.queued_turns),
                        'the turns did not end')
        self.settle(app)
        self.assertEqual(session.picture.packed(), gdk_turned(picture, [('rotate', 270)]))
        self.assertEqual(session.state.mode, 'free')
        self.assert_shows(window, 'after three turns')

    def test_a_large_photo_shown_by_a_smaller_first_decode_turns_whole(self):
        path = os.path.join(self.files, 'large.jpg')
        pixbuf.save(pixbuf.Picture(os.urandom(1600 * 1200 * 3), pixbuf.RGB8, 1600, 1200), path,
                    'jpeg')
        app = self.start([path], (320, 240))
        self.settle(app)
        window = app.window
        self.assertIsNotNone(app.photos.current_entry().preview)
        self.key(app, 'r')
        self.assertEqual(window.session.state.mode, 'fit')
        self.assertEqual(window.session.image_rect()[2:], (180, 240))
        self.assert_shows(window, 'the smaller decode turned')
        self.key(app, '0')  # actual size: the whole decode, turned
        self.assertEqual(window.session.picture.packed(),
                         gdk_turned(pixbuf.load(path), [('rotate', 270)]))
        self.assert_shows(window, 'the whole decode turned')

    def test_the_slideshow_waits_for_each_image_to_be_complete_and_any_key_pauses_it(self):
        paths = [self.write('s%d.png' % i, noise(40, 30, 3, seed=i)) for i in range(3)]
        gates = dict((path, threading.Event()) for path in paths[1:])
        app = self.start(paths, (200, 150), decoder=gated_decoder(gates))
        window, photos = app.window, app.photos
        complete = lambda: window.shown == 'picture' and app.scheduler.idle()
        self.pump_until(app, complete, 'the first image was not shown')
        shows = window.actions.slideshow
        timer = FakeTimer()
        shows.after, shows.cancel = timer.after, timer.cancel
        shows.start(0.05)
        self.assertEqual(timer.armed(), [50])  # the image shown is complete: from now
        timer.fire()
        # The next image is still being read: its interval has not begun.
        self.pump_until(app, lambda: photos.index == 1 and window.shown is None,
                        'the slideshow did not move on')
        for _ in range(20):
            self.root.update()
        self.assertEqual(timer.armed(), [])
        gates[paths[1]].set()
        self.pump_until(app, complete, 'the second image was not shown')
        self.assertEqual(timer.armed(), [50])
        self.assert_shows(window, 'the second image')
        gates[paths[2]].set()
        self.settle(app)
        # Shown (decoded ahead, or read again) and not yet painted: nothing
        # runs until it is.
        seen = []
        for _ in range(3):
            timer.fire()
            seen.append(photos.index)
            self.assertEqual((timer.armed(), complete()), ([], False))
            self.settle(app)
            self.assertEqual(timer.armed(), [50])
        self.assertEqual(seen, [2, 0, 1])  # past the last: the first again
        self.assert_shows(window, 'slideshow')
        base.X.key('x')  # no key of the viewer's: it only pauses
        self.settle(app)
        self.assertFalse(shows.running)
        self.assertEqual((shows.timer, timer.pending), (None, {}))
        self.assertIn('slideshow paused', window.status['text'])
        # F5 starts it again; F5 once more stops it.
        self.key(app, 'F5')
        self.assertTrue(shows.running)
        self.assertEqual(timer.armed(), [50])
        self.key(app, 'F5')
        self.assertFalse(shows.running)
        self.assertEqual(timer.pending, {})

    def test_an_animation_s_next_frame_starts_the_slideshow_s_interval(self):
        paths, frames = patch_animations(self.files)
        app = self.open([paths['gif'], self.write('still.png', noise(24, 16, 3))], (240, 160))
        window = app.window
        player, shows = window.actions.player, window.actions.slideshow
        player.pause()
        frame_timer = FakeTimer(FakeClock())
        player.after, player.cancel, player.clock = (frame_timer.after, frame_timer.cancel,
                                                     frame_timer.clock)
        timer = FakeTimer()
        shows.after, shows.cancel = timer.after, timer.cancel
        shows.start(0.05)
        self.assertEqual(timer.armed(), [50])  # the first frame was painted
        # Frames that come faster than the window can paint (a busy machine):
        # the painting never ends, yet the next frame starts the interval.
        shows.shown()
        window.session.repaint()
        self.assertEqual(timer.armed(), [])
        player.play()
        while not player.ready():  # no Tk events meanwhile: the painting waits
            player.ahead.thread.join(0.001)
        frame_timer.fire()
        self.assertEqual(window.session.passes()[0], 'fast')
        self.assertEqual(timer.armed(), [50])
        self.settle(app)
        self.assertEqual(timer.armed(), [50])

    def test_delete_asks_then_moves_the_file_to_the_trash_and_c_copies_a_path(self):
        paths = [self.write('keep.png', noise(30, 20, 3, seed=1)),
                 self.write('gone.png', noise(40, 30, 3, seed=2))]
        app = self.open(paths, (200, 150))
        window, photos = app.window, app.photos
        self.key(app, 'c')
        self.assertEqual(self.root.clipboard_get(), os.path.abspath(paths[0]))
        self.key(app, 'n')
        self.key(app, 'Delete')
        self.assertIn('move gone.png to the trash? y', window.status['text'])
        self.key(app, 'n')  # anything but y keeps it
        self.assertTrue(os.path.exists(paths[1]))
        self.assertIn('kept gone.png', window.status['text'])
        self.assertEqual(photos.index, 1)
        self.key(app, 'Delete')
        self.key(app, 'y')
        self.assertFalse(os.path.exists(paths[1]))
        trash = os.path.join(TRASH_HOME, 'Trash')
        self.assertTrue(os.path.isfile(os.path.join(trash, 'files', 'gone.png')))
        with open(os.path.join(trash, 'info', 'gone.png.trashinfo')) as f:
            self.assertIn('Path=%s\n' % os.path.abspath(paths[1]), f.read())
        # Out of the list: the one before it is shown.
        self.assertEqual([e.source for e in photos.entries], paths[:1])
        self.assertEqual(window.session.picture.name, paths[0])
        self.assertIn('moved gone.png to the trash', window.status['text'])
        self.assert_shows(window, 'after the trash')

    def test_trashing_the_last_image_ends_the_run(self):
        path = self.write('only.png', noise(30, 20, 3, seed=4))
        app = self.open([path], (200, 150))
        base.X.key('Delete')
        base.X.key('y')
        self.pump_until(app, lambda: app.window is None, 'the window stayed')
        self.assertFalse(os.path.exists(path))
        self.assertTrue(os.path.isfile(os.path.join(TRASH_HOME, 'Trash', 'files', 'only.png')))

    def test_the_details_and_help_panels_come_and_go(self):
        segment, shown = fixtures.camera_exif()
        path = os.path.join(self.files, 'camera.jpg')
        fixtures.write_jpeg_with(path, noise(64, 48, 3), segment)
        app = self.open([path], (320, 240))
        window = app.window
        panels = window.actions
        self.key(app, 'i')
        text = panels.details.label['text']
        self.assertTrue(panels.details.label.winfo_ismapped())
        expected = ['Name', 'camera.jpg', 'Dimensions', '64 x 48', 'Format', 'JPEG']
        for label, value in shown:
            expected += [label, value]
        for part in expected:
            self.assertIn(part, text)
        lines = dict((line[:12].strip(), line[12:].strip()) for line in text.split('\n'))
        self.assertEqual([(label, lines.get(label)) for label, _ in shown], shown)
        self.shifted_key(app, 'question')  # the help takes the panel's place
        self.assertFalse(panels.details.shown)
        self.assertEqual(panels.help.label['text'], base.viewer.KEYS)
        for words in ('turn 90 degrees right', 'slideshow', 'trash', 'details', 'this help'):
            self.assertIn(words, panels.help.label['text'])
        self.key(app, 'h')
        self.assertFalse(panels.help.label.winfo_ismapped())
        # What the panel hid is painted again.
        self.assert_shows(window, 'after the panels')

    def test_a_profile_is_converted_as_lcms2_converts_it_unless_turned_off(self):
        icc = fixtures.wide_profile()
        path = os.path.join(self.files, 'wide.png')
        fixtures.save_with_profile(noise(150, 100, 3, seed=5), path, 'png', icc)
        plain = pixbuf.load(path).packed()
        converted = fixtures.lcms_to_srgb(icc, plain, 150 * 100, False)
        for managed, expected in [(True, converted), (False, plain)]:
            photos = base.viewer.photo_list([path], False, colour_managed=managed)
            app = base.viewer.App(self.root, base.m, base.gfx, photos, (320, 240))
            self.apps.append(app)
            self.settle(app)
            session = app.window.session
            self.assertEqual(session.state.zoom_x, 1.0)
            shot = bytearray(base.X.screenshot(app.window.area.winfo_id(), 320, 240))
            shown_picture = session.picture
            session.picture = pixbuf.Picture(expected, pixbuf.RGB8, 150, 100)
            try:
                want = bytearray(base.expected_window(session))
            finally:
                session.picture = shown_picture
            worst = max(abs(a - b) for a, b in zip(shot, want))
            self.assertLessEqual(worst, 1, 'managed %s: off by %d' % (managed, worst))
            if managed:
                self.assertGreater(max(abs(a - b) for a, b in zip(bytearray(plain),
                                                                  bytearray(expected))), 8)
            app.close()

    def test_an_animation_plays_its_frames_with_their_delays_painting_what_changed(self):
        palette = [(200, 0, 0), (0, 200, 0), (0, 0, 200)]
        patches = [(0, 0, 0, 0, 0, 10), (4, 4, 6, 4, 1, 20), (14, 8, 5, 5, 2, 30)]
        data, frames = fixtures.patch_frames(24, 16, palette, patches)
        path = os.path.join(self.files, 'patches.gif')
        with open(path, 'wb') as f:
            f.write(data)
        app = self.open([path], (240, 160))
        window = app.window
        session = window.session
        player = window.actions.player
        self.assertIsNotNone(player)
        # From here on on the test's own clock and timer (Tk's may have moved
        # a frame on), which fires each timer on time.
        player.pause()
        timer = FakeTimer(FakeClock())
        player.after, player.cancel, player.clock = timer.after, timer.cancel, timer.clock
        self.key(app, 'f')  # ten times larger: a change is a small part of the window
        start = player.index
        self.assertIn('frame %d' % (start + 1), window.status['text'])
        self.assert_shows(window, 'the first frame shown')
        requested = []
        request = session.request
        session.request = lambda rect: (requested.append(rect), request(rect))
        player.play()
        # The part that changes from frame k to the next, by k modulo 3.
        boxes = [(4, 4, 6, 4), (14, 8, 5, 5), (4, 4, 15, 9)]
        for frame in range(start, start + 4):
            del requested[:]
            self.pump_until(app, player.ready, 'the next frame was not made')
            delay = timer.fire()
            self.settle(app)
            self.assertEqual(delay, patches[frame % 3][5] * 10, frame)
            picture = session.picture
            self.assertEqual(rgb_only(picture.packed(), pixbuf.CHANNELS[picture.format]),
                             frames[(frame + 1) % 3], frame)
            self.assert_shows(window, 'frame %d' % (frame + 2))
            state = session.state
            area = animation.window_area(boxes[frame % 3], state.zoom_x, state.zoom_y,
                                         *session.image_rect()[:2])
            self.assertTrue(requested, frame)
            for rect in requested:
                self.assertEqual(viewstate.intersect(rect, area), rect, (frame, rect, area))
        # a pauses, . steps one frame, a plays on.
        self.key(app, 'a')
        self.assertFalse(player.playing)
        index = player.index
        self.key(app, 'period')
        self.assertEqual(player.index, index + 1)
        self.assert_shows(window, 'stepped')
        # Turned, the frame on screen turns, and so do the frames after it.
        for keysym in ('r', 'period'):
            self.key(app, keysym)
            frame = frames[(player.index) % 3]
            self.assertEqual(rgb_only(session.picture.packed(), 4), rgb_only(gdk_turned(
                pixbuf.Picture(frame, pixbuf.RGB8, 24, 16), [('rotate', 270)]), 3), keysym)
            self.assert_shows(window, 'turned, after %s' % keysym)
        # On Tk's own timer the frames go on by themselves.
        player.after, player.cancel = self.root.after, self.root.after_cancel
        player.clock = animation.monotonic
        self.key(app, 'a')
        self.assertTrue(player.playing)
        index = player.index
        self.wait_for(app, lambda: player.index >= index + 2, 'no frames played')

    def test_parts_that_change_apart_are_painted_again_apart(self):
        width, height = 300, 200
        corners = [(10, 10, 20, 15), (260, 170, 30, 20)]  # changed together, far apart
        second = [0] * (width * height)
        for x, y, w, h in corners:
            for row in range(y, y + h):
                second[row * width + x:row * width + x + w] = [1] * w
        data = fixtures.gif(width, height, [(200, 0, 0), (0, 0, 200)],
                            [(0, 0, width, height, [0] * (width * height), 10),
                             (0, 0, width, height, second, 10)])
        path = os.path.join(self.files, 'corners.gif')
        with open(path, 'wb') as f:
            f.write(data)
        app = self.open([path], (300, 200))
        window = app.window
        session, player = window.session, window.actions.player
        player.pause()
        timer = FakeTimer(FakeClock())
        player.after, player.cancel, player.clock = timer.after, timer.cancel, timer.clock
        self.settle(app)
        requested = []
        request = session.request
        session.request = lambda rect: (requested.append(rect), request(rect))
        player.play()
        for _ in range(2):  # to the other frame, whichever is shown
            del requested[:]
            self.pump_until(app, player.ready, 'the next frame was not made')
            timer.fire()
            self.settle(app)
            state = session.state
            areas = [animation.window_area(box, state.zoom_x, state.zoom_y,
                                           *session.image_rect()[:2]) for box in corners]
            self.assertTrue(requested)
            for rect in requested:
                self.assertTrue([a for a in areas if viewstate.intersect(rect, a) == rect],
                                (rect, areas))
            self.assertEqual(set(requested), set(areas))
            self.assert_shows(window, 'the other frame')

    def test_an_animated_webp_plays_as_a_gif_does(self):
        paths, frames = patch_animations(self.files)
        app = self.open([paths['webp']], (240, 160))
        window = app.window
        player = window.actions.player
        self.assertIsNotNone(player)
        self.assertEqual(app.photos.current_entry().picture.kind, 'WEBP')
        player.pause()  # on the test's clock and timer from here on
        timer = FakeTimer(FakeClock())
        player.after, player.cancel, player.clock = timer.after, timer.cancel, timer.clock
        start = player.index
        player.play()
        for frame in range(start, start + 4):
            self.assertEqual(timer.armed(), [PATCHES[frame % 3][5] * 10], frame)
            self.pump_until(app, player.ready, 'the next frame was not made')
            timer.fire()
            self.settle(app)
            picture = window.session.picture
            self.assertEqual(rgb_only(picture.packed(), pixbuf.CHANNELS[picture.format]),
                             frames[(frame + 1) % 3], frame)
            self.assertIn('frame %d' % (frame + 2), window.status['text'])
            self.assert_shows(window, 'frame %d' % (frame + 2))

    def test_text_widths_are_the_fonts_own_and_each_character_is_measured_once(self):
        from imagerenderer_viewer import textwidth
        font = base.viewer.tk_modules()[1].Font(root=self.root, family='DejaVu Sans', size=10)
        asked = []
        widths = textwidth.TextWidths(lambda text: (asked.append(text), font.measure(text))[1])
        texts = [u'sunset.jpg  3 / 10  6000x4000 JPEG RGB8  zoom 9.77%  fast 8 ms',
                 u'caf\u00e9 \u4e2d\u6587 \u0416\u2026  frame 12', u'', u'iii WWW',
                 u'sunset.jpg  frame 13']
        if not isinstance('', bytes):  # Python 3: beyond the BMP, measured whole
            texts.append(u'\U0001f600 smile.png')
        for text in texts:
            self.assertEqual(widths(text), font.measure(text), text)
        measured_alone = [t for t in asked if len(t) == 1]
        self.assertEqual(len(measured_alone), len(set(measured_alone)))
        self.assertNotIn(u'sunset.jpg  frame 13', asked)  # its characters were all known

    def test_a_label_is_measured_in_its_own_font(self):
        # Its named font itself where it has one, else a copy; either way
        # the widths of the font it draws with.
        from imagerenderer_viewer import textwidth
        tk, font = base.viewer.tk_modules()
        text = u'sunset.jpg  3 / 10  6000x4000  zoom 9.77%'
        for options, named in [({}, True), ({'font': ('DejaVu Sans', 13)}, False)]:
            label = tk.Label(self.root, text='x', **options)
            chosen = textwidth.widget_font(font, label)
            self.assertEqual(chosen.name == str(label['font']), named, options)
            copy = font.Font(root=self.root, font=label['font'])
            self.assertEqual(chosen.measure(text), copy.measure(text), options)
            label.destroy()

    def test_folders_recursively_in_each_sort_order(self):
        folder = os.path.join(self.files, 'shoot')
        # (name, width: the file grows with it, modification time)
        files = [('img10.png', 30, 300), ('img2.png', 10, 100), ('day2/img1.png', 60, 200)]
        for name, width, mtime in files:
            path = os.path.join(folder, name)
            if not os.path.isdir(os.path.dirname(path)):
                os.makedirs(os.path.dirname(path))
            pixbuf.save(noise(width, 20, 3, seed=width), path, 'png')
            os.utime(path, (mtime, mtime))
        cases = [(['-r'], ['day2/img1.png', 'img2.png', 'img10.png']),
                 (['-r', '--sort', 'mtime'], ['img2.png', 'day2/img1.png', 'img10.png']),
                 (['-r', '--sort', 'size'], ['img2.png', 'img10.png', 'day2/img1.png']),
                 (['--sort', 'size'], ['img2.png', 'img10.png'])]
        for args, expected in cases:
            options, paths = base.viewer.parse(args + [folder])
            photos = base.viewer.photo_list(paths, False, options.recursive, options.sort)
            app = base.viewer.App(self.root, base.m, base.gfx, photos, (200, 150))
            self.apps.append(app)
            self.settle(app)
            shown = []
            for _ in expected:
                shown.append(os.path.relpath(app.window.session.picture.name, folder))
                self.key(app, 'n')
            self.assertEqual(shown, [e.replace('/', os.sep) for e in expected], args)
            app.close()


class PhotoProgramTests(unittest.TestCase):
    run_program = base.ViewerProgramTests.__dict__['run_program']

    def test_the_program_with_the_photo_options_trashes_what_y_confirms(self):
        folder = tempfile.mkdtemp(prefix='viewer-program-photos-')
        try:
            names = ['shot1.png', os.path.join('sub', 'shot2.png'), 'shot3.png']
            os.mkdir(os.path.join(folder, 'sub'))
            for index, name in enumerate(names):
                pixbuf.save(noise(20 + index, 10, 3, seed=index), os.path.join(folder, name),
                            'png')
            status, err = self.run_program(['-r', '--sort', 'size', '--slideshow', '0.05',
                                            '--no-colour-management', folder],
                                           ['Delete', 'y', 'q'])[:2]
            self.assertEqual(status, 0, err)
            self.assertNotIn('Traceback', err)
            left = [n for n in names if os.path.exists(os.path.join(folder, n))]
            self.assertEqual(len(left), 2, (left, err))
            gone = [n for n in names if n not in left][0]
            self.assertTrue(os.path.exists(os.path.join(TRASH_HOME, 'Trash', 'files',
                                                        os.path.basename(gone))))
        finally:
            shutil.rmtree(folder)


if __name__ == '__main__':
    unittest.main()
