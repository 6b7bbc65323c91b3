"""The thumbnail grid and the desktop's thumbnail cache, in a temporary
HOME and XDG_CACHE_HOME (never the real ~/.cache): a first run writes each
file's thumbnail under the cache's keys (Thumb::URI, Thumb::MTime), its pixels
the module's quality pass over the JPEG's reduced decode; a second run reads
them all and scales nothing; a file changed since is made again. In a real
window on a private Xvfb, keys and the mouse move the selection and open
an image."""
import hashlib
import os
import shutil
import stat
import tempfile
import threading
import unittest

# Before the viewer's modules are imported: nothing may look at the real cache.
HOME = tempfile.mkdtemp(prefix='viewer-thumbnails-home-')
os.environ['HOME'] = HOME
os.environ['XDG_CACHE_HOME'] = os.path.join(HOME, 'cache')

import oracle  # noqa: E402
import test_viewer_window as base  # noqa: E402  the private Xvfb and its helpers
from imagerenderer_viewer import grid, pixbuf, thumbcache, thumbnails  # noqa: E402
from imagerenderer_viewer import marks as marks_module  # noqa: E402
from test_viewer_photo import noise  # noqa: E402

CACHE = os.path.join(HOME, 'cache', 'thumbnails')


def setUpModule():
    base.setUpModule()


def tearDownModule():
    base.tearDownModule()
    shutil.rmtree(HOME)


