// Statements SQLite runs: the result columns SQL Server would announce, the rows, the
// counts and errors.

#include "sql/session_impl.h"

namespace tds {

// Runs one translated T-SQL statement on SQLite and reports its result columns, rows, counts and
// errors the way SQL Server would. runSql is the entry point: it translates the tokens and, where
// needed, prepares an OUTPUT clause, attaches databases or rewrites a SELECT INTO, all before
// preparing. It then binds and steps once, optionally under a statement savepoint, and hands the
// stepped statement to outputByRowid, assignFromRows or streamResult, or reports a count itself.
// streamResult builds each column's metadata through describeColumn (which consults
// aggregateType), announces the columns, then fixes date text and applies TEXTSIZE to each row
// before passing it to the sink. The shared pieces are the db handle and state (textSize,
// rowcount, trancount), which set and read the session's settings and counts.
ColumnInfo Session::Impl::describeColumn(sqlite3_stmt *st, int k, bool haveRow,
                                         const Translation *tr,
                                         const std::vector<std::string> &names)
{
    ColumnInfo c;
    const char *name = sqlite3_column_name(st, k);
    // A null name from SQLite becomes empty, which the client sees as an unnamed column.
    std::string colName = name != nullptr ? name : "";
    const SelectItem *item = nullptr;
    // The translator's item list is used only when it is marked known and has an entry for this
    // column; the entry can unname the column and can supply a type hint below.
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
        // The catalog's "sql" column holds whole CREATE statements of any length, so it gets -1,
        // the (max) length that streamResult later limits; every other catalog name is capped at
        // 128.
        c.maxLength = col == "sql" ? -1 : 128;
    } else if (decl != nullptr && *decl != '\0') {
        // A column read straight from a table with a non-empty declared type takes that type,
        // ahead of any hint; expressions have no declared type and fall through.
        c = columnInfoForDeclaredType(decl);
    } else if (item != nullptr && item->hint) {
        // A hint set by the translator, or by prepareOutput from the table's declared types.
        c = *item->hint;
    } else if (auto agg = item != nullptr ? aggregateType(*item, names) : std::nullopt) {
        c = *agg;
    } else if (haveRow) {
        switch (sqlite3_column_type(st, k)) {
        case SQLITE_INTEGER: {
            const std::int64_t v = sqlite3_column_int64(st, k);
            // For example 5 announces int, while 3000000000 is above INT32_MAX and announces
            // bigint.
            c.type = (v >= INT32_MIN && v <= INT32_MAX) ? SqlType::Int : SqlType::BigInt;
            break;
        }
        case SQLITE_FLOAT:
            c.type = SqlType::Float;
            break;
        case SQLITE_TEXT: {
            c.type = SqlType::NVarChar;
            const int bytes = sqlite3_column_bytes(st, k);
            // Lengths up to 4000 are announced as 4000; UTF-16 units are counted only when the
            // byte count exceeds 4000, since units never exceed bytes.
            c.maxLength = 4000;
            if (bytes > 4000) {
                const auto *p = sqlite3_column_text(st, k);
                int units = 0;
                for (int q = 0; q < bytes; ++q) {
                    if ((p[q] & 0xC0) != 0x80) {
                        // Each byte that is not a continuation byte (10xxxxxx) starts a character;
                        // a four-byte lead (0xF0 and up) needs a surrogate pair, so it counts two
                        // units. For example 4002 bytes of two-byte characters are 2001 units and
                        // keep 4000, while 4001 ASCII bytes become (max).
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
            // A NULL in the first row gives int, as does the no-row case below.
            c.type = SqlType::Int;
            break;
        }
    } else {
        c.type = SqlType::Int;
    }
    c.name = std::move(colName);
    // Every column starts nullable; only table metadata below may narrow it.
    c.nullable = true;
    const bool sized = c.type == SqlType::Char || c.type == SqlType::VarChar ||
                       c.type == SqlType::NChar || c.type == SqlType::NVarChar ||
                       c.type == SqlType::Binary || c.type == SqlType::VarBinary;
    if (!sized) {
        // Only string and binary types keep a length; uniqueidentifier is sent as 16 bytes and
        // every other type as 0.
        c.maxLength = c.type == SqlType::UniqueIdentifier ? 16 : 0;
    }
    // NOT NULL is copied only for columns taken straight from a table, and only when the
    // translation says no outer join or UNION can bring NULLs; a primary-key column also counts as
    // not nullable.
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

/// SUM(c), AVG(c), MIN(c), MAX(c) typed from c's declared type, as SQL Server types
/// them: sum(money) is money, sum(decimal(p,s)) is decimal(38,s), min and max keep c's.
/// names: the statement's name tokens, among them the tables it reads.
std::optional<ColumnInfo> Session::Impl::aggregateType(const SelectItem &item,
                                                       const std::vector<std::string> &names) const
{
    if (item.aggregate.empty()) {
        return std::nullopt;
    }
    const char *declared = nullptr;
    std::vector<std::string> seen;
    // The names include keywords and column names as well as tables; those that are not tables
    // just miss the lookup. Repeated names are tried once, so a table named twice is not counted
    // as two tables.
    for (const std::string &name : names) {
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            continue;
        }
        seen.push_back(name);
        // Both the main and temp schemas are searched, so a table of that name in each also counts
        // as two and gives no type.
        for (const char *schema : {"main", "temp"}) {
            const char *type = nullptr;
            if (sqlite3_table_column_metadata(db, schema, name.c_str(),
                                              item.aggregateColumn.c_str(), &type, nullptr, nullptr,
                                              nullptr, nullptr) == SQLITE_OK &&
                type != nullptr && *type != '\0') {
                if (declared != nullptr) {
                    return std::nullopt; // in two tables: which one is not known here
                }
                declared = type;
            }
        }
    }
    if (declared == nullptr) {
        return std::nullopt;
    }
    const auto base = parseTypeName(declared);
    if (!base) {
        return std::nullopt;
    }
    ColumnInfo c = *base;
    // MIN and MAX keep the column's type, length and scale unchanged.
    if (item.aggregate == "MIN" || item.aggregate == "MAX") {
        return c;
    }
    switch (c.type) {
    case SqlType::TinyInt:
    case SqlType::SmallInt:
    case SqlType::Int:
    case SqlType::Bit:
        // Integer types narrower than bigint sum and average to int.
        c.type = SqlType::Int;
        return c;
    case SqlType::BigInt:
        return c;
    case SqlType::Money:
        c.variant = TypeVariant::None; // sum and avg of smallmoney are money
        c.precision = 19;
        return c;
    case SqlType::Decimal:
        // For example SUM of decimal(10,2) becomes decimal(38,2), and AVG of it becomes
        // decimal(38,6).
        c.precision = 38;
        if (item.aggregate == "AVG") {
            c.scale = std::max(c.scale, 6);
        }
        return c;
    case SqlType::Real:
    case SqlType::Float:
        c.type = SqlType::Float;
        return c;
    default:
        // Strings, dates and other types get no aggregate typing, and describeColumn falls back to
        // the first row.
        return std::nullopt;
    }
}

// Shortens the cells of columns marked in limited to at most state.textSize bytes. Cells point
// into SQLite's buffers, so only the length n is lowered and nothing is copied.
void Session::Impl::limitText(std::vector<Cell> &cells, const std::vector<char> &limited,
                              const std::vector<ColumnInfo> &cols) const
{
    const auto size = static_cast<std::size_t>(state.textSize);
    for (std::size_t k = 0; k < cells.size(); ++k) {
        Cell &c = cells[k];
        // NULL and numeric cells pass through even in a limited column.
        if (limited[k] == 0 || (c.kind != Cell::Text && c.kind != Cell::Blob)) {
            continue;
        }
        if (c.kind == Cell::Blob || cols[k].type == SqlType::VarBinary) {
            // Binary data is cut at exactly textSize bytes, with no character boundary to respect.
            c.n = std::min(c.n, size);
            continue;
        }
        // Text: bytes as the column sends them, two per UTF-16 unit for nvarchar; a
        // character is never split.
        const bool wide = cols[k].type == SqlType::NVarChar;
        std::size_t bytes = 0;
        std::size_t q = 0;
        while (q < c.n) {
            const auto lead = static_cast<unsigned char>(c.p[q]);
            // Byte length of the UTF-8 character from its lead byte: below 0x80 one, below 0xE0
            // two, below 0xF0 three, else four.
            const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            // An nvarchar character costs 2 wire bytes, or 4 as a surrogate pair; a varchar
            // character costs 1. For example with textSize 5, nvarchar "héllo" keeps "hé" (4
            // bytes), because the next "l" would make 6.
            const std::size_t width = wide ? (len == 4 ? 4 : 2) : 1;
            if (bytes + width > size) {
                break;
            }
            bytes += width;
            q += len;
        }
        // The min keeps n in range when a character's length runs past the end of the text.
        c.n = std::min(q, c.n);
    }
}

// Rewrites date and time cells that are not already in canonical form. The new text lives in
// scratch[k] and the cell points at it, so scratch must outlive the sink's use of the row.
void Session::Impl::normalizeDates(std::vector<Cell> &cells, const std::vector<char> &isDate,
                                   std::vector<std::string> &scratch,
                                   const std::vector<ColumnInfo> &cols)
{
    for (std::size_t k = 0; k < cells.size(); ++k) {
        Cell &c = cells[k];
        if (isDate[k] == 0 || c.kind != Cell::Text) {
            continue;
        }
        // One byte test: a dash at positions 4 and 7 ("2024-01-31...") or a colon at 2 ("13:45")
        // is taken as canonical; "20240131" is not, and is parsed.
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
        // Date columns are written without a time and time columns without a date; datetime passes
        // -1 instead of the column's scale.
        const bool withDate = col.type != SqlType::Time;
        const bool withTime = col.type != SqlType::Date;
        const int scale = col.type == SqlType::DateTime ? -1 : col.scale;
        // A value parsed with only a time part gets kDaysTo1900 as its day count.
        scratch[k] = formatDateTime(parts->hasDate ? parts->days : kDaysTo1900, parts->ticks,
                                    withDate, withTime, scale);
        c.p = scratch[k].data();
        c.n = scratch[k].size();
    }
}

/// Streams a stepped statement's rows. Returns the number of rows; reports the
/// statement's end itself.
void Session::Impl::streamResult(Run &run, sqlite3_stmt *st, int rc, const Translation *tr,
                                 std::size_t b, std::size_t e)
{
    const int n = sqlite3_column_count(st);
    std::vector<ColumnInfo> cols;
    cols.reserve(static_cast<std::size_t>(n));
    std::vector<std::string> names;
    // The statement's name tokens from b to e, lowercased, are what aggregateType searches for
    // tables.
    for (std::size_t q = b; q < e && q < run.tokens.size(); ++q) {
        if (run.tokens[q].isName()) {
            names.push_back(toLower(run.tokens[q].text));
        }
    }
    for (int k = 0; k < n; ++k) {
        // rc == SQLITE_ROW means the first row is already stepped, so describeColumn may look at
        // its values.
        cols.push_back(describeColumn(st, k, rc == SQLITE_ROW, tr, names));
    }
    // Columns are announced before any row, so a result with no rows still has its metadata.
    run.sink.columns(cols);
    // SET TEXTSIZE cuts large values of (max) columns to so many bytes, as SQL Server does.
    std::vector<char> limited(static_cast<std::size_t>(n), 0);
    bool anyLimited = false;
    // A textSize of 2147483647 (the largest int) means no limit, and no column is marked.
    if (state.textSize < 2147483647) {
        for (std::size_t k = 0; k < cols.size(); ++k) {
            const ColumnInfo &c = cols[k];
            limited[k] =
                c.maxLength == -1 && (c.type == SqlType::VarChar || c.type == SqlType::NVarChar ||
                                      c.type == SqlType::VarBinary);
            anyLimited = anyLimited || limited[k] != 0;
        }
    }
    // One cell array is reused for every row; each row overwrites all n cells.
    std::vector<Cell> cells(static_cast<std::size_t>(n));
    // Date columns may hold any text a client stored ('20240131', '01/31/2024'); the
    // wire wants one form. The check is one byte for the usual 'YYYY-MM-DD...' text.
    std::vector<char> isDate(static_cast<std::size_t>(n), 0);
    std::vector<std::string> scratch(static_cast<std::size_t>(n));
    bool anyDate = false;
    for (int k = 0; k < n; ++k) {
        const SqlType t = cols[static_cast<std::size_t>(k)].type;
        isDate[static_cast<std::size_t>(k)] = t == SqlType::DateTime || t == SqlType::DateTime2 ||
                                              t == SqlType::Date || t == SqlType::Time;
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
                // Text and blob pointers stay valid only until the next step, which is why the
                // sink gets the row before stepping.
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
        if (anyLimited) {
            limitText(cells, limited, cols);
        }
        // When the sink refuses a row, streaming stops at once, with no rowcount and no end
        // report; the caller still finalizes the statement.
        if (!run.sink.row(cells.data())) {
            return;
        }
        ++rows;
        rc = sqlite3_step(st);
    }
    // The rowcount is set before checking for failure, so an error partway through still reports
    // the rows already sent.
    state.rowcount = rows;
    if (rc != SQLITE_DONE) {
        ErrorContext ctx = errorContext(run, b, e, tr);
        failWithCount(run, mapSqliteError(rc, sqlite3_errmsg(db), ctx), FailureKind{}, true, rows);
        return;
    }
    done(run, true, rows);
}

/// "(v)" for a 2627 message: the key value of a one-row INSERT ... VALUES, when the
/// statement makes it plain.
std::string Session::Impl::duplicateKeyOf(Run &run, std::size_t b, std::size_t e,
                                          const Translation &tr)
{
    // Only an INSERT can name the key value, since only its VALUES list is read below.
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
    // Each item of the message is "table.column"; for example "UNIQUE constraint failed: t.a, t.b"
    // gives table t and key columns a and b.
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
    // Token b is INSERT; the optional INTO and the (possibly dotted) table name are skipped.
    std::size_t k = b + 1;
    if (k < e && t[k].is("INTO")) {
        ++k;
    }
    while (k < e && (t[k].isName() || t[k].isSymbol("."))) {
        ++k;
    }
    std::vector<std::string> names;
    if (k < e && t[k].isSymbol("(")) {
        // run.match maps an opening parenthesis to its closing one; the names between them are the
        // target columns.
        const std::size_t c = run.match[k];
        for (std::size_t q = k + 1; q < c && q < e; ++q) {
            if (t[q].isName()) {
                names.push_back(toLower(t[q].text));
            }
        }
        k = c + 1;
    }
    // Anything other than VALUES followed by a parenthesis (for example INSERT ... SELECT) names
    // no key.
    if (k >= e || !t[k].is("VALUES") || k + 1 >= e || !t[k + 1].isSymbol("(")) {
        return {};
    }
    const std::size_t close = run.match[k + 1];
    // Any token after the first VALUES group, such as a second row, ends the search.
    if (close + 1 < e) {
        return {}; // several rows: which one failed is not known
    }
    if (names.empty()) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid", -1, &st,
                           nullptr);
        sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            names.push_back(toLower(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))));
        }
        sqlite3_finalize(st);
    }
    std::vector<std::pair<std::size_t, std::size_t>> values;
    std::size_t start = k + 2;
    // Values are split at top-level commas; nested parentheses are jumped over through run.match,
    // so f(1, 2) stays one value.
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
        // A single-token value is a literal or a variable; a variable shows its current value, or
        // its own name when it is not declared.
        if (ve == vb + 1) {
            const Token &x = t[vb];
            if (x.kind == TokenKind::Variable) {
                auto var = run.vars.find(toLower(x.text));
                v = var == run.vars.end() ? x.text : displayValue(var->second.value);
            } else {
                v = x.text;
            }
        } else if (ve == vb + 2 && t[vb].isSymbol("-")) {
            // A minus sign and a number make a negative literal; for example key id in VALUES (-5,
            // 'x') gives "(-5)".
            v = "-" + t[vb + 1].text;
        } else {
            // Any other expression gives up, and the message gets no value.
            return {};
        }
        out += out.empty() ? v : ", " + v;
    }
    return "(" + out + ")";
}

