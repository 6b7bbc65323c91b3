"""Marks on the images of a run: which are marked, moving between them, and
narrowing the list to the marked set and back. An image keeps its mark while
it stays in the run, whichever set is shown."""


class Marks(object):
    """The marked entries of `photos` (a PhotoList), in the list's order."""

    def __init__(self, photos):
        self.photos = photos
        self.marked_set = set()  # Entry objects: each is its own key
        self.everything = None  # while narrowed: every entry of the run

    def __len__(self):
        return len(self.marked_set)

    @property
    def narrowed(self):
        return self.everything is not None

    def marked(self, entry):
        return entry in self.marked_set

    def toggle(self, entry):
        """Marks `entry`, or unmarks it; whether it is marked now."""
        if self.marked(entry):
            self.marked_set.discard(entry)
            return False
        self.marked_set.add(entry)
        return True

    def unmark(self, entry):
        self.marked_set.discard(entry)

    def status_notes(self, entry):
        """What the status line says of the marks: whether `entry` is marked,
        and how many are."""
        if not self.marked_set:
            return []
        return ['%s%d marked' % ('* ' if self.marked(entry) else '', len(self.marked_set))]

    def clear(self):
        self.marked_set.clear()

    def entries(self):
        """The marked entries, in the run's order."""
        every = self.everything if self.narrowed else self.photos.entries
        return [entry for entry in every if self.marked(entry)]

    def nearest(self, index, direction, wrap=False):
        """The index in the list of the nearest marked image from `index`
        (not itself) in `direction`, round the end with `wrap`; or None."""
        entries = self.photos.entries
        count = len(entries)
        for step in range(1, count):
            at = index + direction * step
            if wrap:
                at %= count
            elif not 0 <= at < count:
                return None
            if self.marked(entries[at]):
                return at
        return None

    def forget(self, entry):
        """`entry` leaves the run."""
        self.unmark(entry)
        if self.narrowed and entry in self.everything:
            self.everything.remove(entry)

    def remove(self, entries):
        """`entries` leave the run (their files went to the trash); False
        when the list shown is empty then."""
        for entry in entries:
            self.forget(entry)
        left = self.photos.remove(entries)
        if not left and self.narrowed and self.everything:
            self.photos.set_entries(self.everything)  # the marked set is gone: all again
            self.everything = None
            return True
        return left

    def narrow(self):
        """Shows only the marked images, or when they are shown, all again;
        how many images the list holds then, or None (nothing changed) when
        none is marked."""
        if self.narrowed:
            every, self.everything = self.everything, None
            self.photos.set_entries(every)
            return len(every)
        chosen = self.entries()
        if not chosen:
            return None
        self.everything = list(self.photos.entries)
        self.photos.set_entries(chosen)
        return len(chosen)
