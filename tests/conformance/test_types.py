"""Every column type of sample.all_types, its NULL row and its boundary row, value by value:
typed through pytds; as text through DB-Library (bsqldb, and conf_dblib_client for the types
bsqldb cannot print) and through the FreeTDS ODBC driver. The reference is the server's own
SQLite file, read directly; the documented boundaries are checked too. Then text beyond
Latin-1 (Cyrillic, CJK, emoji) through every client."""

import datetime
import decimal
import re
import struct
import unittest
import uuid

import conformance_support as cs

server = None

# (column, declared type) in table order, as the sample database is documented.
COLUMNS = [
    ('c_int', 'int'), ('c_smallint', 'smallint'), ('c_tinyint', 'tinyint'),
    ('c_bigint', 'bigint'), ('c_bit', 'bit'), ('c_real', 'real'), ('c_float', 'float'),
    ('c_decimal', 'decimal(18,4)'), ('c_numeric', 'numeric(9,2)'), ('c_money', 'money'),
    ('c_datetime', 'datetime'), ('c_datetime2', 'datetime2(7)'), ('c_date', 'date'),
    ('c_time', 'time(7)'), ('c_char', 'char(10)'), ('c_varchar', 'varchar(50)'),
    ('c_nchar', 'nchar(10)'), ('c_nvarchar', 'nvarchar(50)'),
    ('c_nvarcharmax', 'nvarchar(max)'), ('c_varbinary', 'varbinary(50)'),
    ('c_varbinarymax', 'varbinary(max)'), ('c_guid', 'uniqueidentifier'),
]
NAMES = [name for name, _ in COLUMNS]
SELECT = 'select id, %s from all_types where id = %%d' % ', '.join(NAMES)


def setUpModule():
    global server
    server = cs.module_server()


def tearDownModule():
    if server is not None:
        server.stop()


# ---- reference values, full precision ------------------------------------------------

DATETIME_TEXT = re.compile(
    r'(\d{1,4})-(\d{2})-(\d{2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?')
TIME_TEXT = re.compile(r'(\d{1,2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?')
MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec']
# DB-Library's default text form: "Dec 31 9999 11:59:59:9999999PM" (the fraction after a
# colon), "Jan 31 2024 12:00:00:AM" for a date, "Jan  1 1900 10:20:30:1234567AM" for a time.
DBLIB_DATETIME_TEXT = re.compile(
    r'([A-Z][a-z]{2}) +(\d{1,2}) +(\d{1,4})(?: +(\d{1,2}):(\d{2})(?::(\d{2})(?:[:.](\d{0,9}))?)?'
    r' *([AP]M))?')
DBLIB_TIME_TEXT = re.compile(r'(\d{1,2}):(\d{2}):(\d{2})(?:[:.](\d{0,9}))? *([AP]M)')


def scale_decimal(value, scale):
    if isinstance(value, float):
        value = repr(value)
    return decimal.Decimal(value).quantize(decimal.Decimal(1).scaleb(-scale))


def frac7(digits):
    """A fraction of a second as a count of 100 ns."""
    return int((digits or '0').ljust(7, '0')[:7])


class Stamp:
    """A date and time of day with a fraction in 100 ns units; the common ground of
    datetime, datetime2, date and time as the clients show them."""

    def __init__(self, date=None, seconds=None, fraction=0):
        self.date = date
        self.seconds = seconds  # seconds since midnight, or None for a date alone
        self.fraction = fraction

    def __eq__(self, other):
        return isinstance(other, Stamp) and (self.date, self.seconds, self.fraction) == (
            other.date, other.seconds, other.fraction)

    def __repr__(self):
        return 'Stamp(%s, %s, %07d)' % (self.date, self.seconds, self.fraction)

    def truncated_micro(self):
        return self.fraction // 10


def parse_iso_stamp(text):
    m = DATETIME_TEXT.fullmatch(text.strip())
    if not m:
        t = TIME_TEXT.fullmatch(text.strip())
        if not t:
            raise ValueError('not a date or time: %r' % text)
        h, mi, s, f = t.groups()
        return Stamp(None, int(h) * 3600 + int(mi) * 60 + int(s), frac7(f))
    y, mo, d, h, mi, s, f = m.groups()
    date = datetime.date(int(y), int(mo), int(d))
    if h is None:
        return Stamp(date, None, 0)
    return Stamp(date, int(h) * 3600 + int(mi) * 60 + int(s or 0), frac7(f))


def parse_dblib_stamp(text):
    """DB-Library's text, or ISO when FreeTDS prints that form instead."""
    text = text.strip()
    m = DBLIB_DATETIME_TEXT.fullmatch(text)
    if m:
        mon, d, y, h, mi, s, f, ampm = m.groups()
        date = datetime.date(int(y), MONTHS.index(mon) + 1, int(d))
        if h is None:
            return Stamp(date, None, 0)
        hour = int(h) % 12 + (12 if ampm == 'PM' else 0)
        return Stamp(date, hour * 3600 + int(mi) * 60 + int(s or 0), frac7(f))
    m = DBLIB_TIME_TEXT.fullmatch(text)
    if m:
        h, mi, s, f, ampm = m.groups()
        hour = int(h) % 12 + (12 if ampm == 'PM' else 0)
        return Stamp(None, hour * 3600 + int(mi) * 60 + int(s), frac7(f))
    return parse_iso_stamp(text)


def datetime_ticks_stamp(text):
    """What a datetime column holds: the stored text rounded to 1/300 s, shown to 1 ms."""
    stamp = parse_iso_stamp(text)
    ticks = int((decimal.Decimal(stamp.fraction) * 300 / 10 ** 7).to_integral_value(
        rounding=decimal.ROUND_HALF_UP))
    seconds = stamp.seconds or 0
    ms = int((decimal.Decimal(ticks) * 10 / 3).to_integral_value(
        rounding=decimal.ROUND_HALF_UP))
    moment = datetime.datetime.combine(stamp.date, datetime.time()) + datetime.timedelta(
        seconds=seconds, milliseconds=ms)
    return Stamp(moment.date(), moment.hour * 3600 + moment.minute * 60 + moment.second,
                 moment.microsecond * 10)


