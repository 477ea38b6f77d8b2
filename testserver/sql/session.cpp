#include "sql/session_impl.h"

namespace tds {

namespace {

std::atomic<int> nextSpid{51};

} // namespace

Session::Impl::Impl(Engine &e) : engine(e)
{
    state.dataDir = e.dataDir();
    state.spid = nextSpid.fetch_add(1);
}

void Session::Impl::closeDb()
{
    if (db != nullptr) {
        sqlite3_close_v2(db);
        db = nullptr;
    }
}

bool Session::Impl::openDb(const std::string &name, std::string &actualName)
{
    const auto found = findDatabase(state.dataDir, name);
    if (!found) {
        return false;
    }
    sqlite3 *handle = openDatabaseFile(databasePath(state.dataDir, *found), busyTimeoutMs);
    if (handle == nullptr) {
        return false;
    }
    registerFunctions(handle, &state);
    registerColumnCheckFunctions(handle);
    createCatalogViews(handle);
    // Every thousand VM steps: a cancelled request stops inside a long statement too.
    sqlite3_progress_handler(handle, 1000, &Impl::progress, this);
    columnChecks = ColumnCheckState{};
    closeDb();
    attached.clear();
    db = handle;
    actualName = *found;
    state.database = *found;
    return true;
}

VariableTypes Session::Impl::typesOf(const Variables &vars) const
{
    return [&vars](const std::string &name) -> std::optional<ColumnInfo> {
        auto it = vars.find(name);
        if (it == vars.end() || it->second.typeText.empty()) {
            return std::nullopt;
        }
        return it->second.type;
    };
}

ErrorContext Session::Impl::errorContext(const Run &run, std::size_t b, std::size_t e,
                                         const Translation *tr) const
{
    ErrorContext ctx;
    ctx.verb = tr != nullptr ? tr->verb : std::string();
    ctx.database = state.database;
    ctx.spellings = tr != nullptr ? &tr->spellings : nullptr;
    ctx.lastToken = e > b && e <= run.tokens.size() ? run.tokens[e - 1].text : "";
    ctx.spid = state.spid;
    ctx.line = b < run.tokens.size() ? run.tokens[b].line : 1;
    ctx.db = db;
    return ctx;
}

void Session::Impl::fail(Run &run, const Message &m, FailureKind kind)
{
    failWithCount(run, m, kind, false, 0);
}

void Session::Impl::failWithCount(Run &run, const Message &m, FailureKind kind, bool hasCount,
                                  std::int64_t count)
{
    state.lastError = m.number;
    run.sink.error(m);
    ErrorAction action = kind.raised ? ErrorAction::Statement : actionOf(m.number);
    if (state.xactAbort && m.severity > 10 && !kind.raised) {
        action = ErrorAction::Batch;
    }
    if (action == ErrorAction::Statement && kind.dml && m.severity > 10) {
        Message terminated;
        terminated.number = 3621;
        terminated.state = 0;
        terminated.severity = 0;
        terminated.text = "The statement has been terminated.";
        terminated.line = m.line;
        run.sink.info(terminated);
    }
    run.sink.statementDone(hasCount && !state.nocount, count, true);
    if (action == ErrorAction::Batch) {
        // The batch ends here, and with it the transaction: SQL Server rolls it back.
        if (state.trancount > 0) {
            endTransaction(false);
            run.sink.transactionChanged(false, false);
        }
        batchAborted = true;
        run.ended = true;
    } else if (action == ErrorAction::Scope) {
        run.ended = true;
    }
}

void Session::Impl::failSqlite(Run &run, int rc, std::size_t b, std::size_t e,
                               const Translation *tr, std::string duplicateKey)
{
    ErrorContext ctx = errorContext(run, b, e, tr);
    ctx.duplicateKey = std::move(duplicateKey);
    fail(run, mapSqliteError(rc, sqlite3_errmsg(db), ctx),
         FailureKind{tr != nullptr && tr->reportsCount, false});
}

void Session::Impl::done(Run &run, bool hasCount, std::int64_t count)
{
    state.lastError = 0;
    run.sink.statementDone(hasCount && !state.nocount, count, false);
}

/// SQLite ends a transaction by itself on some errors; keep @@TRANCOUNT honest.
void Session::Impl::syncTransaction(Run *run)
{
    if (sqliteTransaction && db != nullptr && sqlite3_get_autocommit(db) != 0) {
        sqliteTransaction = false;
        state.trancount = 0;
        if (run != nullptr) {
            run->sink.transactionChanged(false, false);
        }
    }
}

void Session::Impl::afterCancel(const GuardedSink &sink)
{
    // With XACT_ABORT on, a cancel (a client's timeout) rolls the transaction back; without
    // it only the statement ended and the transaction stays the client's.
    if (sink.stopped && state.xactAbort && state.trancount > 0) {
        endTransaction(false);
    }
}

/// Before a statement that may write inside a T-SQL transaction.
bool Session::Impl::ensureWriteTransaction(Run &run, std::size_t b, std::size_t e)
{
    if (state.trancount == 0 || sqliteTransaction) {
        return true;
    }
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        failSqlite(run, rc, b, e, nullptr);
        return false;
    }
    sqliteTransaction = true;
    return true;
}

