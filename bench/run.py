#!/usr/bin/python3
"""Runs the benchmarks and prints one table: every figure as the median of
several rounds with its spread, next to the ratio to its reference measured
in the same round, and the targets marked met or not met. The table also
goes to a file under bench/results/.

Each round runs, per source format, the C++ driver (engine from C++, one-shot
gdk-pixbuf, libvips, memcpy), the Python 2.7 host driver (engine through the
module, one-shot gdk-pixbuf) and the Pillow driver, one after the other.
Memory is measured in a child process per view; the lazy grid's figures
(zoom 512, a pan sweep, queueing, the first pass after a zoom) once each."""
import argparse
import datetime
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import geometry  # noqa: E402

# The cores this run may use (a taskset narrows them), not those of the machine.
CORES = len(os.sched_getaffinity(0))
TILE_BUFFER_BYTES = 49152
STEP_TARGET_SECONDS = 0.003      # p99 of one idle step, at every zoom
STEP_TARGET_MAX_SECONDS = 0.008  # the longest idle step
PAN_STEP = 16  # as bench.cpp moves the view, along both axes
TARGETS = {
    # The fast pass against one gdk NEAREST call: the pool renders it ahead
    # of the host's calls on every core; on one core it has the host's alone.
    'fast': 0.50 if CORES > 2 else 1.10,
    'fast_one_core': 1.10,
    'fast_cpp': 1.10,
    # A paint at 1:1 against the same with its quality pass rendered anew.
    'paint_1x': 0.60,
    # The draw in one pass over the pixels: at fit and 1:1 the fast pass
    # costs at most this much more than the scaling alone.
    'fast_one_pass': 1.60,
    # A pan step at fit against repainting the window.
    'pan_step': 0.03,
    'quality': 1.20,
    'first_picture': 1.00,
}
# The quality pass against one single-threaded gdk-pixbuf call over the
# view, where the engine gives each core whole tiles: by view, on the full
# machine and on two cores.
QUALITY_TARGETS = {'fit': 0.6 if CORES <= 2 else 0.12}
for _name in ('1.25x', '3x', '0.5x1.5'):
    QUALITY_TARGETS[_name] = 0.6 if CORES <= 2 else 0.15
# Against libvips on every core, the faster of its two ways of reading.
VIPS_TARGET_VIEWS = ('fit', '3x')
VIPS_TARGET = 0.8
# The owned quality kernel: on one core against one gdk-pixbuf call in the
# same process, at these views and every format; against libvips at its best
# on every core; on two cores against one gdk-pixbuf call at every view; and
# the far zoom-outs of the 300 MP source.
ONE_CORE_VIEWS = ('fit', '1.25x', '3x', '0.5x1.5')
ONE_CORE_TARGET = 0.5
KERNEL_VIPS_TARGETS = {('RGB', 'fit'): 0.6, ('RGB', '3x'): 0.5, ('RGBA', 'fit'): 0.6,
                       ('RGBA', '3x'): 0.5, ('L8', 'fit'): 0.8}
TWO_CORE_TARGET = 0.35
LARGE_CPU_TARGET = 1.3  # the pass's CPU against one single-thread call's
LARGE_WALL_TARGET = 0.7 if CORES <= 2 else 0.2
LARGE_TARGET_VIEWS = ('1/32', '1/128')
# The quality pass at fit against the memory floor.
FLOOR_TARGET = 8.0
# A paint driven with 10 ms gaps: CPU on every core against CPU on one, and
# the CPU of the second after it.
GAP_CPU_TARGET = 1.2
AFTER_PAINT_CPU_TARGET = 0.005
# The first fast pass of a process into a window against a repeated one.
WINDOW_FIRST_TARGET = 1.3
# The core the one-core figures run on: the first this run may use.
ONE_CORE = min(os.sched_getaffinity(0))
WAY_NAMES = ['NEAREST', 'HYPER', 'HYPER + sharpen']


