"""The wire itself, over raw sockets: the PRELOGIN answer for each encryption byte a client
may send, a LOGIN7 built here (whole, and split over two packets), and garbage of several
kinds, after each of which the server must still be up and serving ordinary clients."""

import os
import socket
import struct
import unittest

import conformance_support as cs

server = None

TYPE_BATCH, TYPE_ATTENTION, TYPE_LOGIN7, TYPE_PRELOGIN = 0x01, 0x06, 0x10, 0x12
TYPE_REPLY = 0x04


def setUpModule():
    global server
    server = cs.module_server()


def tearDownModule():
    if server is not None:
        server.stop()


def packet(ptype, payload, status=1, packet_id=1):
    return struct.pack('>BBHHBB', ptype, status, 8 + len(payload), 0, packet_id, 0) + payload


def prelogin_payload(encryption):
    options = [(0, bytes([9, 0, 0, 0, 0, 0])), (1, bytes([encryption])),
               (2, b'MSSQLServer\x00'), (3, b'\x00\x00\x00\x00'), (4, b'\x00')]
    offset = 5 * len(options) + 1
    table, data = b'', b''
    for token, value in options:
        table += struct.pack('>BHH', token, offset + len(data), len(value))
        data += value
    return table + b'\xff' + data


def parse_prelogin(payload):
    """{option: value}; fails the way FreeTDS would on a bad table."""
    options = {}
    i = 0
    while True:
        if i >= len(payload):
            raise AssertionError('PRELOGIN reply has no FF terminator')
        token = payload[i]
        if token == 0xFF:
            return options
        token, offset, length = struct.unpack_from('>BHH', payload, i)
        if offset + length > len(payload):
            raise AssertionError('PRELOGIN option %d overruns the reply' % token)
        options[token] = payload[offset:offset + length]
        i += 5


def scramble(password):
    """LOGIN7's password form: each byte's nibbles swapped, then XOR 0xA5."""
    return bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in password.encode('utf-16-le'))


def login7_payload(user, password, database, app='conformance-wire'):
    strings = [('host', 'wire-test'), ('user', user), ('password', password), ('app', app),
               ('server', '127.0.0.1'), ('extension', ''), ('library', 'raw socket'),
               ('language', ''), ('database', database)]
    fixed = 94
    offsets = b''
    data = b''
    for name, value in strings:
        raw = scramble(value) if name == 'password' else value.encode('utf-16-le')
        offsets += struct.pack('<HH', fixed + len(data), len(value))
        data += raw
    offsets += b'\x00' * 6  # client id
    offsets += struct.pack('<HH', fixed + len(data), 0)  # SSPI
    offsets += struct.pack('<HH', fixed + len(data), 0)  # attach db file
    offsets += struct.pack('<HH', fixed + len(data), 0)  # change password
    offsets += struct.pack('<I', 0)  # long SSPI
    head = struct.pack('<IIIIII', fixed + len(data), 0x74000004, 4096, 0x07000000,
                       os.getpid(), 0)
    head += bytes([0xE0, 0x03, 0x00, 0x00]) + struct.pack('<iI', 0, 0x0409)
    body = head + offsets
    assert len(body) == fixed, len(body)
    return body + data


def batch_payload(sql):
    # ALL_HEADERS with one transaction descriptor header, as the clients send it.
    headers = struct.pack('<IIHQI', 22, 18, 2, 0, 1)
    return headers + sql.encode('utf-16-le')


def read_message(sock):
    """One whole reply: (first header, payload of all its packets)."""
    payload = b''
    first = None
    while True:
        header = recv_exactly(sock, 8)
        first = first or header
        length = struct.unpack('>H', header[2:4])[0]
        if length < 8:
            raise AssertionError('packet length %d below the header size' % length)
        payload += recv_exactly(sock, length - 8)
        if header[1] & 0x01:
            return first, payload


def recv_exactly(sock, n):
    buf = b''
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError('closed after %d of %d bytes' % (len(buf), n))
        buf += chunk
    return buf


def token_types(payload):
    """The token stream of a login reply, as (token, body) pairs."""
    tokens = []
    i = 0
    while i < len(payload):
        t = payload[i]
        if t in (0xE3, 0xAA, 0xAB, 0xAD):
            length = struct.unpack_from('<H', payload, i + 1)[0]
            tokens.append((t, payload[i + 3:i + 3 + length]))
            i += 3 + length
        elif t in (0xFD, 0xFE, 0xFF):
            tokens.append((t, payload[i + 1:i + 13]))
            i += 13
        else:
            tokens.append((t, payload[i + 1:]))
            break
    return tokens


