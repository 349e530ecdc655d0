/*
 * Writes VARIANTs in the little-endian layout of the DA 1.0 data streams, and initialises, copies
 * and frees the records that hold item and event data. Stream writing takes two calls that must
 * agree: GetStreamVariantSize gives the byte count, and WriteStreamVariant fills that many bytes
 * without checking the room, so the value must not change in between. Copied strings and arrays
 * live in COM task memory and belong to the record they are stored in. The quality tests decide
 * which values are cleared from read results.
 */
#include "RuntimeLIB/framework/OPCRecords.h"

#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "RuntimeLIB/framework/OPCVariant.h"
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/clipboard.h"
#include "platform/com/comtime.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_taskmem.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "array data and string bytes are copied to the little-endian stream as they are");

namespace {

// ---- Stream formats -----------------------------------------------------------------------

struct StreamFormats
{
    CLIPFORMAT data;
    CLIPFORMAT dataTime;
    CLIPFORMAT writeComplete;
};

const StreamFormats& Formats()
{
    // A function-local static is initialised once even when threads race for it. Registered format
    // ids lie in the range 0xC000 to 0xFFFF, so the cast to 16 bits loses nothing.
    static const StreamFormats formats{static_cast<CLIPFORMAT>(RegisterClipboardFormat(OPCSTMFORMATDATA)),
                                       static_cast<CLIPFORMAT>(RegisterClipboardFormat(OPCSTMFORMATDATATIME)),
                                       static_cast<CLIPFORMAT>(RegisterClipboardFormat(OPCSTMFORMATWRITECOMPLETE))};
    return formats;
}

// ---- Stream values ------------------------------------------------------------------------

void PutLE16(BYTE* d, std::uint16_t v) noexcept
{
    d[0] = static_cast<BYTE>(v);
    d[1] = static_cast<BYTE>(v >> 8);
}

void PutLE32(BYTE* d, std::uint32_t v) noexcept
{
    // Shifting fixes the byte order and needs no alignment of d: 0x11223344 becomes 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        d[i] = static_cast<BYTE>(v >> (8 * i));
}

void PutLE64(BYTE* d, std::uint64_t v) noexcept
{
    for (int i = 0; i < 8; ++i)
        d[i] = static_cast<BYTE>(v >> (8 * i));
}

// The 8 data bytes of a VARIANT in the stream: the value for plain types, zero for everything
// that holds a pointer (strings, arrays, interfaces, references, records).
std::uint64_t StreamDataBytes(const VARIANT& v) noexcept
{
    switch (v.vt) {
    case VT_I1:
    case VT_UI1:
        // Read as unsigned, so a VT_I1 of -1 gives 0xFF with the seven bytes above it zero, not a
        // sign-extended value.
        return v.bVal;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return v.uiVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
        return v.ulVal;
    case VT_R4:
        // The bit pattern is kept, not the number converted: 1.0f gives 0x3F800000.
        return std::bit_cast<std::uint32_t>(v.fltVal);
    case VT_I8:
    case VT_UI8:
    case VT_CY:
    case VT_R8:
    case VT_DATE:
        // These types share the same 8 bytes of the union, so this copies a double or a date bit
        // for bit.
        return v.ullVal;
    default:
        return 0;
    }
}

// The 16-byte VARIANT image: type word, three reserved words, 8 data bytes. A DECIMAL fills
// the reserved words with its scale, sign and high bits, as it does in memory.
void WriteVariantImage(BYTE* d, const VARIANT& v) noexcept
{
    PutLE16(d, v.vt);
    if (v.vt == VT_DECIMAL) {
        d[2] = v.decVal.scale;
        d[3] = v.decVal.sign;
        PutLE32(d + 4, v.decVal.Hi32);
        PutLE64(d + 8, v.decVal.Lo64);
        return;
    }
    PutLE16(d + 2, v.wReserved1);
    PutLE16(d + 4, v.wReserved2);
    PutLE16(d + 6, v.wReserved3);
    PutLE64(d + 8, StreamDataBytes(v));
}

const SAFEARRAY* StreamArray(const VARIANT& v) noexcept
{
    // A by-reference array is one pointer further away. A null at either level comes back as null,
    // which the callers write as an array header without elements.
    if (v.vt & VT_BYREF)
        return v.pparray != nullptr ? *v.pparray : nullptr;
    return v.parray;
}

// An element in the stream keeps the 32-bit layout of the format: pointers take 4 bytes (written
// as zero) and VARIANTs their 16-byte image.
enum class ElementKind
{
    Raw,
    Pointer,
    Variant
};

ElementKind KindOf(const SAFEARRAY* psa) noexcept
{
    switch (COPCSafeArray::GetVartype(psa)) {
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return ElementKind::Pointer;
    case VT_VARIANT:
        return ElementKind::Variant;
    default:
        return ElementKind::Raw;
    }
}

std::size_t StreamElementSize(const SAFEARRAY* psa) noexcept
{
    // The in-memory size does not fit the stream in a 64-bit process: cbElements is 8 for a BSTR
    // and 24 for a VARIANT there, against 4 and 16 in the stream.
    switch (KindOf(psa)) {
    case ElementKind::Pointer:
        return 4;
    case ElementKind::Variant:
        return kStreamVariantSize;
    case ElementKind::Raw:
        break;
    }
    return psa->cbElements;
}

// hr is carried through a row of calls: after the first failure the rest return null and leave it
// alone, so the caller checks once at the end. Null text stays null and is no error.
LPWSTR CopyTaskString(LPCWSTR text, HRESULT& hr) noexcept
{
    if (text == nullptr || FAILED(hr))
        return nullptr;
    LPWSTR copy = nullptr;
    hr = WStringToCoTaskMem(text, &copy);
    return copy;
}

} // namespace