class Paths(object):
    def __init__(self, build, python2):
        self.build = os.path.abspath(build)
        self.python2 = python2
        self.bench = os.path.join(self.build, 'bench', 'imagerenderer_bench')
        self.sources = os.path.join(self.build, 'bench', 'sources')
        self.scratch = os.path.join(self.build, 'bench', 'figures')

    def source(self, format_name):
        return os.path.join(self.sources, 'source-%s.raw' % format_name.lower())

    def large_source(self):
        return os.path.join(self.sources, 'source-large-l8.raw')

    def reference(self, format_name):
        """The picture the scalers read: L8 through its RGB twin."""
        if format_name == 'L8':
            return os.path.join(self.sources, 'source-l8-rgb.raw')
        return self.source(format_name)


def run(command):
    child = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if child.returncode != 0:
        sys.stderr.write(child.stderr.decode(errors='replace'))
        raise SystemExit('bench: %s failed (%d)' % (command[0], child.returncode))


def read_figures(path, store):
    """Appends each line's values to store[(case, metric)]."""
    with open(path) as f:
        for line in f:
            case, metric, values = line.rstrip('\n').split('\t')
            store.setdefault((case, metric), []).extend(float(v) for v in values.split())


def ensure_sources(paths):
    width, height = geometry.SOURCE_SIZE
    wanted = {paths.source(name): width * height * channels
              for name, _, channels, _ in geometry.FORMATS}
    wanted[paths.reference('L8')] = width * height * 3
    os.makedirs(paths.sources, exist_ok=True)
    if not all(os.path.exists(p) and os.path.getsize(p) == n for p, n in wanted.items()):
        print('bench: generating the %dx%d sources' % (width, height), flush=True)
        run([paths.bench, 'generate', '--size', '%dx%d' % geometry.SOURCE_SIZE,
             '--out', paths.sources])
    large_width, large_height = geometry.LARGE_SOURCE_SIZE
    large = paths.large_source()
    if not (os.path.exists(large) and os.path.getsize(large) == large_width * large_height):
        print('bench: generating the %dx%d L8 source' % geometry.LARGE_SOURCE_SIZE, flush=True)
        run([paths.bench, 'generate-l8', '--size', '%dx%d' % geometry.LARGE_SOURCE_SIZE,
             '--out', paths.sources])


def one_round(paths, cases, store):
    """Every driver once per format. The small zooms are timed for the
    engine's own figures only: no view's table compares them."""
    arguments, pillow_arguments = [], []
    for case in cases:
        if geometry.is_view_zoom(case):
            arguments += ['--case', case.argument()]
            pillow_arguments += ['--case', case.argument()]
        else:
            arguments += ['--steps-case', case.argument()]
    size = '%dx%d' % geometry.SOURCE_SIZE
    for name, code, channels, mode in geometry.FORMATS:
        figures = os.path.join(paths.scratch, name)
        run([paths.bench, 'passes', '--size', size, '--format', str(code),
             '--source', paths.source(name), '--reference', paths.reference(name),
             '--threads', str(CORES), '--out', figures] + arguments)
        read_figures(figures, store[name])
        # The views again on one core, for the CPU the engine spends there
        # and its kernel against one gdk-pixbuf call in the same process.
        one_core_cases = []
        for case in cases:
            if case.name in ONE_CORE_VIEWS:
                one_core_cases += ['--case', case.argument()]
        one_core = {}
        run(['taskset', '-c', str(ONE_CORE), paths.bench, 'passes', '--size', size,
             '--format', str(code), '--source', paths.source(name),
             '--reference', paths.reference(name), '--threads', '1', '--out', figures] +
            one_core_cases)
        read_figures(figures, one_core)
        for (case_name, metric), values in one_core.items():
            if metric in ('cpp_quality', 'cpp_quality_cpu', 'cpp_fast_cpu', 'gap_paint_cpu',
                          'after_paint_cpu', 'gdk_quality', 'kernel_call'):
                store[name].setdefault((case_name, 'one_core_' + metric), []).extend(values)
        run([paths.python2, os.path.join(HERE, 'host_driver.py'), '--build', paths.build,
             '--format', str(code), '--channels', str(channels if channels > 1 else 3),
             '--source', paths.source(name), '--reference', paths.reference(name),
             '--out', figures] + arguments)
        read_figures(figures, store[name])
        # The Python host's fast pass at fit on one core, where no worker helps.
        fit = [case for case in cases if case.name == 'fit']
        one_core = {}
        run(['taskset', '-c', str(ONE_CORE), paths.python2, os.path.join(HERE, 'host_driver.py'),
             '--build', paths.build, '--format', str(code),
             '--channels', str(channels if channels > 1 else 3), '--source', paths.source(name),
             '--reference', paths.reference(name), '--out', figures,
             '--case', fit[0].argument()])
        read_figures(figures, one_core)
        for (case_name, metric), values in one_core.items():
            if metric in ('host_fast', 'host_gdk_nearest'):
                store[name].setdefault((case_name, 'one_core_' + metric), []).extend(values)
        run([sys.executable, os.path.join(HERE, 'pillow_driver.py'), '--mode', mode,
             '--source', paths.source(name), '--out', figures] + pillow_arguments)
        read_figures(figures, store[name])


