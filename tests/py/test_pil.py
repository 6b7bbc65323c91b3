"""Hand-over of PIL RGB images: the packed copy, its trace lines, refusals,
and the copy outliving the host's record."""
import ctypes
import unittest

import hostlib
import _no_vantrel_imagerenderer as m
from pilrecord import PilImage, wrap_address

Quiet = hostlib.Quiet
PRELUDE = "from pilrecord import PilImage, wrap_address\nr = m.create(0)\n"


def block_lines(out):
    """The lines of one call, from its opening line on."""
    lines = out.splitlines()
    return lines[lines.index('- set_image_pilinternal'):]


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



if __name__ == '__main__':
    unittest.main()
