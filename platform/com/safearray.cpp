/*
 * Implements arrays made of a descriptor and a separate data block, both taken from the COM task
 * allocator. The descriptor's feature flags decide how elements are treated: strings, interface
 * pointers and variants are duplicated and released one by one, other types are copied as raw
 * bytes. Creation goes from descriptor to bounds to zeroed data, and destruction releases
 * elements, then data, then descriptor. A lock count in the descriptor guards that life cycle:
 * while it is above zero, destroying or resizing is refused, so pointers handed out under a lock
 * stay valid.
 */
#include "platform/com/safearray.h"

#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

#include <atomic>
#include <cstring>
#include <limits>

namespace {

constexpr ULONG kMaxLocks = 65535;
// The flags that decide how elements are owned. SafeArrayCopyData requires them to be equal on
// both sides, since otherwise one side's elements would be released by the wrong rule.
constexpr USHORT kKindFlags = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;
// Storage the array does not own: never freed or reallocated by it.
constexpr USHORT kForeignStorage = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;

enum class ElementKind
{
    Plain,
    Bstr,
    Interface,
    Variant,
};

// Works from the feature flags and not from vt, so it also serves descriptors that carry no type.
// IUnknown and IDispatch share a kind because AddRef and Release are the same for both.
ElementKind KindOf(const SAFEARRAY* psa) noexcept
{
    if (psa->fFeatures & FADF_BSTR)
        return ElementKind::Bstr;
    if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH))
        return ElementKind::Interface;
    if (psa->fFeatures & FADF_VARIANT)
        return ElementKind::Variant;
    return ElementKind::Plain;
}

// Types that own nothing get no flag, which KindOf later reads as Plain.
USHORT FeaturesOf(VARTYPE vt) noexcept
{
    switch (vt) {
    case VT_BSTR:
        return FADF_BSTR;
    case VT_UNKNOWN:
        return FADF_UNKNOWN;
    case VT_DISPATCH:
        return FADF_DISPATCH;
    case VT_VARIANT:
        return FADF_VARIANT;
    default:
        return 0;
    }
}

// Dimension nDim (1-based, left to right) lives at rgsabound[cDims - nDim].
const SAFEARRAYBOUND& BoundOfDim(const SAFEARRAY* psa, UINT nDim) noexcept
{
    const SAFEARRAYBOUND* bounds = psa->rgsabound;
    return bounds[psa->cDims - nDim];
}

// Element count, or false on overflow of size_t.
bool CountElements(const SAFEARRAY* psa, std::size_t& count) noexcept
{
    const SAFEARRAYBOUND* bounds = psa->rgsabound;
    std::size_t n = 1;
    for (UINT i = 0; i < psa->cDims; ++i) {
        // Tests by division before multiplying, so the product itself never wraps. The zero check
        // avoids dividing by zero; a dimension with no elements makes the whole count 0.
        const std::size_t c = bounds[i].cElements;
        if (c != 0 && n > std::numeric_limits<std::size_t>::max() / c)
            return false;
        n *= c;
    }
    count = n;
    return true;
}

// Separate from the count because the element size can push an acceptable count over the limit. On
// failure bytes is left as it was.
bool DataBytes(const SAFEARRAY* psa, std::size_t& bytes) noexcept
{
    std::size_t count = 0;
    if (!CountElements(psa, count))
        return false;
    if (psa->cbElements != 0 && count > std::numeric_limits<std::size_t>::max() / psa->cbElements)
        return false;
    bytes = count * psa->cbElements;
    return true;
}

// Gives up what each element owns and then zeroes its slot, so that a second release finds only
// empty values. Plain elements own nothing, so the loop leaves at the first one and their bytes
// stay unchanged.
void ReleaseElements(ElementKind kind, void* data, std::size_t cb, std::size_t count) noexcept
{
    auto* bytes = static_cast<unsigned char*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* slot = bytes + i * cb;
        switch (kind) {
        case ElementKind::Bstr: {
            BSTR b;
            // Copied out through memcpy so that the slot's bytes are not read through a pointer of
            // another type.
            std::memcpy(&b, slot, sizeof b);
            SysFreeString(b);
            break;
        }
        case ElementKind::Interface: {
            IUnknown* p;
            std::memcpy(&p, slot, sizeof p);
            if (p != nullptr)
                p->Release();
            break;
        }
        case ElementKind::Variant:
            VariantClear(reinterpret_cast<VARIANT*>(slot));
            break;
        case ElementKind::Plain:
            return;
        }
        std::memset(slot, 0, cb);
    }
}

