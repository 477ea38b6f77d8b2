"""The server process itself: SIGINT as well as SIGTERM, stopping with clients still
connected, the master database on an empty data directory, and a restart that keeps what
the last run wrote."""

import os
import signal
import socket
import unittest

import conformance_support as cs


def query(server, sql, database='master'):
    conn = server.pytds(database=database)
    try:
        with conn.cursor() as cur:
            cur.execute(sql)
            return cur.fetchall() if cur.description else None
    finally:
        conn.close()


class LifecycleTest(unittest.TestCase):

    def test_without_sample_there_is_only_master(self):
        server = cs.module_server(sample=False)
        try:
            self.assertEqual(sorted(os.listdir(server.data_dir)), ['master.sqlite'])
            self.assertEqual(query(server, 'select 1'), [(1,)])
            o = cs.run_with(server, 'pytds', 'select 1', database='sample')
            self.assertFalse(o.ok, o.detail)
            self.assertIn('sample', o.text)
        finally:
            server.stop()

    def test_sigint_ends_cleanly(self):
        server = cs.module_server(sample=False)
        try:
            self.assertEqual(query(server, 'select 1'), [(1,)])
        finally:
            # stop() fails unless the process ends by itself with exit code 0.
            server.stop(sig=signal.SIGINT)

    def test_stops_with_clients_still_connected(self):
        server = cs.module_server(sample=False)
        idle = server.pytds(database='master')
        busy = server.pytds(database='master')
        raw = socket.create_connection(('127.0.0.1', server.port), timeout=10)
        try:
            with busy.cursor() as cur:
                cur.execute('select 1')
            raw.sendall(b'\x12\x01\x00')  # the start of a header, and then nothing
            server.stop()
        finally:
            raw.close()
            for conn in (idle, busy):
                try:
                    conn.close()
                except Exception:
                    pass  # the server is gone; the close may or may not notice

    def test_restart_keeps_what_was_written(self):
        server = cs.module_server()
        try:
            before = server.sqlite_rows('sample', 'select count(*) from orders')[0][0]
            query(server, "update customers set city = N'Kept across restarts' where id = 1",
                  database='sample')
            server.stop(remove=False)
            # --sample again: the database exists, so it must be left as it is.
            server.start()
            self.assertEqual(query(server, 'select city from customers where id = 1',
                                   database='sample'), [('Kept across restarts',)])
            self.assertEqual(query(server, 'select count(*) from orders', database='sample'),
                             [(before,)])
        finally:
            server.stop()


if __name__ == '__main__':
    unittest.main(verbosity=2)
