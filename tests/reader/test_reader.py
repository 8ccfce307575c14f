"""examples/hopscope_reader.py on hand-written streams.

Run: python3 -m unittest discover -s tests/reader -p 'test_reader.py'
 or: python3 tests/reader/test_reader.py
"""
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
READER = os.path.join(HERE, "..", "..", "examples", "hopscope_reader.py")
sys.path.insert(0, os.path.dirname(READER))

import hopscope_reader  # noqa: E402

HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n'
        '<urlset xmlns="http://hopscope.example.org/projects/hopscope.php">\n'
        '<traceroute>\n')
TAIL = '</traceroute>\n</urlset>\n'
ERROR_TAIL = '\t\t<ip>error</ip>\n\t</hop>\n</traceroute>\n</urlset>\n'


def target(text):
    return '\t<target>%s</target>\n' % text


def hop_xml(count, times, name, ip):
    text = '\t<hop>\n\t\t<count>%d</count>\n' % count
    text += ''.join('\t\t<ms>%s</ms>\n' % t for t in times)
    return text + '\t\t<hostname>%s</hostname>\n\t\t<ip>%s</ip>\n\t</hop>\n' % (name, ip)


def hop(number, ip, hostname, times):
    return {"hop": number, "ip": ip, "hostname": hostname, "times": times}


ROUTED = (HEAD + target('203.0.113.80')
          + hop_xml(1, ['0.412', '0.388'], 'gw.example.org', '192.0.2.1')
          + hop_xml(2, ['4.120', '3.978'], '!Unknown!', '198.51.100.7')
          + hop_xml(3, ['9.001', '1.000'], 'www.example.org', '203.0.113.80')
          + TAIL)
ROUTED_HOPS = [hop(1, '192.0.2.1', 'gw.example.org', [0.412, 0.388]),
               hop(2, '198.51.100.7', None, [4.12, 3.978]),
               hop(3, '203.0.113.80', 'www.example.org', [9.001, 1.0])]

NAMED = (HEAD + target('www.example.org')
         + hop_xml(1, ['0.100'], '!Unknown!', '192.0.2.1') + TAIL)

ERROR_AT_3 = (HEAD + target('203.0.113.80')
              + hop_xml(1, ['0.100', '0.120'], '!Unknown!', '192.0.2.1')
              + hop_xml(2, ['1.100', '1.200'], '!Unknown!', '198.51.100.7')
              + '\t<hop>\n\t\t<count>3</count>\n\t\t<ms>2.500</ms>\n' + ERROR_TAIL)

NO_SOCKET = HEAD + target('127.0.0.1') + '\t<hop>\n\t\t<count>1</count>\n' + ERROR_TAIL

QUIET = (HEAD + target('203.0.113.80')
         + hop_xml(1, [], '!Unknown!', '192.0.2.1')
         + hop_xml(2, [], 'www.example.org', '203.0.113.80') + TAIL)

ESCAPED = (HEAD + target('odd&lt;&amp;&gt;&apos;&quot;&#9;x&#10;y \u00e9')
           + hop_xml(1, ['0.034'], 'a&amp;b&lt;c&gt;.example', '127.0.0.2') + TAIL)

NO_HOPS = HEAD + target('203.0.113.80') + TAIL


def read(text):
    data = text.encode('utf-8') if isinstance(text, str) else text
    return list(hopscope_reader.read_stream([data]))


def without_position(record):
    return {k: v for k, v in record.items() if k not in ('input', 'document')}