def large_round(paths, store):
    """The idle steps over the large source, from C++ (the Python host would
    only add its call's overhead to each step)."""
    name, code = geometry.LARGE_FORMAT
    figures = os.path.join(paths.scratch, 'large')
    arguments = []
    for case in geometry.large_cases():
        arguments += ['--steps-case', case.argument()]
    run([paths.bench, 'passes', '--size', '%dx%d' % geometry.LARGE_SOURCE_SIZE,
         '--format', str(code), '--source', paths.large_source(), '--threads', str(CORES),
         '--out', figures] + arguments)
    read_figures(figures, store[name])


def measure_memory(paths, cases, store):
    size = '%dx%d' % geometry.SOURCE_SIZE
    for name, code, _, _ in geometry.FORMATS:
        for case in cases:
            figures = os.path.join(paths.scratch, 'memory')
            run([paths.bench, 'memory', '--size', size, '--format', str(code),
                 '--source', paths.source(name), '--case', case.argument(), '--out', figures])
            read_figures(figures, store[name])
    name, code = geometry.LARGE_FORMAT
    for case in geometry.large_cases():
        figures = os.path.join(paths.scratch, 'memory')
        run([paths.bench, 'memory', '--size', '%dx%d' % geometry.LARGE_SOURCE_SIZE,
             '--format', str(code), '--source', paths.large_source(), '--case', case.argument(),
             '--out', figures])
        read_figures(figures, store[name])


# The pan sweep's view: every window position of the source at zoom 4.
PAN_CASE = geometry.Case('pan 4x', 4.0, 4.0)


def measure_grid(paths, cases):
    """The lazy grid's rows, on the RGB source: zoom 512 against zoom 1, a pan
    sweep, queueing over 375,000 tiles against 3,750, and the first fast pass
    after a zoom change (3x to 1x) against a repeat of it."""
    figures = os.path.join(paths.scratch, 'grid')
    size = '%dx%d' % geometry.SOURCE_SIZE
    source = ['--size', size, '--format', '1', '--source', paths.source('RGB')]
    by_name = {case.name: case for case in cases}
    commands = [['deep'], ['refresh'], ['pan', '--case', PAN_CASE.argument()],
                ['zoom', '--case', by_name['3x'].argument(), '--case', by_name['1x'].argument()]]
    store = {}
    for command in commands:
        run([paths.bench, command[0]] + source + command[1:] + ['--out', figures])
        read_figures(figures, store)
    return store


class PrivateXServer(object):
    """An Xvfb of the bench's own, on a display number it picks itself, so
    that the machine's display (if any) is never used."""

    def __init__(self):
        self.process = None
        self.display = None

    def __enter__(self):
        ready, ready_for_child = os.pipe()
        try:
            self.process = subprocess.Popen(
                ['Xvfb', '-displayfd', str(ready_for_child), '-screen', '0',
                 '%dx%dx24' % geometry.WINDOW, '-nolisten', 'tcp'],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                pass_fds=(ready_for_child,))
        except OSError:
            self.process = None
        finally:
            os.close(ready_for_child)
        number = b''
        while self.process is not None:
            c = os.read(ready, 1)
            if not c or c == b'\n':
                break
            number += c
        os.close(ready)
        if number.strip():
            self.display = ':' + number.strip().decode()
        return self

    def __exit__(self, *exc):
        if self.process is not None:
            self.process.terminate()
            self.process.wait()


