"""A GTK 3 host on a private Xvfb, painting in its draw handler through the
cairo context GTK hands over (gfxlayer.CairoContext): what reaches the
window is byte for byte what a bitmap context shows, at GDK_SCALE 1 and 2
(at 2 the whole widget, each unit 2 x 2 pixels). Runs under the interpreters
that have GTK 3's introspection and pycairo (Debian's python3); skipped with
the reason elsewhere."""
import os
import subprocess
import sys
import tempfile
import unittest

import hostlib
from test_gfxlayer_cairo import H, W, bitmap_picture
from xserver import PrivateXServer

SERVER = PrivateXServer()

# The host, in a process of its own for each GDK_SCALE (GDK reads it once).
# It paints the widget as test_gfxlayer_cairo.paint does, both passes inside
# the handler, then writes what the server shows of the widget to argv[1].
HOST = '''
import math, sys
sys.path[:0] = %(paths)r
import gi
gi.require_version('Gtk', '3.0')
gi.require_version('GdkX11', '3.0')
from gi.repository import Gdk, GdkX11, GLib, Gtk
import gfxlayer
import _no_vantrel_imagerenderer as m
import hostlib
from test_gfxlayer_cairo import H, MARK, SOURCE, SRC_H, SRC_W, W

with hostlib.Quiet():
    renderer = m.create(0)
    m.set_image_string(renderer, SOURCE, 1, SRC_W, SRC_H)
    m.set_scale(renderer, 1.5, 1.3)
    m.set_offset(renderer, 3, -4)
scales = []


def draw(area, cr):
    width, height = area.get_allocated_width(), area.get_allocated_height()
    context = gfxlayer.CairoContext(cr, width, height)
    scales.append(context.device_scale)
    context.make_current()
    # What the image leaves uncovered, as the bitmap shows it.
    context.fill_rect(0, 0, context.width, context.height, MARK)
    x1, y1, x2, y2 = cr.clip_extents()
    x, y = int(math.floor(x1)), int(math.floor(y1))
    with hostlib.Quiet():
        m.set_window_size(renderer, width, height)
        m.refresh_rect(renderer, x, y, int(math.ceil(x2)) - x, int(math.ceil(y2)) - y)
        m.process_queue(renderer, 0, 1)
        m.process_queue(renderer, 0, 0)
    context.destroy()
    GLib.idle_add(grab)
    return True


def grab():
    Gdk.Display.get_default().sync()  # GTK's drawing has reached the server
    scale = window.get_scale_factor()
    left, top = area.translate_coordinates(window, 0, 0)
    seen = gfxlayer.WindowContext(window.get_window().get_xid())
    rgb, side = seen.read_pixels(), seen.width
    seen.destroy()
    widget = b''.join(rgb[((top * scale + j) * side + left * scale) * 3:
                          ((top * scale + j) * side + (left + W) * scale) * 3]
                      for j in range(H * scale))
    with open(sys.argv[1], 'wb') as out:
        out.write(('%%d %%r\\n' %% (scale, scales[0])).encode('ascii') + widget)
    Gtk.main_quit()
    return False


window = Gtk.Window()
area = Gtk.DrawingArea()
area.set_size_request(W, H)
area.connect('draw', draw)
window.add(area)
window.show_all()
Gtk.main()
'''


def gtk_missing():
    with open(os.devnull, 'w') as devnull:
        found = subprocess.call(
            [sys.executable, '-c', "import cairo, gi; gi.require_version('Gtk', '3.0'); "
             "gi.require_version('GdkX11', '3.0'); from gi.repository import Gtk, GdkX11"],
            stdout=devnull, stderr=devnull) == 0
    return None if found else ('%s has no GTK 3 introspection or pycairo (Debian: python3-gi, '
                               'python3-gi-cairo, gir1.2-gtk-3.0 for its python3)'
                               % sys.executable)


MISSING = gtk_missing()


def setUpModule():
    if MISSING:
        raise unittest.SkipTest(MISSING)
    if not SERVER.start():
        raise AssertionError('Xvfb cannot start: no private X server for the GTK host')


def tearDownModule():
    SERVER.stop()


class GtkHostTest(unittest.TestCase):

    def run_host(self, gdk_scale):
        env = dict(os.environ, DISPLAY=SERVER.display, GDK_SCALE=str(gdk_scale))
        env.pop('GDK_DPI_SCALE', None)
        env.pop('WAYLAND_DISPLAY', None)
        handle, path = tempfile.mkstemp(prefix='gtk-host-')
        os.close(handle)
        try:
            child = subprocess.Popen([sys.executable, '-c', HOST % {'paths': hostlib.PATHS},
                                      path], env=env, stderr=subprocess.PIPE)
            err = child.communicate()[1]
            self.assertEqual(child.returncode, 0, hostlib.text(err))
            with open(path, 'rb') as f:
                header, widget = f.read().split(b'\n', 1)
        finally:
            os.remove(path)
        window_scale, context_scale = header.decode('ascii').split()
        return int(window_scale), float(context_scale), widget

    def test_the_window_shows_what_a_bitmap_shows_at_each_scale(self):
        for gdk_scale in (1, 2):
            window_scale, context_scale, widget = self.run_host(gdk_scale)
            self.assertEqual((window_scale, context_scale), (gdk_scale, gdk_scale))
            self.assertTrue(widget == bitmap_picture(W, H, scale=gdk_scale),
                            'GDK_SCALE=%d' % gdk_scale)


if __name__ == '__main__':
    unittest.main()
