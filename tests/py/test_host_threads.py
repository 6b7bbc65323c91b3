"""A threaded host, under 2.7 and 3: the module lets the interpreter's lock go
while the engine paints, so another Python thread keeps its pace; threads
that race `free` against every other call see exact pictures or the
stale-handle ValueError, never freed memory; and host code that a method
runs (a wake-up, an owner's __del__, Pillow's attributes, a buffer export)
may free the renderer under the method's feet."""
import gc
import os
import sys
import threading
import time
import unittest

import hostlib
import gfxlayer
import _no_vantrel_imagerenderer as m

PY3 = hostlib.PY3
Quiet = hostlib.Quiet
WIN_W, WIN_H = 160, 120
SRC_W, SRC_H = 150, 110
STALE = 'renderer handle is not valid'
# Fewer under ThreadSanitizer (make test-tsan), which runs them tens of
# times slower and finds a race in one meeting.
ROUNDS = int(os.environ.get('IMAGERENDERER_THREAD_ROUNDS', 60))


def rgb_pixels(width=SRC_W, height=SRC_H):
    return hostlib.pixel_bytes((i * 13 + (i // 451) * 5) & 255 for i in range(width * height * 3))


def take_turns_often():
    """Threads switch often, so that they meet inside the module."""
    if hasattr(sys, 'setswitchinterval'):
        previous = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)
        return lambda: sys.setswitchinterval(previous)
    previous = sys.getcheckinterval()
    sys.setcheckinterval(1)
    return lambda: sys.setcheckinterval(previous)


class Canvas(object):
    """A bitmap context and a view on it."""

    def __init__(self, width=WIN_W, height=WIN_H):
        self.width, self.height = width, height
        self.context = gfxlayer.BitmapContext(width, height)
        self.view = gfxlayer.view_register(0, 0, width, height)

    def renderer(self, pixels, zoom=(1.0, 1.0), size=(SRC_W, SRC_H)):
        with Quiet():
            r = m.create(self.view)
            m.set_window_size(r, self.width, self.height)
            m.set_scale(r, *zoom)
            m.set_image_string(r, pixels, 1, size[0], size[1])
        return r

    def close(self):
        gfxlayer.view_unregister(self.view)
        self.context.destroy()


def paint_all(r):
    m.refresh_rect(r, 0, 0, WIN_W, WIN_H)
    while m.on_idle(r):
        pass


def run_in_thread(work):
    """Runs `work()` on a thread of its own; returns what it raised or None."""
    caught = []

    def body():
        try:
            work()
        except BaseException as error:  # reported by the caller
            caught.append(error)
    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return caught[0] if caught else None


class PaceTest(unittest.TestCase):
    def test_a_second_thread_keeps_its_pace_while_the_quality_pass_renders(self):
        # One process_queue call paints the quality pass of a large view
        # (tens of milliseconds). A counting thread's pace during that call
        # is compared with its pace while the main thread only sleeps. Held
        # through the call, the interpreter's lock would let the counter run
        # only for a switch interval (1 ms here) after each call, a few per
        # cent of its pace. The best of a few tries counts, since other
        # programs share the machine.
        width, height, window = 3000, 2000, (1600, 1200)
        pixels = hostlib.pixel_bytes(range(251)) * (width * height * 3 // 251 + 1)
        canvas = Canvas(*window)
        canvas.context.make_current()
        with Quiet():
            r = m.create(canvas.view)
            m.set_window_size(r, *window)
            m.set_scale(r, 0.9, 0.9)
            m.set_image_string(r, pixels, 1, width, height)
        m.init(lambda: None)
        state = {'count': 0, 'stop': False}

        def count():
            while not state['stop']:
                state['count'] += 1
        if hasattr(sys, 'setswitchinterval'):
            previous = sys.getswitchinterval()
            sys.setswitchinterval(0.001)
            restore = lambda: sys.setswitchinterval(previous)
        else:
            restore = lambda: None
        counter = threading.Thread(target=count)
        counter.start()
        try:
            ratios = []
            for attempt in range(8):
                m.refresh_rect(r, 0, 0, window[0], window[1])
                while m.process_queue(r, 100000, 1):
                    pass
                start, began = state['count'], time.time()
                m.process_queue(r, 100000, 0)
                during, spent = state['count'] - start, time.time() - began
                start, began = state['count'], time.time()
                time.sleep(spent)
                alone, slept = state['count'] - start, time.time() - began
                ratios.append((during / max(spent, 1e-9)) / max(alone / max(slept, 1e-9), 1e-9))
                if ratios[-1] >= 0.5:
                    break
        finally:
            state['stop'] = True
            counter.join()
            restore()
        self.assertGreaterEqual(max(ratios), 0.5, ratios)
        with Quiet():
            m.free(r)
        gfxlayer.make_current(None)
        canvas.close()


class RaceTest(unittest.TestCase):
    """One thread frees a renderer while another calls a method on it."""

    def setUp(self):
        self.canvas = Canvas()
        self.pixels = rgb_pixels()
        r = self.canvas.renderer(self.pixels)
        self.canvas.context.make_current()
        paint_all(r)
        self.expected = self.canvas.context.read_pixels()
        with Quiet():
            m.free(r)
        gfxlayer.make_current(None)
        self.restore = take_turns_often()
        m.init(lambda: None)

    def tearDown(self):
        self.restore()
        self.canvas.close()

    def calls(self):
        """(label, the call a thread makes over and over on `r`)."""
        p = self.pixels
        calls = [
            ('on_idle', lambda r: m.on_idle(r)),
            ('process_queue fast', lambda r: m.process_queue(r, 5, 1)),
            ('process_queue quality', lambda r: m.process_queue(r, 5, 0)),
            ('refresh_rect', lambda r: m.refresh_rect(r, 0, 0, WIN_W, WIN_H)),
            ('set_scale', lambda r: m.set_scale(r, 1.0, 1.0)),
            ('set_offset', lambda r: m.set_offset(r, 0, 0)),
            ('set_window_size', lambda r: m.set_window_size(r, WIN_W, WIN_H)),
            ('get_image_rect', lambda r: m.get_image_rect(r)),
            ('set_image_string', lambda r: m.set_image_string(r, p, 1, SRC_W, SRC_H)),
            ('set_image_buffer', lambda r: m.set_image_buffer(
                r, hostlib.buffer_of(p), 1, SRC_W, SRC_H, p)),
        ]
        if PY3:
            calls.append(('set_image_buffer bytearray', lambda r: m.set_image_buffer(
                r, bytearray(p), 1, SRC_W, SRC_H, None)))
        if hostlib.has_pillow():
            import PIL.Image
            image = PIL.Image.frombytes('RGB', (SRC_W, SRC_H), p)
            calls.append(('set_image_pilinternal', lambda r: m.set_image_pilinternal(r, image)))
        return calls

    def test_free_races_every_call(self):
        for label, call in self.calls():
            for round_ in range(ROUNDS):
                r = self.canvas.renderer(self.pixels)
                m.refresh_rect(r, 0, 0, WIN_W, WIN_H)
                outcome = {'stale': False, 'error': None}
                ready = threading.Event()

                def hammer():
                    self.canvas.context.make_current()
                    try:
                        ready.set()
                        with Quiet():
                            for _ in range(1 + round_ % 3):
                                call(r)
                                # The image of every setter is the same one,
                                # so what is painted stays exact.
                                paint_all(r)
                    except ValueError as error:
                        outcome['stale'] = STALE in str(error)
                        outcome['error'] = None if outcome['stale'] else error
                    except Exception as error:
                        outcome['error'] = error
                    finally:
                        gfxlayer.make_current(None)

                thread = threading.Thread(target=hammer)
                thread.start()
                ready.wait()
                for _ in range(round_ % 7):
                    time.sleep(0)
                with Quiet():
                    m.free(r)
                thread.join()
                self.assertIsNone(outcome['error'], (label, round_, outcome['error']))
                self.assertRaises(ValueError, m.get_image_rect, r)
                if not outcome['stale']:
                    # The thread finished every call before the free.
                    self.assertEqual(self.canvas.context.read_pixels(), self.expected, label)

    def test_two_threads_serialised_on_one_renderer_paint_it_exactly(self):
        r = self.canvas.renderer(self.pixels)
        failures = []

        def painter():
            self.canvas.context.make_current()
            try:
                for _ in range(ROUNDS // 4 + 1):
                    with Quiet():
                        m.set_image_string(r, self.pixels, 1, SRC_W, SRC_H)
                    paint_all(r)
            except Exception as error:
                failures.append(error)
            finally:
                gfxlayer.make_current(None)
        threads = [threading.Thread(target=painter) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.canvas.context.make_current()
        paint_all(r)
        self.assertEqual(self.canvas.context.read_pixels(), self.expected)
        gfxlayer.make_current(None)
        with Quiet():
            m.free(r)


class ForkTest(unittest.TestCase):
    # The sanitizer's allocator (GCC 12's) takes no lock around fork: see
    # test_paint's forked child.
    @unittest.skipIf('libasan' in os.environ.get('LD_PRELOAD', ''),
                     'the sanitizer allocator is not fork-safe with other threads')
    @unittest.skipIf(sys.version_info[0] < 3,
                     'Python 2.7 has no before-fork hook: a child forked while another '
                     'thread is inside the module should only exec')
    def test_a_child_forked_while_another_thread_paints_paints(self):
        # The other thread is inside the module most of the time, holding its
        # lock; the child must find the lock free (Python 3 holds it across
        # the fork, 2.7's child makes it anew) and paint its own renderer.
        import signal
        canvas = Canvas()
        pixels = rgb_pixels()
        canvas.context.make_current()
        r = canvas.renderer(pixels)
        paint_all(r)
        expected = canvas.context.read_pixels()
        with Quiet():
            m.free(r)
        gfxlayer.make_current(None)
        other = Canvas()
        state = {'stop': False}

        def painter():
            other.context.make_current()
            while not state['stop']:
                own = other.renderer(pixels, zoom=(0.7, 0.6))
                m.refresh_rect(own, 0, 0, WIN_W, WIN_H)
                while m.on_idle(own) and not state['stop']:
                    pass
                with Quiet():
                    m.free(own)
            gfxlayer.make_current(None)
        m.init(lambda: None)
        thread = threading.Thread(target=painter)
        thread.start()
        statuses = []
        try:
            for attempt in range(8):
                time.sleep(0.002 * attempt)
                child = os.fork()
                if child == 0:
                    signal.alarm(60)  # a child waiting on the lock would hang
                    try:
                        canvas.context.make_current()
                        mine = canvas.renderer(pixels)
                        canvas.context.clear(0)
                        paint_all(mine)
                        status = 0 if canvas.context.read_pixels() == expected else 1
                    except BaseException:
                        status = 2
                    os._exit(status)
                statuses.append(os.waitpid(child, 0)[1])
        finally:
            state['stop'] = True
            thread.join()
        self.assertEqual(statuses, [0] * len(statuses))
        other.close()
        canvas.close()


class Freer(object):
    """Host code that frees `self.r` when it runs, once."""

    def __init__(self):
        self.r = None
        self.ran = 0

    def __call__(self, *args):
        self.ran += 1
        if self.r is not None:
            r, self.r = self.r, None
            with Quiet():
                m.free(r)


class FreeingOwner(object):
    """An owner whose release frees the renderer that held it."""

    def __init__(self, freer):
        self.freer = freer

    def __del__(self):
        self.freer()


class HostCodeFreesTheRendererTest(unittest.TestCase):
    """Each point where a method runs host code frees the renderer there: the
    method raises the stale-handle ValueError, or, when the point comes after
    the engine's work (the wake-up, an owner's release), returns normally;
    the renderer is gone either way, and nothing reads freed memory (the
    sanitizer build runs this too)."""

    def cases(self):
        """(label, the call, raises: whether it must raise, the Freer)."""
        p = rgb_pixels()
        cases = []
        freer = Freer()
        cases.append(('the wake-up', lambda r: m.refresh_rect(r, 0, 0, WIN_W, WIN_H),
                      False, freer))

        freer = Freer()

        def replace_owner(r, freer=freer):
            with Quiet():
                m.set_image_buffer(r, hostlib.buffer_of(p), 1, SRC_W, SRC_H,
                                   FreeingOwner(freer))
                gc.collect()
            m.set_image_string(r, p, 1, SRC_W, SRC_H)  # gives the owner back
        cases.append(('an owner released', replace_owner, False, freer))

        # ctypes' attributes, which the module reads to learn whether the
        # memory may move, are host code in a subclass.
        freer = Freer()

        class Sneaky(bytearray):
            @property
            def _b_needsfree_(self, freer=freer):
                freer()
                return False
        data = Sneaky(p)
        cases.append(('the exporter\'s attributes', lambda r, data=data: m.set_image_buffer(
            r, hostlib.buffer_of(data), 1, SRC_W, SRC_H, None), True, freer))

        if PY3:
            for point in ('mode', 'size', 'tobytes'):
                freer = Freer()
                cases.append(('Pillow\'s %s' % point, self.pillow_call(point, freer, p), True,
                              freer))
            if sys.version_info >= (3, 12):
                freer = Freer()

                class Exporter(object):
                    def __buffer__(self, flags, freer=freer):
                        freer()
                        return memoryview(p)
                cases.append(('a buffer export', lambda r: m.set_image_buffer(
                    r, Exporter(), 1, SRC_W, SRC_H, None), True, freer))
        return cases

    @staticmethod
    def pillow_call(point, freer, pixels):
        """set_image_pilinternal on an image whose `point` frees the renderer."""
        class Image(object):
            def __getattribute__(self, name):
                if name == point:
                    freer()
                return object.__getattribute__(self, name)

            mode = 'RGB'
            size = (SRC_W, SRC_H)

            def tobytes(self):
                return pixels
        return lambda r: m.set_image_pilinternal(r, Image())

    def test_each_host_code_point(self):
        canvas = Canvas()
        canvas.context.make_current()
        for label, call, raises, freer in self.cases():
            r = canvas.renderer(rgb_pixels())
            m.init(freer)
            freer.r = r
            with Quiet():
                try:
                    call(r)
                except ValueError as error:
                    self.assertTrue(raises, (label, error))
                    self.assertIn(STALE, str(error), label)
                else:
                    self.assertFalse(raises, label)
            self.assertIsNone(freer.r, label)  # the host code ran and freed it
            for method, rest in [(m.on_idle, ()), (m.get_image_rect, ()),
                                 (m.set_offset, (1, 2)), (m.free, ())]:
                self.assertRaises(ValueError, method, r, *rest)
        m.init(lambda: None)
        gfxlayer.make_current(None)
        canvas.close()


if __name__ == '__main__':
    unittest.main()
