"""Installs the module like any Python 2.7 extension:

    python2.7 -m pip install .        (or with --user, or --target DIR)

CMake builds the module and the graphics layer; both go into site-packages
side by side with the layer's host face, gfxlayer.py, because the module finds
the layer through its $ORIGIN run path and gfxlayer loads the library beside
itself, so that host and module share one layer. The viewer goes in as the
package imagerenderer_viewer (viewer/imagerenderer_viewer) with the command
imagerenderer-view. Nothing is fetched: only setuptools, CMake and the
libraries the build links are used."""
import multiprocessing
import os
import shutil
import subprocess
import sys

from distutils.errors import DistutilsExecError
from distutils.spawn import find_executable
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = '_no_vantrel_imagerenderer'
LAYER_TARGET = 'imagerenderer_platform'
LAYER_FILE = 'lib%s.so' % LAYER_TARGET
VIEWER_PACKAGE = 'imagerenderer_viewer'

BUILD_NEEDS = ('cmake, a C++17 compiler, pkg-config and the development files of '
               'gdk-pixbuf-2.0, cairo and X11 (on Debian: apt-get install cmake g++ '
               'pkg-config libgdk-pixbuf-2.0-dev libcairo2-dev libx11-dev; '
               'scripts/setup.sh installs them)')


def forget_other_sources(build_dir):
    """pip copies the source folder, build/ included, so a build folder may
    come along from a build in another place; CMake refuses to reuse it."""
    cache = os.path.join(build_dir, 'CMakeCache.txt')
    if not os.path.exists(cache):
        return
    with open(cache) as f:
        home = [line.split('=', 1)[1].strip() for line in f
                if line.startswith('CMAKE_HOME_DIRECTORY:')]
    if home != [HERE]:
        shutil.rmtree(build_dir)


class CMakeBuild(build_ext):
    """Builds the two libraries with CMake instead of the compiler setuptools
    knows, and puts the layer's library beside the module."""

    def run(self):
        if not find_executable('cmake'):
            raise DistutilsExecError('cmake not found; the build needs ' + BUILD_NEEDS)
        build_dir = os.path.join(os.path.abspath(self.build_temp), 'cmake')
        forget_other_sources(build_dir)
        self.mkpath(build_dir)
        jobs = os.environ.get('CMAKE_BUILD_PARALLEL_LEVEL') or str(multiprocessing.cpu_count())
        self.cmake(['-S', HERE, '-B', build_dir, '-DPYTHON2_EXECUTABLE=' + sys.executable,
                    '-DIMAGERENDERER_TESTS=OFF'])
        self.cmake(['--build', build_dir, '--parallel', jobs,
                    '--target', MODULE, LAYER_TARGET])
        module_path = self.get_ext_fullpath(MODULE)
        self.mkpath(os.path.dirname(module_path))
        self.copy_file(os.path.join(build_dir, MODULE + 'module.so'), module_path)
        self.copy_file(os.path.join(build_dir, LAYER_FILE), self.layer_path())

    def cmake(self, arguments):
        self.announce('cmake ' + ' '.join(arguments), level=2)
        if subprocess.call(['cmake'] + arguments) != 0:
            raise DistutilsExecError('cmake %s failed; the build needs %s'
                                     % (arguments[0], BUILD_NEEDS))

    def layer_path(self):
        return os.path.join(os.path.dirname(self.get_ext_fullpath(MODULE)), LAYER_FILE)

    def get_outputs(self):
        # Listed so that pip records the layer and uninstalls it too.
        return build_ext.get_outputs(self) + [self.layer_path()]


setup(
    name='no_vantrel_imagerenderer',
    version='1.0',
    description='A native image-display engine for Python 2.7 hosts, drawing tiles '
                'progressively into a view',
    long_description=open(os.path.join(HERE, 'README.md')).read(),
    python_requires='>=2.7, <3',
    package_dir={'': 'platform', VIEWER_PACKAGE: os.path.join('viewer', VIEWER_PACKAGE)},
    py_modules=['gfxlayer'],
    packages=[VIEWER_PACKAGE],
    ext_modules=[Extension(MODULE, sources=[])],
    cmdclass={'build_ext': CMakeBuild},
    entry_points={'console_scripts': [
        'imagerenderer-view = %s.viewer:main' % VIEWER_PACKAGE]},
    zip_safe=False,
)
