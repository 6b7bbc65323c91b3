"""The setup scripts on a machine whose Python 2.7 or Python 3 is missing or
incomplete, played by fake interpreters that PYTHON2 and PYTHON3 point at:
each refusal names the interpreter, what it lacks and what to do, and the
setup stops before it configures a build. Runs under Python 2.7 only: the
interpreter it runs under plays the 2.7 ones."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import hostlib

FIND = os.path.join(hostlib.ROOT, 'scripts', 'find-python2.sh')
FIND3 = os.path.join(hostlib.ROOT, 'scripts', 'find-python3.sh')
SETUP = os.path.join(hostlib.ROOT, 'scripts', 'setup.sh')


def run(script, env_extra):
    env = dict(os.environ)
    env.pop('PYTHON2', None)
    env.pop('PYTHON3', None)
    env.update(env_extra)
    child = subprocess.Popen([script], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    out, err = child.communicate()
    return child.returncode, hostlib.text(out), hostlib.text(err)


class FakeInterpreters(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='fake-python2-')

    def tearDown(self):
        shutil.rmtree(self.dir)

    def fake(self, name, body):
        path = os.path.join(self.dir, name)
        with open(path, 'w') as f:
            f.write('#!/bin/sh\n' + body + '\n')
        os.chmod(path, 0o755)
        return path

    def without(self, module):
        """The real interpreter, except that importing `module` fails as it
        does in a Python built without the module's library."""
        shadow = os.path.join(self.dir, 'without-' + module)
        os.mkdir(shadow)
        with open(os.path.join(shadow, module + '.py'), 'w') as f:
            f.write('raise ImportError("No module named _%s")\n' % module.lower())
        return self.fake('python-without-' + module,
                         'PYTHONPATH=%s exec %s "$@"' % (shadow, sys.executable))

    def test_each_refusal_says_what_is_missing_and_what_to_do(self):
        missing = os.path.join(self.dir, 'no-such-python2.7')
        cases = [
            ({'PYTHON2': missing},
             [missing, 'does not exist', 'point PYTHON2 at']),
            ({'PYTHON2': self.fake('python3', 'echo 3.12')},
             ['is Python 3.12, not 2.7', 'point PYTHON2 at']),
            ({'PYTHON2': self.fake('broken', 'exit 1')},
             ['does not run as a Python interpreter']),
            ({'PYTHON2': self.without('ctypes')},
             ['has no ctypes module', 'libffi-dev', 'point PYTHON2 at']),
            ({'PYTHON2': self.without('Tkinter')},
             ['has no Tkinter module', 'tk-dev', 'point PYTHON2 at']),
            # No PYTHON2 and no pyenv build: where it looked, and the way out.
            ({'PYENV_ROOT': self.dir, 'PATH': '/usr/bin:/bin'},
             [os.path.join(self.dir, 'versions/2.7.18/bin/python2.7'), 'pyenv install 2.7.18',
              'PYTHON2=']),
        ]
        for env, words in cases:
            status, out, err = run(FIND, env)
            self.assertEqual((status, out), (1, ''), (env, err))
            for word in words:
                self.assertIn(word, err, (env, err))

    def test_each_python3_refusal_says_what_is_wrong(self):
        missing = os.path.join(self.dir, 'no-such-python3')
        cases = [
            ({'PYTHON3': missing}, [missing, 'does not exist', 'PYTHON3']),
            ({'PYTHON3': sys.executable}, [sys.executable, 'is Python 2.7, not 3']),
            ({'PYTHON3': self.fake('broken3', 'exit 1')}, ['does not run as a Python interpreter']),
            ({'PYENV_ROOT': self.dir, 'PATH': '/usr/bin:/bin'},
             [os.path.join(self.dir, 'versions'), 'pyenv install 3.8', 'PYTHON3=']),
        ]
        for env, words in cases:
            status, out, err = run(FIND3, env)
            self.assertEqual((status, out), (1, ''), (env, err))
            for word in words:
                self.assertIn(word, err, (env, err))

    def test_a_working_interpreter_is_printed(self):
        status, out, err = run(FIND, {'PYTHON2': sys.executable})
        self.assertEqual((status, out), (0, sys.executable + '\n'), err)

    def test_setup_stops_with_the_message_before_configuring(self):
        build = os.path.join(self.dir, 'build')
        status, out, err = run(SETUP, {'PYTHON2': self.without('Tkinter'), 'BUILD_DIR': build})
        self.assertNotEqual(status, 0)
        self.assertIn('has no Tkinter module', err)
        self.assertFalse(os.path.exists(build))


