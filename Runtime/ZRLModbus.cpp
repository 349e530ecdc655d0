/*
 * Builds Modbus TCP requests, sends them over a socket and turns the replies into register words
 * or coil bits. A request is built once and can be performed many times: a read goes out as built,
 * while a write needs its values encoded again before each execution, because performing it clears
 * them. Each execution creates a response that holds the time, the status and the reply bytes, and
 * the decode methods later take values from it by address. Addresses passed between the classes
 * are one above those on the wire, so 1 is subtracted when a request is built and when a write
 * echo is compared. Device gate and socket are held for the exchange, in that order.
 */
#include "Runtime/ZRLModbus.h"

#include "RuntimeLIB/framework/OPCBits.h"
#include "platform/com/alloc.h"
#include "platform/com/comtime.h"
#include "platform/opc/opc_quality.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>

namespace {

// A full reply is 6 header bytes and at most 254 bytes after them, 260 in all, so it fits within
// this number.
constexpr LONG kReplyCapacity = 261;
constexpr WORD kMinReplyLength = 2;   // unit and function code
constexpr WORD kMaxReplyLength = 254; // unit and the largest PDU

bool IsRegisterType(LONG locationType) noexcept
{
    return locationType == kZRLInputRegisters || locationType == kZRLHoldingRegisters;
}

// Registers take two bytes each and bits are packed eight to a byte, rounded up: 10 registers give
// 20 bytes, 10 coils give (10 + 7) / 8 = 2. The write builder and the reply check both use this,
// so they agree on the size.
WORD ByteCountOf(LONG locationType, WORD count) noexcept
{
    return IsRegisterType(locationType) ? static_cast<WORD>(2 * count) : static_cast<WORD>((count + 7) / 8);
}

// Fills a write request's data area as it is before any value is encoded: a marker word per
// register, cleared coil bytes.
void PrepareDataArea(COPCByteStream& pdu, LONG valueOffset, LONG locationType)
{
    BYTE* data = pdu.GetData();
    const bool registers = IsRegisterType(locationType);
    // The pattern is counted from the value offset, not from the start of the PDU, so that each
    // register begins with 0xEF wherever the data area lies.
    for (LONG i = valueOffset; i < pdu.GetSize(); ++i)
        data[i] = registers ? static_cast<BYTE>((i - valueOffset) % 2 == 0 ? 0xEF : 0xAB) : BYTE{0};
}

// Holds a device's exclusive use for one scope.
class GateHold
{
public:
    // The destructor gives the gate back on every return from the scope, including the early ones
    // in Perform. The gate is only borrowed and must outlive the hold.
    explicit GateHold(IZRLModbusDeviceGate* gate) : m_gate(gate) { m_gate->AcquireExclusive(); }
    ~GateHold() { m_gate->ReleaseExclusive(); }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;

private:
    IZRLModbusDeviceGate* m_gate;
};

// Taken while the gate is already held. It must span the whole exchange, since time-outs,
// transaction id and connected state belong to the socket and another exchange in between would
// change them.
class SocketHold
{
public:
    explicit SocketHold(IZRLNetworkIO* socket) : m_socket(socket) { m_socket->LockExclusive(); }
    ~SocketHold() { m_socket->UnlockExclusive(); }
    SocketHold(const SocketHold&) = delete;
    SocketHold& operator=(const SocketHold&) = delete;

private:
    IZRLNetworkIO* m_socket;
};

} // namespace

// A result of 0 means the combination does not exist, as for writing discrete inputs or input
// registers. CheckQuantity relies on this: with a limit of 0 every count is refused.
WORD ZRLModbusQuantityLimit(LONG kind, LONG locationType) noexcept
{
    if (kind == kZRLReadRequest) {
        switch (locationType) {
        case kZRLCoils:
        case kZRLDiscreteInputs:
            return kZRLMaxReadBits;
        case kZRLInputRegisters:
        case kZRLHoldingRegisters:
            return kZRLMaxReadRegisters;
        default:
            return 0;
        }
    }
    if (kind == kZRLWriteRequest) {
        if (locationType == kZRLCoils)
            return kZRLMaxWriteBits;
        if (locationType == kZRLHoldingRegisters)
            return kZRLMaxWriteRegisters;
    }
    return 0;
}

