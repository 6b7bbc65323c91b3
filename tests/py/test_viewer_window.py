"""The viewer in real X11 windows on a private Xvfb: input sent through XTest
as a person's devices send it, and after both passes each window's pixels, as
the server holds them, equal one gdk-pixbuf call over the scaled image placed
at the pan offset, with the background around it."""
import gc
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import unittest

import hostlib

try:
    from StringIO import StringIO
except ImportError:  # Python 3
    from io import StringIO

import oracle  # noqa: E402
import test_viewer  # noqa: E402  puts the viewer's package on sys.path
from imagerenderer_viewer import builtin, folders, idle, photolist, pixbuf, viewstate  # noqa: E402
import xclient  # noqa: E402
from xserver import PrivateXServer  # noqa: E402

SERVER = PrivateXServer()
SETTLE_LIMIT = 120.0  # seconds: a hang fails the test instead of stalling CI
X = Tkinter = viewer = gfx = m = None


def setUpModule():
    global X, Tkinter, viewer, gfx, m
    if not SERVER.start():
        raise RuntimeError('Xvfb did not start; scripts/setup.sh installs it')
    # Tk and the graphics layer both connect to DISPLAY when first asked.
    os.environ['DISPLAY'] = SERVER.display
    from imagerenderer_viewer import viewer
    Tkinter = viewer.tk_modules()[0]
    m, gfx = viewer.open_engine()
    X = xclient.XClient(SERVER.display)


def tearDownModule():
    if X is not None:
        X.close()
    SERVER.stop()


def detailed_rgb(width, height, seed=3):
    rng = random.Random(seed)
    pixels = hostlib.pixel_bytes(rng.randrange(256) for _ in range(width * height * 3))
    return pixbuf.Picture(pixels, pixbuf.RGB8, width, height, name='detail')


def expected_window(session, quality=True):
    """The window as it must look once both passes are done."""
    picture, state = session.picture, session.state
    offset_x, offset_y, width, height = session.image_rect()
    if width == 0 or height == 0:  # nothing for the scaler to make
        scaled = b''
    else:
        scaled, scaled_w, scaled_h = oracle.scaled_picture(
            picture.packed(), picture.format, picture.width, picture.height, state.zoom_x,
            state.zoom_y, quality)
        assert (scaled_w, scaled_h) == (width, height), ((scaled_w, scaled_h), (width, height))
    return oracle.compose_window(scaled, width, height, state.window_width,
                                 state.window_height, offset_x, offset_y, session.background)


def watch_idle_callbacks(scheduler, session):
    """From now on, every idle callback of `scheduler` as the list of
    (start, end) times of the regions that `session` rendered in it."""
    callbacks = []
    run, module = scheduler.run, session.module

    def watched_run():
        callbacks.append([])
        run()

    class WatchedModule(object):
        def __getattr__(self, name):
            return getattr(module, name)

        def process_queue(self, renderer, count, fast):
            start = time.time()
            more = module.process_queue(renderer, count, fast)
            if callbacks:
                callbacks[-1].append((start, time.time()))
            return more

    scheduler.run = watched_run
    session.module = WatchedModule()
    return callbacks