// ---- DA 1.0 data streams ------------------------------------------------------------------

void RegisterStreamFormats()
{
    // Performs the registration ahead of the first getter call; later calls find the ids already
    // stored.
    Formats();
}

CLIPFORMAT GetStreamFormatData()
{
    return Formats().data;
}

CLIPFORMAT GetStreamFormatDataTime()
{
    return Formats().dataTime;
}

CLIPFORMAT GetStreamFormatWriteComplete()
{
    return Formats().writeComplete;
}

std::size_t GetStreamVariantSize(const VARIANT& value) noexcept
{
    // Image, 4-byte length, characters and a 2-byte terminator: "AB" takes 16 + 4 + 4 + 2 = 26
    // bytes, a null BSTR 22. The test is for equality, so an array of BSTR goes to the branch
    // below.
    if (value.vt == VT_BSTR)
        return kStreamVariantSize + 4 + SysStringByteLen(value.bstrVal) + 2;
    if (value.vt & VT_ARRAY) {
        const SAFEARRAY* psa = StreamArray(value);
        if (psa == nullptr || psa->cDims == 0)
            return kStreamVariantSize + kStreamArrayHeaderSize;
        return kStreamVariantSize + kStreamArrayHeaderSize + StreamElementSize(psa) * psa->rgsabound[0].cElements;
    }
    return kStreamVariantSize;
}

