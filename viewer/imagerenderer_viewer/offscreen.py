"""The same session as the window's, painted into a bitmap context when
there is no display, with the picture after each pass written as PNG."""
import os

from . import pixbuf
from .idle import FAST, IDLE_BUDGET, QUALITY, IdleScheduler
from .session import Session


def offscreen_run(module, gfx, picture, width, height, out_dir, budget=IDLE_BUDGET,
                  stem='viewer'):
    """Paints the same session as the window would, into a bitmap context:
    fits the picture, queues the whole view, and works the queue off through
    the idle scheduler. Writes `stem`-fast.png, the picture as the fast pass
    left it, and `stem`-quality.png, the one after the quality pass; returns
    (fast path, fast pass's rendering seconds, quality path, quality pass's
    rendering seconds, stats)."""
    if not os.path.isdir(out_dir):
        os.makedirs(out_dir)
    callbacks = []
    scheduler = IdleScheduler(callbacks.append, budget)
    module.init(scheduler.wakeup)
    context = gfx.BitmapContext(width, height)
    context.make_current()
    paths = {FAST: os.path.join(out_dir, stem + '-fast.png'),
             QUALITY: os.path.join(out_dir, stem + '-quality.png')}
    shots = {}

    def listener(session, event):
        if event == 'fast-done':
            shots[FAST] = context.read_pixels()

    session = Session(module, gfx, scheduler, picture, context, width, height,
                      listener=listener)
    try:
        session.repaint()
        while callbacks:
            callbacks.pop(0)()
        pixbuf.save(pixbuf.Picture(shots[FAST], pixbuf.RGB8, width, height), paths[FAST], 'png')
        context.write_png(paths[QUALITY])
        return (paths[FAST], session.seconds[FAST], paths[QUALITY], session.seconds[QUALITY],
                scheduler.stats)
    finally:
        session.close()
        context.destroy()
