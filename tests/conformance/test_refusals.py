"""What SQL Server refuses, and how far a refusal reaches: writes checked against the declared
column type, text compared with '=', the batch and statement abort rules, exact numbers, and
the SET options that change what a statement means. Each table of cases is run through at
least two clients nobody here wrote (pytds, tsql, the FreeTDS DB-Library and ODBC clients).

Texts, numbers, severities and states are SQL Server's own (SQL Server 2019 and later, whose
databases report truncation as 2628 with the column and the value).

A DB-Library login does not set LOGIN7's ODBC flag (FreeTDS's libsybdb sends OptionFlags2
0x01; tsql, the ODBC driver and pytds send it), so SQL Server starts such a session with
ANSI_WARNINGS, ANSI_NULLS and CONCAT_NULL_YIELDS_NULL off and TEXTSIZE at 4096. Cases that
need them on say so with SET in the batch the DB-Library client sends."""

# What a DB-Library batch starts with where a case needs the ANSI behaviour.
ANSI_ON = 'set ansi_warnings on\nset ansi_nulls on\nset concat_null_yields_null on\n'


import decimal
import re
import unittest

import conformance_support as cs

server = None

CHECKED_TABLE = (
    'create table checked (id int primary key, ti tinyint, i int, vc varchar(5), '
    'nvc nvarchar(3), dec decimal(5,2), m money, dt datetime, sdt smalldatetime, '
    'g uniqueidentifier, vb varbinary(2), b bit, d date, txt text)')


def setUpModule():
    global server
    server = cs.module_server()
    conn = server.pytds()
    try:
        with conn.cursor() as cur:
            cur.execute(CHECKED_TABLE)
            cur.execute("insert into checked (id, vc, txt) values (100, 'ok', 'legacy text')")
            cur.execute('create table batch_log (n int)')
            # A varchar column named like checked's text column.
            cur.execute('create table plain_notes (id int, txt varchar(20))')
            cur.execute("insert into plain_notes values (100, 'x')")
    finally:
        conn.close()


def tearDownModule():
    if server is not None:
        server.stop()


def sqlite(sql, params=()):
    return server.sqlite_rows('sample', sql, params)


def dblib_messages(out):
    """(number, severity, state, text) of every server message the DB-Library client saw."""
    return [(int(f[0]), int(f[1]), int(f[2]), f[3])
            for kind, f in cs.parse_helper_output(out) if kind == 'MSG']


TSQL_FULL_MSG = re.compile(r'Msg (\d+) \(severity (\d+), state (\d+)\)[^\n]*\n\s*"([^\n]*)"')


def tsql_messages(text):
    return [(int(n), int(s), int(st), words) for n, s, st, words in TSQL_FULL_MSG.findall(text)]