std::size_t WriteStreamVariant(BYTE* destination, const VARIANT& value) noexcept
{
    WriteVariantImage(destination, value);
    BYTE* d = destination + kStreamVariantSize;

    if (value.vt == VT_BSTR) {
        const UINT bytes = SysStringByteLen(value.bstrVal);
        PutLE32(d, bytes);
        // A null BSTR has length 0, and memcpy must not be given a null source even for no bytes.
        if (bytes != 0)
            std::memcpy(d + 4, value.bstrVal, bytes);
        // The terminator is not included in the length written before the characters.
        PutLE16(d + 4 + bytes, 0);
        return kStreamVariantSize + 4 + bytes + 2;
    }
    if ((value.vt & VT_ARRAY) == 0)
        return kStreamVariantSize;

    const SAFEARRAY* psa = StreamArray(value);
    // Zeroed first, so a missing array still has a complete header and the data pointer field that
    // is skipped below reads as 0.
    std::memset(d, 0, kStreamArrayHeaderSize);
    if (psa == nullptr || psa->cDims == 0)
        return kStreamVariantSize + kStreamArrayHeaderSize;

    const std::size_t elementSize = StreamElementSize(psa);
    const ULONG count = psa->rgsabound[0].cElements;
    PutLE16(d, psa->cDims);
    PutLE16(d + 2, psa->fFeatures);
    // The stream's element size, not cbElements, so that this field times the count gives the data
    // length that follows.
    PutLE32(d + 4, static_cast<std::uint32_t>(elementSize));
    PutLE32(d + 8, psa->cLocks);
    // d + 12: the data pointer, never written.
    PutLE32(d + 16, count);
    // The cast keeps the bits of a negative lower bound: -1 is written as FF FF FF FF.
    PutLE32(d + 20, static_cast<std::uint32_t>(psa->rgsabound[0].lLbound));
    d += kStreamArrayHeaderSize;

    const std::size_t dataSize = elementSize * count;
    switch (KindOf(psa)) {
    case ElementKind::Pointer:
        // The strings and interfaces behind the elements are not written; their number is all that
        // survives.
        std::memset(d, 0, dataSize);
        break;
    case ElementKind::Variant: {
        // Elements get the bare image with nothing after it, so a string inside the array becomes
        // its type word and zero data. The array is read without being locked, so the caller has
        // to keep it unchanged.
        const auto* elements = static_cast<const VARIANT*>(psa->pvData);
        for (ULONG i = 0; i < count; ++i)
            WriteVariantImage(d + i * kStreamVariantSize, elements[i]);
        break;
    }
    case ElementKind::Raw:
        if (dataSize != 0)
            std::memcpy(d, psa->pvData, dataSize);
        break;
    }
    return kStreamVariantSize + kStreamArrayHeaderSize + dataSize;
}

// ---- Records ------------------------------------------------------------------------------

void FreeVariantArray(DWORD count, VARIANT* values) noexcept
{
    zrl::FreeTaskMemArray(values, count);
}

// The caller's three arrays need room at index counter. The counter moves on even when the string
// copy fails, so a caller that cleans up by counter covers the failed slot too. A null description
// is stored as an empty string.
HRESULT AppendPropertyEntry(DWORD& counter, DWORD* ids, VARTYPE* types, LPWSTR* descriptions, DWORD propertyId,
                            VARTYPE vt, const WCHAR* description) noexcept
{
    ids[counter] = propertyId;
    types[counter] = vt;
    const HRESULT hr = WStringToCoTaskMem(description != nullptr ? description : u"", &descriptions[counter]);
    ++counter;
    return hr;
}

void FreeItemAttributes(OPCITEMATTRIBUTES* attributes) noexcept
{
    if (attributes != nullptr)
        zrl::TaskMemCleanup<OPCITEMATTRIBUTES>::Free(*attributes);
}

void InitOnEventStruct(ONEVENTSTRUCT* event) noexcept
{
    *event = ONEVENTSTRUCT{};
}

HRESULT CopyOnEventStruct(const ONEVENTSTRUCT& source, ONEVENTSTRUCT* destination) noexcept
{
    if (destination == nullptr)
        return E_INVALIDARG;
    // Overwrites without freeing, so the destination must not own strings or attributes yet. It
    // also gives the cleanup below null pointers for whatever was not copied.
    InitOnEventStruct(destination);
    destination->wChangeMask = source.wChangeMask;
    destination->wNewState = source.wNewState;
    destination->ftTime = source.ftTime;
    destination->dwEventType = source.dwEventType;
    destination->dwEventCategory = source.dwEventCategory;
    destination->dwSeverity = source.dwSeverity;
    destination->wQuality = source.wQuality;
    destination->wReserved = source.wReserved;
    destination->bAckRequired = source.bAckRequired;
    destination->ftActiveTime = source.ftActiveTime;
    destination->dwCookie = source.dwCookie;

    HRESULT hr = S_OK;
    destination->szSource = CopyTaskString(source.szSource, hr);
    destination->szMessage = CopyTaskString(source.szMessage, hr);
    destination->szConditionName = CopyTaskString(source.szConditionName, hr);
    destination->szSubconditionName = CopyTaskString(source.szSubconditionName, hr);
    destination->szActorID = CopyTaskString(source.szActorID, hr);

    if (SUCCEEDED(hr) && source.pEventAttributes != nullptr && source.dwNumEventAttrs != 0) {
        zrl::TaskMemArray<VARIANT> attributes;
        if (!attributes.allocate(source.dwNumEventAttrs))
            hr = CountOutOfMemory(E_OUTOFMEMORY);
        for (DWORD i = 0; i < attributes.size() && SUCCEEDED(hr); ++i)
            hr = CountOutOfMemory(VariantCopy(&attributes[i], &source.pEventAttributes[i]));
        // Pointer and count are set together once all elements are copied; until then the
        // destination shows no attributes and the local array owns them.
        if (SUCCEEDED(hr)) {
            destination->pEventAttributes = attributes.release();
            destination->dwNumEventAttrs = source.dwNumEventAttrs;
        }
    }
    if (FAILED(hr)) {
        // Freed and then reset, so after a failure the caller holds an empty record that has no
        // stale pointers and can be freed again.
        FreeOnEventStruct(destination);
        InitOnEventStruct(destination);
    }
    return hr;
}

