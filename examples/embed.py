"""The smallest complete host: one view, one image, zoom and pan, a repaint
request and the idle loop, painted into an offscreen context and saved.

    embed.py [OUT.png]"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.environ.get('IMAGERENDERER_BUILD', os.path.join(ROOT, 'build')),
                os.path.join(ROOT, 'platform')]
import gfxlayer  # noqa: E402  the graphics layer: views and contexts
import _no_vantrel_imagerenderer as m  # noqa: E402

WIDTH, HEIGHT = 400, 300  # the view, in window pixels
IMAGE_WIDTH, IMAGE_HEIGHT = 256, 256
ZOOM, OFFSET = (1.5, 1.0), (8, 22)


def image_pixels():
    """RGB8 rows, packed: red grows to the right, green downwards."""
    return bytes(bytearray(v for y in range(IMAGE_HEIGHT) for x in range(IMAGE_WIDTH)
                           for v in (x, y, x ^ y)))


def main(out_path):
    woken = []
    m.init(lambda: woken.append(1))  # called when work is queued; a GUI schedules idle work here
    context = gfxlayer.BitmapContext(WIDTH, HEIGHT)  # a window's context in a real host
    context.make_current()  # tiles land in the current context
    view = gfxlayer.view_register(0, 0, WIDTH, HEIGHT)
    renderer = m.create(view)

    pixels = image_pixels()
    m.set_image_string(renderer, pixels, 1, IMAGE_WIDTH, IMAGE_HEIGHT)  # 1: RGB8, read in place
    m.set_window_size(renderer, WIDTH, HEIGHT)
    m.set_scale(renderer, *ZOOM)  # zoom per axis
    m.set_offset(renderer, *OFFSET)  # where the image's top-left corner lies in the view
    m.refresh_rect(renderer, 0, 0, WIDTH, HEIGHT)  # queue the whole view

    while woken:  # the idle loop: a few tile regions per call, fast pass first
        del woken[:]
        while m.on_idle(renderer):
            pass
    context.write_png(out_path)
    m.free(renderer)
    gfxlayer.view_unregister(view)
    context.destroy()


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'embed.png')
