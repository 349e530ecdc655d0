/*
 * A vector of bytes with a single cursor, which reads and writes both move. Seek may put the
 * cursor past the content: reads then fail, and a write first fills the gap. Word access takes its
 * byte order from the constructor, so a stream must be created with the order its content uses.
 */
#include "Runtime/OPCByteStream.h"

COPCByteStream::COPCByteStream(LONG initialCapacity, LONG byteOrder) : m_byteOrder(byteOrder)
{
    if (initialCapacity > 0)
        m_bytes.reserve(static_cast<std::size_t>(initialCapacity));
}

DWORD COPCByteStream::GetRemaining() const noexcept
{
    // The comparison guards the unsigned subtraction, which would wrap to a huge count when Seek
    // has left the position past the end.
    return m_position < m_bytes.size() ? static_cast<DWORD>(m_bytes.size() - m_position) : 0;
}

void COPCByteStream::Clear() noexcept
{
    m_bytes.clear();
    m_position = 0;
}

bool COPCByteStream::ReadByte(BYTE* value) noexcept
{
    if (m_position >= m_bytes.size()) {
        *value = 0;
        return false;
    }
    *value = m_bytes[m_position++];
    return true;
}

bool COPCByteStream::ReadWord(WORD* value) noexcept
{
    // A single byte left over is not consumed, so ReadByte can still fetch it.
    if (GetRemaining() < 2) {
        *value = 0;
        return false;
    }
    const BYTE first = m_bytes[m_position];
    const BYTE second = m_bytes[m_position + 1];
    m_position += 2;
    *value = m_byteOrder == 0 ? static_cast<WORD>(first | (second << 8)) : static_cast<WORD>((first << 8) | second);
    return true;
}

BYTE COPCByteStream::PeekByteAt(DWORD offset) const noexcept
{
    return offset < m_bytes.size() ? m_bytes[offset] : 0;
}

void COPCByteStream::WriteByte(BYTE value)
{
    if (m_position < m_bytes.size()) {
        m_bytes[m_position] = value;
    } else {
        // A position beyond the end (after Seek) fills the gap with zeros.
        m_bytes.resize(m_position, 0);
        m_bytes.push_back(value);
    }
    ++m_position;
}

void COPCByteStream::WriteWord(WORD value)
{
    const BYTE high = static_cast<BYTE>(value >> 8);
    const BYTE low = static_cast<BYTE>(value & 0xFF);
    // 0x1234 is stored as 34 12 with order 0 and as 12 34 otherwise, mirroring ReadWord.
    if (m_byteOrder == 0) {
        WriteByte(low);
        WriteByte(high);
    } else {
        WriteByte(high);
        WriteByte(low);
    }
}

void COPCByteStream::WriteBytes(std::span<const BYTE> bytes)
{
    if (m_position == m_bytes.size()) {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        m_position += static_cast<DWORD>(bytes.size());
        return;
    }
    for (BYTE b : bytes)
        WriteByte(b);
}

DWORD COPCByteStream::CopyFrom(COPCByteStream& source, DWORD count)
{
    DWORD copied = 0;
    BYTE b = 0;
    // The count is tested before the read, so source does not lose a byte that would not be
    // written.
    while (copied < count && source.ReadByte(&b)) {
        WriteByte(b);
        ++copied;
    }
    return copied;
}
