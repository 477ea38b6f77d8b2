// The settings file's reader and writer on their own: what a line of a file reads as, what
// bytes a file becomes after writing, and the files that cannot be read or replaced.

#include "settings/ini_file.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

using settings::IniError;
using settings::IniFile;

namespace {

// Returns the three-byte UTF-8 byte order mark. Cases glue it to their input and expected bytes,
// so that reading past a mark and keeping it on write can be checked byte for byte.
QByteArray utf8Bom()
{
    return QByteArray("\xEF\xBB\xBF");
}

// Encodes the text with Qt's QStringEncoder and the WriteBom flag, so the result starts with that
// encoding's byte order mark. This lets the UTF-16 cases be built from readable text rather than
// from written-out byte pairs.
QByteArray encodedWithBom(QStringConverter::Encoding encoding, const QString &text)
{
    QStringEncoder encoder(encoding, QStringConverter::Flag::WriteBom);
    return encoder(text);
}

// Reads the whole file. If it cannot be opened, this returns a marker text rather than an empty
// array, so a QCOMPARE against expected contents fails visibly instead of matching a file that
// should be empty.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return "<unreadable>";
    }
    return file.readAll();
}

// Succeeds only when the file opens and the write reports every byte written, so a short write
// also counts as failure. failedReplaceKeepsOldFile relies on this to skip on a file system that
// refuses the name.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Qt Test runs these slots in declaration order. Each slot with a _data partner runs once per row
// of that table. The first six slots give bytes straight to IniFile::fromBytes and check toBytes,
// with no file involved. The rest use real paths in a QTemporaryDir, where the constructor and
// updateFile touch the disk.
class TstIniFile : public QObject
{
    Q_OBJECT

private slots:
    void readString_data();
    void readString();
    void readInteger_data();
    void readInteger();
    void written_data();
    void written();

    void missingFileReadsEmptyAndIsCreated();
    void missingFoldersAreCreated();
    void folderThatCannotBeCreated();
    void fileThatCannotBeOpened();
    void failedReplaceKeepsOldFile();
    void fullDiskKeepsOldFile();
    void replaceKeepsFileMode();
};

