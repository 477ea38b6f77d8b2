#include "engine.h"
#include "sql/batch_parser.h"
#include "sql/catalog.h"
#include "sql/database_files.h"
#include "sql/date_time.h"
#include "sql/errors.h"
#include "sql/functions.h"
#include "sql/tokenizer.h"
#include "sql/translator.h"
#include "sql/type_names.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <sqlite3.h>
#include <string_view>
#include <thread>

namespace tds {

using namespace sql;

namespace {

std::atomic<int> nextSpid{51};

/// A variable's or parameter's value.
struct Value
{
    enum Kind { Null, Integer, Real, Text, Blob } kind = Null;
    std::int64_t i = 0;
    double d = 0;
    std::string s;
};

struct Variable
{
    ColumnInfo type;
    std::string typeText;
    Value value;
};

using Variables = std::map<std::string, Variable>; // lower-case name with '@'

Value valueOfColumn(sqlite3_stmt *st, int k)
{
    Value v;
    switch (sqlite3_column_type(st, k)) {
    case SQLITE_INTEGER:
        v.kind = Value::Integer;
        v.i = sqlite3_column_int64(st, k);
        break;
    case SQLITE_FLOAT:
        v.kind = Value::Real;
        v.d = sqlite3_column_double(st, k);
        break;
    case SQLITE_TEXT:
        v.kind = Value::Text;
        v.s.assign(reinterpret_cast<const char *>(sqlite3_column_text(st, k)),
                   static_cast<std::size_t>(sqlite3_column_bytes(st, k)));
        break;
    case SQLITE_BLOB:
        v.kind = Value::Blob;
        v.s.assign(static_cast<const char *>(sqlite3_column_blob(st, k)),
                   static_cast<std::size_t>(sqlite3_column_bytes(st, k)));
        break;
    default:
        break;
    }
    return v;
}

Value valueOfParam(const RpcParam &p)
{
    Value v;
    if (p.isNull) {
        return v;
    }
    if (p.isBinary) {
        v.kind = Value::Blob;
        v.s = p.value;
    } else if (p.isInteger) {
        v.kind = Value::Integer;
        v.i = p.i;
    } else if (p.isReal) {
        v.kind = Value::Real;
        v.d = p.d;
    } else {
        v.kind = Value::Text;
        v.s = p.value;
    }
    return v;
}

void bindValue(sqlite3_stmt *st, int index, const Value &v)
{
    switch (v.kind) {
    case Value::Null:
        sqlite3_bind_null(st, index);
        break;
    case Value::Integer:
        sqlite3_bind_int64(st, index, v.i);
        break;
    case Value::Real:
        sqlite3_bind_double(st, index, v.d);
        break;
    case Value::Text:
        sqlite3_bind_text(st, index, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
        break;
    case Value::Blob:
        sqlite3_bind_blob(st, index, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
        break;
    }
}

std::string displayValue(const Value &v)
{
    switch (v.kind) {
    case Value::Null:
        return "";
    case Value::Integer:
        return std::to_string(v.i);
    case Value::Real: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.15g", v.d);
        return buf;
    }
    default:
        return v.s;
    }
}

/// Forwards to the protocol's sink, counts statement ends, and goes silent once the
/// client has cancelled: the engine must make no further calls then.
class GuardedSink : public ResultSink
{
public:
    explicit GuardedSink(ResultSink &inner) : inner_(inner) {}

    void columns(const std::vector<ColumnInfo> &cols) override
    {
        if (!stopped) {
            inner_.columns(cols);
        }
    }
    bool row(const Cell *cells) override
    {
        if (stopped || !inner_.row(cells)) {
            stopped = true;
            return false;
        }
        return true;
    }
    void statementDone(bool hasCount, std::int64_t count, bool error) override
    {
        if (!stopped) {
            ++dones;
            inner_.statementDone(hasCount, count, error);
        }
    }
    void info(const Message &m) override
    {
        if (!stopped) {
            inner_.info(m);
        }
    }
    void error(const Message &m) override
    {
        if (!stopped) {
            inner_.error(m);
        }
    }
    void databaseChanged(const std::string &newDb, const std::string &oldDb) override
    {
        if (!stopped) {
            inner_.databaseChanged(newDb, oldDb);
        }
    }
    void transactionChanged(bool began, bool committed) override
    {
        if (!stopped) {
            inner_.transactionChanged(began, committed);
        }
    }
    void returnValue(const std::string &name, std::int64_t value) override
    {
        if (!stopped) {
            inner_.returnValue(name, value);
        }
    }
    bool cancelled() override
    {
        if (!stopped && inner_.cancelled()) {
            stopped = true;
        }
        return stopped;
    }

    bool stopped = false;
    int dones = 0;

private:
    ResultSink &inner_;
};

struct PreparedText
{
    std::string statement;
    std::string declarations;
};

/// One parameter of a @params declaration list: "@P1 int, @P2 nvarchar(20) OUTPUT".
struct Declaration
{
    std::string name; // lower case
    std::string typeText;
    bool output = false;
};

std::vector<Declaration> parseDeclarations(const std::string &text)
{
    std::vector<Declaration> out;
    std::vector<Token> t;
    if (tokenize(text, t)) {
        return out;
    }
    std::size_t k = 0;
    while (k < t.size()) {
        if (t[k].kind != TokenKind::Variable) {
            ++k;
            continue;
        }
        Declaration d;
        d.name = toLower(t[k].text);
        std::size_t e = k + 1;
        int depth = 0;
        while (e < t.size() && !(depth == 0 && t[e].isSymbol(","))) {
            if (t[e].isSymbol("(")) {
                ++depth;
            } else if (t[e].isSymbol(")")) {
                --depth;
            }
            ++e;
        }
        std::size_t typeEnd = e;
        while (typeEnd > k + 1 && (t[typeEnd - 1].is("OUTPUT") || t[typeEnd - 1].is("OUT") ||
                                   t[typeEnd - 1].is("READONLY"))) {
            d.output = d.output || !t[typeEnd - 1].is("READONLY");
            --typeEnd;
        }
        // "= default" parts are dropped: the caller supplies every value.
        for (std::size_t q = k + 1; q < typeEnd; ++q) {
            if (t[q].isSymbol("=")) {
                typeEnd = q;
                break;
            }
        }
        d.typeText = typeTextOf(t, k + 1, typeEnd);
        out.push_back(std::move(d));
        k = e + 1;
    }
    return out;
}

/// "[sample]..sp_columns" -> {"sample", "", "sp_columns"}
std::vector<std::string> nameParts(const std::string &text)
{
    std::vector<std::string> parts;
    std::vector<Token> t;
    if (tokenize(text, t) || t.empty()) {
        return {text};
    }
    parts.emplace_back();
    for (const Token &x : t) {
        if (x.isSymbol(".")) {
            parts.emplace_back();
        } else {
            parts.back() += x.text;
        }
    }
    return parts;
}

} // namespace

struct Session::Impl
{
    explicit Impl(Engine &e) : engine(e)
    {
        state.dataDir = e.dataDir();
        state.spid = nextSpid.fetch_add(1);
    }

