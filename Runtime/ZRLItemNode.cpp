/*
 * Connects an item of the namespace with the Modbus data behind it. Initialize finds the item's
 * device and loads its address settings; PrepareRead and PrepareWrite add the item's range to an
 * operation, and GetProperty and SetProperty then move the value between that operation and a
 * VARIANT. The conversions are free functions that work only on the settings and buffers passed to
 * them. Device, address and shape are shared under the node's lock and handed out as copies, and a
 * revision number tells when they must be loaded again.
 */
#include "Runtime/ZRLItemNode.h"

#include "platform/base/critical_section.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

DWORD FieldMask(BYTE bitCount) noexcept
{
    // A shift by 32 is undefined for a 32-bit value, so full width is handled apart. A count of 3
    // gives 7, and 0 gives a mask of 0.
    return bitCount >= 32 ? 0xFFFFFFFFu : (1u << bitCount) - 1u;
}

// The 32-bit value of element k: R2k is the low half unless the words are swapped.
DWORD PairAt(const WORD* registers, DWORD k, LONG wordSwap) noexcept
{
    // With the registers 0x1234 and 0x5678 the result is 0x56781234, or 0x12345678 when the words
    // are swapped.
    const DWORD first = registers[2 * k];
    const DWORD second = registers[2 * k + 1];
    return wordSwap != 0 ? (first << 16) | second : first | (second << 16);
}

// The exact reverse of PairAt: both must treat wordSwap alike, or a value written would read back
// with its halves exchanged.
void PutPair(WORD* registers, DWORD k, DWORD value, LONG wordSwap) noexcept
{
    const auto low = static_cast<WORD>(value & 0xFFFF);
    const auto high = static_cast<WORD>(value >> 16);
    registers[2 * k] = wordSwap != 0 ? high : low;
    registers[2 * k + 1] = wordSwap != 0 ? low : high;
}

// Replaces whatever the out VARIANT held.
void ResetVariant(VARIANT* value) noexcept
{
    // VariantClear frees a string or array that the variant owns; overwriting vt alone would leak
    // it.
    if (value->vt == VT_EMPTY)
        return;
    const HRESULT hr = VariantClear(value);
    if (FAILED(hr)) {
        value->vt = VT_ERROR;
        value->scode = hr;
    }
}

// T must have the size of one element of type vt, because the array's memory is filled through a T
// pointer. The caller's variant is touched only after the array is filled, so a failure leaves its
// old value in place.
template <class T>
HRESULT BuildVector(VARTYPE vt, const ZRLVectorShape& shape, DWORD count, VARIANT* value, auto element)
{
    zrl::SafeArrayHandle array(SafeArrayCreateVector(vt, shape.lowerBound, count));
    if (!array)
        return E_FAIL;
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(array.get(), &data);
    if (FAILED(hr))
        return hr;
    auto* items = static_cast<T*>(data);
    for (DWORD i = 0; i < count; ++i)
        items[i] = element(i);
    SafeArrayUnaccessData(array.get());
    ResetVariant(value);
    value->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    // The variant owns the array from here on, so the handle has to let go of it.
    value->parray = array.release();
    return S_OK;
}

HRESULT DecodeString(const ZRLItemAddress& address, const WORD* registers, DWORD available, VARIANT* value)
{
    const DWORD length = address.dataLength;
    // Two characters share a register and an odd length rounds up: 5 characters need 3 registers.
    if ((length + 1) / 2 > available)
        return E_FAIL;
    // The text ends at the first zero byte or after length characters. The register 0x4142 gives
    // "AB"; trailing spaces are kept.
    std::u16string text;
    text.reserve(length);
    for (DWORD i = 0; i < length; ++i) {
        const WORD reg = registers[i / 2];
        // Each register carries its high byte first.
        const auto byte = static_cast<unsigned char>((i % 2) == 0 ? reg >> 8 : reg & 0xFF);
        if (byte == 0)
            break;
        text.push_back(static_cast<char16_t>(byte));
    }
    ResetVariant(value);
    BSTR bstr = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    // Here the call itself succeeds and the variant carries the error, since its old content is
    // already gone.
    if (bstr == nullptr) {
        value->vt = VT_ERROR;
        value->scode = E_OUTOFMEMORY;
        return S_OK;
    }
    value->vt = VT_BSTR;
    value->bstrVal = bstr;
    return S_OK;
}

