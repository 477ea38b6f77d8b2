#pragma once

#include <QList>
#include <QString>
#include <optional>

/// T-SQL text: the quoting every statement the program builds goes through, and the one
/// lexer that the parameter-marker scan and the table finder share, so both agree on
/// where a literal, a quoted name or a comment begins and ends.
namespace db {

/// name as a delimited identifier: [name] with every ] doubled.
QString quoteIdentifier(const QString &name);

/// text as a Unicode string literal: N'text' with every ' doubled.
QString unicodeLiteral(const QString &text);

namespace tsql {

enum class PieceKind {
    Space,        // white space
    LineComment,  // -- up to (not including) the CR or LF that ends it
    BlockComment, // /* .. */, nested as the server nests them
    String,       // '..' (an N before it is a separate Other piece)
    BracketName,  // [..], only ] doubled inside
    QuotedName,   // ".."
    Other,        // one character of anything else
};

/// One lexical piece of a text: [begin, end). A literal, name or comment that is not
/// closed runs to the end of the text with closed false; the server reports it.
struct Piece
{
    PieceKind kind = PieceKind::Other;
    qsizetype begin = 0;
    qsizetype end = 0;
    bool closed = true;
};

/// The piece that starts at i (i < text.size()).
Piece pieceAt(const QString &text, qsizetype i);

/// The content of a String, BracketName or QuotedName piece without its quotes, doubled
/// closing quotes made single.
QString unquoted(const QString &text, const Piece &piece);

/// The text with every NUL character (U+0000) spelled so that a client library that
/// takes a statement as a C string sends the same statement: inside a string literal as
/// a join of the pieces with nchar(0) (char(0) for a non-Unicode literal), inside a
/// comment as a blank. nullopt when a NUL stands anywhere else (a name, between words,
/// an unclosed literal), where no other spelling means the same.
std::optional<QString> withoutNul(const QString &text);

/// One batch of a text cut at its GO lines, and where it stood in that text.
struct Batch
{
    QString text;
    int repeat = 1;    // GO 3 sends the batch three times
    int firstLine = 1; // the text's line (from 1) that the batch's first line is
};

/// The text cut into batches where a line holds only GO, as sqlcmd and SSMS do (the
/// server knows no GO): any case, blanks around it, a count after it ("GO 3") and a line
/// comment after that allowed; a GO inside a comment, a literal or a quoted name is text.
/// Batches of nothing but blanks are left out; a text without a GO line is one batch, the
/// text itself.
QList<Batch> splitBatches(const QString &text);

} // namespace tsql

} // namespace db
