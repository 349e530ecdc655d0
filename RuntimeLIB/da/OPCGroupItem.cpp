/*
 * Keeps one client's view of an item: values from the node are converted to the client's type,
 * tested for change, stored and queued in the runtime group. The setters for the client handle,
 * property, node, requested type and groups end in PublishDeliverySettings, because deliveries
 * work from that copy. UpdateValue is the filtered way in, through StoreIfChanged; LoadValue reads
 * the node itself and skips that filter. TakeValue and TakeValues hand out the record and clear
 * the changed flag, while ReadValue and ReadIfFresh leave it alone. A node must be set before the
 * requested type, the attributes or LoadValue can work.
 */
#include "RuntimeLIB/da/OPCGroupItem.h"

#include "RuntimeLIB/addressspace/OPCItemNode.h"
#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "RuntimeLIB/da/OPCDAInterfaces.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "RuntimeLIB/framework/OPCVarType.h"
#include "RuntimeLIB/framework/OPCVariant.h"
#include "platform/base/critical_section.h"
#include "platform/com/comtime.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"

#include <cmath>

namespace {

// Replaces the destination's content with a copy of the source; a failed copy leaves VT_ERROR.
void StoreVariantCopy(VARIANT* destination, const VARIANT* source) noexcept
{
    // The destination must already be an initialised VARIANT, since its old content is freed here,
    // and it must not be the source itself.
    VariantClear(destination);
    CopyVariant(destination, source);
}

// Types no value can be delivered in: references, objects and the empty kinds, and a bare
// VARIANT (an array of them is fine).
bool IsDeliverableType(VARTYPE vt) noexcept
{
    if ((vt & VT_BYREF) != 0)
        return false;
    // The mask strips VT_ARRAY, so an array is judged by its element type: VT_ARRAY | VT_UNKNOWN
    // is refused like VT_UNKNOWN, while VT_ARRAY | VT_VARIANT gets through the VT_VARIANT case.
    switch (vt & VT_TYPEMASK) {
    case VT_NULL:
    case VT_UNKNOWN:
    case VT_DISPATCH:
    case VT_RECORD:
        return false;
    case VT_VARIANT:
        return (vt & VT_ARRAY) != 0;
    default:
        return true;
    }
}

// A value the client reads in its requested type; a value that cannot be has the conversion's
// failure as its result. Values without content and failures pass unchanged.
void ConvertDelivery(IOPCItemNode* node, VARTYPE requested, LCID locale, HRESULT* result, WORD* quality,
                     VARIANT* value) noexcept
{
    // A requested type of VT_EMPTY means the client takes the value in whatever type the node
    // delivers.
    if (node == nullptr || requested == VT_EMPTY || value->vt == requested || value->vt == VT_EMPTY || FAILED(*result))
        return;
    // The conversion works in place, so a caller whose value is shared with others must pass a
    // copy, as UpdateValue does.
    const HRESULT hr = node->ConvertForRead(value, requested, locale);
    if (FAILED(hr)) {
        // Clearing leaves VT_EMPTY, so a failed conversion never shows the client a value in a
        // type it did not ask for.
        VariantClear(value);
        *result = hr;
        *quality = OPC_QUALITY_BAD;
    }
}

} // namespace

COPCGroupItem::COPCGroupItem()
{
    // A new item thus passes the age test of ReadIfFresh, but it still yields no value: m_result
    // starts as E_FAIL, and ReadValue answers S_FALSE for a failed result.
    CoFileTimeNow(&m_timestamp);
}

COPCGroupItem::~COPCGroupItem()
{
    // The reference is dropped in the body, while the other members, the locks included, still
    // exist.
    m_node.Release();
}

HRESULT COPCGroupItem::CreateInstance(IOPCInternalGroupItem** item)
{
    return CountOutOfMemory(
        zrl::CreateComInstance<COPCGroupItem>(nullptr, IOPCInternalGroupItem::kIID, reinterpret_cast<void**>(item)));
}

LONG COPCGroupItem::GetLiveCount() noexcept
{
    LONG live = 0;
    LONG total = 0;
    OPCGetInstanceCounts(kCountGroupItem, &live, &total);
    return live;
}

