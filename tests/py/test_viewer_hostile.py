"""The viewer against files made to hurt it: headers that promise pictures
larger than memory, a decoder that fails in any way, a file renamed over
the one shown before it is trashed, files deleted under it, a JPEG that
stands on its side, and keys pressed where there is nothing to act on. Each
ends with the viewer going on: the readable file after shows, the window
answers."""
import ctypes
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

# gio reads the trash's place once per process, at its first use.
TRASH_HOME = tempfile.mkdtemp(prefix='viewer-hostile-trash-')
os.environ['XDG_DATA_HOME'] = TRASH_HOME

import hostlib  # noqa: E402
import test_viewer  # noqa: E402  puts the viewer's package on sys.path
import test_viewer_window as base  # noqa: E402  the private Xvfb and its helpers
from imagerenderer_viewer import decoding, fileid, photolist, pixbuf  # noqa: E402

try:
    from StringIO import StringIO
except ImportError:  # Python 3
    from io import StringIO

HUGE = (30000, 30000)  # 2.7 GB decoded
LIMIT = 400 * 1000 * 1000  # pixels: the 20000 x 15000 PNG fits, HUGE does not


def png_header(width, height):
    """A PNG of a few hundred bytes whose header says width x height."""
    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data +
                struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2,
                                                              0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(b'\x00' * 256)) + chunk(b'IEND', b''))


def gif_screen(width, height):
    """A GIF whose logical screen is width x height, with one 1 x 1 image."""
    return (b'GIF89a' + struct.pack('<HHBBB', width, height, 0x80, 0, 0) +
            b'\x00\x00\x00\xff\xff\xff' + b',' + struct.pack('<HHHHB', 0, 0, 1, 1, 0) +
            b'\x02\x02\x44\x01\x00;')


def jpeg_frame(width, height):
    """A small JPEG whose frame header is made to say width x height."""
    path = tempfile.mktemp(suffix='.jpg')
    pixbuf.save(pixbuf.Picture(b'\x80' * (16 * 16 * 3), pixbuf.RGB8, 16, 16), path, 'jpeg')
    with open(path, 'rb') as f:
        data = bytearray(f.read())
    os.remove(path)
    frame = data.find(b'\xff\xc0')
    struct.pack_into('>HH', data, frame + 5, height, width)
    return bytes(data)


HOSTILE = [('huge.png', png_header), ('huge.gif', gif_screen), ('huge.jpg', jpeg_frame)]


class Failing(pixbuf.Decoder):
    """A decoder that meets `fault` at its second step, after opening."""
    fault = None

    def step(self):
        if self.opened() and not self.done:
            raise self.fault
        return pixbuf.Decoder.step(self)


def failing(fault):
    return type('Failing', (Failing,), {'fault': fault})


