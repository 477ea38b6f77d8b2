#pragma once
// The seam between the wire protocol (protocol/, server.cpp) and the SQL engine (sql/).
// The engine knows nothing of TDS bytes; the protocol knows nothing of SQLite or T-SQL.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tds {

/// The SQL Server type a result column is announced as.
enum class SqlType {
    TinyInt,
    SmallInt,
    Int,
    BigInt,
    Bit,
    Real,
    Float,
    Decimal, // precision and scale in ColumnInfo; numeric is the same
    Money,
    DateTime,
    DateTime2, // scale in ColumnInfo
    Date,
    Time,      // scale in ColumnInfo
    Char,      // maxLength in bytes; single-byte text, sent in the server collation (CP1252)
    VarChar,   // maxLength in bytes, or -1 for varchar(max)
    NChar,     // maxLength in characters
    NVarChar,  // maxLength in characters, or -1 for nvarchar(max)
    VarBinary, // maxLength in bytes, or -1 for varbinary(max)
    Binary,    // maxLength in bytes
    UniqueIdentifier,
};

/// The SQL Server type of a column when its SqlType family holds several that the engine
/// treats alike but that travel differently on the wire: smallmoney (family Money),
/// smalldatetime (DateTime), text (VarChar max), ntext and xml (NVarChar max), image
/// (VarBinary max), datetimeoffset (DateTime2; the value text carries its '+hh:mm'),
/// sql_variant (NVarChar max; each value travels as the storage class it has).
enum class TypeVariant : std::uint8_t {
    None,
    Numeric, // decimal's twin: the same values, its own name and TDS type (NUMERICN)
    SmallMoney,
    SmallDateTime,
    Text,
    NText,
    Xml,
    Image,
    DateTimeOffset,
    SqlVariant,
};

/// The SQL Server name of a type without length, precision or scale: "int", "smallmoney".
const char *typeName(SqlType type, TypeVariant variant = TypeVariant::None);

struct ColumnInfo
{
    std::string name; // UTF-8; may be empty (an expression without an alias)
    SqlType type = SqlType::NVarChar;
    TypeVariant variant = TypeVariant::None;
    int maxLength = 4000; // see SqlType
    int precision = 0;    // Decimal
    int scale = 0;        // Decimal, DateTime2, Time
    bool nullable = true;
};

/// One cell as the engine hands it over: SQLite's storage classes. The protocol layer
/// converts it to the column's SqlType on the wire (text '2024-01-31 10:20:30.123' to
/// datetime, text or integer to decimal, text GUID to 16 bytes, and so on).
/// Pointers stay valid until the next call into the sink.
struct Cell
{
    enum Kind : std::uint8_t { Null, Integer, Real, Text, Blob };
    Kind kind = Null;
    std::int64_t i = 0;
    double d = 0;
    const char *p = nullptr; // Text: UTF-8, not NUL-terminated; Blob: bytes
    std::size_t n = 0;
};

/// A sql_variant value that knows its base type travels from the engine to the protocol as
/// a Blob cell of this form: the tag, the base type as "type,variant,maxLength,precision,
/// scale" (the numbers of ColumnInfo), a NUL, then one byte for the value's storage class
/// ('i' 8 bytes little-endian, 'r' 8 bytes of a double, 't' UTF-8 text, 'b' bytes) and the
/// value. A sql_variant cell of any other form goes as the type of its storage class.
inline constexpr std::string_view kVariantTag{"\xFFtds-variant\x01", 14};

/// The base type's part of that form.
inline std::string variantBaseSpec(const ColumnInfo &base)
{
    return std::to_string(static_cast<int>(base.type)) + "," +
           std::to_string(static_cast<int>(base.variant)) + "," + std::to_string(base.maxLength) +
           "," + std::to_string(base.precision) + "," + std::to_string(base.scale);
}

/// The Blob for value (not Null) with its base type, given as variantBaseSpec() made it.
inline std::string encodeVariantCell(std::string_view baseSpec, const Cell &value)
{
    std::string out(kVariantTag);
    out += baseSpec;
    out.push_back('\0');
    switch (value.kind) {
    case Cell::Integer:
    case Cell::Real: {
        out.push_back(value.kind == Cell::Integer ? 'i' : 'r');
        std::uint64_t bits = 0;
        if (value.kind == Cell::Integer) {
            bits = static_cast<std::uint64_t>(value.i);
        } else {
            static_assert(sizeof bits == sizeof value.d);
            std::memcpy(&bits, &value.d, sizeof bits);
        }
        for (int k = 0; k < 8; ++k) {
            out.push_back(static_cast<char>(bits >> (8 * k)));
        }
        break;
    }
    case Cell::Text:
    case Cell::Blob:
    case Cell::Null:
        out.push_back(value.kind == Cell::Blob ? 'b' : 't');
        out.append(value.p == nullptr ? "" : value.p, value.n);
        break;
    }
    return out;
}

