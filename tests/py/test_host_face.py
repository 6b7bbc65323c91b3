"""What a host reads of the module before it paints, under 2.7 and 3: the
trace switch (IMAGERENDERER_TRACE, read at import), the documentation that
help() shows, __version__, the Python 3 stub and the error for a value that
is not a renderer handle."""
import ast
import os
import pydoc
import re
import subprocess
import sys
import unittest

import hostlib
import _no_vantrel_imagerenderer as m

PY3 = hostlib.PY3
METHODS = ['init', 'version', 'create', 'free', 'refresh_rect', 'on_idle', 'process_queue',
           'set_scale', 'set_offset', 'set_window_size', 'get_image_rect',
           'set_image_pilinternal', 'set_image_string', 'set_image_buffer']
STUB = os.path.join(hostlib.BUILD, '_no_vantrel_imagerenderer.pyi')

# A host that reaches every trace line it can without Pillow: create, both
# setters, an unknown format, a wake-up that fails, free; and that turns the
# switch on after the import, which must change nothing.
EVERY_LINE = (
    "import os\n"
    "os.environ['IMAGERENDERER_TRACE'] = '1' if os.environ.get('IMAGERENDERER_TRACE') == '0' "
    "else '0'\n"
    "import hostlib\n"
    "m.init(5)\n"
    "r = m.create(0)\n"
    "m.set_image_string(r, b'x' * 12, 1, 2, 2)\n"
    "m.refresh_rect(r, 0, 0, 4, 4)\n"
    "m.set_image_buffer(r, hostlib.buffer_of(b'y' * 16), 2, 2, 2, None)\n"
    "m.set_image_string(r, b'x' * 12, 7, 2, 2)\n"
    "m.free(r)\n"
    "try:\n"
    "    m.create('x')\n"
    "except TypeError:\n"
    "    pass\n")


def host_output(env_value):
    """stdout of EVERY_LINE run as a host with IMAGERENDERER_TRACE set to
    `env_value` (None: unset)."""
    env = dict(os.environ)
    env.pop('IMAGERENDERER_TRACE', None)
    if env_value is not None:
        env['IMAGERENDERER_TRACE'] = env_value
    child = subprocess.Popen([sys.executable, '-c', hostlib.PRELUDE + EVERY_LINE],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = child.communicate()
    if child.returncode != 0:
        raise AssertionError(hostlib.text(err))
    return re.sub(r'0x[0-9a-f]+', 'ADDRESS', hostlib.text(out))  # each run has its own


class TraceSwitchTest(unittest.TestCase):
    def test_switch_values(self):
        traced = host_output('1')
        # The lines themselves are the transcript tests' business; here only
        # that they come, from every layer, and the failed wake-up with them.
        for line in ['create', 'renderer_new', '- set_image_buffer', 'UNKNOWN IMAGE DATA',
                     'util_wakeup_idle failed', '    freed']:
            self.assertIn(line, traced)
        cases = [
            # (the variable's value, whether the lines come)
            ('1', True),
            ('0', False),
            (None, not PY3),  # unset: on under 2.7, off under 3
            ('', not PY3),    # neither 0 nor 1: as unset
            ('yes', not PY3),
        ]
        for value, on in cases:
            self.assertEqual(host_output(value), traced if on else '', value)


class DocumentationTest(unittest.TestCase):
    def test_every_method_and_the_module_are_documented(self):
        self.assertTrue(m.__doc__ and len(m.__doc__.splitlines()) > 3)
        listed = [name for name in dir(m) if not name.startswith('_')]
        self.assertEqual(sorted(listed), sorted(METHODS))
        for name in METHODS:
            doc = getattr(m, name).__doc__
            self.assertTrue(doc, name)
            # CPython's own form: a signature line, a blank line, the text.
            lines = doc.splitlines()
            self.assertTrue(re.match(r'%s\(.*\)( -> .+)?$' % name, lines[0]), lines[0])
            self.assertEqual(lines[1], '', name)
            self.assertTrue(len(lines) > 2, name)
        text = pydoc.plain(pydoc.text.document(m))  # what help(m) pages
        for name in METHODS:
            self.assertIn(getattr(m, name).__doc__.splitlines()[2], text)

    def test_the_methods_that_can_raise_say_what(self):
        for name in METHODS:
            if name not in ('init', 'version'):
                self.assertIn('Raises', getattr(m, name).__doc__, name)

    def test_version_is_the_packaged_release(self):
        with open(os.path.join(hostlib.ROOT, 'buildinfo.py')) as f:
            packaged = re.search(r"^VERSION = '([^']+)'", f.read(), re.M).group(1)
        self.assertEqual(m.__version__, packaged)
        self.assertIsInstance(m.__version__, str)

    def test_a_value_that_is_not_a_handle_says_what_is_wanted(self):
        for value, type_name in [(5, 'int'), ('x', 'str'), (None, 'NoneType')]:
            with hostlib.Quiet():
                try:
                    m.get_image_rect(value)
                except TypeError as error:
                    message = str(error)
                else:
                    self.fail(value)
            self.assertEqual(message, "a renderer handle from create is required, not '%s'"
                             % type_name)


@unittest.skipUnless(PY3, 'the stub describes the Python 3 module')
class StubTest(unittest.TestCase):
    def parsed(self):
        with open(STUB) as f:
            return ast.parse(f.read(), STUB)

    def test_stub_declares_the_module(self):
        tree = self.parsed()
        functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
        self.assertEqual(sorted(functions), sorted(METHODS))
        self.assertIn('__version__', [node.target.id for node in tree.body
                                      if isinstance(node, ast.AnnAssign)])
        for name, node in functions.items():
            # The arguments in the order the docstring names them.
            signature = getattr(m, name).__doc__.splitlines()[0]
            documented = re.findall(r'(\w+)(?=[,)])', signature.split('->')[0])
            declared = [a.arg for a in getattr(node.args, 'posonlyargs', []) + node.args.args]
            if node.args.vararg:
                declared.append(node.args.vararg.arg)
            self.assertEqual(declared, documented, name)

    def test_a_type_checker_reads_the_stub(self):
        try:
            import mypy.api
        except ImportError:
            self.skipTest('no mypy for this interpreter (ast.parse above stands in)')
        out, err, status = mypy.api.run(['--cache-dir', os.devnull, '--strict', STUB])
        self.assertEqual(status, 0, out + err)


if __name__ == '__main__':
    unittest.main()
