"""The expected pictures: one whole-image gdk-pixbuf call over the scaled
image (and the sharpening over its one-pixel ring), composed into a window the
way a host's view shows it. Written straight from the rendering rules, apart
from the engine's code."""
import ctypes

_gp = ctypes.CDLL('libgdk_pixbuf-2.0.so.0')
_gobject = ctypes.CDLL('libgobject-2.0.so.0')
_gp.gdk_pixbuf_new_from_data.restype = ctypes.c_void_p
_gp.gdk_pixbuf_new_from_data.argtypes = [
    ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
    ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
_gp.gdk_pixbuf_scale.argtypes = [ctypes.c_void_p, ctypes.c_void_p] + [ctypes.c_int] * 4 + \
    [ctypes.c_double] * 4 + [ctypes.c_int]
_gp.gdk_pixbuf_composite_color.argtypes = [ctypes.c_void_p, ctypes.c_void_p] + \
    [ctypes.c_int] * 4 + [ctypes.c_double] * 4 + [ctypes.c_int] * 4 + [ctypes.c_int] + \
    [ctypes.c_uint32] * 2
_gobject.g_object_unref.argtypes = [ctypes.c_void_p]

NEAREST, HYPER = 0, 3
CHECK_LIGHT, CHECK_DARK = 0x999999, 0x666666


def to_rgb(pixels, fmt):
    """RGB8 or RGBA8 bytes as given; L8 grown to its RGB8 twin (R = G = B)."""
    if fmt == 3:
        grown = bytearray(len(pixels) * 3)
        grown[0::3] = grown[1::3] = grown[2::3] = bytearray(pixels)
        return bytes(grown), 1
    return pixels, fmt


def scale_whole(pixels, fmt, width, height, zoom_x, zoom_y, interp, ring=0):
    """The scaled image (plus `ring` pixels around it) in one call, as RGB rows."""
    pixels, fmt = to_rgb(pixels, fmt)
    channels = 4 if fmt == 2 else 3
    out_w = int(width * zoom_x) + 2 * ring
    out_h = int(height * zoom_y) + 2 * ring
    src_buf = ctypes.create_string_buffer(pixels, len(pixels))
    dst_buf = ctypes.create_string_buffer(out_w * out_h * 3)
    src = _gp.gdk_pixbuf_new_from_data(src_buf, 0, fmt == 2, 8, width, height,
                                       width * channels, None, None)
    dst = _gp.gdk_pixbuf_new_from_data(dst_buf, 0, False, 8, out_w, out_h, out_w * 3,
                                       None, None)
    if fmt == 2:
        _gp.gdk_pixbuf_composite_color(src, dst, 0, 0, out_w, out_h, ring, ring, zoom_x,
                                       zoom_y, interp, 255, -ring, -ring, 16, CHECK_LIGHT,
                                       CHECK_DARK)
    else:
        _gp.gdk_pixbuf_scale(src, dst, 0, 0, out_w, out_h, ring, ring, zoom_x, zoom_y, interp)
    _gobject.g_object_unref(src)
    _gobject.g_object_unref(dst)
    return dst_buf.raw, out_w, out_h


def sharpen(rgb, width, height, strength=25):
    """The 3 x 3 sharpening of a picture that carries a one-pixel ring; the
    result is the inner (width - 2) x (height - 2)."""
    data = bytearray(rgb)
    out = bytearray((width - 2) * (height - 2) * 3)
    div = strength - 8
    stride = width * 3
    for y in range(1, height - 1):
        for x in range(1, width - 1):
            for c in range(3):
                i = y * stride + x * 3 + c
                n = (data[i - stride - 3] + data[i - stride] + data[i - stride + 3] +
                     data[i - 3] + data[i + 3] +
                     data[i + stride - 3] + data[i + stride] + data[i + stride + 3])
                v = int(float(div // 2 + strength * data[i] - n) / div)  # toward zero
                out[((y - 1) * (width - 2) + x - 1) * 3 + c] = min(max(v, 0), 255)
    return bytes(out)


def quality_way(width, height, zoom_x, zoom_y):
    """(interpolation, sharpened) of the quality pass at this zoom."""
    sw, sh = int(width * zoom_x), int(height * zoom_y)
    if sw < 32 or sh < 32 or (sw == width and sh == height):
        return NEAREST, False
    if sw > 4 * width and sh > 4 * height:
        return NEAREST, False
    if sw > 2 * width and sh > 2 * height:
        return HYPER, False
    return HYPER, True


def scaled_picture(pixels, fmt, width, height, zoom_x, zoom_y, quality):
    """The whole scaled image as the fast (quality False) or quality pass makes it."""
    if not quality:
        return scale_whole(pixels, fmt, width, height, zoom_x, zoom_y, NEAREST)
    interp, sharpened = quality_way(width, height, zoom_x, zoom_y)
    if not sharpened:
        return scale_whole(pixels, fmt, width, height, zoom_x, zoom_y, interp)
    ringed, rw, rh = scale_whole(pixels, fmt, width, height, zoom_x, zoom_y, HYPER, ring=1)
    return sharpen(ringed, rw, rh), rw - 2, rh - 2


def compose_window(picture, pic_w, pic_h, win_w, win_h, offset_x, offset_y, background):
    """A window of background colour with the picture placed at the offset."""
    bg = bytes(bytearray([background >> 16 & 255, background >> 8 & 255, background & 255]))
    rows = []
    for wy in range(win_h):
        sy = wy - offset_y
        if not 0 <= sy < pic_h:
            rows.append(bg * win_w)
            continue
        left = min(max(offset_x, 0), win_w)
        right = min(max(offset_x + pic_w, 0), win_w)
        start = (sy * pic_w + left - offset_x) * 3
        rows.append(bg * left + picture[start:start + (right - left) * 3] +
                    bg * (win_w - right))
    return b''.join(rows)
