"""The module as a host uses it: methods, handles, errors, references and the
trace lines the process writes."""
import ctypes
import gc
import sys
import unittest

import hostlib
import _no_vantrel_imagerenderer as m

PY3 = hostlib.PY3
buffer_of = hostlib.buffer_of
HANDLE_NAME = b'_no_vantrel_imagerenderer.renderer'

HANDLE_METHODS = [
    # (method, arguments after the handle)
    ('free', ()),
    ('set_scale', (1.0, 1.0)),
    ('set_offset', (0, 0)),
    ('set_window_size', (1, 1)),
    ('get_image_rect', ()),
    ('set_image_string', (b'abc', 1, 1, 1)),
    ('set_image_buffer', (buffer_of(b'abc'), 1, 1, 1, None)),
]


def address(s):
    """Address of a byte string's own bytes."""
    return ctypes.cast(ctypes.c_char_p(s), ctypes.c_void_p).value


def rgb_string(width, height):
    return hostlib.pixel_bytes((3 * i) % 251 for i in range(width * height * 3))


def foreign_handles(live):
    """Handles that create did not make: of this interpreter's handle type,
    holding the address of something else or nothing; under 3 also a capsule
    of another name that holds the address of the live renderer `live`."""
    if not PY3:
        wrap = ctypes.pythonapi.PyCObject_FromVoidPtr
        wrap.restype = ctypes.py_object
        wrap.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        return [wrap(id(live), None), wrap(None, None)]
    wrap = ctypes.pythonapi.PyCapsule_New
    wrap.restype = ctypes.py_object
    wrap.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    address_of = ctypes.pythonapi.PyCapsule_GetPointer
    address_of.restype = ctypes.c_void_p
    address_of.argtypes = [ctypes.py_object, ctypes.c_char_p]
    # Capsule names are not copied: these live as long as the module.
    return [wrap(id(live), HANDLE_NAME, None),
            wrap(address_of(live, HANDLE_NAME), b'another.renderer', None)]


Quiet = hostlib.Quiet


