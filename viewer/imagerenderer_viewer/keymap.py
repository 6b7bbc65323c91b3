"""Which key or mouse button does what: the built-in map, the ready maps for
people used to feh and nsxiv, and the file that changes them
(~/.config/imagerenderer-view/keys), read and checked at start.

A keys file holds one setting a line; '#' starts a comment:

    map nsxiv            # start from a ready map (default, feh, nsxiv)
    wrap on              # next and previous go round at the ends
    g = first_image      # a key symbol, as X names it, and an action
    Control-d = trash    # Control- and Alt- hold those modifiers
    Button3 = thumbnails # mouse buttons: Button1 to Button9, Double-Button1
    x = none             # the key does nothing

An upper-case letter that no line names does what its lower-case letter
does, so that Caps Lock changes nothing."""
import ctypes
import os

# Every action a key can name, in the order the help lists them, with what
# the help says it does.
ACTIONS = [
    ('next_image', 'next image'),
    ('previous_image', 'previous image'),
    ('first_image', 'first image'),
    ('last_image', 'last image'),
    ('zoom_in', 'zoom in around the pointer (x1.25 steps through 100 %)'),
    ('zoom_out', 'zoom out around the pointer'),
    ('actual_size', 'actual size (100 %)'),
    ('fit', 'fit the whole image to the window'),
    ('fit_down', 'fit an image larger than the window, else actual size'),
    ('stretch', 'stretch to fill the window'),
    ('keep_zoom', 'keep zoom and place for the next images, on, off'),
    ('left', 'pan left; previous image when the image fits across'),
    ('right', 'pan right; next image when the image fits across'),
    ('up', 'pan up'),
    ('down', 'pan down'),
    ('click_side', 'next image, previous on the left third of the window'),
    ('fullscreen', 'fullscreen on, off'),
    ('thumbnails', 'thumbnail grid on, off'),
    ('escape', 'close a panel, else the thumbnail grid, else fullscreen, else quit'),
    ('quit', 'quit'),
    ('turn_right', 'turn 90 degrees right'),
    ('turn_left', 'turn 90 degrees left'),
    ('mirror', 'flip left to right'),
    ('flip', 'flip upside down'),
    ('slideshow', 'slideshow on, off (any key pauses it)'),
    ('trash', 'move the file to the trash (y confirms)'),
    ('copy_path', "copy the file's path to the clipboard"),
    ('details', 'details: size, format, EXIF date, camera, exposure'),
    ('animation', 'animation: pause or play'),
    ('next_frame', 'animation: next frame'),
    ('next_page', 'next page of a multi-page file'),
    ('previous_page', 'previous page of a multi-page file'),
    ('mark', 'mark or unmark the image'),
    ('unmark_all', 'unmark every image'),
    ('next_mark', 'next marked image'),
    ('previous_mark', 'previous marked image'),
    ('copy_marked', "copy the marked files' paths to the clipboard"),
    ('trash_marked', 'move the marked files to the trash (y confirms)'),
    ('open_marked', 'show only the marked images, all again'),
    ('help', 'this help'),
]
ACTION_NAMES = frozenset(name for name, _ in ACTIONS)
NONE = 'none'  # a line's action that leaves its key doing nothing
MODIFIERS = ('Control', 'Alt')
BUTTONS = ['Button%d' % n for n in range(1, 10)] + ['Double-Button1']
SETTINGS = {'wrap': ('on', 'off')}

# The built-in map, in the keys file's own words.
DEFAULT = """
space = next_image
Next = next_image
KP_Next = next_image
n = next_image
BackSpace = previous_image
Prior = previous_image
KP_Prior = previous_image
p = previous_image
Home = first_image
KP_Home = first_image
g = first_image
End = last_image
KP_End = last_image
G = last_image
plus = zoom_in
equal = zoom_in
KP_Add = zoom_in
Button4 = zoom_in
minus = zoom_out
underscore = zoom_out
KP_Subtract = zoom_out
Button5 = zoom_out
0 = actual_size
KP_0 = actual_size
KP_Insert = actual_size
f = fit
w = fit_down
s = stretch
k = keep_zoom
Left = left
Right = right
Up = up
Down = down
F11 = fullscreen
Double-Button1 = fullscreen
t = thumbnails
Button3 = thumbnails
Escape = escape
q = quit
r = turn_right
greater = turn_right
l = turn_left
less = turn_left
bar = mirror
v = flip
F5 = slideshow
Delete = trash
KP_Delete = trash
c = copy_path
i = details
a = animation
period = next_frame
bracketright = next_page
bracketleft = previous_page
m = mark
Control-m = unmark_all
Control-n = next_mark
Control-p = previous_mark
Control-c = copy_marked
Control-Delete = trash_marked
o = open_marked
h = help
question = help
Button8 = previous_image
Button9 = next_image
wrap off
"""

