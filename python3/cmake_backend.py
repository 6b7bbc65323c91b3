"""A build backend for pip (PEP 517, with PEP 660's editable hooks) that
builds the Python 3 module and the graphics layer with CMake from the source
tree above this folder and packs them, with the layer's host face
(gfxlayer.py), the module's type stub when the tree has one, and the viewer's
package (imagerenderer_viewer, with the command imagerenderer-view), into one
wheel. Only the standard library is used, so the build needs nothing from an
index and works in pip's isolated environment, where setuptools may be
missing. The metadata, the build needs and what a source distribution holds
are ../buildinfo.py's, which setup.py (Python 2.7) shares.

The module and the layer's library go side by side into site-packages: the
module finds the library through its $ORIGIN run path, and gfxlayer loads the
one beside itself, so that host and module share one layer. The build runs
in a temporary folder, so that a read-only tree installs; an editable install
instead builds into the tree's build/ and points the interpreter at it."""
import base64
import hashlib
import os
import sys
import sysconfig
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
import buildinfo  # noqa: E402 (in the tree above this folder)

NAME = buildinfo.NAME
VERSION = buildinfo.VERSION
DIST_INFO = '%s-%s.dist-info' % (NAME, VERSION)
ENTRY_POINTS = '[console_scripts]\n%s\n' % buildinfo.VIEWER_COMMAND
# A source distribution for Python 3 carries this at its top, in place of
# python3/pyproject.toml, which stays where Python 2.7's pip cannot see it.
SDIST_PYPROJECT = '''# The Python 3 source distribution: pip builds it with
# python3/cmake_backend.py, which needs nothing from an index.
[build-system]
requires = []
build-backend = "cmake_backend"
backend-path = ["python3"]
'''


def tag():
    interpreter = 'cp%d%d' % sys.version_info[:2]
    platform = sysconfig.get_platform().replace('-', '_').replace('.', '_')
    return interpreter, interpreter, platform


def module_target():
    return '%s_py%d%d' % ((buildinfo.MODULE,) + sys.version_info[:2])


def module_file():
    return buildinfo.MODULE + sysconfig.get_config_var('EXT_SUFFIX')


def build(build_dir, fresh=True, pythons=()):
    try:
        buildinfo.build(build_dir,
                        '-DPYTHON3_EXECUTABLES=' + ';'.join(list(pythons) + [sys.executable]),
                        [module_target(), buildinfo.LAYER_TARGET,
                         'gfxlayer_cairo_optional_py%d%d' % sys.version_info[:2]], fresh=fresh)
    except buildinfo.BuildError as error:
        raise RuntimeError(str(error))


def cached(cache, name):
    """The value of `name` in CMakeCache.txt `cache` ('' when not set)."""
    with open(cache) as f:
        for line in f:
            key, _, value = line.rstrip('\n').partition('=')
            if key.split(':')[0] == name:
                return value
    return ''


def build_in_tree():
    """Builds this interpreter's module into the tree's build/, adding the
    interpreter to the folder's list and keeping the rest of its settings;
    returns the folder."""
    build_dir = os.path.join(ROOT, 'build')
    cache = os.path.join(build_dir, 'CMakeCache.txt')
    if not os.path.exists(cache):
        build(build_dir)
        return build_dir
    home = cached(cache, 'CMAKE_HOME_DIRECTORY')
    if os.path.realpath(home) != os.path.realpath(ROOT):
        raise RuntimeError('%s was configured for the sources in %s; remove it or build '
                           'there' % (build_dir, home))
    pythons = [p for p in cached(cache, 'PYTHON3_EXECUTABLES').split(';')
               if p and p != sys.executable]
    build(build_dir, fresh=False, pythons=pythons)
    return build_dir


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=')
    return '%s,sha256=%s,%d' % (name, digest.decode('ascii'), len(data))


def dist_info_files(top_level):
    wheel = 'Wheel-Version: 1.0\nGenerator: %s cmake_backend\nRoot-Is-Purelib: false\n' % NAME
    wheel += 'Tag: %s-%s-%s\n' % tag()
    with open(os.path.join(ROOT, 'LICENSE')) as f:
        license_text = f.read()
    return [('METADATA', buildinfo.metadata(3)), ('WHEEL', wheel),
            ('entry_points.txt', ENTRY_POINTS), ('LICENSE', license_text),
            ('top_level.txt', ''.join(name + '\n' for name in top_level))]