# A package manager played by shell scripts on PATH: dpkg-query reports every
# package installed except those listed in the file `missing`; apt-get logs
# each call, refuses the first `lock-<step>` calls of a step (update,
# install) as apt does when another install holds its lock, and installs what
# it is asked for except the packages listed in `broken`; sleep logs and
# returns at once, so that no test waits on a clock.
FAKE_TOOLS = {
    'dpkg-query': r"""
package=$(eval echo \${$#})
if grep -qx "$package" "$FAKE/missing"; then exit 1; fi
printf 'install ok installed'
""",
    'apt-get': r"""
echo "apt-get $*" >> "$FAKE/log"
step=$(for a in "$@"; do case "$a" in update|install) echo $a;; esac; done)
if [ -s "$FAKE/lock-$step" ]; then
  sed -i 1d "$FAKE/lock-$step"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt)" >&2
  exit 100
fi
if [ "$step" = install ]; then
  for a in "$@"; do
    grep -qx -- "$a" "$FAKE/broken" || sed -i "/^$a\$/d" "$FAKE/missing"
  done
fi
""",
    'sleep': 'echo "sleep $*" >> "$FAKE/log"',
    'sudo': 'exec "$@"',
}


class PackageManager(unittest.TestCase):
    """What the setup does when packages are missing: it waits for another
    install's lock, and checks again after installing."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='fake-apt-')
        tools = os.path.join(self.dir, 'tools')
        os.mkdir(tools)
        for name, body in FAKE_TOOLS.items():
            path = os.path.join(tools, name)
            with open(path, 'w') as f:
                f.write('#!/bin/sh\n' + body)
            os.chmod(path, 0o755)
        self.env = {'FAKE': self.dir, 'PATH': tools + os.pathsep + os.environ['PATH'],
                    'BUILD_DIR': os.path.join(self.dir, 'build'),
                    # Past the packages the setup looks for Python 2.7: a
                    # refusal there shows it got that far, and ends it.
                    'PYTHON2': os.path.join(self.dir, 'no-python2.7')}

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, lines):
        with open(os.path.join(self.dir, name), 'w') as f:
            f.write(''.join(line + '\n' for line in lines))

    def log(self):
        with open(os.path.join(self.dir, 'log')) as f:
            return f.read().splitlines()

    def test_a_held_lock_is_waited_for_and_what_is_still_missing_is_named(self):
        wait = 'apt-get -o DPkg::Lock::Timeout=600'
        install = wait + ' install -y -qq cmake xvfb'
        cases = [
            # (refusals of update, of install), packages apt cannot install,
            # the log, whether the setup went past the packages.
            ((0, 0), [], [wait + ' update -qq', install], True),
            ((2, 1), [], [wait + ' update -qq', 'sleep 30'] * 2 + [wait + ' update -qq'] +
             [install, 'sleep 30', install], True),
            ((0, 0), ['xvfb'], [wait + ' update -qq', install], False),
        ]
        for (update_locks, install_locks), broken, log, went_on in cases:
            self.write('missing', ['cmake', 'xvfb'])
            self.write('broken', broken)
            self.write('lock-update', ['held'] * update_locks)
            self.write('lock-install', ['held'] * install_locks)
            self.write('log', [])
            status, out, err = run(SETUP, self.env)
            case = (update_locks, install_locks, broken, err)
            self.assertNotEqual(status, 0, case)
            self.assertEqual(self.log(), log, case)
            self.assertEqual('setup: no usable Python 2.7' in err, went_on, case)
            self.assertEqual('still not installed: xvfb' in err, not went_on, case)
            self.assertFalse(os.path.exists(self.env['BUILD_DIR']), case)

    def test_nothing_missing_calls_no_package_manager(self):
        self.write('missing', [])
        self.write('log', [])
        status, out, err = run(SETUP, self.env)
        self.assertIn('setup: no usable Python 2.7', err)
        self.assertEqual(self.log(), [])

    def test_the_build_needs_are_what_is_looked_for(self):
        # Each package of build-needs.txt missing alone gets installed.
        with open(os.path.join(hostlib.ROOT, 'build-needs.txt')) as f:
            needs = [line.split()[0] for line in f if line.strip() and not line.startswith('#')]
        self.assertIn('libgdk-pixbuf-2.0-dev', needs)
        self.write('broken', [])
        for package in needs:
            self.write('missing', [package])
            self.write('log', [])
            run(SETUP, self.env)
            self.assertIn('apt-get -o DPkg::Lock::Timeout=600 install -y -qq ' + package,
                          self.log(), package)


if __name__ == '__main__':
    unittest.main()
