// CREATE TABLE with its columns and constraints, ALTER TABLE, DROP INDEX.

#include "sql/exact_arith.h"
#include "sql/functions.h"
#include "sql/translator_internal.h"
#include "sql/type_names.h"

#include <algorithm>
#include <cstdlib>

namespace tds::sql::detail {

// Dispatches on the word after CREATE. TABLE goes to createTable, and each listed kind fails with
// error 50000; OR stands for CREATE OR ALTER. Any other kind, such as INDEX or VIEW, is handed
// whole to range.
void Translator::create(std::size_t b, std::size_t e)
{
    std::size_t k = b + 1;
    if (k < e && t_[k].is("TABLE")) {
        createTable(b, e);
        return;
    }
    if (k < e &&
        (t_[k].is("PROCEDURE") || t_[k].is("PROC") || t_[k].is("FUNCTION") || t_[k].is("TRIGGER") ||
         t_[k].is("TYPE") || t_[k].is("SCHEMA") || t_[k].is("SYNONYM") || t_[k].is("SEQUENCE") ||
         t_[k].is("LOGIN") || t_[k].is("USER") || t_[k].is("ROLE") || t_[k].is("OR"))) {
        fail(50000, "CREATE " + toUpper(t_[k].text) + " is not supported by this test server.",
             t_[k].line);
        return;
    }
    range(b, e);
}

void Translator::createTable(std::size_t b, std::size_t e)
{
    // k is the first token of the table name, the one after CREATE TABLE.
    std::size_t k = b + 2;
    if (k >= e || !t_[k].isName()) {
        range(b, e);
        return;
    }
    std::size_t nameEnd = k + 1;
    // Walks a dotted name. In db..t the first dot is followed by a dot, so the walk steps one
    // token and tests the second dot, which then skips itself and t. nameEnd ends one past the
    // name's last part.
    while (nameEnd + 1 < e && t_[nameEnd].isSymbol(".")) {
        nameEnd += t_[nameEnd + 1].isSymbol(".") ? 1 : 2;
    }
    const std::string &last = t_[nameEnd - 1].text;
    put("CREATE");
    // A last part starting with '#' is a temporary table, which SQLite declares as CREATE TEMP
    // TABLE.
    if (!last.empty() && last.front() == '#') {
        put("TEMP");
    }
    put("TABLE");
    chain(k, nameEnd);
    k = nameEnd;
    // Without a column list, whatever follows the name is translated item by item through one.
    if (k >= e || !t_[k].isSymbol("(")) {
        Range rs;
        while (k < e) {
            k = one(k, e, rs);
        }
        return;
    }
    // Splits the column list at commas outside nested parentheses, so decimal(10,2) stays in one
    // item. Empty items, such as one after a trailing comma, get begin >= end and are skipped in
    // both passes below.
    const std::size_t c = close(k);
    std::vector<std::pair<std::size_t, std::size_t>> items;
    std::size_t start = k + 1;
    for (std::size_t j = k + 1; j < c; ++j) {
        if (t_[j].isSymbol("(")) {
            j = close(j);
        } else if (t_[j].isSymbol(",")) {
            items.emplace_back(start, j);
            start = j + 1;
        }
    }
    items.emplace_back(start, c);

    // IDENTITY maps onto SQLite's INTEGER PRIMARY KEY AUTOINCREMENT, possible only
    // when that column is (or may become) the table's one-column primary key.
    std::string identity;
    std::string columnKey;
    std::vector<std::string> tableKey;
    std::size_t tableKeyItem = items.size();
    // The first pass finds the IDENTITY column, a column-level PRIMARY KEY, and the column names
    // of a table-level PRIMARY KEY together with that item's index. If IDENTITY or PRIMARY appears
    // in several columns, the last one wins.
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto [ib, ie] = items[i];
        if (ib >= ie) {
            continue;
        }
        if (isOneOf(t_[ib], kTableConstraintWords)) {
            for (std::size_t j = ib; j < ie; ++j) {
                if (t_[j].is("PRIMARY")) {
                    tableKeyItem = i;
                    for (std::size_t q = j; q < ie; ++q) {
                        if (t_[q].isSymbol("(")) {
                            // Key columns are lower-cased to compare with identity, and the ASC
                            // and DESC markers are dropped.
                            for (std::size_t z = q + 1; z < close(q); ++z) {
                                if (t_[z].isName() && !t_[z].is("ASC") && !t_[z].is("DESC")) {
                                    tableKey.push_back(toLower(t_[z].text));
                                }
                            }
                            break;
                        }
                    }
                    break;
                }
            }
            continue;
        }
        for (std::size_t j = ib + 1; j < ie; ++j) {
            if (t_[j].isSymbol("(")) {
                j = close(j);
            } else if (t_[j].is("IDENTITY")) {
                identity = toLower(t_[ib].text);
            } else if (t_[j].is("PRIMARY")) {
                columnKey = toLower(t_[ib].text);
            }
        }
    }
    // For "id int IDENTITY PRIMARY KEY", columnKey equals identity and tableKey is empty, so
    // convert is true. For "id int IDENTITY, ..., PRIMARY KEY (id)", tableKey is {id}, so convert
    // is also true. For PRIMARY KEY (id, x) it is false, and the identity column keeps its plain
    // type.
    const bool convert =
        !identity.empty() &&
        ((columnKey == identity && tableKey.empty()) ||
         (columnKey.empty() &&
          (tableKey.empty() || (tableKey.size() == 1 && tableKey[0] == identity))));
    put("(");
    bool first = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto [ib, ie] = items[i];
        if (ib >= ie) {
            continue;
        }
        // The table-level key item is left out, because the converted column declares PRIMARY KEY
        // itself.
        if (convert && i == tableKeyItem) {
            continue;
        }
        // The separator is written only before an emitted item, so skipped items leave no stray
        // comma.
        if (!first) {
            put(",");
        }
        first = false;
        if (isOneOf(t_[ib], kTableConstraintWords)) {
            Range rs;
            std::size_t j = ib;
            while (j < ie) {
                j = one(j, ie, rs);
            }
            continue;
        }
        // Only the identity column, and only when converting, is declared as an autoincrement key.
        columnDefinition(ib, ie, convert && toLower(t_[ib].text) == identity);
    }
    put(")");
    // Whatever follows the column list names filegroups and storage options.
}