/// Reads a cell written by encodeVariantCell; false for any other cell. value points into
/// cell's bytes.
inline bool decodeVariantCell(const Cell &cell, ColumnInfo &base, Cell &value)
{
    if (cell.kind != Cell::Blob || cell.n < kVariantTag.size() ||
        std::string_view(cell.p, kVariantTag.size()) != kVariantTag) {
        return false;
    }
    const std::string_view rest(cell.p + kVariantTag.size(), cell.n - kVariantTag.size());
    const std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos || nul + 2 > rest.size()) {
        return false;
    }
    long long numbers[5] = {};
    std::size_t at = 0;
    for (long long &n : numbers) {
        bool negative = at < nul && rest[at] == '-';
        at += negative ? 1 : 0;
        n = 0;
        while (at < nul && rest[at] >= '0' && rest[at] <= '9') {
            n = n * 10 + (rest[at++] - '0');
        }
        n = negative ? -n : n;
        at += at < nul && rest[at] == ',' ? 1 : 0;
    }
    base = ColumnInfo{};
    base.type = static_cast<SqlType>(numbers[0]);
    base.variant = static_cast<TypeVariant>(numbers[1]);
    base.maxLength = static_cast<int>(numbers[2]);
    base.precision = static_cast<int>(numbers[3]);
    base.scale = static_cast<int>(numbers[4]);
    const char kind = rest[nul + 1];
    const char *data = rest.data() + nul + 2;
    const std::size_t size = rest.size() - nul - 2;
    value = Cell{};
    if (kind == 'i' || kind == 'r') {
        if (size != 8) {
            return false;
        }
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) {
            bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[k])) << (8 * k);
        }
        if (kind == 'i') {
            value.kind = Cell::Integer;
            value.i = static_cast<std::int64_t>(bits);
        } else {
            value.kind = Cell::Real;
            std::memcpy(&value.d, &bits, sizeof bits);
        }
        return true;
    }
    value.kind = kind == 'b' ? Cell::Blob : Cell::Text;
    value.p = data;
    value.n = size;
    return kind == 'b' || kind == 't';
}

struct Message
{
    int number = 0;
    int state = 1;
    int severity = 16; // "class"; <= 10 is INFO, above is ERROR
    std::string text;  // UTF-8
    std::string procedure;
    int line = 1;
};

/// Where the engine writes a request's results. Calls arrive in protocol order:
/// per statement either columns(), row()*, statementDone(); or only statementDone().
/// Messages may come at any point between them.
class ResultSink
{
public:
    virtual ~ResultSink() = default;
    virtual void columns(const std::vector<ColumnInfo> &cols) = 0;
    /// One row, cells.size() == columns().size(). Returns false when the client
    /// cancelled (ATTENTION) or the connection is gone: the engine stops the request,
    /// rolls back nothing by itself, and returns without further calls.
    virtual bool row(const Cell *cells) = 0;
    /// End of one statement. hasCount: a row count applies (SELECT rows, INSERT/UPDATE/
    /// DELETE affected rows); error: the statement failed (an error() came before).
    virtual void statementDone(bool hasCount, std::int64_t count, bool error) = 0;
    virtual void info(const Message &m) = 0;
    virtual void error(const Message &m) = 0;
    /// The current database changed (USE, or the login's database).
    virtual void databaseChanged(const std::string &newDb, const std::string &oldDb) = 0;
    /// A transaction began or ended through T-SQL (BEGIN TRAN / COMMIT / ROLLBACK).
    virtual void transactionChanged(bool began, bool committed) = 0;
    /// RPC only: an output parameter's value with its declared type, sent as RETURNVALUE.
    /// name is the parameter's as the procedure knows it ("@x"); a parameter the client
    /// sent without a name is matched by order among its output parameters.
    virtual void returnValue(const std::string &name, const ColumnInfo &type,
                             const Cell &value) = 0;
    /// Asked now and then during long work (SQLite's progress handler, WAITFOR): true once
    /// the client has cancelled or gone. The engine then stops the request as when row()
    /// returns false. Cheap enough to call every few milliseconds.
    virtual bool cancelled() { return false; }
};

