"""Times the engine as a Python 2.7 host sees it: refresh_rect, then on_idle
step by step into a bitmap context, next to the one-shot gdk-pixbuf calls of
the same region (reached through ctypes, so both are timed in this process).

Writes one line per figure, "case<TAB>metric<TAB>values", to --out; the
module's trace lines go to fd 1 and are not read."""
import argparse
import ctypes
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import geometry  # noqa: E402

WAY_NEAREST, WAY_HYPER, WAY_HYPER_SHARPEN = 0, 1, 2


class BenchSource(ctypes.Structure):
    _fields_ = [('pixels', ctypes.c_void_p), ('width', ctypes.c_int32),
                ('height', ctypes.c_int32), ('channels', ctypes.c_int32)]


class BenchRegion(ctypes.Structure):
    _fields_ = [('scale_x', ctypes.c_double), ('scale_y', ctypes.c_double),
                ('x', ctypes.c_int32), ('y', ctypes.c_int32),
                ('width', ctypes.c_int32), ('height', ctypes.c_int32)]


def load_references(build):
    lib = ctypes.CDLL(os.path.join(build, 'bench', 'libimagerenderer_benchref.so'))
    lib.bench_now.restype = ctypes.c_double
    lib.bench_gdk_region.restype = ctypes.c_double
    lib.bench_gdk_region.argtypes = [ctypes.POINTER(BenchSource), ctypes.POINTER(BenchRegion),
                                     ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p]
    lib.bench_quality_way.restype = ctypes.c_int32
    lib.bench_quality_way.argtypes = [ctypes.c_int32] * 4
    return lib


def read_bytes(path):
    with open(path, 'rb') as f:
        return f.read()


def address(data):
    return ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value


class Host(object):
    """One view of a host program: a renderer drawing into a bitmap context
    the size of the window."""

    def __init__(self, module, gfxlayer, pixels, format_code, size):
        self.m = module
        self.wakeups = 0
        module.init(self.wake)
        self.view = gfxlayer.view_register(0, 0, geometry.WINDOW[0], geometry.WINDOW[1])
        self.context = gfxlayer.BitmapContext(*geometry.WINDOW)
        self.context.make_current()
        self.r = module.create(self.view)
        module.set_image_string(self.r, pixels, format_code, size[0], size[1])
        module.set_window_size(self.r, *geometry.WINDOW)

    def wake(self):
        self.wakeups += 1

    def show(self, case, now):
        """The window at the case's zoom from a fresh grid, as after a zoom
        change. Returns (first picture, fast pass, quality pass, step times,
        slow steps counted)."""
        m, r = self.m, self.r
        steps = []
        # As the C++ driver does, and as a host's window is painted before
        # it shows a picture: a context never drawn into would have its
        # first-touch page faults timed as the engine's drawing.
        self.context.clear(0x202020)
        start = now()
        m.set_scale(r, case.scale_x, case.scale_y)
        m.set_offset(r, *case.offset)
        refresh = now()
        m.refresh_rect(r, 0, 0, geometry.WINDOW[0], geometry.WINDOW[1])
        # The module says when the fast list is empty, as the viewer asks it;
        # how many items an idle step takes is the module's own affair.
        more = True
        while more:
            step = now()
            more = m.process_queue(r, 1, True)
            steps.append(now() - step)
        fast_end = now()
        slow_steps = 0
        more = True
        while more:
            step = now()
            more = m.on_idle(r)
            steps.append(now() - step)
            slow_steps += 1
        end = now()
        return fast_end - start, fast_end - refresh, end - fast_end, steps, slow_steps


def emit(out, case, metric, values):
    if not isinstance(values, list):
        values = [values]
    out.write('%s\t%s\t%s\n' % (case.name, metric, ' '.join('%.9g' % v for v in values)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', required=True)
    parser.add_argument('--source', required=True)
    parser.add_argument('--reference', required=True)
    parser.add_argument('--format', type=int, required=True)
    parser.add_argument('--channels', type=int, required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('--case', action='append', default=[],
                        help='a view measured next to its references')
    parser.add_argument('--steps-case', action='append', default=[],
                        help="a view measured for the engine's own figures only")
    args = parser.parse_args()
    sys.path[:0] = [args.build, os.path.join(ROOT, 'platform')]
    # The graphics layer's host face opens the very library the module links.
    os.environ['IMAGERENDERER_BUILD'] = os.path.abspath(args.build)
    import _no_vantrel_imagerenderer as module
    import gfxlayer

    refs = load_references(args.build)
    width, height = geometry.SOURCE_SIZE
    pixels = read_bytes(args.source)
    reference = pixels if args.reference == args.source else read_bytes(args.reference)
    source = BenchSource(address(reference), width, height, args.channels)
    cases = [(geometry.parse_argument(argument), True) for argument in args.case]
    cases += [(geometry.parse_argument(argument), False) for argument in args.steps_case]
    largest = max((c.region[2] + 2) * (c.region[3] + 2) * 3 for c, _ in cases)
    output = ctypes.create_string_buffer('\1' * largest)
    scratch = ctypes.create_string_buffer('\1' * largest)
    host = Host(module, gfxlayer, pixels, args.format, geometry.SOURCE_SIZE)
    now = refs.bench_now
    with open(args.out, 'w') as out:
        for case, with_references in cases:
            region = BenchRegion(case.scale_x, case.scale_y, *case.region)
            way = refs.bench_quality_way(case.scaled[0], case.scaled[1], width, height)
            if with_references:
                emit(out, case, 'host_gdk_nearest',
                     refs.bench_gdk_region(source, region, WAY_NEAREST, output, scratch))
            first, fast, quality, steps, slow_steps = host.show(case, now)
            emit(out, case, 'host_first_picture', first)
            emit(out, case, 'host_fast', fast)
            emit(out, case, 'host_quality', quality)
            emit(out, case, 'host_steps', steps)
            emit(out, case, 'host_slow_steps', slow_steps)
            if with_references:
                emit(out, case, 'host_gdk_quality',
                     refs.bench_gdk_region(source, region, way, output, scratch))
    module.free(host.r)


if __name__ == '__main__':
    main()