WORD ZRLClampQuantity(LONG kind, LONG locationType, LONG deviceMaximum) noexcept
{
    const WORD limit = ZRLModbusQuantityLimit(kind, locationType);
    // Tested before the device's maximum, so that an unsupported combination stays 0 and is not
    // raised to 1 below.
    if (limit == 0)
        return 0;
    if (deviceMaximum < 1)
        return 1;
    return static_cast<WORD>(std::min<LONG>(deviceMaximum, limit));
}

// Holding registers are function 3 and input registers 4, the reverse of the item node's location
// numbers, so a location type can't be used as the function code. 0 means no read function exists.
BYTE ZRLReadFunction(LONG locationType) noexcept
{
    switch (locationType) {
    case kZRLCoils:
        return 1;
    case kZRLDiscreteInputs:
        return 2;
    case kZRLHoldingRegisters:
        return 3;
    case kZRLInputRegisters:
        return 4;
    default:
        return 0;
    }
}

// Puts a 6-byte header before the PDU: transaction id, protocol id 0 and length. The id stays 0
// here and is stamped in just before sending. The length counts the unit byte, which is the PDU's
// first byte here, so a 6-byte read request gives length 6 and a 12-byte frame.
HRESULT WrapFrame(COPCByteStream& pdu, COPCByteStream& frame, LONG* error)
{
    frame.Clear();
    frame.WriteWord(0);
    frame.WriteWord(0);
    frame.WriteWord(static_cast<WORD>(pdu.GetSize()));
    frame.WriteBytes(pdu.GetBytes());
    if (error != nullptr)
        *error = 0;
    return S_OK;
}

// Bad frames give S_FALSE with the reason in the error and leave the PDU empty. Transaction and
// protocol ids are not looked at here; they were compared on reception.
HRESULT UnwrapFrame(COPCByteStream& frame, COPCByteStream& pdu, LONG* error)
{
    frame.Rewind();
    pdu.Clear();
    if (error != nullptr)
        *error = 0;
    if (frame.GetSize() < 6) {
        if (error != nullptr)
            *error = kZRLFrameTooShort;
        return S_FALSE;
    }
    frame.Seek(4);
    WORD length = 0;
    frame.ReadWord(&length);
    // The length must match exactly. This is also what catches a body that stopped short: a header
    // announcing 23 bytes followed by 20 is refused here.
    if (frame.GetSize() - 6 != LONG{length}) {
        if (error != nullptr)
            *error = kZRLFrameLengthMismatch;
        return S_FALSE;
    }
    pdu.WriteBytes(frame.GetBytes().subspan(6));
    pdu.Rewind();
    return S_OK;
}