def reference(decl, stored):
    """The value a column of type decl holding SQLite value stored must show."""
    if stored is None:
        return None
    base = decl.split('(')[0]
    if base in ('int', 'smallint', 'tinyint', 'bigint'):
        return int(stored)
    if base == 'bit':
        return int(stored) != 0
    if base == 'real':
        return struct.unpack('<f', struct.pack('<f', float(stored)))[0]
    if base == 'float':
        return float(stored)
    if base in ('decimal', 'numeric'):
        return scale_decimal(stored, int(decl.rstrip(')').split(',')[1]))
    if base == 'money':
        return scale_decimal(stored, 4)
    if base == 'datetime':
        return datetime_ticks_stamp(str(stored))
    if base in ('datetime2', 'date', 'time'):
        return parse_iso_stamp(str(stored))
    if base in ('char', 'varchar', 'nchar', 'nvarchar'):
        return stored if isinstance(stored, str) else bytes(stored).decode('utf-8')
    if base == 'varbinary':
        return bytes(stored) if not isinstance(stored, str) else stored.encode('utf-8')
    if base == 'uniqueidentifier':
        return uuid.UUID(str(stored))
    raise ValueError(decl)


def reference_rows():
    rows = server.sqlite_rows('sample', 'select id, %s from all_types order by id'
                              % ', '.join(NAMES))
    return {row[0]: dict(zip(NAMES, row[1:])) for row in rows}


# ---- comparing a client's value with the reference -----------------------------------

def padded_text_matches(decl, expected, got):
    """char(n)/nchar(n) come back blank-padded to n; other strings exactly."""
    if decl.startswith(('char', 'nchar')):
        width = int(decl.split('(')[1].rstrip(')'))
        return got.rstrip(' ') == expected.rstrip(' ') and len(got) in (len(expected), width)
    return got == expected


def check_typed(test, decl, expected, got):
    """pytds: the Python type and the value."""
    base = decl.split('(')[0]
    if expected is None:
        test.assertIsNone(got)
        return
    if base == 'bit':
        test.assertIsInstance(got, bool)
        test.assertEqual(got, expected)
    elif base in ('int', 'smallint', 'tinyint', 'bigint'):
        test.assertIsInstance(got, int)
        test.assertNotIsInstance(got, bool)
        test.assertEqual(got, expected)
    elif base in ('real', 'float'):
        test.assertIsInstance(got, float)
        test.assertEqual(got, expected)
    elif base in ('decimal', 'numeric', 'money'):
        test.assertIsInstance(got, decimal.Decimal)
        test.assertEqual(got, expected)
    elif base in ('datetime', 'datetime2'):
        test.assertIsInstance(got, datetime.datetime)
        want = datetime.datetime.combine(expected.date, datetime.time()) + datetime.timedelta(
            seconds=expected.seconds or 0, microseconds=expected.truncated_micro())
        test.assertEqual(got, want)
    elif base == 'date':
        test.assertIs(type(got), datetime.date)
        test.assertEqual(got, expected.date)
    elif base == 'time':
        test.assertIsInstance(got, datetime.time)
        want = (datetime.datetime.min + datetime.timedelta(
            seconds=expected.seconds, microseconds=expected.truncated_micro())).time()
        test.assertEqual(got, want)
    elif base in ('char', 'varchar', 'nchar', 'nvarchar'):
        test.assertIsInstance(got, str)
        test.assertTrue(padded_text_matches(decl, expected, got), '%r != %r' % (got, expected))
    elif base == 'varbinary':
        test.assertIsInstance(got, bytes)
        test.assertEqual(got, expected)
    elif base == 'uniqueidentifier':
        test.assertIsInstance(got, uuid.UUID)
        test.assertEqual(got, expected)
    else:
        test.fail('no check for ' + decl)


def check_text(test, decl, expected, got, stamp_parser, null_text):
    """A client's text form: parsed back and compared at the precision text can carry."""
    base = decl.split('(')[0]
    if expected is None:
        test.assertEqual(got, null_text)
        return
    test.assertNotEqual(got, null_text, 'NULL where a value was expected')
    if base in ('char', 'varchar', 'nchar', 'nvarchar'):
        test.assertTrue(padded_text_matches(decl, expected, got), '%r != %r' % (got, expected))
        return
    got = got.strip()
    if base == 'bit':
        test.assertEqual(int(got) != 0, expected)
    elif base in ('int', 'smallint', 'tinyint', 'bigint'):
        test.assertEqual(int(got), expected)
    elif base == 'real':
        test.assertAlmostEqual(float(got), expected, delta=abs(expected) * 1e-6)
    elif base == 'float':
        test.assertAlmostEqual(float(got), expected, delta=abs(expected) * 1e-14)
    elif base in ('decimal', 'numeric', 'money'):
        test.assertEqual(decimal.Decimal(got), expected)
    elif base in ('datetime', 'datetime2', 'date', 'time'):
        stamp = stamp_parser(got)
        if base == 'date':
            test.assertEqual(stamp.date, expected.date)
        elif base == 'time':
            test.assertEqual((stamp.seconds, stamp.fraction), (expected.seconds,
                                                               expected.fraction))
        else:
            test.assertEqual(stamp, expected)
    elif base == 'varbinary':
        hexdigits = got[2:] if got.lower().startswith('0x') else got
        test.assertEqual(bytes.fromhex(hexdigits), expected)
    elif base == 'uniqueidentifier':
        test.assertEqual(uuid.UUID(got), expected)
    else:
        test.fail('no check for ' + decl)


# bsqldb (FreeTDS 1.3.17) cannot print every type, whatever the server sends: it exits with
# "type N not supported" on datetime2, date, time and uniqueidentifier, and binds real and
# float into an 11-character buffer that longer values overrun. Those columns are read
# through DB-Library by conf_dblib_client instead, which uses dbconvert with room to spare.
BSQLDB_COLUMNS = [name for name in NAMES if name not in (
    'c_real', 'c_float', 'c_datetime2', 'c_date', 'c_time', 'c_guid')]