class WindowCase(unittest.TestCase):
    """The viewer's windows on the private server, and what they show."""

    if not hasattr(unittest.TestCase, 'assertRegex'):  # Python 2.7's name for it
        assertRegex = unittest.TestCase.assertRegexpMatches

    def setUp(self):
        self.root = Tkinter.Tk()
        # An error in an event handler would only be printed by Tk.
        self.errors = []
        self.root.report_callback_exception = \
            lambda *error: self.errors.append(''.join(traceback.format_exception(*error)))
        self.apps = []
        self.files = tempfile.mkdtemp(prefix='viewer-window-')

    def tearDown(self):
        for app in self.apps:
            app.close()
        self.root.destroy()
        # The test's windows, in reference cycles, are collected here, on the
        # thread that made their Tk: a collection that another thread's
        # allocation set off (a thumbnail or decoding thread of the next
        # test) would delete the interpreter there, and Tcl aborts on that.
        self.apps, self.root = [], None
        gc.collect()
        shutil.rmtree(self.files)
        self.assertEqual(self.errors, [])

    def open(self, sources, size, budget=idle.IDLE_BUDGET, **options):
        """The viewer on `sources` (paths, Pictures) as the program opens it,
        with the App's `options` (keys=...)."""
        photos = photolist.PhotoList(sources)
        self.assertIsNotNone(photos.go(0))
        app = viewer.App(self.root, m, gfx, photos, size, budget, **options)
        self.apps.append(app)
        self.settle(app)
        return app

    def write(self, name, picture, kind='png'):
        path = os.path.join(self.files, name)
        pixbuf.save(picture, path, kind)
        return path

    def settle(self, app):
        """Lets Tk take every event the server has sent, then paints and
        decodes until neither pass nor the decoding thread has work left."""
        self.pump_until(app, lambda: app.scheduler.idle() and app.running is None,
                        'painting and decoding did not finish')

    def pump_until(self, app, done, message):
        deadline = time.time() + SETTLE_LIMIT
        self.root.winfo_pointerxy()  # a round trip: earlier events are now queued
        self.root.update()
        while not done():
            self.assertLess(time.time(), deadline, message)
            self.root.update()
            time.sleep(0.001)

    def start(self, paths, size, **options):
        """The viewer as the program opens it: nothing decoded before."""
        photos = photolist.PhotoList(paths, decoder=options.pop('decoder', pixbuf.Decoder))
        app = viewer.App(self.root, m, gfx, photos, size, **options)
        self.apps.append(app)
        return app

    def image_point(self, session, point):
        """The image pixel (fractional) under window `point`, from the
        module's image rect."""
        x, y, width, height = session.image_rect()
        picture = session.picture
        return ((point[0] - x) * float(picture.width) / width,
                (point[1] - y) * float(picture.height) / height)

    def assert_shows(self, window, label):
        state = window.session.state
        width, height = state.window_width, state.window_height
        self.assertEqual((window.area.winfo_width(), window.area.winfo_height()),
                         (width, height), label)
        shot = X.screenshot(window.area.winfo_id(), width, height)
        expected = expected_window(window.session)
        if shot == expected:
            return
        wrong = [i for i in range(0, len(shot), 3) if shot[i:i + 3] != expected[i:i + 3]]
        first = wrong[0] // 3
        keep = tempfile.mkdtemp(prefix='viewer-mismatch-')
        for name, pixels in [('shown', shot), ('expected', expected)]:
            pixbuf.save(pixbuf.Picture(pixels, pixbuf.RGB8, width, height),
                        os.path.join(keep, name + '.png'), 'png')
        self.fail('%s: %d of %d pixels differ, first at (%d, %d); image rect %r, zoom %r; '
                  'pictures in %s' % (label, len(wrong), width * height, first % width,
                                      first // width, window.session.image_rect(),
                                      (state.zoom_x, state.zoom_y), keep))

    def pointer_at(self, window, x, y):
        X.move(window.area.winfo_rootx() + x, window.area.winfo_rooty() + y)


