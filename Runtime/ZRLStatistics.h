// Inspection statistics and the product number: short text commands on a device's text-command
// port (3246). A run of PerformDevice sends the commands that the requested letters need and
// leaves one entry per letter in an OperationResponse.
//
// Every exchange holds the device's exclusive use and inside it the socket's, like the Modbus
// path; bytes left on the socket (the unread replies to "#FSA"/"#FSS1"/"#FSS0", a late reply) are
// discarded before each command so they are never taken for its reply.
#pragma once

#include "Runtime/ZRLDeviceRuntime.h"
#include "RuntimeLIB/framework/OPCHandle.h"
#include "platform/com/types.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class ORelTrace;

// The port on which every sensor takes text commands.
inline constexpr WORD kZRLTextCommandPort = 3246;
// A request carries up to this many letters; the letter '0' ends the list earlier.
inline constexpr DWORD kZRLMaxRequestLetters = 12;
inline constexpr WORD kZRLLetterEnd = u'0';

// The letters the sensor protocol defines: the ten statistics, 'k' (reset of all) and 'p'
// (product number). An item with any other letter is not loaded.
bool ZRLIsRequestLetter(WORD letter) noexcept;
// Longest reply taken; a reply ends at the CR after its "$" or when a read brings nothing.
inline constexpr DWORD kZRLTextReplyCapacity = 260;
// The socket error that a reply without payload counts as (ERROR_SEM_TIMEOUT).
inline constexpr DWORD kZRLTimeoutError = 1121;

// Entry status.
inline constexpr DWORD kZRLEntryGood = 0;
inline constexpr DWORD kZRLEntryUnavailable = 1; // device suspended or not found
inline constexpr DWORD kZRLEntryFailed = 2;      // exchange failed or malformed value

// The sensor qualities of an entry: 192 good, 24 bad/communication failure, 0 bad.
WORD ZRLEntryQuality(DWORD status) noexcept;

struct ZRLInspectionEntry
{
    WORD letter = 0;
    std::string value = "0"; // the statistic's characters as received, or "0"
    LONG number = 0;         // value as a number (0 unless status is good)
    FILETIME timestamp{};
    DWORD status = kZRLEntryGood;
};

// The entries of one run of PerformDevice, in letter order.
class OperationResponse
{
public:
    void Clear() { m_entries.clear(); }
    std::vector<ZRLInspectionEntry>& Entries() noexcept { return m_entries; }
    const std::vector<ZRLInspectionEntry>& Entries() const noexcept { return m_entries; }
    // The first entry of the letter, or null.
    const ZRLInspectionEntry* Find(WORD letter) const noexcept;

private:
    std::vector<ZRLInspectionEntry> m_entries;
};

// What PerformDevice needs of the operation's query.
struct ZRLTextQuery
{
    bool write = false;
    LONG writeValue = 0;                 // product number ('p') of a write
    COPCSemaphore* completion = nullptr; // released once when the run ends, on every path
};

// A statistic or product number as the sensor writes it: optional '-', then 1 to 10 decimal
// digits, within a signed 32-bit number, nothing else. "12.5", "+3", " 7", "" and overflow fail.
std::optional<LONG> ZRLParseStatistic(std::string_view text) noexcept;

// Takes a reply apart: the payload between "$"+2 and the byte before the CR that follows the
// "$" (empty without both), and the status marks ("%" and two bytes on: '0' success).
// S_OK, or E_INVALIDARG for a failure status or a status mark cut off by the reply's end;
// `error` as the exchange keeps it (0 after a success mark; the status byte after a failure
// when it was 0).
HRESULT ZRLParseTextReply(std::span<const BYTE> reply, std::string& payload, DWORD& error);

// The second blank-separated token of a "#PQ" payload ("PQ 1205" -> "1205"); nullopt when there
// is none.
std::optional<std::string> ZRLProductToken(std::string_view payload);

// Splits a "#Ii" payload into its ten statistics; nullopt when it has more than ten fields.
// A payload that starts with a blank has an empty first field.
std::optional<std::vector<std::string>> ZRLSplitStatistics(std::string_view payload);

// Drops whatever the device sent that nobody read; reconnects when the peer had closed.
// Call with the socket's exclusive use held, after Connect.
HRESULT ZRLDiscardStaleInput(IZRLNetworkIO* socket, DWORD readTimeoutMs);

// One command and its reply: 0 (a reply arrived), 1 (connection failed, nothing sent or nothing
// received), E_INVALIDARG (a failure status in the reply) or the failure of reading a device
// setting. The caller holds the socket's exclusive use.
HRESULT ZRLTransmitAndReceive(IZRLNetworkIO* socket, IZRLDevice* device, std::string_view command, std::string& payload,
                              DWORD& error);

// Fills `response` for the letters (up to 12, '0' ends them): a read of two or more letters
// fetches all statistics with one "#Ii" (and "#PQ" for 'p') under one holding of the device;
// a read of one letter and every write go letter by letter. A product-number write of 0 or
// less is refused (entry status 2, E_INVALIDARG) without sending anything. Statistics that are
// not whole numbers get status 2; a write's entry is good once its reply arrived.
HRESULT PerformDevice(const ZRLTextQuery& query, IZRLRuntime* runtime, OperationResponse& response, IZRLDevice* device,
                      const WORD* letters);

// The one trace source of the sensor operations, "SOFTWARE\ZRL\ZRL OPC Server".
ORelTrace* GetZAVARAOperationsTrace();
