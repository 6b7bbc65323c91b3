"""A host with a second thread: while the main thread paints through the
module, another uses the graphics layer (ctypes gives up the interpreter
lock on each call, so both run inside the layer at once). Nothing crashes
and the picture is the one painted alone. And threads that each paint their
own renderer into the context they made current each get their own picture."""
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


class Turns(object):
    """Lets a set of threads run one step each in a fixed order, round after
    round, so that their calls interleave the same way on every run."""

    def __init__(self, parties):
        self.parties = parties
        self.turn = 0
        self.condition = threading.Condition()

    def take(self, who, step):
        with self.condition:
            while self.turn % self.parties != who:
                self.condition.wait()
        try:
            return step()
        finally:
            with self.condition:
                self.turn += 1
                self.condition.notify_all()


class CurrentContextPerThreadTest(unittest.TestCase):
    """Every thread's make_current is its own: two threads painting two
    renderers by turns, each into its context, end with the pictures each
    paints alone; a thread that made nothing current paints nowhere; and the
    main thread's current context stays its own."""

    # Source size, zoom and offset per painter: different pictures, several
    # tiles, a fast and a quality pass each.
    PAINTERS = [((300, 200), (1.7, 1.3), (0, 0)), ((180, 150), (0.6, 0.9), (7, -5))]

    def renderer(self, index):
        (w, h), (sx, sy), (ox, oy) = self.PAINTERS[index]
        pixels = bytes(bytearray((i * (5 + 2 * index) + i // 700) & 255 for i in range(w * h * 3)))
        r = m.create(0)
        m.set_image_string(r, pixels, 1, w, h)
        m.set_scale(r, sx, sy)
        m.set_offset(r, ox, oy)
        m.set_window_size(r, WIDTH, HEIGHT)
        return r

    def paint(self, r):
        m.refresh_rect(r, 0, 0, WIDTH, HEIGHT)
        while m.on_idle(r):
            pass

    def test_each_thread_paints_into_the_context_it_made_current(self):
        count = len(self.PAINTERS)
        contexts = [gfxlayer.BitmapContext(WIDTH, HEIGHT) for _ in range(count)]
        mine = gfxlayer.BitmapContext(WIDTH, HEIGHT)
        with hostlib.Quiet():
            renderers = [self.renderer(i) for i in range(count)]
            idler = self.renderer(0)
            alone = []
            for r, context in zip(renderers, contexts):
                context.make_current()
                self.paint(r)
                alone.append(context.read_pixels())
                context.clear(0)
        self.assertNotEqual(alone[0], alone[1])
        mine.make_current()
        turns = Turns(count)
        busy = [True] * count
        failures = []
        seen = []

        def step(who, call):
            try:
                busy[who] = bool(call()) and busy[who]
            except Exception as error:  # reported by the main thread
                failures.append(error)
                busy[who] = False
            return not any(busy)

        def painter(who):
            r = renderers[who]
            # Every painter makes its choice before any paints: a choice that
            # leaked to the others would send their tiles here.
            turns.take(who, lambda: step(who, lambda: contexts[who].make_current() or True))
            turns.take(who, lambda: step(who, lambda: m.refresh_rect(r, 0, 0, WIDTH, HEIGHT)
                                         or True))
            # All leave in the same round, once every renderer is done.
            while not turns.take(who, lambda: step(who, lambda: m.on_idle(r))):
                pass

        def without_a_context():
            seen.append(gfxlayer.lib.pf_current_context())
            self.paint(idler)

        with hostlib.Quiet():
            threads = [threading.Thread(target=painter, args=(i,)) for i in range(count)]
            threads.append(threading.Thread(target=without_a_context))
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(seen, [None])
        for index, context in enumerate(contexts):
            self.assertTrue(context.read_pixels() == alone[index], 'painter %d' % index)
        self.assertEqual(gfxlayer.lib.pf_current_context(), mine.handle)
        self.assertTrue(mine.read_pixels() == b'\0' * (WIDTH * HEIGHT * 3))
        with hostlib.Quiet():
            for r in renderers + [idler]:
                m.free(r)
        gfxlayer.make_current(None)
        for context in contexts + [mine]:
            context.destroy()


if __name__ == '__main__':
    unittest.main()