class MethodTests(unittest.TestCase):
    def setUp(self):
        with Quiet():
            self.r = m.create(0)

    def tearDown(self):
        with Quiet():
            try:
                m.free(self.r)
            except ValueError:
                pass  # the test freed it

    def test_version_ignores_arguments(self):
        self.assertEqual(m.version(), 1)
        self.assertEqual(m.version(1, 'x'), 1)

    def test_init_returns_none(self):
        self.assertIsNone(m.init(None))

    def test_initial_and_stored_geometry(self):
        self.assertEqual(m.get_image_rect(self.r), (0, 0, 0, 0))
        with Quiet():
            m.set_image_string(self.r, rgb_string(100, 100), 1, 100, 100)
            m.set_scale(self.r, 2.5, 600.0)
        self.assertEqual(m.get_image_rect(self.r), (0, 0, 250, 51200))
        m.set_offset(self.r, -5, 7)
        m.set_window_size(self.r, 640, 480)
        self.assertEqual(m.get_image_rect(self.r), (-5, 7, 250, 51200))
        with Quiet():
            m.set_scale(self.r, 0.0, float('nan'))
        self.assertEqual(m.get_image_rect(self.r), (-5, 7, 0, 51200))

    def test_conversion_errors(self):
        cases = [
            (m.init, ()),
            (m.create, ('x',)),
            (m.set_scale, (self.r, 'a', 1.0)),
            (m.set_offset, (self.r, 1)),
            (m.set_offset, (self.r, 2 ** 40, 0)),
            (m.set_image_string, (self.r, b'abc', 1, 1)),
            (m.set_image_buffer, (self.r, buffer_of(b'abc'), 1, 1, 1)),
        ]
        for method, args in cases:
            with Quiet():
                self.assertRaises((TypeError, OverflowError), method, *args)

    def test_handle_must_be_a_live_renderer(self):
        with Quiet():
            other = m.create(0)
            m.free(other)
        foreign = foreign_handles(self.r)
        for name, rest in HANDLE_METHODS:
            method = getattr(m, name)
            with Quiet():
                self.assertRaises(TypeError, method, 5, *rest)
                for bad in [other] + foreign:
                    self.assertRaises(ValueError, method, bad, *rest)
        self.assertEqual(m.get_image_rect(self.r), (0, 0, 0, 0))

    def test_unknown_format_keeps_owner_and_shows_nothing(self):
        s = b'x' * 300
        before = sys.getrefcount(s)
        with Quiet():
            self.assertIsNone(m.set_image_string(self.r, s, 9, 10, 10))
        self.assertEqual(m.get_image_rect(self.r), (0, 0, 0, 0))
        self.assertEqual(sys.getrefcount(s), before + 1)
        with Quiet():
            m.set_image_string(self.r, rgb_string(1, 1), 1, 1, 1)
        self.assertEqual(sys.getrefcount(s), before)

    def test_rejected_images_keep_the_current_one(self):
        current = rgb_string(4, 4)
        with Quiet():
            m.set_image_string(self.r, current, 1, 4, 4)
        held = sys.getrefcount(current)
        owner = object()
        short = b'x' * 47
        cases = [
            # (method, arguments after the handle, exception)
            ('set_image_buffer', ('x' * 48, 1, 4, 4, owner), ValueError),
            ('set_image_string', (buffer_of(b'x' * 48), 1, 4, 4), TypeError),
            ('set_image_string', (short, 1, 4, 4), ValueError),
            ('set_image_buffer', (buffer_of(short), 1, 4, 4, owner), ValueError),
            ('set_image_string', (short, 2, 3, 4), ValueError),
            ('set_image_string', (short, 3, 48, 1), ValueError),
            ('set_image_string', (short, 1, 2 ** 31 - 1, 0), ValueError),  # stride past 32 bits
            ('set_image_string', (short, 2, 2 ** 29, 0), ValueError),
            ('set_image_string', (b'', 1, 5000000, 0), MemoryError),    # no room at 512 below
        ]
        if PY3:
            cases += [
                ('set_image_string', ('x' * 48, 1, 4, 4), TypeError),
                ('set_image_buffer', (memoryview(bytearray(96))[::2], 1, 4, 4, owner), ValueError),
                ('set_image_buffer', (bytearray(47), 1, 4, 4, owner), ValueError),
            ]
        else:
            cases.append(('set_image_buffer', (bytearray(48), 1, 4, 4, owner), ValueError))
        owner_before = sys.getrefcount(owner)  # counted with the table's own references
        short_before = sys.getrefcount(short)
        with Quiet():
            m.set_scale(self.r, 512.0, 1.0)
        for name, args, error in cases:
            with Quiet():
                self.assertRaises(error, getattr(m, name), self.r, *args)
            self.assertEqual(m.get_image_rect(self.r), (0, 0, 2048, 4), (name, args))
            self.assertEqual(sys.getrefcount(current), held)
            self.assertEqual(sys.getrefcount(owner), owner_before)
            self.assertEqual(sys.getrefcount(short), short_before)

    def test_scale_that_cannot_be_laid_out_changes_nothing(self):
        with Quiet():
            m.set_image_string(self.r, b'x' * (3 * 5000000), 1, 5000000, 1)
            self.assertRaises(MemoryError, m.set_scale, self.r, 512.0, 1.0)
        self.assertEqual(m.get_image_rect(self.r), (0, 0, 5000000, 1))

    def test_error_messages(self):
        wide = b'x' * (3 * 5000000)
        cases = [
            # (what the host does to a new renderer, error, words the message holds)
            (lambda r: m.set_image_string(r, b'x' * 10, 1, 2, 2), ValueError,
             ['too short', '12 needed']),
            (lambda r: m.set_image_buffer(r, 'x' * 12, 1, 2, 2, None), ValueError,
             ['not a valid image dict (no data buffer)']),
            (lambda r: m.set_image_buffer(r, object() if PY3 else bytearray(12), 1, 2, 2, None),
             ValueError, ['not a valid image dict (no data buffer)']),
            (lambda r: (m.set_scale(r, 512.0, 1.0), m.set_image_string(r, wide, 1, 5000000, 1)),
             MemoryError, ['a 5000000x1 image at zoom 512 x 1 is too large to lay out in tiles']),
            (lambda r: (m.set_image_string(r, wide, 1, 5000000, 1), m.set_scale(r, 1e9, 0.25)),
             MemoryError,
             ['a 5000000x1 image at zoom 512 x 0.25 is too large to lay out in tiles']),
        ]
        for index, (act, error, words) in enumerate(cases):
            with Quiet():
                r = m.create(0)
                try:
                    act(r)
                except error as e:
                    message = str(e)
                else:
                    self.fail('case %d raised no %s' % (index, error.__name__))
                finally:
                    m.free(r)
            for word in words:
                self.assertIn(word, message, index)
            self.assertNotIn('%', message, index)

    def test_free_refuses_other_wrappers_of_a_live_renderer(self):
        # Another wrapper of the renderer's address (under 2.7 a capsule or a
        # CObject with a destructor; under 3 a capsule of the handle's name
        # that create did not make): its pointer cannot be cleared, so free
        # refuses it whole, with the error raised here and none left behind.
        capsule = ctypes.pythonapi.PyCapsule_New
        capsule.restype = ctypes.py_object
        capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        if PY3:
            name = b'_no_vantrel_imagerenderer.renderer'
            as_pointer = ctypes.pythonapi.PyCapsule_GetPointer
            as_pointer.restype = ctypes.c_void_p
            as_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
            wrappers = (capsule(as_pointer(self.r, name), name, None),)
        else:
            as_pointer = ctypes.pythonapi.PyCObject_AsVoidPtr
            as_pointer.restype = ctypes.c_void_p
            as_pointer.argtypes = [ctypes.py_object]
            pointer = as_pointer(self.r)
            with_destructor = ctypes.pythonapi.PyCObject_FromVoidPtr
            with_destructor.restype = ctypes.py_object
            with_destructor.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
            keep = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda p: None)
            wrappers = (capsule(pointer, None, None),
                        with_destructor(pointer, ctypes.cast(keep, ctypes.c_void_p)))
        occurred = ctypes.pythonapi.PyErr_Occurred
        occurred.restype = ctypes.c_void_p
        for wrapper in wrappers:
            with Quiet() as out:
                try:
                    m.free(wrapper)
                    stray = occurred()
                except TypeError:
                    stray = None
                else:
                    self.fail('free took %r' % (wrapper,))
            self.assertIsNone(stray)
            self.assertEqual(out.text, '')
            self.assertEqual(m.get_image_rect(self.r), (0, 0, 0, 0))  # still alive
        with Quiet():
            m.free(self.r)
        self.assertRaises(ValueError, m.get_image_rect, self.r)

    def test_freed_handle_raises(self):
        with Quiet():
            m.free(self.r)
            self.assertRaises(ValueError, m.free, self.r)
            self.assertRaises(ValueError, m.get_image_rect, self.r)