def measure_window(paths, cases, rounds):
    """The first fast pass of a process into an X window against the same
    pass repeated, one process per round, on a private X server."""
    store = {}
    case = {c.name: c for c in cases}['1x']
    figures = os.path.join(paths.scratch, 'window')
    with PrivateXServer() as server:
        if not server.display:
            return store
        env = dict(os.environ, DISPLAY=server.display)
        for _ in range(rounds):
            child = subprocess.run(
                [paths.bench, 'window', '--size', '%dx%d' % geometry.SOURCE_SIZE, '--format', '1',
                 '--source', paths.source('RGB'), '--case', case.argument(), '--out', figures],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
            if child.returncode != 0:
                sys.stderr.write(child.stderr.decode(errors='replace'))
                return {}
            one = {}
            read_figures(figures, one)
            # The repeats of one process against its own first pass.
            key = (case.name, 'window_repeat')
            one[key] = [statistics.median(one[key])]
            for k, v in one.items():
                store.setdefault(k, []).extend(v)
    return store


# --- statistics and formatting ---

def spread(values):
    mid = statistics.median(values)
    if mid == 0:
        return ''
    return '-%.0f%%/+%.0f%%' % (100 * (mid - min(values)) / mid, 100 * (max(values) - mid) / mid)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def duration(seconds):
    if seconds >= 1:
        return '%.2f s' % seconds
    if seconds >= 1e-3:
        return '%.3g ms' % (seconds * 1e3)
    return '%.3g us' % (seconds * 1e6)


def milliseconds(seconds):
    value = seconds * 1e3
    return ('%.2f' if value < 10 else '%.0f') % value + ' ms'


def size_text(n):
    for unit, scale in (('GiB', 1 << 30), ('MiB', 1 << 20), ('KiB', 1 << 10)):
        if n >= scale:
            return '%.1f %s' % (n / scale, unit)
    return '%d B' % n


class Table(object):
    """Rows grouped under one heading per view; misses are collected so that
    the end of the report can list every target that was not met."""
    COLUMNS = [('figure', 34), ('median', 26), ('spread', 10), ('ratio', 6),
               ('ratio to', 30), ('target', 11), ('', 7)]

    def __init__(self):
        self.lines = []
        self.misses = []
        self.view = ''

    def section(self, view, description):
        self.view = view
        self.lines += ['', '%s: %s' % (view, description), self.format_row(
            [name for name, _ in self.COLUMNS])]

    def add(self, figure, median='', spread_text='', ratio='', against='', target='',
            status=''):
        self.lines.append(self.format_row([figure, median, spread_text, ratio, against,
                                           target, status]))
        if status == 'NOT MET':
            measured = 'ratio %s' % ratio if ratio else median
            self.misses.append('%s: %s, %s against target %s' % (
                self.view, figure, measured, target))

    def timed(self, figure, values, reference=None, against='', target=None):
        """A figure in seconds, with the ratio to `reference` taken round by round."""
        if not values:
            self.add(figure, 'not measured')
            return
        ratio_text = target_text = status = ''
        if reference:
            ratio = statistics.median([a / b for a, b in zip(values, reference) if b > 0])
            ratio_text = '%.2f' % ratio
            if target is not None:
                target_text = '<= %.2f' % target
                status = 'met' if ratio <= target else 'NOT MET'
        self.add(figure, duration(statistics.median(values)), spread(values), ratio_text,
                 against, target_text, status)

    def format_row(self, cells):
        return '  '.join(cell.ljust(width) for cell, (_, width) in
                         zip(cells, self.COLUMNS)).rstrip()

    def text(self):
        return '\n'.join(self.lines)


def quality_way(case, figures):
    ways = figures.get((case.name, 'quality_way'))
    return WAY_NAMES[int(ways[0])] if ways else '?'


def pass_rows(table, case, figures, format_name):
    get = lambda metric: figures.get((case.name, metric), [])
    way = quality_way(case, figures)
    nearest = 'gdk NEAREST, one call'
    quality = 'gdk %s, one call' % way
    table.timed('fast pass, C++', get('cpp_fast'), get('gdk_nearest'), nearest,
                TARGETS['fast_cpp'])
    table.timed('fast pass, Python host', get('host_fast'), get('host_gdk_nearest'), nearest,
                TARGETS['fast'])
    if case.name == 'fit':
        table.timed('fast pass, Python host, one core', get('one_core_host_fast'),
                    get('one_core_host_gdk_nearest'), nearest + ', one core',
                    TARGETS['fast_one_core'])
    if case.name == '1x':
        table.timed('paint at 1:1, both passes, C++', get('paint_1x'),
                    get('paint_1x_rendered_twice'), 'quality pass rendered anew',
                    TARGETS['paint_1x'])
    if case.name in ('fit', '1x'):
        table.timed('fast pass, C++', get('cpp_fast'), get('gdk_nearest'), nearest,
                    TARGETS['fast_one_pass'])
    table.timed('fast pass, C++', get('cpp_fast'), get('gdk_nearest_drawn'),
                'gdk NEAREST + one draw of it')
    # The pan step's target is on the work: the pixels it renders against a
    # full repaint's. Its time is shown beside the full repaint's, which the
    # worker pool shares among the cores while strips this thin stay on one.
    table.timed('pan step of %d px, both passes, C++' % PAN_STEP, get('pan_step'),
                get('full_repaint'), 'full repaint, both passes')
    pan_pixels, full_pixels = get('pan_pixels'), get('full_pixels')
    if pan_pixels and full_pixels and full_pixels[0] > 0:
        share = pan_pixels[0] / full_pixels[0]
        target, status = '', ''
        if case.name == 'fit':
            target = '<= %.2f' % TARGETS['pan_step']
            status = 'met' if share <= TARGETS['pan_step'] else 'NOT MET'
        table.add('pixels rendered per pass: pan step', '%d' % pan_pixels[0], '',
                  '%.4f' % share, 'full repaint, %d' % full_pixels[0], target, status)
    quality_target = QUALITY_TARGETS.get(case.name, TARGETS['quality'])
    table.timed('quality pass, C++', get('cpp_quality'), get('gdk_quality'), quality,
                quality_target)
    table.timed('quality pass, Python host', get('host_quality'), get('host_gdk_quality'),
                quality, quality_target)
    if CORES <= 2 and way != 'NEAREST':
        table.timed('quality pass, C++', get('cpp_quality'), get('gdk_quality'), quality,
                    TWO_CORE_TARGET)
    table.timed('quality pass, C++', get('cpp_quality'), get('vips_n'),
                'libvips, %d threads (%s)' % (CORES, vips_mark(get('vips_n_sequential'))),
                VIPS_TARGET if case.name in VIPS_TARGET_VIEWS else None)
    kernel_vips = KERNEL_VIPS_TARGETS.get((format_name, case.name))
    if kernel_vips is not None and CORES > 2:
        table.timed('quality pass, C++', get('cpp_quality'), get('vips_n'),
                    'libvips, %d threads (%s)' % (CORES, vips_mark(get('vips_n_sequential'))),
                    kernel_vips)
    table.timed('quality pass, C++', get('cpp_quality'), get('memory_floor'),
                'memory floor, %d threads' % CORES, FLOOR_TARGET if case.name == 'fit' else None)
    # CPU time of all threads beside the wall time of the same pass.
    table.timed('fast pass CPU, all threads, C++', get('cpp_fast_cpu'), get('cpp_fast'),
                'its wall time')
    table.timed('quality pass CPU, all threads, C++', get('cpp_quality_cpu'),
                get('cpp_quality'), 'its wall time')
    if case.name == 'fit':
        table.timed('quality pass CPU, all threads, C++', get('cpp_quality_cpu'),
                    get('one_core_cpp_quality_cpu'), 'CPU on one core (taskset)')
        table.timed('paint with 10 ms gaps, CPU, C++', get('gap_paint_cpu'),
                    get('one_core_gap_paint_cpu'), 'the same on one core', GAP_CPU_TARGET)
        after = get('after_paint_cpu')
        if after:
            worst = max(after)
            table.add('CPU in the second after a paint', duration(worst), 'largest', '', '',
                      '< %s' % duration(AFTER_PAINT_CPU_TARGET),
                      'met' if worst < AFTER_PAINT_CPU_TARGET else 'NOT MET')
        else:
            table.add('CPU in the second after a paint', 'not measured')
    if case.name in ONE_CORE_VIEWS:
        table.timed('quality pass, C++, one core', get('one_core_cpp_quality'),
                    get('one_core_gdk_quality'), quality + ', same core', ONE_CORE_TARGET)
        # What of the pass is the filter itself: its one call over the view.
        table.timed('quality pass, C++, one core', get('one_core_cpp_quality'),
                    get('one_core_kernel_call'), 'kernel, one call over the view')
    table.add('window vs one-shot picture, C++', picture_check(get('fast_difference'),
                                                              get('quality_difference')))
    table.timed('first fast picture, Python host', get('host_first_picture'),
                get('pillow_nearest'), 'Pillow NEAREST', TARGETS['first_picture'])
    table.timed('quality pass, Python host', get('host_quality'), get('pillow_lanczos'),
                'Pillow LANCZOS')
    table.timed('quality pass, Python host', get('host_quality'), get('pillow_lanczos_gap'),
                'Pillow LANCZOS, reducing_gap 2')
    table.timed('quality pass, Python host', get('host_quality'), get('vips_1'),
                'libvips, 1 thread')
    references = [('gdk_nearest', nearest),
                  ('gdk_nearest_drawn', 'gdk NEAREST + one draw of it')]
    if way != 'NEAREST':
        references.append(('gdk_quality', quality))
    references += [('pillow_nearest', 'Pillow NEAREST'),
                   ('pillow_bilinear', 'Pillow BILINEAR'),
                   ('pillow_lanczos', 'Pillow LANCZOS'),
                   ('pillow_lanczos_gap', 'Pillow LANCZOS, reducing_gap 2'),
                   ('vips_1', 'libvips, 1 thread (%s)' % vips_mark(get('vips_1_sequential'))),
                   ('vips_n', 'libvips, %d threads (%s)' % (CORES,
                                                            vips_mark(get('vips_n_sequential'))))]
    for metric, figure in references:
        table.timed(figure, get(metric), get('memcpy'), 'memcpy')
    output_bytes = case.region[2] * case.region[3] * 3
    table.timed('memcpy of %s' % size_text(output_bytes), get('memcpy'))


def vips_mark(flags):
    """Which way of reading libvips was faster in most rounds."""
    if not flags:
        return '?'
    marked = sum(1 for f in flags if f) * 2 >= len(flags)
    return 'sequential mark' if marked else 'no sequential mark'


def picture_check(fast, quality):
    """Whether the engine drew what its reference computed, so that both
    did the same work: the largest channel difference over the rounds."""
    if not fast or not quality:
        return 'not compared'
    words = []
    for name, values in (('fast', fast), ('quality', quality)):
        largest = int(max(values))
        words.append('%s %s' % (name, 'same' if largest == 0 else 'off by <= %d' % largest))
    return ', '.join(words)


def large_rows(table, case, figures):
    """The far zoom-outs of the large source: the pass's wall and CPU time
    against the engine's filter in one single-thread call and libvips' shrink."""
    get = lambda metric: figures.get((case.name, metric), [])
    targeted = case.name in LARGE_TARGET_VIEWS
    quality = get('cpp_quality')
    if targeted and quality:
        wall = statistics.median(quality)
        table.add('quality pass, C++', duration(wall), spread(quality), '', '',
                  '<= %s' % duration(LARGE_WALL_TARGET),
                  'met' if wall <= LARGE_WALL_TARGET else 'NOT MET')
    else:
        table.timed('quality pass, C++', quality)
    table.timed('quality pass, C++', quality, get('vips_shrink_n'),
                'libvips shrink, %d threads' % CORES)
    table.timed('quality pass, C++', quality, get('kernel_call'), 'kernel, one call, one thread')
    table.timed('quality pass CPU, all threads, C++', get('cpp_quality_cpu'),
                get('kernel_call_cpu'), 'kernel, one call, its CPU',
                LARGE_CPU_TARGET if targeted else None)
    table.timed('kernel, one call, one thread', get('kernel_call'))
    table.timed('libvips shrink, %d threads' % CORES, get('vips_shrink_n'))


def small_zoom_rows(table, case, figures):
    get = lambda metric: figures.get((case.name, metric), [])
    table.timed('fast pass, Python host', get('host_fast'))
    table.timed('quality pass, Python host', get('host_quality'))


def step_rows(table, case, figures, metrics=(('host_steps', 'idle step, Python host'),
                                             ('cpp_steps', 'idle step, C++'))):
    for metric, figure in metrics:
        steps = figures.get((case.name, metric), [])
        if not steps:
            table.add(figure, 'not measured')
            continue
        p99 = percentile(steps, 0.99)
        longest = max(steps)
        text = '/'.join(milliseconds(v) for v in (statistics.median(steps), p99, longest))
        met = p99 <= STEP_TARGET_SECONDS and longest <= STEP_TARGET_MAX_SECONDS
        table.add(figure + ' p50/p99/max', text, '%d steps' % len(steps), '', '',
                  'p99 %g, max %g' % (STEP_TARGET_SECONDS * 1000, STEP_TARGET_MAX_SECONDS * 1000), 'met' if met else 'NOT MET')
    # A step renders at most a tile (or a band of one) per core; fewer steps
    # than that allows would mean work that was never done.
    counted = figures.get((case.name, 'host_slow_steps'), [])
    least = -(-case.tiles_shown() // CORES)
    if counted and any(n < least for n in counted):
        table.add('WARNING: %s quality steps for %d tiles shown' % (
            sorted(set(int(n) for n in counted)), case.tiles_shown()))
    elif counted:
        table.add('quality steps for %d tiles' % case.tiles_shown(),
                  '%d' % statistics.median(counted))


def memory_rows(table, case, figures):
    get = lambda metric: figures.get((case.name, metric), [None])[0]
    growth = get('hwm_growth')
    if growth is None:
        table.add('peak RSS growth', 'not measured')
        return
    budget = get('source_bytes') + case.tiles_shown() * TILE_BUFFER_BYTES
    table.add('peak RSS growth', size_text(growth), '', '%.2f' % (growth / budget),
              'source + %d tiles %s' % (case.tiles_shown(), size_text(budget)))


def grid_rows(table, grid):
    get = lambda case, metric: grid.get((case, metric), [])
    table.section('lazy grid', 'RGB source %dx%d, window %dx%d' % (geometry.SOURCE_SIZE +
                                                                  geometry.WINDOW))
    table.timed('set_scale(512, 512)', get('deep', 'set_scale_512'),
                get('deep', 'set_scale_1'), 'set_scale(1, 1) after it')
    for metric, figure in [('set_scale_512_growth', 'set_scale(512) peak RSS growth'),
                           ('set_scale_1_growth', 'set_scale(1) peak RSS growth'),
                           ('repaint_growth', 'repaint at 512, peak RSS growth')]:
        values = get('deep', metric)
        table.add(figure, size_text(max(values)) if values else 'not measured', 'largest')
    table.timed('repaint at 512, both passes', get('deep', 'repaint'))
    table.timed('free after it', get('deep', 'free'))
    table.timed('refresh over 375,000 tiles', get('refresh', 'tiles_375000'),
                get('refresh', 'tiles_3750'), 'refresh over 3,750 (linear: 100)')
    name = PAN_CASE.name
    growth = get(name, 'pan_hwm_growth')
    if growth:
        budget = get(name, 'pan_budget_buffers')[0] * TILE_BUFFER_BYTES
        source = get(name, 'pan_source_bytes')[0]
        table.add('pan sweep at 4x, peak RSS growth', size_text(growth[0]),
                  '%d views' % get(name, 'pan_positions')[0], '%.2f' % (growth[0] / (source + budget)),
                  'source + budget %s' % size_text(source + budget))
        table.add('pan sweep at 4x, most tile buffers', '%d' % get(name, 'pan_most_buffers')[0], '',
                  '%.2f' % (get(name, 'pan_most_buffers')[0] / get(name, 'pan_budget_buffers')[0]),
                  'budget of %d buffers' % get(name, 'pan_budget_buffers')[0])
        table.timed('pan sweep at 4x, whole', get(name, 'pan_seconds'))
    else:
        table.add('pan sweep at 4x', 'not measured')
    table.timed('first fast pass after 3x -> 1x', get('1x', 'fast_after_zoom'),
                get('1x', 'fast_repeat'), 'the same pass repeated')
    table.timed('first fast pass, fresh renderer', get('1x', 'fast_fresh'),
                get('1x', 'fast_repeat'), 'the same pass repeated')
    table.timed('first fast pass of a process, X window', get('1x', 'window_first'),
                get('1x', 'window_repeat'), 'the same pass repeated', WINDOW_FIRST_TARGET)


def view_description(case, figures):
    return ('zoom %g x %g, pan %s, shows %dx%d of the scaled image at %s, %d tiles, '
            'quality pass %s' % (case.scale_x, case.scale_y, case.offset, case.region[2],
                                 case.region[3], case.region[:2], case.tiles_shown(),
                                 quality_way(case, figures)))


def machine_text():
    model = '?'
    with open('/proc/cpuinfo') as f:
        for line in f:
            if line.startswith('model name'):
                model = line.split(':', 1)[1].strip()
                break
    commit = subprocess.run(['git', '-C', ROOT, 'rev-parse', '--short', 'HEAD'],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return '%d cores (%s), %s memory; commit %s' % (
        CORES, model, size_text(os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES')),
        commit.stdout.decode().strip() or '?')


def report(cases, store, memory, grid, rounds, elapsed):
    table = Table()
    for name, _, _, _ in geometry.FORMATS:
        for case in cases:
            table.section('%s %s' % (name, case.name), view_description(case, store[name]))
            if geometry.is_view_zoom(case):
                pass_rows(table, case, store[name], name)
            else:
                small_zoom_rows(table, case, store[name])
            step_rows(table, case, store[name])
            memory_rows(table, case, memory[name])
    name, _ = geometry.LARGE_FORMAT
    for case in geometry.large_cases():
        table.section('%s %s' % (name, case.name), view_description(case, store[name]))
        large_rows(table, case, store[name])
        step_rows(table, case, store[name], (('cpp_steps', 'idle step, C++'),))
        memory_rows(table, case, memory[name])
    lines = [
        'imagerenderer benchmarks, %s' % datetime.datetime.now().strftime('%Y-%m-%d %H:%M'),
        'machine: %s' % machine_text(),
        '%d rounds; the run took %.0f s' % (rounds, elapsed),
        'source %dx%d generated, window %dx%d. Medians over the rounds; spread is the lowest'
        % (geometry.SOURCE_SIZE + geometry.WINDOW),
        'and highest round against the median; a ratio is taken round by round against the',
        'reference timed next to it (the same process for gdk-pixbuf, libvips and memcpy),',
        'and its median is shown. L8 references read its RGB twin; Pillow reads L8 itself.',
        table.text(),
        '',
    ]
    grid_table = Table()
    grid_rows(grid_table, grid)
    lines += [grid_table.text(), '']
    table.misses += grid_table.misses
    if table.misses:
        lines += ['targets not met:'] + ['  ' + miss for miss in table.misses]
    else:
        lines += ['every target met']
    return '\n'.join(lines) + '\n'


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--build', default=os.environ.get('BUILD_DIR', 'build'))
    parser.add_argument('--python2', default=os.environ.get('PYTHON2', 'python2.7'))
    parser.add_argument('--rounds', type=int, default=int(os.environ.get('BENCH_ROUNDS', 7)))
    parser.add_argument('--results', default=os.path.join(HERE, 'results'))
    args = parser.parse_args()
    started = time.time()
    paths = Paths(args.build, args.python2)
    os.makedirs(paths.scratch, exist_ok=True)
    ensure_sources(paths)
    cases = geometry.all_cases()
    names = [name for name, _, _, _ in geometry.FORMATS] + [geometry.LARGE_FORMAT[0]]
    store = {name: {} for name in names}
    for number in range(args.rounds):
        print('bench: round %d of %d' % (number + 1, args.rounds), flush=True)
        one_round(paths, cases, store)
        large_round(paths, store)
    print('bench: memory, one process per view', flush=True)
    memory = {name: {} for name in names}
    measure_memory(paths, cases, memory)
    print('bench: the lazy grid', flush=True)
    grid = measure_grid(paths, cases)
    print('bench: the first pass into a window', flush=True)
    grid.update(measure_window(paths, cases, args.rounds))
    text = report(cases, store, memory, grid, args.rounds, time.time() - started)
    print(text)
    os.makedirs(args.results, exist_ok=True)
    stamp = datetime.datetime.now().strftime('%Y-%m-%d-%H%M')
    path = os.path.join(args.results, '%s-%dcores.txt' % (stamp, CORES))
    with open(path, 'w') as f:
        f.write(text)
    print('bench: written to %s' % os.path.relpath(path, ROOT))


if __name__ == '__main__':
    main()