/// The declared types of the columns of the tables a statement names, for the translator:
/// a column found in exactly one of them has that one's type.
std::function<std::optional<ColumnInfo>(const std::string &)>
Session::Impl::columnTypesOf(const Run &run, std::size_t b, std::size_t e) const
{
    // Each distinct word or quoted name between b and e is tried as a table name; words are
    // lowercased, quoted names kept as spelled.
    std::vector<std::string> names;
    for (std::size_t k = b; k < e; ++k) {
        const Token &x = run.tokens[k];
        if (x.kind == TokenKind::Word || x.kind == TokenKind::QuotedName) {
            std::string n = x.kind == TokenKind::Word ? toLower(x.text) : x.text;
            if (std::find(names.begin(), names.end(), n) == names.end()) {
                names.push_back(std::move(n));
            }
        }
    }
    sqlite3 *handle = db;
    // The lambda captures the handle and its own copy of the names, not this, and looks up one
    // column across those tables whenever the translator asks.
    return [handle, names](const std::string &column) -> std::optional<ColumnInfo> {
        std::optional<ColumnInfo> found;
        for (const std::string &table : names) {
            for (const char *schema : {"main", "temp"}) {
                const char *type = nullptr;
                if (sqlite3_table_column_metadata(handle, schema, table.c_str(), column.c_str(),
                                                  &type, nullptr, nullptr, nullptr,
                                                  nullptr) == SQLITE_OK &&
                    type != nullptr && *type != '\0') {
                    if (found) {
                        return std::nullopt; // in two tables: which one is not known here
                    }
                    found = parseTypeName(type);
                    // A declared type that parseTypeName cannot read gives no type at all.
                    if (!found) {
                        return std::nullopt;
                    }
                }
            }
        }
        return found;
    };
}