class ViewerWindowTests(WindowCase):
    def test_scripted_zoom_and_pan_end_on_the_quality_picture(self):
        path = os.path.join(self.files, 'detail.png')
        pixbuf.save(detailed_rgb(200, 150), path, 'png')
        picture = pixbuf.load(path)
        self.assertIs(type(picture.pixels), hostlib.buffer_of)
        app = self.open([picture], (320, 240))
        window = app.window
        session = window.session
        self.assertEqual(session.image_rect(), (60, 45, 200, 150))
        self.assert_shows(window, 'opened at its own size')
        root = (window.area.winfo_rootx(), window.area.winfo_rooty())
        step = 1.25

        def zoom(expect):
            return lambda before, after: self.assertAlmostEqual(after[0], expect)

        def moved(dx, dy):
            return lambda before, after: self.assertEqual(
                (after[1][0] - before[1][0], after[1][1] - before[1][1]), (dx, dy))

        # (what a person does, how it shows in (zoom x, image rect))
        script = [
            ('wheel up at (100, 80)',
             lambda: (self.pointer_at(window, 100, 80), X.click(4)), zoom(step)),
            ('= key', lambda: X.key('equal'), zoom(step ** 2)),
            ('= key again', lambda: X.key('equal'), zoom(step ** 3)),
            ('= key a third time', lambda: X.key('equal'), zoom(step ** 4)),
            ('drag by (-40, -25)',
             lambda: X.drag((root[0] + 200, root[1] + 150), (root[0] + 160, root[1] + 125)),
             moved(-40, -25)),
            ('Right arrow', lambda: X.key('Right'), moved(-viewer.pan_step(320), 0)),
            ('Down arrow', lambda: X.key('Down'), moved(0, -viewer.pan_step(240))),
            ('Left arrow', lambda: X.key('Left'), moved(viewer.pan_step(320), 0)),
            ('wheel down at (10, 200)',
             lambda: (self.pointer_at(window, 10, 200), X.click(5)), zoom(step ** 3)),
            ('- key', lambda: X.key('minus'), zoom(step ** 2)),
            ('- key again', lambda: X.key('minus'), zoom(step)),
            ('- key a third time', lambda: X.key('minus'), zoom(1.0)),
            ('- key once more', lambda: X.key('minus'), zoom(1 / step)),
            ('f: fit', lambda: X.key('f'), zoom(320.5 / 200)),
            ('s: stretch', lambda: X.key('s'), zoom(320.5 / 200)),
            ('0: actual size', lambda: X.key('0'), zoom(1.0)),
        ]
        for label, act, effect in script:
            before = (session.state.zoom_x, session.image_rect())
            act()
            self.settle(app)
            effect(before, (session.state.zoom_x, session.image_rect()))
            self.assert_shows(window, label)
        # The short form: the long one does not fit 320 pixels.
        self.assertRegex(window.status['text'], r'^detail.png  1/1  100%  \d+ \+ \d+ ms$')

    def cover(self, window, width, height):
        """A window of another's over the top-left part of the drawing area."""
        cover = Tkinter.Toplevel(self.root, background='red')
        cover.geometry('%dx%d+%d+%d' % (width, height, window.area.winfo_rootx(),
                                        window.area.winfo_rooty()))
        cover.update()
        return cover

    def test_drags_and_arrows_scroll_and_end_on_the_one_shot_picture(self):
        app = self.open([detailed_rgb(400, 300, seed=9)], (320, 240))
        window = app.window
        session = window.session
        X.key('equal')  # larger than the window, so that it can be moved
        self.settle(app)
        self.assert_shows(window, 'zoomed in')
        requested = []
        request = session.request
        session.request = lambda rect: (requested.append(rect), request(rect))
        root = (window.area.winfo_rootx(), window.area.winfo_rooty())

        def drag(dx, dy):
            return lambda: X.drag((root[0] + 160, root[1] + 120),
                                  (root[0] + 160 + dx, root[1] + 120 + dy))

        # (what a person does, whether another window half covers the drawing
        # area meanwhile)
        script = [
            ('drag by (-30, -20)', drag(-30, -20), False),
            ('Right arrow', lambda: X.key('Right'), False),
            ('Down arrow', lambda: X.key('Down'), False),
            ('drag by (25, 35) half covered', drag(25, 35), True),
            ('Left arrow half covered', lambda: X.key('Left'), True),
            ('Up arrow', lambda: X.key('Up'), False),
        ]
        for label, act, covered in script:
            cover = self.cover(window, 160, 240) if covered else None
            self.settle(app)
            before = session.image_rect()
            del requested[:]
            act()
            self.settle(app)
            after = session.image_rect()
            moved = (after[0] - before[0], after[1] - before[1])
            self.assertNotEqual(moved, (0, 0), label)
            if not covered:
                # Only the strips that came into view were asked for.
                area = sum(w * h for x, y, w, h in requested)
                strips = viewstate.uncovered_strips((0, 0, 320, 240), *moved)
                self.assertLessEqual(area, sum(w * h for x, y, w, h in strips), label)
            if cover is not None:
                cover.destroy()
                self.settle(app)
            self.assert_shows(window, label)

    def test_mid_drag_what_was_at_quality_stays_at_quality(self):
        app = self.open([detailed_rgb(400, 300, seed=4)], (320, 240))
        window = app.window
        session = window.session
        # Two rungs past fit: at 100 % both passes would give the same picture.
        X.key('equal')
        X.key('equal')
        self.settle(app)
        self.assertNotEqual(expected_window(session), expected_window(session, quality=False))
        # Along one axis at a time: the module merges what it is asked for
        # by bounding box per tile, so in the corner tile of a diagonal move
        # the fast pass would take in some of what was at quality.
        for dx, dy in [(-24, 0), (0, -10), (17, 0)]:
            start = (window.area.winfo_rootx() + 200, window.area.winfo_rooty() + 150)
            X.move(*start)
            X.press(1)
            try:
                X.move(start[0] + dx, start[1] + dy)
                self.check_mid_drag(app, window)
            finally:
                X.release(1)
            self.settle(app)
            self.assert_shows(window, 'after the drag by %r' % ((dx, dy),))

    def check_mid_drag(self, app, window):
        session = window.session
        offset = session.image_rect()[:2]
        # Tk handles motion at idle time; the painting that the pan asks for
        # is held back until the screenshot.
        held = []
        schedule, app.scheduler.schedule = app.scheduler.schedule, held.append
        try:
            deadline = time.time() + SETTLE_LIMIT
            self.root.winfo_pointerxy()
            while session.image_rect()[:2] == offset:
                self.assertLess(time.time(), deadline, 'the drag was not handled')
                self.root.update()
        finally:
            app.scheduler.schedule = schedule
            for run in held:
                self.root.after_idle(run)
        moved = (session.image_rect()[0] - offset[0], session.image_rect()[1] - offset[1])
        # The fast pass over what came into view, and nothing more.
        session.context.make_current()
        m.process_queue(session.renderer, 0, 1)
        shot = X.screenshot(window.area.winfo_id(), 320, 240)
        quality, fast = expected_window(session), expected_window(session, quality=False)
        strips = viewstate.uncovered_strips((0, 0, 320, 240), *moved)
        in_strip = lambda x, y: any(sx <= x < sx + w and sy <= y < sy + h
                                    for sx, sy, w, h in strips)
        wrong = {'quality': 0, 'fast': 0}
        for y in range(240):
            for x in range(320):
                at = (y * 320 + x) * 3
                kind = 'fast' if in_strip(x, y) else 'quality'
                want = (fast if kind == 'fast' else quality)[at:at + 3]
                wrong[kind] += shot[at:at + 3] != want
        self.assertEqual(wrong, {'quality': 0, 'fast': 0}, 'moved by %r: %r' % (moved, wrong))

    def test_each_format_in_turn(self):
        rgb = detailed_rgb(150, 100, seed=5)
        pictures = [rgb, pixbuf.grey(rgb), builtin.builtin_picture(300, 200)]
        app = self.open(pictures, (200, 150))
        window = app.window
        for label in ['RGB8', 'L8', 'RGBA8']:
            self.assertEqual(window.session.picture.format,
                             {'RGB8': 1, 'L8': 3, 'RGBA8': 2}[label])
            self.assert_shows(window, label)
            X.key('n')
            self.settle(app)

    def test_uncovered_and_resized_windows_are_painted_again(self):
        app = self.open([builtin.builtin_picture(480, 320)], (320, 240))
        window = app.window
        self.assert_shows(window, 'opened')
        cover = Tkinter.Toplevel(self.root, background='red')
        cover.geometry('150x100+50+40')
        self.settle(app)
        cover.destroy()
        self.settle(app)
        self.assert_shows(window, 'after the cover went')
        window.top.geometry('400x330')
        self.settle(app)
        self.assertEqual(window.session.state.mode, 'fit')
        self.assert_shows(window, 'resized')

    def test_a_folder_is_browsed_one_image_at_a_time_and_the_unreadable_one_skipped(self):
        folder = os.path.join(self.files, 'photos')
        os.mkdir(folder)
        sizes = {'a1.png': (120, 90), 'a3.jpg': (200, 150), 'a10.bmp': (90, 120)}
        for index, (name, size) in enumerate(sorted(sizes.items())):
            pixbuf.save(detailed_rgb(size[0], size[1], seed=index), os.path.join(folder, name),
                        name.split('.')[1].replace('jpg', 'jpeg'))
        broken = os.path.join(folder, 'a2.png')
        with open(broken, 'w') as f:
            f.write('not an image at all')
        errors = StringIO()
        stderr, sys.stderr = sys.stderr, errors
        try:
            app = self.open(folders.expand([folder]), (320, 240))
            window = app.window
            self.assertEqual(len(self.root.winfo_children()), 1)  # one window
            # (key, image shown, position)
            script = [(None, 'a1.png', '1 / 4'), ('n', 'a3.jpg', '2 / 3'),
                      ('space', 'a10.bmp', '3 / 3'), ('n', 'a10.bmp', '3 / 3'),
                      ('p', 'a3.jpg', '2 / 3'), ('Home', 'a1.png', '1 / 3'),
                      ('End', 'a10.bmp', '3 / 3'), ('Prior', 'a3.jpg', '2 / 3'),
                      ('BackSpace', 'a1.png', '1 / 3'), ('Next', 'a3.jpg', '2 / 3')]
            for key, name, position in script:
                if key:
                    X.key(key)
                    self.settle(app)
                label = (key, name)
                picture = window.session.picture
                self.assertEqual(os.path.basename(picture.name), name, label)
                self.assertEqual((picture.width, picture.height), sizes[name], label)
                text = window.status['text']
                self.assertTrue('%s  %s  ' % (name, position) in text or
                                text.startswith('%s  %s  ' % (name, position.replace(' ', ''))),
                                (label, text))
                self.assert_shows(window, label)
                if key == 'n' and name == 'a3.jpg':
                    # Said whole, and shown as far as the window's room goes.
                    self.assertIn('skipped a2.png: ', ' '.join(window.notes))
                    self.assertIn('skipped a2', window.status['text'])
                    # Both neighbours: the one left, the next decoded ahead.
                    self.assertEqual(app.photos.loaded(), [0, 1, 2])
                if key == 'n' and name == 'a10.bmp':
                    self.assertIn('no other image that way', window.status['text'])
                # The nearest readable neighbour each way, past the broken one.
                held = app.photos.loaded()
                index = app.photos.index
                for i in held:
                    between = app.photos.entries[min(i, index) + 1:max(i, index)]
                    self.assertTrue(all(e.error is not None for e in between), (label, held))
        finally:
            sys.stderr = stderr
        self.assertEqual(errors.getvalue().count('viewer: cannot open image: %s: ' % broken), 1)

    def test_an_exif_rotated_photo_is_shown_upright(self):
        width, height = 60, 40
        path = os.path.join(self.files, 'turned.jpg')
        plain = test_viewer.write_oriented_jpeg(path, detailed_rgb(width, height, seed=9), 6)
        app = self.open([path], (200, 150))
        session = app.window.session
        self.assertEqual((session.picture.width, session.picture.height), (height, width))
        self.assertEqual(session.picture.packed(),
                         test_viewer.rotated_clockwise(plain.packed(), width, height))
        self.assertEqual(session.image_rect(), (80, 45, 40, 60))
        self.assert_shows(app.window, 'upright')

    def test_f11_fills_the_screen_and_gives_the_window_back(self):
        app = self.open([detailed_rgb(150, 100)], (200, 150))
        window = app.window
        screen = (window.top.winfo_screenwidth(), window.top.winfo_screenheight())
        sizes = []
        for label in ('fullscreen', 'back'):
            X.key('F11')
            self.settle(app)
            sizes.append((window.top.winfo_width(), window.top.winfo_height()))
            self.assert_shows(window, label)
        self.assertEqual(sizes[0], screen)
        self.assertEqual((window.area.winfo_width(), window.area.winfo_height()), (200, 150))

    def test_the_first_window_fits_the_image_into_most_of_the_screen(self):
        app = self.open([detailed_rgb(1000, 300, seed=6)], None)
        window = app.window
        screen_width = window.top.winfo_screenwidth()
        area = (window.area.winfo_width(), window.area.winfo_height())
        self.assertEqual(area, (int(screen_width * viewer.SCREEN_SHARE), 240))
        self.assertEqual(window.session.state.mode, 'fit')
        self.assertEqual(window.session.image_rect()[2], area[0])
        self.assert_shows(window, 'fitted')

    def test_at_the_zoom_limits_a_key_changes_nothing_but_the_status(self):
        # A small image: the deepest zoom lays out a tile record per tile.
        app = self.open([detailed_rgb(3, 2, seed=4)], (320, 240))
        window = app.window
        session = window.session
        requests = []
        request = session.request
        session.request = lambda rect: (requests.append(rect), request(rect))
        for key, limit, word in [('equal', viewstate.ZOOM_MAX, 'max zoom'),
                                 ('minus', viewstate.ZOOM_MIN, 'min zoom')]:
            presses = 0
            while session.state.zoom_x != limit:
                X.key(key)
                self.settle(app)
                presses += 1
                self.assertLess(presses, len(viewstate.ZOOM_LADDER), key)
            self.assertNotIn(word, window.status['text'])
            shown = X.screenshot(window.area.winfo_id(), 320, 240)
            rect = session.image_rect()
            del requests[:]
            for _ in range(2):
                X.key(key)
                self.settle(app)
            self.assertEqual((requests, session.state.zoom_x, session.image_rect()),
                             ([], limit, rect), key)
            self.assertIn(word, window.status['text'])
            self.assertEqual(X.screenshot(window.area.winfo_id(), 320, 240), shown, key)
            self.assert_shows(window, word)

    def test_a_large_image_keeps_every_idle_callback_short(self):
        width, height = 6000, 4000
        rng = random.Random(11)
        row = hostlib.pixel_bytes(rng.randrange(256) for _ in range((width + 4096) * 3))
        pixels = b''.join(row[(y * 37) % 4096 * 3:(y * 37) % 4096 * 3 + width * 3]
                          for y in range(height))
        picture = pixbuf.Picture(pixels, pixbuf.RGB8, width, height, name='large')
        budget = idle.IDLE_BUDGET
        photos = photolist.PhotoList([picture])
        photos.go(0)
        app = viewer.App(self.root, m, gfx, photos, (320, 240), budget)
        self.apps.append(app)
        window = app.window
        session = window.session
        callbacks = watch_idle_callbacks(app.scheduler, session)
        events = []
        listener = session.listener
        session.listener = lambda s, event: (events.append(event), listener(s, event))
        # Into the quality pass, as soon as the fast one has ended.
        deadline = time.time() + SETTLE_LIMIT
        while session.phase != idle.QUALITY:
            self.assertFalse(app.scheduler.idle(), 'painting ended before it was watched')
            self.assertLess(time.time(), deadline, 'the quality pass did not start')
            self.root.tk.dooneevent(Tkinter._tkinter.DONT_WAIT)
        zoom = session.state.zoom_x
        del events[:]
        X.key('equal')
        self.root.winfo_pointerxy()
        while session.state.zoom_x == zoom:
            self.assertLess(time.time(), deadline, 'the key was not handled')
            self.root.tk.dooneevent(Tkinter._tkinter.DONT_WAIT)
        self.assertNotIn('quality-done', events)  # handled while the pass went on
        self.settle(app)
        stats = app.scheduler.stats
        sys.stderr.write('\n6000x4000 at fit zoom: %d idle callbacks, the longest %.1f ms '
                         '(budget %.1f ms); the longest single region %.1f ms\n' % (
                             stats.callbacks, stats.longest_callback * 1000, budget * 1000,
                             stats.longest_step * 1000))
        # The bound holds by the host's own clock whatever the machine's load:
        # a callback goes past its budget by its last region only.
        self.assertGreater(sum(len(regions) for regions in callbacks), 1)
        for index, regions in enumerate(callbacks):
            for start, end in regions[:-1]:
                self.assertLess(end - regions[0][0], budget,
                                'idle callback %d went on past its budget: regions %r' % (
                                    index, [(s - regions[0][0], e - regions[0][0])
                                            for s, e in regions]))
        self.assert_shows(window, 'large image, one step past fit zoom')