# For hands that learnt feh: f goes fullscreen, the wheel and a click change
# image, the ends wrap, / fits and * shows actual size.
FEH = """
map default
f = fullscreen
slash = fit
asterisk = actual_size
Up = zoom_in
Down = zoom_out
Button1 = next_image
Button4 = previous_image
Button5 = next_image
x = quit
Control-Delete = trash
Delete = none
d = details
underscore = flip
wrap on
"""

# For hands that learnt nsxiv: f goes fullscreen, W fits, = is actual size,
# e and E mark across, Return leaves the grid, a click changes image by the
# side it falls on; the ends do not wrap.
NSXIV = """
map default
f = fullscreen
W = fit
w = fit_down
equal = actual_size
Button1 = click_side
Return = thumbnails
N = next_mark
P = previous_mark
M = none
Control-x = copy_marked
underscore = flip
s = slideshow
wrap off
"""

READY = {'default': DEFAULT, 'feh': FEH, 'nsxiv': NSXIV}


class KeyMapError(Exception):
    """The keys file cannot be used: the message names the line and why."""


class KeyMap(object):
    """Key names (with their modifiers) and buttons to action names, and the
    settings the keys file gives."""

    def __init__(self, bindings=None, settings=None):
        self.bindings = dict(bindings or {})
        self.settings = dict(settings or {'wrap': 'off'})

    @property
    def wrap(self):
        return self.settings.get('wrap') == 'on'

    def action(self, key, control=False, alt=False):
        """The action for the key symbol `key` (or button name) with the
        modifiers held, or None."""
        prefix = ('Control-' if control else '') + ('Alt-' if alt else '')
        action = self.bindings.get(prefix + key)
        if action is None and len(key) == 1 and key.isupper():
            action = self.bindings.get(prefix + key.lower())
        return None if action == NONE else action

    def keys_for(self, action):
        return sorted((key for key, bound in self.bindings.items() if bound == action),
                      key=_help_order)

    def help_text(self):
        """The key table as the help shows it: each action that some key
        does, with its keys."""
        lines = ['keys%s:' % (' (the ends wrap)' if self.wrap else '')]
        for name, does in ACTIONS:
            keys = self.keys_for(name)
            if not keys:
                continue
            names = ', '.join(display_key(k) for k in keys)
            lines.append('  %-22s %s' % (names, does) if len(names) <= 22 else
                         '  %s\n  %-22s %s' % (names, '', does))
        return '\n'.join(lines)


def _help_order(key):
    # Plain keys before modifiers and buttons; short names (letters) first.
    return ('-' in key and not key.endswith('-'), key.startswith('Button'), len(key), key)


def display_key(key):
    return {'space': 'Space', 'Next': 'PageDown', 'Prior': 'PageUp', 'greater': '>',
            'less': '<', 'bar': '|', 'underscore': '_', 'equal': '=', 'plus': '+',
            'minus': '-', 'period': '.', 'question': '?', 'slash': '/', 'asterisk': '*',
            'bracketleft': '[', 'bracketright': ']', 'Button1': 'click',
            'Button2': 'middle click', 'Button3': 'right click', 'Button4': 'wheel up',
            'Button5': 'wheel down', 'Button8': 'back button', 'Button9': 'forward button',
            'Double-Button1': 'double-click'}.get(key, key)


_x11 = []