// Copies `count` elements into zeroed, uninitialised storage; on failure nothing is left
// allocated in `to`.
HRESULT CopyElements(ElementKind kind, const void* from, void* to, std::size_t cb, std::size_t count) noexcept
{
    if (kind == ElementKind::Plain) {
        if (count != 0)
            std::memcpy(to, from, count * cb);
        return S_OK;
    }
    const auto* src = static_cast<const unsigned char*>(from);
    auto* dst = static_cast<unsigned char*>(to);
    // All slots start as null pointers or empty variants, so null source strings can be skipped
    // and a half-finished copy can be cleaned up.
    std::memset(dst, 0, count * cb);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* s = src + i * cb;
        unsigned char* d = dst + i * cb;
        switch (kind) {
        case ElementKind::Bstr: {
            BSTR b;
            std::memcpy(&b, s, sizeof b);
            if (b != nullptr) {
                // Copies by byte length, which keeps embedded nulls and strings with an odd number
                // of bytes intact.
                BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b));
                if (copy == nullptr) {
                    // Slot i has received nothing yet, so only the i elements before it are
                    // released.
                    ReleaseElements(kind, dst, cb, i);
                    return E_OUTOFMEMORY;
                }
                std::memcpy(d, &copy, sizeof copy);
            }
            break;
        }
        case ElementKind::Interface: {
            IUnknown* p;
            std::memcpy(&p, s, sizeof p);
            // The new slot holds its own reference, so source and copy can be released
            // independently.
            if (p != nullptr)
                p->AddRef();
            std::memcpy(d, &p, sizeof p);
            break;
        }
        case ElementKind::Variant: {
            auto* target = reinterpret_cast<VARIANT*>(d);
            const HRESULT hr = VariantCopy(target, reinterpret_cast<const VARIANT*>(s));
            if (FAILED(hr)) {
                // The slot that failed is included. It was zeroed beforehand, so it is at least an
                // empty variant that VariantClear accepts.
                ReleaseElements(kind, dst, cb, i + 1);
                return hr;
            }
            break;
        }
        case ElementKind::Plain:
            break;
        }
    }
    return S_OK;
}

// Zeroing leaves the lock count at 0 and the data pointer null, the state that SafeArrayAllocData
// requires.
SAFEARRAY* AllocateDescriptor(UINT cDims) noexcept
{
    if (cDims == 0 || cDims > std::numeric_limits<USHORT>::max())
        return nullptr;
    // SAFEARRAY already contains one bound, so only cDims - 1 more are added: a three-dimensional
    // array needs room for two extra.
    const std::size_t bytes = sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
    auto* psa = static_cast<SAFEARRAY*>(CoTaskMemAlloc(bytes));
    if (psa == nullptr)
        return nullptr;
    std::memset(static_cast<void*>(psa), 0, bytes);
    psa->cDims = static_cast<USHORT>(cDims);
    return psa;
}

// Zeroed bytes are a valid empty state for every element kind: a null string, a null interface
// pointer or a VT_EMPTY variant. New arrays can therefore be released before anything has been
// stored in them.
void* AllocateZeroed(std::size_t bytes) noexcept
{
    void* p = CoTaskMemAlloc(bytes);
    if (p != nullptr)
        std::memset(p, 0, bytes == 0 ? 1 : bytes);
    return p;
}

// Read atomically because Lock and Unlock may change the count from other threads.
ULONG LockCount(const SAFEARRAY* psa) noexcept
{
    return std::atomic_ref<const ULONG>(psa->cLocks).load();
}

// The leftmost index varies fastest. For a 2 by 3 array with lower bounds 0, the indices {1, 2}
// give 1 + 2 * 2 = element 5, the last of six.
HRESULT OffsetOf(const SAFEARRAY* psa, const LONG* rgIndices, std::size_t& offset) noexcept
{
    std::size_t index = 0;
    std::size_t stride = 1;
    for (UINT k = 0; k < psa->cDims; ++k) {
        const SAFEARRAYBOUND& b = BoundOfDim(psa, k + 1);
        // Widened to 64 bits because the difference of two LONG values can exceed 32 bits, for
        // example with a lower bound of -2147483648.
        const std::int64_t rel = static_cast<std::int64_t>(rgIndices[k]) - b.lLbound;
        // Applies to every dimension, so a dimension with no elements rejects all indices.
        if (rel < 0 || rel >= static_cast<std::int64_t>(b.cElements))
            return DISP_E_BADINDEX;
        index += static_cast<std::size_t>(rel) * stride;
        stride *= b.cElements;
    }
    offset = index * psa->cbElements;
    return S_OK;
}

