// The statements the engine runs itself: transactions, USE, SET, DECLARE, PRINT,
// RAISERROR, THROW, WAITFOR, CREATE and DROP DATABASE.

#include "sql/session_impl.h"

namespace tds {

void Session::Impl::beginTran(Run &run, const Statement &)
{
    if (state.trancount == 0) {
        run.sink.transactionChanged(true, false);
    }
    ++state.trancount;
    state.rowcount = 0;
    done(run);
}

/// COMMIT and ROLLBACK outside a transaction have nothing to end: false after the error.
bool Session::Impl::requireTransaction(Run &run, const Statement &s, int number, const char *verb)
{
    if (state.trancount != 0) {
        return true;
    }
    fail(run, makeError(number, 16,
                        std::string("The ") + verb +
                            " TRANSACTION request has no corresponding BEGIN TRANSACTION.",
                        run.tokens[s.begin].line));
    return false;
}

void Session::Impl::commitTran(Run &run, const Statement &s)
{
    if (!requireTransaction(run, s, 3902, "COMMIT")) {
        return;
    }
    if (state.trancount == 1) {
        const int rc = endTransaction(true);
        if (rc != SQLITE_OK) {
            failSqlite(run, rc, s.begin, s.end, nullptr);
            return;
        }
        run.sink.transactionChanged(false, true);
    } else {
        --state.trancount;
    }
    state.rowcount = 0;
    done(run);
}

namespace {

/// The name after TRAN, TRANSACTION or WORK (or right after the verb); empty for none.
std::string transactionName(const std::vector<Token> &t, const Statement &s)
{
    std::size_t k = s.begin + 1;
    if (k < s.end && (t[k].is("TRAN") || t[k].is("TRANSACTION") || t[k].is("WORK"))) {
        ++k;
    }
    return k < s.end && t[k].isName() ? t[k].text : std::string();
}

std::string savepointSql(const char *verb, const std::string &name)
{
    std::string quoted = "\"";
    for (char c : name) {
        quoted.push_back(c);
        if (c == '"') {
            quoted.push_back('"');
        }
    }
    return std::string(verb) + " " + quoted + "\"";
}

} // namespace

void Session::Impl::saveTran(Run &run, const Statement &s)
{
    const std::string name = toLower(transactionName(run.tokens, s));
    if (name.empty()) {
        fail(run, makeError(102, 15, "Incorrect syntax near 'SAVE'.", run.tokens[s.begin].line));
        return;
    }
    if (state.trancount == 0) {
        fail(run, makeError(628, 16,
                            "Cannot issue SAVE TRANSACTION when there is no active transaction.",
                            run.tokens[s.begin].line));
        return;
    }
    if (!ensureWriteTransaction(run, s.begin, s.end)) {
        return;
    }
    const int rc =
        sqlite3_exec(db, savepointSql("SAVEPOINT", name).c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        failSqlite(run, rc, s.begin, s.end, nullptr);
        return;
    }
    savepoints.push_back(name);
    done(run);
}

void Session::Impl::rollbackTran(Run &run, const Statement &s)
{
    if (!requireTransaction(run, s, 3903, "ROLLBACK")) {
        return;
    }
    const std::string name = toLower(transactionName(run.tokens, s));
    if (!name.empty() &&
        std::find(savepoints.begin(), savepoints.end(), name) != savepoints.end()) {
        // Back to the savepoint: the transaction, its count and the savepoint stay; the
        // savepoints made after it are gone.
        const int rc =
            sqlite3_exec(db, savepointSql("ROLLBACK TO", name).c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            failSqlite(run, rc, s.begin, s.end, nullptr);
            return;
        }
        savepoints.erase(std::find(savepoints.begin(), savepoints.end(), name) + 1,
                         savepoints.end());
        state.rowcount = 0;
        done(run);
        return;
    }
    endTransaction(false);
    state.rowcount = 0;
    run.sink.transactionChanged(false, false);
    done(run);
}

void Session::Impl::use(Run &run, const Statement &s)
{
    if (s.begin + 1 >= s.end || !run.tokens[s.begin + 1].isName()) {
        fail(run, makeError(102, 15, "Incorrect syntax near 'USE'.", run.tokens[s.begin].line));
        return;
    }
    const std::string name = run.tokens[s.begin + 1].text;
    const std::string old = state.database;
    const bool hadWrites = sqliteTransaction;
    std::string actual;
    const bool same = iequals(name, state.database);
    if (same) {
        actual = state.database; // nothing to reopen; temp tables stay
    } else if (!openDb(name, actual)) {
        fail(run, makeError(911, 16,
                            "Database '" + name +
                                "' does not exist. Make sure that the name is entered "
                                "correctly.",
                            run.tokens[s.begin].line));
        return;
    }
    if (hadWrites && !same) {
        // What the transaction wrote belonged to the old file's connection, which
        // closing has rolled back.
        sqliteTransaction = false;
        state.trancount = 0;
        run.sink.transactionChanged(false, false);
    }
    run.sink.databaseChanged(actual, old);
    Message m;
    m.number = 5701;
    m.state = 1;
    m.severity = 0;
    m.text = "Changed database context to '" + actual + "'.";
    m.line = run.tokens[s.begin].line;
    run.sink.info(m);
    state.rowcount = 0;
    done(run);
}

void Session::Impl::set(Run &run, const Statement &s)
{
    const auto &t = run.tokens;
    std::size_t k = s.begin + 1;
    if (k + 1 >= s.end) {
        fail(run, makeError(102, 15, "Incorrect syntax near '" + t[s.end - 1].text + "'.",
                            t[s.begin].line));
        return;
    }
    if (k < s.end && t[k].kind == TokenKind::Variable) {
        const std::string name = toLower(t[k].text);
        auto it = run.vars.find(name);
        if (it == run.vars.end()) {
            fail(run, makeError(137, 15, "Must declare the scalar variable \"" + name + "\".",
                                t[k].line, 2));
            return;
        }
        if (k + 2 > s.end || t[k + 1].kind != TokenKind::Symbol) {
            fail(run, makeError(102, 15, "Incorrect syntax near '" + t[k].text + "'.", t[k].line));
            return;
        }
        const std::string op = t[k + 1].text;
        std::string prefix;
        if (op.size() == 2 && op[1] == '=') {
            const std::string sqlOp = op[0] == '+' && (it->second.type.type == SqlType::VarChar ||
                                                       it->second.type.type == SqlType::NVarChar ||
                                                       it->second.type.type == SqlType::Char ||
                                                       it->second.type.type == SqlType::NChar)
                                          ? "||"
                                          : std::string(1, op[0]);
            prefix = name + " " + sqlOp + " ";
        } else if (op != "=") {
            fail(run, makeError(102, 15, "Incorrect syntax near '" + op + "'.", t[k].line));
            return;
        }
        auto v = evaluate(run, k + 2, s.end, it->second.typeText, prefix);
        if (!v) {
            return;
        }
        run.vars[name].value = std::move(*v);
        state.rowcount = 1;
        done(run);
        return;
    }
    if (k < s.end && t[k].is("TEXTSIZE") && k + 1 < s.end) {
        std::string n = t[k + 1].text;
        if (t[k + 1].isSymbol("-") && k + 2 < s.end) {
            n = "-" + t[k + 2].text;
        }
        const long long size = std::strtoll(n.c_str(), nullptr, 10);
        // 0 returns to SQL Server's default of 4 KB; -1 means as much as there is.
        state.textSize = size == 0  ? 4096
                         : size < 0 ? 2147483647
                                    : static_cast<int>(std::min(size, 2147483647LL));
    } else if (k < s.end && t[k].is("LOCK_TIMEOUT") && k + 1 < s.end) {
        std::string n = t[k + 1].text;
        if (t[k + 1].isSymbol("-")) {
            n = "-1";
        }
        const long ms = std::strtol(n.c_str(), nullptr, 10);
        // SQLite has no "wait forever"; a minute stands in for it.
        busyTimeoutMs = ms < 0 ? 60000 : static_cast<int>(ms);
        sqlite3_busy_timeout(db, busyTimeoutMs);
    } else {
        // SET a, b, c ON|OFF: the ON/OFF options this server honours; others (ANSI_PADDING,
        // QUOTED_IDENTIFIER, ISOLATION LEVEL, DATEFORMAT ...) are accepted as no-ops.
        std::size_t last = s.end - 1;
        const bool on = t[last].is("ON");
        if (on || t[last].is("OFF")) {
            for (std::size_t q = k; q < last; ++q) {
                setOption(t[q].text, on);
            }
        }
    }
    state.rowcount = 0;
    done(run);
}

void Session::Impl::setOption(const std::string &name, bool on)
{
    if (iequals(name, "NOCOUNT")) {
        state.nocount = on;
    } else if (iequals(name, "XACT_ABORT")) {
        state.xactAbort = on;
    } else if (iequals(name, "ANSI_NULLS")) {
        state.ansiNulls = on;
    } else if (iequals(name, "ANSI_WARNINGS")) {
        state.ansiWarnings = on;
    } else if (iequals(name, "CONCAT_NULL_YIELDS_NULL")) {
        state.concatNullYieldsNull = on;
    } else if (iequals(name, "ARITHABORT")) {
        state.arithAbort = on;
    } else if (iequals(name, "ANSI_DEFAULTS")) {
        // Of the options ANSI_DEFAULTS sets, these are the ones this server keeps.
        state.ansiNulls = on;
        state.ansiWarnings = on;
    }
}

TranslateOptions Session::Impl::translateOptions() const
{
    TranslateOptions o;
    o.ansiNulls = state.ansiNulls;
    o.concatNullYieldsNull = state.concatNullYieldsNull;
    o.currentDatabase = state.database;
    return o;
}

void Session::Impl::declare(Run &run, const Statement &s)
{
    const auto &t = run.tokens;
    std::size_t k = s.begin + 1;
    if (k >= s.end) {
        fail(run, makeError(102, 15, "Incorrect syntax near 'DECLARE'.", t[s.begin].line));
        return;
    }
    while (k < s.end) {
        if (t[k].kind != TokenKind::Variable) {
            fail(run, makeError(102, 15, "Incorrect syntax near '" + t[k].text + "'.", t[k].line));
            return;
        }
        const std::string name = toLower(t[k].text);
        ++k;
        if (k < s.end && t[k].is("AS")) {
            ++k;
        }
        if (k < s.end && (t[k].is("TABLE") || t[k].is("CURSOR"))) {
            fail(run, makeError(50000, 16,
                                "DECLARE ... " + toUpper(t[k].text) +
                                    " is not supported by this test server.",
                                t[k].line));
            return;
        }
        std::size_t typeEnd = k;
        int depth = 0;
        while (typeEnd < s.end &&
               !(depth == 0 && (t[typeEnd].isSymbol("=") || t[typeEnd].isSymbol(",")))) {
            if (t[typeEnd].isSymbol("(")) {
                ++depth;
            } else if (t[typeEnd].isSymbol(")")) {
                --depth;
            }
            ++typeEnd;
        }
        const std::string typeText = typeTextOf(t, k, typeEnd);
        const auto type = parseTypeName(typeText);
        if (!type) {
            fail(run, makeError(2715, 16,
                                "Column, parameter, or variable #1: Cannot find data type " +
                                    typeText + ".",
                                t[s.begin].line, 3));
            return;
        }
        if (run.vars.count(name) != 0) {
            fail(run, makeError(134, 15,
                                "The variable name '" + name +
                                    "' has already been declared. Variable names must be "
                                    "unique within a query batch or stored procedure.",
                                t[s.begin].line));
            return;
        }
        Variable var;
        var.type = *type;
        var.typeText = typeText;
        k = typeEnd;
        if (k < s.end && t[k].isSymbol("=")) {
            std::size_t exprEnd = k + 1;
            depth = 0;
            while (exprEnd < s.end && !(depth == 0 && t[exprEnd].isSymbol(","))) {
                if (t[exprEnd].isSymbol("(")) {
                    ++depth;
                } else if (t[exprEnd].isSymbol(")")) {
                    --depth;
                }
                ++exprEnd;
            }
            auto v = evaluate(run, k + 1, exprEnd, typeText);
            if (!v) {
                return;
            }
            var.value = std::move(*v);
            k = exprEnd;
        }
        run.vars[name] = std::move(var);
        if (k < s.end && t[k].isSymbol(",")) {
            ++k;
        }
    }
    done(run);
}

void Session::Impl::print(Run &run, const Statement &s)
{
    auto v = evaluate(run, s.begin + 1, s.end, "");
    if (!v) {
        return;
    }
    Message m;
    m.number = 0;
    m.state = 1;
    m.severity = 0;
    m.text = displayValue(*v);
    m.line = run.tokens[s.begin].line;
    run.sink.info(m);
    state.rowcount = 0;
    done(run);
}

void Session::Impl::raiseError(Run &run, const Statement &s)
{
    const auto &t = run.tokens;
    const std::size_t open = s.begin + 1;
    if (open >= s.end || !t[open].isSymbol("(")) {
        fail(run, makeError(102, 15, "Incorrect syntax near 'RAISERROR'.", t[s.begin].line));
        return;
    }
    const std::size_t close = std::min(run.match[open], s.end);
    std::vector<Value> args;
    std::size_t start = open + 1;
    for (std::size_t q = open + 1; q <= close; ++q) {
        if (q < close && t[q].isSymbol("(")) {
            q = run.match[q];
            continue;
        }
        if (q == close || t[q].isSymbol(",")) {
            auto v = evaluate(run, start, q, "");
            if (!v) {
                return;
            }
            args.push_back(std::move(*v));
            start = q + 1;
        }
    }
    if (args.size() < 3) {
        fail(run, makeError(102, 15, "Incorrect syntax near ')'.", t[s.begin].line));
        return;
    }
    int number = 50000;
    std::string format;
    const int severity = static_cast<int>(args[1].kind == Value::Integer ? args[1].i : 16);
    const int stateNo = static_cast<int>(args[2].kind == Value::Integer ? args[2].i : 1);
    if (args[0].kind == Value::Integer) {
        number = static_cast<int>(args[0].i);
        // This server keeps no sys.messages of its own, so every number is either not
        // allowed or not found, as SQL Server answers for a number no one added.
        if (number < 13000 || number == 50000) {
            fail(run, makeError(2732, 16,
                                "Error number " + std::to_string(number) +
                                    " is invalid. The number must be from 13000 through "
                                    "2147483647 and it cannot be 50000.",
                                t[s.begin].line));
            return;
        }
        fail(run,
             makeError(18054, 16,
                       "Error " + std::to_string(number) + ", severity " +
                           std::to_string(severity) + ", state " + std::to_string(stateNo) +
                           " was raised, but no message with that error number was found "
                           "in sys.messages. If error is larger than 50000, make sure the "
                           "user-defined message is added using sp_addmessage.",
                       t[s.begin].line),
             FailureKind{false, true});
        return;
    } else {
        format = displayValue(args[0]);
    }
    // printf-style substitution, as RAISERROR does.
    std::string text;
    std::size_t next = 3;
    for (std::size_t q = 0; q < format.size(); ++q) {
        if (format[q] != '%' || q + 1 >= format.size()) {
            text.push_back(format[q]);
            continue;
        }
        std::size_t r = q + 1;
        while (r < format.size() &&
               std::string_view("-+ #0123456789.l").find(format[r]) != std::string_view::npos) {
            ++r;
        }
        if (r < format.size() && format[r] == '%') {
            text.push_back('%');
        } else if (r < format.size()) {
            text += next < args.size() ? displayValue(args[next++]) : "(null)";
        }
        q = r;
    }
    Message m = makeError(number, severity, text, t[s.begin].line, stateNo);
    if (severity <= 10) {
        run.sink.info(m);
        done(run);
    } else {
        fail(run, m, FailureKind{false, true});
    }
}

void Session::Impl::throwError(Run &run, const Statement &s)
{
    const auto &t = run.tokens;
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    std::size_t start = s.begin + 1;
    for (std::size_t q = s.begin + 1; q <= s.end; ++q) {
        if (q == s.end || t[q].isSymbol(",")) {
            parts.emplace_back(start, q);
            start = q + 1;
        }
    }
    if (parts.size() != 3) {
        fail(run, makeError(102, 15, "Incorrect syntax near 'THROW'.", t[s.begin].line));
        return;
    }
    std::vector<Value> v;
    for (auto [pb, pe] : parts) {
        auto x = evaluate(run, pb, pe, "");
        if (!x) {
            return;
        }
        v.push_back(std::move(*x));
    }
    fail(run, makeError(static_cast<int>(v[0].i), 16, displayValue(v[1]), t[s.begin].line,
                        static_cast<int>(v[2].i)));
    // THROW outside TRY ends the whole batch, nested EXEC scopes included.
    run.ended = true;
    batchAborted = true;
}

void Session::Impl::waitFor(Run &run, const Statement &s)
{
    const auto &t = run.tokens;
    if (s.begin + 2 >= s.end + 1 || !t[s.begin + 1].is("DELAY")) {
        fail(run, makeError(50000, 16, "Only WAITFOR DELAY is supported by this test server.",
                            t[s.begin].line));
        return;
    }
    auto v = evaluate(run, s.begin + 2, s.end, "");
    if (!v) {
        return;
    }
    const std::string text = displayValue(*v);
    int hh = 0;
    int mm = 0;
    double ss = 0;
    if (std::sscanf(text.c_str(), "%d:%d:%lf", &hh, &mm, &ss) < 2) {
        fail(run,
             makeError(148, 15,
                       "Incorrect time syntax in time string '" + text + "' used with WAITFOR.",
                       t[s.begin].line));
        return;
    }
    const auto ms = static_cast<long long>((hh * 3600 + mm * 60 + ss) * 1000);
    // Slept in short slices so that a cancel ends the wait at once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (run.sink.cancelled()) {
            return;
        }
        const auto left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
    }
    done(run);
}