// S_FALSE means that there was no connection, nothing was sent or no byte came back. S_OK alone
// does not mean a usable reply: the caller must also see both errors at 0 and then unwrap the
// frame. The caller holds the socket exclusively.
HRESULT TransmitAndReceiveFrame(IZRLNetworkIO* socket, const ZRLModbusDeviceSettings& device, COPCByteStream& frame,
                                COPCByteStream& reply, DWORD* socketError, LONG* frameError)
{
    *socketError = 0;
    *frameError = 0;
    if (socket == nullptr || frame.GetSize() < 6)
        return E_INVALIDARG;
    if (FAILED(socket->SetReadTimeout(device.readTimeout)) || FAILED(socket->SetWriteTimeout(device.writeTimeout)))
        return E_FAIL;
    if (socket->Connect() == S_FALSE) {
        // A refused or failed connection is a communication failure, not a bad reply.
        socket->GetLastError(socketError);
        return S_FALSE;
    }

    // Every request carries its own transaction id, so a late reply to an earlier one is never
    // taken for this one's.
    const WORD transaction = socket->NextTransactionId();
    // Written high byte first over the first two header bytes. A read frame is kept between
    // executions, so this overwrites the id of the previous one.
    frame.GetData()[0] = static_cast<BYTE>(transaction >> 8);
    frame.GetData()[1] = static_cast<BYTE>(transaction & 0xFF);

    DWORD sent = 0;
    socket->Send(static_cast<DWORD>(frame.GetSize()), frame.GetData(), &sent);
    socket->GetLastError(socketError);
    HRESULT result = sent == 0 ? S_FALSE : S_OK;
    if (*socketError != 0)
        return result;

    // The pause the device is given before its reply is read extends the reply's time-out; the
    // reception itself waits for the bytes, so no time is lost when the reply comes sooner.
    socket->SetReadTimeout(static_cast<DWORD>(
        std::min<std::uint64_t>(std::uint64_t{device.readTimeout} + device.suspendBeforeRead, 0xFFFFFFFFu)));
    reply.Clear();
    // The header is read by itself because only its length field tells how many bytes follow.
    std::array<BYTE, 6> header{};
    DWORD received = 0;
    socket->ReceiveAll(header.data(), static_cast<DWORD>(header.size()), &received);
    reply.WriteBytes(std::span<const BYTE>(header.data(), received));
    socket->GetLastError(socketError);
    if (received == 0)
        return S_FALSE;
    // With 1 to 5 bytes something did answer, so this is not reported as silence. The fragment
    // stays in the reply, and UnwrapFrame refuses it as too short unless a socket error already
    // decides the outcome.
    if (received < header.size())
        return S_OK;

    const WORD replyTransaction = static_cast<WORD>((header[0] << 8) | header[1]);
    const WORD protocol = static_cast<WORD>((header[2] << 8) | header[3]);
    const WORD length = static_cast<WORD>((header[4] << 8) | header[5]);
    if (replyTransaction != transaction || protocol != 0 || length < kMinReplyLength || length > kMaxReplyLength) {
        // Whatever follows cannot be told apart from the next reply: drop the connection.
        *frameError = kZRLFrameBadHeader;
        socket->ClearConnected();
        return S_OK;
    }
    // The array holds the largest length accepted above, so that check must stay ahead of this
    // read.
    std::array<BYTE, kMaxReplyLength> body{};
    // The device has begun to answer, so the extra pause no longer applies to the rest of the
    // reply.
    socket->SetReadTimeout(device.readTimeout);
    socket->ReceiveAll(body.data(), length, &received);
    reply.WriteBytes(std::span<const BYTE>(body.data(), received));
    socket->GetLastError(socketError);
    return S_OK;
}

// ---- ZRLModbusResponse ------------------------------------------------------------------------

ZRLModbusResponse::ZRLModbusResponse(LONG kind, LONG locationType, WORD start, WORD count, BYTE expectedUnit)
    : m_kind(kind), m_locationType(locationType), m_start(start), m_count(count), m_pdu(0, 1),
      m_frame(kReplyCapacity, 1), m_expectedUnit(expectedUnit)
{}

// Communication failure is kept for a suspended device or a socket error. Other failures, such as
// a bad frame or a write that was not sent, give bad quality.
WORD ZRLModbusResponse::GetQuality() const noexcept
{
    switch (m_status) {
    case kZRLStatusOk:
        return OPC_QUALITY_GOOD;
    case kZRLStatusSuspended:
    case kZRLStatusSocketError:
        return OPC_QUALITY_COMM_FAILURE;
    default:
        return OPC_QUALITY_BAD;
    }
}

// A reply from another unit or an exception reply, whose function code has its high bit set,
// arrives with status OK but carries no values.
bool ZRLModbusResponse::HasValues() const noexcept
{
    return m_status == kZRLStatusOk && m_pdu.GetSize() >= 2 && m_pdu.PeekByteAt(0) == m_expectedUnit &&
           m_pdu.PeekByteAt(1) < 0x80;
}

// An exception reply is unit, function plus 0x80 and code: the bytes 1, 0x83, 2 give 2. The result
// is 0 when the reply is no exception.
BYTE ZRLModbusResponse::GetExceptionCode() const noexcept
{
    return m_pdu.GetSize() >= 3 && m_pdu.PeekByteAt(1) >= 0x80 ? m_pdu.PeekByteAt(2) : 0;
}

// Time and quality are filled in whether or not the reply has values, so a caller can report them
// along with its zeros.
bool ZRLModbusResponse::CheckReply(FILETIME* timestamp, WORD* quality, BYTE* byteCount) const
{
    *timestamp = m_timestamp;
    *quality = GetQuality();
    if (m_status != kZRLStatusOk)
        return false;
    if (!HasValues()) {
        *quality = OPC_QUALITY_BAD;
        return false;
    }
    *byteCount = m_pdu.PeekByteAt(2);
    return true;
}