void Session::Impl::runSql(Run &run, std::size_t b, std::size_t e)
{
    TranslateOptions options = translateOptions();
    options.columnType = columnTypesOf(run, b, e);
    Translation tr = translateStatement(run.tokens, run.match, b, e, typesOf(run.vars), options);
    if (tr.error) {
        // User-raised error 50000 is reported at severity 16, every other translation error at 15.
        fail(run, makeError(tr.error->number, tr.error->number == 50000 ? 16 : 15,
                            tr.error->message, tr.error->line));
        return;
    }
    for (const auto &[emitted, original] : tr.spellings) {
        if (emitted == "sysdatabases" || emitted == "sys.databases" ||
            emitted == "sys.sysdatabases") {
            // A statement that reads the database catalog gets the list refreshed from the data
            // directory first.
            refreshDatabaseList(db, state.dataDir);
        }
    }
    // prepareOutput must run before preparing, because it appends the RETURNING clause to tr.sql.
    if (tr.output && !prepareOutput(run, tr, b)) {
        return;
    }
    if (tr.verb == "INSERT" || tr.verb == "UPDATE") {
        // Column checks are refreshed before any INSERT or UPDATE so the current table definitions
        // apply.
        refreshColumnChecks(db, state.database, state.ansiWarnings, columnChecks);
    }
    if (!tr.otherDatabases.empty() && !attachDatabases(run, tr, b)) {
        return;
    }
    // typedSelectInto may create the target table and rewrite tr.sql into an INSERT, so it too
    // must precede the prepare.
    if (tr.verb == "SELECT INTO" && !typedSelectInto(run, tr, b, e)) {
        return;
    }
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, tr.sql.c_str(), static_cast<int>(tr.sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
        failSqlite(run, rc, b, e, &tr);
        return;
    }
    // SQLite gives no statement for text that is only whitespace or comments; that counts as done
    // with no result.
    if (st == nullptr) {
        done(run);
        return;
    }
    // Statements that write get a write transaction first; queries and variable assignments do
    // not.
    if (!tr.isQuery && !tr.isAssignment && !ensureWriteTransaction(run, b, e)) {
        sqlite3_finalize(st);
        return;
    }
    if (!bindParameters(run, st, tr, b)) {
        sqlite3_finalize(st);
        return;
    }
    // A cancel (attention) inside a transaction ends the statement, not the transaction,
    // unless XACT_ABORT is on:
    // https://learn.microsoft.com/en-us/sql/t-sql/statements/set-xact-abort-transact-sql
    const bool statementSavepoint =
        sqliteTransaction && state.trancount > 0 && !state.xactAbort &&
        sqlite3_stmt_readonly(st) == 0 &&
        sqlite3_exec(db, "SAVEPOINT tds_statement", nullptr, nullptr, nullptr) == SQLITE_OK;
    // holdInterrupt is set only for the first step and only under a statement savepoint;
    // cancelSeenAt is cleared before stepping.
    holdInterrupt = statementSavepoint;
    cancelSeenAt = {};
    rc = sqlite3_step(st);
    holdInterrupt = false;
    // A cancel during the step while the transaction is still open rolls back to the savepoint,
    // undoing only this statement, and ends without a report.
    if (statementSavepoint && run.sink.stopped && sqlite3_get_autocommit(db) == 0) {
        sqlite3_finalize(st);
        sqlite3_exec(db, "ROLLBACK TO tds_statement; RELEASE tds_statement", nullptr, nullptr,
                     nullptr);
        return;
    }
    // Released once the statement's outcome (and SQLite's message for it) is reported.
    struct Release
    {
        sqlite3 *db;
        bool active;
        ~Release()
        {
            if (active && sqlite3_get_autocommit(db) == 0) {
                sqlite3_exec(db, "RELEASE tds_statement", nullptr, nullptr, nullptr);
            }
        }
    } release{db, statementSavepoint};
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        // The duplicate key is worked out before finalizing, since it reads SQLite's current error
        // message.
        const std::string dup = duplicateKeyOf(run, b, e, tr);
        failSqlite(run, rc, b, e, &tr, dup);
        sqlite3_finalize(st);
        // A SELECT INTO that typedSelectInto rewrote starts with INSERT and had its table created
        // separately, so the failed statement leaves that table behind unless it is dropped here.
        if (tr.verb == "SELECT INTO" && tr.sql.rfind("INSERT", 0) == 0) {
            // The table was made for this statement, which failed: SQL Server keeps none.
            const std::string drop = "DROP TABLE IF EXISTS " + quoteName(tr.createdTable);
            sqlite3_exec(db, drop.c_str(), nullptr, nullptr, nullptr);
        }
        return;
    }
    // OUTPUT by rowid is checked before the other cases, because its RETURNING clause also gives
    // the statement columns.
    if (tr.output && tr.output->byRowid) {
        outputByRowid(run, st, rc, tr, b, e);
    } else if (tr.isAssignment) {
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
        // Changes by INSERT, UPDATE or DELETE, reported as the statement's count.
        const std::int64_t n = sqlite3_changes64(db);
        state.rowcount = n;
        done(run, true, n);
    } else {
        state.rowcount = 0;
        done(run);
    }
    // Finalizes whichever statement st holds now: the original, or the count query in the
    // created-table case.
    sqlite3_finalize(st);
}