def connect():
    return socket.create_connection(('127.0.0.1', server.port), timeout=10)


def raw_login(sock, user=cs.USER, password=None, database='sample', split=False):
    password = server.password if password is None else password
    # ENCRYPT_NOT_SUP: this client speaks no TLS, so the server must take its login in clear.
    sock.sendall(packet(TYPE_PRELOGIN, prelogin_payload(2)))
    read_message(sock)
    payload = login7_payload(user, password, database)
    if split:
        cut = len(payload) // 2
        sock.sendall(packet(TYPE_LOGIN7, payload[:cut], status=0, packet_id=1))
        sock.sendall(packet(TYPE_LOGIN7, payload[cut:], status=1, packet_id=2))
    else:
        sock.sendall(packet(TYPE_LOGIN7, payload))
    return read_message(sock)


class PreloginTest(unittest.TestCase):

    def test_reply_for_each_encryption_byte(self):
        # The default mode answers as SQL Server does by default ([MS-TDS] 2.2.6.5):
        # 0 OFF (FreeTDS's default) -> OFF, only the login packet in TLS; 1 ON (tedious's
        # encrypt:true) and 3 REQ -> ON; 2 NOT_SUP (pytds without a CA file) -> NOT_SUP.
        # test_tls covers the other modes and the handshakes themselves.
        for encryption, expected in ((0, b'\x00'), (1, b'\x01'), (2, b'\x02'), (3, b'\x01')):
            with self.subTest(encryption=encryption):
                with connect() as s:
                    s.sendall(packet(TYPE_PRELOGIN, prelogin_payload(encryption)))
                    header, payload = read_message(s)
                self.assertEqual(header[0], TYPE_REPLY)
                options = parse_prelogin(payload)
                self.assertIn(0, options)
                self.assertEqual(len(options[0]), 6)
                self.assertEqual(options.get(1), expected)
                if 4 in options:
                    self.assertEqual(options[4], b'\x00')


class RawLoginTest(unittest.TestCase):

    def test_login_and_a_batch(self):
        for split in (False, True):
            with self.subTest(login_in_two_packets=split):
                with connect() as s:
                    header, payload = raw_login(s, split=split)
                    self.assertEqual(header[0], TYPE_REPLY)
                    spid = struct.unpack('>H', header[4:6])[0]
                    self.assertNotEqual(spid, 0, 'no SPID in the reply header')
                    tokens = token_types(payload)
                    kinds = [t for t, _ in tokens]
                    self.assertIn(0xAD, kinds, 'no LOGINACK')
                    ack = dict(tokens)[0xAD]
                    self.assertIn(ack[0], (1, 5))
                    self.assertEqual(ack[1:5], b'\x74\x00\x00\x04')
                    self.assertEqual(kinds[-1], 0xFD)
                    self.assertNotIn(0xAE, kinds, 'a FEATUREEXTACK nobody asked for')
                    envs = [body for t, body in tokens if t == 0xE3]
                    self.assertIn(1, [b[0] for b in envs], 'no database ENVCHANGE')
                    db = [b for b in envs if b[0] == 1][0]
                    self.assertEqual(db[2:2 + 2 * db[1]].decode('utf-16-le'), 'sample')

                    s.sendall(packet(TYPE_BATCH, batch_payload('select 1 as one')))
                    header, payload = read_message(s)
                    self.assertEqual(header[0], TYPE_REPLY)
                    self.assertEqual(payload[0], 0x81, 'the result starts without COLMETADATA')
                    self.assertIn(b'\xd1', payload)
                    done = payload[-13:]
                    self.assertEqual(done[0], 0xFD)
                    status, _, count = struct.unpack('<HHQ', done[1:])
                    self.assertTrue(status & 0x10)
                    self.assertEqual(count, 1)

    def test_attention(self):
        """An ATTENTION is answered by a message of its own ending in DONE with the ATTN bit,
        whether it arrives in the middle of a result or after the request has finished;
        the connection then takes the next batch."""
        cases = [('mid-result', 'select * from big_table', True),
                 ('after the end', 'select 1 as one', False)]
        for name, sql, early in cases:
            with self.subTest(case=name):
                with connect() as s:
                    raw_login(s)
                    s.sendall(packet(TYPE_BATCH, batch_payload(sql)))
                    if early:
                        recv_exactly(s, 4096)  # some of the rows
                    else:
                        read_message(s)
                    s.sendall(packet(TYPE_ATTENTION, b''))
                    s.settimeout(30)
                    for _ in range(100000):
                        _, payload = read_message(s)
                        done = payload[-13:]
                        if len(done) == 13 and done[0] == 0xFD and \
                                struct.unpack_from('<H', done, 1)[0] & 0x20:
                            break
                    else:
                        self.fail('no DONE with the ATTN bit')
                    # tedious reads exactly one message after the cancelled response: the
                    # acknowledgement must not share one with rows or the first DONE.
                    self.assertEqual(len(payload), 13, payload[:40].hex())
                    s.sendall(packet(TYPE_BATCH, batch_payload('select 2 as two')))
                    _, payload = read_message(s)
                    self.assertEqual(payload[0], 0x81)
                    self.assertEqual(struct.unpack('<Q', payload[-8:])[0], 1)

    def test_failed_login_answers_then_closes(self):
        with connect() as s:
            header, payload = raw_login(s, password='wrong-' + server.password[:4])
            tokens = token_types(payload)
            errors = [body for t, body in tokens if t == 0xAA]
            self.assertTrue(errors, 'no ERROR token')
            self.assertEqual(struct.unpack_from('<i', errors[0])[0], 18456)
            self.assertEqual(tokens[-1][0], 0xFD)
            self.assertTrue(struct.unpack_from('<H', tokens[-1][1])[0] & 0x02)
            s.settimeout(10)
            self.assertEqual(s.recv(1), b'', 'the connection stays open after a failed login')


