// Stand-ins shared by the alarm tests: a data item with its alarm record, an AE component that
// records the condition events it is handed, a DA server whose groups keep the items they are
// given and deliver values to their data-change sinks, and alarm definitions made from rows.
#pragma once

#include "RuntimeLIB/addressspace/OPCDeviceTag.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "RuntimeLIB/ae/OPCAEComponentImpl.h"
#include "RuntimeLIB/ae/OPCAlarmDefinition.h"
#include "RuntimeLIB/ae/OPCEventNotification.h"
#include "RuntimeLIB/ae/OPCSourceCondition.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_errors.h"
#include "tests/RuntimeLIB/addressspace/namespace_fixture.h"
#include "tests/RuntimeLIB/framework/comp_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace aetest {

using zrl::ComPtr;

template <class T>
ComPtr<zrl::ComObject<T>> Make()
{
    ComPtr<zrl::ComObject<T>> object;
    EXPECT_EQ(zrl::CreateObject(object), S_OK);
    return object;
}

template <class I>
ComPtr<I> As(IUnknown* object)
{
    ComPtr<I> result;
    if (object != nullptr) {
        EXPECT_EQ(object->QueryInterface(I::kIID, reinterpret_cast<void**>(&result)), S_OK);
    }
    return result;
}

inline FILETIME Time(ULONGLONG ticks)
{
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// ---- Data item ---------------------------------------------------------------------------------

// A data tag with the alarm record: its alarm switch and definitions, its alarm text and its
// description. The alarm browse flag follows the switch unless `flagged` is cleared.
class AlarmItem : public COPCDataTag, public IOPCDeviceTag
{
public:
    ZRL_BEGIN_INTERFACE_MAP(AlarmItem)
        ZRL_INTERFACE_ENTRY(IOPCDeviceTag)
        ZRL_INTERFACE_ENTRY(IOPCNodeObject)
        ZRL_INTERFACE_ENTRY_CHAIN(COPCTag)
    ZRL_END_INTERFACE_MAP()

    void SetTexts(const std::u16string& alarmText, const std::u16string& description)
    {
        messagePrefix = alarmText;
        Properties properties;
        properties.description = description;
        SetProperties(properties);
    }

    HRESULT GetBrowseFlags(DWORD* flags) override
    {
        const HRESULT hr = COPCDataTag::GetBrowseFlags(flags);
        if (SUCCEEDED(hr) && generateAlarms && flagged)
            *flags |= kBrowseSubtreeB;
        return hr;
    }
    HRESULT GetGenerateAlarms() override { return generateAlarms ? S_OK : S_FALSE; }
    HRESULT GetDigitalAlarmDefinition(IUnknown** d) override { return Out(digital, d); }
    HRESULT GetLimitAlarmDefinition(IUnknown** d) override { return Out(limit, d); }
    HRESULT GetMessagePrefix(LPWSTR* prefix) override { return WStringToCoTaskMem(messagePrefix, prefix); }

    HRESULT GetSimulationSignal(IOPCSimulationSignal**) override { return E_NOTIMPL; }
    HRESULT GetConversion(IOPCConversion**) override { return E_NOTIMPL; }
    HRESULT GetSimulate(LONG*) override { return E_NOTIMPL; }
    HRESULT GetUseConversion(LONG*) override { return E_NOTIMPL; }
    HRESULT IsSimulated() override { return S_FALSE; }
    HRESULT SetConversion(IOPCConversion*) override { return E_NOTIMPL; }
    HRESULT SetSimulationSignal(IOPCSimulationSignal*) override { return E_NOTIMPL; }
    HRESULT GetEURange(double*, double*) override { return S_FALSE; }
    HRESULT SetDigitalAlarmDefinition(IUnknown*) override { return E_NOTIMPL; }
    HRESULT SetLimitAlarmDefinition(IUnknown*) override { return E_NOTIMPL; }
    HRESULT GetManualMode(LONG*) override { return E_NOTIMPL; }
    HRESULT GetManualValue(VARIANT*) override { return E_NOTIMPL; }
    HRESULT GetVector(LONG*) override { return E_NOTIMPL; }
    HRESULT GetVectorBounds(LONG*, LONG*) override { return E_FAIL; }
    HRESULT GetAttachedObject(IUnknown**) override { return E_NOTIMPL; }
    HRESULT SetAttachedObject(IUnknown*) override { return E_NOTIMPL; }
    HRESULT GetTagFlag() override { return S_FALSE; }
    HRESULT GetTagValue(LONG*) override { return E_NOTIMPL; }

    bool generateAlarms = true;
    bool flagged = true;
    ComPtr<IUnknown> digital;
    ComPtr<IUnknown> limit;
    std::u16string messagePrefix;

private:
    static HRESULT Out(const ComPtr<IUnknown>& value, IUnknown** out)
    {
        *out = value.Get();
        if (*out != nullptr)
            (*out)->AddRef();
        return S_OK;
    }
};

// The item's record as the alarm side hands it on (its IUnknown).
inline ComPtr<IUnknown> RecordOf(AlarmItem* item)
{
    return As<IUnknown>(static_cast<IOPCDeviceTag*>(item));
}

// ---- AE component ------------------------------------------------------------------------------

struct SeenConditionEvent
{
    WORD changeMask;
    WORD newState;
    std::u16string source;
    std::u16string message;
    std::u16string condition;
    std::u16string subcondition;
    DWORD category;
    DWORD severity;
    WORD quality;
    BOOL ackRequired;
};

// The real component (categories, condition definitions, instance registry) that also records
// every event handed to it.
class RecordingComponent : public COPCAEComponentImpl
{
public:
    using COPCAEComponentImpl::FireEvent;

    HRESULT FireEvent(COPCEventNotification* event) override
    {
        ONEVENTSTRUCT filled{};
        const HRESULT hr = event->FillEventStruct(0, nullptr, &filled);
        if (FAILED(hr))
            return hr;
        const auto text = [](LPWSTR value) { return value == nullptr ? std::u16string() : std::u16string(value); };
        {
            std::lock_guard lock(mutex);
            events.push_back({filled.wChangeMask, filled.wNewState, text(filled.szSource), text(filled.szMessage),
                              text(filled.szConditionName), text(filled.szSubconditionName), filled.dwEventCategory,
                              filled.dwSeverity, filled.wQuality, filled.bAckRequired});
        }
        FreeOnEventStruct(&filled);
        return S_OK;
    }

    std::vector<SeenConditionEvent> Take()
    {
        std::lock_guard lock(mutex);
        std::vector<SeenConditionEvent> taken;
        taken.swap(events);
        return taken;
    }

    // The instance of (source, condition), made when `create` and it does not exist yet.
    ComPtr<IOPCSourceCondition> Instance(LPCWSTR source, LPCWSTR condition, LPCWSTR areas = u"")
    {
        ComPtr<IOPCSourceCondition> instance;
        if (SUCCEEDED(FindSourceCondition(source, condition, &instance)))
            return instance;
        ComPtr<IOPCConditionDefinition> definition;
        EXPECT_EQ(FindCondition(condition, &definition), S_OK);
        EXPECT_EQ(CreateSourceCondition(definition.Get(), areas, source, &instance), S_OK);
        return instance;
    }

    std::mutex mutex;
    std::vector<SeenConditionEvent> events;
};

// ---- DA server ----------------------------------------------------------------------------------

struct AddedItem
{
    std::u16string itemID;
    std::u16string accessPath;
    OPCHANDLE client;
    BOOL active;
    VARTYPE requested;
};

// A group: keeps the items it is given (server handles from 1000 on) and delivers values to its
// IOPCDataCallback sinks; writes are recorded.
class FakeGroup : public zrl::ComObjectRoot,
                  public IOPCItemMgt,
                  public IOPCSyncIO,
                  public zrl::ConnectionPointContainerImpl<FakeGroup>
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeGroup)
        ZRL_INTERFACE_ENTRY(IOPCItemMgt)
        ZRL_INTERFACE_ENTRY(IOPCSyncIO)
        ZRL_INTERFACE_ENTRY(IConnectionPointContainer)
    ZRL_END_INTERFACE_MAP()

    auto ConnectionPoints() noexcept { return std::array<zrl::ConnectionPoint*, 1>{&m_dataCallback}; }

    HRESULT AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors) override
    {
        ++addCalls;
        if (FAILED(addResult))
            return addResult;
        *results = zrl::TaskAllocArray<OPCITEMRESULT>(count);
        *errors = zrl::TaskAllocArray<HRESULT>(count);
        for (DWORD i = 0; i < count; ++i) {
            const auto text = [](LPWSTR value) { return value == nullptr ? std::u16string(u"<null>") : std::u16string(value); };
            added.push_back({text(items[i].szItemID), text(items[i].szAccessPath), items[i].hClient, items[i].bActive,
                             items[i].vtRequestedDataType});
            (*results)[i] = OPCITEMRESULT{};
            (*results)[i].hServer = 1000 + static_cast<OPCHANDLE>(added.size() - 1);
            (*errors)[i] = refuse ? OPC_E_UNKNOWNITEMID : S_OK;
        }
        return refuse ? S_FALSE : S_OK;
    }
    HRESULT Write(DWORD count, OPCHANDLE* server, VARIANT* values, HRESULT** errors) override
    {
        for (DWORD i = 0; i < count; ++i) {
            written.push_back(server[i]);
            writtenValues.push_back(values[i].lVal);
        }
        *errors = zrl::TaskAllocArray<HRESULT>(count);
        for (DWORD i = 0; i < count; ++i)
            (*errors)[i] = writeItemResult;
        return S_OK;
    }

    // Delivers one value per client handle to every sink; answers the last sink's result.
    HRESULT Deliver(const std::vector<OPCHANDLE>& handles, const std::vector<VARIANT>& values, WORD quality,
                    FILETIME time, HRESULT error = S_OK)
    {
        std::vector<OPCHANDLE> clients = handles;
        std::vector<VARIANT> copies(values);
        std::vector<WORD> qualities(handles.size(), quality);
        std::vector<FILETIME> times(handles.size(), time);
        std::vector<HRESULT> errors(handles.size(), error);
        HRESULT result = E_FAIL;
        m_dataCallback.ForEachSink([&](IOPCDataCallback& sink) {
            result = sink.OnDataChange(0, 1, S_OK, S_OK, static_cast<DWORD>(clients.size()), clients.data(),
                                       copies.data(), qualities.data(), times.data(), errors.data());
        });
        return result;
    }
    std::size_t SinkCount() const { return m_dataCallback.GetConnectionCount(); }

    HRESULT Read(OPCDATASOURCE, DWORD, OPCHANDLE*, OPCITEMSTATE**, HRESULT**) override { return E_NOTIMPL; }
    HRESULT ValidateItems(DWORD, OPCITEMDEF*, BOOL, OPCITEMRESULT**, HRESULT**) override { return E_NOTIMPL; }
    HRESULT RemoveItems(DWORD, OPCHANDLE*, HRESULT**) override { return E_NOTIMPL; }
    HRESULT SetActiveState(DWORD, OPCHANDLE*, BOOL, HRESULT**) override { return E_NOTIMPL; }
    HRESULT SetClientHandles(DWORD, OPCHANDLE*, OPCHANDLE*, HRESULT**) override { return E_NOTIMPL; }
    HRESULT SetDatatypes(DWORD, OPCHANDLE*, VARTYPE*, HRESULT**) override { return E_NOTIMPL; }
    HRESULT CreateEnumerator(REFIID, IUnknown**) override { return E_NOTIMPL; }

    std::vector<AddedItem> added;
    int addCalls = 0;
    HRESULT addResult = S_OK;
    bool refuse = false;
    std::vector<OPCHANDLE> written;
    std::vector<LONG> writtenValues;
    HRESULT writeItemResult = S_OK;