/// Ends the T-SQL transaction, committing or rolling back what it wrote.
int Session::Impl::endTransaction(bool commit)
{
    int rc = SQLITE_OK;
    if (sqliteTransaction) {
        rc = sqlite3_exec(db, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK && commit) {
            return rc; // still open: the caller reports the error
        }
        sqliteTransaction = false;
    }
    state.trancount = 0;
    savepoints.clear();
    return rc;
}

bool Session::Impl::bindParameters(Run &run, sqlite3_stmt *st, const Translation &tr, std::size_t b)
{
    for (std::size_t k = 0; k < tr.parameters.size(); ++k) {
        auto it = run.vars.find(tr.parameters[k]);
        if (it == run.vars.end()) {
            fail(run, makeError(137, 15,
                                "Must declare the scalar variable \"" + tr.parameters[k] + "\".",
                                run.tokens[b].line, 2));
            return false;
        }
        bindValue(st, static_cast<int>(k + 1), it->second.value);
    }
    return true;
}

/// Runs a one-row SELECT with the translation's parameters bound; nullopt after an error
/// has been reported.
std::optional<Value> Session::Impl::selectFirstValue(Run &run, const std::string &sql,
                                                     const Translation &tr, std::size_t b,
                                                     std::size_t e)
{
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
        failSqlite(run, rc, b, e, &tr);
        return std::nullopt;
    }
    std::optional<Value> v;
    if (bindParameters(run, st, tr, b)) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            v = valueOfColumn(st, 0);
        } else {
            failSqlite(run, rc, b, e, &tr);
        }
    }
    sqlite3_finalize(st);
    return v;
}

/// Evaluates an expression, converted to typeText when given. nullopt after an error
/// has been reported.
std::optional<Value> Session::Impl::evaluate(Run &run, std::size_t b, std::size_t e,
                                             const std::string &typeText, std::string prefixSql)
{
    Translation tr =
        translateExpression(run.tokens, run.match, b, e, typesOf(run.vars), translateOptions());
    if (tr.error) {
        fail(run, makeError(tr.error->number, 15, tr.error->message, tr.error->line));
        return std::nullopt;
    }
    std::string expr = tr.sql;
    if (!prefixSql.empty()) {
        // SET @v += x: "@v += " arrives as "<name> <op> "; the variable itself is bound
        // as the last parameter.
        const std::size_t space = prefixSql.find(' ');
        tr.parameters.push_back(prefixSql.substr(0, space));
        const std::string op = prefixSql.substr(space);
        // SET @v /= 0 divides by zero as surely as @v / 0 does.
        const bool divides = op == " / " || op == " % ";
        expr = "?" + std::to_string(tr.parameters.size()) + op +
               (divides ? "tds_divisor(" + tr.sql + ")" : "(" + tr.sql + ")");
    }
    const std::string sql = typeText.empty()
                                ? "SELECT " + expr
                                : "SELECT tds_cast((" + expr + "), " + quoteString(typeText) + ")";
    return selectFirstValue(run, sql, tr, b, e);
}

void Session::Impl::runText(const std::string &text, GuardedSink &sink, Variables &vars)
{
    Run run{sink, vars, {}, {}, false};
    if (auto err = tokenize(text, run.tokens)) {
        sink.error(makeError(err->number, 15, err->message, err->line));
        sink.statementDone(false, 0, true);
        return;
    }
    run.match = matchParentheses(run.tokens);
    std::vector<Statement> statements;
    if (auto err = parseBatch(run.tokens, statements)) {
        sink.error(makeError(err->number, err->number == 50000 ? 16 : 15, err->message, err->line));
        sink.statementDone(false, 0, true);
        return;
    }
    // SQL Server compiles the whole batch before running any of it, so a syntax
    // error anywhere means nothing runs.
    if (!checkSyntax(run, statements, true)) {
        return;
    }
    runList(run, statements, true);
}

