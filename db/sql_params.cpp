#include "db/sql_params.h"

#include "db/db_error.h"
#include "db/sql_text.h"

namespace db {

namespace {

constexpr char16_t colon = u':';

/// The code point at i and how many UTF-16 units it takes, so that a name may use letters
/// beyond the Basic Multilingual Plane.
char32_t codePointAt(const QString &text, qsizetype i, qsizetype *units)
{
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        *units = 2;
        return QChar::surrogateToUcs4(c, text.at(i + 1));
    }
    *units = 1;
    return c.unicode();
}

bool isNameStart(char32_t c)
{
    return c == U'_' || QChar::isLetter(c);
}

bool isNameChar(char32_t c)
{
    return isNameStart(c) || QChar::isDigit(c);
}

bool isAsciiDigit(char32_t c)
{
    return c >= U'0' && c <= U'9';
}

/// What would run together with a NULL written next to it into one word.
bool joinsWord(char32_t c)
{
    return isNameChar(c) || c == U'@' || c == U'#' || c == U'$';
}

[[noreturn]] void badColon()
{
    throw DbError(ErrorKind::Tool, QStringLiteral("Incorrect token followed by \":\""));
}

/// From the colon at i: the index after the marker that starts there. Throws for a colon
/// that starts no marker.
qsizetype afterMarker(const QString &text, qsizetype i)
{
    qsizetype j = i + 1;
    qsizetype units = 0;
    const char32_t first = codePointAt(text, j, &units);
    if (first == U'"') {
        const tsql::Piece name = tsql::pieceAt(text, j);
        // An empty or unterminated quoted name names nothing.
        if (!name.closed || name.end == j + 2) {
            badColon();
        }
        return name.end;
    }
    if (isAsciiDigit(first)) {
        while (j < text.size() && isAsciiDigit(text.at(j).unicode())) {
            ++j;
        }
        return j;
    }
    if (!isNameStart(first)) {
        badColon();
    }
    j += units;
    while (j < text.size()) {
        const char32_t c = codePointAt(text, j, &units);
        if (!isNameChar(c)) {
            break;
        }
        j += units;
    }
    return j;
}

} // namespace

QString prepareStatementText(const QString &text)
{
    if (text.trimmed().isEmpty()) {
        return text;
    }
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        const QChar next = i + 1 < text.size() ? text.at(i + 1) : QChar();
        qsizetype end = tsql::pieceAt(text, i).end;
        if (c == colon && next == colon) {
            end = i + 2;
        } else if (c == colon) {
            if (i + 1 == text.size()) {
                // A trailing colon is no marker and nothing the server could use.
                break;
            }
            end = afterMarker(text, i);
            // Keep NULL a word of its own: "a:b" must not become the name "aNULL".
            if (!out.isEmpty() && joinsWord(out.back().unicode())) {
                out += u' ';
            }
            out += QStringLiteral("NULL");
            if (end < text.size() && joinsWord(text.at(end).unicode())) {
                out += u' ';
            }
            i = end;
            continue;
        }
        out += QStringView(text).sliced(i, end - i);
        i = end;
    }
    return out;
}

} // namespace db
