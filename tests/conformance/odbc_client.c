// An ODBC client for what isql cannot show: catalog functions, native error numbers and
// statements with bound parameters, through unixODBC and the FreeTDS driver.
//
// Usage: odbc_client COMMAND [ARGS...]
//   connect                         logs in and out
//   exec SQL [SQL...]               runs each statement with SQLExecDirect, in turn
//   prepare SQL [PARAM...]          SQLPrepare + SQLExecute with bound parameters
//   direct SQL [PARAM...]           SQLExecDirect with bound parameters
//   tables CATALOG SCHEMA TABLE TYPE, columns CATALOG SCHEMA TABLE COLUMN,
//   pkeys CATALOG SCHEMA TABLE      the catalog functions; "-" passes NULL
// A PARAM is "i:<integer>" or "s:<UTF-8 text>". The connection string comes from the
// environment (CONF_ODBC_CONNECT) so that its password never shows in a process list;
// CONF_QUERY_TIMEOUT (seconds) bounds each statement.
// Output lines are tab-separated: DIAG, COLS, TYPES, ROW, COUNT, CONNECTED.
// Exit codes: 0 success, 2 connect failed, 3 a statement failed, 64 usage.

#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Walks the diagnostic records of a handle from number 1 upward until SQLGetDiagRec stops
// succeeding, which it does after the last record, printing each record's SQLSTATE, native error
// number and message as one DIAG line.
static void printDiagnostics(SQLSMALLINT type, SQLHANDLE handle)
{
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[8] = {0};
        SQLINTEGER native = 0;
        SQLCHAR text[2048] = {0};
        SQLSMALLINT len = 0;
        // A message longer than the 2048-byte buffer comes back cut short with
        // SQL_SUCCESS_WITH_INFO, which SQL_SUCCEEDED accepts, so the shortened text is still
        // printed.
        SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len);
        if (!SQL_SUCCEEDED(rc)) {
            break;
        }
        printf("DIAG\t%s\t%d\t%s\n", (const char *)state, (int)native, (const char *)text);
    }
}

// Escapes tab, newline and backslash so that one cell can never split a ROW line; the backslash
// itself is doubled so that a written "\t" stays apart from an escaped tab.
static void printEscaped(const char *s, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        switch (s[i]) {
        case '\t':
            fputs("\\t", stdout);
            break;
        case '\n':
            fputs("\\n", stdout);
            break;
        case '\\':
            fputs("\\\\", stdout);
            break;
        default:
            putchar(s[i]);
        }
    }
}

// Reads one cell as text in pieces, so long values (nvarchar(max)) arrive whole.
static int printCell(SQLHSTMT stmt, SQLUSMALLINT col)
{
    // SQLGetData with SQL_C_CHAR fills at most 4095 bytes plus a terminator per call and returns
    // SQL_SUCCESS_WITH_INFO while more remains; a 10000-byte value arrives as 4095, 4095 and 1810
    // bytes, the last with SQL_SUCCESS.
    char buf[4096];
    int first = 1;
    for (;;) {
        SQLLEN ind = 0;
        SQLRETURN rc = SQLGetData(stmt, col, SQL_C_CHAR, buf, sizeof buf, &ind);
        // SQL_NO_DATA means an earlier call already returned the whole value.
        if (rc == SQL_NO_DATA) {
            return 0;
        }
        if (!SQL_SUCCEEDED(rc)) {
            printDiagnostics(SQL_HANDLE_STMT, stmt);
            return -1;
        }
        // The first flag keeps "\N" from being printed after pieces of a value have already gone
        // out.
        if (ind == SQL_NULL_DATA) {
            if (first) {
                fputs("\\N", stdout);
            }
            return 0;
        }
        // strlen rather than ind, because ind can hold SQL_NO_TOTAL or the length still remaining,
        // not the bytes placed in this piece.
        size_t got = strlen(buf);
        printEscaped(buf, got);
        first = 0;
        // SQL_SUCCESS marks the last piece; SQL_SUCCESS_WITH_INFO means the value was truncated
        // and the loop reads on.
        if (rc == SQL_SUCCESS) {
            return 0;
        }
    }
}

