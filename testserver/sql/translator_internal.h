/*
 * Turns one statement's token range into SQLite SQL, building a Translation that also describes
 * the result columns, bind variables, names as spelled and errors. A Translator is built over the
 * token vector and its match vector (m_[i] is the index of the parenthesis matching i) and used
 * for a single statement() or expression() call, which moves its result out. Translation is a
 * walk: range() calls one() until the range is consumed, one() dispatches to word, call, cast and
 * the select or DDL handlers, and every handler appends through put(). Nested SELECTs coordinate
 * through depth_ and listDone_, and TOP and OFFSET/FETCH values travel in a Range until range()
 * appends them. The word tables are matched case-insensitively through isOneOf, which only ever
 * matches Word tokens.
 */
#pragma once
// The translator's working parts, shared by the files that translate each statement family
// (translate_*.cpp): the word tables, the literal helpers and the Translator itself, which
// walks one statement's tokens and emits SQLite's SQL into a Translation.

#include "sql/translator.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tds::sql::detail {

/// Words after which a '-' is a sign, not a subtraction.
inline constexpr std::string_view kBeforeOperand[] = {
    "SELECT", "VALUES", "WHERE", "AND",    "OR",      "NOT", "WHEN", "THEN", "ELSE",
    "RETURN", "ON",     "SET",   "HAVING", "BETWEEN", "IN",  "LIKE", "IS",   "TOP"};

bool exactLiteral(const std::string &text);

// Pairs a T-SQL function name with the SQLite function emitted in its place.
struct FunctionName
{
    std::string_view tsql;
    std::string_view sqlite;
};

bool startsExpression(const Token &t);

// T-SQL functions SQLite lacks or names differently; the tds_ ones are registered on
// every connection (functions.cpp).
inline constexpr FunctionName kFunctions[] = {
    {"ISNULL", "ifnull"},
    {"LEN", "tds_len"},
    {"DATALENGTH", "tds_datalength"},
    {"GETDATE", "tds_getdate"},
    {"GETUTCDATE", "tds_getutcdate"},
    {"SYSDATETIME", "tds_sysdatetime"},
    {"SYSUTCDATETIME", "tds_sysutcdatetime"},
    {"SYSDATETIMEOFFSET", "tds_sysdatetime"},
    {"DB_NAME", "tds_db_name"},
    {"DB_ID", "tds_db_id"},
    {"USER_NAME", "tds_user_name"},
    {"SUSER_NAME", "tds_user_name"},
    {"SUSER_SNAME", "tds_user_name"},
    {"SCHEMA_NAME", "tds_schema_name"},
    {"SCOPE_IDENTITY", "last_insert_rowid"},
    {"NEWID", "tds_newid"},
    {"OBJECT_ID", "tds_object_id"},
    {"LEFT", "tds_left"},
    {"RIGHT", "tds_right"},
    {"CHARINDEX", "tds_charindex"},
    {"CONCAT", "tds_concat"},
    {"COUNT_BIG", "count"},
    {"SUM", "tds_sum"},
    {"AVG", "tds_avg"},
    {"REPLICATE", "tds_replicate"},
    {"SPACE", "tds_space"},
    {"SERVERPROPERTY", "tds_serverproperty"},
    {"CONNECTIONPROPERTY", "tds_connectionproperty"},
    {"DATABASEPROPERTYEX", "tds_databasepropertyex"},
    {"CEILING", "ceil"},
    {"LOG", "ln"},
    {"ATN2", "atan2"},
    {"YEAR", "tds_year"},
    {"MONTH", "tds_month"},
    {"DAY", "tds_day"},
    {"DATEPART", "tds_datepart"},
    {"DATENAME", "tds_datename"},
    {"DATEADD", "tds_dateadd"},
    {"DATEDIFF", "tds_datediff"},
    {"DATEDIFF_BIG", "tds_datediff"},
    {"ISDATE", "tds_isdate"},
    {"ISNUMERIC", "tds_isnumeric"},
    {"STR", "tds_str"},
};

