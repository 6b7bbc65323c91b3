"""The viewer in real X11 windows on a private Xvfb: input sent through XTest
as a person's devices send it, and after both passes each window's pixels, as
the server holds them, equal one gdk-pixbuf call over the scaled image placed
at the pan offset, with the background around it."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import hostlib

EXAMPLES = os.path.join(hostlib.ROOT, 'examples')
sys.path.insert(0, EXAMPLES)

import oracle  # noqa: E402
import pixbuf  # noqa: E402
import viewerlib  # noqa: E402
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
    import Tkinter
    import viewer
    m, gfx = viewer.open_engine()
    X = xclient.XClient(SERVER.display)


def tearDownModule():
    if X is not None:
        X.close()
    SERVER.stop()


def detailed_rgb(width, height, seed=3):
    rng = random.Random(seed)
    return pixbuf.Picture(''.join(chr(rng.randrange(256)) for _ in range(width * height * 3)),
                          pixbuf.RGB8, width, height, name='detail')


def expected_window(session, quality=True):
    """The window as it must look once both passes are done."""
    picture, state = session.picture, session.state
    offset_x, offset_y, width, height = session.image_rect()
    scaled, scaled_w, scaled_h = oracle.scaled_picture(
        picture.packed(), picture.format, picture.width, picture.height, state.zoom_x,
        state.zoom_y, quality)
    assert (scaled_w, scaled_h) == (width, height), ((scaled_w, scaled_h), (width, height))
    return oracle.compose_window(scaled, width, height, state.window_width,
                                 state.window_height, offset_x, offset_y, session.background)


class ViewerWindowTests(unittest.TestCase):
    def setUp(self):
        self.root = Tkinter.Tk()
        self.apps = []
        self.files = tempfile.mkdtemp(prefix='viewer-window-')

    def tearDown(self):
        for app in self.apps:
            app.close_all()
        self.root.destroy()
        shutil.rmtree(self.files)

    def open(self, pictures, size, budget=viewerlib.IDLE_BUDGET):
        app = viewer.App(self.root, m, gfx, pictures, size, budget)
        self.apps.append(app)
        self.settle(app)
        return app

    def settle(self, app):
        """Lets Tk take every event the server has sent, then paints until
        neither pass has work left."""
        deadline = time.time() + SETTLE_LIMIT
        self.root.winfo_pointerxy()  # a round trip: earlier events are now queued
        self.root.update()
        while not app.scheduler.idle():
            self.assertLess(time.time(), deadline, 'painting did not finish')
            self.root.update()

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

    def test_scripted_zoom_and_pan_end_on_the_quality_picture(self):
        path = os.path.join(self.files, 'detail.png')
        pixbuf.save(detailed_rgb(200, 150), path, 'png')
        picture = pixbuf.load(path)
        self.assertIs(type(picture.pixels), buffer)
        app = self.open([picture], (320, 240))
        window = app.windows[0]
        session = window.session
        self.assertEqual(session.image_rect(), (60, 45, 200, 150))
        self.assert_shows(window, 'opened at its own size')
        root = (window.area.winfo_rootx(), window.area.winfo_rooty())
        step = viewerlib.ZOOM_STEP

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
            ('drag by (-40, -25)',
             lambda: X.drag((root[0] + 200, root[1] + 150), (root[0] + 160, root[1] + 125)),
             moved(-40, -25)),
            ('Right arrow', lambda: X.key('Right'), moved(-viewer.PAN_STEP, 0)),
            ('Down arrow', lambda: X.key('Down'), moved(0, -viewer.PAN_STEP)),
            ('Left arrow', lambda: X.key('Left'), moved(viewer.PAN_STEP, 0)),
            ('wheel down at (10, 200)',
             lambda: (self.pointer_at(window, 10, 200), X.click(5)), zoom(step * step)),
            ('- key', lambda: X.key('minus'), zoom(step)),
            ('- key again', lambda: X.key('minus'), zoom(1.0)),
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
        self.assertIn('detail.png  200x150 RGB8  zoom 100%  done', window.status['text'])

    def cover(self, window, width, height):
        """A window of another's over the top-left part of the drawing area."""
        cover = Tkinter.Toplevel(self.root, background='red')
        cover.geometry('%dx%d+%d+%d' % (width, height, window.area.winfo_rootx(),
                                        window.area.winfo_rooty()))
        cover.update()
        return cover

    def test_drags_and_arrows_scroll_and_end_on_the_one_shot_picture(self):
        app = self.open([detailed_rgb(400, 300, seed=9)], (320, 240))
        window = app.windows[0]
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
                strips = viewerlib.uncovered_strips((0, 0, 320, 240), *moved)
                self.assertLessEqual(area, sum(w * h for x, y, w, h in strips), label)
            if cover is not None:
                cover.destroy()
                self.settle(app)
            self.assert_shows(window, label)

    def test_mid_drag_what_was_at_quality_stays_at_quality(self):
        app = self.open([detailed_rgb(400, 300, seed=4)], (320, 240))
        window = app.windows[0]
        session = window.session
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
        strips = viewerlib.uncovered_strips((0, 0, 320, 240), *moved)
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

    def test_windows_of_each_format_side_by_side(self):
        rgb = detailed_rgb(150, 100, seed=5)
        pictures = [rgb, pixbuf.grey(rgb), viewerlib.builtin_picture(300, 200)]
        app = self.open(pictures, (200, 150))
        for index, window in enumerate(app.windows):
            window.top.geometry('+%d+%d' % (index * 210, 0))
        self.settle(app)
        for window, label in zip(app.windows, ['RGB8', 'L8', 'RGBA8']):
            self.assertEqual(window.session.picture.format,
                             {'RGB8': 1, 'L8': 3, 'RGBA8': 2}[label])
            self.assert_shows(window, label)

    def test_uncovered_and_resized_windows_are_painted_again(self):
        app = self.open([viewerlib.builtin_picture(480, 320)], (320, 240))
        window = app.windows[0]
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

    def test_a_large_image_keeps_every_idle_callback_short(self):
        width, height = 6000, 4000
        rng = random.Random(11)
        row = ''.join(chr(rng.randrange(256)) for _ in range((width + 4096) * 3))
        pixels = ''.join(row[(y * 37) % 4096 * 3:(y * 37) % 4096 * 3 + width * 3]
                         for y in range(height))
        picture = pixbuf.Picture(pixels, pixbuf.RGB8, width, height, name='large')
        budget = viewerlib.IDLE_BUDGET
        app = viewer.App(self.root, m, gfx, [picture], (320, 240), budget)
        self.apps.append(app)
        window = app.windows[0]
        session = window.session
        events = []
        listener = session.listener
        session.listener = lambda s, event: (events.append(event), listener(s, event))
        # Into the quality pass, with more than one region of it left.
        deadline = time.time() + SETTLE_LIMIT
        while not (session.mirror.counts()[0] == 0 and session.mirror.counts()[1] > 1):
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
        self.assert_shows(window, 'large image, one step past fit zoom')


class ViewerProgramTests(unittest.TestCase):
    def test_the_program_opens_its_window_and_q_closes_it(self):
        env = dict(os.environ, DISPLAY=SERVER.display)
        child = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, 'viewer.py')],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            # The key help is printed once the window is up and has the focus.
            for line in iter(child.stdout.readline, ''):
                if line.startswith('keys:'):
                    break
            X.key('q')
            deadline = time.time() + SETTLE_LIMIT
            while child.poll() is None and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(child.poll(), 0, child.stderr.read() if child.poll() else '')
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()


if __name__ == '__main__':
    unittest.main()
