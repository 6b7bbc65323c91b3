"""What a photo viewer does beyond showing: turning and flipping, the
slideshow, the trash and the clipboard, the details and help panels, and
playing animations. One PhotoActions serves one ViewerWindow: the window
hands it each key first and tells it when it shows another image."""
import os

from . import (animation, background, exif, fileid, marks, overlay, pages, pixbuf, slideshow,
               transform, trash, vectors)
from .status import display_name

CONFIRM_KEYS = ('y', 'Y')
MODIFIERS = ('Shift_L', 'Shift_R', 'Control_L', 'Control_R', 'Alt_L', 'Alt_R', 'Meta_L',
             'Meta_R', 'Super_L', 'Super_R', 'Caps_Lock', 'ISO_Level3_Shift', 'Num_Lock')

TURN_POLL_MS = 5  # how often the window looks whether a turn is done

# The keys map's photo actions and the PhotoActions method that does each.
ACTIONS = {
    'turn_right': 'turn_right', 'turn_left': 'turn_left', 'mirror': 'mirror',
    'flip': 'flip', 'slideshow': 'start_slideshow', 'trash': 'ask_delete',
    'copy_path': 'copy_path', 'details': 'toggle_details', 'animation': 'toggle_animation',
    'next_frame': 'next_frame', 'help': 'toggle_help', 'mark': 'toggle_mark',
    'unmark_all': 'unmark_all', 'next_mark': 'next_mark', 'previous_mark': 'previous_mark',
    'copy_marked': 'copy_marked', 'trash_marked': 'ask_delete_marked',
    'open_marked': 'open_marked', 'next_page': 'next_page', 'previous_page': 'previous_page',
}


