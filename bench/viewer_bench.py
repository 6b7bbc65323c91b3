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
printed and written to bench/results/viewer-<time>.txt.

The animation rows (`--rows animation`, among the default ones) play a
1600 x 1000 and a 400 x 300 GIF of 80 ms frames in ours under Python 2.7 and
3.13 and in nsxiv: frames a second on the screen (read for 4 s), then with
the screen left alone for 4 s the window thread's work a frame (ours, timed
inside by viewer_timing.py), the window thread's CPU a frame and the
process's CPU, each with its target, met or NOT MET."""
import argparse
import ctypes
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageDraw, ImageGrab

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCREEN = (1600, 1000)
WINDOW = (1280, 800)
POLL = 0.004  # seconds at most between screen reads (a read itself takes about 1 ms)
STILL = 1.0  # seconds without a change that make the picture complete
LIMIT = 60.0  # seconds after which a row gives up
PHOTO_SIZE = (6000, 4000)  # 24 MP
PNG_SIZE = (20000, 15000)
PHOTOS = 10
GRID_PHOTOS = 500  # hard links to the ten photos: each its own file to a viewer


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
        self.reader = screen_reader(self.display)

    def grab(self, region=None):
        """The screen's pixels, or those of `region` (left, top, right, bottom)."""
        shot = self.reader()
        if region is None:
            return shot
        left, top, right, bottom = region
        stride = len(shot) // SCREEN[1]
        size = stride // SCREEN[0]  # bytes a pixel
        view = memoryview(shot)
        return b''.join(view[y * stride + left * size:y * stride + right * size]
                        for y in range(max(0, top), min(SCREEN[1], bottom)))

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
            time.sleep(max(0.0, POLL - (time.perf_counter() - now)))

    def close(self):
        self.keys.close()
        for child in (self.wm, self.server):
            child.terminate()
            child.wait()


class XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int),
                ('format', ctypes.c_int), ('data', ctypes.c_void_p), ('byte_order', ctypes.c_int),
                ('bitmap_unit', ctypes.c_int), ('bitmap_bit_order', ctypes.c_int),
                ('bitmap_pad', ctypes.c_int), ('depth', ctypes.c_int),
                ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int)]


class XShmSegmentInfo(ctypes.Structure):
    _fields_ = [('shmseg', ctypes.c_ulong), ('shmid', ctypes.c_int),
                ('shmaddr', ctypes.c_void_p), ('readOnly', ctypes.c_int)]


def screen_reader(display):
    """A callable that returns the whole screen's bytes: through the X
    server's shared memory on a connection kept open (about 2 ms a read,
    where a new connection a read takes tens), else through Pillow."""
    try:
        return ShmScreen(display).read
    except (OSError, RuntimeError):
        return lambda: ImageGrab.grab(xdisplay=display).tobytes()


class ShmScreen(object):
    ZPIXMAP, IPC_RMID, ALL_PLANES = 2, 0, 0xffffffff

    def __init__(self, display):
        _p = ctypes.c_void_p
        x11, xext = ctypes.CDLL('libX11.so.6'), ctypes.CDLL('libXext.so.6')
        libc = ctypes.CDLL(None, use_errno=True)
        x11.XOpenDisplay.restype = _p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [_p]
        x11.XDefaultScreen.argtypes = [_p]
        x11.XDefaultVisual.restype = _p
        x11.XDefaultVisual.argtypes = [_p, ctypes.c_int]
        x11.XDefaultDepth.argtypes = [_p, ctypes.c_int]
        xext.XShmCreateImage.restype = ctypes.POINTER(XImage)
        xext.XShmCreateImage.argtypes = [_p, _p, ctypes.c_uint, ctypes.c_int, _p,
                                         ctypes.POINTER(XShmSegmentInfo), ctypes.c_uint,
                                         ctypes.c_uint]
        xext.XShmAttach.argtypes = [_p, ctypes.POINTER(XShmSegmentInfo)]
        xext.XShmGetImage.argtypes = [_p, ctypes.c_ulong, ctypes.POINTER(XImage), ctypes.c_int,
                                      ctypes.c_int, ctypes.c_ulong]
        libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
        libc.shmat.restype = _p
        libc.shmat.argtypes = [ctypes.c_int, _p, ctypes.c_int]
        libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, _p]
        self.x11, self.xext = x11, xext
        self.display = x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError('cannot connect to ' + display)
        screen = x11.XDefaultScreen(self.display)
        self.root = x11.XDefaultRootWindow(self.display)
        self.info = XShmSegmentInfo()
        self.image = xext.XShmCreateImage(self.display, x11.XDefaultVisual(self.display, screen),
                                          x11.XDefaultDepth(self.display, screen), self.ZPIXMAP,
                                          None, ctypes.byref(self.info), SCREEN[0], SCREEN[1])
        if not self.image:
            raise RuntimeError('no shared memory image')
        self.size = self.image.contents.bytes_per_line * self.image.contents.height
        self.info.shmid = libc.shmget(0, self.size, 0o1600)
        if self.info.shmid < 0:
            raise RuntimeError('no shared memory segment')
        self.info.shmaddr = libc.shmat(self.info.shmid, None, 0)
        self.image.contents.data = self.info.shmaddr
        attached = xext.XShmAttach(self.display, ctypes.byref(self.info))
        # Removed at once: it goes when both ends let it go, even after a crash.
        libc.shmctl(self.info.shmid, self.IPC_RMID, None)
        if not attached:
            raise RuntimeError('the server did not take the shared memory')

    def read(self):
        self.xext.XShmGetImage(self.display, self.root, self.image, 0, 0, self.ALL_PLANES)
        return ctypes.string_at(self.info.shmaddr, self.size)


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