/// OUTPUT without INTO: refused for a table with triggers, as SQL Server does (the rows it
/// would return could differ from what the triggers leave). Otherwise the statement gets a
/// RETURNING clause: the rowids, read back after the statement so that what the rounding
/// and checking triggers of this server did shows, or for a DELETE (and a table without
/// rowid) the columns themselves, typed as the table declares them.
bool Session::Impl::prepareOutput(Run &run, Translation &tr, std::size_t b)
{
    // The caller calls this only when tr.output is set; out is changed in place.
    OutputClause &out = *tr.output;
    const int line = run.tokens[b].line;
    {
        // Only a trigger for this statement's action counts, as on SQL Server: the head of
        // "CREATE TRIGGER t AFTER INSERT ON x ..." names it before its ON.
        sqlite3_stmt *st = nullptr;
        const char *sql = "SELECT upper(sql) FROM main.sqlite_schema WHERE type = 'trigger' AND "
                          "tbl_name = ?1 COLLATE NOCASE";
        bool triggered = false;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, out.plain.c_str(), -1, SQLITE_TRANSIENT);
            while (!triggered && sqlite3_step(st) == SQLITE_ROW) {
                const auto *text = sqlite3_column_text(st, 0);
                const std::string head = text != nullptr
                                             ? std::string(reinterpret_cast<const char *>(text))
                                             : std::string();
                // The trigger head is cut at the first " ON ", so the table name and body cannot
                // match the verb.
                const std::string beforeOn = head.substr(0, head.find(" ON "));
                const std::string word = " " + tr.verb;
                // The verb must be a whole word: followed by a space or ending the head. For
                // example "CREATE TRIGGER T AFTER INSERT ON X" cut to "...AFTER INSERT" ends with
                // " INSERT" and counts for an INSERT.
                triggered =
                    beforeOn.find(word + " ") != std::string::npos ||
                    (beforeOn.size() >= word.size() &&
                     beforeOn.compare(beforeOn.size() - word.size(), word.size(), word) == 0);
            }
        }
        sqlite3_finalize(st);
        if (triggered) {
            fail(run, makeError(334, 16,
                                "The target table '" + out.spelled +
                                    "' of the DML statement cannot have any enabled triggers if "
                                    "the statement contains an OUTPUT clause without INTO "
                                    "clause.",
                                line));
            return false;
        }
    }
    std::vector<std::pair<std::string, std::string>> columns; // name, declared type
    {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name, type FROM pragma_table_info(?1)", -1, &st,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, out.plain.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(st) == SQLITE_ROW) {
                const auto *n = sqlite3_column_text(st, 0);
                const auto *t = sqlite3_column_text(st, 1);
                columns.emplace_back(n != nullptr ? reinterpret_cast<const char *>(n) : "",
                                     t != nullptr ? reinterpret_cast<const char *>(t) : "");
            }
        }
        sqlite3_finalize(st);
    }
    if (columns.empty()) {
        fail(run, makeError(208, 16, "Invalid object name '" + out.spelled + "'.", line));
        return false;
    }
    const bool deleting = tr.verb == "DELETE";
    // INSERT and UPDATE rows are read back after the statement by rowid, so only inserted.*
    // values, the rows as they now stand, can be given.
    if (!deleting) {
        for (const OutputItem &item : out.items) {
            if (!item.inserted) {
                fail(run, makeError(50000, 16,
                                    "OUTPUT deleted.* of an UPDATE is not supported by this "
                                    "test server.",
                                    line));
                return false;
            }
        }
    }
    std::vector<SelectItem> items;
    std::string list;
    // Each selected column becomes "name AS alias" in the list, plus a SelectItem whose hint
    // carries the declared type so that describeColumn announces it as the table does.
    const auto add = [&](const std::pair<std::string, std::string> &column,
                         const std::string &alias) {
        if (!list.empty()) {
            list += ", ";
        }
        list += quoteName(column.first);
        list += " AS " + quoteName(alias.empty() ? column.first : alias);
        SelectItem item;
        if (!column.second.empty()) {
            item.hint = columnInfoForDeclaredType(column.second);
        }
        items.push_back(std::move(item));
    };
    for (const OutputItem &item : out.items) {
        // An empty column name stands for a star and expands to every column of the table.
        if (item.column.empty()) {
            for (const auto &column : columns) {
                add(column, {});
            }
            continue;
        }
        const auto found = std::find_if(columns.begin(), columns.end(), [&](const auto &column) {
            return iequals(column.first, item.column);
        });
        if (found == columns.end()) {
            fail(run, makeError(207, 16, "Invalid column name '" + item.column + "'.", line));
            return false;
        }
        add(*found, item.alias);
    }
    out.selectList = list;
    bool hasRowid = false;
    // A table without rowid fails to prepare this probe. A DELETE is never read back by rowid,
    // since its rows are gone afterwards.
    if (!deleting) {
        sqlite3_stmt *st = nullptr;
        const std::string probe = "SELECT rowid FROM " + out.table + " LIMIT 0";
        hasRowid = sqlite3_prepare_v2(db, probe.c_str(), -1, &st, nullptr) == SQLITE_OK;
        sqlite3_finalize(st);
    }
    out.byRowid = hasRowid;
    tr.sql += hasRowid ? std::string(" RETURNING rowid") : " RETURNING " + list;
    tr.items = std::move(items);
    // Marking the items known makes describeColumn use these hints for the returned columns.
    tr.itemsKnown = true;
    return true;
}