class WriteCheckTest(unittest.TestCase):
    """Values the declared type cannot hold are refused at the statement, never stored."""

    TRUNCATED = "String or binary data would be truncated in table 'sample.dbo.checked', "
    # (name, statement, number, severity, state, message text; the row id it must not store)
    CASES = [
        ('tinyint beyond 255', 'insert into checked (id, ti) values (1, 256)', 220, 16, 2,
         'Arithmetic overflow error for data type tinyint, value = 256.', 1),
        ('int beyond its range', 'insert into checked (id, i) values (2, 3000000000)', 8115, 16,
         2, 'Arithmetic overflow error converting expression to data type int.', 2),
        ('text into int', "insert into checked (id, i) values (3, 'abc')", 245, 16, 1,
         "Conversion failed when converting the varchar value 'abc' to data type int.", 3),
        ('varchar too long', "insert into checked (id, vc) values (4, 'abcdefgh')", 2628, 16,
         1, TRUNCATED + "column 'vc'. Truncated value: 'abcde'.", 4),
        ('nvarchar too long beyond Latin-1', "insert into checked (id, nvc) values "
         "(5, N'日本語x')", 2628, 16, 1, TRUNCATED + "column 'nvc'. Truncated value: '日本語'.",
         5),
        ('decimal beyond its precision', 'insert into checked (id, dec) values (6, 1234.5)',
         8115, 16, 8, 'Arithmetic overflow error converting numeric to data type numeric.', 6),
        ('datetime before 1753', "insert into checked (id, dt) values (7, '1700-01-01')", 242,
         16, 3, 'The conversion of a varchar data type to a datetime data type resulted in an '
         'out-of-range value.', 7),
        ('not a date', "insert into checked (id, dt) values (8, 'not a date')", 241, 16, 1,
         'Conversion failed when converting date and/or time from character string.', 8),
        ('smalldatetime beyond 2079', "insert into checked (id, sdt) values (9, '2080-01-01')",
         242, 16, 3, 'The conversion of a varchar data type to a smalldatetime data type '
         'resulted in an out-of-range value.', 9),
        ('not a uniqueidentifier', "insert into checked (id, g) values (10, N'not-a-guid')",
         8169, 16, 2, 'Conversion failed when converting from a character string to '
         'uniqueidentifier.', 10),
        ('varbinary too long', 'insert into checked (id, vb) values (11, 0x010203)', 2628, 16,
         1, TRUNCATED + "column 'vb'. Truncated value: ''.", 11),
        ('text into bit', "insert into checked (id, b) values (12, 'x')", 245, 16, 1,
         "Conversion failed when converting the varchar value 'x' to data type bit.", 12),
        ('an update too long', "update checked set vc = 'zzzzzzzzz' where id = 100", 2628, 16,
         1, TRUNCATED + "column 'vc'. Truncated value: 'zzzzz'.", None),
    ]

    def assertNothingStored(self, row_id):
        if row_id is not None:
            self.assertEqual(sqlite('select count(*) from checked where id = ?', (row_id,)),
                             [(0,)])
        self.assertEqual(sqlite('select vc from checked where id = 100'), [('ok',)])

    def test_pytds_sees_number_severity_state_and_words(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for name, sql, number, severity, state, words, row_id in self.CASES:
                    with self.subTest(case=name):
                        with self.assertRaises(cs.pytds.Error) as ctx:
                            cur.execute(sql)
                        e = ctx.exception
                        self.assertEqual((e.msg_no, e.severity, e.state, e.text),
                                         (number, severity, state, words))
                        self.assertNothingStored(row_id)
        finally:
            conn.close()

    def test_dblib_sees_the_same_message(self):
        for name, sql, number, severity, state, words, row_id in self.CASES:
            with self.subTest(case=name):
                r = server.dblib('query', ANSI_ON + sql)
                self.assertEqual(r.rc, 3, r.describe())
                self.assertIn((number, severity, state, words), dblib_messages(r.out),
                              r.describe())
                self.assertNothingStored(row_id)

    def test_tsql_and_odbc_see_the_number(self):
        for name, sql, number, severity, state, words, row_id in self.CASES:
            with self.subTest(case=name, client='tsql'):
                r = server.tsql(sql)
                self.assertIn((number, severity, state, words), tsql_messages(r.text),
                              r.describe())
            with self.subTest(case=name, client='odbc'):
                r = server.odbc('exec', sql)
                self.assertEqual(r.rc, 3, r.describe())
                self.assertIn(number, [n for _, n, _ in cs.helper_diagnostics(r.out)],
                              r.describe())
            self.assertNothingStored(row_id)


class ParameterCheckTest(unittest.TestCase):
    """Values bound as parameters meet the same checks as literals."""

    WORDS = ("String or binary data would be truncated in table 'sample.dbo.checked', "
             "column 'vc'. Truncated value: 'abcde'.")

    def test_pytds_parameters(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                with self.assertRaises(cs.pytds.Error) as ctx:
                    cur.execute('insert into checked (id, vc) values (%s, %s)', (21, 'abcdefgh'))
                self.assertEqual((ctx.exception.msg_no, ctx.exception.text), (2628, self.WORDS))
                with self.assertRaises(cs.pytds.Error) as ctx:
                    cur.execute('insert into checked (id, g) values (%s, %s)', (22, 'not-a-guid'))
                self.assertEqual(ctx.exception.msg_no, 8169)
        finally:
            conn.close()
        self.assertEqual(sqlite('select count(*) from checked where id in (21, 22)'), [(0,)])

    def test_odbc_parameters(self):
        for mode in ('prepare', 'direct'):
            with self.subTest(mode=mode):
                r = server.odbc(mode, 'insert into checked (id, vc) values (?, ?)', 'i:23',
                                's:abcdefgh')
                self.assertEqual(r.rc, 3, r.describe())
                self.assertIn(2628, [n for _, n, _ in cs.helper_diagnostics(r.out)],
                              r.describe())
        self.assertEqual(sqlite('select count(*) from checked where id = 23'), [(0,)])


class StoredAsSqlServerStoresTest(unittest.TestCase):
    """Values SQL Server takes, and what it keeps of them."""

    # (name, statement, query of the stored value, what pytds reads, what DB-Library prints)
    CASES = [
        ('blanks beyond the length are dropped',
         "insert into checked (id, vc) values (201, 'abc     ')",
         "select vc + '|' from checked where id = 201", 'abc  |', 'abc  |'),
        ('smalldatetime rounds up from 29.999 s',
         "insert into checked (id, sdt) values (202, '2024-01-31 23:59:30')",
         'select convert(varchar(19), sdt, 120) from checked where id = 202',
         '2024-02-01 00:00:00', '2024-02-01 00:00:00'),
        ('smalldatetime rounds down to 29.998 s',
         "insert into checked (id, sdt) values (203, '2024-01-31 10:20:29.998')",
         'select convert(varchar(19), sdt, 120) from checked where id = 203',
         '2024-01-31 10:20:00', '2024-01-31 10:20:00'),
        ('the type limits themselves',
         "insert into checked (id, ti, i, nvc, dec) values (204, 255, -2147483648, N'日本語', "
         '-999.99)', 'select ti, i, nvc, dec from checked where id = 204',
         (255, -2147483648, '日本語', decimal.Decimal('-999.99')),
         '255\t-2147483648\t日本語\t-999.99'),
        ('a fraction in an int is cut off',
         'insert into checked (id, i) values (206, 3.7)',
         'select i from checked where id = 206 and i = 3', 3, '3'),
        ('a bit keeps 1 for any number but 0',
         'insert into checked (id, b) values (207, 5)',
         'select b from checked where id = 207 and b = 1', True, '1'),
        ('a decimal rounds to its scale',
         'insert into checked (id, dec) values (208, 1.235)',
         'select dec from checked where id = 208 and dec = 1.24', decimal.Decimal('1.24'),
         '1.24'),
        ('a datetime keeps thirds of a millisecond',
         "insert into checked (id, dt) values (209, '20240131 10:00:00.122')",
         "select convert(varchar(23), dt, 121) from checked where id = 209 "
         "and dt = '2024-01-31 10:00:00.123'", '2024-01-31 10:00:00.123',
         '2024-01-31 10:00:00.123'),
        ('a date drops the time',
         "insert into checked (id, d) values (210, '2024-01-31 23:00')",
         "select convert(varchar(10), d, 120) from checked where id = 210 and d = '2024-01-31'",
         '2024-01-31', '2024-01-31'),
        ('a uniqueidentifier in braces',
         "insert into checked (id, g) values (205, '{6F9619FF-8B86-D011-B42D-00C04FC964FF}')",
         'select g from checked where id = 205', None,
         '6F9619FF-8B86-D011-B42D-00C04FC964FF'),
    ]

    def test_pytds_and_dblib_read_what_was_kept(self):
        for name, write, query, expected, printed in self.CASES:
            with self.subTest(case=name, client='pytds'):
                conn = server.pytds()
                try:
                    with conn.cursor() as cur:
                        cur.execute(write)
                        cur.execute(query)
                        row = cur.fetchone()
                        if expected is not None:
                            got = row[0] if len(row) == 1 else tuple(row)
                            self.assertEqual(got, expected)
                        cur.execute('delete from checked where id >= 200 and id < 300')
                finally:
                    conn.close()
            with self.subTest(case=name, client='dblib'):
                r = server.dblib('query', write + '\n' + query + '\n'
                                 'delete from checked where id >= 200 and id < 300')
                self.assertEqual(r.rc, 0, r.describe())
                rows = [row for _, rs in cs.helper_results(r.out) for row in rs]
                self.assertEqual(rows, [printed.split('\t')], r.describe())


class SelectIntoTest(unittest.TestCase):
    """SELECT ... INTO copies the source columns' types, so the copy refuses what they do."""

    def test_the_copy_keeps_types_and_checks(self):
        words = ("String or binary data would be truncated in table 'sample.dbo.checked_copy', "
                 "column 'vc'. Truncated value: 'abcde'.")
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('select id, vc, dec into checked_copy from checked where id = 100')
                cur.execute('select vc, dec from checked_copy')
                vc, dec = cur.description
                self.assertEqual((vc[0], vc[3]), ('vc', 5))        # varchar(5)
                self.assertEqual((dec[0], dec[4], dec[5]), ('dec', 5, 2))  # decimal(5,2)
                with self.assertRaises(cs.pytds.Error) as ctx:
                    cur.execute("insert into checked_copy (id, vc) values (1, 'abcdefgh')")
                self.assertEqual((ctx.exception.msg_no, ctx.exception.text), (2628, words))
            r = server.dblib('query',
                             ANSI_ON + "insert into checked_copy (id, vc) values (2, 'abcdefgh')")
            self.assertIn((2628, 16, 1, words), dblib_messages(r.out), r.describe())
            self.assertEqual(sqlite('select id from checked_copy'), [(100,)])
        finally:
            with conn.cursor() as cur:
                cur.execute('drop table checked_copy')
            conn.close()


class SelectIntoKeepsTest(unittest.TestCase):
    """SELECT ... INTO copies NOT NULL and IDENTITY of the source columns, except where SQL
    Server does not: an identity column read through a join or listed twice is a plain NOT
    NULL int, and an outer join's columns may be NULL.
    https://learn.microsoft.com/en-us/sql/t-sql/queries/select-into-clause-transact-sql"""

    SOURCE = ('create table into_src (id int identity(1,1) primary key, name varchar(10) '
              'not null, note varchar(10) null)')
    # (name, statement, the new table, {column: (sp_columns TYPE_NAME, NULLABLE)})
    CASES = [
        ('a plain copy keeps identity and NOT NULL',
         'select * into into_a from into_src', 'into_a',
         {'id': ('int identity', 0), 'name': ('varchar', 0), 'note': ('varchar', 1)}),
        ('a WHERE changes nothing',
         'select id, name into into_b from into_src where id > 1', 'into_b',
         {'id': ('int identity', 0), 'name': ('varchar', 0)}),
        ('a join drops identity but keeps NOT NULL',
         'select s.id, s.name into into_c from into_src s join into_src t on t.id = s.id',
         'into_c', {'id': ('int', 0), 'name': ('varchar', 0)}),
        ('identity listed twice is identity nowhere',
         'select id, id as id2 into into_d from into_src', 'into_d',
         {'id': ('int', 0), 'id2': ('int', 0)}),
        ('the inner side of an outer join may bring NULLs',
         'select t.name into into_e from into_src s left join into_src t '
         'on t.id = s.id + 1', 'into_e', {'name': ('varchar', 1)}),
    ]

    @classmethod
    def setUpClass(cls):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute(cls.SOURCE)
                cur.execute("insert into into_src (name, note) values ('a', null), ('b', 'x')")
                for _, sql, _, _ in cls.CASES:
                    cur.execute(sql)
        finally:
            conn.close()

    def test_sp_columns_through_pytds_and_dblib(self):
        for name, _, table, want in self.CASES:
            sql = 'exec sp_columns %s' % table
            with self.subTest(case=name, client='pytds'):
                o = cs.run_with(server, 'pytds', sql)
                self.assertTrue(o.ok, o.detail)
                self.assertEqual({r[3]: (r[5], r[10]) for r in o.rows}, want)
            with self.subTest(case=name, client='dblib'):
                o = cs.run_with(server, 'dblib', sql)
                self.assertTrue(o.ok, o.detail)
                self.assertEqual({r[3]: (r[5], int(r[10])) for r in o.rows}, want)

    def test_the_copied_identity_goes_on_counting_and_not_null_refuses(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute("insert into into_a (name) values ('c')")
                cur.execute('select max(id) from into_a')
                self.assertEqual(cur.fetchall(), [(3,)])
                with self.assertRaises(cs.pytds.Error) as ctx:
                    cur.execute('insert into into_a (name) values (null)')
                self.assertEqual(ctx.exception.msg_no, 515)
                with self.assertRaises(cs.pytds.Error) as ctx:
                    cur.execute("insert into into_c (name) values ('z')")
                self.assertEqual(ctx.exception.msg_no, 515)
        finally:
            conn.close()


class ErrorStateTest(unittest.TestCase):
    """Number, severity and state of the errors the server raises, as SQL Server sends them.
    Severities are sys.messages', as listed from
    https://learn.microsoft.com/en-us/sql/relational-databases/errors-events/database-engine-events-and-errors-0-to-999
    on; states are what SQL Server reports at that place."""

    # (statement, number, severity, state)
    CASES = [
        ("select cast('x' as decimal(5,2))", 8114, 16, 5),
        ('select cast(3000000000 as int)', 8115, 16, 2),
        ('select cast(1234.5 as decimal(3,1))', 8115, 16, 8),
        ("select cast('zz' as uniqueidentifier)", 8169, 16, 2),
        ("select cast('x' as int)", 245, 16, 1),
        ('select 1/0', 8134, 16, 1),
        ('commit', 3902, 16, 1),
        ('rollback', 3903, 16, 1),
        ('select nosuchfn(1)', 195, 15, 10),
        ("insert into customers (id, name) values (1, 'x')", 2627, 14, 1),
        ('insert into customers (id) values (99)', 515, 16, 2),
        ('create table customers (a int)', 2714, 16, 6),
        ('drop table nosuch', 3701, 11, 5),
        ('exec nosuchproc', 2812, 16, 62),
        ('use nosuchdb', 911, 16, 1),
        ('select nosuchcol from customers', 207, 16, 1),
        ('select * from nosuchtable', 208, 16, 1),
        ('select @nosuch', 137, 15, 2),
        ('insert into customers values (1)', 213, 16, 1),
        ('select from', 156, 15, 1),
    ]

    def test_pytds(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for sql, number, severity, state in self.CASES:
                    with self.subTest(sql=sql):
                        with self.assertRaises(cs.pytds.Error) as ctx:
                            cur.execute(sql)
                        e = ctx.exception
                        self.assertEqual((e.msg_no, e.severity, e.state),
                                         (number, severity, state))
        finally:
            conn.close()

    def test_dblib(self):
        for sql, number, severity, state in self.CASES:
            with self.subTest(sql=sql):
                # A DB-Library login starts with ANSI_WARNINGS off, where 1/0 is NULL.
                r = server.dblib('query', ANSI_ON + sql)
                found = [(n, sev, st) for n, sev, st, _ in dblib_messages(r.out) if sev > 10]
                self.assertEqual(found, [(number, severity, state)], r.describe())


class TextComparisonTest(unittest.TestCase):
    """text, ntext and image cannot be compared with '=' (402) nor sorted (306), only tested
    with LIKE and IS NULL."""

    SORTED = ('The text, ntext, and image data types cannot be compared or sorted, except '
              'when using IS NULL or LIKE operator.')
    # (name, statement, number, state, words)
    REFUSED = [
        ('text = varchar', "select id from checked where txt = 'legacy text'", 402, 1,
         'The data types text and varchar are incompatible in the equal to operator.'),
        ('nvarchar <> text', "select id from checked where N'x' <> checked.txt", 402, 1,
         'The data types nvarchar and text are incompatible in the not equal to operator.'),
        ('ORDER BY text', 'select id from checked order by txt', 306, 2, SORTED),
        ('GROUP BY text through an alias',
         'select count(*) from checked c group by c.id, c.txt', 306, 2, SORTED),
    ]
    ALLOWED = [
        ('LIKE', "select id from checked where txt like 'legacy%'"),
        ('IS NOT NULL', 'select id from checked where id = 100 and txt is not null'),
        ('ORDER BY an expression of it',
         'select id from checked where id = 100 order by datalength(txt)'),
        ('the varchar column of the same name in another table',
         "select p.id from checked c join plain_notes p on p.id = c.id where p.txt = 'x'"),
    ]

    def test_refused_by_every_client(self):
        for name, sql, number, state, words in self.REFUSED:
            with self.subTest(case=name, client='pytds'):
                conn = server.pytds()
                try:
                    with conn.cursor() as cur:
                        with self.assertRaises(cs.pytds.Error) as ctx:
                            cur.execute(sql)
                        e = ctx.exception
                        self.assertEqual((e.msg_no, e.state, e.text), (number, state, words))
                finally:
                    conn.close()
            with self.subTest(case=name, client='dblib'):
                r = server.dblib('query', sql)
                self.assertIn((number, 16, state, words), dblib_messages(r.out), r.describe())

    def test_like_and_is_null_still_work(self):
        for name, sql in self.ALLOWED:
            for client in ('pytds', 'dblib'):
                with self.subTest(case=name, client=client):
                    o = cs.run_with(server, client, sql)
                    self.assertTrue(o.ok, o.detail)
                    self.assertEqual([[str(v) for v in row] for row in o.rows], [['100']])


class BatchRulesTest(unittest.TestCase):
    """How far an error reaches: the statement (and 3621 after DML), the batch, the
    transaction. Every batch starts with a statement that succeeds, so that DB-Library's
    dbsqlexec reaches the rest."""

    # (name, batch, message numbers, result columns that must appear, that must not,
    #  batch_log values that must be left afterwards)
    CASES = [
        ('208 ends the batch',
         'select 1 as first\nselect * from no_such_table\nselect 2 as never',
         {208}, ['first'], ['never'], []),
        ('an unknown column stops the batch before it runs',
         'insert into batch_log values (1)\nselect 1 as first\n'
         'select no_such_column from customers\nselect 2 as never',
         {207}, [], ['first', 'never'], []),
        ('a conversion error ends the batch',
         "select 1 as first\nselect cast('x' as int) as bad\nselect 2 as never",
         {245}, ['first'], ['never'], []),
        ('a conversion error rolls the transaction back',
         "select 1 as first\nbegin tran\ninsert into batch_log values (7)\n"
         "insert into batch_log values ('x')\nselect 2 as never",
         {245}, ['first'], ['never'], []),
        ('a duplicate key ends only its statement',
         "select 1 as first\ninsert into customers (id, name) values (1, N'dup')\n"
         'select 2 as after',
         {2627, 3621}, ['first', 'after'], [], []),
        ('NULL into NOT NULL ends only its statement',
         'select 1 as first\ninsert into customers (id, name) values (990003, NULL)\n'
         'select 2 as after',
         {515, 3621}, ['first', 'after'], [], []),
        ('a truncation ends only its statement',
         "select 1 as first\ninsert into checked (id, vc) values (401, 'abcdefgh')\n"
         'select 2 as after',
         {2628, 3621}, ['first', 'after'], [], []),
        ('division by zero ends only its statement',
         'select 1 as first\nselect 1 / 0 as z\nselect 2 as after',
         {8134}, ['first', 'after'], [], []),
        ('RAISERROR of a number without a message',
         'select 1 as first\nraiserror(50001, 16, 1)\nselect 2 as after',
         {18054}, ['first', 'after'], [], []),
        ('THROW ends the batch, from inside EXEC too',
         "select 1 as first\nexec ('throw 50001, ''boom'', 1')\nselect 2 as never",
         {50001}, ['first'], ['never'], []),
        ('XACT_ABORT ends the batch and rolls back',
         'set xact_abort on\nselect 1 as first\nbegin tran\ninsert into batch_log values (9)\n'
         "insert into customers (id, name) values (1, N'dup')\nselect 2 as never",
         {2627}, ['first'], ['never'], []),
    ]

    def tearDown(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('delete from batch_log')
        finally:
            conn.close()

    def assertLogIs(self, values):
        self.assertEqual(sqlite('select n from batch_log order by n'), [(v,) for v in values])

    def test_dblib_sees_what_ran(self):
        for name, batch, numbers, seen, unseen, log in self.CASES:
            with self.subTest(case=name):
                r = server.dblib('query', ANSI_ON + batch)
                got = {n for n, _, _, _ in dblib_messages(r.out) if n not in (5701, 5703)}
                self.assertEqual(got, numbers, r.describe())
                columns = [c for cols, _ in cs.helper_results(r.out) for c in cols]
                for c in seen:
                    self.assertIn(c, columns, r.describe())
                for c in unseen:
                    self.assertNotIn(c, columns, r.describe())
                self.assertLogIs(log)
                self.tearDown()

    def test_tsql_sees_what_ran(self):
        for name, batch, numbers, seen, unseen, log in self.CASES:
            with self.subTest(case=name):
                r = server.tsql(batch)
                got = {n for n, _, _, _ in tsql_messages(r.text) if n not in (5701, 5703)}
                self.assertEqual(got, numbers, r.describe())
                headers = set(r.out.split())
                for c in seen:
                    self.assertIn(c, headers, r.describe())
                for c in unseen:
                    self.assertNotIn(c, headers, r.describe())
                self.assertLogIs(log)
                self.tearDown()

    def test_pytds_raises_the_first_error_with_its_details(self):
        cases = [
            ('select 1 / 0', 8134, 16, 1, 'Divide by zero error encountered.'),
            ('declare @v int = 1\nset @v %= 0', 8134, 16, 1, 'Divide by zero error encountered.'),
            ('raiserror(50001, 16, 1)', 18054, 16, 1,
             'Error 50001, severity 16, state 1 was raised, but no message with that error '
             'number was found in sys.messages. If error is larger than 50000, make sure the '
             'user-defined message is added using sp_addmessage.'),
            ('raiserror(208, 16, 1)', 2732, 16, 1,
             'Error number 208 is invalid. The number must be from 13000 through 2147483647 '
             'and it cannot be 50000.'),
        ]
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for sql, number, severity, state, words in cases:
                    with self.subTest(sql=sql):
                        with self.assertRaises(cs.pytds.Error) as ctx:
                            cur.execute(sql)
                            cur.fetchall()
                        e = ctx.exception
                        self.assertEqual((e.msg_no, e.severity, e.state, e.text),
                                         (number, severity, state, words))
        finally:
            conn.close()

    def test_an_update_after_set_on_is_its_own_statement(self):
        """'SET x ON' then UPDATE on the next line, no semicolon: two statements, not a
        foreign key's ON UPDATE (the UPDATE used to vanish into the SET)."""
        batch = 'set nocount on\nupdate batch_log set n = n + 1\nselect n from batch_log'
        for client in ('pytds', 'dblib'):
            with self.subTest(client=client):
                conn = server.pytds()
                try:
                    with conn.cursor() as cur:
                        cur.execute('insert into batch_log values (1)')
                finally:
                    conn.close()
                o = cs.run_with(server, client, batch)
                self.assertTrue(o.ok, o.detail)
                self.assertEqual([[str(v) for v in row] for row in o.rows], [['2']])
                self.tearDown()

    def test_the_transaction_is_gone_after_a_batch_abort(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('begin tran')
                cur.execute('insert into batch_log values (5)')
                with self.assertRaises(cs.pytds.Error):
                    cur.execute("insert into batch_log values ('x')")
                cur.execute('select @@trancount')
                self.assertEqual(cur.fetchone()[0], 0)
        finally:
            conn.close()
        self.assertLogIs([])


class ExactNumbersTest(unittest.TestCase):
    """Numbers as SQL Server computes them, read by pytds and printed by DB-Library."""

    def cases(self):
        balance = sqlite('select sum(balance) from customers')[0][0]
        money = decimal.Decimal(str(round(balance, 4))).quantize(decimal.Decimal('0.0001'))
        return [
            ('a cast number adds, not joins', "select cast('12' as int) + 1", 13, '13'),
            ('varchar 120 keeps the last tick on its day',
             "select convert(varchar, cast('2024-01-01 23:59:59.9999999' as datetime2(7)), 120)",
             '2024-01-01 23:59:59', '2024-01-01 23:59:59'),
            ('style 121 keeps all seven digits',
             "select convert(varchar, cast('2024-01-01 23:59:59.9999999' as datetime2(7)), 121)",
             '2024-01-01 23:59:59.9999999', '2024-01-01 23:59:59.9999999'),
            ('sum of money is money', 'select sum(balance) from customers', money,
             str(money)),
            ('decimal(38,9) exact',
             "select cast('12345678901234567890123456789.123456789' as decimal(38,9))",
             decimal.Decimal('12345678901234567890123456789.123456789'),
             '12345678901234567890123456789.123456789'),
            ('money at its limit', "select cast('922337203685477.5807' as money)",
             decimal.Decimal('922337203685477.5807'), '922337203685477.5807'),
            # 100,000 additions of a double drift to ...890.0003; SQL Server's money does not.
            ('a long sum of money stays exact',
             'set nocount on\ncreate table #m (m money)\n'
             'insert into #m select 12345.6789 from big_table\n'
             'select sum(m) from #m', decimal.Decimal('1234567890.0000'), '1234567890.0000'),
            ('integer division', 'select 7 / 2', 3, '3'),
            ('modulo', 'select 7 % 3', 1, '1'),
        ]

    def test_pytds_and_dblib_agree(self):
        for name, sql, value, printed in self.cases():
            with self.subTest(case=name, client='pytds'):
                o = cs.run_with(server, 'pytds', sql)
                self.assertTrue(o.ok, o.detail)
                self.assertEqual(o.rows, [[value]])
                self.assertEqual(type(o.rows[0][0]), type(value))
            with self.subTest(case=name, client='dblib'):
                o = cs.run_with(server, 'dblib', sql)
                self.assertTrue(o.ok, o.detail)
                self.assertEqual(o.rows, [[printed]], o.detail)


class SetOptionsTest(unittest.TestCase):
    """SET options that change what a statement means."""

    def cases(self):
        null_cities = sqlite('select count(*) from customers where city is null')[0][0]
        return [
            ('CONCAT_NULL_YIELDS_NULL on',
             "set concat_null_yields_null on\nselect 'a' + NULL", None, None),
            ('CONCAT_NULL_YIELDS_NULL off',
             "set concat_null_yields_null off\nselect 'a' + NULL + 'b'", 'ab', 'ab'),
            ('ANSI_NULLS on',
             'set ansi_nulls on\nselect count(*) from customers where city = NULL', 0, '0'),
            ('ANSI_NULLS off',
             'set ansi_nulls off\nselect count(*) from customers where city = NULL',
             null_cities, str(null_cities)),
            ('ANSI_NULLS off with <>',
             'set ansi_nulls off\nselect count(*) from customers where city <> NULL',
             10 - null_cities, str(10 - null_cities)),
            ('ANSI_WARNINGS off: division by zero is NULL',
             'set ansi_warnings off\nselect 1 / 0', None, None),
            ('TEXTSIZE in bytes of nvarchar(max)',
             "set textsize 4\nselect cast(N'abcdefgh' as nvarchar(max))", 'ab', 'ab'),
            ('@@OPTIONS after SET',
             'set ansi_warnings off\nset xact_abort on\nselect @@options & (8 | 16384)', 16384,
             '16384'),
        ]

    def test_pytds_and_dblib_agree(self):
        for name, sql, value, printed in self.cases():
            with self.subTest(case=name, client='pytds'):
                conn = server.pytds()
                try:
                    with conn.cursor() as cur:
                        cur.execute(sql)
                        while cur.description is None and cur.nextset():
                            pass
                        self.assertEqual(cur.fetchall(), [(value,)])
                finally:
                    conn.close()
            with self.subTest(case=name, client='dblib'):
                r = server.dblib('query', sql)
                self.assertEqual(r.rc, 0, r.describe())
                rows = [row for _, rs in cs.helper_results(r.out) for row in rs]
                self.assertEqual(rows, [[printed]], r.describe())

    def test_arithabort_keeps_the_error_without_ansi_warnings(self):
        batch = 'set ansi_warnings off\nset arithabort on\nselect 1 / 0'
        for client in ('pytds', 'dblib'):
            with self.subTest(client=client):
                o = cs.run_with(server, client, batch)
                self.assertFalse(o.ok, o.detail)
                if client == 'pytds':
                    self.assertEqual(o.numbers, {8134})
                else:
                    self.assertIn(8134, o.numbers, o.detail)

    def test_ansi_warnings_off_cuts_instead_of_refusing(self):
        for client in ('pytds', 'dblib'):
            with self.subTest(client=client):
                batch = ("set ansi_warnings off\n"
                         "insert into checked (id, vc) values (501, 'abcdefgh')")
                if client == 'pytds':
                    conn = server.pytds()
                    try:
                        with conn.cursor() as cur:
                            cur.execute(batch)
                    finally:
                        conn.close()
                else:
                    r = server.dblib('query', batch)
                    self.assertEqual(r.rc, 0, r.describe())
                self.assertEqual(sqlite('select vc from checked where id = 501'), [('abcde',)])
                conn = server.pytds()
                try:
                    with conn.cursor() as cur:
                        cur.execute('delete from checked where id = 501')
                finally:
                    conn.close()


class LoginDefaultsTest(unittest.TestCase):
    """The SET options a session starts with follow LOGIN7's ODBC flag."""

    ANSI_BITS = 'select @@options & (8 | 32 | 4096)'  # ANSI_WARNINGS, ANSI_NULLS, CONCAT_NULL

    def test_clients_with_the_odbc_flag_start_with_ansi_options(self):
        for client in ('pytds', 'odbc', 'tsql'):
            with self.subTest(client=client):
                o = cs.run_with(server, client, self.ANSI_BITS)
                self.assertTrue(o.ok, o.detail)
                if o.rows is not None:
                    self.assertEqual([[str(v) for v in row] for row in o.rows], [['4136']])
                else:
                    self.assertIn('4136', o.text, o.detail)

    # The engine takes the defaults through Session::setDefaults, from the LOGIN7 flags.
    def test_a_dblib_login_starts_with_sql_servers_old_defaults(self):
        nulls = sqlite('select count(*) from customers where city is null')[0][0]
        o = cs.run_with(server, 'dblib', self.ANSI_BITS)
        self.assertEqual(o.rows, [['0']], o.detail)
        o = cs.run_with(server, 'dblib', 'select count(*) from customers where city = NULL')
        self.assertEqual(o.rows, [[str(nulls)]], o.detail)
        # SQL Server's own TEXTSIZE default; the ODBC flag raises it to the maximum.
        o = cs.run_with(server, 'dblib', 'select @@textsize')
        self.assertEqual(o.rows, [['4096']], o.detail)


if __name__ == '__main__':
    unittest.main()