def installed_copy(folder, pythons):
    """The viewer's package and the layer's Python face copied into `folder`
    and compiled there by each of `pythons`, as an install leaves them: a
    launch then reads bytecode, where the tree's sources would be compiled
    anew at every start wherever bytecode is not written
    (PYTHONDONTWRITEBYTECODE). The layer's library stays in the build."""
    shutil.copytree(os.path.join(ROOT, 'viewer', 'imagerenderer_viewer'),
                    os.path.join(folder, 'imagerenderer_viewer'),
                    ignore=shutil.ignore_patterns('__pycache__', '*.pyc'))
    shutil.copy(os.path.join(ROOT, 'platform', 'gfxlayer.py'), folder)
    env = dict(os.environ)
    env.pop('PYTHONDONTWRITEBYTECODE', None)
    for python in pythons:
        subprocess.run([python, '-m', 'compileall', '-q', folder], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    return folder


def viewers(build, python2, python3=None, home=None, site=None):
    """Ours run from `site` (an installed_copy) where given, else from the
    tree."""
    ours_env = {'PYTHONPATH': os.pathsep.join([build, os.path.join(ROOT, 'platform'),
                                               os.path.join(ROOT, 'viewer')])}
    if site:
        ours_env = {'PYTHONPATH': os.pathsep.join([build, site]), 'IMAGERENDERER_BUILD': build}
    size = '%dx%d' % WINDOW
    ours_keys = {'next': 'n', 'actual': '0', 'fit': 'f'}
    chosen = [
        Viewer('ours', [python2, '-m', 'imagerenderer_viewer', '--size', size], ours_keys,
               ours_env, ['--thumbnails']),
        Viewer('feh', ['feh', '-g', size, '--scale-down'],
               {'next': 'space', 'actual': 'asterisk', 'fit': 'slash'}),
        Viewer('nsxiv', ['nsxiv', '-g', size],
               {'next': 'n', 'actual': 'equal', 'fit': 'W'}, grid=['-t']),
    ]
    return chosen + more_viewers(python3, size, ours_keys, ours_env, home)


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
    if viewer.name == 'geeqie':  # a peer for Next alone
        rows = [row for row in rows if row in ('next', 'two cores')]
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
    if 'two cores' in rows and viewer.name in OURS + ('geeqie',):
        out.update(measure_two_cores(screen, viewer, paths))
    if 'grid' in rows and viewer.grid is not None:
        out.update(measure_grid(screen, viewer, paths['grid']))
    return out


ROWS = ['launch jpeg', 'launch png', 'next', 'during', 'memory', 'two cores', 'grid',
        'animation']


# ---- the thumbnail grid ----

GRID_ROW = 'thumbnail grid, 500 x 24 MP: first screen, %s (s)'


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
            out[GRID_ROW % row] = run.complete
            run.close()
    finally:
        shutil.rmtree(home)
    return out


# ---- the second interpreter, geeqie, two busy cores and the targets ----

def find_python3():
    """The newest Python 3.13 that pyenv holds, or one on PATH; None."""
    try:
        root = subprocess.run(['pyenv', 'root'], capture_output=True, text=True).stdout.strip()
    except OSError:
        root = ''
    versions = os.path.join(root, 'versions') if root else ''
    if versions and os.path.isdir(versions):
        for name in sorted(os.listdir(versions), reverse=True):
            path = os.path.join(versions, name, 'bin', 'python3.13')
            if name.startswith('3.13') and os.path.exists(path):
                return path
    return shutil.which('python3.13')


def more_viewers(python3, size, ours_keys, ours_env, home):
    """The viewer under Python 3.13, and geeqie (in a home of its own, so
    that no setting of a person's reaches it), where they are there."""
    out = []
    if python3:
        out.append(Viewer('ours-3.13', [python3, '-m', 'imagerenderer_viewer', '--size', size],
                          ours_keys, ours_env))
    if shutil.which('geeqie') and home:
        width, height = WINDOW
        out.append(Viewer('geeqie', ['geeqie', '--new-instance', '--without-tools',
                                     '--geometry=%dx%d+0+0' % (width, height)],
                          {'next': 'space', 'actual': 'z', 'fit': 'x'},
                          {'HOME': home, 'XDG_CONFIG_HOME': os.path.join(home, '.config'),
                           'XDG_CACHE_HOME': os.path.join(home, '.cache'),
                           'XDG_DATA_HOME': os.path.join(home, '.local', 'share')}))
    return out


TWO_CORES = '0,1'
TWO_CORES_ROW = 'Next -> complete, 2 cores + 2 busy loops (s)'


def measure_two_cores(screen, viewer, paths):
    """Next -> complete with the viewer on two cores that two busy loops
    share with it."""
    loops = [subprocess.Popen(['taskset', '-c', TWO_CORES, sys.executable, '-c',
                               'while True: pass']) for _ in range(2)]
    pinned = Viewer(viewer.name, ['taskset', '-c', TWO_CORES] + viewer.command, viewer.keys,
                    viewer.env)
    try:
        run = Run(screen, pinned, [paths['photos']])
        value = run.press('next')[1]
        run.close()
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    return {TWO_CORES_ROW: value}


OURS = ('ours', 'ours-3.13')
MEMORY_ROW = 'peak memory over ten 24 MP images (MiB)'
NEXT_ROW = 'Next -> complete, 24 MP JPEG (s)'
LAUNCH_ROW = 'launch -> complete, 24 MP JPEG (s)'


def targets(results):
    """[(row, viewer, our median, target, its source)] for every target our
    viewers are held to, where the figures are there."""
    def median(name, row):
        values = [v for v in results.get(name, {}).get(row, []) if v is not None]
        return statistics.median(values) if values else None

    out = []
    for ours in OURS:
        if ours not in results:
            continue
        out.append((MEMORY_ROW, ours, median(ours, MEMORY_ROW), 160.0, '160 MiB'))
        out.append((NEXT_ROW, ours, median(ours, NEXT_ROW), 0.1, '0.1 s'))
        peers = [(median(p, LAUNCH_ROW), p) for p in ('feh', 'nsxiv')
                 if median(p, LAUNCH_ROW) is not None]
        if peers:
            value, peer = min(peers)
            out.append((LAUNCH_ROW, ours, median(ours, LAUNCH_ROW), value, 'fastest: ' + peer))
        for row in (NEXT_ROW, TWO_CORES_ROW):
            if median('geeqie', row) is not None:
                out.append((row, ours, median(ours, row), median('geeqie', row), 'geeqie'))
        for kind, limit in (('uncached', 2.0), ('cached', 0.3)):
            if median(ours, GRID_ROW % kind) is not None:
                out.append((GRID_ROW % kind, ours, median(ours, GRID_ROW % kind), limit,
                            '%g s' % limit))
    return out


def targets_text(results):
    lines = []
    rows = targets(results)
    width = max([46] + [len(row) for row, _, _, _, _ in rows])
    for row, name, value, target, source in rows:
        met = 'not measured' if value is None else 'met' if value <= target else 'NOT MET'
        shown = '-' if value is None else '%.3f' % value if row.endswith('(s)') else \
            '%.0f' % value
        target_text = '%.3f' % target if row.endswith('(s)') else '%.0f' % target
        lines.append('%-*s %-10s %8s  <= %8s (%s)  %s' % (width, row, name, shown,
                                                          target_text, source, met))
    return 'targets (medians):\n' + '\n'.join(lines) if lines else ''


# ---- animations ----

ANIMATION_SIZES = [(1600, 1000), (400, 300)]
FRAME_MS = 80
ANIMATION_FRAMES = 24
ANIMATION_SETTLE = 2.0  # seconds from the launch before the measuring starts
ANIMATION_SECONDS = 8.0  # measured: half on the screen, half with the screen left alone


def make_animation(path, size):
    """A looping GIF of 80 ms frames: a disc that crosses a gradient on a
    wave, and a bar that sweeps round, a tenth or so of the picture changing
    from frame to frame, in one palette."""
    width, height = size
    background = Image.merge('RGB', (Image.radial_gradient('L').resize(size),
                                     Image.linear_gradient('L').resize(size),
                                     Image.linear_gradient('L').rotate(90).resize(size)))
    pictures = []
    radius = height // 6
    for index in range(ANIMATION_FRAMES):
        picture = background.copy()
        draw = ImageDraw.Draw(picture)
        phase = 2 * math.pi * index / ANIMATION_FRAMES
        x = radius + (width - 2 * radius) * (1 - math.cos(phase)) / 2
        y = height / 2 + height / 4 * math.sin(2 * phase)
        draw.ellipse((x - radius, y - radius, x + radius, y + radius), fill=(240, 200, 40),
                     outline=(20, 20, 20), width=max(1, radius // 12))
        centre = (width * 3 // 4, height // 4)
        reach = height // 5
        draw.line((centre[0], centre[1], centre[0] + reach * math.cos(phase),
                   centre[1] + reach * math.sin(phase)), fill=(250, 250, 250),
                  width=max(2, height // 60))
        pictures.append(picture)
    palette = pictures[0].quantize(255, dither=Image.Dither.NONE)
    frames = [p.quantize(palette=palette, dither=Image.Dither.NONE) for p in pictures]
    frames[0].save(path, 'GIF', save_all=True, append_images=frames[1:], duration=FRAME_MS,
                   loop=0, disposal=1)


def animation_files(folder):
    paths = {}
    for size in ANIMATION_SIZES:
        path = os.path.join(folder, 'animation-%dx%d.gif' % size)
        if not os.path.exists(path):
            make_animation(path + '.tmp', size)
            os.rename(path + '.tmp', path)
        paths[size] = path
    return paths


def animation_viewers(build, python2, python3, chosen):
    """(name, command before the file, stats file or None) of each player
    among the `chosen` viewers (ours under each interpreter, nsxiv; feh
    plays no animation)."""
    timing = os.path.join(HERE, 'viewer_timing.py')
    size = '%dx%d' % WINDOW
    players = []
    for name, python in [('ours 2.7', python2), ('ours 3.13', python3)]:
        if python and 'ours' in chosen:
            stats = os.path.join(build, 'bench-viewer-files',
                                 'timing-%s.txt' % name.split()[1])
            players.append((name, [python, timing, stats, '--size', size], stats))
    if 'nsxiv' in chosen:
        players.append(('nsxiv', ['nsxiv', '-a', '-g', size], None))
    return players


def cpu_seconds(pid):
    """(the main thread's, the whole process's) CPU seconds so far: the
    thread's from schedstat (nanoseconds), the process's from stat (with
    the threads that have ended)."""
    with open('/proc/%d/task/%d/schedstat' % (pid, pid)) as f:
        main = int(f.read().split()[0]) / 1e9
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    ticks = os.sysconf('SC_CLK_TCK')
    return main, (int(fields[11]) + int(fields[12])) / float(ticks)


def screen_frames(screen, seconds):
    """Frames shown on the screen in `seconds`, read as fast as the screen
    can be grabbed: a frame is a run of reads that each found a change (ours
    paints a frame twice, the fast pass, then the quality pass), so frames
    shown apart by at least one still read are counted one by one;
    (frames, seconds taken)."""
    last = screen.grab()
    frames, changing = 0, False
    start = time.perf_counter()
    while True:
        now = time.perf_counter()
        if now - start >= seconds:
            return frames, now - start
        shot = screen.grab()
        if shot != last:
            last = shot
            frames += 0 if changing else 1
            changing = True
        else:
            changing = False


def timed_work(stats, start, end):
    """Seconds of the window thread's timed work and frames between the wall
    times `start` and `end`, from viewer_timing.py's lines."""
    with open(stats) as f:
        lines = [tuple(float(v) for v in line.split()) for line in f if line.count(' ') == 2]
    inside = [line for line in lines if start <= line[0] <= end]
    if len(inside) < 2:
        return None
    return inside[-1][1] - inside[0][1], inside[-1][2] - inside[0][2]


def measure_animation(screen, build, player, path):
    """{row: value} of one player on one file."""
    name, command, stats = player
    env = dict(screen.env, PYTHONPATH=os.pathsep.join(
        [build, os.path.join(ROOT, 'platform'), os.path.join(ROOT, 'viewer')]))
    empty = screen.grab()
    child = subprocess.Popen(command + [path], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    out = {}
    try:
        time.sleep(ANIMATION_SETTLE)
        frames, seconds = screen_frames(screen, ANIMATION_SECONDS / 2)
        # The work and the CPU with the screen left alone: a grab of the
        # whole screen keeps the X server busy for many milliseconds, which
        # a viewer's own requests would wait behind.
        wall, cpu = time.time(), cpu_seconds(child.pid)
        time.sleep(ANIMATION_SECONDS / 2)
        wall_end, cpu_end = time.time(), cpu_seconds(child.pid)
    finally:
        stop(child)
    deadline = time.time() + 5
    while screen.grab() != empty and time.time() < deadline:
        time.sleep(POLL)
    label = 'animation %dx%d GIF' % tuple(size_of(path))
    rate = frames / seconds
    out[label + ', frames a second'] = rate
    if stats is not None:
        work = timed_work(stats, wall, wall_end)
        if work is not None and work[1]:
            out[label + ', window-thread work a frame (ms)'] = 1000 * work[0] / work[1]
    if rate:
        out[label + ', window-thread CPU a frame (ms)'] = \
            1000 * (cpu_end[0] - cpu[0]) / (rate * (wall_end - wall))
    out[label + ', CPU (% of a core)'] = 100 * (cpu_end[1] - cpu[1]) / (wall_end - wall)
    return out


def size_of(path):
    with Image.open(path) as image:
        return image.size


def animation_targets(results, names):
    """(row, target text, {name: met}) for each animation row that has a
    target; nsxiv's CPU on the same file is the CPU target's measure."""
    out = []
    for width, height in ANIMATION_SIZES:
        label = 'animation %dx%d GIF' % (width, height)
        checks = []
        if (width, height) == (1600, 1000):
            checks += [(label + ', frames a second', '>= 12', lambda v, n: v >= 12),
                       (label + ', window-thread work a frame (ms)', '<= 10',
                        lambda v, n: v <= 10)]
            peer = results.get('nsxiv', {}).get(label + ', CPU (% of a core)')
            if peer:
                limit = 2 * statistics.median(peer)
                checks.append((label + ', CPU (% of a core)', '<= 2 x nsxiv (%.1f)' % limit,
                               lambda v, n, limit=limit: v <= limit))
        else:
            checks.append((label + ', CPU (% of a core)', '<= 5', lambda v, n: v <= 5))
        for row, text, test in checks:
            met = {}
            for name in names:
                if not name.startswith('ours'):
                    continue
                values = [v for v in results.get(name, {}).get(row, []) if v is not None]
                if values:
                    met[name] = test(statistics.median(values), name)
            out.append((row, text, met))
    return out


def animation_table(results, names, runs):
    lines = [table(results, names, runs)]
    lines.append('')
    lines.append('targets (on the medians):')
    targets = animation_targets(results, names)
    width = max(len(row) for row, _, _ in targets) + 1
    for row, text, met in targets:
        verdicts = ', '.join('%s %s' % (name, 'met' if ok else 'NOT MET')
                             for name, ok in sorted(met.items()))
        lines.append('  %-*s %-22s %s' % (width, row, text, verdicts or '-'))
    return '\n'.join(lines)


def run_animations(screen, build, python2, python3, runs, chosen):
    """The animation rows' table: each player on each file, interleaved."""
    paths = animation_files(os.path.join(build, 'bench-viewer-files'))
    players = animation_viewers(build, python2, python3, chosen)
    results = dict((name, {}) for name, _, _ in players)
    for run in range(runs):
        for size in ANIMATION_SIZES:
            for player in players:
                for row, value in measure_animation(screen, build, player,
                                                    paths[size]).items():
                    results[player[0]].setdefault(row, []).append(value)
        print('viewer bench: animation run %d of %d done' % (run + 1, runs), flush=True)
    return animation_table(results, [name for name, _, _ in players], runs)


def table(results, names, runs):
    rows = []
    for viewer in names:
        for row in results[viewer]:
            if row not in rows:
                rows.append(row)
    width = max([46] + [len(row) + 2 for row in rows])
    lines = ['%-*s' % (width, 'min / median of %d' % runs) +
             ''.join('%18s' % name for name in names)]
    for row in rows:
        cells = []
        for name in names:
            values = [v for v in results[name].get(row, []) if v is not None]
            if not values:
                cells.append('%18s' % '-')
                continue
            form = '%.3f / %.3f' if row.endswith('(s)') else \
                '%.0f / %.0f' if row.endswith('(MiB)') else '%.1f / %.1f'
            cells.append('%18s' % (form % (min(values), statistics.median(values))))
        lines.append('%-*s' % (width, row) + ''.join(cells))
    return '\n'.join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(ROOT, 'build'))
    parser.add_argument('--python2', required=True)
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--rows', default=','.join(ROWS),
                        help='comma-separated, of: ' + ', '.join(ROWS))
    parser.add_argument('--python3', default=find_python3(),
                        help='the second interpreter for the viewer and the animation rows (default: Python 3.13)')
    parser.add_argument('--viewers', default='ours,ours-3.13,feh,nsxiv,geeqie')
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    rows = args.rows.split(',')
    for tool in ('Xvfb', 'openbox', 'xprop', 'xwininfo', 'feh', 'nsxiv', 'geeqie', 'taskset'):
        if not shutil.which(tool):
            sys.exit('viewer bench: %s is missing (scripts/setup.sh --bench-viewer '
                     'installs it)' % tool)
    print('viewer bench: making the files (once) ...', flush=True)
    paths = files(os.path.join(build, 'bench-viewer-files'))
    home = tempfile.mkdtemp(prefix='viewer-bench-home-')
    site = installed_copy(os.path.join(home, 'site'),
                          [p for p in (args.python2, args.python3) if p])
    chosen = [v for v in viewers(build, args.python2, args.python3, home, site)
              if v.name in args.viewers.split(',')]
    results = dict((v.name, {}) for v in chosen)
    animations = None
    screen = Screen()
    try:
        for run in range(args.runs if set(rows) - set(['animation']) else 0):
            # Interleaved, so that a busy moment of the machine is shared.
            for viewer in chosen:
                for row, value in measure(screen, viewer, paths, rows).items():
                    results[viewer.name].setdefault(row, []).append(value)
            print('viewer bench: run %d of %d done' % (run + 1, args.runs), flush=True)
        if 'animation' in rows:
            animations = run_animations(screen, build, args.python2,
                                        args.python3, args.runs,
                                        [v.name for v in chosen])
    finally:
        screen.close()
        shutil.rmtree(home, ignore_errors=True)
    text = ('viewer bench, %s, screen %dx%d, window %dx%d, openbox on Xvfb; %d cores\n'
            % (time.strftime('%Y-%m-%d %H:%M'), SCREEN[0], SCREEN[1], WINDOW[0], WINDOW[1],
               os.cpu_count()))
    if any(results.values()):
        text += table(results, [v.name for v in chosen], args.runs) + '\n'
        text += targets_text(results) + '\n'
    if animations is not None:
        text += '\n' + animations + '\n'
    print(text)
    out_dir = os.path.join(HERE, 'results')
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, 'viewer-%s.txt' % time.strftime('%Y%m%d-%H%M%S'))
    with open(path, 'w') as f:
        f.write(text)
    print('written to', path)


if __name__ == '__main__':
    main()
