/*
 * Turns a list of items into work grouped by node and key, then reads or writes it group by group.
 * SetItems resolves the items through a source and SetItemsDirect takes nodes and keys; both fill
 * m_targets, whose index lists lead back to item positions, and then let the derived class prepare
 * each node. Perform walks those targets and needs the count the list was set with. m_prepared
 * carries each item's preparation result into the errors of Perform. One lock is held over a whole
 * set or perform call, and nested calls take it again, so it must be re-entrant.
 */
#include "RuntimeLIB/framework/OPCOperation.h"

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_quality.h"

#include <atomic>
#include <new>

namespace {

std::atomic<OPCItemAccessCounter> g_addReadCount{nullptr};
std::atomic<OPCItemAccessCounter> g_addWriteCount{nullptr};

// Loads the pointer once, so it cannot become null between the test and the call when
// SetItemAccessCounters runs on another thread.
void CountAccess(const std::atomic<OPCItemAccessCounter>& counter) noexcept
{
    if (const OPCItemAccessCounter add = counter.load(std::memory_order_acquire))
        add();
}

constexpr DWORD kAccessReadable = 0x1;
constexpr DWORD kAccessWriteable = 0x2;
constexpr WORD kQualityConfigError = 0x04;
constexpr WORD kQualityForced = 0xDB;

// A failing copy leaves VT_ERROR holding the failure.
void CopyValue(VARIANT* destination, const VARIANT* source) noexcept
{
    // The old content is overwritten, not freed, so the destination must own nothing on entry;
    // ReadTarget clears its value first.
    VariantInit(destination);
    const HRESULT hr = VariantCopy(destination, source);
    if (FAILED(hr) && destination->vt != VT_ERROR) {
        VariantInit(destination);
        destination->vt = VT_ERROR;
        destination->scode = hr;
    }
}

// An array the caller left out (null) becomes an empty vector, which Perform tells from a given
// one by its size. False means out of memory only.
template <class T>
bool CopyArray(std::vector<T>& destination, const T* source, DWORD count) noexcept
{
    destination.clear();
    if (source == nullptr || count == 0)
        return true;
    if (!zrl::AllocationAllowed())
        return false;
    try {
        destination.assign(source, source + count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

} // namespace

void SetItemAccessCounters(OPCItemAccessCounter addRead, OPCItemAccessCounter addWrite) noexcept
{
    g_addReadCount.store(addRead, std::memory_order_release);
    g_addWriteCount.store(addWrite, std::memory_order_release);
}

// ---- COPCOperation --------------------------------------------------------------------------

COPCOperation::COPCOperation() = default;

COPCOperation::~COPCOperation() = default;

HRESULT COPCOperation::SetRuntime(IOPCRuntime* runtime)
{
    // What is dropped goes after the lock: a node's last release may call into the namespace.
    zrl::ComPtr<IOPCRuntime> oldRuntime;
    zrl::ComPtr<IOPCItemSource> oldSource;
    std::vector<zrl::ComPtr<IOPCClientElement>> oldElements;
    std::map<IOPCItemNode*, Target> oldTargets;
    {
        zrl::CriticalSectionLock lock(m_operationCs);
        // Null empties the operation, while another runtime just replaces the old one and leaves
        // the items alone.
        if (runtime == nullptr) {
            m_clientHandles.clear();
            m_prepared.clear();
            oldElements.swap(m_elements);
            oldTargets.swap(m_targets);
            oldSource = std::move(m_source);
            m_locale = 0;
        }
        oldRuntime = std::move(m_runtime);
        m_runtime = runtime;
    }
    return S_OK;
}

HRESULT COPCOperation::SetName(LPCWSTR name)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    m_name = name != nullptr ? std::u16string(name) : std::u16string();
    return S_OK;
}

DWORD COPCOperation::GetRequestTag()
{
    zrl::CriticalSectionLock lock(m_operationCs);
    return m_requestTag;
}

HRESULT COPCOperation::GetRuntime(IOPCRuntime** runtime)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    return m_runtime.CopyTo(runtime);
}

HRESULT COPCOperation::GetLocale(LCID* locale)
{
    if (locale == nullptr)
        return E_POINTER;
    zrl::CriticalSectionLock lock(m_operationCs);
    *locale = m_locale;
    return S_OK;
}

HRESULT COPCOperation::ResolveTarget(IOPCItemNode* target, DWORD key, std::vector<DWORD>** list)
{
    if (target == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_operationCs);
    try {
        // Finds or adds: a node named twice gets one entry, and a key named twice one index list.
        // SetItemListDirect leaves that list empty, and AddTarget appends item positions to it.
        Target& entry = m_targets[target];
        if (!entry.node)
            entry.node = target;
        // The address handed out points into m_targets, so the caller must hold the lock for as
        // long as it uses it, as AddTarget does.
        std::vector<DWORD>& indices = entry.keys[key];
        if (list != nullptr)
            *list = &indices;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCOperation::ResolveTargetEx(IOPCItemNode* target, DWORD key)
{
    return ResolveTarget(target, key, nullptr);
}

// Two items on one node and key share one list: if items 0 and 2 do, the list holds 0 and 2, and a
// read asks the node once and serves both.
HRESULT COPCOperation::AddTarget(IOPCClientElement* element, DWORD index)
{
    if (element == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCItemNode> node;
    HRESULT hr = element->GetItemNode(&node);
    if (FAILED(hr))
        return hr;
    if (!node)
        return E_POINTER;
    DWORD key = 0;
    hr = element->GetElementKey(&key);
    if (FAILED(hr))
        return hr;
    zrl::CriticalSectionLock lock(m_operationCs);
    std::vector<DWORD>* list = nullptr;
    hr = ResolveTarget(node.Get(), key, &list);
    if (FAILED(hr))
        return hr;
    try {
        list->push_back(index);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCOperation::SetItemListDirect(DWORD count, IOPCItemNode* const* nodes, const DWORD* keys)
{
    if (count != 0 && (nodes == nullptr || keys == nullptr))
        return E_INVALIDARG;
    zrl::ComPtr<IOPCItemSource> oldSource;
    std::vector<zrl::ComPtr<IOPCClientElement>> oldElements;
    std::map<IOPCItemNode*, Target> oldTargets;
    zrl::CriticalSectionLock lock(m_operationCs);
    m_clientHandles.clear();
    m_prepared.clear();
    oldElements.swap(m_elements);
    oldTargets.swap(m_targets);
    oldSource = std::move(m_source);
    m_locale = 0;
    HRESULT result = S_OK;
    // A refused node (null, or no memory for its entry) does not stop the loop: the rest still go
    // in, and S_FALSE tells the caller.
    for (DWORD i = 0; i < count; ++i) {
        if (FAILED(ResolveTargetEx(nodes[i], keys[i])))
            result = S_FALSE;
    }
    lock.Unlock();
    return result;
}

HRESULT COPCOperation::SetItemList(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options)
{
    zrl::ComPtr<IOPCItemSource> oldSource;
    std::vector<zrl::ComPtr<IOPCClientElement>> oldElements;
    std::map<IOPCItemNode*, Target> oldTargets;
    zrl::CriticalSectionLock lock(m_operationCs);
    m_clientHandles.clear();
    m_prepared.clear();
    oldElements.swap(m_elements);
    oldSource = std::move(m_source);
    m_source = source;
    // With no source the targets stay: SetItemsDirect has just filled them and calls SetItems only
    // to empty the item lists and run the preparation.
    if (source != nullptr) {
        LCID locale = 0;
        m_locale = SUCCEEDED(source->GetLocale(&locale)) ? locale : 0;
        oldTargets.swap(m_targets);
    } else {
        m_locale = 0;
    }
    if (!zrl::AllocationAllowed())
        return CountOutOfMemory(E_OUTOFMEMORY);
    try {
        // The three vectors run in parallel, one entry per item, and Perform relies on their equal
        // length. If one cannot grow, all are emptied, so the operation then holds no items.
        m_clientHandles.assign(count, 0);
        m_elements.resize(count);
        m_prepared.assign(count, S_OK);
    } catch (const std::bad_alloc&) {
        m_clientHandles.clear();
        m_elements.clear();
        m_prepared.clear();
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    HRESULT result = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        OPCHANDLE clientHandle = 0;
        zrl::ComPtr<IOPCClientElement> element;
        const HRESULT hr =
            source != nullptr ? source->ResolveItem(count, handles, options, i, &clientHandle, &element) : E_INVALIDARG;
        // Kept for a failed item too, so that Perform can return the handle next to the error.
        m_clientHandles[i] = clientHandle;
        // A success without an element counts as a failure, E_POINTER. The item gets no target, so
        // Perform neither reads nor writes it.
        if (FAILED(hr) || !element) {
            m_prepared[i] = FAILED(hr) ? hr : E_POINTER;
            result = S_FALSE;
            continue;
        }
        m_elements[i] = element;
        m_prepared[i] = AddTarget(element.Get(), i);
        if (FAILED(m_prepared[i]))
            result = S_FALSE;
    }
    return result;
}

// Hands each node all its keys in one PrepareTarget call. If a node refuses, its error goes to
// every item on it that has no error yet, so an earlier failure keeps its cause.
HRESULT COPCOperation::PreparationPass(HRESULT result)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    for (auto& [node, target] : m_targets) {
        std::vector<DWORD> keys;
        if (!zrl::AllocationAllowed()) {
            CountOutOfMemory(E_OUTOFMEMORY);
            break;
        }
        try {
            keys.reserve(target.keys.size());
            for (const auto& entry : target.keys)
                keys.push_back(entry.first);
        } catch (const std::bad_alloc&) {
            CountOutOfMemory(E_OUTOFMEMORY);
            break;
        }
        const HRESULT hr = PrepareTarget(node, static_cast<DWORD>(keys.size()), keys.data());
        if (FAILED(hr)) {
            for (const auto& entry : target.keys) {
                for (DWORD index : entry.second) {
                    if (index < m_prepared.size() && SUCCEEDED(m_prepared[index]))
                        m_prepared[index] = hr;
                }
            }
            result = S_FALSE;
        }
    }
    return result;
}

HRESULT COPCOperation::SetItems(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    const HRESULT hr = SetItemList(source, count, handles, options);
    if (FAILED(hr))
        return hr;
    return PreparationPass(hr);
}

HRESULT COPCOperation::SetItemsDirect(DWORD count, IOPCItemNode* const* nodes, const DWORD* keys)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    const HRESULT direct = SetItemListDirect(count, nodes, keys);
    if (FAILED(direct))
        return direct;
    // No items are set here, so the index lists stay empty and m_clientHandles has size 0: Perform
    // then wants a count of 0 and, for a read, only refreshes the nodes.
    const HRESULT hr = SetItems(nullptr, 0, nullptr, 0);
    // S_FALSE from either step survives: if a node was refused but the preparation went well,
    // direct is S_FALSE and is returned.
    return FAILED(hr) || hr == S_FALSE ? hr : direct;
}

// ---- COPCReadOperation ----------------------------------------------------------------------

COPCReadOperation::COPCReadOperation() = default;

COPCReadOperation::~COPCReadOperation() = default;

// Reads prepare the mapped keys, because ReadTarget passes the mapped key to ReadProperty; the
// write side hands its keys on as they are.
HRESULT COPCReadOperation::PrepareTarget(IOPCItemNode* target, DWORD keyCount, const DWORD* keys)
{
    std::vector<DWORD> mapped;
    try {
        mapped.reserve(keyCount);
        for (DWORD i = 0; i < keyCount; ++i)
            mapped.push_back(MapKey(keys[i]));
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return target->PrepareRead(GetPerformInterface(), keyCount, mapped.data());
}

HRESULT COPCReadOperation::PerformNow(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                                      VARIANT* values, HRESULT* errors)
{
    return PerformEx(0, count, clientHandles, timestamps, qualities, values, errors);
}

HRESULT COPCReadOperation::PerformEx(DWORD requestTag, DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps,
                                     WORD* qualities, VARIANT* values, HRESULT* errors)
{
    // Held from setting the tag to the end of Perform, so no other thread's request can change the
    // tag under a running one.
    zrl::CriticalSectionLock lock(m_operationCs);
    m_requestTag = requestTag;
    return Perform(count, clientHandles, timestamps, qualities, values, errors);
}

// Fits only an operation set up without items, as by SetItemsDirect; with items the count of 0
// does not match and Perform returns E_FAIL.
HRESULT COPCReadOperation::PerformAll()
{
    return PerformNow(0, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Reads one key of one node. Perform passes in an empty value, a bad quality and a zero time, and
// these stand wherever this returns early without setting them.
HRESULT COPCReadOperation::ReadTarget(IOPCItemNode* target, DWORD key, FILETIME* timestamp, WORD* quality,
                                      VARIANT* value)
{
    DWORD rights = 0;
    HRESULT hr = target->GetAccessRights(key, &rights);
    if (FAILED(hr))
        return hr;
    BOOL forced = FALSE;
    hr = target->IsForced(&forced);
    if (FAILED(hr))
        return hr;
    if ((rights & kAccessReadable) == 0) {
        *quality = OPC_QUALITY_BAD;
        return OPC_E_BADRIGHTS;
    }
    const DWORD mapped = MapKey(key);
    // A forced node answers from its forced value, with no device read made or counted, but only
    // for keys that map to 0; other keys of the same node still go to ReadProperty.
    if (forced && mapped == 0) {
        BOOL removed = FALSE;
        // Succeeds with the value left untouched: the quality alone tells that the node is
        // removed.
        if (SUCCEEDED(target->IsRemoved(&removed)) && removed) {
            *quality = kQualityConfigError;
            *timestamp = GetCurrentFileTime();
            return S_OK;
        }
        zrl::UniqueVariant forcedValue;
        hr = target->GetForcedValue(forcedValue.get());
        if (FAILED(hr))
            return hr;
        *timestamp = GetCurrentFileTime();
        *quality = kQualityForced;
        VariantClear(value);
        CopyValue(value, forcedValue.get());
    } else {
        zrl::UniqueVariant device;
        CountAccess(g_addReadCount);
        hr = target->ReadProperty(GetPerformInterface(), mapped, timestamp, quality, device.get());
        if (FAILED(hr))
            return hr;
        // A last known value is a value: only the other bad qualities come without one.
        if (!IsQualityBad(*quality) || IsQualityLastKnown(*quality)) {
            hr = target->ConvertFromDevice(mapped, device.get(), value);
            if (FAILED(hr))
                return hr;
        }
        if (!IsFileTimeSet(*timestamp))
            *timestamp = GetCurrentFileTime();
    }
    // Keys 3 and 4 ask for the quality and the time themselves, so these replace the value read
    // and the answer counts as good. A quality of 0xC0 comes back as the VT_I2 value 192; a bad
    // quality, once moved into the value, no longer makes the answer bad.
    if (key == 3) {
        VariantClear(value);
        value->vt = VT_I2;
        value->iVal = static_cast<SHORT>(*quality);
        *quality = OPC_QUALITY_GOOD;
    } else if (key == 4) {
        DATE date = 0;
        FileTimeToLocalDate(*timestamp, &date);
        VariantClear(value);
        value->vt = VT_DATE;
        value->date = date;
        *quality = OPC_QUALITY_GOOD;
    }
    return ClearValueIfBad(*quality, value);
}

HRESULT COPCReadOperation::Perform(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                                   VARIANT* values, HRESULT* errors)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    if (count != m_clientHandles.size())
        return E_FAIL;
    if (count != 0 && (clientHandles == nullptr || timestamps == nullptr || qualities == nullptr || values == nullptr ||
                       errors == nullptr))
        return E_INVALIDARG;
    const FILETIME now = GetCurrentFileTime();
    // Every item gets its handle and preparation result first, since one without a target is not
    // visited below. For such an item the time, quality and value arrays are not written, so the
    // caller must have initialised them.
    for (DWORD i = 0; i < count; ++i) {
        clientHandles[i] = m_clientHandles[i];
        errors[i] = m_prepared[i];
    }
    bool anyFailed = false;
    for (auto& [node, target] : m_targets) {
        for (const auto& [key, indices] : target.keys) {
            zrl::UniqueVariant value;
            WORD quality = OPC_QUALITY_BAD;
            FILETIME timestamp = kZeroFileTime;
            const HRESULT r = ReadTarget(node, key, &timestamp, &quality, value.get());
            // Missing rights are reported to the node as a result too, with the bad quality and
            // the zero time; other failures do not reach UpdateValue.
            if (SUCCEEDED(r) || r == OPC_E_BADRIGHTS)
                node->UpdateValue(key, now, timestamp, quality, value.get(), r);
            for (DWORD j : indices) {
                if (j >= count)
                    continue;
                // ConvertForRead works in place, so each item converts a copy of its own: from a
                // single read, one item may want VT_R8 and the next VT_BSTR.
                zrl::UniqueVariant copy;
                CopyValue(copy.get(), value.get());
                FILETIME itemTime = timestamp;
                WORD itemQuality = quality;
                HRESULT rj = r;
                if (SUCCEEDED(r)) {
                    VARTYPE requested = VT_EMPTY;
                    HRESULT hr = m_elements[j] ? m_elements[j]->GetRequestedDataType(&requested) : E_POINTER;
                    if (SUCCEEDED(hr))
                        hr = node->ConvertForRead(copy.get(), requested, m_locale);
                    if (FAILED(hr))
                        rj = hr;
                }
                if (FAILED(rj)) {
                    itemTime = now;
                    itemQuality = OPC_QUALITY_BAD;
                    copy = zrl::UniqueVariant();
                }
                timestamps[j] = itemTime;
                qualities[j] = itemQuality;
                if (SUCCEEDED(rj)) {
                    // VariantInit frees nothing, so the caller's array must not own data on entry.
                    VariantInit(&values[j]);
                    const HRESULT hr = VariantCopy(&values[j], copy.get());
                    if (FAILED(hr)) {
                        VariantInit(&values[j]);
                        rj = hr;
                    }
                }
                // A preparation error outlasts the read: the item keeps it even if the node has
                // now answered.
                if (SUCCEEDED(m_prepared[j]))
                    errors[j] = rj;
                anyFailed = anyFailed || FAILED(rj);
            }
        }
    }
    return anyFailed ? S_FALSE : S_OK;
}

// ---- COPCWriteOperation ---------------------------------------------------------------------

COPCWriteOperation::COPCWriteOperation() = default;

COPCWriteOperation::~COPCWriteOperation() = default;

HRESULT COPCWriteOperation::SetTrackingMode(DWORD mode)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    m_trackingMode = mode;
    return S_OK;
}

HRESULT COPCWriteOperation::PrepareTarget(IOPCItemNode* target, DWORD keyCount, const DWORD* keys)
{
    return target->PrepareWrite(GetPerformInterface(), keyCount, keys);
}

HRESULT COPCWriteOperation::PerformNow(DWORD count, const VARIANT* values, const BOOL* qualityGiven,
                                       const WORD* qualities, const BOOL* timestampGiven, const FILETIME* timestamps,
                                       HRESULT* errors)
{
    return PerformEx(0, count, values, qualityGiven, qualities, timestampGiven, timestamps, errors);
}

HRESULT COPCWriteOperation::PerformEx(DWORD requestTag, DWORD count, const VARIANT* values, const BOOL* qualityGiven,
                                      const WORD* qualities, const BOOL* timestampGiven, const FILETIME* timestamps,
                                      HRESULT* errors)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    m_requestTag = requestTag;
    HRESULT hr = S_OK;
    // Perform takes only values and errors, so the optional arrays travel in members. The lock
    // spans the copying, the write and the clearing, which keeps another thread's arrays out; the
    // clearing stops a later Perform from picking these up.
    if (!CopyArray(m_qualityGiven, qualityGiven, count) || !CopyArray(m_qualities, qualities, count) ||
        !CopyArray(m_timestampGiven, timestampGiven, count) || !CopyArray(m_timestamps, timestamps, count)) {
        hr = CountOutOfMemory(E_OUTOFMEMORY);
    } else {
        hr = Perform(count, values, errors);
    }
    m_qualityGiven.clear();
    m_qualities.clear();
    m_timestampGiven.clear();
    m_timestamps.clear();
    return hr;
}

HRESULT COPCWriteOperation::Perform(DWORD count, const VARIANT* values, HRESULT* errors)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    if (count != m_clientHandles.size())
        return E_FAIL;
    if (count != 0 && (values == nullptr || errors == nullptr))
        return E_INVALIDARG;
    for (DWORD i = 0; i < count; ++i)
        errors[i] = m_prepared[i];
    bool anyFailed = false;
    for (auto& [node, target] : m_targets) {
        for (const auto& [key, indices] : target.keys) {
            VARTYPE canonical = VT_EMPTY;
            const HRESULT r = node->GetCanonicalDataType(key, &canonical, 0);
            // Items on the same key are not merged as in a read: each is written in list order, so
            // if items 1 and 3 share a key, the value of item 3 is written last.
            for (DWORD j : indices) {
                if (j >= count)
                    continue;
                // A quality or time counts only when its flag is set and both arrays reach index
                // j; otherwise the write goes out with good quality and a zero time.
                const bool hasQuality = j < m_qualityGiven.size() && m_qualityGiven[j] && j < m_qualities.size();
                const bool hasTime = j < m_timestampGiven.size() && m_timestampGiven[j] && j < m_timestamps.size();
                const WORD quality = hasQuality ? m_qualities[j] : OPC_QUALITY_GOOD;
                const FILETIME timestamp = hasTime ? m_timestamps[j] : kZeroFileTime;
                HRESULT rj = r;
                if (FAILED(m_prepared[j])) {
                    rj = m_prepared[j];
                    ReportWrite(node, u"FAILED Error field specified.", rj);
                }
                // An empty value is an error only when nothing else is given. With a quality or a
                // time it goes on to WriteItem without conversion, so a client can write those
                // alone.
                if (values[j].vt == VT_EMPTY && !hasQuality && !hasTime) {
                    rj = OPC_E_BADTYPE;
                    ReportWrite(node, u"Incorrect empty value specified.", rj);
                } else if (SUCCEEDED(rj)) {
                    zrl::UniqueVariant copy;
                    CopyValue(copy.get(), &values[j]);
                    if (copy->vt != VT_EMPTY)
                        rj = node->ConvertForWrite(copy.get(), canonical, m_locale);
                    if (SUCCEEDED(rj))
                        rj = WriteItem(node, key, timestamp, quality, copy.get());
                    else
                        ReportWrite(node, u"Unable to convert the value into the canonical data type.", rj);
                }
                errors[j] = rj;
                anyFailed = anyFailed || FAILED(rj);
            }
        }
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT COPCWriteOperation::WriteItem(IOPCItemNode* target, DWORD key, const FILETIME& timestamp, WORD quality,
                                      const VARIANT* value)
{
    DWORD rights = 0;
    HRESULT hr = target->GetAccessRights(key, &rights);
    if (FAILED(hr))
        return hr;
    BOOL forced = FALSE;
    hr = target->IsForced(&forced);
    if (FAILED(hr))
        return hr;
    if ((rights & kAccessWriteable) == 0) {
        ReportWrite(target, u"An attempt was made to write into non-writeable item.", OPC_E_BADRIGHTS);
        return OPC_E_BADRIGHTS;
    }
    zrl::UniqueVariant device;
    if (value->vt != VT_EMPTY) {
        hr = target->ConvertToDevice(key, value, device.get());
        if (FAILED(hr)) {
            ReportWrite(target, u"Unable to convert the value into the device data type.", hr);
            return hr;
        }
    }
    // Replaces the forced value instead of writing to the device; the time and quality given are
    // not passed on in this branch. ReadTarget makes the same test, so reads and writes of a
    // forced node use the same value.
    if (forced && MapKey(key) == 0) {
        hr = target->SetForcedValue(device.get());
    } else {
        CountAccess(g_addWriteCount);
        hr = target->WriteProperty(GetPerformInterface(), key, timestamp, quality, device.get());
    }
    ReportWrite(target, SUCCEEDED(hr) ? u"Write operation succeeded." : u"Write operation failed.", hr);
    // The node gets the value in its canonical type, not the device form, and only after a
    // success.
    if (SUCCEEDED(hr))
        target->StoreWrittenValue(key, GetCurrentFileTime(), timestamp, quality, value, hr);
    return hr;
}

// Raises the tracking events for one write. The write path ignores what this returns, so a
// tracking failure does not change the item's own result.
HRESULT COPCWriteOperation::ReportWrite(IOPCItemNode* target, const char16_t* text, HRESULT result)
{
    zrl::ComPtr<IOPCRuntime> runtime;
    DWORD mode = kTrackingOff;
    {
        zrl::CriticalSectionLock lock(m_operationCs);
        mode = m_trackingMode;
        // A reference of its own keeps the runtime alive during the event calls.
        runtime = m_runtime;
    }
    if (mode == kTrackingOff)
        return S_OK;
    if (!runtime)
        return E_UNEXPECTED;
    const FILETIME now = GetCurrentFileTime();
    zrl::TaskMemPtr<OLECHAR> itemID;
    HRESULT hr = target->GetItemID(itemID.put());
    if (FAILED(hr))
        return hr;
    // S_OK gives 100, a failure such as OPC_E_BADRIGHTS 500, and a success other than S_OK, such
    // as S_FALSE, 200.
    const DWORD severity = result == S_OK ? 100 : FAILED(result) ? 500 : 200;
    const WCHAR* source = itemID ? itemID.get() : u"";
    if (mode == kTrackingEvents || mode == kTrackingBoth)
        hr = runtime->RaiseTrackingEvent(source, u"", now, text, kCategoryAdvancedControl, severity, u"", 0, nullptr,
                                         nullptr);
    if (mode == kTrackingSimpleEvents || mode == kTrackingBoth)
        hr = runtime->RaiseSimpleEvent(source, u"", now, text, kCategorySystemMessage, severity, 0, nullptr, nullptr);
    return hr;
}