// Each row is raw file bytes plus the section and key to look up. readString passes "<default>" as
// the default, so a row expecting that text asserts that the lookup found nothing.
void TstIniFile::readString_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected"); // "<default>" when the default must come back

    const QString def = QStringLiteral("<default>");
    const QString ado = QStringLiteral("ado");
    const QString host = QStringLiteral("Host");

    // Names match regardless of case.
    QTest::newRow("same case") << QByteArray("[ado]\r\nHost=srv\r\n") << ado << host << "srv";
    QTest::newRow("section in other case")
        << QByteArray("[ADO]\r\nHost=srv\r\n") << ado << host << "srv";
    QTest::newRow("key in other case")
        << QByteArray("[ado]\r\nhOsT=srv\r\n") << ado << host << "srv";
    // The key exists, but under another section, so the lookup must not fall through to it.
    QTest::newRow("other section") << QByteArray("[Tds]\r\nHost=srv\r\n") << ado << host << def;
    QTest::newRow("missing key") << QByteArray("[ado]\r\nUser=u\r\n") << ado << host << def;
    QTest::newRow("empty file") << QByteArray() << ado << host << def;

    // Blanks around names and values.
    QTest::newRow("blanks around key and value")
        << QByteArray("[ado]\r\n  Host \t=  srv one  \r\n") << ado << host << "srv one";
    // The name between the brackets is trimmed as well as the line, so "[ ado ]" matches "ado".
    QTest::newRow("blanks around the section name")
        << QByteArray("  [ ado ]  \r\nHost=srv\r\n") << ado << host << "srv";
    // Only ASCII blanks are trimmed: the UTF-8 no-break space stays as the value's first
    // character.
    QTest::newRow("no-break space is no blank") << QByteArray("[ado]\r\nHost=\xC2\xA0srv\r\n")
                                                << ado << host << QStringLiteral("\u00A0srv");

    // Quotes.
    QTest::newRow("double quotes")
        << QByteArray("[ado]\r\nHost=\"srv\"\r\n") << ado << host << "srv";
    QTest::newRow("single quotes") << QByteArray("[ado]\r\nHost='srv'\r\n") << ado << host << "srv";
    // Trimming comes before quote removal: the value trims to "\" srv \"", then the matching pair
    // goes, leaving " srv ".
    QTest::newRow("blanks inside quotes stay")
        << QByteArray("[ado]\r\nHost = \" srv \" \r\n") << ado << host << " srv ";
    // A pair is removed only when the first and last characters are the same quote character.
    QTest::newRow("quotes that differ")
        << QByteArray("[ado]\r\nHost=\"srv'\r\n") << ado << host << "\"srv'";
    QTest::newRow("opening quote only")
        << QByteArray("[ado]\r\nHost=\"srv\r\n") << ado << host << "\"srv";
    // A single quote is both the first and the last character, but it is no pair, so a value needs
    // at least two characters to lose its quotes.
    QTest::newRow("lone double quote") << QByteArray("[ado]\r\nHost=\"\r\n") << ado << host << "\"";
    QTest::newRow("lone single quote") << QByteArray("[ado]\r\nHost='\r\n") << ado << host << "'";
    QTest::newRow("pair of quotes is empty")
        << QByteArray("[ado]\r\nHost=\"\"\r\n") << ado << host << "";
    // Only the outer pair is stripped: "\"\"srv\"\"" becomes "\"srv\"", not "srv".
    QTest::newRow("only one pair goes")
        << QByteArray("[ado]\r\nHost=\"\"srv\"\"\r\n") << ado << host << "\"srv\"";
    QTest::newRow("quotes inside")
        << QByteArray("[ado]\r\nHost=a\"b\"c\r\n") << ado << host << "a\"b\"c";

    // The first '=' splits.
    QTest::newRow("equals in value")
        << QByteArray("[ado]\r\nConnectionString1=Provider=X;PWD=$PWD$;\r\n") << ado
        << "ConnectionString1"
        << "Provider=X;PWD=$PWD$;";
    // Everything after the first '=' is the value, so "Host===" gives "==".
    QTest::newRow("value only equals") << QByteArray("[ado]\r\nHost===\r\n") << ado << host << "==";
    QTest::newRow("empty value") << QByteArray("[ado]\r\nHost=\r\n") << ado << host << "";
    QTest::newRow("blank value") << QByteArray("[ado]\r\nHost=   \r\n") << ado << host << "";
    // A line starting with '=' defines the key "" and can be looked up like any other key.
    QTest::newRow("empty key") << QByteArray("[ado]\r\n=srv\r\n") << ado << ""
                               << "srv";

    // The first of several wins.
    QTest::newRow("duplicate key")
        << QByteArray("[ado]\r\nHost=a\r\nHost=b\r\n") << ado << host << "a";
    QTest::newRow("duplicate section")
        << QByteArray("[ado]\r\nHost=a\r\n[ado]\r\nHost=b\r\n") << ado << host << "a";
    // Only the first section of a name is searched: a key that appears only in a later repeat is
    // not found.
    QTest::newRow("key only in a repeated section")
        << QByteArray("[ado]\r\nUser=u\r\n[ado]\r\nHost=b\r\n") << ado << host << def;

    // Lines that are no key.
    QTest::newRow("comment") << QByteArray("[ado]\r\n;Host=x\r\n") << ado << host << def;
    // Leading blanks do not stop ';' from starting a comment, so the later Host=a is the one
    // found.
    QTest::newRow("indented comment")
        << QByteArray("[ado]\r\n  ; Host=x\r\nHost=a\r\n") << ado << host << "a";
    QTest::newRow("line without equals") << QByteArray("[ado]\r\nHost\r\n") << ado << host << def;
    // A key above every section header belongs to no section.
    QTest::newRow("key before any section")
        << QByteArray("Host=a\r\n[ado]\r\n") << ado << host << def;
    // "[ado" without ']' is no header, so Host=a below it is not in section ado.
    QTest::newRow("section name not closed")
        << QByteArray("[ado\r\nHost=a\r\n") << ado << host << def;
    // "[]" opens a section named "", and it can be queried like any other.
    QTest::newRow("empty brackets") << QByteArray("[]\r\nHost=a\r\n") << "" << host << "a";

    // Line ends.
    QTest::newRow("LF line ends") << QByteArray("[ado]\nHost=a\nUser=b\n") << ado << "User"
                                  << "b";
    // A lone CR ends a line just as LF and CR LF do.
    QTest::newRow("CR line ends") << QByteArray("[ado]\rHost=a\rUser=b\r") << ado << "User"
                                  << "b";
    QTest::newRow("mixed line ends") << QByteArray("[ado]\r\nHost=a\nUser=b\r") << ado << "User"
                                     << "b";
    QTest::newRow("no last line end") << QByteArray("[ado]\r\nHost=a") << ado << host << "a";
    QTest::newRow("empty lines") << QByteArray("\r\n\r\n[ado]\r\n\r\n\r\nHost=a\r\n\r\n") << ado
                                 << host << "a";

    // Encodings.
    QTest::newRow("UTF-8 BOM") << utf8Bom() + "[ado]\r\nHost=Gr\xC3\xBC\xC3\x9F"
                                              "e\r\n"
                               << ado << host << QStringLiteral("Grüße");
    QTest::newRow("UTF-8 without BOM") << QByteArray("[ado]\r\nHost=Gr\xC3\xBC\xC3\x9F"
                                                     "e\r\n")
                                       << ado << host << QStringLiteral("Grüße");
    QTest::newRow("UTF-16LE BOM") << encodedWithBom(QStringConverter::Utf16LE,
                                                    QStringLiteral("[ado]\r\nHost=Grüße\r\n"))
                                  << ado << host << QStringLiteral("Grüße");
    QTest::newRow("UTF-16BE BOM") << encodedWithBom(QStringConverter::Utf16BE,
                                                    QStringLiteral("[ado]\r\nHost=Grüße\r\n"))
                                  << ado << host << QStringLiteral("Grüße");
    // The byte 0xFC is not valid UTF-8, so the file is read as a single-byte code page and yields
    // "Müller".
    QTest::newRow("code page bytes")
        << QByteArray("[ado]\r\nHost=M\xFCller\r\n") << ado << host << QStringLiteral("Müller");
    // A file holding only a byte order mark reads as empty.
    QTest::newRow("BOM only") << utf8Bom() << ado << host << def;
}

