"""Times what a Python author would write instead: Pillow's resize of the shown
crop to the shown size. Runs on Debian's own python3 with python3-pil.

Writes "case<TAB>metric<TAB>seconds" lines to --out."""
import argparse
import os
import sys
import time

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import geometry  # noqa: E402

# (metric, filter, reducing_gap): 2 is the gap Pillow's own thumbnail takes,
# its fast way of reducing, first by whole factors.
FILTERS = [
    ('pillow_nearest', Image.NEAREST, None),
    ('pillow_bilinear', Image.BILINEAR, None),
    ('pillow_lanczos', Image.LANCZOS, None),
    ('pillow_lanczos_gap', Image.LANCZOS, 2.0),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--source', required=True)
    parser.add_argument('--mode', required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('--case', action='append', default=[])
    args = parser.parse_args()
    with open(args.source, 'rb') as f:
        data = f.read()
    image = Image.frombuffer(args.mode, geometry.SOURCE_SIZE, data, 'raw', args.mode, 0, 1)
    image.load()
    with open(args.out, 'w') as out:
        for case in (geometry.parse_argument(argument) for argument in args.case):
            size = case.region[2:]
            box = case.source_box()
            if case.scale_x == 1 and case.scale_y == 1:
                # At 1:1 Pillow's resize of a whole-pixel box is a crop; half
                # a pixel off, it filters every pixel, as the engine's passes
                # do their work.
                box = tuple(v + 0.5 for v in box)
            for metric, resample, gap in FILTERS:
                # Once untimed, so that no first call's set-up is timed.
                image.resize(size, resample, box=box, reducing_gap=gap)
                start = time.perf_counter()
                # The crop goes in as the box: Pillow reads it in place rather
                # than copying it out first.
                image.resize(size, resample, box=box, reducing_gap=gap)
                out.write('%s\t%s\t%.9g\n' % (case.name, metric, time.perf_counter() - start))


if __name__ == '__main__':
    main()