LONG COPCGroupItem::GetCreatedCount() noexcept
{
    LONG live = 0;
    LONG total = 0;
    OPCGetInstanceCounts(kCountGroupItem, &live, &total);
    return total;
}

// ---- Identity -------------------------------------------------------------------------------

HRESULT COPCGroupItem::SetActive(BOOL active)
{
    zrl::CriticalSectionLock lock(m_itemCs);
    // The flag is not among the delivery settings, so nothing is published: UpdateValue stores and
    // queues values whether the item is active or not.
    m_active = active;
    return S_OK;
}

HRESULT COPCGroupItem::IsActive()
{
    zrl::CriticalSectionLock lock(m_itemCs);
    return m_active ? S_OK : S_FALSE;
}

HRESULT COPCGroupItem::SetClientHandle(OPCHANDLE handle)
{
    zrl::CriticalSectionLock lock(m_itemCs);
    m_clientHandle = handle;
    // Without this, changes queued by UpdateValue would still carry the old handle.
    PublishDeliverySettings();
    return S_OK;
}

HRESULT COPCGroupItem::GetClientHandle(OPCHANDLE* handle)
{
    if (handle == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_itemCs);
    *handle = m_clientHandle;
    return S_OK;
}

HRESULT COPCGroupItem::SetServerHandle(OPCHANDLE handle)
{
    zrl::CriticalSectionLock lock(m_itemCs);
    m_serverHandle = handle;
    return S_OK;
}

HRESULT COPCGroupItem::GetServerHandle(OPCHANDLE* handle)
{
    if (handle == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_itemCs);
    *handle = m_serverHandle;
    return S_OK;
}

HRESULT COPCGroupItem::SetPropertyID(DWORD propertyID)
{
    zrl::CriticalSectionLock lock(m_itemCs);
    m_propertyID = propertyID;
    // Engineering units belong to the node and property together: any property other than 0 has
    // none. Forgetting them also clears the plain flag in the published copy, so the next delivery
    // takes the longer path and asks again.
    m_euKnown = false;
    PublishDeliverySettings();
    return S_OK;
}

HRESULT COPCGroupItem::GetPropertyID(DWORD* propertyID)
{
    if (propertyID == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_itemCs);
    *propertyID = m_propertyID;
    return S_OK;
}

HRESULT COPCGroupItem::GetElementKey(DWORD* key)
{
    return GetPropertyID(key);
}

