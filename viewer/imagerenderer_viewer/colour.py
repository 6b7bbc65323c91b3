"""Colour management: a picture whose file embeds an ICC profile (gdk-pixbuf
hands it over as the option "icc-profile", base64, for JPEG, PNG and TIFF) is
converted to sRGB with lcms2, via ctypes, before it goes to the module; the
screen is taken to be sRGB, as most are."""
import base64
import ctypes

from . import libraries, pixbuf, transform

TYPE_RGB_8, TYPE_RGBA_8 = 0x40019, 0x40099  # lcms2's pixel types, 8 bits a channel
INTENT_PERCEPTUAL = 0
FLAGS_COPY_ALPHA = 0x04000000
SIG_RGB = 0x52474220  # 'RGB '
INFO_DESCRIPTION = 0
SKIPPED_NOTE = 'colour profile not applied'

try:
    _buffer = buffer
except NameError:  # Python 3
    _buffer = memoryview

_get_option = pixbuf.proto('gdk_pixbuf_get_option', ctypes.c_char_p, ctypes.c_void_p,
                            ctypes.c_char_p)
_api = None


def _functions():
    global _api
    if _api is None:
        lib = libraries.open_library('lcms2')
        if lib is None:
            return None
        _p, _u = ctypes.c_void_p, ctypes.c_uint32
        proto = libraries.proto
        _api = {
            'open': proto(lib, 'cmsOpenProfileFromMem', _p, ctypes.c_char_p, _u),
            'srgb': proto(lib, 'cmsCreate_sRGBProfile', _p),
            'close': proto(lib, 'cmsCloseProfile', ctypes.c_int, _p),
            'space': proto(lib, 'cmsGetColorSpace', _u, _p),
            'info': proto(lib, 'cmsGetProfileInfoASCII', _u, _p, ctypes.c_int, ctypes.c_char_p,
                          ctypes.c_char_p, ctypes.c_char_p, _u),
            'create': proto(lib, 'cmsCreateTransform', _p, _p, _u, _p, _u, _u, _u),
            'transform': proto(lib, 'cmsDoTransform', None, _p, _p, _p, _u),
            'delete': proto(lib, 'cmsDeleteTransform', None, _p),
        }
    return _api


def available():
    return _functions() is not None


def embedded_profile(gdk_pixbuf):
    """The ICC profile that the loader found in the file, as bytes, or None."""
    encoded = _get_option(gdk_pixbuf, b'icc-profile')
    if not encoded:
        return None
    try:
        return base64.b64decode(encoded)
    except (TypeError, ValueError):
        return None


def profile_name(api, profile):
    text = ctypes.create_string_buffer(256)
    api['info'](profile, INFO_DESCRIPTION, b'en', b'US', text, len(text))
    return libraries.text(text.value).strip()


class Converted(object):
    """Pixels that lcms2 wrote, with their memory."""

    def __init__(self, size):
        self.memory = (ctypes.c_char * size)()


def to_srgb(picture, icc):
    """`picture` (RGB8 or RGBA8) converted from the profile `icc` to sRGB, as
    a new Picture; the picture itself, with a note why, when the profile
    cannot be used; the picture itself when it is sRGB already."""
    api = _functions()
    if api is None or picture.format not in (pixbuf.RGB8, pixbuf.RGBA8):
        return picture
    source = api['open'](icc, len(icc))
    if not source:
        picture.notes.append(SKIPPED_NOTE + ': unreadable profile')
        return picture
    srgb = api['srgb']()
    xform = None
    try:
        name = profile_name(api, source)
        picture.profile_name = name
        if api['space'](source) != SIG_RGB:
            picture.notes.append(SKIPPED_NOTE + ': not an RGB profile')
            return picture
        if name.startswith('sRGB'):
            return picture  # the screen's own: nothing to change
        kind = TYPE_RGBA_8 if picture.format == pixbuf.RGBA8 else TYPE_RGB_8
        xform = api['create'](source, kind, srgb, kind, INTENT_PERCEPTUAL,
                              FLAGS_COPY_ALPHA if kind == TYPE_RGBA_8 else 0)
        if not xform:
            picture.notes.append(SKIPPED_NOTE + ': lcms2 refused it')
            return picture
        data = _pixel_address(picture)
        out = Converted(picture.width * picture.height * pixbuf.CHANNELS[picture.format])
        # ctypes lets go of the interpreter's lock for the call: a decoding
        # thread converts while the window goes on.
        api['transform'](xform, data, out.memory, picture.width * picture.height)
        converted = pixbuf.Picture(_buffer(out.memory), picture.format, picture.width,
                                   picture.height, owner=out, name=picture.name,
                                   kind=picture.kind, notes=picture.notes)
        converted.address = ctypes.addressof(out.memory)
        converted.profile_name = name
        for attribute in ('full_size',):
            if hasattr(picture, attribute):
                setattr(converted, attribute, getattr(picture, attribute))
        return converted
    finally:
        if xform:
            api['delete'](xform)
        api['close'](srgb)
        api['close'](source)


def _pixel_address(picture):
    # Rows read in place in a pixbuf are packed: they are converted where
    # they lie, without a copy.
    owner = picture.owner
    if isinstance(owner, pixbuf.PixbufRef) and owner.pixbuf:
        return pixbuf.pixel_address(owner.pixbuf)
    return transform.packed_bytes(picture)


def converts(icc):
    """Whether to_srgb changes pictures of the profile `icc`."""
    api = _functions()
    source = api['open'](icc, len(icc)) if api is not None else None
    if not source:
        return False
    try:
        return api['space'](source) == SIG_RGB and \
            not profile_name(api, source).startswith('sRGB')
    finally:
        api['close'](source)


class ManagedDecoder(pixbuf.Decoder):
    """A decoder whose finished picture is converted to sRGB when its file
    embeds a profile; the conversion runs wherever the decoder's steps do.
    The rows of such a file are not shown as they arrive: they would show
    the colours unconverted until the whole picture came."""

    converting = None  # once the loader's pixbuf is there: whether it will be

    def partial(self):
        if self.converting is None and self.prepared:
            icc = embedded_profile(self.prepared[0].pixbuf)
            self.converting = bool(icc) and converts(icc)
        if self.converting:
            return None
        return pixbuf.Decoder.partial(self)

    def finish(self):
        picture = pixbuf.Decoder.finish(self)
        icc = embedded_profile(pixbuf.loader_pixbuf(self.loader))
        return to_srgb(picture, icc) if icc else picture