// Keeps the array locked for the lifetime of the guard.
class LockGuard
{
public:
    explicit LockGuard(SAFEARRAY* psa) noexcept : m_psa(psa), m_hr(SafeArrayLock(psa)) {}
    ~LockGuard()
    {
        if (SUCCEEDED(m_hr))
            SafeArrayUnlock(m_psa);
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    HRESULT Result() const noexcept { return m_hr; }

private:
    // Not owned; the guard changes the lock count and does not free the array.
    SAFEARRAY* m_psa;
    HRESULT m_hr;
};

} // namespace

namespace zrl {

// Returns 0 for types that cannot be elements, which SafeArrayAllocDescriptorEx turns into
// DISP_E_BADVARTYPE.
UINT SafeArrayElementSize(VARTYPE vt) noexcept
{
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
        return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return sizeof(void*);
    case VT_DECIMAL:
        return sizeof(DECIMAL);
    case VT_VARIANT:
        return sizeof(VARIANT);
    default:
        return 0;
    }
}

// Also answers 0 for a null array and for a count that overflows, so 0 alone does not prove that
// an array is empty.
std::size_t SafeArrayElementCount(const SAFEARRAY* psa) noexcept
{
    std::size_t count = 0;
    if (psa == nullptr || !CountElements(psa, count))
        return 0;
    return count;
}

} // namespace zrl

HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) noexcept
{
    if (ppsaOut == nullptr)
        return E_INVALIDARG;
    *ppsaOut = nullptr;
    // Checked here as well as in AllocateDescriptor, so that a bad dimension count is told apart
    // from a lack of memory.
    if (cDims == 0 || cDims > std::numeric_limits<USHORT>::max())
        return E_INVALIDARG;
    *ppsaOut = AllocateDescriptor(cDims);
    return *ppsaOut != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) noexcept
{
    if (ppsaOut == nullptr)
        return E_INVALIDARG;
    *ppsaOut = nullptr;
    const UINT size = zrl::SafeArrayElementSize(vt);
    if (size == 0)
        return DISP_E_BADVARTYPE;
    const HRESULT hr = SafeArrayAllocDescriptor(cDims, ppsaOut);
    if (FAILED(hr))
        return hr;
    (*ppsaOut)->cbElements = size;
    (*ppsaOut)->fFeatures = static_cast<USHORT>(FADF_HAVEVARTYPE | FeaturesOf(vt));
    (*ppsaOut)->vt = vt;
    return S_OK;
}