class WholeDocuments(unittest.TestCase):
    def test_two_documents_give_two_routes_in_order(self):
        records = read(ROUTED + NAMED)
        self.assertEqual([r['document'] for r in records], [1, 2])
        self.assertEqual(without_position(records[0]),
                         {'target': '203.0.113.80', 'hops': ROUTED_HOPS,
                          'ended': 'complete', 'reached': True})
        self.assertEqual(without_position(records[1]),
                         {'target': 'www.example.org',
                          'hops': [hop(1, '192.0.2.1', None, [0.1])],
                          'ended': 'complete', 'reached': None})

    def test_a_declaration_in_mid_line_still_starts_a_document(self):
        records = read(ROUTED.rstrip('\n') + NAMED.rstrip('\n') + '  ' + NO_HOPS)
        self.assertEqual([r['target'] for r in records],
                         ['203.0.113.80', 'www.example.org', '203.0.113.80'])
        self.assertEqual({r['ended'] for r in records}, {'complete'})

    def test_error_hop_keeps_the_times_answered_before_it(self):
        [record] = read(ERROR_AT_3)
        self.assertEqual(record['ended'], 'error')
        self.assertEqual(record['error_hop'], 3)
        self.assertEqual(record['hops'][2], hop(3, None, None, [2.5]))
        self.assertEqual(len(record['hops']), 3)
        self.assertIs(record['reached'], False)

    def test_no_socket_is_an_error_at_hop_1(self):
        [record] = read(NO_SOCKET)
        self.assertEqual(without_position(record),
                         {'target': '127.0.0.1', 'hops': [hop(1, None, None, [])],
                          'ended': 'error', 'error_hop': 1, 'reached': False})

    def test_quiet_documents_have_empty_time_lists(self):
        [record] = read(QUIET)
        self.assertEqual([h['times'] for h in record['hops']], [[], []])
        self.assertEqual(record['hops'][1]['hostname'], 'www.example.org')
        self.assertIs(record['reached'], True)

    def test_escaped_text_comes_back_as_typed(self):
        [record] = read(ESCAPED)
        self.assertEqual(record['target'], 'odd<&>\'"\tx\ny \u00e9')
        self.assertEqual(record['hops'][0]['hostname'], 'a&b<c>.example')

    def test_unknown_hostname_is_null_and_other_names_are_kept(self):
        [record] = read(ROUTED)
        self.assertEqual([h['hostname'] for h in record['hops']],
                         ['gw.example.org', None, 'www.example.org'])

    def test_prefixed_namespace_reads_the_same(self):
        text = ('<?xml version="1.0"?><h:urlset xmlns:h="%s"><h:traceroute>'
                '<h:target>t</h:target><h:hop><h:count>1</h:count><h:ms>0.100</h:ms>'
                '<h:hostname>n</h:hostname><h:ip>192.0.2.1</h:ip></h:hop>'
                '</h:traceroute></h:urlset>' % hopscope_reader.NAMESPACE)
        [record] = read(text)
        self.assertEqual(record['hops'], [hop(1, '192.0.2.1', 'n', [0.1])])
        self.assertEqual(record['ended'], 'complete')

    def test_windows_line_ends_read_the_same(self):
        unix = read(ROUTED + ERROR_AT_3)
        windows = read((ROUTED + ERROR_AT_3).replace('\n', '\r\n'))
        self.assertEqual(windows, unix)

    def test_empty_stream_gives_no_route(self):
        self.assertEqual(read(''), [])
        self.assertEqual(read('\n  \n'), [])


class Reached(unittest.TestCase):
    # target, last hop's ip (None: no hop), how it ended, expected "reached"
    CASES = [
        ('203.0.113.80', '203.0.113.80', 'complete', True),
        ('203.0.113.80', '198.51.100.7', 'complete', False),  # hop limit ran out
        ('203.0.113.80', None, 'complete', False),            # -m 1
        ('127.1', '127.0.0.1', 'complete', True),             # inet_addr's short form
        ('www.example.org', '203.0.113.80', 'complete', None),
        ('www.example.org', None, 'complete', False),
        ('www.example.org', 'error', 'error', False),
        ('203.0.113.80', 'error', 'error', False),
        ('2001:db8::5', '2001:db8::5', 'complete', True),
        ('2001:DB8:0:0:0:0:0:5', '2001:db8::5', 'complete', True),  # typed in a long form
        ('2001:db8::5', '2001:db8::6', 'complete', False),
        ('2001:db8::5', None, 'complete', False),
        ('::ffff:192.0.2.5', '192.0.2.5', 'complete', True),  # traced over IPv4
        ('::FFFF:c000:205', '192.0.2.5', 'complete', True),
        ('::ffff:192.0.2.5', '::ffff:192.0.2.5', 'complete', False),
        ('2001:db8::5', 'error', 'error', False),
        ('fe80::5%eth0', 'fe80::5', 'complete', True),  # the scope is not in the ip
        ('FE80::5%2', 'fe80::5', 'complete', True),
        ('fe80::5%eth0', 'fe80::6', 'complete', False),
    ]

    def test_reached_follows_the_documented_rule(self):
        for target_text, last_ip, ended, want in self.CASES:
            with self.subTest(target=target_text, last_ip=last_ip):
                text = HEAD + target(target_text)
                if last_ip == 'error':
                    text += hop_xml(1, ['0.1'], 'gw', '192.0.2.1').replace('0.1', '0.100')
                    text += '\t<hop>\n\t\t<count>2</count>\n' + ERROR_TAIL
                else:
                    if last_ip is not None:
                        text += hop_xml(1, ['0.100'], '!Unknown!', last_ip)
                    text += TAIL
                [record] = read(text)
                self.assertEqual(record['ended'], ended)
                self.assertIs(record['reached'], want)