/// The rows an INSERT or UPDATE ... OUTPUT touched, as the table holds them now.
void Session::Impl::outputByRowid(Run &run, sqlite3_stmt *st, int rc, Translation &tr,
                                  std::size_t b, std::size_t e)
{
    std::string ids;
    // The RETURNING rowid rows are read to the end here, so the statement has finished and any
    // triggers have run before reading back.
    while (rc == SQLITE_ROW) {
        if (!ids.empty()) {
            ids += ", ";
        }
        ids += std::to_string(sqlite3_column_int64(st, 0));
        rc = sqlite3_step(st);
    }
    if (rc != SQLITE_DONE) {
        failSqlite(run, rc, b, e, &tr);
        return;
    }
    // For example rowids 3 and 4 give "WHERE rowid IN (3, 4) ORDER BY rowid", returning the rows
    // in rowid order.
    const std::string sql = "SELECT " + tr.output->selectList + " FROM " + tr.output->table +
                            " WHERE rowid IN (" + ids + ") ORDER BY rowid";
    sqlite3_stmt *back = nullptr;
    rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &back, nullptr);
    if (rc != SQLITE_OK) {
        failSqlite(run, rc, b, e, &tr);
        sqlite3_finalize(back);
        return;
    }
    rc = sqlite3_step(back);
    // The same translation is passed on, so the hints that prepareOutput set type the columns.
    streamResult(run, back, rc, &tr, b, e);
    sqlite3_finalize(back);
}

