"""The viewer's photo features apart from the window: turns folded into one
orientation, folders walked and sorted, EXIF details, the colour conversion
against lcms2's own transform, an animation's frames and delays and the
areas that change between them, the slideshow's timer, the trash (in a child
with its own XDG_DATA_HOME) and a missing library turning its feature off."""
import ctypes
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

try:
    from StringIO import StringIO
except ImportError:
    from io import StringIO

import hostlib  # noqa: F401  the build's module and layer on sys.path
import test_viewer  # noqa: F401  the viewer's package on sys.path
import photofixtures as fixtures  # noqa: E402
from imagerenderer_viewer import (animation, colour, exif, folders, libraries,  # noqa: E402
                                  pixbuf, slideshow, transform)

_gdk = pixbuf.gdk
SETTLE_LIMIT = 120.0  # seconds: a hang fails the test instead of stalling CI


def noise(width, height, channels, seed=1):
    rng = random.Random(seed)
    data = bytearray(rng.randrange(256) for _ in range(width * height * channels))
    if channels == 4:
        data[3::4] = bytearray(rng.choice((0, 128, 255)) for _ in range(width * height))
    return pixbuf.Picture(bytes(data), {3: pixbuf.RGB8, 4: pixbuf.RGBA8, 1: pixbuf.L8}[channels],
                          width, height, name='noise')


def rgb_only(data, channels):
    data = bytearray(data)
    if channels == 3:
        return bytes(data)
    out = bytearray(len(data) // 4 * 3)
    out[0::3], out[1::3], out[2::3] = data[0::4], data[1::4], data[2::4]
    return bytes(out)


def gdk_turned(picture, calls):
    """`picture` after the gdk-pixbuf calls, made here one by one."""
    if not calls:
        return picture.packed()
    wrapped = pixbuf.wrap(picture)
    # Into rows of gdk-pixbuf's own stride: its upside-down flip reads a
    # last row of that stride.
    new, copy_area = _gdk.gdk_pixbuf_new, _gdk.gdk_pixbuf_copy_area
    new.restype, new.argtypes = ctypes.c_void_p, [ctypes.c_int] * 5
    copy_area.restype = None
    copy_area.argtypes = [ctypes.c_void_p] + [ctypes.c_int] * 4 + [ctypes.c_void_p] + \
        [ctypes.c_int] * 2
    current = new(0, int(picture.format == pixbuf.RGBA8), 8, picture.width, picture.height)
    copy_area(wrapped.pixbuf, 0, 0, picture.width, picture.height, current, 0, 0)
    for kind, argument in calls:
        function = _gdk.gdk_pixbuf_rotate_simple if kind == 'rotate' else _gdk.gdk_pixbuf_flip
        function.restype, function.argtypes = ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_int]
        made = function(current, argument)
        pixbuf.unref(current)
        current = made
    return pixbuf.picture_from_pixbuf(current).packed()