class CutShort(unittest.TestCase):
    def check_prefix(self, record, full_hops):
        self.assertEqual(record['ended'], 'cut short')
        self.assertEqual(record['hops'], full_hops[:len(record['hops'])])
        self.assertIn('cut_hop', record)

    def test_every_cut_of_a_document_is_reported_not_raised(self):
        data = ROUTED.encode()
        end_of_root = data.rindex(b'</urlset>') + len(b'</urlset>')
        for cut in range(1, len(data)):
            with self.subTest(cut=cut, tail=data[max(0, cut - 12):cut]):
                records = read(data[:cut])
                self.assertEqual(len(records), 1)
                if cut >= end_of_root:
                    self.assertEqual(records[0]['ended'], 'complete')
                    self.assertEqual(records[0]['hops'], ROUTED_HOPS)
                else:
                    self.check_prefix(records[0], ROUTED_HOPS)

    def test_cut_inside_a_hop_names_that_hop(self):
        data = ROUTED[:ROUTED.index('<ms>4.120</ms>')]
        [record] = read(data)
        self.assertEqual(record['hops'], ROUTED_HOPS[:1])
        self.assertEqual(record['cut_hop'], 2)
        self.assertEqual(record['target'], '203.0.113.80')
        self.assertIs(record['reached'], False)

    def test_cut_before_any_hop(self):
        [record] = read(HEAD + target('203.0.113.80'))
        self.assertEqual(record['hops'], [])
        self.assertIsNone(record['cut_hop'])
        [record] = read(HEAD)
        self.assertIsNone(record['target'])

    def test_a_cut_second_document_leaves_the_first_whole(self):
        first = NAMED.encode()
        second = ROUTED.encode()
        for cut in range(1, len(second)):
            with self.subTest(cut=cut, tail=second[max(0, cut - 12):cut]):
                records = read(first + second[:cut])
                self.assertEqual(len(records), 2)
                self.assertEqual(records[0]['ended'], 'complete')
                self.assertEqual(records[0]['target'], 'www.example.org')
                self.assertEqual(records[1]['document'], 2)
                if second[:cut].rstrip().endswith(b'</urlset>'):
                    self.assertEqual(records[1]['ended'], 'complete')
                else:
                    self.check_prefix(records[1], ROUTED_HOPS)

    def test_documents_after_a_cut_one_are_still_read(self):
        cut = ROUTED[:ROUTED.index('<count>3</count>')]
        records = read(cut + NAMED)
        self.assertEqual([r['ended'] for r in records], ['cut short', 'complete'])
        self.assertEqual(records[0]['cut_hop'], 3)