// Writes the quoted name, then the type and its collation, then the column's constraints.
// IDENTITY, storage words and COLLATE clauses are dropped because SQLite has no use for them.
void Translator::columnDefinition(std::size_t b, std::size_t e, bool asIdentity)
{
    // This is reached from alter when nothing follows ADD, and it reports the error at the last
    // token of the statement.
    if (b >= e) {
        fail(102, "Incorrect syntax near 'ADD'.", t_[e - 1].line);
        return;
    }
    put(quoteName(t_[b].text));
    std::size_t k = b + 1;
    // For a computed column "c AS expr", the expression is copied up to PERSISTED, and nothing
    // after PERSISTED is written.
    if (k < e && t_[k].is("AS")) {
        put("AS");
        Range rs;
        ++k;
        while (k < e && !t_[k].is("PERSISTED")) {
            k = one(k, e, rs);
        }
        return;
    }
    std::string type;
    // A type is present when the next token is neither a symbol nor a constraint word. DOUBLE
    // PRECISION counts as one type, and a parenthesized length is included: nvarchar ( max ) ends
    // one past its ')'.
    if (k < e && t_[k].kind != TokenKind::Symbol && !isOneOf(t_[k], kColumnConstraintWords)) {
        std::size_t typeEnd = k + 1;
        if (typeEnd < e && t_[k].is("DOUBLE") && t_[typeEnd].is("PRECISION")) {
            ++typeEnd;
        }
        if (typeEnd < e && t_[typeEnd].isSymbol("(")) {
            typeEnd = close(typeEnd) + 1;
        }
        type = typeTextOf(t_, k, std::min(typeEnd, e));
        k = std::min(typeEnd, e);
    }
    // The identity column's declared type is replaced by the autoincrement declaration.
    if (asIdentity) {
        put("INTEGER PRIMARY KEY AUTOINCREMENT");
    } else if (!type.empty()) {
        // Quoted, so that SQLite keeps "nvarchar(max)" as the declared type.
        put(storageDeclaration(type));
        const std::string collation = collationFor(type, b, e);
        if (!collation.empty()) {
            put("COLLATE " + collation);
        }
    }
    Range rs;
    while (k < e) {
        const Token &x = t_[k];
        if (x.is("IDENTITY")) {
            // IDENTITY(seed, increment) is skipped along with its arguments.
            k = next(k, "(") ? close(k + 1) + 1 : k + 1;
        } else if (x.is("ROWGUIDCOL") || x.is("SPARSE") || x.is("FILESTREAM") ||
                   x.is("CLUSTERED") || x.is("NONCLUSTERED")) {
            ++k;
        } else if (x.is("NOT") && k + 1 < e && t_[k + 1].is("FOR")) {
            // Skips the three words NOT FOR REPLICATION.
            k += 3; // NOT FOR REPLICATION
        } else if (x.is("COLLATE")) {
            // Skips COLLATE and its name; collationFor has already read the name.
            k += 2;
        } else if (x.is("DEFAULT")) {
            // The default takes at least one token, then runs to the next column constraint word
            // outside parentheses. It is written in parentheses, the form SQLite accepts for any
            // default expression.
            std::size_t j = k + 2;
            while (j < e && !isOneOf(t_[j], kColumnConstraintWords)) {
                if (t_[j].isSymbol("(")) {
                    j = close(j);
                }
                ++j;
            }
            j = std::min(j, e);
            put("DEFAULT (" + capture(k + 1, j) + ")");
            k = j;
        } else if (asIdentity && x.is("PRIMARY")) {
            // PRIMARY KEY, with an optional ASC or DESC, is dropped because the autoincrement
            // declaration already holds the key.
            k += 2;
            if (k < e && (t_[k].is("ASC") || t_[k].is("DESC"))) {
                ++k;
            }
        } else if (asIdentity && x.is("CONSTRAINT") && k + 2 < e && t_[k + 2].is("PRIMARY")) {
            // Skips CONSTRAINT and its name, so the next step meets PRIMARY and drops it.
            k += 2;
        } else {
            k = one(k, e, rs);
        }
    }
}

