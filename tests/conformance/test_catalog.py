"""Catalog answers: exec sp_tables as a batch, and the ODBC catalog functions SQLTables,
SQLPrimaryKeys and SQLColumns, which the FreeTDS driver turns into sp_tables, sp_pkeys and
sp_columns RPC requests and whose columns it renames by position."""

import unittest

import conformance_support as cs

server = None

SP_TABLES_COLUMNS = ['TABLE_QUALIFIER', 'TABLE_OWNER', 'TABLE_NAME', 'TABLE_TYPE', 'REMARKS']
ODBC_TABLES_COLUMNS = ['TABLE_CAT', 'TABLE_SCHEM', 'TABLE_NAME', 'TABLE_TYPE', 'REMARKS']
ODBC_PKEYS_COLUMNS = ['TABLE_CAT', 'TABLE_SCHEM', 'TABLE_NAME', 'COLUMN_NAME', 'KEY_SEQ',
                      'PK_NAME']
ODBC_COLUMNS_COLUMNS = ['TABLE_CAT', 'TABLE_SCHEM', 'TABLE_NAME', 'COLUMN_NAME', 'DATA_TYPE',
                        'TYPE_NAME', 'COLUMN_SIZE', 'BUFFER_LENGTH', 'DECIMAL_DIGITS',
                        'NUM_PREC_RADIX', 'NULLABLE', 'REMARKS', 'COLUMN_DEF', 'SQL_DATA_TYPE',
                        'SQL_DATETIME_SUB', 'CHAR_OCTET_LENGTH', 'ORDINAL_POSITION',
                        'IS_NULLABLE']


def setUpModule():
    global server
    server = cs.module_server()


def tearDownModule():
    if server is not None:
        server.stop()


def sample_objects():
    """{name: 'TABLE' or 'VIEW'} as the SQLite file holds them, SQLite's own tables aside."""
    rows = server.sqlite_rows('sample', "select name, type from sqlite_master where type in "
                              "('table', 'view') and name not like 'sqlite\\_%' escape '\\'")
    return {name: kind.upper() for name, kind in rows}


class SpTablesTest(unittest.TestCase):

    def test_pytds_batch(self):
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                cur.execute('exec sp_tables null, null, null, null')
                columns = [d[0] for d in cur.description]
                rows = cur.fetchall()
        finally:
            conn.close()
        self.assertEqual(columns, SP_TABLES_COLUMNS)
        objects = sample_objects()
        self.assertIn('customer_orders', objects)
        mine = {r[2]: r[3] for r in rows if r[0] == 'sample' and r[1] == 'dbo'}
        self.assertEqual(mine, objects)
        for row in rows:
            self.assertEqual(len(row), 5)

    def test_bsqldb_batch(self):
        r = server.bsqldb('exec sp_tables null, null, null, null')
        self.assertEqual(r.rc, 0, r.describe())
        rows = [[c.strip() for c in row] for row in cs.bsqldb_rows(r.out)]
        got = {row[2]: row[3] for row in rows if len(row) == 5 and row[:2] == ['sample', 'dbo']}
        self.assertEqual(got, sample_objects(), r.describe())


class OdbcCatalogTest(unittest.TestCase):

    def catalog(self, *args):
        r = server.odbc(*args)
        self.assertEqual(r.rc, 0, r.describe())
        results = cs.helper_results(r.out)
        self.assertEqual(len(results), 1, r.describe())
        return results[0]

    def test_sqltables(self):
        objects = sample_objects()
        tables = {n for n, t in objects.items() if t == 'TABLE'}
        views = {n for n, t in objects.items() if t == 'VIEW'}
        everything = ('TABLE', 'VIEW', 'SYSTEM TABLE')
        # (case, arguments, user objects expected, table types allowed in the answer)
        cases = [
            ('everything', ('-', '-', '-', '-'), tables | views, everything),
            ('tables only', ('-', '-', '-', "'TABLE'"), tables, ('TABLE',)),
            ('views only', ('-', '-', '-', "'VIEW'"), views, ('VIEW',)),
            ('both types', ('-', '-', '-', "'TABLE','VIEW'"), tables | views, ('TABLE', 'VIEW')),
            ('one table', ('-', 'dbo', 'customers', '-'), {'customers'}, everything),
            ('Cyrillic name', ('-', '-', 'Таблица', '-'), {'Таблица'}, everything),
            ('name with ] and space', ('-', '-', 'odd ] name', '-'), {'odd ] name'},
             everything),
            ('pattern', ('-', '-', 'cust%', '-'), {n for n in objects if n.startswith('cust')},
             everything),
            ('no such table', ('-', '-', 'no_such_table', '-'), set(), everything),
        ]
        for name, args, expected, types in cases:
            with self.subTest(case=name):
                columns, rows = self.catalog('tables', *args)
                self.assertEqual(columns, ODBC_TABLES_COLUMNS)
                self.assertEqual({r[2] for r in rows if r[1] == 'dbo'}, expected)
                for row in rows:
                    self.assertEqual(row[0], 'sample')
                    self.assertIn(row[3], types)
                    if row[1] == 'dbo':
                        self.assertEqual(row[3], objects[row[2]])
                    else:
                        # Only the server's own catalog may live outside dbo.
                        self.assertEqual(row[3], 'SYSTEM TABLE', row)

    def test_sqlprimarykeys(self):
        cases = [
            ('customers', ('-', 'dbo', 'customers'), [('customers', 'id', '1')]),
            ('no schema given', ('-', '-', 'orders'), [('orders', 'id', '1')]),
            ('Cyrillic table', ('-', 'dbo', 'Таблица'), [('Таблица', 'id', '1')]),
            ('odd name', ('-', 'dbo', 'odd ] name'), [('odd ] name', 'id', '1')]),
            ('table without a key', ('-', 'dbo', 'event_log'), []),
        ]
        for name, args, expected in cases:
            with self.subTest(case=name):
                columns, rows = self.catalog('pkeys', *args)
                self.assertEqual(columns, ODBC_PKEYS_COLUMNS)
                self.assertEqual([(r[2], r[3], r[4]) for r in rows], expected)
                for row in rows:
                    self.assertEqual(row[:2], ['sample', 'dbo'])
                    self.assertTrue(row[5], 'PK_NAME is empty')

    def test_sqlcolumns(self):
        columns, rows = self.catalog('columns', '-', '-', 'customers', '-')
        self.assertEqual(columns[:18], ODBC_COLUMNS_COLUMNS)
        by_name = {r[3]: dict(zip(ODBC_COLUMNS_COLUMNS, r)) for r in rows}
        self.assertEqual([r[3] for r in rows], ['id', 'name', 'city', 'balance', 'created'])
        cases = [
            ('id', 'int', '4', '0'),
            ('name', 'nvarchar', '-9', '0'),
            ('city', 'nvarchar', '-9', '1'),
            ('balance', 'money', None, '1'),
            ('created', 'datetime', None, '1'),
        ]
        for name, type_name, data_type, nullable in cases:
            with self.subTest(column=name):
                col = by_name[name]
                self.assertEqual(col['TABLE_NAME'], 'customers')
                self.assertEqual(col['TYPE_NAME'], type_name)
                if data_type is not None:
                    self.assertEqual(col['DATA_TYPE'], data_type)
                self.assertEqual(col['NULLABLE'], nullable)
        self.assertEqual(by_name['name']['COLUMN_SIZE'], '100')
        self.assertEqual([r[16] for r in rows], ['1', '2', '3', '4', '5'])


if __name__ == '__main__':
    unittest.main(verbosity=2)
