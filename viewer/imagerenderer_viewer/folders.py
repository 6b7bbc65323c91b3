"""The files of a run: files as named, a folder for its images (with
`recursive`, those of its subfolders too), sorted by name (natural order),
modification time or size."""
import os
import re

from . import pixbuf

SORTS = ('name', 'mtime', 'size')


def natural_key(name):
    """Sorts 'img2' before 'img10': digits compare as numbers. Only 0 to 9
    count, as in the bytes of a name under Python 2.7; under 3, isdigit()
    also takes a superscript 2, which int() refuses."""
    return [(0, int(part), part) if index % 2 else (1, 0, part.lower())
            for index, part in enumerate(re.split(r'([0-9]+)', name)) if part]


def is_image_name(name, extensions):
    lower = name.lower()
    return not name.startswith('.') and any(lower.endswith('.' + e) for e in extensions)


def _path_key(relative):
    # Folder by folder, so that 'a/z.png' comes before 'a b/c.png' and
    # 'img2/x' before 'img10/x'.
    return [natural_key(part) for part in relative.split(os.sep)]


def sort_key(sort, top):
    """The key that orders the paths found under the folder `top`."""
    def name(path):
        return _path_key(os.path.relpath(path, top))

    if sort == 'name':
        return name

    def stat_key(path):
        try:
            info = os.stat(path)
        except OSError:
            return (0, name(path))  # reported as unreadable when it comes up
        return (info.st_mtime if sort == 'mtime' else info.st_size, name(path))
    return stat_key


def folder_images(top, extensions, recursive):
    """The image files in the folder `top` (and below it, with `recursive`);
    a folder that cannot be listed yields nothing but itself at the top."""
    found = []
    walk_errors = []
    for folder, subfolders, names in os.walk(top, onerror=walk_errors.append):
        subfolders[:] = [] if not recursive else sorted(s for s in subfolders
                                                        if not s.startswith('.'))
        found.extend(os.path.join(folder, n) for n in names if is_image_name(n, extensions))
    if not found and walk_errors and walk_errors[0].filename == top:
        return [top]
    return found


def expand(paths, recursive=False, sort='name', extensions=None):
    """Files as given; a folder stands for its images, in `sort` order (the
    order of the folder's whole tree with `recursive`)."""
    if sort not in SORTS:
        raise ValueError('sort must be one of %s' % ', '.join(SORTS))
    extensions = pixbuf.image_extensions() if extensions is None else extensions
    out = []
    for path in paths:
        if not os.path.isdir(path):
            out.append(path)
            continue
        images = folder_images(path, extensions, recursive)
        out.extend(sorted(images, key=sort_key(sort, path)))
    return out
