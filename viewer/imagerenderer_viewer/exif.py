"""A photo's EXIF fields through libexif, via ctypes, and the lines of the
details overlay: the file's name, size, dimensions and format, then the EXIF
date, camera, lens, exposure, aperture, ISO and focal length where present."""
import ctypes
import os

from . import libraries

HEAD = 1 << 18  # bytes read: the EXIF block sits in a JPEG's first segments
IFD_COUNT = 5  # EXIF_IFD_COUNT: the ExifData record opens with these pointers
# libexif's first two ExifDataOption bits, both on by default
OPTION_IGNORE_UNKNOWN_TAGS, OPTION_ADD_MANDATORY_TAGS = 1 << 0, 1 << 1

# (label, tags in order of preference); libexif formats each value.
FIELDS = [
    ('Date', (0x9003, 0x9004, 0x0132)),  # DateTimeOriginal, -Digitized, DateTime
    ('Camera', ((0x010f, 0x0110),)),  # Make and Model, on one line
    ('Lens', (0xa434,)),  # LensModel
    ('Exposure', (0x829a,)),  # ExposureTime
    ('Aperture', (0x829d, 0x9202)),  # FNumber, ApertureValue
    ('ISO', (0x8827,)),  # ISOSpeedRatings
    ('Focal length', (0x920a,)),  # FocalLength
]

_api = None


class _Data(ctypes.Structure):
    _fields_ = [('ifd', ctypes.c_void_p * IFD_COUNT)]


def _functions():
    global _api
    if _api is None:
        lib = libraries.open_library('exif')
        if lib is None:
            return None
        _p, _u = ctypes.c_void_p, ctypes.c_uint
        _api = {
            'new': libraries.proto(lib, 'exif_data_new', ctypes.POINTER(_Data)),
            'unset': libraries.proto(lib, 'exif_data_unset_option', None,
                                     ctypes.POINTER(_Data), ctypes.c_int),
            'load': libraries.proto(lib, 'exif_data_load_data', None, ctypes.POINTER(_Data),
                                    ctypes.c_char_p, _u),
            'unref': libraries.proto(lib, 'exif_data_unref', None, ctypes.POINTER(_Data)),
            'entry': libraries.proto(lib, 'exif_content_get_entry', _p, _p, ctypes.c_int),
            'value': libraries.proto(lib, 'exif_entry_get_value', ctypes.c_char_p, _p,
                                     ctypes.c_char_p, _u),
        }
    return _api


def available():
    return _functions() is not None


def read_fields(path):
    """[(label, value)] of the FIELDS the file's EXIF block holds, in order;
    [] when it holds none (or libexif is missing)."""
    api = _functions()
    if api is None:
        return []
    try:
        with open(path, 'rb') as f:
            head = f.read(HEAD)
    except (IOError, OSError):
        return []
    data = api['new']()
    if not data:
        return []
    try:
        # As the file has it: no entries made up for what it lacks, and
        # tags newer than the library's table kept.
        api['unset'](data, OPTION_IGNORE_UNKNOWN_TAGS | OPTION_ADD_MANDATORY_TAGS)
        api['load'](data, head, len(head))
        out = []
        for label, tags in FIELDS:
            for tag in tags:
                parts = [_value(api, data, t) for t in (tag if isinstance(tag, tuple) else (tag,))]
                value = ' '.join(_dedupe([p for p in parts if p]))
                if value:
                    out.append((label, value))
                    break
        return out
    finally:
        api['unref'](data)


def _dedupe(parts):
    # Many cameras repeat the make at the head of the model.
    if len(parts) == 2 and parts[1].lower().startswith(parts[0].lower()):
        return parts[1:]
    return parts


def _value(api, data, tag):
    buffer = ctypes.create_string_buffer(1024)
    for ifd in data.contents.ifd:
        if not ifd:
            continue
        entry = api['entry'](ifd, tag)
        if entry:
            text = libraries.text(api['value'](entry, buffer, len(buffer)))
            return (text or '').strip().strip('\x00').strip()
    return ''


def human_size(count):
    for unit in ('bytes', 'KiB', 'MiB', 'GiB'):
        if count < 1024 or unit == 'GiB':
            return ('%d %s' % (count, unit)) if unit == 'bytes' else '%.1f %s' % (count, unit)
        count /= 1024.0


def details(picture, path=None):
    """The overlay's lines for `picture`, read from the file at `path` (None
    for a picture made in the program)."""
    lines = [('Name', os.path.basename(path) if path else picture.name)]
    if path:
        try:
            lines.append(('Size', human_size(os.path.getsize(path))))
        except OSError:
            pass
    width, height = getattr(picture, 'full_size', None) or (picture.width, picture.height)
    lines.append(('Dimensions', '%d x %d' % (width, height)))
    if picture.kind:
        lines.append(('Format', picture.kind))
    profile = getattr(picture, 'profile_name', None)
    if profile:
        lines.append(('Colour profile', profile))
    if path:
        lines.extend(read_fields(path))
    return lines


def details_text(lines):
    width = max(len(label) for label, _ in lines)
    return '\n'.join('%-*s  %s' % (width, label, value) for label, value in lines)