class Malformed(unittest.TestCase):
    CASES = [
        ('no namespace', NAMED.replace(
            ' xmlns="http://hopscope.example.org/projects/hopscope.php"', '')),
        ('another root', NAMED.replace('urlset', 'routes')),
        ('mismatched tags', NAMED.replace('</hop>', '</hops>')),
        ('ms not a number', NAMED.replace('<ms>0.100</ms>', '<ms>fast</ms>')),
        ('count not a number', NAMED.replace('<count>1</count>', '<count>one</count>')),
        ('not XML', 'traceroute to 192.0.2.1, 30 hops max\n'),
        ('junk after the document', NAMED + 'trailing words\n'),
    ]

    def test_each_is_reported_and_the_next_document_still_read(self):
        for name, text in self.CASES:
            with self.subTest(name):
                records = read(text + ROUTED)
                malformed = [r for r in records if r['ended'] == 'malformed']
                self.assertEqual(len(malformed), 1, records)
                self.assertTrue(malformed[0]['problem'])
                self.assertIsNone(malformed[0]['reached'])
                self.assertEqual(records[-1]['hops'], ROUTED_HOPS)
                self.assertEqual(records[-1]['ended'], 'complete')


class Streaming(unittest.TestCase):
    def test_a_document_is_given_out_once_the_next_one_begins(self):
        pulled = []

        def chunks():
            for line in (ROUTED + NAMED).encode().splitlines(keepends=True):
                pulled.append(line)
                yield line

        documents = hopscope_reader.split_documents(chunks())
        first = next(documents)
        self.assertEqual(first, ROUTED.encode())
        # Nothing past the second declaration's line has been read yet.
        self.assertTrue(pulled[-1].startswith(b'<?xml'))
        self.assertEqual(b''.join(pulled), ROUTED.encode() + pulled[-1])
        self.assertEqual(next(documents), NAMED.encode())


JSON_HEAD = ('{"target":"t.example","address":"203.0.113.80","family":4,'
             '"started":"2026-12-25T13:04:05.006Z","hops":[')
JSON_HOP1 = '{"hop":1,"ms":[0.412,0.388],"name":"gw.example.org","address":"192.0.2.1"}'
JSON_HOP2 = '{"hop":2,"ms":[9.001],"name":null,"address":"203.0.113.80"}'


class JsonLines(unittest.TestCase):
    """hopscope -j: the same records, with the tool's own end."""

    def test_each_end_reads_as_the_document_would(self):
        table = [
            ('reached', JSON_HOP1 + ',' + JSON_HOP2 + '],"end":"reached"}\n',
             {'ended': 'complete', 'reached': True, 'end': 'reached'}),
            ('unreachable', JSON_HOP1 + '],"end":"unreachable","icmp":{"type":3,"code":13}}\n',
             {'ended': 'complete', 'reached': False, 'end': 'unreachable',
              'icmp': {'type': 3, 'code': 13}}),
            ('gap', JSON_HOP1 + ',{"hop":2,"ms":[],"name":null,"address":null}],"end":"gap"}\n',
             {'ended': 'error', 'error_hop': 2, 'reached': False, 'end': 'gap'}),
            ('interrupted', JSON_HOP1 + '],"end":"interrupted"}\n',
             {'ended': 'cut short', 'cut_hop': None, 'reached': False, 'end': 'interrupted'}),
        ]
        for name, rest, want in table:
            with self.subTest(name):
                (record,) = read(JSON_HEAD + rest)
                got = {k: record[k] for k in want}
                self.assertEqual(got, want)
                self.assertEqual(record['hops'][0],
                                 hop(1, '192.0.2.1', 'gw.example.org', [0.412, 0.388]))
                self.assertEqual((record['address'], record['family']), ('203.0.113.80', 4))

    def test_what_only_the_json_form_has_is_kept(self):
        # A hop answered on a second try, one with a label stack and an
        # interface object, the source; a hop without them has none.
        line = ('{"target":"t.example","address":"203.0.113.80","family":4,'
                '"source":"192.0.2.9","started":"2026-12-25T13:04:05.006Z","hops":['
                '{"hop":1,"ms":[0.4],"name":null,"address":"192.0.2.1","lost":1,'
                '"mpls":[{"label":16,"tc":0,"s":1,"ttl":1}],'
                '"interface":{"role":"incoming","ifindex":2,"address":"192.0.2.1",'
                '"name":"eth0","mtu":1500}},'
                '{"hop":2,"ms":[9.0],"name":null,"address":"203.0.113.80","lost":0}],'
                '"end":"reached","ended":"2026-12-25T13:04:06.007Z"}\n')
        (record,) = read(line)
        self.assertEqual(record['source'], '192.0.2.9')
        first, second = record['hops']
        self.assertEqual(first['lost'], 1)
        self.assertEqual(first['mpls'], [{'label': 16, 'tc': 0, 's': 1, 'ttl': 1}])
        self.assertEqual(first['interface']['name'], 'eth0')
        self.assertEqual((second['lost'], 'mpls' in second, 'interface' in second), (0, False, False))
        self.assertEqual(record['ended'], 'complete')
        (plain,) = read(JSON_HEAD + JSON_HOP1 + '],"end":"reached"}\n')
        self.assertNotIn('lost', plain['hops'][0])

    def test_a_killed_run_keeps_the_finished_hops_of_its_last_line(self):
        records = read(JSON_HEAD + JSON_HOP2 + '],"end":"reached"}\n'
                       '{"target":"x","error":"unknown host"}\n' + JSON_HEAD + JSON_HOP1)
        self.assertEqual([r['ended'] for r in records], ['complete', 'unresolved', 'cut short'])
        self.assertEqual(records[1]['error'], 'unknown host')
        self.assertEqual(records[2]['hops'],
                         [hop(1, '192.0.2.1', 'gw.example.org', [0.412, 0.388])])
        self.assertEqual([r['document'] for r in records], [1, 2, 3])

    def test_a_line_that_is_not_json_is_malformed_and_the_next_still_read(self):
        records = read('  {"target": \n' + JSON_HEAD + JSON_HOP2 + '],"end":"reached"}\n')
        self.assertEqual([r['ended'] for r in records], ['malformed', 'complete'])


