"""What a source distribution holds is read from the tree's folders, not from
a list of file names: in a git checkout the files git tracks or would track
under them, elsewhere (an unpacked source distribution) the files found
there, less what builds and interpreters leave behind."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import hostlib

sys.path.insert(0, hostlib.ROOT)
import buildinfo  # noqa: E402

# A small tree: what is meant to travel, then what is not.
CONTENT = ['CMakeLists.txt', 'LICENSE', 'README.md', 'build-needs.txt', 'buildinfo.py',
           'setup.py', 'cmake/toolchain.cmake', 'platform/gfxlayer.py', 'platform/ctx/bitmap.cpp',
           'python3/cmake_backend.py', 'python3/pyproject.toml', 'src/host/module3.cpp',
           'src/kernel.cpp', 'viewer/imagerenderer_viewer/__init__.py']
LEFTOVERS = ['python3/build/cp313/CMakeCache.txt', 'src/__pycache__/x.cpython-313.pyc',
             'platform/gfxlayer.pyc', 'build/libimagerenderer_platform.so', 'dist/x.tar.gz',
             'src/.kernel.cpp.swp', 'platform/build-sanitize/y.o']
OUTSIDE = ['tests/py/test_x.py', 'bench/run.py', 'viewer/README.md', 'notes.txt']


class SdistFilesTests(unittest.TestCase):

    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix='sdist-files-')
        for name in CONTENT + LEFTOVERS + OUTSIDE:
            path = os.path.join(self.tree, name)
            if not os.path.isdir(os.path.dirname(path)):
                os.makedirs(os.path.dirname(path))
            with open(path, 'w') as f:
                f.write(name + '\n')

    def tearDown(self):
        shutil.rmtree(self.tree)

    def git(self, *arguments):
        subprocess.check_call(['git', '-c', 'user.name=t', '-c', 'user.email=t@t', '-C',
                               self.tree] + list(arguments), stdout=subprocess.PIPE)

    def test_a_tree_without_git_is_walked(self):
        self.assertEqual(buildinfo.sdist_files(self.tree), sorted(CONTENT))

    def test_a_checkout_gives_what_git_tracks_or_would_track(self):
        with open(os.path.join(self.tree, '.gitignore'), 'w') as f:
            f.write('build/\nbuild-*/\ndist/\n__pycache__/\n*.pyc\n.*.swp\n')
        self.git('init', '-q')
        self.git('add', '-A')
        self.git('commit', '-q', '-m', 'tree')
        # Added but not yet committed, and deleted but not yet committed.
        with open(os.path.join(self.tree, 'src', 'new.cpp'), 'w') as f:
            f.write('new\n')
        os.remove(os.path.join(self.tree, 'src', 'kernel.cpp'))
        # Left by a tool without an ignore rule: git would track it, so it travels.
        with open(os.path.join(self.tree, 'platform', 'ctx', 'scratch.txt'), 'w') as f:
            f.write('scratch\n')
        expected = sorted(set(CONTENT) - set(['src/kernel.cpp']) |
                          set(['src/new.cpp', 'platform/ctx/scratch.txt']))
        self.assertEqual(buildinfo.sdist_files(self.tree), expected)

    def test_a_folder_inside_another_checkout_is_walked(self):
        # An unpacked source distribution in a folder of a checkout that
        # ignores nothing: its leftovers would pass for files git would track.
        outer = tempfile.mkdtemp(prefix='outer-checkout-')
        try:
            nested = os.path.join(outer, 'unpacked')
            shutil.copytree(self.tree, nested)
            subprocess.check_call(['git', '-C', outer, 'init', '-q'], stdout=subprocess.PIPE)
            self.assertEqual(buildinfo.sdist_files(nested), sorted(CONTENT))
        finally:
            shutil.rmtree(outer)

if __name__ == '__main__':
    unittest.main()
