#include "settings/ini_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>
#include <algorithm>
#include <optional>

namespace settings {

namespace {

// Blanks are what the original's Trim removed: the space and every control character below
// it. Unicode spaces such as U+00A0 belong to the value.
bool isBlank(QChar c)
{
    return c.unicode() <= u' ';
}

QString trimBlanks(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return text.sliced(begin, end - begin).toString();
}

QString unquoted(const QString &value)
{
    if (value.size() > 1) {
        const QChar first = value.front();
        if ((first == u'"' || first == u'\'') && value.back() == first) {
            return value.sliced(1, value.size() - 2);
        }
    }
    return value;
}

// CR LF, LF and a lone CR all end a line, as they did for the original's string list.
QList<QStringView> splitLines(QStringView text)
{
    QList<QStringView> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\n' || c == u'\r') {
            lines.append(text.sliced(start, i - start));
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < text.size()) {
        lines.append(text.sliced(start));
    }
    return lines;
}

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isValidUtf8(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringConverter::Utf8);
    const QString text = utf8.decode(bytes);
    return !utf8.hasError();
}

QString shownName(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

IniFile::IniFile(const QString &fileName) : fileName_(fileName)
{
    QFile file(fileName_);
    if (!file.exists()) {
        return;
    }
    // Opening a FIFO or a device waits for a writer or never ends, and a huge file would
    // be read whole before the window appears: neither is a settings file.
    const QFileInfo info(fileName_);
    QString refusal;
    if (info.exists() && !info.isFile() && !info.isDir()) {
        refusal = QStringLiteral("not a regular file");
    } else if (info.isFile() && info.size() > largestFile) {
        refusal = QStringLiteral("the file is larger than %1 bytes, too large for settings")
                      .arg(largestFile);
    }
    if (!refusal.isEmpty()) {
        throw IniError(QStringLiteral("Unable to open file \"") + shownName(fileName_) +
                       QStringLiteral("\": ") + refusal);
    }
    QByteArray data;
    if (file.open(QIODevice::ReadOnly)) {
        data = file.readAll();
    }
    if (!file.isOpen() || file.error() != QFileDevice::NoError) {
        throw IniError(QStringLiteral("Unable to open file \"") + shownName(fileName_) +
                       QStringLiteral("\": ") + file.errorString());
    }
    parse(data);
}

IniFile IniFile::fromBytes(const QByteArray &data)
{
    IniFile ini;
    ini.parse(data);
    return ini;
}

void IniFile::parse(const QByteArray &data)
{
    QString text;
    const std::optional<QStringConverter::Encoding> marked = QStringDecoder::encodingForData(data);
    if (marked) {
        switch (*marked) {
        case QStringConverter::Utf16LE:
            encoding_ = Encoding::Utf16Le;
            break;
        case QStringConverter::Utf16BE:
            encoding_ = Encoding::Utf16Be;
            break;
        case QStringConverter::Utf32LE:
            encoding_ = Encoding::Utf32Le;
            break;
        case QStringConverter::Utf32BE:
            encoding_ = Encoding::Utf32Be;
            break;
        default:
            encoding_ = Encoding::Utf8Bom;
            break;
        }
        // The decoder drops the mark itself.
        QStringDecoder decoder(*marked);
        text = decoder(data);
    } else {
        if (isValidUtf8(data)) {
            encoding_ = Encoding::Utf8;
            text = QString::fromUtf8(data);
        } else {
            encoding_ = Encoding::Latin1;
            text = QString::fromLatin1(data);
        }
    }

    Section *current = nullptr;
    for (const QStringView line : splitLines(text)) {
        const QString trimmed = trimBlanks(line);
        if (trimmed.isEmpty()) {
            // Empty lines are layout; the writer puts its own between sections.
            continue;
        }
        if (trimmed.size() >= 2 && trimmed.front() == u'[' && trimmed.back() == u']') {
            sections_.append({trimBlanks(QStringView(trimmed).sliced(1, trimmed.size() - 2)), {}});
            current = &sections_.last();
            continue;
        }
        if (current == nullptr) {
            preamble_.append(line.toString());
            continue;
        }
        Entry entry;
        entry.raw = line.toString();
        const qsizetype equals = trimmed.indexOf(u'=');
        if (trimmed.front() != u';' && equals >= 0) {
            entry.isKey = true;
            entry.key = trimBlanks(QStringView(trimmed).first(equals));
            entry.value = unquoted(trimBlanks(QStringView(trimmed).sliced(equals + 1)));
        }
        current->entries.append(entry);
    }
}

const IniFile::Entry *IniFile::findEntry(const QString &section, const QString &key) const
{
    const auto s = std::find_if(sections_.cbegin(), sections_.cend(),
                                [&](const Section &one) { return sameName(one.name, section); });
    if (s == sections_.cend()) {
        return nullptr;
    }
    const auto e = std::find_if(s->entries.cbegin(), s->entries.cend(), [&](const Entry &one) {
        return one.isKey && sameName(one.key, key);
    });
    return e == s->entries.cend() ? nullptr : &*e;
}

QString IniFile::readString(const QString &section, const QString &key,
                            const QString &defaultValue) const
{
    const Entry *entry = findEntry(section, key);
    return entry == nullptr ? defaultValue : entry->value;
}

int IniFile::readInteger(const QString &section, const QString &key, int defaultValue) const
{
    const Entry *entry = findEntry(section, key);
    if (entry == nullptr) {
        return defaultValue;
    }
    bool ok = false;
    const int value = entry->value.toInt(&ok, 10);
    return ok ? value : defaultValue;
}

void IniFile::writeString(const QString &section, const QString &key, const QString &value)
{
    QString oneLine = value;
    oneLine.replace(u'\r', u' ').replace(u'\n', u' ');

    auto s = std::find_if(sections_.begin(), sections_.end(),
                          [&](const Section &one) { return sameName(one.name, section); });
    if (s == sections_.end()) {
        sections_.append({section, {}});
        s = sections_.end() - 1;
    }
    auto e = std::find_if(s->entries.begin(), s->entries.end(),
                          [&](const Entry &one) { return one.isKey && sameName(one.key, key); });
    if (e == s->entries.end()) {
        Entry entry;
        entry.isKey = true;
        entry.key = key;
        s->entries.append(entry);
        e = s->entries.end() - 1;
    }
    // The key keeps the spelling the file gave it.
    e->value = oneLine;
    e->written = true;
}

void IniFile::writeInteger(const QString &section, const QString &key, int value)
{
    writeString(section, key, QString::number(value));
}

QByteArray IniFile::toBytes() const
{
    QString text;
    const auto addLine = [&text](const QString &line) {
        text += line;
        text += QStringLiteral("\r\n");
    };
    for (const QString &line : preamble_) {
        addLine(line);
    }
    for (qsizetype i = 0; i < sections_.size(); ++i) {
        if (i > 0) {
            addLine(QString());
        }
        addLine(u'[' + sections_[i].name + u']');
        for (const Entry &entry : sections_[i].entries) {
            addLine(entry.written ? entry.key + u'=' + entry.value : entry.raw);
        }
    }

    const auto encoded = [&text](QStringConverter::Encoding encoding) -> QByteArray {
        QStringEncoder encoder(encoding, QStringConverter::Flag::WriteBom);
        return encoder(text);
    };
    switch (encoding_) {
    case Encoding::Utf8Bom:
        return encoded(QStringConverter::Utf8);
    case Encoding::Utf16Le:
        return encoded(QStringConverter::Utf16LE);
    case Encoding::Utf16Be:
        return encoded(QStringConverter::Utf16BE);
    case Encoding::Utf32Le:
        return encoded(QStringConverter::Utf32LE);
    case Encoding::Utf32Be:
        return encoded(QStringConverter::Utf32BE);
    case Encoding::Latin1:
    case Encoding::Utf8:
        break;
    }

    QByteArray plain;
    if (encoding_ == Encoding::Latin1 &&
        std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x100; })) {
        plain = text.toLatin1();
        // Bytes that happen to be valid UTF-8 would read back as UTF-8 next time: then UTF-8
        // is written, so the text reads back the same.
        if (isValidUtf8(plain)) {
            plain.clear();
        }
    }
    if (plain.isEmpty()) {
        plain = text.toUtf8();
    }
    // Unmarked bytes that begin like a mark (the file's first line was empty and the next
    // begins with "\xFF\xFE", say) would read back in another encoding; a UTF-8 mark keeps the
    // text as it is.
    if (QStringDecoder::encodingForData(plain)) {
        return encoded(QStringConverter::Utf8);
    }
    return plain;
}

