"""One view's session with the module: its renderer and view, the image
shown with its zoom and place, and the progress of its two passes."""
import math
import time

from .idle import FAST, QUALITY
from .status import loading_text, status_text
from .viewstate import ViewState, intersect, outside_rects, uncovered_strips

BACKGROUND = 0x2b2b2b


class Session(object):
    """One view: the module's renderer, the view registered with the graphics
    layer, the context it paints into, and the current image with its zoom,
    pan and the progress of the two passes. `listener(session, event)` hears
    'fast-done', 'quality-done' and 'progress'. What the passes have left and
    when each ends comes from the module's own answers: the fast list is
    worked off one region at a time with process_queue, whose answer says
    whether fast work is left, and then the quality work through on_idle,
    which keeps each call within the module's step budget.

    The image may still be on its way: `show(None)` shows the window's
    background while a file is being read, a picture `partial` fills from
    the top and `rows_ready` says how far, and a smaller first decode makes
    way for the whole image (`offer_full`) at the next change of zoom, which
    paints the whole view anyway."""

    def __init__(self, module, gfx, scheduler, picture, context, width, height,
                 background=BACKGROUND, listener=None, clock=time.time):
        self.module, self.gfx, self.scheduler = module, gfx, scheduler
        self.context = context
        self.background = background
        self.listener = listener or (lambda session, event: None)
        self.clock = clock
        self.view = gfx.view_register(0, 0, width, height)
        self.renderer = module.create(self.view)
        module.set_window_size(self.renderer, width, height)
        self.window_size = (width, height)
        self.state = None
        self.loading = None  # (name, progress) while no picture is shown
        self.show(picture)

    def show(self, picture, keep=False, partial=False, preview=None):
        """Makes `picture` the session's image, fitted as a new window would
        (with `keep`, at the zoom and place of the image before); repaint
        afterwards. A `partial` picture shows only its rows that `rows_ready`
        reported. None shows nothing but the background. `preview`, a
        smaller decode of the same image, is painted instead wherever it has
        all the detail the view shows."""
        width, height = self.window_size
        before = self.state if keep else None
        self.picture = picture
        self.applied = None
        self.note = None
        self.preview, self.full = (None, None) if picture is None else \
            ((preview, picture) if preview is not None else
             (picture, None) if picture.full_size else (None, None))
        self.rows = 0 if partial else None
        self._idle()
        if picture is None:
            self.state = None
            return
        self.loading = None
        picture.hand_over(self.module, self.renderer)
        self.state = ViewState(picture.width, picture.height, width, height, self._measure)
        if before is not None:
            self.state.carry(before)
        self.module.set_offset(self.renderer, self.state.offset_x, self.state.offset_y)
        self._smaller_when_it_will_do()

    def show_loading(self, name, progress):
        """While the picture is not all there: the name of the file being
        read and the part of it read, for the status line."""
        self.loading = (name, progress)

    def rows_ready(self, rows):
        """`rows` rows of the partial picture from the top are decoded now;
        they are queued as they come. Rows below a filter's reach of the last
        one wait, so no drawn pixel reads a row still being decoded."""
        if self.rows is None or self.picture is None or rows <= self.rows:
            return
        before = self._ready_height()
        self.rows = rows
        after = self._ready_height()
        if after > before:
            offset_x, offset_y, width, _ = self.image_rect()
            self.repaint((offset_x, offset_y + before, width, after - before))

    def complete(self, picture):
        """The partial picture's decode has ended with `picture`: the same
        pixels, now all there, or others (turned upright, repacked), shown
        at the same zoom and place."""
        if self.picture is not None and picture.address is not None and \
                picture.address == self.picture.address:
            rows_before = self._ready_height()
            self.picture, self.rows = picture, None
            if picture.full_size:
                self.preview = picture
            offset_x, offset_y, width, height = self.image_rect()
            self.repaint((offset_x, offset_y + rows_before, width, height - rows_before))
            return
        self.show(picture, keep=self.picture is not None)
        self.repaint()

    def offer_full(self, picture):
        """The whole decode of the image whose smaller first decode is shown:
        it takes over once the view shows more detail than the smaller one
        has (at once, if it does already)."""
        self.full = picture
        state = self.state
        if state is not None and max(state.zoom_x, state.zoom_y) > 1.0:
            self.take_full()
            self.repaint()

    def _use(self, picture):
        """Hands `picture`, another decode of the image shown, to the module
        in its place: the zoom is scaled by their sizes and the place kept,
        so that the view does not move."""
        old = self.state
        self.picture = picture
        self.applied = None
        self._idle()
        picture.hand_over(self.module, self.renderer)
        self.state = ViewState(picture.width, picture.height, old.window_width,
                               old.window_height, self._measure)
        self.state.carry(old, float(old.image_width) / picture.width,
                         float(old.image_height) / picture.height)
        self.module.set_offset(self.renderer, self.state.offset_x, self.state.offset_y)

    def take_full(self):
        """Before a change of zoom: the whole image, when it is there, so that
        zoom steps are the whole image's."""
        if self.full is not None and self.picture is not self.full:
            self._use(self.full)

    def _smaller_when_it_will_do(self):
        """After a change of zoom: the smaller decode where it has every
        pixel the view shows, which is much less for the quality pass to
        read."""
        preview, state = self.preview, self.state
        if preview is None or self.picture is preview or self.rows is not None:
            return
        # At most a pixel larger than the smaller decode itself: a fit's zoom
        # lies half a pixel over the window's size.
        if (state.zoom_x * preview.full_size[0] <= preview.width + 1 and
                state.zoom_y * preview.full_size[1] <= preview.height + 1):
            self._use(preview)

    def take_vector(self, picture):
        """A vector's raster drawn anew for the zoom shown, in place of the
        one shown: the same view, sharper."""
        self._use(picture)
        self.changed(False)

    def _ready_height(self):
        """Window rows of the image that may be drawn: all but those that
        read rows not decoded yet."""
        _, _, width, height = self.image_rect()
        if self.rows is None:
            return height
        zoom = self.state.zoom_y
        reach = int(math.ceil(2.0 / zoom)) + 2  # source rows a scaled row may read
        ready = self.rows - reach if self.rows < self.picture.height else self.rows
        return max(0, min(height, int(math.floor(ready * zoom))))

    def _idle(self):
        self.scheduler.deactivate(self)
        self.phase = None  # FAST or QUALITY while that pass has work
        self._new_passes()

    def _new_passes(self):
        self.seconds = {FAST: 0.0, QUALITY: 0.0}  # time in the module's rendering calls
        self.painted = False  # both passes ended since the last change

    def _measure(self, zoom_x, zoom_y):
        if (zoom_x, zoom_y) != self.applied:
            self.module.set_scale(self.renderer, zoom_x, zoom_y)
            self.applied = (zoom_x, zoom_y)
            # The module dropped the queued work: a new pair of passes.
            self._idle()
        return self.module.get_image_rect(self.renderer)[2:]

    def changed(self, zoom_changed):
        # A new zoom has reached the module already, while the state measured
        # the image through it.
        self.module.set_offset(self.renderer, self.state.offset_x, self.state.offset_y)
        if zoom_changed:
            self._smaller_when_it_will_do()
        self.repaint()

    def image_rect(self):
        if self.state is None:
            return (0, 0, 0, 0)
        return self.module.get_image_rect(self.renderer)

    # -- what the host asks for --

    def repaint(self, area=None):
        """Clears the part of `area` (window pixels; all of the window when
        None) that the image does not cover, or whose rows are not decoded
        yet, and queues the rest."""
        window = (0, 0) + self.window_size
        area = intersect(area or window, window)
        if area is None:
            return
        image = self.image_rect()
        if self.rows is not None:
            image = image[:3] + (self._ready_height(),)
        for x, y, width, height in outside_rects(area, image):
            self.context.fill_rect(x, y, width, height, self.background)
        self.context.flush()
        inside = intersect(area, image)
        if inside is not None:
            self.request(inside)

    def request(self, rect):
        if self.phase is None:
            self._new_passes()
        self.phase = FAST
        self.scheduler.activate(self)
        self.module.refresh_rect(self.renderer, *rect)

    def _zoom_changed(self, change):
        if self.state is None:
            return
        self.take_full()
        self.note = None
        change()
        self.changed(True)

    def zoom_step(self, up, point=None):
        """One rung in or out; at the limit nothing changes but the note."""
        if self.state is None:
            return False
        self.take_full()
        saved = dict(self.state.__dict__)
        try:
            moved = self.state.zoom_step(up, point, self.own_factor())
        except MemoryError:
            # The module refused the zoom's geometry and kept its own.
            self.state.__dict__.update(saved)
            moved = False
        if not moved:
            self.note = 'max zoom' if up else 'min zoom'
            return False
        self.note = None
        self.changed(True)
        return True

    def actual_size(self, point=None):
        def change():
            factor = self.own_factor()
            self.state.actual_size(point, (1.0 / factor[0], 1.0 / factor[1]))
        self._zoom_changed(change)

    def own_factor(self):
        """The picture's size over the image's own, per axis: a smaller first
        decode's is below 1, a vector's raster drawn for a zoom above."""
        picture = self.picture
        size = picture.full_size or (picture.width, picture.height)
        return float(picture.width) / size[0], float(picture.height) / size[1]

    def fit(self, enlarge=True):
        self._zoom_changed(lambda: self.state.fit(enlarge))

    def stretch(self):
        self._zoom_changed(lambda: self.state.stretch())

    def fits(self, axis):
        """Whether the whole image lies within the window along `axis` (0 for
        x, 1 for y); True while there is no image."""
        if self.state is None:
            return True
        return self.image_rect()[2 + axis] <= self.window_size[axis]

    def pan(self, dx, dy):
        """Moves the image by (dx, dy) window pixels. What the window shows
        is scrolled along, at whatever pass it has reached; only the strips
        the move uncovers, and what the window could not copy because another
        window covered it, are painted anew."""
        state = self.state
        if state is None:
            return
        before = (state.offset_x, state.offset_y)
        state.pan(dx, dy)
        moved_x, moved_y = state.offset_x - before[0], state.offset_y - before[1]
        if (moved_x, moved_y) == (0, 0):
            return
        self.module.set_offset(self.renderer, state.offset_x, state.offset_y)
        window = (0, 0, state.window_width, state.window_height)
        exposed = self.context.scroll(*(window + (moved_x, moved_y)))
        for area in uncovered_strips(window, moved_x, moved_y) + exposed:
            self.repaint(area)

    def resize(self, width, height):
        width, height = max(1, width), max(1, height)
        self.window_size = (width, height)
        self.gfx.view_set_bounds(self.view, 0, 0, width, height)
        self.module.set_window_size(self.renderer, width, height)
        if self.state is None:
            self.repaint()
            return
        self.take_full()
        self.state.resize(width, height)
        self.changed(True)

    # -- idle work, called by the scheduler --

    def step(self):
        phase = self.phase
        if phase is None:
            return False
        self.context.make_current()
        start = self.clock()
        if phase == FAST:
            more = self.module.process_queue(self.renderer, 1, True)
        else:
            more = self.module.on_idle(self.renderer)
        self.seconds[phase] += self.clock() - start
        if more:
            return True
        if phase == FAST:
            self.phase = QUALITY
            self.listener(self, 'fast-done')
            return True
        self.phase = None
        self.painted = True
        self.listener(self, 'quality-done')
        return False

    def after_steps(self):
        self.context.flush()
        self.listener(self, 'progress')

    def passes(self):
        """(the pass at work or None, its rendering seconds so far, the fast
        pass's seconds, the quality pass's seconds, whether both ended)."""
        return self.phase, self.seconds[FAST], self.seconds[QUALITY], self.painted

    def status(self, position=None, notes=(), width=None, measure=None):
        """The status line for a window `width` pixels wide (by `measure` of
        a text); the short form when the long one does not fit."""
        if self.picture is None:
            name, progress = self.loading or ('', 0.0)
            return loading_text(name, position, progress, notes, width, measure)
        notes = list(self.picture.notes) + list(notes) + ([self.note] if self.note else [])
        progress = None
        if self.rows is not None:
            progress = self.loading[1] if self.loading else \
                float(self.rows) / max(1, self.picture.height)
        return status_text(self.picture, position, self.state.zoom_text(self.own_factor()),
                           self.passes(), notes, width, measure, progress)

    def show_frame(self, picture, areas=None):
        """Another picture of the same size and format in place of the one
        shown (an animation's next frame), at the same zoom and place; only
        `areas` (of window pixels) are painted again, or the whole window
        when None or when painting had not ended (the module drops its
        queue)."""
        whole = areas is None or self.phase is not None
        self.picture = picture
        self._idle()
        picture.hand_over(self.module, self.renderer)
        for area in [None] if whole else areas:
            self.repaint(area)

    def close(self):
        self.scheduler.deactivate(self)
        self.module.free(self.renderer)
        self.gfx.view_unregister(self.view)
        self.renderer = None