    ~Impl() { closeDb(); }

    Engine &engine;
    sqlite3 *db = nullptr;
    SessionState state;
    bool nocount = false;
    int busyTimeoutMs = 5000;
    /// A T-SQL transaction opens SQLite's only at its first write: until then each read
    /// sees the latest committed data, as under SQL Server's READ COMMITTED, instead of
    /// a snapshot taken at BEGIN. Once writing, the connection holds SQLite's single write
    /// lock, so no other commit can make its view stale.
    bool sqliteTransaction = false;
    std::map<int, PreparedText> prepared;
    int nextHandle = 1;
    int nesting = 0;

    /// What one batch (or one nested batch) runs on.
    struct Run
    {
        GuardedSink &sink;
        Variables &vars;
        std::vector<Token> tokens;
        std::vector<std::size_t> match;
        bool ended = false; // RETURN or THROW
    };

    // ---- connection ----

    /// The sink of the request running now, asked by the progress handler.
    GuardedSink *active = nullptr;

    static int progress(void *self)
    {
        GuardedSink *sink = static_cast<Impl *>(self)->active;
        return sink != nullptr && sink->cancelled() ? 1 : 0;
    }

    /// Makes a request's sink the one the progress handler asks, for one scope.
    struct ActiveSink
    {
        ActiveSink(Impl &impl, GuardedSink &sink) : impl_(impl) { impl_.active = &sink; }
        ~ActiveSink() { impl_.active = nullptr; }
        ActiveSink(const ActiveSink &) = delete;
        ActiveSink &operator=(const ActiveSink &) = delete;
        Impl &impl_;
    };

    void closeDb()
    {
        if (db != nullptr) {
            sqlite3_close_v2(db);
            db = nullptr;
        }
    }

    bool openDb(const std::string &name, std::string &actualName)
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
        createCatalogViews(handle);
        // Every thousand VM steps: a cancelled request stops inside a long statement too.
        sqlite3_progress_handler(handle, 1000, &Impl::progress, this);
        closeDb();
        db = handle;
        actualName = *found;
        state.database = *found;
        return true;
    }

    // ---- helpers ----

    VariableTypes typesOf(const Variables &vars) const
    {
        return [&vars](const std::string &name) -> std::optional<ColumnInfo> {
            auto it = vars.find(name);
            if (it == vars.end() || it->second.typeText.empty()) {
                return std::nullopt;
            }
            return it->second.type;
        };
    }

    ErrorContext errorContext(const Run &run, std::size_t b, std::size_t e,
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

    void fail(Run &run, const Message &m)
    {
        state.lastError = m.number;
        run.sink.error(m);
        run.sink.statementDone(false, 0, true);
        if (m.number == 1205 && state.trancount > 0) {
            // SQL Server rolls the deadlock victim's transaction back.
            endTransaction(false);
            run.sink.transactionChanged(false, false);
        }
    }

    void failSqlite(Run &run, int rc, std::size_t b, std::size_t e, const Translation *tr,
                    std::string duplicateKey = {})
    {
        ErrorContext ctx = errorContext(run, b, e, tr);
        ctx.duplicateKey = std::move(duplicateKey);
        fail(run, mapSqliteError(rc, sqlite3_errmsg(db), ctx));
    }

    void done(Run &run, bool hasCount = false, std::int64_t count = 0)
    {
        state.lastError = 0;
        run.sink.statementDone(hasCount && !nocount, count, false);
    }

    /// SQLite ends a transaction by itself on some errors; keep @@TRANCOUNT honest.
    void syncTransaction(Run *run)
    {
        if (sqliteTransaction && db != nullptr && sqlite3_get_autocommit(db) != 0) {
            sqliteTransaction = false;
            state.trancount = 0;
            if (run != nullptr) {
                run->sink.transactionChanged(false, false);
            }
        }
    }

    /// Before a statement that may write inside a T-SQL transaction.
    bool ensureWriteTransaction(Run &run, std::size_t b, std::size_t e)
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
    int endTransaction(bool commit)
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
        return rc;
    }