class DecodingTests(unittest.TestCase):
    def setUp(self):
        self.files = tempfile.mkdtemp(prefix='viewer-hostile-')

    def tearDown(self):
        for name in os.listdir(self.files):
            os.remove(os.path.join(self.files, name))
        os.rmdir(self.files)

    def write(self, name, data):
        path = os.path.join(self.files, name)
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def test_a_picture_larger_than_allowed_is_refused_before_its_pixels_are_made(self):
        paths = [self.write(name, make(*HUGE)) for name, make in HOSTILE]
        # In a process of its own, whose peak memory is the decodes' alone.
        code = ('import resource, sys\n'
                'sys.path.insert(0, %r)\n'
                'from imagerenderer_viewer import pixbuf\n'
                'for path in %r:\n'
                '    decoder = pixbuf.Decoder(path, max_pixels=%d)\n'
                '    while decoder.step():\n'
                '        pass\n'
                '    print(decoder.error)\n'
                'print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)\n'
                % (test_viewer.VIEWER_HOME, paths, LIMIT))
        out = subprocess.check_output([sys.executable, '-c', code]).decode().splitlines()
        for (name, _), line in zip(HOSTILE, out):
            self.assertEqual(line, 'too large: 30000 x 30000 (900 MP) is more than the 400 MP '
                                   'this viewer may hold (--max-pixels)', name)
        self.assertLess(int(out[-1]), 300, 'MiB at the peak')  # 2.7 GB had they been made

    def test_a_fault_at_the_end_of_a_decode_on_the_calling_thread_skips_the_file(self):
        class FinishFails(pixbuf.Decoder):
            def finish(self):
                if 'bad' in self.path:
                    raise OverflowError('cannot fit int into an index-sized integer')
                return pixbuf.Decoder.finish(self)

        paths = [os.path.join(self.files, name) for name in ('bad.png', 'good.png')]
        for path in paths:
            pixbuf.save(pixbuf.Picture(b'\x10\x20\x30' * 6, pixbuf.RGB8, 3, 2), path, 'png')
        photos = photolist.PhotoList(paths, decoder=FinishFails)
        self.assertEqual(photos.go(0).name, paths[1])
        self.assertEqual(photos.skipped, [(paths[0], 'OverflowError: cannot fit int into an '
                                                     'index-sized integer')])

    def test_what_became_of_a_file_since_it_was_read(self):
        def rewrite(path):  # the same inode, other bytes
            with open(path, 'ab') as f:
                f.write(b'more')

        def replace(path):
            os.rename(self.write('other', b'other bytes'), path)

        def loop(path):  # a path that no longer leads to a file
            os.remove(path)
            os.symlink(os.path.basename(path), path)

        # (what is done to the file after it was read, what check says)
        cases = [(lambda path: None, fileid.SAME), (os.remove, fileid.GONE),
                 (rewrite, fileid.REPLACED), (replace, fileid.REPLACED),
                 (loop, fileid.UNREADABLE)]
        for change, state in cases:
            path = self.write('shown.png', b'the bytes that were shown')
            decoder = pixbuf.Decoder(path)
            decoder.step()  # opened: the identity is the open file's
            recorded = decoder.identity
            self.assertEqual(fileid.check(path, recorded), fileid.SAME)
            change(path)
            self.assertEqual(fileid.check(path, recorded), state, change)
            if os.path.lexists(path):
                os.remove(path)

    def test_the_limit_holds_as_many_pixels_as_it_says_and_no_more(self):
        path = os.path.join(self.files, 'six.png')
        pixbuf.save(pixbuf.Picture(b'\x10\x20\x30' * 6, pixbuf.RGB8, 3, 2), path, 'png')
        # (the most pixels, whether the 3 x 2 picture is decoded)
        errors = {}
        for max_pixels, decoded in [(6, True), (5, False), (None, True)]:
            decoder = pixbuf.Decoder(path, max_pixels=max_pixels)
            while decoder.step():
                pass
            self.assertEqual(decoder.picture is not None, decoded, max_pixels)
            self.assertEqual(isinstance(decoder.error, pixbuf.TooLarge), not decoded, max_pixels)
            errors[max_pixels] = str(decoder.error)
        self.assertEqual(errors[5], 'too large: 3 x 2 (6 pixels) is more than the 5 pixels this '
                                    'viewer may hold (--max-pixels)')

    def test_a_size_above_2_gib_is_counted_without_wrapping(self):
        width, height = HUGE
        new_from_data = pixbuf.proto('gdk_pixbuf_new_from_data', ctypes.c_void_p,
                                     ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                                     ctypes.c_void_p)
        # The pixels are never read: a pixbuf over a small block says the size.
        block = ctypes.create_string_buffer(16)
        handle = new_from_data(ctypes.addressof(block), 0, 0, 8, width, height, width * 3,
                               None, None)
        self.assertEqual(pixbuf.byte_length(handle), width * height * 3)
        picture = pixbuf.picture_from_pixbuf(handle)
        self.assertEqual(len(picture.pixels), width * height * 3)
        self.assertEqual((picture.width, picture.height), HUGE)
        del picture

    def test_any_fault_ends_its_file_only_and_the_thread_decodes_the_next(self):
        good = self.write('good.png', png_header(1, 1))
        pixbuf.save(pixbuf.Picture(b'\x10\x20\x30' * 6, pixbuf.RGB8, 3, 2), good, 'png')

        def size_fails(width, height, kind):
            raise ValueError('no size\nsecond line')

        # (decoder, the reason in one line)
        cases = [
            (failing(OverflowError('cannot fit int into an index-sized integer'))(good),
             'OverflowError: cannot fit int into an index-sized integer'),
            (failing(MemoryError())(good), 'MemoryError'),
            (failing(KeyError('x'))(good), "KeyError: 'x'"),
            (pixbuf.Decoder(self.write('huge.gif', gif_screen(*HUGE)), max_pixels=LIMIT),
             'too large: 30000 x 30000 (900 MP) is more than the 400 MP this viewer may hold '
             '(--max-pixels)'),
            # A fault in the loader's call into Python, where it cannot raise.
            (pixbuf.Decoder(self.write('sized.jpg', jpeg_frame(64, 64)), size_fails),
             'ValueError: no size'),
        ]
        woken = threading.Event()
        worker = decoding.DecodeWorker(woken.set)
        self.addCleanup(worker.stop)
        for decoder, reason in cases + [(pixbuf.Decoder(good), None)]:
            worker.run(decoder)
            deadline = time.time() + base.SETTLE_LIMIT
            while not decoder.done and worker.thread.is_alive() and time.time() < deadline:
                woken.wait(0.1)
                woken.clear()
            self.assertTrue(worker.thread.is_alive(), reason)
            self.assertTrue(decoder.done, reason)
            if reason is None:
                self.assertIsNone(decoder.error)
                self.assertEqual(decoder.picture.packed(), b'\x10\x20\x30' * 6)
            else:
                self.assertEqual(str(decoder.error), reason)
                self.assertIsNone(decoder.picture)