// Prints every result of an executed statement; returns 0, or 3 after an error.
static int printResults(SQLHSTMT stmt)
{
    int status = 0;
    SQLRETURN rc;
    // A do-while so that the first result set is printed before SQLMoreResults moves past it.
    do {
        SQLSMALLINT ncols = 0;
        // Zero columns means the statement made no result set, such as an insert or update, so the
        // else branch reports its row count instead.
        SQLNumResultCols(stmt, &ncols);
        if (ncols > 0) {
            fputs("COLS", stdout);
            for (SQLUSMALLINT c = 1; c <= ncols; ++c) {
                SQLCHAR name[512] = {0};
                SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
                SQLULEN size = 0;
                SQLDescribeCol(stmt, c, name, sizeof name, &nameLen, &type, &size, &digits,
                               &nullable);
                printf("\t%s", (const char *)name);
            }
            putchar('\n');
            // The SQL type the driver describes each column as (SQL_WLONGVARCHAR -10...).
            fputs("TYPES", stdout);
            for (SQLUSMALLINT c = 1; c <= ncols; ++c) {
                SQLSMALLINT type = 0, digits = 0, nullable = 0;
                SQLULEN size = 0;
                // A second pass only for the types; a NULL name buffer with length 0 asks for no
                // name.
                SQLDescribeCol(stmt, c, NULL, 0, NULL, &type, &size, &digits, &nullable);
                printf("\t%d", (int)type);
            }
            putchar('\n');
            // A failed fetch prints its diagnostics and ends this result set, but the outer loop
            // still moves on to the next result.
            while ((rc = SQLFetch(stmt)) != SQL_NO_DATA) {
                if (!SQL_SUCCEEDED(rc)) {
                    printDiagnostics(SQL_HANDLE_STMT, stmt);
                    status = 3;
                    break;
                }
                fputs("ROW", stdout);
                for (SQLUSMALLINT c = 1; c <= ncols; ++c) {
                    putchar('\t');
                    // A failed cell marks the statement as failed, yet the remaining columns still
                    // print so the ROW line keeps its column count.
                    if (printCell(stmt, c) != 0) {
                        status = 3;
                    }
                }
                putchar('\n');
            }
        } else {
            // Prints -1 when the driver cannot tell how many rows were affected.
            SQLLEN count = -1;
            if (SQL_SUCCEEDED(SQLRowCount(stmt, &count))) {
                printf("COUNT\t%ld\n", (long)count);
            }
        }
        // SQL_NO_DATA here ends the loop normally; SQL_ERROR prints its diagnostics, sets status 3
        // and also ends it, since SQL_SUCCEEDED rejects it.
        rc = SQLMoreResults(stmt);
        if (rc == SQL_ERROR || rc == SQL_SUCCESS_WITH_INFO) {
            printDiagnostics(SQL_HANDLE_STMT, stmt);
            if (rc == SQL_ERROR) {
                status = 3;
            }
        }
    } while (SQL_SUCCEEDED(rc));
    return status;
}

// Turns the return code of an execute or catalog call into output and an exit status, then closes
// the cursor with SQL_CLOSE so that the same statement handle can run the next statement.
static int finishExecute(SQLHSTMT stmt, SQLRETURN rc)
{
    if (rc == SQL_SUCCESS_WITH_INFO || rc == SQL_ERROR) {
        printDiagnostics(SQL_HANDLE_STMT, stmt);
    }
    if (rc == SQL_ERROR) {
        SQLFreeStmt(stmt, SQL_CLOSE);
        return 3;
    }
    // Under ODBC 3 a searched update or delete that touches no rows returns SQL_NO_DATA, shown
    // here as a count of 0.
    if (rc == SQL_NO_DATA) {
        printf("COUNT\t0\n");
        return 0;
    }
    int status = printResults(stmt);
    SQLFreeStmt(stmt, SQL_CLOSE);
    return status;
}

// SQLBindParameter keeps pointers to these fields, so each Param must stay alive until execution
// has finished.
struct Param
{
    SQLINTEGER number;
    SQLLEN length;
    // Points into argv, with no copy.
    const char *text;
};

static int bindParams(SQLHSTMT stmt, int count, char **args, struct Param *params)
{
    for (int i = 0; i < count; ++i) {
        struct Param *p = &params[i];
        SQLUSMALLINT index = (SQLUSMALLINT)(i + 1);
        SQLRETURN rc;
        if (strncmp(args[i], "i:", 2) == 0) {
            // strtol in base 10 with no check: "i:abc" binds 0.
            p->number = (SQLINTEGER)strtol(args[i] + 2, NULL, 10);
            p->length = 0;
            rc = SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                  &p->number, 0, &p->length);
        } else if (strncmp(args[i], "s:", 2) == 0) {
            p->text = args[i] + 2;
            // The length is in bytes of the UTF-8 text, so "s:ü" binds 2.
            p->length = (SQLLEN)strlen(p->text);
            rc = SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 100, 0,
                                  (SQLPOINTER)p->text, p->length, &p->length);
        } else {
            // An unknown prefix ends with the usage status before anything runs.
            return 64;
        }
        if (!SQL_SUCCEEDED(rc)) {
            printDiagnostics(SQL_HANDLE_STMT, stmt);
            return 3;
        }
    }
    return 0;
}

// "-" becomes a NULL pointer with length 0; an empty argument still passes an empty string, not
// NULL.
static SQLCHAR *argOrNull(const char *arg)
{
    return strcmp(arg, "-") == 0 ? NULL : (SQLCHAR *)arg;
}

static SQLSMALLINT argLength(const char *arg)
{
    return strcmp(arg, "-") == 0 ? 0 : SQL_NTS;
}