// A failed exchange is not an error here: the values are zeros, the quality tells why and the
// result is S_OK. E_FAIL means the request does not cover the asked range or the data is too
// short. Quality may already be good by then, so check the result first.
HRESULT ZRLModbusResponse::DecodeRegisters(WORD address, DWORD n, BOOL reverse, FILETIME* timestamp, WORD* quality,
                                           WORD* values) const
{
    if (n == 0)
        return S_OK;
    if (timestamp == nullptr || quality == nullptr || values == nullptr)
        return E_POINTER;
    std::fill_n(values, n, WORD{0});
    BYTE byteCount = 0;
    if (!CheckReply(timestamp, quality, &byteCount))
        return S_OK;
    if (!IsRegisterType(m_locationType) || byteCount < 2 * DWORD{m_count})
        return E_FAIL;
    // For a request starting at 101 with 10 registers, address 105 with 6 registers gives 4 + 6 =
    // 10 and passes; 7 registers are refused. The lower bound is tested first because the
    // subtraction is unsigned.
    if (address < m_start || DWORD{address} - m_start + n > m_count)
        return E_FAIL;
    // Three bytes precede the data: unit, function and byte count. With start 101, address 105
    // lies at 3 + 2 * 4 = 11.
    const DWORD offset = 3 + 2 * (DWORD{address} - m_start);
    if (offset + 2 * n > static_cast<DWORD>(m_pdu.GetSize()))
        return E_FAIL;
    const BYTE* data = m_pdu.GetData() + offset;
    for (DWORD i = 0; i < n; ++i) {
        // Modbus sends the high byte of a register first. The reversal works on each joined word
        // and leaves the order of the registers alone.
        const WORD value = static_cast<WORD>((data[2 * i] << 8) | data[2 * i + 1]);
        values[i] = reverse ? ReverseBits16(value) : value;
    }
    return S_OK;
}

// Follows the same rules as DecodeRegisters for empty ranges, failed exchanges and ranges outside
// the request.
HRESULT ZRLModbusResponse::DecodeBits(WORD address, DWORD n, FILETIME* timestamp, WORD* quality, DWORD* values) const
{
    if (n == 0)
        return S_OK;
    if (timestamp == nullptr || quality == nullptr || values == nullptr)
        return E_POINTER;
    std::fill_n(values, n, DWORD{0});
    BYTE byteCount = 0;
    if (!CheckReply(timestamp, quality, &byteCount))
        return S_OK;
    if (IsRegisterType(m_locationType) || byteCount < (DWORD{m_count} + 7) / 8)
        return E_FAIL;
    if (address < m_start || DWORD{address} - m_start + n > m_count)
        return E_FAIL;
    const DWORD first = DWORD{address} - m_start;
    // The byte of the last bit must exist. With first 9 and 3 bits, the last bit is 11, its byte
    // is at 3 + 11 / 8 = 4, and the PDU needs at least 5 bytes.
    if (3 + (first + n - 1) / 8 >= static_cast<DWORD>(m_pdu.GetSize()))
        return E_FAIL;
    const BYTE* data = m_pdu.GetData() + 3;
    for (DWORD i = 0; i < n; ++i) {
        const DWORD bit = first + i;
        // The lowest bit of a byte is the first coil, so bit 9 is read from the second byte,
        // shifted by 1.
        values[i] = (data[bit / 8] >> (bit % 8)) & 1u;
    }
    return S_OK;
}

// ---- ZRLModbusRequest -------------------------------------------------------------------------

ZRLModbusRequest::ZRLModbusRequest(LONG kind, LONG locationType, WORD start, WORD count)
    : m_kind(kind), m_locationType(locationType), m_start(start), m_count(count), m_pdu(0, 1), m_frame(0, 1)
{}

BYTE ZRLModbusRequest::GetFunction() const noexcept
{
    return m_pdu.PeekByteAt(1);
}

HRESULT ZRLModbusRequest::CheckQuantity() const
{
    const WORD limit = ZRLModbusQuantityLimit(m_kind, m_locationType);
    // The start is one-based, so 0 is invalid. The range must end within 65536 addresses: start
    // 65535 with count 2 gives 65534 + 2 = 65536 and passes, count 3 does not.
    if (m_count == 0 || m_count > limit || m_start == 0 || DWORD{m_start} - 1 + m_count > 0x10000)
        return E_INVALIDARG;
    return S_OK;
}