# bsqldb does not bind text and binary columns of unbounded size (and varbinary(n)); it
# prints their bytes as 0x... (text too, unless the type is TEXT) and an empty value as NULL.
BSQLDB_RAW_COLUMNS = ('c_nvarcharmax', 'c_varbinary', 'c_varbinarymax')


def bsqldb_raw_text(expected):
    if expected is None:
        return 'NULL'
    raw = expected.encode('utf-8') if isinstance(expected, str) else expected
    return '0x' + raw.hex() if raw else 'NULL'


class AllTypesTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.reference = reference_rows()

    def test_sample_has_the_three_rows(self):
        self.assertEqual(sorted(self.reference), [1, 2, 3])

    def test_boundary_row_holds_the_documented_extremes(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute(SELECT % 3)
                row = dict(zip(['id'] + NAMES, cur.fetchone()))
        finally:
            conn.close()
        self.assertEqual(row['c_int'], 2147483647)
        self.assertEqual(row['c_bigint'], 9223372036854775807)
        self.assertLess(row['c_decimal'], 0)
        self.assertLess(row['c_numeric'], 0)
        self.assertEqual(row['c_datetime'].date(), datetime.date(1753, 1, 1))
        self.assertEqual(row['c_date'], datetime.date(1, 1, 1))
        self.assertEqual(row['c_datetime2'],
                         datetime.datetime(9999, 12, 31, 23, 59, 59, 999999))
        self.assertEqual(row['c_varchar'], '')
        self.assertEqual(row['c_nvarchar'], '')
        self.assertEqual(row['c_varbinary'], b'')

    def test_null_row_is_null_everywhere(self):
        for client, values in self.client_rows(2):
            for name, got in values.items():
                with self.subTest(client=client, column=name):
                    self.assertEqual(got, NULL_TEXT.get(client))

    def test_values_match_the_stored_ones(self):
        decls = dict(COLUMNS)
        for row_id in (1, 3):
            expected_row = self.reference[row_id]
            for client, values in self.client_rows(row_id):
                for name, got in values.items():
                    decl = decls[name]
                    expected = reference(decl, expected_row[name])
                    with self.subTest(row=row_id, client=client, column=name, type=decl,
                                      got=got, stored=expected_row[name]):
                        if client == 'pytds':
                            check_typed(self, decl, expected, got)
                        elif client == 'bsqldb' and name in BSQLDB_RAW_COLUMNS:
                            self.assertEqual(got, bsqldb_raw_text(expected))
                        elif client == 'bsqldb' and decl.startswith(('char', 'nchar')):
                            # NTBSTRINGBIND strips the trailing blanks of char(n) values.
                            self.assertEqual(got, expected.rstrip(' '))
                        else:
                            check_text(self, decl, expected, got, STAMP_PARSERS[client],
                                       NULL_TEXT[client])

    def test_pytds_sees_the_declared_precision_and_scale(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute(SELECT % 1)
                desc = {d[0]: d for d in cur.description}
        finally:
            conn.close()
        self.assertEqual([d for d in desc], ['id'] + NAMES)
        for name, precision, scale in (('c_decimal', 18, 4), ('c_numeric', 9, 2)):
            with self.subTest(column=name):
                self.assertEqual((desc[name][4], desc[name][5]), (precision, scale))
        for name in ('c_datetime2', 'c_time'):
            with self.subTest(column=name):
                self.assertEqual(desc[name][4], 7)

    def client_rows(self, row_id):
        """(client, {column: value}) for one row, from every client."""
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute(SELECT % row_id)
                rows = cur.fetchall()
        finally:
            conn.close()
        self.assertEqual(len(rows), 1)
        yield 'pytds', dict(zip(NAMES, list(rows[0])[1:]))

        r = server.bsqldb('select id, %s from all_types where id = %d'
                          % (', '.join(BSQLDB_COLUMNS), row_id))
        self.assertEqual(r.rc, 0, r.describe())
        rows = cs.bsqldb_rows(r.out)
        self.assertEqual(len(rows), 1, r.describe())
        self.assertEqual(len(rows[0]), 1 + len(BSQLDB_COLUMNS), r.describe())
        yield 'bsqldb', dict(zip(BSQLDB_COLUMNS, rows[0][1:]))

        for client in ('odbc', 'dblib'):
            if client == 'odbc':
                r = server.odbc('exec', SELECT % row_id)
            else:
                r = server.dblib('query', SELECT % row_id)
            self.assertEqual(r.rc, 0, r.describe())
            results = cs.helper_results(r.out)
            self.assertEqual(len(results), 1, r.describe())
            self.assertEqual(results[0][0], ['id'] + NAMES)
            self.assertEqual(len(results[0][1]), 1, r.describe())
            yield client, dict(zip(NAMES, results[0][1][0][1:]))


STAMP_PARSERS = {'bsqldb': parse_dblib_stamp, 'dblib': parse_dblib_stamp,
                 'odbc': parse_iso_stamp}
NULL_TEXT = {'bsqldb': 'NULL', 'dblib': None, 'odbc': None}


class TextBeyondLatin1Test(unittest.TestCase):
    """Cyrillic names and data, CJK and an emoji outside the BMP (a UTF-16 surrogate pair on
    the wire), through every client, against what the SQLite file holds."""

    CASES = [
        ('Таблица', 'select id, текст from Таблица order by id',
         'select id, "текст" from "Таблица" order by id'),
        ('customers', 'select id, name from customers order by id',
         'select id, name from customers order by id'),
        ('odd ] name', 'select id, [a value] from [odd ]] name] order by id',
         'select id, "a value" from "odd ] name" order by id'),
    ]

    def test_every_client_shows_the_stored_text(self):
        for table, sql, sqlite_sql in self.CASES:
            expected = [[str(i), v] for i, v in server.sqlite_rows('sample', sqlite_sql)]
            self.assertTrue(expected, table)
            for client in ('pytds', 'bsqldb', 'isql', 'odbc', 'dblib'):
                with self.subTest(table=table, client=client):
                    o = cs.run_with(server, client, sql)
                    self.assertTrue(o.ok, o.detail)
                    got = [[str(row[0]).strip(), normalize_null(client, row[1])]
                           for row in o.rows]
                    want = expected
                    if client == 'isql':
                        # isql prints NULL as nothing at all, like an empty string.
                        want = [[i, '' if v is None else v] for i, v in expected]
                    self.assertEqual(got, want)

    def test_the_sample_really_holds_text_beyond_latin1(self):
        texts = [v for _, v in server.sqlite_rows('sample', 'select id, "текст" from "Таблица"')
                 if v]
        joined = ''.join(texts)
        self.assertTrue(re.search('[\u0400-\u04ff]', joined), texts)
        self.assertIn('漢字', joined)
        self.assertTrue(any(ord(c) > 0xFFFF for c in joined), texts)

    def test_parameters_carry_text_beyond_latin1(self):
        rows = server.sqlite_rows('sample', 'select id, "текст" from "Таблица" order by id')
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for row_id, text in rows:
                    if text is None:
                        continue
                    with self.subTest(text=text):
                        cur.execute('select id from Таблица where текст = %s', (text,))
                        self.assertEqual([r[0] for r in cur.fetchall()], [row_id])
        finally:
            conn.close()

    def test_long_nvarchar_max_crosses_packets(self):
        """A value far longer than one 4096-byte packet, with surrogate pairs placed so
        that some straddle packet and chunk borders, written in a batch and read back."""
        text = ''.join('%05d😀Ж漢' % i for i in range(1500))
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute("insert into orders (id, customer_id, amount, note) "
                            "values (990001, 1, 1.00, N'%s')" % text)
                cur.execute('select note from orders where id = 990001')
                self.assertEqual(cur.fetchone()[0], text)
                r = server.odbc('exec', 'select note from orders where id = 990001')
                self.assertEqual(cs.helper_results(r.out)[0][1], [[text]], r.describe()[:500])
                # A DB-Library login (no ODBC flag in LOGIN7) starts with SQL Server's
                # TEXTSIZE of 4096 bytes; a client that wants the whole value raises it.
                r = server.dblib('query', 'set textsize 2147483647\n'
                                 'select note from orders where id = 990001')
                self.assertEqual(cs.helper_results(r.out)[0][1], [[text]], r.describe()[:500])
                cur.execute('delete from orders where id = 990001')
        finally:
            conn.close()


class NulCharacterTest(unittest.TestCase):
    """U+0000 is a character like any other in T-SQL text: inside a literal of the batch,
    made by NCHAR(0) or CHAR(0), stored, compared and counted."""

    CASES = [
        # (expression, expected value)
        ("N'a\x00b'", 'a\x00b'),
        ("N'a' + nchar(0) + N'b'", 'a\x00b'),
        ("'x' + char(0)", 'x\x00'),
        ("nchar(65) + char(66) + char(128)", 'AB\u20ac'),
        ("N'it''s\x00'", "it's\x00"),
    ]

    def test_literals_and_functions(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for expression, value in self.CASES:
                    with self.subTest(expression=expression):
                        cur.execute('select %s as v, len(%s) as n' % (expression, expression))
                        self.assertEqual(cur.fetchall(), [(value, len(value))])
        finally:
            conn.close()

    def test_stored_and_compared(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('create table nul_text (id int primary key, v nvarchar(10) null)')
                cur.execute("insert into nul_text values (1, N'p\x00q'), (2, N'p')")
                cur.execute("select id from nul_text where v = N'p' + nchar(0) + N'q'")
                self.assertEqual(cur.fetchall(), [(1,)])
                cur.execute('select v from nul_text where id = 1')
                self.assertEqual(cur.fetchall(), [('p\x00q',)])
        finally:
            conn.close()

    def test_char_outside_its_range_is_null(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('select char(256), char(-1), nchar(65536), cast(1 as char(3)) as c')
                self.assertEqual(cur.fetchall(), [(None, None, None, '1  ')])
        finally:
            conn.close()


class WireTypesTest(unittest.TestCase):
    """The types that share their engine family with another but travel on their own tokens,
    at each TDS version as SQL Server sends them: smallmoney as MONEYN(4), smalldatetime as
    DATETIMN(4) rounded to the minute, text/ntext/image as TEXT/NTEXT/IMAGE with a text
    pointer, xml as XML from 7.2 (NTEXT before), datetimeoffset as DATETIMEOFFSETN from 7.3
    (nvarchar text before). Seen as DB-Library types (dbcoltype), ODBC SQL types, pytds type
    codes and tedious type names, with their values."""

    VERSIONS = ('7.1', '7.2', '7.3', '7.4')
    TEDIOUS_VERSION = {'7.1': '7_1', '7.2': '7_2', '7.3': '7_3_A', '7.4': '7_4'}
    # column, declared type, value written for row 1, its value for row 3 (boundaries)
    COLUMNS = [
        ('w_smallmoney', 'smallmoney', '12.3456', '-214748.3648'),
        ('w_smalldatetime', 'smalldatetime', "'2024-01-31 10:20:29.999'",
         "'2079-06-06 23:59:29.998'"),
        ('w_text', 'text', "'hello text'", "''"),
        ('w_ntext', 'ntext', "N'Жук ntext'", "N''"),
        ('w_image', 'image', '0x0102ff', '0x00'),
        ('w_xml', 'xml', "N'<a b=\"1\"/>'", "N'<r/>'"),
        ('w_dto', 'datetimeoffset(3)', "'2024-01-31 10:20:30.123 +02:00'",
         "'0001-01-01 00:00:00.000 -00:30'"),
    ]
    NAMES = [c[0] for c in COLUMNS]
    # dbcoltype per column and version. FreeTDS's DB-Library reports ntext and xml as
    # SYBTEXT (35), since it hands them over as text in the client charset; SYBMONEY4 122,
    # SYBDATETIME4 58, SYBIMAGE 34, SYBMSDATETIMEOFFSET 43, SYBCHAR 47.
    DBLIB = {
        '7.1': [122, 58, 35, 35, 34, 35, 47],
        '7.2': [122, 58, 35, 35, 34, 35, 47],
        '7.3': [122, 58, 35, 35, 34, 35, 43],
        '7.4': [122, 58, 35, 35, 34, 35, 43],
    }
    # SQL_DECIMAL, SQL_TYPE_TIMESTAMP, SQL_LONGVARCHAR, SQL_WLONGVARCHAR, SQL_LONGVARBINARY,
    # SQL_SS_XML, SQL_SS_TIMESTAMPOFFSET (the FreeTDS ODBC driver at 7.4).
    ODBC = [3, 93, -1, -10, -4, -152, -155]
    # The SQL Server type ids pytds reports: SYBMONEY4 122, SYBDATETIME4 58, TEXT 35,
    # NTEXT 99, IMAGE 34, XML 241 (NTEXT before 7.2), DATETIMEOFFSETN 43 (NVARCHAR 231).
    PYTDS = {
        '7.1': [122, 58, 35, 99, 34, 99, 231],
        '7.2': [122, 58, 35, 99, 34, 241, 231],
        '7.3': [122, 58, 35, 99, 34, 241, 43],
        '7.4': [122, 58, 35, 99, 34, 241, 43],
    }
    TEDIOUS = {
        '7.1': ['MoneyN', 'DateTimeN', 'Text', 'NText', 'Image', 'NText', 'NVarChar'],
        '7.2': ['MoneyN', 'DateTimeN', 'Text', 'NText', 'Image', 'Xml', 'NVarChar'],
        '7.3': ['MoneyN', 'DateTimeN', 'Text', 'NText', 'Image', 'Xml', 'DateTimeOffset'],
        '7.4': ['MoneyN', 'DateTimeN', 'Text', 'NText', 'Image', 'Xml', 'DateTimeOffset'],
    }

    @classmethod
    def setUpClass(cls):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('create table wire_types (id int primary key, %s)' % ', '.join(
                    '%s %s' % (name, declared) for name, declared, _, _ in cls.COLUMNS))
                for row_id, k in ((1, 2), (3, 3)):
                    cur.execute('insert into wire_types values (%d, %s)' % (
                        row_id, ', '.join(c[k] for c in cls.COLUMNS)))
                cur.execute('insert into wire_types (id) values (2)')
        finally:
            conn.close()

    def select(self, row_id):
        return 'select %s from wire_types where id = %d' % (', '.join(self.NAMES), row_id)

    def test_dblib_types_and_values(self):
        for version in self.VERSIONS:
            with self.subTest(version=version):
                r = server.dblib('query', self.select(1) + '; ' + self.select(2),
                                 env_extra={'TDSVER': version})
                types = [[int(t) for t in f] for k, f in cs.parse_helper_output(r.out)
                         if k == 'TYPES']
                self.assertEqual(types, [self.DBLIB[version]] * 2, r.describe())
                (_, first), (_, second) = cs.helper_results(r.out)
                row = first[0]
                self.assertEqual(row[0], '12.3456')
                self.assertRegex(row[1], r'^Jan 31 2024 +10:21(:00(:000)?)? *AM$')
                self.assertEqual(row[2:6], ['hello text', 'Жук ntext', '0102ff', '<a b="1"/>'])
                if version in ('7.1', '7.2'):
                    self.assertEqual(row[6], '2024-01-31 10:20:30.123 +02:00')
                else:
                    self.assertRegex(row[6], r'^Jan 31 2024 +10:20:30')
                self.assertEqual(second, [[None] * 7])

    def test_odbc_types_and_values(self):
        r = server.odbc('exec', self.select(1), self.select(2), self.select(3))
        types = [[int(t) for t in f] for k, f in cs.parse_helper_output(r.out) if k == 'TYPES']
        self.assertEqual(types, [self.ODBC] * 3, r.describe())
        rows = [rs[0] for _, rs in cs.helper_results(r.out)]
        self.assertEqual(rows[0], ['12.3456', '2024-01-31 10:21:00', 'hello text', 'Жук ntext',
                                   '0102ff', '<a b="1"/>', '2024-01-31 10:20:30.123 +02:00'])
        self.assertEqual(rows[1], [None] * 7)
        self.assertEqual(rows[2][:2], ['-214748.3648', '2079-06-06 23:59:00'])
        self.assertEqual(rows[2][2:4], ['', ''])

    def test_pytds_types_and_values(self):
        import pytds
        versions = {'7.1': pytds.tds_base.TDS71, '7.2': pytds.tds_base.TDS72,
                    '7.3': pytds.tds_base.TDS73, '7.4': pytds.tds_base.TDS74}
        for version in self.VERSIONS:
            with self.subTest(version=version):
                conn = server.pytds(tds_version=versions[version])
                try:
                    with conn.cursor() as cur:
                        cur.execute(self.select(1))
                        self.assertEqual([d[1] for d in cur.description], self.PYTDS[version])
                        row = cur.fetchone()
                        cur.execute(self.select(2))
                        self.assertEqual(list(cur.fetchone()), [None] * 7)
                        cur.execute(self.select(3))
                        edge = cur.fetchone()
                finally:
                    conn.close()
                self.assertEqual(row[0], decimal.Decimal('12.3456'))
                self.assertEqual(row[1], datetime.datetime(2024, 1, 31, 10, 21))
                self.assertEqual(list(row[2:6]), ['hello text', 'Жук ntext', b'\x01\x02\xff',
                                                  '<a b="1"/>'])
                if version in ('7.1', '7.2'):
                    self.assertEqual(row[6], '2024-01-31 10:20:30.123 +02:00')
                else:
                    self.assertEqual(row[6].utcoffset(), datetime.timedelta(hours=2))
                    self.assertEqual(row[6].replace(tzinfo=None),
                                     datetime.datetime(2024, 1, 31, 10, 20, 30, 123000))
                # 29.998 s rounds down; the smallmoney floor travels exactly.
                self.assertEqual(edge[0], decimal.Decimal('-214748.3648'))
                self.assertEqual(edge[1], datetime.datetime(2079, 6, 6, 23, 59))
                self.assertEqual(list(edge[2:5]), ['', '', b'\x00'])

    def test_tedious_types_and_values(self):
        for version in self.VERSIONS:
            with self.subTest(version=version):
                login, answers = server.tedious(
                    [{'query': self.select(1)}, {'query': self.select(2)}],
                    tds_version=self.TEDIOUS_VERSION[version])
                self.assertIsNone(login)
                first, second = answers
                self.assertIsNone(first['error'])
                self.assertEqual([c['type'] for c in first['columns']], self.TEDIOUS[version])
                row = first['rows'][0]
                self.assertEqual(row[0], 12.3456)
                self.assertEqual(row[2:6], ['hello text', 'Жук ntext', {'hex': '0102ff'},
                                            '<a b="1"/>'])
                if version in ('7.1', '7.2'):
                    self.assertEqual(row[6], '2024-01-31 10:20:30.123 +02:00')
                else:
                    # tedious gives the instant; +02:00 makes it 08:20:30.123 UTC.
                    self.assertEqual(row[6], {'date': '2024-01-31T08:20:30.123Z'})
                self.assertEqual(second['rows'], [[None] * 7])


class DeclaredWireTypesTest(unittest.TestCase):
    """numeric and decimal, one type under two names, each on its own token as SQL Server
    sends it (NUMERICN 0x6C, DECIMALN 0x6A), for columns and for CAST alike; and the (max)
    types as the TDS version the client logged in with requires: PLP nvarchar, varchar and
    varbinary from 7.2, ntext, text and image before (7.1 has no PLP). The server decides
    from the TDSVersion of LOGIN7 alone, whichever client sends it. pytds logs in with 7.4 by
    default and reads PLP then; its cursor.description still says 99 (ntext) for any
    nvarchar(max), since its NVarCharMax reader reports that type id, and 106 for numeric,
    so the names are checked through DB-Library and tedious, and pytds shows the rest."""

    VERSIONS = ('7.1', '7.2', '7.3', '7.4')
    TEDIOUS_VERSION = {'7.1': '7_1', '7.2': '7_2', '7.3': '7_3_A', '7.4': '7_4'}
    COLUMNS = [
        ('d_numeric', 'numeric(12,3)', '123456789.125'),
        ('d_decimal', 'decimal(12,3)', '-0.5'),
        ('d_nvmax', 'nvarchar(max)', "N'Жук max'"),
        ('d_vmax', 'varchar(max)', "'plain max'"),
        ('d_vbmax', 'varbinary(max)', '0x00ff10'),
    ]
    SELECT = ('select d_numeric, d_decimal, d_nvmax, d_vmax, d_vbmax, '
              'cast(d_decimal as numeric(5,1)) as c_numeric, '
              'cast(d_numeric as decimal(15,2)) as c_decimal '
              'from declared_wire where id = %d')
    OLD = {'7.1'}
    # dbcoltype: SYBNUMERIC 108, SYBDECIMAL 106; SYBTEXT 35 and SYBIMAGE 34 at 7.1, then
    # FreeTDS's SYBCHAR 47 and SYBBINARY 45 for the PLP types.
    DBLIB_OLD = [108, 106, 35, 35, 34, 108, 106]
    DBLIB_PLP = [108, 106, 47, 47, 45, 108, 106]
    TEDIOUS_OLD = ['NumericN', 'DecimalN', 'NText', 'Text', 'Image', 'NumericN', 'DecimalN']
    TEDIOUS_PLP = ['NumericN', 'DecimalN', 'NVarChar', 'VarChar', 'VarBinary', 'NumericN',
                   'DecimalN']
    # pytds's type ids: NTEXT 99 for nvarchar(max) at every version (see above), then TEXT 35
    # and IMAGE 34 at 7.1, VARCHAR 167 and VARBINARY 165 as PLP.
    PYTDS_OLD = [99, 35, 34]
    PYTDS_PLP = [99, 167, 165]
    VALUES = ['123456789.125', '-0.500', 'Жук max', 'plain max', '00ff10', '-0.5',
              '123456789.13']

    @classmethod
    def setUpClass(cls):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('create table declared_wire (id int primary key, %s)' % ', '.join(
                    '%s %s' % (name, declared) for name, declared, _ in cls.COLUMNS))
                cur.execute('insert into declared_wire values (1, %s)' % ', '.join(
                    value for _, _, value in cls.COLUMNS))
                cur.execute('insert into declared_wire (id) values (2)')
        finally:
            conn.close()

    def test_dblib_types_and_values(self):
        for version in self.VERSIONS:
            with self.subTest(version=version):
                r = server.dblib('query', self.SELECT % 1 + '; ' + self.SELECT % 2,
                                 env_extra={'TDSVER': version})
                types = [[int(t) for t in f] for k, f in cs.parse_helper_output(r.out)
                         if k == 'TYPES']
                expected = self.DBLIB_OLD if version in self.OLD else self.DBLIB_PLP
                self.assertEqual(types, [expected] * 2, r.describe())
                (_, first), (_, second) = cs.helper_results(r.out)
                self.assertEqual(first, [self.VALUES], r.describe())
                self.assertEqual(second, [[None] * 7], r.describe())

    def test_tedious_types_and_values(self):
        for version in self.VERSIONS:
            with self.subTest(version=version):
                login, answers = server.tedious(
                    [{'query': self.SELECT % 1}, {'query': self.SELECT % 2}],
                    tds_version=self.TEDIOUS_VERSION[version])
                self.assertIsNone(login)
                first, second = answers
                self.assertIsNone(first['error'])
                expected = self.TEDIOUS_OLD if version in self.OLD else self.TEDIOUS_PLP
                self.assertEqual([c['type'] for c in first['columns']], expected)
                self.assertEqual([(c['precision'], c['scale']) for c in first['columns']][:2],
                                 [(12, 3), (12, 3)])
                self.assertEqual(first['rows'], [[123456789.125, -0.5, 'Жук max', 'plain max',
                                                  {'hex': '00ff10'}, -0.5, 123456789.13]])
                self.assertEqual(second['rows'], [[None] * 7])

    def test_pytds_types_and_values(self):
        import pytds
        versions = {'7.1': pytds.tds_base.TDS71, '7.2': pytds.tds_base.TDS72,
                    '7.3': pytds.tds_base.TDS73, '7.4': pytds.tds_base.TDS74}
        for version in self.VERSIONS:
            with self.subTest(version=version):
                conn = server.pytds(tds_version=versions[version])
                try:
                    with conn.cursor() as cur:
                        cur.execute(self.SELECT % 1)
                        codes = [d[1] for d in cur.description]
                        row = cur.fetchone()
                        cur.execute(self.SELECT % 2)
                        nulls = cur.fetchone()
                finally:
                    conn.close()
                expected = self.PYTDS_OLD if version in self.OLD else self.PYTDS_PLP
                self.assertEqual(codes[2:5], expected)
                self.assertEqual(list(row), [decimal.Decimal('123456789.125'),
                                             decimal.Decimal('-0.500'), 'Жук max', 'plain max',
                                             b'\x00\xff\x10', decimal.Decimal('-0.5'),
                                             decimal.Decimal('123456789.13')])
                self.assertEqual(list(nulls), [None] * 7)


class ConversionsInExpressionsTest(unittest.TestCase):
    """Conversions as SQL Server makes them inside an expression, not only where a column
    stores the value: CAST and CONVERT to smalldatetime round to the minute (29.998 s and less
    down, 29.999 s up) and to datetime to 1/300 s (.000, .003, .007), so the value computes
    and compares as what it became; a text next to a number in '+' becomes that number or
    fails with 245; a date and time text with more fraction digits than the type takes (3 for
    datetime and smalldatetime, 7 for datetime2) fails with 241, in CAST and on write alike.
    https://learn.microsoft.com/en-us/sql/t-sql/data-types/smalldatetime-transact-sql
    https://learn.microsoft.com/en-us/sql/t-sql/data-types/datetime-transact-sql
    https://learn.microsoft.com/en-us/sql/t-sql/data-types/data-type-precedence-transact-sql"""

    DATE_TEXT = "convert(varchar(27), %s, 121)"
    # (case, select-list expression, the value both clients see)
    VALUES = [
        ('smalldatetime rounds 29.998 s down',
         DATE_TEXT % "cast('2024-01-02 03:04:29.998' as smalldatetime)",
         '2024-01-02 03:04:00.000'),
        ('smalldatetime rounds 29.999 s up',
         DATE_TEXT % "cast('2024-01-02 03:04:29.999' as smalldatetime)",
         '2024-01-02 03:05:00.000'),
        ('smalldatetime rounds into the next day',
         DATE_TEXT % "convert(smalldatetime, '2024-01-02 23:59:59')", '2024-01-03 00:00:00.000'),
        ('a rounded smalldatetime computes as its minute',
         "datediff(second, '2024-01-02 03:04:00', "
         "cast('2024-01-02 03:04:30' as smalldatetime))", 60),
        ('a rounded smalldatetime has its minute',
         "datepart(minute, cast('2024-01-02 03:04:30' as smalldatetime))", 5),
        ('datetime .001 becomes .000',
         DATE_TEXT % "cast('2024-01-02 03:04:05.001' as datetime)", '2024-01-02 03:04:05.000'),
        ('datetime .002 becomes .003',
         DATE_TEXT % "cast('2024-01-02 03:04:05.002' as datetime)", '2024-01-02 03:04:05.003'),
        ('datetime .005 becomes .007',
         DATE_TEXT % "convert(datetime, '2024-01-02 03:04:05.005')", '2024-01-02 03:04:05.007'),
        ('datetime .009 becomes .010',
         DATE_TEXT % "cast('2024-01-02 03:04:05.009' as datetime)", '2024-01-02 03:04:05.010'),
        ('a datetime computes as its tick',
         "datediff(millisecond, '2024-01-02', cast('2024-01-02 00:00:00.002' as datetime))", 3),
        ('datetime2 takes seven fraction digits',
         DATE_TEXT % "cast('2024-01-02 03:04:05.1234567' as datetime2(7))",
         '2024-01-02 03:04:05.1234567'),
        ('a number text next to an int is added', "'1' + 1", 2),
        ('an int next to a number text is added', "1 + '2'", 3),
        ('texts still join', "'x' + 'y'", 'xy'),
        ('a text next to NULL is NULL', "'a' + NULL", None),
    ]
    DATE_WORDS = 'Conversion failed when converting date and/or time from character string.'
    # (case, statement, error number, words)
    REFUSED = [
        ('a text that is no int', "select 'a' + 1", 245,
         "Conversion failed when converting the varchar value 'a' to data type int."),
        ('a text that is no int, after the int', "select 1 + 'a'", 245,
         "Conversion failed when converting the varchar value 'a' to data type int."),
        ('a text that is no float', "select 'a' + 1.5e0", 8114,
         'Error converting data type varchar to float.'),
        ('four fraction digits to datetime',
         "select cast('2024-01-02 03:04:05.1234' as datetime)", 241, DATE_WORDS),
        ('four fraction digits to smalldatetime',
         "select convert(smalldatetime, '2024-01-02 03:04:05.1234')", 241, DATE_WORDS),
        ('eight fraction digits to datetime2',
         "select cast('2024-01-02 03:04:05.12345678' as datetime2)", 241, DATE_WORDS),
        ('four fraction digits written to datetime',
         "insert into conv_dates (dt) values ('2024-01-02 03:04:05.1234')", 241, DATE_WORDS),
        ('eight fraction digits written to datetime2',
         "insert into conv_dates (dt2) values ('2024-01-02 03:04:05.12345678')", 241,
         DATE_WORDS),
        ('a smalldatetime that rounds past its last minute',
         "select cast('2079-06-06 23:59:30' as smalldatetime)", 242,
         'The conversion of a varchar data type to a smalldatetime data type resulted in an '
         'out-of-range value.'),
        ('a datetime that rounds past its last day',
         "select cast('9999-12-31 23:59:59.999' as datetime)", 242,
         'The conversion of a varchar data type to a datetime data type resulted in an '
         'out-of-range value.'),
    ]

    @classmethod
    def setUpClass(cls):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('create table conv_dates (dt datetime, dt2 datetime2(7))')
        finally:
            conn.close()

    def test_values_through_pytds_and_tedious(self):
        login, answers = server.tedious([{'query': 'select %s' % expr}
                                         for _, expr, _ in self.VALUES])
        self.assertIsNone(login)
        for (case, expr, want), answer in zip(self.VALUES, answers):
            with self.subTest(case=case, client='tedious'):
                self.assertIsNone(answer['error'], answer)
                self.assertEqual(answer['rows'], [[want]])
            with self.subTest(case=case, client='pytds'):
                o = cs.run_with(server, 'pytds', 'select %s' % expr)
                self.assertTrue(o.ok, o.detail)
                self.assertEqual(o.rows, [[want]])

    def test_refusals_through_pytds_and_tedious(self):
        login, answers = server.tedious([{'query': sql} for _, sql, _, _ in self.REFUSED])
        self.assertIsNone(login)
        for (case, sql, number, words), answer in zip(self.REFUSED, answers):
            with self.subTest(case=case, client='tedious'):
                self.assertIsNotNone(answer['error'], answer)
                self.assertEqual((answer['error']['number'], answer['error']['message']),
                                 (number, words))
            with self.subTest(case=case, client='pytds'):
                o = cs.run_with(server, 'pytds', sql)
                self.assertFalse(o.ok, o.detail)
                self.assertEqual(o.numbers, {number}, o.detail)
                self.assertIn(words, o.text)
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('select count(*) from conv_dates')
                self.assertEqual(cur.fetchall(), [(0,)])
        finally:
            conn.close()


class SqlVariantTest(unittest.TestCase):
    """sql_variant as SSVARIANTTYPE ([MS-TDS] 2.2.5.5.4): each value carries its own base
    type, here the type of how the engine stores it (int, bigint, float, nvarchar,
    varbinary). DB-Library reports the column as SYBVARIANT (98); FreeTDS's dbconvert cannot
    turn one into text and its ODBC driver loops in SQLGetData on one, so the values are
    checked through pytds and tedious."""

    VALUES = [('42', 42), ('5000000000', 5000000000), ('2.5', 2.5), ("N'Жук'", 'Жук'),
              ('0x0102', b'\x01\x02'), ('NULL', None)]

    @classmethod
    def setUpClass(cls):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('create table variants (id int primary key, v sql_variant)')
                for k, (literal, _) in enumerate(cls.VALUES):
                    cur.execute('insert into variants values (%d, %s)' % (k, literal))
        finally:
            conn.close()

    SELECT = 'select v from variants order by id'

    def test_pytds(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute(self.SELECT)
                self.assertEqual(cur.description[0][1], 98)
                self.assertEqual([r[0] for r in cur.fetchall()], [v for _, v in self.VALUES])
        finally:
            conn.close()

    def test_tedious(self):
        # tedious hands a bigint over as a string, as it does for bigint columns.
        expected = [42, '5000000000', 2.5, 'Жук', {'hex': '0102'}, None]
        for version in ('7_1', '7_4'):
            with self.subTest(version=version):
                login, answers = server.tedious([{'query': self.SELECT}], tds_version=version)
                self.assertIsNone(login)
                self.assertEqual(answers[0]['columns'][0]['type'], 'Variant')
                self.assertEqual([r[0] for r in answers[0]['rows']], expected)

    # CAST(x AS sql_variant) and SERVERPROPERTY keep the base type the value has.
    CASTS = [
        ('42', 42),
        ('cast(7 as tinyint)', 7),
        ('cast(-7 as smallint)', -7),
        ('cast(9000000000 as bigint)', 9000000000),
        ('cast(1 as bit)', True),
        ('cast(12.345 as decimal(10,3))', decimal.Decimal('12.345')),
        ('cast(12.34 as money)', decimal.Decimal('12.3400')),
        ('cast(12.34 as smallmoney)', decimal.Decimal('12.3400')),
        ('cast(1.5 as float)', 1.5),
        ('cast(1.5 as real)', 1.5),
        ("cast('2024-01-31' as date)", datetime.date(2024, 1, 31)),
        ("cast('10:20:30.123456' as time)", datetime.time(10, 20, 30, 123456)),
        ("cast('2024-01-31 10:20:30.123' as datetime)",
         datetime.datetime(2024, 1, 31, 10, 20, 30, 123000)),
        ("cast('2024-01-31 10:20:00' as smalldatetime)", datetime.datetime(2024, 1, 31, 10, 20)),
        ("cast('2024-01-31 10:20:30.123456' as datetime2)",
         datetime.datetime(2024, 1, 31, 10, 20, 30, 123456)),
        ("cast('6F9619FF-8B86-D011-B42D-00C04FC964FF' as uniqueidentifier)",
         uuid.UUID('6F9619FF-8B86-D011-B42D-00C04FC964FF')),
        ("'abc'", 'abc'),
        ("N'Жук'", 'Жук'),
        ("cast('ab' as char(4))", 'ab  '),
        ("cast(N'ab' as nchar(4))", 'ab  '),
        ('0x0102ff', b'\x01\x02\xff'),
        ('cast(0x0102 as binary(4))', b'\x01\x02\x00\x00'),
    ]

    def test_pytds_cast_base_types(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                for literal, expected in self.CASTS:
                    with self.subTest(value=literal):
                        cur.execute('select cast(%s as sql_variant)' % literal)
                        self.assertEqual(cur.description[0][1], 98)
                        self.assertEqual(cur.fetchall(), [(expected,)])
                cur.execute("select serverproperty('ProductVersion'), "
                            "serverproperty('EngineEdition')")
                self.assertEqual([d[1] for d in cur.description], [98, 98])
                self.assertEqual(cur.fetchall(), [('16.0.1000.0', 3)])
        finally:
            conn.close()

    def test_dblib_type(self):
        r = server.dblib('query', 'select v from variants where id = 5')
        types = [f for k, f in cs.parse_helper_output(r.out) if k == 'TYPES']
        self.assertEqual(types, [['98']], r.describe())


def normalize_null(client, value):
    if client == 'bsqldb' and value == 'NULL':
        return None
    return value


if __name__ == '__main__':
    unittest.main(verbosity=2)