def setUpModule():
    base.setUpModule()


def tearDownModule():
    base.tearDownModule()
    for folder, _, names in os.walk(TRASH_HOME, topdown=False):
        for name in names:
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)


class Gated(pixbuf.Decoder):
    """Decodes only once the test opens `gate`."""
    gate = threading.Event()

    def step(self):
        self.gate.wait(base.SETTLE_LIMIT)
        return pixbuf.Decoder.step(self)


class HostileWindowTests(base.WindowCase):
    def key(self, app, keysym):
        base.X.key(keysym)
        self.settle(app)

    def capture(self):
        errors = StringIO()
        stderr, sys.stderr = sys.stderr, errors

        def restore():
            sys.stderr = stderr
        self.addCleanup(restore)
        return errors

    def launch(self, paths, size=(320, 240), **options):
        photos = photolist.PhotoList(paths, decoder=options.pop('decoder', pixbuf.Decoder),
                                     max_pixels=options.pop('max_pixels', None))
        app = base.viewer.App(self.root, base.m, base.gfx, photos, size, **options)
        self.apps.append(app)
        self.settle(app)
        return app

    def test_huge_headers_are_skipped_and_the_readable_file_after_them_shows(self):
        good = [self.write('a%d.png' % i, base.detailed_rgb(60, 40, seed=i)) for i in (1, 2)]
        hostile = []
        for name, make in HOSTILE:
            path = os.path.join(self.files, 'b-' + name)
            with open(path, 'wb') as f:
                f.write(make(*HUGE))
            hostile.append(path)
        errors = self.capture()
        # First among them, and between two readable files.
        for paths, key in [(hostile + good[:1], None), (good[:1] + hostile + good[1:], 'n')]:
            app = self.launch(paths, max_pixels=LIMIT)
            if key:
                self.key(app, key)
            window = app.window
            self.assertEqual(window.session.picture.name, paths[-1], paths)
            self.assert_shows(window, paths)
            for path in hostile:
                line = 'viewer: cannot open image: %s: too large: 30000 x 30000 (900 MP)' % path
                self.assertIn(line, errors.getvalue())
            if key:  # all three in the one move's notes
                self.assertEqual([n.split(':')[0] for n in window.notes],
                                 ['skipped ' + os.path.basename(p) for p in hostile])
            self.assertIn('skipped b-hu', window.status['text'])
            app.close()

    def test_a_picture_the_module_cannot_take_is_skipped_like_an_unreadable_file(self):
        paths = [self.write(name, base.detailed_rgb(60, 40, seed=i))
                 for i, name in enumerate(('refused.png', 'taken.png'))]
        hand_over = pixbuf.Picture.hand_over

        def refusing(picture, module, renderer):
            if picture.name.endswith('refused.png'):
                raise MemoryError('Could not allocate memory for image')
            return hand_over(picture, module, renderer)
        pixbuf.Picture.hand_over = refusing
        self.addCleanup(setattr, pixbuf.Picture, 'hand_over', hand_over)
        errors = self.capture()
        app = self.launch(paths)
        self.settle(app)
        window = app.window
        self.assertEqual(window.session.picture.name, paths[1])
        self.assertEqual([e.source for e in app.photos.entries], paths[1:])
        self.assertIn('skipped refused.png: MemoryError: Could not allocate memory for image',
                      window.notes)
        self.assertIn('refused.png: MemoryError', errors.getvalue())
        self.assert_shows(window, 'the one after')

    def test_trash_refuses_a_file_renamed_over_the_one_shown_and_shows_the_new_one(self):
        shown = self.write('a.png', base.detailed_rgb(60, 40, seed=1))
        other = self.write('b.png', base.detailed_rgb(30, 50, seed=2))
        app = self.launch([shown, other])
        window = app.window
        self.key(app, 'Delete')
        os.rename(other, shown)  # the name shown is another file now
        self.key(app, 'y')
        self.assertTrue(os.path.exists(shown))
        self.assertFalse(os.path.exists(os.path.join(TRASH_HOME, 'Trash', 'files', 'a.png')))
        self.assertIn('not moved to the trash: a.png changed since it was read', window.notes)
        # Read again: what the name holds now is shown.
        self.assertEqual((window.session.picture.width, window.session.picture.height),
                         (30, 50))
        self.assert_shows(window, 'read again')
        # And trashed once asked again, as it is the file shown now.
        self.key(app, 'Delete')
        self.key(app, 'y')
        self.assertFalse(os.path.exists(shown))

    def test_a_file_gone_or_unreadable_leaves_the_list_when_shown_again_or_acted_on(self):
        paths = [self.write('p%d.png' % i, base.detailed_rgb(40 + i, 30, seed=i))
                 for i in range(4)]
        errors = self.capture()
        app = self.launch(paths)
        window, photos = app.window, app.photos
        self.key(app, 'n')  # p1, with p0 held behind
        os.remove(paths[0])
        self.key(app, 'p')  # shown again: noticed
        self.assertEqual([e.source for e in photos.entries], paths[1:])
        self.assertEqual(window.session.picture.name, paths[1])
        self.assertIn('skipped p0.png: the file is gone', window.notes)
        self.assertIn('viewer: cannot open image: %s: the file is gone' % paths[0],
                      errors.getvalue())
        self.assert_shows(window, 'after the gone one')
        # Acted on: Delete on a file that went meanwhile says so; it leaves.
        os.remove(paths[1])
        self.key(app, 'Delete')
        self.assertIn('not moved to the trash: p1.png is gone', window.notes)
        self.assertEqual([e.source for e in photos.entries], paths[2:])
        self.assertEqual(window.session.picture.name, paths[2])
        # And c copies no path that names nothing now.
        self.root.clipboard_clear()
        os.rename(paths[2], paths[2] + '.moved')
        self.key(app, 'c')
        self.assertIn('not copied: p2.png is gone', window.notes)
        self.assertEqual([e.source for e in photos.entries], paths[3:])
        os.rename(paths[2] + '.moved', paths[2])


    def test_i_and_escape_where_no_image_could_be_opened(self):
        bad = []
        for i in range(2):
            bad.append(os.path.join(self.files, 'bad%d.png' % i))
            with open(bad[-1], 'wb') as f:
                f.write(b'not an image')
        Gated.gate.clear()
        # The first window opens before any file is known to be unreadable.
        app = base.viewer.App(self.root, base.m, base.gfx,
                              photolist.PhotoList(bad, decoder=Gated), (200, 150))
        self.apps.append(app)
        errors = self.capture()
        Gated.gate.set()
        self.settle(app)
        window = app.window
        self.assertIsNone(app.photos.current_entry())
        self.assertIn('none of the images could be opened', window.status['text'])
        self.key(app, 'i')
        self.assertIn('no image is open', window.actions.details.label['text'])
        self.key(app, 'Escape')  # the panel goes, the window stays
        self.assertFalse(window.actions.details.shown)
        self.assertIs(app.window, window)
        self.key(app, 'Escape')
        self.assertIsNone(app.window)
        self.assertIn('bad0.png', errors.getvalue())

    def test_escape_closes_an_open_panel_before_it_quits(self):
        app = self.launch([self.write('a.png', base.detailed_rgb(60, 40))])
        window = app.window
        window.zoom(True)
        zoom = window.session.state.zoom_x
        for key in ('i', 'h'):
            self.key(app, key)
            panel = window.actions.details if key == 'i' else window.actions.help
            self.assertTrue(panel.shown, key)
            self.key(app, 'Escape')
            self.assertFalse(panel.shown, key)
            self.assertIs(app.window, window, key)
            self.assertEqual(window.session.state.zoom_x, zoom, key)
            self.assert_shows(window, key)
        self.key(app, 'Escape')
        self.assertIsNone(app.window)

    def test_a_long_name_in_a_narrow_window_keeps_its_ends_in_the_status_line(self):
        name = 'a-very-long-holiday-name-' * 8 + 'end.png'  # 207 characters
        paths = [self.write(name, base.detailed_rgb(60, 40, seed=1)),
                 self.write('b.png', base.detailed_rgb(30, 20, seed=2))]
        for notes in ([], ['skipped one.png: not an image', 'skipped two.png: not an image']):
            app = self.launch(paths)
            window = app.window
            window.notes = list(notes)
            window.show_status()
            text = window.status['text']
            room = window.status.winfo_width() - 2 * int(window.status['padx'])
            self.assertTrue(text.startswith('a-very') and '...' in text, text)
            self.assertIn('nd.png  1/2  ', text)
            if not notes:
                self.assertLessEqual(window.font.measure(text), room, text)
            else:  # the newest note stays (the window's edge may cut it), the oldest goes
                self.assertTrue(text.endswith('skipped two.png: not an image'), text)
                self.assertNotIn('one.png', text)
                shown = text[:text.index('  skipped')]
                self.assertLessEqual(window.font.measure(shown), room, text)
            app.close()

    def test_a_jpeg_on_its_side_is_sized_upright_in_every_place(self):
        # 2400 x 1800 as stored, 1800 x 2400 upright: fitted into 240 x 320 it
        # is first shown by its 1/4 decode (1/8 would do for it stored).
        path = os.path.join(self.files, 'turned.jpg')
        test_viewer.write_oriented_jpeg(path, base.detailed_rgb(2400, 1800, seed=5), 6)
        app = self.launch([path], None)
        window = app.window
        # Portrait, as tall as the screen allows (stored, it is landscape).
        area = (window.area.winfo_width(), window.area.winfo_height())
        self.assertLess(area[0], area[1])
        self.assertGreater(area[1], base.viewer.SCREEN_SHARE * window.top.winfo_screenheight() -
                           2 * base.viewer.STATUS_HEIGHT)
        app.close()
        app = self.launch([path], (240, 320))
        window, session = app.window, app.window.session
        # At fit, painted from the smaller decode, upright.
        self.assertEqual((session.picture.width, session.picture.height), (450, 600))
        fit = '%dx%d' % (1800, 2400)
        # (key, size in the status line, the zoom it shows)
        for key, zoom in [(None, '13.4%'), ('0', '100%'), ('f', '13.4%')]:
            if key:
                self.key(app, key)
            text = window.session.status(app.photos.position(), (), None)
            self.assertIn('  %s JPEG' % fit, text, key)
            self.assertIn('zoom %s  ' % zoom, text, key)
            self.assertEqual(session.image_rect()[2:], (240, 320) if zoom == '13.4%' else
                             (1800, 2400), key)
        self.key(app, 'i')
        self.assertIn('Dimensions  1800 x 2400', window.actions.details.label['text'])


if __name__ == '__main__':
    unittest.main()