// Table hints and query options change locking in SQL Server; SQLite has nothing to
// map them to, so they are dropped.
inline constexpr std::string_view kTableHints[] = {
    "NOLOCK",
    "READUNCOMMITTED",
    "READCOMMITTED",
    "REPEATABLEREAD",
    "SERIALIZABLE",
    "HOLDLOCK",
    "UPDLOCK",
    "XLOCK",
    "ROWLOCK",
    "PAGLOCK",
    "TABLOCK",
    "TABLOCKX",
    "READPAST",
    "NOWAIT",
    "INDEX",
    "FORCESEEK",
    "FORCESCAN",
    "NOEXPAND",
    "READCOMMITTEDLOCK",
    "SNAPSHOT",
};

// Words that end a select list when met outside parentheses. selectList stops its item scan at the
// first of them.
inline constexpr std::string_view kSelectListEnd[] = {"FROM",      "INTO",   "WHERE", "GROUP",
                                                      "HAVING",    "ORDER",  "UNION", "EXCEPT",
                                                      "INTERSECT", "OPTION", "FOR",   "WINDOW"};

// Words that end an unaliased select item, so "x END" is never read as an alias.
inline constexpr std::string_view kNotAnAlias[] = {
    "END",  "NULL",    "AND",    "OR",     "NOT",  "IS",   "IN",       "LIKE", "BETWEEN",
    "CASE", "WHEN",    "THEN",   "ELSE",   "ASC",  "DESC", "DISTINCT", "ALL",  "TOP",
    "AS",   "COLLATE", "ESCAPE", "EXISTS", "SOME", "ANY",  "OVER"};

// Words that can appear in a column definition's constraints.
inline constexpr std::string_view kColumnConstraintWords[] = {
    "NOT",        "NULL",    "PRIMARY",  "UNIQUE",    "CHECK",     "REFERENCES",
    "CONSTRAINT", "COLLATE", "IDENTITY", "FOREIGN",   "CLUSTERED", "NONCLUSTERED",
    "ROWGUIDCOL", "DEFAULT", "SPARSE",   "FILESTREAM"};

inline constexpr std::string_view kTableConstraintWords[] = {"CONSTRAINT", "PRIMARY", "UNIQUE",
                                                             "FOREIGN",    "CHECK",   "INDEX"};

// Only Word tokens can match, compared case-insensitively, so a quoted name or string such as
// [END] or 'END' never counts as one of these words.
template <std::size_t N> bool isOneOf(const Token &t, const std::string_view (&words)[N])
{
    if (t.kind != TokenKind::Word) {
        return false;
    }
    for (std::string_view w : words) {
        if (iequals(t.text, w)) {
            return true;
        }
    }
    return false;
}

std::optional<ColumnInfo> globalVariableType(std::string_view name);

int utf16Length(std::string_view s);

std::optional<ColumnInfo> literalNumberType(const std::string &text);

// Deeper nesting is refused before the recursion over parentheses could exhaust the stack.
inline constexpr int kMaxNesting = 200;

class Translator
{
public:
    // The token, match and variable-type containers are held by reference and must outlive the
    // Translator. The options are copied.
    Translator(const std::vector<Token> &t, const std::vector<std::size_t> &m,
               const VariableTypes &types, const TranslateOptions &options, std::size_t begin)
        : t_(t), m_(m), types_(types), options_(options), begin_(begin)
    {
    }

    // translator.cpp: the statement dispatch and the emitting primitives
    Translation statement(std::size_t b, std::size_t e);
    // Translates a bare expression, as for IF or SET, with no statement-level dispatch.
    Translation expression(std::size_t b, std::size_t e);

private:
    // The LIMIT and OFFSET texts gathered while walking one range, kept apart because SQLite wants
    // them after the rest of the statement.
    struct Range
    {
        // Either "(expr)" from TOP (expr), a single token from TOP n, or the FETCH count. Empty
        // means no limit.
        std::string limit;
        // The OFFSET expression as emitted. Empty means no offset.
        std::string offset;
    };

    /// Set while tds_num( wraps a call, so the call itself is emitted plainly.
    bool wrappingNumber_ = false;

    void put(std::string_view s);
    void fail(int number, std::string message, int line);

    // Bounded by end_, so looking past the statement's last token gives false instead of reading
    // the next statement.
    bool next(std::size_t k, std::string_view symbol) const
    {
        return k + 1 < end_ && t_[k + 1].isSymbol(symbol);
    }

    // m_ may point past this statement when the parentheses are unbalanced, so the result is
    // clamped to end_. Callers must still check against their own e.
    std::size_t close(std::size_t open) const { return std::min(m_[open], end_); }
    std::string capture(std::size_t b, std::size_t e);
    void decideVerb(std::size_t b, std::size_t e);
    void range(std::size_t b, std::size_t e);
    std::size_t variable(std::size_t k);