class TurnTests(unittest.TestCase):
    OPERATION_CALLS = {transform.RIGHT: ('rotate', 270), transform.LEFT: ('rotate', 90),
                       transform.MIRROR: ('flip', 1), transform.FLIP: ('flip', 0)}

    def test_a_sequence_of_turns_folds_into_one_orientation(self):
        # Rows packed tighter than gdk-pixbuf's stride, and rows of that stride.
        for picture in (noise(7, 4, 3), noise(8, 5, 3, seed=2)):
            self.check_sequences(picture)

    def check_sequences(self, picture):
        sequences = [[], ['right'], ['left'], ['mirror'], ['flip'], ['right', 'right'],
                     ['right', 'mirror'], ['mirror', 'right'], ['flip', 'left', 'right', 'left'],
                     ['left', 'flip', 'mirror', 'right', 'right', 'mirror']]
        for operations in sequences:
            expected = gdk_turned(picture, [self.OPERATION_CALLS[o] for o in operations])
            orientation, stepwise = transform.UPRIGHT, picture
            for operation in operations:
                orientation = transform.compose(orientation, operation)
                stepwise = transform.apply(stepwise, operation)
            self.assertEqual(stepwise.packed(), expected, operations)
            self.assertEqual(transform.orient(picture, orientation).packed(), expected,
                             (operations, orientation))

    def test_every_format_turns_as_its_rgb_twin(self):
        for channels in (3, 4, 1):
            picture = noise(5, 3, channels, seed=channels)
            turned = transform.apply(picture, transform.RIGHT)
            self.assertEqual((turned.format, turned.width, turned.height),
                             (picture.format, 3, 5), channels)
            if channels == 1:
                levels = bytearray(picture.packed())
                rgb = bytearray(len(levels) * 3)
                rgb[0::3] = rgb[1::3] = rgb[2::3] = levels
                twin = pixbuf.Picture(bytes(rgb), pixbuf.RGB8, 5, 3)
                self.assertEqual(turned.packed(), bytes(bytearray(
                    transform.apply(twin, transform.RIGHT).packed())[0::3]))

    def test_the_point_at_the_centre_stays_there(self):
        from imagerenderer_viewer.viewstate import ViewState

        def state(width, height):
            return ViewState(width, height, 200, 100,
                             lambda zx, zy: (int(width * zx), int(height * zy)))

        for operation in (transform.RIGHT, transform.LEFT, transform.MIRROR, transform.FLIP):
            before = state(400, 300)
            before.zoom_to(2.0, 2.0)
            before.pan(-137, -91)
            u = (100 - before.offset_x) / 2.0
            v = (50 - before.offset_y) / 2.0
            width, height = transform.turned_size(400, 300, operation)
            after = state(width, height)
            transform.keep_centre(before, after, operation)
            mapped = transform.map_point(u, v, 400, 300, operation)
            self.assertEqual((after.zoom_x, after.mode), (2.0, 'free'))
            self.assertAlmostEqual((100 - after.offset_x) / 2.0, mapped[0], delta=0.5)
            self.assertAlmostEqual((50 - after.offset_y) / 2.0, mapped[1], delta=0.5)


class FolderTests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='viewer-folders-')

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_recursion_and_each_order(self):
        # (name, bytes, modification time)
        files = [('img10.png', 30, 500), ('img2.png', 10, 300), ('b/img1.png', 40, 100),
                 ('b/c/deep.png', 20, 400), ('a b/x.png', 50, 200), ('.hidden/h.png', 1, 1),
                 ('notes.txt', 5, 5)]
        for name, size, mtime in files:
            path = os.path.join(self.dir, name)
            if not os.path.isdir(os.path.dirname(path)):
                os.makedirs(os.path.dirname(path))
            with open(path, 'wb') as f:
                f.write(b'x' * size)
            os.utime(path, (mtime, mtime))
        cases = [
            (False, 'name', ['img2.png', 'img10.png']),
            (True, 'name', ['a b/x.png', 'b/c/deep.png', 'b/img1.png', 'img2.png',
                            'img10.png']),
            (True, 'mtime', ['b/img1.png', 'a b/x.png', 'img2.png', 'b/c/deep.png',
                             'img10.png']),
            (True, 'size', ['img2.png', 'b/c/deep.png', 'img10.png', 'b/img1.png',
                            'a b/x.png']),
            (False, 'size', ['img2.png', 'img10.png']),
        ]
        for recursive, sort, expected in cases:
            found = folders.expand([self.dir], recursive, sort, extensions=['png'])
            self.assertEqual([os.path.relpath(p, self.dir) for p in found],
                             [e.replace('/', os.sep) for e in expected], (recursive, sort))
        # Files named one by one keep their place and their order.
        named = os.path.join(self.dir, 'img10.png')
        self.assertEqual(folders.expand([named, os.path.join(self.dir, 'b')], True, 'size',
                                        ['png'])[0], named)


class ExifTests(unittest.TestCase):
    def test_the_details_name_what_the_file_holds(self):
        files = tempfile.mkdtemp(prefix='viewer-exif-')
        try:
            segment, shown = fixtures.camera_exif()
            only_date = fixtures.exif_segment([(0x0132, fixtures.ASCII, '2020:01:02 03:04:05')],
                                              [])
            # (segment, EXIF lines the panel shows)
            cases = [(segment, shown), (only_date, [('Date', '2020:01:02 03:04:05')]),
                     (b'', [])]
            for index, (segment, expected) in enumerate(cases):
                path = os.path.join(files, 'photo%d.jpg' % index)
                fixtures.write_jpeg_with(path, noise(16, 8, 3), segment)
                picture = pixbuf.load(path)
                lines = exif.details(picture, path)
                self.assertEqual(lines[0], ('Name', 'photo%d.jpg' % index))
                self.assertEqual(lines[2:4], [('Dimensions', '16 x 8'), ('Format', 'JPEG')])
                self.assertEqual(lines[4:], expected, index)
        finally:
            shutil.rmtree(files)


