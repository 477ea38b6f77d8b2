"""Requests beyond plain batches, each answered by tedious and by a second client that
shares no code with it: output parameters of procedure calls (RETURNVALUE tokens), save
points through the transaction manager request, and batches that still hold the client
tools' GO separator, which SQL Server refuses."""

import unittest

import pytds

import conformance_support as cs

server = None


def setUpModule():
    global server
    server = cs.module_server()


def tearDownModule():
    if server is not None:
        server.stop()


def as_text(value):
    return None if value is None else str(value)


def tedious_steps(steps):
    login, answers = server.tedious(steps)
    if login is not None:
        raise AssertionError('tedious could not log in: %r' % (login,))
    return answers


class OutputParameterTest(unittest.TestCase):
    """sp_executesql with OUTPUT parameters: each value comes back with its declared type,
    in the order of the call's parameters, before the procedure's end."""

    # name, statement, [(parameter, SQL type, tedious type, tedious options, value,
    # output)], the outputs expected (parameter -> value as text, or None).
    CASES = [
        ('int computed from an input', 'set @x = @y * 6',
         [('y', 'int', 'Int', {}, 7, False), ('x', 'int', 'Int', {}, None, True)],
         {'x': '42'}),
        ('two outputs, second declared first', 'select @a = N\'naïve ☃\', @b = 2',
         [('b', 'bigint', 'BigInt', {}, None, True),
          ('a', 'nvarchar(20)', 'NVarChar', {'length': 20}, None, True)],
         {'a': 'naïve ☃', 'b': '2'}),
        ('decimal rounded to its scale', 'set @d = 12.345',
         [('d', 'decimal(10, 2)', 'Decimal', {'precision': 10, 'scale': 2}, None, True)],
         {'d': '12.35'}),
        ('never assigned stays NULL', 'if 1 = 0 set @x = 1',
         [('x', 'int', 'Int', {}, None, True)],
         {'x': None}),
        ('input value comes back unchanged', 'if 1 = 0 set @x = 1',
         [('x', 'int', 'Int', {}, 5, True)],
         {'x': '5'}),
        ('only the outputs, among inputs', 'set @b = @a + @c',
         [('a', 'int', 'Int', {}, 1, False), ('b', 'int', 'Int', {}, None, True),
          ('c', 'int', 'Int', {}, 2, False)],
         {'b': '3'}),
    ]

    def tedious_outputs(self, statement, params):
        answer = tedious_steps([{'query': statement, 'params': [
            dict(name=name, type=ttype, value=value, output=output, **options)
            for name, _, ttype, options, value, output in params]}])[0]
        return answer, {o['name'].lstrip('@'): as_text(o['value']) for o in answer['outputs']}

    def pytds_outputs(self, statement, params):
        decls = ', '.join('@%s %s%s' % (name, sqltype, ' output' if output else '')
                          for name, sqltype, _, _, _, output in params)
        values = []
        for _, sqltype, _, _, value, output in params:
            values.append(pytds.output(value=value, param_type=sqltype) if output else value)
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                result = cur.callproc('sp_executesql', [statement, decls] + values)
        finally:
            conn.close()
        return {name: as_text(result[k + 2]) for k, (name, *rest) in enumerate(params)
                if rest[-1]}

    def test_outputs_come_back(self):
        for name, statement, params, expected in self.CASES:
            with self.subTest(case=name, client='tedious'):
                answer, got = self.tedious_outputs(statement, params)
                self.assertEqual(got, expected, answer)
                # In the order of the call's parameters.
                self.assertEqual([o['name'].lstrip('@') for o in answer['outputs']],
                                 [p[0] for p in params if p[5]])
            with self.subTest(case=name, client='pytds'):
                self.assertEqual(self.pytds_outputs(statement, params), expected)

    def test_types_of_the_outputs(self):
        answer, _ = self.tedious_outputs(*self.CASES[1][1:3])
        self.assertEqual({o['name'].lstrip('@'): o['type'] for o in answer['outputs']},
                         {'a': 'NVarChar', 'b': 'IntN'})

    def test_output_not_declared_as_output(self):
        # SQL Server refuses a value asked back from a parameter declared without OUTPUT.
        conn = server.pytds()
        try:
            with conn.cursor() as cur:
                with self.assertRaises(pytds.Error) as ctx:
                    cur.callproc('sp_executesql',
                                 ['set @x = 1', '@x int', pytds.output(param_type='int')])
                self.assertEqual(ctx.exception.msg_no, 8162)
                self.assertIn('"@x" was not declared as an OUTPUT parameter', str(ctx.exception))
        finally:
            conn.close()


