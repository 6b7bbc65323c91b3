"""The build folder holds a module for each interpreter it was built for,
side by side, and an interpreter with the folder on its path finds its own
and no other: Python 2.7's under the one name Python 3 never seeks, so that
a Python 3 without a module here is told which ones the folder holds instead
of loading 2.7's and failing on its symbols (and a 2.7 without one likewise)."""
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest

import hostlib

MODULE = '_no_vantrel_imagerenderer'


def own_module():
    """The file name this interpreter imports the module from in the build folder."""
    if hostlib.PY3:
        return MODULE + sysconfig.get_config_var('EXT_SUFFIX')
    return MODULE + 'module.so'


def import_from(folder):
    """Imports the module in a fresh interpreter with `folder` (and the
    layer's face) on its path, as the README's PYTHONPATH use does; (exit
    status, the module's file or the error)."""
    code = ('import sys; sys.path[:0] = [%r, %r]\n'
            'try:\n'
            '    import %s as m\n'
            'except ImportError as error:\n'
            '    sys.exit("ImportError: %%s" %% error)\n'
            'print(m.__file__)\n' % (folder, os.path.join(hostlib.ROOT, 'platform'), MODULE))
    env = dict(os.environ)
    env.pop('PYTHONPATH', None)
    child = subprocess.Popen([sys.executable, '-c', code], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    out, err = child.communicate()
    return child.returncode, hostlib.text(out).strip() or hostlib.text(err).strip()


class BuildFolderTests(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='build-folder-')

    def tearDown(self):
        shutil.rmtree(self.folder)

    def test_each_interpreter_loads_its_own_module(self):
        status, found = import_from(hostlib.BUILD)
        self.assertEqual((status, found), (0, os.path.join(hostlib.BUILD, own_module())))

    def test_without_its_own_module_an_interpreter_is_told_what_the_folder_holds(self):
        # The build folder as it would be had it not been built for this interpreter.
        others = [name for name in os.listdir(hostlib.BUILD)
                  if name.startswith(MODULE) and name != own_module()]
        self.assertIn(MODULE + '.py', others)
        for name in others + ['libimagerenderer_platform.so']:
            shutil.copy(os.path.join(hostlib.BUILD, name), self.folder)
        status, found = import_from(self.folder)
        self.assertNotEqual(status, 0, found)
        self.assertNotIn('undefined symbol', found)
        for words in ('holds the module for Python', 'not for Python %d.%d (%s)'
                      % (sys.version_info[0], sys.version_info[1], sys.executable)):
            self.assertIn(words, found)
        # Every module the folder holds, and so 2.7's beside the Python 3 ones.
        if hostlib.PY3:
            self.assertIn(MODULE + 'module.so', others)
        else:
            self.assertTrue([name for name in others if name.endswith('.so')], others)


if __name__ == '__main__':
    unittest.main()
