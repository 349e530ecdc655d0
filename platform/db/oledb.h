// OLE DB names and values that the database code uses: data types, binding and status records,
// initialisation modes, isolation levels and result codes, with their documented values.
#pragma once

#include "platform/com/types.h"

#include <cstddef>
#include <cstdint>

using DBTYPE = WORD;
using DBSTATUS = DWORD;
using DBPART = DWORD;
using DBMEMOWNER = DWORD;
using DBPARAMIO = DWORD;
using DBLENGTH = ULONG_PTR;
using DBORDINAL = ULONG_PTR;
using DBBYTEOFFSET = ULONG_PTR;
using DBROWCOUNT = LONG_PTR;
using ISOLEVEL = LONG;

// Values up to 135 name one type each; the last three are modifier bits to be combined with them,
// as in DBTYPE_STR | DBTYPE_BYREF = 0x4081. Mask the modifiers off before comparing with a base
// type.
enum DBTYPEENUM : DBTYPE
{
    DBTYPE_EMPTY = 0,
    DBTYPE_NULL = 1,
    DBTYPE_I2 = 2,
    DBTYPE_I4 = 3,
    DBTYPE_R4 = 4,
    DBTYPE_R8 = 5,
    // A 64-bit integer scaled by 10,000, so 12.5 is held as 125000.
    DBTYPE_CY = 6,
    // A double counting days, with the time of day as the fraction: .25 is six in the morning.
    DBTYPE_DATE = 7,
    DBTYPE_BSTR = 8,
    DBTYPE_IDISPATCH = 9,
    DBTYPE_ERROR = 10,
    // A 16-bit value whose true is -1, so a comparison with 1 misses it.
    DBTYPE_BOOL = 11,
    DBTYPE_VARIANT = 12,
    DBTYPE_IUNKNOWN = 13,
    DBTYPE_DECIMAL = 14,
    DBTYPE_I1 = 16,
    DBTYPE_UI1 = 17,
    DBTYPE_UI2 = 18,
    DBTYPE_UI4 = 19,
    DBTYPE_I8 = 20,
    DBTYPE_UI8 = 21,
    DBTYPE_FILETIME = 64,
    DBTYPE_GUID = 72,
    DBTYPE_BYTES = 128,
    DBTYPE_STR = 129,
    DBTYPE_WSTR = 130,
    DBTYPE_NUMERIC = 131,
    DBTYPE_DBDATE = 133,
    DBTYPE_DBTIME = 134,
    DBTYPE_DBTIMESTAMP = 135,
    DBTYPE_VECTOR = 0x1000,
    DBTYPE_ARRAY = 0x2000,
    DBTYPE_BYREF = 0x4000,
};

// Nonzero does not mean failure: the S codes, such as 3 for null and 4 for truncated, are
// successes, so a test against DBSTATUS_S_OK alone would treat a null column as an error.
enum DBSTATUSENUM : DBSTATUS
{
    DBSTATUS_S_OK = 0,
    DBSTATUS_E_BADACCESSOR = 1,
    DBSTATUS_E_CANTCONVERTVALUE = 2,
    // The value part holds nothing meaningful with this status, so test the status before reading
    // the value.
    DBSTATUS_S_ISNULL = 3,
    DBSTATUS_S_TRUNCATED = 4,
    DBSTATUS_E_SIGNMISMATCH = 5,
    DBSTATUS_E_DATAOVERFLOW = 6,
    DBSTATUS_E_CANTCREATE = 7,
    DBSTATUS_E_UNAVAILABLE = 8,
    DBSTATUS_E_PERMISSIONDENIED = 9,
    DBSTATUS_E_INTEGRITYVIOLATION = 10,
    DBSTATUS_E_SCHEMAVIOLATION = 11,
    DBSTATUS_E_BADSTATUS = 12,
    DBSTATUS_S_DEFAULT = 13,
    DBSTATUS_S_IGNORE = 15,
};

