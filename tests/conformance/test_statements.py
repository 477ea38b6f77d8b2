"""Batches and their answers: several results in one batch, errors with their numbers, row
counts, transactions, USE, parameters, SET lines, views."""

import datetime
import decimal
import re
import unittest
import uuid

import conformance_support as cs

server = None


def setUpModule():
    global server
    server = cs.module_server()


def tearDownModule():
    if server is not None:
        server.stop()


def sqlite(sql, params=()):
    return server.sqlite_rows('sample', sql, params)


def helper_counts(out):
    return [int(f[0]) for kind, f in cs.parse_helper_output(out) if kind == 'COUNT']


class SeveralResultsTest(unittest.TestCase):
    BATCH = ('select id, name from customers where id <= 2 order by id;\n'
             'select count(*) as n from orders;\n'
             'select name from customers where 1 = 0;\n'
             'update customers set city = city where id = 1;\n'
             "select N'end' as tail")

    def expected(self):
        first = [[i, n] for i, n in sqlite('select id, name from customers where id <= 2 '
                                           'order by id')]
        return [(['id', 'name'], first), (['n'], [[sqlite('select count(*) from orders')[0][0]]]),
                (['name'], []), (['tail'], [['end']])]

    def test_pytds_walks_every_result(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute(self.BATCH)
                got = []
                while True:
                    got.append(([d[0] for d in cur.description],
                                [list(r) for r in cur.fetchall()], cur.rowcount))
                    if not cur.nextset():
                        break
        finally:
            conn.close()
        expected = self.expected()
        # pytds stops at the UPDATE's count as a step of its own, with no new columns.
        self.assertEqual(len(got), len(expected) + 1, got)
        self.assertEqual(got[3][1:], ([], 1))
        del got[3]
        self.assertEqual([(cols, rows) for cols, rows, _ in got], expected)
        self.assertEqual([count for _, _, count in got], [len(rows) for _, rows in expected])

    def test_c_clients_walk_every_result(self):
        expected = [(cols, [[str(v) for v in row] for row in rows])
                    for cols, rows in self.expected()]
        for client in ('odbc', 'dblib'):
            with self.subTest(client=client):
                if client == 'odbc':
                    r = server.odbc('exec', self.BATCH)
                else:
                    r = server.dblib('query', self.BATCH)
                self.assertEqual(r.rc, 0, r.describe())
                got = cs.helper_results(r.out)
                self.assertEqual(got, expected, r.describe())
                if client == 'dblib':
                    # The UPDATE between the result sets reports its one row. (The FreeTDS
                    # ODBC driver folds such a count away between result sets.)
                    self.assertIn(1, helper_counts(r.out), r.describe())

    def test_bsqldb_prints_every_result(self):
        r = server.bsqldb(self.BATCH)
        self.assertEqual(r.rc, 0, r.describe())
        lines = [[c.strip() for c in row] for row in cs.bsqldb_rows(r.out)]
        expected = [[str(v) for v in row] for _, rows in self.expected() for row in rows]
        self.assertEqual(lines, expected, r.describe())

    def test_empty_result_keeps_its_columns(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('select * from customers where 1 = 0')
                self.assertEqual([d[0] for d in cur.description],
                                 ['id', 'name', 'city', 'balance', 'created'])
                self.assertEqual(cur.fetchall(), [])
        finally:
            conn.close()


class ErrorsTest(unittest.TestCase):
    # (name, batch, number, words, SQLSTATE the ODBC driver maps the number to)
    CASES = [
        ('unknown table', 'select * from no_such_table', 208,
         "Invalid object name 'no_such_table'", '42S02'),
        ('bad syntax', 'select * frm customers', 102, 'Incorrect syntax near', '42000'),
        ('duplicate key', "insert into customers (id, name) values (1, N'dup')", 2627,
         'duplicate key', '23000'),
        ('NULL into NOT NULL', 'insert into customers (id, name) values (990002, NULL)', 515,
         "Cannot insert the value NULL into column 'name'", '23000'),
    ]

    def test_every_client_sees_number_and_words(self):
        for name, sql, number, words, _ in self.CASES:
            for client in cs.CLIENTS:
                with self.subTest(case=name, client=client):
                    o = cs.run_with(server, client, sql)
                    self.assertFalse(o.ok, o.detail)
                    self.assertIn(words, o.text, o.detail)
                    if o.numbers is not None:
                        self.assertIn(number, o.numbers, o.detail)
        self.assertEqual(sqlite('select count(*) from customers where id = 990002')[0][0], 0)

    def test_odbc_maps_the_number_to_its_sqlstate(self):
        for name, sql, number, words, state in self.CASES:
            with self.subTest(case=name):
                r = server.odbc('exec', sql)
                self.assertEqual(r.rc, 3, r.describe())
                diags = cs.helper_diagnostics(r.out)
                self.assertIn((state, number), [(s, n) for s, n, _ in diags], r.describe())

    def test_pytds_error_carries_number_and_severity(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for name, sql, number, words, _ in self.CASES:
                    with self.subTest(case=name):
                        with self.assertRaises(cs.pytds.Error) as ctx:
                            cur.execute(sql)
                            cur.fetchall()
                        self.assertEqual(ctx.exception.msg_no, number)
                        self.assertGreater(ctx.exception.severity, 10)
                        self.assertIn(words, ctx.exception.text)
                        # The connection stays usable after every error.
                        cur.execute('select count(*) from customers')
                        self.assertEqual(cur.fetchone()[0],
                                         sqlite('select count(*) from customers')[0][0])
        finally:
            conn.close()

    def test_error_after_a_result_keeps_the_result(self):
        r = server.odbc('exec', 'select 1 as a;\nselect * from no_such_table',
                        'select count(*) from orders')
        self.assertEqual(r.rc, 3, r.describe())
        results = cs.helper_results(r.out)
        self.assertEqual(results[0], (['a'], [['1']]), r.describe())
        self.assertIn(('42S02', 208), [(s, n) for s, n, _ in cs.helper_diagnostics(r.out)])
        # The second statement on the same connection still runs.
        self.assertEqual(results[-1][1], [[str(sqlite('select count(*) from orders')[0][0])]])


class RowCountTest(unittest.TestCase):

    def cases(self):
        low = sqlite('select count(*) from customers where id <= 3')[0][0]
        events = sqlite('select count(*) from event_log')[0][0]
        return [
            ('three customers', 'update customers set city = city where id <= 3', low),
            ('no customer', 'update customers set city = city where id < 0', 0),
            ('every event, duplicates too', 'update event_log set level = level', events),
            ('delete nothing', 'delete from event_log where 1 = 0', 0),
        ]

    def test_every_client_reports_the_count(self):
        for name, sql, count in self.cases():
            with self.subTest(case=name, client='pytds'):
                conn = server.pytds()
                try:
                    with conn.cursor() as cur:
                        cur.execute(sql)
                        self.assertEqual(cur.rowcount, count)
                finally:
                    conn.close()
            with self.subTest(case=name, client='isql'):
                r = server.isql([sql], delimited=False)
                self.assertEqual(r.rc, 0, r.describe())
                self.assertIn('SQLRowCount returns %d' % count, r.out, r.describe())
            with self.subTest(case=name, client='bsqldb'):
                r = server.bsqldb(sql)
                self.assertEqual(r.rc, 0, r.describe())
                self.assertRegex(r.text, r'\b%d rows? affected' % count, r.describe())
            for client in ('odbc', 'dblib'):
                with self.subTest(case=name, client=client):
                    if client == 'odbc':
                        r = server.odbc('exec', sql)
                    else:
                        r = server.dblib('query', sql)
                    self.assertEqual(r.rc, 0, r.describe())
                    self.assertEqual(helper_counts(r.out), [count], r.describe())


class TransactionTest(unittest.TestCase):

    def city(self):
        return sqlite('select city from customers where id = 1')[0][0]

    def test_tsql_rollback_leaves_data_unchanged(self):
        before = self.city()
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('begin tran')
                cur.execute("update customers set city = N'Rolled back' where id = 1")
                self.assertEqual(cur.rowcount, 1)
                cur.execute('select city from customers where id = 1')
                self.assertEqual(cur.fetchall(), [('Rolled back',)])
                cur.execute('rollback tran')
                cur.execute('select city from customers where id = 1')
                self.assertEqual(cur.fetchall(), [(before,)])
        finally:
            conn.close()
        self.assertEqual(self.city(), before)

    def test_bsqldb_rollback_in_one_batch(self):
        before = self.city()
        r = server.bsqldb("begin tran\nupdate customers set city = N'Gone' where id = 1\n"
                          "rollback tran\nselect city from customers where id = 1")
        self.assertEqual(r.rc, 0, r.describe())
        rows = [[c.strip() for c in row] for row in cs.bsqldb_rows(r.out)]
        self.assertEqual(rows, [[before if before is not None else 'NULL']], r.describe())
        self.assertEqual(self.city(), before)

    def test_transaction_manager_requests(self):
        """pytds without autocommit drives transactions with TM requests (packet 0x0E)."""
        before = self.city()
        conn = server.pytds(autocommit=False)
        try:
            with conn.cursor() as cur:
                cur.execute("update customers set city = N'Not kept' where id = 1")
                self.assertEqual(cur.rowcount, 1)
                conn.rollback()
                cur.execute('select city from customers where id = 1')
                self.assertEqual(cur.fetchall(), [(before,)])
                cur.execute("update customers set city = N'Kept' where id = 1")
                conn.commit()
        finally:
            conn.close()
        try:
            self.assertEqual(self.city(), 'Kept')
        finally:
            conn = server.pytds()
            try:
                with conn.cursor() as cur:
                    cur.execute('update customers set city = %s where id = 1', (before,))
            finally:
                conn.close()
        self.assertEqual(self.city(), before)


class UseTest(unittest.TestCase):

    def test_pytds_switches_back_and_forth(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('use master')
                self.assertEqual(conn._conn.env.database, 'master')
                with self.assertRaises(cs.pytds.Error) as ctx:
                    cur.execute('select count(*) from customers')
                self.assertEqual(ctx.exception.msg_no, 208)
                cur.execute('use [sample]')
                self.assertEqual(conn._conn.env.database, 'sample')
                cur.execute('select count(*) from customers')
                self.assertEqual(cur.fetchone()[0], sqlite('select count(*) from customers')[0][0])
                with self.assertRaises(cs.pytds.Error) as ctx:
                    cur.execute('use no_such_db')
                self.assertIn(ctx.exception.msg_no, (911, 4060))
                self.assertIn('no_such_db', ctx.exception.text)
                self.assertEqual(conn._conn.env.database, 'sample')
        finally:
            conn.close()

    def test_odbc_sees_the_context_change(self):
        r = server.odbc('exec', 'use master', 'select count(*) from customers', 'use sample',
                        'select count(*) from customers')
        self.assertEqual(r.rc, 3, r.describe())
        diags = cs.helper_diagnostics(r.out)
        self.assertIn((5701, "Changed database context to 'master'."),
                      [(n, re.sub(r'^(\[[^]]*\])*', '', t)) for _, n, t in diags], r.describe())
        self.assertIn(('42S02', 208), [(s, n) for s, n, _ in diags], r.describe())
        results = cs.helper_results(r.out)
        self.assertEqual(results[-1][1], [[str(sqlite('select count(*) from customers')[0][0])]])

    def test_bsqldb_batches_follow_use(self):
        cases = [
            ('master has no customers', 'use master\ngo\nselect count(*) from customers', 208),
            ('back to sample', 'use master\ngo\nuse sample\ngo\nselect count(*) from customers',
             None),
        ]
        for name, script, number in cases:
            with self.subTest(case=name):
                r = server.bsqldb(script)
                if number is None:
                    self.assertEqual(r.rc, 0, r.describe())
                    self.assertEqual(cs.bsqldb_rows(r.out)[-1][0].strip(),
                                     str(sqlite('select count(*) from customers')[0][0]))
                else:
                    self.assertNotEqual(r.rc, 0, r.describe())
                    self.assertIn('Msg %d' % number, r.text, r.describe())


class ParameterTest(unittest.TestCase):
    """Statements with parameters arrive as RPC requests (sp_executesql, sp_prepexec)."""

    def test_pytds_parameters(self):
        name = sqlite('select name from customers where id = 1')[0][0]
        cases = [
            ('int', 'select name from customers where id = %s', (1,), [(name,)]),
            ('int and text', 'select id from customers where id = %s and name = %s',
             (1, name), [(1,)]),
            ('no match', 'select id from customers where name = %s', ('no such name',), []),
        ]
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for case, sql, params, expected in cases:
                    with self.subTest(case=case):
                        cur.execute(sql, params)
                        self.assertEqual(cur.fetchall(), expected)
        finally:
            conn.close()

    def test_odbc_parameters(self):
        name = sqlite('select name from customers where id = 2')[0][0]
        text_id, text = sqlite('select id, "текст" from "Таблица" order by id limit 1')[0]
        cases = [
            ('prepare', 'select name from customers where id = ?', ['i:2'], [[name]]),
            ('direct', 'select name from customers where id = ?', ['i:2'], [[name]]),
            ('prepare', 'select id from Таблица where текст = ?', ['s:' + text],
             [[str(text_id)]]),
            ('direct', 'select id from customers where id = ? and name = ?',
             ['i:2', 's:' + name], [['2']]),
        ]
        for mode, sql, params, expected in cases:
            with self.subTest(mode=mode, sql=sql):
                r = server.odbc(mode, sql, *params)
                self.assertEqual(r.rc, 0, r.describe())
                self.assertEqual([rows for _, rows in cs.helper_results(r.out)], [expected],
                                 r.describe())


class WriteBackTest(unittest.TestCase):
    """Statements in the shapes the tool builds when it writes a grid edit back: names in
    brackets with ] doubled, N'...' strings with ' doubled, 0x binary, typed numbers; and
    values that must arrive in the table without losing a digit."""

    def run_sql(self, cur, sql, params=None):
        cur.execute(sql, params) if params is not None else cur.execute(sql)
        return cur.fetchall() if cur.description else cur.rowcount

    def test_name_forms(self):
        count = sqlite('select count(*) from customers')[0][0]
        forms = ['customers', 'dbo.customers', '[dbo].[customers]', 'sample.dbo.customers',
                 '[sample].[dbo].[customers]', 'sample..customers']
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for form in forms:
                    with self.subTest(name=form):
                        self.assertEqual(self.run_sql(cur, 'select count(*) from ' + form),
                                         [(count,)])
                with self.subTest(name='top'):
                    self.assertEqual(self.run_sql(cur, 'select top 2 id from [dbo].[customers] '
                                                       'order by id'),
                                     sqlite('select id from customers order by id limit 2'))
        finally:
            conn.close()

    def test_quoted_text_and_names_round_trip(self):
        before = sqlite('select "a value" from "odd ] name" where id = 1')[0][0]
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                self.assertEqual(self.run_sql(cur, "select N'O''Brien ]] [x]' as s"),
                                 [("O'Brien ]] [x]",)])
                self.assertEqual(self.run_sql(cur, "update [dbo].[odd ]] name] set [a value] = "
                                                   "N'it''s ]]' where [id] = 1"), 1)
                self.assertEqual(self.run_sql(cur, 'select [a value] from [odd ]] name] '
                                                   'where [id] = 1'), [("it's ]]",)])
                cur.execute('update [odd ]] name] set [a value] = %s where id = 1', (before,))
        finally:
            conn.close()
        self.assertEqual(sqlite('select "a value" from "odd ] name" where id = 1')[0][0], before)

    def test_duplicate_rows_count_twice(self):
        """event_log has two identical rows and no key: a write-back that names every column
        touches both, and the count must say so (the tool then rolls back)."""
        dup = sqlite('select logged_at, level, message from event_log group by logged_at, '
                     'level, message having count(*) = 2')
        self.assertEqual(len(dup), 1, 'the sample lost its pair of identical rows')
        logged_at, level, message = dup[0]
        where = ' and '.join(
            '%s is null' % col if val is None else "%s = N'%s'" % (col, val.replace("'", "''"))
            for col, val in (('logged_at', logged_at), ('level', level),
                             ('message', message)))
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('begin tran')
                self.assertEqual(self.run_sql(cur, "update event_log set message = N'x' where "
                                                   + where), 2)
                cur.execute('rollback tran')
        finally:
            conn.close()
        self.assertEqual(sqlite('select count(*) from event_log where message = ?',
                                (message,))[0][0], 2)

    def test_every_type_written_as_a_literal(self):
        # (column, literal, what pytds must read back)
        cases = [
            ('c_int', '-5', -5),
            ('c_smallint', '-32768', -32768),
            ('c_tinyint', '255', 255),
            ('c_bigint', '-9223372036854775808', -9223372036854775808),
            ('c_bit', '1', True),
            ('c_real', '1.5', 1.5),
            ('c_float', '-2.25', -2.25),
            ('c_decimal', '12345678901.2345', decimal.Decimal('12345678901.2345')),
            ('c_numeric', '-9999999.99', decimal.Decimal('-9999999.99')),
            ('c_money', '92233720368.5477', decimal.Decimal('92233720368.5477')),
            ('c_datetime', "'2024-02-29 23:59:59.997'",
             datetime.datetime(2024, 2, 29, 23, 59, 59, 997000)),
            ('c_datetime2', "'2024-02-29 23:59:59.1234567'",
             datetime.datetime(2024, 2, 29, 23, 59, 59, 123456)),
            ('c_date', "'2024-02-29'", datetime.date(2024, 2, 29)),
            ('c_time', "'23:59:59.1234567'", datetime.time(23, 59, 59, 123456)),
            ('c_char', "'ab'", 'ab        '),
            ('c_varchar', "'x''y'", "x'y"),
            ('c_nchar', "N'Ж'", 'Ж         '),
            ('c_nvarchar', "N'😀 漢字'", '😀 漢字'),
            ('c_nvarcharmax', "N'long'", 'long'),
            ('c_varbinary', '0x0102ff', b'\x01\x02\xff'),
            ('c_varbinarymax', '0x', b''),
            ('c_guid', "'6F9619FF-8B86-D011-B42D-00C04FC964FF'",
             uuid.UUID('6F9619FF-8B86-D011-B42D-00C04FC964FF')),
        ]
        self.write_and_check(cases, 990010, literal=True)

    def test_exact_numerics_keep_every_digit(self):
        """Through literals and through parameters (RPC decimal values), every digit
        survives. The server keeps decimal and money as SQLite numbers, exact to 15
        significant digits; these values use all 15."""
        cases = [
            ('c_decimal', decimal.Decimal('12345678901.2345')),
            ('c_decimal', decimal.Decimal('-99999999999.9999')),
            ('c_decimal', decimal.Decimal('0.0001')),
            ('c_numeric', decimal.Decimal('1234567.89')),
            ('c_money', decimal.Decimal('92233720368.5477')),
            ('c_money', decimal.Decimal('-92233720368.5478')),
            ('c_money', decimal.Decimal('0.0001')),
            ('c_bigint', 9223372036854775807),
        ]
        for i, (column, value) in enumerate(cases):
            for literal in (True, False):
                with self.subTest(column=column, value=value, literal=literal):
                    self.write_and_check([(column, str(value), value)],
                                         990100 + 2 * i + int(literal), literal)

    def write_and_check(self, cases, row_id, literal):
        columns = ', '.join(c for c, _, _ in cases)
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                if literal:
                    cur.execute('insert into all_types (id, %s) values (%d, %s)'
                                % (columns, row_id, ', '.join(v for _, v, _ in cases)))
                else:
                    cur.execute('insert into all_types (id, %s) values (%d, %s)'
                                % (columns, row_id, ', '.join('%s' for _ in cases)),
                                tuple(want for _, _, want in cases))
                try:
                    cur.execute('select %s from all_types where id = %d' % (columns, row_id))
                    got = cur.fetchall()
                    self.assertEqual(len(got), 1)
                    for (column, _, want), value in zip(cases, got[0]):
                        with self.subTest(column=column):
                            self.assertEqual(value, want)
                            self.assertIs(type(value), type(want))
                finally:
                    cur.execute('delete from all_types where id = %d' % row_id)
        finally:
            conn.close()


class MiscStatementTest(unittest.TestCase):

    def test_set_lines_are_answered(self):
        """The SET batch tedious sends after login, and the ones DB-Library may send."""
        batch = '\n'.join([
            'set ansi_nulls on', 'set ansi_null_dflt_on on', 'set ansi_padding on',
            'set ansi_warnings on', 'set arithabort on', 'set concat_null_yields_null on',
            'set datefirst 7', 'set dateformat mdy', 'set implicit_transactions off',
            'set language us_english', 'set numeric_roundabort off',
            'set quoted_identifier on', 'set textsize 2147483647',
            'set transaction isolation level read committed', 'set xact_abort off'])
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute(batch)
                cur.execute('set nocount off')
                cur.execute('select count(*) from orders')
                self.assertEqual(cur.fetchone()[0], sqlite('select count(*) from orders')[0][0])
        finally:
            conn.close()

    def test_view_reads_like_its_query(self):
        expected = sqlite('select name, amount from customer_orders order by name, amount')
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('select name, amount from customer_orders order by name, amount')
                got = cur.fetchall()
        finally:
            conn.close()
        self.assertTrue(expected)
        self.assertEqual([(n, float(a)) for n, a in got],
                         [(n, float(a)) for n, a in expected])


if __name__ == '__main__':
    unittest.main(verbosity=2)