namespace {

/// Whether a SELECT reads more than one table: JOIN, APPLY, a set operation, or a comma
/// between the tables of its FROM clause.
bool selectJoins(const std::vector<Token> &tokens, std::size_t b, std::size_t e)
{
    // depth counts parentheses: JOIN, APPLY and set operations count at any depth, but a comma
    // counts only at the top level inside FROM. For example "SELECT a, b FROM t" does not join,
    // while "FROM t, u" does.
    int depth = 0;
    bool inFrom = false;
    for (std::size_t k = b; k < e; ++k) {
        const Token &x = tokens[k];
        if (x.isSymbol("(")) {
            ++depth;
        } else if (x.isSymbol(")")) {
            --depth;
        } else if (x.is("JOIN") || x.is("APPLY") || x.is("UNION") || x.is("EXCEPT") ||
                   x.is("INTERSECT")) {
            return true;
        } else if (depth == 0 && x.is("FROM")) {
            inFrom = true;
        } else if (depth == 0 && (x.is("WHERE") || x.is("GROUP") || x.is("HAVING") ||
                                  x.is("ORDER") || x.is("OPTION"))) {
            inFrom = false;
        } else if (depth == 0 && inFrom && x.isSymbol(",")) {
            return true;
        }
    }
    return false;
}

} // namespace