// The file is parsed in memory and never touches the disk. The default given here is the same
// marker the table uses for "not found".
void TstIniFile::readString()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    const IniFile ini = IniFile::fromBytes(file);
    QCOMPARE(ini.readString(section, key, QStringLiteral("<default>")), expected);
}

// A value parses only as whole decimal text with an optional sign, after trimming and quote
// removal. Anything else, including overflow, gives the default 1.
void TstIniFile::readInteger_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("expected"); // the default is 1

    QTest::newRow("digit") << QByteArray("Selection=2") << 2;
    // There is no range check: 5 comes back even though the caller's choices are 1 to 3.
    QTest::newRow("outside 1 to 3") << QByteArray("Selection=5") << 5;
    QTest::newRow("zero") << QByteArray("Selection=0") << 0;
    QTest::newRow("negative") << QByteArray("Selection=-3") << -3;
    QTest::newRow("plus sign") << QByteArray("Selection=+3") << 3;
    QTest::newRow("blanks") << QByteArray("Selection=  3  ") << 3;
    QTest::newRow("quoted") << QByteArray("Selection=\"3\"") << 3;
    // A leading zero does not switch to octal: "010" is 10, not 8.
    QTest::newRow("leading zeros are decimal") << QByteArray("Selection=010") << 10;
    QTest::newRow("letter") << QByteArray("Selection=x") << 1;
    QTest::newRow("digit and letter") << QByteArray("Selection=2x") << 1;
    QTest::newRow("fraction") << QByteArray("Selection=2.0") << 1;
    QTest::newRow("hexadecimal") << QByteArray("Selection=0x2") << 1;
    QTest::newRow("empty") << QByteArray("Selection=") << 1;
    // A number past the int range gives the default rather than a wrapped value.
    QTest::newRow("too large") << QByteArray("Selection=99999999999") << 1;
    QTest::newRow("missing") << QByteArray("Other=3") << 1;
}

