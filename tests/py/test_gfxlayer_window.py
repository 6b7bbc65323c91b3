"""Window contexts through the host face: a Tk widget's X11 window on a
private Xvfb, drawn into and read back through the layer's own connection."""
import os
import subprocess
import sys
import unittest

import hostlib
import gfxlayer
from test_gfxlayer import BACKGROUND, SCROLLS, expected_pixels, scrolled
from test_gfxlayer_cairo import MARK, bitmap_picture, paint
from xserver import PrivateXServer

try:
    import Tkinter
except ImportError:
    try:
        import tkinter as Tkinter
    except ImportError:
        Tkinter = None

SERVER = PrivateXServer()


def setUpModule():
    if Tkinter is None:
        raise unittest.SkipTest('Tkinter is not available')
    if not SERVER.start():
        raise unittest.SkipTest('Xvfb is not available: no private X server to draw into')
    # The layer opens its connection from DISPLAY at first need.
    os.environ['DISPLAY'] = SERVER.display


def tearDownModule():
    SERVER.stop()


class WindowContextTest(unittest.TestCase):

    def setUp(self):
        self.root = Tkinter.Tk()
        self.frame = Tkinter.Frame(self.root, width=160, height=120, bg='#%06x' % BACKGROUND)
        self.frame.pack()
        self.root.update()

    def tearDown(self):
        self.root.destroy()

    def test_fills_reach_the_window(self):
        context = gfxlayer.WindowContext(self.frame.winfo_id())
        self.assertEqual((context.width, context.height), (160, 120))
        self.assertEqual(context.ctm(), (1, 0, 0, 1, 0, 0))
        self.assertEqual(context.clip_extents(), (0, 0, 160, 120))
        fills = [(0, 0, 160, 120, BACKGROUND), (10, 20, 30, 40, 0xff0000),
                 (150, 110, 20, 20, 0x00ff7f)]
        for fill in fills:
            context.fill_rect(*fill)
        context.flush()
        self.assertEqual(context.read_pixels(), expected_pixels(160, 120, BACKGROUND, fills))
        context.destroy()
        context.destroy()

    def test_a_hidpi_window_is_painted_whole_in_its_units(self):
        # A 160 x 120 window at scale 2 is an 80 x 60 view, each unit 2 x 2
        # pixels, drawn through the layer's way for scaled transforms.
        context = gfxlayer.WindowContext(self.frame.winfo_id())
        context.set_device_scale(2)
        self.assertEqual((context.device_scale, context.ctm()), (2, (2, 0, 0, 2, 0, 0)))
        context.fill_rect(0, 0, 160, 120, MARK)
        paint(context, 80, 60)
        context.flush()
        self.assertTrue(context.read_pixels() == bitmap_picture(80, 60, scale=2))
        context.destroy()

    def test_scroll_copies_on_the_server(self):
        context = gfxlayer.WindowContext(self.frame.winfo_id())
        fills = [(0, 0, 3, 2, 0xff0000), (2, 1, 4, 3, 0x00ff00), (5, 3, 3, 2, 0x0000ff),
                 (100, 50, 60, 70, 0xffff00)]
        for rect, dx, dy in SCROLLS + [((0, 0, 160, 120), 37, -22)]:
            context.clear(BACKGROUND)
            for fill in fills:
                context.fill_rect(*fill)
            before = context.read_pixels()
            # Nothing covers the window: everything can be copied.
            self.assertEqual(context.scroll(rect[0], rect[1], rect[2], rect[3], dx, dy), [])
            self.assertEqual(context.read_pixels(), scrolled(before, 160, 120, rect, dx, dy),
                             (rect, dx, dy))
        context.destroy()

    def test_follows_a_resize(self):
        context = gfxlayer.WindowContext(self.frame.winfo_id())
        self.frame.configure(width=220, height=90)
        self.root.update()
        context.set_size(220, 90)
        self.assertEqual((context.width, context.height), (220, 90))
        context.clear(BACKGROUND)
        context.fill_rect(200, 80, 10, 5, 0x0000ff)
        self.assertEqual(context.read_pixels(),
                         expected_pixels(220, 90, BACKGROUND, [(200, 80, 10, 5, 0x0000ff)]))
        self.assertRaises(ValueError, context.set_size, 0, 10)
        context.destroy()

    def test_unknown_window_raises_and_the_process_lives_on(self):
        for window in (0, self.frame.winfo_id() + 0x100000):
            self.assertRaises(RuntimeError, gfxlayer.WindowContext, window)
        self.assertEqual(gfxlayer.WindowContext(self.frame.winfo_id()).width, 160)

    def test_no_display_raises(self):
        env = dict(os.environ)
        del env['DISPLAY']
        code = ('import sys; sys.path[:0] = %r\n'
                'import gfxlayer\n'
                'try:\n'
                '    gfxlayer.WindowContext(1)\n'
                'except RuntimeError as error:\n'
                '    print("refused %%s" %% ("DISPLAY is not set" in str(error)))\n') % (hostlib.PATHS,)
        child = subprocess.Popen([sys.executable, '-c', code], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = child.communicate()
        self.assertEqual((child.returncode, hostlib.text(out)), (0, 'refused True\n'), err)


class WindowNotYetMappedTest(unittest.TestCase):
    """A host that asks for a context right after making its widget, before
    Tk has sent the window to the server, is told what to do."""

    def setUp(self):
        self.root = Tkinter.Tk()
        self.frame = Tkinter.Frame(self.root, width=64, height=48)
        self.frame.pack()

    def tearDown(self):
        self.root.destroy()

    def test_names_the_cure_which_then_works(self):
        window = self.frame.winfo_id()
        with self.assertRaises(RuntimeError) as refused:
            gfxlayer.WindowContext(window)
        self.assertIn('update_idletasks()', str(refused.exception))
        self.assertIn('does not know that window', str(refused.exception))
        self.frame.update_idletasks()
        context = gfxlayer.WindowContext(window)
        self.assertEqual((context.width, context.height), (64, 48))
        context.destroy()


if __name__ == '__main__':
    unittest.main()
