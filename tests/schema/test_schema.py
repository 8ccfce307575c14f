"""docs/hopscope.xsd against hand-written documents: every shape the tool
writes validates, and each kind of broken document is rejected.

Run: python3 tests/schema/test_schema.py [path/to/hopscope.xsd]
Exits 77 (skipped) when xmllint is not installed.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "..", "docs", "hopscope.xsd")

HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n'
        '<urlset xmlns="http://hopscope.example.org/projects/hopscope.php">\n'
        '<traceroute>\n')
TAIL = '</traceroute>\n</urlset>\n'
ERROR_TAIL = '\t\t<ip>error</ip>\n\t</hop>\n</traceroute>\n</urlset>\n'


def hop(count, times, name, ip):
    text = '\t<hop>\n\t\t<count>%d</count>\n' % count
    text += ''.join('\t\t<ms>%s</ms>\n' % t for t in times)
    return text + '\t\t<hostname>%s</hostname>\n\t\t<ip>%s</ip>\n\t</hop>\n' % (name, ip)


def target(text):
    return '\t<target>%s</target>\n' % text


# Three hops to the destination, three probes each.
FULL = (HEAD + target('www.example.org')
        + hop(1, ['0.412', '0.388', '0.395'], 'gw.example.org', '192.0.2.1')
        + hop(2, ['4.120', '3.978', '12345.678'], '!Unknown!', '198.51.100.7')
        + hop(3, ['9.001', '9.010', '1.000'], 'www.example.org', '203.0.113.80')
        + TAIL)

GOOD = {
    'full': FULL,
    'quiet': (HEAD + target('203.0.113.80')
              + hop(1, [], '!Unknown!', '192.0.2.1')
              + hop(2, [], '!Unknown!', '203.0.113.80') + TAIL),
    'one probe, hop limit reached': (HEAD + target('203.0.113.80')
                                     + hop(1, ['0.100'], 'gw', '192.0.2.1') + TAIL),
    'no hops (-m 1)': HEAD + target('203.0.113.80') + TAIL,
    'no socket: error at hop 1': (HEAD + target('127.0.0.1')
                                  + '\t<hop>\n\t\t<count>1</count>\n' + ERROR_TAIL),
    'timeout after answered probes of the same hop': (
        HEAD + target('203.0.113.80')
        + hop(1, ['0.100', '0.120', '0.110'], '!Unknown!', '192.0.2.1')
        + hop(2, ['1.100', '1.200', '1.300'], '!Unknown!', '198.51.100.7')
        + '\t<hop>\n\t\t<count>3</count>\n\t\t<ms>2.500</ms>\n\t\t<ms>2.400</ms>\n'
        + ERROR_TAIL),
    'escaped target and name': (
        HEAD + target('odd&lt;&amp;&gt;&apos;&quot;&#9;&#10;&#13;name \u00e9\ufffd')
        + hop(1, ['0.034'], 'a&amp;b&lt;c&gt;.example', '127.0.0.2') + TAIL),
    'extreme addresses and hop numbers': (
        HEAD + target('x')
        + hop(1, ['0.000'], '!Unknown!', '0.0.0.0')
        + hop(255, ['0.001'], '!Unknown!', '255.255.255.254')
        + hop(2147483647, ['99999999.999'], '!Unknown!', '249.199.99.9') + TAIL),
    'IPv6 route': (HEAD + target('dst6.example')
                   + hop(1, ['0.051'], 'gw6.example', 'fd00:77:1::2')
                   + hop(2, ['0.061'], '!Unknown!', '2001:db8:0:2::1')
                   + hop(3, ['0.071'], '!Unknown!', '2001:db8::3:0:0:1')
                   + hop(4, ['0.081'], '!Unknown!', 'fe80::4')
                   + hop(5, ['0.091'], '!Unknown!', '::ffff:192.0.2.5')
                   + hop(6, ['0.101'], '!Unknown!', '::1')
                   + hop(7, ['0.111'], '!Unknown!', '::')
                   + hop(8, ['0.121'], '!Unknown!', '1:2:3:4:5:6:7:8')
                   + hop(9, ['0.131'], '!Unknown!', '1:2:3:4:5:6:7::')
                   + hop(10, ['0.141'], '!Unknown!', '::2:3:4:5:6:7:8')
                   + hop(11, ['0.151'], '!Unknown!', 'ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff')
                   + '\t<hop>\n\t\t<count>12</count>\n' + ERROR_TAIL),
    # The same namespace under a prefix is the same document to a reader.
    'prefixed namespace': (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<h:urlset xmlns:h="http://hopscope.example.org/projects/hopscope.php">'
        '<h:traceroute><h:target>t</h:target><h:hop><h:count>1</h:count>'
        '<h:ms>0.100</h:ms><h:hostname>n</h:hostname><h:ip>192.0.2.1</h:ip>'
        '</h:hop></h:traceroute></h:urlset>\n'),
}

FIRST_HOP = hop(1, ['0.412', '0.388', '0.395'], 'gw.example.org', '192.0.2.1')

# (what is wrong, text in FULL, its replacement)
BROKEN = [
    ('ms before count', '\t\t<count>1</count>\n\t\t<ms>0.412</ms>\n',
     '\t\t<ms>0.412</ms>\n\t\t<count>1</count>\n'),
    ('two counts', '<count>1</count>', '<count>1</count><count>1</count>'),
    ('no count', '\t\t<count>2</count>\n', ''),
    ('count 0', '<count>1</count>', '<count>0</count>'),
    ('count with a leading zero', '<count>2</count>', '<count>02</count>'),
    ('count with a sign', '<count>2</count>', '<count>+2</count>'),
    ('negative count', '<count>2</count>', '<count>-2</count>'),
    ('count not a number', '<count>2</count>', '<count>two</count>'),
    ('same count twice', '<count>2</count>', '<count>1</count>'),
    ('ms with one decimal', '<ms>0.412</ms>', '<ms>1.5</ms>'),
    ('ms with four decimals', '<ms>0.412</ms>', '<ms>0.4120</ms>'),
    ('ms without decimals', '<ms>0.412</ms>', '<ms>1</ms>'),
    ('ms negative', '<ms>0.412</ms>', '<ms>-0.412</ms>'),
    ('ms in exponent form', '<ms>0.412</ms>', '<ms>4.120e-1</ms>'),
    ('ms empty', '<ms>0.412</ms>', '<ms></ms>'),
    ('ms after hostname', '\t\t<ms>0.395</ms>\n\t\t<hostname>gw.example.org</hostname>\n',
     '\t\t<hostname>gw.example.org</hostname>\n\t\t<ms>0.395</ms>\n'),
    ('octet above 255', '<ip>192.0.2.1</ip>', '<ip>300.1.1.1</ip>'),
    ('three octets', '<ip>192.0.2.1</ip>', '<ip>192.0.2</ip>'),
    ('five octets', '<ip>192.0.2.1</ip>', '<ip>192.0.2.1.5</ip>'),
    ('octet with a leading zero', '<ip>192.0.2.1</ip>', '<ip>192.0.02.1</ip>'),
    ('IPv6 text 2001:db8::1::1', '<ip>192.0.2.1</ip>', '<ip>2001:db8::1::1</ip>'),
    ('IPv6 text 2001:DB8::1', '<ip>192.0.2.1</ip>', '<ip>2001:DB8::1</ip>'),
    ('IPv6 text 2001:0db8::1', '<ip>192.0.2.1</ip>', '<ip>2001:0db8::1</ip>'),
    ('IPv6 text 1:2:3:4:5:6:7:8:9', '<ip>192.0.2.1</ip>', '<ip>1:2:3:4:5:6:7:8:9</ip>'),
    ('IPv6 text 1:2:3:4:5:6:7::8', '<ip>192.0.2.1</ip>', '<ip>1:2:3:4:5:6:7::8</ip>'),
    ('IPv6 text 12345::', '<ip>192.0.2.1</ip>', '<ip>12345::</ip>'),
    ('IPv6 text ::ffff:300.1.1.1', '<ip>192.0.2.1</ip>', '<ip>::ffff:300.1.1.1</ip>'),
    ('IPv6 text ::ffff:1.2.3', '<ip>192.0.2.1</ip>', '<ip>::ffff:1.2.3</ip>'),
    ('IPv6 text 2001:db8::g', '<ip>192.0.2.1</ip>', '<ip>2001:db8::g</ip>'),
    ('IPv6 text fe80::1%eth0', '<ip>192.0.2.1</ip>', '<ip>fe80::1%eth0</ip>'),
    ('IPv6 text :1:2:3:4:5:6:7', '<ip>192.0.2.1</ip>', '<ip>:1:2:3:4:5:6:7</ip>'),
    ('IPv6 text 1:2:3:4:5:6:7:', '<ip>192.0.2.1</ip>', '<ip>1:2:3:4:5:6:7:</ip>'),
    ('IPv6 text :::', '<ip>192.0.2.1</ip>', '<ip>:::</ip>'),
    ('IPv6 text 1:2:3:4:5:6:7', '<ip>192.0.2.1</ip>', '<ip>1:2:3:4:5:6:7</ip>'),
    ('IPv6 text  ::1', '<ip>192.0.2.1</ip>', '<ip> ::1</ip>'),
    ('IPv6 text [::1]', '<ip>192.0.2.1</ip>', '<ip>[::1]</ip>'),
    ('ip empty', '<ip>192.0.2.1</ip>', '<ip></ip>'),
    ('ip Error in another case', '<ip>192.0.2.1</ip>', '<ip>Error</ip>'),
    ('ip with blanks', '<ip>192.0.2.1</ip>', '<ip> 192.0.2.1</ip>'),
    ('hostname after ip',
     '\t\t<hostname>gw.example.org</hostname>\n\t\t<ip>192.0.2.1</ip>\n',
     '\t\t<ip>192.0.2.1</ip>\n\t\t<hostname>gw.example.org</hostname>\n'),
    ('hostname without ip', '\t\t<ip>192.0.2.1</ip>\n', ''),
    ('empty hostname', '<hostname>gw.example.org</hostname>', '<hostname></hostname>'),
    ('two hostnames', '<hostname>gw.example.org</hostname>',
     '<hostname>gw.example.org</hostname><hostname>gw</hostname>'),
    ('two ips', '<ip>192.0.2.1</ip>', '<ip>192.0.2.1</ip><ip>192.0.2.1</ip>'),
    ('ms after the error ip', ERROR_TAIL, ERROR_TAIL),  # replaced below
    ('missing target', '\t<target>www.example.org</target>\n', ''),
    ('two targets', '\t<target>www.example.org</target>\n',
     '\t<target>www.example.org</target>\n\t<target>b</target>\n'),
    ('target after the hops', '\t<target>www.example.org</target>\n' + FIRST_HOP,
     FIRST_HOP + '\t<target>www.example.org</target>\n'),
    ('element inside target', '<target>www.example.org</target>',
     '<target><b>www</b></target>'),
    ('unknown element in a hop', '\t\t<count>1</count>\n',
     '\t\t<count>1</count>\n\t\t<ttl>1</ttl>\n'),
    ('attribute on a hop', '\t<hop>\n\t\t<count>1</count>', '\t<hop n="1">\n\t\t<count>1</count>'),
    ('text inside a hop', '\t\t<count>1</count>\n', '\t\t<count>1</count>\n\t\tslow\n'),
    ('hop outside traceroute', FIRST_HOP + hop(2, ['4.120', '3.978', '12345.678'],
                                               '!Unknown!', '198.51.100.7'), ''),
    ('two traceroutes', '</traceroute>\n', '</traceroute>\n<traceroute>'
     '<target>b</target></traceroute>\n'),
    ('no traceroute', '<traceroute>\n', ''),
    ('no namespace', ' xmlns="http://hopscope.example.org/projects/hopscope.php"', ''),
    ('another namespace', 'http://hopscope.example.org/projects/hopscope.php',
     'http://hopscope.example.org/projects/other.php'),
    ('children outside the namespace',
     '<urlset xmlns="http://hopscope.example.org/projects/hopscope.php">',
     '<h:urlset xmlns:h="http://hopscope.example.org/projects/hopscope.php">'),
    ('another root element', '<urlset ', '<routes '),
]


def broken_document(name, old, new):
    if name == 'ms after the error ip':
        return (HEAD + target('t') + '\t<hop>\n\t\t<count>1</count>\n'
                '\t\t<ip>error</ip>\n\t\t<ms>1.000</ms>\n\t</hop>\n' + TAIL)
    if name == 'hop outside traceroute':
        return FULL.replace(old, '').replace('</traceroute>\n', '</traceroute>\n' + FIRST_HOP)
    if name == 'children outside the namespace':
        return FULL.replace(old, new).replace('</urlset>', '</h:urlset>')
    if name == 'no traceroute':
        return FULL.replace(old, new).replace('</traceroute>\n', '')
    if name == 'another root element':
        return FULL.replace(old, new).replace('</urlset>', '</routes>')
    assert old in FULL, name
    return FULL.replace(old, new, 1)


class Validator:
    def __init__(self, schema):
        self.schema = schema
        self.dir = tempfile.mkdtemp(prefix='hs-xsd-')

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run(self, text):
        path = os.path.join(self.dir, 'doc.xml')
        with open(path, 'w', encoding='utf-8') as out:
            out.write(text)
        done = subprocess.run(['xmllint', '--noout', '--schema', self.schema, path],
                              capture_output=True, text=True)
        return done.returncode, done.stderr


class HandWrittenDocuments(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.validator = Validator(SCHEMA)

    @classmethod
    def tearDownClass(cls):
        cls.validator.close()

    def test_the_schema_itself_compiles(self):
        status, errors = self.validator.run(FULL)
        self.assertNotEqual(status, 5, errors)

    def test_every_shape_the_tool_writes_validates(self):
        for name, text in GOOD.items():
            with self.subTest(name):
                status, errors = self.validator.run(text)
                self.assertEqual(status, 0, errors)

    def test_each_broken_document_is_rejected_as_invalid(self):
        for name, old, new in BROKEN:
            with self.subTest(name):
                text = broken_document(name, old, new)
                self.assertNotEqual(text, FULL)
                status, errors = self.validator.run(text)
                # 3 is "does not validate": well-formed but wrong, not a
                # parse or schema failure.
                self.assertEqual(status, 3, 'accepted or failed otherwise:\n' + errors)


if __name__ == '__main__':
    if len(sys.argv) > 1:
        SCHEMA = os.path.abspath(sys.argv.pop(1))
    if shutil.which('xmllint') is None:
        print('SKIP: xmllint is not installed (Debian: libxml2-utils)')
        sys.exit(77)
    unittest.main(verbosity=2)