HRESULT COPCGroupItem::SetItemID(LPCWSTR itemID)
{
    try {
        // The copy is made before the lock is taken, so a failed allocation leaves the old ID in
        // place. After the swap the old text is freed once the lock is gone, as locals are
        // destroyed in reverse order. A null ID is stored as an empty one.
        std::u16string text = itemID != nullptr ? std::u16string(itemID) : std::u16string();
        zrl::CriticalSectionLock lock(m_itemCs);
        m_itemID.swap(text);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCGroupItem::GetItemID(LPWSTR* itemID)
{
    if (itemID == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_itemCs);
    return WStringToCoTaskMem(m_itemID, itemID);
}

HRESULT COPCGroupItem::SetItemNode(IOPCItemNode* node)
{
    // This takes a reference to the new node and, after the swap, holds the old one. It is
    // declared outside the locked block so that the old node, whose last reference this may be, is
    // released without the item lock.
    zrl::ComPtr<IOPCItemNode> previous(node);
    {
        zrl::CriticalSectionLock lock(m_itemCs);
        m_node.Swap(previous);
        m_euKnown = false;
        PublishDeliverySettings();
    }
    return S_OK;
}

HRESULT COPCGroupItem::GetItemNode(IOPCItemNode** node)
{
    if (node == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_itemCs);
    *node = m_node.Get();
    // An item without a node is an error here, with the output left null; otherwise the caller
    // gets a reference of its own to release.
    if (*node == nullptr)
        return E_POINTER;
    (*node)->AddRef();
    return S_OK;
}

HRESULT COPCGroupItem::GetRequestedDataType(VARTYPE* vt)
{
    if (vt == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_itemCs);
    *vt = m_requestedType;
    return S_OK;
}

HRESULT COPCGroupItem::SetRequestedDataType(VARTYPE vt)
{
    if (!IsValidVarType(vt) || !IsDeliverableType(vt))
        return OPC_E_BADTYPE;
    zrl::CriticalSectionLock lock(m_itemCs);
    if (!m_node)
        return E_POINTER;
    // The node has the last word on the type, so it must be set first. Any success code other than
    // S_OK, such as S_FALSE, counts as a refusal and leaves the old type in force.
    const HRESULT hr = m_node->ValidateRequestedType(m_propertyID, vt);
    if (FAILED(hr))
        return hr;
    if (hr != S_OK)
        return OPC_E_BADTYPE;
    m_requestedType = vt;
    PublishDeliverySettings();
    // What the client reads next is in the new type.
    zrl::CriticalSectionLock valueLock(m_valueCs);
    // The stored value is converted from its present form, not read again from the node. If that
    // fails, the record turns into a failure with bad quality. The changed flag and the timestamp
    // stay as they were, and nothing is queued.
    ConvertDelivery(m_node.Get(), m_requestedType, m_locale, &m_result, &m_quality, m_value.get());
    return S_OK;
}

HRESULT COPCGroupItem::GetCanonicalDataType(VARTYPE* vt)
{
    if (vt == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_itemCs);
    if (!m_node)
        return E_POINTER;
    return m_node->GetCanonicalDataType(m_propertyID, vt, 0);
}

HRESULT COPCGroupItem::GetAccessRights(DWORD* rights)
{
    if (rights == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_itemCs);
    if (!m_node)
        return E_POINTER;
    return m_node->GetAccessRights(m_propertyID, rights);
}

HRESULT COPCGroupItem::GetAccessPath(LPWSTR* accessPath)
{
    if (accessPath == nullptr)
        return E_INVALIDARG;
    *accessPath = nullptr;
    zrl::CriticalSectionLock lock(m_itemCs);
    if (!m_node)
        return E_POINTER;
    return m_node->GetAccessPath(accessPath);
}

HRESULT COPCGroupItem::GetEUInfo(VARIANT* info)
{
    if (info == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_itemCs);
    // Only property 0, the item's value, has engineering units. For the others the answer is an
    // empty VARIANT and success, even without a node; info must be initialised, as it is cleared
    // rather than overwritten.
    if (m_propertyID != 0) {
        VariantClear(info);
        return S_OK;
    }
    if (!m_node)
        return E_POINTER;
    return m_node->GetEUInfo(info);
}

HRESULT COPCGroupItem::GetEURangeLocked(double* span)
{
    // A span exists only for the value itself, so this fails where GetEUTypeLocked succeeds with
    // type 0. UpdateValue therefore asks for the type first and for the span only when the type is
    // analog.
    if (m_propertyID != 0)
        return E_FAIL;
    if (!m_node)
        return E_POINTER;
    return m_node->GetEUSpan(span);
}

HRESULT COPCGroupItem::GetEURange(double* span)
{
    if (span == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_itemCs);
    return GetEURangeLocked(span);
}

HRESULT COPCGroupItem::GetEUTypeLocked(DWORD* type)
{
    // Type 0 is OPC_NOENUM, so an item on another property is never treated as analog and no
    // deadband is applied to it.
    if (m_propertyID != 0) {
        *type = 0;
        return S_OK;
    }
    if (!m_node)
        return E_POINTER;
    return m_node->GetEUType(type);
}

HRESULT COPCGroupItem::GetEUType(DWORD* type)
{
    if (type == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_itemCs);
    return GetEUTypeLocked(type);
}

HRESULT COPCGroupItem::Attach(IOPCInternalGroup* group)
{
    // The group is asked before the item lock is taken: it may hold its own locks around us.
    BOOL updateTimestamp = TRUE;
    BOOL forceUpdate = FALSE;
    LCID locale = 0;
    // Without a group the defaults above apply, so attaching null also resets the flags and locale
    // left by an earlier group. Any answer but S_OK, a failure included, turns the flag off.
    if (group != nullptr) {
        updateTimestamp = group->IsAlwaysUpdateTimestamp() == S_OK;
        forceUpdate = group->IsAlwaysForceUpdate() == S_OK;
        group->GetLocaleID(&locale);
    }
    zrl::CriticalSectionLock lock(m_itemCs);
    // The pointer is stored without a reference, so the group has to outlive the attachment or
    // attach null before it goes.
    m_group = group;
    m_updateTimestamp = updateTimestamp;
    m_forceUpdate = forceUpdate;
    m_locale = locale;
    PublishDeliverySettings();
    return S_OK;
}

HRESULT COPCGroupItem::GetGroup(IOPCInternalGroup** group)
{
    if (group == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_itemCs);
    *group = m_group;
    if (*group == nullptr)
        return E_FAIL;
    (*group)->AddRef();
    return S_OK;
}

HRESULT COPCGroupItem::SetRuntimeGroup(IOPCInternalRuntimeGroup* runtimeGroup)
{
    DWORD mode = kSubscriptionModeQueue;
    // Asked before the item lock is taken, as in Attach, so the runtime group is free to use its
    // own locks.
    const bool haveMode = runtimeGroup != nullptr && SUCCEEDED(runtimeGroup->GetSubscriptionMode(&mode));
    zrl::CriticalSectionLock lock(m_itemCs);
    m_runtimeGroup = runtimeGroup;
    // With a null runtime group or a failed query the earlier mode stays. The null pointer alone
    // is enough to stop UpdateValue and LoadValue from queuing.
    if (haveMode)
        m_subscriptionMode = mode;
    PublishDeliverySettings();
    return S_OK;
}

HRESULT COPCGroupItem::GetItemAttributes(OPCITEMATTRIBUTES* attributes)
{
    if (attributes == nullptr)
        return E_INVALIDARG;
    // The pointers and the EU variant are put in an empty state first, so the caller can clean up
    // the structure after any later failure.
    attributes->szAccessPath = nullptr;
    attributes->szItemID = nullptr;
    attributes->pBlob = nullptr;
    attributes->dwBlobSize = 0;
    VariantInit(&attributes->vEUInfo);

    zrl::ComPtr<IOPCItemNode> node;
    IOPCInternalGroup* group = nullptr;
    std::u16string itemID;
    zrl::UniqueVariant euInfo;
    {
        zrl::CriticalSectionLock lock(m_itemCs);
        attributes->bActive = m_active;
        attributes->hClient = m_clientHandle;
        attributes->vtRequestedDataType = m_requestedType;
        attributes->hServer = m_serverHandle;
        // GetAccessRights, GetCanonicalDataType and GetEUInfo enter the item lock again. That
        // works because a critical section lets its owning thread re-enter, and holding it
        // throughout keeps the answers about one and the same node and property.
        HRESULT hr = GetAccessRights(&attributes->dwAccessRights);
        if (SUCCEEDED(hr))
            hr = GetCanonicalDataType(&attributes->vtCanonicalDataType);
        if (SUCCEEDED(hr)) {
            DWORD euType = 0;
            hr = GetEUTypeLocked(&euType);
            attributes->dwEUType = static_cast<OPCEUTYPE>(euType);
        }
        if (SUCCEEDED(hr))
            hr = GetEUInfo(euInfo.get());
        if (FAILED(hr))
            return hr;
        // Node, group and item ID are copied out so that the rest can run without the lock. The
        // references keep both objects alive even if another thread changes the links meanwhile.
        node = m_node;
        group = m_group;
        if (group != nullptr)
            group->AddRef();
        try {
            itemID = m_itemID;
        } catch (const std::bad_alloc&) {
            if (group != nullptr)
                group->Release();
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    // Takes over the reference added under the lock, so each return below releases it.
    zrl::ComPtr<IOPCInternalGroup> owner = zrl::ComPtr<IOPCInternalGroup>::Adopt(group);

    // The access path is reported only when the item namespace says it keeps them. The group
    // and the server are asked without the item lock: the group takes its own lock, which it
    // holds while it reaches its items.
    bool reportPath = false;
    HRESULT hr = S_OK;
    // An item that is not attached to a group fails here, although its own attributes were read
    // successfully.
    if (!owner) {
        hr = E_FAIL;
    } else {
        zrl::ComPtr<IOPCInternalServer> server;
        hr = owner->GetServer(&server);
        zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
        if (SUCCEEDED(hr))
            hr = server ? server->GetNameSpace(&nameSpace) : E_FAIL;
        if (SUCCEEDED(hr))
            reportPath = nameSpace && nameSpace->ReservedQuery() == S_OK;
    }
    zrl::TaskMemPtr<OLECHAR> accessPath;
    zrl::TaskMemPtr<OLECHAR> id;
    // The node cannot be null here: GetAccessRights above would have failed with E_POINTER.
    if (SUCCEEDED(hr))
        hr = reportPath ? node->GetAccessPath(accessPath.put()) : WStringToCoTaskMem(u"", accessPath.put());
    if (SUCCEEDED(hr))
        hr = WStringToCoTaskMem(itemID, id.put());
    if (FAILED(hr))
        return hr;
    // Ownership passes to the caller only once everything has succeeded; until then the local
    // holders free the memory on each early return.
    attributes->vEUInfo = euInfo.release();
    attributes->szAccessPath = accessPath.release();
    attributes->szItemID = id.release();
    return S_OK;
}

// ---- Value record ---------------------------------------------------------------------------

HRESULT COPCGroupItem::GetPercentDeadband(FLOAT* deadband)
{
    if (deadband == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_valueCs);
    *deadband = m_deadband;
    return S_OK;
}

HRESULT COPCGroupItem::SetPercentDeadband(FLOAT deadband)
{
    zrl::CriticalSectionLock lock(m_valueCs);
    // The value is a percentage of the engineering unit span. The starting value -1 means the item
    // has none of its own, and UpdateValue then uses the group's.
    m_deadband = deadband;
    return S_OK;
}

HRESULT COPCGroupItem::SetLastUpdateTime(FILETIME* time)
{
    if (time == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_valueCs);
    m_lastUpdateTime = *time;
    return S_OK;
}

HRESULT COPCGroupItem::GetChangedFlag(BOOL* changed)
{
    if (changed == nullptr)
        return E_INVALIDARG;
    // Looking does not reset the flag; it stays set until TakeValue or TakeValues fetches the
    // record.
    zrl::CriticalSectionLock lock(m_valueCs);
    *changed = m_changed;
    return S_OK;
}

bool COPCGroupItem::ExceedsDeadband(const VARIANT& value, double deadband, double span) const
{
    // An empty stored value counts as 0, so the first analog number is measured from zero.
    double oldValue = 0.0;
    if (m_value->vt != VT_EMPTY) {
        zrl::UniqueVariant converted;
        if (FAILED(ConvertVariant(converted.get(), m_value.get(), 0, VT_R8)))
            return true;
        oldValue = converted->dblVal;
    }
    zrl::UniqueVariant converted;
    if (FAILED(ConvertVariant(converted.get(), &value, 0, VT_R8)))
        return true;
    const double newValue = converted->dblVal;
    // The comparison is strict. With a deadband of 5 percent and a span of 200 the limit is 5 *
    // 200 * 0.01 = 10: going from 50 to 60 is no change, going to 61 is one. A deadband of 0 lets
    // any difference through.
    return std::fabs(newValue - oldValue) > deadband * span * 0.01;
}

void COPCGroupItem::PublishDeliverySettings()
{
    // Taken inside the item lock, which the caller holds; the opposite order could deadlock. Each
    // method that alters one of the fields below has to call this before it gives up the item
    // lock, or deliveries go on with the old settings.
    zrl::CriticalSectionLock valueLock(m_valueCs);
    m_delivery.forceUpdate = m_forceUpdate != FALSE;
    m_delivery.updateTimestamp = m_updateTimestamp != FALSE;
    m_delivery.clientHandle = m_clientHandle;
    m_delivery.mode = m_subscriptionMode;
    m_delivery.runtimeGroup = m_runtimeGroup;
    m_delivery.requestedType = m_requestedType;
    // While the units are unknown the item does not count as plain, which sends the next delivery
    // through the path that asks for them.
    m_delivery.plain = m_euKnown && !m_euAnalog;
}

bool COPCGroupItem::StoreIfChanged(const Delivery& settings, HRESULT result, const FILETIME& timestamp, WORD quality,
                                   const VARIANT& value, bool analog, double deadband, double span)
{
    // With this setting the record's time follows each delivery, even one that turns out to be no
    // change, so ReadIfFresh keeps seeing an unchanged value as recent.
    if (settings.updateTimestamp)
        m_timestamp = timestamp;
    bool changed = false;
    // The order of the tests matters: a new result or quality is a change whatever the value. Only
    // then are equal failures and equal bad qualities dismissed, since their value says nothing,
    // except for a last known value, which is still compared. As m_result starts as E_FAIL, the
    // first successful delivery is a change.
    if (settings.forceUpdate)
        changed = true;
    else if (result != m_result)
        changed = true;
    else if (quality != m_quality)
        changed = true;
    else if (FAILED(result))
        changed = false;
    else if (IsQualityBad(quality) && !IsQualityLastKnown(quality))
        changed = false;
    else if (analog)
        changed = ExceedsDeadband(value, deadband, span);
    else
        changed = !VariantEqual(value, *m_value);
    if (!changed)
        return false;
    m_timestamp = timestamp;
    if (SUCCEEDED(result)) {
        m_quality = quality;
        m_result = result;
        StoreVariantCopy(m_value.get(), &value);
    } else {
        // This equals the OPC_QUALITY_BAD that ConvertDelivery reports, so the same conversion
        // failure delivered again compares equal and is not queued each time.
        m_quality = 0;
        m_result = result;
        m_value = zrl::UniqueVariant();
    }
    m_changed = TRUE;
    return true;
}

HRESULT COPCGroupItem::UpdateValue(HRESULT* result, FILETIME* /*updateTime*/, FILETIME* timestamp, WORD* quality,
                                   VARIANT* delivered)
{
    if (result == nullptr || timestamp == nullptr || quality == nullptr || delivered == nullptr)
        return E_INVALIDARG;

    // Most values need neither a conversion nor a deadband: the settings published under the
    // value lock are all they need, and the item lock is not taken.
    Delivery settings;
    bool changed = false;
    {
        zrl::CriticalSectionLock valueLock(m_valueCs);
        settings = m_delivery;
        // The same conditions as in ConvertDelivery: the short path is open only if that function
        // would have nothing to convert.
        const bool converts = settings.requestedType != VT_EMPTY && delivered->vt != VT_EMPTY &&
                              delivered->vt != settings.requestedType && SUCCEEDED(*result);
        if (settings.plain && !converts) {
            changed = StoreIfChanged(settings, *result, *timestamp, *quality, *delivered, false, 0.0, 0.0);
            // The lock is given up before the runtime group is called. The call uses the local
            // copy of the settings, so a setter running meanwhile cannot mix old and new values.
            valueLock.Unlock();
            if (changed && settings.mode == kSubscriptionModeQueue && settings.runtimeGroup != nullptr)
                settings.runtimeGroup->QueueChange(&settings.clientHandle, timestamp, quality, result, delivered);
            return S_OK;
        }
    }

    bool analog = false;
    double span = 0.0;
    FLOAT groupDeadband = 0.0f;
    HRESULT groupDeadbandResult = S_OK;
    // The node's value is shared by all its sinks: a conversion works on a copy.
    zrl::UniqueVariant converted;
    VARIANT* value = delivered;
    {
        zrl::CriticalSectionLock itemLock(m_itemCs);
        // Tested again on the members themselves, because the requested type may have changed
        // since the value lock was released.
        if (m_requestedType != VT_EMPTY && delivered->vt != VT_EMPTY && delivered->vt != m_requestedType &&
            SUCCEEDED(*result)) {
            CopyVariant(converted.get(), delivered);
            value = converted.get();
            ConvertDelivery(m_node.Get(), m_requestedType, m_locale, result, quality, value);
        }
        // A node's engineering units are fixed when it is made: asked once per node.
        if (!m_euKnown) {
            // If the type or the span cannot be had, the delivery ends with that error before
            // anything is stored, and m_euKnown stays false, so the next delivery tries again.
            DWORD euType = 0;
            HRESULT hr = GetEUTypeLocked(&euType);
            if (FAILED(hr))
                return hr;
            double euSpan = 0.0;
            if (euType == OPC_ANALOG && FAILED(hr = GetEURangeLocked(&euSpan)))
                return hr;
            m_euAnalog = euType == OPC_ANALOG;
            m_euSpan = euSpan;
            m_euKnown = true;
            // From here on a non-analog item is plain, and its later deliveries can take the short
            // path.
            PublishDeliverySettings();
        }
        analog = m_euAnalog;
        span = m_euSpan;
        if (analog) {
            // Whether the item's own deadband applies is seen under the value lock; the
            // group's is asked here, as the value lock is never held while calling. The group
            // keeps its deadband in the runtime group; asking that one directly keeps the
            // group's state lock out of the node's delivery (the group holds that lock while
            // it subscribes items to their nodes).
            if (m_runtimeGroup != nullptr)
                groupDeadbandResult = m_runtimeGroup->GetPercentDeadband(&groupDeadband);
            else if (m_group != nullptr)
                groupDeadbandResult = m_group->GetPercentDeadband(&groupDeadband);
            else
                groupDeadbandResult = E_FAIL;
        }
    }

    {
        zrl::CriticalSectionLock valueLock(m_valueCs);
        // Read afresh, as the copy from the top may be out of date: this call may itself have
        // published new settings, and so may a setter.
        settings = m_delivery;
        double deadband = 0.0;
        if (analog) {
            // The item's own deadband wins. A failed group query matters only when the item has
            // none, and then the delivery is given up without touching the record.
            if (m_deadband != -1.0f)
                deadband = m_deadband;
            else if (FAILED(groupDeadbandResult))
                return groupDeadbandResult;
            else
                deadband = groupDeadband;
        }
        changed = StoreIfChanged(settings, *result, *timestamp, *quality, *value, analog, deadband, span);
    }

    if (changed && settings.mode == kSubscriptionModeQueue && settings.runtimeGroup != nullptr)
        settings.runtimeGroup->QueueChange(&settings.clientHandle, timestamp, quality, result, value);
    return S_OK;
}

HRESULT COPCGroupItem::LoadValue()
{
    FILETIME updateTime{};
    FILETIME timestamp{};
    WORD quality = 0;
    HRESULT result = S_OK;
    zrl::UniqueVariant value;
    OPCHANDLE clientHandle = 0;
    DWORD mode = 0;
    IOPCInternalRuntimeGroup* runtimeGroup = nullptr;
    {
        zrl::CriticalSectionLock itemLock(m_itemCs);
        if (!m_node)
            return E_POINTER;
        // A failed call is returned at once, whereas a failure in result is part of the value and
        // goes on to be stored and queued.
        HRESULT hr = m_node->ReadValue(m_propertyID, &updateTime, &timestamp, &quality, value.get(), &result);
        if (SUCCEEDED(hr))
            ConvertDelivery(m_node.Get(), m_requestedType, m_locale, &result, &quality, value.get());
        if (FAILED(hr))
            return hr;
        {
            zrl::CriticalSectionLock valueLock(m_valueCs);
            // A value the node never updated does not replace the record, but missing access
            // rights do, as that answer is final without an update time. There is no comparison
            // with the old value here: what is stored is marked as changed.
            if (IsFileTimeSet(updateTime) || result == OPC_E_BADRIGHTS) {
                m_timestamp = timestamp;
                StoreVariantCopy(m_value.get(), value.get());
                m_quality = quality;
                m_result = result;
                m_changed = TRUE;
            }
        }
        clientHandle = m_clientHandle;
        mode = m_subscriptionMode;
        runtimeGroup = m_runtimeGroup;
    }
    // Both locks are free by now, and the value is queued even if the record was not replaced, so
    // the client also hears of an item that has no update yet.
    if (mode == kSubscriptionModeQueue && runtimeGroup != nullptr)
        runtimeGroup->QueueChange(&clientHandle, &timestamp, &quality, &result, value.get());
    return S_OK;
}

HRESULT COPCGroupItem::TakeValues(DWORD* count, VARIANT** values, WORD** qualities, FILETIME** timestamps,
                                  HRESULT** results)
{
    if (count == nullptr || values == nullptr || qualities == nullptr || timestamps == nullptr || results == nullptr)
        return E_INVALIDARG;
    *count = 0;
    *values = nullptr;
    *qualities = nullptr;
    *timestamps = nullptr;
    *results = nullptr;
    zrl::TaskMemArray<VARIANT> value;
    zrl::TaskMemPtr<WORD> quality;
    zrl::TaskMemPtr<FILETIME> timestamp;
    zrl::TaskMemPtr<HRESULT> result;
    // All memory is obtained before the record is touched, so running out of it cannot clear the
    // changed flag for a value the caller never received.
    if (!value.allocate(1) || !quality.allocate() || !timestamp.allocate() || !result.allocate())
        return CountOutOfMemory(E_OUTOFMEMORY);
    {
        zrl::CriticalSectionLock valueLock(m_valueCs);
        CopyVariant(value.get(), m_value.get());
        *timestamp = m_timestamp;
        *quality = m_quality;
        *result = m_result;
        // Cleared under the same lock as the copy: a delivery that arrives afterwards sets the
        // flag again and is not lost.
        m_changed = FALSE;
    }
    *count = 1;
    *values = value.release();
    *qualities = quality.release();
    *timestamps = timestamp.release();
    *results = result.release();
    return S_OK;
}

HRESULT COPCGroupItem::TakeValue(VARIANT* value, WORD* quality, FILETIME* timestamp, HRESULT* result)
{
    if (value == nullptr || quality == nullptr || timestamp == nullptr || result == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock valueLock(m_valueCs);
    // The caller's VARIANT is cleared first and so must be initialised. Unlike ReadValue, this
    // also succeeds for a failed result, which the caller sees in result.
    StoreVariantCopy(value, m_value.get());
    *quality = m_quality;
    *timestamp = m_timestamp;
    *result = m_result;
    m_changed = FALSE;
    return S_OK;
}

HRESULT COPCGroupItem::ReadValue(VARIANT* value, WORD* quality, FILETIME* timestamp, HRESULT* result)
{
    if (value == nullptr || quality == nullptr || timestamp == nullptr || result == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock valueLock(m_valueCs);
    *timestamp = m_timestamp;
    *quality = m_quality;
    *result = m_result;
    // S_FALSE tells the caller that there is no usable value: time, quality and result are filled
    // in, but value is left untouched.
    if (FAILED(m_result))
        return S_FALSE;
    StoreVariantCopy(value, m_value.get());
    return S_OK;
}

HRESULT COPCGroupItem::ReadIfFresh(FILETIME now, DWORD maxAgeMs, VARIANT* value, WORD* quality, FILETIME* timestamp,
                                   HRESULT* result)
{
    if (value == nullptr || quality == nullptr || timestamp == nullptr || result == nullptr)
        return E_INVALIDARG;
    FILETIME stored{};
    {
        zrl::CriticalSectionLock valueLock(m_valueCs);
        stored = m_timestamp;
    }
    if (!IsFileTimeSet(stored))
        return S_FALSE;
    // FILETIME counts units of 100 ns, 10000 to the millisecond, so 500 ms adds 5,000,000. The
    // cast comes before the product because 32 bits would overflow above 429,496 ms. A value
    // exactly maxAgeMs old still counts as fresh.
    const ULONGLONG freshUntil = zrl::FileTimeToUInt64(stored) + static_cast<ULONGLONG>(maxAgeMs) * 10000u;
    if (freshUntil < zrl::FileTimeToUInt64(now))
        return S_FALSE;
    // ReadValue clears the VARIANT it fills, so it is initialised here and the caller need not do
    // so. On the S_FALSE returns above, none of the outputs has been written. The lock was
    // released after the age test, so the record read now may be a newer one.
    VariantInit(value);
    return ReadValue(value, quality, timestamp, result);
}