private:
    zrl::ConnectionPointFor<IOPCDataCallback> m_dataCallback{this};
};

struct AddedGroup
{
    std::u16string name;
    BOOL active;
    DWORD rate;
    OPCHANDLE client;
    bool timeBias;
    float deadband;
    ComPtr<zrl::ComObject<FakeGroup>> group;
    bool removed = false;
};

class FakeDAServer : public zrl::ComObjectRoot, public IOPCServer
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeDAServer)
        ZRL_INTERFACE_ENTRY(IOPCServer)
    ZRL_END_INTERFACE_MAP()

    HRESULT AddGroup(LPCWSTR name, BOOL active, DWORD rate, OPCHANDLE client, LONG* timeBias, FLOAT* deadband, DWORD,
                     OPCHANDLE* serverGroup, DWORD* revised, REFIID riid, IUnknown** group) override
    {
        std::lock_guard lock(mutex);
        if (FAILED(addGroupResult))
            return addGroupResult;
        auto made = Make<FakeGroup>();
        made->addResult = addItemsResult;
        made->refuse = refuseItems;
        groups.push_back({name, active, rate, client, timeBias != nullptr, deadband != nullptr ? *deadband : -1.0f, made});
        *serverGroup = static_cast<OPCHANDLE>(groups.size());
        *revised = rate + 1;
        return made->QueryInterface(riid, reinterpret_cast<void**>(group));
    }
    HRESULT RemoveGroup(OPCHANDLE handle, BOOL force) override
    {
        std::lock_guard lock(mutex);
        if (FAILED(removeResult))
            return removeResult;
        EXPECT_FALSE(force);
        if (handle == 0 || handle > groups.size())
            return E_INVALIDARG;
        groups[handle - 1].removed = true;
        return S_OK;
    }
    HRESULT GetErrorString(HRESULT, LCID, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetGroupByName(LPCWSTR, REFIID, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetStatus(OPCSERVERSTATUS**) override { return E_NOTIMPL; }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE, REFIID, IUnknown**) override { return E_NOTIMPL; }

    FakeGroup* GroupOf(OPCHANDLE client)
    {
        std::lock_guard lock(mutex);
        for (AddedGroup& g : groups)
            if (g.client == client && !g.removed)
                return g.group.Get();
        return nullptr;
    }

    std::mutex mutex;
    std::vector<AddedGroup> groups;
    HRESULT addGroupResult = S_OK;
    HRESULT addItemsResult = S_OK;
    HRESULT removeResult = S_OK;
    bool refuseItems = false;
};