class GarbageTest(unittest.TestCase):
    """Each case sends something no client would, closes, and then an ordinary client must
    still log in and query."""

    def cases(self):
        rnd = os.urandom(4096)
        login = login7_payload(cs.USER, server.password, 'sample')
        lying = bytearray(login)
        struct.pack_into('<HH', lying, 40, 60000, 2000)  # user name far past the end
        struct.pack_into('<HH', lying, 68, 90, 65535)   # database overlapping everything
        return [
            ('connect and close', []),
            ('random bytes first', [rnd]),
            ('random bytes after PRELOGIN', [packet(TYPE_PRELOGIN, prelogin_payload(0)), rnd]),
            ('header shorter than itself', [struct.pack('>BBHHBB', 0x12, 1, 4, 0, 1, 0)]),
            ('header promising 65535 bytes', [struct.pack('>BBHHBB', 0x12, 1, 0xFFFF, 0, 1, 0)
                                              + b'\x00' * 100]),
            ('truncated LOGIN7', [packet(TYPE_PRELOGIN, prelogin_payload(0)),
                                  packet(TYPE_LOGIN7, login)[:60]]),
            ('LOGIN7 whose length field lies', [packet(TYPE_PRELOGIN, prelogin_payload(0)),
                                                packet(TYPE_LOGIN7, b'\xff\xff\x00\x00'
                                                       + login[4:])]),
            ('LOGIN7 offsets past the end', [packet(TYPE_PRELOGIN, prelogin_payload(0)),
                                             packet(TYPE_LOGIN7, bytes(lying))]),
            ('LOGIN7 of ten bytes', [packet(TYPE_PRELOGIN, prelogin_payload(0)),
                                     packet(TYPE_LOGIN7, login[:10])]),
            ('unknown packet type', [packet(0x55, b'hello')]),
            ('attention before login', [packet(TYPE_ATTENTION, b'')]),
            ('PRELOGIN with no terminator', [packet(TYPE_PRELOGIN, b'\x00\x00\x05\x00\x06')]),
        ]

    def test_server_survives(self):
        for name, chunks in self.cases():
            with self.subTest(case=name):
                with connect() as s:
                    try:
                        for chunk in chunks:
                            s.sendall(chunk)
                        s.settimeout(1)
                        s.recv(65536)
                    except OSError:
                        pass  # a reset or a timeout are both fair answers to garbage
                self.assertTrue(server.alive(), 'the server died: ' + server.output())
                o = cs.run_with(server, 'pytds', 'select count(*) from orders')
                self.assertTrue(o.ok, o.detail)

    def test_no_batch_runs_before_login(self):
        with connect() as s:
            s.sendall(packet(TYPE_BATCH, batch_payload(
                "update customers set city = N'before login' where id = 1")))
            s.settimeout(3)
            try:
                answer = s.recv(65536)
            except OSError:
                answer = b''
        self.assertNotIn(b'\x81', answer[8:9])
        cities = server.sqlite_rows('sample', 'select city from customers where id = 1')
        self.assertNotEqual(cities, [('before login',)])
        self.assertTrue(server.alive())


if __name__ == '__main__':
    unittest.main(verbosity=2)
