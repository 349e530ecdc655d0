/*
 * Tags are the leaves of the address space: the code keeps their access rights and data types,
 * builds their item IDs by walking up the parent branches, and queues change notices for the
 * runtime. A change runs from Remove or a Notify method through QueueChange, which composes the ID
 * under the address space lock, to the delivery of the enclosing change scope. Data tags add
 * display texts, colours, a blink setting and a time zone, stored together by SetProperties and
 * read back either singly or as OPC item properties by number. The lock is taken again inside
 * methods that already hold it, so it has to stay re-entrant.
 */
#include "RuntimeLIB/addressspace/OPCNode.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/com/bstr.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"

#include <atomic>
#include <chrono>
#include <utility>

namespace {

// Every data tag takes the bias when it is made, a hundred thousand of them in one load;
// asking the system (a stat of the zone file) once a second is often enough.
LONG MachineTimeZoneBias()
{
    using Clock = std::chrono::steady_clock;
    // Both values are shared by all threads. Threads that find the cache stale at the same moment
    // each ask the system and store their own answer.
    static std::atomic<LONG> cachedBias{0};
    static std::atomic<Clock::rep> cachedAt{0}; // 0: never asked
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep at = cachedAt.load(std::memory_order_acquire);
    // The age is compared in the steady clock's own ticks, so a change of the wall clock neither
    // extends nor cuts short the second.
    if (at != 0 && now - at < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count())
        return cachedBias.load(std::memory_order_relaxed);
    LONG bias = 0;
    // A failed query counts as bias 0, and that answer is cached for a second like a real one.
    if (!GetTimeZoneBias(&bias))
        bias = 0;
    // The bias is stored before the time, and the time with release order: a thread that sees the
    // new time through its acquire load also sees a bias at least as new.
    cachedBias.store(bias, std::memory_order_relaxed);
    // A clock reading of exactly 0 is stored as 1, since 0 is reserved for the state before the
    // first query.
    cachedAt.store(now != 0 ? now : 1, std::memory_order_release);
    return bias;
}

} // namespace

// ---- COPCTag ---------------------------------------------------------------------------------

COPCTag::COPCTag() noexcept = default;

COPCTag::~COPCTag() = default;

// Read from the atomic without the lock, so a reader does not wait for a change to the tree; the
// setter does take the lock.
DWORD COPCTag::GetObjectAccessRights()
{
    return m_accessRights.load();
}

VARTYPE COPCTag::GetCanonicalDataType()
{
    return m_canonicalType.load();
}

void COPCTag::SetCanonicalDataType(VARTYPE vt)
{
    COPCAddressSpaceLock lock;
    m_canonicalType = vt;
}

VARTYPE COPCTag::GetDeviceDataType()
{
    return m_deviceType.load();
}

void COPCTag::SetDeviceDataType(VARTYPE vt)
{
    COPCAddressSpaceLock lock;
    m_deviceType = vt;
}

// Builds the ID from right to left, starting with the tag's own name. With tag PV in branch Unit1
// under branch Area, leaf separator "." and branch separator "/", the text grows from "PV" to
// "Unit1.PV" to "Area/Unit1.PV". On a failure the caller's string may hold only part of the ID.
HRESULT COPCTag::ComposeItemID(std::u16string& itemID)
{
    COPCAddressSpaceLock lock;
    itemID = m_name;
    zrl::ComPtr<IOPCBranchElement> parent(m_parent);
    bool first = true;
    while (parent) {
        // The root folder ends the walk before its name is read, so it adds neither a name nor a
        // separator.
        if (QueryInterfaceAs<IOPCRootFolder>(parent.Get()))
            break;
        // A parent that is not a node has no name to add; the walk ends there and what has been
        // composed so far counts as the whole ID.
        zrl::ComPtr<IOPCNode> node = QueryInterfaceAs<IOPCNode>(parent.Get());
        if (!node)
            break;
        LPWSTR text = nullptr;
        HRESULT hr = node->GetName(&text);
        if (FAILED(hr))
            return hr;
        std::u16string name = TakeCoTaskText(text);
        text = nullptr;
        // Only the join next to the tag uses the leaf separator. Each separator comes from the
        // branch on its left, so branches with different separators can be mixed in one ID.
        hr = first ? parent->GetLeafSeparator(&text) : parent->GetBranchSeparator(&text);
        if (FAILED(hr))
            return hr;
        itemID = name + TakeCoTaskText(text) + itemID;
        first = false;
        zrl::ComPtr<IOPCBranchElement> next;
        if (FAILED(node->GetParent(&next)))
            break;
        parent = std::move(next);
    }
    return S_OK;
}

