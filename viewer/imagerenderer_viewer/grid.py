"""The thumbnail grid: the run's images as thumbnails in rows over the
drawing area, one of them selected; keys and the mouse move the selection
and scroll, Return (or a double-click) opens the selected image. Thumbnails
come from a ThumbnailMaker, the screen's first, then the next screen's."""
import base64

from . import pixbuf, thumbnails
from .status import display_name

PAD = 8  # pixels around each thumbnail in its cell
BACKGROUND = '#202020'
SELECTED = '#5a8fd0'
MARKED = '#e0b030'
PLACEHOLDER = '#383838'
OPEN_KEYS = ('Return', 'KP_Enter')
AHEAD_SCREENS = 1  # screens of thumbnails made ahead of the one shown


def ppm_data(picture):
    """A Tk photo's -data for an RGB8 picture (Tk reads PPM from base64)."""
    head = ('P6 %d %d 255\n' % (picture.width, picture.height)).encode('ascii')
    return base64.b64encode(head + picture.packed())


class Layout(object):
    """Cells of `cell` pixels in rows across a `width` x `height` area,
    scrolled by whole rows."""

    def __init__(self, count, width, height, cell):
        self.count, self.cell = count, cell
        self.columns = max(1, width // cell)
        self.rows = max(1, height // cell)
        self.margin = max(0, (width - self.columns * cell) // 2)

    def first_row(self, top_row, selected):
        """The top row that keeps the `selected` cell on screen."""
        row = selected // self.columns
        if row < top_row:
            return row
        if row >= top_row + self.rows:
            return row - self.rows + 1
        return top_row

    def shown(self, top_row):
        start = top_row * self.columns
        return range(start, min(self.count, start + (self.rows + 1) * self.columns))

    def origin(self, index, top_row):
        row, column = divmod(index, self.columns)
        return self.margin + column * self.cell, (row - top_row) * self.cell

    def at(self, x, y, top_row):
        """The index of the cell at window point (x, y), or None."""
        column = (x - self.margin) // self.cell
        if x < self.margin or column >= self.columns:
            return None
        index = (top_row + y // self.cell) * self.columns + column
        return index if 0 <= index < self.count else None

    def moved(self, selected, action):
        """The selection after a move action, within the list."""
        step = {'left': -1, 'previous_image': -1, 'right': 1, 'next_image': 1,
                'up': -self.columns, 'down': self.columns,
                'page_up': -self.columns * self.rows, 'page_down': self.columns * self.rows}
        if action == 'first_image':
            return 0
        if action == 'last_image':
            return self.count - 1
        if action not in step:
            return None
        return min(self.count - 1, max(0, selected + step[action]))


class Grid(object):
    """The grid over `window`'s drawing area. `open(index)` is called with
    the image to show when a person opens one."""

    def __init__(self, window, maker, scaler, box, open_image, root=None):
        tk = window.tk
        self.window = window
        self.maker, self.scaler, self.box, self.root = maker, scaler, box, root
        self.open_image = open_image
        self.canvas = tk.Canvas(window.top, background=BACKGROUND, highlightthickness=0,
                                borderwidth=0)
        self.photos = {}  # path: the Tk photo of its thumbnail
        self.made = {}  # path: its thumbnail's file (or Picture), until first shown
        self.failed = {}  # path: why it has none
        self.selected = 0
        self.top_row = 0
        self.shown = False
        self.first_screen_done = None  # called once every cell of the first screen is there
        self.canvas.bind('<ButtonPress-1>', self.on_click)
        self.canvas.bind('<Double-Button-1>', self.on_double_click)
        self.canvas.bind('<Button-4>', lambda e: self.scroll(-1))
        self.canvas.bind('<Button-5>', lambda e: self.scroll(1))
        self.canvas.bind('<Configure>', lambda e: self.draw())

    @property
    def entries(self):
        return self.window.app.photos.entries

    def paths(self):
        return [entry.source for entry in self.entries]

    def layout(self):
        area = self.window.area
        return Layout(len(self.entries), max(1, area.winfo_width()),
                      max(1, area.winfo_height()), self.box + 2 * PAD)

    def show(self, index):
        tk = self.window.tk
        self.selected = index
        self.shown = True
        self.canvas.place(in_=self.window.area, x=0, y=0, relwidth=1, relheight=1)
        tk.Misc.lift(self.canvas)  # a canvas's own lift raises its items
        self.draw()

    def hide(self):
        self.shown = False
        self.canvas.place_forget()

    def close(self):
        self.hide()
        self.maker.stop(0.0)
        self.photos.clear()
        self.made.clear()

    # -- what is on screen --

    def _ask(self, layout):
        """The maker's work: this screen's files first, then the next."""
        start = self.top_row * layout.columns
        end = start + (layout.rows + 1) * layout.columns * (1 + AHEAD_SCREENS)
        paths = self.paths()
        self.maker.want([path for path in paths[start:end]
                         if not isinstance(path, pixbuf.Picture)])

    def draw(self):
        if not self.shown:
            return
        layout = self.layout()
        self.top_row = layout.first_row(self.top_row, self.selected)
        self._ask(layout)
        canvas = self.canvas
        canvas.delete('all')
        marks = self.window.actions.marks if self.window.actions is not None else None
        for index in layout.shown(self.top_row):
            entry = self.entries[index]
            x, y = layout.origin(index, self.top_row)
            cell = layout.cell
            if index == self.selected:
                canvas.create_rectangle(x + 2, y + 2, x + cell - 2, y + cell - 2,
                                        outline=SELECTED, width=3)
            if marks is not None and marks.marked(entry):
                canvas.create_rectangle(x + 5, y + 5, x + 15, y + 15, fill=MARKED, outline='')
            photo = self._photo(entry.source)
            centre = (x + cell // 2, y + cell // 2)
            if photo is not None:
                canvas.create_image(centre[0], centre[1], image=photo)
            elif entry.source in self.failed:
                canvas.create_text(centre[0], centre[1], text='?', fill='#a0a0a0')
            else:
                canvas.create_rectangle(x + PAD, y + PAD, x + cell - PAD, y + cell - PAD,
                                        fill=PLACEHOLDER, outline='')
        self._check_first_screen(layout)
        window = self.window
        if self.entries:
            window.notes = ['thumbnails: %s  %d / %d' % (
                display_name(self.entries[self.selected].source), self.selected + 1,
                len(self.entries))]
        window.show_status()

    def _photo(self, path):
        """The Tk photo of `path`'s thumbnail, made when first shown (a
        thumbnail made ahead costs the window nothing until then)."""
        photo = self.photos.get(path)
        made = self.made.pop(path, None)
        if photo is not None or made is None:
            return photo
        tk = self.window.tk
        try:
            if isinstance(made, pixbuf.Picture):
                photo = tk.PhotoImage(master=self.canvas, data=ppm_data(made))
            else:
                photo = tk.PhotoImage(master=self.canvas, file=made)
        except tk.TclError as error:
            self.failed[path] = str(error)
            return None
        self.photos[path] = photo
        return photo

    def _check_first_screen(self, layout):
        if self.first_screen_done is None:
            return
        start = self.top_row * layout.columns
        screen = self.paths()[start:start + layout.rows * layout.columns]
        if all(path in self.photos or path in self.failed or path in self.made
               for path in screen):
            done, self.first_screen_done = self.first_screen_done, None
            done()

    def take_results(self):
        """Brings in what the maker's threads have done; scales and caches
        the decoded ones here, on the window's thread."""
        results = self.maker.take()
        for result in results:
            if result.kind == thumbnails.FAILED:
                self.failed[result.path] = result.reason
                continue
            self.made[result.path] = result.thumb if result.kind == thumbnails.CACHED else \
                thumbnails.finish(result, self.scaler, self.box, self.root)
        if results:
            self.draw()
            # Tk redraws when idle, which a stream of results from the
            # threads would put off to the last of them: now.
            self.canvas.update_idletasks()
        return bool(results)

    # -- input --

    def on_action(self, key, action):
        """A key in the grid: moves, scrolls, opens or leaves; whether the
        grid took it."""
        layout = self.layout()
        if key in OPEN_KEYS or action == 'thumbnails':
            self.open_image(self.selected)
            return True
        if action == 'escape':  # an open panel goes first, then the grid
            self.window.escape()
            return True
        if action == 'mark' and self.entries:
            self.window.actions.marks.toggle(self.entries[self.selected])
            self.draw()
            return True
        if key in ('Next', 'KP_Next', 'Prior', 'KP_Prior'):
            action = 'page_down' if key in ('Next', 'KP_Next') else 'page_up'
        moved = layout.moved(self.selected, action)
        if moved is None:
            # What the grid does not do itself: these act as ever, others wait.
            return action not in ('quit', 'help', 'fullscreen', 'unmark_all', 'copy_marked',
                                  'trash_marked')
        self.selected = moved
        self.draw()
        return True

    def on_click(self, event):
        index = self.layout().at(event.x, event.y, self.top_row)
        if index is not None:
            self.selected = index
            self.draw()

    def on_double_click(self, event):
        index = self.layout().at(event.x, event.y, self.top_row)
        if index is not None:
            self.open_image(index)

    def scroll(self, rows):
        layout = self.layout()
        last_row = max(0, (layout.count - 1) // layout.columns - layout.rows + 1)
        self.top_row = min(last_row, max(0, self.top_row + rows))
        start = self.top_row * layout.columns
        if not start <= self.selected < start + layout.rows * layout.columns:
            self.selected = min(layout.count - 1, start)
        self.draw()
