"""A desktop image viewer on the module: one Tk window that shows the images
named on the command line (a folder stands for its images) one at a time,
painted progressively through the module's idle protocol into an X11 window.

    python -m imagerenderer_viewer [--grey] [--size WxH] [--budget MS] [--offscreen] [--out DIR]
        [-r] [--sort name|mtime|size] [--slideshow SECONDS] [--no-colour-management]
        [FILE|FOLDER...]

With no FILE it shows a built-in picture. Without a display it renders the
same session offscreen and writes the picture after each pass as PNG."""
import optparse
import os
import sys

from . import actions, colour, folders, pixbuf, viewerlib
from .viewerlib import say

KEY_TABLE = [
    ('Space, PageDown, n', 'next image'),
    ('BackSpace, PageUp, p', 'previous image'),
    ('Home, End', 'first, last image'),
    ('wheel, + (=), -', 'zoom in, out around the pointer (x1.25 steps through 100 %)'),
    ('0', 'actual size (100 %)'),
    ('f', 'fit the whole image to the window'),
    ('s', 'stretch to fill the window'),
    ('drag, arrow keys', 'pan (an arrow moves a fifth of the window)'),
    ('F11', 'fullscreen on, off'),
    ('q, Escape', 'quit (Escape leaves fullscreen first)'),
] + actions.KEY_TABLE
KEYS = 'keys:\n' + '\n'.join('  %-22s %s' % row for row in KEY_TABLE)
PAN_FRACTION = 5  # an arrow key moves the image by this part of the window
DEFAULT_OFFSCREEN_SIZE = (800, 600)
WINDOW_MIN = (320, 240)
SCREEN_SHARE = 0.9  # of the screen that the first window may take

ZOOM_IN = ('plus', 'equal', 'KP_Add')
ZOOM_OUT = ('minus', 'underscore', 'KP_Subtract')
PAN_KEYS = {'Left': (1, 0), 'Right': (-1, 0), 'Up': (0, 1), 'Down': (0, -1)}
NEXT = ('space', 'Next', 'KP_Next', 'n', 'N')
PREVIOUS = ('BackSpace', 'Prior', 'KP_Prior', 'p', 'P')
FIRST, LAST = ('Home', 'KP_Home'), ('End', 'KP_End')


def open_engine():
    """The module and the graphics layer's host face, found where Python finds
    them (site-packages, or a build folder on PYTHONPATH); they share one
    layer, so the views and the current context the viewer sets are the ones
    the module draws by."""
    import gfxlayer
    import _no_vantrel_imagerenderer as module
    return module, gfxlayer


def first_window_size(picture, room):
    """The drawing area for the first image: its own size, or smaller in
    proportion where it exceeds `room`, and never below WINDOW_MIN."""
    zoom = min(1.0, float(room[0]) / picture.width, float(room[1]) / picture.height)
    return tuple(max(low, min(space, int(round(extent * zoom)))) for low, space, extent in
                 zip(WINDOW_MIN, room, (picture.width, picture.height)))


def skipped_notes(photos):
    """The status line's word on each file the list just skipped."""
    return ['skipped %s: %s' % (viewerlib.display_name(path), reason)
            for path, reason in photos.skipped]


def report_skipped(photos):
    """Each file the list just skipped, with its reason, on standard error;
    returns the notes for the status line."""
    for path, reason in photos.skipped:
        say('viewer: cannot open image: %s: %s' % (path, reason), sys.stderr)
    return skipped_notes(photos)


