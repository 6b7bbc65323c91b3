"""The suite's own hygiene: no test can run without end, and a window test
that dies takes its private X server with it."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

import hostlib


class TimeLimitTest(unittest.TestCase):

    def test_every_ctest_entry_has_a_time_limit(self):
        listing = subprocess.Popen(['ctest', '--show-only=json-v1'], cwd=hostlib.BUILD,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = listing.communicate()
        self.assertEqual(listing.returncode, 0, err)
        tests = json.loads(out.decode('utf-8'))['tests']
        self.assertTrue(tests)
        unlimited = []
        for test in tests:
            limits = [p['value'] for p in test.get('properties', []) if p['name'] == 'TIMEOUT']
            if not limits or not float(limits[0]) > 0:
                unlimited.append(test['name'])
        self.assertEqual(unlimited, [])


def process_state(pid):
    """The state letter of process `pid` ('Z' for a zombie), None once gone."""
    try:
        with open('/proc/%d/stat' % pid) as stat:
            return stat.read().rsplit(')', 1)[1].split()[0]
    except IOError:
        return None


class PrivateServerTest(unittest.TestCase):

    def test_a_killed_window_test_leaves_no_server(self):
        code = ('import sys, time; sys.path[:0] = %r\n'
                'from xserver import PrivateXServer\n'
                'server = PrivateXServer()\n'
                'if not server.start():\n'
                '    sys.exit(3)\n'
                'sys.stdout.write("%%d\\n" %% server.process.pid)\n'
                'sys.stdout.flush()\n'
                'time.sleep(120)\n') % (hostlib.PATHS,)
        test = subprocess.Popen([sys.executable, '-c', code], stdout=subprocess.PIPE)
        line = test.stdout.readline()
        if not line.strip():
            test.wait()
            self.fail('the window test could not start its server (%r)' % test.returncode)
        server = int(line)
        self.assertIn(process_state(server), ('S', 'R', 'D'))
        test.kill()  # as a crash or a time limit would end it
        test.wait()
        test.stdout.close()
        deadline = time.time() + 10
        while process_state(server) not in (None, 'Z') and time.time() < deadline:
            time.sleep(0.05)
        state = process_state(server)
        if state not in (None, 'Z'):
            os.kill(server, signal.SIGKILL)
        self.assertIn(state, (None, 'Z'))


if __name__ == '__main__':
    unittest.main()