// The frame is wrapped here once, since nothing but the transaction id changes between executions.
// Unit 1 reading 10 holding registers from 101 gives the bytes 01 03 00 64 00 0A.
HRESULT ZRLModbusRequest::BuildReadRequest(BYTE unit)
{
    const BYTE function = ZRLReadFunction(m_locationType);
    if (function == 0)
        return E_FAIL;
    if (m_kind != kZRLReadRequest)
        return E_INVALIDARG;
    if (FAILED(CheckQuantity()))
        return E_INVALIDARG;
    m_unit = unit;
    m_pdu.Clear();
    m_pdu.WriteByte(unit);
    m_pdu.WriteByte(function);
    m_pdu.WriteWord(static_cast<WORD>(m_start - 1));
    m_pdu.WriteWord(m_count);
    // An offset of 0 marks a request without a data area, which ResetValues tests.
    m_valueOffset = 0;
    LONG error = 0;
    return WrapFrame(m_pdu, m_frame, &error);
}

// Lays out the request with filler in place of values and leaves the frame empty. The encode
// methods fill the data area, and Perform wraps the frame once each value is there.
HRESULT ZRLModbusRequest::BuildWriteRequest(BYTE unit)
{
    if (m_locationType != kZRLCoils && m_locationType != kZRLHoldingRegisters)
        return E_INVALIDARG;
    if (m_kind != kZRLWriteRequest || FAILED(CheckQuantity()))
        return E_INVALIDARG;
    const bool coils = m_locationType == kZRLCoils;
    const WORD byteCount = ByteCountOf(m_locationType, m_count);
    m_unit = unit;
    // A single write is unit, function, address and value, 6 bytes. A multiple write has 7 bytes
    // before its data, so 10 coils take 9.
    m_pdu = COPCByteStream(m_count == 1 ? 6 : byteCount + 7, 1);
    m_pdu.WriteByte(unit);
    if (m_count == 1) {
        // A count of 1 uses the single-write functions, 5 for a coil and 6 for a register, whose
        // layout has no quantity or byte count. The value then starts at offset 4 instead of 7.
        m_pdu.WriteByte(coils ? 5 : 6);
        m_pdu.WriteWord(static_cast<WORD>(m_start - 1));
        m_valueOffset = static_cast<LONG>(m_pdu.GetPosition());
        m_pdu.WriteWord(0);
    } else {
        m_pdu.WriteByte(coils ? 15 : 16);
        m_pdu.WriteWord(static_cast<WORD>(m_start - 1));
        m_pdu.WriteWord(m_count);
        m_pdu.WriteByte(static_cast<BYTE>(byteCount));
        m_valueOffset = static_cast<LONG>(m_pdu.GetPosition());
        // The stream is brought to its full length now, because PrepareDataArea fills up to the
        // current size and the encode methods write in place.
        for (WORD i = 0; i < byteCount; ++i)
            m_pdu.WriteByte(0);
    }
    PrepareDataArea(m_pdu, m_valueOffset, m_locationType);
    // One flag per coil or register. Several items can each encode their part of the request, and
    // the flags show whether together they covered it.
    m_encoded.assign(m_count, false);
    m_encodeFailed = false;
    m_frame.Clear();
    return S_OK;
}

HRESULT ZRLModbusRequest::EncodeRegisters(WORD address, DWORD n, const WORD* values)
{
    if (n == 0)
        return S_OK;
    if (values == nullptr)
        return E_POINTER;
    // Empty flags mean that no write request has been built yet, so there is no data area to fill.
    if (m_kind != kZRLWriteRequest || m_locationType != kZRLHoldingRegisters || m_encoded.empty())
        return E_FAIL;
    if (address < m_start || DWORD{address} - m_start + n > m_count)
        return E_FAIL;
    const DWORD first = DWORD{address} - m_start;
    // With start 101 and several registers, address 103 goes to 7 + 2 * 2 = 11. The unit, address
    // and count bytes before the data stay untouched.
    m_pdu.Seek(static_cast<DWORD>(m_valueOffset) + 2 * first);
    for (DWORD i = 0; i < n; ++i) {
        m_pdu.WriteWord(values[i]);
        m_encoded[first + i] = true;
    }
    return S_OK;
}

