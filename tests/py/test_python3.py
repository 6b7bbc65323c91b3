"""What the Python 3 module adds, as a host uses it: the buffer kinds it
reads in place and the export it holds on them, capsule handles that release
their renderer when dropped, exact reference counts over many calls, flat
memory over many dropped renderers; and, under every interpreter, the same
pictures byte for byte from each of them."""
import array
import gc
import hashlib
import mmap
import os
import re
import subprocess
import sys
import unittest

import hostlib
import gfxlayer
import _no_vantrel_imagerenderer as m

PY3 = hostlib.PY3
Quiet = hostlib.Quiet
WIN_W, WIN_H = 96, 64
SRC_W, SRC_H = 38, 23  # an even number of bytes, for 16-bit arrays
HANDLE_NAME = '_no_vantrel_imagerenderer.renderer'


def rgb_pixels(width=SRC_W, height=SRC_H, channels=3):
    return hostlib.pixel_bytes((i * 29 + (i // 97) * 7) & 255
                               for i in range(width * height * channels))


class Window(object):
    """A bitmap context and a view on it, current while the test runs."""

    def __init__(self):
        self.context = gfxlayer.BitmapContext(WIN_W, WIN_H)
        self.context.make_current()
        self.view = gfxlayer.view_register(0, 0, WIN_W, WIN_H)

    def paint(self, setter, zoom=(1.5, 1.25)):
        """Both passes of a fresh renderer given its image by `setter(r)`,
        with every host reference gone; the window's pixels."""
        self.context.clear(0x102030)
        with Quiet():
            r = m.create(self.view)
            m.set_window_size(r, WIN_W, WIN_H)
            m.set_scale(r, *zoom)
            setter(r)
        gc.collect()
        m.refresh_rect(r, 0, 0, WIN_W, WIN_H)
        while m.on_idle(r):
            pass
        with Quiet():
            m.free(r)
        return self.context.read_pixels()

    def close(self):
        gfxlayer.make_current(None)
        gfxlayer.view_unregister(self.view)
        self.context.destroy()


def numpy_or_none():
    try:
        import numpy
    except ImportError:
        return None
    return numpy


def mapped(data, access=mmap.ACCESS_WRITE):
    if access == mmap.ACCESS_WRITE:
        memory = mmap.mmap(-1, len(data))
        memory[:] = data
        return memory
    # A read-only mapping of the same bytes, through a file.
    import tempfile
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.flush()
        return mmap.mmap(f.fileno(), len(data), access=access)


class PaintedTestCase(unittest.TestCase):
    """A window, and what it shows of the test's pixels handed over as bytes."""

    def setUp(self):
        self.window = Window()
        self.pixels = rgb_pixels()
        self.expected = self.window.paint(
            lambda r: m.set_image_string(r, self.pixels, 1, SRC_W, SRC_H))

    def tearDown(self):
        self.window.close()


@unittest.skipUnless(PY3, 'the buffer protocol is read under Python 3')
class BufferKindTests(PaintedTestCase):
    def kinds(self):
        """(label, the object handed over) for every kind that is read in place."""
        p = self.pixels
        kinds = [
            ('bytes (read-only)', p),
            ('bytearray', bytearray(p)),
            ('memoryview', memoryview(bytearray(p))),
            ('read-only memoryview', memoryview(p)),
            ('memoryview cast to rows', memoryview(bytearray(p)).cast('B', (SRC_H, SRC_W * 3))),
            ('contiguous slice', memoryview(b'xyz' + p + b'tail')[3:3 + len(p)]),
            ('array of bytes', array.array('B', p)),
            ('array of signed bytes', array.array('b', p)),
            ('mmap', mapped(p)),
            ('read-only mmap', mapped(p, mmap.ACCESS_READ)),
            ('ctypes array', (__import__('ctypes').c_ubyte * len(p)).from_buffer_copy(p)),
            ('ctypes characters', (__import__('ctypes').c_char * len(p)).from_buffer_copy(p)),
        ]
        numpy = numpy_or_none()
        if numpy is not None:
            kinds.append(('numpy rows', numpy.frombuffer(p, numpy.uint8).reshape(SRC_H, SRC_W, 3)))
        return kinds

    def test_every_kind_paints_as_its_bytes(self):
        for label, data in self.kinds():
            for owner in (None, data, object()):
                got = self.window.paint(lambda r: m.set_image_buffer(r, data, 1, SRC_W, SRC_H,
                                                                     owner))
                self.assertEqual(got, self.expected, (label, owner))

    def test_refused_buffers_change_nothing(self):
        short = self.pixels[:-1]
        cases = [
            # (label, object, error, words of the message)
            ('non-contiguous memoryview', memoryview(bytearray(self.pixels * 2))[::2],
             ValueError, 'PyObject_AsReadBuffer failed)'),
            ('too short bytearray', bytearray(short), ValueError, 'too short'),
            ('too short read-only memoryview', memoryview(short), ValueError, 'too short'),
            ('str', 'x' * len(self.pixels), ValueError, 'not a valid image dict'),
            ('int', 5, ValueError, 'not a valid image dict'),
        ]
        # Items that are not bytes would be taken for pixels byte by byte.
        for code in 'Hhifd':
            items = array.array(code, self.pixels[:len(self.pixels) // 8 * 8])
            items.extend(items[:1] * len(self.pixels))  # long enough: only the items refuse
            cases.append(('array of %r items' % code, items, TypeError, 'must be bytes'))
        cases.append(('memoryview cast to 16-bit items', memoryview(bytearray(self.pixels)).cast('H'),
                      TypeError, "format 'H' and size 2"))
        cases.append(('memoryview cast to booleans', memoryview(bytearray(self.pixels)).cast('?'),
                      TypeError, "format '?' and size 1"))
        numpy = numpy_or_none()
        if numpy is not None:
            cases.append(('numpy float32', numpy.zeros(len(self.pixels), numpy.float32),
                          TypeError, 'must be bytes'))
            cases.append(('numpy int32', numpy.zeros(len(self.pixels), numpy.int32),
                          TypeError, 'must be bytes'))
            rows = numpy.frombuffer(self.pixels, numpy.uint8).reshape(SRC_H, SRC_W * 3)
            cases.append(('numpy rows in Fortran order', numpy.asfortranarray(rows), ValueError,
                          'PyObject_AsReadBuffer failed)'))
        with Quiet():
            r = m.create(0)
            m.set_image_string(r, b'x' * 12, 1, 2, 2)
        for label, data, error, words in cases:
            before = sys.getrefcount(data)
            with Quiet():
                with self.assertRaises(error) as refused:
                    m.set_image_buffer(r, data, 1, SRC_W, SRC_H, None)
            self.assertIn(words, str(refused.exception), label)
            self.assertEqual(m.get_image_rect(r), (0, 0, 2, 2), label)
            self.assertEqual(sys.getrefcount(data), before, label)
            if isinstance(data, bytearray):
                data.extend(b'x')  # no export was left behind
        with Quiet():
            m.free(r)

    def test_memory_shown_can_neither_move_nor_close(self):
        cases = [
            # (label, object, what the host tries, the error it meets)
            ('bytearray grows', bytearray(self.pixels), lambda b: b.extend(b'abc'), BufferError),
            ('bytearray shrinks', bytearray(self.pixels), lambda b: b.__delitem__(slice(0, 9)),
             BufferError),
            ('array grows', array.array('B', self.pixels), lambda a: a.append(1), BufferError),
            ('mmap closes', mapped(self.pixels), lambda mm: mm.close(), BufferError),
            ('mmap resizes', mapped(self.pixels), lambda mm: mm.resize(10), BufferError),
        ]
        for label, data, change, error in cases:
            with Quiet():
                r = m.create(self.window.view)
                m.set_image_buffer(r, data, 1, SRC_W, SRC_H, None)
            self.assertRaises(error, change, data)
            with Quiet():
                m.set_image_string(r, b'', 1, 0, 0)
            change(data)  # the image is gone: the memory is the host's again
            with Quiet():
                m.free(r)
        # A view on a shown memoryview pins the object behind it as well.
        behind = bytearray(self.pixels)
        with Quiet():
            r = m.create(0)
            m.set_image_buffer(r, memoryview(behind), 1, SRC_W, SRC_H, None)
        self.assertRaises(BufferError, behind.extend, b'x')
        with Quiet():
            m.free(r)
        behind.extend(b'x')


def capsule_name(handle):
    import ctypes
    name = ctypes.pythonapi.PyCapsule_GetName
    name.restype = ctypes.c_char_p
    name.argtypes = [ctypes.py_object]
    return name(handle).decode('ascii')


class CtypesMemoryTests(PaintedTestCase):
    """ctypes resizes an object that allocated its own block whatever exports
    are held (under 2.7 and 3): such an object is copied when it is handed
    over, and memory that ctypes only points at (from_address, as the viewer
    hands over a pixbuf's rows) is read in place."""

    def shown_address(self, setter):
        """The pixel address the hand-over's trace line names."""
        with hostlib.Capture() as out:
            r = m.create(0)
            setter(r)
            m.free(r)
        return int(re.search(r'- image data at (0x[0-9a-f]+)', out.text).group(1), 16)

    def test_resized_array_is_never_read(self):
        import ctypes
        size = len(self.pixels)
        cases = [
            # (label, the array, what the host does to it once it is shown)
            ('grown far (the block moves)',
             (ctypes.c_ubyte * size).from_buffer_copy(self.pixels), size * 64),
            ('grown a little (the block may stay)',
             (ctypes.c_char * size).from_buffer_copy(self.pixels), size + 8),
        ]
        for label, array_, new_size in cases:
            def hand_over(r, array_=array_, new_size=new_size):
                m.set_image_buffer(r, hostlib.buffer_of(array_), 1, SRC_W, SRC_H, array_)
                ctypes.resize(array_, new_size)
                # Whatever memory the array has now holds other bytes; freed
                # memory is the sanitizer build's to catch.
                ctypes.memset(ctypes.addressof(array_), 0x55, new_size)
            self.assertEqual(self.window.paint(hand_over), self.expected, label)
            array_ = (ctypes.c_ubyte * size).from_buffer_copy(self.pixels)
            self.assertNotEqual(self.shown_address(lambda r: m.set_image_buffer(
                r, hostlib.buffer_of(array_), 1, SRC_W, SRC_H, None)), ctypes.addressof(array_))

    def test_memory_ctypes_does_not_own_is_read_in_place(self):
        import ctypes
        block = ctypes.create_string_buffer(self.pixels, len(self.pixels))
        cases = [
            ('from_address', (ctypes.c_char * len(self.pixels)).from_address(
                ctypes.addressof(block))),
        ]
        shared = bytearray(self.pixels)  # which holds an export of its own meanwhile
        cases.append(('from_buffer', (ctypes.c_ubyte * len(shared)).from_buffer(shared)))
        for label, view in cases:
            self.assertEqual(self.shown_address(lambda r: m.set_image_buffer(
                r, hostlib.buffer_of(view), 1, SRC_W, SRC_H, block)), ctypes.addressof(view),
                label)
            self.assertEqual(self.window.paint(lambda r: m.set_image_buffer(
                r, hostlib.buffer_of(view), 1, SRC_W, SRC_H, block)), self.expected, label)


@unittest.skipUnless(PY3, 'capsule handles are the Python 3 module')
class CapsuleHandleTests(unittest.TestCase):
    def test_handle_is_a_named_capsule(self):
        with Quiet():
            r = m.create(0)
        self.assertEqual(type(r).__name__, 'PyCapsule')
        self.assertEqual(capsule_name(r), HANDLE_NAME)
        with Quiet():
            m.free(r)

    def test_dropped_handle_releases_its_renderer_and_owner(self):
        owner = bytearray(rgb_pixels())
        before = sys.getrefcount(owner)
        with hostlib.Capture() as out:
            r = m.create(0)
            m.set_image_buffer(r, owner, 1, SRC_W, SRC_H, owner)
            m.refresh_rect(r, 0, 0, 10, 10)
            del r
        self.assertEqual(sys.getrefcount(owner), before)
        owner.extend(b'x')  # the export went with the renderer
        self.assertEqual(out.text.splitlines()[-7:], [
            '*** renderer_free', '    free renderlist_fast', '    free renderlist_slow',
            '    free tile buffers', '    free tiles', '    free renderer', '    freed'])

    def test_freed_handle_is_not_released_again(self):
        with hostlib.Capture() as out:
            r = m.create(0)
            m.free(r)
            del r
        self.assertEqual(out.text.count('*** renderer_free'), 1)

    def test_drop_during_an_exception_keeps_the_exception(self):
        def fail():
            with Quiet():
                r = m.create(0)  # noqa: F841 (dropped while the error unwinds)
            raise KeyError('kept')
        with Quiet():
            self.assertRaises(KeyError, fail)

    def test_owner_that_holds_the_last_handle_of_another(self):
        # Giving an owner back runs host code at the end of the method; here
        # that drops the last handle of a second renderer, which is released
        # then and gives back its own owner.
        class Owner(object):
            pass
        inner_owner = Owner()
        before = sys.getrefcount(inner_owner)
        with hostlib.Capture() as out:
            first, second = m.create(0), m.create(0)
            m.set_image_buffer(second, b'abc', 1, 1, 1, inner_owner)
            outer_owner = Owner()
            outer_owner.handle = second
            m.set_image_buffer(first, b'abc', 1, 1, 1, outer_owner)
            del second, outer_owner
            m.set_image_string(first, b'abc', 1, 1, 1)  # gives back outer_owner
        self.assertEqual(out.text.count('*** renderer_free'), 1)
        self.assertEqual(sys.getrefcount(inner_owner), before)
        self.assertEqual(m.get_image_rect(first), (0, 0, 1, 1))
        with Quiet():
            m.free(first)


@unittest.skipUnless(PY3, 'the Python 3 module')
class ReferenceCountTests(unittest.TestCase):
    CALLS = 10000

    def test_every_method_keeps_counts_exact(self):
        window = Window()
        pixels = rgb_pixels(8, 8)
        owner, buf = object(), bytearray(pixels)

        class Picture(object):  # as much of a Pillow image as the module asks for
            mode, size = 'RGB', (8, 8)

            def tobytes(self):
                return pixels
        picture = Picture()
        wake = (lambda: None)
        with Quiet():
            r = m.create(window.view)
        calls = [
            ('init', lambda: m.init(wake)),
            ('version', lambda: m.version(owner)),
            ('create + free', lambda: m.free(m.create(window.view))),
            ('create, dropped', lambda: m.create(window.view)),
            ('refresh_rect', lambda: m.refresh_rect(r, 0, 0, 8, 8)),
            ('on_idle', lambda: m.on_idle(r)),
            ('process_queue', lambda: m.process_queue(r, 1, 1)),
            ('set_scale', lambda: m.set_scale(r, 1.5, 2.0)),
            ('set_offset', lambda: m.set_offset(r, 1, 2)),
            ('set_window_size', lambda: m.set_window_size(r, WIN_W, WIN_H)),
            ('get_image_rect', lambda: m.get_image_rect(r)),
            ('set_image_pilinternal', lambda: m.set_image_pilinternal(r, picture)),
            ('set_image_string', lambda: m.set_image_string(r, pixels, 1, 8, 8)),
            ('set_image_buffer', lambda: m.set_image_buffer(r, buf, 1, 8, 8, owner)),
            ('refused string', lambda: self.raises(m.set_image_string, r, 'x', 1, 1, 1)),
            ('refused buffer', lambda: self.raises(m.set_image_buffer, r, pixels, 1, 9, 9, owner)),
            ('stale handle', lambda: self.raises(m.get_image_rect, wake)),
        ]
        watched = [r, pixels, owner, buf, picture, wake, window]
        for label, call in calls:
            with Quiet():
                call()  # the first call may keep what the next one gives back
                m.set_image_buffer(r, buf, 1, 8, 8, owner)
                gc.collect()
                before = [sys.getrefcount(x) for x in watched]
                for _ in range(self.CALLS):
                    call()
                m.set_image_buffer(r, buf, 1, 8, 8, owner)
                gc.collect()
            self.assertEqual([sys.getrefcount(x) for x in watched], before, label)
        with Quiet():
            m.free(r)
            m.init(None)
        window.close()

    def raises(self, method, *args):
        try:
            method(*args)
        except (TypeError, ValueError):
            return
        self.fail('%s raised nothing' % method.__name__)


def resident_bytes():
    with open('/proc/self/statm') as statm:
        return int(statm.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')


@unittest.skipUnless(PY3, 'dropped handles release renderers under Python 3')
# The sanitizer's allocator keeps freed blocks in quarantine, resident, so
# resident memory says nothing there.
@unittest.skipIf('libasan' in os.environ.get('LD_PRELOAD', ''),
                 'the sanitizer allocator keeps freed memory resident')
class DroppedRendererMemoryTests(unittest.TestCase):
    def test_resident_memory_stays_flat(self):
        window = Window()
        pixels = rgb_pixels(200, 150)  # tiles of 128 x 128 pixels: about 200 KiB each

        def one():
            r = m.create(window.view)
            m.set_window_size(r, WIN_W, WIN_H)
            m.set_image_buffer(r, bytearray(pixels), 1, 200, 150, None)
            m.refresh_rect(r, 0, 0, WIN_W, WIN_H)
            while m.on_idle(r):
                pass
        with Quiet():
            for _ in range(100):
                one()
            gc.collect()
            start = resident_bytes()
            for _ in range(1000):
                one()
            gc.collect()
        grown = resident_bytes() - start
        window.close()
        # A renderer kept would keep its tile buffers and its 90 KB image:
        # 1,000 of them would be more than 100 MB.
        self.assertLess(grown, 8 << 20, '%d bytes more after 1,000 dropped renderers' % grown)


# Paints each format at several zooms and prints a digest of each pass.
PAINTER = r'''
import hashlib, sys
sys.path[:0] = %r
import gfxlayer
import _no_vantrel_imagerenderer as m
context = gfxlayer.BitmapContext(%d, %d)
context.make_current()
view = gfxlayer.view_register(0, 0, %d, %d)
for fmt, channels in ((1, 3), (2, 4), (3, 1)):
    pixels = bytes(bytearray((i * 29 + (i // 97) * 7) & 255 for i in range(37 * 23 * channels)))
    for zoom in ((1.0, 1.0), (0.4, 0.4), (1.5, 1.25), (2.5, 2.5), (3.0, 0.7), (6.0, 6.0)):
        r = m.create(view)
        m.set_window_size(r, context.width, context.height)
        m.set_image_string(r, pixels, fmt, 37, 23)
        m.set_scale(r, zoom[0], zoom[1])
        m.set_offset(r, -3, 2)
        context.clear(0x336699)
        m.refresh_rect(r, 0, 0, context.width, context.height)
        m.process_queue(r, 0, 1)
        fast = hashlib.md5(context.read_pixels()).hexdigest()
        while m.on_idle(r):
            pass
        sys.stderr.write('PICTURE %%d %%r %%s %%s\n' %% (
            fmt, zoom, fast, hashlib.md5(context.read_pixels()).hexdigest()))
        m.free(r)
''' % (hostlib.PATHS, WIN_W, WIN_H, WIN_W, WIN_H)


class SamePicturesTests(unittest.TestCase):
    """The same host script under each interpreter the build is for (named
    by CTest in $IMAGERENDERER_PYTHONS): the same bytes from each."""

    def test_every_interpreter_paints_the_same_bytes(self):
        pythons = [p for p in os.environ.get('IMAGERENDERER_PYTHONS', '').split(os.pathsep) if p]
        if len(pythons) < 2:
            self.skipTest('IMAGERENDERER_PYTHONS names fewer than two interpreters')
        pictures = {}
        for python in pythons:
            child = subprocess.Popen([python, '-c', PAINTER], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
            out, err = child.communicate()
            err = hostlib.text(err)
            self.assertEqual(child.returncode, 0, (python, err))
            pictures[python] = [line for line in err.splitlines() if line.startswith('PICTURE ')]
            self.assertEqual(len(pictures[python]), 18, (python, err))
        first = pythons[0]
        for python in pythons[1:]:
            self.assertEqual(pictures[python], pictures[first], (first, python))
        # Pictures of their own, not one blank window eighteen times.
        self.assertGreater(len(set(line.split()[-1] for line in pictures[first])), 12)

    def test_the_readme_host_writes_the_same_png_under_each(self):
        import readme_blocks
        import shutil
        import tempfile
        pythons = [p for p in os.environ.get('IMAGERENDERER_PYTHONS', '').split(os.pathsep) if p]
        if len(pythons) < 2:
            self.skipTest('IMAGERENDERER_PYTHONS names fewer than two interpreters')
        with open(os.path.join(hostlib.ROOT, 'README.md')) as f:
            host = readme_blocks.python_blocks(f.read())[0]
        self.assertIn("write_png('embed.png')", host.text)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(hostlib.PATHS[:2]),
                   IMAGERENDERER_BUILD=hostlib.BUILD)
        folder = tempfile.mkdtemp(prefix='readme-host-')
        try:
            digests = []
            for python in pythons:
                status, output = readme_blocks.run_block(host, env, folder, python)
                self.assertEqual(status, 0, (python, output))
                with open(os.path.join(folder, 'embed.png'), 'rb') as png:
                    digests.append(hashlib.md5(png.read()).hexdigest())
                os.remove(os.path.join(folder, 'embed.png'))
        finally:
            shutil.rmtree(folder)
        self.assertEqual(digests, digests[:1] * len(pythons), pythons)


if __name__ == '__main__':
    unittest.main()
