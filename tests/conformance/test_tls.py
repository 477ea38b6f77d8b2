"""TLS inside PRELOGIN as TDS 7.x carries it ([MS-TDS] 2.2.6.5 and 3.3.5.1): the handshake
travels in PRELOGIN packets, then TDS packets are TLS records, either all of them or only
the LOGIN7 when both sides said OFF. One server per mode (off, the default; required;
not-supported) plus one given its certificate and key on the command line. Every client is
told the server's certificate as its only CA and must verify it; one told another CA must
refuse the server. No password is ever on a command line: FreeTDS reads its settings from
a freetds.conf of mode 0600 and the password from stdin or the environment, tedious and the
raw client take theirs from stdin or in-process."""

import os
import socket
import ssl
import struct
import subprocess
import tempfile
import unittest

import pytds

import conformance_support as cs
from test_wire import (batch_payload, login7_payload, packet, parse_prelogin, prelogin_payload,
                       read_message, recv_exactly, token_types)

TYPE_BATCH, TYPE_LOGIN7, TYPE_PRELOGIN, TYPE_REPLY = 0x01, 0x10, 0x12, 0x04
OFF, ON, NOT_SUP, REQ = 0, 1, 2, 3

servers = {}
given_cert_dir = None
SYSTEM_CA = '/etc/ssl/certs/ca-certificates.crt'


def setUpModule():
    global given_cert_dir
    for mode in ('off', 'required', 'not-supported'):
        servers[mode] = cs.module_server('--encryption', mode)
    # A certificate made here, as an administrator would bring one: --cert and --key.
    given_cert_dir = tempfile.mkdtemp(prefix='tds-conformance-cert-')
    cert = os.path.join(given_cert_dir, 'cert.pem')
    key = os.path.join(given_cert_dir, 'key.pem')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt',
                    'ec_paramgen_curve:P-256', '-nodes', '-days', '2', '-subj', '/CN=localhost',
                    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
                    '-keyout', key, '-out', cert], check=True, capture_output=True)
    servers['given'] = cs.module_server('--encryption', 'required', '--cert', cert,
                                        '--key', key)
    servers['given'].given_cert = cert


def tearDownModule():
    for s in servers.values():
        s.stop()
    if given_cert_dir:
        for name in os.listdir(given_cert_dir):
            os.remove(os.path.join(given_cert_dir, name))
        os.rmdir(given_cert_dir)


def ca_of(server):
    """The CA a client is told: the server's own certificate. A server without TLS made
    none; its clients get the system's CAs, which they never get to use."""
    if hasattr(server, 'given_cert'):
        return server.given_cert
    return server.cert_file if os.path.exists(server.cert_file) else SYSTEM_CA


class RawTlsClient:
    """A TDS client over Python's ssl (OpenSSL) on memory buffers, so that each step of the
    framing can be checked: PRELOGIN, the handshake inside PRELOGIN packets, the LOGIN7 as
    TLS records, and the reply in clear or in TLS."""

    def __init__(self, server, cafile):
        self.server = server
        self.sock = socket.create_connection(('127.0.0.1', server.port), timeout=15)
        context = ssl.create_default_context(cafile=cafile)
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname='localhost')

    def close(self):
        self.sock.close()

    def prelogin(self, encryption):
        self.sock.sendall(packet(TYPE_PRELOGIN, prelogin_payload(encryption)))
        header, payload = read_message(self.sock)
        assert header[0] == TYPE_REPLY, header
        return parse_prelogin(payload)[1][0]

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            data = self.outgoing.read()
            if data:
                self.sock.sendall(packet(TYPE_PRELOGIN, data))
            if done:
                return
            header, payload = read_message(self.sock)
            if header[0] != TYPE_PRELOGIN:
                raise AssertionError('handshake carried in packet type 0x%02x' % header[0])
            self.incoming.write(payload)

    def send_tls(self, data):
        self.tls.write(data)
        self.sock.sendall(self.outgoing.read())

    def _recv_tls(self, n):
        buf = b''
        while len(buf) < n:
            try:
                buf += self.tls.read(n - len(buf))
            except ssl.SSLWantReadError:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError('closed inside TLS')
                self.incoming.write(chunk)
        return buf

    def read_tls_message(self):
        payload = b''
        while True:
            header = self._recv_tls(8)
            length = struct.unpack('>H', header[2:4])[0]
            payload += self._recv_tls(length - 8)
            if header[1] & 0x01:
                return header, payload

    def login_payload(self):
        return login7_payload(cs.USER, self.server.password, 'sample', app='conformance-tls')


def login_ok(payload):
    kinds = [t for t, _ in token_types(payload)]
    return 0xAD in kinds and kinds[-1] == 0xFD


