"""tedious, a client nobody here wrote (JavaScript, from npm at the version
tedious/package-lock.json pins), over what the other modules check with the FreeTDS tools
and pytds: logins, every TDS version, statements with their row counts and error numbers,
transactions, parameters through sp_executesql, text beyond Latin-1 and a long result.
Each case is answered by tedious and by pytds, which must agree. The types, cancel, TLS and
RESETCONNECTION tables of test_types, test_cancel, test_tls and test_sessions have tedious
columns of their own."""

import unittest

import pytds

import conformance_support as cs

server = None


def setUpModule():
    global server
    server = cs.module_server()
    conn = server.pytds()
    with conn.cursor() as cur:
        cur.execute('create table ted_probe (id int primary key, name nvarchar(40))')
    conn.close()


def tearDownModule():
    if server is not None:
        server.stop()


def pytds_answer(sql, params=None):
    """(rows, error number) from pytds, in tedious_client's shape."""
    conn = server.pytds()
    try:
        with conn.cursor() as cur:
            cur.execute(sql, params)
            rows = cur.fetchall() if cur.description else []
            return [list(r) for r in rows], None
    except pytds.Error as e:
        return None, getattr(e, 'msg_no', -1)
    finally:
        conn.close()


class LoginTest(unittest.TestCase):

    CASES = [
        # name, user, password (None: the right one), database, error numbers allowed
        ('right', None, None, 'sample', None),
        ('wrong password', None, 'not-the-password', 'sample', {18456}),
        ('unknown user', 'nobody_here', None, 'sample', {18456}),
        ('unknown database', None, None, 'no_such_db', {4060, 911, 18456}),
    ]

    def test_logins(self):
        for name, user, password, database, errors in self.CASES:
            with self.subTest(case=name):
                login, _ = server.tedious([], database=database, user=user, password=password)
                o = cs.run_with(server, 'pytds', 'select 1', database=database, user=user,
                                password=password)
                if errors is None:
                    self.assertIsNone(login)
                    self.assertTrue(o.ok, o.detail)
                else:
                    self.assertIsNotNone(login)
                    self.assertEqual(login['code'], 'ELOGIN', login)
                    self.assertFalse(o.ok)
                    self.assertTrue(o.numbers & errors, o.detail)

    def test_every_tds_version(self):
        for version in ('7_1', '7_2', '7_3_A', '7_3_B', '7_4'):
            with self.subTest(version=version):
                login, answers = server.tedious(
                    [{'query': "select db_name() as db, N'Жук' as w"}], tds_version=version)
                self.assertIsNone(login)
                self.assertEqual(answers[0]['rows'], [['sample', 'Жук']])


class StatementTest(unittest.TestCase):

    # sql, as a batch, expected rows (None: an error), expected error number, row count
    CASES = [
        ('select 1 as one', [[1]], None),
        ("select N'Жук 漢字 😀' as t", [['Жук 漢字 😀']], None),
        ('select count(*) as n from big_table', [[100000]], None),
        ('select * from no_such_table', None, 208),
        ('select no_such_column from customers', None, 207),
        ("raiserror('custom failure', 16, 1)", None, 50000),
        ('select cast(12.5 as decimal(9,2)) as d, cast(3 as smallint) as b', [[12.5, 3]], None),
    ]

    def test_statements(self):
        login, answers = server.tedious([{'query': sql} for sql, _, _ in self.CASES])
        self.assertIsNone(login)
        for (sql, rows, number), answer in zip(self.CASES, answers):
            with self.subTest(sql=sql):
                other_rows, other_number = pytds_answer(sql)
                if rows is None:
                    self.assertEqual(answer['error']['number'], number, answer)
                    self.assertEqual(other_number, number)
                else:
                    self.assertIsNone(answer['error'], answer)
                    self.assertEqual(answer['rows'], rows)
                    self.assertEqual([[float(v) if not isinstance(v, (int, str)) else v
                                       for v in r] for r in other_rows], rows)

    def test_row_counts_and_transactions(self):
        steps = [
            ("insert into ted_probe values (1, N'a'), (2, N'b'), (3, N'c')", 3),
            ("update ted_probe set name = N'x' where id >= 2", 2),
            ('begin tran; delete from ted_probe; rollback', None),
            ('select count(*) as n from ted_probe', 1),
            ('delete from ted_probe where id = 1', 1),
        ]
        login, answers = server.tedious([{'query': sql, 'batch': True} for sql, _ in steps])
        self.assertIsNone(login)
        for (sql, count), answer in zip(steps, answers):
            with self.subTest(sql=sql):
                self.assertIsNone(answer['error'], answer)
                if sql.startswith('select'):
                    self.assertEqual(answer['rows'], [[3]])
                elif count is not None:
                    self.assertEqual(answer['rowCount'], count)
        self.assertEqual(server.sqlite_rows('sample', 'select count(*) from ted_probe'), [(2,)])
        self.assertEqual(pytds_answer('select count(*) from ted_probe')[0], [[2]])

    def test_parameters(self):
        cases = [
            ('select @p + 1 as v', [{'name': 'p', 'type': 'Int', 'value': 41}], [[42]],
             {'p': 41}),
            ('select @s as v', [{'name': 's', 'type': 'NVarChar', 'value': 'Жук 😀'}],
             [['Жук 😀']], {'s': 'Жук 😀'}),
            ('select count(*) as n from customers where id = @id',
             [{'name': 'id', 'type': 'Int', 'value': 1}], [[1]], {'id': 1}),
        ]
        login, answers = server.tedious([{'query': sql, 'params': params}
                                         for sql, params, _, _ in cases])
        self.assertIsNone(login)
        for (sql, _, rows, pyparams), answer in zip(cases, answers):
            with self.subTest(sql=sql):
                self.assertIsNone(answer['error'], answer)
                self.assertEqual(answer['rows'], rows)
                pysql = sql.replace('@p', '%(p)s').replace('@s', '%(s)s').replace('@id',
                                                                                  '%(id)s')
                self.assertEqual(pytds_answer(pysql, pyparams)[0], rows)


if __name__ == '__main__':
    unittest.main(verbosity=2)
