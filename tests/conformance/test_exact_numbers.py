"""decimal, numeric, money and smallmoney as SQL Server keeps them: every digit up to
precision 38, the money extremes, comparisons and sorting of values that differ only past the
15th digit (where a double would call them equal), sums and averages computed exactly and
typed as SQL Server types them, and error 8115 where the result cannot be held.

Read through pytds (decimal.Decimal and the announced precision and scale), tsql, bsqldb and
the suite's DB-Library client (the text DB-Library makes of the wire value). FreeTDS's bsqldb
sizes a numeric column's buffer by the column's name (its get_printable_size knows no numeric
type), so long numeric values overrun it and crash it whatever the server; the 38-digit
values go through tsql and the DB-Library client instead, money through bsqldb too.

Result types: https://learn.microsoft.com/en-us/sql/t-sql/data-types/precision-scale-and-length-transact-sql
(sum of decimal(p,s) is decimal(38,s); avg is decimal(38,max(s,6)); sum and avg of money and
smallmoney are money) and https://learn.microsoft.com/en-us/sql/t-sql/functions/sum-transact-sql."""

import decimal
import unittest

import conformance_support as cs

server = None

D = decimal.Decimal
# Python's default 28 digits would round the 38-digit values this module computes with.
decimal.getcontext().prec = 60

# pytds's type code for money (SYBMONEY); smallmoney is 122.
MONEY_TYPE = 60

# (id, column type, value as written in T-SQL); one table per type so that each row holds an
# extreme of its own type.
ROUND_TRIPS = [
    (1, 'decimal(38,0)', '99999999999999999999999999999999999999'),
    (2, 'decimal(38,0)', '-99999999999999999999999999999999999999'),
    (3, 'decimal(38,2)', '123456789012345678901234567890123456.78'),
    (4, 'decimal(38,38)', '0.12345678901234567890123456789012345678'),
    (5, 'numeric(20,5)', '123456789012345.12345'),
    (6, 'money', '922337203685477.5807'),
    (7, 'money', '-922337203685477.5808'),
    (8, 'smallmoney', '214748.3647'),
    (9, 'smallmoney', '-214748.3648'),
    (10, 'decimal(18,4)', '0.0001'),
]


def scale_of(decl):
    if decl in ('money', 'smallmoney'):
        return 4
    return int(decl.rstrip(')').split(',')[1])


def printed(decl, text):
    """The value at its column's scale, as tsql and DB-Library print it."""
    scale = scale_of(decl)
    return str(D(text).quantize(D(1).scaleb(-scale)))


def table_of(row_id):
    return 'rt%d' % row_id


def setUpModule():
    global server
    server = cs.module_server()
    conn = server.pytds()
    try:
        with conn.cursor() as cur:
            for row_id, decl, text in ROUND_TRIPS:
                cur.execute('create table %s (id int, v %s, p %s)' % (table_of(row_id), decl,
                                                                        decl))
                # The literal as a client writes it, and the same value as a parameter.
                cur.execute('insert into %s (id, v, p) values (%d, %s, %%s)'
                            % (table_of(row_id), row_id, text), (D(text),))
            cur.execute('create table near (id int, v decimal(38,20))')
            cur.execute('insert into near values '
                        '(1, 1.00000000000000000001), (2, 1.00000000000000000002), '
                        '(3, 1.00000000000000000000), (4, 0.99999999999999999999)')
            cur.execute('create table wide (id int, v decimal(38,0))')
            cur.execute('insert into wide values (1, 90000000000000000000000000000000000000), '
                        '(2, 90000000000000000000000000000000000000)')
            cur.execute('create table arith (d1 decimal(38,2), d2 decimal(10,4), m money, i int, '
                        'sm smallmoney)')
            cur.execute('insert into arith values (123456789012345678901234567890123456.78, '
                        '3.0001, 922337203685477.5807, 3, 1.5)')
            cur.execute('create table bigmoney (m money)')
            cur.execute('insert into bigmoney values (922337203685477.5807), (0.0001)')
            cur.execute('create table cash (id int, m money, sm smallmoney, d decimal(20,3))')
            cur.execute('insert into cash values '
                        '(1, 900000000000000.0001, 200000.0001, 12345678901234567.001), '
                        '(2, 22337203685477.5806, 14748.3646, 0.002), '
                        '(3, -0.0001, -0.0001, -0.001)')
    finally:
        conn.close()


def tearDownModule():
    if server is not None:
        server.stop()