/// The SQLite collation that makes a column compare as SQL Server's default
/// collation would: without case and trailing blanks for text, by instant for dates and
/// times, by value for exact numbers.
std::string Translator::collationFor(const std::string &type, std::size_t b, std::size_t e) const
{
    const auto info = parseTypeName(type);
    if (!info) {
        return {};
    }
    switch (info->type) {
    case SqlType::DateTime:
    case SqlType::DateTime2:
    case SqlType::Date:
    case SqlType::Time:
        return kDateCollation;
    case SqlType::Char:
    case SqlType::VarChar:
    case SqlType::NChar:
    case SqlType::NVarChar:
        // An explicit collation whose name contains _CS or _BIN compares with case. For example,
        // Latin1_General_CS_AS gives RTRIM.
        for (std::size_t k = b; k + 1 < e; ++k) {
            if (t_[k].is("COLLATE")) {
                const std::string name = toUpper(t_[k + 1].text);
                if (name.find("_CS") != std::string::npos ||
                    name.find("_BIN") != std::string::npos) {
                    return "RTRIM"; // with case, still padded
                }
            }
        }
        return kTextCollation;
    // GUID text compares without regard to the case of its hex letters.
    case SqlType::UniqueIdentifier:
        return "NOCASE";
    case SqlType::Decimal:
    case SqlType::Money:
        return kDecimalCollation;
    default:
        return {};
    }
}

// Copies everything before ADD unchanged. It rejects an ALTER COLUMN, and with ADD it rewrites the
// rest as ADD COLUMN.
void Translator::alter(std::size_t b, std::size_t e)
{
    // ALTER TABLE t ADD c type ...: SQLite wants ADD COLUMN.
    std::size_t add = e;
    for (std::size_t k = b; k < e; ++k) {
        if (t_[k].is("ADD")) {
            add = k;
            break;
        }
        // k > b keeps the statement's own leading ALTER from counting as ALTER COLUMN.
        if (t_[k].is("ALTER") && k > b) {
            fail(50000, "ALTER TABLE ... ALTER COLUMN is not supported by this test server.",
                 t_[k].line);
            return;
        }
    }
    Range rs;
    std::size_t k = b;
    while (k < add) {
        k = one(k, add, rs);
    }
    // Without ADD (for example DROP COLUMN) the statement has already been copied whole.
    if (add == e) {
        return;
    }
    std::size_t c = add + 1;
    if (c < e && t_[c].is("COLUMN")) {
        ++c;
    }
    // A constraint word after ADD is refused, because columnDefinition would read it as a column
    // name.
    if (c < e && isOneOf(t_[c], kTableConstraintWords)) {
        fail(50000, "ALTER TABLE ... ADD CONSTRAINT is not supported by this test server.",
             t_[c].line);
        return;
    }
    put("ADD COLUMN");
    // asIdentity is false, so an IDENTITY in the added column is dropped.
    columnDefinition(c, e, false);
}

// b + 2 is the first token after DROP INDEX. The last name before ON wins, so both "ix ON t" and
// "t.ix" give ix, and the table is dropped.
void Translator::dropIndex(std::size_t b, std::size_t e)
{
    // DROP INDEX ix ON t, or DROP INDEX t.ix: SQLite names indexes per database.
    std::size_t k = b + 2;
    bool ifExists = false;
    if (k + 1 < e && t_[k].is("IF") && t_[k + 1].is("EXISTS")) {
        ifExists = true;
        k += 2;
    }
    std::string name;
    for (; k < e && !t_[k].is("ON"); ++k) {
        if (t_[k].isName()) {
            name = t_[k].text;
        }
    }
    put(ifExists ? "DROP INDEX IF EXISTS" : "DROP INDEX");
    put(quoteName(name));
}
} // namespace tds::sql::detail
