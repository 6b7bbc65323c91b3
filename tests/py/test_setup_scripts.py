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


if __name__ == '__main__':
    unittest.main()