class SlowDecoder(pixbuf.Decoder):
    """Takes its time over every chunk, as the decode of a very large file
    does; the waits, like gdk-pixbuf's calls, let go of the interpreter.
    Slow enough that a loaded machine (the sanitizer build beside other
    suites) cannot finish the decode between two of the test's looks."""
    pause = 0.1

    def step(self):
        time.sleep(self.pause)
        return pixbuf.Decoder.step(self)


class DecodingWindowTests(WindowCase):
    """The window while files are read on the decoding thread."""

    def noise_png(self, name, width, height):
        # Random bytes hardly compress: many chunks of the file to read.
        picture = pixbuf.Picture(os.urandom(width * height * 3), pixbuf.RGB8, width, height)
        return self.write(name, picture)

    def test_keys_are_answered_while_a_large_png_decodes(self):
        large = self.noise_png('large.png', 1200, 1000)  # about 55 chunks: 5 s to decode
        small = self.write('small.png', detailed_rgb(60, 40))
        self.assertGreater(os.path.getsize(large), 50 * pixbuf.CHUNK)
        app = self.start([large, small], (320, 240), decoder=SlowDecoder)
        window, photos = app.window, app.photos
        session = window.session
        decoder = photos.current_entry().decoder
        # Rows are shown as they arrive, and the status says how far it got.
        self.pump_until(app, lambda: session.rows > 200, 'no rows arrived')
        self.assertFalse(decoder.done)
        self.assertRegex(window.status['text'], r'loading \d+%')
        top = session.image_rect()
        self.assert_shows_rows(window, 'the rows so far')
        # Moving on cancels the decode and shows the next image.
        X.key('n')
        self.pump_until(app, lambda: window.shown == 'picture' and app.scheduler.idle(),
                        'next image not shown')
        self.assertFalse(decoder.done)
        self.assertIsNot(app.worker.current(), decoder)
        self.assertIsNot(photos.entries[0].decoder, decoder)
        self.assert_shows(window, 'the next image')
        # Back onto the large one, which is being decoded again (ahead, behind
        # the current one); q quits in the middle of it.
        X.key('p')
        self.pump_until(app, lambda: photos.index == 0 and session.rows, 'not back')
        decoder = photos.current_entry().decoder
        X.key('q')
        self.pump_until(app, lambda: app.window is None, 'q did not close the window')
        self.assertFalse(decoder.done)
        self.assertFalse(app.worker.thread.is_alive())
        self.assertEqual(top[2:], (288, 240))

    def assert_shows_rows(self, window, label):
        """The rows decoded so far as the finished picture will show them,
        and the window's background below them."""
        session, app = window.session, window.app
        paused = app.worker.current()
        app.worker.run(None)  # no new rows while the window is compared
        self.addCleanup(lambda: app.worker.run(paused) if app.window else None)
        self.pump_until(app, app.scheduler.idle, 'painting did not finish')
        ready = session._ready_height()
        width, height = session.window_size
        x, y, image_width, image_height = session.image_rect()
        shot = X.screenshot(window.area.winfo_id(), width, height)
        whole = pixbuf.load(session.picture.name)
        self.assertEqual(session.picture.width, whole.width)
        scaled, w, h = oracle.scaled_picture(whole.packed(), whole.format, whole.width,
                                             whole.height, session.state.zoom_x,
                                             session.state.zoom_y, True)
        expected = oracle.compose_window(scaled, w, h, width, height, x, y, session.background)
        row = width * 3
        self.assertGreater(ready, 0, label)
        self.assertEqual(shot[y * row:(y + ready) * row], expected[y * row:(y + ready) * row],
                         label)
        background = oracle.compose_window(b'', 0, 0, width, height, 0, 0, session.background)
        self.assertEqual(shot[(y + ready) * row:], background[(y + ready) * row:], label)
        app.worker.run(paused)

    def test_the_file_after_an_unreadable_one_is_decoded_ahead(self):
        first = self.write('a1.png', detailed_rgb(80, 60, seed=1))
        empty = os.path.join(self.files, 'a2.jpg')
        open(empty, 'w').close()
        after = self.write('a3.png', detailed_rgb(70, 50, seed=2))
        errors = StringIO()
        stderr, sys.stderr = sys.stderr, errors
        try:
            app = self.start([first, empty, after], (320, 240))
            self.settle(app)
            photos = app.photos
            self.assertIsNotNone(photos.entries[1].error)
            self.assertIsNotNone(photos.entries[2].picture)
            self.assertEqual(errors.getvalue(), '')  # said when a move reaches it
            X.key('n')
            self.settle(app)
        finally:
            sys.stderr = stderr
        window = app.window
        self.assertEqual(window.session.picture.name, after)
        self.assertIn('skipped a2.jpg: ', ' '.join(window.notes))
        self.assertIn('skipped a2', window.status['text'])
        self.assertEqual(errors.getvalue().count('viewer: cannot open image: %s: ' % empty), 1)
        self.assert_shows(window, 'after the unreadable one')

    def test_the_image_point_under_the_pointer_stays_through_wheel_notches(self):
        # Fitted across, with bands above and below: zooming in near the
        # bottom edge must not pull the image back to the middle.
        app = self.open([detailed_rgb(400, 200, seed=5)], (320, 240))
        window = app.window
        session = window.session
        self.assertEqual(session.image_rect()[1:], (40, 320, 160))
        pointer = (300, 190)
        self.pointer_at(window, *pointer)
        self.settle(app)
        start = self.image_point(session, pointer)
        for notch in range(3):
            X.click(4)
            self.settle(app)
            x, y, width, height = session.image_rect()
            point = self.image_point(session, pointer)
            # Within the rounding to a whole window pixel, in image pixels.
            self.assertLessEqual(abs(point[0] - start[0]), 400.0 / width, (notch, point, start))
            self.assertLessEqual(abs(point[1] - start[1]), 200.0 / height, (notch, point, start))
        self.assertAlmostEqual(session.state.zoom_x, 0.8 * 1.25 ** 3, 6)
        self.assertLess(session.image_rect()[1] + session.image_rect()[3], 240 + 200)
        self.assert_shows(window, 'three notches near the edge')

    def test_right_and_left_change_image_where_it_fits_across(self):
        paths = [self.write('p%d.png' % i, detailed_rgb(200, 150, seed=i)) for i in range(2)]
        app = self.start(paths, (320, 240))
        self.settle(app)
        window = app.window
        for key, index in [('Right', 1), ('Right', 1), ('Left', 0)]:
            X.key(key)
            self.settle(app)
            self.assertEqual(app.photos.index, index, key)
            self.assertEqual(window.session.picture.name, paths[index], key)
        self.assert_shows(window, 'back at the first')
        self.pointer_at(window, 160, 120)
        for _ in range(4):  # wider than the window: the arrows pan
            X.key('equal')
        self.settle(app)
        before = window.session.image_rect()
        X.key('Right')
        self.settle(app)
        after = window.session.image_rect()
        self.assertEqual((app.photos.index, after[0] - before[0]), (0, -viewer.pan_step(320)))
        self.assert_shows(window, 'panned')

    def test_keep_zoom_keeps_zoom_and_place_across_images(self):
        paths = [self.write('k%d.png' % i, detailed_rgb(400, 300, seed=i)) for i in range(3)]
        app = self.start(paths, (320, 240), keep_zoom=True)
        self.settle(app)
        window = app.window
        session = window.session
        self.pointer_at(window, 100, 80)
        X.click(4)
        X.click(4)
        X.key('Down')
        self.settle(app)
        kept = (session.state.zoom_x, session.image_rect())
        X.key('n')
        self.settle(app)
        self.assertEqual(session.picture.name, paths[1])
        self.assertEqual((session.state.zoom_x, session.image_rect()), kept)
        self.assert_shows(window, 'kept')
        X.key('k')  # off: the next image is fitted
        X.key('n')
        self.settle(app)
        self.assertEqual((session.picture.name, session.state.mode), (paths[2], 'fit'))
        self.assert_shows(window, 'fitted again')

    def test_a_large_jpeg_is_shown_small_first_and_the_whole_takes_over_in_place(self):
        width, height = 2400, 1800
        path = os.path.join(self.files, 'large.jpg')
        pixbuf.save(pixbuf.Picture(os.urandom(width * height * 3), pixbuf.RGB8, width, height),
                    path, 'jpeg')
        app = self.start([path], (300, 225))
        self.settle(app)
        window = app.window
        session = window.session
        entry = app.photos.current_entry()
        # The loader's 1/8 size covers the window: it is what is shown...
        self.assertIs(session.picture, entry.preview)
        self.assertEqual((session.picture.width, session.picture.height), (300, 225))
        status = session.status()
        self.assertIn('2400x1800 JPEG', status)
        self.assertIn('zoom 12.5%', status)
        fitted = session.image_rect()
        self.assert_shows(window, 'the first look')
        # ...and the whole image, decoded meanwhile, takes over where the view
        # needs more detail, at the zoom and place the view had.
        self.assertEqual(entry.picture.width, width)
        self.pointer_at(window, 150, 112)
        X.key('equal')
        self.settle(app)
        self.assertIs(session.picture, entry.picture)
        self.assertIn('zoom 13.4%', session.status())
        point = self.image_point(session, (150, 112))
        self.assertLessEqual(abs(point[0] - 150 * 8), 8, point)
        self.assertLessEqual(abs(point[1] - 112 * 8), 8, point)
        self.assert_shows(window, 'the whole image')
        X.key('f')  # fitted again: the smaller decode has all it shows
        self.settle(app)
        self.assertIs(session.picture, entry.preview)
        self.assertEqual(session.image_rect(), fitted)
        self.assert_shows(window, 'fitted again')

    def test_after_a_next_the_whole_decode_waits_for_painting_and_the_neighbours(self):
        width, height = 1200, 900
        paths = []
        for i in range(3):
            paths.append(os.path.join(self.files, 'p%d.jpg' % i))
            pixbuf.save(pixbuf.Picture(os.urandom(width * height * 3), pixbuf.RGB8, width,
                                       height), paths[-1], 'jpeg')
        app = self.start(paths, (300, 225))
        self.settle(app)
        photos = app.photos
        # The next one is held by its 1/4 decode only, decoded ahead.
        self.assertEqual(photos.entries[1].picture, None)
        self.assertEqual(photos.entries[1].preview.width, width // 4)
        app.window.next_image()
        # Painting has begun: the thread decodes nothing meanwhile...
        self.assertFalse(app.scheduler.idle())
        self.assertIsNone(app.worker.current())
        self.assertEqual(photos.entries[1].decoder.position, 0)  # opened, nothing read
        self.settle(app)
        # ...and once it is done, the neighbour's smaller decode, then the whole.
        self.assertEqual(photos.entries[2].preview.width, width // 4)
        self.assertEqual(photos.entries[1].picture.width, width)
        self.assert_shows(app.window, 'after Next')


class ViewerProgramTests(unittest.TestCase):
    def run_program(self, args, keys):
        """Runs the viewer on `args`, presses `keys` once its window is up;
        its exit status, standard error and standard output."""
        env = test_viewer.viewer_environment(DISPLAY=SERVER.display)
        child = subprocess.Popen([sys.executable] + test_viewer.VIEWER + args,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            # Keys go to the window once it has the focus, which the viewer
            # takes once its window is up (no window had it before).
            deadline = time.time() + SETTLE_LIMIT
            while X.focus() is None and child.poll() is None and time.time() < deadline:
                time.sleep(0.01)
            for key in keys:
                X.key(key)
            while child.poll() is None and time.time() < deadline:
                time.sleep(0.05)
            if child.poll() is None:
                return None, '', ''
            return (child.poll(), hostlib.text(child.stderr.read()),
                    hostlib.text(child.stdout.read()))
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdout.close()
            child.stderr.close()

    def test_the_program_opens_its_window_and_q_closes_it(self):
        status, err, out = self.run_program([], ['q'])
        self.assertEqual(status, 0, err)
        self.assertEqual(out, '')  # no trace line without --trace
        status, err, out = self.run_program(['--trace'], ['q'])
        self.assertEqual(status, 0, err)
        self.assertIn('renderer_new\n', out)

    def test_an_unreadable_file_among_good_ones_is_reported_when_reached(self):
        files = tempfile.mkdtemp(prefix='viewer-program-')
        try:
            good = os.path.join(files, 'good.png')
            pixbuf.save(detailed_rgb(40, 30), good, 'png')
            missing = os.path.join(files, 'nope.jpg')
            status, err, out = self.run_program([good, missing, good], ['n', 'q'])
        finally:
            shutil.rmtree(files)
        self.assertEqual(status, 0, err)
        self.assertIn('viewer: cannot open image: %s: No such file or directory\n' % missing,
                      err)
        self.assertNotIn('Traceback', err)


if __name__ == '__main__':
    unittest.main()