def convert_file(path, picture):
    """The viewer's decode of `path`, colour managed, with lcms2's transform
    of the plain decode of the same file."""
    plain = pixbuf.load(path)
    managed = colour.ManagedDecoder(path).result()
    channels = pixbuf.CHANNELS[plain.format]
    expected = fixtures.lcms_to_srgb(fixtures.wide_profile(), plain.packed(),
                                     plain.width * plain.height, channels == 4)
    return plain, managed, expected


class ColourTests(unittest.TestCase):
    def test_an_embedded_profile_is_converted_as_lcms2_converts_it(self):
        files = tempfile.mkdtemp(prefix='viewer-colour-')
        icc = fixtures.wide_profile()
        try:
            for kind, channels in [('png', 3), ('png', 4), ('jpeg', 3), ('tiff', 3)]:
                picture = noise(24, 9, channels, seed=channels)
                path = os.path.join(files, 'wide.' + kind)
                fixtures.save_with_profile(picture, path, kind, icc)
                plain, managed, expected = convert_file(path, picture)
                label = '%s %d' % (kind, channels)
                self.assertEqual(managed.profile_name, 'RGB built-in', label)
                self.assertNotEqual(plain.packed(), expected, label)
                got, want = bytearray(managed.packed()), bytearray(expected)
                self.assertEqual(len(got), len(want), label)
                self.assertLessEqual(max(abs(a - b) for a, b in zip(got, want)), 1, label)
                if managed.format == pixbuf.RGBA8:
                    self.assertEqual(got[3::4], bytearray(plain.packed())[3::4], label)
            # Rows as they arrive would show unconverted colours: none are
            # offered for a file with a profile to convert.
            large = noise(200, 300, 3, seed=9)
            fixtures.save_with_profile(large, os.path.join(files, 'tall.png'), 'png', icc)
            pixbuf.save(large, os.path.join(files, 'tall-plain.png'), 'png')
            for name, offered in [('tall.png', False), ('tall-plain.png', True)]:
                decoder = colour.ManagedDecoder(os.path.join(files, name))
                while decoder.step() and not decoder.rows_ready():
                    pass
                self.assertTrue(decoder.rows_ready(), name)
                self.assertEqual(decoder.partial() is not None, offered, name)
            # Without a profile the decode is the picture itself.
            path = os.path.join(files, 'plain.png')
            pixbuf.save(noise(8, 8, 3), path, 'png')
            self.assertFalse(hasattr(colour.ManagedDecoder(path).result(), 'profile_name'))
        finally:
            shutil.rmtree(files)