/// What the LOGIN7 said about the client, for the session's defaults: OptionFlags2 bit
/// 0x02 is fODBC (ODBC and OLE DB drivers; SQL Server then starts the session with the
/// ANSI options on), OptionFlags1/3 and TypeFlags as sent ([MS-TDS] 2.2.6.4).
struct LoginFlags
{
    std::uint8_t optionFlags1 = 0;
    std::uint8_t optionFlags2 = 0;
    std::uint8_t typeFlags = 0;
    std::uint8_t optionFlags3 = 0;
    std::string appName;  // UTF-8
    std::string hostName; // UTF-8
    std::string library;  // UTF-8: "DB-Library", "TDS-Library", "" (ODBC), "Tedious", ...

    bool odbc() const { return (optionFlags2 & 0x02) != 0; }
};

/// A parameter of an RPC request, already decoded from its TDS type.
struct RpcParam
{
    std::string name; // with the leading '@', or empty when unnamed
    bool output = false;
    bool isNull = true;
    bool isInteger = false;
    std::int64_t i = 0;
    double d = 0;
    bool isReal = false;
    bool isBinary = false;
    std::string value; // UTF-8 text, or bytes when isBinary
};

/// Shared by all connections: where the databases live.
class Engine
{
public:
    /// dataDir holds one SQLite file per database, named <db>.sqlite.
    explicit Engine(std::string dataDir);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    /// Creates the database "sample" with its tables when it is missing.
    void createSample();
    const std::string &dataDir() const { return dataDir_; }

private:
    std::string dataDir_;
};

/// The SET options a session starts with. SQL Server decides them at login: a client that
/// sets the ODBC flag of LOGIN7 (fODBC in OptionFlags2) gets the ANSI settings and an
/// unlimited TEXTSIZE, any other (DB-Library) the old non-ANSI ones and TEXTSIZE 4096. The
/// defaults are the ODBC flag's.
struct SessionDefaults
{
    bool ansiNulls = true;
    bool ansiWarnings = true;
    bool concatNullYieldsNull = true;
    int textSize = 2147483647;

    /// What SQL Server gives a login with or without the ODBC flag.
    static SessionDefaults forLogin(bool odbcFlag)
    {
        SessionDefaults d;
        d.ansiNulls = d.ansiWarnings = d.concatNullYieldsNull = odbcFlag;
        d.textSize = odbcFlag ? 2147483647 : 4096;
        return d;
    }
};

/// One client connection's SQL state. Used by one thread at a time.
class Session
{
public:
    explicit Session(Engine &engine);
    /// As above, remembering what the client's LOGIN7 said (see loginFlags()).
    Session(Engine &engine, LoginFlags flags) : Session(engine) { login_ = std::move(flags); }
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /// Opens the login's database (empty: the default database "master").
    /// Returns the error to send (911/4060 wording) when it does not exist.
    std::optional<Message> open(const std::string &database);
    const std::string &currentDatabase() const;
    /// The session's process id, as @@SPID reports it; usable in packet headers.
    int spid() const;
    /// Puts every SET option the engine keeps (NOCOUNT, XACT_ABORT, TEXTSIZE, LOCK_TIMEOUT,
    /// the ANSI ones, ...) where a login with these defaults starts them: after the login,
    /// and again for a connection reset.
    void setDefaults(const SessionDefaults &defaults);

    /// RESETCONNECTIONSKIPTRAN: the session as right after its login (SET options, #temp
    /// tables, prepared statements, the login's database), except that an open transaction
    /// stays open with what it has written. Returns the error to send when the login's
    /// database is gone.
    std::optional<Message> resetKeepingTransaction(const std::string &database);

    /// Makes @@SPID the connection's own process id (the one in its packet headers), which
    /// stays the same when a RESETCONNECTION replaces the session.
    void setSpid(int spid);
    /// Whether the connection's traffic after the login is encrypted, as
    /// CONNECTIONPROPERTY('encrypt_option') reports it.
    void setEncrypted(bool encrypted);

    /// A SQL batch: one or more statements. Writes everything to sink.
    void executeBatch(const std::string &sqlUtf8, ResultSink &sink);
    /// An RPC request by name ("sp_executesql", "sp_tables", "[db]..sp_columns", ...)
    /// or by ProcID mapped to its name by the protocol layer.
    void executeRpc(const std::string &procName, const std::vector<RpcParam> &params,
                    ResultSink &sink);

    /// Transaction manager requests (packet type 0x0E).
    void beginTransaction();
    void commitTransaction();
    void rollbackTransaction();
    bool inTransaction() const;

    /// The LOGIN7 flags of the connection; all zero when created without them.
    const LoginFlags &loginFlags() const { return login_; }

private:
    LoginFlags login_;
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace tds