class ExecOutputTest(unittest.TestCase):
    """EXEC sp_executesql inside a batch: OUTPUT arguments set the caller's variables."""

    # name, batch, the row its final SELECT returns (as text; None: the customers count)
    CASES = [
        ('named argument',
         "declare @n int; exec sp_executesql N'select @c = count(*) from customers', "
         "N'@c int output', @c = @n output; select @n", None),
        ('by position',
         "declare @n int; exec sp_executesql N'set @c = 5', N'@c int output', @n output; "
         "select @n", ['5']),
        ('without OUTPUT at the call the variable keeps its value',
         "declare @n int = 1; exec sp_executesql N'set @c = 5', N'@c int output', @c = @n; "
         "select @n", ['1']),
        ('two, named in another order',
         "declare @n int, @m nvarchar(10); exec sp_executesql "
         "N'set @a = 3; set @b = N''\u00fc''', N'@a int output, @b nvarchar(10) output', "
         "@b = @m output, @a = @n output; select @n, @m", ['3', '\u00fc']),
    ]

    def test_exec_outputs(self):
        count = str(server.sqlite_rows('sample', 'select count(*) from customers')[0][0])
        for name, sql, expected in self.CASES:
            expected = expected or [count]
            with self.subTest(case=name, client='tedious'):
                answer = tedious_steps([{'query': sql, 'batch': True}])[0]
                self.assertIsNone(answer['error'], answer)
                self.assertEqual([as_text(v) for v in answer['rows'][-1]], expected, answer)
            with self.subTest(case=name, client='dblib'):
                r = server.dblib('query', sql)
                self.assertEqual(r.rc, 0, r.describe())
                self.assertEqual(cs.helper_results(r.out)[-1][1], [expected], r.describe())


def pytds_tm(conn, payload):
    """Sends one transaction manager request through pytds's own framing (its packet writer
    and ALL_HEADERS with the transaction descriptor it keeps) and reads the answer with
    pytds's token reader. pytds itself sends only begin, commit and rollback."""
    session = conn._conn.main_session
    session.messages = []
    session.cancel_if_pending()
    with session.querying_context(pytds.tds_base.PacketType.TRANS):
        session._start_query()
        session._writer.write(payload)
    session.process_simple_request()


def tm_name(name):
    data = name.encode('utf-16-le')
    return bytes([len(data)]) + data


