"""What a photo viewer does beyond showing: turning and flipping, the
slideshow, the trash and the clipboard, the details and help panels, and
playing animations. One PhotoActions serves one ViewerWindow: the window
hands it each key first and tells it when it shows another image."""
import os

from . import animation, exif, fileid, overlay, pixbuf, slideshow, transform, trash
from .status import display_name

TURNS = {'r': transform.RIGHT, 'R': transform.RIGHT, 'l': transform.LEFT,
         'L': transform.LEFT, 'm': transform.MIRROR, 'M': transform.MIRROR,
         'v': transform.FLIP, 'V': transform.FLIP}
SLIDESHOW_KEYS = ('F5',)
CONFIRM_KEYS = ('y', 'Y')
MODIFIERS = ('Shift_L', 'Shift_R', 'Control_L', 'Control_R', 'Alt_L', 'Alt_R', 'Meta_L',
             'Meta_R', 'Super_L', 'Super_R', 'Caps_Lock', 'ISO_Level3_Shift', 'Num_Lock')

TURN_POLL_MS = 5  # how often the window looks whether a turn is done

# As the window's own table: how the help names the keys, what they do, the
# key symbols, and the PhotoActions method called with the key symbol.
KEY_TABLE = [
    ('r, l', 'turn 90 degrees right, left', ('r', 'R', 'l', 'L'), 'turn_key'),
    ('m, v', 'flip left to right, upside down', ('m', 'M', 'v', 'V'), 'turn_key'),
    ('F5', 'slideshow on, off (any key pauses it)', SLIDESHOW_KEYS, 'start_slideshow'),
    ('Delete', 'move the file to the trash (y confirms)', ('Delete', 'KP_Delete'),
     'ask_delete'),
    ('c', "copy the file's path to the clipboard", ('c', 'C'), 'copy_path'),
    ('i', 'details: size, format, EXIF date, camera, exposure', ('i', 'I'),
     'toggle_details'),
    ('a, .', 'animation: pause or play, next frame', ('a', 'A', 'period'), 'animation_key'),
    ('h, ?', 'this help', ('h', 'H', 'question'), 'toggle_help'),
]
HANDLERS = dict((keysym, row[3]) for row in KEY_TABLE for keysym in row[2])


class PhotoActions(object):
    def __init__(self, window, keys_text):
        self.window = window
        self.keys_text = keys_text
        top = window.top
        self.turns = transform.Turns()
        self.slideshow = slideshow.Slideshow(top.after, top.after_cancel, self.advance)
        self.player = None
        self.pending_delete = None  # the entry that Delete asks about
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
        self.slideshow.stop()
        self._stop_animation()
        self.turning, self.queued_turns = None, []

    # -- keys --

    def on_key(self, key):
        """Handles `key` when it is one of these actions' own; whether it was
        (a key that only pauses the slideshow goes on to the window)."""
        if key in MODIFIERS:
            return False
        if self.pending_delete is not None:
            self._answer_delete(key in CONFIRM_KEYS)
            return True
        if self.slideshow.running:
            self.slideshow.stop()
            self.note('slideshow paused')
            if key in SLIDESHOW_KEYS:
                return True
        handler = HANDLERS.get(key)
        if handler is None:
            return False
        getattr(self, handler)(key)
        return True

    # -- keys: each called with its key symbol --

    def turn_key(self, key):
        self.turn(TURNS[key])

    def start_slideshow(self, key=None):
        self.slideshow.start()
        self.note('slideshow: every %g s' % self.slideshow.seconds)

    def toggle_details(self, key=None):
        self.help.hide()
        self.details.toggle(self._details_text())

    def toggle_help(self, key=None):
        self.details.hide()
        self.help.toggle(self.keys_text)

    def close_panel(self):
        """Hides the details or help panel; whether one was open."""
        shown = self.details.shown or self.help.shown
        self.details.hide()
        self.help.hide()
        return shown

    def animation_key(self, key):
        if self.player is None:
            self.note('not an animation')
        elif key == 'period':
            self.player.step()
            self.note('animation paused')
        else:
            self.note('animation playing' if self.player.toggle() else 'animation paused')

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

    def ask_delete(self, key=None):
        path = self._path()
        if path is None:
            self.note('not a file: nothing to move to the trash')
            return
        if not trash.available():
            self.note('the trash is off (no gio)')
            return
        if not self._still_shown(self._entry(), 'not moved to the trash'):
            return
        self.pending_delete = self._entry()
        self.note('move %s to the trash? y: yes, any other key: no' % display_name(path))

    def _answer_delete(self, yes):
        entry, self.pending_delete = self.pending_delete, None
        if not yes or entry is not self._entry():
            self.note('kept %s' % display_name(entry.source))
            return
        if not self._still_shown(entry, 'not moved to the trash'):
            return
        try:
            trash.move_to_trash(entry.source)
        except trash.TrashError as error:
            self.note('cannot move %s to the trash: %s' % (display_name(entry.source), error))
            return
        self.turns.forget(entry)
        photos = self.window.app.photos
        if not photos.remove_current():
            self.window.close()
            return
        self.window.go(True)
        self.note('moved %s to the trash' % display_name(entry.source))

    def _still_shown(self, entry, refused):
        """Whether the file at the entry's path is still the one whose
        pixels are shown; if not, says so after `refused` and lets the list
        take it out (gone, unreadable) or read it again (replaced)."""
        photos = self.window.app.photos
        state = photos.recheck(entry)
        if state == fileid.SAME:
            return True
        self.note('%s: %s %s' % (refused, display_name(entry.source), fileid.says(state)))
        # The note stays: the window adds its own word on the file to it.
        notes = list(self.window.notes)
        photos.noticed = []
        self.window.app.update_decoding()
        self.window.notes = notes + [n for n in self.window.notes if n not in notes]
        self.window.show_status()
        return False

    def copy_path(self, key=None):
        path = self._path()
        if path is None:
            self.note('not a file: no path to copy')
            return
        if not self._still_shown(self._entry(), 'not copied'):
            return
        path = os.path.abspath(path)
        top = self.window.top
        top.clipboard_clear()
        top.clipboard_append(path)
        self.note('copied %s' % path)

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