class PreloginAnswerTest(unittest.TestCase):
    """The ENCRYPTION answer for each client byte in each mode; 'refused' when the server
    closes after answering REQ to a client that cannot encrypt."""

    CASES = [
        # mode, client byte, reply, refused
        ('off', OFF, OFF, False),
        ('off', ON, ON, False),
        ('off', NOT_SUP, NOT_SUP, False),
        ('off', REQ, ON, False),
        ('required', OFF, REQ, False),
        ('required', ON, REQ, False),
        ('required', NOT_SUP, REQ, True),
        ('required', REQ, REQ, False),
        ('not-supported', OFF, NOT_SUP, False),
        ('not-supported', ON, NOT_SUP, False),
        ('not-supported', NOT_SUP, NOT_SUP, False),
    ]

    def test_answers(self):
        for mode, client, reply, refused in self.CASES:
            with self.subTest(mode=mode, client=client):
                c = RawTlsClient(servers[mode], ca_of(servers[mode]))
                try:
                    self.assertEqual(c.prelogin(client), reply)
                    if refused:
                        c.sock.settimeout(10)
                        self.assertEqual(c.sock.recv(1), b'', 'a refused client stays connected')
                finally:
                    c.close()


class RawFramingTest(unittest.TestCase):
    """The framing step by step with Python's ssl: after OFF/OFF only the LOGIN7 is
    encrypted and the reply comes in clear; after ON or REQ everything is encrypted."""

    CASES = [
        # mode, client byte, is the traffic after the login encrypted
        ('off', OFF, False),
        ('off', ON, True),
        ('required', OFF, True),
        ('required', ON, True),
        ('given', ON, True),
    ]

    def test_login_and_a_batch(self):
        for mode, client, full in self.CASES:
            with self.subTest(mode=mode, client=client):
                server = servers[mode]
                c = RawTlsClient(server, ca_of(server))
                try:
                    c.prelogin(client)
                    c.handshake()
                    c.send_tls(packet(TYPE_LOGIN7, c.login_payload()))
                    header, payload = c.read_tls_message() if full else read_message(c.sock)
                    self.assertEqual(header[0], TYPE_REPLY)
                    self.assertTrue(login_ok(payload), payload[:60].hex())
                    request = packet(TYPE_BATCH, batch_payload('select 42 as x'))
                    if full:
                        c.send_tls(request)
                        _, payload = c.read_tls_message()
                    else:
                        c.sock.sendall(request)
                        _, payload = read_message(c.sock)
                    self.assertEqual(payload[0], 0x81)
                    self.assertIn(struct.pack('<i', 42), payload)
                finally:
                    c.close()

    def test_login_only_covers_the_first_login_packet(self):
        """FreeTDS and Microsoft's drivers end TLS after the first packet of the LOGIN7 when
        both said OFF: a LOGIN7 of two packets comes half encrypted, half in clear."""
        server = servers['off']
        c = RawTlsClient(server, ca_of(server))
        try:
            c.prelogin(OFF)
            c.handshake()
            payload = c.login_payload()
            cut = len(payload) // 2
            c.send_tls(packet(TYPE_LOGIN7, payload[:cut], status=0, packet_id=1))
            c.sock.sendall(packet(TYPE_LOGIN7, payload[cut:], status=1, packet_id=2))
            header, reply = read_message(c.sock)
            self.assertEqual(header[0], TYPE_REPLY)
            self.assertTrue(login_ok(reply), reply[:60].hex())
        finally:
            c.close()

    def test_a_login_in_clear_after_the_handshake_is_refused(self):
        """Both said OFF, so the server waits for the LOGIN7 in TLS: a client that sends its
        password in clear instead gets no session."""
        server = servers['off']
        c = RawTlsClient(server, ca_of(server))
        try:
            c.prelogin(OFF)
            c.handshake()
            c.sock.sendall(packet(TYPE_LOGIN7, c.login_payload()))
            c.sock.settimeout(10)
            try:
                data = c.sock.recv(8)
            except ConnectionResetError:
                data = b''
            self.assertEqual(data, b'', 'the server answered a LOGIN7 sent in clear')
        finally:
            c.close()

    def test_a_client_that_does_not_trust_the_certificate_stops(self):
        server = servers['required']
        c = RawTlsClient(server, SYSTEM_CA)
        try:
            c.prelogin(ON)
            with self.assertRaises(ssl.SSLCertVerificationError):
                c.handshake()
        finally:
            c.close()


def freetds_env(server, name, encryption, ca):
    lines = ['encryption = %s' % encryption]
    if ca:
        lines.append('ca file = %s' % ca)
    return server.freetds_conf(name, *lines)