// Converts `value` to `vt` into `converted` (a copy when it already has that type).
HRESULT ConvertTo(const VARIANT& value, VARTYPE vt, VARIANT& converted)
{
    // VariantInit does not free anything, so converted must not own a value when it is passed in.
    VariantInit(&converted);
    return VariantChangeType(&converted, &value, 0, vt);
}

// Gives a register-wide truth value: 0xFFFF for true and 0 for false.
HRESULT TruthValue(const VARIANT& value, WORD* truth)
{
    zrl::UniqueVariant b;
    const HRESULT hr = ConvertTo(value, VT_BOOL, *b);
    if (FAILED(hr))
        return hr;
    *truth = b->boolVal != 0 ? 0xFFFF : 0;
    return S_OK;
}

// Copies the array's elements (converted to `vt`) into `out`, exactly `count` of them.
template <class T>
HRESULT ArrayElements(const VARIANT& value, VARTYPE vt, DWORD count, T* out)
{
    zrl::UniqueVariant converted;
    HRESULT hr = ConvertTo(value, static_cast<VARTYPE>(VT_ARRAY | vt), *converted);
    if (FAILED(hr))
        return hr;
    SAFEARRAY* array = converted->parray;
    // A longer array is accepted and its surplus ignored; a shorter one is refused, because the
    // copy below would read past its end.
    if (array == nullptr || SafeArrayGetDim(array) != 1 || array->rgsabound[0].cElements < count)
        return E_INVALIDARG;
    void* data = nullptr;
    if (FAILED(hr = SafeArrayAccessData(array, &data)))
        return hr;
    // Copies raw memory, so T must be as wide as an element of vt: WORD for the 16-bit types,
    // DWORD for the 32-bit ones. The array's lower bound plays no part.
    std::memcpy(out, data, sizeof(T) * count);
    SafeArrayUnaccessData(array);
    return S_OK;
}

} // namespace

