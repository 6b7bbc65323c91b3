#!/usr/bin/python3
"""Runs the benchmarks and prints one table: every figure as the median of
several rounds with its spread, next to the ratio to its reference measured
in the same round, and the targets marked met or not met. The table also
goes to a file under bench/results/.

Each round runs, per source format, the C++ driver (engine from C++, one-shot
gdk-pixbuf, libvips, memcpy), the Python 2.7 host driver (engine through the
module, one-shot gdk-pixbuf) and the Pillow driver, one after the other.
Memory is measured in a child process per view; the grid at zoom 512 once."""
import argparse
import datetime
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import geometry  # noqa: E402

TILE_BUFFER_BYTES = 49152
STEP_TARGET_SECONDS = 0.005
STEP_TARGET_MIN_ZOOM = 0.125
TARGETS = {
    'fast': 1.10,
    'quality': 1.20,
    'first_picture': 1.00,
}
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
    if all(os.path.exists(p) and os.path.getsize(p) == n for p, n in wanted.items()):
        return
    os.makedirs(paths.sources, exist_ok=True)
    print('bench: generating the %dx%d sources' % (width, height), flush=True)
    run([paths.bench, 'generate', '--size', '%dx%d' % geometry.SOURCE_SIZE,
         '--out', paths.sources])


def one_round(paths, cases, store):
    specs = []
    for case in cases:
        specs += ['--case', case.spec()]
    size = '%dx%d' % geometry.SOURCE_SIZE
    for name, code, channels, mode in geometry.FORMATS:
        figures = os.path.join(paths.scratch, name)
        run([paths.bench, 'passes', '--size', size, '--format', str(code),
             '--source', paths.source(name), '--reference', paths.reference(name),
             '--threads', str(os.cpu_count()), '--out', figures] + specs)
        read_figures(figures, store[name])
        run([paths.python2, os.path.join(HERE, 'host_driver.py'), '--build', paths.build,
             '--format', str(code), '--channels', str(channels if channels > 1 else 3),
             '--source', paths.source(name), '--reference', paths.reference(name),
             '--out', figures] + specs)
        read_figures(figures, store[name])
        run([sys.executable, os.path.join(HERE, 'pillow_driver.py'), '--mode', mode,
             '--source', paths.source(name), '--out', figures] + specs)
        read_figures(figures, store[name])


def measure_memory(paths, cases, store):
    size = '%dx%d' % geometry.SOURCE_SIZE
    for name, code, _, _ in geometry.FORMATS:
        for case in cases:
            figures = os.path.join(paths.scratch, 'memory')
            run([paths.bench, 'memory', '--size', size, '--format', str(code),
                 '--source', paths.source(name), '--case', case.spec(), '--out', figures])
            read_figures(figures, store[name])


def measure_huge(paths):
    figures = os.path.join(paths.scratch, 'huge')
    run([paths.bench, 'huge', '--size', '%dx%d' % geometry.SOURCE_SIZE, '--out', figures])
    store = {}
    read_figures(figures, store)
    return {metric: values[0] for (_, metric), values in store.items()}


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


def size_text(n):
    for unit, scale in (('GiB', 1 << 30), ('MiB', 1 << 20), ('KiB', 1 << 10)):
        if n >= scale:
            return '%.1f %s' % (n / scale, unit)
    return '%d B' % n


class Table(object):
    COLUMNS = [('view', 14), ('figure', 34), ('median', 22), ('spread', 10), ('ratio', 7),
               ('ratio to', 30), ('target', 10), ('', 8)]

    def __init__(self):
        self.rows = []
        self.misses = []

    def add(self, view, figure, median='', spread_text='', ratio='', against='', target='',
            status=''):
        self.rows.append([view, figure, median, spread_text, ratio, against, target, status])
        if status == 'NOT MET':
            self.misses.append('%s: %s' % (view, figure))

    def timed(self, view, figure, values, reference=None, against='', target=None):
        """A figure in seconds, with the ratio to `reference` taken round by round."""
        if not values:
            self.add(view, figure, 'not measured')
            return
        ratio_text = target_text = status = ''
        if reference:
            ratios = [a / b for a, b in zip(values, reference) if b > 0]
            ratio = statistics.median(ratios)
            ratio_text = '%.2f' % ratio
            if target is not None:
                target_text = '<= %.2f' % target
                status = 'met' if ratio <= target else 'NOT MET'
        self.add(view, figure, duration(statistics.median(values)), spread(values),
                 ratio_text, against, target_text, status)

    def text(self):
        lines = []
        header = [name for name, _ in self.COLUMNS]
        for row in [header] + self.rows:
            lines.append('  '.join(cell.ljust(width)
                                   for cell, (_, width) in zip(row, self.COLUMNS)).rstrip())
        return '\n'.join(lines)


