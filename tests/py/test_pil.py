"""Hand-over of PIL RGB images: the packed copy, its trace lines, refusals,
and the copy outliving the host's record. Under Python 2.7 PIL's record,
built with ctypes; under Python 3 a Pillow image (where Pillow is installed:
Debian's for the system's python3)."""
import ctypes
import unittest

import hostlib
import _no_vantrel_imagerenderer as m
if not hostlib.PY3:
    from pilrecord import PilImage, wrap_address

Quiet = hostlib.Quiet
PRELUDE = "from pilrecord import PilImage, wrap_address\nr = m.create(0)\n"


def block_lines(out):
    """The lines of one call, from its opening line on."""
    lines = out.splitlines()
    return lines[lines.index('- set_image_pilinternal'):]


@unittest.skipIf(hostlib.PY3, "PIL's record is read under Python 2.7 only")
class PilTests(unittest.TestCase):
    def test_two_by_two_block_and_trace(self):
        im = PilImage(2, 2, [[(1, 2, 3, 200), (4, 5, 6, 201)],
                             [(7, 8, 9, 202), (10, 11, 12, 203)]])
        with Quiet():
            r = m.create(0)
        with hostlib.Capture() as out:
            self.assertIsNone(m.set_image_pilinternal(r, im.wrapped()))
        got = out.text.splitlines()
        block = got[6][len('imagedata at '):]
        self.assertEqual(got, [
            '- set_image_pilinternal',
            'Got Imaging pointer at %#x' % im.address(),
            'im->image = 0x3000', 'im->image8 = 0x1000',
            'im->image32 = %#x' % im.record.image32, 'im->block = 0x4000',
            'imagedata at ' + block, 'renderer_set_image...',
            'image_set, format = 1', '* set image data RGB8 2x2 at ' + block])
        # The block: the packed pixels, then the last pixel's fourth byte.
        self.assertEqual(ctypes.string_at(int(block, 16), 13),
                         ''.join(chr(v) for v in range(1, 13)) + chr(203))
        with Quiet():  # the next image frees the first block, free the second
            m.set_image_pilinternal(r, im.wrapped())
        del im  # the host may drop its record at once
        self.assertEqual(m.get_image_rect(r), (0, 0, 2, 2))
        with Quiet():
            m.free(r)

    def test_refusals_keep_the_previous_image(self):
        cases = [
            # (record arguments, error text, lines printed after the opening one)
            ("4, 4, mode='RGBA'", 'Only RGB8 is supported', 1),
            ("4, 4, mode='L'", 'Only RGB8 is supported', 1),
            ("4, 4, mode='P'", 'Only RGB8 is supported', 1),
            ("4, 4, mode='RGBX'", 'Only RGB8 is supported', 1),
            ("4, 4, type_=1", 'Only RGB8 is supported', 1),
            # Sizes that cannot be copied; their rows are never read.
            ("-1, 4, rows=False", 'not valid', 5),
            ("4, -3, rows=False", 'not valid', 5),
            ("1000000000, 1000000000, rows=False", 'too large', 5),
            ("715827883, 1, rows=False", 'too large', 5),
            # A record without its row table has nothing to copy from.
            ("4, 4, row_table=False", 'no row table', 5),
            ("1, 1, rows=False, row_table=False", 'no row table', 5),
        ]
        for args, error, printed in cases:
            code = PRELUDE + (
                "m.set_image_string(r, 'x' * 300, 1, 10, 10)\n"
                "im = PilImage(%s)\n"
                "try:\n"
                "    m.set_image_pilinternal(r, im.wrapped())\n"
                "except Exception as e:\n"
                "    print '%%s: %%s' %% (type(e).__name__, e)\n"
                "print m.get_image_rect(r)\n") % args
            got = block_lines(hostlib.trace(code))
            self.assertEqual(len(got), 1 + printed + 2, (args, got))
            self.assertTrue(got[1].startswith('Got Imaging pointer at '), got)
            self.assertIn(error, got[-2])
            self.assertTrue(got[-2].startswith('ValueError'), got)
            self.assertEqual(got[-1], '(0, 0, 10, 10)')

    def test_second_argument_must_wrap_an_address(self):
        with Quiet():
            r = m.create(0)
            self.assertRaises(TypeError, m.set_image_pilinternal, r, 5)
            self.assertRaises(ValueError, m.set_image_pilinternal, r, wrap_address(None))
            self.assertRaises(TypeError, m.set_image_pilinternal, 5, wrap_address(None))
            m.free(r)

    def test_empty_images(self):
        for width, height in [(0, 5), (5, 0), (0, 0)]:
            with Quiet():
                r = m.create(0)
                im = PilImage(width, height)
                self.assertIsNone(m.set_image_pilinternal(r, im.wrapped()))
            self.assertEqual(m.get_image_rect(r), (0, 0, width, height))
            with Quiet():
                m.refresh_rect(r, 0, 0, 100, 100)
            self.assertFalse(m.on_idle(r))  # nothing to show
            with Quiet():
                m.free(r)


