// The DA server's suites run against the real stack: a component host whose server component 0
// has the real DA component, a real configuration store that opens a configuration database
// built from the schema, a real namespace whose address space the test describes, and the real
// runtime engine with real runtime groups. The registry is a temporary root per test.
#pragma once

#include "RuntimeLIB/addressspace/OPCConfiguration.h"
#include "RuntimeLIB/addressspace/OPCNameSpace.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "RuntimeLIB/da/OPCDAComponent.h"
#include "RuntimeLIB/da/OPCGroup.h"
#include "RuntimeLIB/da/OPCInternalServer.h"
#include "RuntimeLIB/da/OPCRuntimeGroup.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCComponentHost.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCRuntime.h"
#include "RuntimeLIB/framework/OPCScheduler.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/hglobal.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"
#include "tests/RuntimeLIB/framework/comp_test_support.h"
#include "tests/support/database_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace datest {

inline std::u16string Take(LPWSTR text)
{
    return text == nullptr ? std::u16string() : CoTaskMemToWString(text);
}

// ---- Address space ------------------------------------------------------------------------------

// A data tag that may be marked for background polling and may carry the background-poll
// properties.
class PollTag : public COPCDataTag
{
public:
    HRESULT GetBrowseFlags(DWORD* flags) override;
    HRESULT IsPropertySupported(DWORD propertyID) override;
    HRESULT GetPropertyValue(DWORD propertyID, LCID locale, VARIANT* value) override;

    bool marked = false;
    std::optional<bool> poll;
    std::optional<LONG> rate;
};

zrl::ComPtr<IOPCBranchElement> AddFolder(IOPCBranchElement* parent, const std::u16string& name);

template <class Tag = COPCDataTag>
zrl::ComPtr<zrl::ComObject<Tag>> AddTag(IOPCBranchElement* parent, const std::u16string& name, VARTYPE vt = VT_I4,
                                        DWORD rights = OPC_READABLE | OPC_WRITEABLE)
{
    zrl::ComPtr<zrl::ComObject<Tag>> tag;
    EXPECT_EQ(zrl::CreateObject(tag), S_OK);
    tag->SetName(name.c_str());
    tag->SetDataType(0, vt);
    tag->SetDataType(1, vt);
    tag->SetAccessRights(rights);
    EXPECT_EQ(parent->AddLeaf(static_cast<IOPCLeafElement*>(tag.Get())), S_OK);
    return tag;
}

// What every test's address space holds:
//   Line1.Temp (R8, read/write), Line1.Count (I4, read only), Line1.Flag (BOOL)
//   Poll.A (marked), Poll.B (marked, rate 2000), Poll.C (marked, rate 0), Poll.D (marked, poll FALSE)
//   Quiet.E (not marked, poll TRUE)
void BuildAddressSpace(IOPCNameSpaceInternal* nameSpace);

// The store: the real one, whose exchange step builds the address space above.
class TestStore : public COPCConfiguration
{
protected:
    HRESULT LoadNameSpace(IOPCNameSpaceInternal* nameSpace, DWORD, const std::u16string&) override;
};

// The runtime engine with the DA side's runtime groups.
class TestRuntime : public COPCRuntime
{
public:
    HRESULT CreateRuntimeGroup(IOPCRuntimeGroup** runtimeGroup) override;
};

// ---- Server component and host ------------------------------------------------------------------

struct TraceLog
{
    std::mutex lock;
    std::vector<std::pair<std::u16string, WORD>> entries;

    void Add(LPCWSTR text, WORD level);
    bool Has(const std::u16string& text, WORD level);
    size_t Count(const std::u16string& text);
    void Clear();
};

TraceLog& Traces();

class TestComponent : public COPCServerComponent
{
public:
    HRESULT CreateSubComponent(DWORD kind, IOPCComponent** sub) override;
    HRESULT CreateRuntime(IOPCRuntime** runtime) override;
    HRESULT CreateConfiguration(IOPCConfiguration** store) override;
    std::u16string GetMakerName() override { return comptest::kMaker; }
    std::u16string GetServerName() override { return comptest::kServer; }
    std::u16string GetToolkitKeyName() override { return comptest::kToolkit; }
    HRESULT Trace(LPCWSTR text, WORD level) override;
    HRESULT TraceResult(LPCWSTR text, WORD level, HRESULT hr) override;
};

class TestHost : public COPCComponentHost
{
public:
    HRESULT CreateComponent(DWORD, IOPCServerComponent** component) override;
    int created = 0;
};

// ---- Fixture ------------------------------------------------------------------------------------

// Registry root, database, host. A test sets further settings before its first client object.
class DAStackTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A client's server object (a user of server component 0).
    zrl::ComPtr<IOPCServer> NewClient();

    zrl::ComPtr<IOPCServerComponent> Component();

    using DAObject = zrl::ComObject<COPCDAComponent>;

    zrl::ComPtr<DAObject> DA();

    DWORD Counter(DWORD index);

    // Waits until the first scheduler has nothing running or due (the background-poll set-up).
    void IdleFirstScheduler();

    struct AddedGroup
    {
        HRESULT hr = E_FAIL;
        OPCHANDLE handle = 0;
        DWORD revisedRate = 0;
        zrl::ComPtr<IOPCItemMgt> items;
    };

    static AddedGroup AddGroup(IOPCServer* server, LPCWSTR name, DWORD rate = 100, FLOAT* deadband = nullptr,
                               BOOL active = TRUE);

    static zrl::ComPtr<IOPCInternalGroup> Internal(IUnknown* group);

    static DWORD GroupCount(IOPCServer* server);

    // The item IDs of a group, through its item-attributes enumerator.
    static std::set<std::u16string> ItemIDs(IOPCItemMgt* group);

    comptest::RegistryRoot registry;
    zrl::test::ConfigurationDatabase database;
    std::unique_ptr<TestHost> host;
};

} // namespace datest

