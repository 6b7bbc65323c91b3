"""What the viewer can open: the formats gdk-pixbuf's loaders read here, the
ones people ask for that need a loader of their own (and which Debian package
gives it), and for a file that no loader took, which loader is missing."""
from . import pixbuf

# Formats beyond gdk-pixbuf's own loaders: what people call each, the file
# name extension its loader claims, and the Debian package of the loader
# (None where Debian has none).
EXTRA = [
    ('WebP', 'webp', 'webp-pixbuf-loader'),
    ('AVIF', 'avif', 'libavif-gdk-pixbuf'),
    ('HEIF', 'heic', 'heif-gdk-pixbuf'),
    ('SVG', 'svg', 'librsvg2-common'),
    ('JPEG XL', 'jxl', None),
]
HEAD_BYTES = 512  # of a file, enough for every signature below

def installed():
    """(name, description, extensions) of each format gdk-pixbuf reads
    here, by name."""
    return sorted(pixbuf.loader_formats())


def _brand(head):
    # An ISO media file names its kind in the 'ftyp' box: major brand first.
    if head[4:8] != b'ftyp':
        return None
    return head[8:12]


def kind_of(head):
    """Which of EXTRA's formats the first bytes of a file are, or None."""
    if head[:4] == b'RIFF' and head[8:12] == b'WEBP':
        return 'WebP'
    brand = _brand(head)
    if brand in (b'avif', b'avis'):
        return 'AVIF'
    if brand in (b'heic', b'heix', b'hevc', b'hevx', b'heim', b'heis', b'mif1', b'msf1'):
        return 'HEIF'
    if head[:2] == b'\xff\x0a' or head[:12] == b'\0\0\0\x0cJXL \r\n\x87\n':
        return 'JPEG XL'
    text = head.lstrip(b'\xef\xbb\xbf \t\r\n')
    if text.startswith(b'<svg') or (text.startswith(b'<?xml') and b'<svg' in head):
        return 'SVG'
    return None


def missing_loader(head, extensions):
    """For a file that starts with `head`, which no loader read: the words
    that name its format's missing loader, or None when its format is not
    one of EXTRA's or a loader for it is here (`extensions`: those the
    installed loaders claim)."""
    kind = kind_of(head)
    for name, extension, package in EXTRA:
        if name != kind or extension in extensions:
            continue
        if package is None:
            return 'no loader for %s images here (no Debian package provides one)' % name
        return 'no loader for %s images here (the package %s provides one)' % (name, package)
    return None


def explain(path, error):
    """The reason a file could not be opened, as `error` says, or the
    missing loader where that is why."""
    try:
        with open(path, 'rb') as stream:
            head = stream.read(HEAD_BYTES)
    except (IOError, OSError, TypeError):
        return str(error)
    return missing_loader(head, pixbuf.image_extensions()) or str(error)


def formats_text():
    """What `--formats` prints: the formats read here, then those that
    need a loader that is not installed."""
    here = installed()
    lines = ['formats this viewer opens (gdk-pixbuf loaders installed here):']
    extensions = set()
    for name, description, claimed in here:
        extensions.update(claimed)
        lines.append('  %-10s %-32s %s' % (name, description, ' '.join(claimed)))
    lines.append("beyond gdk-pixbuf's own loaders:")
    for name, extension, package in EXTRA:
        source = 'no Debian package provides a loader' if package is None else package
        lines.append('  %-10s %s (%s)' % (name, 'here' if extension in extensions else
                                          'not here', source))
    return '\n'.join(lines)