void IniFile::updateFile() const
{
    const QString folder = QFileInfo(fileName_).absolutePath();
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        throw IniError(QStringLiteral("Could not create directory \"") + shownName(folder) + u'"');
    }
    QSaveFile file(fileName_);
    // A writable file in a folder that takes no new files (an installed program's folder)
    // can only be rewritten in place, as it was before files were replaced: a crash in the
    // middle of that write leaves it cut off, which the temporary file otherwise prevents.
    file.setDirectWriteFallback(true);
    const bool existed = QFileInfo::exists(fileName_);
    const QByteArray bytes = toBytes();
    // Unbuffered, and written until every byte is taken or the system says why not: a short
    // write of Qt's buffer (a full disk) is reported nowhere by Qt 6.4, and commit() would
    // then rename a cut-off file over the old one.
    bool written = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    // A file made here is its owner's alone: templates often hold a literal password. One
    // that exists keeps its mode (QSaveFile gives the new file the old one's).
    if (written && !existed) {
        written = file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    qsizetype done = 0;
    while (written && done < bytes.size()) {
        const qint64 n = file.write(bytes.constData() + done, bytes.size() - done);
        written = n > 0;
        done += written ? n : 0;
    }
    if (!written || !file.commit()) {
        // Without commit() the temporary file is removed and the old file stays as it was.
        throw IniError(QStringLiteral("Unable to create file \"") + shownName(fileName_) +
                       QStringLiteral("\": ") + file.errorString());
    }
}

} // namespace settings
