"""Which file a picture came from: the identity recorded when it was decoded
(device, inode, size, modification time), and what became of the path
since, so that the viewer never acts on a file other than the one shown."""
import errno
import os

SAME, GONE, REPLACED, UNREADABLE = 'same', 'gone', 'replaced', 'unreadable'
WORDS = {GONE: 'is gone', REPLACED: 'changed since it was read',
         UNREADABLE: 'cannot be read any more'}


def identity(info):
    """The identity in an os.stat result."""
    return (info.st_dev, info.st_ino, info.st_size, info.st_mtime)


def check(path, recorded):
    """What the file at `path` is now beside the identity `recorded`: SAME,
    GONE, REPLACED (another file, or the same one written again) or
    UNREADABLE."""
    try:
        info = os.stat(path)
    except OSError as error:
        return GONE if error.errno in (errno.ENOENT, errno.ENOTDIR) else UNREADABLE
    if recorded is not None and identity(info) != recorded:
        return REPLACED
    if not os.access(path, os.R_OK):
        return UNREADABLE
    return SAME


def says(state):
    """How the status line puts `state`, after the file's name."""
    return WORDS.get(state, '')