def quality_way(case, figures):
    ways = figures.get((case.name, 'quality_way'))
    return WAY_NAMES[int(ways[0])] if ways else '?'


def pass_rows(table, view, case, figures):
    get = lambda metric: figures.get((case.name, metric), [])
    quality_ref = 'gdk %s, one call' % quality_way(case, figures)
    table.timed(view, 'fast pass, C++', get('cpp_fast'), get('gdk_nearest'),
                'gdk NEAREST, one call', TARGETS['fast'])
    table.timed(view, 'fast pass, Python host', get('host_fast'), get('gdk_nearest'),
                'gdk NEAREST, one call (host)', TARGETS['fast'])
    table.timed(view, 'quality pass, C++', get('cpp_quality'), get('gdk_quality'),
                quality_ref, TARGETS['quality'])
    table.timed(view, 'quality pass, Python host', get('host_quality'), get('gdk_quality'),
                quality_ref + ' (host)', TARGETS['quality'])
    table.timed(view, 'first fast picture, Python host', get('host_first_picture'),
                get('pillow_nearest'), 'Pillow NEAREST', TARGETS['first_picture'])
    table.timed(view, 'quality pass vs Pillow LANCZOS', get('host_quality'),
                get('pillow_lanczos'), 'Pillow LANCZOS')
    table.timed(view, 'quality pass vs libvips', get('host_quality'), get('vips_1'),
                'libvips, 1 thread')
    output_bytes = case.region[2] * case.region[3] * 3
    for metric, figure in [('gdk_nearest', 'gdk NEAREST, one call'),
                           ('gdk_quality', quality_ref),
                           ('pillow_nearest', 'Pillow NEAREST'),
                           ('pillow_bilinear', 'Pillow BILINEAR'),
                           ('pillow_lanczos', 'Pillow LANCZOS'),
                           ('vips_1', 'libvips, 1 thread'),
                           ('vips_n', 'libvips, %d threads' % os.cpu_count())]:
        table.timed(view, figure, get(metric), get('memcpy'), 'memcpy')
    table.timed(view, 'memcpy of %s' % size_text(output_bytes), get('memcpy'))


def step_rows(table, view, case, figures):
    has_target = min(case.scale_x, case.scale_y) >= STEP_TARGET_MIN_ZOOM
    for metric, figure in [('host_steps', 'idle step, Python host'),
                           ('cpp_steps', 'idle step, C++')]:
        steps = figures.get((case.name, metric), [])
        if not steps:
            table.add(view, figure, 'not measured')
            continue
        p99 = percentile(steps, 0.99)
        text = '%s/%s/%s' % (duration(statistics.median(steps)), duration(p99),
                             duration(max(steps)))
        target = status = ''
        if metric == 'host_steps':
            target = 'p99 <= 5ms' if has_target else 'none < 1/8'
            status = ('met' if p99 <= STEP_TARGET_SECONDS else 'NOT MET') if has_target else ''
        table.add(view, figure + ' p50/p99/max', text, '%d steps' % len(steps), '', '', target,
                  status)
    counted = figures.get((case.name, 'host_slow_steps'), [])
    if counted and any(n != case.tiles_shown() for n in counted):
        table.add(view, 'WARNING: %s slow steps, %d tiles shown' % (
            sorted(set(int(n) for n in counted)), case.tiles_shown()))


def memory_rows(table, view, case, figures):
    get = lambda metric: figures.get((case.name, metric), [None])[0]
    growth = get('hwm_growth')
    if growth is None:
        table.add(view, 'peak RSS growth', 'not measured')
        return
    budget = get('source_bytes') + case.tiles_shown() * TILE_BUFFER_BYTES
    table.add(view, 'peak RSS growth', size_text(growth), '', '%.2f' % (growth / budget),
              'source + %d tiles = %s' % (case.tiles_shown(), size_text(budget)))


