"""A desktop image viewer on the module: one Tk window that shows the images
named on the command line (a folder stands for its images) one at a time,
painted progressively through the module's idle protocol into an X11 window.

    python -m imagerenderer_viewer [options] [FILE|FOLDER...]

With no FILE it shows a built-in picture. Files are decoded on a thread of
their own, so the window answers while a large one is read and shows its
rows as they arrive. Without a display it renders the same session
offscreen and writes the picture after each pass as PNG."""
from __future__ import print_function

import ctypes
import optparse
import os
import select
import sys
import threading
import time

from . import (actions, builtin, colour, decoding, folders, formats, grid, idle, keymap,
               memory, messages, photolist, pixbuf, session, status, textwidth, thumbcache,
               thumbnails, viewstate)
from .messages import say
from .offscreen import offscreen_run

# The actions the window does itself: the keys map's action name, and the
# ViewerWindow method that does it (the photo actions are actions.ACTIONS').
ACTIONS = {
    'next_image': 'next_image', 'previous_image': 'previous_image',
    'first_image': 'first_image', 'last_image': 'last_image', 'zoom_in': 'zoom_in',
    'zoom_out': 'zoom_out', 'actual_size': 'actual_size', 'fit': 'fit',
    'fit_down': 'fit_down', 'stretch': 'stretch', 'keep_zoom': 'toggle_keep',
    'left': 'pan_left', 'right': 'pan_right', 'up': 'pan_up', 'down': 'pan_down',
    'click_side': 'click_side', 'fullscreen': 'toggle_fullscreen',
    'thumbnails': 'toggle_thumbnails', 'escape': 'escape', 'quit': 'quit',
}
KEYS = keymap.load('default').help_text()
PAN_FRACTION = 5  # an arrow key moves the image by this part of the window
DEFAULT_OFFSCREEN_SIZE = (800, 600)
DEFAULT_WINDOW = (800, 600)  # while the first file's size is not known
WINDOW_MIN = (320, 240)
SCREEN_SHARE = 0.9  # of the screen that the first window may take
STATUS_HEIGHT = 24  # about, for the first window's room before Tk measures
FIRST_SIZE_WAIT = 0.25  # seconds the first window waits for the file's size
HEADER_WAIT = 0.05  # seconds Tk's start waits for the first file's header

CONTROL_MASK, ALT_MASK = 0x4, 0x8  # X's modifier bits in a Tk event's state
CLICK_SLOP = 4  # pixels a press may move and still be a click, not a drag
SIDE_SHARE = 1.0 / 3  # of the window, on the left, where a side click goes back


def open_engine():
    """The module and the graphics layer's host face, found where Python finds
    them (site-packages, or a build folder on PYTHONPATH); they share one
    layer, so the views and the current context the viewer sets are the ones
    the module draws by."""
    import gfxlayer
    import _no_vantrel_imagerenderer as module
    return module, gfxlayer


def tk_modules():
    try:
        import Tkinter as tk
        import tkFont as font
    except ImportError:  # Python 3
        import tkinter as tk
        import tkinter.font as font
    return tk, font


def first_window_size(size, room):
    """The drawing area for an image of `size`: its own size, or smaller in
    proportion where it exceeds `room`, and never below WINDOW_MIN."""
    zoom = min(1.0, float(room[0]) / size[0], float(room[1]) / size[1])
    return tuple(max(low, min(space, viewstate.round_half_away(extent * zoom)))
                 for low, space, extent in zip(WINDOW_MIN, room, size))


def screen_room():
    """The room the first window may take, from the X server named in
    DISPLAY, asked before Tk starts so that the first file's decode can
    begin at once; None when the server cannot be reached."""
    try:
        x11 = ctypes.CDLL('libX11.so.6')  # by name: finding it costs a process
    except OSError:
        return None
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    for function in (x11.XDefaultScreen, x11.XCloseDisplay):
        function.argtypes = [ctypes.c_void_p]
    for function in (x11.XDisplayWidth, x11.XDisplayHeight):
        function.argtypes = [ctypes.c_void_p, ctypes.c_int]
    display = x11.XOpenDisplay(None)
    if not display:
        return None
    screen = x11.XDefaultScreen(display)
    width, height = x11.XDisplayWidth(display, screen), x11.XDisplayHeight(display, screen)
    x11.XCloseDisplay(display)
    return room_on_screen(width, height, STATUS_HEIGHT)


