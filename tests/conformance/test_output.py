"""What clients read right after a login and what a write returns: OUTPUT inserted/deleted
on INSERT, UPDATE and DELETE (refused with 334 for a table with a trigger, as SQL Server
does), DATABASEPROPERTYEX and the date format in master.dbo.syslanguages. Each case is
answered by tedious and by pytds, each on a table of its own, and both must give the
expected rows or error number."""

import decimal
import os
import sqlite3
import unittest

import pytds

import conformance_support as cs

server = None

CLIENTS = ('tedious', 'pytds')


def setUpModule():
    global server
    server = cs.module_server()
    conn = server.pytds()
    with conn.cursor() as cur:
        for client in CLIENTS:
            cur.execute('create table out_%s (id int identity primary key, name nvarchar(20), '
                        "n decimal(10,2) default 1.5)" % client)
            cur.execute('create table out_trig_%s (id int identity primary key, '
                        'name nvarchar(20))' % client)
    conn.close()
    # No T-SQL here makes a trigger: it goes into the database file itself.
    db = sqlite3.connect(os.path.join(server.data_dir, 'sample.sqlite'))
    for client in CLIENTS:
        db.execute('create trigger out_trig_%s_seen after insert on out_trig_%s '
                   'begin select 1; end' % (client, client))
    db.commit()
    db.close()


def tearDownModule():
    if server is not None:
        server.stop()


def plain(value):
    if isinstance(value, decimal.Decimal):
        return float(value)
    return value


def pytds_answers(statements):
    answers = []
    conn = server.pytds()
    try:
        for sql in statements:
            try:
                with conn.cursor() as cur:
                    cur.execute(sql)
                    rows = cur.fetchall() if cur.description else []
                answers.append(([[plain(v) for v in r] for r in rows], None))
            except pytds.Error as e:
                answers.append((None, getattr(e, 'msg_no', -1)))
    finally:
        conn.close()
    return answers


def tedious_answers(statements):
    login, answers = server.tedious([{'query': sql} for sql in statements])
    assert login is None, login
    return [(None, a['error']['number']) if a['error'] else (a['rows'], None)
            for a in answers]


class OutputTest(unittest.TestCase):
    # In order: each step sees what the ones before it did. {t}: the client's own table.
    STEPS = [
        ("insert into out_{c} (name) output inserted.id, inserted.name, inserted.n "
         "values (N'a')", [[1, 'a', 1.5]], None),
        ("insert into out_{c} (name, n) output inserted.* values (N'b', 2.25)",
         [[2, 'b', 2.25]], None),
        ("update out_{c} set name = N'z' output inserted.id, inserted.name as renamed "
         "where id = 1", [[1, 'z']], None),
        ("update out_{c} set n = n + 1 output inserted.n where id > 100", [], None),
        ("delete from out_{c} output deleted.id, deleted.name where id = 2", [[2, 'b']], None),
        ("insert into out_{c} (name) output deleted.name values (N'x')", None, 4104),
        ("update out_{c} set name = N'y' output inserted.no_such_column where id = 1", None,
         207),
        ("insert into out_trig_{c} (name) output inserted.name values (N'x')", None, 334),
        ("insert into out_trig_{c} (name) values (N'x')", [], None),
        ("select count(*) from out_trig_{c}", [[1]], None),
        # Its trigger is for INSERT alone: an UPDATE may return its rows.
        ("update out_trig_{c} set name = N'y' output inserted.name where id = 1", [['y']], None),
        ("select id, name from out_{c} order by id", [[1, 'z']], None),
    ]

    def test_output(self):
        for client in CLIENTS:
            statements = [sql.format(c=client) for sql, _, _ in self.STEPS]
            got = (tedious_answers if client == 'tedious' else pytds_answers)(statements)
            for (sql, rows, number), (got_rows, got_number) in zip(self.STEPS, got):
                with self.subTest(client=client, sql=sql):
                    self.assertEqual(got_number, number, got_rows)
                    if rows is not None:
                        self.assertEqual(got_rows, rows)


class SessionFactsTest(unittest.TestCase):
    CASES = [
        ("select convert(nvarchar(128), databasepropertyex(db_name(), 'Collation')) as c, "
         "convert(nvarchar(20), databasepropertyex(db_name(), 'Status')) as s, "
         "convert(nvarchar(20), databasepropertyex(N'sample', 'Updateability')) as u, "
         "convert(nvarchar(20), databasepropertyex(N'no_such_db', 'Status')) as x",
         [['SQL_Latin1_General_CP1_CI_AS', 'ONLINE', 'READ_WRITE', None]]),
        ("select dateformat, name from master.dbo.syslanguages where langid = @@langid",
         [['mdy', 'us_english']]),
        ("select dateformat from master..syslanguages where name = N'us_english'", [['mdy']]),
        # What a DB-Library login of the tool reads, in one batch.
        ("select convert(nvarchar(128), isnull(databasepropertyex(db_name(), 'Collation'), "
         "serverproperty('Collation'))), (select dateformat from master.dbo.syslanguages "
         "where langid = @@langid), convert(nvarchar(128), serverproperty('ProductVersion'))",
         [['SQL_Latin1_General_CP1_CI_AS', 'mdy', '16.0.1000.0']]),
    ]

    def test_facts(self):
        statements = [sql for sql, _ in self.CASES]
        for client, got in (('tedious', tedious_answers(statements)),
                            ('pytds', pytds_answers(statements))):
            for (sql, rows), (got_rows, got_number) in zip(self.CASES, got):
                with self.subTest(client=client, sql=sql):
                    self.assertIsNone(got_number)
                    self.assertEqual(got_rows, rows)


if __name__ == '__main__':
    unittest.main()
