#pragma once

#include "db/db_error.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace settings {

/// A settings file that could not be read or written: one of the tool's errors, of the
/// kind File, caught wherever the others are. The text is the one the user sees.
class IniError : public db::DbError
{
public:
    explicit IniError(const QString &message) : db::DbError(db::ErrorKind::File, message) {}
};

/// An INI file held in memory: read whole when constructed, written whole by updateFile().
/// Qt Core only, never shows anything.
///
/// Reading: section and key names match regardless of letter case; a key line is split at
/// its first '=' and both sides are trimmed of blanks; a value longer than one character
/// that begins and ends with the same quote character (" or ') loses that pair. The first
/// section of a name and the first key of a name in it are the ones read.
///
/// Writing: every line ends with CR LF and an empty line separates sections. Sections,
/// keys, comment lines (';') and lines that are no key keep their order and their text;
/// only a key that was written is rewritten, as key=value. New sections and keys go to the
/// end. A file read with a byte-order mark is written in its encoding with the mark; a new
/// file, or one without a mark, is UTF-8 without one. (A file without a mark that is not
/// valid UTF-8 was written in a single-byte code page: it is read as Latin-1 and written
/// back so while every character fits. Whatever would not read back as the same text, such
/// as unmarked bytes that begin like a mark, is written as UTF-8 with its mark.)
class IniFile
{
public:
    /// The largest file read; a settings file is a few hundred bytes.
    static constexpr qint64 largestFile = 1024 * 1024;

    /// Reads fileName. A missing file reads as empty; a file that exists but cannot be read,
    /// is no regular file (a FIFO, a device) or is larger than largestFile throws IniError
    /// "Unable to open file "<name>": <reason>".
    explicit IniFile(const QString &fileName);

    /// An IniFile read from bytes instead of a file; it has no file name.
    static IniFile fromBytes(const QByteArray &data);

    QString fileName() const { return fileName_; }

    /// The value of section/key, or defaultValue when the key is missing. A key present
    /// with an empty value gives the empty string.
    QString readString(const QString &section, const QString &key,
                       const QString &defaultValue) const;

    /// The value as a decimal integer; defaultValue when the key is missing or its value
    /// is no integer.
    int readInteger(const QString &section, const QString &key, int defaultValue) const;

    /// Sets section/key in memory. A line break in the value becomes a blank: a value must
    /// never add lines, sections or keys to the file.
    void writeString(const QString &section, const QString &key, const QString &value);
    void writeInteger(const QString &section, const QString &key, int value);

    /// The file's bytes as updateFile() writes them.
    QByteArray toBytes() const;

    /// Replaces the file at once: the bytes go to a temporary file in the same folder, which
    /// is then renamed over the old one, so a crash, a kill or a full disk leaves either the
    /// old file or the new one, never a part. Where the folder takes no temporary file the
    /// file is rewritten in place. A file made here can be read by its owner alone; one that
    /// exists keeps its mode. A missing folder is created first. Throws
    /// IniError "Could not create directory "<folder>"" or "Unable to create file "<name>":
    /// <system's reason>"; the old file is then untouched.
    void updateFile() const;

private:
    enum class Encoding { Utf8, Utf8Bom, Utf16Le, Utf16Be, Utf32Le, Utf32Be, Latin1 };

    struct Entry
    {
        QString raw;   // the line as read, written back while the entry is untouched
        QString key;   // trimmed; empty for comments and lines that are no key
        QString value; // trimmed and unquoted
        bool isKey = false;
        bool written = false;
    };

    struct Section
    {
        QString name;
        QList<Entry> entries;
    };

    IniFile() = default;
    void parse(const QByteArray &data);
    const Entry *findEntry(const QString &section, const QString &key) const;

    QString fileName_;
    Encoding encoding_ = Encoding::Utf8;
    QList<QString> preamble_; // lines before the first section
    QList<Section> sections_;
};

} // namespace settings
