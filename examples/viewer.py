"""A desktop image viewer on the module: one Tk window per image, painted
progressively through the module's idle protocol into an X11 window.

    viewer.py [--grey] [--size WxH] [--budget MS] [--offscreen] [--out DIR] [FILE...]

With no FILE it shows a built-in picture. Without a display it renders the
same session offscreen and writes the picture after each pass as PNG."""
import optparse
import os
import sys

import viewerlib
from viewerlib import say
import pixbuf

KEYS = """keys: wheel or + / - zoom around the pointer, 0 actual size, f fit,
      s stretch to fill, drag or arrows pan, q or Escape close"""
PAN_STEP = 48
DEFAULT_OFFSCREEN_SIZE = (800, 600)
WINDOW_MIN, WINDOW_MAX = (320, 240), (1024, 768)

ZOOM_IN = ('plus', 'equal', 'KP_Add')
ZOOM_OUT = ('minus', 'underscore', 'KP_Subtract')
PAN_KEYS = {'Left': (PAN_STEP, 0), 'Right': (-PAN_STEP, 0),
            'Up': (0, PAN_STEP), 'Down': (0, -PAN_STEP)}


def open_engine():
    """The module and the graphics layer's host face, both from the build in
    $IMAGERENDERER_BUILD (else build/), so that they share one layer: the
    views and the current context the viewer sets are the ones it draws by."""
    import gfxlayer
    import _no_vantrel_imagerenderer as module
    return module, gfxlayer


def window_size(picture):
    return tuple(max(low, min(high, extent)) for low, high, extent in
                 zip(WINDOW_MIN, WINDOW_MAX, (picture.width, picture.height)))


class ViewerWindow(object):
    """One toplevel: the drawing area, whose X window the module paints into,
    and the status line."""

    def __init__(self, app, top, picture, size):
        import Tkinter
        self.app, self.top = app, top
        self.session = None
        width, height = size or window_size(picture)
        top.title('%s - viewer' % (os.path.basename(picture.name) or picture.name))
        # One character wide: the status text must not widen the window.
        self.status = Tkinter.Label(top, anchor='w', padx=4, width=1, text='')
        self.status.pack(side=Tkinter.BOTTOM, fill=Tkinter.X)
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
        self.session.repaint()
        self.show_status()

    def _bind(self):
        area, top = self.area, self.top
        area.bind('<Expose>', self.on_expose)
        area.bind('<Configure>', lambda e: self.on_resize_to(e.width, e.height))
        area.bind('<Button-4>', lambda e: self.zoom(viewerlib.ZOOM_STEP, (e.x, e.y)))
        area.bind('<Button-5>', lambda e: self.zoom(1 / viewerlib.ZOOM_STEP, (e.x, e.y)))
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

    def zoom(self, factor, point=None):
        self.session.zoom_by(factor, point or self.pointer)
        self.show_status()

    def on_wheel(self, event):
        self.zoom(viewerlib.ZOOM_STEP if event.delta > 0 else 1 / viewerlib.ZOOM_STEP,
                  (event.x, event.y))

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
        if key in ZOOM_IN:
            self.zoom(viewerlib.ZOOM_STEP)
        elif key in ZOOM_OUT:
            self.zoom(1 / viewerlib.ZOOM_STEP)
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
            self.session.pan(*PAN_KEYS[key])
            self.show_status()
        elif key in ('q', 'Q', 'Escape'):
            self.close()

    # -- painting progress --

    def on_session(self, session, event):
        if event != 'fast-done':
            self.show_status()

    def show_status(self):
        text = self.session.status()
        if text != self.shown:
            self.shown = text
            self.status.config(text=text)

    def close(self):
        if self.session is None:
            return
        self.session.close()
        self.session = None
        self.context.destroy()
        self.top.destroy()
        self.app.closed(self)


