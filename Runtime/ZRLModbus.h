// Modbus/TCP frames and the register and coil requests of one device: building read and write
// requests, one exchange under the device's exclusive use, and taking values out of replies.
#pragma once

#include "Runtime/OPCByteStream.h"
#include "Runtime/ZRLNetworkIO.h"
#include "platform/com/types.h"

#include <memory>
#include <vector>

// Location types of register and coil addresses.
inline constexpr LONG kZRLCoils = 0;
inline constexpr LONG kZRLDiscreteInputs = 1;
inline constexpr LONG kZRLInputRegisters = 3;
inline constexpr LONG kZRLHoldingRegisters = 4;

// Request kinds.
inline constexpr LONG kZRLReadRequest = 0;
inline constexpr LONG kZRLWriteRequest = 1;

// What the protocol allows per request, whatever a device profile says.
inline constexpr WORD kZRLMaxReadRegisters = 125;
inline constexpr WORD kZRLMaxWriteRegisters = 123;
inline constexpr WORD kZRLMaxReadBits = 2000;
inline constexpr WORD kZRLMaxWriteBits = 1968;

// Response statuses.
inline constexpr LONG kZRLStatusOk = 0;
inline constexpr LONG kZRLStatusSuspended = 1; // device suspended, no exchange
inline constexpr LONG kZRLStatusSocketError = 2;
inline constexpr LONG kZRLStatusFrameError = 3; // reply missing, short or wrongly framed
inline constexpr LONG kZRLStatusNotSent = 4;    // a value of the write could not be encoded

// Frame errors (status 3).
inline constexpr LONG kZRLFrameTooShort = 1;
inline constexpr LONG kZRLFrameLengthMismatch = 2;
inline constexpr LONG kZRLFrameBadHeader = 3;   // transaction, protocol or length field wrong
inline constexpr LONG kZRLFrameBadFunction = 4; // reply to another function
inline constexpr LONG kZRLFrameBadByteCount = 5;

// The protocol's limit for a kind and location type; 0 for a combination that does not exist.
WORD ZRLModbusQuantityLimit(LONG kind, LONG locationType) noexcept;
// A device's maximum per request bounded by the protocol's limit (a maximum of 0 counts as 1).
WORD ZRLClampQuantity(LONG kind, LONG locationType, LONG deviceMaximum) noexcept;
// Read function code of a location type; 0 when there is none.
BYTE ZRLReadFunction(LONG locationType) noexcept;

// The device settings an exchange needs (read from the device record by the caller).
struct ZRLModbusDeviceSettings
{
    BYTE unit = 0;                // the device's Address, low 8 bits
    DWORD readTimeout = 0;        // ms
    DWORD writeTimeout = 0;       // ms
    DWORD suspendBeforeRead = 10; // ms between sending and reading (SuspendPeriodBeforeRead)
};

// Exclusive use and suspension of a device as an exchange uses them. The device state answers
// them (IsAvailable: 1 available, 0 suspended).
class IZRLModbusDeviceGate
{
public:
    virtual HRESULT AcquireExclusive() = 0;
    virtual HRESULT IsAvailable() = 0;
    virtual HRESULT ReportTimeout(BOOL timedOut) = 0;
    virtual HRESULT ReleaseExclusive() = 0;

protected:
    ~IZRLModbusDeviceGate() = default;
};

// Frames a PDU (unit, function, data): transaction id 0, protocol 0, length, PDU. Error 0.
HRESULT WrapFrame(COPCByteStream& pdu, COPCByteStream& frame, LONG* error);
// Takes the PDU out of a frame: S_OK, or S_FALSE with error 1 (under 6 bytes) or 2 (length).
HRESULT UnwrapFrame(COPCByteStream& frame, COPCByteStream& pdu, LONG* error);

// Connects, sends the frame, waits SuspendPeriodBeforeRead and receives one whole reply frame
// into `reply`. Result S_OK, S_FALSE (nothing sent or nothing received: a time-out for the device
// state) or a failure; *socketError is the socket's last error. A reply whose header is
// impossible (protocol id, length, transaction id) ends the reception, closes the connection and
// sets *frameError.
HRESULT TransmitAndReceiveFrame(IZRLNetworkIO* socket, const ZRLModbusDeviceSettings& device, COPCByteStream& frame,
                                COPCByteStream& reply, DWORD* socketError, LONG* frameError);

class ZRLModbusResponse
{
public:
    ZRLModbusResponse(LONG kind, LONG locationType, WORD start, WORD count, BYTE expectedUnit);

    // 192 good, 24 communication failure, 0 bad.
    WORD GetQuality() const noexcept;

