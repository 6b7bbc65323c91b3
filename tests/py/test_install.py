"""pip installs from a clean copy of the source tree, which is removed before
anything runs: a host in another folder then draws with the installed module
and graphics layer alone, the README's examples run against the install
without PYTHONPATH, the viewer command paints, and uninstalling removes every
installed file."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import hostlib
import readme_blocks
from xserver import PrivateXServer

WORK = tempfile.mkdtemp(prefix='install-test-')
TARGET = os.path.join(WORK, 'target')        # pip install --target
USER_BASE = os.path.join(WORK, 'user')       # pip install --user, as $PYTHONUSERBASE
SCRATCH_BASE = os.path.join(WORK, 'scratch')  # installed to be uninstalled
SERVER = PrivateXServer()
LAYER = 'libimagerenderer_platform.so'

# Draws a picture through both passes and reports where everything came from
# and a digest of the pixels.
HOST = r'''
import hashlib
import gfxlayer
import _no_vantrel_imagerenderer as m
woken = []
m.init(lambda: woken.append(1))
context = gfxlayer.BitmapContext(200, 150)
context.make_current()
view = gfxlayer.view_register(0, 0, 200, 150)
renderer = m.create(view)
pixels = ''.join(chr((x * 7) & 255) + chr((y * 5) & 255) + chr((x * y) & 255)
                 for y in range(90) for x in range(120))
m.set_image_string(renderer, pixels, 1, 120, 90)
m.set_window_size(renderer, 200, 150)
m.set_scale(renderer, 1.7, 1.5)
m.refresh_rect(renderer, 0, 0, 200, 150)
while woken:
    del woken[:]
    while m.on_idle(renderer):
        pass
mapped = set(line.split()[-1] for line in open('/proc/self/maps')
             if line.rstrip().endswith('/%s'))
print 'RESULT', hashlib.md5(context.read_pixels()).hexdigest(), m.__file__, \
    gfxlayer.__file__, gfxlayer.LIBRARY, sorted(mapped)
m.free(renderer)
''' % LAYER


def clean_environment(**extra):
    env = dict(os.environ)
    for name in ('PYTHONPATH', 'IMAGERENDERER_BUILD', 'PYTHONUSERBASE', 'DISPLAY'):
        env.pop(name, None)
    env['PIP_DISABLE_PIP_VERSION_CHECK'] = '1'
    env.update(extra)
    return env


def copy_source(destination):
    """The source tree as a fresh checkout has it, with the working tree's
    edits: what git tracks or would track, nothing that a build left."""
    try:
        listed = subprocess.check_output(
            ['git', '-C', hostlib.ROOT, 'ls-files', '-z', '--cached', '--others',
             '--exclude-standard'])
    except (OSError, subprocess.CalledProcessError):
        shutil.copytree(hostlib.ROOT, destination,
                        ignore=shutil.ignore_patterns('build*', '.git', '*.pyc'))
        return
    for name in filter(None, listed.split('\0')):
        source = os.path.join(hostlib.ROOT, name)
        if not os.path.isfile(source):  # deleted in the working tree
            continue
        copy = os.path.join(destination, name)
        if not os.path.isdir(os.path.dirname(copy)):
            os.makedirs(os.path.dirname(copy))
        shutil.copy2(source, copy)


def pip(arguments, env, cwd):
    child = subprocess.Popen([sys.executable, '-m', 'pip'] + arguments, cwd=cwd, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = child.communicate()[0]
    if child.returncode != 0:
        raise AssertionError('pip %s failed:\n%s' % (' '.join(arguments), output))
    return output


INSTALL = ['install', '--no-index', '--no-build-isolation', '.']


def setUpModule():
    try:
        if not SERVER.start():
            raise AssertionError('Xvfb cannot start: no private X server for the window '
                                 'examples')
        source = os.path.join(WORK, 'source')
        copy_source(source)
        env = clean_environment(CMAKE_BUILD_PARALLEL_LEVEL='4')
        pip(INSTALL + ['--target', TARGET], env, source)
        for base in (USER_BASE, SCRATCH_BASE):
            pip(INSTALL + ['--user'], dict(env, PYTHONUSERBASE=base), source)
        shutil.rmtree(source)
    except Exception:
        tearDownModule()  # not called when this fails
        raise


def tearDownModule():
    SERVER.stop()
    shutil.rmtree(WORK)


def user_site(base):
    return os.path.join(base, 'lib', 'python2.7', 'site-packages')


# Each install: the environment a host runs in, and where the files went.
INSTALLS = [
    ('--target', lambda: clean_environment(PYTHONPATH=TARGET), TARGET, os.path.join(TARGET, 'bin')),
    ('--user', lambda: clean_environment(PYTHONUSERBASE=USER_BASE), user_site(USER_BASE),
     os.path.join(USER_BASE, 'bin')),
]


def installed_files(site):
    return sorted(os.path.join(folder, name) for folder, _, names in os.walk(site)
                  for name in names if not name.endswith('.pyc'))


def run(command, env, cwd):
    child = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    output = child.communicate()[0]
    return child.returncode, output


class InstalledTests(unittest.TestCase):

    def setUp(self):
        self.elsewhere = tempfile.mkdtemp(prefix='host-', dir=WORK)

    def host_result(self, env):
        status, output = run([sys.executable, '-c', HOST], env, self.elsewhere)
        self.assertEqual(status, 0, output)
        return [line for line in output.splitlines() if line.startswith('RESULT ')][0].split(' ', 5)

    def test_a_host_elsewhere_draws_as_the_build_tree_does(self):
        tree = clean_environment(IMAGERENDERER_BUILD=hostlib.BUILD,
                                 PYTHONPATH=os.pathsep.join(hostlib.PATHS[:2]))
        tree_digest = self.host_result(tree)[1]
        for name, environment, site, _ in INSTALLS:
            _, digest, module, face, library, mapped = self.host_result(environment())
            self.assertEqual(digest, tree_digest, name)
            library = os.path.join(site, LAYER)
            self.assertEqual((os.path.dirname(module), os.path.dirname(face), library, mapped),
                             (site, site, library, repr([library])), name)

    def test_the_viewer_command_paints(self):
        for name, environment, site, scripts in INSTALLS:
            out = os.path.join(self.elsewhere, name.strip('-'))
            status, output = run([os.path.join(scripts, 'imagerenderer-view'), '--offscreen',
                                  '--out', out], environment(), self.elsewhere)
            self.assertEqual(status, 0, output)
            for picture in ('viewer-fast.png', 'viewer-quality.png'):
                self.assertTrue(os.path.getsize(os.path.join(out, picture)) > 0, name)
            # Without --out: into the current folder, never into the installation.
            here = os.path.join(self.elsewhere, name.strip('-') + '-here')
            os.mkdir(here)
            before = installed_files(site)
            for command in ([os.path.join(scripts, 'imagerenderer-view')],
                            [sys.executable, '-m', 'imagerenderer_viewer']):
                status, output = run(command + ['--offscreen'], environment(), here)
                self.assertEqual(status, 0, output)
                self.assertEqual(sorted(os.listdir(here)),
                                 ['viewer-fast.png', 'viewer-quality.png'], (name, command))
                for picture in os.listdir(here):
                    os.remove(os.path.join(here, picture))
            self.assertEqual(installed_files(site), before, name)

    def test_the_readme_runs_against_the_install_without_pythonpath(self):
        env = clean_environment(PYTHONUSERBASE=USER_BASE, DISPLAY=SERVER.display)
        standin = readme_blocks.pil_paths()
        if standin:
            env['PYTHONPATH'] = os.pathsep.join(standin)
        with open(os.path.join(hostlib.ROOT, 'README.md')) as f:
            failures = readme_blocks.failures(f.read(), env, self.elsewhere)
        self.assertEqual(failures, [], '\n\n'.join(failures))

    def test_uninstall_removes_every_installed_file(self):
        env = clean_environment(PYTHONUSERBASE=SCRATCH_BASE)
        site = user_site(SCRATCH_BASE)
        self.assertTrue(os.path.exists(os.path.join(site, LAYER)))
        pip(['uninstall', '--yes', 'no_vantrel_imagerenderer'], env, self.elsewhere)
        left = [os.path.join(folder, name) for folder, _, names in os.walk(SCRATCH_BASE)
                for name in names]
        self.assertEqual(left, [])


if __name__ == '__main__':
    unittest.main()