inline constexpr DBPART DBPART_INVALID = 0;
// These three are bits that combine: value, length and status together are 0x7.
inline constexpr DBPART DBPART_VALUE = 0x1;
inline constexpr DBPART DBPART_LENGTH = 0x2;
inline constexpr DBPART DBPART_STATUS = 0x4;

// The client must free memory the provider allocated for the value; with DBMEMOWNER_PROVIDEROWNED
// it must not.
inline constexpr DBMEMOWNER DBMEMOWNER_CLIENTOWNED = 0;
inline constexpr DBMEMOWNER DBMEMOWNER_PROVIDEROWNED = 1;

inline constexpr DBPARAMIO DBPARAMIO_NOTPARAM = 0;
// Input and output are bits, so a parameter that goes both ways has the value 3.
inline constexpr DBPARAMIO DBPARAMIO_INPUT = 1;
inline constexpr DBPARAMIO DBPARAMIO_OUTPUT = 2;

// One column or parameter of a record buffer: where its value, length and status live.
struct DBBINDING
{
    DBORDINAL iOrdinal; // column position, from 1
    // The three offsets count bytes from the start of the record buffer, so one binding serves any
    // number of records: with obValue 8, a record at address 1000 has its value at 1008. The parts
    // must not overlap.
    DBBYTEOFFSET obValue;
    DBBYTEOFFSET obLength;
    DBBYTEOFFSET obStatus;
    void* pTypeInfo; // reserved, null
    void* pObject;   // unused here, null
    void* pBindExt;  // reserved, null
    // Tells which of the three offsets are in use; an offset whose bit is clear has no meaning.
    DBPART dwPart;
    DBMEMOWNER dwMemOwner;
    DBPARAMIO eParamIO;
    // For DBTYPE_STR, a capacity of 11 leaves room for 10 bytes of text.
    DBLENGTH cbMaxLen; // capacity of a text or byte buffer, in bytes, terminator included
    DWORD dwFlags;
    // With DBTYPE_BYREF set, obValue locates a pointer to the data instead of the data itself.
    DBTYPE wType;
    // Precision counts all decimal digits and scale those after the point: 123.45 needs precision
    // 5 and scale 2.
    BYTE bPrecision;
    BYTE bScale;
};

// Initialisation modes (DBPROP_INIT_MODE).
inline constexpr LONG DB_MODE_READ = 0x1;
inline constexpr LONG DB_MODE_WRITE = 0x2;
// The two access bits together, 0x1 | 0x2, so a test for write access must look at bit 0x2 and not
// compare the whole mode.
inline constexpr LONG DB_MODE_READWRITE = 0x3;
inline constexpr LONG DB_MODE_SHARE_DENY_READ = 0x4;
inline constexpr LONG DB_MODE_SHARE_DENY_WRITE = 0x8;
// Both deny bits, 0x4 | 0x8; a mode is exclusive only if both are set.
inline constexpr LONG DB_MODE_SHARE_EXCLUSIVE = 0xC;
// A bit of its own, not the absence of the deny bits: shared read-write access is 0x13.
inline constexpr LONG DB_MODE_SHARE_DENY_NONE = 0x10;

// Isolation levels of ITransactionLocal::StartTransaction.
inline constexpr ISOLEVEL ISOLATIONLEVEL_UNSPECIFIED = -1;
// From here on each level is a single bit, and a larger value means stricter isolation.
// ISOLATIONLEVEL_UNSPECIFIED is -1, with every bit set, so it would pass any mask test; compare it
// for equality first.
inline constexpr ISOLEVEL ISOLATIONLEVEL_CHAOS = 0x10;
inline constexpr ISOLEVEL ISOLATIONLEVEL_READUNCOMMITTED = 0x100;
inline constexpr ISOLEVEL ISOLATIONLEVEL_READCOMMITTED = 0x1000;
inline constexpr ISOLEVEL ISOLATIONLEVEL_REPEATABLEREAD = 0x10000;
inline constexpr ISOLEVEL ISOLATIONLEVEL_SERIALIZABLE = 0x100000;

