// Arbitrary text through the T-SQL lexer and the scans built on it (the parameter-marker
// scan, the single-table finder, the batch guess), under the address and undefined-behaviour
// sanitizers. Besides never crashing, hanging or reading out of bounds:
// - the lexer cuts the text where a lexer written apart from it does, from any position,
//   and a literal or name read back and quoted again is the text it was read from;
// - the marker scan fails only with its own message, finds markers only outside literals,
//   quoted names and comments (those reach the server as they were written), leaves no
//   lone colon behind, changes nothing in a text without a colon, and sends a text that it
//   would send unchanged;
// - the table finder names a table only with names written in the statement (never from a
//   literal or a comment) and gives a reason whenever it names none;
// - a semicolon after a statement changes neither the table finder's answer nor the batch
//   guess.
//
// Built with -DPROBE_LIBFUZZER=ON under clang this is a libFuzzer target. Otherwise main()
// runs the fixed cases and a bounded loop of generated inputs: fuzz_sql_lexer [iterations]
// [seed].

#include "db/db_error.h"
#include "db/select_source.h"
#include "db/sql_params.h"
#include "db/sql_text.h"
#include "sql_fuzz_text.h"

namespace {

using namespace fuzz;
namespace tsql = db::tsql;

RefKind refKindOf(tsql::PieceKind kind)
{
    switch (kind) {
    case tsql::PieceKind::Space:
        return RefKind::Space;
    case tsql::PieceKind::LineComment:
        return RefKind::LineComment;
    case tsql::PieceKind::BlockComment:
        return RefKind::BlockComment;
    case tsql::PieceKind::String:
        return RefKind::String;
    case tsql::PieceKind::BracketName:
        return RefKind::BracketName;
    case tsql::PieceKind::QuotedName:
        return RefKind::QuotedName;
    case tsql::PieceKind::Other:
        break;
    }
    return RefKind::Other;
}

std::string where(const QString &text, qsizetype at)
{
    return "at " + std::to_string(at) + " of \"" + utf8(text) + "\"";
}

// A quoted piece as the quoting rules write its content back.
QString requoted(QChar open, QChar close, const QString &content)
{
    QString doubled = content;
    doubled.replace(QString(close), QString(2, close));
    return open + doubled + close;
}

void checkLexer(const QString &text, const QList<RefPiece> &reference)
{
    // From the start, piece after piece: the same cuts as the reference.
    qsizetype i = 0;
    for (const RefPiece &expected : reference) {
        const tsql::Piece piece = tsql::pieceAt(text, i);
        if (piece.begin != expected.begin || piece.end != expected.end ||
            refKindOf(piece.kind) != expected.kind || piece.closed != expected.closed) {
            finding("the lexer cuts the text elsewhere than the reference lexer",
                    where(text, i) + ": ends at " + std::to_string(piece.end) + ", expected " +
                        std::to_string(expected.end));
        }
        i = piece.end;
    }

    // From any position (the marker scan starts it inside code): a piece that starts there,
    // stays inside the text and round-trips through unquoted().
    const qsizetype positions = qMin<qsizetype>(text.size(), 256);
    for (qsizetype k = 0; k < positions; ++k) {
        const tsql::Piece piece = tsql::pieceAt(text, k);
        if (piece.begin != k || piece.end <= k || piece.end > text.size()) {
            finding("the lexer gives a piece outside the text", where(text, k));
        }
        if (!piece.closed && piece.end != text.size()) {
            finding("an unclosed piece ends before the text does", where(text, k));
        }
        QChar open;
        QChar close;
        if (piece.kind == tsql::PieceKind::String) {
            open = close = u'\'';
        } else if (piece.kind == tsql::PieceKind::QuotedName) {
            open = close = u'"';
        } else if (piece.kind == tsql::PieceKind::BracketName) {
            open = u'[';
            close = u']';
        } else {
            continue;
        }
        if (text[k] != open) {
            finding("a quoted piece does not start at its quote", where(text, k));
        }
        if (piece.closed) {
            const QString written = text.mid(piece.begin, piece.end - piece.begin);
            const QString content = tsql::unquoted(text, piece);
            if (requoted(open, close, content) != written) {
                finding("a quoted piece does not read back as written",
                        where(text, k) + ": read \"" + utf8(content) + "\"");
            }
        }
    }
}

// The pieces the server must see as they were written: literals, quoted names and
// comments, in order, each with its text.
QStringList literalPieces(const QString &text, const QList<RefPiece> &pieces, bool dropMarkerNames)
{
    QStringList out;
    for (qsizetype k = 0; k < pieces.size(); ++k) {
        const RefPiece &p = pieces[k];
        if (p.kind == RefKind::Other && text[p.begin] == u':' && dropMarkerNames) {
            // "::" is T-SQL's own; a single colon before a quoted name makes that name a
            // marker's.
            if (k + 1 < pieces.size() && pieces[k + 1].kind == RefKind::Other &&
                text[pieces[k + 1].begin] == u':') {
                ++k;
            } else if (k + 1 < pieces.size() && pieces[k + 1].kind == RefKind::QuotedName) {
                ++k;
            }
            continue;
        }
        if (!isCode(p.kind)) {
            out << text.mid(p.begin, p.end - p.begin);
        }
    }
    return out;
}

bool hasCodeColon(const QString &text, const QList<RefPiece> &pieces)
{
    for (const RefPiece &p : pieces) {
        if (p.kind == RefKind::Other && text[p.begin] == u':') {
            return true;
        }
    }
    return false;
}

void checkMarkers(const QString &text, const QList<RefPiece> &pieces)
{
    QString sent;
    try {
        sent = db::prepareStatementText(text);
    } catch (const db::DbError &e) {
        if (e.message() != QStringLiteral("Incorrect token followed by \":\"")) {
            finding("the marker scan fails with another message", utf8(e.message()));
        }
        return;
    }
    const QList<RefPiece> sentPieces = referencePieces(sent);
    if (literalPieces(sent, sentPieces, false) != literalPieces(text, pieces, true)) {
        finding("the marker scan changed a literal, a quoted name or a comment",
                "sent \"" + utf8(sent) + "\"");
    }
    if (!hasCodeColon(text, pieces) && sent != text) {
        finding("a text without a marker was changed", "sent \"" + utf8(sent) + "\"");
    }
    // Colons left in the code are T-SQL's "::", so they come in runs of even length.
    qsizetype run = 0;
    for (const RefPiece &p : sentPieces) {
        if (p.kind == RefKind::Other && sent[p.begin] == u':') {
            ++run;
            continue;
        }
        if (run % 2 != 0) {
            finding("a lone colon was sent", "sent \"" + utf8(sent) + "\"");
        }
        run = 0;
    }
    if (run % 2 != 0) {
        finding("a lone colon was sent", "sent \"" + utf8(sent) + "\"");
    }
    QString again;
    try {
        again = db::prepareStatementText(sent);
    } catch (const db::DbError &) {
        finding("the marker scan refuses a text it sent", "sent \"" + utf8(sent) + "\"");
    }
    if (again != sent) {
        finding("the marker scan changes a text it sent",
                "sent \"" + utf8(sent) + "\", then \"" + utf8(again) + "\"");
    }
}

void checkTableFinder(const QString &text, const QList<RefPiece> &pieces)
{
    const db::SelectSource source = db::singleTableOf(text);
    const bool several = db::mayHoldSeveralStatements(text);
    if (source.table.isEmpty()) {
        if (source.reason.isEmpty()) {
            finding("no table and no reason");
        }
    } else {
        if (!source.reason.isEmpty() || source.table.size() > 4 || source.table.last().isEmpty()) {
            finding("a table name the finder should have refused",
                    utf8(source.table.join(u'.')) + " / " + utf8(source.reason));
        }
        // Every part is a quoted name's content or a run of code in the text.
        QStringList names;
        QString code;
        for (const RefPiece &p : pieces) {
            if (p.kind == RefKind::BracketName || p.kind == RefKind::QuotedName) {
                tsql::Piece piece{p.kind == RefKind::BracketName ? tsql::PieceKind::BracketName
                                                                 : tsql::PieceKind::QuotedName,
                                  p.begin, p.end, p.closed};
                names << tsql::unquoted(text, piece);
            }
            // Code runs are kept apart by a character no name part holds.
            code += p.kind == RefKind::Other ? text.mid(p.begin, p.end - p.begin) : QString(u'\n');
        }
        for (const QString &part : source.table) {
            if (!part.isEmpty() && !names.contains(part) && !code.contains(part)) {
                finding("the table finder names a table that is not written in the statement",
                        utf8(source.table.join(u'.')));
            }
        }
        if (!code.contains(QLatin1String("select"), Qt::CaseInsensitive)) {
            finding("a table was found in a text without SELECT");
        }
    }

    // A semicolon after a statement whose last piece is closed is only an end mark.
    if (!pieces.isEmpty() && pieces.last().closed) {
        const QString ended = text + u';';
        const db::SelectSource endedSource = db::singleTableOf(ended);
        if (endedSource.table != source.table || endedSource.reason != source.reason) {
            finding("a semicolon at the end changed the table found",
                    utf8(source.table.join(u'.')) + " / " + utf8(endedSource.table.join(u'.')));
        }
        if (db::mayHoldSeveralStatements(ended) != several) {
            finding("a semicolon at the end changed the batch guess");
        }
    }
}

void exercise(const QString &text)
{
    const QList<RefPiece> pieces = referencePieces(text);
    checkLexer(text, pieces);
    checkMarkers(text, pieces);
    checkTableFinder(text, pieces);
}

#ifndef PROBE_LIBFUZZER

const QStringList &pieces()
{
    // A table of pieces, kept as one.
    // clang-format off
    static const QStringList list = {
        "select",   "SELECT", "from",  "FROM",   " * ",   "*",      " ",       "\t",
        "\r\n",     "\n",     "\r",    "t",      "dbo",   ".",      "..",      ",",
        "(",        ")",      ";",     "where",  "join",  "union",  "top 5",   "with",
        "(nolock)", "as",     "x",     "order by", "into", "distinct", "set",  "update",
        "group by", "'",      "''",    "N'",     "'a:b'", "[",      "]",       "]]",
        "[a]]b]",   "\"",     "\"\"",  "--",     "/*",    "*/",     "/* /* */", ":",
        "::",       ":a",     ":1",    ":\"x\"", ":\"\"", ":[a]",   "@v",      "#tmp",
        "$",        "1",      ".5",    "1e5",    "é",     "имя",    "𠀀",       "-",
        "/",        "N",      "n",     "select * from t", "select a, b from [s].[t] where",
        "\xe2\x80\xa8"};
    // clang-format on
    static QStringList all = [] {
        QStringList l = list;
        l << QString(QChar(u'\0')) << QString(QChar(char16_t(0xD800)))
          << QString(QChar(char16_t(0xDC00)));
        return l;
    }();
    return all;
}

#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const Running running(data, size);
    exercise(textOf(data, size));
    return 0;
}

#ifndef PROBE_LIBFUZZER
int main(int argc, char *argv[])
{
    // Inputs that once found a fault, in hex (see the finding's output).
    const std::vector<const char *> fixedCases = {};
    return runLoop(
        argc, argv, fixedCases,
        [](std::mt19937 &random) { return bytesOf(generateText(random, pieces(), 24)); }, 20000);
}
#endif
