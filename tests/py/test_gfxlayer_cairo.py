"""Contexts of the graphics layer over a cairo.Context the host hands over,
as a GTK draw handler receives it: the module paints through it into a cairo
image surface, byte for byte what it paints into a bitmap context, inside
the host's transform and clip and at the target's device scale; the host's
context comes back as it was handed over. Where pycairo is missing the
feature says so. Device scale on bitmap contexts is checked here too, as
the oracle of the scaled cases."""
import ctypes
import sys
import unittest

import hostlib
import gfxlayer
import _no_vantrel_imagerenderer as m

try:
    gfxlayer.cairo_bridge()
    import cairo
    MISSING = None
except gfxlayer.CairoUnavailable as error:
    cairo = None
    MISSING = str(error)

W, H = 150, 110
SRC_W, SRC_H = 120, 90
SOURCE = hostlib.pixel_bytes(v for y in range(SRC_H) for x in range(SRC_W)
                             for v in (x * 2 & 255, y * 3 & 255, (x ^ y) & 255))
MARK = 0x5a2d81  # what the host painted before the hand-over
MARK_RGB = hostlib.pixel_bytes([MARK >> 16, (MARK >> 8) & 255, MARK & 255])


def paint(context, width, height, zoom=(1.5, 1.3), offset=(3, -4), view_bounds=None):
    """Paints the test image through the module into `context`, made current,
    over a window of width x height user units, both passes."""
    context.make_current()
    view = gfxlayer.view_register(*view_bounds) if view_bounds else 0
    with hostlib.Quiet():
        r = m.create(view)
        m.set_image_string(r, SOURCE, 1, SRC_W, SRC_H)
        m.set_scale(r, zoom[0], zoom[1])
        m.set_offset(r, offset[0], offset[1])
        m.set_window_size(r, width, height)
        m.refresh_rect(r, 0, 0, width, height)
        while m.on_idle(r):
            pass
        m.free(r)
    if view:
        gfxlayer.view_unregister(view)
    gfxlayer.make_current(None)


def bitmap_picture(width, height, scale=1, **how):
    context = gfxlayer.BitmapContext(width * scale, height * scale)
    if scale != 1:
        context.set_device_scale(scale)
    context.clear(MARK)
    paint(context, width, height, **how)
    rgb = context.read_pixels()
    context.destroy()
    return rgb


def upsampled(rgb, width, height, k):
    """Every pixel of a width x height RGB picture as a k x k square."""
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            row += bytearray(rgb[(y * width + x) * 3:(y * width + x) * 3 + 3]) * k
        rows += [bytes(row)] * k
    return b''.join(rows)


def surface_rgb(surface):
    """An RGB24 image surface's pixels as packed RGB, top row first."""
    surface.flush()
    data = bytes(surface.get_data())
    stride, width = surface.get_stride(), surface.get_width()
    big = sys.byteorder == 'big'
    out = bytearray()
    for y in range(surface.get_height()):
        row = data[y * stride:y * stride + width * 4]
        for x in range(0, width * 4, 4):
            out += bytearray(row[x + 1:x + 4] if big else (row[x + 2], row[x + 1], row[x]))
    return bytes(out)


class DeviceScaleTest(unittest.TestCase):
    """Under every interpreter: a bitmap at device scale k shows, at k x k
    pixels each, what a bitmap at scale 1 shows."""

    def test_scale_two_makes_each_user_unit_two_by_two_pixels(self):
        one = bitmap_picture(W, H)
        self.assertEqual(bitmap_picture(W, H, scale=2), upsampled(one, W, H, 2))

    def test_scale_is_reported_and_refused_when_unusable(self):
        context = gfxlayer.BitmapContext(8, 8)
        self.assertEqual(context.device_scale, 1)
        context.set_device_scale(3)
        self.assertEqual((context.device_scale, context.ctm()), (3, (3, 0, 0, 3, 0, 0)))
        for bad in (0, -1, float('inf'), float('nan')):
            self.assertRaises(ValueError, context.set_device_scale, bad)
        self.assertEqual(context.device_scale, 3)
        context.destroy()


class MissingPycairoTest(unittest.TestCase):

    def test_says_plainly_that_pycairo_is_missing(self):
        try:
            import cairo  # noqa: F401
        except ImportError:
            pass
        else:
            # The build makes the bridge for every interpreter with pycairo
            # (the setup script installs its C interface).
            self.assertIsNone(MISSING)
            return
        self.assertIn('pycairo is missing', MISSING)
        with self.assertRaises(gfxlayer.CairoUnavailable) as raised:
            gfxlayer.CairoContext(object(), W, H)
        self.assertIn('pycairo is missing', str(raised.exception))