def rgba_of(rgb):
    """Packed RGB rows as RGBA, opaque."""
    rgb = bytearray(rgb)
    out = bytearray(b'\xff' * (len(rgb) // 3 * 4))
    out[0::4], out[1::4], out[2::4] = rgb[0::3], rgb[1::3], rgb[2::3]
    return bytes(out)


PALETTE = [(200, 0, 0), (0, 200, 0), (0, 0, 200)]
# (x, y, w, h, colour, delay in hundredths)
PATCHES = [(0, 0, 0, 0, 0, 10), (4, 4, 6, 4, 1, 20), (14, 8, 5, 5, 2, 30)]


def patch_animations(folder):
    """The patch frames as an animated GIF and as an animated WebP, the same
    pictures with the same delays; ({kind: path}, the frames as RGB)."""
    data, frames = fixtures.patch_frames(24, 16, PALETTE, PATCHES)
    paths = {'gif': os.path.join(folder, 'patches.gif'),
             'webp': os.path.join(folder, 'patches.webp')}
    with open(paths['gif'], 'wb') as f:
        f.write(data)
    webp = fixtures.animated_webp(24, 16, [(rgba_of(frame), patch[5] * 10)
                                           for frame, patch in zip(frames, PATCHES)])
    with open(paths['webp'], 'wb') as f:
        f.write(webp)
    return paths, frames


class FakeClock(object):
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


class AnimationTests(unittest.TestCase):
    def setUp(self):
        self.files = tempfile.mkdtemp(prefix='viewer-animation-')
        self.paths, self.frames = patch_animations(self.files)

    def tearDown(self):
        shutil.rmtree(self.files)

    def test_frames_come_in_turn_with_their_delays_and_changed_boxes(self):
        boxes = [None, (4, 4, 6, 4), (14, 8, 5, 5), (4, 4, 15, 9)]
        for kind, path in sorted(self.paths.items()):
            first = pixbuf.load(path)
            self.assertIn(pixbuf.ANIMATED, first.notes, kind)
            self.assertEqual(first.kind, kind.upper())
            self.assertEqual(rgb_only(first.packed(), pixbuf.CHANNELS[first.format]),
                             self.frames[0], kind)
            frames_of_file = animation.Animation(path)
            self.assertFalse(frames_of_file.static, kind)
            before = None
            for step in range(7):
                frame = frames_of_file.frame()
                channels = pixbuf.CHANNELS[frame.format]
                self.assertEqual(rgb_only(frame.packed(), channels), self.frames[step % 3],
                                 (kind, step))
                self.assertEqual(frames_of_file.delay(), PATCHES[step % 3][5] * 10, (kind, step))
                if before is not None:
                    self.assertEqual(animation.changed_boxes(before, frame),
                                     [boxes[3 if step % 3 == 0 else step % 3]], (kind, step))
                    # The same from packed copies (a picture not read in place).
                    copies = [pixbuf.Picture(p.packed(), p.format, p.width, p.height)
                              for p in (before, frame)]
                    self.assertEqual(animation.changed_boxes(*copies),
                                     animation.changed_boxes(before, frame), (kind, step))
                self.assertEqual(animation.changed_boxes(frame, frame), [])
                before = frame
                self.assertTrue(frames_of_file.advance(), (kind, step))

    def test_the_frames_keep_their_schedule_whatever_the_work_and_the_timer(self):
        """On a fake clock and timer: each frame is shown when the ones before
        have had their delays (100, 200, 300 ms in turn), counted from the
        start, however long showing a frame takes and however late (within
        a frame) the timer fires."""
        # (ms of work to show a frame, ms the timer fires late, the timers
        # armed, the times the frames are shown)
        cases = [(0, 0, [100, 200, 300, 100, 200], [100, 300, 600, 700]),
                 (30, 0, [100, 170, 270, 70, 170], [100, 300, 600, 700]),
                 (30, 15, [100, 155, 255, 55, 155], [115, 315, 615, 715]),
                 (0, 40, [100, 160, 260, 60, 160], [140, 340, 640, 740]),
                 # Slower than its frames: each gives way as soon as it can,
                 # and the schedule starts anew from there.
                 (250, 0, [100, 1, 49, 1, 1], [100, 351, 650, 901])]
        for work, late, timers, shown_at in cases:
            case = (work, late)
            clock, timer = FakeClock(), FakeTimer()
            shown = []

            def show(picture, box):
                shown.append((clock.now * 1000, box))
                clock.now += work / 1000.0

            player = animation.Player(animation.Animation(self.paths['gif']), timer.after,
                                      timer.cancel, show, clock, ManualAhead())
            player.play()
            armed = []
            while len(armed) < len(timers):
                (ms, _), = timer.pending.values()
                armed.append(ms)
                clock.now += (ms + late) / 1000.0
                timer.fire()
            self.assertEqual(armed, timers, case)
            self.assertEqual([round(at) for at, _ in shown[:4]], shown_at, case)
            self.assertEqual([box for _, box in shown[:3]],
                             [[(4, 4, 6, 4)], [(14, 8, 5, 5)], [(4, 4, 15, 9)]], case)
            player.stop()
            self.assertEqual(timer.pending, {})

    def test_a_frame_made_late_is_shown_when_it_is_made_and_keeps_the_schedule(self):
        clock, timer, ahead = FakeClock(), FakeTimer(), ManualAhead(at_once=False)
        shown = []
        player = animation.Player(animation.Animation(self.paths['gif']), timer.after,
                                  timer.cancel, lambda picture, boxes: shown.append(clock.now),
                                  clock, ahead)
        player.play()
        self.assertEqual(timer.armed(), [100])
        clock.now = 0.1
        timer.fire()  # the second frame is not made yet: it is looked for again soon
        self.assertEqual((shown, timer.armed()), ([], [animation.WAIT_MS]))
        clock.now = 0.1 + animation.WAIT_MS / 1000.0
        ahead.finish()
        timer.fire()
        self.assertEqual(shown, [clock.now])
        self.assertEqual(timer.armed(), [300 - 100 - animation.WAIT_MS])  # due at 300 ms
        player.stop()

    def test_frames_made_on_their_own_thread_are_the_files_frames(self):
        clock = FakeClock()
        timer = FakeTimer(clock)
        shown = []
        player = animation.Player(animation.Animation(self.paths['webp']), timer.after,
                                  timer.cancel, lambda picture, boxes: shown.append(
                                      (rgb_only(picture.packed(), 4), boxes)), clock)
        thread = player.ahead.thread
        self.assertTrue(thread.is_alive())
        player.play()
        for step in range(4):
            while not player.ready():
                thread.join(0.001)
            timer.fire()
            self.assertEqual(player.index, step + 1)
        self.assertEqual([frame for frame, _ in shown],
                         [self.frames[(step + 1) % 3] for step in range(4)])
        self.assertEqual([boxes for _, boxes in shown],
                         [[(4, 4, 6, 4)], [(14, 8, 5, 5)], [(4, 4, 15, 9)], [(4, 4, 6, 4)]])
        player.stop()
        thread.join(SETTLE_LIMIT)
        self.assertFalse(thread.is_alive())
        # What a job raises reaches the window when it takes the frame.
        ahead = animation.FrameAhead()
        ahead.submit(lambda: 1 // 0)
        self.assertRaises(ZeroDivisionError, ahead.take, True)
        ahead.submit(lambda: 'made')
        self.assertEqual(ahead.take(True), (True, 'made'))
        self.assertEqual(ahead.take(), (False, None))
        ahead.close()
        ahead.thread.join(SETTLE_LIMIT)
        self.assertFalse(ahead.thread.is_alive())

    def test_a_paused_animation_steps_and_plays_on_with_the_whole_delay(self):
        clock, timer = FakeClock(), FakeTimer()
        shown = []
        player = animation.Player(animation.Animation(self.paths['webp']), timer.after,
                                  timer.cancel, lambda picture, box: shown.append(box), clock,
                                  ManualAhead())
        player.play()
        clock.now = 0.06
        player.pause()
        self.assertEqual((timer.pending, player.playing), ({}, False))
        player.step()  # frame 2 at once, and still paused
        self.assertEqual((shown, timer.pending), ([[(4, 4, 6, 4)]], {}))
        clock.now = 5.0
        self.assertTrue(player.toggle())
        self.assertEqual([ms for ms, _ in timer.pending.values()], [200])  # frame 2's own
        clock.now = 5.2
        timer.fire()
        self.assertEqual(shown[-1], [(14, 8, 5, 5)])
        self.assertEqual([ms for ms, _ in timer.pending.values()], [300])


class ManualAhead(object):
    """In place of a FrameAhead: each job runs on the test's thread, at once
    or when the test says (`finish`)."""

    def __init__(self, at_once=True):
        self.at_once = at_once
        self.job = self.outcome = None

    def submit(self, job):
        self.job, self.outcome = job, None
        if self.at_once:
            self.finish()

    def finish(self):
        job, self.job = self.job, None
        self.outcome = job()

    def done(self):
        return self.outcome is not None

    def take(self, wait=False):
        if wait and self.outcome is None and self.job is not None:
            self.finish()
        if self.outcome is None:
            return False, None
        outcome, self.outcome = self.outcome, None
        return True, outcome

    def close(self):
        self.job = None


class FakeTimer(object):
    """Timers that fire when the test says, the first one set first. With a
    FakeClock, firing one moves the clock on to its time."""

    def __init__(self, clock=None):
        self.clock = clock
        self.pending = {}
        self.due = {}
        self.next = 0

    def after(self, ms, function):
        self.next += 1
        self.pending[self.next] = (ms, function)
        if self.clock is not None:
            self.due[self.next] = self.clock.now + ms / 1000.0
        return self.next

    def cancel(self, timer):
        self.pending.pop(timer, None)

    def armed(self):
        """The ms of each timer waiting, in the order they were set."""
        return [self.pending[key][0] for key in sorted(self.pending)]

    def fire(self):
        timer = min(self.pending)
        ms, function = self.pending.pop(timer)
        if self.clock is not None:
            self.clock.now = max(self.clock.now, self.due.pop(timer))
        function()
        return ms


class SlideshowTests(unittest.TestCase):
    def test_each_interval_runs_from_the_moment_the_image_is_complete(self):
        timer, advanced = FakeTimer(), []
        show = slideshow.Slideshow(timer.after, timer.cancel, None, 0.25)

        def advance():
            advanced.append(1)
            show.shown()  # as the window says when it shows the next image

        show.advance = advance
        show.start()  # the first image is still being read: nothing runs
        self.assertEqual(timer.armed(), [])
        show.completed()
        self.assertEqual(timer.armed(), [250])
        armed = show.timer
        show.completed()  # painted again (an animation's frame): the same interval
        self.assertEqual((timer.armed(), show.timer), ([250], armed))
        timer.fire()
        self.assertEqual((len(advanced), timer.armed()), (1, []))  # until it is complete
        show.completed()
        self.assertEqual(timer.armed(), [250])
        show.shown()  # a person moved on meanwhile: that image's turn, once complete
        self.assertEqual(timer.armed(), [])
        show.completed()
        show.stop()
        self.assertEqual((timer.pending, show.running), ({}, False))
        show.start(0.5)  # on an image that is complete: from now
        self.assertEqual(timer.armed(), [500])
        self.assertFalse(show.toggle())
        self.assertEqual(timer.armed(), [])

    def test_a_single_image_stays_for_interval_after_interval(self):
        timer, advanced = FakeTimer(), []
        show = slideshow.Slideshow(timer.after, timer.cancel, lambda: advanced.append(1), 1)
        show.completed()
        show.start()
        for _ in range(3):
            self.assertEqual(timer.armed(), [1000])
            timer.fire()  # the move shows nothing new
        self.assertEqual(len(advanced), 3)


class OptionTests(unittest.TestCase):
    def test_every_action_has_one_doer_and_a_line_in_the_help(self):
        from imagerenderer_viewer import actions, keymap, viewer
        self.assertEqual(set(actions.ACTIONS) & set(viewer.ACTIONS), set())
        self.assertEqual(set(actions.ACTIONS) | set(viewer.ACTIONS), keymap.ACTION_NAMES)
        for owner, table in ((actions.PhotoActions, actions.ACTIONS),
                             (viewer.ViewerWindow, viewer.ACTIONS)):
            for action, method in table.items():
                self.assertTrue(callable(getattr(owner, method)), method)
        # Every action some ready map binds; the built-in map's in the help.
        bound = set(keymap.load('default').bindings.values())
        ready = set(action for name in keymap.READY
                    for action in keymap.load(name).bindings.values()) - set([keymap.NONE])
        self.assertEqual(ready, keymap.ACTION_NAMES)
        for name, does in keymap.ACTIONS:
            listed = any(line.endswith(' ' + does) for line in viewer.KEYS.splitlines())
            self.assertEqual(listed, name in bound, name)

    def test_the_photo_options_and_their_refusals(self):
        from imagerenderer_viewer import viewer
        # (arguments, expected options: recursive, sort, slideshow, colour)
        cases = [([], (None, 'name', None, True)),
                 (['-r', '--sort', 'mtime'], (True, 'mtime', None, True)),
                 (['--recursive', '--sort=size', '--slideshow', '2.5'], (True, 'size', 2.5, True)),
                 (['--no-colour-management'], (None, 'name', None, False))]
        for args, expected in cases:
            options, paths = viewer.parse(args + ['x.png'])
            self.assertEqual((options.recursive, options.sort, options.slideshow,
                              options.colour), expected, args)
            self.assertEqual(paths, ['x.png'])
        for args in (['--sort', 'colour'], ['--slideshow', '0'], ['--slideshow', 'soon']):
            stderr, sys.stderr = sys.stderr, open(os.devnull, 'w')
            try:
                self.assertRaises(SystemExit, viewer.parse, args)
            finally:
                sys.stderr.close()
                sys.stderr = stderr

    def test_help_ends_with_the_keys_of_the_map_in_use(self):
        from imagerenderer_viewer import keymap, viewer
        for args, name in [(['--help'], None), (['--keys', 'feh', '--help'], 'feh'),
                           (['-h', '--keys=nsxiv'], 'nsxiv')]:
            stdout, sys.stdout = sys.stdout, StringIO()
            try:
                with self.assertRaises(SystemExit) as done:
                    viewer.parse(args)
                shown = sys.stdout.getvalue()
            finally:
                sys.stdout = stdout
            self.assertEqual(done.exception.code, 0, args)
            self.assertIn('--keys=FILE|MAP', shown)
            self.assertTrue(shown.rstrip().endswith(keymap.load(name).help_text().rstrip()),
                            args)
        # A keys file that cannot be used is refused, not listed.
        stderr, sys.stderr = sys.stderr, StringIO()
        try:
            with self.assertRaises(SystemExit) as done:
                viewer.parse(['--keys', os.path.join(tempfile.gettempdir(), 'no-such-keys'),
                              '--help'])
            said = sys.stderr.getvalue()
        finally:
            sys.stderr = stderr
        self.assertEqual(done.exception.code, 2)
        self.assertIn('cannot use the keys', said)


TRASH_CHILD = """
import sys
sys.path[:0] = %r
from imagerenderer_viewer import trash
for path in sys.argv[1:]:
    try:
        trash.move_to_trash(path)
        print('moved')
    except trash.TrashError as error:
        print('kept: %%s' %% error)
"""


class LibraryTests(unittest.TestCase):
    def test_the_trash_takes_the_file_with_its_trashinfo(self):
        home = tempfile.mkdtemp(prefix='viewer-trash-')
        try:
            path = os.path.join(home, 'photo.png')
            pixbuf.save(noise(4, 4, 3), path, 'png')
            env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, 'data'))
            child = subprocess.Popen(
                [sys.executable, '-c', TRASH_CHILD % ([test_viewer.VIEWER_HOME] + sys.path,),
                 path, os.path.join(home, 'missing.png')],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            out, err = child.communicate()
            lines = out.decode().splitlines()
            self.assertEqual(lines[0], 'moved', err)
            self.assertTrue(lines[1].startswith('kept: '), lines)
            self.assertFalse(os.path.exists(path))
            trash_dir = os.path.join(home, 'data', 'Trash')
            with open(os.path.join(trash_dir, 'files', 'photo.png'), 'rb') as f:
                self.assertTrue(f.read().startswith(b'\x89PNG'))
            with open(os.path.join(trash_dir, 'info', 'photo.png.trashinfo')) as f:
                info = f.read()
            self.assertIn('[Trash Info]\nPath=%s\n' % path, info)
            self.assertIn('DeletionDate=', info)
        finally:
            shutil.rmtree(home)

    def test_a_missing_library_turns_its_feature_off_with_one_message(self):
        import io
        saved = dict(libraries.LIBRARIES)
        try:
            for name in sorted(saved):
                soname, package, feature = saved[name]
                libraries.forget()
                libraries.LIBRARIES[name] = ('libnot-here-%s.so' % name, package, feature)
                stream = io.StringIO() if sys.version_info[0] > 2 else __import__(
                    'StringIO').StringIO()
                self.assertIsNone(libraries.open_library(name, stream))
                self.assertIsNone(libraries.open_library(name, stream))
                message = stream.getvalue()
                self.assertEqual(message.count('\n'), 1, message)
                self.assertTrue(message.startswith('viewer: %s is off: cannot open '
                                                   'libnot-here-%s.so' % (feature, name)),
                                message)
                self.assertIn(package, message)
            # Each feature goes on without its library.
            for name in sorted(saved):
                libraries.LIBRARIES[name] = ('libnot-here-%s.so' % name,) + saved[name][1:]
            for module in (exif, colour):
                module._api = None
            import imagerenderer_viewer.trash as trash
            trash._api = None
            files = tempfile.mkdtemp(prefix='viewer-nolib-')
            try:
                path = os.path.join(files, 'wide.jpeg')
                fixtures.save_with_profile(noise(6, 4, 3), path, 'jpeg',
                                           fixtures.wide_profile())
                self.assertEqual(colour.ManagedDecoder(path).result().packed(),
                                 pixbuf.load(path).packed())
                self.assertEqual(exif.read_fields(path), [])
                self.assertRaises(trash.TrashError, trash.move_to_trash, path)
                self.assertTrue(os.path.exists(path))
            finally:
                shutil.rmtree(files)
        finally:
            libraries.LIBRARIES.clear()
            libraries.LIBRARIES.update(saved)
            libraries.forget()
            for module in (exif, colour):
                module._api = None


if __name__ == '__main__':
    unittest.main()
