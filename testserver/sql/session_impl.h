#pragma once
// Session::Impl, one connection's SQL state, and the parts its statements share. The code
// is split by statement family: session.cpp (connection, helpers, batches), session_sql.cpp
// (statements SQLite runs, and their results), session_statements.cpp (statements the engine
// runs itself: transactions, USE, SET, DECLARE, PRINT, RAISERROR, THROW, WAITFOR, databases),
// session_procedures.cpp (EXEC, the system procedures and RPC calls). Only those files
// include this header.

#include "engine.h"
#include "sql/batch_parser.h"
#include "sql/catalog.h"
#include "sql/column_checks.h"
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

namespace sql {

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
    void returnValue(const std::string &name, const ColumnInfo &type, const Cell &value) override
    {
        if (!stopped) {
            inner_.returnValue(name, type, value);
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

/// How a failed statement ends. dml: an INSERT, UPDATE or DELETE, which SQL Server
/// follows with 3621 when only the statement ends. raised: RAISERROR, which neither
/// XACT_ABORT nor the error's number lets end more than the statement.
struct FailureKind
{
    bool dml = false;
    bool raised = false;
};

Value valueOfColumn(sqlite3_stmt *st, int k);

Value valueOfParam(const RpcParam &p);

void bindValue(sqlite3_stmt *st, int index, const Value &v);

std::string displayValue(const Value &v);

std::vector<Declaration> parseDeclarations(const std::string &text);

/// "[sample]..sp_columns" -> {"sample", "", "sp_columns"}
std::vector<std::string> nameParts(const std::string &text);

} // namespace sql

using namespace sql;

struct Session::Impl
{
    explicit Impl(Engine &e);

    ~Impl() { closeDb(); }

    Engine &engine;
    sqlite3 *db = nullptr;
    SessionState state;
    static constexpr int kDefaultBusyTimeoutMs = 5000;
    int busyTimeoutMs = kDefaultBusyTimeoutMs;
    /// A T-SQL transaction opens SQLite's only at its first write: until then each read
    /// sees the latest committed data, as under SQL Server's READ COMMITTED, instead of
    /// a snapshot taken at BEGIN. Once writing, the connection holds SQLite's single write
    /// lock, so no other commit can make its view stale.
    bool sqliteTransaction = false;
    /// SAVE TRANSACTION names of the open transaction, oldest first (SQLite savepoints).
    std::vector<std::string> savepoints;
    std::map<int, PreparedText> prepared;
    ColumnCheckState columnChecks;
    /// Set by an error that ends the whole batch, nested EXEC scopes included.
    bool batchAborted = false;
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

    // ---- connection (session.cpp) ----

    /// The sink of the request running now, asked by the progress handler.
    GuardedSink *active = nullptr;

    /// Set while a write runs inside a transaction: SQLite answers an interrupted write by
    /// rolling back the whole transaction, where SQL Server's cancel ends the statement
    /// only. The cancel is then noted (the sink stops) and the statement's work undone
    /// after it, back to the savepoint taken before it.
    /// A write that goes on long after the cancel is interrupted all the same (and its
    /// transaction lost, which the client then learns), so that a cancel is always answered.
    bool holdInterrupt = false;
    std::chrono::steady_clock::time_point cancelSeenAt{};
    static constexpr std::chrono::milliseconds kHeldCancelLimit{5000};

    static int progress(void *self)
    {
        auto *impl = static_cast<Impl *>(self);
        GuardedSink *sink = impl->active;
        if (sink == nullptr || !sink->cancelled()) {
            return 0;
        }
        if (!impl->holdInterrupt) {
            return 1;
        }
        const auto now = std::chrono::steady_clock::now();
        if (impl->cancelSeenAt == std::chrono::steady_clock::time_point{}) {
            impl->cancelSeenAt = now;
        }
        return now - impl->cancelSeenAt > kHeldCancelLimit ? 1 : 0;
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

    void closeDb();

    bool openDb(const std::string &name, std::string &actualName);

    /// Attaches the other databases a statement names, each under its own name; 911 for
    /// one that does not exist.
    bool attachDatabases(Run &run, const Translation &tr, std::size_t b);
    /// The databases attached to the current handle (lower case).
    std::vector<std::string> attached;

    // ---- helpers (session.cpp) ----

    VariableTypes typesOf(const Variables &vars) const;

    ErrorContext errorContext(const Run &run, std::size_t b, std::size_t e,
                              const Translation *tr) const;

    void fail(Run &run, const Message &m, FailureKind kind = {});

    void failWithCount(Run &run, const Message &m, FailureKind kind, bool hasCount,
                       std::int64_t count);

    void failSqlite(Run &run, int rc, std::size_t b, std::size_t e, const Translation *tr,
                    std::string duplicateKey = {});

    void done(Run &run, bool hasCount = false, std::int64_t count = 0);

    /// SQLite ends a transaction by itself on some errors; keep @@TRANCOUNT honest.
    void syncTransaction(Run *run);

    /// After a request: what a cancel does to an open transaction.
    void afterCancel(const GuardedSink &sink);

    /// Before a statement that may write inside a T-SQL transaction.
    bool ensureWriteTransaction(Run &run, std::size_t b, std::size_t e);

    /// Ends the T-SQL transaction, committing or rolling back what it wrote.
    int endTransaction(bool commit);

    bool bindParameters(Run &run, sqlite3_stmt *st, const Translation &tr, std::size_t b);

    /// Runs a one-row SELECT with the translation's parameters bound; nullopt after an error
    /// has been reported.
    std::optional<Value> selectFirstValue(Run &run, const std::string &sql, const Translation &tr,
                                          std::size_t b, std::size_t e);

    /// Evaluates an expression, converted to typeText when given. nullopt after an error
    /// has been reported.
    std::optional<Value> evaluate(Run &run, std::size_t b, std::size_t e,
                                  const std::string &typeText, std::string prefixSql = {});

    // ---- batches (session.cpp) ----

    void runText(const std::string &text, GuardedSink &sink, Variables &vars);

    bool isProcedureCall(const Run &run, const Statement &s, bool firstInBatch) const;

    bool isSqlStatement(const Run &run, const Statement &s, bool firstInBatch) const;

    bool checkSyntax(Run &run, const std::vector<Statement> &list, bool top);

    void runList(Run &run, const std::vector<Statement> &list, bool top);

    void runStatement(Run &run, const Statement &s, bool firstInBatch);

    std::optional<bool> evaluateCondition(Run &run, std::size_t b, std::size_t e);

    // ---- SQL statements (session_sql.cpp) ----

    ColumnInfo describeColumn(sqlite3_stmt *st, int k, bool haveRow, const Translation *tr,
                              const std::vector<std::string> &names = {});

    /// SUM(c), AVG(c), MIN(c), MAX(c) typed from c's declared type, as SQL Server types
    /// them: sum(money) is money, sum(decimal(p,s)) is decimal(38,s), min and max keep c's.
    /// names: the statement's name tokens, among them the tables it reads.
    std::optional<ColumnInfo> aggregateType(const SelectItem &item,
                                            const std::vector<std::string> &names) const;

    void limitText(std::vector<Cell> &cells, const std::vector<char> &limited,
                   const std::vector<ColumnInfo> &cols) const;

    static void normalizeDates(std::vector<Cell> &cells, const std::vector<char> &isDate,
                               std::vector<std::string> &scratch,
                               const std::vector<ColumnInfo> &cols);

    /// Streams a stepped statement's rows. Returns the number of rows; reports the
    /// statement's end itself.
    void streamResult(Run &run, sqlite3_stmt *st, int rc, const Translation *tr, std::size_t b,
                      std::size_t e);

    /// "(v)" for a 2627 message: the key value of a one-row INSERT ... VALUES, when the
    /// statement makes it plain.
    std::string duplicateKeyOf(Run &run, std::size_t b, std::size_t e, const Translation &tr);

    std::function<std::optional<ColumnInfo>(const std::string &)>
    columnTypesOf(const Run &run, std::size_t b, std::size_t e) const;

    void runSql(Run &run, std::size_t b, std::size_t e);
    /// SELECT ... INTO: makes the table with the source columns' declared types and
    /// collations (as SQL Server copies them) and turns tr into the INSERT that fills it.
    /// False after an error has been reported.
    bool typedSelectInto(Run &run, Translation &tr, std::size_t b, std::size_t e);
    bool prepareOutput(Run &run, Translation &tr, std::size_t b);
    void outputByRowid(Run &run, sqlite3_stmt *st, int rc, Translation &tr, std::size_t b,
                       std::size_t e);

    void assignFromRows(Run &run, sqlite3_stmt *st, int rc, const Translation &tr, std::size_t b,
                        std::size_t e);

    static void assignConverted(Variable &var, sqlite3_value *v);

    // ---- the statements the engine runs itself (session_statements.cpp) ----

    void beginTran(Run &run, const Statement &);

    /// COMMIT and ROLLBACK outside a transaction have nothing to end: false after the error.
    bool requireTransaction(Run &run, const Statement &s, int number, const char *verb);

    void commitTran(Run &run, const Statement &s);

    void rollbackTran(Run &run, const Statement &s);

    /// SAVE TRAN[SACTION] name: a savepoint a later ROLLBACK TRAN name returns to.
    void saveTran(Run &run, const Statement &s);

    void use(Run &run, const Statement &s);

    void set(Run &run, const Statement &s);

    void setOption(const std::string &name, bool on);

    TranslateOptions translateOptions() const;

    void declare(Run &run, const Statement &s);

    void print(Run &run, const Statement &s);

    void raiseError(Run &run, const Statement &s);

    void throwError(Run &run, const Statement &s);

    void waitFor(Run &run, const Statement &s);

    void databaseStatement(Run &run, const Statement &s);

    // ---- procedures (session_procedures.cpp) ----

    /// EXEC name args, tokens [b, e) after the EXEC keyword.
    void execute(Run &run, std::size_t b, std::size_t e);

    bool argumentValue(Run &run, std::size_t b, std::size_t e, RpcParam &p);

    void callProcedure(Run &run, const std::string &fullName, const std::vector<RpcParam> &params);
    void raiseErrors(Run &run, const std::vector<RpcParam> &params);

    /// Binds the values after the fixed leading parameters to the declared ones and
    /// runs the statement text with them.
    void runParameterized(Run &run, const std::string &statement, const std::string &decls,
                          const std::vector<RpcParam> &values);

    static std::string textOf(const RpcParam *p);

    static Cell cellOf(const Value &value);

    /// An OUTPUT parameter's value at the end of a call: to the client as RETURNVALUE
    /// (an RPC), or to the calling EXEC's variables.
    struct ProcedureOutput
    {
        std::string name;
        Value value;
    };
    /// Where the call running now leaves its outputs when an EXEC made it; null for an RPC.
    std::vector<ProcedureOutput> *callerOutputs = nullptr;
    void giveOutput(Run &run, const std::string &name, const ColumnInfo &type, const Value &value);

    /// Splits a call's parameters into the procedure's leading fixed ones, each given by
    /// name or else by position, and the rest (the statement's values).
    static std::vector<const RpcParam *> takeFixed(const std::vector<RpcParam> &params,
                                                   std::initializer_list<const char *> names,
                                                   std::vector<RpcParam> &rest);

    void spExecuteSql(Run &run, const std::vector<RpcParam> &params);

    void spPrepare(Run &run, const std::vector<RpcParam> &params, bool executeToo);

    /// sp_prepare answers with the result's column descriptions, so that a client can
    /// ask for them before executing.
    void describePrepared(Run &run, const std::string &statement, const std::string &decls);

    void spExecute(Run &run, const std::vector<RpcParam> &params);
};

} // namespace tds
