#include "db/sql_text.h"

#include <QStringList>
#include <algorithm>

namespace db {

QString quoteIdentifier(const QString &name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char(']'), QLatin1String("]]"));
    return QLatin1Char('[') + quoted + QLatin1Char(']');
}

namespace {

// The terms added up in groups of a few dozen, and those groups in groups: a text with
// thousands of NULs would otherwise make a chain of thousands of additions, nested too
// deeply for the server to parse (SQL Server's error 191).
QString added(QStringList terms)
{
    constexpr qsizetype group = 32;
    while (terms.size() > group) {
        QStringList groups;
        for (qsizetype i = 0; i < terms.size(); i += group) {
            groups << QLatin1Char('(') + terms.mid(i, group).join(QLatin1String(" + ")) +
                          QLatin1Char(')');
        }
        terms = groups;
    }
    return QLatin1Char('(') + terms.join(QLatin1String(" + ")) + QLatin1Char(')');
}

} // namespace

QString unicodeLiteral(const QString &text)
{
    if (text.contains(QChar(u'\0'))) {
        // A statement travels as a C string to the client library, which would end it at
        // the first NUL: each NUL is joined in as nchar(0) instead.
        QStringList parts;
        const QStringList pieces = text.split(QChar(u'\0'));
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (i > 0) {
                parts << QStringLiteral("nchar(0)");
            }
            if (!pieces[i].isEmpty()) {
                parts << unicodeLiteral(pieces[i]);
            }
        }
        return added(parts);
    }
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QStringLiteral("N'") + quoted + QLatin1Char('\'');
}

namespace tsql {

namespace {

// From the opening quote at i: the piece up to and including the closing quote, a doubled
// quote being one quote inside.
Piece quoted(const QString &text, qsizetype i, PieceKind kind, QChar close)
{
    for (qsizetype j = i + 1; j < text.size(); ++j) {
        if (text.at(j) == close) {
            if (j + 1 < text.size() && text.at(j + 1) == close) {
                ++j;
                continue;
            }
            return {kind, i, j + 1, true};
        }
    }
    return {kind, i, text.size(), false};
}

// A line comment ends at CR as well as at LF: a text with old Mac line ends must not hide
// the statements after the comment from the scans.
Piece lineComment(const QString &text, qsizetype i)
{
    for (qsizetype j = i + 2; j < text.size(); ++j) {
        if (text.at(j) == u'\n' || text.at(j) == u'\r') {
            return {PieceKind::LineComment, i, j, true};
        }
    }
    return {PieceKind::LineComment, i, text.size(), true};
}

// SQL Server nests block comments: the comment ends at the "*/" that matches its "/*".
Piece blockComment(const QString &text, qsizetype i)
{
    int depth = 0;
    qsizetype j = i;
    while (j + 1 < text.size()) {
        if (text.at(j) == u'/' && text.at(j + 1) == u'*') {
            ++depth;
            j += 2;
        } else if (text.at(j) == u'*' && text.at(j + 1) == u'/') {
            j += 2;
            if (--depth == 0) {
                return {PieceKind::BlockComment, i, j, true};
            }
        } else {
            ++j;
        }
    }
    return {PieceKind::BlockComment, i, text.size(), false};
}

} // namespace

Piece pieceAt(const QString &text, qsizetype i)
{
    const QChar c = text.at(i);
    const QChar next = i + 1 < text.size() ? text.at(i + 1) : QChar();
    if (c.isSpace()) {
        qsizetype j = i + 1;
        while (j < text.size() && text.at(j).isSpace()) {
            ++j;
        }
        return {PieceKind::Space, i, j, true};
    }
    if (c == u'-' && next == u'-') {
        return lineComment(text, i);
    }
    if (c == u'/' && next == u'*') {
        return blockComment(text, i);
    }
    if (c == u'\'') {
        return quoted(text, i, PieceKind::String, u'\'');
    }
    if (c == u'[') {
        return quoted(text, i, PieceKind::BracketName, u']');
    }
    if (c == u'"') {
        return quoted(text, i, PieceKind::QuotedName, u'"');
    }
    return {PieceKind::Other, i, i + 1, true};
}

QString unquoted(const QString &text, const Piece &piece)
{
    const QChar close = piece.kind == PieceKind::BracketName ? QChar(u']') : text.at(piece.begin);
    const qsizetype end = piece.closed ? piece.end - 1 : piece.end;
    QString inner = text.mid(piece.begin + 1, end - piece.begin - 1);
    inner.replace(QString(2, close), QString(close));
    return inner;
}

namespace {

bool isNameCharacter(QChar c)
{
    return c.isLetterOrNumber() || c == u'_' || c == u'@' || c == u'#' || c == u'$';
}

// content as a string expression without NUL characters: the pieces between them as
// literals (N'..' or '..'), each NUL joined in as nchar(0) or char(0).
QString joinedLiteral(const QString &content, bool unicode)
{
    if (unicode) {
        return unicodeLiteral(content);
    }
    QStringList parts;
    const QStringList pieces = content.split(QChar(u'\0'));
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            parts << QStringLiteral("char(0)");
        }
        if (!pieces[i].isEmpty()) {
            QString quoted = pieces[i];
            quoted.replace(QLatin1Char('\''), QLatin1String("''"));
            parts << QLatin1Char('\'') + quoted + QLatin1Char('\'');
        }
    }
    return added(parts);
}

} // namespace

