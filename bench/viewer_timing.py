"""The viewer with its window thread's work timed, for the animation rows of
viewer_bench.py; runs under Python 2.7 and 3, with the build, platform/ and
viewer/ on PYTHONPATH:

    python viewer_timing.py OUT [viewer arguments ...]

Times each call of the viewer's two kinds of timed work on the window's
thread, the animation player's timer (a frame handed to the module) and the
idle scheduler's runs (its painting, the status line), and after each frame
appends a line to OUT: the wall time (time.time()), the seconds spent in
that work so far, and the frames so far. The bench reads the lines around
its own measuring window; nothing of the viewer's behaviour changes."""
import sys
import time

from imagerenderer_viewer import animation, idle, viewer

TOTALS = {'busy': 0.0, 'frames': 0}


def timed(cls, name, out=None):
    original = getattr(cls, name)

    def wrapper(self, *args, **kwargs):
        start = time.time()
        try:
            return original(self, *args, **kwargs)
        finally:
            TOTALS['busy'] += time.time() - start
            if out is not None:
                TOTALS['frames'] += 1
                out.write('%.6f %.6f %d\n' % (time.time(), TOTALS['busy'], TOTALS['frames']))
                out.flush()

    setattr(cls, name, wrapper)


def main():
    out = open(sys.argv[1], 'w')
    timed(idle.IdleScheduler, 'run')
    timed(animation.Player, '_tick', out)
    return viewer.main(sys.argv[2:])


if __name__ == '__main__':
    sys.exit(main())
