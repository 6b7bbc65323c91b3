"""The viewer against feh and nsxiv, as a person sees them: each runs on the
same generated files, in a window of the same size, on a private Xvfb with
a window manager (openbox). The screen is read every few milliseconds until
it has stayed still; a row's time is that of the last change (the complete
picture), and for launches also that of the first (a window).

    /usr/bin/python3 bench/viewer_bench.py --build build --python2 PYTHON2.7 [--runs 5]

Rows: launch -> complete picture (24 MP JPEG, 20000 x 15000 PNG), Next ->
complete picture (the next 24 MP JPEG), the 100 % and fit keys, a Next
pressed while the 20000 x 15000 PNG decodes (-> the complete picture of the
image after) and a q (-> the end of the process), and the peak
memory (VmHWM) over ten 24 MP images stepped through with Next, and the
thumbnail grid's first screen over a folder of 500 photos of 24 MP, with an
empty thumbnail cache and with the one the first run left (ours with
--thumbnails, nsxiv with -t; each in a cache folder of the bench's own).
Min and median of the runs; the table, with each target met or NOT MET, is
printed and written to bench/results/viewer-<time>.txt."""
import argparse
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageGrab

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCREEN = (1600, 1000)
WINDOW = (1280, 800)
POLL = 0.010  # seconds between screen reads
STILL = 1.0  # seconds without a change that make the picture complete
LIMIT = 60.0  # seconds after which a row gives up
PHOTO_SIZE = (6000, 4000)  # 24 MP
PNG_SIZE = (20000, 15000)
PHOTOS = 10
GRID_PHOTOS = 500  # hard links to the ten photos: each its own file to a viewer
# Row: (the most it may take, the viewer it is asked of).
TARGETS = {
    'thumbnail grid, 500 x 24 MP: first screen, uncached (s)': (2.0, 'ours'),
    'thumbnail grid, 500 x 24 MP: first screen, cached (s)': (0.3, 'ours'),
}


# ---- the files ----

