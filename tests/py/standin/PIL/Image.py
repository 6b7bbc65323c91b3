"""As much of PIL's Image module as the README's hand-over example uses:
new(), load() and the core object's `id`, the address of an image record laid
out as PIL's (tests/py/pilrecord.py), under Python 2.7; mode, size and
tobytes() under Python 3. The README test puts it on the path only when the
real PIL cannot be imported."""
import os
import sys

PY3 = sys.version_info[0] >= 3
if not PY3:
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    import pilrecord  # noqa: E402


class Core(object):

    def __init__(self, record):
        self.record = record

    @property
    def id(self):
        return self.record.address()


class Image(object):

    def __init__(self, mode, size, color):
        if mode != 'RGB':
            raise ValueError('the stand-in makes RGB images only')
        width, height = size
        self.mode, self.size, self.color = mode, size, tuple(color)
        if not PY3:
            pixel = self.color + (255,)
            self.im = Core(pilrecord.PilImage(width, height, [[pixel] * width] * height))

    def load(self):
        pass

    def tobytes(self):
        return bytes(bytearray(self.color)) * (self.size[0] * self.size[1])


def new(mode, size, color=(0, 0, 0)):
    return Image(mode, size, color)
