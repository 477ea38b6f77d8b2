// A DB-Library client for what bsqldb cannot show: dbcancel in the middle of a result
// followed by another query on the same connection, and the TDS version FreeTDS settled on.
//
// Usage: dblib_client HOST:PORT USER DATABASE COMMAND [ARGS...]
//   version                 prints "TDS\t<major.minor>"
//   cancel TABLE N          reads N rows of TABLE, cancels, then counts TABLE's rows
//   query SQL               runs SQL and prints every result
// The password comes from the environment (CONF_PASSWORD) so that it never shows in a
// process list; CONF_LOGIN_TIMEOUT (seconds) bounds the login when set.
// Output lines are tab-separated: MSG, ERR, COLS, TYPES, ROW, COUNT, READ, TDS.
// Exit codes: 0 success, 2 login failed, 3 a statement failed, 64 usage.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sybdb.h>
#include <sybfront.h>

static int messageHandler(DBPROCESS *dbproc, DBINT number, int state, int severity, char *text,
                          char *server, char *proc, int line)
{
    (void)dbproc;
    (void)server;
    (void)proc;
    (void)line;
    printf("MSG\t%d\t%d\t%d\t%s\n", (int)number, severity, state, text ? text : "");
    return 0;
}

static int errorHandler(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr,
                        char *oserrstr)
{
    (void)dbproc;
    (void)severity;
    printf("ERR\t%d\t%d\t%s\t%s\n", dberr, oserr, dberrstr ? dberrstr : "",
           oserrstr ? oserrstr : "");
    return INT_CANCEL;
}

static const char *tdsVersionName(int v)
{
    switch (v) {
    case DBTDS_7_0:
        return "7.0";
    case DBTDS_7_1:
        return "7.1";
    case DBTDS_7_2:
        return "7.2";
    case DBTDS_7_3:
        return "7.3";
    case DBTDS_7_4:
        return "7.4";
    case DBTDS_5_0:
        return "5.0";
    default:
        return "unknown";
    }
}

// Values go out as text with tabs, newlines and backslashes escaped, so one row is one line.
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

static void printCell(DBPROCESS *dbproc, int col)
{
    BYTE *data = dbdata(dbproc, col);
    DBINT len = dbdatlen(dbproc, col);
    if (data == NULL && len == 0) {
        fputs("\\N", stdout);
        return;
    }
    int type = dbcoltype(dbproc, col);
    if (type == SYBCHAR || type == SYBVARCHAR || type == SYBTEXT) {
        printEscaped((const char *)data, (size_t)len);
        return;
    }
    DBINT size = 2 * len + 64;
    char *buf = malloc((size_t)size + 1);
    if (buf == NULL) {
        fputs("?", stdout);
        return;
    }
    // A destination length of -1 asks for a terminated string; a positive one would pad
    // an empty value with blanks.
    buf[0] = '\0';
    DBINT out = dbconvert(dbproc, type, data, len, SYBCHAR, (BYTE *)buf, -1);
    if (out < 0) {
        fputs("?", stdout);
    } else {
        printEscaped(buf, strlen(buf));
    }
    free(buf);
}

// Prints every result of the current command batch; returns 0 or 3 when the batch failed.
static int printResults(DBPROCESS *dbproc)
{
    RETCODE rc;
    int status = 0;
    while ((rc = dbresults(dbproc)) != NO_MORE_RESULTS) {
        if (rc == FAIL) {
            status = 3;
            // A lost connection fails every later call too; only a live one has more.
            if (DBDEAD(dbproc)) {
                break;
            }
            continue;
        }
        int ncols = dbnumcols(dbproc);
        if (ncols > 0) {
            fputs("COLS", stdout);
            for (int c = 1; c <= ncols; ++c) {
                printf("\t%s", dbcolname(dbproc, c));
            }
            putchar('\n');
            // The DB-Library type of each column (SYBINT4 56, SYBMONEY4 122, SYBTEXT 35...).
            fputs("TYPES", stdout);
            for (int c = 1; c <= ncols; ++c) {
                printf("\t%d", dbcoltype(dbproc, c));
            }
            putchar('\n');
        }
        RETCODE row;
        while ((row = dbnextrow(dbproc)) != NO_MORE_ROWS) {
            if (row == FAIL) {
                status = 3;
                break;
            }
            fputs("ROW", stdout);
            for (int c = 1; c <= ncols; ++c) {
                putchar('\t');
                printCell(dbproc, c);
            }
            putchar('\n');
        }
        if (DBCOUNT(dbproc) >= 0) {
            printf("COUNT\t%d\n", (int)DBCOUNT(dbproc));
        }
    }
    return status;
}

static int runBatch(DBPROCESS *dbproc, const char *sql)
{
    if (dbcmd(dbproc, sql) == FAIL || dbsqlexec(dbproc) == FAIL) {
        // The server's error already reached the message handler; drain what is left.
        dbcancel(dbproc);
        return 3;
    }
    return printResults(dbproc);
}

static int cancelMidResult(DBPROCESS *dbproc, const char *table, int wanted)
{
    char sql[512];
    snprintf(sql, sizeof sql, "select * from %s", table);
    if (dbcmd(dbproc, sql) == FAIL || dbsqlexec(dbproc) == FAIL || dbresults(dbproc) != SUCCEED) {
        return 3;
    }
    int read = 0;
    while (read < wanted && dbnextrow(dbproc) == REG_ROW) {
        ++read;
    }
    printf("READ\t%d\n", read);
    if (dbcancel(dbproc) != SUCCEED) {
        printf("CANCEL\tFAIL\n");
        return 3;
    }
    printf("CANCEL\tOK\n");
    fflush(stdout);
    snprintf(sql, sizeof sql, "select count(*) from %s", table);
    return runBatch(dbproc, sql);
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s HOST:PORT USER DATABASE version|cancel|query ...\n", argv[0]);
        return 64;
    }
    const char *password = getenv("CONF_PASSWORD");
    if (dbinit() == FAIL) {
        return 2;
    }
    dberrhandle(errorHandler);
    dbmsghandle(messageHandler);
    const char *timeout = getenv("CONF_LOGIN_TIMEOUT");
    if (timeout != NULL) {
        dbsetlogintime(atoi(timeout));
    }
    LOGINREC *login = dblogin();
    DBSETLUSER(login, argv[2]);
    DBSETLPWD(login, password ? password : "");
    DBSETLAPP(login, "conformance");
    DBSETLCHARSET(login, "UTF-8");
    if (argv[3][0] != '\0') {
        DBSETLDBNAME(login, argv[3]);
    }
    DBPROCESS *dbproc = dbopen(login, argv[1]);
    dbloginfree(login);
    if (dbproc == NULL) {
        printf("LOGIN\tFAIL\n");
        dbexit();
        return 2;
    }
    printf("LOGIN\tOK\n");
    int status = 64;
    const char *command = argv[4];
    if (strcmp(command, "version") == 0) {
        printf("TDS\t%s\n", tdsVersionName(dbtds(dbproc)));
        status = 0;
    } else if (strcmp(command, "cancel") == 0 && argc == 7) {
        status = cancelMidResult(dbproc, argv[5], atoi(argv[6]));
    } else if (strcmp(command, "query") == 0 && argc == 6) {
        status = runBatch(dbproc, argv[5]);
    }
    dbclose(dbproc);
    dbexit();
    return status;
}