class ReferenceTests(unittest.TestCase):
    def test_owner_held_once_while_current(self):
        cases = [
            ('string', lambda r, s: m.set_image_string(r, s, 1, 10, 10)),
            ('buffer owner', lambda r, s: m.set_image_buffer(r, buffer_of(s), 3, 10, 10, s)),
            # The memory behind a buffer is held even when the owner is None,
            # and an owner other than that memory is held beside it.
            ('behind a buffer',
             lambda r, s: m.set_image_buffer(r, buffer_of(s), 3, 10, 10, None)),
            ('owner beside a buffer',
             lambda r, s: m.set_image_buffer(r, buffer_of(b'x' * 100), 3, 10, 10, s)),
        ]
        for label, setter in cases:
            s = rgb_string(10, 10)
            before = sys.getrefcount(s)
            with Quiet():
                r = m.create(0)
                setter(r, s)
            self.assertEqual(sys.getrefcount(s), before + 1, label)
            with Quiet():
                setter(r, s)  # the same object twice stays alive, held once
            self.assertEqual(sys.getrefcount(s), before + 1, label)
            with Quiet():
                m.set_image_string(r, rgb_string(1, 1), 1, 1, 1)
            self.assertEqual(sys.getrefcount(s), before, label)
            with Quiet():
                setter(r, s)
                m.free(r)
            self.assertEqual(sys.getrefcount(s), before, label)

    @unittest.skipIf(PY3, 'under 3 the export is taken on the object handed over, which it holds')
    def test_buffer_object_itself_is_not_kept(self):
        s = rgb_string(2, 2)
        b = buffer_of(s)
        before = sys.getrefcount(b)
        with Quiet():
            r = m.create(0)
            m.set_image_buffer(r, b, 1, 2, 2, None)
        self.assertEqual(sys.getrefcount(b), before)
        with Quiet():
            m.free(r)

    def test_init_holds_its_callable(self):
        def first():
            pass

        def second():
            pass
        a, b = sys.getrefcount(first), sys.getrefcount(second)
        m.init(first)
        self.assertEqual(sys.getrefcount(first), a + 1)
        m.init(second)
        self.assertEqual((sys.getrefcount(first), sys.getrefcount(second)), (a, b + 1))
        m.init(None)
        self.assertEqual(sys.getrefcount(second), b)

    def test_owner_whose_release_frees_the_renderer(self):
        # Giving the owner back runs host code; here that code frees the
        # renderer the call is still working on.
        class Owner(object):
            def __del__(self):
                m.free(self.renderer)
        with Quiet():
            r = m.create(0)
            owner = Owner()
            owner.renderer = r
            m.set_image_buffer(r, buffer_of(b'abc'), 1, 1, 1, owner)
            del owner
            gc.collect()
            m.set_image_string(r, b'abc', 1, 1, 1)
            self.assertRaises(ValueError, m.get_image_rect, r)


