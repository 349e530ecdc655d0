/*
 * Translates VARIANTs, SAFEARRAYs, wide texts, FORMATETCs and STGMEDIUMs between their native form
 * and Cap'n Proto messages. The Write functions fill a builder from a native value they only
 * borrow; the Read functions build a native value that the caller then owns. WriteVariant and
 * ReadVariant split arrays from scalars, and an array sends each element through the same scalar
 * code, so both share one wire layout. A variant's type and its payload travel separately, so the
 * reading side compares the two before it stores anything. Problems are reported as HRESULTs, and
 * a failed variant is left empty on either side.
 */
#include "platform/rpc/marshal.h"

#include "platform/com/clipboard.h"
#include "platform/com/safearray.h"

#include <algorithm>
#include <cstddef>

#include <cstring>
#include <vector>

namespace zrl::rpc {

namespace {

// Scalar element types and the union member that holds them.
enum class Slot
{
    None,
    Signed,
    Unsigned,
    Real,
    Currency,
    Text,
    Decimal,
    Bad
};

// Decides which wire field carries a type, for writing and reading alike, so a type added here
// also needs its case in the getters and setters below. Anything not listed is Bad, including any
// type with the VT_BYREF or VT_ARRAY flag still on it, because the whole value is compared.
Slot SlotOf(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
        return Slot::None;
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_INT:
    case VT_ERROR:
    case VT_BOOL:
        return Slot::Signed;
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_UINT:
        return Slot::Unsigned;
    case VT_R4:
    case VT_R8:
    // A DATE is a double in the same union, so it can share dblVal with VT_R8.
    case VT_DATE:
        return Slot::Real;
    case VT_CY:
        return Slot::Currency;
    case VT_BSTR:
        return Slot::Text;
    case VT_DECIMAL:
        return Slot::Decimal;
    default:
        return Slot::Bad;
    }
}

// Widens the member that vt selects, keeping the sign. Call it only when SlotOf gives Signed: the
// default case reads boolVal and relies on VT_BOOL being the one type left. VARIANT_TRUE goes out
// as -1.
int64_t SignedOf(const VARIANT& v)
{
    switch (v.vt) {
    case VT_I1:
        return v.cVal;
    case VT_I2:
        return v.iVal;
    case VT_I4:
        return v.lVal;
    case VT_I8:
        return v.llVal;
    case VT_INT:
        return v.intVal;
    case VT_ERROR:
        return v.scode;
    default:
        return v.boolVal;
    }
}

uint64_t UnsignedOf(const VARIANT& v)
{
    switch (v.vt) {
    case VT_UI1:
        return v.bVal;
    case VT_UI2:
        return v.uiVal;
    case VT_UI4:
        return v.ulVal;
    case VT_UINT:
        return v.uintVal;
    // Only VT_UI8 is left here, provided that SlotOf gave Unsigned.
    default:
        return v.ullVal;
    }
}

// Compares in 64 bits, before any narrowing, since a cast done first would wrap the value and hide
// that it was out of range.
template <class T>
bool Fits(int64_t x)
{
    return x >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
           x <= static_cast<int64_t>(std::numeric_limits<T>::max());
}

// The reverse of SignedOf. The wire number is always 64 bits wide, so one that the declared type
// cannot hold is refused rather than cut: 40000 for VT_I2 exceeds 32767 and returns false.
bool SetSigned(VARIANT& v, VARTYPE vt, int64_t x)
{
    switch (vt) {
    case VT_I1:
        if (!Fits<CHAR>(x))
            return false;
        v.cVal = static_cast<CHAR>(x);
        break;
    case VT_I2:
        if (!Fits<SHORT>(x))
            return false;
        v.iVal = static_cast<SHORT>(x);
        break;
    case VT_I4:
        if (!Fits<LONG>(x))
            return false;
        v.lVal = static_cast<LONG>(x);
        break;
    case VT_INT:
        if (!Fits<INT>(x))
            return false;
        v.intVal = static_cast<INT>(x);
        break;
    case VT_ERROR:
        if (!Fits<SCODE>(x))
            return false;
        v.scode = static_cast<SCODE>(x);
        break;
    case VT_BOOL:
        if (!Fits<VARIANT_BOOL>(x))
            return false;
        v.boolVal = static_cast<VARIANT_BOOL>(x);
        break;
    // VT_I8 takes any int64_t, so there is no range to check.
    default:
        v.llVal = x;
        break;
    }
    // The type is set last, so a refused number leaves v with the type it had.
    v.vt = vt;
    return true;
}

// The reverse of UnsignedOf, with the same refusal: 256 for VT_UI1 is above 0xFF and returns
// false. The default case is VT_UI8, which holds every uint64_t.
bool SetUnsigned(VARIANT& v, VARTYPE vt, uint64_t x)
{
    switch (vt) {
    case VT_UI1:
        if (x > 0xFF)
            return false;
        v.bVal = static_cast<BYTE>(x);
        break;
    case VT_UI2:
        if (x > 0xFFFF)
            return false;
        v.uiVal = static_cast<USHORT>(x);
        break;
    case VT_UI4:
        if (x > 0xFFFFFFFFu)
            return false;
        v.ulVal = static_cast<ULONG>(x);
        break;
    case VT_UINT:
        if (x > 0xFFFFFFFFu)
            return false;
        v.uintVal = static_cast<UINT>(x);
        break;
    default:
        v.ullVal = x;
        break;
    }
    v.vt = vt;
    return true;
}

HRESULT WriteArray(wire::SafeArray::Builder out, VARTYPE elementType, SAFEARRAY* array);
HRESULT ReadArray(wire::SafeArray::Reader in, VARTYPE elementType, SAFEARRAY*& out);

// Writes one value that is not an array. The type goes out unchanged next to the payload, because
// several types share a payload field and the reader needs it to pick the union member.
HRESULT WriteScalar(wire::Variant::Builder out, const VARIANT& v)
{
    out.setVt(v.vt);
    switch (SlotOf(v.vt)) {
    case Slot::None:
        out.setNone();
        return S_OK;
    case Slot::Signed:
        out.setInt(SignedOf(v));
        return S_OK;
    case Slot::Unsigned:
        out.setUint(UnsignedOf(v));
        return S_OK;
    case Slot::Real:
        // A float widens to double exactly, so narrowing it again on the other side gives back the
        // same number.
        out.setReal(v.vt == VT_R4 ? static_cast<double>(v.fltVal) : v.dblVal);
        return S_OK;
    case Slot::Currency:
        out.setCy(v.cyVal.int64);
        return S_OK;
    case Slot::Text: {
        auto text = out.initText();
        // A null BSTR and an empty one stay distinct on the wire: null sets the null field, empty
        // sends a list of zero units.
        if (v.bstrVal == nullptr) {
            text.setNull();
            return S_OK;
        }
        // The length comes from the BSTR's own prefix, not from a search for a terminator, so
        // zeros inside the text travel too.
        const UINT length = SysStringLen(v.bstrVal);
        auto units = text.initUnits(length);
        for (UINT i = 0; i < length; ++i)
            units.set(i, static_cast<uint16_t>(v.bstrVal[i]));
        return S_OK;
    }
    case Slot::Decimal: {
        auto decimal = out.initDecimal();
        decimal.setScale(v.decVal.scale);
        decimal.setSign(v.decVal.sign);
        decimal.setHi32(v.decVal.Hi32);
        decimal.setLo64(v.decVal.Lo64);
        return S_OK;
    }
    case Slot::Bad:
        break;
    }
    // The type was already written above, so it is reset together with the payload; the message
    // then holds a valid empty variant instead of a type with nothing to match it.
    out.setVt(VT_EMPTY);
    out.setNone();
    return DISP_E_BADVARTYPE;
}

// Expects v to be empty, as nothing it holds is released first. Each case checks that the payload
// is the kind the type calls for before reading it; a VT_I4 that comes with text gives
// RPC_E_INVALID_DATA. On failure v still owns nothing.
HRESULT ReadScalar(wire::Variant::Reader in, VARIANT& v)
{
    const VARTYPE vt = in.getVt();
    switch (SlotOf(vt)) {
    case Slot::None:
        if (!in.isNone())
            return RPC_E_INVALID_DATA;
        v.vt = vt;
        return S_OK;
    case Slot::Signed:
        return in.isInt() && SetSigned(v, vt, in.getInt()) ? S_OK : RPC_E_INVALID_DATA;
    case Slot::Unsigned:
        return in.isUint() && SetUnsigned(v, vt, in.getUint()) ? S_OK : RPC_E_INVALID_DATA;
    case Slot::Real:
        if (!in.isReal())
            return RPC_E_INVALID_DATA;
        if (vt == VT_R4)
            v.fltVal = static_cast<FLOAT>(in.getReal());
        else
            v.dblVal = in.getReal();
        v.vt = vt;
        return S_OK;
    case Slot::Currency:
        if (!in.isCy())
            return RPC_E_INVALID_DATA;
        v.cyVal.int64 = in.getCy();
        v.vt = vt;
        return S_OK;
    case Slot::Text: {
        if (!in.isText())
            return RPC_E_INVALID_DATA;
        auto text = in.getText();
        v.vt = VT_BSTR;
        v.bstrVal = nullptr;
        // A null text is a valid VT_BSTR with a null pointer, not an error.
        if (!text.isUnits())
            return S_OK;
        auto units = text.getUnits();
        std::u16string buffer(units.size(), u'\0');
        for (unsigned i = 0; i < units.size(); ++i)
            buffer[i] = static_cast<char16_t>(units[i]);
        v.bstrVal = SysAllocStringLen(buffer.data(), static_cast<UINT>(buffer.size()));
        if (v.bstrVal == nullptr) {
            // Back to empty, so that a failed read does not look like a null text.
            v.vt = VT_EMPTY;
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    case Slot::Decimal: {
        if (!in.isDecimal())
            return RPC_E_INVALID_DATA;
        auto decimal = in.getDecimal();
        v.decVal.scale = decimal.getScale();
        v.decVal.sign = decimal.getSign();
        v.decVal.Hi32 = decimal.getHi32();
        v.decVal.Lo64 = decimal.getLo64();
        v.vt = VT_DECIMAL; // after: decVal overlays vt
        return S_OK;
    }
    case Slot::Bad:
        break;
    }
    return RPC_E_INVALID_DATA;
}

// An element of an array as a VARIANT that borrows it (texts are not copied).
VARIANT ElementView(VARTYPE vt, const BYTE* element)
{
    // Zeroed first, because a small element fills only part of the union. The view must not be
    // passed to VariantClear: the array still owns whatever it points to.
    VARIANT v{};
    if (vt == VT_VARIANT) {
        std::memcpy(static_cast<void*>(&v), element, sizeof v);
        return v;
    }
    if (vt == VT_DECIMAL) {
        std::memcpy(static_cast<void*>(&v.decVal), element, sizeof(DECIMAL));
        // The copied DECIMAL covers vt with its reserved field, so the type has to be set after
        // the copy.
        v.vt = VT_DECIMAL;
        return v;
    }
    // The scalar members all start at the same address, so copying just the element's size fills
    // the right one: 2 bytes for VT_I2 land in iVal.
    std::memcpy(static_cast<void*>(&v.llVal), element, SafeArrayElementSize(vt));
    v.vt = vt;
    return v;
}

// Sends the bounds, then the elements as one flat list in memory order, whatever the number of
// dimensions. A null array is refused.
HRESULT WriteArray(wire::SafeArray::Builder out, VARTYPE elementType, SAFEARRAY* array)
{
    if (array == nullptr)
        return DISP_E_BADVARTYPE;
    const UINT dims = SafeArrayGetDim(array);
    auto bounds = out.initBounds(dims);
    for (UINT d = 0; d < dims; ++d) {
        LONG lower = 0, upper = 0;
        // The API counts dimensions from 1, the wire list from 0.
        SafeArrayGetLBound(array, d + 1, &lower);
        SafeArrayGetUBound(array, d + 1, &upper);
        bounds[d].setLower(lower);
        // Widened before subtracting, as the distance between two LONGs can overflow 32 bits.
        // Bounds 1 to 3 give 3 elements; an empty dimension, upper one below lower, gives 0.
        bounds[d].setCount(static_cast<uint32_t>(static_cast<int64_t>(upper) - lower + 1));
    }
    const size_t count = SafeArrayElementCount(array);
    const UINT size = SafeArrayGetElemsize(array);
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(array, &data);
    if (FAILED(hr))
        return hr;
    auto elements = out.initElements(static_cast<unsigned>(count));
    for (size_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        const VARIANT element = ElementView(elementType, static_cast<const BYTE*>(data) + i * size);
        if (elementType == VT_VARIANT && (element.vt & VT_ARRAY) != 0)
            hr = DISP_E_BADVARTYPE; // arrays inside arrays do not travel
        else
            hr = WriteScalar(elements[static_cast<unsigned>(i)], element);
    }
    // Reached after a failed element too, since the loop only stops; returning from inside it
    // would leave the array locked.
    SafeArrayUnaccessData(array);
    return hr;
}

// Rebuilds the array from its bounds and flat list. The out pointer is set only at the end, so on
// failure it is null and the partly filled array has been destroyed.
HRESULT ReadArray(wire::SafeArray::Reader in, VARTYPE elementType, SAFEARRAY*& out)
{
    out = nullptr;
    auto bounds = in.getBounds();
    auto elements = in.getElements();
    if (bounds.size() == 0 || bounds.size() > 64)
        return RPC_E_INVALID_DATA;
    std::vector<SAFEARRAYBOUND> sab(bounds.size());
    uint64_t total = 1;
    for (unsigned d = 0; d < bounds.size(); ++d) {
        sab[d].lLbound = bounds[d].getLower();
        sab[d].cElements = bounds[d].getCount();
        // Checking after each factor keeps the product from overflowing: total never exceeds the
        // 32-bit list size before it is multiplied by another 32-bit count. Bounds of 2 and 3 with
        // 6 elements give 2, then 6, and pass.
        total *= sab[d].cElements;
        if (total > elements.size())
            return RPC_E_INVALID_DATA; // the counts must match the elements that came
    }
    // VT_EMPTY and VT_NULL need their own test because SlotOf calls them None, not Bad; they are
    // valid as scalars but have no element to store.
    if (total != elements.size() || (elementType != VT_VARIANT && SlotOf(elementType) == Slot::Bad) ||
        elementType == VT_EMPTY || elementType == VT_NULL)
        return RPC_E_INVALID_DATA;
    SAFEARRAY* array = SafeArrayCreate(elementType, static_cast<UINT>(sab.size()), sab.data());
    if (array == nullptr)
        return E_OUTOFMEMORY;
    const UINT size = SafeArrayGetElemsize(array);
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(array, &data);
    for (size_t i = 0; i < total && SUCCEEDED(hr); ++i) {
        VARIANT element{};
        auto reader = elements[static_cast<unsigned>(i)];
        // Every element carries its own type, which must be the array's. Otherwise a VT_I8 element
        // in a VT_BSTR array would have its number stored as a string pointer.
        if (elementType != VT_VARIANT && reader.getVt() != elementType) {
            hr = RPC_E_INVALID_DATA;
            break;
        }
        hr = ReadScalar(reader, element);
        if (FAILED(hr))
            break;
        // The bytes are moved, not duplicated: a text in element now belongs to the array, so
        // element must not be cleared. The slot is still zero from SafeArrayCreate and needs no
        // release.
        BYTE* slot = static_cast<BYTE*>(data) + i * size;
        if (elementType == VT_VARIANT)
            std::memcpy(slot, static_cast<const void*>(&element), sizeof element);
        else if (elementType == VT_DECIMAL)
            std::memcpy(slot, static_cast<const void*>(&element.decVal), sizeof(DECIMAL));
        else
            std::memcpy(slot, static_cast<const void*>(&element.llVal), size);
    }
    // Unlocked before the destroy below, because SafeArrayDestroy refuses a locked array. It also
    // frees the texts stored so far.
    if (data != nullptr)
        SafeArrayUnaccessData(array);
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    out = array;
    return S_OK;
}

} // namespace

// Arrays held by value take the array path. An array by reference falls through to WriteScalar,
// which answers DISP_E_BADVARTYPE as for any type it cannot carry.
HRESULT WriteVariant(wire::Variant::Builder out, const VARIANT& value)
{
    if ((value.vt & VT_ARRAY) != 0 && (value.vt & VT_BYREF) == 0) {
        const VARTYPE elementType = value.vt & VT_TYPEMASK;
        out.setVt(value.vt);
        const HRESULT hr = (elementType != VT_VARIANT && SlotOf(elementType) == Slot::Bad) || elementType == VT_EMPTY ||
                                   elementType == VT_NULL
                               ? DISP_E_BADVARTYPE
                               : WriteArray(out.initArray(), elementType, value.parray);
        // Setting the empty payload also replaces an array that was only partly written.
        if (FAILED(hr)) {
            out.setVt(VT_EMPTY);
            out.setNone();
        }
        return hr;
    }
    return WriteScalar(out, value);
}

// Overwrites out without releasing what it held, so pass one that owns nothing. After a failure it
// is VT_EMPTY.
HRESULT ReadVariant(wire::Variant::Reader in, VARIANT& out)
{
    VariantInit(&out);
    const VARTYPE vt = in.getVt();
    HRESULT hr;
    if ((vt & VT_ARRAY) != 0) {
        // Besides the array flag only the element type may be present; VT_BYREF, for one, is
        // refused.
        if ((vt & ~(VT_ARRAY | VT_TYPEMASK)) != 0 || !in.isArray())
            return RPC_E_INVALID_DATA;
        SAFEARRAY* array = nullptr;
        hr = ReadArray(in.getArray(), vt & VT_TYPEMASK, array);
        if (SUCCEEDED(hr)) {
            // The type is set only once the array is complete, so the VariantClear below never
            // meets an array type without its array.
            out.vt = vt;
            out.parray = array;
        }
    } else {
        hr = ReadScalar(in, out);
    }
    if (FAILED(hr)) {
        VariantClear(&out);
        VariantInit(&out);
    }
    return hr;
}

// Allocates with CoTaskMemAlloc, so the caller frees the text with CoTaskMemFree. A null text
// gives S_OK with a null pointer; callers must not take success to mean there is a text.
HRESULT ReadTaskText(wire::WideText::Reader in, LPWSTR& out)
{
    out = nullptr;
    if (!in.isUnits())
        return S_OK;
    auto units = in.getUnits();
    // One more than the units, for the ending zero, which does not travel: 3 units need room for
    // 4.
    out = static_cast<LPWSTR>(CoTaskMemAlloc((units.size() + 1) * sizeof(OLECHAR)));
    if (out == nullptr)
        return E_OUTOFMEMORY;
    for (unsigned i = 0; i < units.size(); ++i)
        out[i] = static_cast<OLECHAR>(units[i]);
    out[units.size()] = 0;
    return S_OK;
}

void WriteBstr(wire::WideText::Builder out, BSTR text)
{
    if (text == nullptr) {
        out.setNull();
        return;
    }
    const std::u16string_view view = BstrView(text);
    auto units = out.initUnits(static_cast<unsigned>(view.size()));
    for (unsigned i = 0; i < view.size(); ++i)
        units.set(i, static_cast<uint16_t>(view[i]));
}

HRESULT ReadBstr(wire::WideText::Reader in, BSTR& out)
{
    out = nullptr;
    if (!in.isUnits())
        return S_OK;
    auto units = in.getUnits();
    // With no source text this only reserves the space; SysAllocStringLen adds the ending zero
    // itself, so the loop fills just the units.
    out = SysAllocStringLen(nullptr, units.size());
    if (out == nullptr)
        return E_OUTOFMEMORY;
    for (unsigned i = 0; i < units.size(); ++i)
        out[i] = static_cast<OLECHAR>(units[i]);
    return S_OK;
}

namespace {

// Registered formats start here; below are the standard ones, the same in every process.
constexpr UINT kFirstRegisteredFormat = 0xC000;

} // namespace

// A registered format's number is valid only on this machine's own table, so such a format travels
// by name and ReadFormatEtc registers that name again. A number with no name cannot be sent and
// gives DV_E_FORMATETC.
HRESULT WriteFormatEtc(wire::FormatEtc::Builder out, const FORMATETC& value)
{
    auto format = out.initFormat();
    if (value.cfFormat < kFirstRegisteredFormat) {
        format.setStandard(value.cfFormat);
    } else {
        const std::optional<std::u16string> name = ClipboardFormatName(value.cfFormat);
        if (!name)
            return DV_E_FORMATETC;
        auto units = format.initRegistered(static_cast<unsigned>(name->size()));
        for (unsigned i = 0; i < name->size(); ++i)
            units.set(i, static_cast<uint16_t>((*name)[i]));
    }
    // tdSize counts the whole structure, header and trailing data, so this sends it as one block.
    if (value.ptd != nullptr)
        out.setTargetDevice(kj::arrayPtr(reinterpret_cast<const kj::byte*>(value.ptd), value.ptd->tdSize));
    out.setAspect(value.dwAspect);
    out.setIndex(value.lindex);
    out.setTymed(value.tymed);
    return S_OK;
}

// On success out.ptd may hold memory from CoTaskMemAlloc that the caller must free. It is
// allocated last, with no failure possible after it, so an error return leaves nothing to free.
HRESULT ReadFormatEtc(wire::FormatEtc::Reader in, FORMATETC& out)
{
    out = FORMATETC{};
    auto format = in.getFormat();
    if (format.isStandard()) {
        // A number in the registered range must come as a name; here it could stand for another
        // format.
        if (format.getStandard() >= kFirstRegisteredFormat)
            return RPC_E_INVALID_DATA;
        out.cfFormat = format.getStandard();
    } else {
        auto units = format.getRegistered();
        std::u16string name(units.size(), u'\0');
        for (unsigned i = 0; i < units.size(); ++i)
            name[i] = static_cast<char16_t>(units[i]);
        const UINT number = RegisterClipboardFormatName(name);
        if (number == 0)
            return RPC_E_INVALID_DATA; // an empty name, or no numbers left
        out.cfFormat = static_cast<CLIPFORMAT>(number);
    }
    out.dwAspect = in.getAspect();
    out.lindex = in.getIndex();
    out.tymed = in.getTymed();
    if (in.hasTargetDevice()) {
        auto bytes = in.getTargetDevice();
        // The fixed header must be there in full; the data after it may be empty.
        if (bytes.size() < offsetof(DVTARGETDEVICE, tdData) || bytes.size() > 0xFFFFFFFFu)
            return RPC_E_INVALID_DATA;
        auto* device = static_cast<DVTARGETDEVICE*>(CoTaskMemAlloc(std::max(bytes.size(), sizeof(DVTARGETDEVICE))));
        if (device == nullptr)
            return E_OUTOFMEMORY;
        // A block may be shorter than the declared structure because of padding, so it gets at
        // least that size and the part not received reads as zero.
        std::memset(static_cast<void*>(device), 0, std::max(bytes.size(), sizeof(DVTARGETDEVICE)));
        std::memcpy(static_cast<void*>(device), bytes.begin(), bytes.size());
        // Set from the length received, so that tdSize agrees with the block whatever the bytes
        // themselves said.
        device->tdSize = static_cast<DWORD>(bytes.size());
        out.ptd = device;
    }
    return S_OK;
}

// Carries no medium, global memory or a file name; other kinds give DV_E_TYMED with an empty
// medium in the message. The value is not released here, and its pUnkForRelease does not travel.
HRESULT WriteMedium(wire::Medium::Builder out, const STGMEDIUM& value)
{
    out.setTymed(value.tymed);
    switch (value.tymed) {
    case TYMED_NULL:
        out.setNone();
        return S_OK;
    case TYMED_HGLOBAL: {
        const SIZE_T size = GlobalSize(value.hGlobal);
        // GlobalSize gives 0 for a bad handle as well as for an empty block, so the flags below
        // tell the two apart.
        const void* data = size > 0 ? GlobalLock(value.hGlobal) : nullptr;
        if (data == nullptr) {
            if (value.hGlobal != nullptr && (GlobalFlags(value.hGlobal) & GMEM_INVALID_HANDLE) != 0) {
                out.setTymed(TYMED_NULL);
                out.setNone();
                return DV_E_TYMED;
            }
            out.initGlobal(0); // a block with nothing in it (or discarded)
            return S_OK;
        }
        // The setter copies the bytes into the message, so the block can be unlocked right after.
        out.setGlobal(kj::arrayPtr(static_cast<const kj::byte*>(data), size));
        GlobalUnlock(value.hGlobal);
        return S_OK;
    }
    case TYMED_FILE:
        WriteText(out.initFileName(), value.lpszFileName);
        return S_OK;
    default:
        out.setTymed(TYMED_NULL);
        out.setNone();
        return DV_E_TYMED;
    }
}

// pUnkForRelease stays null from the reset below, so ReleaseStgMedium frees the memory or file
// name itself. The kind and the payload must agree, or the answer is RPC_E_INVALID_DATA.
HRESULT ReadMedium(wire::Medium::Reader in, STGMEDIUM& out)
{
    out = STGMEDIUM{};
    const DWORD tymed = in.getTymed();
    if (tymed == TYMED_NULL && in.isNone())
        return S_OK;
    if (tymed == TYMED_HGLOBAL && in.isGlobal()) {
        auto bytes = in.getGlobal();
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        if (block == nullptr && bytes.size() > 0)
            return E_OUTOFMEMORY;
        // An empty moveable block cannot be locked, so the copy is skipped and the handle is
        // passed on as it is.
        if (bytes.size() > 0) {
            void* data = GlobalLock(block);
            if (data == nullptr) {
                GlobalFree(block);
                return E_OUTOFMEMORY;
            }
            std::memcpy(data, bytes.begin(), bytes.size());
            GlobalUnlock(block);
        }
        out.tymed = TYMED_HGLOBAL;
        out.hGlobal = block;
        return S_OK;
    }
    if (tymed == TYMED_FILE && in.isFileName()) {
        LPWSTR name = nullptr;
        const HRESULT hr = ReadTaskText(in.getFileName(), name);
        if (FAILED(hr))
            return hr;
        out.tymed = TYMED_FILE;
        out.lpszFileName = name;
        return S_OK;
    }
    return RPC_E_INVALID_DATA;
}

// Moves or copies source into target. When both hold global memory the bytes go into the target's
// existing block, so whoever supplied that handle sees them; otherwise target is released and
// takes over source whole. source is emptied or released only on success; after STG_E_MEDIUMFULL
// the caller still owns it.
HRESULT CopyMediumInto(STGMEDIUM& target, STGMEDIUM& source) noexcept
{
    if (target.tymed != TYMED_HGLOBAL || source.tymed != TYMED_HGLOBAL || target.hGlobal == nullptr) {
        ReleaseStgMedium(&target);
        target = source;
        // Cleared so that a later release of source does not free what target now owns.
        source = STGMEDIUM{};
        return S_OK;
    }
    const SIZE_T size = GlobalSize(source.hGlobal);
    // The block grows but never shrinks: 10 bytes copied into a 16-byte block leave its size at 16
    // and its last 6 bytes as they were.
    if (GlobalSize(target.hGlobal) < size && GlobalReAlloc(target.hGlobal, size, GMEM_MOVEABLE) == nullptr)
        return STG_E_MEDIUMFULL;
    if (size > 0) {
        const void* from = GlobalLock(source.hGlobal);
        void* to = GlobalLock(target.hGlobal);
        if (from != nullptr && to != nullptr)
            std::memcpy(to, from, size);
        // Each side is unlocked only if its own lock worked, before the failure is reported.
        if (from != nullptr)
            GlobalUnlock(source.hGlobal);
        if (to != nullptr)
            GlobalUnlock(target.hGlobal);
        if (from == nullptr || to == nullptr)
            return STG_E_MEDIUMFULL;
    }
    ReleaseStgMedium(&source);
    return S_OK;
}

} // namespace zrl::rpc