// Each line is wrapped in an [ado] section with CR LF ends before it is parsed.
void TstIniFile::readInteger()
{
    QFETCH(QByteArray, line);
    QFETCH(int, expected);
    const IniFile ini = IniFile::fromBytes("[ado]\r\n" + line + "\r\n");
    QCOMPARE(ini.readInteger(QStringLiteral("ado"), QStringLiteral("Selection"), 1), expected);
}

// "writes" is a flat list of section, key and value triples applied in order. "after" is the exact
// output of toBytes.
void TstIniFile::written_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QStringList>("writes"); // section, key, value, section, key, value, ...
    QTest::addColumn<QByteArray>("after");

    // Sections appear in the order they were first written, with one empty line between them.
    // Every line ends in CR LF, and an empty value is still written as "User=".
    QTest::newRow("new file") << QByteArray() << QStringList{"ado", "Host", "a",    "ado", "User",
                                                             "",    "Tds",  "Host", "b"}
                              << QByteArray("[ado]\r\nHost=a\r\nUser=\r\n\r\n[Tds]\r\nHost=b\r\n");
    QTest::newRow("nothing written")
        << QByteArray("[ado]\r\nHost=a\r\n") << QStringList{} << QByteArray("[ado]\r\nHost=a\r\n");
    // A new key goes after the last key of its existing section, before that section's empty line.
    // A new section goes at the end, after one empty line.
    QTest::newRow("order kept, new keys at the end")
        << QByteArray("[Tds]\r\nHost=x\r\n\r\n[ado]\r\nUser=u\r\n")
        << QStringList{"ado", "Host", "h", "Tds", "Port", "1", "New", "Key", "v"}
        << QByteArray("[Tds]\r\nHost=x\r\nPort=1\r\n\r\n[ado]\r\nUser=u\r\nHost=h\r\n\r\n"
                      "[New]\r\nKey=v\r\n");
    QTest::newRow("comments kept")
        << QByteArray("; top\r\n[ado]\r\n; the host\r\nHost=old\r\n;end\r\n")
        << QStringList{"ado", "Host", "new"}
        << QByteArray("; top\r\n[ado]\r\n; the host\r\nHost=new\r\n;end\r\n");
    // Names match regardless of case, and the file's spelling is kept. The rewritten line loses
    // the blanks around '=' ("HOST = old" becomes "HOST=new").
    QTest::newRow("names keep the file's case")
        << QByteArray("[ADO]\r\nHOST = old\r\n") << QStringList{"ado", "Host", "new"}
        << QByteArray("[ADO]\r\nHOST=new\r\n");
    // Lines that receive no write are copied as they were, blanks, quotes and lines without '='
    // included.
    QTest::newRow("untouched lines as they were")
        << QByteArray("[ado]\r\nUser = \"u\" \r\nnot a key\r\nHost=a\r\n")
        << QStringList{"ado", "Host", "b"}
        << QByteArray("[ado]\r\nUser = \"u\" \r\nnot a key\r\nHost=b\r\n");
    QTest::newRow("blanks of a value written as they are")
        << QByteArray() << QStringList{"ado", "Host", " a "} << QByteArray("[ado]\r\nHost= a \r\n");
    QTest::newRow("LF and CR become CR LF")
        << QByteArray("[ado]\nHost=a\rUser=b") << QStringList{"ado", "Host", "c"}
        << QByteArray("[ado]\r\nHost=c\r\nUser=b\r\n");
    // Leading empty lines are dropped, and any run of empty lines becomes exactly one before each
    // later section.
    QTest::newRow("one empty line between sections")
        << QByteArray("\r\n\r\n[ado]\r\n\r\nHost=a\r\n\r\n\r\n[Tds]\r\nHost=b") << QStringList{}
        << QByteArray("[ado]\r\nHost=a\r\n\r\n[Tds]\r\nHost=b\r\n");
    // Only the first of the duplicates is rewritten, the same one the reader returns. The second
    // stays as it was.
    QTest::newRow("duplicate key: the first is written")
        << QByteArray("[ado]\r\nHost=a\r\nHost=b\r\n") << QStringList{"ado", "Host", "c"}
        << QByteArray("[ado]\r\nHost=c\r\nHost=b\r\n");
    // Each CR and each LF becomes one space, so a value can never start a new line or section.
    // "\r\n" gives the two spaces after "a".
    QTest::newRow("line breaks in a value become blanks")
        << QByteArray() << QStringList{"ado", "Host", "a\r\n[Tds]\nHost=evil\rx"}
        << QByteArray("[ado]\r\nHost=a  [Tds] Host=evil x\r\n");
    QTest::newRow("equals in a value")
        << QByteArray() << QStringList{"ado", "ConnectionString1", "Dsn=x;PWD=$PWD$;"}
        << QByteArray("[ado]\r\nConnectionString1=Dsn=x;PWD=$PWD$;\r\n");
    // A file created from nothing is written as UTF-8 with no mark.
    QTest::newRow("new file is UTF-8 without BOM")
        << QByteArray() << QStringList{"ado", "Host", QStringLiteral("Grüße")}
        << QByteArray("[ado]\r\nHost=Gr\xC3\xBC\xC3\x9F"
                      "e\r\n");
    QTest::newRow("UTF-8 BOM kept")
        << utf8Bom() + "[ado]\r\nHost=a" << QStringList{"ado", "Host", QStringLiteral("Grüße")}
        << utf8Bom() + "[ado]\r\nHost=Gr\xC3\xBC\xC3\x9F"
                       "e\r\n";
    QTest::newRow("UTF-16LE BOM kept")
        << encodedWithBom(QStringConverter::Utf16LE, QStringLiteral("[ado]\r\nHost=a"))
        << QStringList{"ado", "Host", QStringLiteral("Grüße")}
        << encodedWithBom(QStringConverter::Utf16LE, QStringLiteral("[ado]\r\nHost=Grüße\r\n"));
    QTest::newRow("UTF-16BE BOM kept")
        << encodedWithBom(QStringConverter::Utf16BE, QStringLiteral("[ado]\r\nHost=a"))
        << QStringList{"ado", "User", QStringLiteral("€")}
        << encodedWithBom(QStringConverter::Utf16BE,
                          QStringLiteral("[ado]\r\nHost=a\r\nUser=€\r\n"));
    // A code page file stays one while every new character fits: ö is written as the single byte
    // 0xF6.
    QTest::newRow("code page file stays so")
        << QByteArray("; f\xFCr M\xFCller\r\n[ado]\r\nUser=M\xFCller\r\n")
        << QStringList{"ado", "Host", QStringLiteral("Jörg")}
        << QByteArray("; f\xFCr M\xFCller\r\n[ado]\r\nUser=M\xFCller\r\nHost=J\xF6rg\r\n");
    // The write replaces the file's only code page byte. The expected bytes are the UTF-8 form of
    // "Ã¼", so the file comes out as UTF-8, and the round trip in written() reads "Ã¼" back.
    QTest::newRow("code page file whose last code page byte goes")
        << QByteArray("[ado]\r\nHost=M\xFCller\r\n")
        << QStringList{"ado", "Host", QStringLiteral("Ã¼")}
        << QByteArray("[ado]\r\nHost=\xC3\x83\xC2\xBC\r\n");
    // Once the leading empty line is dropped, the code page bytes 0xFF 0xFE would start the file
    // like a UTF-16LE mark. The writer instead emits UTF-8 behind a real BOM, turning them into C3
    // BF C3 BE.
    QTest::newRow("code page file that would begin like a mark")
        << QByteArray("\r\n\xFF\xFE;x\r\n") << QStringList{}
        << utf8Bom() + "\xC3\xBF\xC3\xBE;x\r\n";
    // The content's own U+FEFF would land at the start and be taken as a mark, so a real BOM is
    // put in front of it.
    QTest::newRow("UTF-8 file that would begin like a mark")
        << QByteArray("\r\n\xEF\xBB\xBF;x") << QStringList{} << utf8Bom() + utf8Bom() + ";x\r\n";
    // A character the code page lacks (€) turns the whole file into UTF-8: the old 0xFC becomes C3
    // BC too. No mark is added.
    QTest::newRow("code page file becomes UTF-8 for a character beyond it")
        << QByteArray("[ado]\r\nUser=M\xFCller\r\n") << QStringList{"ado", "Host", "€"}
        << QByteArray("[ado]\r\nUser=M\xC3\xBCller\r\nHost=\xE2\x82\xAC\r\n");
}

