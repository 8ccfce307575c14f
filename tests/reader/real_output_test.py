"""examples/hopscope_reader.py on real output of the built tool, made in
network namespaces by tests/support/real_documents.sh (see there for the
namespaces, addresses and names).  Needs root: exits 77 without it.

Run: python3 tests/reader/real_output_test.py path/to/hopscope
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
READER = os.path.join(HERE, "..", "..", "examples", "hopscope_reader.py")
MAKER = os.path.join(HERE, "..", "support", "real_documents.sh")
RUNS = None  # the directory real_documents.sh wrote

ROUTER = '192.0.2.1'
DEST = '198.51.100.2'


def reader_records(run):
    done = subprocess.run([sys.executable, READER, os.path.join(RUNS, run + '.xml')],
                          capture_output=True, text=True)
    return done.returncode, [json.loads(line) for line in done.stdout.splitlines()]


class RealOutput(unittest.TestCase):
    def route(self, run):
        status, records = reader_records(run)
        self.assertEqual(status, 0, records)
        self.assertEqual(len(records), 1, records)
        return records[0]

    def shape(self, record):
        """The hops without their times, and how many times each had."""
        return [(h['hop'], h['ip'], h['hostname'], len(h['times'])) for h in record['hops']]

    def assert_times_are_numbers(self, record):
        for h in record['hops']:
            for t in h['times']:
                self.assertIsInstance(t, float)
                self.assertGreaterEqual(t, 0.0)

    # run, hops as (number, ip, hostname, times), ended, error_hop, reached
    CASES = [
        ('direct', [(1, '127.0.0.1', None, 2)], 'complete', None, True),
        ('named', [(1, '127.0.0.1', 'localhost', 1)], 'complete', None, True),
        ('routed', [(1, ROUTER, 'r1.hopscope.test', 2),
                    (2, DEST, 'dest&co.hopscope.test', 2)], 'complete', None, True),
        ('quiet', [(1, ROUTER, None, 0), (2, DEST, None, 0)], 'complete', None, True),
        ('limit', [(1, ROUTER, None, 1)], 'complete', None, False),
        ('nohops', [], 'complete', None, False),
        ('nosocket', [(1, None, None, 0)], 'error', 1, False),
        ('timeout', [(1, ROUTER, None, 2), (2, None, None, 0)], 'error', 2, False),
        ('routed6', [(1, '2001:db8:2::1', 'r1-6.hopscope.test', 2),
                     (2, '2001:db8:3::2', 'dest6.hopscope.test', 2)], 'complete', None, True),
        ('named6', [(1, '2001:db8:2::1', 'r1-6.hopscope.test', 1),
                    (2, '2001:db8:3::2', 'dest6.hopscope.test', 1)], 'complete', None, None),
        ('loop6', [(1, '::1', None, 2)], 'complete', None, True),
    ]

    def test_each_run_reads_as_the_route_the_namespaces_make(self):
        for run, hops, ended, error_hop, reached in self.CASES:
            with self.subTest(run):
                record = self.route(run)
                self.assertEqual(self.shape(record), hops)
                self.assertEqual(record['ended'], ended)
                self.assertEqual(record.get('error_hop'), error_hop)
                self.assertIs(record['reached'], reached)
                self.assert_times_are_numbers(record)

    def test_escaped_target_and_name_come_back_as_typed(self):
        record = self.route('escaped')
        self.assertEqual(record['target'], 'odd<&>\'"name')
        self.assertEqual(self.shape(record), [(1, '127.0.0.2', 'odd<&>\'"name', 1)])
        self.assertIsNone(record['reached'])

    def test_a_run_with_two_hosts_gives_two_routes(self):
        status, records = reader_records('stream')
        self.assertEqual(status, 0)
        self.assertEqual([(r['document'], r['target'], r['ended'], r['reached'])
                          for r in records],
                         [(1, '127.0.0.1', 'complete', True), (2, DEST, 'complete', True)])

    def test_a_killed_trace_reads_as_cut_short_at_hop_2(self):
        if not os.path.exists(os.path.join(RUNS, 'cut.xml')):
            self.skipTest('stdbuf is not installed')
        status, records = reader_records('cut')
        self.assertEqual(status, 1)
        self.assertEqual(len(records), 1)
        self.assertEqual(records[0]['ended'], 'cut short')
        self.assertEqual(records[0]['cut_hop'], 2)
        self.assertEqual(self.shape(records[0]), [(1, ROUTER, None, 1)])


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit('usage: real_output_test.py HOPSCOPE')
    binary = os.path.abspath(sys.argv.pop(1))
    RUNS = tempfile.mkdtemp(prefix='hs-reader-')
    try:
        made = subprocess.run(['bash', MAKER, binary, RUNS])
        if made.returncode == 77:
            sys.exit(77)
        if made.returncode != 0:
            sys.exit('making the documents failed (%d)' % made.returncode)
        program = unittest.main(exit=False, verbosity=2)
        sys.exit(0 if program.result.wasSuccessful() else 1)
    finally:
        shutil.rmtree(RUNS, ignore_errors=True)