@unittest.skipIf(MISSING, MISSING)
class CairoContextTest(unittest.TestCase):

    def host_context(self, width, height, scale=1):
        """An image surface of width x height user units at device scale
        `scale`, cleared to MARK, and a cairo.Context on it."""
        surface = cairo.ImageSurface(cairo.FORMAT_RGB24, width * scale, height * scale)
        surface.set_device_scale(scale, scale)
        cr = cairo.Context(surface)
        cr.set_source_rgb(((MARK >> 16) & 255) / 255.0, ((MARK >> 8) & 255) / 255.0,
                          (MARK & 255) / 255.0)
        cr.paint()
        return surface, cr

    # Each case: the host context's device scale, where the widget lies in
    # the surface (the host's translation and clip), the scale the layer is
    # told to use (None: the target's), and the device scale of the bitmap
    # whose picture the widget's pixels must equal.
    CASES = [
        ('plain', 1, (0, 0), None, 1),
        ('a widget inside a larger window', 1, (31, 17), None, 1),
        ('HiDPI, in the host units', 2, (0, 0), None, 2),
        ('HiDPI widget inside a window', 2, (9, 5), None, 2),
        ('HiDPI, one user unit per pixel', 2, (0, 0), 1, 1),
    ]

    def test_paints_what_a_bitmap_paints(self):
        for name, scale, (left, top), told, bitmap_scale in self.CASES:
            margin = 2 * max(left, top)
            full_w, full_h = W + margin, H + margin
            surface, cr = self.host_context(full_w, full_h, scale)
            cr.translate(left, top)
            cr.rectangle(0, 0, W, H)
            cr.clip()
            handed = (cr.get_matrix(), cr.clip_extents())
            context = gfxlayer.CairoContext(cr, W, H)
            self.assertEqual(context.device_scale, scale, name)
            self.assertEqual((context.width, context.height), (W * scale, H * scale), name)
            self.assertEqual(context.clip_extents(), (0, 0, W * scale, H * scale), name)
            if told:
                context.set_device_scale(told)
            units = scale // (told or scale)
            paint(context, W * units, H * units)
            context.destroy()
            self.assertEqual((cr.get_matrix(), cr.clip_extents()), handed, name)

            # The widget shows the bitmap's picture, and nothing else changed.
            expected = bitmap_picture(W * units, H * units, scale=bitmap_scale)
            side, row_bytes = full_w * scale, W * scale * 3
            rows = []
            for j in range(full_h * scale):
                row = MARK_RGB * side
                k = j - top * scale
                if 0 <= k < H * scale:
                    row = (row[:left * scale * 3] + expected[k * row_bytes:(k + 1) * row_bytes] +
                           row[left * scale * 3 + row_bytes:])
                rows.append(row)
            self.assertTrue(surface_rgb(surface) == b''.join(rows), name)

    def test_fills_and_views_stay_inside_the_host_clip(self):
        surface, cr = self.host_context(60, 40)
        cr.rectangle(10, 5, 30, 20)
        cr.clip()
        context = gfxlayer.CairoContext(cr, 60, 40)
        context.fill_rect(0, 0, 60, 40, 0x00ff00)
        context.destroy()
        green = hostlib.pixel_bytes([0, 255, 0])
        expected = b''.join((green if 10 <= x < 40 and 5 <= y < 25 else MARK_RGB)
                            for y in range(40) for x in range(60))
        self.assertTrue(surface_rgb(surface) == expected)

    def test_the_host_state_comes_back_whatever_the_module_left(self):
        surface, cr = self.host_context(40, 30)
        cr.translate(4, 3)
        cr.set_operator(cairo.OPERATOR_XOR)
        before = (cr.get_matrix(), cr.clip_extents(), cr.get_operator())
        context = gfxlayer.CairoContext(cr, 20, 20)
        lib, handle = gfxlayer.lib, ctypes.c_void_p(context.handle)
        # Unbalanced saves, a transform and a clip, as a faulty host might leave.
        lib.pf_context_save_gstate(handle)
        lib.pf_context_translate_ctm(handle, ctypes.c_double(5), ctypes.c_double(5))
        lib.pf_context_save_gstate(handle)
        lib.pf_context_clip_to_rect(handle, gfxlayer.PfRect(0, 0, 2, 2))
        self.assertEqual(context.ctm()[4:], (5, 5))  # from the host's origin
        context.destroy()
        self.assertEqual((cr.get_matrix(), cr.clip_extents(), cr.get_operator()), before)

    def test_what_it_does_not_offer_and_what_it_refuses(self):
        surface, cr = self.host_context(10, 10)
        context = gfxlayer.CairoContext(cr, 10, 10)
        for call in (context.read_pixels, lambda: context.write_png('/dev/null'),
                     lambda: context.scroll(0, 0, 10, 10, 1, 1)):
            self.assertRaises(RuntimeError, call)
        self.assertEqual(gfxlayer.lib.pf_context_scroll(context.handle, 0, 0, 10, 10, 1, 1,
                                                         None, 0), -1)
        self.assertEqual(gfxlayer.lib.pf_context_read_pixels(context.handle, b'\0' * 300, 300),
                         -1)
        context.destroy()
        for size in ((0, 10), (10, -1), (40000, 1)):
            self.assertRaises(RuntimeError, gfxlayer.CairoContext, cr, *size)
        self.assertRaises(TypeError, gfxlayer.CairoContext, surface, 10, 10)

    def test_the_layer_keeps_the_cairo_context_alive(self):
        surface, cr = self.host_context(20, 20)
        context = gfxlayer.CairoContext(cr, 20, 20)
        del cr
        context.cr = None
        import gc
        gc.collect()
        context.fill_rect(0, 0, 20, 20, 0x0000ff)
        context.destroy()
        self.assertTrue(surface_rgb(surface) == hostlib.pixel_bytes([0, 0, 255]) * 400)


if __name__ == '__main__':
    unittest.main()
