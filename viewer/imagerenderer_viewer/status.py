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


def status_text(picture, position, zoom, passes, notes=(), width=None, measure=None):
    """The long status line: name, position, size and formats, zoom, pass
    times and notes; where it is wider than `width`, the short one: position,
    zoom, times and notes."""
    measure = measure or (lambda text: len(text) * CHAR_WIDTH)
    place = '%d / %d' % position if position else ''
    kinds = ' '.join(k for k in (picture.kind, FORMAT_NAMES.get(picture.format, '?')) if k)
    size = picture.full_size or (picture.width, picture.height)
    long_parts = [display_name(picture), place, '%dx%d %s' % (size + (kinds,)),
                  'zoom ' + zoom, pass_text(passes)] + list(notes)
    text = '  '.join(p for p in long_parts if p)
    if width is None or measure(text) <= width:
        return text
    place = '%d/%d' % position if position else ''
    return '  '.join(p for p in [place, zoom, pass_text(passes, True)] + list(notes) if p)


def loading_text(name, position, progress, notes=(), width=None, measure=None):
    """The status line while a file is read and nothing is shown yet."""
    measure = measure or (lambda text: len(text) * CHAR_WIDTH)
    loading = 'loading %d%%' % int(100 * progress)
    text = '  '.join(p for p in [display_name(name), '%d / %d' % position if position else '',
                                 loading] + list(notes) if p)
    if width is None or measure(text) <= width:
        return text
    return '  '.join(p for p in ['%d/%d' % position if position else '', loading] +
                     list(notes) if p)


def display_name(source):
    name = source.name if isinstance(source, pixbuf.Picture) else source
    return os.path.basename(name) or name