void FreeOnEventStruct(ONEVENTSTRUCT* event) noexcept
{
    // Releases what the record owns, not the record itself: CopyOnEventStruct writes to it again
    // right after this call.
    if (event != nullptr)
        zrl::TaskMemCleanup<ONEVENTSTRUCT>::Free(*event);
}

FILETIME MaxFileTime(const FILETIME& a, const FILETIME& b) noexcept
{
    return FileTimeGreater(a, b) ? a : b;
}

void FreeItemDefArray(DWORD count, OPCITEMDEF* defs) noexcept
{
    zrl::FreeTaskMemArray(defs, count);
}

void FreeItemResultArray(DWORD count, OPCITEMRESULT* results) noexcept
{
    zrl::FreeTaskMemArray(results, count);
}

// The bias is in minutes, with UTC = local time + bias, so a zone one hour ahead of UTC gives -60.
// On FALSE the output is left as it was.
BOOL GetTimeZoneBias(LONG* bias) noexcept
{
    if (bias == nullptr)
        return FALSE;
    TIME_ZONE_INFORMATION tzi{};
    if (GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID)
        return FALSE;
    // Bias alone: the daylight bias applies only part of the year.
    *bias = tzi.Bias;
    return TRUE;
}

void InitItemState(OPCITEMSTATE* state) noexcept
{
    state->hClient = 0;
    state->ftTimeStamp = kZeroFileTime;
    state->wQuality = 0;
    state->wReserved = 0;
    // VariantInit frees nothing, so a state that still holds a value has to go through
    // ClearItemState first.
    VariantInit(&state->vDataValue);
}

void ClearItemState(OPCITEMSTATE* state) noexcept
{
    VariantClear(&state->vDataValue);
}

WORD MinWord(WORD a, WORD b) noexcept
{
    return a < b ? a : b;
}

// ---- Qualities and read results -----------------------------------------------------------

bool IsQualityBad(WORD quality) noexcept
{
    // The high byte is vendor specific and masked off. Below 0x40 both top bits of the low byte
    // are zero: 0x0118 becomes 0x18, which is bad.
    return (quality & 0xFF) < OPC_QUALITY_UNCERTAIN;
}

bool IsQualityUncertain(WORD quality) noexcept
{
    return (quality & OPC_QUALITY_MASK) == OPC_QUALITY_UNCERTAIN;
}