// ---- Result codes ---------------------------------------------------------------------------

inline constexpr HRESULT DB_E_BADACCESSORHANDLE = MakeHResult(0x80040E00u);
inline constexpr HRESULT DB_E_READONLYACCESSOR = MakeHResult(0x80040E02u);
inline constexpr HRESULT DB_E_SCHEMAVIOLATION = MakeHResult(0x80040E03u);
inline constexpr HRESULT DB_E_BADROWHANDLE = MakeHResult(0x80040E04u);
inline constexpr HRESULT DB_E_OBJECTOPEN = MakeHResult(0x80040E05u);
inline constexpr HRESULT DB_E_CANTCONVERTVALUE = MakeHResult(0x80040E07u);
inline constexpr HRESULT DB_E_BADBINDINFO = MakeHResult(0x80040E08u);
inline constexpr HRESULT DB_SEC_E_PERMISSIONDENIED = MakeHResult(0x80040E09u);
inline constexpr HRESULT DB_E_NOCOMMAND = MakeHResult(0x80040E0Cu);
inline constexpr HRESULT DB_E_PARAMNOTOPTIONAL = MakeHResult(0x80040E10u);
inline constexpr HRESULT DB_E_BADCOLUMNID = MakeHResult(0x80040E11u);
// HResultFromSQLite's general answer for SQLITE_ERROR, whatever the message, unless that begins
// with "no such table".
inline constexpr HRESULT DB_E_ERRORSINCOMMAND = MakeHResult(0x80040E14u);
inline constexpr HRESULT DB_E_NOTFOUND = MakeHResult(0x80040E19u);
inline constexpr HRESULT DB_E_UNSUPPORTEDCONVERSION = MakeHResult(0x80040E1Du);
inline constexpr HRESULT DB_E_ERRORSOCCURRED = MakeHResult(0x80040E21u);
// Unique, foreign key, not-null and check violations all map here; the sqliteCode of the error
// record keeps the extended code that tells them apart.
inline constexpr HRESULT DB_E_INTEGRITYVIOLATION = MakeHResult(0x80040E2Fu);
inline constexpr HRESULT DB_E_NOTABLE = MakeHResult(0x80040E37u);
inline constexpr HRESULT DB_E_ABORTLIMITREACHED = MakeHResult(0x80040E31u);
// Stands for both SQLITE_BUSY and SQLITE_LOCKED, that is, a lock conflict and not a faulty
// statement.
inline constexpr HRESULT DB_E_TABLEINUSE = MakeHResult(0x80040E40u);
inline constexpr HRESULT DB_SEC_E_AUTH_FAILED = MakeHResult(0x80040E4Du);
inline constexpr HRESULT DB_E_NOTSUPPORTED = MakeHResult(0x80040E53u);
inline constexpr HRESULT DB_E_DATAOVERFLOW = MakeHResult(0x80040E57u);
// The high bit is clear, so this counts as success: a fetch loop that tests only for failure would
// not stop at the last row.
inline constexpr HRESULT DB_S_ENDOFROWSET = MakeHResult(0x00040EC6u);
// Also a success code, though some items failed; the individual statuses tell which.
inline constexpr HRESULT DB_S_ERRORSOCCURRED = MakeHResult(0x00040EDAu);
// This and the next code are opposites: one reports that no transaction is open, the other that
// one already is.
inline constexpr HRESULT XACT_E_NOTRANSACTION = MakeHResult(0x8004D00Eu);
inline constexpr HRESULT XACT_E_XTIONEXISTS = MakeHResult(0x8004D013u);
inline constexpr HRESULT XACT_E_COMMITFAILED = MakeHResult(0x8004D001u);
