"""pip installs from a read-only clone of the source tree, and from the
source distribution made from it, which are removed before anything runs: a
host in another folder then draws with the installed module and graphics
layer alone, the README's examples run against the install without
PYTHONPATH, the viewer command paints, the metadata says what the package is,
nothing was written into the clone, and uninstalling removes every installed
file. Under Python 2.7 from the root (setup.py), under Python 3 from python3/
(its own build backend, in pip's isolated build). Under Python 3 an editable
install of a writable clone uses the clone's files where they lie."""
import email
import os
import shutil
import stat
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import unittest

import hostlib
import readme_blocks
from xserver import PrivateXServer

WORK = tempfile.mkdtemp(prefix='install-test-')
TARGET = os.path.join(WORK, 'target')        # pip install --target
USER_BASE = os.path.join(WORK, 'user')       # pip install --user, as $PYTHONUSERBASE
SCRATCH_BASE = os.path.join(WORK, 'scratch')  # installed to be uninstalled
SDIST_TARGET = os.path.join(WORK, 'from-sdist')  # pip install --target of the sdist
SDISTS = os.path.join(WORK, 'sdist')
EDITABLE_BASE = os.path.join(WORK, 'editable')  # pip install --user -e, as $PYTHONUSERBASE
EDITABLE_SOURCE = os.path.join(WORK, 'editable-source')
# What the read-only clone held before and after every build from it, and
# its type stub of the Python 3 module.
CLONE = {}
STUB = '_no_vantrel_imagerenderer.pyi'
# Where the tree has no stub yet, the clone gets this one, so that the way a
# stub takes into the wheel is tried all the same.
FIXTURE_STUB = 'def version(anything: object) -> int: ...\n'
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
pixels = bytes(bytearray(v for y in range(90) for x in range(120)
                         for v in ((x * 7) & 255, (y * 5) & 255, (x * y) & 255)))
m.set_image_string(renderer, pixels, 1, 120, 90)
m.set_window_size(renderer, 200, 150)
m.set_scale(renderer, 1.7, 1.5)
m.refresh_rect(renderer, 0, 0, 200, 150)
while woken:
    del woken[:]
    while m.on_idle(renderer):
        pass
with open('/proc/self/maps') as maps:
    mapped = set(line.split()[-1] for line in maps if line.rstrip().endswith('/%s'))
print(' '.join(['RESULT', hashlib.md5(context.read_pixels()).hexdigest(), m.__file__,
                gfxlayer.__file__, gfxlayer.LIBRARY, repr(sorted(mapped))]))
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
    for name in filter(None, hostlib.text(listed).split('\0')):
        source = os.path.join(hostlib.ROOT, name)
        if not os.path.isfile(source):  # deleted in the working tree
            continue
        copy = os.path.join(destination, name)
        if not os.path.isdir(os.path.dirname(copy)):
            os.makedirs(os.path.dirname(copy))
        shutil.copy2(source, copy)


def snapshot(tree):
    """Every file and folder under `tree` with its size and content digest."""
    import hashlib
    seen = []
    for folder, subfolders, names in os.walk(tree):
        subfolders.sort()
        seen.append((os.path.relpath(folder, tree), None))
        for name in sorted(names):
            with open(os.path.join(folder, name), 'rb') as f:
                seen.append((os.path.relpath(os.path.join(folder, name), tree),
                             hashlib.md5(f.read()).hexdigest()))
    return seen


def tree_stub(tree):
    """The text of the tree's stub, wherever it lies; the fixture's, put in
    place, when there is none (under 2.7: None, as nothing installs one)."""
    for folder, subfolders, names in os.walk(tree):
        if STUB in names:
            with open(os.path.join(folder, STUB)) as f:
                return f.read()
    if not hostlib.PY3:
        return None
    with open(os.path.join(tree, 'src', STUB), 'w') as f:
        f.write(FIXTURE_STUB)
    return FIXTURE_STUB


def make_read_only(tree, writable=False):
    for folder, _, names in os.walk(tree):
        for path in [folder] + [os.path.join(folder, name) for name in names]:
            mode = os.stat(path).st_mode
            os.chmod(path, mode | stat.S_IWUSR if writable else
                     mode & ~(stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH))


def read_only(command, tree):
    """`command` with `tree` mounted read-only for it where that can be done
    (the file modes do not stop root): a private mount namespace."""
    with open(os.devnull, 'w') as quiet:
        if os.getuid() != 0 or subprocess.call(['unshare', '-m', 'true'], stderr=quiet):
            return command
    mount = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$@"'
    return ['unshare', '-m', 'sh', '-c', mount, tree] + command


