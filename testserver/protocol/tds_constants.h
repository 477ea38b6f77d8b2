#pragma once
// Numbers of the TDS protocol that more than one file needs.

#include <cstdint>

namespace tds {

namespace packet {
constexpr std::uint8_t SqlBatch = 0x01;
constexpr std::uint8_t Rpc = 0x03;
constexpr std::uint8_t Reply = 0x04;
constexpr std::uint8_t Attention = 0x06;
constexpr std::uint8_t BulkLoad = 0x07;
constexpr std::uint8_t TransactionManager = 0x0E;
constexpr std::uint8_t Login7 = 0x10;
constexpr std::uint8_t PreLogin = 0x12;

constexpr std::uint8_t StatusEom = 0x01;
constexpr std::uint8_t StatusIgnore = 0x02;
constexpr std::uint8_t StatusResetConnection = 0x08;
constexpr std::uint8_t StatusResetConnectionSkipTran = 0x10;
constexpr std::size_t HeaderSize = 8;
constexpr std::size_t DefaultSize = 4096;
} // namespace packet

namespace token {
constexpr std::uint8_t ReturnStatus = 0x79;
constexpr std::uint8_t ColMetadata = 0x81;
constexpr std::uint8_t Error = 0xAA;
constexpr std::uint8_t Info = 0xAB;
constexpr std::uint8_t ReturnValue = 0xAC;
constexpr std::uint8_t LoginAck = 0xAD;
constexpr std::uint8_t Row = 0xD1;
constexpr std::uint8_t NbcRow = 0xD2;
constexpr std::uint8_t EnvChange = 0xE3;
constexpr std::uint8_t Done = 0xFD;
constexpr std::uint8_t DoneProc = 0xFE;
constexpr std::uint8_t DoneInProc = 0xFF;
} // namespace token

namespace done {
constexpr std::uint16_t More = 0x01;
constexpr std::uint16_t Error = 0x02;
constexpr std::uint16_t InXact = 0x04;
constexpr std::uint16_t Count = 0x10;
constexpr std::uint16_t Attn = 0x20;
constexpr std::uint16_t CmdSelect = 0xC1;
} // namespace done

namespace env {
constexpr std::uint8_t Database = 1;
constexpr std::uint8_t Language = 2;
constexpr std::uint8_t PacketSize = 4;
constexpr std::uint8_t Collation = 7;
constexpr std::uint8_t BeginTran = 8;
constexpr std::uint8_t CommitTran = 9;
constexpr std::uint8_t RollbackTran = 10;
constexpr std::uint8_t ResetAck = 18;
} // namespace env

/// TDS data type bytes.
namespace ttype {
constexpr std::uint8_t Null = 0x1F;
constexpr std::uint8_t Int1 = 0x30;
constexpr std::uint8_t Bit = 0x32;
constexpr std::uint8_t Int2 = 0x34;
constexpr std::uint8_t Int4 = 0x38;
constexpr std::uint8_t DateTim4 = 0x3A;
constexpr std::uint8_t Flt4 = 0x3B;
constexpr std::uint8_t Money = 0x3C;
constexpr std::uint8_t DateTime = 0x3D;
constexpr std::uint8_t Flt8 = 0x3E;
constexpr std::uint8_t Money4 = 0x7A;
constexpr std::uint8_t Int8 = 0x7F;
constexpr std::uint8_t Guid = 0x24;
constexpr std::uint8_t IntN = 0x26;
constexpr std::uint8_t Decimal = 0x37;
constexpr std::uint8_t Numeric = 0x3F;
constexpr std::uint8_t BitN = 0x68;
constexpr std::uint8_t DecimalN = 0x6A;
constexpr std::uint8_t NumericN = 0x6C;
constexpr std::uint8_t FltN = 0x6D;
constexpr std::uint8_t MoneyN = 0x6E;
constexpr std::uint8_t DateTimN = 0x6F;
constexpr std::uint8_t DateN = 0x28;
constexpr std::uint8_t TimeN = 0x29;
constexpr std::uint8_t DateTime2N = 0x2A;
constexpr std::uint8_t DateTimeOffsetN = 0x2B;
constexpr std::uint8_t Char = 0x2F;
constexpr std::uint8_t VarChar = 0x27;
constexpr std::uint8_t Binary = 0x2D;
constexpr std::uint8_t VarBinary = 0x25;
constexpr std::uint8_t BigVarBin = 0xA5;
constexpr std::uint8_t BigVarChar = 0xA7;
constexpr std::uint8_t BigBinary = 0xAD;
constexpr std::uint8_t BigChar = 0xAF;
constexpr std::uint8_t NVarChar = 0xE7;
constexpr std::uint8_t NChar = 0xEF;
constexpr std::uint8_t Xml = 0xF1;
constexpr std::uint8_t Udt = 0xF0;
constexpr std::uint8_t Text = 0x23;
constexpr std::uint8_t Image = 0x22;
constexpr std::uint8_t NText = 0x63;
constexpr std::uint8_t Variant = 0x62;
} // namespace ttype

/// TDS versions as the LOGIN7 and LOGINACK carry them.
namespace version {
constexpr std::uint32_t Tds71Rev0 = 0x07010000;
constexpr std::uint32_t Tds71 = 0x71000001;
constexpr std::uint32_t Tds72 = 0x72090002;
constexpr std::uint32_t Tds73A = 0x730A0003;
constexpr std::uint32_t Tds73B = 0x730B0003;
constexpr std::uint32_t Tds74 = 0x74000004;
} // namespace version

/// The server collation: Latin1_General, case-insensitive, sort id 52 (CP1252).
constexpr std::uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

/// Bytes of the time part of time, datetime2 and datetimeoffset at a fraction scale.
constexpr std::uint8_t timeBytes(int scale)
{
    return scale <= 2 ? 3 : (scale <= 4 ? 4 : 5);
}

/// The name the server gives in ERROR and INFO tokens.
constexpr const char *kServerName = "TDSTEST";

} // namespace tds