def make_photo(path, seed):
    """A 24 MP JPEG with a photograph's mix of smooth areas and detail."""
    width, height = PHOTO_SIZE
    small = Image.effect_noise((width // 16, height // 16), 90 + seed).convert('L')
    base = Image.merge('RGB', (Image.radial_gradient('L').resize((width, height)),
                               small.resize((width, height), Image.BICUBIC),
                               Image.linear_gradient('L').rotate(seed * 30).resize(
                                   (width, height))))
    grain = Image.effect_noise((width, height), 40).convert('RGB')
    Image.blend(base, grain, 0.25).save(path, 'JPEG', quality=90)


def make_png(path):
    width, height = PNG_SIZE
    radial = Image.radial_gradient('L').resize((width, height))
    linear = Image.linear_gradient('L').resize((width, height))
    Image.merge('RGB', (radial, linear, radial.transpose(Image.FLIP_LEFT_RIGHT))).save(
        path, 'PNG', compress_level=1)


def files(folder):
    """The generated files, made once and kept in `folder`."""
    photos = os.path.join(folder, 'photos')
    os.makedirs(photos, exist_ok=True)
    names = [os.path.join(photos, 'photo-%02d.jpg' % i) for i in range(PHOTOS)]
    for seed, name in enumerate(names):
        if not os.path.exists(name):
            make_photo(name + '.tmp', seed)
            os.rename(name + '.tmp', name)
    big = os.path.join(folder, 'large.png')
    if not os.path.exists(big):
        make_png(big + '.tmp')
        os.rename(big + '.tmp', big)
    # A Next during the PNG's decode leads to this folder's third file.
    during = os.path.join(folder, 'during')
    os.makedirs(during, exist_ok=True)
    for name, source in [('1.jpg', names[1]), ('2.png', big), ('3.jpg', names[2])]:
        link = os.path.join(during, name)
        if not os.path.lexists(link):
            os.symlink(os.path.abspath(source), link)
    # Hard links, not symbolic ones: a viewer that resolves a path sees 500
    # files still.
    grid = os.path.join(folder, 'grid')
    os.makedirs(grid, exist_ok=True)
    for index in range(GRID_PHOTOS):
        link = os.path.join(grid, 'photo-%03d.jpg' % index)
        if not os.path.exists(link):
            os.link(names[index % PHOTOS], link)
    return {'photo': names[0], 'png': big, 'photos': photos, 'during': during, 'grid': grid}


# ---- the screen ----

class Screen(object):
    """A private Xvfb with openbox on it."""

    def __init__(self):
        ready, ready_child = os.pipe()
        self.server = subprocess.Popen(
            ['Xvfb', '-displayfd', str(ready_child), '-screen', '0',
             '%dx%dx24' % SCREEN, '-nolisten', 'tcp'], pass_fds=[ready_child],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(ready_child)
        number = b''
        while not number.endswith(b'\n'):
            c = os.read(ready, 1)
            if not c:
                raise RuntimeError('Xvfb did not start')
            number += c
        os.close(ready)
        self.display = ':' + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.wm = subprocess.Popen(['openbox'], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            out = subprocess.run(['xprop', '-root', '_NET_SUPPORTING_WM_CHECK'],
                                 env=self.env, capture_output=True, text=True).stdout
            if 'window id' in out:
                break
            time.sleep(0.05)

        self.keys = KeySender(self.display)

    def grab(self, region=None):
        """The screen's pixels, or those of `region` (left, top, right, bottom)."""
        return ImageGrab.grab(bbox=region, xdisplay=self.display).tobytes()

    def active_window(self):
        """(left, top, width, height) of the window with the focus, or None."""
        active = subprocess.run(['xprop', '-root', '_NET_ACTIVE_WINDOW'], env=self.env,
                                capture_output=True, text=True).stdout.split()
        if not active or not active[-1].startswith('0x') or int(active[-1], 16) == 0:
            return None
        info = subprocess.run(['xwininfo', '-id', active[-1]], env=self.env,
                              capture_output=True, text=True).stdout
        fields = dict(line.strip().split(':', 1) for line in info.splitlines() if ':' in line)
        try:
            return tuple(int(fields[name]) for name in ('Absolute upper-left X',
                                                        'Absolute upper-left Y', 'Width',
                                                        'Height'))
        except (KeyError, ValueError):
            return None

    def key(self, name):
        self.keys.key(name)

    def watch(self, start, before=None, limit=LIMIT, region=None):
        """Reads the screen from `start` on until it has been still for STILL
        seconds after a change; (first change, last change) in seconds after
        `start`, or None for either when there was none. `region`, when
        given, is asked for the part of the screen to read (None: all of it)."""
        last = before if before is not None else self.grab()
        first = changed = None
        while True:
            now = time.perf_counter()
            shot = self.grab(region() if region else None)
            if shot != last:
                last = shot
                changed = now - start
                first = changed if first is None else first
            elif changed is not None and now - start - changed >= STILL:
                return first, changed
            if now - start > limit:
                return first, changed
            time.sleep(POLL)

    def close(self):
        self.keys.close()
        for child in (self.wm, self.server):
            child.terminate()
            child.wait()


class KeySender(object):
    """Key presses through XTest on a connection kept open, so that a key
    reaches the server at the moment its time starts (a program started per
    key would add its own start to every row)."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL('libX11.so.6')
        self.xtst = ctypes.CDLL('libXtst.so.6')
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError('cannot connect to ' + display)

    def key(self, name):
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(name.encode()))
        if not code:
            raise ValueError('no key for %r' % name)
        # A key that needs Shift (* for feh) is sent with it.
        shift = name in ('asterisk', 'W', 'plus')
        shift_code = self.x11.XKeysymToKeycode(self.display,
                                               self.x11.XStringToKeysym(b'Shift_L'))
        if shift:
            self.xtst.XTestFakeKeyEvent(self.display, shift_code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        if shift:
            self.xtst.XTestFakeKeyEvent(self.display, shift_code, 0, 0)
        self.x11.XSync(self.display, 0)

    def close(self):
        self.x11.XCloseDisplay(self.display)


# ---- the viewers ----

class Viewer(object):
    def __init__(self, name, command, keys, env=None, grid=None):
        self.name, self.command, self.keys, self.env = name, command, keys, env or {}
        self.grid = grid  # the options that start in a thumbnail grid, None without one

    def launch(self, screen, paths, options=(), env=None):
        env = dict(screen.env, **dict(self.env, **(env or {})))
        return subprocess.Popen(self.command + list(options) + paths, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def viewers(build, python2):
    ours_env = {'PYTHONPATH': os.pathsep.join([build, os.path.join(ROOT, 'platform'),
                                               os.path.join(ROOT, 'viewer')])}
    size = '%dx%d' % WINDOW
    return [
        Viewer('ours', [python2, '-m', 'imagerenderer_viewer', '--size', size],
               {'next': 'n', 'actual': '0', 'fit': 'f'}, ours_env, ['--thumbnails']),
        Viewer('feh', ['feh', '-g', size, '--scale-down'],
               {'next': 'space', 'actual': 'asterisk', 'fit': 'slash'}),
        Viewer('nsxiv', ['nsxiv', '-g', size],
               {'next': 'n', 'actual': 'equal', 'fit': 'W'}, grid=['-t']),
    ]


def stop(child):
    child.terminate()
    try:
        child.wait(5)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


def peak_mib(child):
    with open('/proc/%d/status' % child.pid) as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1]) / 1024.0
    return float('nan')


class Run(object):
    """One viewer launched on `paths`, its picture complete."""

    def __init__(self, screen, viewer, paths, options=(), env=None, region=None):
        self.screen, self.viewer = screen, viewer
        self.empty = screen.grab()
        start = time.perf_counter()
        self.child = viewer.launch(screen, paths, options, env)
        self.first, self.complete = screen.watch(start, self.empty, region=region)

    def press(self, what):
        """The key for `what`; (first change, complete picture) after it."""
        before = self.screen.grab()
        start = time.perf_counter()
        self.screen.key(self.viewer.keys[what])
        return self.screen.watch(start, before)

    def close(self):
        stop(self.child)
        # The next run starts on the bare screen.
        deadline = time.time() + 5
        while self.screen.grab() != self.empty and time.time() < deadline:
            time.sleep(POLL)


def measure(screen, viewer, paths, rows):
    """{row: value} for one run of each row in `rows`."""
    out = {}
    if 'launch jpeg' in rows:
        run = Run(screen, viewer, [paths['photo']])
        out['launch -> window, 24 MP JPEG (s)'] = run.first
        out['launch -> complete, 24 MP JPEG (s)'] = run.complete
        for what, row in [('actual', '100 % key -> complete (s)'),
                          ('fit', 'fit key -> complete (s)')]:
            out[row] = run.press(what)[1]
        run.close()
    if 'launch png' in rows:
        run = Run(screen, viewer, [paths['png']])
        out['launch -> window, 20000x15000 PNG (s)'] = run.first
        out['launch -> complete, 20000x15000 PNG (s)'] = run.complete
        run.close()
    if 'next' in rows:
        run = Run(screen, viewer, [paths['photos']])
        out['Next -> complete, 24 MP JPEG (s)'] = run.press('next')[1]
        run.close()
    if 'during' in rows:
        run = Run(screen, viewer, [paths['during']])
        screen.key(viewer.keys['next'])  # onto the PNG, which starts to decode
        time.sleep(0.3)
        out['Next during a decode -> complete (s)'] = run.press('next')[1]
        run.close()
        # q 0.3 s into the PNG's decode, to the end of the process: unlike a
        # change of the screen, which rows still arriving could make, this
        # is the key's own effect.
        run = Run(screen, viewer, [paths['during']])
        screen.key(viewer.keys['next'])
        time.sleep(0.3)
        start = time.perf_counter()
        screen.key('q')
        try:
            run.child.wait(LIMIT)
            out['q during a decode -> exit (s)'] = time.perf_counter() - start
        except subprocess.TimeoutExpired:
            out['q during a decode -> exit (s)'] = None
        run.close()
    if 'memory' in rows:
        run = Run(screen, viewer, [paths['photos']])
        for _ in range(PHOTOS - 1):
            run.press('next')
        out['peak memory over ten 24 MP images (MiB)'] = peak_mib(run.child)
        run.close()


    if 'grid' in rows and viewer.grid is not None:
        out.update(measure_grid(screen, viewer, paths['grid']))
    return out


class GridRegion(object):
    """The part of the screen where a grid's thumbnails show: the window
    with the focus without its bottom STATUS_BAND pixels, where a status
    line may count the thumbnails still being made ahead. Found once."""

    STATUS_BAND = 40

    def __init__(self, screen):
        self.screen, self.found = screen, None

    def __call__(self):
        if self.found is None:
            window = self.screen.active_window()
            if window is not None and window[2] > 2 * self.STATUS_BAND:
                left, top, width, height = window
                self.found = (left, top, left + width, top + height - self.STATUS_BAND)
        return self.found


def measure_grid(screen, viewer, folder):
    """The grid's first screen over `folder`, with a thumbnail cache of its
    own: empty, then as the first launch left it."""
    home = tempfile.mkdtemp(prefix='viewer-bench-cache-')
    env = {'XDG_CACHE_HOME': os.path.join(home, 'cache')}
    out = {}
    try:
        for row in ('uncached', 'cached'):
            run = Run(screen, viewer, [folder], viewer.grid, env, GridRegion(screen))
            out['thumbnail grid, 500 x 24 MP: first screen, %s (s)' % row] = run.complete
            run.close()
    finally:
        shutil.rmtree(home)
    return out


ROWS = ['launch jpeg', 'launch png', 'next', 'during', 'memory', 'grid']


def table(results, names, runs):
    rows = []
    for viewer in names:
        for row in results[viewer]:
            if row not in rows:
                rows.append(row)
    lines = ['%-58s' % ('min / median of %d' % runs) +
             ''.join('%18s' % name for name in names)]
    for row in rows:
        cells = []
        for name in names:
            values = [v for v in results[name].get(row, []) if v is not None]
            if not values:
                cells.append('%18s' % '-')
                continue
            cells.append('%18s' % ('%.3f / %.3f' % (min(values), statistics.median(values))
                                   if row.endswith('(s)') else
                                   '%.0f / %.0f' % (min(values), statistics.median(values))))
        lines.append('%-58s' % row + ''.join(cells))
    return '\n'.join(lines + target_lines(results))


def target_lines(results):
    """Each target whose row was measured: met or NOT MET by its median."""
    lines = []
    for row, (limit, name) in sorted(TARGETS.items()):
        values = [v for v in results.get(name, {}).get(row, []) if v is not None]
        if not values:
            continue
        median = statistics.median(values)
        lines.append('target: %s of %s <= %g: %.3f, %s' % (
            row, name, limit, median, 'met' if median <= limit else 'NOT MET'))
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(ROOT, 'build'))
    parser.add_argument('--python2', required=True)
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--rows', default=','.join(ROWS),
                        help='comma-separated, of: ' + ', '.join(ROWS))
    parser.add_argument('--viewers', default='ours,feh,nsxiv')
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    rows = args.rows.split(',')
    for tool in ('Xvfb', 'openbox', 'xprop', 'xwininfo', 'feh', 'nsxiv'):
        if not shutil.which(tool):
            sys.exit('viewer bench: %s is missing (scripts/setup.sh --bench-viewer '
                     'installs it)' % tool)
    print('viewer bench: making the files (once) ...', flush=True)
    paths = files(os.path.join(build, 'bench-viewer-files'))
    chosen = [v for v in viewers(build, args.python2) if v.name in args.viewers.split(',')]
    results = dict((v.name, {}) for v in chosen)
    screen = Screen()
    try:
        for run in range(args.runs):
            # Interleaved, so that a busy moment of the machine is shared.
            for viewer in chosen:
                for row, value in measure(screen, viewer, paths, rows).items():
                    results[viewer.name].setdefault(row, []).append(value)
            print('viewer bench: run %d of %d done' % (run + 1, args.runs), flush=True)
    finally:
        screen.close()
    text = ('viewer bench, %s, screen %dx%d, window %dx%d, openbox on Xvfb; %d cores\n'
            % (time.strftime('%Y-%m-%d %H:%M'), SCREEN[0], SCREEN[1], WINDOW[0], WINDOW[1],
               os.cpu_count()) + table(results, [v.name for v in chosen], args.runs) + '\n')
    print(text)
    out_dir = os.path.join(HERE, 'results')
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, 'viewer-%s.txt' % time.strftime('%Y%m%d-%H%M%S'))
    with open(path, 'w') as f:
        f.write(text)
    print('written to', path)


if __name__ == '__main__':
    main()
