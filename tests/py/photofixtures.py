"""Small photo files made here for the viewer's photo features: a JPEG with
an EXIF block written by hand, an RGB profile of lcms2's own making and
lcms2's transform of pixels through it, files that embed that profile (PNG,
JPEG, TIFF), animated GIFs written byte by byte, and animated WebP files
whose frames libwebp encodes losslessly."""
import base64
import ctypes
import struct
import zlib

from imagerenderer_viewer import pixbuf

# ---- EXIF ----

ASCII, SHORT, LONG, RATIONAL = 2, 3, 4, 5


def _ifd(entries, start, next_offset=0):
    """A big-endian IFD of `entries` [(tag, type, value)] that lies at
    `start` (from the TIFF header), followed by the values it points to."""
    entries = sorted(entries)
    size = 2 + 12 * len(entries) + 4
    table, data = struct.pack('>H', len(entries)), b''
    for tag, kind, value in entries:
        if kind == ASCII:
            raw = value.encode('ascii') + b'\x00'
            count = len(raw)
        elif kind == SHORT:
            raw, count = struct.pack('>H', value), 1
        elif kind == LONG:
            raw, count = struct.pack('>I', value), 1
        else:
            raw, count = struct.pack('>II', *value), 1
        if len(raw) <= 4:
            table += struct.pack('>HHI', tag, kind, count) + raw.ljust(4, b'\x00')
        else:
            table += struct.pack('>HHII', tag, kind, count, start + size + len(data))
            data += raw + (b'\x00' if len(raw) % 2 else b'')
    return table + struct.pack('>I', next_offset) + data


def exif_segment(ifd0, exif_ifd):
    """A JPEG APP1 segment: `ifd0` entries and, through its pointer, the
    EXIF IFD's."""
    first = 8
    second = first + len(_ifd(ifd0 + [(0x8769, LONG, 0)], first))
    body = (_ifd(ifd0 + [(0x8769, LONG, second)], first) + _ifd(exif_ifd, second))
    payload = b'Exif\x00\x00MM\x00\x2a' + struct.pack('>I', first) + body
    return b'\xff\xe1' + struct.pack('>H', len(payload) + 2) + payload


def camera_exif():
    """A camera's usual fields, and how the details panel shows them."""
    ifd0 = [(0x010f, ASCII, 'Acme'), (0x0110, ASCII, 'Acme Snap 5')]
    exif_ifd = [(0x9003, ASCII, '2024:05:01 12:34:56'), (0xa434, ASCII, 'Zoomy 50mm F1.8'),
                (0x829a, RATIONAL, (1, 125)), (0x829d, RATIONAL, (28, 10)),
                (0x8827, SHORT, 400), (0x920a, RATIONAL, (50, 1))]
    shown = [('Date', '2024:05:01 12:34:56'), ('Camera', 'Acme Snap 5'),
             ('Lens', 'Zoomy 50mm F1.8'), ('Exposure', '1/125 sec.'), ('Aperture', 'f/2.8'),
             ('ISO', '400'), ('Focal length', '50.0 mm')]
    return exif_segment(ifd0, exif_ifd), shown


def write_jpeg_with(path, picture, segment):
    """`picture` as JPEG with `segment` right after the start marker."""
    plain = path + '.plain.jpg'
    pixbuf.save(picture, plain, 'jpeg')
    with open(plain, 'rb') as f:
        data = f.read()
    import os
    os.remove(plain)
    with open(path, 'wb') as f:
        f.write(data[:2] + segment + data[2:])


# ---- colour profiles ----

_lcms = ctypes.CDLL('liblcms2.so.2')


class _xyY(ctypes.Structure):
    _fields_ = [('x', ctypes.c_double), ('y', ctypes.c_double), ('Y', ctypes.c_double)]


def _proto(name, restype, *argtypes):
    function = getattr(_lcms, name)
    function.restype, function.argtypes = restype, list(argtypes)
    return function


_p = ctypes.c_void_p
_build_gamma = _proto('cmsBuildGamma', _p, _p, ctypes.c_double)
_create_rgb = _proto('cmsCreateRGBProfile', _p, ctypes.POINTER(_xyY), ctypes.POINTER(_xyY * 3),
                     ctypes.POINTER(_p * 3))
