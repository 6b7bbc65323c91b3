"""Sharp vectors: an SVG is drawn again by its loader at the zoom shown (up
to a size cap), rather than a raster of its own size scaled up, so that its
edges stay sharp at every zoom. Below its own size the module scales the
raster of its own size down, as for any picture."""
import ctypes

from . import pixbuf

MAX_PIXELS = 4096 * 4096  # of a raster drawn for one zoom: the cap
MAX_SIDE = 16384
TOLERANCE = 0.01  # a drawn raster within this share of the wanted size will do

_at_scale = pixbuf.proto('gdk_pixbuf_new_from_file_at_scale', ctypes.c_void_p,
                         ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                         ctypes.POINTER(ctypes.POINTER(pixbuf.GError)))


def is_vector(picture):
    return picture is not None and picture.kind == 'SVG'


def own_size(picture):
    return picture.full_size or (picture.width, picture.height)


def wanted_size(own, zoom):
    """The raster to draw for a picture of its `own` size shown at `zoom`
    (of its own size): never below its own size, never above the cap."""
    scale = min(zoom, (float(MAX_PIXELS) / (own[0] * own[1])) ** 0.5,
                float(MAX_SIDE) / max(own))
    scale = max(1.0, scale)
    return tuple(max(1, int(extent * scale + 0.5)) for extent in own)


def needs_drawing(picture, zoom):
    """The size to draw `picture` (a vector's raster) at for `zoom` of its
    own size, or None when the raster it has will do."""
    own = own_size(picture)
    wanted = wanted_size(own, zoom)
    if abs(wanted[0] - picture.width) <= TOLERANCE * wanted[0] and \
            abs(wanted[1] - picture.height) <= TOLERANCE * wanted[1]:
        return None
    return wanted


def draw(path, size, own):
    """The SVG at `path` drawn at `size`, a Picture that says its `own`
    size (full_size), so that zoom and size read as the file's own."""
    error = ctypes.POINTER(pixbuf.GError)()
    made = _at_scale(pixbuf._c_string(path), size[0], size[1], 0, ctypes.byref(error))
    if not made:
        pixbuf.raise_gerror(error, 'cannot draw %s' % path)
    if error:
        pixbuf._error_free(error)
    picture = pixbuf.picture_from_pixbuf(made)
    picture.name, picture.kind = path, 'SVG'
    if (picture.width, picture.height) != tuple(own):
        picture.full_size = tuple(own)
    return picture