namespace zrl {

// Reads only the first bit, whatever the item's count, and returns it as the number 0 or 1 in a
// VT_I4, not as a VT_BOOL.
HRESULT DecodeBitValue(const ZRLItemAddress& address, const LONG* bits, VARIANT* value)
{
    if (value == nullptr || bits == nullptr)
        return E_INVALIDARG;
    if (address.modbusType != kZRLModbusBool)
        return E_FAIL;
    ResetVariant(value);
    value->vt = VT_I4;
    value->lVal = bits[0] != 0 ? 1 : 0;
    return S_OK;
}

HRESULT DecodeRegisterValue(const ZRLItemAddress& address, const ZRLVectorShape& shape, const WORD* registers,
                            DWORD available, VARIANT* value)
{
    if (value == nullptr || registers == nullptr)
        return E_INVALIDARG;
    // A vector without elements is read as a single value.
    const bool vector = shape.isVector != 0 && shape.elementCount > 0;
    const auto elements = vector ? static_cast<DWORD>(shape.elementCount) : 1u;
    const DWORD mask = FieldMask(address.bitCount);
    const LONG swap = address.wordSwap;
    switch (address.modbusType) {
    case kZRLModbusBool: {
        if (available < 1)
            return E_FAIL;
        DWORD r0 = registers[0];
        // Only the chosen bits decide. With bit number 4 and bit count 3, the register 0x0050
        // gives 5 and so true, while 0x000F gives 0 and so false.
        if (address.bitField != 0)
            r0 = (r0 >> address.bitNumber) & mask;
        ResetVariant(value);
        value->vt = VT_BOOL;
        value->boolVal = r0 != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    case kZRLModbusInt:
        if (available < elements)
            return E_FAIL;
        // The cast keeps the 16 bits and reads them as signed: 0xFFFE becomes -2.
        if (vector)
            return BuildVector<SHORT>(VT_I2, shape, elements, value,
                                      [&](DWORD i) { return static_cast<SHORT>(registers[i]); });
        ResetVariant(value);
        value->vt = VT_I2;
        value->iVal = static_cast<SHORT>(registers[0]);
        return S_OK;
    case kZRLModbusUInt:
        if (available < elements)
            return E_FAIL;
        if (vector)
            return BuildVector<USHORT>(VT_UI2, shape, elements, value, [&](DWORD i) { return registers[i]; });
        ResetVariant(value);
        // VT_I4 holds the whole range 0 to 65535 as positive numbers. For a bit field at bit 4
        // with 4 bits, 0x0A50 is shifted to 0xA5 and masked to 5. A vector above keeps VT_UI2 and
        // ignores the bit field.
        value->vt = VT_I4;
        value->lVal = static_cast<LONG>(address.bitField != 0 ? (DWORD{registers[0]} >> address.bitNumber) & mask
                                                              : DWORD{registers[0]});
        return S_OK;
    case kZRLModbusDInt:
    case kZRLModbusUDInt:
    case kZRLModbusReal: {
        // Each element takes two registers, so a vector of 3 needs 6.
        if (available < 2 * elements)
            return E_FAIL;
        const LONG type = address.modbusType;
        if (vector) {
            if (type == kZRLModbusDInt)
                return BuildVector<LONG>(VT_I4, shape, elements, value,
                                         [&](DWORD i) { return static_cast<LONG>(PairAt(registers, i, swap)); });
            if (type == kZRLModbusUDInt)
                return BuildVector<ULONG>(VT_UI4, shape, elements, value,
                                          [&](DWORD i) { return PairAt(registers, i, swap); });
            return BuildVector<FLOAT>(VT_R4, shape, elements, value,
                                      [&](DWORD i) { return std::bit_cast<FLOAT>(PairAt(registers, i, swap)); });
        }
        const DWORD pair = PairAt(registers, 0, swap);
        ResetVariant(value);
        if (type == kZRLModbusDInt) {
            value->vt = VT_I4;
            value->lVal = static_cast<LONG>(pair);
        } else if (type == kZRLModbusReal) {
            // The bits are taken over unchanged, not converted as a number: the pair 0x3F800000 is
            // the float 1.0.
            value->vt = VT_R4;
            value->fltVal = std::bit_cast<FLOAT>(pair);
        } else if (address.bitField != 0) {
            // A bit field is taken from the low 16 bits of the pair only. With 0x00030120, bit
            // number 4 and bit count 8, 0x0120 is shifted to 0x12 and the value is 18.
            value->vt = VT_I4;
            value->lVal = static_cast<LONG>(((pair & 0xFFFF) >> address.bitNumber) & mask);
        } else {
            // Values above 2147483647 do not fit a VT_I4, while a double holds every 32-bit number
            // exactly. Vectors return VT_UI4 instead.
            value->vt = VT_R8;
            value->dblVal = static_cast<DOUBLE>(pair);
        }
        return S_OK;
    }
    case kZRLModbusString:
        return DecodeString(address, registers, available, value);
    default:
        return E_FAIL;
    }
}

HRESULT EncodeBitValue(const ZRLItemAddress& address, const VARIANT& value, LONG* bit)
{
    if (bit == nullptr)
        return E_INVALIDARG;
    if (address.modbusType != kZRLModbusBool)
        return E_FAIL;
    // True arrives as 0xFFFF and goes through SHORT, so the bit becomes -1, with all 32 bits set.
    WORD truth = 0;
    const HRESULT hr = TruthValue(value, &truth);
    if (FAILED(hr))
        return hr;
    *bit = static_cast<LONG>(static_cast<SHORT>(truth));
    return S_OK;
}

namespace {

HRESULT EncodeRegisters(const ZRLItemAddress& address, const ZRLVectorShape& shape, const VARIANT& value,
                        ZRLRegisterBuffer& registers)
{
    const DWORD count = address.registerCount;
    // The buffer has a fixed size, and the branches below write up to count registers without
    // checking again.
    if (count > kZRLMaxRegisters)
        return E_FAIL;
    // Both conditions are needed. An array for a scalar item, or a single value for a vector item,
    // takes the scalar way, where the conversion decides whether it fits.
    const bool vector = shape.isVector != 0 && (value.vt & VT_ARRAY) != 0;
    const LONG swap = address.wordSwap;
    HRESULT hr = S_OK;
    switch (address.modbusType) {
    case kZRLModbusBool: {
        WORD truth = 0;
        if (FAILED(hr = TruthValue(value, &truth)))
            return hr;
        if (count < 1)
            return E_FAIL;
        registers[0] = truth;
        return S_OK;
    }
    case kZRLModbusInt:
    case kZRLModbusUInt: {
        // The target type sets the accepted range: 40000 overflows VT_I2 but fits VT_UI2.
        const VARTYPE vt = address.modbusType == kZRLModbusInt ? VT_I2 : VT_UI2;
        if (vector)
            return ArrayElements<WORD>(value, vt, count, registers.data());
        if (count < 1)
            return E_FAIL;
        zrl::UniqueVariant converted;
        if (FAILED(hr = ConvertTo(value, vt, *converted)))
            return hr;
        // The signed and unsigned 16-bit members share their storage in the variant, so this also
        // fetches a VT_I2 result: -2 gives 0xFFFE.
        registers[0] = converted->uiVal;
        return S_OK;
    }
    case kZRLModbusDInt:
    case kZRLModbusReal:
    case kZRLModbusUDInt: {
        // With an odd count the last register belongs to no pair and is left alone: 5 registers
        // make 2 pairs.
        const DWORD pairs = count / 2;
        if (vector) {
            // Elements are collected here first, because the word order of each one may still have
            // to be swapped. Half the register limit is enough room, as count was checked above.
            std::array<DWORD, kZRLMaxRegisters / 2> elements{};
            const VARTYPE vt = address.modbusType == kZRLModbusReal    ? VT_R4
                               : address.modbusType == kZRLModbusUDInt ? VT_UI4
                                                                       : VT_I4;
            if (FAILED(hr = ArrayElements<DWORD>(value, vt, pairs, elements.data())))
                return hr;
            for (DWORD k = 0; k < pairs; ++k)
                PutPair(registers.data(), k, elements[k], swap);
            return S_OK;
        }
        if (pairs < 1)
            return E_FAIL;
        zrl::UniqueVariant converted;
        DWORD bits = 0;
        if (address.modbusType == kZRLModbusUDInt) {
            // Only 0 to 4294967295 fit; a negative value must not wrap into a large one.
            if (FAILED(hr = ConvertTo(value, VT_UI4, *converted)))
                return hr;
            bits = converted->ulVal;
        } else if (address.modbusType == kZRLModbusReal) {
            if (FAILED(hr = ConvertTo(value, VT_R4, *converted)))
                return hr;
            // Keeps the float's bit pattern: 1.0 becomes 0x3F800000 and goes out as 0x0000, 0x3F80
            // without word swap.
            bits = std::bit_cast<DWORD>(converted->fltVal);
        } else {
            if (FAILED(hr = ConvertTo(value, VT_I4, *converted)))
                return hr;
            bits = static_cast<DWORD>(converted->lVal);
        }
        PutPair(registers.data(), 0, bits, swap);
        return S_OK;
    }
    case kZRLModbusString: {
        zrl::UniqueVariant text;
        if (FAILED(hr = ConvertTo(value, VT_BSTR, *text)))
            return hr;
        const DWORD length = address.dataLength;
        if ((length + 1) / 2 > count)
            return E_FAIL;
        // A null BSTR stands for an empty string, so the item is then filled with spaces.
        const UINT textLength = text->bstrVal != nullptr ? SysStringLen(text->bstrVal) : 0;
        // An odd length leaves the low byte of the last register: it is padded like the text.
        for (DWORD r = 0; r < (length + 1) / 2; ++r)
            registers[r] = 0x2020;
        // A longer text is cut at the item's length, a shorter one keeps the padding. "ABC" in an
        // item of length 4 becomes 0x4142, 0x4320, and DecodeString reads it back as "ABC" with
        // one space.
        for (DWORD i = 0; i < length && i < textLength; ++i) {
            const char16_t c = text->bstrVal[i];
            // One byte is all a character has in the register, so code units above 0xFF are
            // replaced by a question mark.
            const auto byte = static_cast<WORD>(c <= 0xFF ? c : u'?');
            WORD& reg = registers[i / 2];
            reg = (i % 2) == 0 ? static_cast<WORD>((reg & 0x00FF) | (byte << 8))
                               : static_cast<WORD>((reg & 0xFF00) | byte);
        }
        return S_OK;
    }
    default:
        return E_FAIL;
    }
}

} // namespace

HRESULT EncodeRegisterValue(const ZRLItemAddress& address, const ZRLVectorShape& shape, const VARIANT& value,
                            ZRLRegisterBuffer& registers)
{
    // A value the item's type cannot hold is a range error for the client, not a type clash.
    const HRESULT hr = EncodeRegisters(address, shape, value, registers);
    return hr == DISP_E_OVERFLOW ? OPC_E_RANGE : hr;
}

bool AsksForValue(DWORD keyCount, const DWORD* keys) noexcept
{
    // A null key list asks for nothing, whatever the count says.
    return keys != nullptr && std::find(keys, keys + keyCount, kItemKeyValue) != keys + keyCount;
}

std::u16string ScanGroupKey(std::u16string_view deviceName, std::u16string_view path, DWORD rate)
{
    std::u16string key(deviceName);
    key += u'@';
    key += path;
    key += u'@';
    // The rate is written as a signed number, so 4294967295 appears as -1. A device "A", a path
    // "P" and a rate of 1000 give "A@P@1000".
    const std::string number = std::to_string(static_cast<LONG>(rate));
    key.append(number.begin(), number.end());
    return key;
}

} // namespace zrl

// ---- ZRLItemNode ----------------------------------------------------------------------------

namespace {

// The element behind a branch handle of the node's path, asked for interface I.
template <class I>
zrl::ComPtr<I> BranchElementAs(IOPCNameSpaceInternal* nameSpace, COPCBranchHandle* handle)
{
    // Each failure on the way, including a null handle, ends in an empty pointer, so callers have
    // just one thing to test.
    auto loader = QueryInterfaceAs<IOPCNameSpaceLoader>(nameSpace);
    zrl::ComPtr<IOPCBranchElement> element;
    if (!loader || handle == nullptr || FAILED(loader->GetBranchElement(handle, &element)))
        return {};
    return QueryInterfaceAs<I>(element.Get());
}

template <class I>
zrl::ComPtr<I> LeafElementAs(IOPCNameSpaceInternal* nameSpace, COPCLeafHandle* leaf)
{
    auto loader = QueryInterfaceAs<IOPCNameSpaceLoader>(nameSpace);
    zrl::ComPtr<IOPCLeafElement> element;
    if (!loader || leaf == nullptr || FAILED(loader->GetLeafElement(leaf, &element)))
        return {};
    return QueryInterfaceAs<I>(element.Get());
}

} // namespace

// Takes the device from the second element of the path, hence the minimum of two. An element that
// is not a device still gives S_OK here; LoadAddressSettings then fails on the empty pointer.
HRESULT ZRLItemNode::BindDevice(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path)
{
    if (count < 2 || path == nullptr)
        return E_FAIL;
    const auto element = BranchElementAs<IOPCBranchElement>(nameSpace, path[1]);
    auto device = QueryInterfaceAs<IZRLDevice>(element.Get());
    auto node = QueryInterfaceAs<IOPCNode>(element.Get());
    // The interfaces are queried before the lock is taken, so it covers only the exchange of the
    // pointers.
    const zrl::CriticalSectionLock lock(m_lock);
    m_device = std::move(device);
    m_deviceNode = std::move(node);
    return S_OK;
}

HRESULT ZRLItemNode::Initialize(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path,
                                COPCLeafHandle* leaf)
{
    HRESULT hr = COPCItemNode::Initialize(nameSpace, count, path, leaf);
    if (FAILED(hr))
        return hr;
    // Must come before LoadAddressSettings, which asks the stored device for its word swap.
    if (FAILED(hr = BindDevice(nameSpace, count, path)))
        return hr;
    return LoadAddressSettings();
}

HRESULT ZRLItemNode::LoadAddressSettings()
{
    // Read before the settings on purpose. If a reload happens in between, the old number is
    // stored with them, and the next RefreshSettings sees the difference and loads again.
    const ULONGLONG revision = ZRLAddressingRevision();
    const zrl::ComPtr<IZRLDevice> device = Device();
    auto record = LeafElementAs<IZRLDataItemAddress>(NameSpace(), LeafHandle());
    if (!device || !record)
        return E_FAIL;
    // Everything is gathered in local copies, so a failing getter leaves the node's previous
    // settings complete.
    ZRLItemAddress a;
    HRESULT hr = S_OK;
    if (FAILED(hr = device->GetWordSwap(&a.wordSwap)) || FAILED(hr = record->GetLocationType(&a.locationType)) ||
        FAILED(hr = record->GetModbusType(&a.modbusType)) || FAILED(hr = record->GetDataLength(&a.dataLength)) ||
        FAILED(hr = record->GetStartingAddress(&a.startingAddress)) ||
        FAILED(hr = record->GetRegistersPerElement(&a.registersPerElement)) ||
        FAILED(hr = record->GetRegisterCount(&a.registerCount)) || FAILED(hr = record->GetBitField(&a.bitField)) ||
        FAILED(hr = record->GetBitNumber(&a.bitNumber)) || FAILED(hr = record->GetBitCount(&a.bitCount)))
        return hr;
    // The configuration counts registers from 0, the requests from 1.
    a.startingAddress = static_cast<WORD>(a.startingAddress + 1);
    ZRLVectorShape shape;
    if (auto tag = LeafElementAs<IOPCDeviceTag>(NameSpace(), LeafHandle())) {
        LONG vector = 0;
        // Missing or unreadable vector data is no error: isVector is set only when both calls
        // succeed.
        if (SUCCEEDED(tag->GetVector(&vector)) && vector != 0 &&
            SUCCEEDED(tag->GetVectorBounds(&shape.lowerBound, &shape.elementCount)))
            shape.isVector = TRUE;
    }
    const zrl::CriticalSectionLock lock(m_lock);
    // When two loads overlap, the one that began with the older revision must not replace the
    // newer settings.
    if (revision >= m_revision) {
        m_address = a;
        m_shape = shape;
        m_revision = revision;
        // The atomic copy lets RefreshSettings compare revisions without taking the lock.
        m_loadedRevision.store(revision);
    }
    return S_OK;
}

// Loads the settings unconditionally, whereas RefreshSettings comes here only when the revision
// has changed.
HRESULT ZRLItemNode::Refresh()
{
    HRESULT hr = COPCItemNode::Refresh();
    if (FAILED(hr))
        return hr;
    return LoadAddressSettings();
}

HRESULT ZRLItemNode::RefreshSettings()
{
    // Every read of the node comes here: the settings are read again only after a reload.
    if (m_loadedRevision.load() == ZRLAddressingRevision())
        return COPCItemNode::Refresh();
    return Refresh();
}

HRESULT ZRLItemNode::SetSimulated(BOOL simulated)
{
    return COPCItemNode::SetSimulated(simulated);
}

// The returned pointer holds its own reference, so the device stays alive for the caller even if
// BindDevice exchanges it.
zrl::ComPtr<IZRLDevice> ZRLItemNode::Device() const
{
    const zrl::CriticalSectionLock lock(m_lock);
    return m_device;
}

ZRLItemAddress ZRLItemNode::GetAddressSettings() const
{
    const zrl::CriticalSectionLock lock(m_lock);
    return m_address;
}

ZRLVectorShape ZRLItemNode::GetVectorShape() const
{
    const zrl::CriticalSectionLock lock(m_lock);
    return m_shape;
}

std::u16string ZRLItemNode::DeviceName()
{
    zrl::ComPtr<IOPCNode> node;
    {
        // The lock covers only the copying of the pointer; GetName is called without it, so no
        // outside code runs while it is held.
        const zrl::CriticalSectionLock lock(m_lock);
        node = m_deviceNode;
    }
    LPWSTR name = nullptr;
    if (!node || FAILED(node->GetName(&name)))
        return {};
    return TakeCoTaskText(name);
}

std::u16string ZRLItemNode::GetPeriodicTaskName(DWORD rateMs)
{
    // Nodes with equal device names and rates get the same text, since the path part is constant.
    return zrl::ScanGroupKey(DeviceName(), zrl::kScanPathModbus, rateMs);
}

HRESULT ZRLItemNode::PrepareRead(IUnknown* operation, DWORD keyCount, const DWORD* keys)
{
    // A simulated node, or a request without the value key, needs nothing from the device; S_OK
    // lets the operation go on without a range for this item.
    if (IsSimulatedNode() || !zrl::AsksForValue(keyCount, keys))
        return S_OK;
    auto read = QueryInterfaceAs<IZRLItemReadOperation>(operation);
    if (!read)
        return E_NOINTERFACE;
    const auto device = Device();
    const ZRLItemAddress a = GetAddressSettings();
    switch (a.locationType) {
    case kZRLItemLocationCoils:
        // Location, start and count must be the same here as in GetProperty, which uses them to
        // find this item's part of the response.
        return read->AddCoils(device.Get(), a.startingAddress, a.registerCount);
    case kZRLItemLocationInputs:
        return read->AddDiscreteInputs(device.Get(), a.startingAddress, a.registerCount);
    case kZRLItemLocationInputRegisters:
        return read->AddInputRegisters(device.Get(), a.startingAddress, a.registerCount);
    case kZRLItemLocationHoldingRegisters:
        return read->AddHoldingRegisters(device.Get(), a.startingAddress, a.registerCount);
    default:
        return E_FAIL;
    }
}

HRESULT ZRLItemNode::PrepareWrite(IUnknown* operation, DWORD keyCount, const DWORD* keys)
{
    if (IsSimulatedNode() || !zrl::AsksForValue(keyCount, keys))
        return S_OK;
    auto write = QueryInterfaceAs<IZRLItemWriteOperation>(operation);
    if (!write)
        return E_NOINTERFACE;
    const auto device = Device();
    const ZRLItemAddress a = GetAddressSettings();
    // Only coils and holding registers can be written in Modbus; the other two locations end in
    // the default branch.
    switch (a.locationType) {
    case kZRLItemLocationCoils:
        return write->AddCoils(device.Get(), a.startingAddress, a.registerCount);
    case kZRLItemLocationHoldingRegisters:
        return write->AddHoldingRegisters(device.Get(), a.startingAddress, a.registerCount);
    default:
        return E_FAIL;
    }
}

HRESULT ZRLItemNode::GetProperty(IUnknown* operation, DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value)
{
    // The base class answers the properties it knows. Only its "unknown property" result for the
    // value key leads on to the device data; other results go back unchanged.
    const HRESULT base = COPCItemNode::GetProperty(operation, key, timestamp, quality, value);
    if (base != OPC_E_INVALID_PID || key != kItemKeyValue)
        return base;
    if (value == nullptr)
        return E_INVALIDARG;
    auto read = QueryInterfaceAs<IZRLItemReadOperation>(operation);
    if (!read)
        return E_NOINTERFACE;
    const auto device = Device();
    const ZRLItemAddress a = GetAddressSettings();
    // Both buffers below have this fixed size and are filled with registerCount entries.
    if (a.registerCount > kZRLMaxRegisters)
        return E_FAIL;
    HRESULT hr = S_OK;
    switch (a.locationType) {
    case kZRLItemLocationCoils:
    case kZRLItemLocationInputs: {
        std::array<DWORD, kZRLMaxRegisters> bits{};
        if (FAILED(hr = read->DecodeBitResponse(device.Get(), a.locationType, a.startingAddress, a.registerCount,
                                                timestamp, quality, bits.data())))
            return hr;
        // The whole range is decoded, but the item's value is its first bit.
        const LONG first = static_cast<LONG>(bits[0]);
        return zrl::DecodeBitValue(a, &first, value);
    }
    case kZRLItemLocationInputRegisters:
    case kZRLItemLocationHoldingRegisters: {
        ZRLRegisterBuffer registers{};
        if (FAILED(hr = read->DecodeRegisterResponse(device.Get(), a.locationType, a.startingAddress, a.registerCount,
                                                     timestamp, quality, registers.data())))
            return hr;
        // The register count is passed as the available length, so a shape or string that needs
        // more registers fails instead of reading beyond the item's own.
        return zrl::DecodeRegisterValue(a, GetVectorShape(), registers.data(), a.registerCount, value);
    }
    default:
        return E_FAIL;
    }
}

HRESULT ZRLItemNode::SetProperty(IUnknown* operation, DWORD key, const FILETIME& timestamp, WORD quality,
                                 const VARIANT* value)
{
    // Follows the same rule as GetProperty: the base class goes first, and only a value it does
    // not know is encoded for the device.
    const HRESULT base = COPCItemNode::SetProperty(operation, key, timestamp, quality, value);
    if (base != OPC_E_INVALID_PID || key != kItemKeyValue)
        return base;
    if (value == nullptr)
        return E_INVALIDARG;
    auto write = QueryInterfaceAs<IZRLItemWriteOperation>(operation);
    if (!write)
        return E_NOINTERFACE;
    const auto device = Device();
    const ZRLItemAddress a = GetAddressSettings();
    HRESULT hr = S_OK;
    switch (a.locationType) {
    case kZRLItemLocationCoils: {
        LONG bit = 0;
        if (FAILED(hr = zrl::EncodeBitValue(a, *value, &bit)))
            return hr;
        // A coil vector gets the one value in every coil, never a read past it.
        if (a.registerCount > kZRLMaxRegisters)
            return E_FAIL;
        std::array<DWORD, kZRLMaxRegisters> coils{};
        // True fills each entry with 0xFFFFFFFF, the -1 from EncodeBitValue, and false with 0.
        coils.fill(static_cast<DWORD>(bit));
        return write->EncodeBitValues(device.Get(), a.locationType, a.startingAddress, a.registerCount, coils.data());
    }
    case kZRLItemLocationHoldingRegisters: {
        // Starts out zeroed, so a register that the encoder does not set is sent as 0. The encoder
        // also checks the count against the buffer's size.
        ZRLRegisterBuffer registers{};
        if (FAILED(hr = zrl::EncodeRegisterValue(a, GetVectorShape(), *value, registers)))
            return hr;
        return write->EncodeRegisterValues(device.Get(), a.locationType, a.startingAddress, a.registerCount,
                                           registers.data());
    }
    default:
        return E_INVALIDARG;
    }
}

HRESULT CreateZRLItemNode(IUnknown** itemNode)
{
    if (itemNode == nullptr)
        return E_POINTER;
    *itemNode = nullptr;
    // The reference obtained here is passed on to the caller, who has to release it.
    IOPCItemNode* node = nullptr;
    const HRESULT hr =
        zrl::CreateComInstance<ZRLItemNode>(nullptr, IOPCItemNode::kIID, reinterpret_cast<void**>(&node));
    if (FAILED(hr))
        return hr;
    *itemNode = node;
    return S_OK;
}
