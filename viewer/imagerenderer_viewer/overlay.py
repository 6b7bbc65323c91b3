"""A panel of text over the drawing area (the help, an image's details). It
is a child window of the area, so the module's painting never covers it;
when it goes, the server exposes what it hid and the viewer paints that."""
try:
    import Tkinter as tkinter
except ImportError:  # Python 3
    import tkinter

FOREGROUND, BACKGROUND = '#f0f0f0', '#202020'
MARGIN = 8  # pixels between the panel and the area's top-left corner


class Overlay(object):
    def __init__(self, area):
        self.area = area
        self.label = tkinter.Label(area, justify=tkinter.LEFT, anchor='nw', padx=10, pady=8,
                                   foreground=FOREGROUND, background=BACKGROUND,
                                   font='TkFixedFont', borderwidth=0)
        self.text = None

    @property
    def shown(self):
        return self.text is not None

    def show(self, text):
        if text != self.text:
            self.label.config(text=text)
        if self.text is None:
            self.label.place(x=MARGIN, y=MARGIN)
        self.text = text

    def hide(self):
        if self.text is not None:
            self.label.place_forget()
            self.text = None

    def toggle(self, text):
        """Shows `text`, or hides the panel when it is shown; whether it is
        shown now."""
        if self.shown:
            self.hide()
        else:
            self.show(text)
        return self.shown
