/* dblib_batch_login: the fewest round trips a DB-Library client needs for what the tool's
 * FreeTDS login does, the anchor of the latency figures. It logs in and sends the
 * statements it is given as one batch, reading every result to its end (a statement the
 * server refuses does not stop it). It prints one line:
 *
 *     login_ms=L total_ms=T results=N
 *
 * login_ms runs from dbopen to its return, total_ms from dbopen to the batch's last
 * result; the process's start is in neither.
 *
 *     dblib_batch_login HOST PORT USER < password line, then the batch's text
 *
 * The password comes on standard input, never on the command line. The client
 * configuration (TDS version, character set) is FreeTDS's, from FREETDSCONF: the same as
 * the tool's when both read the same file. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sybdb.h>
#include <time.h>

static double nowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static int onError(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr,
                   char *oserrstr)
{
    (void)dbproc;
    (void)dberr;
    (void)oserr;
    (void)oserrstr;
    /* A statement the server refuses is reported through the message handler already. */
    if (dberr != SYBESMSG) {
        fprintf(stderr, "dblib_batch_login: %s (severity %d)\n", dberrstr ? dberrstr : "error",
                severity);
    }
    return INT_CANCEL;
}

static int onMessage(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity, char *msgtext,
                     char *srvname, char *proc, int line)
{
    (void)dbproc;
    (void)msgstate;
    (void)srvname;
    (void)proc;
    (void)line;
    if (severity > 10) {
        fprintf(stderr, "dblib_batch_login: server message %d: %s\n", (int)msgno, msgtext);
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: dblib_batch_login HOST PORT USER < password, batch\n");
        return 2;
    }
    char password[256];
    if (fgets(password, sizeof password, stdin) == NULL) {
        fprintf(stderr, "dblib_batch_login: no password on standard input\n");
        return 2;
    }
    password[strcspn(password, "\r\n")] = '\0';
    size_t size = 0;
    size_t capacity = 65536;
    char *batch = malloc(capacity);
    size_t got;
    while (batch != NULL && (got = fread(batch + size, 1, capacity - size - 1, stdin)) > 0) {
        size += got;
        if (capacity - size < 2) {
            capacity *= 2;
            batch = realloc(batch, capacity);
        }
    }
    if (batch == NULL || size == 0) {
        fprintf(stderr, "dblib_batch_login: no batch on standard input\n");
        return 2;
    }
    batch[size] = '\0';
    char server[512];
    snprintf(server, sizeof server, "%s:%s", argv[1], argv[2]);

    if (dbinit() == FAIL) {
        return 1;
    }
    dberrhandle(onError);
    dbmsghandle(onMessage);
    const double start = nowMs();
    LOGINREC *login = dblogin();
    DBSETLUSER(login, argv[3]);
    DBSETLPWD(login, password);
    DBSETLCHARSET(login, "UTF-8");
    memset(password, 0, sizeof password);
    DBPROCESS *dbproc = dbopen(login, server);
    dbloginfree(login);
    if (dbproc == NULL) {
        return 1;
    }
    const double loggedIn = nowMs();
    if (dbcmd(dbproc, batch) == FAIL || dbsqlsend(dbproc) == FAIL) {
        return 1;
    }
    /* dbsqlok fails when the first statement does; the results after it still come. */
    dbsqlok(dbproc);
    int results = 0;
    int failed = 0;
    RETCODE rc;
    while ((rc = dbresults(dbproc)) != NO_MORE_RESULTS) {
        if (rc == FAIL) {
            if (DBDEAD(dbproc) || ++failed > 1000) {
                return 1;
            }
            continue;
        }
        ++results;
        STATUS row;
        while ((row = dbnextrow(dbproc)) != NO_MORE_ROWS && row != FAIL) {
        }
    }
    const double end = nowMs();
    printf("login_ms=%.3f total_ms=%.3f results=%d\n", loggedIn - start, end - start, results);
    dbclose(dbproc);
    dbexit();
    free(batch);
    return 0;
}