// Replaces SQLite's CREATE TABLE ... AS SELECT with an explicit CREATE TABLE that carries the
// source columns' declared types, then turns the statement into an INSERT ... SELECT. Returning
// true with tr.sql unchanged leaves the original statement to run as it is.
bool Session::Impl::typedSelectInto(Run &run, Translation &tr, std::size_t b, std::size_t e)
{
    // "CREATE [TEMP] TABLE name AS SELECT ...": SQLite would declare the new columns by
    // the affinity of their values (INT, TEXT, NUM), losing nvarchar(50) and decimal(10,2).
    const std::size_t as = tr.sql.find(" AS SELECT ");
    if (as == std::string::npos) {
        return true;
    }
    const std::string head = tr.sql.substr(0, as);
    // The find matches " AS SELECT ", and skipping its first four characters leaves the text
    // starting at SELECT.
    const std::string select = tr.sql.substr(as + 4);
    const std::size_t tableWord = head.find("TABLE ");
    if (tableWord == std::string::npos) {
        return true;
    }
    // The name is whatever follows "TABLE ", which covers the TEMP form too.
    const std::string name = head.substr(tableWord + 6);
    sqlite3_stmt *st = nullptr;
    // The query is prepared only to read its column metadata; it is never stepped here.
    if (sqlite3_prepare_v2(db, select.c_str(), static_cast<int>(select.size()), &st, nullptr) !=
            SQLITE_OK ||
        st == nullptr) {
        sqlite3_finalize(st);
        return true; // the statement as it is reports the error
    }
    // A copied identity column stays one unless the query joins tables, joins selects with
    // UNION, lists it twice or computes with it (then no column is declared at all):
    // https://learn.microsoft.com/en-us/sql/t-sql/queries/select-into-clause-transact-sql
    const bool joins = selectJoins(run.tokens, b, e);
    // Each result column's source table and column, used to spot a column listed twice; a computed
    // column has empty entries.
    std::vector<std::pair<std::string, std::string>> sources; // table, column of each item
    for (int k = 0; k < sqlite3_column_count(st); ++k) {
        const char *table = sqlite3_column_table_name(st, k);
        const char *origin = sqlite3_column_origin_name(st, k);
        sources.emplace_back(table != nullptr ? table : "", origin != nullptr ? origin : "");
    }
    std::string columns;
    bool allDeclared = true;
    for (int k = 0; k < sqlite3_column_count(st) && allDeclared; ++k) {
        const char *decl = sqlite3_column_decltype(st, k);
        const char *table = sqlite3_column_table_name(st, k);
        const char *origin = sqlite3_column_origin_name(st, k);
        const char *schema = sqlite3_column_database_name(st, k);
        const char *colName = sqlite3_column_name(st, k);
        if (decl == nullptr || *decl == '\0' || table == nullptr || origin == nullptr ||
            colName == nullptr || std::string_view(table).rfind("sqlite_", 0) == 0) {
            allDeclared = false;
            break;
        }
        const char *collation = nullptr;
        int notNull = 0;
        int primaryKey = 0;
        int autoIncrement = 0;
        // The return value is not checked, so a failed lookup leaves the zeros set above.
        sqlite3_table_column_metadata(db, schema, table, origin, nullptr, &collation, &notNull,
                                      &primaryKey, &autoIncrement);
        const bool identity =
            autoIncrement != 0 && !joins &&
            std::count(sources.begin(), sources.end(), sources[static_cast<std::size_t>(k)]) == 1;
        columns += (columns.empty() ? "" : ", ") + quoteName(colName) + " ";
        if (identity) {
            columns += "INTEGER PRIMARY KEY AUTOINCREMENT";
            continue;
        }
        // Quoted: SQLite's grammar takes only numbers in the parentheses, and exact numbers
        // keep their storage word.
        columns += storageDeclaration(decl);
        if (collation != nullptr && !iequals(collation, "BINARY")) {
            columns += std::string(" COLLATE ") + collation;
        }
        // Nullability is copied too, except where an outer join or a UNION may bring NULLs.
        if ((notNull != 0 || primaryKey != 0) && !tr.mayProduceNulls) {
            columns += " NOT NULL";
        }
    }
    sqlite3_finalize(st);
    if (!allDeclared || columns.empty()) {
        return true; // an expression among the columns: SQLite's own declaration stands
    }
    // The CREATE writes, so the write transaction is opened before it.
    if (!ensureWriteTransaction(run, b, e)) {
        return false;
    }
    const std::string create = head + " (" + columns + ")";
    const int rc = sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        failSqlite(run, rc, b, e, &tr);
        return false;
    }
    // runSql then prepares this INSERT, and its failure path uses the INSERT prefix to drop the
    // new table.
    tr.sql = "INSERT INTO " + name + " " + select;
    return true;
}