HRESULT COPCTag::GetAccessRights(DWORD* rights)
{
    if (rights == nullptr)
        return E_INVALIDARG;
    *rights = GetObjectAccessRights();
    return S_OK;
}

// Any nonzero `device` selects the device's type, zero the canonical type that clients see;
// SetDataType makes the same choice.
HRESULT COPCTag::GetDataType(DWORD device, VARTYPE* vt)
{
    if (vt == nullptr)
        return E_INVALIDARG;
    *vt = device != 0 ? GetDeviceDataType() : GetCanonicalDataType();
    return S_OK;
}

HRESULT COPCTag::SetDataType(DWORD device, VARTYPE vt)
{
    if (device != 0)
        SetDeviceDataType(vt);
    else
        SetCanonicalDataType(vt);
    return S_OK;
}

HRESULT COPCTag::SetAccessRights(DWORD rights)
{
    COPCAddressSpaceLock lock;
    m_accessRights = rights;
    return S_OK;
}

HRESULT COPCTag::GetBrowseFlags(DWORD* flags)
{
    if (flags == nullptr)
        return E_INVALIDARG;
    *flags =
        IsHidden() ? (kBrowseNodeHidden | kBrowseComputed | kBrowseHidden) : (kBrowseComputed | kBrowseVisibleLeaf);
    return S_OK;
}

// A tag has no scan rate of its own and reports 0.
HRESULT COPCTag::GetScanRate(float* rate)
{
    if (rate == nullptr)
        return E_INVALIDARG;
    *rate = 0.0f;
    return S_OK;
}

HRESULT COPCTag::GetItemFlags(DWORD, DWORD* flags)
{
    return GetBrowseFlags(flags);
}