class SavepointTest(unittest.TestCase):
    """Save points and the rollback to one through the transaction manager request (packet
    type 0x0E), as tedious's saveTransaction and rollbackTransaction(name) send them."""

    # name, [(request, name)], the rows of savepoint_t left after the final commit
    CASES = [
        ('rollback to a save point keeps what came before',
         [('save', 'sp1'), ('insert', 2), ('rollback', 'sp1'), ('insert', 3)], [1, 3]),
        ('two save points, back to the first',
         [('save', 'a'), ('insert', 2), ('save', 'b'), ('insert', 3), ('rollback', 'a')], [1]),
        ('back to the second keeps the first',
         [('save', 'a'), ('insert', 2), ('save', 'b'), ('insert', 3), ('rollback', 'b')],
         [1, 2]),
        ('a name beyond Latin-1',
         [('save', 'точка'), ('insert', 2), ('rollback', 'точка')], [1]),
    ]

    def setUp(self):
        conn = server.pytds()
        with conn.cursor() as cur:
            cur.execute('if object_id(\'savepoint_t\') is not null drop table savepoint_t')
            cur.execute('create table savepoint_t (a int)')
        conn.close()

    def rows(self):
        return [r[0] for r in server.sqlite_rows('sample', 'select a from savepoint_t order by a')]

    def run_tedious(self, steps):
        program = [{'tran': 'begin', 'name': 'outer'},
                   {'query': 'insert into savepoint_t values (1)', 'batch': True}]
        for what, arg in steps:
            if what == 'insert':
                program.append({'query': 'insert into savepoint_t values (%d)' % arg,
                                'batch': True})
            else:
                program.append({'tran': what, 'name': arg})
        program.append({'query': 'select @@trancount', 'batch': True})
        program.append({'tran': 'commit'})
        answers = tedious_steps(program)
        for a in answers:
            self.assertIsNone(a['error'], answers)
        # The save points leave the transaction open.
        self.assertEqual(answers[-2]['rows'], [[1]], answers)

    def run_pytds(self, steps):
        conn = server.pytds(autocommit=False)
        try:
            with conn.cursor() as cur:
                cur.execute('insert into savepoint_t values (1)')
                for what, arg in steps:
                    if what == 'insert':
                        cur.execute('insert into savepoint_t values (%d)' % arg)
                    elif what == 'save':
                        pytds_tm(conn, (9).to_bytes(2, 'little') + tm_name(arg))
                    else:
                        pytds_tm(conn, (8).to_bytes(2, 'little') + tm_name(arg) + b'\x00')
                cur.execute('select @@trancount')
                self.assertEqual(cur.fetchall(), [(1,)])
            conn.commit()
        finally:
            conn.close()

    def test_savepoints(self):
        for name, steps, expected in self.CASES:
            for client, run in (('tedious', self.run_tedious), ('pytds', self.run_pytds)):
                with self.subTest(case=name, client=client):
                    self.setUp()
                    run(steps)
                    self.assertEqual(self.rows(), expected)

    def test_save_outside_a_transaction(self):
        answers = tedious_steps([{'tran': 'save', 'name': 'sp1'}])
        self.assertEqual(answers[0]['error']['number'], 628, answers)
        conn = server.pytds()
        try:
            with self.assertRaises(pytds.Error) as ctx:
                pytds_tm(conn, (9).to_bytes(2, 'little') + tm_name('sp1'))
            self.assertEqual(ctx.exception.msg_no, 628)
        finally:
            conn.close()


class GoLineTest(unittest.TestCase):
    """SQL Server knows no GO: a batch that still holds a GO line is a procedure call of
    'go' when the line begins it, a syntax error that runs nothing where no name may stand,
    and an alias where one may."""

    # name, batch, error number (None: it runs), the text of the error
    CASES = [
        ('begins the batch', 'go\nselect 1', 2812, "Could not find stored procedure 'go'."),
        ('begins the batch with a count', 'GO 2', 2812,
         "Could not find stored procedure 'GO'."),
        ('after USE', 'use master\ngo\nselect 1', 102, "Incorrect syntax near 'go'."),
        ('after CREATE TABLE', 'create table go_t (a int)\nGO\ninsert into go_t values (1)',
         102, "Incorrect syntax near 'GO'."),
        ('after a WHERE clause', 'select name from customers where id = 1\ngo', 102,
         "Incorrect syntax near 'go'."),
        ('after a semicolon', 'select 1;\ngo', 102, "Incorrect syntax near 'go'."),
        ('alias with a count', 'select 1\ngo 2', 102, "Incorrect syntax near '2'."),
        ('an alias of a select item', 'select 7\ngo', None, None),
    ]

    def test_go_lines(self):
        for name, sql, number, text in self.CASES:
            with self.subTest(case=name, client='tedious'):
                answer = tedious_steps([{'query': sql, 'batch': True}])[0]
                if number is None:
                    self.assertIsNone(answer['error'], answer)
                    self.assertEqual(answer['columns'][0]['name'], 'go', answer)
                    self.assertEqual(answer['rows'], [[7]], answer)
                else:
                    self.assertEqual(answer['error']['number'], number, answer)
                    self.assertEqual(answer['error']['message'], text, answer)
            with self.subTest(case=name, client='dblib'):
                r = server.dblib('query', sql)
                if number is None:
                    self.assertEqual(r.rc, 0, r.describe())
                    self.assertEqual([row for _, rs in cs.helper_results(r.out) for row in rs],
                                     [['7']], r.describe())
                else:
                    self.assertNotEqual(r.rc, 0, r.describe())
                    self.assertIn((number, text),
                                  [(n, t) for n, _, t in cs.helper_messages(r.out)],
                                  r.describe())
        # The syntax error ran nothing of its batch.
        self.assertEqual(server.sqlite_rows('sample', "select count(*) from sqlite_master "
                                                      "where name = 'go_t'"), [(0,)])


if __name__ == '__main__':
    unittest.main(verbosity=2)