class CommandLine(unittest.TestCase):
    def run_reader(self, arguments, stdin=b''):
        done = subprocess.run([sys.executable, READER] + arguments, input=stdin,
                              capture_output=True)
        lines = done.stdout.decode('utf-8').splitlines()
        return done.returncode, [json.loads(line) for line in lines], done.stderr.decode()

    def test_standard_input_one_json_object_per_line(self):
        status, records, errors = self.run_reader([], (ROUTED + ERROR_AT_3).encode())
        self.assertEqual(status, 0, errors)
        self.assertEqual([(r['input'], r['document'], r['ended']) for r in records],
                         [('-', 1, 'complete'), ('-', 2, 'error')])

    def test_files_are_read_in_order_and_numbered_each_from_1(self):
        with tempfile.TemporaryDirectory() as directory:
            a = os.path.join(directory, 'a.xml')
            b = os.path.join(directory, 'b.xml')
            with open(a, 'w', encoding='utf-8') as out:
                out.write(ROUTED + QUIET)
            with open(b, 'w', encoding='utf-8') as out:
                out.write(ESCAPED)
            status, records, errors = self.run_reader([a, b])
        self.assertEqual(status, 0, errors)
        self.assertEqual([(r['input'], r['document']) for r in records],
                         [(a, 1), (a, 2), (b, 1)])
        self.assertEqual(records[2]['target'], 'odd<&>\'"\tx\ny \u00e9')

    def test_exit_status(self):
        cut = ROUTED[:ROUTED.index('<count>2</count>')]
        table = [
            ('whole documents', [], ROUTED + NO_SOCKET, 0),
            ('a cut-short document', [], NAMED + cut, 1),
            ('a malformed document', [], 'no xml here\n', 1),
            ('a missing file', ['/nonexistent/hopscope-reader-test.xml'], '', 2),
        ]
        for name, arguments, stdin, want in table:
            with self.subTest(name):
                status, _, _ = self.run_reader(arguments, stdin.encode())
                self.assertEqual(status, want)

    def test_the_module_reads_a_text_stream_too(self):
        # main() reads standard input as bytes; read_stream takes any chunks.
        records = list(hopscope_reader.read_stream(io.BytesIO(ROUTED.encode())))
        self.assertEqual(records[0]['hops'], ROUTED_HOPS)


if __name__ == '__main__':
    unittest.main(verbosity=1)