def _keysym_known(name):
    """Whether X knows the key symbol `name` (libX11 needs no display for
    this); without libX11, letters, digits and the usual names only."""
    if not _x11:
        try:
            library = ctypes.CDLL('libX11.so.6')
            library.XStringToKeysym.restype = ctypes.c_ulong
            library.XStringToKeysym.argtypes = [ctypes.c_char_p]
            _x11.append(library)
        except OSError:
            _x11.append(None)
    if _x11[0] is None:
        return len(name) == 1 and name.isalnum() or name in _COMMON_KEYS
    return _x11[0].XStringToKeysym(name.encode('ascii', 'replace')) != 0


_COMMON_KEYS = frozenset(
    'space Return Escape BackSpace Tab Delete Insert Home End Prior Next Left Right Up Down '
    'plus minus equal underscore period comma slash backslash asterisk question bar less '
    'greater bracketleft bracketright'.split() + ['F%d' % n for n in range(1, 36)])


def parse_key(name):
    """(modifiers, key) of a keys file's key name; KeyMapError for a key that
    neither the keyboard nor the mouse has."""
    modifiers = []
    rest = name
    while True:
        for modifier in MODIFIERS:
            if rest.startswith(modifier + '-') and len(rest) > len(modifier) + 1:
                modifiers.append(modifier)
                rest = rest[len(modifier) + 1:]
                break
        else:
            break
    if rest in BUTTONS:
        return modifiers, rest
    if rest.startswith('Button') or not _keysym_known(rest):
        raise KeyMapError('unknown key %r' % name)
    return modifiers, rest


def _canonical(modifiers, key):
    return ''.join(m + '-' for m in MODIFIERS if m in modifiers) + key


def parse(text, origin='keys', keymap=None, depth=0):
    """The KeyMap that `text` (a keys file's contents, named `origin` in
    messages) makes from `keymap` (a fresh, empty one by default), each line
    changing only what it names ('map NAME' starts again from a ready map);
    KeyMapError at the first line that cannot be used."""
    keymap = keymap or KeyMap()
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split('#', 1)[0].strip()  # the key '#' is numbersign
        if not line:
            continue
        where = '%s:%d: ' % (origin, number)
        if '=' in line:
            key, _, action = [part.strip() for part in line.partition('=')]
            try:
                modifiers, key = parse_key(key)
            except KeyMapError as error:
                raise KeyMapError(where + str(error))
            if action != NONE and action not in ACTION_NAMES:
                raise KeyMapError(where + 'unknown action %r (the actions: %s)' % (
                    action, ', '.join(name for name, _ in ACTIONS)))
            keymap.bindings[_canonical(modifiers, key)] = action
            continue
        words = line.split()
        if words[0] == 'map' and len(words) == 2:
            if words[1] not in READY or depth > len(READY):  # a map naming itself
                raise KeyMapError(where + 'unknown map %r (ready maps: %s)' % (
                    words[1], ', '.join(sorted(READY))))
            ready = parse(READY[words[1]], words[1], KeyMap(), depth + 1)
            keymap.bindings, keymap.settings = ready.bindings, ready.settings
            continue
        if words[0] in SETTINGS and len(words) == 2:
            if words[1] not in SETTINGS[words[0]]:
                raise KeyMapError(where + '%s is %s, not %r' % (
                    words[0], ' or '.join(SETTINGS[words[0]]), words[1]))
            keymap.settings[words[0]] = words[1]
            continue
        raise KeyMapError(where + 'not "KEY = ACTION", "map NAME" or "wrap on|off": %r'
                          % line)
    return keymap


def default_path(environ=None):
    environ = os.environ if environ is None else environ
    config = environ.get('XDG_CONFIG_HOME') or os.path.join(
        environ.get('HOME') or os.path.expanduser('~'), '.config')
    return os.path.join(config, 'imagerenderer-view', 'keys')


def load(name=None, environ=None):
    """The run's KeyMap: `name` is a ready map's name or a keys file's path;
    without it, the user's keys file where there is one, else the built-in
    map. A file starts from the built-in map. KeyMapError when the file
    cannot be read or used."""
    if name in READY:
        return parse('map %s' % name, name)
    path = name or default_path(environ)
    if name is None and not os.path.exists(path):
        return parse('map default', 'default')
    try:
        with open(path) as stream:
            text = stream.read()
    except (IOError, OSError) as error:
        raise KeyMapError('%s: %s' % (path, getattr(error, 'strerror', None) or error))
    return parse(text, path, parse(DEFAULT, 'default', KeyMap(), 1))
