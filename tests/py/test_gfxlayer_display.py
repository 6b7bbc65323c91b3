"""Window contexts in hosts that fork or lose their X server: a child of
fork never writes to its parent's connection and makes its own, and a host
whose server goes away lives on with its bitmap contexts."""
import os
import signal
import time
import unittest

import hostlib
import gfxlayer
import _no_vantrel_imagerenderer as m
from xserver import PrivateXServer, root_window

SERVER = PrivateXServer()
SRC_W, SRC_H = 64, 48
PIXELS = bytes(bytearray((i * 5 + i // 192) & 255 for i in range(SRC_W * SRC_H * 3)))


def setUpModule():
    if not SERVER.start():
        raise unittest.SkipTest('Xvfb is not available: no private X server to draw into')
    os.environ['DISPLAY'] = SERVER.display
    layer_connects(SERVER.display)


def layer_connects(display):
    """Waits until the layer has its connection: on a busy machine a server
    that has just started may refuse a connection or two (the layer tries
    again at its next need)."""
    window = root_window(display)
    deadline = time.time() + 20
    while gfxlayer.lib.pf_window_state(window) == gfxlayer.WINDOW_NO_DISPLAY:
        if time.time() > deadline:
            raise AssertionError('the layer cannot connect to %s' % display)
        time.sleep(0.05)
    return window


def tearDownModule():
    SERVER.stop()


def paint(context, view, read=True):
    """The module paints PIXELS at their own size into `context`; returns
    the first row of the picture as the context then holds it."""
    context.make_current()
    with hostlib.Quiet():
        r = m.create(view)
        m.set_image_string(r, PIXELS, 1, SRC_W, SRC_H)
    m.refresh_rect(r, 0, 0, SRC_W, SRC_H)
    while m.on_idle(r):
        pass
    with hostlib.Quiet():
        m.free(r)
    return context.read_pixels()[:SRC_W * 3] if read else None


# The sanitizer's allocator (GCC 12's) takes no lock around fork: see
# test_paint's forked child.
@unittest.skipIf('libasan' in os.environ.get('LD_PRELOAD', ''),
                 'the sanitizer allocator is not fork-safe with other threads')
class ForkTest(unittest.TestCase):

    def test_a_forked_painter_leaves_the_parents_connection_alone(self):
        window = root_window(SERVER.display)
        view = gfxlayer.view_register(0, 0, SRC_W, SRC_H)
        context = gfxlayer.WindowContext(window)
        first_row = paint(context, view)
        self.assertEqual(first_row, PIXELS[:SRC_W * 3])
        for round in range(8):
            context.fill_rect(0, 0, SRC_W, SRC_H, 0x102030 + round)
            child = os.fork()
            if child == 0:
                signal.alarm(30)  # a child stuck on the parent's stream would hang
                status = 1
                try:
                    # The inherited context is the parent's: it draws nothing.
                    context.fill_rect(0, 0, 8, 8, 0xff00ff)
                    paint(context, view, read=False)
                    own = gfxlayer.WindowContext(layer_connects(SERVER.display))
                    own.fill_rect(0, 0, SRC_W, SRC_H, 0)
                    status = 0 if paint(own, view) == first_row else 3
                    own.destroy()
                    context.destroy()
                except BaseException:
                    status = 2
                os._exit(status)
            _, status = os.waitpid(child, 0)
            self.assertEqual(status, 0, round)
            # The parent's connection goes on: what it draws now shows.
            self.assertEqual(paint(context, view), first_row, round)
        gfxlayer.make_current(None)
        context.destroy()
        gfxlayer.view_unregister(view)


class LostServerTest(unittest.TestCase):

    def test_a_host_whose_server_goes_away_lives_on_with_its_bitmaps(self):
        # In a child with a server of its own, which it kills.
        code = '''
import os, sys
sys.path[:0] = %r
import gfxlayer
import test_gfxlayer_display as t
from xserver import PrivateXServer, root_window
server = PrivateXServer()
assert server.start()
os.environ['DISPLAY'] = server.display
view = gfxlayer.view_register(0, 0, t.SRC_W, t.SRC_H)
window = gfxlayer.WindowContext(t.layer_connects(server.display))
assert t.paint(window, view) == t.PIXELS[:t.SRC_W * 3]
server.process.kill()
server.process.wait()
server.process = None
# Drawing into the window meets the broken connection, and does nothing.
window.fill_rect(0, 0, 10, 10, 0xff0000)
window.flush()
t.paint(window, view, read=False)
for use in (window.read_pixels, lambda: gfxlayer.WindowContext(1)):
    try:
        use()
        print('window still usable')
    except RuntimeError:
        pass
bitmap = gfxlayer.BitmapContext(t.SRC_W, t.SRC_H)
print(t.paint(bitmap, view) == t.PIXELS[:t.SRC_W * 3])
window.destroy()
print('alive')
''' % (hostlib.PATHS,)
        status, out, err = hostlib.run_host(code)
        self.assertEqual((status, out.splitlines()[-2:]), (0, ['True', 'alive']), err)


if __name__ == '__main__':
    unittest.main()
