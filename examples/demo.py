"""A short scripted host: creates a renderer, hands it an image, zooms and
pans it, and prints the geometry it gets back."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.abspath(os.environ.get('IMAGERENDERER_BUILD',
                                                  os.path.join(ROOT, 'build'))))
import _no_vantrel_imagerenderer as m  # noqa: E402


def gradient(width, height):
    return ''.join(chr(x * 255 // max(width - 1, 1)) + chr(y * 255 // max(height - 1, 1)) + '\x80'
                   for y in range(height) for x in range(width))


def main():
    wakeups = []
    m.init(lambda: wakeups.append(1))
    r = m.create(0)
    width, height = 640, 480
    pixels = gradient(width, height)
    m.set_image_string(r, pixels, 1, width, height)
    m.set_window_size(r, 800, 600)
    for zoom_x, zoom_y, pan in [(1.0, 1.0, (0, 0)), (0.5, 0.5, (200, 150)),
                                (2.0, 2.0, (-320, -240)), (3.0, 0.75, (-100, 60)),
                                (1000.0, 0.001, (0, 0))]:
        m.set_scale(r, zoom_x, zoom_y)
        m.set_offset(r, *pan)
        x, y, w, h = m.get_image_rect(r)
        sys.stdout.flush()
        print 'zoom %g x %g, pan %s: image covers window rect x=%d y=%d %dx%d' % (
            zoom_x, zoom_y, pan, x, y, w, h)
        sys.stdout.flush()
    m.free(r)


if __name__ == '__main__':
    main()