_save_to_mem = _proto('cmsSaveProfileToMem', ctypes.c_int, _p, _p,
                      ctypes.POINTER(ctypes.c_uint32))
_open_mem = _proto('cmsOpenProfileFromMem', _p, ctypes.c_char_p, ctypes.c_uint32)
_srgb = _proto('cmsCreate_sRGBProfile', _p)
_create_transform = _proto('cmsCreateTransform', _p, _p, ctypes.c_uint32, _p, ctypes.c_uint32,
                           ctypes.c_uint32, ctypes.c_uint32)
_do_transform = _proto('cmsDoTransform', None, _p, ctypes.c_char_p, _p, ctypes.c_uint32)
_delete_transform = _proto('cmsDeleteTransform', None, _p)
_close = _proto('cmsCloseProfile', ctypes.c_int, _p)
_free_curve = _proto('cmsFreeToneCurve', None, _p)


def wide_profile():
    """An RGB profile far from sRGB (wide primaries, gamma 1.8), as lcms2
    writes it."""
    white = _xyY(0.3127, 0.3290, 1.0)
    primaries = (_xyY * 3)(_xyY(0.68, 0.32, 1), _xyY(0.20, 0.74, 1), _xyY(0.14, 0.05, 1))
    curve = _build_gamma(None, 1.8)
    profile = _create_rgb(ctypes.byref(white), ctypes.byref(primaries),
                          ctypes.byref((_p * 3)(curve, curve, curve)))
    size = ctypes.c_uint32(0)
    _save_to_mem(profile, None, ctypes.byref(size))
    memory = ctypes.create_string_buffer(size.value)
    _save_to_mem(profile, memory, ctypes.byref(size))
    _close(profile)
    _free_curve(curve)
    return memory.raw[:size.value]


def lcms_to_srgb(icc, pixels, count, alpha):
    """lcms2's own transform of `count` RGB (or RGBA) pixels from `icc` to
    sRGB, perceptual, as bytes."""
    kind = 0x40099 if alpha else 0x40019
    source, target = _open_mem(icc, len(icc)), _srgb()
    transform = _create_transform(source, kind, target, kind, 0, 0x04000000 if alpha else 0)
    out = ctypes.create_string_buffer(len(pixels))
    _do_transform(transform, pixels, out, count)
    _delete_transform(transform)
    _close(source)
    _close(target)
    return out.raw


def save_with_profile(picture, path, kind, icc):
    """`picture` saved as `kind` by gdk-pixbuf with `icc` embedded (its
    "icc-profile" option; PNG is written by hand, see png_with_profile)."""
    if kind == 'png':
        pixbuf.save(picture, path, 'png')
        with open(path, 'rb') as f:
            data = f.read()
        with open(path, 'wb') as f:
            f.write(png_with_profile(data, icc))
        return
    wrapped = pixbuf.wrap(picture)
    keys = (ctypes.c_char_p * 2)(b'icc-profile', None)
    values = (ctypes.c_char_p * 2)(base64.b64encode(icc), None)
    error = ctypes.POINTER(pixbuf.GError)()
    if not pixbuf._savev(wrapped.pixbuf, path.encode() if not isinstance(path, bytes) else path,
                         kind.encode(), ctypes.cast(keys, _p), ctypes.cast(values, _p),
                         ctypes.byref(error)):
        raise RuntimeError('cannot save %s: %s' % (path, error.contents.message))


def _chunk(kind, body):
    return (struct.pack('>I', len(body)) + kind + body +
            struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff))


def png_with_profile(png, icc):
    """A PNG file's bytes with an iCCP chunk after its header chunk
    (gdk-pixbuf's own PNG writer refuses RGB profiles as Debian 12 has it)."""
    end_of_header = 8 + 4 + 4 + 13 + 4
    return (png[:end_of_header] + _chunk(b'iCCP', b'wide\x00\x00' + zlib.compress(icc)) +
            png[end_of_header:])


# ---- animated GIF ----