void Session::Impl::databaseStatement(Run &run, const Statement &s)
{
    const auto &t = run.tokens;
    const bool create = t[s.begin].is("CREATE");
    if (s.begin + 2 >= s.end || !t[s.begin + 2].isName()) {
        fail(run, makeError(102, 15, "Incorrect syntax near 'DATABASE'.", t[s.begin].line));
        return;
    }
    const std::string name = t[s.begin + 2].text;
    const int line = t[s.begin].line;
    if (s.begin + 3 < s.end) {
        fail(run, makeError(102, 15, "Incorrect syntax near '" + t[s.begin + 3].text + "'.", line));
        return;
    }
    if (!isValidDatabaseName(name)) {
        fail(run,
             makeError(50000, 16,
                       "Database name '" + name + "' cannot be used by this test server.", line));
        return;
    }
    const auto found = findDatabase(state.dataDir, name);
    if (create) {
        if (found) {
            fail(run, makeError(1801, 16,
                                "Database '" + name +
                                    "' already exists. Choose a different database name.",
                                line, 3));
            return;
        }
        if (!createDatabaseFile(state.dataDir, name)) {
            fail(run, makeError(1802, 16,
                                "CREATE DATABASE failed. Some file names listed could not "
                                "be created.",
                                line));
            return;
        }
        done(run);
        return;
    }
    if (!found) {
        fail(run, makeError(3701, 11,
                            "Cannot drop the database '" + name +
                                "', because it does not exist or you do not have "
                                "permission.",
                            line));
        return;
    }
    if (iequals(*found, "master")) {
        fail(run, makeError(3708, 16,
                            "Cannot drop the database 'master' because it is a system "
                            "database.",
                            line));
        return;
    }
    if (iequals(*found, state.database)) {
        fail(run,
             makeError(3702, 16,
                       "Cannot drop database \"" + *found + "\" because it is currently in use.",
                       line, 4));
        return;
    }
    removeDatabaseFiles(state.dataDir, *found);
    done(run);
}

} // namespace tds
