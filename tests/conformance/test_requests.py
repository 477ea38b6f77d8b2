"""Requests beyond plain batches, each answered by tedious and by a second client that
shares no code with it: output parameters of procedure calls (RETURNVALUE tokens)."""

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


if __name__ == '__main__':
    unittest.main(verbosity=2)
