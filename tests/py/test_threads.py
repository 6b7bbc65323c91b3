"""A host with a second thread: while the main thread paints through the
module, another uses the graphics layer (ctypes gives up the interpreter
lock on each call, so both run inside the layer at once). Nothing crashes
and the picture is the one painted alone."""
import os
import sys
import threading
import time
import unittest

import hostlib
import gfxlayer
import _no_vantrel_imagerenderer as m

WIDTH, HEIGHT = 320, 240
SRC_W, SRC_H = 300, 200
# Fewer under ThreadSanitizer (make test-tsan), which runs them tens of
# times slower and finds a race in one meeting.
ROUNDS = int(os.environ.get('IMAGERENDERER_THREAD_ROUNDS', 200))


class TwoThreadHostTest(unittest.TestCase):

    def test_a_second_thread_uses_the_layer_while_the_first_paints(self):
        pixels = bytes(bytearray((i * 7 + i // 900) & 255 for i in range(SRC_W * SRC_H * 3)))
        context = gfxlayer.BitmapContext(WIDTH, HEIGHT)
        context.make_current()
        view = gfxlayer.view_register(0, 0, WIDTH, HEIGHT)
        with hostlib.Quiet():
            r = m.create(view)
            m.set_image_string(r, pixels, 1, SRC_W, SRC_H)
            m.set_scale(r, 1.7, 1.3)

        def paint(turns=False):
            m.refresh_rect(r, 0, 0, WIDTH, HEIGHT)
            while m.on_idle(r):
                if turns:
                    time.sleep(0)  # as an event loop lets other threads run

        paint()
        alone = context.read_pixels()
        rounds = [0]
        failures = []

        def host():
            try:
                while rounds[0] < ROUNDS:
                    rounds[0] += 1
                    views = [gfxlayer.view_register(i, i, 10, 10) for i in range(10)]
                    for v in views:
                        gfxlayer.view_unregister(v)
                    context.read_pixels()
                    # Into the painted context too: the final paint covers it.
                    context.fill_rect(rounds[0] % 200, 10, 50, 40, 0xff0000)
                    own = gfxlayer.BitmapContext(64, 48)
                    own.fill_rect(3, 4, 20, 10, 0x336699)
                    own.scroll(0, 0, 64, 48, 5, -3)
                    context.ctm()
                    own.destroy()
            except Exception as error:  # reported by the main thread
                failures.append(error)
            finally:
                rounds[0] = ROUNDS

        # Threads take turns often, so that the two meet inside the layer.
        if hasattr(sys, 'setswitchinterval'):
            sys.setswitchinterval(1e-5)
        else:
            sys.setcheckinterval(1)
        thread = threading.Thread(target=host)
        thread.start()
        while rounds[0] < ROUNDS:
            paint(turns=True)
        thread.join()
        self.assertEqual(failures, [])
        paint()
        self.assertEqual(context.read_pixels(), alone)
        with hostlib.Quiet():
            m.free(r)
        gfxlayer.view_unregister(view)
        gfxlayer.make_current(None)
        context.destroy()


if __name__ == '__main__':
    unittest.main()