// ---- Group I/O ------------------------------------------------------------------------------------

#include "RuntimeLIB/addressspace/OPCSimulationSignal.h"
#include "platform/com/comtime.h"

namespace datest {

// The device behind one item node: the node reads and writes through it as through a simulation
// signal. A node without one fails its device reads, so background polls leave its cache alone.
class TestDevice : public zrl::ComObjectRoot, public IOPCSimulationSignal
{
public:
    ZRL_BEGIN_INTERFACE_MAP(TestDevice)
    ZRL_INTERFACE_ENTRY(IOPCSimulationSignal)
    ZRL_END_INTERFACE_MAP()

    ~TestDevice() override;

    HRESULT Read(DWORD, FILETIME* timestamp, WORD* quality, VARIANT* out) override;
    HRESULT Write(DWORD, const FILETIME* timestamp, WORD quality, const VARIANT* in) override;

    void SetValue(double number);
    double Value();

    std::mutex lock;
    VARIANT value{};
    WORD readQuality = OPC_QUALITY_GOOD;
    HRESULT readResult = S_OK;
    HRESULT writeResult = S_OK;
    WORD writtenQuality = 0;
    FILETIME writtenTime{};
    int reads = 0;
    int writes = 0;
};

// One client with one group (slow rate, so background polls are rare) and helpers for its items,
// their nodes and devices.
class GroupIOTest : public DAStackTest
{
protected:
    static constexpr DWORD kSlowRate = 600000;

    void SetUp() override;
    void TearDown() override;

    static OPCITEMDEF ItemDef(const char16_t* id, BOOL active = TRUE, OPCHANDLE client = 0, VARTYPE vt = VT_EMPTY);

    // Adds the items to the group; their server handles.
    std::vector<OPCHANDLE> AddItems(std::vector<OPCITEMDEF> defs);

    // Waits until the items' first background polls (a periodic task per rate on the second
    // scheduler, due at once) have run; the next are a group rate away.
    void IdlePolls();

    zrl::ComPtr<IOPCItemNode> NodeOf(OPCHANDLE serverHandle);

    // Puts a device behind the item's node, holding `value`.
    zrl::ComPtr<TestDevice> AttachDevice(OPCHANDLE serverHandle, double value);

    // What the address space hands the item's subscribers: a value record with that timestamp.
    void Deliver(OPCHANDLE serverHandle, double value, const FILETIME& timestamp, WORD quality = OPC_QUALITY_GOOD,
                 HRESULT result = S_OK);

    // The value record of one group item, as its cache holds it.
    struct Cached
    {
        double value = -1.0;
        WORD quality = 0;
        HRESULT result = E_FAIL;
    };
    Cached CacheOf(OPCHANDLE serverHandle);

    static FILETIME HoursAgo(int hours);

    static double AsDouble(const VARIANT& v);

    BOOL groupActive = TRUE;
    zrl::ComPtr<IOPCServer> server;
    AddedGroup group;
    zrl::ComPtr<IOPCInternalGroup> internal;
};

} // namespace datest

namespace datest {

// Stands in for the second scheduler while a test holds its one-shot tasks: they are queued an
// hour ahead until Release brings them forward to now. Periodic tasks pass unchanged.
class TaskHoldPort final : public IOPCTaskScheduler
{
public:
    explicit TaskHoldPort(IOPCTaskScheduler* inner) : m_inner(inner) {}
    virtual ~TaskHoldPort() = default;

    bool Schedule(Callback callback, void* context, const FILETIME& due, DWORD periodMs, DWORD* id,
                  IUnknown* holder) override;
    bool Reschedule(DWORD id, const FILETIME& due, DWORD periodMs) override
    {
        return m_inner->Reschedule(id, due, periodMs);
    }
    bool Cancel(DWORD id, bool wait) override { return m_inner->Cancel(id, wait); }

    void Release();

    std::atomic<bool> hold{false};

private:
    IOPCTaskScheduler* m_inner;
    std::mutex m_mutex;
    std::vector<DWORD> m_held;
};

// A group I/O test whose second scheduler goes through a TaskHoldPort.
class HeldGroupIOTest : public GroupIOTest
{
protected:
    void SetUp() override;
    void TearDown() override;
    void IdleSecondScheduler();

    IOPCTaskScheduler* original = nullptr;
    std::unique_ptr<TaskHoldPort> port;
};

} // namespace datest

#include <chrono>
#include <condition_variable>
#include <cstring>

namespace datest {

// A DA 1.0 client's advise sink: keeps every stream it is sent, with its clipboard format.
class AdviseStreamSink : public zrl::ComObjectRoot, public IAdviseSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(AdviseStreamSink)
    ZRL_INTERFACE_ENTRY(IAdviseSink)
    ZRL_END_INTERFACE_MAP()

    using Block = std::pair<CLIPFORMAT, std::vector<BYTE>>;

    void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override;
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}

    // Waits (bounded) for the first stream in that format whose DWORD at `offset` (the
    // transaction id: 12 in a data stream, 8 in a write completion) is `transactionID`.
    std::optional<Block> WaitFor(CLIPFORMAT format, DWORD transactionID, std::size_t offset,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<Block> Blocks();

    template <class T>
    static T At(const std::vector<BYTE>& block, std::size_t offset)
    {
        T value{};
        if (offset + sizeof(T) <= block.size())
            std::memcpy(&value, block.data() + offset, sizeof(T));
        return value;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Block> blocks;
};

} // namespace datest