bool Session::Impl::isProcedureCall(const Run &run, const Statement &s, bool firstInBatch) const
{
    // A batch may start with a procedure name without EXEC.
    if (!firstInBatch || s.kind != Statement::Kind::Plain) {
        return false;
    }
    std::size_t k = s.begin;
    std::string last;
    bool expectName = true;
    while (k < s.end && ((expectName && run.tokens[k].isName()) || run.tokens[k].isSymbol("."))) {
        expectName = run.tokens[k].isSymbol(".");
        if (!expectName) {
            last = run.tokens[k].text;
        }
        ++k;
    }
    return last.size() > 3 && iequals(last.substr(0, 3), "sp_") &&
           !isStatementKeyword(run.tokens[s.begin]);
}

bool Session::Impl::isSqlStatement(const Run &run, const Statement &s, bool firstInBatch) const
{
    if (s.kind != Statement::Kind::Plain || s.begin >= s.end) {
        return false;
    }
    const Token &f = run.tokens[s.begin];
    static constexpr std::string_view kOwn[] = {
        "GO",    "BEGIN", "COMMIT",  "ROLLBACK", "SAVE",      "USE",       "SET",     "DECLARE",
        "PRINT", "EXEC",  "EXECUTE", "RETURN",   "RAISERROR", "THROW",     "WAITFOR", "WHILE",
        "MERGE", "GRANT", "REVOKE",  "DENY",     "DBCC",      "CHECKPOINT"};
    for (std::string_view w : kOwn) {
        if (f.is(w)) {
            return false;
        }
    }
    if ((f.is("CREATE") || f.is("DROP")) && s.begin + 1 < s.end &&
        run.tokens[s.begin + 1].is("DATABASE")) {
        return false;
    }
    return !isProcedureCall(run, s, firstInBatch);
}

bool Session::Impl::checkSyntax(Run &run, const std::vector<Statement> &list, bool top)
{
    bool first = top;
    for (const Statement &s : list) {
        if (s.kind != Statement::Kind::Plain) {
            if (!checkSyntax(run, s.body, false)) {
                return false;
            }
            first = false;
            continue;
        }
        if (!isSqlStatement(run, s, first)) {
            first = false;
            continue;
        }
        first = false;
        Translation tr = translateStatement(run.tokens, run.match, s.begin, s.end,
                                            typesOf(run.vars), translateOptions());
        if (tr.error) {
            run.sink.error(makeError(tr.error->number, tr.error->number == 50000 ? 16 : 15,
                                     tr.error->message, tr.error->line));
            run.sink.statementDone(false, 0, true);
            return false;
        }
        if (auto m =
                legacyComparison(db, run.tokens, run.match, s.begin, s.end, typesOf(run.vars))) {
            state.lastError = m->number;
            run.sink.error(*m);
            run.sink.statementDone(false, 0, true);
            return false;
        }
        if (!tr.otherDatabases.empty() && !attachDatabases(run, tr, s.begin)) {
            return false;
        }
        sqlite3_stmt *st = nullptr;
        const int rc =
            sqlite3_prepare_v2(db, tr.sql.c_str(), static_cast<int>(tr.sql.size()), &st, nullptr);
        sqlite3_finalize(st);
        if (rc != SQLITE_OK && isCompileError(sqlite3_errmsg(db))) {
            ErrorContext ctx = errorContext(run, s.begin, s.end, &tr);
            const Message m = mapSqliteError(rc, sqlite3_errmsg(db), ctx);
            state.lastError = m.number;
            run.sink.error(m);
            run.sink.statementDone(false, 0, true);
            return false;
        }
    }
    return true;
}

void Session::Impl::runList(Run &run, const std::vector<Statement> &list, bool top)
{
    bool first = top;
    for (const Statement &s : list) {
        if (run.sink.stopped || run.ended || batchAborted) {
            return;
        }
        runStatement(run, s, first);
        first = false;
    }
}

