"""Both installers read one list of what the build needs (build-needs.txt):
on a machine without cmake each stops at once with a message that names
every need of the list and the Debian packages that bring them. Under 2.7
setup.py, under 3 the build backend's wheel hook, as pip would call it."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import hostlib


def build_needs():
    with open(os.path.join(hostlib.ROOT, 'build-needs.txt')) as f:
        return [line.split(None, 1) for line in (l.strip() for l in f)
                if line and not line.startswith('#')]


class BuildNeedsTests(unittest.TestCase):

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix='no-cmake-')
        # A PATH without cmake (nor anything else).
        self.env = dict(os.environ, PATH=self.out)

    def tearDown(self):
        shutil.rmtree(self.out)

    def installer(self):
        if hostlib.PY3:
            code = ('import sys; sys.path.insert(0, %r); import cmake_backend; '
                    'cmake_backend.build_wheel(%r)' % (os.path.join(hostlib.ROOT, 'python3'),
                                                       self.out))
            return [sys.executable, '-c', code]
        return [sys.executable, 'setup.py', 'build', '--build-base', self.out]

    def test_without_cmake_the_installer_names_every_need(self):
        child = subprocess.Popen(self.installer(), cwd=hostlib.ROOT, env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = hostlib.text(child.communicate()[0])
        self.assertNotEqual(child.returncode, 0, output)
        self.assertIn('cmake not found; the build needs', output)
        needs = build_needs()
        self.assertTrue(len(needs) >= 5)
        for package, what in needs:
            self.assertIn(what, output)
        self.assertIn('apt-get install ' + ' '.join(p for p, _ in needs), output)


if __name__ == '__main__':
    unittest.main()
