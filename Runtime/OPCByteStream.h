// The growable byte buffer of the sensor protocol: requests are built in it and replies taken
// apart. One position serves reading and writing; 16-bit values use the order chosen at creation.
#pragma once

#include "platform/com/types.h"

#include <span>
#include <vector>

class COPCByteStream
{
public:
    // byteOrder 0: 16-bit values low byte first; anything else: high byte first (Modbus).
    explicit COPCByteStream(LONG initialCapacity = 0, LONG byteOrder = 1);

    BYTE* GetData() noexcept { return m_bytes.data(); }
    const BYTE* GetData() const noexcept { return m_bytes.data(); }
    LONG GetSize() const noexcept { return static_cast<LONG>(m_bytes.size()); }
    DWORD GetPosition() const noexcept { return m_position; }
    // Bytes between the position and the end of the content.
    DWORD GetRemaining() const noexcept;
    std::span<const BYTE> GetBytes() const noexcept { return m_bytes; }

    void Seek(DWORD position) noexcept { m_position = position; }
    void Rewind() noexcept { m_position = 0; }
    // Removes the content (capacity kept), position 0.
    void Clear() noexcept;

    // Reads never run past the content: they answer false and give 0, the position unchanged.
    bool ReadByte(BYTE* value) noexcept;
    bool ReadWord(WORD* value) noexcept;
    // The byte at the offset, 0 past the content.
    BYTE PeekByteAt(DWORD offset) const noexcept;

    // Inside the content overwrites, at the end appends; position + 1.
    void WriteByte(BYTE value);
    void WriteWord(WORD value);
    // Writes the bytes at the position, as WriteByte would one by one.
    void WriteBytes(std::span<const BYTE> bytes);
    // count times: a byte read from source (advancing its position) written here. Stops early
    // when the source runs out; answers the count copied.
    DWORD CopyFrom(COPCByteStream& source, DWORD count);

private:
    std::vector<BYTE> m_bytes;
    DWORD m_position = 0;
    LONG m_byteOrder;
};
