"""Connections over time: a cancel in the middle of a result followed by more work on the
same connection, and several connections (and several kinds of client) at once."""

import threading
import time
import unittest

import conformance_support as cs

server = None
BIG_ROWS = 100000


def setUpModule():
    global server
    server = cs.module_server()


def tearDownModule():
    if server is not None:
        server.stop()


def sqlite(sql):
    return server.sqlite_rows('sample', sql)


class CancelTest(unittest.TestCase):

    def test_big_table_has_its_rows(self):
        self.assertEqual(sqlite('select count(*) from big_table')[0][0], BIG_ROWS)

    def test_pytds_cancel_mid_result(self):
        conn = server.pytds(timeout=30)
        try:
            cur = conn.cursor()
            cases = [('after a few rows', 5), ('after more than a packet', 2000)]
            for name, wanted in cases:
                with self.subTest(case=name):
                    cur.execute('select * from big_table order by id')
                    rows = cur.fetchmany(wanted)
                    self.assertEqual([r[0] for r in rows[:3]],
                                     [r[0] for r in sqlite('select id from big_table '
                                                           'order by id limit 3')])
                    self.assertEqual(len(rows), wanted)
                    cur.cancel()
                    cur.execute('select count(*) from big_table')
                    self.assertEqual(cur.fetchone()[0], BIG_ROWS)
                    cur.execute('select name from customers where id = 1')
                    self.assertEqual(cur.fetchall(),
                                     sqlite('select name from customers where id = 1'))
        finally:
            conn.close()

    def test_dblib_dbcancel_mid_result(self):
        cases = [('after 10 rows', 10), ('after 3000 rows', 3000)]
        for name, wanted in cases:
            with self.subTest(case=name):
                r = server.dblib('cancel', 'big_table', str(wanted))
                self.assertEqual(r.rc, 0, r.describe())
                records = cs.parse_helper_output(r.out)
                self.assertIn(('READ', [str(wanted)]), records, r.describe())
                self.assertIn(('CANCEL', ['OK']), records, r.describe())
                self.assertEqual(cs.helper_results(r.out), [([''], [[str(BIG_ROWS)]])],
                                 r.describe())


class ConcurrencyTest(unittest.TestCase):

    def test_connections_at_once(self):
        count = 8
        names = dict(sqlite('select id, name from customers'))
        ids = sorted(names)
        barrier = threading.Barrier(count, timeout=60)
        errors = []

        def worker(k):
            try:
                conn = server.pytds(timeout=60)
                try:
                    # Every session is open before any of them queries.
                    barrier.wait()
                    with conn.cursor() as cur:
                        for round_no in range(5):
                            cid = ids[(k + round_no) % len(ids)]
                            cur.execute('select name from customers where id = %d' % cid)
                            got = cur.fetchall()
                            if got != [(names[cid],)]:
                                errors.append('worker %d: %r for id %d' % (k, got, cid))
                        cur.execute('select count(*) from big_table')
                        n = cur.fetchone()[0]
                        if n != BIG_ROWS:
                            errors.append('worker %d: count %r' % (k, n))
                finally:
                    conn.close()
            except Exception as e:  # a thread's failure is reported by the test
                errors.append('worker %d: %r' % (k, e))
                barrier.abort()

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertFalse(any(t.is_alive() for t in threads), 'a worker hangs')
        self.assertEqual(errors, [])

    def test_a_held_result_blocks_no_other_connection(self):
        holder = server.pytds(timeout=60)
        try:
            cur = holder.cursor()
            cur.execute('select * from big_table')
            first = cur.fetchmany(10)
            self.assertEqual(len(first), 10)
            # While that result sits half read, other logins and queries go through.
            other = cs.run_with(server, 'bsqldb', 'select count(*) from orders')
            self.assertTrue(other.ok, other.detail)
            self.assertEqual(other.rows, [[str(sqlite('select count(*) from orders')[0][0])]])
            late = server.pytds(timeout=30)
            try:
                with late.cursor() as c2:
                    c2.execute('select count(*) from customers')
                    self.assertEqual(c2.fetchone()[0], len(sqlite('select id from customers')))
            finally:
                late.close()
            rest = cur.fetchall()
            self.assertEqual(len(first) + len(rest), BIG_ROWS)
        finally:
            holder.close()

    def test_different_clients_at_once(self):
        expected = str(sqlite('select count(*) from big_table where flag = 1')[0][0])
        sql = 'select count(*) from big_table where flag = 1'
        clients = ['bsqldb', 'bsqldb', 'isql', 'odbc', 'dblib', 'pytds', 'tsql']
        outcomes = [None] * len(clients)

        def run(i, client):
            outcomes[i] = cs.run_with(server, client, sql)

        threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(clients)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        cs.note('%d clients at once took %.1f s' % (len(clients), time.monotonic() - start))
        for client, o in zip(clients, outcomes):
            with self.subTest(client=client):
                self.assertIsNotNone(o, 'client did not finish')
                self.assertTrue(o.ok, o.detail)
                if o.rows is not None:
                    self.assertEqual([str(c).strip() for row in o.rows for c in row],
                                     [expected])
                else:
                    self.assertIn(expected, o.text.split())


if __name__ == '__main__':
    unittest.main(verbosity=2)
