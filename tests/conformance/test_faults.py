"""The server's fault switches, each on a server of its own: --stall-login must make clients
give up on their login timeout, --close-after-rows must show up as a lost connection (never
a hang), --delay-ms must slow the conversation without breaking it."""

import os
import re
import socket
import struct
import time
import unittest

import conformance_support as cs

CLOSE_AFTER = 50
DELAY_MS = 150


def prelogin_packet():
    """A PRELOGIN as FreeTDS sends it: version, encryption off, instance, thread id, MARS."""
    options = [(0, bytes([9, 0, 0, 0, 0, 0])), (1, b'\x00'), (2, b'MSSQLServer\x00'),
               (3, b'\x00\x00\x00\x00'), (4, b'\x00')]
    offset = 5 * len(options) + 1
    table, data = b'', b''
    for token, value in options:
        table += struct.pack('>BHH', token, offset + len(data), len(value))
        data += value
    payload = table + b'\xff' + data
    return struct.pack('>BBHHBB', 0x12, 1, 8 + len(payload), 0, 1, 0) + payload


class StallLoginTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = cs.module_server('--stall-login')
        cls.held = []

    @classmethod
    def tearDownClass(cls):
        try:
            # One connection stays stuck in its login while the server is told to stop:
            # a stalled session must not keep the process alive.
            cls.server.stop()
        finally:
            for s in cls.held:
                s.close()

    def test_prelogin_is_still_answered(self):
        s = socket.create_connection(('127.0.0.1', self.server.port), timeout=10)
        self.held.append(s)
        s.sendall(prelogin_packet())
        header = s.recv(8)
        self.assertEqual(len(header), 8)
        self.assertEqual(header[0], 0x04)

    def test_clients_time_out(self):
        cases = [('pytds', 2), ('dblib', 2), ('odbc', 2)]
        for client, seconds in cases:
            with self.subTest(client=client):
                start = time.monotonic()
                if client == 'pytds':
                    with self.assertRaises((cs.pytds.Error, OSError)):
                        conn = self.server.pytds(login_timeout=seconds)
                        conn.close()
                    detail = ''
                else:
                    run = self.server.dblib if client == 'dblib' else self.server.odbc
                    args = ('version',) if client == 'dblib' else ('connect',)
                    r = run(*args, env_extra={'CONF_LOGIN_TIMEOUT': str(seconds)}, timeout=40)
                    detail = r.describe()
                    self.assertNotEqual(r.rc, 'timeout', 'the client hung:\n' + detail)
                    self.assertEqual(r.rc, 2, detail)
                    if client == 'odbc':
                        states = [s for s, _, _ in cs.helper_diagnostics(r.out)]
                        self.assertIn('HYT00', states, detail)
                elapsed = time.monotonic() - start
                cs.note('%s gave up on a stalled login after %.1f s' % (client, elapsed))
                # It waited for its timeout, and then really gave up.
                self.assertGreaterEqual(elapsed, seconds * 0.9, detail)
                self.assertLess(elapsed, seconds + 25, detail)
        self.assertTrue(self.server.alive())


class CloseAfterRowsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = cs.module_server('--close-after-rows', CLOSE_AFTER)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_short_results_are_whole(self):
        expected = self.server.sqlite_rows('sample', 'select id, name from customers order by id')
        self.assertLess(len(expected), CLOSE_AFTER)
        conn = self.server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('select id, name from customers order by id')
                self.assertEqual(cur.fetchall(), expected)
        finally:
            conn.close()

    def test_pytds_sees_a_lost_connection(self):
        conn = self.server.pytds(timeout=20)
        got = 0
        try:
            cur = conn.cursor()
            with self.assertRaises(Exception) as ctx:
                cur.execute('select id from big_table')
                while cur.fetchone() is not None:
                    got += 1
            self.assertNotIsInstance(ctx.exception, (socket.timeout, TimeoutError),
                                     'pytds waited for rows that never came')
            cs.note('pytds: %d rows, then %r' % (got, ctx.exception))
            self.assertLessEqual(got, CLOSE_AFTER)
        finally:
            try:
                conn.close()
            except Exception:
                pass

    def test_command_line_clients_see_a_lost_connection(self):
        """Each client must report the closed connection in its own words, quickly, with no
        more rows than were sent. FreeTDS's words are "Unexpected EOF from the server"."""
        sql = 'select id from big_table'
        eof = re.compile(r'Unexpected EOF from the server')
        for client in ('bsqldb', 'isql', 'odbc', 'dblib', 'tsql'):
            with self.subTest(client=client):
                if client == 'bsqldb':
                    r = self.server.bsqldb(sql, timeout=40)
                    rows = len(cs.bsqldb_rows(r.out))
                elif client == 'isql':
                    # isql reports the EOF and then calls SQLMoreResults for ever; it is
                    # stopped once its report is out.
                    r = self.server.run_until(self.server.isql_command(), sql + '\n', eof)
                    rows = len([line for line in r.out.splitlines() if line.isdigit()])
                elif client == 'tsql':
                    r = self.server.tsql(sql, timeout=40)
                    rows = len([line for line in r.out.splitlines() if line.isdigit()])
                else:
                    run = self.server.dblib if client == 'dblib' else self.server.odbc
                    r = run('query' if client == 'dblib' else 'exec', sql, timeout=40)
                    rows = sum(len(rs) for _, rs in cs.helper_results(r.out))
                cs.note('%s: exit %s after %.1f s, %s rows' % (client, r.rc, r.elapsed, rows))
                self.assertNotEqual(r.rc, 'timeout', 'the client hung:\n' + r.describe())
                self.assertRegex(r.text, eof, r.describe())
                if client in ('odbc', 'dblib'):
                    self.assertEqual(r.rc, 3, r.describe())
                if client == 'bsqldb':
                    # bsqldb ends on an assertion of its own when dbnextrow fails.
                    self.assertNotEqual(r.rc, 0, r.describe())
                self.assertLessEqual(rows, CLOSE_AFTER, r.describe())
        self.assertTrue(self.server.alive())
        o = cs.run_with(self.server, 'pytds', 'select count(*) from orders')
        self.assertTrue(o.ok, o.detail)


class DelayTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = cs.module_server('--delay-ms', DELAY_MS)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_slow_but_right(self):
        expected = self.server.sqlite_rows('sample', 'select count(*) from customers')[0][0]
        for client in ('pytds', 'bsqldb', 'odbc'):
            with self.subTest(client=client):
                start = time.monotonic()
                o = cs.run_with(self.server, client, 'select count(*) from customers')
                elapsed = time.monotonic() - start
                cs.note('%s with --delay-ms %d: %.2f s' % (client, DELAY_MS, elapsed))
                self.assertTrue(o.ok, o.detail)
                self.assertEqual([str(c).strip() for row in o.rows for c in row],
                                 [str(expected)])
                # At least the PRELOGIN reply, the login reply and the result were delayed.
                self.assertGreaterEqual(elapsed, 3 * DELAY_MS / 1000.0 * 0.9)


def closed_by_server(sock, seconds=5):
    """True when the server closes the socket (or resets it) within the time."""
    sock.settimeout(seconds)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class LimitsTest(unittest.TestCase):
    """What an unknown or idle peer can make the server hold: a small buffer and a minute
    before the login, a capped number of connections, an idle time-out after the login."""

    @classmethod
    def setUpClass(cls):
        cls.server = cs.module_server('--max-connections', '3', '--idle-timeout', '2')

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_large_message_before_login_ends_the_connection(self):
        s = socket.create_connection(('127.0.0.1', self.server.port), timeout=10)
        try:
            # PRELOGIN packets that never end the message, 4 KiB each, 1 MiB in all.
            body = b'\0' * (4096 - 8)
            packet = struct.pack('>BBHHBB', 0x12, 0, 4096, 0, 1, 0) + body
            try:
                for _ in range(256):
                    s.sendall(packet)
            except (ConnectionResetError, BrokenPipeError):
                pass
            self.assertTrue(closed_by_server(s))
        finally:
            s.close()
        # The server still serves.
        o = cs.run_with(self.server, 'pytds', 'select 1')
        self.assertTrue(o.ok, o.detail)

    def test_connections_beyond_the_cap_are_closed(self):
        held = [socket.create_connection(('127.0.0.1', self.server.port), timeout=10)
                for _ in range(3)]
        try:
            time.sleep(0.3)
            extra = socket.create_connection(('127.0.0.1', self.server.port), timeout=10)
            try:
                self.assertTrue(closed_by_server(extra))
            finally:
                extra.close()
            # The ones within the cap are still open and answered.
            held[0].sendall(prelogin_packet())
            held[0].settimeout(5)
            self.assertEqual(held[0].recv(8)[:1], b'\x04')
        finally:
            for h in held:
                h.close()
        time.sleep(0.3)

    def test_idle_session_is_closed(self):
        for client in ('pytds',):
            with self.subTest(client=client):
                conn = self.server.pytds()
                try:
                    with conn.cursor() as cur:
                        cur.execute('select 1')
                        self.assertEqual(cur.fetchall(), [(1,)])
                    time.sleep(3.5)
                    with self.assertRaises(Exception):
                        with conn.cursor() as cur:
                            cur.execute('select 1')
                            cur.fetchall()
                finally:
                    try:
                        conn.close()
                    except Exception:
                        pass


class LoginsFileModeTest(unittest.TestCase):

    def test_readable_logins_file_is_warned_about(self):
        server = cs.TestServer()
        server._prepare_dir()
        os.chmod(os.path.join(server.dir, 'logins'), 0o644)
        server.start()
        try:
            self.assertIn('can be read or changed by other users', server.output())
            o = cs.run_with(server, 'pytds', 'select 1')
            self.assertTrue(o.ok, o.detail)
        finally:
            server.stop()

    def test_private_logins_file_is_not_warned_about(self):
        server = cs.TestServer().start()
        try:
            self.assertNotIn('other users', server.output())
        finally:
            server.stop()


if __name__ == '__main__':
    unittest.main(verbosity=2)