// Each row overwrites the target variables, so after several rows the last row's values remain.
// With no rows the variables keep their values and the rowcount is 0.
void Session::Impl::assignFromRows(Run &run, sqlite3_stmt *st, int rc, const Translation &tr,
                                   std::size_t b, std::size_t e)
{
    std::int64_t rows = 0;
    while (rc == SQLITE_ROW) {
        // Item k matches result column k; items without a target variable are skipped.
        for (std::size_t k = 0; k < tr.items.size(); ++k) {
            const std::string &name = tr.items[k].assignTo;
            if (name.empty()) {
                continue;
            }
            auto it = run.vars.find(name);
            if (it == run.vars.end()) {
                // An undeclared target fails the statement partway through, after earlier
                // variables may have been assigned.
                fail(run, makeError(137, 15, "Must declare the scalar variable \"" + name + "\".",
                                    run.tokens[b].line, 2));
                return;
            }
            // An owned copy of the column value is converted and then freed, so nothing keeps a
            // pointer into the statement.
            sqlite3_value *copy = sqlite3_value_dup(sqlite3_column_value(st, static_cast<int>(k)));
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

void Session::Impl::assignConverted(Variable &var, sqlite3_value *v)
{
    Value out;
    // A variable without a declared type keeps the value's storage class; a NULL leaves the
    // default-constructed Value.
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
        // A typed variable goes through castValue, which is told whether the type text has a
        // parenthesized length or precision.
        const CastResult r = castValue(v, var.type, var.typeText.find('(') != std::string::npos, 0);
        out.kind = static_cast<Value::Kind>(r.kind);
        out.i = r.i;
        out.d = r.d;
        out.s = r.s;
    }
    var.value = std::move(out);
}

} // namespace tds
