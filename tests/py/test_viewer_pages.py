"""Pages and vectors in a real window on a private Xvfb: a multi-page TIFF's
status line says "page 1 of N" and ] and [ step through its pages, each
page's pixels as the file holds them (read through libtiff); an SVG is drawn
again by its loader at the zoom shown, within the size cap, and painted as
the module paints any picture."""
import struct
import unittest

import test_viewer_window as base  # the private Xvfb and its helpers
from imagerenderer_viewer import pages, vectors  # noqa: E402
from test_viewer_photo import noise  # noqa: E402


def setUpModule():
    base.setUpModule()


def tearDownModule():
    base.tearDownModule()


def multipage_tiff(pictures):
    """A little-endian TIFF of the RGB8 `pictures`, one page each,
    uncompressed, in one strip a page."""
    out = bytearray(b'II*\x00\x00\x00\x00\x00')
    link = 4  # where the offset of the next page's directory goes
    for picture in pictures:
        rows = picture.packed()
        strip = len(out)
        out += rows
        bits = len(out)
        out += struct.pack('<3H', 8, 8, 8)
        if len(out) % 2:
            out += b'\x00'
        tags = [(256, 4, 1, picture.width), (257, 4, 1, picture.height), (258, 3, 3, bits),
                (259, 3, 1, 1), (262, 3, 1, 2), (273, 4, 1, strip), (277, 3, 1, 3),
                (278, 4, 1, picture.height), (279, 4, 1, len(rows)), (284, 3, 1, 1)]
        directory = len(out)
        struct.pack_into('<I', out, link, directory)
        out += struct.pack('<H', len(tags))
        for tag, kind, count, value in tags:
            packed = struct.pack('<H', value) + b'\x00\x00' if kind == 3 and count == 1 else \
                struct.pack('<I', value)
            out += struct.pack('<HHI', tag, kind, count) + packed
        link = len(out)
        out += b'\x00\x00\x00\x00'
    return bytes(out)


def with_alpha(picture):
    rgb = bytearray(picture.packed())
    rgba = bytearray(len(rgb) // 3 * 4)
    for channel in range(3):
        rgba[channel::4] = rgb[channel::3]
    rgba[3::4] = b'\xff' * (len(rgb) // 3)
    return bytes(rgba)


class PageTests(base.WindowCase):
    def test_a_multi_page_tiff_says_so_and_steps_through_its_pages(self):
        sheets = [noise(40, 30, 3, seed=1), noise(50, 20, 3, seed=2), noise(30, 30, 3, seed=3)]
        path = self.write('scan.png', sheets[0])  # a file of one page first
        tiff = path[:-4] + '.tiff'
        with open(tiff, 'wb') as stream:
            stream.write(multipage_tiff(sheets))
        self.assertEqual((pages.page_count(tiff), pages.page_count(path)), (3, 1))
        for index, sheet in enumerate(sheets):
            page = pages.read_page(tiff, index)
            self.assertEqual((page.width, page.height), (sheet.width, sheet.height), index)
            self.assertTrue(page.packed() == with_alpha(sheet), index)
        with self.assertRaises(pages.PageError):
            pages.read_page(tiff, 3)
        # Wide enough for the page beside the newest note: in less room the
        # older notes, the page's among them, give way to it.
        app = self.open([path, tiff], (480, 150))
        window = app.window
        status = lambda: window.status['text']  # noqa: E731
        self.assertNotIn('page', status())
        base.X.key('bracketright')
        self.settle(app)
        self.assertIn('not a multi-page file', status())
        base.X.key('n')
        self.settle(app)
        self.assertIn('page 1 of 3', status())
        # gdk-pixbuf's loader reads the first page as RGBA, as libtiff does.
        self.assertTrue(window.session.picture.packed() == with_alpha(sheets[0]))
        # (key, the page shown after, a note)
        script = [('bracketright', 1, None), ('bracketright', 2, None),
                  ('bracketright', 2, 'no other page that way'), ('bracketleft', 1, None)]
        for key, index, note in script:
            base.X.key(key)
            self.settle(app)
            # A page is read on a thread of its own: its end too.
            self.pump_until(app, lambda: window.actions.reading is None, 'no page came')
            self.settle(app)
            self.assertIn('page %d of 3' % (index + 1), status())
            picture = window.session.picture
            self.assertEqual((picture.width, picture.height), (sheets[index].width,
                                                               sheets[index].height))
            self.assertTrue(picture.packed() == with_alpha(sheets[index]), key)
            if note:
                self.assertIn(note, status())
            self.assert_shows(window, 'page %d' % (index + 1))


    def test_an_svg_is_drawn_anew_at_the_zoom_shown_within_the_cap(self):
        path = self.write('unused.png', noise(4, 4, 3))[:-len('unused.png')] + 'lines.svg'
        with open(path, 'wb') as stream:
            stream.write(b'<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30">'
                         b'<rect width="40" height="30" fill="white"/>'
                         b'<path d="M2 2 L38 27 M5 25 L35 4" stroke="black" stroke-width="0.7"/>'
                         b'<circle cx="20" cy="15" r="6.3" fill="none" stroke="red"/></svg>')
        app = self.open([path], (320, 240))
        window = app.window
        cap = vectors.MAX_PIXELS
        self.addCleanup(setattr, vectors, 'MAX_PIXELS', cap)

        def settled():
            # A drawing runs on a thread of its own: its end too.
            self.settle(app)
            self.pump_until(app, lambda: not (window.actions.sharpening or
                                              window.actions.drawing), 'no drawing came')
            self.settle(app)

        def drawn(width, height):
            return vectors.draw(path, (width, height), (40, 30)).packed()

        # (key, the raster drawn for the zoom shown, what the status line says of the zoom)
        script = [(None, (40, 30), 'zoom 100%'),  # a first window enlarges nothing
                  ('f', (321, 240), 'zoom 801%'),  # fitted: 320.5 / 40 of its own size
                  ('0', (40, 30), 'zoom 100%'), ('equal', (50, 38), 'zoom 125%'),
                  ('minus', (40, 30), 'zoom 100%'), ('minus', (40, 30), 'zoom 80%')]
        for key, size, zoom in script:
            if key:
                base.X.key(key)
            settled()
            picture = window.session.picture
            self.assertEqual((picture.width, picture.height), size, key)
            self.assertTrue(picture.packed() == drawn(*size), key)
            long_status = window.session.status(app.photos.position())
            self.assertIn('40x30 SVG', long_status)
            self.assertIn(zoom, long_status)
            self.assert_shows(window, 'after %s' % key)
        vectors.MAX_PIXELS = 120 * 90
        base.X.key('f')
        settled()
        picture = window.session.picture
        self.assertEqual((picture.width, picture.height), (120, 90))  # the cap
        self.assertIn('zoom 801%', window.session.status(app.photos.position()))
        self.assert_shows(window, 'fitted, within the cap')


if __name__ == '__main__':
    unittest.main()
