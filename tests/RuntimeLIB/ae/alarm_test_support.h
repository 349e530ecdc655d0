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

FILETIME Time(ULONGLONG ticks);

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

    void SetTexts(const std::u16string& alarmText, const std::u16string& description);

    HRESULT GetBrowseFlags(DWORD* flags) override;
    HRESULT GetGenerateAlarms() override { return generateAlarms ? S_OK : S_FALSE; }
    HRESULT GetDigitalAlarmDefinition(IUnknown** d) override { return Out(digital, d); }
    HRESULT GetLimitAlarmDefinition(IUnknown** d) override { return Out(limit, d); }
    HRESULT GetMessagePrefix(LPWSTR* prefix) override;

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
    static HRESULT Out(const ComPtr<IUnknown>& value, IUnknown** out);
};

// The item's record as the alarm side hands it on (its IUnknown).
ComPtr<IUnknown> RecordOf(AlarmItem* item);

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

    HRESULT FireEvent(COPCEventNotification* event) override;

    std::vector<SeenConditionEvent> Take();

    // The instance of (source, condition), made when `create` and it does not exist yet.
    ComPtr<IOPCSourceCondition> Instance(LPCWSTR source, LPCWSTR condition, LPCWSTR areas = u"");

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

    HRESULT AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors) override;
    HRESULT Write(DWORD count, OPCHANDLE* server, VARIANT* values, HRESULT** errors) override;

    // Delivers one value per client handle to every sink; answers the last sink's result.
    HRESULT Deliver(const std::vector<OPCHANDLE>& handles, const std::vector<VARIANT>& values, WORD quality,
                    FILETIME time, HRESULT error = S_OK);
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
                     OPCHANDLE* serverGroup, DWORD* revised, REFIID riid, IUnknown** group) override;
    HRESULT RemoveGroup(OPCHANDLE handle, BOOL force) override;
    HRESULT GetErrorString(HRESULT, LCID, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetGroupByName(LPCWSTR, REFIID, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetStatus(OPCSERVERSTATUS**) override { return E_NOTIMPL; }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE, REFIID, IUnknown**) override { return E_NOTIMPL; }

    FakeGroup* GroupOf(OPCHANDLE client);

    std::mutex mutex;
    std::vector<AddedGroup> groups;
    HRESULT addGroupResult = S_OK;
    HRESULT addItemsResult = S_OK;
    HRESULT removeResult = S_OK;
    bool refuseItems = false;
};

// ---- Definitions ---------------------------------------------------------------------------------

ComPtr<IUnknown> DigitalDefinition(LONG id, bool alarmValue = true, bool enable = true, bool ack = true,
                                   double updateRate = 1.0);

// Limits LoLo 0, Lo 10, Hi 90, HiHi 100, all enabled; severities 400, 300, 310, 410; Hi and HiHi
// need acknowledgement.
ComPtr<IUnknown> LimitDefinition(LONG id, double updateRate = 0.5, double deadband = 2.5);

VARIANT R8(double value);

VARIANT Bool(bool value);

// An attribute of an instance; VT_EMPTY when it has none.
VARIANT Attribute(IOPCSourceCondition* instance, DWORD id);

std::u16string ActiveSubcondition(IOPCSourceCondition* instance);

// ---- Host ----------------------------------------------------------------------------------------

// The DA component as the AE component uses it: it makes one fake DA server object per call.
class DAComponent : public comptest::FakeSubComponent
{
public:
    HRESULT CreateServer(IOPCServer** server) override;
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

    HRESULT GetNameSpace(IOPCNameSpaceInternal** result) override;
    HRESULT GetDigitalAlarmDefinitionIDs(DWORD* count, DWORD** ids) override { return List(digital, count, ids); }
    HRESULT GetLimitAlarmDefinitionIDs(DWORD* count, DWORD** ids) override { return List(limit, count, ids); }
    HRESULT GetSpareDefinition4IDs(DWORD* count, DWORD** ids) override { return List(third, count, ids); }
    HRESULT GetDigitalAlarmDefinition(DWORD id, IUnknown** definition) override
    {
        return Find(digital, id, definition);
    }
    HRESULT GetLimitAlarmDefinition(DWORD id, IUnknown** definition) override { return Find(limit, id, definition); }
    HRESULT GetSpareDefinition4(DWORD id, IUnknown** definition) override { return Find(third, id, definition); }

    ComPtr<IOPCNameSpaceInternal> nameSpace;
    DefinitionMap digital;
    DefinitionMap limit;
    DefinitionMap third;
    HRESULT listResult = S_OK;

private:
    HRESULT List(const DefinitionMap& map, DWORD* count, DWORD** ids) const;
    static HRESULT Find(const DefinitionMap& map, DWORD id, IUnknown** definition);
};

// The real server component with the fake DA component and the store; its AE component is the
// real one, or the recording one with `record`.
class HostComponent : public comptest::TestComponent
{
public:
    HostComponent(comptest::CompSetup* setup, DAComponent* da, NameSpaceStore* store, bool recordEvents = false)
        : TestComponent(setup), record(recordEvents), m_da(da), m_store(store)
    {}
    HRESULT CreateSubComponent(DWORD kind, IOPCComponent** sub) override;
    HRESULT CreateConfiguration(IOPCConfiguration** store) override;

    const bool record;

private:
    DAComponent* m_da;
    NameSpaceStore* m_store;
};

} // namespace aetest