HRESULT SafeArrayAllocData(SAFEARRAY* psa) noexcept
{
    // Existing data is refused, because overwriting the pointer would leak the old block and
    // whatever its elements own.
    if (psa == nullptr || psa->pvData != nullptr)
        return E_INVALIDARG;
    std::size_t bytes = 0;
    if (!DataBytes(psa, bytes))
        return E_OUTOFMEMORY;
    // An array with zero elements still goes through the allocator, so its data pointer is set too
    // and a null one keeps meaning that no data was allocated.
    psa->pvData = AllocateZeroed(bytes);
    return psa->pvData != nullptr ? S_OK : E_OUTOFMEMORY;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) noexcept
{
    if (rgsabound == nullptr)
        return nullptr;
    SAFEARRAY* psa = nullptr;
    if (FAILED(SafeArrayAllocDescriptorEx(vt, cDims, &psa)))
        return nullptr;
    SAFEARRAYBOUND* bounds = psa->rgsabound;
    // Bounds are stored in reverse: {2, 3} from the caller ends up as rgsabound[1] = 2 and
    // rgsabound[0] = 3. The rightmost dimension is thus at index 0, where SafeArrayRedim looks for
    // it.
    for (UINT i = 0; i < cDims; ++i)
        bounds[cDims - 1 - i] = rgsabound[i];
    if (FAILED(SafeArrayAllocData(psa))) {
        // Freeing the descriptor is enough, since no data block exists at this point.
        CoTaskMemFree(psa);
        return nullptr;
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) noexcept
{
    const SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroyData(SAFEARRAY* psa) noexcept
{
    if (psa == nullptr)
        return E_INVALIDARG;
    // Refused while locked, because someone may still hold a pointer from SafeArrayAccessData.
    if (LockCount(psa) != 0)
        return DISP_E_ARRAYISLOCKED;
    if (psa->pvData == nullptr)
        return S_OK;
    ReleaseElements(KindOf(psa), psa->pvData, psa->cbElements, zrl::SafeArrayElementCount(psa));
    // Storage the array does not own stays attached. Owning kinds have had their slots zeroed by
    // now, so the block can be filled again.
    if (psa->fFeatures & kForeignStorage)
        return S_OK;
    CoTaskMemFree(psa->pvData);
    psa->pvData = nullptr;
    return S_OK;
}

HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) noexcept
{
    if (psa == nullptr)
        return E_INVALIDARG;
    if (LockCount(psa) != 0)
        return DISP_E_ARRAYISLOCKED;
    // Frees the descriptor alone. Data has to be destroyed beforehand, which is the order
    // SafeArrayDestroy follows.
    CoTaskMemFree(psa);
    return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) noexcept
{
    if (psa == nullptr)
        return S_OK;
    // If the data cannot be destroyed, the descriptor is kept and the caller still has a usable
    // array.
    const HRESULT hr = SafeArrayDestroyData(psa);
    if (FAILED(hr))
        return hr;
    return SafeArrayDestroyDescriptor(psa);
}

HRESULT SafeArrayLock(SAFEARRAY* psa) noexcept
{
    if (psa == nullptr)
        return E_INVALIDARG;
    std::atomic_ref<ULONG> locks(psa->cLocks);
    ULONG current = locks.load();
    // A failed exchange loads the current count into current, so the limit is tested again with
    // the fresh value before each attempt. At 65535 the call fails and the count does not wrap.
    do {
        if (current >= kMaxLocks)
            return E_UNEXPECTED;
    } while (!locks.compare_exchange_weak(current, current + 1));
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) noexcept
{
    if (psa == nullptr)
        return E_INVALIDARG;
    std::atomic_ref<ULONG> locks(psa->cLocks);
    ULONG current = locks.load();
    do {
        // An unlock without a matching lock is refused; going below 0 would wrap to a huge count
        // and leave the array locked for good.
        if (current == 0)
            return E_UNEXPECTED;
    } while (!locks.compare_exchange_weak(current, current - 1));
    return S_OK;
}

// A success has to be paired with SafeArrayUnaccessData. On a failed lock the output is null and
// there is nothing to undo.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) noexcept
{
    if (psa == nullptr || ppvData == nullptr)
        return E_INVALIDARG;
    const HRESULT hr = SafeArrayLock(psa);
    *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) noexcept
{
    return SafeArrayUnlock(psa);
}

// Takes no lock, so the caller has to hold one for as long as the pointer is in use.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData) noexcept
{
    if (psa == nullptr || rgIndices == nullptr || ppvData == nullptr || psa->pvData == nullptr)
        return E_INVALIDARG;
    std::size_t offset = 0;
    const HRESULT hr = OffsetOf(psa, rgIndices, offset);
    if (FAILED(hr))
        return hr;
    *ppvData = static_cast<unsigned char*>(psa->pvData) + offset;
    return S_OK;
}

// Gives the caller an independent element: a new string, an added reference or a copied variant
// that the caller has to release. Earlier contents of pv are overwritten without being released.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) noexcept
{
    if (pv == nullptr)
        return E_INVALIDARG;
    void* slot = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &slot);
    if (FAILED(hr))
        return hr;
    LockGuard lock(psa);
    if (FAILED(lock.Result()))
        return lock.Result();
    const ElementKind kind = KindOf(psa);
    if (kind == ElementKind::Variant) {
        auto* out = static_cast<VARIANT*>(pv);
        // VariantCopy clears its target first, so the caller's possibly uninitialised memory must
        // be made a valid empty variant.
        VariantInit(out);
        return VariantCopy(out, static_cast<const VARIANT*>(slot));
    }
    return CopyElements(kind, slot, pv, psa->cbElements, 1);
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv) noexcept
{
    void* slot = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &slot);
    if (FAILED(hr))
        return hr;
    const ElementKind kind = KindOf(psa);
    // For strings and interfaces a null pv is a legitimate value and stores an empty element; for
    // the other kinds pv has to point at data.
    if (pv == nullptr && kind != ElementKind::Bstr && kind != ElementKind::Interface)
        return E_INVALIDARG;
    LockGuard lock(psa);
    if (FAILED(lock.Result()))
        return lock.Result();
    // Build the new element aside so that a failed copy keeps the old one.
    alignas(VARIANT) unsigned char fresh[sizeof(VARIANT)] = {};
    const std::size_t cb = psa->cbElements;
    // fresh has room for one VARIANT. Plain elements may be larger, as they go straight into the
    // slot and do not use the buffer.
    if (cb > sizeof fresh && kind != ElementKind::Plain)
        return E_INVALIDARG;
    switch (kind) {
    case ElementKind::Plain:
        // memmove allows pv to point into the array's own storage.
        std::memmove(slot, pv, cb);
        return S_OK;
    case ElementKind::Bstr:
    case ElementKind::Interface:
        // pv is the element itself.
        hr = CopyElements(kind, &pv, fresh, sizeof pv, 1);
        break;
    case ElementKind::Variant:
        hr = CopyElements(kind, pv, fresh, sizeof(VARIANT), 1);
        break;
    }
    if (FAILED(hr))
        return hr;
    // The old element goes only after the new one exists, which also makes it possible to store an
    // element's own current value back into its slot.
    ReleaseElements(kind, slot, cb, 1);
    // Moves ownership from fresh to the slot, so fresh must not be released afterwards.
    std::memcpy(slot, fresh, cb);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) noexcept
{
    if (ppsaOut == nullptr)
        return E_INVALIDARG;
    *ppsaOut = nullptr;
    // A null source is copied as null and counts as success.
    if (psa == nullptr)
        return S_OK;
    SAFEARRAY* copy = AllocateDescriptor(psa->cDims);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    // The copy's data comes from the task allocator even when the source's does not, so the flags
    // for foreign storage must go, or the block would never be freed.
    copy->fFeatures = static_cast<USHORT>(psa->fFeatures & ~kForeignStorage);
    copy->cbElements = psa->cbElements;
    copy->vt = psa->vt;
    std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
    if (psa->pvData != nullptr) {
        std::size_t bytes = 0;
        if (!DataBytes(psa, bytes)) {
            CoTaskMemFree(copy);
            return E_OUTOFMEMORY;
        }
        copy->pvData = AllocateZeroed(bytes);
        const HRESULT hr = copy->pvData == nullptr ? E_OUTOFMEMORY
                                                   : CopyElements(KindOf(psa), psa->pvData, copy->pvData,
                                                                  psa->cbElements, zrl::SafeArrayElementCount(psa));
        if (FAILED(hr)) {
            // CopyElements has already released the elements it had made, so just the two blocks
            // remain; freeing a null data pointer does nothing.
            CoTaskMemFree(copy->pvData);
            CoTaskMemFree(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget) noexcept
{
    if (psaSource == nullptr || psaTarget == nullptr || psaSource->pvData == nullptr || psaTarget->pvData == nullptr)
        return E_INVALIDARG;
    if (psaSource == psaTarget)
        return S_OK;
    // Lower bounds are compared along with the counts, so arrays of equal size with different
    // index ranges do not match.
    if (psaSource->cDims != psaTarget->cDims || psaSource->cbElements != psaTarget->cbElements ||
        (psaSource->fFeatures & kKindFlags) != (psaTarget->fFeatures & kKindFlags) ||
        std::memcmp(psaSource->rgsabound, psaTarget->rgsabound, psaSource->cDims * sizeof(SAFEARRAYBOUND)) != 0)
        return E_INVALIDARG;
    std::size_t bytes = 0;
    if (!DataBytes(psaSource, bytes))
        return E_OUTOFMEMORY;
    const ElementKind kind = KindOf(psaSource);
    const std::size_t count = zrl::SafeArrayElementCount(psaSource);
    // The copy is built aside, so that a failure halfway leaves the target with its old elements.
    void* staging = AllocateZeroed(bytes);
    if (staging == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT hr = CopyElements(kind, psaSource->pvData, staging, psaSource->cbElements, count);
    if (SUCCEEDED(hr)) {
        ReleaseElements(kind, psaTarget->pvData, psaTarget->cbElements, count);
        if (bytes != 0)
            std::memcpy(psaTarget->pvData, staging, bytes);
    }
    // After a success the elements belong to the target, and after a failure CopyElements has
    // released them, so in both cases just the memory is freed.
    CoTaskMemFree(staging);
    return hr;
}

// Changes the rightmost dimension only. It varies slowest, so the surviving elements form an
// unbroken run at the front of the data. Going from 2 by 3 to 2 by 2 keeps elements 0 to 3 and
// releases 4 and 5; growing adds zeroed elements at the end.
HRESULT SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* psaboundNew) noexcept
{
    if (psa == nullptr || psaboundNew == nullptr || psa->cDims == 0)
        return E_INVALIDARG;
    if (LockCount(psa) != 0)
        return DISP_E_ARRAYISLOCKED;
    if (psa->fFeatures & (kForeignStorage | FADF_FIXEDSIZE))
        return E_INVALIDARG;
    SAFEARRAYBOUND& last = psa->rgsabound[0];
    if (psa->pvData == nullptr) {
        // Without data there is nothing to move; the new bound takes effect when the data is
        // allocated.
        last = *psaboundNew;
        return S_OK;
    }
    const std::size_t oldCount = zrl::SafeArrayElementCount(psa);
    const SAFEARRAYBOUND oldLast = last;
    // Set before sizing because DataBytes and the count read the bounds from the descriptor. Each
    // failure below has to put oldLast back, or the bounds would no longer match the data.
    last = *psaboundNew;
    std::size_t newBytes = 0;
    if (!DataBytes(psa, newBytes)) {
        last = oldLast;
        return E_OUTOFMEMORY;
    }
    const std::size_t newCount = zrl::SafeArrayElementCount(psa);
    void* data = AllocateZeroed(newBytes);
    if (data == nullptr) {
        last = oldLast;
        return E_OUTOFMEMORY;
    }
    const std::size_t kept = newCount < oldCount ? newCount : oldCount;
    auto* old = static_cast<unsigned char*>(psa->pvData);
    // Kept elements move as raw bytes and take their ownership along. Their old slots are
    // therefore not released, only those past the kept run.
    if (kept != 0)
        std::memcpy(data, old, kept * psa->cbElements);
    if (oldCount > kept)
        ReleaseElements(KindOf(psa), old + kept * psa->cbElements, psa->cbElements, oldCount - kept);
    CoTaskMemFree(old);
    psa->pvData = data;
    return S_OK;
}

HRESULT SafeArrayGetVartype(const SAFEARRAY* psa, VARTYPE* pvt) noexcept
{
    if (psa == nullptr || pvt == nullptr)
        return E_INVALIDARG;
    // The stored type is the more exact one. Without it the flags can still tell strings,
    // interfaces, variants and records, but not plain numbers, which end in E_INVALIDARG.
    if (psa->fFeatures & FADF_HAVEVARTYPE) {
        *pvt = psa->vt;
        return S_OK;
    }
    if (psa->fFeatures & FADF_BSTR)
        *pvt = VT_BSTR;
    else if (psa->fFeatures & FADF_UNKNOWN)
        *pvt = VT_UNKNOWN;
    else if (psa->fFeatures & FADF_DISPATCH)
        *pvt = VT_DISPATCH;
    else if (psa->fFeatures & FADF_VARIANT)
        *pvt = VT_VARIANT;
    else if (psa->fFeatures & FADF_RECORD)
        *pvt = VT_RECORD;
    else {
        *pvt = VT_EMPTY;
        return E_INVALIDARG;
    }
    return S_OK;
}

UINT SafeArrayGetDim(const SAFEARRAY* psa) noexcept
{
    return psa != nullptr ? psa->cDims : 0;
}

UINT SafeArrayGetElemsize(const SAFEARRAY* psa) noexcept
{
    return psa != nullptr ? psa->cbElements : 0;
}

HRESULT SafeArrayGetLBound(const SAFEARRAY* psa, UINT nDim, LONG* plLbound) noexcept
{
    if (psa == nullptr || plLbound == nullptr)
        return E_INVALIDARG;
    // Dimensions are numbered from 1, and BoundOfDim relies on this check, as it subtracts nDim
    // from the dimension count.
    if (nDim < 1 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    *plLbound = BoundOfDim(psa, nDim).lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(const SAFEARRAY* psa, UINT nDim, LONG* plUbound) noexcept
{
    if (psa == nullptr || plUbound == nullptr)
        return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = BoundOfDim(psa, nDim);
    *plUbound = static_cast<LONG>(static_cast<std::int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}