HRESULT COPCTag::GetItemPath(OPCNODEREF parentRef, OPCNODEREF stopRef, LPWSTR* path)
{
    if (path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    std::u16string text;
    const HRESULT hr = BuildItemPath(parentRef, stopRef, true, text);
    if (FAILED(hr))
        return hr;
    return OutText(text, path);
}

// Without an owner that offers the name space interface there is nobody to tell, so nothing is
// queued and the answer is S_OK. The lock is held from composing the ID to queuing it, so the ID
// fits the tree as it stands when the change is queued.
HRESULT COPCTag::QueueChange(DWORD kind, const VARIANT* argument)
{
    COPCAddressSpaceLock lock;
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace = QueryInterfaceAs<IOPCNameSpaceInternal>(m_owner);
    if (!nameSpace)
        return S_OK;
    std::u16string itemID;
    const HRESULT hr = ComposeItemID(itemID);
    if (FAILED(hr))
        return hr;
    // The runtime keys its item nodes by the canonical ID, which is upper case when names
    // are not case-sensitive.
    BOOL caseSensitive = TRUE;
    // The flag starts as TRUE, so when the name space cannot answer, the ID keeps its case.
    if (SUCCEEDED(nameSpace->GetNamesCaseSensitive(&caseSensitive)) && !caseSensitive)
        itemID = UpperCaseName(itemID);
    try {
        QueueItemChange(nameSpace.Get(), kind, std::move(itemID), argument);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Hides the tag and reports it once: a second call finds it hidden already and queues nothing. The
// parent's flags are invalidated before the notice is queued.
HRESULT COPCTag::RemoveLocked()
{
    COPCAddressSpaceLock lock;
    if (!Hide())
        return S_OK; // reported when it was hidden
    InvalidateParentFlags();
    return NotifyRemoved();
}

HRESULT COPCTag::Remove(BOOL, BOOL)
{
    // The scope is opened before RemoveLocked takes its lock, and Deliver is called after that
    // method has given it up again. Delivery runs even when the removal failed, and the removal's
    // error then takes precedence.
    COPCItemChangeScope scope;
    const HRESULT hr = RemoveLocked();
    const HRESULT delivered = scope.Deliver();
    return FAILED(hr) ? hr : delivered;
}

HRESULT COPCTag::NotifyRemoved()
{
    COPCItemChangeScope scope;
    const HRESULT hr = QueueChange(kItemChangeRemoved, nullptr);
    const HRESULT delivered = scope.Deliver();
    return FAILED(hr) ? hr : delivered;
}

HRESULT COPCTag::NotifySubtree(const VARIANT* argument)
{
    COPCItemChangeScope scope;
    const HRESULT hr = QueueChange(kItemChangeNotify, argument);
    const HRESULT delivered = scope.Deliver();
    return FAILED(hr) ? hr : delivered;
}

// ---- COPCDataTag -----------------------------------------------------------------------------

COPCDataTag::COPCDataTag() noexcept
{
    m_timeZone = MachineTimeZoneBias();
}

COPCDataTag::~COPCDataTag() = default;

// The strings are copied before the lock is taken, which keeps those allocations out of the locked
// section. StoreProperties does not touch the time zone, so it is set separately here.
void COPCDataTag::SetProperties(const Properties& properties)
{
    Properties copy = properties;
    COPCAddressSpaceLock lock;
    StoreProperties(std::move(copy));
    m_timeZone = properties.timeZone;
}

// The caller holds the lock. The nine texts share one heap block that exists only while at least
// one of them is not empty; a tag without texts carries just a null pointer. The block is const
// and is replaced as a whole, never edited. The initialisers go by position, so their order must
// match the members of Texts.
void COPCDataTag::StoreProperties(Properties&& properties)
{
    const bool anyText = !properties.euUnits.empty() || !properties.description.empty() ||
                         !properties.closeLabel.empty() || !properties.openLabel.empty() ||
                         !properties.defDisplay.empty() || !properties.bmpFile.empty() ||
                         !properties.soundFile.empty() || !properties.htmlFile.empty() || !properties.aviFile.empty();
    if (anyText)
        m_texts = std::make_unique<const Texts>(
            Texts{std::move(properties.euUnits), std::move(properties.description), std::move(properties.closeLabel),
                  std::move(properties.openLabel), std::move(properties.defDisplay), std::move(properties.bmpFile),
                  std::move(properties.soundFile), std::move(properties.htmlFile), std::move(properties.aviFile)});
    else
        m_texts.reset();
    m_fgColor = properties.fgColor;
    m_bkColor = properties.bkColor;
    m_blink = properties.blink;
}

// Serves all the text getters through a pointer to member; a tag without a text block yields an
// empty text. The lock has to last until OutText returns, because the view points into the block
// that SetProperties may replace.
HRESULT COPCDataTag::CopyText(std::u16string Texts::*member, LPWSTR* text)
{
    COPCAddressSpaceLock lock;
    return OutText(m_texts ? std::u16string_view((*m_texts).*member) : std::u16string_view(), text);
}

std::u16string COPCDataTag::GetAVIFileText()
{
    COPCAddressSpaceLock lock;
    return m_texts ? m_texts->aviFile : std::u16string();
}

DWORD COPCDataTag::GetBkColorValue()
{
    COPCAddressSpaceLock lock;
    return m_bkColor;
}

DWORD COPCDataTag::GetBlinkValue()
{
    COPCAddressSpaceLock lock;
    return m_blink;
}

HRESULT COPCDataTag::GetCloseLabel(LPWSTR* text)
{
    return CopyText(&Texts::closeLabel, text);
}
HRESULT COPCDataTag::GetDescription(LPWSTR* text)
{
    return CopyText(&Texts::description, text);
}
HRESULT COPCDataTag::GetEUUnits(LPWSTR* text)
{
    return CopyText(&Texts::euUnits, text);
}
HRESULT COPCDataTag::GetOpenLabel(LPWSTR* text)
{
    return CopyText(&Texts::openLabel, text);
}
HRESULT COPCDataTag::GetDefDisplay(LPWSTR* text)
{
    return CopyText(&Texts::defDisplay, text);
}
HRESULT COPCDataTag::GetBMPFile(LPWSTR* text)
{
    return CopyText(&Texts::bmpFile, text);
}
HRESULT COPCDataTag::GetSoundFile(LPWSTR* text)
{
    return CopyText(&Texts::soundFile, text);
}
HRESULT COPCDataTag::GetHTMLFile(LPWSTR* text)
{
    return CopyText(&Texts::htmlFile, text);
}
HRESULT COPCDataTag::GetAVIFile(LPWSTR* text)
{
    return CopyText(&Texts::aviFile, text);
}

HRESULT COPCDataTag::GetFgColor(DWORD* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    *value = m_fgColor;
    return S_OK;
}

HRESULT COPCDataTag::GetBkColor(DWORD* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    *value = GetBkColorValue();
    return S_OK;
}

HRESULT COPCDataTag::GetBlink(DWORD* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    *value = GetBlinkValue();
    return S_OK;
}

HRESULT COPCDataTag::GetTimeZone(LONG* bias)
{
    if (bias == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    *bias = m_timeZone;
    return S_OK;
}

// S_FALSE means not supported and is still a success code, so callers must compare with S_OK. The
// range limits 102 to 105 apply only to floating-point tags and the labels 106 and 107 only to
// Boolean ones: a VT_I4 tag answers S_FALSE for 102, a VT_R8 tag S_OK.
HRESULT COPCDataTag::IsPropertySupported(DWORD propertyID)
{
    const VARTYPE vt = GetCanonicalDataType();
    switch (propertyID) {
    case 100:
    case 101:
    case 108:
    case 200:
    case 201:
    case 202:
    case 203:
    case 204:
    case 205:
    case 206:
    case 207:
        return S_OK;
    case 102:
    case 103:
    case 104:
    case 105:
        return vt == VT_R4 || vt == VT_R8 ? S_OK : S_FALSE;
    case 106:
    case 107:
        return vt == VT_BOOL ? S_OK : S_FALSE;
    default:
        return S_FALSE;
    }
}

// Collects the result in a local variant and touches `value` only at the end. `value` must be
// initialised on entry, because its old contents are freed; after an error it is VT_EMPTY. The
// tag's data type is not consulted here, unlike in IsPropertySupported.
HRESULT COPCDataTag::GetPropertyValue(DWORD propertyID, LCID, VARIANT* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    zrl::UniqueVariant local;
    HRESULT hr = S_OK;
    zrl::TaskMemPtr<WCHAR> text;
    bool isText = false;
    // The getter has already run when the body starts, and the setter captures its variable by
    // reference, so it reads the filled value. After a failure the local variant stays empty.
    auto number = [&](HRESULT result, VARTYPE vt, auto setter) {
        hr = result;
        if (SUCCEEDED(hr)) {
            local->vt = vt;
            setter();
        }
    };
    switch (propertyID) {
    case 100:
        hr = GetEUUnits(text.put());
        isText = true;
        break;
    case 101:
        hr = GetDescription(text.put());
        isText = true;
        break;
    case 106:
        hr = GetCloseLabel(text.put());
        isText = true;
        break;
    case 107:
        hr = GetOpenLabel(text.put());
        isText = true;
        break;
    case 200:
        hr = GetDefDisplay(text.put());
        isText = true;
        break;
    case 204:
        hr = GetBMPFile(text.put());
        isText = true;
        break;
    case 205:
        hr = GetSoundFile(text.put());
        isText = true;
        break;
    case 206:
        hr = GetHTMLFile(text.put());
        isText = true;
        break;
    case 207:
        hr = GetAVIFile(text.put());
        isText = true;
        break;
    case 102:
    case 103:
    case 104:
    case 105: {
        double d = 0;
        const HRESULT r = propertyID == 102   ? GetHighEU(&d)
                          : propertyID == 103 ? GetLowEU(&d)
                          : propertyID == 104 ? GetHighIR(&d)
                                              : GetLowIR(&d);
        number(r, VT_R8, [&] { local->dblVal = d; });
        break;
    }
    case 108: {
        LONG bias = 0;
        number(GetTimeZone(&bias), VT_I4, [&] { local->lVal = bias; });
        break;
    }
    case 201:
    case 202: {
        DWORD colour = 0;
        // The colour travels as a signed VT_I4 with its bits unchanged: 0xFF000000 arrives as
        // -16777216.
        number(propertyID == 201 ? GetFgColor(&colour) : GetBkColor(&colour), VT_I4,
               [&] { local->lVal = static_cast<LONG>(colour); });
        break;
    }
    case 203: {
        DWORD blink = 0;
        number(GetBlink(&blink), VT_BOOL, [&] { local->boolVal = blink != 0 ? VARIANT_TRUE : VARIANT_FALSE; });
        break;
    }
    default:
        hr = OPC_E_INVALID_PID;
        break;
    }
    if (isText) {
        if (SUCCEEDED(hr)) {
            const std::u16string s = text ? std::u16string(text.get()) : std::u16string();
            local->vt = VT_BSTR;
            local->bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
            // A null BSTR is a valid empty string, so only a null result for a text with
            // characters counts as out of memory. The error then travels inside the variant as
            // VT_ERROR, while the method itself still answers success.
            if (local->bstrVal == nullptr && !s.empty()) {
                local->vt = VT_ERROR;
                local->scode = CountOutOfMemory(E_OUTOFMEMORY);
            }
        }
    }
    ClearVariant(value);
    VariantInit(value);
    if (SUCCEEDED(hr))
        VariantCopy(value, local.get());
    return hr;
}