def call(command, env, cwd):
    child = subprocess.Popen(command, cwd=cwd, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = hostlib.text(child.communicate()[0])
    if child.returncode != 0:
        raise AssertionError('%s failed:\n%s' % (' '.join(command), output))
    return output


def pip(arguments, env, cwd, tree=None):
    command = [sys.executable, '-m', 'pip'] + arguments
    return call(read_only(command, tree) if tree else command, env, cwd)


def make_sdist(source, env):
    """The source distribution of this interpreter's installer, made from the
    read-only `source`; its path."""
    os.mkdir(SDISTS)
    command = ([sys.executable, os.path.join('python3', 'cmake_backend.py'), 'sdist', SDISTS]
               if hostlib.PY3 else [sys.executable, 'setup.py', 'sdist', '-d', SDISTS])
    call(read_only(command, source), env, source)
    made = os.listdir(SDISTS)
    if made != ['no_vantrel_imagerenderer-1.0.tar.gz']:
        raise AssertionError('the sdist command made %r' % made)
    return os.path.join(SDISTS, made[0])


# Python 3's build backend needs nothing, so its build stays isolated.
INSTALL = (['install', '--no-index', './python3'] if hostlib.PY3 else
           ['install', '--no-index', '--no-build-isolation', '.'])
# Debian's python3 installs through apt only (PEP 668).
EXTERNALLY_MANAGED = os.path.exists(
    os.path.join(sysconfig.get_paths()['stdlib'], 'EXTERNALLY-MANAGED'))


def setUpModule():
    if EXTERNALLY_MANAGED:
        raise unittest.SkipTest('%s is managed by the system: pip installs nothing there'
                                % sys.executable)
    try:
        if not SERVER.start():
            raise AssertionError('Xvfb cannot start: no private X server for the window '
                                 'examples')
        source = os.path.join(WORK, 'source')
        copy_source(source)
        CLONE['stub'] = tree_stub(source)
        make_read_only(source)
        CLONE['before'] = snapshot(source)
        env = clean_environment(CMAKE_BUILD_PARALLEL_LEVEL='4')
        pip(INSTALL + ['--target', TARGET], env, source, source)
        for base in (USER_BASE, SCRATCH_BASE):
            pip(INSTALL + ['--user'], dict(env, PYTHONUSERBASE=base), source, source)
        sdist = make_sdist(source, env)
        pip(['install', '--no-index', '--target', SDIST_TARGET, sdist] +
            ([] if hostlib.PY3 else ['--no-build-isolation']), env, WORK)
        CLONE['after'] = snapshot(source)
        make_read_only(source, writable=True)
        shutil.rmtree(source)
        if hostlib.PY3:
            copy_source(EDITABLE_SOURCE)
            pip(['install', '--no-index', '--user', '-e', './python3'],
                dict(env, PYTHONUSERBASE=EDITABLE_BASE), EDITABLE_SOURCE)
    except Exception:
        tearDownModule()  # not called when this fails
        raise


def tearDownModule():
    SERVER.stop()
    make_read_only(WORK, writable=True)
    shutil.rmtree(WORK, ignore_errors=True)


def user_site(base):
    return os.path.join(base, 'lib', 'python%d.%d' % sys.version_info[:2], 'site-packages')


# Each install: the environment a host runs in, and where the files went.
INSTALLS = [
    ('--target', lambda: clean_environment(PYTHONPATH=TARGET), TARGET, os.path.join(TARGET, 'bin')),
    ('--user', lambda: clean_environment(PYTHONUSERBASE=USER_BASE), user_site(USER_BASE),
     os.path.join(USER_BASE, 'bin')),
    ('sdist', lambda: clean_environment(PYTHONPATH=SDIST_TARGET), SDIST_TARGET,
     os.path.join(SDIST_TARGET, 'bin')),
]


def installed_files(site):
    return sorted(os.path.join(folder, name) for folder, _, names in os.walk(site)
                  for name in names if not name.endswith('.pyc'))


def words(text):
    """`text` as its non-blank lines, stripped: a description compared across
    the ways metadata indents it."""
    return [line.strip() for line in text.splitlines() if line.strip()]


def native(data):
    """UTF-8 bytes as the native str, which 2.7's email parser wants."""
    return data.decode('utf-8') if hostlib.PY3 else data


def installed_metadata(site):
    for name in os.listdir(site):
        for info in ('METADATA', 'PKG-INFO'):
            path = os.path.join(site, name, info)
            if name.startswith('no_vantrel_imagerenderer') and os.path.isfile(path):
                with open(path, 'rb') as f:
                    return native(f.read())
    raise AssertionError('no metadata in %s' % site)


def sdist_member(name):
    with tarfile.open(os.path.join(SDISTS, os.listdir(SDISTS)[0])) as sdist:
        member = sdist.extractfile('no_vantrel_imagerenderer-1.0/' + name)
        return native(member.read())


def run(command, env, cwd):
    child = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    output = child.communicate()[0]
    return child.returncode, hostlib.text(output)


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

    @unittest.skipUnless(hostlib.PY3, 'the type stub is for the Python 3 module')
    def test_the_type_stub_lies_beside_the_module(self):
        for name, _, site, _ in INSTALLS:
            with open(os.path.join(site, STUB)) as f:
                self.assertEqual(f.read(), CLONE['stub'], name)

    def test_nothing_was_written_into_the_clone(self):
        self.assertTrue(len(CLONE['before']) > 50)
        self.assertEqual(CLONE['after'], CLONE['before'])

    def test_the_metadata_says_what_the_package_is(self):
        with open(os.path.join(hostlib.ROOT, 'README.md'), 'rb') as f:
            readme = words(native(f.read()))
        with open(os.path.join(hostlib.ROOT, 'LICENSE')) as f:
            self.assertTrue(f.read().startswith('MIT License'))
        this_python = 'Programming Language :: Python :: %d.%d' % sys.version_info[:2]
        for name, text in [(site, installed_metadata(site)) for _, _, site, _ in INSTALLS] + [
                ('sdist', sdist_member('PKG-INFO'))]:
            fields = email.message_from_string(text)
            self.assertEqual((fields['Version'], fields['License']), ('1.0', 'MIT'), name)
            self.assertTrue(len(fields['Summary']) > 20, name)
            classifiers = fields.get_all('Classifier')
            for classifier in (this_python, 'License :: OSI Approved :: MIT License'):
                self.assertIn(classifier, classifiers, name)
            # setuptools writes the description as a field, a wheel as the body.
            description = fields['Description'] or fields.get_payload()
            self.assertEqual(words(description), readme, name)

    def test_the_sdist_holds_the_sources_and_no_build_leftovers(self):
        with tarfile.open(os.path.join(SDISTS, os.listdir(SDISTS)[0])) as sdist:
            names = [n.split('/', 1)[1] for n in sdist.getnames() if '/' in n]
            # Made from a read-only clone, yet writable when unpacked.
            self.assertEqual([m.name for m in sdist.getmembers() if not m.mode & 0o200], [])
        for needed in ('CMakeLists.txt', 'LICENSE', 'README.md', 'setup.py',
                       'python3/cmake_backend.py', 'platform/gfxlayer.py'):
            self.assertIn(needed, names)
        self.assertEqual('pyproject.toml' in names, hostlib.PY3)
        leftovers = [n for n in names if n.endswith('.pyc') or set(n.split('/')[:-1]) &
                     set(['build', 'build-sanitize', '__pycache__', 'dist'])]
        self.assertEqual(leftovers, [])

    @unittest.skipUnless(hostlib.PY3, 'an editable install is a Python 3 feature (PEP 660)')
    def test_an_editable_install_uses_the_clone_where_it_lies(self):
        env = clean_environment(PYTHONUSERBASE=EDITABLE_BASE)
        tree_digest = self.host_result(clean_environment(
            IMAGERENDERER_BUILD=hostlib.BUILD, PYTHONPATH=os.pathsep.join(hostlib.PATHS[:2])))[1]
        _, digest, module, face, library, mapped = self.host_result(env)
        build = os.path.join(EDITABLE_SOURCE, 'build')
        self.assertEqual((digest, os.path.dirname(module), face, library, mapped),
                         (tree_digest, build, os.path.join(EDITABLE_SOURCE, 'platform', 'gfxlayer.py'),
                          os.path.join(build, LAYER), repr([os.path.join(build, LAYER)])))
        # A Python file edited in the clone is what the next host imports.
        viewer_init = os.path.join(EDITABLE_SOURCE, 'viewer', 'imagerenderer_viewer', '__init__.py')
        with open(viewer_init, 'a') as f:
            f.write('\nEDITED_IN_THE_CLONE = 1\n')
        status, output = run([sys.executable, '-c', 'import imagerenderer_viewer as v; '
                              'print(v.EDITED_IN_THE_CLONE)'], env, self.elsewhere)
        self.assertEqual((status, output.strip()), (0, '1'), output)
        out = os.path.join(self.elsewhere, 'editable')
        status, output = run([os.path.join(EDITABLE_BASE, 'bin', 'imagerenderer-view'),
                              '--offscreen', '--out', out], env, self.elsewhere)
        self.assertEqual(status, 0, output)
        self.assertTrue(os.path.getsize(os.path.join(out, 'viewer-quality.png')) > 0)
        pip(['uninstall', '--yes', 'no_vantrel_imagerenderer'], env, self.elsewhere)
        status, output = run([sys.executable, '-c', 'import gfxlayer'], env, self.elsewhere)
        self.assertNotEqual(status, 0, output)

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
