"""Repaint requests, idle steps and the wake-up call, as a host drives them."""
import sys
import unittest

import hostlib
import _no_vantrel_imagerenderer as m

Quiet = hostlib.Quiet


def renderer_with_image(width=300, height=200):
    pixels = b'\x40' * (width * height * 3)
    with Quiet():
        r = m.create(0)
        m.set_image_string(r, pixels, 1, width, height)
    return r


def free(r):
    with Quiet():
        m.free(r)


class WakeupTests(unittest.TestCase):
    def tearDown(self):
        m.init(None)

    def test_one_call_per_request_that_finds_an_image(self):
        calls = []
        m.init(lambda *args: calls.append(args))
        r = renderer_with_image()
        cases = [
            ((0, 0, 10, 10), 1),
            ((1000, 1000, 10, 10), 1),  # outside: nothing queued, still woken
            ((0, 0, 0, 0), 1),
        ]
        for rect, wakeups in cases:
            del calls[:]
            m.refresh_rect(r, *rect)
            self.assertEqual(calls, [()] * wakeups, rect)
        with Quiet():
            m.set_image_string(r, b'', 1, 0, 0)
        del calls[:]
        m.refresh_rect(r, 0, 0, 10, 10)
        self.assertEqual(calls, [])  # no image: no wake-up
        free(r)

    def test_result_is_given_back(self):
        result = object()
        before = sys.getrefcount(result)
        m.init(lambda: result)
        r = renderer_with_image()
        for _ in range(3):
            m.refresh_rect(r, 0, 0, 10, 10)
        self.assertEqual(sys.getrefcount(result), before)
        free(r)

    def test_failing_wakeups_are_printed_and_dropped(self):
        for setup in ["def wake():\n    raise RuntimeError('no')\nm.init(wake)\n",
                      "m.init(None)\n", "m.init(5)\n"]:
            out = hostlib.trace(
                setup +
                "r = m.create(0)\n"
                "m.set_image_string(r, b'x' * 300, 1, 10, 10)\n"
                "result = m.refresh_rect(r, 0, 0, 5, 5)\n"
                "print('result %s %s' % (result, sys.exc_info()[0]))\n"
                "print('%s %s %s' % (m.on_idle(r), m.on_idle(r), m.on_idle(r)))\n".replace(
                    "sys.exc_info", "__import__('sys').exc_info"))
            lines = out.splitlines()
            self.assertIn('util_wakeup_idle failedresult None None', lines, out)
            self.assertIn('True False False', lines, out)  # the work stayed queued

    def test_ctrl_c_in_the_wakeup_reaches_the_host(self):
        # Printed and dropped like any failure, and then raised in the host.
        for wake in ["    os.kill(os.getpid(), signal.SIGINT)\n"
                     "    for i in range(1000):\n"
                     "        pass\n",
                     "    raise KeyboardInterrupt\n"]:
            out = hostlib.trace(
                "import os, signal\n"
                "def wake():\n" + wake +
                "m.init(wake)\n"
                "r = m.create(0)\n"
                "m.set_image_string(r, b'x' * 300, 1, 10, 10)\n"
                "try:\n"
                "    m.refresh_rect(r, 0, 0, 5, 5)\n"
                "    for i in range(1000):\n"
                "        pass\n"
                "    print('lost')\n"
                "except KeyboardInterrupt:\n"
                "    print('reached the host')\n"
                "print(m.on_idle(r))\n")
            lines = out.splitlines()
            self.assertIn('util_wakeup_idle failedreached the host', lines, out)
            self.assertIn('True', lines, out)  # the work stayed queued

    def test_no_wakeup_before_init(self):
        out = hostlib.trace(
            "r = m.create(0)\n"
            "m.set_image_string(r, b'x' * 300, 1, 10, 10)\n"
            "m.refresh_rect(r, 0, 0, 5, 5)\n"
            "print('%s %s %s' % (m.on_idle(r), m.on_idle(r), m.on_idle(r)))\n")
        self.assertNotIn('util_wakeup_idle', out)
        self.assertIn('True False False', out.splitlines())

    def test_reentrant_wakeups(self):
        # The callable calls back into the module on the renderer whose
        # request is waking it, up to freeing it.
        r = renderer_with_image()
        actions = [
            lambda: m.on_idle(r),
            lambda: m.process_queue(r, 0, 1),
            lambda: m.refresh_rect(r, 0, 0, 1, 1),  # recurses until the interpreter stops it
            lambda: m.set_scale(r, 2.0, 2.0),
            lambda: m.free(r),
        ]
        for action in actions:
            m.init(action)
            with Quiet():
                self.assertIsNone(m.refresh_rect(r, 0, 0, 300, 200))
        m.init(None)
        self.assertRaises(ValueError, m.on_idle, r)


class QueueMethodTests(unittest.TestCase):
    def test_results(self):
        r = renderer_with_image()
        self.assertIs(m.on_idle(r), False)
        self.assertIs(m.process_queue(r, 0, 1), False)
        self.assertIs(m.process_queue(r, -1, 0), True)
        m.refresh_rect(r, 0, 0, 300, 200)  # six tiles
        self.assertIs(m.process_queue(r, 2, 1), True)
        self.assertIs(m.process_queue(r, 0, 1), False)
        self.assertIs(m.process_queue(r, 5, 0), True)
        self.assertIs(m.on_idle(r), False)  # the last slow item
        free(r)

    def test_one_queued_region_per_idle_call(self):
        # With the module's workers rendering ahead between the calls, a host
        # counts the calls one region each gives: six tiles take six fast and
        # six quality calls; after a queue call of four fast items, the two
        # fast items left and the six quality ones take a call each.
        for zoom in (1.0, 0.9):
            for queued in (0, 4):
                r = renderer_with_image(334, 223)
                with Quiet():
                    m.set_scale(r, zoom, zoom)
                m.refresh_rect(r, 0, 0, 300, 200)  # six tiles
                if queued:
                    self.assertIs(m.process_queue(r, queued, 1), True)
                results = []
                while not results or results[-1]:
                    results.append(m.on_idle(r))
                    self.assertLess(len(results), 100)
                calls = 12 - queued
                self.assertEqual(results, [True] * (calls - 1) + [False], (zoom, queued))
                free(r)

    def test_a_request_of_any_size_costs_the_window(self):
        # 6000 x 4000 at zoom 512 is 384 million tiles; the window shows 35.
        with Quiet():
            r = m.create(0)
            m.set_image_string(r, b'\0' * (6000 * 4000), 3, 6000, 4000)
            m.set_scale(r, 512.0, 512.0)
        m.set_window_size(r, 800, 600)
        m.refresh_rect(r, 0, 0, 2 ** 31 - 1, 2 ** 31 - 1)
        steps = 1
        while m.process_queue(r, 1, 1):
            steps += 1
        self.assertEqual(steps, 7 * 5)
        free(r)

    def test_bad_handles(self):
        for method, args in [(m.on_idle, (5,)), (m.process_queue, (5, 0, 1)),
                             (m.refresh_rect, (5, 0, 0, 1, 1))]:
            self.assertRaises(TypeError, method, *args)
        r = renderer_with_image()
        free(r)
        self.assertRaises(ValueError, m.on_idle, r)
        self.assertRaises(ValueError, m.process_queue, r, 0, 1)


if __name__ == '__main__':
    unittest.main()