    // n register values from `address` (inside [start, start + count)). The values are zeroed
    // first, so a failure or a bad reply leaves zeros, never stale memory. A reply that is not
    // good (status, wrong unit, exception) gives its quality and S_OK without values. n = 0
    // answers S_OK and touches nothing.
    HRESULT DecodeRegisters(WORD address, DWORD n, BOOL reverse, FILETIME* timestamp, WORD* quality,
                            WORD* values) const;
    HRESULT DecodeBits(WORD address, DWORD n, FILETIME* timestamp, WORD* quality, DWORD* values) const;

    LONG GetKind() const noexcept { return m_kind; }
    LONG GetLocationType() const noexcept { return m_locationType; }
    WORD GetStart() const noexcept { return m_start; }
    WORD GetCount() const noexcept { return m_count; }
    LONG GetStatus() const noexcept { return m_status; }
    LONG GetFrameError() const noexcept { return m_frameError; }
    DWORD GetSocketError() const noexcept { return m_socketError; }
    BYTE GetExpectedUnit() const noexcept { return m_expectedUnit; }
    FILETIME GetTimestamp() const noexcept { return m_timestamp; }
    // The exception code of an exception reply, 0 otherwise.
    BYTE GetExceptionCode() const noexcept;
    COPCByteStream& GetPDU() noexcept { return m_pdu; }
    COPCByteStream& GetFrame() noexcept { return m_frame; }

    void SetStatus(LONG status) noexcept { m_status = status; }
    void SetFrameError(LONG error) noexcept { m_frameError = error; }
    void SetSocketError(DWORD error) noexcept { m_socketError = error; }
    void SetTimestamp(const FILETIME& timestamp) noexcept { m_timestamp = timestamp; }

    // Status 0 with a reply from the expected unit and no exception.
    bool HasValues() const noexcept;

private:
    // The reply's byte count, after the reply check; false when there are no values.
    bool CheckReply(FILETIME* timestamp, WORD* quality, BYTE* byteCount) const;

    LONG m_kind;
    LONG m_locationType;
    WORD m_start;
    WORD m_count;
    COPCByteStream m_pdu;
    COPCByteStream m_frame;
    FILETIME m_timestamp{};
    LONG m_status = kZRLStatusOk;
    LONG m_frameError = 0;
    DWORD m_socketError = 0;
    BYTE m_expectedUnit;
};

class ZRLModbusRequest
{
public:
    // Addresses are 1-based; the wire carries address − 1.
    ZRLModbusRequest(LONG kind, LONG locationType, WORD start, WORD count);

    // The read PDU and its frame. E_FAIL for a location type without reads; E_INVALIDARG for a
    // count of 0 or above the protocol's limit or one that runs past address 65536.
    HRESULT BuildReadRequest(BYTE unit);
    // The write PDU with its data area; values come through the encode operations before every
    // exchange. E_INVALIDARG for location types other than coils and holding registers, and for
    // counts as above.
    HRESULT BuildWriteRequest(BYTE unit);

    // Register or coil values from `address` into a write request. E_FAIL outside the request.
    HRESULT EncodeRegisters(WORD address, DWORD n, const WORD* values);
    HRESULT EncodeCoils(WORD address, DWORD n, const DWORD* values);
    // An item of this request could not be encoded: the request is not sent at the next exchange.
    // n = 0 marks the request whatever the address.
    void MarkEncodeFailed(WORD address, DWORD n);
    // Forgets the values of the last execution (done after every exchange, too).
    void ResetValues();
    // Every value of a write is encoded and none failed.
    bool ValuesComplete() const noexcept;

    // One exchange. *response is set whenever the exchange got as far as creating it. Result
    // S_OK or S_FALSE (the device timed out), or a failure HRESULT.
    HRESULT Perform(const ZRLModbusDeviceSettings& device, IZRLModbusDeviceGate* gate, IZRLNetworkIO* socket,
                    std::unique_ptr<ZRLModbusResponse>* response);

    LONG GetKind() const noexcept { return m_kind; }
    LONG GetLocationType() const noexcept { return m_locationType; }
    WORD GetStart() const noexcept { return m_start; }
    WORD GetCount() const noexcept { return m_count; }
    LONG GetValueOffset() const noexcept { return m_valueOffset; }
    BYTE GetFunction() const noexcept;
    COPCByteStream& GetPDU() noexcept { return m_pdu; }
    COPCByteStream& GetFrame() noexcept { return m_frame; }
    bool Contains(WORD address) const noexcept
    {
        return address >= m_start && DWORD{address} < DWORD{m_start} + m_count;
    }

private:
    HRESULT CheckQuantity() const;

    LONG m_kind;
    LONG m_locationType;
    WORD m_start;
    WORD m_count;
    COPCByteStream m_pdu;
    COPCByteStream m_frame;
    LONG m_valueOffset = 0;
    BYTE m_unit = 0;
    // Write requests: per value, whether this execution encoded it; any failure blocks the send.
    std::vector<bool> m_encoded;
    bool m_encodeFailed = false;
};
