"""Savepoints and names qualified with another database, as SQL Server treats them: SAVE
TRANSACTION and ROLLBACK TRANSACTION to a savepoint keep the transaction and the work before
the savepoint; other..t and other.dbo.t reach the other database's table whatever the current
database is. Each case runs through pytds and the DB-Library client, and the SQLite files are
read to see what was stored."""

import unittest

import conformance_support as cs

server = None


def setUpModule():
    global server
    server = cs.module_server()
    conn = server.pytds()
    try:
        with conn.cursor() as cur:
            cur.execute('create database scope_other')
            cur.execute('use scope_other')
            cur.execute('create table shared_name (id int primary key, v nvarchar(20))')
            cur.execute("insert into shared_name values (1, N'in other')")
            cur.execute('use sample')
            cur.execute('create table shared_name (id int primary key, v nvarchar(20))')
            cur.execute("insert into shared_name values (1, N'in sample')")
            cur.execute('create table saved (id int primary key, v nvarchar(20))')
            cur.execute("insert into saved values (1, N'start'), (2, N'start')")
    finally:
        conn.close()


def tearDownModule():
    if server is not None:
        server.stop()


def stored(database, sql):
    return [list(r) for r in server.sqlite_rows(database, sql)]


class SavepointTest(unittest.TestCase):
    # (name, batch, the rows of saved afterwards, the last result's rows)
    CASES = [
        ('rollback to a savepoint keeps the earlier work',
         "update saved set v = N'user' where id = 1\n"
         'begin transaction\n'
         "update saved set v = N'kept' where id = 1\n"
         'save transaction sp\n'
         "update saved set v = N'undone' where id = 2\n"
         'rollback transaction sp\n'
         'select @@trancount\n'
         'commit transaction',
         [[1, 'kept'], [2, 'start']], [[1]]),
        ('a savepoint survives its rollback',
         'begin transaction\n'
         'save transaction sp\n'
         "update saved set v = N'first' where id = 2\n"
         'rollback transaction sp\n'
         "update saved set v = N'second' where id = 2\n"
         'rollback transaction sp\n'
         'commit transaction\n'
         'select @@trancount',
         [[1, 'start'], [2, 'start']], [[0]]),
        ('a plain rollback ends everything',
         'begin transaction\n'
         "update saved set v = N'gone' where id = 1\n"
         'save transaction sp\n'
         'rollback transaction\n'
         'select @@trancount',
         [[1, 'start'], [2, 'start']], [[0]]),
    ]

    def reset(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute("update saved set v = N'start'")
        finally:
            conn.close()

    def test_cases(self):
        for client in ('pytds', 'dblib'):
            for name, batch, after, last in self.CASES:
                with self.subTest(client=client, case=name):
                    self.reset()
                    if client == 'pytds':
                        conn = server.pytds()
                        try:
                            with conn.cursor() as cur:
                                cur.execute(batch)
                                rows = None
                                while True:
                                    if cur.description:
                                        rows = [list(r) for r in cur.fetchall()]
                                    if not cur.nextset():
                                        break
                        finally:
                            conn.close()
                        self.assertEqual(rows, last)
                    else:
                        r = server.dblib('query', batch)
                        self.assertEqual(r.rc, 0, r.describe())
                    self.assertEqual(stored('sample', 'select id, v from saved order by id'),
                                     [[i, v] for i, v in after])

    def test_save_outside_a_transaction_is_628(self):
        for client in ('pytds', 'dblib'):
            with self.subTest(client=client):
                o = cs.run_with(server, client, 'save transaction sp')
                self.assertFalse(o.ok, o.detail)
                self.assertIn(628, o.numbers, o.detail)


class OtherDatabaseTest(unittest.TestCase):
    # (name, batch run with sample current, what it reads)
    READS = [
        ('db..t', 'select v from scope_other..shared_name where id = 1', 'in other'),
        ('db.dbo.t, bracketed', 'select v from [scope_other].[dbo].[shared_name] where id = 1',
         'in other'),
        ('alias over db..t', 'select s.v from scope_other..shared_name s where s.id = 1',
         'in other'),
        ('the current database named', 'select v from sample..shared_name where id = 1',
         'in sample'),
        ('after a USE', 'use scope_other\nselect v from sample..shared_name where id = 1',
         'in sample'),
    ]

    def test_reads(self):
        for client in ('pytds', 'dblib'):
            for name, batch, value in self.READS:
                with self.subTest(client=client, case=name):
                    if client == 'pytds':
                        conn = server.pytds()
                        try:
                            with conn.cursor() as cur:
                                cur.execute(batch)
                                rows = None
                                while True:
                                    if cur.description:
                                        rows = cur.fetchall()
                                    if not cur.nextset():
                                        break
                        finally:
                            conn.close()
                        self.assertEqual(rows, [(value,)])
                    else:
                        r = server.dblib('query', batch)
                        self.assertEqual(r.rc, 0, r.describe())
                        self.assertIn(value, r.out, r.describe())

    def test_write_reaches_the_named_database(self):
        o = cs.run_with(server, 'pytds',
                        "update [scope_other]..[shared_name] set v = N'written' where id = 1")
        self.assertTrue(o.ok, o.detail)
        self.assertEqual(stored('scope_other', 'select v from shared_name'), [['written']])
        self.assertEqual(stored('sample', 'select v from shared_name'), [['in sample']])

    def test_unknown_database_is_911(self):
        for client in ('pytds', 'dblib'):
            with self.subTest(client=client):
                o = cs.run_with(server, client, 'select * from no_such_db..t')
                self.assertFalse(o.ok, o.detail)
                self.assertIn(911, o.numbers, o.detail)


if __name__ == '__main__':
    unittest.main()
