#include "db/sql_params.h"

#include "db/db_error.h"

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

/// From the opening quote at i: the index after the closing quote, a doubled quote being
/// one quote inside. An unterminated quote runs to the end (closed then says false); the
/// server reports it.
qsizetype afterQuoted(const QString &text, qsizetype i, QChar close, bool *closed = nullptr)
{
    for (qsizetype j = i + 1; j < text.size(); ++j) {
        if (text.at(j) == close) {
            if (j + 1 < text.size() && text.at(j + 1) == close) {
                ++j;
                continue;
            }
            if (closed != nullptr) {
                *closed = true;
            }
            return j + 1;
        }
    }
    if (closed != nullptr) {
        *closed = false;
    }
    return text.size();
}

/// From "--" at i: the index of the line break that ends the comment, or the end.
qsizetype afterLineComment(const QString &text, qsizetype i)
{
    for (qsizetype j = i + 2; j < text.size(); ++j) {
        if (text.at(j) == u'\n' || text.at(j) == u'\r') {
            return j;
        }
    }
    return text.size();
}

/// From "/*" at i: the index after the matching "*/". SQL Server nests block comments, so
/// a colon between an inner "*/" and the outer one is still inside the comment.
qsizetype afterBlockComment(const QString &text, qsizetype i)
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
                return j;
            }
        } else {
            ++j;
        }
    }
    return text.size();
}

[[noreturn]] void badColon()
{
    throw DbError(QStringLiteral("Incorrect token followed by \":\""));
}

/// From the colon at i: the index after the marker that starts there. Throws for a colon
/// that starts no marker.
qsizetype afterMarker(const QString &text, qsizetype i)
{
    qsizetype j = i + 1;
    qsizetype units = 0;
    const char32_t first = codePointAt(text, j, &units);
    if (first == U'"') {
        bool closed = false;
        const qsizetype end = afterQuoted(text, j, u'"', &closed);
        // An empty or unterminated quoted name names nothing.
        if (!closed || end == j + 2) {
            badColon();
        }
        return end;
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
        qsizetype end = i + 1;
        if (c == u'\'' || c == u'"') {
            end = afterQuoted(text, i, c);
        } else if (c == u'[') {
            end = afterQuoted(text, i, u']');
        } else if (c == u'-' && next == u'-') {
            end = afterLineComment(text, i);
        } else if (c == u'/' && next == u'*') {
            end = afterBlockComment(text, i);
        } else if (c == colon && next == colon) {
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