@unittest.skipUnless(hostlib.PY3 and hostlib.has_pillow(), 'no Pillow for this Python 3')
class PillowTests(unittest.TestCase):
    """Pillow's image through its public interface: what tobytes() gives is
    what is shown, whatever the release's record layout."""

    def setUp(self):
        from PIL import Image
        self.Image = Image
        with Quiet():
            self.r = m.create(0)

    def tearDown(self):
        with Quiet():
            m.free(self.r)

    def painted(self, setter):
        """The window a fresh renderer paints at zoom 1.5 x 0.75 after `setter(r)`."""
        import gfxlayer
        context = gfxlayer.BitmapContext(120, 80)
        context.make_current()
        view = gfxlayer.view_register(0, 0, 120, 80)
        try:
            with Quiet():
                r = m.create(view)
                m.set_window_size(r, 120, 80)
                m.set_scale(r, 1.5, 0.75)
                setter(r)
                m.refresh_rect(r, 0, 0, 120, 80)
                while m.on_idle(r):
                    pass
                m.free(r)
            return context.read_pixels()
        finally:
            gfxlayer.make_current(None)
            gfxlayer.view_unregister(view)
            context.destroy()

    def test_rgb_image_paints_as_its_tobytes(self):
        pixels = hostlib.pixel_bytes((i * 37 + (i // 201) * 11) & 255 for i in range(67 * 41 * 3))
        image = self.Image.frombytes('RGB', (67, 41), pixels)
        self.assertEqual(image.tobytes(), pixels)
        expected = self.painted(lambda r: m.set_image_string(r, image.tobytes(), 1, 67, 41))
        self.assertEqual(self.painted(lambda r: m.set_image_pilinternal(r, image)), expected)
        self.assertEqual(self.painted(lambda r: m.set_image_pilinternal(r, image.im)), expected)
        # A copy: the image may change or go at once.
        copied = image.copy()

        def hand_over_then_change(r):
            m.set_image_pilinternal(r, copied)
            copied.paste((0, 0, 0), (0, 0, 67, 41))
        self.assertEqual(self.painted(hand_over_then_change), expected)

    def test_trace_lines(self):
        image = self.Image.new('RGB', (3, 2), (1, 2, 3))
        with hostlib.Capture() as out:
            m.set_image_pilinternal(self.r, image)
        got = out.text.splitlines()
        block = got[2][len('imagedata at '):]
        self.assertEqual(got, ['- set_image_pilinternal', 'Got Imaging pointer at %#x' % id(image),
                               'imagedata at ' + block, 'renderer_set_image...',
                               'image_set, format = 1', '* set image data RGB8 3x2 at ' + block])
        self.assertEqual(m.get_image_rect(self.r), (0, 0, 3, 2))

    def test_other_modes_are_refused_and_change_nothing(self):
        with Quiet():
            m.set_image_string(self.r, b'x' * 300, 1, 10, 10)
        for mode in ('L', 'RGBA', 'P', '1', 'I;16', 'CMYK'):
            image = self.Image.new(mode, (4, 4))
            for given in (image, image.im):
                with hostlib.Capture() as out:
                    with self.assertRaises(ValueError) as refused:
                        m.set_image_pilinternal(self.r, given)
                self.assertEqual(str(refused.exception), 'Only RGB8 is supported')
                self.assertEqual(out.text.splitlines()[1:],
                                 ['Got Imaging pointer at %#x' % id(given)], mode)
                self.assertEqual(m.get_image_rect(self.r), (0, 0, 10, 10))

    def test_what_is_not_an_image_raises_type_error(self):
        with Quiet():
            for thing in (5, b'RGB', None):
                self.assertRaises(TypeError, m.set_image_pilinternal, self.r, thing)


if __name__ == '__main__':
    unittest.main()