// After the writes are applied, the bytes must match. Two invariants follow: reading and writing
// the result again changes nothing, and each written value reads back with CR and LF as spaces and
// trimmed, as the reader trims.
void TstIniFile::written()
{
    QFETCH(QByteArray, before);
    QFETCH(QStringList, writes);
    QFETCH(QByteArray, after);
    // Guards the table: a list that is not whole triples would index past its end below.
    QCOMPARE(writes.size() % 3, 0);
    IniFile ini = IniFile::fromBytes(before);
    for (qsizetype i = 0; i < writes.size(); i += 3) {
        ini.writeString(writes[i], writes[i + 1], writes[i + 2]);
    }
    QCOMPARE(ini.toBytes(), after);
    // Written once, the file stays as it is when read and written again.
    QCOMPARE(IniFile::fromBytes(after).toBytes(), after);
    // What was written reads back, blanks and quotes aside.
    const IniFile again = IniFile::fromBytes(after);
    for (qsizetype i = 0; i < writes.size(); i += 3) {
        QString expected = writes[i + 2];
        // Mirrors what the writer does to line breaks, then trims as the reader does.
        expected.replace(u'\r', u' ').replace(u'\n', u' ');
        QCOMPARE(again.readString(writes[i], writes[i + 1], QStringLiteral("<default>")),
                 expected.trimmed());
    }
}