class ViewerWindow(object):
    """The toplevel: the drawing area, whose X window the module paints into,
    and the status line. It shows the current image of `app.photos`."""

    def __init__(self, app, top, picture, size):
        import Tkinter
        import tkFont
        self.app, self.top = app, top
        self.session = None
        self.notes = []
        self.saved_geometry = None  # while fullscreen, the geometry to go back to
        # One character wide: the status text must not widen the window.
        self.status = Tkinter.Label(top, anchor='w', padx=4, width=1, text='')
        self.status.pack(side=Tkinter.BOTTOM, fill=Tkinter.X)
        self.font = tkFont.Font(font=self.status['font'])
        room = (int(top.winfo_screenwidth() * SCREEN_SHARE),
                int(top.winfo_screenheight() * SCREEN_SHARE) - self.status.winfo_reqheight())
        width, height = size or first_window_size(picture, room)
        self.set_title(picture)
        # No background: Tk must never paint over what the module drew.
        self.area = Tkinter.Frame(top, width=width, height=height, background='',
                                  borderwidth=0, highlightthickness=0)
        self.area.pack(side=Tkinter.TOP, fill=Tkinter.BOTH, expand=True)
        top.update()
        # A round trip on Tk's connection: the server has then made the
        # window before the layer's own connection names it.
        self.area.winfo_pointerxy()
        self.context = app.gfx.WindowContext(self.area.winfo_id())
        # The size the window got, which a window manager may have changed.
        width, height = self.area.winfo_width(), self.area.winfo_height()
        self.session = viewerlib.Session(app.module, app.gfx, app.scheduler, picture,
                                         self.context, width, height,
                                         listener=self.on_session)
        self.pointer = None
        self.drag = None
        self.shown = ''
        self._bind()
        self.actions = actions.PhotoActions(self, KEYS)
        self.session.repaint()
        self.actions.shown()
        self.show_status()

    def set_title(self, picture):
        self.top.title('%s - viewer' % viewerlib.display_name(picture))

    def _bind(self):
        area, top = self.area, self.top
        area.bind('<Expose>', self.on_expose)
        area.bind('<Configure>', lambda e: self.on_resize_to(e.width, e.height))
        area.bind('<Button-4>', lambda e: self.zoom(True, (e.x, e.y)))
        area.bind('<Button-5>', lambda e: self.zoom(False, (e.x, e.y)))
        area.bind('<MouseWheel>', self.on_wheel)
        area.bind('<ButtonPress-1>', self.on_press)
        area.bind('<B1-Motion>', self.on_drag)
        area.bind('<ButtonRelease-1>', self.on_release)
        area.bind('<Motion>', self.on_motion)
        area.bind('<Leave>', self.on_leave)
        top.bind('<Key>', self.on_key)
        top.protocol('WM_DELETE_WINDOW', self.close)

    # -- events --

    def on_expose(self, event):
        self.session.repaint((event.x, event.y, event.width, event.height))
        self.show_status()

    def on_resize_to(self, width, height):
        state = self.session.state
        if width < 1 or height < 1 or (width, height) == (state.window_width,
                                                          state.window_height):
            return
        self.context.set_size(width, height)
        self.session.resize(width, height)
        self.show_status()

    def zoom(self, up, point=None):
        self.session.zoom_step(up, point or self.pointer)
        self.show_status()

    def on_wheel(self, event):
        self.zoom(event.delta > 0, (event.x, event.y))

    def go(self, picture):
        """Shows the list's new current image, or says why there is none."""
        self.notes = report_skipped(self.app.photos)
        if picture is None:
            self.notes.append('no other image that way')
            self.show_status()
            return
        self.set_title(picture)
        self.session.show(picture)
        self.session.repaint()
        self.actions.shown()
        self.show_status()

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

    def on_press(self, event):
        self.drag = (event.x, event.y)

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
        self.show_status()

    def on_motion(self, event):
        self.pointer = (event.x, event.y)

    def on_leave(self, event):
        if self.drag is None:
            self.pointer = None

    def on_key(self, event):
        key = event.keysym
        if self.actions.on_key(key):
            return
        photos = self.app.photos
        if key in ZOOM_IN:
            self.zoom(True)
        elif key in ZOOM_OUT:
            self.zoom(False)
        elif key in NEXT:
            self.go(photos.step(1))
        elif key in PREVIOUS:
            self.go(photos.step(-1))
        elif key in FIRST:
            self.go(photos.go(0, 1))
        elif key in LAST:
            self.go(photos.go(len(photos) - 1, -1))
        elif key == 'F11':
            self.toggle_fullscreen()
        elif key in ('0', 'KP_0', 'KP_Insert'):
            self.session.actual_size(self.pointer)
            self.show_status()
        elif key in ('f', 'F'):
            self.session.fit()
            self.show_status()
        elif key in ('s', 'S'):
            self.session.stretch()
            self.show_status()
        elif key in PAN_KEYS:
            state = self.session.state
            dx, dy = PAN_KEYS[key]
            self.session.pan(dx * pan_step(state.window_width), dy * pan_step(state.window_height))
            self.show_status()
        elif key == 'Escape' and self.saved_geometry is not None:
            self.toggle_fullscreen()
        elif key in ('q', 'Q', 'Escape'):
            self.close()

    # -- painting progress --

    def on_session(self, session, event):
        if event != 'fast-done':
            self.show_status()

    def show_status(self):
        width = self.status.winfo_width() - 2 * int(self.status['padx'])
        text = self.session.status(self.app.photos.position(), self.notes, width,
                                   self.font.measure)
        if text != self.shown:
            self.shown = text
            self.status.config(text=text)

    def close(self):
        if self.session is None:
            return
        self.actions.close()
        self.session.close()
        self.session = None
        self.context.destroy()
        self.top.destroy()
        self.app.closed(self)


