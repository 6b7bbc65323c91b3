"""What the two installers share, so that Python 2.7's (setup.py) and
Python 3's (python3/cmake_backend.py) cannot drift apart: the package's
metadata, the list of build needs (build-needs.txt, which scripts/setup.sh
reads too), what a source distribution holds, and the CMake build in a folder
of its own. Runs under Python 2.7 and 3."""
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

ROOT = os.path.dirname(os.path.abspath(__file__))
NAME = 'no_vantrel_imagerenderer'
VERSION = '1.0'
MODULE = '_no_vantrel_imagerenderer'
LAYER_TARGET = 'imagerenderer_platform'
LAYER_FILE = 'lib%s.so' % LAYER_TARGET
VIEWER_PACKAGE = 'imagerenderer_viewer'
VIEWER_COMMAND = 'imagerenderer-view = %s.viewer:main' % VIEWER_PACKAGE
# The type stub of the Python 3 module, installed beside it when the tree has one.
STUB = MODULE + '.pyi'

SUMMARY = ('A native image-display engine for Python hosts, drawing tiles '
           'progressively into a view')
LICENSE = 'MIT'
CLASSIFIERS = [
    'Development Status :: 4 - Beta',
    'Environment :: X11 Applications',
    'Intended Audience :: Developers',
    'License :: OSI Approved :: MIT License',
    'Operating System :: POSIX :: Linux',
    'Programming Language :: C++',
    'Programming Language :: Python :: Implementation :: CPython',
    'Topic :: Multimedia :: Graphics :: Viewers',
]
# Each installer's interpreters: what it requires and the versions it was tried with.
PYTHONS = {
    2: ('>=2.7, <3', ['2.7']),
    3: ('>=3.8', ['3.8', '3.9', '3.10', '3.11', '3.12', '3.13']),
}

# What a source distribution holds: folders and files of the tree, so that
# files moved or added inside them need no word here. The tests, benchmarks
# and examples stay out; the build goes without them.
SDIST_CONTENT = ('CMakeLists.txt', 'LICENSE', 'README.md', 'build-needs.txt', 'buildinfo.py',
                 'setup.py', 'cmake', 'platform', 'python3', 'src',
                 'viewer/%s' % VIEWER_PACKAGE)


class BuildError(Exception):
    """A build that cannot go on; the text says what to do."""


def build_needs(root=ROOT):
    """[(Debian package, what it brings)] from build-needs.txt."""
    needs = []
    with io.open(os.path.join(root, 'build-needs.txt'), encoding='utf-8') as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith('#'):
                package, what = line.split(None, 1)
                needs.append((package, what))
    return needs


def needs_message(root=ROOT):
    needs = build_needs(root)
    return '%s (on Debian: apt-get install %s; scripts/setup.sh installs them)' % (
        ', '.join(what for _, what in needs), ' '.join(package for package, _ in needs))


def readme(root=ROOT):
    with io.open(os.path.join(root, 'README.md'), encoding='utf-8') as f:
        return f.read()


def classifiers(major):
    versions = PYTHONS[major][1]
    return CLASSIFIERS + ['Programming Language :: Python :: %d' % major] + [
        'Programming Language :: Python :: %s' % v for v in versions] + [
        'Programming Language :: Python :: %d :: Only' % major]


def metadata(major, root=ROOT):
    """The core metadata (version 2.1) of the distribution for Python `major`,
    as a wheel's METADATA and a source distribution's PKG-INFO hold it."""
    lines = ['Metadata-Version: 2.1', 'Name: ' + NAME, 'Version: ' + VERSION,
             'Summary: ' + SUMMARY, 'License: ' + LICENSE]
    lines += ['Classifier: ' + c for c in classifiers(major)]
    lines += ['Requires-Python: ' + PYTHONS[major][0],
              'Description-Content-Type: text/markdown']
    return '\n'.join(lines) + '\n\n' + readme(root)


def which(program):
    for folder in os.environ.get('PATH', os.defpath).split(os.pathsep):
        path = os.path.join(folder, program)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def cmake(arguments, root=ROOT):
    if which('cmake') is None:
        raise BuildError('cmake not found; the build needs ' + needs_message(root))
    sys.stderr.flush()
    # pip reads a build backend's stdout; CMake's chatter goes to stderr.
    if subprocess.call(['cmake'] + arguments, stdout=sys.stderr) != 0:
        raise BuildError('cmake %s failed; the build needs %s' % (arguments[0], needs_message(root)))


