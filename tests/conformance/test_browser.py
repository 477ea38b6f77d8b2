"""The SQL Server Browser's answer for a named instance (--browser-port, --instance), as
[MC-SQLR] has it: what a client asks on UDP to find the TCP port of HOST\\INSTANCE.

Two readers that share no code check it: a small UDP client here, which reads SVR_RESP
byte by byte, and tedious's own instance lookup (the one its instanceName login runs),
pointed at the test's UDP port. FreeTDS always asks UDP port 1434 (src/tds/net.c sets it
before each lookup; neither freetds.conf nor the environment changes it), so its
HOST\\INSTANCE login is tried only when 127.0.0.1:1434 is free on this machine."""

import json
import re
import socket
import unittest

import conformance_support as cs

INSTANCE = 'PROBE'
BROWSER_LINE = re.compile(r'browser answering for instance (\S+) on UDP 127\.0\.0\.1:(\d+)')

server = None
browser_port = None


def setUpModule():
    global server, browser_port
    server = cs.module_server('--browser-port', '0', '--instance', INSTANCE)
    found = BROWSER_LINE.search(server.output())
    if found is None:
        raise AssertionError('the server did not say where its Browser answers:\n' +
                             server.output())
    browser_port = int(found.group(2))


def tearDownModule():
    if server is not None:
        server.stop()


def ask(request, port=None, wait=1.0):
    """One request datagram; the reply, or None when nothing came within wait seconds."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(wait)
        s.sendto(request, ('127.0.0.1', port or browser_port))
        try:
            return s.recvfrom(65535)[0]
        except socket.timeout:
            return None


def parse_svr_resp(reply):
    """SVR_RESP: 0x05, the data's length (u16, little-endian), then the data: name;value
    pairs of one instance, ended by ';;'."""
    assert reply[0] == 0x05, reply
    size = int.from_bytes(reply[1:3], 'little')
    data = reply[3:].decode('ascii')
    assert size == len(reply) - 3, (size, reply)
    assert data.endswith(';;'), data
    fields = data[:-2].split(';')
    return dict(zip(fields[0::2], fields[1::2])), fields[0::2]


class BrowserAnswerTest(unittest.TestCase):

    # name, request datagram, whether an SVR_RESP comes
    CASES = [
        ('CLNT_UCAST_INST with the name', b'\x04' + INSTANCE.encode() + b'\x00', True),
        ('CLNT_UCAST_INST, name in other case', b'\x04' + INSTANCE.lower().encode() + b'\x00',
         True),
        ('CLNT_UCAST_INST without its NUL', b'\x04' + INSTANCE.encode(), True),
        ('CLNT_UCAST_EX', b'\x03', True),
        ('CLNT_BCAST_EX', b'\x02', True),
        ('CLNT_UCAST_INST, another instance', b'\x04OTHER\x00', False),
        ('CLNT_UCAST_INST, a prefix of the name', b'\x04PRO\x00', False),
        ('a request the Browser does not serve', b'\x0a', False),
        ('empty CLNT_UCAST_INST', b'\x04', False),
    ]

    def test_answers(self):
        for name, request, answered in self.CASES:
            with self.subTest(case=name):
                reply = ask(request, wait=1.0 if answered else 0.5)
                if not answered:
                    self.assertIsNone(reply)
                    continue
                self.assertIsNotNone(reply)
                values, order = parse_svr_resp(reply)
                self.assertEqual(order, ['ServerName', 'InstanceName', 'IsClustered', 'Version',
                                         'tcp'])
                self.assertEqual(values['InstanceName'], INSTANCE)
                self.assertEqual(values['IsClustered'], 'No')
                self.assertEqual(values['tcp'], str(server.port))
                self.assertRegex(values['Version'], r'^\d+\.\d+\.\d+\.\d+$')
                self.assertNotEqual(values['ServerName'], '')

    def test_server_without_the_switch_stays_silent(self):
        # No Browser unless asked for: nothing answers on a port the plain server does not
        # bind (the switch's port is taken from a socket bound and freed here).
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(('127.0.0.1', 0))
            free = s.getsockname()[1]
        plain = cs.module_server()
        try:
            self.assertIsNone(ask(b'\x04' + INSTANCE.encode() + b'\x00', port=free, wait=0.5))
            self.assertNotRegex(plain.output(), BROWSER_LINE)
        finally:
            plain.stop()


def tedious_lookup(instance, port):
    """tedious_client.js with its Browser lookup: (lines of its answer, RunResult)."""
    if not cs.TEDIOUS_CLIENT or not cs.TEDIOUS_MODULES:
        raise unittest.SkipTest('CONF_TEDIOUS_CLIENT / CONF_TEDIOUS_MODULES are not set')
    user, password = server.credentials(None, None)
    request = {'port': 1, 'user': user, 'password': password, 'database': 'sample',
               'instanceName': instance, 'browserPort': port,
               'steps': [{'query': 'select db_name()', 'batch': True}]}
    r = server.run(['node', cs.TEDIOUS_CLIENT], json.dumps(request),
                   env_extra={'NODE_PATH': cs.TEDIOUS_MODULES})
    return [json.loads(line) for line in r.out.splitlines() if line.startswith('{')], r


class InstanceLoginTest(unittest.TestCase):
    """A HOST\\INSTANCE login: the lookup's answer leads to the instance's TCP port."""

    def test_tedious_finds_the_port_and_logs_in(self):
        lines, r = tedious_lookup(INSTANCE, browser_port)
        self.assertEqual(lines[0], {'lookup': server.port}, r.describe())
        self.assertEqual(lines[1], {'connected': True}, r.describe())
        self.assertEqual(lines[2]['rows'], [['sample']], r.describe())

    def test_tedious_unknown_instance(self):
        lines, r = tedious_lookup('OTHER', browser_port)
        self.assertIn('lookupError', lines[0], r.describe())

    def test_freetds_login_through_udp_1434(self):
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(('127.0.0.1', 1434))
        except OSError:
            self.skipTest('UDP 127.0.0.1:1434, the only port FreeTDS asks, is taken here')
        try:
            named = cs.module_server('--browser-port', '1434', '--instance', INSTANCE)
        except RuntimeError:
            self.skipTest('UDP 127.0.0.1:1434 was taken before the server could bind it')
        try:
            conf = named.private_file(
                'freetds-instance.conf',
                '[global]\n\ttds version = auto\n\tclient charset = UTF-8\n'
                '[probe_instance]\n\thost = 127.0.0.1\n\tinstance = %s\n' % INSTANCE)
            user, password = named.credentials(None, None)
            r = named.run(['tsql', '-S', 'probe_instance', '-U', user, '-D', 'sample'],
                          password + '\nselect db_name()\ngo\nexit\n',
                          env_extra={'FREETDSCONF': conf})
            self.assertEqual(r.rc, 0, r.describe())
            self.assertIn('sample', r.out, r.describe())
        finally:
            named.stop()


if __name__ == '__main__':
    unittest.main(verbosity=2)