    bool bindParameters(Run &run, sqlite3_stmt *st, const Translation &tr, std::size_t b)
    {
        for (std::size_t k = 0; k < tr.parameters.size(); ++k) {
            auto it = run.vars.find(tr.parameters[k]);
            if (it == run.vars.end()) {
                fail(run,
                     makeError(137, 15,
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
    std::optional<Value> selectFirstValue(Run &run, const std::string &sql, const Translation &tr,
                                          std::size_t b, std::size_t e)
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
    std::optional<Value> evaluate(Run &run, std::size_t b, std::size_t e,
                                  const std::string &typeText, std::string prefixSql = {})
    {
        Translation tr = translateExpression(run.tokens, run.match, b, e, typesOf(run.vars));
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
            expr = "?" + std::to_string(tr.parameters.size()) + prefixSql.substr(space) + "(" +
                   tr.sql + ")";
        }
        const std::string sql =
            typeText.empty() ? "SELECT " + expr
                             : "SELECT tds_cast((" + expr + "), " + quoteString(typeText) + ")";
        return selectFirstValue(run, sql, tr, b, e);
    }

    // ---- batches ----

    void runText(const std::string &text, GuardedSink &sink, Variables &vars)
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
            sink.error(
                makeError(err->number, err->number == 50000 ? 16 : 15, err->message, err->line));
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

    bool isProcedureCall(const Run &run, const Statement &s, bool firstInBatch) const
    {
        // A batch may start with a procedure name without EXEC.
        if (!firstInBatch || s.kind != Statement::Kind::Plain) {
            return false;
        }
        std::size_t k = s.begin;
        std::string last;
        bool expectName = true;
        while (k < s.end &&
               ((expectName && run.tokens[k].isName()) || run.tokens[k].isSymbol("."))) {
            expectName = run.tokens[k].isSymbol(".");
            if (!expectName) {
                last = run.tokens[k].text;
            }
            ++k;
        }
        return last.size() > 3 && iequals(last.substr(0, 3), "sp_") &&
               !isStatementKeyword(run.tokens[s.begin]);
    }

    bool isSqlStatement(const Run &run, const Statement &s, bool firstInBatch) const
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

    bool checkSyntax(Run &run, const std::vector<Statement> &list, bool top)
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
            Translation tr =
                translateStatement(run.tokens, run.match, s.begin, s.end, typesOf(run.vars));
            if (tr.error) {
                run.sink.error(makeError(tr.error->number, tr.error->number == 50000 ? 16 : 15,
                                         tr.error->message, tr.error->line));
                run.sink.statementDone(false, 0, true);
                return false;
            }
            sqlite3_stmt *st = nullptr;
            const int rc = sqlite3_prepare_v2(db, tr.sql.c_str(), static_cast<int>(tr.sql.size()),
                                              &st, nullptr);
            sqlite3_finalize(st);
            if (rc != SQLITE_OK && isSyntaxError(sqlite3_errmsg(db))) {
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

    void runList(Run &run, const std::vector<Statement> &list, bool top)
    {
        bool first = top;
        for (const Statement &s : list) {
            if (run.sink.stopped || run.ended) {
                return;
            }
            runStatement(run, s, first);
            first = false;
        }
    }

    void runStatement(Run &run, const Statement &s, bool firstInBatch)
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
        if (f.is("GO")) {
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
        } else if (f.is("SAVE") || f.is("WHILE") || f.is("MERGE") || f.is("GRANT") ||
                   f.is("REVOKE") || f.is("DENY") || f.is("DBCC")) {
            fail(run,
                 makeError(50000, 16, toUpper(f.text) + " is not supported by this test server.",
                           f.line));
        } else {
            runSql(run, s.begin, s.end);
        }
        syncTransaction(&run);
    }

    std::optional<bool> evaluateCondition(Run &run, std::size_t b, std::size_t e)
    {
        Translation tr = translateExpression(run.tokens, run.match, b, e, typesOf(run.vars));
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

    // ---- SQL statements ----

    ColumnInfo describeColumn(sqlite3_stmt *st, int k, bool haveRow, const Translation *tr)
    {
        ColumnInfo c;
        const char *name = sqlite3_column_name(st, k);
        std::string colName = name != nullptr ? name : "";
        const SelectItem *item = nullptr;
        if (tr != nullptr && tr->itemsKnown && static_cast<std::size_t>(k) < tr->items.size()) {
            item = &tr->items[static_cast<std::size_t>(k)];
            if (!item->named) {
                colName.clear(); // SQL Server leaves expressions without alias unnamed
            }
        }
        const char *decl = sqlite3_column_decltype(st, k);
        const char *sourceTable = sqlite3_column_table_name(st, k);
        if (decl != nullptr && sourceTable != nullptr &&
            std::string_view(sourceTable).rfind("sqlite_", 0) == 0) {
            // SQLite's own catalog declares its names "text"; they are names, not legacy
            // text columns, and may hold any character.
            c.type = SqlType::NVarChar;
            const std::string_view col = sqlite3_column_origin_name(st, k);
            c.maxLength = col == "sql" ? -1 : 128;
        } else if (decl != nullptr && *decl != '\0') {
            c = columnInfoForDeclaredType(decl);
        } else if (item != nullptr && item->hint) {
            c = *item->hint;
        } else if (haveRow) {
            switch (sqlite3_column_type(st, k)) {
            case SQLITE_INTEGER: {
                const std::int64_t v = sqlite3_column_int64(st, k);
                c.type = (v >= INT32_MIN && v <= INT32_MAX) ? SqlType::Int : SqlType::BigInt;
                break;
            }
            case SQLITE_FLOAT:
                c.type = SqlType::Float;
                break;
            case SQLITE_TEXT: {
                c.type = SqlType::NVarChar;
                const int bytes = sqlite3_column_bytes(st, k);
                c.maxLength = 4000;
                if (bytes > 4000) {
                    const auto *p = sqlite3_column_text(st, k);
                    int units = 0;
                    for (int q = 0; q < bytes; ++q) {
                        if ((p[q] & 0xC0) != 0x80) {
                            units += p[q] >= 0xF0 ? 2 : 1;
                        }
                    }
                    if (units > 4000) {
                        c.maxLength = -1;
                    }
                }
                break;
            }
            case SQLITE_BLOB:
                c.type = SqlType::VarBinary;
                c.maxLength = -1;
                break;
            default:
                c.type = SqlType::Int;
                break;
            }
        } else {
            c.type = SqlType::Int;
        }
        c.name = std::move(colName);
        c.nullable = true;
        const bool sized = c.type == SqlType::Char || c.type == SqlType::VarChar ||
                           c.type == SqlType::NChar || c.type == SqlType::NVarChar ||
                           c.type == SqlType::Binary || c.type == SqlType::VarBinary;
        if (!sized) {
            c.maxLength = c.type == SqlType::UniqueIdentifier ? 16 : 0;
        }
        if (decl != nullptr && (tr == nullptr || !tr->mayProduceNulls)) {
            const char *table = sqlite3_column_table_name(st, k);
            const char *origin = sqlite3_column_origin_name(st, k);
            const char *schema = sqlite3_column_database_name(st, k);
            int notNull = 0;
            int pk = 0;
            if (table != nullptr && origin != nullptr &&
                sqlite3_table_column_metadata(db, schema, table, origin, nullptr, nullptr, &notNull,
                                              &pk, nullptr) == SQLITE_OK) {
                c.nullable = notNull == 0 && pk == 0;
            }
        }
        return c;
    }

    static void normalizeDates(std::vector<Cell> &cells, const std::vector<char> &isDate,
                               std::vector<std::string> &scratch,
                               const std::vector<ColumnInfo> &cols)
    {
        for (std::size_t k = 0; k < cells.size(); ++k) {
            Cell &c = cells[k];
            if (isDate[k] == 0 || c.kind != Cell::Text) {
                continue;
            }
            const bool canonical =
                (c.n >= 10 && c.p[4] == '-' && c.p[7] == '-') || (c.n >= 5 && c.p[2] == ':');
            if (canonical) {
                continue;
            }
            const auto parts = parseDateTime(std::string_view(c.p, c.n));
            if (!parts) {
                continue; // left for the protocol to refuse
            }
            const ColumnInfo &col = cols[k];
            const bool withDate = col.type != SqlType::Time;
            const bool withTime = col.type != SqlType::Date;
            const int scale = col.type == SqlType::DateTime ? -1 : col.scale;
            scratch[k] = formatDateTime(parts->hasDate ? parts->days : kDaysTo1900, parts->ticks,
                                        withDate, withTime, scale);
            c.p = scratch[k].data();
            c.n = scratch[k].size();
        }
    }

    /// Streams a stepped statement's rows. Returns the number of rows; reports the
    /// statement's end itself.
    void streamResult(Run &run, sqlite3_stmt *st, int rc, const Translation *tr, std::size_t b,
                      std::size_t e)
    {
        const int n = sqlite3_column_count(st);
        std::vector<ColumnInfo> cols;
        cols.reserve(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) {
            cols.push_back(describeColumn(st, k, rc == SQLITE_ROW, tr));
        }
        run.sink.columns(cols);
        std::vector<Cell> cells(static_cast<std::size_t>(n));
        // Date columns may hold any text a client stored ('20240131', '01/31/2024'); the
        // wire wants one form. The check is one byte for the usual 'YYYY-MM-DD...' text.
        std::vector<char> isDate(static_cast<std::size_t>(n), 0);
        std::vector<std::string> scratch(static_cast<std::size_t>(n));
        bool anyDate = false;
        for (int k = 0; k < n; ++k) {
            const SqlType t = cols[static_cast<std::size_t>(k)].type;
            isDate[static_cast<std::size_t>(k)] = t == SqlType::DateTime ||
                                                  t == SqlType::DateTime2 || t == SqlType::Date ||
                                                  t == SqlType::Time;
            anyDate = anyDate || isDate[static_cast<std::size_t>(k)] != 0;
        }
        std::int64_t rows = 0;
        while (rc == SQLITE_ROW) {
            for (int k = 0; k < n; ++k) {
                Cell &c = cells[static_cast<std::size_t>(k)];
                switch (sqlite3_column_type(st, k)) {
                case SQLITE_INTEGER:
                    c.kind = Cell::Integer;
                    c.i = sqlite3_column_int64(st, k);
                    break;
                case SQLITE_FLOAT:
                    c.kind = Cell::Real;
                    c.d = sqlite3_column_double(st, k);
                    break;
                case SQLITE_TEXT:
                    c.kind = Cell::Text;
                    c.p = reinterpret_cast<const char *>(sqlite3_column_text(st, k));
                    c.n = static_cast<std::size_t>(sqlite3_column_bytes(st, k));
                    break;
                case SQLITE_BLOB:
                    c.kind = Cell::Blob;
                    c.p = static_cast<const char *>(sqlite3_column_blob(st, k));
                    c.n = static_cast<std::size_t>(sqlite3_column_bytes(st, k));
                    break;
                default:
                    c.kind = Cell::Null;
                    break;
                }
            }
            if (anyDate) {
                normalizeDates(cells, isDate, scratch, cols);
            }
            if (!run.sink.row(cells.data())) {
                return;
            }
            ++rows;
            rc = sqlite3_step(st);
        }
        state.rowcount = rows;
        if (rc != SQLITE_DONE) {
            ErrorContext ctx = errorContext(run, b, e, tr);
            const Message m = mapSqliteError(rc, sqlite3_errmsg(db), ctx);
            state.lastError = m.number;
            run.sink.error(m);
            run.sink.statementDone(!nocount, rows, true);
            return;
        }
        done(run, true, rows);
    }

    /// "(v)" for a 2627 message: the key value of a one-row INSERT ... VALUES, when the
    /// statement makes it plain.
    std::string duplicateKeyOf(Run &run, std::size_t b, std::size_t e, const Translation &tr)
    {
        if (tr.verb != "INSERT") {
            return {};
        }
        const std::string text = sqlite3_errmsg(db);
        const std::string prefix = "UNIQUE constraint failed: ";
        if (text.rfind(prefix, 0) != 0) {
            return {};
        }
        std::vector<std::string> keyCols;
        std::string table;
        std::string rest = text.substr(prefix.size());
        while (!rest.empty()) {
            const std::size_t comma = rest.find(", ");
            std::string item = rest.substr(0, comma);
            const std::size_t dot = item.find('.');
            table = item.substr(0, dot);
            keyCols.push_back(toLower(item.substr(dot + 1)));
            rest = comma == std::string::npos ? "" : rest.substr(comma + 2);
        }
        // INSERT [INTO] t [(cols)] VALUES (v, ...) with a single row.
        const auto &t = run.tokens;
        std::size_t k = b + 1;
        if (k < e && t[k].is("INTO")) {
            ++k;
        }
        while (k < e && (t[k].isName() || t[k].isSymbol("."))) {
            ++k;
        }
        std::vector<std::string> names;
        if (k < e && t[k].isSymbol("(")) {
            const std::size_t c = run.match[k];
            for (std::size_t q = k + 1; q < c && q < e; ++q) {
                if (t[q].isName()) {
                    names.push_back(toLower(t[q].text));
                }
            }
            k = c + 1;
        }
        if (k >= e || !t[k].is("VALUES") || k + 1 >= e || !t[k + 1].isSymbol("(")) {
            return {};
        }
        const std::size_t close = run.match[k + 1];
        if (close + 1 < e) {
            return {}; // several rows: which one failed is not known
        }
        if (names.empty()) {
            sqlite3_stmt *st = nullptr;
            sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid", -1, &st,
                               nullptr);
            sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(st) == SQLITE_ROW) {
                names.push_back(
                    toLower(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))));
            }
            sqlite3_finalize(st);
        }
        std::vector<std::pair<std::size_t, std::size_t>> values;
        std::size_t start = k + 2;
        for (std::size_t q = k + 2; q <= close; ++q) {
            if (t[q].isSymbol("(")) {
                q = run.match[q];
                continue;
            }
            if (q == close || t[q].isSymbol(",")) {
                values.emplace_back(start, q);
                start = q + 1;
            }
        }
        std::string out;
        for (const std::string &kc : keyCols) {
            const auto it = std::find(names.begin(), names.end(), kc);
            if (it == names.end()) {
                return {};
            }
            const std::size_t idx = static_cast<std::size_t>(it - names.begin());
            if (idx >= values.size()) {
                return {};
            }
            auto [vb, ve] = values[idx];
            std::string v;
            if (ve == vb + 1) {
                const Token &x = t[vb];
                if (x.kind == TokenKind::Variable) {
                    auto var = run.vars.find(toLower(x.text));
                    v = var == run.vars.end() ? x.text : displayValue(var->second.value);
                } else {
                    v = x.text;
                }
            } else if (ve == vb + 2 && t[vb].isSymbol("-")) {
                v = "-" + t[vb + 1].text;
            } else {
                return {};
            }
            out += out.empty() ? v : ", " + v;
        }
        return "(" + out + ")";
    }

    void runSql(Run &run, std::size_t b, std::size_t e)
    {
        Translation tr = translateStatement(run.tokens, run.match, b, e, typesOf(run.vars));
        if (tr.error) {
            fail(run, makeError(tr.error->number, tr.error->number == 50000 ? 16 : 15,
                                tr.error->message, tr.error->line));
            return;
        }
        for (const auto &[emitted, original] : tr.spellings) {
            if (emitted == "sysdatabases" || emitted == "sys.databases" ||
                emitted == "sys.sysdatabases") {
                refreshDatabaseList(db, state.dataDir);
            }
        }
        sqlite3_stmt *st = nullptr;
        int rc =
            sqlite3_prepare_v2(db, tr.sql.c_str(), static_cast<int>(tr.sql.size()), &st, nullptr);
        if (rc != SQLITE_OK) {
            failSqlite(run, rc, b, e, &tr);
            return;
        }
        if (st == nullptr) {
            done(run);
            return;
        }
        if (!tr.isQuery && !tr.isAssignment && !ensureWriteTransaction(run, b, e)) {
            sqlite3_finalize(st);
            return;
        }
        if (!bindParameters(run, st, tr, b)) {
            sqlite3_finalize(st);
            return;
        }
        rc = sqlite3_step(st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            const std::string dup = duplicateKeyOf(run, b, e, tr);
            failSqlite(run, rc, b, e, &tr, dup);
            sqlite3_finalize(st);
            return;
        }
        if (tr.isAssignment) {
            assignFromRows(run, st, rc, tr, b, e);
        } else if (sqlite3_column_count(st) > 0) {
            streamResult(run, st, rc, &tr, b, e);
        } else if (!tr.createdTable.empty()) {
            sqlite3_finalize(st);
            st = nullptr;
            const std::string count = "SELECT count(*) FROM " + quoteName(tr.createdTable);
            std::int64_t rows = 0;
            if (sqlite3_prepare_v2(db, count.c_str(), -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW) {
                rows = sqlite3_column_int64(st, 0);
            }
            state.rowcount = rows;
            done(run, true, rows);
        } else if (tr.reportsCount) {
            const std::int64_t n = sqlite3_changes64(db);
            state.rowcount = n;
            done(run, true, n);
        } else {
            state.rowcount = 0;
            done(run);
        }
        sqlite3_finalize(st);
    }

    void assignFromRows(Run &run, sqlite3_stmt *st, int rc, const Translation &tr, std::size_t b,
                        std::size_t e)
    {
        std::int64_t rows = 0;
        while (rc == SQLITE_ROW) {
            for (std::size_t k = 0; k < tr.items.size(); ++k) {
                const std::string &name = tr.items[k].assignTo;
                if (name.empty()) {
                    continue;
                }
                auto it = run.vars.find(name);
                if (it == run.vars.end()) {
                    fail(run,
                         makeError(137, 15, "Must declare the scalar variable \"" + name + "\".",
                                   run.tokens[b].line, 2));
                    return;
                }
                sqlite3_value *copy =
                    sqlite3_value_dup(sqlite3_column_value(st, static_cast<int>(k)));
                assignConverted(it->second, copy);
                sqlite3_value_free(copy);
            }
            ++rows;
            rc = sqlite3_step(st);
        }
        if (rc != SQLITE_DONE) {
            failSqlite(run, rc, b, e, &tr);
            return;
        }
        state.rowcount = rows;
        done(run);
    }

    static void assignConverted(Variable &var, sqlite3_value *v)
    {
        Value out;
        if (var.typeText.empty()) {
            switch (sqlite3_value_type(v)) {
            case SQLITE_INTEGER:
                out.kind = Value::Integer;
                out.i = sqlite3_value_int64(v);
                break;
            case SQLITE_FLOAT:
                out.kind = Value::Real;
                out.d = sqlite3_value_double(v);
                break;
            case SQLITE_TEXT:
                out.kind = Value::Text;
                out.s.assign(reinterpret_cast<const char *>(sqlite3_value_text(v)),
                             static_cast<std::size_t>(sqlite3_value_bytes(v)));
                break;
            case SQLITE_BLOB:
                out.kind = Value::Blob;
                out.s.assign(static_cast<const char *>(sqlite3_value_blob(v)),
                             static_cast<std::size_t>(sqlite3_value_bytes(v)));
                break;
            default:
                break;
            }
        } else {
            const CastResult r =
                castValue(v, var.type, var.typeText.find('(') != std::string::npos, 0);
            out.kind = static_cast<Value::Kind>(r.kind);
            out.i = r.i;
            out.d = r.d;
            out.s = r.s;
        }
        var.value = std::move(out);
    }

    // ---- the statements the engine runs itself ----

    void beginTran(Run &run, const Statement &)
    {
        if (state.trancount == 0) {
            run.sink.transactionChanged(true, false);
        }
        ++state.trancount;
        state.rowcount = 0;
        done(run);
    }

    /// COMMIT and ROLLBACK outside a transaction have nothing to end: false after the error.
    bool requireTransaction(Run &run, const Statement &s, int number, const char *verb)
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

    void commitTran(Run &run, const Statement &s)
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

    void rollbackTran(Run &run, const Statement &s)
    {
        if (!requireTransaction(run, s, 3903, "ROLLBACK")) {
            return;
        }
        endTransaction(false);
        state.rowcount = 0;
        run.sink.transactionChanged(false, false);
        done(run);
    }

    void use(Run &run, const Statement &s)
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

    void set(Run &run, const Statement &s)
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
                fail(run,
                     makeError(102, 15, "Incorrect syntax near '" + t[k].text + "'.", t[k].line));
                return;
            }
            const std::string op = t[k + 1].text;
            std::string prefix;
            if (op.size() == 2 && op[1] == '=') {
                const std::string sqlOp =
                    op[0] == '+' && (it->second.type.type == SqlType::VarChar ||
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
        if (k < s.end && t[k].is("NOCOUNT") && k + 1 < s.end) {
            nocount = t[k + 1].is("ON");
        } else if (k < s.end && t[k].is("LOCK_TIMEOUT") && k + 1 < s.end) {
            std::string n = t[k + 1].text;
            if (t[k + 1].isSymbol("-")) {
                n = "-1";
            }
            const long ms = std::strtol(n.c_str(), nullptr, 10);
            // SQLite has no "wait forever"; a minute stands in for it.
            busyTimeoutMs = ms < 0 ? 60000 : static_cast<int>(ms);
            sqlite3_busy_timeout(db, busyTimeoutMs);
        }
        // Other options (ANSI_NULLS, TEXTSIZE, ISOLATION LEVEL, ...) are accepted as no-ops.
        state.rowcount = 0;
        done(run);
    }

    void declare(Run &run, const Statement &s)
    {
        const auto &t = run.tokens;
        std::size_t k = s.begin + 1;
        if (k >= s.end) {
            fail(run, makeError(102, 15, "Incorrect syntax near 'DECLARE'.", t[s.begin].line));
            return;
        }
        while (k < s.end) {
            if (t[k].kind != TokenKind::Variable) {
                fail(run,
                     makeError(102, 15, "Incorrect syntax near '" + t[k].text + "'.", t[k].line));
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

    void print(Run &run, const Statement &s)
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

    void raiseError(Run &run, const Statement &s)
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
        if (args[0].kind == Value::Integer) {
            number = static_cast<int>(args[0].i);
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
        const int severity = static_cast<int>(args[1].kind == Value::Integer ? args[1].i : 16);
        const int stateNo = static_cast<int>(args[2].kind == Value::Integer ? args[2].i : 1);
        Message m = makeError(number, severity, text, t[s.begin].line, stateNo);
        if (severity <= 10) {
            run.sink.info(m);
            done(run);
        } else {
            fail(run, m);
        }
    }

    void throwError(Run &run, const Statement &s)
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
        run.ended = true; // THROW ends the batch
    }

    void waitFor(Run &run, const Statement &s)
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

    void databaseStatement(Run &run, const Statement &s)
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
            fail(run,
                 makeError(102, 15, "Incorrect syntax near '" + t[s.begin + 3].text + "'.", line));
            return;
        }
        if (!isValidDatabaseName(name)) {
            fail(run, makeError(50000, 16,
                                "Database name '" + name + "' cannot be used by this test server.",
                                line));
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
            fail(run, makeError(3702, 16,
                                "Cannot drop database \"" + *found +
                                    "\" because it is currently in use.",
                                line));
            return;
        }
        removeDatabaseFiles(state.dataDir, *found);
        done(run);
    }

    // ---- procedures ----

    /// EXEC name args, tokens [b, e) after the EXEC keyword.
    void execute(Run &run, std::size_t b, std::size_t e)
    {
        const auto &t = run.tokens;
        std::size_t k = b;
        if (k < e && t[k].isSymbol("(")) {
            // EXEC ('dynamic sql'): its own scope, as in SQL Server.
            auto v = evaluate(run, k + 1, std::min(run.match[k], e), "");
            if (!v) {
                return;
            }
            if (++nesting > 16) {
                --nesting;
                fail(run, makeError(217, 16,
                                    "Maximum stored procedure, function, trigger, or view "
                                    "nesting level exceeded (limit 16).",
                                    t[b].line));
                return;
            }
            Variables scope;
            runText(displayValue(*v), run.sink, scope);
            --nesting;
            return;
        }
        std::string returnVar;
        if (k + 1 < e && t[k].kind == TokenKind::Variable && t[k + 1].isSymbol("=")) {
            returnVar = toLower(t[k].text);
            k += 2;
        }
        std::string procName;
        // name, db..name or db.dbo.name: a name continues only after a dot.
        bool expectName = true;
        while (k < e && ((expectName && t[k].isName()) || t[k].isSymbol("."))) {
            if (t[k].isSymbol(".")) {
                procName += ".";
                expectName = true;
            } else {
                procName += t[k].kind == TokenKind::QuotedName ? "[" + t[k].text + "]" : t[k].text;
                expectName = false;
            }
            ++k;
        }
        if (procName.empty()) {
            fail(run,
                 makeError(102, 15, "Incorrect syntax near '" + (k < e ? t[k].text : "EXEC") + "'.",
                           k < e ? t[k].line : 1));
            return;
        }
        std::vector<RpcParam> params;
        std::size_t start = k;
        for (std::size_t q = k; q <= e && start < e; ++q) {
            if (q < e && !t[q].isSymbol(",")) {
                continue;
            }
            RpcParam p;
            std::size_t pb = start;
            std::size_t pe = q;
            start = q + 1;
            if (pe > pb + 1 && t[pb].kind == TokenKind::Variable && t[pb + 1].isSymbol("=")) {
                p.name = t[pb].text;
                pb += 2;
            }
            while (pe > pb && (t[pe - 1].is("OUTPUT") || t[pe - 1].is("OUT"))) {
                p.output = true;
                --pe;
            }
            if (!argumentValue(run, pb, pe, p)) {
                return;
            }
            params.push_back(std::move(p));
        }
        if (!returnVar.empty()) {
            auto it = run.vars.find(returnVar);
            if (it != run.vars.end()) {
                it->second.value = Value{Value::Integer, 0, 0, {}};
            }
        }
        callProcedure(run, procName, params);
    }

    bool argumentValue(Run &run, std::size_t b, std::size_t e, RpcParam &p)
    {
        const auto &t = run.tokens;
        if (e == b) {
            return true; // empty: NULL
        }
        bool negative = false;
        if (e == b + 2 && (t[b].isSymbol("-") || t[b].isSymbol("+")) &&
            t[b + 1].kind == TokenKind::Number) {
            negative = t[b].isSymbol("-");
            ++b;
        }
        if (e != b + 1) {
            fail(run, makeError(102, 15, "Incorrect syntax near '" + t[b].text + "'.", t[b].line));
            return false;
        }
        const Token &x = t[b];
        p.isNull = false;
        switch (x.kind) {
        case TokenKind::String:
        case TokenKind::QuotedName:
            p.value = x.text;
            break;
        case TokenKind::Number:
            if (x.text.find_first_of(".eE") == std::string::npos) {
                p.isInteger = true;
                p.i = std::strtoll(x.text.c_str(), nullptr, 10) * (negative ? -1 : 1);
            } else {
                p.isReal = true;
                p.d = std::strtod(x.text.c_str(), nullptr) * (negative ? -1 : 1);
            }
            p.value = (negative ? "-" : "") + x.text;
            break;
        case TokenKind::Binary: {
            p.isBinary = true;
            std::string hex = x.text.size() % 2 == 1 ? "0" + x.text : x.text;
            for (std::size_t q = 0; q + 1 < hex.size(); q += 2) {
                p.value.push_back(static_cast<char>(std::stoi(hex.substr(q, 2), nullptr, 16)));
            }
            break;
        }
        case TokenKind::Variable: {
            auto it = run.vars.find(toLower(x.text));
            if (it == run.vars.end()) {
                fail(run, makeError(137, 15, "Must declare the scalar variable \"" + x.text + "\".",
                                    x.line, 2));
                return false;
            }
            const Value &v = it->second.value;
            p.isNull = v.kind == Value::Null;
            p.isInteger = v.kind == Value::Integer;
            p.isReal = v.kind == Value::Real;
            p.isBinary = v.kind == Value::Blob;
            p.i = v.i;
            p.d = v.d;
            p.value = v.kind == Value::Integer ? std::to_string(v.i) : v.s;
            break;
        }
        case TokenKind::Word:
            if (x.is("NULL") || x.is("DEFAULT")) {
                p.isNull = true;
            } else {
                p.value = x.text; // unquoted strings are allowed as procedure arguments
            }
            break;
        default:
            fail(run, makeError(102, 15, "Incorrect syntax near '" + x.text + "'.", x.line));
            return false;
        }
        return true;
    }

    void callProcedure(Run &run, const std::string &fullName, const std::vector<RpcParam> &params)
    {
        const std::vector<std::string> parts = nameParts(fullName);
        const std::string name = toLower(parts.back());
        std::string qualifier;
        if (parts.size() >= 3) {
            qualifier = parts[parts.size() - 3];
        }
        if (name == "sp_executesql") {
            spExecuteSql(run, params);
        } else if (name == "sp_prepare") {
            spPrepare(run, params, false);
        } else if (name == "sp_prepexec") {
            spPrepare(run, params, true);
        } else if (name == "sp_execute") {
            spExecute(run, params);
        } else if (name == "sp_unprepare") {
            if (!params.empty()) {
                prepared.erase(static_cast<int>(
                    params[0].isInteger ? params[0].i
                                        : std::strtoll(params[0].value.c_str(), nullptr, 10)));
            }
            done(run);
        } else {
            CatalogContext ctx;
            ctx.db = db;
            ctx.database = state.database;
            ctx.dataDir = state.dataDir;
            sqlite3 *other = nullptr;
            // master.dbo.sp_tables names the system procedure, not a context switch.
            if (!qualifier.empty() && !iequals(qualifier, state.database) &&
                !iequals(qualifier, "master")) {
                // [otherdb]..sp_columns runs in that database.
                const auto found = findDatabase(state.dataDir, qualifier);
                if (!found) {
                    fail(run, makeError(911, 16,
                                        "Database '" + qualifier +
                                            "' does not exist. Make sure that the name is "
                                            "entered correctly.",
                                        1));
                    return;
                }
                other = openDatabaseFile(databasePath(state.dataDir, *found), busyTimeoutMs);
                ctx.db = other;
                ctx.database = *found;
            }
            const bool known =
                ctx.db != nullptr && runCatalogProcedure(name, ctx, params, run.sink);
            if (other != nullptr) {
                sqlite3_close_v2(other);
            }
            if (!known) {
                fail(run,
                     makeError(2812, 16, "Could not find stored procedure '" + parts.back() + "'.",
                               1, 62));
                return;
            }
            state.lastError = 0;
        }
    }

    /// Binds the values after the fixed leading parameters to the declared ones and
    /// runs the statement text with them.
    void runParameterized(Run &run, const std::string &statement, const std::string &decls,
                          const std::vector<RpcParam> &values)
    {
        Variables vars;
        const std::vector<Declaration> declared = parseDeclarations(decls);
        for (const Declaration &d : declared) {
            Variable v;
            if (auto type = parseTypeName(d.typeText)) {
                v.type = *type;
                v.typeText = d.typeText;
            }
            vars[d.name] = std::move(v);
        }
        std::size_t position = 0;
        std::vector<bool> supplied(declared.size(), false);
        for (const RpcParam &p : values) {
            std::size_t index = declared.size();
            if (!p.name.empty()) {
                for (std::size_t k = 0; k < declared.size(); ++k) {
                    if (iequals(declared[k].name, p.name)) {
                        index = k;
                        break;
                    }
                }
            } else {
                index = position++;
            }
            if (index >= declared.size()) {
                fail(run, makeError(8145, 16,
                                    (p.name.empty() ? std::string("A parameter") : p.name) +
                                        " is not a parameter for procedure sp_executesql.",
                                    1));
                return;
            }
            supplied[index] = true;
            vars[declared[index].name].value = valueOfParam(p);
        }
        for (std::size_t k = 0; k < declared.size(); ++k) {
            if (!supplied[k] && !declared[k].output) {
                fail(run,
                     makeError(8178, 16,
                               "The parameterized query '(" + decls + ")' expects the parameter '" +
                                   declared[k].name + "', which was not supplied.",
                               1));
                return;
            }
        }
        if (++nesting > 16) {
            --nesting;
            fail(run, makeError(217, 16,
                                "Maximum stored procedure, function, trigger, or view nesting "
                                "level exceeded (limit 16).",
                                1));
            return;
        }
        runText(statement, run.sink, vars);
        --nesting;
    }

    static std::string textOf(const RpcParam *p)
    {
        return p == nullptr || p->isNull ? std::string() : p->value;
    }

    /// Splits a call's parameters into the procedure's leading fixed ones, each given by
    /// name or else by position, and the rest (the statement's values).
    static std::vector<const RpcParam *> takeFixed(const std::vector<RpcParam> &params,
                                                   std::initializer_list<const char *> names,
                                                   std::vector<RpcParam> &rest)
    {
        std::vector<const RpcParam *> fixed;
        std::vector<bool> taken(params.size(), false);
        for (const char *name : names) {
            const RpcParam *found = nullptr;
            for (std::size_t k = 0; k < params.size() && found == nullptr; ++k) {
                if (!taken[k] && !params[k].name.empty() && iequals(params[k].name, name)) {
                    found = &params[k];
                    taken[k] = true;
                }
            }
            for (std::size_t k = 0; k < params.size() && found == nullptr; ++k) {
                if (!taken[k] && params[k].name.empty()) {
                    found = &params[k];
                    taken[k] = true;
                }
            }
            fixed.push_back(found);
        }
        for (std::size_t k = 0; k < params.size(); ++k) {
            if (!taken[k]) {
                rest.push_back(params[k]);
            }
        }
        return fixed;
    }

    void spExecuteSql(Run &run, const std::vector<RpcParam> &params)
    {
        std::vector<RpcParam> values;
        std::vector<RpcParam> named = params;
        // SQL Server calls the first parameter @stmt; some clients say @statement.
        for (RpcParam &p : named) {
            if (iequals(p.name, "@statement")) {
                p.name = "@stmt";
            }
        }
        const auto fixed = takeFixed(named, {"@stmt", "@params"}, values);
        const RpcParam *stmt = fixed[0];
        if (stmt == nullptr || stmt->isNull) {
            fail(run, makeError(201, 16,
                                "Procedure or function 'sp_executesql' expects parameter "
                                "'@statement', which was not supplied.",
                                1, 4));
            return;
        }
        runParameterized(run, stmt->value, textOf(fixed[1]), values);
    }

    void spPrepare(Run &run, const std::vector<RpcParam> &params, bool executeToo)
    {
        // sp_prepare / sp_prepexec: @handle OUTPUT, @params, @stmt, then options or values.
        std::vector<RpcParam> values;
        const auto fixed =
            executeToo ? takeFixed(params, {"@handle", "@params", "@stmt"}, values)
                       : takeFixed(params, {"@handle", "@params", "@stmt", "@options"}, values);
        const RpcParam *handleParam = fixed[0];
        const RpcParam *decls = fixed[1];
        const RpcParam *stmt = fixed[2];
        if (stmt == nullptr || stmt->isNull) {
            fail(run, makeError(201, 16,
                                std::string("Procedure or function '") +
                                    (executeToo ? "sp_prepexec" : "sp_prepare") +
                                    "' expects parameter '@stmt', which was not supplied.",
                                1, 4));
            return;
        }
        const int handle = nextHandle++;
        prepared[handle] = PreparedText{stmt->value, textOf(decls)};
        if (executeToo) {
            runParameterized(run, stmt->value, textOf(decls), values);
        } else {
            describePrepared(run, stmt->value, textOf(decls));
        }
        run.sink.returnValue(handleParam != nullptr ? handleParam->name : std::string(), handle);
    }

    /// sp_prepare answers with the result's column descriptions, so that a client can
    /// ask for them before executing.
    void describePrepared(Run &run, const std::string &statement, const std::string &decls)
    {
        Variables vars;
        for (const Declaration &d : parseDeclarations(decls)) {
            Variable v;
            if (auto type = parseTypeName(d.typeText)) {
                v.type = *type;
                v.typeText = d.typeText;
            }
            vars[d.name] = std::move(v);
        }
        std::vector<Token> tokens;
        std::vector<Statement> statements;
        if (tokenize(statement, tokens) || parseBatch(tokens, statements) ||
            statements.size() != 1 || statements[0].kind != Statement::Kind::Plain) {
            done(run);
            return;
        }
        const auto match = matchParentheses(tokens);
        Translation tr = translateStatement(tokens, match, statements[0].begin, statements[0].end,
                                            typesOf(vars));
        sqlite3_stmt *st = nullptr;
        if (tr.error || !tr.isQuery ||
            sqlite3_prepare_v2(db, tr.sql.c_str(), static_cast<int>(tr.sql.size()), &st, nullptr) !=
                SQLITE_OK ||
            st == nullptr) {
            sqlite3_finalize(st);
            done(run);
            return;
        }
        std::vector<ColumnInfo> cols;
        for (int k = 0; k < sqlite3_column_count(st); ++k) {
            cols.push_back(describeColumn(st, k, false, &tr));
        }
        sqlite3_finalize(st);
        if (!cols.empty()) {
            run.sink.columns(cols);
        }
        done(run);
    }

    void spExecute(Run &run, const std::vector<RpcParam> &params)
    {
        std::vector<RpcParam> values;
        const RpcParam *handleParam = takeFixed(params, {"@handle"}, values)[0];
        const std::int64_t handle =
            handleParam == nullptr || handleParam->isNull
                ? -1
                : (handleParam->isInteger ? handleParam->i
                                          : std::strtoll(handleParam->value.c_str(), nullptr, 10));
        auto it = prepared.find(static_cast<int>(handle));
        if (it == prepared.end()) {
            fail(run, makeError(8179, 16,
                                "Could not find prepared statement with handle " +
                                    std::to_string(handle) + ".",
                                1));
            return;
        }
        const PreparedText text = it->second;
        runParameterized(run, text.statement, text.declarations, values);
    }
};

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
    return std::nullopt;
}

const std::string &Session::currentDatabase() const
{
    return d->state.database;
}

int Session::spid() const
{
    return d->state.spid;
}

void Session::setSpid(int spid)
{
    d->state.spid = spid;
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
    const Impl::ActiveSink active(*d, guarded);
    d->runText(sqlUtf8, guarded, vars);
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
    const Impl::ActiveSink active(*d, guarded);
    Impl::Run run{guarded, vars, {}, {}, false};
    d->callProcedure(run, procName, params);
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