class App(object):
    """The one window of a run and what it shows: `photos`, a PhotoList whose
    current image has been decoded. The idle scheduler paints the window and,
    once painting is done, decodes the neighbouring image ahead."""

    def __init__(self, root, module, gfx, photos, size=None, budget=viewerlib.IDLE_BUDGET):
        import Tkinter
        self.root, self.module, self.gfx = root, module, gfx
        self.photos = photos
        self.scheduler = viewerlib.IdleScheduler(root.after_idle, budget)
        self.scheduler.background = photos.decode_ahead
        module.init(self.scheduler.wakeup)
        root.withdraw()
        self.window = ViewerWindow(self, Tkinter.Toplevel(root), photos.current(), size)
        # Reported on standard error when the first image was looked for.
        self.window.notes = skipped_notes(photos)
        self.window.show_status()
        self.window.top.focus_force()

    def closed(self, window):
        self.window = None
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
        return '\n' + self.epilog + '\n'  # a table: not to be reflowed


def pan_step(window_extent):
    return max(1, window_extent // PAN_FRACTION)


def parse(argv):
    parser = KeysParser(usage='%prog [options] [FILE|FOLDER...]', epilog=KEYS)
    parser.add_option('--grey', action='store_true', help='hand the image over as L8')
    parser.add_option('--size', help='drawing area WIDTHxHEIGHT')
    parser.add_option('--budget', type='float', default=viewerlib.IDLE_BUDGET * 1000,
                      help='milliseconds of painting per idle callback (default %default)')
    parser.add_option('--offscreen', action='store_true',
                      help='render offscreen even when there is a display')
    parser.add_option('--out', help='folder for the offscreen pictures')
    parser.add_option('-r', '--recursive', action='store_true',
                      help='a folder stands for the images in it and in its subfolders')
    parser.add_option('--sort', choices=folders.SORTS, default='name',
                      help="a folder's images by name (natural order, the default), "
                           'mtime or size')
    parser.add_option('--slideshow', type='float', metavar='SECONDS',
                      help='start a slideshow, the next image every SECONDS')
    parser.add_option('--no-colour-management', dest='colour', action='store_false',
                      default=True, help='show the pixels as they are, whatever profile '
                                         'the file embeds')
    options, paths = parser.parse_args(argv)
    try:
        options.size = parse_size(options.size) if options.size else None
    except optparse.OptionValueError as error:
        parser.error(str(error))
    if options.budget <= 0:
        parser.error('the budget must be positive')
    if options.slideshow is not None and options.slideshow <= 0:
        parser.error('the slideshow interval must be positive')
    return options, paths


def open_photos(paths, grey, recursive=False, sort='name', colour_managed=True):
    """The run's list, its first readable image decoded; None when no file
    could be opened (each reason is on standard error). With
    `colour_managed`, pictures with a colour profile are converted to sRGB."""
    sources = (folders.expand(paths, recursive, sort) if paths else
               [viewerlib.builtin_picture()])
    decoder = colour.ManagedDecoder if colour_managed else pixbuf.Decoder
    photos = viewerlib.PhotoList(sources, decoder=decoder, grey=grey)
    first = photos.go(0)
    report_skipped(photos)
    if first is None:
        say('viewer: no image could be opened' if paths and not sources else
            'viewer: none of the images could be opened', sys.stderr)
        return None
    return photos


def run_offscreen(module, gfx, photos, options):
    out_dir = options.out or os.getcwd()
    width, height = options.size or DEFAULT_OFFSCREEN_SIZE
    many = len(photos) > 1
    picture, number = photos.current(), 1
    while picture is not None:
        stem = 'viewer-%d' % number if many else 'viewer'
        fast, fast_s, quality, quality_s, stats = viewerlib.offscreen_run(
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


def main(argv=None):
    options, paths = parse(sys.argv[1:] if argv is None else argv)
    photos = open_photos(paths, options.grey, options.recursive, options.sort, options.colour)
    if photos is None:
        return 1
    module, gfx = open_engine()
    if options.offscreen:
        return run_offscreen(module, gfx, photos, options)
    root, reason = None, 'DISPLAY is not set'
    if os.environ.get('DISPLAY'):
        import Tkinter
        try:
            root = Tkinter.Tk()
        except Tkinter.TclError as error:
            reason = str(error)
    if root is None:
        say('viewer: no display (%s); rendering offscreen instead' % reason)
        return run_offscreen(module, gfx, photos, options)
    try:
        app = App(root, module, gfx, photos, options.size, options.budget / 1000.0)
    except RuntimeError as error:  # the layer could not draw into the window
        say('viewer: %s' % error, sys.stderr)
        return 1
    if options.slideshow:
        app.window.actions.slideshow.start(options.slideshow)
    say(KEYS)
    root.mainloop()
    app.close()
    root.destroy()
    return 0
