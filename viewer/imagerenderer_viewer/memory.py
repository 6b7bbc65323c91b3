"""The memory the viewer lets its pictures take: how many pixels one decode
may have before it is refused, by default a share of what the machine has
available when the viewer starts."""

BYTES_PER_PIXEL = 4  # the most a decoded pixel takes (RGBA, 8 bits a channel)
# Of the memory available at the start: the window, the module's tiles and
# the neighbours decoded ahead need the rest.
SHARE = 0.5
# Where the machine does not say what it has available.
FALLBACK_PIXELS = 256 * 1000 * 1000
MEMINFO = '/proc/meminfo'


def available_bytes(meminfo=MEMINFO):
    """The memory the kernel says can be had without swapping, in bytes;
    None where it does not say."""
    try:
        with open(meminfo) as lines:
            for line in lines:
                if line.startswith('MemAvailable:'):
                    parts = line.split()
                    return int(parts[1]) * 1024 if parts[2:3] == ['kB'] else int(parts[1])
    except (IOError, OSError, ValueError, IndexError):
        return None
    return None


def default_max_pixels(meminfo=MEMINFO):
    available = available_bytes(meminfo)
    if available is None:
        return FALLBACK_PIXELS
    return max(1, int(available * SHARE) // BYTES_PER_PIXEL)


def pixels_text(pixels):
    """A count of pixels as a person reads it: megapixels, where there are
    enough of them to make a tenth of one."""
    if pixels < 1e5:
        return '%d pixels' % pixels
    return '%.0f MP' % (pixels / 1e6) if pixels >= 1e7 else '%.1f MP' % (pixels / 1e6)


def refusal(width, height, max_pixels):
    """Why a picture of width x height is not decoded, in one line."""
    return 'too large: %d x %d (%s) is more than the %s this viewer may hold ' \
           '(--max-pixels)' % (width, height, pixels_text(width * height),
                               pixels_text(max_pixels))


def fits(width, height, max_pixels):
    # Python's integers: no product of two sides can wrap.
    return max_pixels is None or int(width) * int(height) <= max_pixels