class App(object):
    """All windows of one run; they share the module's one wake-up callable
    and so one idle scheduler."""

    def __init__(self, root, module, gfx, pictures, size=None, budget=viewerlib.IDLE_BUDGET):
        import Tkinter
        self.root, self.module, self.gfx = root, module, gfx
        self.scheduler = viewerlib.IdleScheduler(root.after_idle, budget)
        module.init(self.scheduler.wakeup)
        root.withdraw()
        self.windows = []
        for picture in pictures:
            self.windows.append(ViewerWindow(self, Tkinter.Toplevel(root), picture, size))
        if self.windows:
            self.windows[0].top.focus_force()

    def closed(self, window):
        self.windows.remove(window)
        if not self.windows:
            self.root.quit()

    def close_all(self):
        for window in list(self.windows):
            window.close()


def parse_size(text):
    try:
        width, height = [int(part) for part in text.lower().split('x')]
    except ValueError:
        raise optparse.OptionValueError('size must be WIDTHxHEIGHT, not %r' % text)
    if width < 1 or height < 1:
        raise optparse.OptionValueError('size must be positive, not %r' % text)
    return width, height


def parse(argv):
    parser = optparse.OptionParser(usage='%prog [options] [FILE...]', epilog=KEYS)
    parser.add_option('--grey', action='store_true', help='hand the image over as L8')
    parser.add_option('--size', help='drawing area WIDTHxHEIGHT')
    parser.add_option('--budget', type='float', default=viewerlib.IDLE_BUDGET * 1000,
                      help='milliseconds of painting per idle callback (default %default)')
    parser.add_option('--offscreen', action='store_true',
                      help='render offscreen even when there is a display')
    parser.add_option('--out', help='folder for the offscreen pictures')
    options, paths = parser.parse_args(argv)
    try:
        options.size = parse_size(options.size) if options.size else None
    except optparse.OptionValueError as error:
        parser.error(str(error))
    if options.budget <= 0:
        parser.error('the budget must be positive')
    return options, paths


def load_pictures(paths, grey):
    pictures = [pixbuf.load(path) for path in paths] or [viewerlib.builtin_picture()]
    return [pixbuf.grey(p) for p in pictures] if grey else pictures


def run_offscreen(module, gfx, pictures, options):
    out_dir = options.out or os.path.join(viewerlib.BUILD, 'viewer-out')
    width, height = options.size or DEFAULT_OFFSCREEN_SIZE
    for index, picture in enumerate(pictures):
        stem = 'viewer' if len(pictures) == 1 else 'viewer-%d' % (index + 1)
        fast, fast_s, quality, quality_s, stats = viewerlib.offscreen_run(
            module, gfx, picture, width, height, out_dir, options.budget / 1000.0, stem)
        say('%s: %dx%d view' % (picture.name, width, height))
        say('  fast pass:    %7.1f ms  -> %s' % (fast_s * 1000, fast))
        say('  quality pass: %7.1f ms  -> %s' % (quality_s * 1000, quality))
        say('  %d idle callbacks, longest %.1f ms; longest single region %.1f ms' % (
            stats.callbacks, stats.longest_callback * 1000, stats.longest_step * 1000))
    return 0


def main(argv=None):
    options, paths = parse(sys.argv[1:] if argv is None else argv)
    try:
        pictures = load_pictures(paths, options.grey)
    except pixbuf.LoadError as error:
        say('viewer: cannot open image: %s' % error, sys.stderr)
        return 1
    module, gfx = open_engine()
    if options.offscreen:
        return run_offscreen(module, gfx, pictures, options)
    root, reason = None, 'DISPLAY is not set'
    if os.environ.get('DISPLAY'):
        import Tkinter
        try:
            root = Tkinter.Tk()
        except Tkinter.TclError as error:
            reason = str(error)
    if root is None:
        say('viewer: no display (%s); rendering offscreen instead' % reason)
        return run_offscreen(module, gfx, pictures, options)
    try:
        app = App(root, module, gfx, pictures, options.size, options.budget / 1000.0)
    except RuntimeError as error:  # the layer could not draw into the window
        say('viewer: %s' % error, sys.stderr)
        return 1
    say(KEYS)
    root.mainloop()
    app.close_all()
    root.destroy()
    return 0


if __name__ == '__main__':
    sys.exit(main())