HRESULT ZRLModbusRequest::EncodeCoils(WORD address, DWORD n, const DWORD* values)
{
    if (n == 0)
        return S_OK;
    if (values == nullptr)
        return E_POINTER;
    if (m_kind != kZRLWriteRequest || m_locationType != kZRLCoils || m_encoded.empty())
        return E_FAIL;
    if (address < m_start || DWORD{address} - m_start + n > m_count)
        return E_FAIL;
    const DWORD first = DWORD{address} - m_start;
    BYTE* data = m_pdu.GetData() + m_valueOffset;
    // A single coil is sent as a word, 0xFF00 for on and 0x0000 for off, not as a packed bit. The
    // range check above has already limited n to 1.
    if (m_count == 1) {
        data[0] = values[0] != 0 ? 0xFF : 0x00;
        data[1] = 0x00;
        m_encoded[0] = true;
        return S_OK;
    }
    for (DWORD i = 0; i < n; ++i) {
        const DWORD bit = first + i;
        const BYTE mask = static_cast<BYTE>(1u << (bit % 8));
        // Bits are set or cleared one at a time, so neighbours encoded by another call in the same
        // byte survive. Bit 9 uses mask 0x02 in the second byte.
        if (values[i] != 0)
            data[bit / 8] = static_cast<BYTE>(data[bit / 8] | mask);
        else
            data[bit / 8] = static_cast<BYTE>(data[bit / 8] & ~mask);
        m_encoded[bit] = true;
    }
    return S_OK;
}

// One failed value holds back the whole request at the next Perform. With n of 0 the address is
// ignored and the failure counts regardless; otherwise a start address outside the request is
// ignored.
void ZRLModbusRequest::MarkEncodeFailed(WORD address, DWORD n)
{
    if (n > 0 && (address < m_start || DWORD{address} - m_start >= m_count))
        return;
    m_encodeFailed = true;
}

void ZRLModbusRequest::ResetValues()
{
    std::fill(m_encoded.begin(), m_encoded.end(), false);
    m_encodeFailed = false;
    // Clear the data area so nothing of an earlier execution can go out again.
    if (m_kind == kZRLWriteRequest && m_valueOffset > 0)
        PrepareDataArea(m_pdu, m_valueOffset, m_locationType);
}

// The test for empty flags is needed because all_of is true for an empty range, which would let a
// request that was never built count as complete.
bool ZRLModbusRequest::ValuesComplete() const noexcept
{
    return !m_encodeFailed && !m_encoded.empty() &&
           std::all_of(m_encoded.begin(), m_encoded.end(), [](bool encoded) { return encoded; });
}

namespace {

// Checks a reply's PDU against the request; 0 when it fits (or is an exception or from another
// unit, which the decode reports as bad quality), else the frame error.
LONG CheckReplyPDU(const ZRLModbusRequest& request, COPCByteStream& pdu, BYTE unit)
{
    const LONG size = pdu.GetSize();
    if (size < 2)
        return kZRLFrameTooShort;
    // Not a frame error, so the connection is kept. HasValues later refuses the reply because of
    // its unit.
    if (pdu.PeekByteAt(0) != unit)
        return 0;
    const BYTE function = pdu.PeekByteAt(1);
    const BYTE expected = request.GetFunction();
    // The exception must answer this request's function: for function 3 only 0x83 with exactly 3
    // bytes is accepted.
    if (function >= 0x80)
        return function - 0x80 == expected && size == 3 ? 0 : kZRLFrameBadFunction;
    if (function != expected)
        return kZRLFrameBadFunction;
    if (request.GetKind() == kZRLReadRequest) {
        const WORD byteCount = ByteCountOf(request.GetLocationType(), request.GetCount());
        // Both the stated byte count and the actual size must fit. Ten registers need a count of
        // 20 and 23 bytes in all.
        if (size < 3 || pdu.PeekByteAt(2) != byteCount || size != 3 + LONG{byteCount})
            return kZRLFrameBadByteCount;
        return 0;
    }
    // Write replies echo the address and the value or quantity.
    if (size != 6)
        return kZRLFrameBadByteCount;
    const WORD echoedAddress = static_cast<WORD>((pdu.PeekByteAt(2) << 8) | pdu.PeekByteAt(3));
    if (echoedAddress != request.GetStart() - 1)
        return kZRLFrameBadByteCount;
    // Bytes 4 and 5 hold the quantity only in a multiple write; in a single write they hold the
    // value, so they are not compared with the count.
    if (request.GetCount() > 1) {
        const WORD echoedCount = static_cast<WORD>((pdu.PeekByteAt(4) << 8) | pdu.PeekByteAt(5));
        if (echoedCount != request.GetCount())
            return kZRLFrameBadByteCount;
    }
    return 0;
}

} // namespace