std::optional<QString> withoutNul(const QString &text)
{
    if (!text.contains(QChar(u'\0'))) {
        return text;
    }
    QString out;
    out.reserve(text.size() + 32);
    for (qsizetype i = 0; i < text.size();) {
        const Piece piece = pieceAt(text, i);
        const QStringView part = QStringView(text).sliced(piece.begin, piece.end - piece.begin);
        i = piece.end;
        if (!part.contains(QChar(u'\0'))) {
            out += part;
            continue;
        }
        switch (piece.kind) {
        case PieceKind::LineComment:
        case PieceKind::BlockComment:
            // Nothing in a comment means anything to the server.
            out += part.toString().replace(QChar(u'\0'), QLatin1Char(' '));
            continue;
        case PieceKind::String: {
            if (!piece.closed) {
                return std::nullopt;
            }
            // An N just before the quote (and not the end of a longer name) makes it a
            // Unicode literal; it goes with the literal into the expression.
            const bool unicode = out.size() >= 1 && (out.back() == u'N' || out.back() == u'n') &&
                                 (out.size() == 1 || !isNameCharacter(out.at(out.size() - 2)));
            if (unicode) {
                out.chop(1);
            }
            out += joinedLiteral(unquoted(text, piece), unicode);
            continue;
        }
        default:
            // A NUL in a name or between the words has no spelling the server would read
            // as the same statement.
            return std::nullopt;
        }
    }
    return out;
}

namespace {

/// The count of a GO line ("go", "GO 3", " go -- next"); nullopt for any other line.
std::optional<int> goLine(QStringView line)
{
    line = line.trimmed();
    if (line.size() < 2 || line.left(2).compare(u"go", Qt::CaseInsensitive) != 0) {
        return std::nullopt;
    }
    line = line.mid(2);
    if (!line.isEmpty() && !line.front().isSpace() && !line.startsWith(u"--")) {
        return std::nullopt; // "goto", "go1"
    }
    line = line.trimmed();
    int count = 1;
    qsizetype digits = 0;
    while (digits < line.size() && line[digits].isDigit()) {
        ++digits;
    }
    if (digits > 0) {
        bool ok = false;
        count = line.left(digits).toInt(&ok);
        if (!ok || count < 1) {
            return std::nullopt;
        }
        line = line.mid(digits).trimmed();
    }
    if (!line.isEmpty() && !line.startsWith(u"--")) {
        return std::nullopt;
    }
    return count;
}

} // namespace

QList<Batch> splitBatches(const QString &text)
{
    QList<Batch> batches;
    qsizetype batchStart = 0;
    int batchLine = 1;
    int line = 1;
    bool split = false;
    const auto close = [&](qsizetype end, int repeat) {
        const QString piece = text.mid(batchStart, end - batchStart);
        if (!piece.trimmed().isEmpty()) {
            batches.append({piece, repeat, batchLine});
        }
    };
    qsizetype i = 0;
    bool lineStart = true;
    while (i < text.size()) {
        if (lineStart) {
            lineStart = false;
            qsizetype end = text.indexOf(u'\n', i);
            if (end < 0) {
                end = text.size();
            }
            if (const std::optional<int> count = goLine(QStringView(text).mid(i, end - i))) {
                close(i, *count);
                split = true;
                batchStart = end + 1;
                batchLine = line + 1;
                i = end;
                continue;
            }
        }
        if (text[i] == u'\n') {
            ++line;
            ++i;
            lineStart = true;
            continue;
        }
        if (text[i].isSpace()) {
            ++i;
            continue;
        }
        const Piece piece = pieceAt(text, i);
        for (qsizetype k = piece.begin; k < piece.end; ++k) {
            if (text[k] == u'\n') {
                ++line;
            }
        }
        i = std::max(piece.end, i + 1);
    }
    if (!split) {
        return text.trimmed().isEmpty() ? QList<Batch>() : QList<Batch>{{text, 1, 1}};
    }
    if (batchStart < text.size()) {
        close(text.size(), 1);
    }
    return batches;
}

} // namespace tsql

} // namespace db