def gif(width, height, palette, frames):
    """An animated GIF, looping: `palette` up to 128 RGB triples, `frames`
    [(x, y, width, height, indexes, delay in hundredths)], each frame laid
    over the one before. Codes stay 8 bits wide (a clear code every 100), so
    the LZW stream is the indexes themselves."""
    colours = list(palette) + [(0, 0, 0)] * (128 - len(palette))
    out = [b'GIF89a', struct.pack('<HHBBB', width, height, 0xf6, 0, 0),
           b''.join(struct.pack('BBB', *c) for c in colours),
           b'!\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00']
    for x, y, w, h, indexes, delay in frames:
        out.append(b'!\xf9\x04' + struct.pack('<BHBB', 1 << 2, delay, 0, 0))
        out.append(b',' + struct.pack('<HHHHB', x, y, w, h, 0))
        codes = bytearray()
        for start in range(0, len(indexes), 100):
            codes.append(128)
            codes.extend(indexes[start:start + 100])
        codes.append(129)
        blocks = b''.join(struct.pack('B', len(codes[i:i + 255])) + bytes(codes[i:i + 255])
                          for i in range(0, len(codes), 255))
        out.append(b'\x07' + blocks + b'\x00')
    out.append(b';')
    return b''.join(out)


def patch_frames(width, height, palette, patches):
    """A GIF whose first frame is colour 0 all over and whose later frames
    each paint one patch (x, y, w, h, colour, delay); with the frames' own
    pictures, as RGB, in turn (the first one's delay is that of patches[0])."""
    frames = [(0, 0, width, height, [0] * (width * height), patches[0][5])]
    rgb = [bytearray(struct.pack('BBB', *palette[0]) * (width * height))]
    for x, y, w, h, colour, delay in patches[1:]:
        frames.append((x, y, w, h, [colour] * (w * h), delay))
        picture = bytearray(rgb[-1])
        for row in range(y, y + h):
            picture[(row * width + x) * 3:(row * width + x + w) * 3] = \
                struct.pack('BBB', *palette[colour]) * w
        rgb.append(picture)
    return gif(width, height, palette, frames), [bytes(p) for p in rgb]


# ---- animated WebP ----

_webp = ctypes.CDLL('libwebp.so.7')
_encode_lossless = _webp.WebPEncodeLosslessRGBA
_encode_lossless.restype = ctypes.c_size_t
_encode_lossless.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                             ctypes.POINTER(ctypes.c_void_p)]
_webp_free = _webp.WebPFree
_webp_free.restype, _webp_free.argtypes = None, [ctypes.c_void_p]


def _riff_chunk(kind, body):
    return kind + struct.pack('<I', len(body)) + body + (b'\x00' if len(body) % 2 else b'')


def _uint24(value):
    return struct.pack('<I', value)[:3]


def _lossless_bitstream(rgba, width, height):
    """The VP8L chunk of libwebp's lossless encoding of packed RGBA rows."""
    output = ctypes.c_void_p()
    size = _encode_lossless(bytes(rgba), width, height, width * 4, ctypes.byref(output))
    if not size:
        raise RuntimeError('libwebp could not encode the frame')
    try:
        data = ctypes.string_at(output, size)
    finally:
        _webp_free(output)
    assert data[:4] == b'RIFF' and data[8:12] == b'WEBP' and data[12:16] == b'VP8L', data[:16]
    return data[12:]  # the first chunk, the image's only one


def animated_webp(width, height, frames):
    """An animated WebP, looping: `frames` [(packed RGBA rows of the whole
    canvas, duration in ms)], each replacing the one before (no blending, no
    disposal)."""
    body = [_riff_chunk(b'VP8X', struct.pack('B', 0x12) + b'\x00' * 3 + _uint24(width - 1) +
                        _uint24(height - 1)),  # animation and alpha
            _riff_chunk(b'ANIM', struct.pack('<IH', 0, 0))]
    for rgba, duration in frames:
        header = (_uint24(0) + _uint24(0) + _uint24(width - 1) + _uint24(height - 1) +
                  _uint24(duration) + struct.pack('B', 0x02))  # no blending
        body.append(_riff_chunk(b'ANMF', header + _lossless_bitstream(rgba, width, height)))
    data = b'WEBP' + b''.join(body)
    return b'RIFF' + struct.pack('<I', len(data)) + data