// Constructing on a missing path does not fail, and a read only returns the default. The file
// appears only with updateFile.
void TstIniFile::missingFileReadsEmptyAndIsCreated()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("probe.ini"));
    IniFile ini(path);
    QCOMPARE(ini.readString(QStringLiteral("ado"), QStringLiteral("Host"), QStringLiteral("d")),
             QStringLiteral("d"));
    QVERIFY(!QFile::exists(path)); // reading creates nothing
    ini.writeInteger(QStringLiteral("ado"), QStringLiteral("Selection"), 3);
    // The listing includes hidden files, so checking it proves that no temporary or leftover file
    // stays beside the result.
    ini.updateFile();
    QCOMPARE(fileBytes(path), QByteArray("[ado]\r\nSelection=3\r\n"));
    // Nothing but the file is left in the folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("probe.ini")});
}

// updateFile creates both missing parent folders, a and b, before writing.
void TstIniFile::missingFoldersAreCreated()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("a/b/probe.ini"));
    IniFile ini(path);
    ini.writeString(QStringLiteral("ado"), QStringLiteral("Host"), QStringLiteral("h"));
    ini.updateFile();
    QCOMPARE(fileBytes(path), QByteArray("[ado]\r\nHost=h\r\n"));
}

void TstIniFile::folderThatCannotBeCreated()
{
    // A file where a folder should be stops even root from creating it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeBytes(dir.filePath(QStringLiteral("plain")), "x"));
    const QString folder = dir.filePath(QStringLiteral("plain/sub"));
    // The path runs through "plain", a regular file, so updateFile cannot create "plain/sub".
    IniFile ini(folder + QStringLiteral("/probe.ini"));
    ini.writeString(QStringLiteral("ado"), QStringLiteral("Host"), QStringLiteral("h"));
    try {
        ini.updateFile();
        // This is reached only if updateFile returned without throwing.
        QFAIL("no error");
    } catch (const IniError &e) {
        // The message names the folder it could not make, not the ini file, in native separators.
        QCOMPARE(e.message(), QStringLiteral("Could not create directory \"%1\"")
                                  .arg(QDir::toNativeSeparators(folder)));
    }
}

