"""What the module and the graphics layer put into a host process: the
dynamic symbols each defines are its interface and nothing else, so that no
internal name can clash with another extension loaded beside them.

Reads the built files only (with $NM, else nm), so it also checks a build
for another machine."""
import glob
import os
import re
import subprocess
import unittest

import hostlib

NM = os.environ.get('NM', 'nm')
# The 2.7 module, under the one name Python 3 never seeks.
MODULE = os.path.join(hostlib.BUILD, '_no_vantrel_imagerenderermodule.so')
# One for each Python 3 the build is for: _no_vantrel_imagerenderer.cpython-313-....so
MODULES3 = glob.glob(os.path.join(hostlib.BUILD, '_no_vantrel_imagerenderer.*.so'))
LAYER = os.path.join(hostlib.BUILD, 'libimagerenderer_platform.so')
LAYER_HEADER = os.path.join(hostlib.ROOT, 'platform', 'platform.h')


def exported(path):
    """Names of the dynamic symbols that `path` defines."""
    out = hostlib.text(subprocess.check_output([NM, '-D', '--defined-only', path]))
    return set(line.split()[-1] for line in out.splitlines() if line.strip())


def declared_layer_functions():
    with open(LAYER_HEADER) as header:
        return set(re.findall(r'\b(pf_\w+)\s*\(', header.read()))


class ExportTests(unittest.TestCase):
    def test_module_exports_only_its_initialiser(self):
        self.assertEqual(exported(MODULE), set(['init_no_vantrel_imagerenderer']))
        # Under CTest every interpreter the build is for is named; a build for
        # another machine (make test-cross) has the 2.7 module alone.
        if len(os.environ.get('IMAGERENDERER_PYTHONS', '').split(os.pathsep)) > 1:
            self.assertTrue(MODULES3)
        for path in MODULES3:
            self.assertEqual(exported(path), set(['PyInit__no_vantrel_imagerenderer']), path)

    def test_layer_exports_exactly_its_declared_interface(self):
        declared = declared_layer_functions()
        self.assertTrue(declared)
        self.assertEqual(exported(LAYER), declared)


if __name__ == '__main__':
    unittest.main()
