"""A build backend for pip (PEP 517) that builds the Python 3 module and the
graphics layer with CMake from the source tree above this folder and packs
them, with the layer's host face (gfxlayer.py) and the viewer's package
(imagerenderer_viewer, with the command imagerenderer-view), into one wheel.
Only the standard library is used, so the build needs nothing from an index
and works in pip's isolated environment, where setuptools may be missing.

The module and the layer's library go side by side into site-packages: the
module finds the library through its $ORIGIN run path, and gfxlayer loads the
one beside itself, so that host and module share one layer."""
import base64
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NAME = 'no_vantrel_imagerenderer'
VERSION = '1.0'
LAYER_TARGET = 'imagerenderer_platform'
LAYER_FILE = 'lib%s.so' % LAYER_TARGET
VIEWER_PACKAGE = 'imagerenderer_viewer'
ENTRY_POINTS = '[console_scripts]\nimagerenderer-view = %s.viewer:main\n' % VIEWER_PACKAGE
BUILD_NEEDS = ('cmake, a C++17 compiler, pkg-config and the development files of '
               'gdk-pixbuf-2.0, cairo and X11 (on Debian: apt-get install cmake g++ '
               'pkg-config libgdk-pixbuf-2.0-dev libcairo2-dev libx11-dev libxext-dev; '
               'scripts/setup.sh installs them)')

METADATA = '''Metadata-Version: 2.1
Name: %s
Version: %s
Summary: A native image-display engine for Python hosts, drawing tiles progressively into a view
Requires-Python: >=3.8
''' % (NAME, VERSION)


def tag():
    interpreter = 'cp%d%d' % sys.version_info[:2]
    platform = sysconfig.get_platform().replace('-', '_').replace('.', '_')
    return interpreter, interpreter, platform


def forget_other_sources(build_dir):
    """A build folder copied from another place: CMake refuses to reuse it."""
    cache = os.path.join(build_dir, 'CMakeCache.txt')
    if not os.path.exists(cache):
        return
    with open(cache) as f:
        home = [line.split('=', 1)[1].strip() for line in f
                if line.startswith('CMAKE_HOME_DIRECTORY:')]
    if home != [ROOT]:
        shutil.rmtree(build_dir)


def cmake(arguments):
    if shutil.which('cmake') is None:
        raise RuntimeError('cmake not found; the build needs ' + BUILD_NEEDS)
    if subprocess.call(['cmake'] + arguments, stdout=sys.stderr) != 0:
        raise RuntimeError('cmake %s failed; the build needs %s' % (arguments[0], BUILD_NEEDS))


def build_libraries():
    """Builds for the running interpreter; returns the module's and the
    layer's paths."""
    interpreter = tag()[0]
    build_dir = os.path.join(HERE, 'build', interpreter)
    forget_other_sources(build_dir)
    jobs = os.environ.get('CMAKE_BUILD_PARALLEL_LEVEL') or str(os.cpu_count() or 1)
    cmake(['-S', ROOT, '-B', build_dir, '-DPYTHON3_EXECUTABLES=' + sys.executable,
           '-DIMAGERENDERER_TESTS=OFF', '-DCMAKE_BUILD_TYPE=RelWithDebInfo'])
    target = '_no_vantrel_imagerenderer_py%d%d' % sys.version_info[:2]
    cmake(['--build', build_dir, '--parallel', jobs, '--target', target, LAYER_TARGET])
    module = '_no_vantrel_imagerenderer' + sysconfig.get_config_var('EXT_SUFFIX')
    return os.path.join(build_dir, module), os.path.join(build_dir, LAYER_FILE)


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=')
    return '%s,sha256=%s,%d' % (name, digest.decode('ascii'), len(data))


def dist_info_files():
    wheel = 'Wheel-Version: 1.0\nGenerator: %s cmake_backend\nRoot-Is-Purelib: false\n' % NAME
    wheel += 'Tag: %s-%s-%s\n' % tag()
    return [('METADATA', METADATA), ('WHEEL', wheel), ('entry_points.txt', ENTRY_POINTS),
            ('top_level.txt', '_no_vantrel_imagerenderer\ngfxlayer\n%s\n' % VIEWER_PACKAGE)]


def viewer_files():
    """The viewer's package as it lies in the tree: (name in the wheel, path)."""
    folder = os.path.join(ROOT, 'viewer', VIEWER_PACKAGE)
    return [('%s/%s' % (VIEWER_PACKAGE, name), os.path.join(folder, name))
            for name in sorted(os.listdir(folder)) if name.endswith('.py')]


def write_metadata(directory):
    dist_info = '%s-%s.dist-info' % (NAME, VERSION)
    os.makedirs(os.path.join(directory, dist_info), exist_ok=True)
    for name, text in dist_info_files():
        with open(os.path.join(directory, dist_info, name), 'w') as f:
            f.write(text)
    return dist_info


# --- the hooks pip calls ---------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return write_metadata(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    module, layer = build_libraries()
    files = [(os.path.basename(module), module), (LAYER_FILE, layer),
             ('gfxlayer.py', os.path.join(ROOT, 'platform', 'gfxlayer.py'))] + viewer_files()
    dist_info = '%s-%s.dist-info' % (NAME, VERSION)
    wheel_name = '%s-%s-%s-%s-%s.whl' % ((NAME, VERSION) + tag())
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), 'w',
                         zipfile.ZIP_DEFLATED) as wheel:
        for name, path in files:
            with open(path, 'rb') as f:
                data = f.read()
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if name.endswith('.so') else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
            records.append(record_line(name, data))
        for name, text in dist_info_files():
            path = dist_info + '/' + name
            wheel.writestr(path, text)
            records.append(record_line(path, text.encode('utf-8')))
        records.append(dist_info + '/RECORD,,')
        wheel.writestr(dist_info + '/RECORD', '\n'.join(records) + '\n')
    return wheel_name