def attempt(client, server, setting, ca):
    """One login and `select 1`; True when it worked. setting: 'require' (encrypt, verify
    with ca), 'off' (the client will not encrypt), 'default' (the client's own default)."""
    if client in ('dblib', 'tsql', 'odbc'):
        encryption = {'require': 'require', 'off': 'off', 'default': 'request'}[setting]
        env = freetds_env(server, 'tls-%s.conf' % client, encryption,
                          ca if setting == 'require' else None)
        if client == 'dblib':
            r = server.dblib('query', 'select 1 as one', env_extra=env)
            return r.rc == 0 and ['1'] in [row for _, rs in cs.helper_results(r.out)
                                           for row in rs]
        if client == 'tsql':
            r = server.tsql_stdin('select 1 as one', env_extra=env)
            return r.rc == 0 and '(1 row affected)' in r.out
        # FreeTDS's ODBC driver names the option Encryption in a connection string.
        env['CONF_ODBC_CONNECT'] = server.odbc_string() + ';Encryption=' + encryption
        r = server.run([cs.ODBC_CLIENT, 'exec', 'select 1 as one'], env_extra=env)
        return r.rc == 0
    if client == 'pytds':
        kw = {}
        if setting == 'require':
            # pytds encrypts only when given a CA; it checks DNS names, so ask for
            # localhost, which the server listens on as 127.0.0.1.
            kw = dict(cafile=ca, validate_host=True)
        try:
            conn = pytds.connect(dsn='localhost' if kw else '127.0.0.1', port=server.port,
                                 user=cs.USER, password=server.password, database='sample',
                                 autocommit=True, login_timeout=15, disable_connect_retry=True,
                                 **kw)
        except Exception:  # pytds, socket, ssl and pyOpenSSL errors alike
            return False
        try:
            if kw and type(conn._conn.sock).__name__ != 'EncryptedSocket':
                raise AssertionError('pytds logged in without TLS')
            with conn.cursor() as cur:
                cur.execute('select 1')
                return cur.fetchall() == [(1,)]
        finally:
            conn.close()
    if client == 'tedious':
        login, answers = server.tedious(
            [{'query': 'select 1 as one'}], encrypt=setting == 'require',
            ca=ca if setting == 'require' else None, server_name='localhost')
        return login is None and answers[0]['rows'] == [[1]]
    raise ValueError(client)


class ClientMatrixTest(unittest.TestCase):
    """Reference clients in each mode: a client that requires encryption connects wherever
    the server offers TLS and verifies the certificate; one that will not encrypt is refused
    by a server that requires it."""

    # setting -> mode -> expected
    EXPECT = {
        'require': {'off': True, 'required': True, 'not-supported': False, 'given': True},
        'off': {'off': True, 'required': False, 'not-supported': True, 'given': False},
        'default': {'off': True, 'required': True, 'not-supported': True, 'given': True},
    }
    CLIENTS = {
        'dblib': ('require', 'off', 'default'),
        'tsql': ('require', 'off'),
        'odbc': ('require', 'off', 'default'),
        'pytds': ('require', 'off'),
        'tedious': ('require', 'off'),
    }
    # tedious goes on in clear when the server answers NOT_SUP even though it was asked to
    # encrypt (its performTlsNegotiation only starts TLS on ON or REQ): a laxness of the
    # client, not of the server.
    CLIENT_QUIRKS = {('tedious', 'require', 'not-supported'): True}

    def test_matrix(self):
        for client, settings in self.CLIENTS.items():
            for setting in settings:
                for mode, expected in self.EXPECT[setting].items():
                    expected = self.CLIENT_QUIRKS.get((client, setting, mode), expected)
                    with self.subTest(client=client, setting=setting, mode=mode):
                        server = servers[mode]
                        self.assertEqual(attempt(client, server, setting, ca_of(server)),
                                         expected)

    def test_another_ca_is_refused(self):
        """Verification is real: told a CA that did not sign the server's certificate, every
        client that verifies gives up."""
        for client in ('dblib', 'tsql', 'pytds', 'tedious'):
            for mode in ('off', 'required', 'given'):
                with self.subTest(client=client, mode=mode):
                    self.assertFalse(attempt(client, servers[mode], 'require', SYSTEM_CA))


class EncryptOptionTest(unittest.TestCase):
    """CONNECTIONPROPERTY('encrypt_option') says what the link is, as SQL Server's does:
    TRUE when everything after the login goes in TLS, FALSE when nothing does."""

    @staticmethod
    def encrypt_option(server, tls):
        kw = dict(cafile=ca_of(server), validate_host=True) if tls else {}
        conn = pytds.connect(dsn='localhost' if kw else '127.0.0.1', port=server.port,
                             user=cs.USER, password=server.password, database='sample',
                             autocommit=True, login_timeout=15, disable_connect_retry=True,
                             **kw)
        try:
            with conn.cursor() as cur:
                cur.execute("select connectionproperty('encrypt_option')")
                return cur.fetchall()[0][0]
        finally:
            conn.close()

    def test_encrypt_option(self):
        for mode, tls, expected in (('off', True, 'TRUE'), ('off', False, 'FALSE'),
                                    ('required', True, 'TRUE'),
                                    ('not-supported', False, 'FALSE')):
            with self.subTest(mode=mode, tls=tls):
                self.assertEqual(self.encrypt_option(servers[mode], tls), expected)


if __name__ == '__main__':
    unittest.main(verbosity=2)