class RoundTripTest(unittest.TestCase):
    """A literal and a parameter come back with every digit, through every client."""

    def test_pytds_reads_the_exact_decimal_with_the_declared_precision_and_scale(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for row_id, decl, text in ROUND_TRIPS:
                    with self.subTest(type=decl, value=text):
                        cur.execute('select v, p from %s' % table_of(row_id))
                        self.assertEqual(cur.fetchall(), [(D(text), D(text))])
                        if decl.startswith(('decimal', 'numeric')):
                            precision = int(decl.split('(')[1].split(',')[0])
                            self.assertEqual([d[4:6] for d in cur.description],
                                             [(precision, scale_of(decl))] * 2)
        finally:
            conn.close()

    def test_tsql_and_dblib_print_every_digit(self):
        for row_id, decl, text in ROUND_TRIPS:
            sql = 'select v, p from %s' % table_of(row_id)
            want = [[printed(decl, text)] * 2]
            with self.subTest(type=decl, value=text, client='tsql'):
                r = server.tsql(sql)
                self.assertEqual(r.rc, 0, r.describe())
                self.assertIn('\t'.join(want[0]), r.out.splitlines(), r.describe())
            with self.subTest(type=decl, value=text, client='dblib'):
                o = cs.run_with(server, 'dblib', sql)
                self.assertTrue(o.ok, o.detail)
                self.assertEqual(o.rows, want, o.detail)

    def test_bsqldb_prints_money_extremes(self):
        for row_id, decl, text in ROUND_TRIPS:
            if decl not in ('money', 'smallmoney'):
                continue
            with self.subTest(type=decl, value=text):
                o = cs.run_with(server, 'bsqldb', 'select v, p from %s' % table_of(row_id))
                self.assertTrue(o.ok, o.detail)
                self.assertEqual([[c.strip() for c in row] for row in o.rows],
                                 [[printed(decl, text)] * 2], o.detail)

    def test_the_stored_value_is_the_columns_exact_text(self):
        for row_id, decl, text in ROUND_TRIPS:
            with self.subTest(type=decl, value=text):
                self.assertEqual(
                    server.sqlite_rows('sample', 'select v, p from %s' % table_of(row_id)),
                    [(printed(decl, text), printed(decl, text))])


class ComparisonTest(unittest.TestCase):
    """Values a double cannot tell apart (they differ at the 21st digit) compare and sort as
    the numbers they are."""

    CASES = [
        ('equal to a literal', 'v = 1.00000000000000000001', [1]),
        ('equal ignores trailing zeros', 'v = 1.0', [3]),
        ('greater than', 'v > 1.00000000000000000001', [2]),
        ('less than one', 'v < 1', [4]),
        ('between', 'v between 1 and 1.00000000000000000001', [1, 3]),
        ('not equal', 'v <> 1', [1, 2, 4]),
        ('in a list', 'v in (1.00000000000000000002, 0.99999999999999999999)', [2, 4]),
        ('against an int expression', 'v > id - 1', [1, 2]),
    ]

    def test_where(self):
        for name, where, ids in self.CASES:
            sql = 'select id from near where %s order by id' % where
            for client in ('pytds', 'dblib'):
                with self.subTest(case=name, client=client):
                    o = cs.run_with(server, client, sql)
                    self.assertTrue(o.ok, o.detail)
                    want = [[i] for i in ids] if client == 'pytds' else [[str(i)] for i in ids]
                    self.assertEqual(o.rows, want)

    def test_order_by_and_group_by(self):
        cases = [
            ('ascending', 'select id from near order by v, id', [[4], [3], [1], [2]]),
            ('descending', 'select id from near order by v desc, id', [[2], [1], [3], [4]]),
            ('group by keeps the near values apart', 'select count(*) from near group by v '
             'order by min(id)', [[1], [1], [1], [1]]),
            ('equal 38-digit values group together',
             'select count(*), min(v) from wide group by v',
             [[2, D('90000000000000000000000000000000000000')]]),
            ('distinct', 'select count(distinct v) from near', [[4]]),
        ]
        for name, sql, rows in cases:
            with self.subTest(case=name):
                o = cs.run_with(server, 'pytds', sql)
                self.assertTrue(o.ok, o.detail)
                self.assertEqual(o.rows, rows)


class AggregateTest(unittest.TestCase):
    """sum, avg, min and max exact, with SQL Server's result types."""

    # (name, expression over cash, value, pytds type code, precision, scale); the money
    # sums carry all four decimals a double would lose at 15 digits.
    CASES = [
        ('sum of money is money', 'sum(m)', D('922337203685477.5806'), 'money'),
        ('sum of smallmoney is money', 'sum(sm)', D('214748.3646'), 'money'),
        ('avg of money is money', 'avg(m)', D('307445734561825.8602'), 'money'),
        ('min of money', 'min(m)', D('-0.0001'), 'money'),
        ('max of money', 'max(m)', D('900000000000000.0001'), 'money'),
        ('sum of decimal(20,3) is decimal(38,3)', 'sum(d)', D('12345678901234567.002'),
         (38, 3)),
        ('avg of decimal(20,3) is decimal(38,6), cut', 'avg(d)', D('4115226300411522.334000'),
         (38, 6)),
        ('min of decimal keeps its type', 'min(d)', D('-0.001'), (20, 3)),
        ('max of decimal keeps its type', 'max(d)', D('12345678901234567.001'), (20, 3)),
    ]

    def test_pytds_value_and_type(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for name, expr, value, kind in self.CASES:
                    with self.subTest(case=name):
                        cur.execute('select %s from cash' % expr)
                        self.assertEqual(cur.fetchall(), [(value,)])
                        if kind == 'money':
                            self.assertEqual(cur.description[0][1], MONEY_TYPE)
                        else:
                            self.assertEqual(cur.description[0][4:6], kind)
        finally:
            conn.close()

    def test_dblib_prints_the_exact_value(self):
        for name, expr, value, kind in self.CASES:
            with self.subTest(case=name):
                o = cs.run_with(server, 'dblib', 'select %s from cash' % expr)
                self.assertTrue(o.ok, o.detail)
                self.assertEqual(o.rows, [[str(value)]])


class ArithmeticTest(unittest.TestCase):
    """+ - * / of decimal and money columns computed exactly, typed by SQL Server's rules for
    the result's precision and scale, and 8115 or 8134 where SQL Server raises them."""

    # (expression over arith, value, (precision, scale) or 'money' or 'smallmoney')
    CASES = [
        ('d1 + 0.01', D('123456789012345678901234567890123456.79'), (38, 2)),
        ('d1 - d1', D('0'), (38, 2)),
        ('-d1 + 1', D('-123456789012345678901234567890123455.78'), (38, 2)),
        ('d2 * d2', D('9.00060001'), (21, 8)),
        ('d2 / 3', D('1.000033333333333'), (21, 15)),
        ('(d2 + 1) * i', D('12.0003'), (26, 4)),
        ('m - 0.0007', D('922337203685477.5800'), (20, 4)),
        ('m - m', D('0'), 'money'),
        ('sm * 2', D('3'), 'smallmoney'),
        ('i * d2', D('9.0003'), (21, 4)),
        ('sum(d2) * 2', D('6.0002'), (38, 4)),
        ('max(m) - min(m)', D('0'), 'money'),
    ]
    # (expression, error number, words)
    REFUSED = [
        ('d1 * 10', 8115, 'Arithmetic overflow error converting expression to data type numeric.'),
        # decimal(38,2) / int is decimal(38,6): 32 whole digits, fewer than d1 has.
        ('sum(d1) / count(*)', 8115,
         'Arithmetic overflow error converting expression to data type numeric.'),
        ('m * 2', 8115, 'Arithmetic overflow error converting expression to data type money.'),
        ('d2 / 0', 8134, 'Divide by zero error encountered.'),
    ]
    TYPE_CODES = {'money': 60, 'smallmoney': 122}

    def test_pytds_value_and_type(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for expr, value, kind in self.CASES:
                    with self.subTest(expression=expr):
                        cur.execute('select %s from arith' % expr)
                        self.assertEqual(cur.fetchall(), [(value,)])
                        if isinstance(kind, str):
                            self.assertEqual(cur.description[0][1], self.TYPE_CODES[kind])
                        else:
                            self.assertEqual(cur.description[0][4:6], kind)
        finally:
            conn.close()

    def test_dblib_prints_the_exact_value(self):
        for expr, value, kind in self.CASES:
            scale = 4 if isinstance(kind, str) else kind[1]
            with self.subTest(expression=expr):
                o = cs.run_with(server, 'dblib', 'select %s from arith' % expr)
                self.assertTrue(o.ok, o.detail)
                self.assertEqual(o.rows, [[str(value.quantize(D(1).scaleb(-scale)))]])

    def test_update_computes_exactly(self):
        # (statement, the value stored after it, or the error it raises)
        steps = [
            ('update upd set v = v + 0.01', D('123456789012345678901234567890123456.79')),
            ('update upd set v = (v - 1) * 1', D('123456789012345678901234567890123455.79')),
            ('update upd set v = v * 100', 8115),
            ('update upd set m = m * 3', D('4.5')),
        ]
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('create table upd (v decimal(38,2), m money)')
                cur.execute('insert into upd values '
                            '(123456789012345678901234567890123456.78, 1.5)')
                for sql, want in steps:
                    with self.subTest(statement=sql):
                        if isinstance(want, int):
                            with self.assertRaises(cs.pytds.Error) as ctx:
                                cur.execute(sql)
                            self.assertEqual(ctx.exception.msg_no, want)
                        else:
                            cur.execute(sql)
                            column = 'm' if ' m ' in sql else 'v'
                            cur.execute('select %s from upd' % column)
                            self.assertEqual(cur.fetchall(), [(want,)])
        finally:
            conn.close()

    def test_refused(self):
        for expr, number, words in self.REFUSED:
            for client in ('pytds', 'dblib'):
                with self.subTest(expression=expr, client=client):
                    sql = 'select %s from arith' % expr
                    if client == 'dblib':
                        sql = 'set ansi_warnings on\n' + sql
                    o = cs.run_with(server, client, sql)
                    self.assertFalse(o.ok, o.detail)
                    self.assertIn(number, o.numbers, o.detail)
                    self.assertIn(words, o.text)


class LiteralArithmeticTest(unittest.TestCase):
    """+ - * / of wide literals and of CASTs, not only of columns, stay exact wherever the
    value goes: stored by INSERT ... VALUES, compared in WHERE, and in the select list (a
    double in between would overflow at 38 digits or drop every digit past the 15th). The
    result types follow SQL Server's rules for decimal and money arithmetic. pytds reads the
    stored value as a Decimal; tedious, whose numbers are doubles, reads it as CONVERT's text,
    which is exact itself."""

    # (expression, the column type that holds the result, the exact result)
    CASES = [
        ('99999999999999999999999999999999999999 - 1', 'decimal(38,0)',
         D('99999999999999999999999999999999999998')),
        ("cast('12345678901234567890123456789012345678' as decimal(38,0)) + 1",
         'decimal(38,0)', D('12345678901234567890123456789012345679')),
        ('12345678901234567890123456789 * 1000', 'decimal(38,0)',
         D('12345678901234567890123456789000')),
        ('cast(10 as decimal(38,0)) / 3', 'decimal(38,6)', D('3.333333')),
        ('0.1000000000000000000000000000000000001 + 0.1', 'decimal(38,37)',
         D('0.2000000000000000000000000000000000001')),
        ('-(cast(1 as decimal(38,20)) / 3)', 'decimal(38,20)',
         D('-0.33333333333333333333')),
        ('922337203685477.5807 - 1', 'money', D('922337203685476.5807')),
        ('cast(922337203685477.5807 as money) - 0.0001', 'money', D('922337203685477.5806')),
    ]

    @classmethod
    def setUpClass(cls):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for k, (expr, decl, _) in enumerate(cls.CASES):
                    cur.execute('create table lit%d (id int, v %s)' % (k, decl))
                    cur.execute('insert into lit%d values (1, %s)' % (k, expr))
        finally:
            conn.close()

    def test_pytds_reads_the_stored_selected_and_compared_values(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for k, (expr, _, value) in enumerate(self.CASES):
                    with self.subTest(expression=expr):
                        cur.execute('select v from lit%d' % k)
                        self.assertEqual(cur.fetchall(), [(value,)])
                        cur.execute('select %s' % expr)
                        self.assertEqual(cur.fetchall(), [(value,)])
                        cur.execute('select count(*) from lit%d where v = %s' % (k, expr))
                        self.assertEqual(cur.fetchall(), [(1,)])
        finally:
            conn.close()

    def test_tedious_reads_the_same_as_text(self):
        steps = []
        for k, (expr, _, _) in enumerate(self.CASES):
            steps.append({'query': 'select convert(varchar(60), v, 2) from lit%d' % k})
            steps.append({'query': 'select convert(varchar(60), %s, 2)' % expr})
            steps.append({'query': 'select count(*) from lit%d where v = %s' % (k, expr)})
        login, answers = server.tedious(steps)
        self.assertIsNone(login)
        for k, (expr, _, value) in enumerate(self.CASES):
            stored, selected, compared = answers[3 * k:3 * k + 3]
            with self.subTest(expression=expr):
                for answer in (stored, selected, compared):
                    self.assertIsNone(answer['error'], answer)
                self.assertEqual(stored['rows'], [[str(value)]])
                self.assertEqual(selected['rows'], [[str(value)]])
                self.assertEqual(compared['rows'], [[1]])


class ConversionTest(unittest.TestCase):
    """CAST, CONVERT, ISNULL, COALESCE, NULLIF and CASE of a decimal or money column treat
    its value as the number it is: CAST to int cuts the fraction, ISNULL(c, 0) and a CASE
    that yields c compare and sort by value, and are typed by the column."""

    # (query, rows through pytds, rows through DB-Library)
    CASES = [
        ('select cast(amount as int), convert(int, amount) from orders where id = 1',
         [[19, 19]], [['19', '19']]),
        ('select cast(-d2 as int), cast(d2 * 3 as int) from arith', [[-3, 9]], [['-3', '9']]),
        ('select cast(amount as varchar(20)) from orders where id = 2', [['250.00']],
         [['250.00']]),
        ('select cast(d1 as float) from arith', [[1.2345678901234568e+35]], None),
        # money to text: two decimals (style 0), with separators (1), four (2).
        ('select cast(m as varchar(30)), convert(varchar(30), m, 1), convert(varchar(30), m, 2)'
         ' from arith', [['922337203685477.58', '922,337,203,685,477.58',
                          '922337203685477.5807']],
         [['922337203685477.58', '922,337,203,685,477.58', '922337203685477.5807']]),
        ("select convert(varchar(20), cast(-1234.5 as money), 1)", [['-1,234.50']],
         [['-1,234.50']]),
        ('select id from customers where isnull(balance, 0) > 1000 order by id',
         [[1], [4], [8]], [['1'], ['4'], ['8']]),
        ('select id from customers where coalesce(balance, 0) < 0', [[6]], [['6']]),
        ('select id from customers where nullif(balance, 0) is null order by id',
         [[2], [5], [10]], [['2'], ['5'], ['10']]),
        ('select id from customers where case when id > 1 then balance else 0 end > 1000 '
         'order by id', [[4], [8]], [['4'], ['8']]),
        ('select case when balance > 1000 then balance else 0 end from customers where id = 1',
         [[D('1250.5')]], [['1250.5000']]),
        ('select top 3 isnull(balance, 0) from customers order by isnull(balance, 0)',
         [[D('-42.75')], [D('0')], [D('0')]], [['-42.7500'], ['0.0000'], ['0.0000']]),
    ]

    def test_pytds_and_dblib(self):
        for sql, typed, printed in self.CASES:
            with self.subTest(sql=sql, client='pytds'):
                o = cs.run_with(server, 'pytds', sql)
                self.assertTrue(o.ok, o.detail)
                self.assertEqual(o.rows, typed)
            if printed is not None:
                with self.subTest(sql=sql, client='dblib'):
                    o = cs.run_with(server, 'dblib', sql)
                    self.assertTrue(o.ok, o.detail)
                    self.assertEqual(o.rows, printed)


class OverflowTest(unittest.TestCase):
    """Error 8115 where SQL Server cannot hold the value, and nothing stored."""

    CASES = [
        ('a sum beyond 38 digits', 'select sum(v) from wide',
         'Arithmetic overflow error converting expression to data type numeric.'),
        ('a sum of money beyond its range', 'select sum(m) from bigmoney',
         'Arithmetic overflow error converting expression to data type money.'),
        ('a value beyond decimal(38,0)',
         'insert into wide values (3, 123456789012345678901234567890123456789)',
         'Arithmetic overflow error converting numeric to data type numeric.'),
        ('money one past its top', 'insert into cash (id, m) values (4, 922337203685477.5808)',
         'Arithmetic overflow error converting expression to data type money.'),
        ('money one past its bottom',
         'insert into cash (id, m) values (5, -922337203685477.5809)',
         'Arithmetic overflow error converting expression to data type money.'),
        ('smallmoney one past its top',
         'insert into cash (id, sm) values (6, 214748.3648)',
         'Arithmetic overflow error converting expression to data type smallmoney.'),
    ]

    def test_pytds_and_dblib_see_8115(self):
        for name, sql, words in self.CASES:
            for client in ('pytds', 'dblib', 'tsql'):
                with self.subTest(case=name, client=client):
                    o = cs.run_with(server, client, sql)
                    self.assertFalse(o.ok, o.detail)
                    self.assertIn(8115, o.numbers, o.detail)
                    if client != 'tsql':
                        self.assertIn(words, o.text)
        self.assertEqual(server.sqlite_rows('sample', 'select count(*) from wide'), [(2,)])
        self.assertEqual(server.sqlite_rows('sample', 'select count(*) from cash'), [(3,)])


if __name__ == '__main__':
    unittest.main()
