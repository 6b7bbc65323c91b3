"""Every Python block of the README runs as written, with the build tree as
the README says to use it (PYTHONPATH=build:platform) and a display on a
private Xvfb; the runner itself fails a broken block and names it."""
import os
import shutil
import sys
import tempfile
import unittest

import hostlib
import readme_blocks
from xserver import PrivateXServer

README = os.path.join(hostlib.ROOT, 'README.md')
SERVER = PrivateXServer()


def setUpModule():
    # Installed by scripts/setup.sh: the window examples must run, not skip.
    if not SERVER.start():
        raise AssertionError('Xvfb cannot start: no private X server for the window examples')


def tearDownModule():
    SERVER.stop()


def host_environment(paths):
    """A host's environment with `paths` (and the PIL stand-in where PIL is
    missing) as its PYTHONPATH and the private display."""
    env = dict(os.environ)
    for name in ('PYTHONPATH', 'IMAGERENDERER_BUILD'):
        env.pop(name, None)
    paths = paths + readme_blocks.pil_paths()
    if paths:
        env['PYTHONPATH'] = os.pathsep.join(paths)
    env['DISPLAY'] = SERVER.display
    return env


def build_tree_environment():
    env = host_environment([hostlib.BUILD, os.path.join(hostlib.ROOT, 'platform')])
    env['IMAGERENDERER_BUILD'] = hostlib.BUILD
    return env


SAMPLE = '''# A sample

```python
print('fine')
```

Some text.

```sh
make test
```

```python
import sys
print(pixels)                # never defined
```

- a list item

    continued, not code

Unmarked:

    import os
    os.getcwd()

```python
import sys
sys.exit(3)
```

```python needs=no_such_module_anywhere,sys
import no_such_module_anywhere
```
'''


class TempFolder(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='readme-')

    def tearDown(self):
        shutil.rmtree(self.folder)


class ReadmeTests(TempFolder):

    def test_every_python_block_runs_as_written(self):
        with open(README) as f:
            markdown = f.read()
        self.assertTrue(readme_blocks.python_blocks(markdown))
        failures = readme_blocks.failures(markdown, build_tree_environment(), self.folder)
        self.assertEqual(failures, [], '\n\n'.join(failures))

    def test_blocks_with_needs_run_where_those_are(self):
        with open(README) as f:
            markdown = f.read()
        env = build_tree_environment()
        missing = ['line %d needs %s' % (block.line, ', '.join(readme_blocks.missing_needs(
            block, env))) for block in readme_blocks.python_blocks(markdown)
            if readme_blocks.missing_needs(block, env)]
        if missing:
            self.skipTest('not run by this interpreter (%s): %s'
                          % (sys.executable, '; '.join(missing)))


class RunnerTests(TempFolder):

    def test_blocks_are_found_with_their_language_and_line(self):
        found = [(block.line, block.language, block.needs)
                 for block in readme_blocks.blocks(SAMPLE)]
        self.assertEqual(found, [(4, 'python', []), (10, 'sh', []), (14, 'python', []),
                                 (24, None, []), (28, 'python', []),
                                 (33, 'python', ['no_such_module_anywhere', 'sys'])])

    def test_a_broken_block_fails_and_is_named(self):
        skipped = []
        failures = readme_blocks.failures(SAMPLE, build_tree_environment(), self.folder,
                                          skipped=skipped)
        self.assertEqual([failure.split(':')[0] for failure in failures],
                         ['line 24', 'line 14', 'line 28'], failures)
        # A block whose needs are not all there is not run, and says which.
        self.assertEqual(len(skipped), 1, skipped)
        self.assertTrue(skipped[0].startswith('line 33: needs no_such_module_anywhere, which'),
                        skipped)
        self.assertIn('not marked ```python', failures[0])
        self.assertIn("NameError: name 'pixels' is not defined", failures[1])
        self.assertIn('exit status 3', failures[2])


if __name__ == '__main__':
    unittest.main()
