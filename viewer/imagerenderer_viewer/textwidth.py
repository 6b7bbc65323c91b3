"""Widths of texts in a Tk font, for the status line, which measures its
text every time painting moves on (several times a frame of an animation)."""


def widget_font(font_module, widget):
    """The font `widget` draws with, as a tkinter Font: its named font itself
    where it has one, else a copy. Tk keeps a font that a widget uses
    resolved, while a copy that no widget uses is looked up anew at each
    measure, some twenty times slower."""
    from _tkinter import TclError
    try:
        return font_module.Font(root=widget, name=str(widget['font']), exists=True)
    except TclError:  # a description rather than a name
        return font_module.Font(root=widget, font=widget['font'])


def _alone(character):
    """Whether a character can be measured on its own: not a byte of a
    longer UTF-8 sequence (a Python 2.7 str), nor half of a pair of
    surrogates, nor beyond what every Tcl takes."""
    code = ord(character)
    if isinstance(character, bytes):
        return code < 0x80
    return code < 0xd800 or 0xe000 <= code < 0x10000


class TextWidths(object):
    """`measure(text)` of a Tk font (tkinter's Font.measure) as the sum of
    the text's characters' widths, each measured once. Tk adds a text's
    glyph advances as they are, with no kerning, so the sum is its own
    answer; but each of its measures looks the named font up anew, about a
    third of a millisecond. A text with a character that cannot be measured
    alone is measured whole."""

    def __init__(self, measure):
        self.measure = measure
        self.widths = {}

    def __call__(self, text):
        widths = self.widths
        total = 0
        for character in text:
            width = widths.get(character)
            if width is None:
                if not _alone(character):
                    return self.measure(text)
                width = widths[character] = self.measure(character)
            total += width
        return total
