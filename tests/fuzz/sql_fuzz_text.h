#pragma once
// Bytes to statement text and back for the SQL fuzz targets, and a lexer of their own to
// check the project's against.

#include "fuzz_support.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <random>

namespace fuzz {

/// The first byte picks the reading: odd, the rest is UTF-16LE code units as they stand
/// (lone surrogates and NULs included, which no UTF-8 text can carry); even, UTF-8.
inline QString textOf(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return {};
    }
    if ((data[0] & 1) == 0) {
        return QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    }
    QString text;
    for (std::size_t k = 1; k + 1 < size; k += 2) {
        text += QChar(char16_t(data[k] | (data[k + 1] << 8)));
    }
    return text;
}

inline Bytes bytesOf(const QString &text)
{
    Bytes out{1};
    for (const QChar c : text) {
        out.push_back(std::uint8_t(c.unicode() & 0xFF));
        out.push_back(std::uint8_t(c.unicode() >> 8));
    }
    return out;
}

inline std::string utf8(const QString &text)
{
    return text.toStdString();
}

/// A text glued together from pieces that matter to the T-SQL lexer and the scans built on
/// it, with now and then a random code unit.
inline QString generateText(std::mt19937 &random, const QStringList &pieces, int maxParts)
{
    QString text;
    const int parts = int(random() % unsigned(maxParts));
    for (int i = 0; i < parts; ++i) {
        if (random() % 10 == 0) {
            text += QChar(char16_t(random() % 0x10000));
        } else {
            text += pieces[qsizetype(random() % size_t(pieces.size()))];
        }
    }
    return text;
}

/// The lexical pieces of T-SQL as the server reads them, written down once more, apart from
/// the project's lexer: a literal, a name or a comment that is not closed runs to the end.
enum class RefKind { Space, LineComment, BlockComment, String, BracketName, QuotedName, Other };

struct RefPiece
{
    RefKind kind;
    qsizetype begin;
    qsizetype end;
    bool closed;
};

inline QList<RefPiece> referencePieces(const QString &text)
{
    QList<RefPiece> pieces;
    const qsizetype n = text.size();
    const auto at = [&](qsizetype k) { return k < n ? text[k] : QChar(); };
    qsizetype i = 0;
    while (i < n) {
        const qsizetype begin = i;
        const QChar c = text[i];
        RefKind kind = RefKind::Other;
        bool closed = true;
        if (c.isSpace()) {
            kind = RefKind::Space;
            while (i < n && text[i].isSpace()) {
                ++i;
            }
        } else if (c == u'-' && at(i + 1) == u'-') {
            kind = RefKind::LineComment;
            i += 2;
            while (i < n && text[i] != u'\n' && text[i] != u'\r') {
                ++i;
            }
        } else if (c == u'/' && at(i + 1) == u'*') {
            kind = RefKind::BlockComment;
            closed = false;
            int depth = 0;
            while (i < n) {
                if (text[i] == u'/' && at(i + 1) == u'*') {
                    ++depth;
                    i += 2;
                } else if (text[i] == u'*' && at(i + 1) == u'/') {
                    i += 2;
                    if (--depth == 0) {
                        closed = true;
                        break;
                    }
                } else {
                    ++i;
                }
            }
            i = qMin(i, n);
        } else if (c == u'\'' || c == u'[' || c == u'"') {
            kind = c == u'\''  ? RefKind::String
                   : c == u'[' ? RefKind::BracketName
                               : RefKind::QuotedName;
            const QChar close = c == u'[' ? QChar(u']') : c;
            closed = false;
            ++i;
            while (i < n) {
                if (text[i] != close) {
                    ++i;
                } else if (at(i + 1) == close) {
                    i += 2;
                } else {
                    ++i;
                    closed = true;
                    break;
                }
            }
        } else {
            ++i;
        }
        pieces.append({kind, begin, i, closed});
    }
    return pieces;
}

inline bool isCode(RefKind kind)
{
    return kind == RefKind::Other || kind == RefKind::Space;
}

} // namespace fuzz
