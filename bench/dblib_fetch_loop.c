/* dblib_fetch_loop: the fastest a DB-Library client can take rows on this machine, the
 * anchor the tool's fetch is measured against. It logs in, runs one statement and reads
 * every row with dbnextrow, touching each column with dbdata and dbdatlen and formatting
 * nothing. It prints one line:
 *
 *     rows=N first_row_ms=F total_ms=T tds=V cpu_ms=C
 *
 * first_row_ms runs from dbsqlexec to the first row, total_ms from dbsqlexec to the last;
 * cpu_ms is the processor time the loop took over the same span (user and system), which
 * moves much less than the wall time with what else the machine runs.
 *
 *     dblib_fetch_loop HOST PORT USER DATABASE SQL < password
 *
 * The password comes on standard input, never on the command line. The client
 * configuration (TDS version, character set) is FreeTDS's, from FREETDSCONF: the same as
 * the tool's when both read the same file. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sybdb.h>
#include <time.h>

static double cpuMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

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
    (void)severity;
    (void)dberr;
    (void)oserr;
    (void)oserrstr;
    fprintf(stderr, "dblib_fetch_loop: %s\n", dberrstr ? dberrstr : "error");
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
        fprintf(stderr, "dblib_fetch_loop: server message %d: %s\n", (int)msgno, msgtext);
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: dblib_fetch_loop HOST PORT USER DATABASE SQL < password\n");
        return 2;
    }
    char password[256];
    if (fgets(password, sizeof password, stdin) == NULL) {
        fprintf(stderr, "dblib_fetch_loop: no password on standard input\n");
        return 2;
    }
    password[strcspn(password, "\r\n")] = '\0';
    char server[512];
    snprintf(server, sizeof server, "%s:%s", argv[1], argv[2]);

    if (dbinit() == FAIL) {
        return 1;
    }
    dberrhandle(onError);
    dbmsghandle(onMessage);
    LOGINREC *login = dblogin();
    DBSETLUSER(login, argv[3]);
    DBSETLPWD(login, password);
    DBSETLCHARSET(login, "UTF-8");
    memset(password, 0, sizeof password);
    DBPROCESS *dbproc = dbopen(login, server);
    dbloginfree(login);
    if (dbproc == NULL || dbuse(dbproc, argv[4]) == FAIL) {
        return 1;
    }
    if (dbcmd(dbproc, argv[5]) == FAIL) {
        return 1;
    }

    const double start = nowMs();
    const double cpuStart = cpuMs();
    double firstRow = -1;
    long long rows = 0;
    long long touched = 0;
    if (dbsqlexec(dbproc) == FAIL) {
        return 1;
    }
    RETCODE rc;
    while ((rc = dbresults(dbproc)) != NO_MORE_RESULTS) {
        if (rc == FAIL) {
            return 1;
        }
        const int columns = dbnumcols(dbproc);
        STATUS status;
        while ((status = dbnextrow(dbproc)) != NO_MORE_ROWS) {
            if (status == FAIL) {
                return 1;
            }
            if (firstRow < 0) {
                firstRow = nowMs() - start;
            }
            for (int c = 1; c <= columns; ++c) {
                const BYTE *data = dbdata(dbproc, c);
                touched += dbdatlen(dbproc, c) + (data != NULL ? data[0] : 0);
            }
            ++rows;
        }
    }
    const double total = nowMs() - start;
    const double cpu = cpuMs() - cpuStart;
    printf("rows=%lld first_row_ms=%.3f total_ms=%.3f tds=%d cpu_ms=%.3f touched=%lld\n", rows,
           firstRow, total, dbtds(dbproc), cpu, touched & 1);
    dbclose(dbproc);
    dbexit();
    return 0;
}