TOP_LEVEL = (buildinfo.MODULE, 'gfxlayer', buildinfo.VIEWER_PACKAGE)


def viewer_files():
    """The viewer's package as it lies in the tree: (name in the wheel, path)."""
    folder = os.path.join(ROOT, 'viewer', buildinfo.VIEWER_PACKAGE)
    return [('%s/%s' % (buildinfo.VIEWER_PACKAGE, name), os.path.join(folder, name))
            for name in sorted(os.listdir(folder)) if name.endswith('.py')]


def write_metadata(directory):
    os.makedirs(os.path.join(directory, DIST_INFO), exist_ok=True)
    for name, text in dist_info_files(TOP_LEVEL):
        with open(os.path.join(directory, DIST_INFO, name), 'w') as f:
            f.write(text)
    return DIST_INFO


def write_wheel(wheel_directory, files, top_level):
    """Packs `files`, (name in the wheel, bytes), and the metadata."""
    wheel_name = '%s-%s-%s-%s-%s.whl' % ((NAME, VERSION) + tag())
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), 'w',
                         zipfile.ZIP_DEFLATED) as wheel:
        members = files + [(DIST_INFO + '/' + name, text.encode('utf-8'))
                           for name, text in dist_info_files(top_level)]
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if name.endswith('.so') else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
            records.append(record_line(name, data))
        records.append(DIST_INFO + '/RECORD,,')
        wheel.writestr(DIST_INFO + '/RECORD', '\n'.join(records) + '\n')
    return wheel_name


def read(path):
    with open(path, 'rb') as f:
        return f.read()


# --- the hooks pip calls ---------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return write_metadata(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return write_metadata(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with buildinfo.TemporaryFolder('imagerenderer-cmake-') as build_dir:
        build(build_dir)
        paths = [(module_file(), os.path.join(build_dir, module_file())),
                 (buildinfo.LAYER_FILE, os.path.join(build_dir, buildinfo.LAYER_FILE)),
                 ('gfxlayer.py', os.path.join(ROOT, 'platform', 'gfxlayer.py'))]
        # The pycairo bridge is made only for an interpreter that has pycairo.
        bridge = '_gfxlayer_cairo' + sysconfig.get_config_var('EXT_SUFFIX')
        if os.path.exists(os.path.join(build_dir, bridge)):
            paths.append((bridge, os.path.join(build_dir, bridge)))
        stub = buildinfo.find_stub(build_dir)
        if stub:
            paths.append((buildinfo.STUB, stub))
        files = [(name, read(path)) for name, path in paths + viewer_files()]
    return write_wheel(wheel_directory, files, TOP_LEVEL)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel that puts the tree on the interpreter's path, as the build
    tree's documented use does (build, platform, viewer): Python files are
    used where they lie, and after a change of the C++ sources a rebuild of
    build/ (make build, or this install again) is what the host loads."""
    build_dir = build_in_tree()
    folders = [build_dir, os.path.join(ROOT, 'platform'), os.path.join(ROOT, 'viewer')]
    pth = ''.join(folder + '\n' for folder in folders)
    return write_wheel(wheel_directory, [(NAME + '.pth', pth.encode('utf-8'))], TOP_LEVEL)


def build_sdist(sdist_directory, config_settings=None):
    return buildinfo.write_sdist(sdist_directory, 3, [('pyproject.toml', SDIST_PYPROJECT)])


if __name__ == '__main__':
    # python3 python3/cmake_backend.py sdist DIR: what a PEP 517 front end
    # that makes source distributions would ask for.
    if len(sys.argv) != 3 or sys.argv[1] != 'sdist':
        sys.exit('usage: %s sdist DIR' % sys.argv[0])
    os.makedirs(sys.argv[2], exist_ok=True)
    print(os.path.join(sys.argv[2], build_sdist(sys.argv[2])))
