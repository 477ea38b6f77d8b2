"""Logging in: right and wrong passwords, unknown users and databases, for every client,
and the TDS version FreeTDS settles on."""

import os
import re
import unittest

import conformance_support as cs

server = None


def setUpModule():
    global server
    server = cs.module_server()


def tearDownModule():
    if server is not None:
        server.stop()


def customer_count():
    return server.sqlite_rows('sample', 'select count(*) from customers')[0][0]


def shows_value(outcome, value):
    """Whether a client's answer carries value, as text or as a typed cell."""
    if outcome.rows is not None:
        return any(str(value) == str(cell).strip() for row in outcome.rows for cell in row)
    return re.search(r'(^|\s)%s(\s|$)' % re.escape(str(value)), outcome.text) is not None


class LoginTest(unittest.TestCase):

    def test_right_password_runs_a_query(self):
        expected = customer_count()
        cases = [(client, user) for client in cs.CLIENTS for user in (cs.USER, cs.COLON_USER)]
        for client, user in cases:
            with self.subTest(client=client, user=user):
                o = cs.run_with(server, client, 'select count(*) from customers', user=user)
                self.assertTrue(o.ok, o.detail)
                self.assertTrue(shows_value(o, expected),
                                'no count %d in the answer:\n%s' % (expected, o.detail))

    def test_wrong_credentials_fail_with_18456(self):
        wrong = 'not-' + server.password[::-1]
        cases = [(client, user, password) for client in cs.CLIENTS
                 for user, password in ((cs.USER, wrong), ('nobody_here', server.password),
                                        (cs.USER, server.password + 'x'),
                                        ('# ' + cs.COMMENT_USER, server.password),
                                        (cs.COMMENT_USER, server.password),
                                        (cs.COLON_USER, server.colon_password.split(':')[0]))]
        for client, user, password in cases:
            with self.subTest(client=client, user=user):
                o = cs.run_with(server, client, 'select 1', user=user, password=password)
                self.assertFalse(o.ok, o.detail)
                self.assertIn("Login failed for user '%s'" % user, o.text, o.detail)
                if o.numbers is not None:
                    self.assertIn(18456, o.numbers, o.detail)
                # assertNotIn would print the password it found.
                self.assertFalse(password in o.text, 'the answer repeats the password')

    def test_unknown_database_is_refused(self):
        for client in cs.CLIENTS:
            with self.subTest(client=client):
                o = cs.run_with(server, client, 'select 1', database='no_such_db')
                self.assertFalse(o.ok, o.detail)
                self.assertIn('no_such_db', o.text, o.detail)
                self.assertTrue('Cannot open database' in o.text or 'does not exist' in o.text,
                                o.detail)
                # pytds folds the messages of a failed login into one exception that keeps
                # only the last number (18456), so its words are the check there.
                if o.numbers is not None and client != 'pytds':
                    self.assertTrue(o.numbers & {4060, 911}, o.detail)

    def test_login_without_database_lands_in_master(self):
        conn = server.pytds(database=None)
        try:
            # pytds keeps the database the server announced in its ENVCHANGE.
            self.assertEqual(conn._conn.env.database, 'master')
            with conn.cursor() as cur:
                with self.assertRaises(cs.pytds.Error) as ctx:
                    cur.execute('select count(*) from customers')
                self.assertEqual(ctx.exception.msg_no, 208)
        finally:
            conn.close()

    def test_login_announces_the_database(self):
        r = server.dblib('version')
        self.assertEqual(r.rc, 0, r.describe())
        messages = cs.helper_messages(r.out)
        self.assertIn(5701, [n for n, _, _ in messages], r.describe())
        texts = [t for n, _, t in messages if n == 5701]
        self.assertIn("Changed database context to 'sample'.", texts, r.describe())

    def test_tds_version_freetds_negotiated(self):
        """FreeTDS's "auto" starts at 7.4; the server must keep it there."""
        r = server.dblib('version')
        self.assertEqual(r.rc, 0, r.describe())
        versions = [f[0] for kind, f in cs.parse_helper_output(r.out) if kind == 'TDS']
        cs.note('DB-Library dbtds(): TDS %s' % versions)
        self.assertEqual(versions, ['7.4'])

        dump = os.path.join(server.dir, 'tdsdump.log')
        r = server.bsqldb('select 1', env_extra={'TDSDUMP': dump})
        self.assertEqual(r.rc, 0, r.describe())
        try:
            with open(dump, encoding='utf-8', errors='replace') as f:
                log = f.read()
        finally:
            # The dump holds the login packet; it must not outlive the test.
            os.remove(dump)
        asked = re.findall(r'Connecting with protocol version (\d+\.\d+)', log)
        answered = re.findall(r'server reports TDS version ([0-9.]+)', log)
        cs.note('TDSDUMP of bsqldb: asked for %s, the server answered %s' % (asked, answered))
        self.assertEqual(asked, ['7.4'])
        self.assertEqual(answered, ['74.0.0.4'])

        r = server.tsql('select 1', options='v')
        lines = sorted({line for line in r.text.splitlines() if 'TDS version' in line})
        cs.note('tsql -o v: %s' % lines)
        self.assertEqual(lines, ['using TDS version 7.4'], r.describe())


if __name__ == '__main__':
    unittest.main(verbosity=2)