bool IsQualityGood(WORD quality) noexcept
{
    // Substatus bits do not matter: 0xD8 & 0xC0 is 0xC0, good. A quality of 0x80 is neither bad,
    // uncertain nor good by these tests.
    return (quality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD;
}

bool IsQualityLastKnown(WORD quality) noexcept
{
    return IsQualityBad(quality) && (quality & kQualityLastKnownMask) == OPC_QUALITY_LAST_KNOWN;
}

HRESULT ClearValueIfBad(WORD quality, VARIANT* value) noexcept
{
    // Last known (0x14) is a bad quality that still carries a usable value, so it is kept; with a
    // communication failure (0x18) the value is cleared.
    if (IsQualityBad(quality) && !IsQualityLastKnown(quality))
        return VariantClear(value);
    return S_OK;
}

void ClearFalseResult(WORD /*quality*/, HRESULT* result, BOOL keepFalse) noexcept
{
    // Turns S_FALSE alone into S_OK; failures and other success codes pass unchanged.
    if (result != nullptr && !keepFalse && *result == S_FALSE)
        *result = S_OK;
}

void PrepareItemStates(DWORD count, OPCITEMSTATE* states, HRESULT* results, BOOL keepFalse) noexcept
{
    // Without states the results are left alone too, S_FALSE included.
    if (states == nullptr)
        return;
    for (DWORD i = 0; i < count; ++i) {
        ClearValueIfBad(states[i].wQuality, &states[i].vDataValue);
        if (results != nullptr)
            ClearFalseResult(states[i].wQuality, &results[i], keepFalse);
    }
}

void PrepareValueArrays(DWORD count, const WORD* qualities, VARIANT* values, HRESULT* results, BOOL keepFalse) noexcept
{
    // The qualities are required, while values and results may each be null and are then skipped.
    if (qualities == nullptr)
        return;
    for (DWORD i = 0; i < count; ++i) {
        if (values != nullptr)
            ClearValueIfBad(qualities[i], &values[i]);
        if (results != nullptr)
            ClearFalseResult(qualities[i], &results[i], keepFalse);
    }
}

void InitConditionState(OPCCONDITIONSTATE* state) noexcept
{
    *state = OPCCONDITIONSTATE{};
}

void FreeConditionState(OPCCONDITIONSTATE* state) noexcept
{
    if (state != nullptr)
        zrl::TaskMemCleanup<OPCCONDITIONSTATE>::Free(*state);
}

void InitItemDef(OPCITEMDEF* def) noexcept
{
    def->szAccessPath = nullptr;
    def->szItemID = nullptr;
    def->bActive = TRUE;
    def->hClient = 0;
    def->dwBlobSize = 0;
    def->pBlob = nullptr;
    // VT_EMPTY requests the item's canonical type, so no conversion is asked for by default.
    def->vtRequestedDataType = VT_EMPTY;
    def->wReserved = 0;
}

void FreeDataCallbackArrays(DWORD count, OPCHANDLE* clientHandles, VARIANT* values, WORD* qualities,
                            FILETIME* timestamps, HRESULT* errors) noexcept
{
    zrl::FreeTaskMemArray(values, count);
    zrl::FreeTaskMemArray(clientHandles, count);
    zrl::FreeTaskMemArray(qualities, count);
    zrl::FreeTaskMemArray(timestamps, count);
    zrl::FreeTaskMemArray(errors, count);
}

namespace {

// The callback picks which out-of-memory counter a failed array allocation raises, which lets the
// two public functions share this body.
BOOL AllocPropertyRecords(DWORD count, OPCITEMPROPERTIES* properties,
                          HRESULT (*countFailure)(HRESULT) noexcept) noexcept
{
    if (properties == nullptr)
        return FALSE;
    // Reset before anything can fail, so after FALSE a non-null output shows no records and a null
    // pointer. A count of 0 succeeds in this state.
    properties->hrErrorID = S_OK;
    properties->dwNumProperties = 0;
    properties->pItemProperties = nullptr;
    properties->dwReserved = 0;
    if (count == 0)
        return TRUE;

    zrl::TaskMemArray<OPCITEMPROPERTY> records;
    if (!records.allocate(count)) {
        countFailure(E_OUTOFMEMORY);
        return FALSE;
    }
    // Both strings start out empty instead of null. If one fails, the local array still owns all
    // records and the output stays empty.
    for (OPCITEMPROPERTY& record : records)
        if (FAILED(WStringToCoTaskMem(u"", &record.szItemID)) || FAILED(WStringToCoTaskMem(u"", &record.szDescription)))
            return FALSE;
    properties->pItemProperties = records.release();
    properties->dwNumProperties = count;
    return TRUE;
}

} // namespace

BOOL AllocItemPropertyArray(DWORD count, OPCITEMPROPERTIES* properties) noexcept
{
    return AllocPropertyRecords(count, properties, &CountOutOfMemory);
}

BOOL AllocClientItemPropertyArray(DWORD count, OPCITEMPROPERTIES* properties) noexcept
{
    return AllocPropertyRecords(count, properties, &ClientOutOfMemory);
}
