"""Thumbnails of a run's files: read from the desktop's thumbnail cache where
it holds a current one, else made on threads of their own (a JPEG decoded
at the largest of its loader's 1/2, 1/4 and 1/8 sizes that still covers the
thumbnail) and scaled down with the module's own quality pass on the
window's thread, then written to the cache for the next run and for the
desktop's other programs."""
import multiprocessing
import os
import threading

from . import pixbuf, thumbcache

# Each decodes a file at a time, the interpreter's lock let go meanwhile.
THREADS = max(1, min(8, multiprocessing.cpu_count()))
CACHED, DECODED, FAILED = 'cached', 'decoded', 'failed'
# Files other than JPEGs are decoded whole: above this size, one at a time.
LARGE_PIXELS = 50 * 1000 * 1000


def thumbnail_size(size, box):
    """A picture of `size` fitted into a square of `box` pixels, never
    enlarged, each side at least one pixel."""
    scale = min(1.0, float(box) / max(size))
    return tuple(max(1, int(extent * scale + 0.5)) for extent in size)


def reduction_for(box):
    """A pixbuf.Decoder's size_for: the loader's smaller size that still
    covers a thumbnail in a `box` square, or None for the file's own."""
    def size_for(width, height, kind):
        zoom = float(box) / max(width, height)
        for divisor in (8, 4, 2):
            if divisor * zoom <= 1.0:
                return (-(-width // divisor), -(-height // divisor))
        return None
    return size_for


def upright_size(picture, size):
    # The loader reports the stored size; the picture is turned by EXIF.
    if size is None:
        return picture.width, picture.height
    if (picture.width > picture.height) != (size[0] > size[1]) and size[0] != size[1]:
        return size[1], size[0]
    return size


class Result(object):
    """What a thread found for one file: `kind` CACHED with the cached
    thumbnail's `thumb` path, DECODED with its `picture` (and the file's own
    `size` and `stat`), or FAILED with the `reason`."""

    def __init__(self, path, kind, thumb=None, picture=None, size=None, stat=None, reason=None):
        self.path, self.kind = path, kind
        self.thumb, self.picture, self.size, self.stat = thumb, picture, size, stat
        self.reason = reason


class ThumbnailMaker(object):
    """Threads that look up or decode the files `want` names, nearest first;
    each finished file waits in `take` and `wake` is called (from the
    thread) once for each. Idle threads sleep on a condition."""

    def __init__(self, box, wake, root=None, threads=THREADS):
        self.box = box
        self.flavour = thumbcache.flavour_for(box)
        self.root = root
        self.wake = wake
        self.condition = threading.Condition(threading.Lock())
        self.wanted = []
        self.taken = set()  # asked of a thread, or done
        self.results = []
        self.stopped = False
        self.large = threading.Lock()  # held while a LARGE_PIXELS file decodes
        self.threads = [threading.Thread(target=self._work, name='thumbnails')
                        for _ in range(threads)]
        for thread in self.threads:
            thread.daemon = True
            thread.start()

    def want(self, paths):
        """The files to work on, in this order, in place of those not begun."""
        with self.condition:
            self.wanted = [path for path in paths if path not in self.taken]
            self.wanted.reverse()  # popped from the end
            self.condition.notify_all()

    def take(self):
        with self.condition:
            done, self.results = self.results, []
        return done

    def stop(self, wait=2.0):
        with self.condition:
            self.stopped = True
            self.wanted = []
            self.condition.notify_all()
        for thread in self.threads:
            thread.join(wait)

    def _work(self):
        while True:
            with self.condition:
                while not self.wanted and not self.stopped:
                    self.condition.wait()
                if self.stopped:
                    return
                path = self.wanted.pop()
                self.taken.add(path)
            result = self.make(path)
            with self.condition:
                # Under the lock, so that once stop() has it no thread wakes
                # a pipe that its owner may close.
                if self.stopped:
                    return
                self.results.append(result)
                self.wake()

    def make(self, path):
        """Looks `path`'s thumbnail up in the cache, or decodes the file
        at the size that thumbnail needs."""
        try:
            stat = os.stat(path)
        except OSError as error:
            return Result(path, FAILED, reason=error.strerror or str(error))
        thumb = thumbcache.lookup(path, self.flavour, self.root, stat)
        if thumb is not None:
            return Result(path, CACHED, thumb=thumb)
        decoder = pixbuf.Decoder(path, reduction_for(thumbcache.SIZES[self.flavour]))
        held = False
        try:
            while decoder.step():
                size = decoder.size
                if not held and size is not None and not decoder.jpeg and \
                        size[0] * size[1] > LARGE_PIXELS:
                    # Whole in memory before it is scaled: one such at a time.
                    self.large.acquire()
                    held = True
            picture = decoder.result()
        except (pixbuf.LoadError, MemoryError) as error:
            return Result(path, FAILED, reason=str(error))
        finally:
            if held:
                self.large.release()
        return Result(path, DECODED, picture=picture, size=upright_size(picture, decoder.size),
                      stat=stat)


class ModuleScaler(object):
    """Scales a picture down with the module's quality pass, into a bitmap
    context of its own, on the thread that owns the graphics layer (the
    window's); `restore` makes the window's context current again."""

    def __init__(self, module, gfx, restore=None):
        self.module, self.gfx, self.restore = module, gfx, restore

    def scale(self, picture, width, height):
        """The picture scaled to `width` x `height`, as packed RGB rows."""
        module, gfx = self.module, self.gfx
        context = gfx.BitmapContext(width, height)
        context.make_current()
        view = gfx.view_register(0, 0, width, height)
        renderer = module.create(view)
        try:
            picture.hand_over(module, renderer)
            module.set_window_size(renderer, width, height)
            # Half a pixel over, so that the scaled size lands on the edge.
            module.set_scale(renderer, (width + 0.5) / picture.width,
                             (height + 0.5) / picture.height)
            module.set_offset(renderer, 0, 0)
            module.refresh_rect(renderer, 0, 0, width, height)
            while module.process_queue(renderer, 1, True):
                pass
            while module.on_idle(renderer):
                pass
            return context.read_pixels()
        finally:
            module.free(renderer)
            gfx.view_unregister(view)
            context.destroy()
            if self.restore is not None:
                self.restore()


def finish(result, scaler, box, root=None):
    """A DECODED result's thumbnail, scaled and written to the cache: the
    cached file's path, or (when the cache cannot be written) the Picture."""
    picture = result.picture
    width, height = thumbnail_size(result.size, box)
    width, height = min(width, picture.width), min(height, picture.height)
    if (width, height) == (picture.width, picture.height):
        small = picture
    else:
        small = pixbuf.Picture(scaler.scale(picture, width, height), pixbuf.RGB8, width, height)
    try:
        return thumbcache.store(result.path, small, thumbcache.flavour_for(box), result.size,
                                root, result.stat)
    except (IOError, OSError, pixbuf.LoadError):
        return small