def huge_lines(huge):
    need, available = huge['need_bytes'], huge['available_bytes']
    head = ('set_scale(512, 512) on %dx%d: grid of %s tile records (%s); machine memory %s, '
            'available %s' % (geometry.SOURCE_SIZE + ('{:,}'.format(int(huge['need_tiles'])),
                                                       size_text(need),
                                                       size_text(huge['total_bytes']),
                                                       size_text(available))))
    if huge['skipped']:
        return [head, '  SKIPPED: needs %s plus a margin of %s and only %s is available' % (
            size_text(need), size_text(huge['margin_bytes']), size_text(available))]
    line = '  took %s, resident size grew by %s; %s records laid out%s; released in %s' % (
        duration(huge['seconds']), size_text(huge['hwm_growth']),
        '{:,}'.format(int(huge['tile_count'])),
        ' (layout failed: no room)' if huge['layout_failed'] else '',
        duration(huge['release_seconds']))
    return [head, line]


def report(cases, store, memory, huge, rounds, elapsed):
    table = Table()
    for name, _, _, _ in geometry.FORMATS:
        for case in cases:
            view = '%s %s' % (name, case.name)
            if case.name in [zoom[0] for zoom in geometry.VIEW_ZOOMS]:
                pass_rows(table, view, case, store[name])
            else:
                table.timed(view, 'fast pass, Python host', store[name].get(
                    (case.name, 'host_fast'), []))
                table.timed(view, 'quality pass, Python host', store[name].get(
                    (case.name, 'host_quality'), []))
            step_rows(table, view, case, store[name])
            memory_rows(table, view, case, memory[name])
    cases_text = ['  %-8s zoom %g x %g, pan %s, shows %dx%d at %s of the scaled image, '
                  '%d tiles, quality %s' % (
                      c.name, c.scale_x, c.scale_y, c.offset, c.region[2], c.region[3],
                      c.region[:2], c.tiles_shown(), quality_way(c, store['RGB']))
                  for c in cases]
    lines = [
        'imagerenderer benchmarks, %s' % datetime.datetime.now().strftime('%Y-%m-%d %H:%M'),
        'machine: %d cores, %s, %s memory; Python host %s; %d rounds; took %.0f s' % (
            os.cpu_count(), platform.processor() or platform.machine(),
            size_text(os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES')),
            'Python 2.7', rounds, elapsed),
        'source %dx%d, window %dx%d; views:' % (geometry.SOURCE_SIZE + geometry.WINDOW),
    ] + cases_text + [
        'medians over the rounds; spread = min and max against the median; a ratio is taken',
        'round by round against the reference timed next to it, then its median is shown.',
        '',
        table.text(),
        '',
    ] + huge_lines(huge) + ['']
    if table.misses:
        lines += ['targets not met:'] + ['  ' + miss for miss in table.misses]
    else:
        lines += ['every target met']
    return '\n'.join(lines) + '\n'


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--build', default=os.environ.get('BUILD_DIR', 'build'))
    parser.add_argument('--python2', default=os.environ.get('PYTHON2', 'python2.7'))
    parser.add_argument('--rounds', type=int, default=int(os.environ.get('BENCH_ROUNDS', 5)))
    parser.add_argument('--results', default=os.path.join(HERE, 'results'))
    args = parser.parse_args()
    started = time.time()
    paths = Paths(args.build, args.python2)
    os.makedirs(paths.scratch, exist_ok=True)
    ensure_sources(paths)
    cases = geometry.all_cases()
    store = {name: {} for name, _, _, _ in geometry.FORMATS}
    for number in range(args.rounds):
        print('bench: round %d of %d' % (number + 1, args.rounds), flush=True)
        one_round(paths, cases, store)
    print('bench: memory, one process per view', flush=True)
    memory = {name: {} for name, _, _, _ in geometry.FORMATS}
    measure_memory(paths, cases, memory)
    print('bench: the grid at zoom 512', flush=True)
    huge = measure_huge(paths)
    text = report(cases, store, memory, huge, args.rounds, time.time() - started)
    print(text)
    os.makedirs(args.results, exist_ok=True)
    stamp = datetime.datetime.now().strftime('%Y-%m-%d-%H%M')
    path = os.path.join(args.results, '%s-%dcores.txt' % (stamp, os.cpu_count()))
    with open(path, 'w') as f:
        f.write(text)
    print('bench: written to %s' % os.path.relpath(path, ROOT))


if __name__ == '__main__':
    main()