class CacheTests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='viewer-thumbnails-', dir=HOME)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_a_thumbnail_is_found_only_while_it_shows_the_file_as_it_is(self):
        path = os.path.join(self.dir, 'a photo #1.png')
        pixbuf.save(noise(60, 40, 3, seed=2), path, 'png')
        self.assertEqual(thumbcache.cache_root(), CACHE)
        self.assertIsNone(thumbcache.lookup(path, 'normal'))
        thumb = thumbcache.store(path, noise(12, 8, 3), 'normal', (60, 40))
        uri = 'file://' + path.replace(' ', '%20').replace('#', '%23')
        self.assertEqual(thumbcache.file_uri(path), uri)
        self.assertEqual(thumb, os.path.join(CACHE, 'normal', hashlib.md5(
            uri.encode('ascii')).hexdigest() + '.png'))
        self.assertEqual(stat.S_IMODE(os.stat(thumb).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(thumb)).st_mode), 0o700)
        chunks = thumbcache.text_chunks(thumb)
        mtime = str(int(os.stat(path).st_mtime))
        self.assertEqual(dict((k, chunks[k]) for k in ('Thumb::URI', 'Thumb::MTime',
                                                       'Thumb::Image::Width')),
                         {'Thumb::URI': uri, 'Thumb::MTime': mtime,
                          'Thumb::Image::Width': '60'})
        self.assertEqual(thumbcache.lookup(path, 'normal'), thumb)
        self.assertIsNone(thumbcache.lookup(path, 'large'))
        # Another file's, a changed file's: not this one's.
        os.utime(path, (0, int(mtime) + 10))
        self.assertIsNone(thumbcache.lookup(path, 'normal'))
        os.utime(path, (0, int(mtime)))
        self.assertEqual(thumbcache.lookup(path, 'normal'), thumb)
        other = os.path.join(self.dir, 'other.png')
        shutil.copy(path, other)
        os.utime(other, (0, int(mtime)))
        shutil.copy(thumb, thumbcache.thumbnail_path(other, 'normal'))
        self.assertIsNone(thumbcache.lookup(other, 'normal'))
        self.assertEqual([n for n in os.listdir(os.path.dirname(thumb)) if n.startswith('.')],
                         [])  # no temporary file left

    def test_sizes_and_reductions(self):
        # (the file's size, the box, its thumbnail's size, the loader's reduction)
        cases = [((6000, 4000), 128, (128, 85), (750, 500)),
                 ((4000, 6000), 256, (171, 256), (500, 750)),
                 ((300, 200), 128, (128, 85), (150, 100)),
                 ((200, 100), 128, (128, 64), None),
                 ((100, 50), 128, (100, 50), None),
                 ((5000, 1), 128, (128, 1), (625, 1))]
        for size, box, thumb, reduced in cases:
            self.assertEqual(thumbnails.thumbnail_size(size, box), thumb, size)
            self.assertEqual(thumbnails.reduction_for(box)(size[0], size[1], 'jpeg'), reduced,
                             size)

    def test_the_layout_places_finds_and_moves_cells(self):
        layout = grid.Layout(23, 620, 300, 144)  # 4 across, 2 down, 22 pixels of margin
        self.assertEqual((layout.columns, layout.rows, layout.margin), (4, 2, 22))
        self.assertEqual(list(layout.shown(1)), list(range(4, 16)))
        self.assertEqual(layout.origin(5, 1), (22 + 144, 0))
        # (window point, top row, the cell there)
        for point, top, index in [((22, 0), 0, 0), ((21, 0), 0, None), ((600, 10), 0, None),
                                  ((10, 150), 0, None),
                                  ((170, 150), 1, 9), ((577, 299), 5, None), ((30, 10), 5, 20)]:
            self.assertEqual(layout.at(point[0], point[1], top), index, (point, top))
        # (selected, action, selected after)
        for selected, action, after in [(5, 'right', 6), (5, 'down', 9), (1, 'up', 0),
                                        (22, 'right', 22), (21, 'down', 22), (9, 'page_up', 1),
                                        (3, 'last_image', 22), (7, 'first_image', 0),
                                        (3, 'zoom_in', None)]:
            self.assertEqual(layout.moved(selected, action), after, (selected, action))
        # (top row, selected, the top row that shows it)
        for top, selected, row in [(0, 3, 0), (0, 8, 1), (3, 2, 0), (1, 11, 1)]:
            self.assertEqual(layout.first_row(top, selected), row, (top, selected))


    def test_a_maker_stopped_while_a_thread_works_wakes_no_one_after(self):
        begun, go_on, woken = threading.Event(), threading.Event(), []

        class Held(thumbnails.ThumbnailMaker):
            def make(self, path):
                begun.set()
                go_on.wait(base.SETTLE_LIMIT)
                return thumbnails.Result(path, thumbnails.FAILED, reason='held')

        maker = Held(128, lambda: woken.append(1), threads=1)
        maker.want(['a.png'])
        self.assertTrue(begun.wait(base.SETTLE_LIMIT))
        maker.stop(0.0)  # the window closes while the thread decodes
        go_on.set()
        maker.threads[0].join(base.SETTLE_LIMIT)
        self.assertFalse(maker.threads[0].is_alive())
        self.assertEqual((woken, maker.take()), ([], []))
        # Without the stop: woken once, the result waiting.
        awake = threading.Event()
        maker = Held(128, awake.set, threads=1)
        maker.want(['b.png'])
        self.assertTrue(awake.wait(base.SETTLE_LIMIT))
        self.assertEqual([r.path for r in maker.take()], ['b.png'])
        maker.stop()


    def test_large_files_other_than_jpegs_decode_one_at_a_time(self):
        class Counting(object):
            def __init__(self):
                self.taken, self.held = 0, False

            def acquire(self):
                self.taken += 1
                self.held = True

            def release(self):
                self.held = False

        paths = {}
        # Noise: a PNG of more than one chunk, whose size is known before its end.
        for kind, size in [('png', (200, 150)), ('jpeg', (200, 150)), ('png', (5, 4))]:
            paths[kind, size] = os.path.join(self.dir, '%s-%d.%s' % ((kind,) + size[:1] +
                                                                     (kind,)))
            pixbuf.save(noise(size[0], size[1], 3), paths[kind, size], kind)
        large = thumbnails.LARGE_PIXELS
        self.addCleanup(setattr, thumbnails, 'LARGE_PIXELS', large)
        thumbnails.LARGE_PIXELS = 200 * 150 - 1
        maker = thumbnails.ThumbnailMaker(128, lambda: None, os.path.join(self.dir, 'cache'),
                                          threads=0)
        # (the file, whether its decode waits its turn)
        for key, waits in [(('png', (200, 150)), True), (('jpeg', (200, 150)), False),
                           (('png', (5, 4)), False)]:
            maker.large = Counting()
            result = maker.make(paths[key])
            self.assertEqual((result.kind, maker.large.taken, maker.large.held, result.reason),
                             (thumbnails.DECODED, int(waits), False, None), key)


