"""The picture shown when no file is named: made here, so that the viewer
shows both passes and the checkerboard without any file."""
import math

from . import pixbuf


def builtin_picture(width=960, height=640):
    """RGBA8, made here: a colour field under a zone plate whose rings reach
    the pixel's own frequency at the edge, a 1-pixel grid and checker, an alpha
    ramp on the right and a round hole, so both passes and the checkerboard
    show."""
    count = width * height
    red = bytearray(255 * x // (width - 1) for x in range(width)) * height
    blue = bytearray()
    for y in range(height):
        blue += bytearray([255 - 255 * y // (height - 1)]) * width
    green = _zone_plate(width, height)
    alpha = bytearray(_alpha_row(width)) * height
    out = bytearray(count * 4)
    out[0::4], out[1::4], out[2::4], out[3::4] = red, green, blue, alpha
    _draw_grid(out, width, height, 32)
    _draw_fine_checker(out, width, 16, 16, 128)
    _punch_hole(out, width, height, int(width * 0.22), int(height * 0.72), height // 6)
    return pixbuf.Picture(bytes(out), pixbuf.RGBA8, width, height, name='built-in picture')


def _zone_plate(width, height):
    steps = 4096
    cx, cy = width * 0.4, height * 0.45
    radius = math.hypot(max(cx, width - cx), max(cy, height - cy))
    # cos(k r^2) has the local frequency k r / pi: half a cycle per pixel at `radius`.
    per_step = math.pi / (2 * radius) * steps / (2 * math.pi)
    table = [int(127.5 + 127.5 * math.cos(2 * math.pi * i / steps)) for i in range(steps)]
    across = [int((x - cx) ** 2 * per_step) for x in range(width)]
    plate = bytearray()
    mask = steps - 1
    for y in range(height):
        down = int((y - cy) ** 2 * per_step)
        plate += bytearray(table[(a + down) & mask] for a in across)
    return plate


def _alpha_row(width):
    start = int(width * 0.62)
    return [255 if x < start else 255 * (width - 1 - x) // (width - 1 - start)
            for x in range(width)]


def _draw_grid(out, width, height, step):
    stride = width * 4
    line = b'\x00\x00\x00\xff' * width
    for y in range(step, height, step):
        out[y * stride:(y + 1) * stride] = line
    for x in range(step, width, step):
        for channel in range(3):
            out[x * 4 + channel::stride] = b'\x00' * height


def _draw_fine_checker(out, width, left, top, size):
    stride = width * 4
    for y in range(top, top + size):
        cells = (b'\xff\xff\xff\xff\x00\x00\x00\xff' if y % 2 else
                 b'\x00\x00\x00\xff\xff\xff\xff\xff') * (size // 2)
        out[y * stride + left * 4:y * stride + (left + size) * 4] = cells


def _punch_hole(out, width, height, cx, cy, radius):
    for y in range(max(0, cy - radius), min(height, cy + radius + 1)):
        half = int(math.sqrt(max(0, radius * radius - (y - cy) ** 2)))
        x0, x1 = max(0, cx - half), min(width, cx + half + 1)
        out[(y * width + x0) * 4 + 3:(y * width + x1) * 4:4] = b'\x00' * (x1 - x0)