# Under 3 a handle that the host drops releases its renderer.
DROPPED_HANDLE = ('*** renderer_free\n    free renderlist_fast\n    free renderlist_slow\n'
                  '    free renderer\n    freed\n') if PY3 else ''


class TraceTests(unittest.TestCase):
    def test_whole_life_transcript(self):
        out = hostlib.trace(
            "import ctypes, hostlib\n"
            "s = hostlib.pixel_bytes(range(12))\n"
            "print('%#x' % ctypes.cast(ctypes.c_char_p(s), ctypes.c_void_p).value)\n"
            "r = m.create(7)\n"
            "m.set_image_string(r, s, 1, 2, 2)\n"
            "m.set_scale(r, 2.0, 0.5)\n"
            "m.set_offset(r, 3, 4)\n"
            "m.set_window_size(r, 10, 10)\n"
            "print(m.get_image_rect(r))\n"
            "b = hostlib.buffer_of(b'\\0' * 400)\n"
            "m.set_image_buffer(r, b, 2, 10, 10, None)\n"
            "m.set_image_string(r, s, 0, 2, 2)\n"
            "m.free(r)\n")
        lines = out.splitlines()
        pixels = lines[0]
        expected = [
            pixels,
            'create', 'renderer_new', 'created',
            '- set_image_string', '- - format = 1', '- image data at ' + pixels,
            'image_set, format = 1', '* set image data RGB8 2x2 at ' + pixels,
            '(3, 4, 4, 1)',
            '- set_image_buffer', '- - format = 2', None,
            'image_set, format = 2', None,
            '- set_image_string', '- - format = 0', '- image data at ' + pixels,
            'image_set, format = 0', 'UNKNOWN IMAGE DATA',
            '*** renderer_free', '    free renderlist_fast', '    free renderlist_slow',
            '    free tile buffers', '    free tiles', '    free renderer', '    freed',
        ]
        self.assertEqual(len(lines), len(expected), out)
        for got, want in zip(lines, expected):
            if want is not None:
                self.assertEqual(got, want)
        buffer_address = lines[12][len('- image data at '):]
        self.assertEqual(lines[14], '* set image data RGBA8 10x10 at ' + buffer_address)

    @unittest.skipIf(PY3, "the capsule, 3's handle, has no warning to turn into an error")
    def test_create_that_cannot_make_its_handle_releases_its_renderer(self):
        # Under -3 the handle's type warns, and -W error turns that into the
        # error create raises: each renderer made for it is released again.
        status, out, err = hostlib.run_host(
            "for attempt in range(3):\n"
            "    try:\n"
            "        m.create(0)\n"
            "    except DeprecationWarning:\n"
            "        print('raised')\n", flags=['-3', '-W', 'error'])
        self.assertEqual(status, 0, err)
        attempt = ['create', 'renderer_new', 'created', '*** renderer_free',
                   '    free renderlist_fast', '    free renderlist_slow', '    free renderer',
                   '    freed', 'raised']
        self.assertEqual(out.splitlines(), attempt * 3)

    def test_opening_lines_printed_before_conversion_fails(self):
        cases = [
            ("m.create('x')", 'create\n', 'TypeError'),
            ("m.set_image_buffer(m.create(0), 'abc', 1, 1, 1, None)",
             'create\nrenderer_new\ncreated\n- set_image_buffer\n' + DROPPED_HANDLE,
             'not a valid image dict'),
            ("m.set_image_string(5, 'abc', 1, 1, 1)", '- set_image_string\n', 'TypeError'),
            ("m.set_image_buffer(1)", '- set_image_buffer\n', 'TypeError'),
        ]
        for code, out, error in cases:
            status, got, err = hostlib.run_host(code)
            self.assertNotEqual(status, 0)
            self.assertEqual(got, out, code)
            self.assertIn(error, err)


if __name__ == '__main__':
    unittest.main()