void Session::Impl::runStatement(Run &run, const Statement &s, bool firstInBatch)
{
    switch (s.kind) {
    case Statement::Kind::Block:
        runList(run, s.body, false);
        return;
    case Statement::Kind::If: {
        const auto cond = evaluateCondition(run, s.begin + 1, s.condEnd);
        if (!cond) {
            return;
        }
        if (*cond) {
            runStatement(run, s.body[0], false);
        } else if (s.hasElse) {
            runStatement(run, s.body[1], false);
        }
        return;
    }
    case Statement::Kind::Plain:
        break;
    }
    if (s.begin >= s.end) {
        return;
    }
    const Token &f = run.tokens[s.begin];
    if (f.is("GO") && firstInBatch) {
        // A GO line that begins the batch is a call of a procedure named go.
        execute(run, s.begin, s.end);
        return;
    }
    if (isProcedureCall(run, s, firstInBatch)) {
        execute(run, s.begin, s.end);
        return;
    }
    if (f.is("BEGIN")) {
        beginTran(run, s);
    } else if (f.is("COMMIT")) {
        commitTran(run, s);
    } else if (f.is("ROLLBACK")) {
        rollbackTran(run, s);
    } else if (f.is("SAVE")) {
        saveTran(run, s);
    } else if (f.is("USE")) {
        use(run, s);
    } else if (f.is("SET")) {
        set(run, s);
    } else if (f.is("DECLARE")) {
        declare(run, s);
    } else if (f.is("PRINT")) {
        print(run, s);
    } else if (f.is("EXEC") || f.is("EXECUTE")) {
        execute(run, s.begin + 1, s.end);
    } else if (f.is("RETURN")) {
        run.ended = true;
    } else if (f.is("RAISERROR")) {
        raiseError(run, s);
    } else if (f.is("THROW")) {
        throwError(run, s);
    } else if (f.is("WAITFOR")) {
        waitFor(run, s);
    } else if (f.is("CHECKPOINT")) {
        done(run);
    } else if ((f.is("CREATE") || f.is("DROP")) && s.begin + 1 < s.end &&
               run.tokens[s.begin + 1].is("DATABASE")) {
        databaseStatement(run, s);
    } else if (f.is("WHILE") || f.is("MERGE") || f.is("GRANT") || f.is("REVOKE") || f.is("DENY") ||
               f.is("DBCC")) {
        fail(run, makeError(50000, 16, toUpper(f.text) + " is not supported by this test server.",
                            f.line));
    } else {
        runSql(run, s.begin, s.end);
    }
    syncTransaction(&run);
}

std::optional<bool> Session::Impl::evaluateCondition(Run &run, std::size_t b, std::size_t e)
{
    Translation tr =
        translateExpression(run.tokens, run.match, b, e, typesOf(run.vars), translateOptions());
    if (tr.error) {
        fail(run, makeError(tr.error->number, 15, tr.error->message, tr.error->line));
        return std::nullopt;
    }
    const std::string sql = "SELECT CASE WHEN (" + tr.sql + ") THEN 1 ELSE 0 END";
    const std::optional<Value> v = selectFirstValue(run, sql, tr, b, e);
    if (!v) {
        return std::nullopt;
    }
    // The CASE above always yields the integer 0 or 1.
    return v->i != 0;
}

Session::Session(Engine &engine) : d(std::make_unique<Impl>(engine)) {}

Session::~Session() = default;

std::optional<Message> Session::open(const std::string &database)
{
    const std::string name = database.empty() ? std::string("master") : database;
    std::string actual;
    if (!d->openDb(name, actual)) {
        Message m;
        m.number = 4060;
        m.state = 1;
        m.severity = 11;
        m.text = "Cannot open database \"" + name + "\" requested by the login. The login failed.";
        return m;
    }
    // The SET options a login starts with depend on what its LOGIN7 said: DB-Library's
    // non-ANSI defaults without the ODBC flag.
    setDefaults(SessionDefaults::forLogin(loginFlags().odbc()));
    return std::nullopt;
}

std::optional<Message> Session::resetKeepingTransaction(const std::string &database)
{
    d->prepared.clear();
    setDefaults(SessionDefaults::forLogin(loginFlags().odbc()));
    const std::string name = database.empty() ? std::string("master") : database;
    if (!iequals(name, d->state.database) && !d->sqliteTransaction) {
        // A fresh handle on the login's database, without the old one's #temp tables; a
        // transaction that has not written yet has nothing on the old handle to lose.
        std::string actual;
        if (!d->openDb(name, actual)) {
            Message m;
            m.number = 4060;
            m.state = 1;
            m.severity = 11;
            m.text =
                "Cannot open database \"" + name + "\" requested by the login. The login failed.";
            return m;
        }
        return std::nullopt;
    }
    // Same handle (or one the transaction has written through, which SQLite cannot carry
    // to another file): its #temp tables go.
    std::vector<std::string> temps;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(d->db,
                           "SELECT name FROM temp.sqlite_schema WHERE type = 'table' "
                           "AND substr(name, 1, 1) = '#'",
                           -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            temps.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        }
    }
    sqlite3_finalize(st);
    for (const std::string &t : temps) {
        const std::string drop = "DROP TABLE temp." + quoteName(t);
        sqlite3_exec(d->db, drop.c_str(), nullptr, nullptr, nullptr);
    }
    return std::nullopt;
}