// ---- Definitions ---------------------------------------------------------------------------------

inline ComPtr<IUnknown> DigitalDefinition(LONG id, bool alarmValue = true, bool enable = true, bool ack = true,
                                          double updateRate = 1.0)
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
    ComPtr<IUnknown> definition;
    EXPECT_EQ(COPCDigitalAlarmDefinition::CreateInstance(row, &definition), S_OK);
    return definition;
}

// Limits LoLo 0, Lo 10, Hi 90, HiHi 100, all enabled; severities 400, 300, 310, 410; Hi and HiHi
// need acknowledgement.
inline ComPtr<IUnknown> LimitDefinition(LONG id, double updateRate = 0.5, double deadband = 2.5)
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
    for (std::size_t i = 0; i < 4; ++i)
        row.Levels[i] = {VARIANT_TRUE, values[i], bodies[i], severities[i], i >= 2 ? VARIANT_TRUE : VARIANT_FALSE};
    ComPtr<IUnknown> definition;
    EXPECT_EQ(COPCLimitAlarmDefinition::CreateInstance(row, &definition), S_OK);
    return definition;
}

inline VARIANT R8(double value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}

inline VARIANT Bool(bool value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// An attribute of an instance; VT_EMPTY when it has none.
inline VARIANT Attribute(IOPCSourceCondition* instance, DWORD id)
{
    VARIANT v;
    VariantInit(&v);
    instance->GetAttribute(id, &v);
    return v;
}

inline std::u16string ActiveSubcondition(IOPCSourceCondition* instance)
{
    OPCCONDITIONSTATE state{};
    EXPECT_EQ(instance->GetConditionState(0, nullptr, &state), S_OK);
    std::u16string name = state.szActiveSubCondition != nullptr ? state.szActiveSubCondition : u"";
    FreeConditionState(&state);
    return name;
}

// ---- Host ----------------------------------------------------------------------------------------

// The DA component as the AE component uses it: it makes one fake DA server object per call.
class DAComponent : public comptest::FakeSubComponent
{
public:
    HRESULT CreateServer(IOPCServer** server) override
    {
        ++serversMade;
        if (!serve)
            return E_FAIL;
        auto made = Make<FakeDAServer>();
        made->addGroupResult = addGroupResult;
        made->refuseItems = refuseItems;
        servers.push_back(made);
        *server = made.Get();
        (*server)->AddRef();
        return S_OK;
    }
    bool serve = true;
    HRESULT addGroupResult = S_OK;
    bool refuseItems = false;
    int serversMade = 0;
    std::vector<ComPtr<zrl::ComObject<FakeDAServer>>> servers;
};

// The store: its namespace and its alarm definitions by kind.
class NameSpaceStore : public comptest::FakeStore
{
public:
    using DefinitionMap = std::map<DWORD, ComPtr<IUnknown>>;

    HRESULT GetNameSpace(IOPCNameSpaceInternal** result) override
    {
        *result = nameSpace.Get();
        if (*result != nullptr)
            (*result)->AddRef();
        return S_OK;
    }
    HRESULT GetDigitalAlarmDefinitionIDs(DWORD* count, DWORD** ids) override { return List(digital, count, ids); }
    HRESULT GetLimitAlarmDefinitionIDs(DWORD* count, DWORD** ids) override { return List(limit, count, ids); }
    HRESULT GetSpareDefinition4IDs(DWORD* count, DWORD** ids) override { return List(third, count, ids); }
    HRESULT GetDigitalAlarmDefinition(DWORD id, IUnknown** definition) override { return Find(digital, id, definition); }
    HRESULT GetLimitAlarmDefinition(DWORD id, IUnknown** definition) override { return Find(limit, id, definition); }
    HRESULT GetSpareDefinition4(DWORD id, IUnknown** definition) override { return Find(third, id, definition); }

    ComPtr<IOPCNameSpaceInternal> nameSpace;
    DefinitionMap digital;
    DefinitionMap limit;
    DefinitionMap third;
    HRESULT listResult = S_OK;

private:
    HRESULT List(const DefinitionMap& map, DWORD* count, DWORD** ids) const
    {
        *count = 0;
        *ids = nullptr;
        if (FAILED(listResult))
            return listResult;
        if (map.empty())
            return S_OK;
        *ids = static_cast<DWORD*>(CoTaskMemAlloc(map.size() * sizeof(DWORD)));
        for (const auto& entry : map)
            (*ids)[(*count)++] = entry.first;
        return S_OK;
    }
    static HRESULT Find(const DefinitionMap& map, DWORD id, IUnknown** definition)
    {
        const auto it = map.find(id);
        if (it == map.end())
            return E_FAIL;
        *definition = it->second.Get();
        (*definition)->AddRef();
        return S_OK;
    }
};

// The real server component with the fake DA component and the store; its AE component is the
// real one, or the recording one with `record`.
class HostComponent : public comptest::TestComponent
{
public:
    HostComponent(comptest::CompSetup* setup, DAComponent* da, NameSpaceStore* store, bool recordEvents = false)
        : TestComponent(setup), record(recordEvents), m_da(da), m_store(store)
    {
    }
    HRESULT CreateSubComponent(DWORD kind, IOPCComponent** sub) override
    {
        if (kind == kUserKindAE) {
            if (!record)
                return COPCAEComponentImpl::CreateInstance(nullptr, IOPCComponent::kIID, reinterpret_cast<void**>(sub));
            ComPtr<zrl::ComObject<RecordingComponent>> made;
            const HRESULT hr = zrl::CreateObject(made);
            if (SUCCEEDED(hr))
                *sub = static_cast<IOPCComponent*>(made.Detach());
            return hr;
        }
        IOPCComponent* da = m_da;
        da->AddRef();
        *sub = da;
        return S_OK;
    }
    HRESULT CreateConfiguration(IOPCConfiguration** store) override
    {
        IOPCConfiguration* result = m_store;
        result->AddRef();
        *store = result;
        return S_OK;
    }

    const bool record;

private:
    DAComponent* m_da;
    NameSpaceStore* m_store;
};

} // namespace aetest
