"""The status line: name, position, size and formats, zoom, pass times and
notes, in the room a window gives it."""
import os

from . import pixbuf
from .idle import FAST, QUALITY

CHAR_WIDTH = 7  # pixels of an average character, where no font can be asked
FORMAT_NAMES = {pixbuf.RGB8: 'RGB8', pixbuf.RGBA8: 'RGBA8', pixbuf.L8: 'L8'}


def _ms(seconds):
    return '%.0f ms' % (seconds * 1000)


def pass_text(passes, short=False):
    phase, fast, quality, painted = passes
    if phase == FAST:
        return 'fast pass...' if not short else 'fast...'
    if phase == QUALITY:
        return 'quality...' if short else 'fast %s, quality pass...' % _ms(fast)
    if painted:
        return '%.0f + %s' % (fast * 1000, _ms(quality)) if short else \
            'fast %s, quality %s' % (_ms(fast), _ms(quality))
    return ''


SEPARATOR = '  '
ELLIPSIS = '...'
NOTE_KEPT = 8  # characters of a cut note's start, at the least, that still say something
NAME_KEPT = 12  # characters of a name that a note may not shorten it below


def _join(parts):
    return SEPARATOR.join(p for p in parts if p)


def shorten_middle(text, width, measure, at_least=2):
    """`text` with as much of its middle put by an ellipsis as makes it fit
    `width`, keeping at least `at_least` of its characters, its first and
    last among them: the start and the end of a file name tell it apart
    from its neighbours."""
    if measure(text) <= width or len(text) <= at_least:
        return text
    low, high = max(2, at_least), len(text) - 1  # kept: `low` always, `high` never fits
    while high - low > 1:
        kept = (low + high) // 2
        if measure(_middle_cut(text, kept)) <= width:
            low = kept
        else:
            high = kept
    return _middle_cut(text, low)


def _middle_cut(text, kept):
    head = (kept + 1) // 2
    return text[:head] + ELLIPSIS + text[len(text) - (kept - head):]


def _end_cut(text, width, measure):
    """`text` cut at its end to fit `width`, or None when not even its first
    NOTE_KEPT characters would."""
    for kept in range(len(text) - 1, NOTE_KEPT - 1, -1):
        cut = text[:kept].rstrip() + ELLIPSIS
        if measure(cut) <= width:
            return cut
    return None


def fit_line(name, long_parts, short_parts, notes, width=None, measure=None):
    """The status line in `width` pixels (by `measure` of a text). The name
    is never dropped, and the notes give way first, the oldest before the
    newest: the name, the long parts and every note where they fit; else
    the short parts with as many of the newest notes as fit (the oldest of
    them cut at its end). The newest note, which says what the last key did
    or asks for an answer, stays: for it the name is shortened in its
    middle (to NAME_KEPT characters at the least) and the short parts but
    the position give way from the end; where it still does not fit, the
    window's edge cuts it. Without notes the name is shortened to fit beside the
    short parts."""
    measure = measure or (lambda text: len(text) * CHAR_WIDTH)

    def fits(text):
        return measure(text) <= width
    notes = [n for n in notes if n]
    text = _join([name] + long_parts + notes)
    if width is None or fits(text):
        return text
    head = [name] + short_parts
    for oldest in range(len(notes)):
        kept = notes[oldest:]
        text = _join(head + kept)
        if fits(text):
            return text
        if len(kept) == 1:
            break  # the newest is cut by nothing but the window's edge
        cut = _end_cut(kept[0], width - measure(_join(head + kept[1:]) + SEPARATOR), measure)
        if cut is not None and fits(_join(head + [cut] + kept[1:])):
            return _join(head + [cut] + kept[1:])
    if not notes:
        rest = _join(short_parts)
        room = width - measure(SEPARATOR + rest) if rest else width
        return _join([shorten_middle(name, room, measure)] + short_parts)
    newest = notes[-1]
    for count in range(len(short_parts), 0, -1):
        rest = _join(short_parts[:count] + [newest])
        text = _join([shorten_middle(name, width - measure(SEPARATOR + rest), measure,
                                     NAME_KEPT), rest])
        if fits(text):
            return text
    return text  # name, position and the newest note: the window's edge cuts it


def status_text(picture, position, zoom, passes, notes=(), width=None, measure=None,
                progress=None):
    """The status line of a picture shown: name, position, size and
    formats, zoom, the part read while its rows still arrive (`progress`,
    0 to 1), pass times and notes; in less room (see fit_line) the name,
    position, zoom, the part read and times."""
    place = '%d / %d' % position if position else ''
    kinds = ' '.join(k for k in (picture.kind, FORMAT_NAMES.get(picture.format, '?')) if k)
    size = picture.full_size or (picture.width, picture.height)
    loading = 'loading %d%%' % int(100 * progress) if progress is not None else ''
    long_parts = [place, '%dx%d %s' % (size + (kinds,)), 'zoom ' + zoom, loading,
                  pass_text(passes)]
    short_parts = ['%d/%d' % position if position else '', zoom, loading,
                   pass_text(passes, True)]
    return fit_line(display_name(picture), long_parts, short_parts, list(notes), width,
                    measure)


def loading_text(name, position, progress, notes=(), width=None, measure=None):
    """The status line while a file is read and nothing is shown yet."""
    loading = 'loading %d%%' % int(100 * progress)
    return fit_line(display_name(name), ['%d / %d' % position if position else '', loading],
                    ['%d/%d' % position if position else '', loading], list(notes), width,
                    measure)


def display_name(source):
    name = source.name if isinstance(source, pixbuf.Picture) else source
    return os.path.basename(name) or name