// argv[1] names the command; each command checks its own argument count, and any mismatch falls
// through to status 64.
static int runCommand(SQLHSTMT stmt, int argc, char **argv)
{
    const char *command = argv[1];
    if (strcmp(command, "connect") == 0) {
        return 0;
    }
    if (strcmp(command, "exec") == 0 && argc >= 3) {
        int status = 0;
        // The statements run one after another on the same handle; a failure does not stop later
        // ones, and status keeps the last nonzero result.
        for (int i = 2; i < argc; ++i) {
            int one = finishExecute(stmt, SQLExecDirect(stmt, (SQLCHAR *)argv[i], SQL_NTS));
            if (one != 0) {
                status = one;
            }
            // END separates the output of each statement.
            printf("END\n");
        }
        return status;
    }
    if ((strcmp(command, "prepare") == 0 || strcmp(command, "direct") == 0) && argc >= 3) {
        int count = argc - 3;
        // At least one element, so that a statement with no parameters still gets a non-null array
        // and is not taken for an allocation failure.
        struct Param *params = calloc((size_t)(count > 0 ? count : 1), sizeof *params);
        if (params == NULL) {
            return 3;
        }
        int status = bindParams(stmt, count, argv + 3, params);
        if (status == 0) {
            SQLRETURN rc;
            if (strcmp(command, "prepare") == 0) {
                // SQLExecute runs only after a successful prepare; otherwise the prepare's own
                // code reaches finishExecute, which prints its diagnostics.
                rc = SQLPrepare(stmt, (SQLCHAR *)argv[2], SQL_NTS);
                if (SQL_SUCCEEDED(rc)) {
                    rc = SQLExecute(stmt);
                }
            } else {
                rc = SQLExecDirect(stmt, (SQLCHAR *)argv[2], SQL_NTS);
            }
            status = finishExecute(stmt, rc);
        }
        // Freed only after finishExecute has read every result, because the bound buffers are used
        // while the statement runs.
        free(params);
        return status;
    }
    SQLRETURN rc;
    if (strcmp(command, "tables") == 0 && argc == 6) {
        rc = SQLTables(stmt, argOrNull(argv[2]), argLength(argv[2]), argOrNull(argv[3]),
                       argLength(argv[3]), argOrNull(argv[4]), argLength(argv[4]),
                       argOrNull(argv[5]), argLength(argv[5]));
    } else if (strcmp(command, "columns") == 0 && argc == 6) {
        rc = SQLColumns(stmt, argOrNull(argv[2]), argLength(argv[2]), argOrNull(argv[3]),
                        argLength(argv[3]), argOrNull(argv[4]), argLength(argv[4]),
                        argOrNull(argv[5]), argLength(argv[5]));
    } else if (strcmp(command, "pkeys") == 0 && argc == 5) {
        rc = SQLPrimaryKeys(stmt, argOrNull(argv[2]), argLength(argv[2]), argOrNull(argv[3]),
                            argLength(argv[3]), argOrNull(argv[4]), argLength(argv[4]));
    } else {
        return 64;
    }
    return finishExecute(stmt, rc);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s connect|exec|prepare|direct|tables|columns|pkeys ...\n",
                argv[0]);
        return 64;
    }
    const char *connect = getenv("CONF_ODBC_CONNECT");
    if (connect == NULL) {
        fprintf(stderr, "CONF_ODBC_CONNECT is not set\n");
        return 64;
    }
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    // The ODBC version must be set on the environment before a connection handle is allocated from
    // it.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    const char *timeout = getenv("CONF_LOGIN_TIMEOUT");
    if (timeout != NULL) {
        // The login timeout must be set before connecting; atoi reads a non-numeric value as 0,
        // which in ODBC means no timeout.
        SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, (SQLPOINTER)(SQLLEN)atoi(timeout), 0);
    }
    SQLCHAR out[1024];
    SQLSMALLINT outLen = 0;
    // NOPROMPT never opens a dialog; the completed connection string written to out is not used.
    SQLRETURN rc = SQLDriverConnect(dbc, NULL, (SQLCHAR *)connect, SQL_NTS, out, sizeof out,
                                    &outLen, SQL_DRIVER_NOPROMPT);
    if (rc == SQL_SUCCESS_WITH_INFO || rc == SQL_ERROR) {
        printDiagnostics(SQL_HANDLE_DBC, dbc);
    }
    // The handles are freed child first, and there is no SQLDisconnect because no connection was
    // made.
    if (!SQL_SUCCEEDED(rc)) {
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        return 2;
    }
    printf("CONNECTED\n");
    // This one statement handle serves every command.
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    // Past it the driver cancels the statement (an ATTENTION) and reports HYT00.
    const char *queryTimeout = getenv("CONF_QUERY_TIMEOUT");
    if (queryTimeout != NULL) {
        SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, (SQLPOINTER)(SQLLEN)atoi(queryTimeout), 0);
    }
    int status = runCommand(stmt, argc, argv);
    // Teardown runs from child to parent: statement, disconnect, connection, environment.
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return status;
}