// S_OK can also mean that nothing was sent, so the caller must read the response's status. S_FALSE
// reports no connection, nothing sent or no answer. Once the response has been created it is
// handed over even when a later step fails.
HRESULT ZRLModbusRequest::Perform(const ZRLModbusDeviceSettings& device, IZRLModbusDeviceGate* gate,
                                  IZRLNetworkIO* socket, std::unique_ptr<ZRLModbusResponse>* response)
{
    if (response == nullptr || gate == nullptr || socket == nullptr)
        return E_POINTER;
    response->reset();
    if (m_pdu.GetSize() == 0)
        return E_UNEXPECTED;

    std::unique_ptr<ZRLModbusResponse> created;
    try {
        if (zrl::AllocationAllowed())
            created = std::make_unique<ZRLModbusResponse>(m_kind, m_locationType, m_start, m_count, device.unit);
    } catch (const std::bad_alloc&) {
    }
    if (!created)
        return E_OUTOFMEMORY;
    // The reference stays valid after the move below, since that passes on ownership and leaves
    // the object where it is.
    ZRLModbusResponse& outcome = *created;
    FILETIME now{};
    CoFileTimeNow(&now);
    outcome.SetTimestamp(now);
    *response = std::move(created);

    if (m_kind == kZRLWriteRequest) {
        // A value that could not be encoded must not reach the device as filler or as what an
        // earlier execution left behind.
        const bool complete = ValuesComplete();
        if (complete) {
            LONG error = 0;
            // The frame takes its own copy of the encoded PDU. This must come before the reset,
            // which overwrites the data area with filler.
            const HRESULT hr = WrapFrame(m_pdu, m_frame, &error);
            if (FAILED(hr))
                return hr;
        }
        // Runs whether or not the write goes out, so values are used for one attempt at most.
        // After a suspended device or a failed exchange they must be encoded again.
        ResetValues();
        if (!complete) {
            outcome.SetStatus(kZRLStatusNotSent);
            return S_OK;
        }
    }

    HRESULT result = S_OK;
    DWORD socketError = 0;
    LONG frameError = 0;
    {
        GateHold device_use(gate);
        // Asked only after exclusive use is gained, so the answer is current after any wait for
        // the gate.
        const HRESULT available = gate->IsAvailable();
        if (FAILED(available))
            return available;
        if (available == 0) {
            outcome.SetStatus(kZRLStatusSuspended);
            return S_OK;
        }
        {
            SocketHold socket_use(socket);
            result = TransmitAndReceiveFrame(socket, device, m_frame, outcome.GetFrame(), &socketError, &frameError);
            if (SUCCEEDED(result) && socketError == 0 && frameError == 0) {
                LONG unwrapError = 0;
                UnwrapFrame(outcome.GetFrame(), outcome.GetPDU(), &unwrapError);
                // The PDU is compared with the request only if the frame itself was sound, so the
                // first error found is the one reported.
                frameError = unwrapError != 0 ? unwrapError : CheckReplyPDU(*this, outcome.GetPDU(), device.unit);
                // A reply that does not fit the request leaves the stream in doubt, so the
                // connection is marked as lost while the socket is still held.
                if (frameError != 0)
                    socket->ClearConnected();
            }
        }
        if (FAILED(result))
            return result;
        // Reported after each exchange that did not fail outright, with the gate still held. A
        // refused connection and an unsent request count as time-outs too, as both give S_FALSE.
        gate->ReportTimeout(result == S_FALSE ? TRUE : FALSE);
    }

    // A socket error takes precedence: if the body broke off because of one, the status names that
    // and not the short frame.
    if (socketError != 0) {
        outcome.SetStatus(kZRLStatusSocketError);
        outcome.SetSocketError(socketError);
    } else if (frameError != 0) {
        outcome.SetStatus(kZRLStatusFrameError);
        outcome.SetFrameError(frameError);
        // The rejected bytes are dropped, so nothing can be decoded from them or read as an
        // exception code.
        outcome.GetPDU().Clear();
    }
    return result;
}