def room_on_screen(width, height, status_height):
    return int(width * SCREEN_SHARE), int(height * SCREEN_SHARE) - status_height


def first_look_divisor(size, area):
    """For a JPEG of `size` shown fitted into `area`: the largest of the
    loader's 8, 4 and 2 divisors whose smaller decode still covers what the
    window shows of it, or None when the image is not that much larger."""
    zoom = min(float(area[0]) / size[0], float(area[1]) / size[1])
    for divisor in (8, 4, 2):
        if divisor * zoom <= 1.0:
            return divisor
    return None


def first_look_size(size, area_for):
    """The smaller first decode of a JPEG of `size` (as stored) whose
    window is `area_for(upright size)`, or None. The header alone does not
    say whether the picture stands on its side (the loader reads the
    orientation later), so the decode covers the view either way."""
    divisors = [first_look_divisor(upright, area_for(upright))
                for upright in (tuple(size), tuple(size[::-1]))]
    if None in divisors:
        return None
    return tuple(-(-extent // min(divisors)) for extent in size)


def skipped_notes(photos):
    """The status line's word on each file the list just skipped, and on
    each that changed since it was read."""
    return (['skipped %s: %s' % (status.display_name(path), reason)
             for path, reason in photos.skipped] +
            ['%s %s' % (status.display_name(path), what) for path, what in photos.noticed])


def report_skipped(photos):
    """Each file the list just skipped, with its reason, and each that
    changed since it was read, on standard error; returns the notes for the
    status line."""
    for path, reason in photos.skipped:
        say('viewer: cannot open image: %s: %s' % (path, reason))
    for path, what in photos.noticed:
        say('viewer: %s %s' % (path, what))
    return skipped_notes(photos)


class ViewerWindow(object):
    """The toplevel: the drawing area, whose X window the module paints into,
    and the status line. It shows the current image of `app.photos`, or
    while that is being read, its rows as they arrive or the progress."""

    def __init__(self, app, top, image_size, size):
        tk, font = tk_modules()
        self.tk = tk
        self.app, self.top = app, top
        self.grid = None  # the thumbnail grid, made when first asked for
        self.session = None
        self.notes = []
        self.saved_geometry = None  # while fullscreen, the geometry to go back to
        # One character wide: the status text must not widen the window.
        self.status = tk.Label(top, anchor='w', padx=4, width=1, text='')
        self.status.pack(side=tk.BOTTOM, fill=tk.X)
        self.font = textwidth.widget_font(font, self.status)
        self.measure = textwidth.TextWidths(self.font.measure)
        room = room_on_screen(top.winfo_screenwidth(), top.winfo_screenheight(),
                              self.status.winfo_reqheight())
        width, height = size or (first_window_size(image_size, room) if image_size else
                                 first_window_size(DEFAULT_WINDOW, room))
        self.set_title(app.photos.current_entry().source)
        # No background: Tk must never paint over what the module drew.
        self.area = tk.Frame(top, width=width, height=height, background='',
                             borderwidth=0, highlightthickness=0)
        self.area.pack(side=tk.TOP, fill=tk.BOTH, expand=True)
        top.update()
        # A round trip on Tk's connection: the server has then made the
        # window before the layer's own connection names it.
        self.area.winfo_pointerxy()
        self.context = app.gfx.WindowContext(self.area.winfo_id())
        # The size the window got, which a window manager may have changed.
        width, height = self.area.winfo_width(), self.area.winfo_height()
        app.area_size = (width, height)
        self.session = session.Session(app.module, app.gfx, app.scheduler, None,
                                       self.context, width, height, listener=self.on_session)
        self.shown_entry = None
        self.shown = None  # what of it the session shows: 'picture', 'preview', 'partial'
        self.pointer = None
        self.drag = None
        self.pressed_at = None  # where button 1 went down: a click, or a drag's start
        self.shown_text = ''
        self.keymap = app.keymap
        self.actions = None
        self._bind()
        self.actions = actions.PhotoActions(self, self.keymap.help_text())
        self.present()

    def set_title(self, source):
        self.top.title('%s - viewer' % status.display_name(source))

    def _bind(self):
        area, top = self.area, self.top
        area.bind('<Expose>', self.on_expose)
        area.bind('<Configure>', lambda e: self.on_resize_to(e.width, e.height))
        # Every other button, as Tk names only five in a pattern: the more
        # particular patterns of button 1 take its events.
        area.bind('<ButtonPress>', self.on_button)
        area.bind('<MouseWheel>', self.on_wheel)
        area.bind('<ButtonPress-1>', self.on_press)
        area.bind('<B1-Motion>', self.on_drag)
        area.bind('<ButtonRelease-1>', self.on_release)
        area.bind('<Double-Button-1>', self.on_double_click)
        area.bind('<Motion>', self.on_motion)
        area.bind('<Leave>', self.on_leave)
        top.bind('<Key>', self.on_key)
        top.protocol('WM_DELETE_WINDOW', self.close)

    # -- what is shown --

    def present(self):
        """Brings the window up to date with the current image: its picture,
        its smaller first decode, its rows so far, or the part of the file
        read."""
        photos, session = self.app.photos, self.session
        entry = photos.current_entry()
        keep = self.app.keep_zoom
        if entry is None:  # every file turned out unreadable
            session.show(None)
            session.repaint()
            self.show_status()
            return
        if entry is not self.shown_entry:
            self.shown_entry, self.shown = entry, None
            self.set_title(entry.source)
        elif entry.picture is None and entry.preview is None and \
                self.shown in ('picture', 'preview'):
            self.shown = None  # its file changed: read again, shown anew
        if entry.picture is not None or entry.preview is not None:
            picture = entry.picture or entry.preview
            kind = 'picture' if entry.picture is not None else 'preview'
            try:
                if self.shown == 'partial':
                    session.complete(picture)
                elif self.shown == 'preview' and kind == 'picture':
                    session.offer_full(picture)
                elif self.shown != kind:
                    session.show(picture, keep=keep, preview=entry.preview)
                    session.repaint()
            except (MemoryError, OverflowError, ValueError) as error:
                self.refused(entry, error)
                return
            self.shown = kind
        else:
            decoder = entry.decoder
            if self.shown is None and decoder is not None:
                partial = decoder.partial()
                if partial is not None:
                    session.show(partial, keep=keep, partial=True)
                    session.repaint()
                    self.shown = 'partial'
                elif session.picture is not None or session.loading is None:
                    session.show(None)
                    session.repaint()
            if self.shown == 'partial':
                session.rows_ready(decoder.rows_ready())
            session.show_loading(entry.source, decoder.progress() if decoder else 0.0)
        self.actions.presented(entry, self.shown)
        self.show_status()

    def refused(self, entry, error):
        """The module could not take the picture of `entry` (its memory for
        the image refused): the file ends as an unreadable one does."""
        entry.picture = entry.preview = entry.decoder = None
        entry.error = pixbuf.one_line(error)
        self.session.show(None)
        self.session.repaint()
        self.shown_entry = self.shown = None
        self.top.after_idle(self.app.update_decoding)

    # -- events --

    def on_expose(self, event):
        self.session.repaint((event.x, event.y, event.width, event.height))
        self.show_status()

    def on_resize_to(self, width, height):
        if width < 1 or height < 1 or (width, height) == self.session.window_size:
            return
        self.context.set_size(width, height)
        self.session.resize(width, height)
        self.app.area_size = (width, height)
        self.show_status()

    def zoom(self, up, point=None):
        self.session.zoom_step(up, point or self.pointer)
        self.show_status()

    def on_wheel(self, event):
        self.pointer = (event.x, event.y)
        self.run('Button4' if event.delta > 0 else 'Button5', event.state)

    def go(self, moved):
        """After a move of the list: shows the new current image, or says why
        there is none that way."""
        self.notes = report_skipped(self.app.photos)
        if not moved:
            self.notes.append('no other image that way')
            self.show_status()
            return
        self.app.update_decoding()

    def toggle_fullscreen(self):
        top = self.top
        # Without a window manager the attribute does nothing, so the
        # geometry is set as well.
        if self.saved_geometry is None:
            self.saved_geometry = top.geometry()
            top.attributes('-fullscreen', True)
            top.geometry('%dx%d+0+0' % (top.winfo_screenwidth(), top.winfo_screenheight()))
        else:
            top.attributes('-fullscreen', False)
            top.geometry(self.saved_geometry)
            self.saved_geometry = None

    def on_button(self, event):
        if event.num == 1:
            return
        self.pointer = (event.x, event.y)
        self.run('Button%d' % event.num, event.state)

    def on_double_click(self, event):
        # Tk gives the second press to this pattern alone: it is a press
        # (and with its release a click) as well.
        self.on_press(event)
        self.pointer = (event.x, event.y)
        self.run('Double-Button1', event.state)

    def on_press(self, event):
        self.drag = (event.x, event.y)
        self.pressed_at = self.drag

    def on_drag(self, event):
        self.pointer = (event.x, event.y)
        if self.drag is None:
            self.drag = self.pointer
            return
        dx, dy = event.x - self.drag[0], event.y - self.drag[1]
        self.drag = self.pointer
        self.session.pan(dx, dy)
        self.show_status()

    def on_release(self, event):
        self.drag = None
        start, self.pressed_at = self.pressed_at, None
        if start is not None and max(abs(event.x - start[0]),
                                     abs(event.y - start[1])) <= CLICK_SLOP:
            self.pointer = (event.x, event.y)
            self.run('Button1', event.state)
        self.show_status()

    def on_motion(self, event):
        self.pointer = (event.x, event.y)

    def on_leave(self, event):
        if self.drag is None:
            self.pointer = None

    def on_key(self, event):
        self.run(event.keysym, event.state)

    def run(self, key, state=0):
        """Does what the keys map binds `key` (a key symbol or a button name)
        to, with the modifiers of an event's `state` held; the photo actions
        see every key first (one may answer a question, or pause the
        slideshow)."""
        action = self.keymap.action(key, bool(state & CONTROL_MASK), bool(state & ALT_MASK))
        if self.grid is not None and self.grid.shown and self.grid.on_action(key, action):
            return
        if self.actions.on_key(key, action):
            return
        method = ACTIONS.get(action)
        if method is not None:
            getattr(self, method)()

    # -- actions: each one of ACTIONS' methods --

    def move(self, delta):
        """One image on, or back; at an end, round to the other when the
        keys map wraps."""
        photos = self.app.photos
        moved = photos.move(delta)
        if not moved and self.keymap.wrap and len(photos) > 1:
            moved = photos.move_to(0, 1) if delta > 0 else photos.move_to(len(photos) - 1, -1)
        self.go(moved)

    def next_image(self):
        self.move(1)

    def previous_image(self):
        self.move(-1)

    def first_image(self):
        self.go(self.app.photos.move_to(0, 1))

    def last_image(self):
        photos = self.app.photos
        self.go(photos.move_to(len(photos) - 1, -1))

    def zoom_in(self):
        self.zoom(True)

    def zoom_out(self):
        self.zoom(False)

    def actual_size(self):
        self.session.actual_size(self.pointer)
        self.show_status()

    def fit(self):
        self.session.fit()
        self.show_status()

    def fit_down(self):
        self.session.fit(enlarge=False)
        self.show_status()

    def stretch(self):
        self.session.stretch()
        self.show_status()

    def toggle_keep(self):
        self.app.keep_zoom = not self.app.keep_zoom
        self.notes = ['keep zoom ' + ('on' if self.app.keep_zoom else 'off')]
        self.show_status()

    def arrow(self, dx, dy):
        """Pans by a step each way; across, where the image fits the window,
        changes image instead."""
        if dx and self.session.fits(0):
            self.move(-dx)
            return
        width, height = self.session.window_size
        self.session.pan(dx * pan_step(width), dy * pan_step(height))
        self.show_status()

    def pan_left(self):
        self.arrow(1, 0)

    def pan_right(self):
        self.arrow(-1, 0)

    def pan_up(self):
        self.arrow(0, 1)

    def pan_down(self):
        self.arrow(0, -1)

    def click_side(self):
        """Back when the pointer is on the window's left third, else on."""
        pointer = self.pointer
        left = pointer is not None and pointer[0] < self.session.window_size[0] * SIDE_SHARE
        self.move(-1 if left else 1)

    def toggle_thumbnails(self):
        if self.grid is None:
            self.grid = self.app.make_grid(self)
        if self.grid.shown:
            self.open_from_grid(None)
        else:
            self.grid.show(self.app.photos.index)

    def open_from_grid(self, index):
        """Leaves the grid for the image at `index` (None: the one before)."""
        self.grid.hide()
        self.notes = []
        if index is not None and index != self.app.photos.index:
            self.go(self.app.photos.move_to(index, 1))
        else:
            self.session.repaint()
            self.show_status()

    def escape(self):
        """Closes an open panel (details, help) first; then leaves the
        thumbnail grid for the image, then fullscreen, and only then quits."""
        if self.actions.close_panel():
            self.show_status()
        elif self.grid is not None and self.grid.shown:
            self.open_from_grid(None)
        elif self.saved_geometry is not None:
            self.toggle_fullscreen()
        else:
            self.close()

    def quit(self):
        self.close()

    # -- painting progress --

    def on_session(self, session, event):
        if event == 'quality-done':
            self.actions.painted()
        if event != 'fast-done':
            self.show_status()

    def show_status(self):
        width = self.status.winfo_width() - 2 * int(self.status['padx'])
        notes = self.notes
        if self.actions is not None:
            notes = self.actions.status_notes() + notes
        text = self.session.status(self.app.photos.position(), notes, width, self.measure)
        if text != self.shown_text:
            self.shown_text = text
            self.status.config(text=text)
        if self.actions is not None:
            self.actions.view_changed()

    def close(self):
        if self.session is None:
            return
        if self.grid is not None:
            self.grid.close()
        self.actions.close()
        self.session.close()
        self.session = None
        self.context.destroy()
        self.top.destroy()
        self.app.closed(self)


def start_thumbnails(photos, box, root=None, ahead=0):
    """The grid's thumbnail threads, with their wake-up, set to work on the
    first `ahead` images of `photos` (before Tk starts, a screen of any
    usual size; the grid then says what it shows)."""
    wake = decoding.PipeWake()
    maker = thumbnails.ThumbnailMaker(box, wake.wake, root)
    if ahead:
        maker.want([entry.source for entry in photos.entries[:ahead]
                    if not isinstance(entry.source, pixbuf.Picture)])
    return maker, wake


class NoImage(Exception):
    """None of the files could be read."""


class App(object):
    """The one window of a run and what it shows: `photos`, a PhotoList. The
    files are decoded on `worker`'s thread (one is made when none is given),
    which wakes Tk through `wake`; the idle scheduler paints the window, and
    once painting is done the neighbouring images are decoded ahead."""

    def __init__(self, root, module, gfx, photos, size=None, budget=idle.IDLE_BUDGET,
                 keep_zoom=False, worker=None, wake=None, keys=None, thumbnails=False):
        """`thumbnails` starts in the grid: True, or what start_thumbnails
        began before Tk started."""
        tk, _ = tk_modules()
        self.early_grid = thumbnails if isinstance(thumbnails, tuple) else None
        self.root, self.module, self.gfx = root, module, gfx
        self.keymap = keys or keymap.load('default')
        self.thumbnail_box = thumbcache.SIZES['normal']
        self.thumbnail_root = None  # the desktop's cache, under XDG_CACHE_HOME
        self.grid_wake = None
        self.photos = photos
        self.keep_zoom = keep_zoom
        self.area_size = size
        self.wake = wake or decoding.PipeWake()
        self.worker = worker or decoding.DecodeWorker(self.wake.wake)
        self.running = None
        self.window = None
        # Seconds a closing window waits for the decoding thread to end its
        # step (a chunk of a file); the program, which exits, waits for none.
        self.stop_wait = 2.0
        self.scheduler = idle.IdleScheduler(root.after_idle, budget)
        self.scheduler.background = self.painted
        module.init(self.scheduler.wakeup)
        self.room = room_on_screen(root.winfo_screenwidth(), root.winfo_screenheight(),
                                   STATUS_HEIGHT)
        photos.size_for = self.first_look
        try:
            # The grid needs no image's size: it opens at once.
            image_size = None if thumbnails else self.wait_for_first_size()
        except NoImage:
            self.stop_worker()
            raise
        root.tk.createfilehandler(self.wake.fd, tk.READABLE, self.on_wake)
        root.withdraw()
        self.window = ViewerWindow(self, tk.Toplevel(root), image_size, size)
        if thumbnails:
            self.window.toggle_thumbnails()
        # Reported on standard error when the first image was looked for.
        self.window.notes = skipped_notes(photos)
        self.update_decoding()
        self.window.top.focus_force()

    def first_look(self, width, height, kind):
        """pixbuf.Decoder's size_for, asked on the decoding thread: a
        smaller first decode when the image is shown fitted and is much
        larger than the window."""
        window = self.window
        if self.keep_zoom and window is not None and window.session.state is not None and \
                window.session.state.mode == 'free':
            return None
        return first_look_size((width, height), lambda upright: self.area_size or
                               first_window_size(upright, self.room))

    def wait_for_first_size(self):
        """The first image's size, waited for a short while so that the
        first window fits it (Tk starts meanwhile); None when it takes
        longer. NoImage when no file can be read."""
        photos = self.photos
        deadline = time.time() + FIRST_SIZE_WAIT
        while True:
            self.settle_running()
            entry = photos.current_entry()
            if entry is None:
                raise NoImage()
            if entry.error is not None:
                if not photos.fail_current():
                    report_skipped(photos)
                    raise NoImage()
                report_skipped(photos)
                continue
            picture = entry.picture or entry.preview
            if picture is not None:
                return picture.full_size or (picture.width, picture.height)
            decoder = photos.wanted()
            if decoder.upright_size is not None:
                return decoder.upright_size
            self.running = decoder
            self.worker.run(decoder)
            left = deadline - time.time()
            if left <= 0:
                return None
            if select.select([self.wake.fd], [], [], left)[0]:
                self.wake.take()

    def settle_running(self):
        running = self.running
        if running is not None and running.done:
            self.running = None
            return self.photos.settle(running)
        return None

    def on_wake(self, fd, mask):
        self.wake.take()
        self.update_decoding()

    def painted(self):
        """The scheduler's background work: once painting is done, decoding
        ahead may use the machine."""
        self.update_decoding()
        return False

    def update_decoding(self):
        """Takes in what the decoding thread has done and gives it its next
        job: the current image while it waits for one, else, once painting
        is done, the nearest image ahead that is not held."""
        window, photos = self.window, self.photos
        if window is None:
            return
        self.settle_running()
        while photos.current_entry() is not None:
            entry = photos.current_entry()
            job = photos.wanted()
            if job is not None and not job.opened() and job is not self.worker.current():
                # Opening the file is quick, and a missing one is then
                # reported as the move reaches it.
                job.step()
                if job.done:
                    photos.settle(job)
            if entry.error is None:
                break
            moved = photos.fail_current()
            # Beside what the move said: each file it passed is named.
            window.notes = window.notes + [n for n in report_skipped(photos)
                                           if n not in window.notes]
            if not moved:
                window.notes.append('none of the images could be opened')
                break
        job = photos.wanted()
        window.present()
        entry = photos.current_entry()
        if job is not None and entry is not None and entry.preview is not None:
            # Shown already by its smaller decode: the whole one waits, as
            # decoding ahead does, until painting is done, and comes after
            # the neighbours' smaller decodes, which a Next shows at once.
            job = (photos.ahead() or job) if self.scheduler.idle() else None
        elif job is None and self.scheduler.idle():
            job = photos.ahead()  # only once painting is done
        if window.grid is not None and window.grid.shown:
            job = None  # the grid's threads have the machine; the image waits
        self.running = job
        self.worker.run(job)

    def stop_worker(self):
        self.worker.stop(self.stop_wait)
        if not self.worker.thread.is_alive():  # else it may still wake us
            self.wake.close()

    def make_grid(self, window):
        """The window's thumbnail grid, its threads and their wake-up."""
        tk, _ = tk_modules()
        maker, wake = self.early_grid or start_thumbnails(self.photos, self.thumbnail_box,
                                                          self.thumbnail_root)
        self.early_grid = None
        scaler = thumbnails.ModuleScaler(self.module, self.gfx, window.context.make_current)
        made = grid.Grid(window, maker, scaler, self.thumbnail_box, window.open_from_grid,
                         self.thumbnail_root)

        def on_wake(fd, mask):
            wake.take()
            made.take_results()

        self.root.tk.createfilehandler(wake.fd, tk.READABLE, on_wake)
        self.grid_wake = wake
        return made

    def closed(self, window):
        self.window = None
        self.root.tk.deletefilehandler(self.wake.fd)
        if self.grid_wake is not None:
            self.root.tk.deletefilehandler(self.grid_wake.fd)
            self.grid_wake.close()
        self.stop_worker()
        self.root.quit()

    def close(self):
        if self.window is not None:
            self.window.close()


def parse_size(text):
    try:
        width, height = [int(part) for part in text.lower().split('x')]
    except ValueError:
        raise optparse.OptionValueError('size must be WIDTHxHEIGHT, not %r' % text)
    if width < 1 or height < 1:
        raise optparse.OptionValueError('size must be positive, not %r' % text)
    return width, height


class KeysParser(optparse.OptionParser):
    def format_epilog(self, formatter):
        # A table, not to be reflowed: the keys of the map in use.
        return '\n' + self.epilog + '\n' if self.epilog else ''


def pan_step(window_extent):
    return max(1, window_extent // PAN_FRACTION)


def parse(argv):
    parser = KeysParser(usage='%prog [options] [FILE|FOLDER...]', add_help_option=False)
    # The help ends with the keys of the map the options choose (--keys may
    # come after --help), so it is shown once every option is read.
    parser.add_option('-h', '--help', action='store_true',
                      help='show this help, with the keys in use, and exit')
    parser.add_option('--grey', action='store_true', help='hand the image over as L8')
    parser.add_option('--size', help='drawing area WIDTHxHEIGHT')
    parser.add_option('--budget', type='float', default=idle.IDLE_BUDGET * 1000,
                      help='milliseconds of painting per idle callback (default %default)')
    parser.add_option('--keep-zoom', action='store_true',
                      help='keep zoom and place from one image to the next (key k)')
    parser.add_option('--offscreen', action='store_true',
                      help='render offscreen even when there is a display')
    parser.add_option('--out', help='folder for the offscreen pictures (default: the '
                      'current folder)')
    parser.add_option('--trace', action='store_true',
                      help="let the module's trace lines through to standard output")
    parser.add_option('-r', '--recursive', action='store_true',
                      help='a folder stands for the images in it and in its subfolders')
    parser.add_option('--sort', choices=folders.SORTS, default='name',
                      help="a folder's images by name (natural order, the default), "
                           'mtime or size')
    parser.add_option('--slideshow', type='float', metavar='SECONDS',
                      help='start a slideshow, the next image every SECONDS')
    parser.add_option('--thumbnails', action='store_true',
                      help='start in the thumbnail grid (key t)')
    parser.add_option('--formats', action='store_true',
                      help='list the image formats the viewer can open, and the loaders '
                           'that would open more')
    parser.add_option('--keys', metavar='FILE|MAP',
                      help='the keys file to use, or a ready map: %s (default: %s where '
                           'it exists)' % (', '.join(sorted(keymap.READY)),
                                           keymap.default_path().replace(
                                               os.path.expanduser('~'), '~')))
    parser.add_option('--no-colour-management', dest='colour', action='store_false',
                      default=True, help='show the pixels as they are, whatever profile '
                                         'the file embeds')
    parser.add_option('--max-pixels', type='int', metavar='PIXELS',
                      help='refuse a picture of more pixels than this (default: as many as '
                           'half the memory available at the start holds, %d now)'
                           % memory.default_max_pixels())
    options, paths = parser.parse_args(argv)
    if options.help:
        try:
            parser.epilog = keymap.load(options.keys).help_text()
        except keymap.KeyMapError as error:
            parser.error('cannot use the keys: %s' % error)
        parser.print_help()
        parser.exit()
    try:
        options.size = parse_size(options.size) if options.size else None
    except optparse.OptionValueError as error:
        parser.error(str(error))
    if options.budget <= 0:
        parser.error('the budget must be positive')
    if options.slideshow is not None and options.slideshow <= 0:
        parser.error('the slideshow interval must be positive')
    if options.max_pixels is not None and options.max_pixels < 1:
        parser.error('the most pixels must be positive')
    return options, paths


def photo_list(paths, grey, recursive=False, sort='name', colour_managed=True,
               max_pixels=None):
    """The run's list; with `colour_managed`, pictures whose files embed a
    colour profile are converted to sRGB as they are decoded. No decode
    may have more than `max_pixels` pixels (by default, what the memory
    available now holds)."""
    sources = (folders.expand(paths, recursive, sort) if paths else
               [builtin.builtin_picture()])
    decoder = colour.ManagedDecoder if colour_managed else pixbuf.Decoder
    return photolist.PhotoList(sources, decoder=decoder, grey=grey,
                               max_pixels=max_pixels or memory.default_max_pixels())


def open_photos(photos, paths):
    """The run's list with its first readable image decoded; None when no
    file could be opened (each reason is on standard error)."""
    first = photos.go(0)
    report_skipped(photos)
    if first is None:
        say('viewer: none of the images could be opened')
        return None
    return photos


def run_offscreen(module, gfx, photos, options):
    out_dir = options.out or os.getcwd()
    width, height = options.size or DEFAULT_OFFSCREEN_SIZE
    many = len(photos) > 1
    picture, number = photos.current(), 1
    while picture is not None:
        stem = 'viewer-%d' % number if many else 'viewer'
        fast, fast_s, quality, quality_s, stats = offscreen_run(
            module, gfx, picture, width, height, out_dir, options.budget / 1000.0, stem)
        say('%s: %dx%d view%s' % (picture.name, width, height,
                                  ''.join('; ' + note for note in picture.notes)))
        say('  fast pass:    %7.1f ms rendering  -> %s' % (fast_s * 1000, fast))
        say('  quality pass: %7.1f ms rendering  -> %s' % (quality_s * 1000, quality))
        say('  %d idle callbacks, longest %.1f ms; longest single region %.1f ms' % (
            stats.callbacks, stats.longest_callback * 1000, stats.longest_step * 1000))
        picture, number = photos.step(1), number + 1
        report_skipped(photos)
    return 0


def offscreen(module, gfx, photos, paths, options):
    if open_photos(photos, paths) is None:
        return 1
    return run_offscreen(module, gfx, photos, options)


def main(argv=None):
    options, paths = parse(sys.argv[1:] if argv is None else argv)
    if options.formats:
        print(formats.formats_text())
        return 0
    try:
        keys = keymap.load(options.keys)
    except keymap.KeyMapError as error:
        say('viewer: cannot use the keys: %s' % error)
        return 2
    photos = photo_list(paths, options.grey, options.recursive, options.sort, options.colour,
                        options.max_pixels)
    if paths and not len(photos):
        say('viewer: no image could be opened')
        return 1
    os.environ['IMAGERENDERER_TRACE'] = '1' if options.trace else '0'  # read at import
    reason = 'DISPLAY is not set'
    room = None
    if not options.offscreen and os.environ.get('DISPLAY'):
        room = screen_room()
        reason = 'cannot open display %s' % os.environ['DISPLAY']
    if room is None:
        if not options.offscreen:
            say('viewer: no display (%s); rendering offscreen instead' % reason)
        module, gfx = open_engine()
        return offscreen(module, gfx, photos, paths, options)
    # The first file is read while the module loads and Tk starts.
    wake = decoding.PipeWake()
    worker = decoding.DecodeWorker(wake.wake)
    photos.size_for = lambda width, height, kind: first_look_size(
        (width, height), lambda upright: options.size or first_window_size(upright, room))
    first = None if options.thumbnails else photos.wanted()
    if options.thumbnails:  # the first screen's are read while Tk starts
        width, height = options.size or first_window_size(DEFAULT_WINDOW, room)
        box = thumbcache.SIZES['normal']
        screen = grid.Layout(len(photos), width, height, box + 2 * grid.PAD)
        options.thumbnails = start_thumbnails(photos, box,
                                              ahead=len(screen.shown(0)))
    if first is not None:
        # Tk's start holds the interpreter's lock, which the worker needs
        # between writes to the loader (and for the loader's reports), while
        # a write lets go of it: Tk waits a moment for the header to be read
        # and the second write, a JPEG's whole rest, to begin.
        writes = []
        begun = threading.Event()
        first.on_write = lambda: (writes.append(1), len(writes) > 1 and begun.set())
        worker.run(first)
        module, gfx = open_engine()
        begun.wait(HEADER_WAIT)
        first.on_write = None
    else:
        module, gfx = open_engine()
    tk, _ = tk_modules()
    try:
        root = tk.Tk()
    except tk.TclError as error:
        worker.stop()
        wake.close()
        if isinstance(options.thumbnails, tuple):
            maker, grid_wake = options.thumbnails
            maker.stop(0.0)  # no thread wakes the pipe after this
            grid_wake.close()
        photos.size_for = None
        say('viewer: no display (%s); rendering offscreen instead' % error)
        return offscreen(module, gfx, photos, paths, options)
    try:
        app = App(root, module, gfx, photos, options.size, options.budget / 1000.0,
                  options.keep_zoom, worker, wake, keys, options.thumbnails)
    except NoImage:
        say('viewer: none of the images could be opened')
        root.destroy()
        return 1
    except RuntimeError as error:  # the layer could not draw into the window
        say('viewer: %s' % error)
        return 1
    app.stop_wait = 0.0
    if options.slideshow:
        app.window.actions.slideshow.start(options.slideshow)
    root.mainloop()
    app.close()
    root.destroy()
    # At once, without waiting for the decoding thread's step to end: the
    # window is gone, the renderer freed, and every line written out.
    sys.stdout.flush()
    sys.stderr.flush()
    messages.flush_c_output()
    os._exit(0)
