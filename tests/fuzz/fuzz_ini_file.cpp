// Arbitrary bytes as a settings file, through the reader and the writer, under the address
// and undefined-behaviour sanitizers. Besides not crashing, every input must keep three
// promises: writing what was read is stable (a second write gives the same bytes), writing
// changes no value that was read, and a value written reads back as the reader's rules say,
// leaving every other value as it was.
//
// Built with -DPROBE_LIBFUZZER=ON under clang this is a libFuzzer target. Otherwise main()
// runs a bounded loop of generated inputs: fuzz_ini_file [iterations] [seed].

#include "settings/ini_file.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

using settings::IniFile;

// The names looked up: the real ones, other cases, and some the generator also puts in files.
const QStringList &names()
{
    static const QStringList list = {
        "ado", "ADO", "Tds", "Host", "host", "Selection", "ConnectionString1", "a", "", "x y"};
    return list;
}

const QString missing = QStringLiteral("\x01missing");

[[noreturn]] void finding(const char *what, const QByteArray &input, const QString &detail = {})
{
    std::fprintf(stderr, "finding: %s\n%s\ninput (hex): %s\n", what, qPrintable(detail),
                 input.toHex().constData());
    std::abort();
}

// What the reader's rules make of a written value.
QString expectedRead(QString value)
{
    value.replace(u'\r', u' ').replace(u'\n', u' ');
    qsizetype begin = 0;
    qsizetype end = value.size();
    while (begin < end && value[begin].unicode() <= u' ') {
        ++begin;
    }
    while (end > begin && value[end - 1].unicode() <= u' ') {
        --end;
    }
    value = value.sliced(begin, end - begin);
    if (value.size() > 1 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front()) {
        value = value.sliced(1, value.size() - 2);
    }
    return value;
}

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

void exercise(const QByteArray &input)
{
    const IniFile first = IniFile::fromBytes(input);
    const QByteArray once = first.toBytes();
    IniFile second = IniFile::fromBytes(once);
    if (second.toBytes() != once) {
        finding("writing what was read is not stable", input);
    }
    for (const QString &section : names()) {
        for (const QString &key : names()) {
            if (first.readString(section, key, missing) !=
                second.readString(section, key, missing)) {
                finding("writing changed a value", input, section + u'/' + key);
            }
        }
    }

    // One write, its place and value taken from the input itself.
    const size_t hash = qHash(input);
    const QString section = names()[qsizetype(hash % size_t(names().size()))];
    const QString key = names()[qsizetype((hash / 16) % size_t(names().size()))];
    const QString value = QString::fromUtf8(input.right(qsizetype(hash % 24)));
    second.writeString(section, key, value);
    const IniFile third = IniFile::fromBytes(second.toBytes());
    if (third.readString(section, key, missing) != expectedRead(value)) {
        finding("a written value does not read back", input,
                section + u'/' + key + QStringLiteral(" = ") + value);
    }
    for (const QString &otherSection : names()) {
        for (const QString &otherKey : names()) {
            if (sameName(otherSection, section) && sameName(otherKey, key)) {
                continue;
            }
            if (first.readString(otherSection, otherKey, missing) !=
                third.readString(otherSection, otherKey, missing)) {
                finding("a write changed another value", input,
                        otherSection + u'/' + otherKey + QStringLiteral(" after writing ") +
                            section + u'/' + key);
            }
        }
    }
}

#ifndef PROBE_LIBFUZZER

// Pieces that make files the reader has something to say about.
const QList<QByteArray> &pieces()
{
    static const QList<QByteArray> list = [] {
        QList<QByteArray> plain = {
            "[",           "]",        "[ado]",    "[Tds]",     "[ADO]",
            "[ a ]",       "Host",     "HOST",     "Selection", "x y",
            "a",           "=",        "==",       " ",         "\t",
            "\r\n",        "\n",       "\r",       ";",         "; c",
            "\"",          "'",        "5",        "x",         "\xEF\xBB\xBF",
            "\xFF\xFE",    "\xFE\xFF", "\xC3\xBC", "\xFC",      "\xE2\x82",
            "\xED\xA0\x80"};
        // Pieces with NUL bytes, which a C string would cut short.
        plain.append(QByteArray("\0", 1));
        plain.append(QByteArray("\xFF\xFE\0\0", 4));
        return plain;
    }();
    return list;
}

QByteArray generate(std::mt19937 &random)
{
    QByteArray data;
    const int parts = int(random() % 40);
    for (int i = 0; i < parts; ++i) {
        if (random() % 8 == 0) {
            data.append(char(random() % 256));
        } else {
            data.append(pieces()[qsizetype(random() % size_t(pieces().size()))]);
        }
    }
    return data;
}

#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    exercise(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}

#ifndef PROBE_LIBFUZZER
int main(int argc, char *argv[])
{
    const long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    const unsigned long seed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20261216;
    std::printf("%ld inputs from seed %lu\n", iterations, seed);
    std::mt19937 random(seed);
    for (long i = 0; i < iterations; ++i) {
        exercise(generate(random));
    }
    std::printf("no findings\n");
    return 0;
}
#endif
