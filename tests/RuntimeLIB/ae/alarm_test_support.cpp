/*
 * Supplies the fakes and builders that let the alarm tests run without a real DA server or
 * database. The fake server creates groups that log the items and writes they receive, and a
 * group's Deliver sends values to the connected sinks as a server would. RecordingComponent copies
 * fired events into a list, which Take empties. Result fields such as addResult and removeResult
 * make a call fail on demand. The store and host classes at the end hand out shared objects,
 * adding a reference for the caller each time.
 */
#include "tests/RuntimeLIB/ae/alarm_test_support.h"

namespace aetest {

// Splits the 64-bit count into the two halves of a FILETIME, low half first: 0x100000002 becomes 2
// and 1. The cast to DWORD cuts off the upper bits.
FILETIME Time(ULONGLONG ticks)
{
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// SetProperties receives a fresh Properties object with only the description filled in, so the
// other properties are passed with their default values.
void AlarmItem::SetTexts(const std::u16string& alarmText, const std::u16string& description)
{
    messagePrefix = alarmText;
    Properties properties;
    properties.description = description;
    SetProperties(properties);
}

HRESULT AlarmItem::GetBrowseFlags(DWORD* flags)
{
    const HRESULT hr = COPCDataTag::GetBrowseFlags(flags);
    // The bit is added to the flags of the base class, and only when that call succeeded, since
    // flags may hold nothing useful otherwise.
    if (SUCCEEDED(hr) && generateAlarms && flagged)
        *flags |= kBrowseSubtreeB;
    return hr;
}

HRESULT AlarmItem::GetMessagePrefix(LPWSTR* prefix)
{
    return WStringToCoTaskMem(messagePrefix, prefix);
}

// An empty value is a valid answer: the caller gets S_OK and a null pointer. Otherwise the caller
// owns the added reference and must release it.
HRESULT AlarmItem::Out(const ComPtr<IUnknown>& value, IUnknown** out)
{
    *out = value.Get();
    if (*out != nullptr)
        (*out)->AddRef();
    return S_OK;
}

// The cast picks one interface of the item as the starting point. As then queries for IUnknown, so
// the result holds its own reference to the item.
ComPtr<IUnknown> RecordOf(AlarmItem* item)
{
    return As<IUnknown>(static_cast<IOPCDeviceTag*>(item));
}

// The strings in the filled structure are copied before it is freed, so recorded events stay valid
// after the notification is gone. An event that cannot be filled is not recorded, and its error
// goes back to the caller.
HRESULT RecordingComponent::FireEvent(COPCEventNotification* event)
{
    ONEVENTSTRUCT filled{};
    const HRESULT hr = event->FillEventStruct(0, nullptr, &filled);
    if (FAILED(hr))
        return hr;
    const auto text = [](LPWSTR value) { return value == nullptr ? std::u16string() : std::u16string(value); };
    {
        // Events may be fired on a delivery thread while the test calls Take, so both use this
        // mutex. It is held just for the append.
        std::lock_guard lock(mutex);
        events.push_back({filled.wChangeMask, filled.wNewState, text(filled.szSource), text(filled.szMessage),
                          text(filled.szConditionName), text(filled.szSubconditionName), filled.dwEventCategory,
                          filled.dwSeverity, filled.wQuality, filled.bAckRequired});
    }
    FreeOnEventStruct(&filled);
    return S_OK;
}

std::vector<SeenConditionEvent> RecordingComponent::Take()
{
    std::lock_guard lock(mutex);
    std::vector<SeenConditionEvent> taken;
    // Swapping with an empty list returns the events and clears the store in one step, so a second
    // call sees only what came later.
    taken.swap(events);
    return taken;
}

// Finds the instance or creates it on first use. The areas count only on creation; for an existing
// instance they are ignored.
ComPtr<IOPCSourceCondition> RecordingComponent::Instance(LPCWSTR source, LPCWSTR condition, LPCWSTR areas)
{
    ComPtr<IOPCSourceCondition> instance;
    if (SUCCEEDED(FindSourceCondition(source, condition, &instance)))
        return instance;
    ComPtr<IOPCConditionDefinition> definition;
    // The condition must already be known to the component, as a new instance is built from its
    // definition.
    EXPECT_EQ(FindCondition(condition, &definition), S_OK);
    EXPECT_EQ(CreateSourceCondition(definition.Get(), areas, source, &instance), S_OK);
    return instance;
}

HRESULT FakeGroup::AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors)
{
    ++addCalls;
    // Leaves before the outputs are allocated, so on failure the caller has nothing to free.
    if (FAILED(addResult))
        return addResult;
    *results = zrl::TaskAllocArray<OPCITEMRESULT>(count);
    *errors = zrl::TaskAllocArray<HRESULT>(count);
    for (DWORD i = 0; i < count; ++i) {
        // A null string is logged as "<null>", so the tests can tell it from an empty access path.
        const auto text = [](LPWSTR value) {
            return value == nullptr ? std::u16string(u"<null>") : std::u16string(value);
        };
        // Recorded before the server handle is worked out from the list size: the first item gets
        // 1000, the second 1001. Numbering goes on across calls, and refused items take a number
        // too.
        added.push_back({text(items[i].szItemID), text(items[i].szAccessPath), items[i].hClient, items[i].bActive,
                         items[i].vtRequestedDataType});
        (*results)[i] = OPCITEMRESULT{};
        (*results)[i].hServer = 1000 + static_cast<OPCHANDLE>(added.size() - 1);
        (*errors)[i] = refuse ? OPC_E_UNKNOWNITEMID : S_OK;
    }
    return refuse ? S_FALSE : S_OK;
}

HRESULT FakeGroup::Write(DWORD count, OPCHANDLE* server, VARIANT* values, HRESULT** errors)
{
    for (DWORD i = 0; i < count; ++i) {
        written.push_back(server[i]);
        // Only the long member is logged, so the log makes sense for VT_I4 values alone.
        writtenValues.push_back(values[i].lVal);
    }
    *errors = zrl::TaskAllocArray<HRESULT>(count);
    for (DWORD i = 0; i < count; ++i)
        (*errors)[i] = writeItemResult;
    return S_OK;
}

// Handles and values must have the same length, because the sink is told only the number of
// handles. Quality, time and error are repeated for each item.
HRESULT FakeGroup::Deliver(const std::vector<OPCHANDLE>& handles, const std::vector<VARIANT>& values, WORD quality,
                           FILETIME time, HRESULT error)
{
    // The callback takes pointers to non-const data, so it works on copies and the caller's lists
    // stay unchanged.
    std::vector<OPCHANDLE> clients = handles;
    std::vector<VARIANT> copies(values);
    std::vector<WORD> qualities(handles.size(), quality);
    std::vector<FILETIME> times(handles.size(), time);
    std::vector<HRESULT> errors(handles.size(), error);
    // Stays E_FAIL when no sink is connected. With several sinks, the answer of the last one
    // counts.
    HRESULT result = E_FAIL;
    m_dataCallback.ForEachSink([&](IOPCDataCallback& sink) {
        result = sink.OnDataChange(0, 1, S_OK, S_OK, static_cast<DWORD>(clients.size()), clients.data(), copies.data(),
                                   qualities.data(), times.data(), errors.data());
    });
    return result;
}

HRESULT FakeDAServer::AddGroup(LPCWSTR name, BOOL active, DWORD rate, OPCHANDLE client, LONG* timeBias, FLOAT* deadband,
                               DWORD, OPCHANDLE* serverGroup, DWORD* revised, REFIID riid, IUnknown** group)
{
    std::lock_guard lock(mutex);
    if (FAILED(addGroupResult))
        return addGroupResult;
    auto made = Make<FakeGroup>();
    // The server's settings are copied into the new group, so a test can later change one group
    // alone.
    made->addResult = addItemsResult;
    made->refuse = refuseItems;
    // The list position serves as the handle: after this append its size is the new group's
    // handle, so handles start at 1 and 0 is never valid. The revised rate is one more than the
    // requested one, which keeps the two distinguishable.
    groups.push_back({name, active, rate, client, timeBias != nullptr, deadband != nullptr ? *deadband : -1.0f, made});
    *serverGroup = static_cast<OPCHANDLE>(groups.size());
    *revised = rate + 1;
    // The query adds the caller's reference, while the list keeps its own.
    return made->QueryInterface(riid, reinterpret_cast<void**>(group));
}

HRESULT FakeDAServer::RemoveGroup(OPCHANDLE handle, BOOL force)
{
    std::lock_guard lock(mutex);
    // A forced failure leaves the group unmarked, so GroupOf still finds it.
    if (FAILED(removeResult))
        return removeResult;
    EXPECT_FALSE(force);
    if (handle == 0 || handle > groups.size())
        return E_INVALIDARG;
    // The entry is marked, not erased: erasing it would shift the handles of later groups and take
    // the log away from the tests.
    groups[handle - 1].removed = true;
    return S_OK;
}

// The pointer carries no reference of its own and stays valid only as long as something, usually
// the list, holds the group. If several live groups share a client handle, the oldest is returned.
FakeGroup* FakeDAServer::GroupOf(OPCHANDLE client)
{
    std::lock_guard lock(mutex);
    for (AddedGroup& g : groups)
        if (g.client == client && !g.removed)
            return g.group.Get();
    return nullptr;
}

ComPtr<IUnknown> DigitalDefinition(LONG id, bool alarmValue, bool enable, bool ack, double updateRate)
{
    COPCDigitalAlarmDefinitionRecord row;
    row.ID = id;
    row.Name = "Digital";
    row.UpdateRate = updateRate;
    row.ReturnToNormalEnable = VARIANT_TRUE;
    row.ReturnToNormalMessageBody = "back to normal";
    row.Enable = enable ? VARIANT_TRUE : VARIANT_FALSE;
    row.AlarmValue = alarmValue ? VARIANT_TRUE : VARIANT_FALSE;
    row.MessageBody = "tripped";
    row.Severity = 700;
    row.AckRequired = ack ? VARIANT_TRUE : VARIANT_FALSE;
    // Starts out null, which makes CreateInstance build a new object instead of refreshing one.
    ComPtr<IUnknown> definition;
    EXPECT_EQ(COPCDigitalAlarmDefinition::CreateInstance(row, &definition), S_OK);
    return definition;
}

// The limits 0, 10, 90 and 100 leave the range between 10 and 90 as normal. Tests pick their
// values by these bounds, so changing them changes which alarms fire.
ComPtr<IUnknown> LimitDefinition(LONG id, double updateRate, double deadband)
{
    COPCLimitAlarmDefinitionRecord row;
    row.ID = id;
    row.Name = "Limit";
    row.UpdateRate = updateRate;
    row.ReturnToNormalEnable = VARIANT_TRUE;
    row.ReturnToNormalMessageBody = "normal";
    row.Deadband = deadband;
    const double values[] = {0, 10, 90, 100};
    const char* bodies[] = {"very low", "low", "high", "very high"};
    const LONG severities[] = {400, 300, 310, 410};
    // Level 2, for instance, gets 90, "high", severity 310 and a required acknowledgement. The two
    // low levels need no acknowledgement.
    for (std::size_t i = 0; i < 4; ++i)
        row.Levels[i] = {VARIANT_TRUE, values[i], bodies[i], severities[i], i >= 2 ? VARIANT_TRUE : VARIANT_FALSE};
    ComPtr<IUnknown> definition;
    EXPECT_EQ(COPCLimitAlarmDefinition::CreateInstance(row, &definition), S_OK);
    return definition;
}

VARIANT R8(double value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}

// VARIANT_TRUE is -1, so a C++ true, which converts to 1, must not be stored directly.
VARIANT Bool(bool value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// The result code is not checked; if nothing is written, the caller sees VT_EMPTY. A string or
// array in the variant belongs to the caller.
VARIANT Attribute(IOPCSourceCondition* instance, DWORD id)
{
    VARIANT v;
    VariantInit(&v);
    instance->GetAttribute(id, &v);
    return v;
}

std::u16string ActiveSubcondition(IOPCSourceCondition* instance)
{
    OPCCONDITIONSTATE state{};
    EXPECT_EQ(instance->GetConditionState(0, nullptr, &state), S_OK);
    // The name is copied before FreeConditionState releases the structure's strings. No active
    // subcondition gives an empty string.
    std::u16string name = state.szActiveSubCondition != nullptr ? state.szActiveSubCondition : u"";
    FreeConditionState(&state);
    return name;
}

HRESULT DAComponent::CreateServer(IOPCServer** server)
{
    // Counted before the refusal, so failed attempts are included.
    ++serversMade;
    if (!serve)
        return E_FAIL;
    auto made = Make<FakeDAServer>();
    made->addGroupResult = addGroupResult;
    made->refuseItems = refuseItems;
    // The list holds its own reference, so a test can still inspect the server after the component
    // has released it.
    servers.push_back(made);
    *server = made.Get();
    (*server)->AddRef();
    return S_OK;
}

HRESULT NameSpaceStore::GetNameSpace(IOPCNameSpaceInternal** result)
{
    *result = nameSpace.Get();
    if (*result != nullptr)
        (*result)->AddRef();
    return S_OK;
}

HRESULT NameSpaceStore::List(const DefinitionMap& map, DWORD* count, DWORD** ids) const
{
    *count = 0;
    *ids = nullptr;
    if (FAILED(listResult))
        return listResult;
    // An empty map is a success with count 0 and a null array, so nothing is allocated.
    if (map.empty())
        return S_OK;
    *ids = static_cast<DWORD*>(CoTaskMemAlloc(map.size() * sizeof(DWORD)));
    // The count doubles as the write position: with two entries it goes from 0 to 2, which is also
    // the final number of IDs.
    for (const auto& entry : map)
        (*ids)[(*count)++] = entry.first;
    return S_OK;
}

HRESULT NameSpaceStore::Find(const DefinitionMap& map, DWORD id, IUnknown** definition)
{
    const auto it = map.find(id);
    // An unknown ID leaves the output pointer untouched, so the caller must check the result
    // before using it.
    if (it == map.end())
        return E_FAIL;
    *definition = it->second.Get();
    (*definition)->AddRef();
    return S_OK;
}

HRESULT HostComponent::CreateSubComponent(DWORD kind, IOPCComponent** sub)
{
    if (kind == kUserKindAE) {
        // Without record the real alarm component is built; with it, the recording one takes its
        // place.
        if (!record)
            return COPCAEComponentImpl::CreateInstance(nullptr, IOPCComponent::kIID, reinterpret_cast<void**>(sub));
        ComPtr<zrl::ComObject<RecordingComponent>> made;
        const HRESULT hr = zrl::CreateObject(made);
        // Detach passes the only reference on to the caller. On failure the output is not written.
        if (SUCCEEDED(hr))
            *sub = static_cast<IOPCComponent*>(made.Detach());
        return hr;
    }
    // Any other kind gets the same shared object, and the caller receives an added reference to
    // it.
    IOPCComponent* da = m_da;
    da->AddRef();
    *sub = da;
    return S_OK;
}

HRESULT HostComponent::CreateConfiguration(IOPCConfiguration** store)
{
    // Every call returns the same store, so what one caller changes in it is seen by the next.
    IOPCConfiguration* result = m_store;
    result->AddRef();
    *store = result;
    return S_OK;
}

} // namespace aetest