class MarkTests(unittest.TestCase):
    def test_the_nearest_mark_each_way_with_and_without_wrapping(self):
        class List(object):
            entries = [object() for _ in range(7)]

        marks = marks_module.Marks(List())
        for index in (1, 2, 5):
            marks.toggle(List.entries[index])
        # (from, direction, wrap, the nearest marked index)
        for start, direction, wrap, found in [(1, 1, False, 2), (2, 1, False, 5),
                                              (5, 1, False, None), (5, 1, True, 1),
                                              (1, -1, False, None), (1, -1, True, 5),
                                              (6, -1, False, 5), (0, 1, False, 1),
                                              (3, -1, False, 2)]:
            self.assertEqual(marks.nearest(start, direction, wrap), found,
                             (start, direction, wrap))
        marks.toggle(List.entries[2])
        marks.toggle(List.entries[5])
        self.assertEqual([marks.nearest(1, 1, True), marks.nearest(1, -1, True)], [None, None])


class GridWindowTests(base.WindowCase):
    def photos(self):
        """A JPEG of a size the loader reduces, a PNG and a small JPEG."""
        paths = []
        for name, picture, kind in [('big.jpg', noise(1100, 700, 3, seed=1), 'jpeg'),
                                    ('mid.png', noise(300, 200, 3, seed=2), 'png'),
                                    ('tall.jpg', noise(90, 120, 3, seed=3), 'jpeg')]:
            paths.append(self.write(name, picture, kind))
        return paths

    def open_grid(self, paths, size=(480, 320), at_start=False):
        """The viewer on `paths`, in the grid: at its start (as --thumbnails
        opens it) or after a t."""
        app = self.open(paths, size, thumbnails=at_start)
        window = app.window
        if not at_start:
            base.X.key('t')
            self.settle(app)
        self.assertTrue(window.grid.shown)
        made = window.grid
        self.pump_until(app, lambda: len(made.photos) + len(made.made) + len(made.failed) ==
                        len(paths), 'the thumbnails did not come')
        self.settle(app)
        return app

    def test_one_run_writes_the_cache_and_the_next_reads_it(self):
        paths = self.photos()
        scaled = []
        scale = thumbnails.ModuleScaler.scale

        def watched(scaler, picture, width, height):
            scaled.append((picture.width, picture.height, width, height))
            return scale(scaler, picture, width, height)

        thumbnails.ModuleScaler.scale = watched
        self.addCleanup(setattr, thumbnails.ModuleScaler, 'scale', scale)
        app = self.open_grid(paths)
        self.assertEqual(app.window.grid.failed, {})
        # The big JPEG decoded at 1/8 (138 x 88 covers 128 x 81), then scaled.
        self.assertEqual(sorted(scaled), [(138, 88, 128, 81), (300, 200, 128, 85)])
        for path in paths:
            thumb = thumbcache.lookup(path, 'normal')
            self.assertIsNotNone(thumb, path)
            self.assertTrue(thumb.startswith(os.path.join(CACHE, 'normal') + os.sep))
            chunks = thumbcache.text_chunks(thumb)
            self.assertEqual(chunks['Thumb::URI'], 'file://' + os.path.abspath(path))
            self.assertEqual(chunks['Thumb::MTime'], str(int(os.stat(path).st_mtime)))
        # The module's quality pass over the reduced decode, as gdk-pixbuf makes it.
        reduced = pixbuf.Decoder(paths[0], thumbnails.reduction_for(128)).result()
        expected, width, height = oracle.scaled_picture(
            reduced.packed(), reduced.format, reduced.width, reduced.height, 128.5 / 138,
            81.5 / 88, True)
        written = pixbuf.load(thumbcache.lookup(paths[0], 'normal'))
        self.assertEqual((written.width, written.height), (width, height))
        self.assertEqual(written.packed(), expected)
        # Small enough already: as decoded.
        self.assertEqual(pixbuf.load(thumbcache.lookup(paths[2], 'normal')).packed(),
                         pixbuf.load(paths[2]).packed())
        app.close()
        # The second run reads them all; a file changed since is made again.
        del scaled[:]
        mtime = os.stat(paths[1]).st_mtime
        os.utime(paths[1], (mtime, mtime + 5))
        stamps = [os.stat(thumbcache.lookup(p, 'normal')).st_mtime for p in (paths[0],
                                                                                 paths[2])]
        app = self.open_grid(paths, at_start=True)
        self.assertEqual(scaled, [(300, 200, 128, 85)])
        self.assertEqual([os.stat(thumbcache.lookup(p, 'normal')).st_mtime
                          for p in (paths[0], paths[2])], stamps)
        self.assertEqual(thumbcache.text_chunks(thumbcache.lookup(paths[1], 'normal'))[
            'Thumb::MTime'], str(int(mtime + 5)))

    def test_keys_and_the_mouse_move_the_selection_and_open_an_image(self):
        paths = self.photos() + [self.write('p%d.png' % i, noise(40, 30, 3, seed=9 + i))
                                 for i in range(5)]
        app = self.open_grid(paths, (480, 320))  # 3 across, 2 down
        window = app.window
        made = window.grid
        self.assertEqual((made.layout().columns, made.layout().rows, made.selected), (3, 2, 0))
        # (key, selected after)
        for key, selected in [('Right', 1), ('Down', 4), ('End', 7), ('Left', 6),
                              ('Up', 3), ('Home', 0), ('n', 1)]:
            base.X.key(key)
            self.settle(app)
            self.assertEqual(made.selected, selected, key)
        self.assertIn('thumbnails: mid.png  2 / 8', window.status['text'])
        base.X.key('m')
        self.settle(app)
        self.assertTrue(window.actions.marks.marked(app.photos.entries[1]))
        base.X.key('Return')
        self.settle(app)
        self.assertFalse(made.shown)
        self.assertEqual((app.photos.index, window.session.picture.name), (1, paths[1]))
        self.assert_shows(window, 'opened from the grid')
        base.X.key('t')
        self.settle(app)
        layout = made.layout()
        x, y = layout.origin(5, made.top_row)
        self.pointer_at(window, x + layout.cell // 2, y + layout.cell // 2)
        base.X.click(1)
        base.X.click(1)
        self.settle(app)
        self.assertFalse(made.shown)
        self.assertEqual(window.session.picture.name, paths[5])

    def test_escape_closes_a_panel_then_the_grid_then_the_window(self):
        paths = self.photos()
        app = self.open_grid(paths)
        window = app.window
        made, help = window.grid, window.actions.help
        base.X.key('h')
        self.settle(app)
        self.assertTrue(help.shown)
        # (what is shown before an Escape: the help, the grid)
        for panel, grid in [(True, True), (False, True), (False, False)]:
            self.assertEqual((help.shown, made.shown), (panel, grid))
            self.assertIs(app.window, window)
            base.X.key('Escape')
            self.settle(app)
        self.assertIsNone(app.window)


if __name__ == '__main__':
    unittest.main()
