"""Installs the module like any Python 2.7 extension:

    python2.7 -m pip install .        (or with --user, or --target DIR)
    python2.7 setup.py sdist -d DIR   (a source distribution pip installs offline)

CMake builds the module and the graphics layer in a temporary folder, never
inside the tree, which may be read-only; both go into site-packages side by
side with the layer's host face, gfxlayer.py, because the module finds the
layer through its $ORIGIN run path and gfxlayer loads the library beside
itself, so that host and module share one layer. The viewer goes in as the
package imagerenderer_viewer (viewer/imagerenderer_viewer) with the command
imagerenderer-view. Nothing is fetched: only setuptools, CMake and the
libraries the build links are used. The metadata, the build needs and the
source distribution's content are buildinfo.py's, which Python 3's installer
(python3/cmake_backend.py) shares."""
import atexit
import os
import shutil
import sys
import tempfile

from distutils.command.build import build
from distutils.errors import DistutilsExecError
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import buildinfo  # noqa: E402 (beside this file)

MODULE = buildinfo.MODULE
SCRATCH = []


def scratch():
    """setuptools' own build folder, outside the tree and gone at exit."""
    if not SCRATCH:
        SCRATCH.append(tempfile.mkdtemp(prefix='imagerenderer-setup-'))
        atexit.register(shutil.rmtree, SCRATCH[0], True)
    return SCRATCH[0]


class Build(build):

    def initialize_options(self):
        build.initialize_options(self)
        self.build_base = scratch()


class CMakeBuild(build_ext):
    """Builds the two libraries with CMake instead of the compiler setuptools
    knows, and puts the layer's library beside the module."""

    def run(self):
        module_path = self.get_ext_fullpath(MODULE)
        self.mkpath(os.path.dirname(module_path))
        with buildinfo.TemporaryFolder('imagerenderer-cmake-') as build_dir:
            try:
                buildinfo.build(build_dir, '-DPYTHON2_EXECUTABLE=' + sys.executable,
                                [MODULE, buildinfo.LAYER_TARGET])
            except buildinfo.BuildError as error:
                raise DistutilsExecError(str(error))
            # The build folder's name for it is one that only 2.7 seeks.
            self.copy_file(os.path.join(build_dir, MODULE + 'module.so'), module_path)
            self.copy_file(os.path.join(build_dir, buildinfo.LAYER_FILE), self.layer_path())

    def layer_path(self):
        return os.path.join(os.path.dirname(self.get_ext_fullpath(MODULE)), buildinfo.LAYER_FILE)

    def get_outputs(self):
        # Listed so that pip records the layer and uninstalls it too.
        return build_ext.get_outputs(self) + [self.layer_path()]


class SourceDistribution(sdist):
    """The folders and files buildinfo.SDIST_CONTENT names, packed straight
    from the tree: no egg-info and no release folder are written into it."""

    def run(self):
        self.mkpath(self.dist_dir)
        archive = os.path.join(self.dist_dir, buildinfo.write_sdist(self.dist_dir, 2))
        self.archive_files = [archive]
        self.distribution.dist_files.append(('sdist', '', archive))
        self.announce('wrote ' + archive, level=2)


setup(
    name=buildinfo.NAME,
    version=buildinfo.VERSION,
    description=buildinfo.SUMMARY,
    long_description=buildinfo.readme(),
    long_description_content_type='text/markdown',
    license=buildinfo.LICENSE,
    classifiers=buildinfo.classifiers(2),
    python_requires=buildinfo.PYTHONS[2][0],
    package_dir={'': 'platform',
                 buildinfo.VIEWER_PACKAGE: os.path.join('viewer', buildinfo.VIEWER_PACKAGE)},
    py_modules=['gfxlayer'],
    packages=[buildinfo.VIEWER_PACKAGE],
    ext_modules=[Extension(MODULE, sources=[])],
    cmdclass={'build': Build, 'build_ext': CMakeBuild, 'sdist': SourceDistribution},
    entry_points={'console_scripts': [buildinfo.VIEWER_COMMAND]},
    zip_safe=False,
)