def build(build_dir, python_setting, targets, fresh=True, root=ROOT):
    """Configures `build_dir` for the interpreter that `python_setting` (a
    CMake -D option) names and builds `targets` there. A fresh folder gets
    neither tests nor benchmarks; an existing one keeps its settings."""
    jobs = os.environ.get('CMAKE_BUILD_PARALLEL_LEVEL') or str(_cpu_count())
    settings = [python_setting]
    if fresh:
        settings += ['-DIMAGERENDERER_TESTS=OFF', '-DIMAGERENDERER_BENCH=OFF',
                     '-DCMAKE_BUILD_TYPE=RelWithDebInfo']
    cmake(['-S', root, '-B', build_dir] + settings, root)
    cmake(['--build', build_dir, '--parallel', jobs, '--target'] + list(targets), root)


def _cpu_count():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # Python 2.7
        import multiprocessing
        return multiprocessing.cpu_count()


class TemporaryFolder(object):
    """A folder outside the source tree, removed on leaving the `with`: the
    build writes nothing into the tree, which may be read-only."""

    def __init__(self, prefix):
        self.prefix = prefix

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix=self.prefix)
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def _git_files(root):
    """The files git tracks or would track under `root`, if `root` is the top
    of a git work tree; None otherwise."""
    try:
        with open(os.devnull, 'w') as quiet:
            top = subprocess.check_output(['git', '-C', root, 'rev-parse', '--show-toplevel'],
                                          stderr=quiet)
            if os.path.realpath(top.decode('utf-8').strip()) != os.path.realpath(root):
                return None
            listed = subprocess.check_output(
                ['git', '-C', root, 'ls-files', '-z', '--cached', '--others',
                 '--exclude-standard', '--'] + list(SDIST_CONTENT), stderr=quiet)
    except (OSError, subprocess.CalledProcessError):
        return None
    names = set(name for name in listed.decode('utf-8').split('\0') if name)
    # Deleted in the working tree but not yet in the index.
    return sorted(name for name in names if os.path.isfile(os.path.join(root, name)))


def _walked_files(root):
    """The same folders walked, for a tree without git (an unpacked source
    distribution): everything but build folders, hidden files and compiled
    Python."""
    names = []
    for entry in SDIST_CONTENT:
        path = os.path.join(root, entry)
        if os.path.isfile(path):
            names.append(entry)
            continue
        for folder, subfolders, files in os.walk(path):
            subfolders[:] = sorted(d for d in subfolders if not (
                d.startswith('.') or d in ('build', 'dist', '__pycache__') or
                d.startswith('build-') or d.endswith('.egg-info')))
            relative = os.path.relpath(folder, root)
            names += [os.path.join(relative, name).replace(os.sep, '/') for name in files
                      if not (name.startswith('.') or name.endswith(('.pyc', '.pyo')))]
    return sorted(names)


def sdist_files(root=ROOT):
    """Paths relative to `root` of what a source distribution holds."""
    files = _git_files(root)
    return _walked_files(root) if files is None else files


def find_stub(build_dir, root=ROOT):
    """The module's type stub: the build folder's, else the first in the
    tree; None when there is none."""
    beside = os.path.join(build_dir, STUB)
    if os.path.isfile(beside):
        return beside
    for name in sdist_files(root):
        if name.rsplit('/', 1)[-1] == STUB:
            return os.path.join(root, name)
    return None


def write_sdist(directory, major, extra=(), root=ROOT):
    """Writes NAME-VERSION.tar.gz into `directory`: the tree's content, PKG-INFO
    for Python `major` and the (name, text) pairs of `extra`; returns its name."""
    base = '%s-%s' % (NAME, VERSION)
    archive = base + '.tar.gz'

    def anonymous(info):
        info.uid = info.gid = 0
        info.uname = info.gname = ''
        # Writable once unpacked, whatever the modes of a read-only checkout.
        info.mode = 0o755 if info.mode & 0o111 else 0o644
        return info

    with tarfile.open(os.path.join(directory, archive), 'w:gz', format=tarfile.PAX_FORMAT) as tar:
        for name in sdist_files(root):
            tar.add(os.path.join(root, name), arcname=base + '/' + name, recursive=False,
                    filter=anonymous)
        for name, text in [('PKG-INFO', metadata(major, root))] + list(extra):
            data = text.encode('utf-8')
            info = anonymous(tarfile.TarInfo(base + '/' + name))
            info.size = len(data)
            info.mtime = int(time.time())
            tar.addfile(info, io.BytesIO(data))
    return archive
