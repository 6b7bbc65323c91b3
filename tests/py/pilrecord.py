"""PIL's in-memory image record built with ctypes, as a host would hand one
over: the fields the module reads at their 64-bit offsets, row pointers to
4-byte pixels, and the record's address wrapped in a CObject."""
import ctypes


class ImagingRecord(ctypes.Structure):
    _fields_ = [
        ('mode', ctypes.c_char * 7),
        ('type', ctypes.c_int),      # 8
        ('depth', ctypes.c_int),
        ('bands', ctypes.c_int),
        ('xsize', ctypes.c_int),     # 20
        ('ysize', ctypes.c_int),     # 24
        ('palette', ctypes.c_void_p),
        ('image8', ctypes.c_void_p),   # 40
        ('image32', ctypes.c_void_p),  # 48
        ('image', ctypes.c_void_p),    # 56
        ('block', ctypes.c_void_p),    # 64
    ]


assert ImagingRecord.type.offset == 8 and ImagingRecord.xsize.offset == 20
assert ImagingRecord.image32.offset == 48 and ImagingRecord.block.offset == 64

_wrap = ctypes.pythonapi.PyCObject_FromVoidPtr
_wrap.restype = ctypes.py_object
_wrap.argtypes = [ctypes.c_void_p, ctypes.c_void_p]


class PilImage(object):
    """An image in PIL's layout. `pixels` is a list of rows of (r, g, b, x)."""

    def __init__(self, width, height, pixels=None, mode='RGB', type_=0, rows=True,
                 row_table=True):
        self.rows = []
        for y in range(height if rows else 0):
            row = ctypes.create_string_buffer(max(width * 4, 1))
            if pixels is not None:
                row.raw = ''.join(''.join(chr(v) for v in p) for p in pixels[y]) or '\0'
            self.rows.append(row)
        self.row_pointers = (ctypes.c_void_p * max(len(self.rows), 1))(
            *[ctypes.addressof(row) for row in self.rows])
        self.record = ImagingRecord(mode=mode, type=type_, xsize=width, ysize=height,
                                    image8=0x1000,
                                    image32=ctypes.addressof(self.row_pointers) if row_table
                                    else 0,
                                    image=0x3000, block=0x4000)

    def address(self):
        return ctypes.addressof(self.record)

    def wrapped(self):
        return _wrap(self.address(), None)


def wrap_address(address):
    return _wrap(address, None)
