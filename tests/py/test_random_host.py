"""A host that calls the methods in random order with odd but well-typed
arguments: whatever it does, the process survives and every result is one
the methods document."""
import random
import unittest

import hostlib
import gfxlayer
import _no_vantrel_imagerenderer as m

INTS = [0, 1, -1, 5, 127, 128, 129, 300, -300, 2 ** 31 - 1, -2 ** 31]
ZOOMS = [0.0, -1.0, 1e-9, 0.0078125, 0.3, 1.0, 1.7, 2.0, 4.5, 512.0, 1e9,
         float('nan'), float('inf')]


# Fixed seeds, so that a failure comes back on the next run; each drives a
# few thousand calls.
SEEDS = [20261222, 1, 2, 3]
CALLS = 3000


class RandomHostTests(unittest.TestCase):
    def test_random_sessions(self):
        for seed in SEEDS:
            self.session(seed)

    def session(self, seed):
        rng = random.Random(seed)
        ctx = gfxlayer.BitmapContext(200, 150)
        ctx.make_current()
        view = gfxlayer.view_register(3, 4, 200, 150)
        wakeups = []
        m.init(lambda: wakeups.append(1))
        renderers = []
        freed = []
        images = []

        def image():
            fmt = rng.choice([1, 2, 3, 0, 7])
            w, h = rng.choice([0, 1, 2, 31, 64]), rng.choice([0, 1, 3, 33, 64])
            channels = {1: 3, 2: 4, 3: 1}.get(fmt, 1)
            data = hostlib.pixel_bytes(rng.randrange(256) for _ in range(w * h * channels))
            images.append(data)
            return data, fmt, w, h

        def call():
            kind = rng.randrange(12)
            if kind == 0 or not renderers:
                renderers.append(m.create(rng.choice([0, view])))
                return
            r = rng.choice(renderers + freed[-2:])
            if kind == 1:
                data, fmt, w, h = image()
                m.set_image_string(r, data, fmt, w, h)
            elif kind == 2:
                data, fmt, w, h = image()
                m.set_image_buffer(r, hostlib.buffer_of(data), fmt, w, h, rng.choice([None, data]))
            elif kind == 3:
                m.set_scale(r, rng.choice(ZOOMS), rng.choice(ZOOMS))
            elif kind == 4:
                m.set_offset(r, rng.choice(INTS), rng.choice(INTS))
            elif kind in (5, 6):
                m.refresh_rect(r, *[rng.choice(INTS) for _ in range(4)])
            elif kind in (7, 8):
                self.assertIn(m.on_idle(r), (True, False))
            elif kind == 9:
                self.assertIn(m.process_queue(r, rng.choice([-1, 0, 1, 3]), rng.randrange(2)),
                              (True, False))
            elif kind == 10:
                self.assertEqual(len(m.get_image_rect(r)), 4)
            elif r in renderers and rng.random() < 0.3:
                m.free(r)
                renderers.remove(r)
                freed.append(r)

        with hostlib.Quiet():
            for _ in range(CALLS):
                try:
                    call()
                except (ValueError, MemoryError):
                    pass  # documented refusals: stale handles, short data, huge grids
            for r in renderers:
                m.free(r)
        m.init(None)
        gfxlayer.make_current(None)
        ctx.destroy()
        gfxlayer.view_unregister(view)


if __name__ == '__main__':
    unittest.main()