const std::string &Session::currentDatabase() const
{
    return d->state.database;
}

bool Session::Impl::attachDatabases(Run &run, const Translation &tr, std::size_t b)
{
    for (const std::string &name : tr.otherDatabases) {
        if (std::find(attached.begin(), attached.end(), name) != attached.end()) {
            continue;
        }
        const auto found = findDatabase(state.dataDir, name);
        if (!found) {
            fail(run, makeError(911, 16,
                                "Database '" + name +
                                    "' does not exist. Make sure that the name is entered "
                                    "correctly.",
                                run.tokens[b].line));
            return false;
        }
        const std::string path = databasePath(state.dataDir, *found);
        std::string quoted;
        for (char c : name) {
            quoted.push_back(c);
            if (c == '"') {
                quoted.push_back('"');
            }
        }
        sqlite3_stmt *st = nullptr;
        const std::string sql = "ATTACH DATABASE ? AS \"" + quoted + "\"";
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(st);
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) {
            fail(run, makeError(50000, 16, "The database '" + name + "' could not be opened.",
                                run.tokens[b].line));
            return false;
        }
        attached.push_back(name);
    }
    return true;
}

int Session::spid() const
{
    return d->state.spid;
}

void Session::setSpid(int spid)
{
    d->state.spid = spid;
}

void Session::setEncrypted(bool encrypted)
{
    d->state.encrypted = encrypted;
}

void Session::setDefaults(const SessionDefaults &defaults)
{
    // Every SET option the engine keeps goes back to where a login starts it.
    SessionState &s = d->state;
    s.ansiNulls = defaults.ansiNulls;
    s.ansiWarnings = defaults.ansiWarnings;
    s.concatNullYieldsNull = defaults.concatNullYieldsNull;
    s.nocount = false;
    s.xactAbort = false;
    s.arithAbort = false;
    s.textSize = defaults.textSize;
    d->busyTimeoutMs = Impl::kDefaultBusyTimeoutMs;
    if (d->db != nullptr) {
        sqlite3_busy_timeout(d->db, d->busyTimeoutMs);
    }
}

void Session::executeBatch(const std::string &sqlUtf8, ResultSink &sink)
{
    GuardedSink guarded(sink);
    if (d->db == nullptr) {
        guarded.error(makeError(4060, 11, "No database is open for this session."));
        guarded.statementDone(false, 0, true);
        return;
    }
    Variables vars;
    d->batchAborted = false;
    const Impl::ActiveSink active(*d, guarded);
    d->runText(sqlUtf8, guarded, vars);
    d->afterCancel(guarded);
    if (guarded.dones == 0) {
        guarded.statementDone(false, 0, false);
    }
}

void Session::executeRpc(const std::string &procName, const std::vector<RpcParam> &params,
                         ResultSink &sink)
{
    GuardedSink guarded(sink);
    if (d->db == nullptr) {
        guarded.error(makeError(4060, 11, "No database is open for this session."));
        guarded.statementDone(false, 0, true);
        return;
    }
    Variables vars;
    d->batchAborted = false;
    const Impl::ActiveSink active(*d, guarded);
    Impl::Run run{guarded, vars, {}, {}, false};
    d->callProcedure(run, procName, params);
    d->afterCancel(guarded);
    d->syncTransaction(&run);
    if (guarded.dones == 0) {
        guarded.statementDone(false, 0, false);
    }
}

void Session::beginTransaction()
{
    ++d->state.trancount;
}

void Session::commitTransaction()
{
    if (d->endTransaction(true) != SQLITE_OK) {
        // Nothing can report it here; do not leave the client in a half-open state.
        d->endTransaction(false);
    }
}

void Session::rollbackTransaction()
{
    d->endTransaction(false);
}

bool Session::inTransaction() const
{
    d->syncTransaction(nullptr);
    return d->state.trancount > 0;
}

} // namespace tds