    // translate_expression.cpp
    bool comparesAsText(std::size_t k) const;
    static bool endsOperand(const Token &x);
    bool isCharVariable(std::size_t k) const;
    std::size_t one(std::size_t k, std::size_t e, Range &rs);
    std::size_t oneItem(std::size_t k, std::size_t e, Range &rs);
    void globalVariable(const Token &x);
    std::size_t chain(std::size_t k, std::size_t e);
    std::size_t word(std::size_t k, std::size_t e, Range &rs);
    std::size_t call(std::size_t k, std::size_t e, std::string_view name);
    std::size_t cast(std::size_t k, std::size_t e);
    std::size_t convert(std::size_t k, std::size_t e);
    static bool isCharTypeText(const std::string &typeText);
    std::size_t operandEnd(std::size_t a, std::size_t e) const;
    std::size_t exactOperand(std::size_t k, std::size_t e);
    std::optional<ColumnInfo> numberBeside(std::size_t b, std::size_t e) const;
    void putTextAsNumber(const Token &text, const ColumnInfo &number);

    // translate_select.cpp
    std::size_t top(std::size_t k, std::size_t e, Range &rs);
    std::size_t offsetFetch(std::size_t k, std::size_t e, Range &rs);
    std::size_t select(std::size_t k, std::size_t e, Range &rs);
    std::size_t selectList(std::size_t b, std::size_t e, bool record);
    bool looksLikeAlias(std::size_t ie) const;
    bool isPlainName(std::size_t b, std::size_t e) const;
    void aggregateOf(std::size_t b, std::size_t e, SelectItem &item) const;
    bool selectInto(std::size_t b, std::size_t e);
    bool outputClause(std::size_t b, std::size_t e);

    // translate_result_types.cpp
    std::optional<std::size_t> arithmeticOperator(std::size_t b, std::size_t e) const;
    std::optional<ColumnInfo> operandType(std::size_t b, std::size_t e) const;
    std::optional<ColumnInfo> variantBase(std::size_t b, std::size_t as, std::size_t c) const;
    std::string castSuffix(std::size_t b, std::size_t e) const;
    std::size_t caseEnd(std::size_t k, std::size_t e) const;
    std::optional<ColumnInfo> caseType(std::size_t b, std::size_t end) const;
    std::optional<ColumnInfo> exactType(std::size_t b, std::size_t e) const;
    void exactExpression(std::size_t b, std::size_t e);
    std::optional<ColumnInfo> hintFor(std::size_t b, std::size_t e) const;
    static std::optional<ColumnInfo> castTypeHint(const std::string &typeText);

    // translate_ddl.cpp
    void create(std::size_t b, std::size_t e);
    void createTable(std::size_t b, std::size_t e);
    void columnDefinition(std::size_t b, std::size_t e, bool asIdentity);
    std::string collationFor(const std::string &type, std::size_t b, std::size_t e) const;
    void alter(std::size_t b, std::size_t e);
    void dropIndex(std::size_t b, std::size_t e);

    // The whole batch's tokens. Indexes are absolute, and begin_ marks where this statement
    // starts.
    const std::vector<Token> &t_;
    // Parallel to t_. At a '(' it holds the index of the matching ')'.
    const std::vector<std::size_t> &m_;
    const VariableTypes &types_;
    // The result built up during the walk and moved out at the end.
    Translation r_;
    // Set by statement() and expression() before any walk, because close() and next() depend on
    // it.
    std::size_t end_ = 0;
    // Counts how deeply the walk is nested inside select items. Only at zero may a SELECT describe
    // the result columns.
    int depth_ = 0;
    // Set once the statement's own select list has been recorded, so later SELECTs, as in a UNION,
    // leave the description alone.
    bool listDone_ = false;
    // put() clears this after every piece it emits.
    bool lastWasString_ = false;
    TranslateOptions options_;
    std::size_t begin_ = 0;
    /// CONCAT_NULL_YIELDS_NULL OFF: where the operand just emitted starts in r_.sql, and
    /// whether the next one is the right side of a string '+'.
    std::size_t operandStart_ = 0;
    bool wrapNextOperand_ = false;
};

} // namespace tds::sql::detail
