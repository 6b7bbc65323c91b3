"""The images of one run, in order, decoded lazily: which are held, which
decoder the window waits for and which runs ahead, and the files that
turned out unreadable."""
from . import fileid, formats, pixbuf


class Entry(object):
    """One image of the list: where it comes from and what of it is held."""

    def __init__(self, source):
        self.source = source  # a path, or a Picture made in the program
        self.picture = None
        self.preview = None  # a smaller first decode, while the whole one runs
        self.decoder = None
        self.error = None  # why the file cannot be read, once a decode found out
        # The file's identity when what is held of it was read (fileid).
        self.identity = None
        # Too large to decode ahead beside what is held: decoded when reached.
        self.waits = False

    def held_pixels(self):
        return sum(p.width * p.height for p in (self.picture, self.preview) if p is not None)


class PhotoList(object):
    """The images of one run, in order, decoded lazily: the current one and
    at most the nearest readable neighbour each way are held. `go` and
    `step` decode the image they reach at once; a window instead moves with
    `move_to` and `move`, which only choose, and runs the decoders that
    `wanted` and `ahead` name on a thread of its own, handing each finished
    one to `settle`. Decoding ahead goes past a file that cannot be read; such
    a file leaves the list when a move reaches it, with its reason in
    `skipped`. `size_for`, when set, is offered to the first decode of an
    image that a move reaches before its turn ahead (see pixbuf.Decoder)."""

    def __init__(self, sources, decoder=pixbuf.Decoder, grey=False, max_pixels=None):
        self.entries = [Entry(source) for source in sources]
        self.decoder = decoder
        # The most pixels one decode may have (None: as many as a file says).
        self.max_pixels = max_pixels
        self.grey = grey
        self.index = 0
        self.direction = 1
        self.skipped = []  # (path, reason) since the last move
        self.noticed = []  # (path, what became of it) since the last move
        self.size_for = None
        self.came_from = None  # the entry a move left, to go back to
        # Called with (entry, picture) on each picture decoded: what to show.
        self.prepare = None

    def __len__(self):
        return len(self.entries)

    def position(self):
        return self.index + 1, len(self.entries)

    def current(self):
        """The current image, once it has been decoded (or its smaller first
        decode, while the whole one runs)."""
        if not self.entries:
            return None
        entry = self.entries[self.index]
        return entry.picture or entry.preview

    def current_entry(self):
        return self.entries[self.index] if self.entries else None

    def loaded(self):
        """Indexes of the images held now."""
        return [i for i, entry in enumerate(self.entries) if entry.picture is not None]

    def _new_decoder(self, entry, first_look=False, room=None):
        # Only what is set, so that a decoder of (path) alone serves too.
        options = dict((name, value) for name, value in
                       (('max_pixels', self.max_pixels), ('room', room)) if value is not None)
        if first_look and self.size_for is not None:
            return self.decoder(entry.source, self.size_for, **options)
        return self.decoder(entry.source, **options)

    def _ready(self, entry):
        if entry.picture is None and isinstance(entry.source, pixbuf.Picture):
            entry.picture = self._converted(entry.source, entry)
        return entry.picture is not None

    def _converted(self, picture, entry):
        picture = pixbuf.grey(picture) if self.grey else picture
        return picture if self.prepare is None else self.prepare(entry, picture)

    def _skip_unreadable(self, index, direction):
        """The first entry from `index` on, walking in `direction`, that is
        not known to be unreadable, or None; the known ones on the way leave
        the list, with their reasons in `skipped`."""
        while 0 <= index < len(self.entries):
            entry = self.entries[index]
            if entry.error is None:
                return index
            self._drop(index)
            if direction < 0:
                index -= 1
        return None

    def _drop(self, index):
        entry = self.entries.pop(index)
        self.skipped.append((entry.source, entry.error))
        if index < self.index or (index == self.index and self.index == len(self.entries)):
            self.index = max(0, self.index - 1)

    def go(self, index, direction=1):
        """Makes the first readable image from `index` on, walking in
        `direction`, the current one, decoding it now; it, or None (the
        current one stays) when there is none that way."""
        self.skipped, self.noticed = [], []
        while True:
            index = self._skip_unreadable(index, direction)
            if index is None:
                self.index = min(self.index, max(0, len(self.entries) - 1))
                return None
            entry = self.entries[index]
            if not self._ready(entry):
                if entry.decoder is None:
                    entry.decoder = self._new_decoder(entry)
                decoder = entry.decoder
                while decoder.step():
                    pass
                self.settle(decoder)
                if entry.picture is None:  # a smaller first look: the whole one now
                    continue
            if entry.error is not None:
                continue
            self.index, self.direction = index, direction
            self._forget_far()
            return entry.picture

    def step(self, delta):
        return self.go(self.index + delta, 1 if delta > 0 else -1)

    def move_to(self, index, direction=1):
        """Makes the first image from `index` on, walking in `direction`, that
        is not known to be unreadable the current one, without decoding it;
        False, with nothing changed, when there is none that way. The decode
        of an image that the move leaves before it was done is dropped."""
        self.skipped, self.noticed = [], []
        index = self._skip_unreadable(index, direction)
        if index is None:
            return False
        left = self.entries[self.index]
        if left.picture is None:
            left.decoder = None
        elif left.preview is not None:
            # A neighbour holds what a fitted view of it needs: the whole
            # decode is read again if it is zoomed into once more.
            left.picture = None
        self.came_from = left if (left.picture or left.preview) else self.came_from
        self.index, self.direction = index, direction
        entry = self.entries[index]
        if entry.picture is not None or entry.preview is not None:
            self.recheck(entry)  # shown again: is it still that file?
        self._ready(entry)
        self._forget_far()
        return True

    def recheck(self, entry):
        """What became of the file of `entry` since its pictures were read
        (fileid): one gone or unreadable now is known unreadable, and leaves
        the list as the window reaches it; one replaced is read again. Either
        is in `noticed`. A picture made in the program is always SAME."""
        if isinstance(entry.source, pixbuf.Picture) or entry.identity is None:
            return fileid.SAME
        state = fileid.check(entry.source, entry.identity)
        if state == fileid.SAME:
            return state
        entry.picture = entry.preview = entry.decoder = entry.identity = None
        if state == fileid.REPLACED:
            self.noticed.append((entry.source, fileid.says(state) + ': read again'))
        else:
            entry.error = 'the file ' + fileid.says(state)
        return state

    def move(self, delta):
        return self.move_to(self.index + delta, 1 if delta > 0 else -1)

    def wanted(self):
        """The decoder that the current image waits for, or None."""
        entry = self.current_entry()
        if entry is None or self._ready(entry) or entry.error is not None:
            return None
        if entry.decoder is None:
            entry.waits = False
            entry.decoder = self._new_decoder(entry, first_look=entry.preview is None)
        return entry.decoder

    def _neighbours(self):
        """The nearest entry each way, in the direction of travel first, that
        is not known to be unreadable."""
        for direction in (self.direction, -self.direction):
            index = self.index + direction
            while 0 <= index < len(self.entries) and self.entries[index].error is not None:
                index += direction
            if 0 <= index < len(self.entries):
                yield index

    def ahead(self):
        """The decoder of the next image to decode ahead, or None when both
        neighbours are held. A neighbour is decoded as a window that shows
        it fitted needs it (a smaller first decode where `size_for` offers
        one), within what the budget leaves beside the pictures held: one
        that does not fit waits until a move reaches it."""
        for index in self._neighbours():
            entry = self.entries[index]
            if self._ready(entry) or entry.preview is not None or entry.waits:
                continue
            if entry.decoder is None:
                room = self.room()
                if room is not None and room < 1:
                    return None
                entry.decoder = self._new_decoder(entry, first_look=True, room=room)
            return entry.decoder
        return None

    def room(self):
        """The pixels the budget leaves beside those held; None without one."""
        if self.max_pixels is None:
            return None
        return self.max_pixels - sum(entry.held_pixels() for entry in self.entries)

    def settle(self, decoder):
        """Takes a finished decoder's picture, or its failure, into its entry;
        the entry, or None when the list no longer waits for that decoder."""
        for entry in self.entries:
            if entry.decoder is decoder:
                break
        else:
            return None
        entry.decoder = None
        entry.identity = getattr(decoder, 'identity', None)
        if isinstance(decoder.error, pixbuf.TooLarge) and self.max_pixels is not None and \
                decoder.error.pixels <= self.max_pixels:
            entry.waits = True  # too large beside the others, not for the budget
            return entry
        if decoder.error is not None:
            entry.error = formats.explain(entry.source, decoder.error)
            entry.preview = None
            return entry
        picture = decoder.picture
        preview = decoder.size is not None and decoder.decoding_size not in (None, decoder.size)
        if preview:
            # Upright, as the picture itself is.
            picture.full_size = decoder.upright_size or decoder.size
        picture = self._converted(picture, entry)
        if preview:
            entry.preview = picture
        else:
            entry.picture = picture  # the preview stays: fitted views paint from it
        return entry

    def fail_current(self):
        """The current image turned out unreadable: it leaves the list, with
        its reason in `skipped`, and the next one that way becomes current,
        else the one the last move came from; False when none is left."""
        self.skipped = []
        index, direction = self.index, self.direction
        self._drop(index)
        start = index if direction > 0 else index - 1
        found = self._skip_unreadable(start, direction)
        if found is None and self.came_from in self.entries:
            found = self.entries.index(self.came_from)
        if found is None:
            found = self._skip_unreadable(min(index, len(self.entries) - 1), -direction)
        if found is None:
            return False
        self.index = found
        self._ready(self.entries[found])
        self._forget_far()
        return True

    def remove_current(self):
        """The current image leaves the list (its file went to the trash);
        the next one becomes current, or the one before when it was the
        last. False when none is left."""
        return self.remove([self.current_entry()] if self.entries else [])

    def remove(self, entries):
        """`entries` leave the list; when the current one is among them, the
        next one left becomes current, or the one before when none follows.
        False when none is left."""
        gone = set(id(entry) for entry in entries)
        if not self.entries:
            return False
        current = self.entries[self.index]
        following = [e for e in self.entries[self.index:] if id(e) not in gone]
        self.entries = [entry for entry in self.entries if id(entry) not in gone]
        if not self.entries:
            self.index = 0
            return False
        if id(current) not in gone:
            self.index = self.entries.index(current)
        elif following:
            self.index = self.entries.index(following[0])
        else:
            self.index, self.direction = len(self.entries) - 1, -1
        self._ready(self.entries[self.index])
        self._forget_far()
        return True

    def set_entries(self, entries):
        """The list becomes `entries` (in their order); the current image
        stays current where it is among them, else the first is."""
        current = self.current_entry()
        self.entries = list(entries)
        self.index = self.entries.index(current) if current in self.entries else 0
        self.came_from = None
        if self.entries:
            self._ready(self.entries[self.index])
            self._forget_far()

    def _forget_far(self):
        near = set([self.index]) | set(self._neighbours())
        for i, entry in enumerate(self.entries):
            if i not in near:
                entry.picture = entry.preview = entry.decoder = None
                entry.waits = False

    def decode_ahead(self):
        """One step of decoding the next image in the direction of travel
        (then the one behind), going past a file that cannot be read; True
        while there is more to do."""
        decoder = self.ahead()
        if decoder is None:
            return False
        if not decoder.step():
            self.settle(decoder)
        return True