class PhotoActions(object):
    def __init__(self, window, keys_text):
        self.window = window
        self.keys_text = keys_text
        top = window.top
        self.turns = transform.Turns()
        self.slideshow = slideshow.Slideshow(top.after, top.after_cancel, self.advance)
        self.player = None
        self.pending_delete = None  # the entries that Delete asks about
        self.marks = marks.Marks(window.app.photos)
        self.pages = None  # (entry, page count, page shown from 0) of a multi-page file
        self.sharpening = False  # a drawing of the vector shown is asked for
        self.drawing = None  # the background.Job drawing the vector shown
        self.reading = None  # the background.Job reading a page
        self.presented_entry = None
        self.animated_entry = None  # whose animation plays, or was tried
        self.details_for = None  # (what the details were read for, their text)
        self.said = None  # the last note in the status line
        self.turning = None  # the TurnJob at work
        self.queued_turns = []  # operations asked for meanwhile
        self.help = overlay.Overlay(window.area)
        self.details = overlay.Overlay(window.area)
        window.app.photos.prepare = self.prepare

    # -- what the window tells --

    def prepare(self, entry, picture):
        """A picture just decoded for `entry`, set in the orientation that a
        person gave the image before."""
        return transform.orient(picture, self.turns.get(entry))

    def presented(self, entry, kind):
        """The window has brought itself up to date with the current image
        `entry`, of which it shows `kind` ('picture', 'preview', 'partial'
        or None while the file is read)."""
        if entry is not self.presented_entry:
            self.presented_entry = entry
            self._stop_animation()
            self.slideshow.shown()
        if kind == 'picture' and (self.pages is None or self.pages[0] is not entry):
            path = self._path()
            self.pages = (entry, pages.page_count(path) if path else 1, 0)
        if kind == 'picture' and entry is not self.animated_entry:
            self.animated_entry = entry
            picture = self.window.session.picture
            path = self._path()
            if path and picture is not None and pixbuf.ANIMATED in picture.notes:
                self._start_animation(path, picture)
        if self.details.shown:
            self.details.show(self._details_text())
        self.painted()

    def painted(self):
        """The window's painting may have ended (the quality pass is done, or
        the image shown needed none): when its image is all decoded too, it
        is complete on the screen, and the slideshow's interval starts."""
        session = self.window.session
        if self.window.shown in ('picture', 'preview') and session.passes()[0] is None:
            self.slideshow.completed()

    def close(self):
        self.drawing = self.reading = None
        self.slideshow.stop()
        self._stop_animation()
        self.turning, self.queued_turns = None, []

    # -- keys --

    def on_key(self, key, action):
        """Handles `key`, bound to `action` (or None), when it is one of these
        actions' own, or answers the question asked; whether it did (a key
        that only pauses the slideshow goes on to the window)."""
        if key in MODIFIERS:
            return False
        if self.pending_delete is not None:
            self._answer_delete(key in CONFIRM_KEYS)
            return True
        if self.slideshow.running:
            self.slideshow.stop()
            self.note('slideshow paused')
            if action == 'slideshow':
                return True
        method = ACTIONS.get(action)
        if method is None:
            return False
        getattr(self, method)()
        return True

    # -- actions: each one of ACTIONS' methods --

    def turn_right(self):
        self.turn(transform.RIGHT)

    def turn_left(self):
        self.turn(transform.LEFT)

    def mirror(self):
        self.turn(transform.MIRROR)

    def flip(self):
        self.turn(transform.FLIP)

    def start_slideshow(self):
        self.slideshow.start()
        self.note('slideshow: every %g s' % self.slideshow.seconds)

    def toggle_details(self):
        self.help.hide()
        self.details.toggle(self._details_text())

    def toggle_help(self):
        self.details.hide()
        self.help.toggle(self.keys_text)

    def close_panel(self):
        """Hides the details or help panel; whether one was open."""
        shown = self.details.shown or self.help.shown
        self.details.hide()
        self.help.hide()
        return shown

    def toggle_animation(self):
        if self.player is None:
            self.note('not an animation')
        else:
            self.note('animation playing' if self.player.toggle() else 'animation paused')

    def next_frame(self):
        if self.player is None:
            self.note('not an animation')
        else:
            self.player.step()
            self.note('animation paused')

    def next_page(self):
        self._to_page(1)

    def previous_page(self):
        self._to_page(-1)

    def _to_page(self, delta):
        entry = self._entry()
        if self.pages is None or self.pages[0] is not entry or self.pages[1] < 2:
            self.note('not a multi-page file')
            return
        count, index = self.pages[1], self.pages[2] + delta
        if not 0 <= index < count:
            self.note('no other page that way')
            return
        if self.reading is not None:
            return  # a key held down reads one page at a time
        self.reading = self._in_background(
            pages.read_page, (entry.source, index), (pages.PageError, MemoryError),
            lambda job: self._page_read(job, entry, count, index))

    def _page_read(self, job, entry, count, index):
        self.reading = None
        if job.error is not None:
            self.note(job.error)
            return
        if entry is not self._entry():
            return
        self.pages = (entry, count, index)
        entry.picture, entry.preview = self.prepare(entry, job.result), None
        session = self.window.session
        session.show(entry.picture, keep=self.window.app.keep_zoom)
        session.repaint()
        self.window.show_status()

    # -- vectors --

    def view_changed(self):
        """The view may show another zoom: a vector shown is drawn again for
        it, on a thread of its own, once the window is idle (a key held down
        draws once, for where it ends)."""
        session = self.window.session
        if self.sharpening or self.drawing is not None or session is None or \
                session.state is None or not vectors.is_vector(session.picture) or \
                self.window.shown != 'picture':
            return
        self.sharpening = True
        self.window.top.after_idle(self._sharpen)

    def _sharpen(self):
        self.sharpening = False
        session, entry, path = self.window.session, self._entry(), self._path()
        if session is None or session.state is None or path is None or \
                not vectors.is_vector(session.picture) or entry.picture is not session.picture:
            return
        picture, state = session.picture, session.state
        own = vectors.own_size(picture)
        # The smaller of the axes: a raster's whole-pixel size skews the other.
        zoom = min(state.zoom_x * picture.width / own[0], state.zoom_y * picture.height / own[1])
        size = vectors.needs_drawing(picture, zoom)
        if size is None:
            return
        # The loader draws the file as it is: a quarter turn swaps the sides.
        swapped = self.turns.get(entry)[1] % 2
        flip = (lambda pair: (pair[1], pair[0])) if swapped else (lambda pair: tuple(pair))
        self.drawing = self._in_background(
            vectors.draw, (path, flip(size), flip(own)), (pixbuf.LoadError, MemoryError),
            lambda job: self._drawn(job, entry, path))

    def _drawn(self, job, entry, path):
        self.drawing = None
        session = self.window.session
        if job.error is not None:
            self.note('cannot draw %s: %s' % (display_name(path), job.error))
            return
        # Unless the view moved on to another image, or turned, meanwhile.
        if entry is self._entry() and entry.picture is session.picture and \
                vectors.is_vector(session.picture) and self.turning is None:
            entry.picture = self.prepare(entry, job.result)
            session.take_vector(entry.picture)
        self.window.show_status()  # and a drawing for the zoom shown now, if another

    def _in_background(self, function, args, errors, then):
        """`function(*args)` on a thread of its own; `then(job)` on the
        window's thread once it is done (not once the window has closed)."""
        job = background.Job(function, args, errors)

        def poll():
            if self.window.session is None:
                return
            if not job.done():
                self.window.top.after(TURN_POLL_MS, poll)
                return
            then(job)

        self.window.top.after(TURN_POLL_MS, poll)
        return job

    def status_notes(self):
        """What the status line says of marks and pages."""
        entry = self._entry()
        notes = self.marks.status_notes(entry)
        if self.pages is not None and self.pages[0] is entry and self.pages[1] > 1:
            notes.append('page %d of %d' % (self.pages[2] + 1, self.pages[1]))
        return notes

    def note(self, text):
        """Says `text` in the status line, in place of what these actions
        said last."""
        self.window.notes = [n for n in self.window.notes if n not in (text, self.said)]
        self.window.notes.append(text)
        self.said = text
        self.window.show_status()

    def _entry(self):
        return self.window.app.photos.current_entry()

    def _path(self):
        entry = self._entry()
        if entry is None or isinstance(entry.source, pixbuf.Picture):
            return None
        return entry.source

    # -- turning --

    def turn(self, operation):
        """Turns the image shown; the pixels are turned on a thread, and a
        turn asked for meanwhile waits for the one before."""
        if self.turning is not None:
            self.queued_turns.append(operation)
            return
        session, entry = self.window.session, self._entry()
        if entry is None or session is None or session.picture is None or \
                self.window.shown not in ('picture', 'preview'):
            self.note('still reading: nothing to turn yet')
            return
        # Every decode the list holds turns (the whole one may be waiting
        # behind a smaller first one), so going away and back keeps the turn;
        # one decoded from now on comes turned already.
        pictures = dict((slot, getattr(entry, slot, None)) for slot in ('picture', 'preview'))
        pictures = dict((slot, held) for slot, held in pictures.items() if held is not None)
        if self.player is not None:  # the frame on screen, not the first
            pictures['frame'] = self.player.current
        self.turns.turn(entry, operation)
        self.turning = transform.TurnJob(entry, operation, pictures)
        self.window.top.after(TURN_POLL_MS, self._turned)

    def _turned(self):
        job = self.turning
        if job is None or self.window.session is None:
            return
        if not job.done():
            self.window.top.after(TURN_POLL_MS, self._turned)
            return
        self.turning = None
        self._show_turned(job)
        if self.queued_turns:
            self.turn(self.queued_turns.pop(0))

    def _show_turned(self, job):
        entry, operation = job.entry, job.operation
        if job.error is not None:
            self.turns.turn(entry, transform.INVERSE[operation])
            self.note('cannot turn: %s' % job.error)
            return
        for slot in ('picture', 'preview'):
            # Unless the list has let it go, or decoded it anew (turned).
            if slot in job.results and getattr(entry, slot, None) is job.pictures[slot]:
                setattr(entry, slot, job.results[slot])
        session = self.window.session
        if entry is not self._entry() or self.window.shown not in ('picture', 'preview'):
            return
        before = session.state
        session.show(entry.picture or entry.preview, preview=entry.preview)
        session.take_full()
        transform.keep_centre(before, session.state, operation)
        session.changed(True)
        player = self.player
        if player is not None and job.pictures.get('frame') is player.current:
            player.current = job.results['frame']
            session.show_frame(player.current)
        if self.details.shown:  # its dimensions
            self.details.show(self._details_text())
        self.window.show_status()

    # -- the slideshow --

    def advance(self):
        """The next image, or the first after the last."""
        photos = self.window.app.photos
        if photos.index + 1 < len(photos):
            self.window.go(photos.move(1))
        else:
            self.window.go(photos.move_to(0))

    # -- the trash and the clipboard --

    def ask_delete(self):
        path = self._path()
        if path is None:
            self.note('not a file: nothing to move to the trash')
            return
        self._ask_delete([self._entry()], display_name(path), True)

    def ask_delete_marked(self):
        entries = [entry for entry in self.marks.entries() if self._is_file(entry)]
        if not entries:
            self.note('no marked file to move to the trash')
            return
        self._ask_delete(entries, '%d marked file%s' % (len(entries),
                                                       's' if len(entries) > 1 else ''),
                         False)

    def _ask_delete(self, entries, what, shown):
        """Asks whether `entries` go to the trash; `shown` when the question
        is about the image shown, which must still be the one shown."""
        if not trash.available():
            self.note('the trash is off (no gio)')
            return
        if shown and not self._still_shown(entries[0], 'not moved to the trash'):
            return
        self.pending_delete = (entries, shown)
        self.note('move %s to the trash? y: yes, any other key: no' % what)

    def _answer_delete(self, yes):
        (entries, shown), self.pending_delete = self.pending_delete, None
        photos = self.window.app.photos
        if not yes or (shown and entries[0] is not self._entry()):
            self.note('kept %s' % (display_name(entries[0].source) if shown else
                                   'the marked files'))
            return
        moved, failures, changed = [], [], False
        for entry in entries:
            if entry not in photos.entries:
                continue
            # Each file as it is now: one that is not the file shown stays.
            state = self._recheck(entry)
            if state != fileid.SAME:
                failures.append(self._refusal('not moved to the trash', entry, state))
                changed = True
                continue
            try:
                trash.move_to_trash(entry.source)
            except trash.TrashError as error:
                failures.append('cannot move %s to the trash: %s' % (
                    display_name(entry.source), error))
                continue
            self.turns.forget(entry)
            self.marks.forget(entry)
            moved.append(entry)
        if not moved:
            self.note(failures[0])
        elif not self.marks.remove(moved):
            self.window.close()
            return
        else:
            self.window.go(True)
            said = 'moved %s to the trash' % (display_name(moved[0].source) if len(moved) == 1
                                              else '%d files' % len(moved))
            self.note('; '.join([said] + failures[:1]))
        if changed:
            self._noticed()

    def _is_file(self, entry):
        return not isinstance(entry.source, pixbuf.Picture)

    def _still_shown(self, entry, refused):
        """Whether the file at the entry's path is still the one whose
        pixels are shown; if not, says so after `refused` and lets the list
        take it out (gone, unreadable) or read it again (replaced)."""
        state = self._recheck(entry)
        if state == fileid.SAME:
            return True
        self.note(self._refusal(refused, entry, state))
        self._noticed()
        return False

    def _recheck(self, entry):
        """What became of the entry's file since it was read (fileid). One
        changed loses its mark: the mark was on the picture seen, and what
        the list reads again in its place is another."""
        state = self.window.app.photos.recheck(entry)
        if state != fileid.SAME:
            self.marks.unmark(entry)
        return state

    @staticmethod
    def _refusal(refused, entry, state):
        return '%s: %s %s' % (refused, display_name(entry.source), fileid.says(state))

    def _noticed(self):
        """The list takes out or reads again the files found changed; the
        note said of them stays, and the window adds its own word to it."""
        photos = self.window.app.photos
        notes = list(self.window.notes)
        photos.noticed = []
        self.window.app.update_decoding()
        self.window.notes = notes + [n for n in self.window.notes if n not in notes]
        self.window.show_status()

    def copy_path(self):
        path = self._path()
        if path is None:
            self.note('not a file: no path to copy')
            return
        if not self._still_shown(self._entry(), 'not copied'):
            return
        path = os.path.abspath(path)
        self._copy(path)
        self.note('copied %s' % path)

    def _copy(self, text):
        top = self.window.top
        top.clipboard_clear()
        top.clipboard_append(text)

    # -- marks --

    def toggle_mark(self):
        entry = self._entry()
        if entry is None:
            return
        self.marks.toggle(entry)
        self.window.show_status()

    def unmark_all(self):
        self.marks.clear()
        self.note('no image marked')

    def next_mark(self):
        self._to_mark(1)

    def previous_mark(self):
        self._to_mark(-1)

    def _to_mark(self, direction):
        photos = self.window.app.photos
        index = self.marks.nearest(photos.index, direction, self.window.keymap.wrap)
        if index is None:
            self.note('no marked image that way')
            return
        self.window.go(photos.move_to(index, direction))

    def copy_marked(self):
        photos = self.window.app.photos
        entries = [entry for entry in self.marks.entries() if self._is_file(entry)]
        # Each path as it is now: one that names another file is left out.
        states = [(entry, self._recheck(entry)) for entry in entries]
        paths = [os.path.abspath(entry.source) for entry, state in states if state == fileid.SAME]
        refused = [self._refusal('not copied', entry, state) for entry, state in states
                   if state != fileid.SAME]
        if not paths:
            self.note(refused[0] if refused else 'no marked file: no path to copy')
        else:
            self._copy('\n'.join(paths))
            self.note('; '.join(['copied %d path%s' % (len(paths), 's' if len(paths) > 1 else '')]
                                + refused[:1]))
        if refused:
            self._noticed()

    def open_marked(self):
        """Narrows the list to the marked images, or widens it to all again."""
        shown = self.marks.narrow()
        if shown is None:
            self.note('no image marked')
            return
        self.window.go(True)
        self.note('showing the %d marked images' % shown if self.marks.narrowed else
                  'showing all %d images' % shown)

    # -- details --

    def _details_text(self):
        """The panel's text for the image shown, read from its file once per
        image (the window brings itself up to date often while files are
        decoded ahead)."""
        entry = self._entry()
        if entry is None:  # every file turned out unreadable
            return exif.details_text([('', 'no image is open')])
        picture = entry.picture or entry.preview or self.window.session.picture
        if picture is None:
            return exif.details_text([('Name', display_name(entry.source)),
                                      ('', 'still reading the file')])
        key = (entry, picture.width, picture.height)
        if self.details_for is None or self.details_for[0] != key:
            self.details_for = (key, exif.details_text(exif.details(picture, self._path())))
        return self.details_for[1]

    # -- animations --

    def _start_animation(self, path, picture):
        try:
            frames = animation.Animation(path)
        except pixbuf.LoadError:
            return
        if frames.static:
            return
        top = self.window.top
        self.player = animation.Player(frames, top.after, top.after_cancel, self.show_frame)
        # The iterator's first frame takes the decoder's place, painted again
        # only where they differ (nowhere, as a rule).
        first = self.player.current
        boxes = None
        if self.turns.get(self._entry()) == transform.UPRIGHT and \
                (first.width, first.height, first.format) == (picture.width, picture.height,
                                                              picture.format):
            boxes = animation.changed_boxes(picture, first)
        self.show_frame(first, boxes)
        self.player.play()

    def _stop_animation(self):
        self.animated_entry = None
        if self.player is not None:
            self.player.stop()
            self.player = None

    def show_frame(self, frame, boxes):
        """Hands `frame` to the view; only what `boxes` (of picture pixels;
        None for all of it) can change is painted again."""
        orientation = self.turns.get(self._entry())
        if orientation != transform.UPRIGHT:
            frame, boxes = transform.orient(frame, orientation), None
            self.player.current = frame
        frame.notes = ['frame %d' % (self.player.index + 1)]
        session = self.window.session
        areas = None
        if boxes is not None:
            state = session.state
            offset_x, offset_y = session.image_rect()[:2]
            areas = [animation.window_area(box, state.zoom_x, state.zoom_y, offset_x, offset_y)
                     for box in boxes]
        session.show_frame(frame, areas)
        if self.player.index > 0:
            # The frame before was on the screen for its time: a person has
            # seen the animation, even where frames come faster than the
            # window paints them whole (a busy machine).
            self.slideshow.completed()
        self.window.show_status()