void TstIniFile::fileThatCannotBeOpened()
{
    // A folder by the file's name exists but cannot be opened as a file, even by root.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("probe.ini"));
    // The file is read in the constructor, so the failure surfaces there, before any write.
    QVERIFY(QDir().mkdir(path));
    try {
        IniFile ini(path);
        QFAIL("no error");
    } catch (const IniError &e) {
        const QString prefix =
            QStringLiteral("Unable to open file \"%1\": ").arg(QDir::toNativeSeparators(path));
        QVERIFY2(e.message().startsWith(prefix), qPrintable(e.message()));
        // The message must carry the system's reason after the colon, not just the prefix.
        QVERIFY2(e.message().size() > prefix.size(), "the system's reason is missing");
    }
}

void TstIniFile::failedReplaceKeepsOldFile()
{
    // A name at the longest the file system takes: the file itself exists, but the
    // temporary file beside it cannot have a longer name, so the replace fails even for root.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // 251 'p' characters plus ".ini" give 255 characters, a common limit for one name, so any
    // longer name for a temporary file beside it is refused.
    const QString name = QString(255 - 4, u'p') + QStringLiteral(".ini");
    const QString path = dir.filePath(name);
    const QByteArray old = "; mine\r\n[ado]\r\nHost=old\r\n";
    if (!writeBytes(path, old)) {
        // Skips on file systems whose name limit is below 255, where the setup itself fails.
        QSKIP("the file system takes no name this long");
    }
    IniFile ini(path);
    ini.writeString(QStringLiteral("ado"), QStringLiteral("Host"), QStringLiteral("new"));
    try {
        ini.updateFile();
        QFAIL("no error");
    } catch (const IniError &e) {
        const QString prefix =
            QStringLiteral("Unable to create file \"%1\": ").arg(QDir::toNativeSeparators(path));
        QVERIFY2(e.message().startsWith(prefix), qPrintable(e.message()));
        QVERIFY2(e.message().size() > prefix.size(), "the system's reason is missing");
    }
    // The failed replace leaves the old bytes untouched, and the listing shows that no temporary
    // file stays.
    QCOMPARE(fileBytes(path), old);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
}

void TstIniFile::fullDiskKeepsOldFile()
{
#ifdef Q_OS_UNIX
    // A file size limit fails a write part-way, as a full disk does, for root too.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("probe.ini"));
    const QByteArray old = "[ado]\r\nHost=old\r\n";
    QVERIFY(writeBytes(path, old));
    IniFile ini(path);
    // 4096 characters push the new file well past the 1024-byte limit set below.
    ini.writeString(QStringLiteral("ado"), QStringLiteral("ConnectionString1"),
                    QString(4096, u'x'));

    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored so that exceeding the limit makes the write return an error instead of
    // ending the process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    // This stays empty if updateFile does not throw, and then the startsWith check below fails.
    QString failure;
    try {
        ini.updateFile();
    } catch (const IniError &e) {
        failure = e.message();
    }
    // The limit and the handler are restored before any check, because a failing QVERIFY returns
    // early and would leave them in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY2(
        failure.startsWith(
            QStringLiteral("Unable to create file \"%1\": ").arg(QDir::toNativeSeparators(path))),
        qPrintable(failure));
    // Neither a cut-off file nor an empty one: the old file, and nothing beside it.
    QCOMPARE(fileBytes(path), old);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("probe.ini")});
#else
    QSKIP("needs a file size limit");
#endif
}

// The owner-only read and write mode must survive the replace, whatever temporary file the replace
// goes through.
void TstIniFile::replaceKeepsFileMode()
{
    // A user who made the file private keeps it private after the replace.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("probe.ini"));
    QVERIFY(writeBytes(path, "[ado]\r\nHost=old\r\n"));
    const QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner;
    QVERIFY(QFile::setPermissions(path, mode));
    IniFile ini(path);
    ini.writeString(QStringLiteral("ado"), QStringLiteral("Host"), QStringLiteral("new"));
    ini.updateFile();
    QCOMPARE(fileBytes(path), QByteArray("[ado]\r\nHost=new\r\n"));
    // Qt's ReadUser and WriteUser bits mirror the current user's access, so they are masked off
    // before comparing with the owner bits that were set.
    QCOMPARE(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser), mode);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TstIniFile)
#include "tst_ini_file.moc"
