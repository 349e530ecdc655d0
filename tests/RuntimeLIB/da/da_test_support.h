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
    HRESULT GetBrowseFlags(DWORD* flags) override
    {
        const HRESULT hr = COPCDataTag::GetBrowseFlags(flags);
        if (SUCCEEDED(hr) && marked)
            *flags |= kBrowseSubtreeA;
        return hr;
    }
    HRESULT IsPropertySupported(DWORD propertyID) override
    {
        if ((propertyID == 5006 && poll) || (propertyID == 5007 && rate))
            return S_OK;
        return COPCDataTag::IsPropertySupported(propertyID);
    }
    HRESULT GetPropertyValue(DWORD propertyID, LCID locale, VARIANT* value) override
    {
        if (propertyID == 5006 && poll) {
            VariantInit(value);
            value->vt = VT_BOOL;
            value->boolVal = *poll ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
        if (propertyID == 5007 && rate) {
            VariantInit(value);
            value->vt = VT_I4;
            value->lVal = *rate;
            return S_OK;
        }
        return COPCDataTag::GetPropertyValue(propertyID, locale, value);
    }

    bool marked = false;
    std::optional<bool> poll;
    std::optional<LONG> rate;
};

inline zrl::ComPtr<IOPCBranchElement> AddFolder(IOPCBranchElement* parent, const std::u16string& name)
{
    zrl::ComPtr<zrl::ComObject<COPCFolder>> folder;
    EXPECT_EQ(zrl::CreateObject(folder), S_OK);
    folder->SetName(name.c_str());
    zrl::ComPtr<IOPCBranchElement> element(static_cast<IOPCBranchElement*>(folder.Get()));
    EXPECT_EQ(parent->AddBranch(element.Get()), S_OK);
    return element;
}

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
inline void BuildAddressSpace(IOPCNameSpaceInternal* nameSpace)
{
    zrl::ComPtr<IOPCNameSpaceLoader> loader;
    ASSERT_EQ(nameSpace->QueryInterface(IOPCNameSpaceLoader::kIID, reinterpret_cast<void**>(&loader)), S_OK);
    zrl::ComPtr<IOPCRootFolder> rootFolder;
    ASSERT_EQ(loader->GetRoot(&rootFolder), S_OK);
    zrl::ComPtr<IOPCBranchElement> root;
    ASSERT_EQ(rootFolder.As(root), S_OK);

    auto line = AddFolder(root.Get(), u"Line1");
    AddTag(line.Get(), u"Temp", VT_R8);
    AddTag(line.Get(), u"Count", VT_I4, OPC_READABLE);
    AddTag(line.Get(), u"Flag", VT_BOOL);

    auto poll = AddFolder(root.Get(), u"Poll");
    auto a = AddTag<PollTag>(poll.Get(), u"A");
    a->marked = true;
    auto b = AddTag<PollTag>(poll.Get(), u"B");
    b->marked = true;
    b->rate = 2000;
    auto c = AddTag<PollTag>(poll.Get(), u"C");
    c->marked = true;
    c->rate = 0;
    auto d = AddTag<PollTag>(poll.Get(), u"D");
    d->marked = true;
    d->poll = false;

    auto quiet = AddFolder(root.Get(), u"Quiet");
    auto e = AddTag<PollTag>(quiet.Get(), u"E");
    e->poll = true;
}

// The store: the real one, whose exchange step builds the address space above.
class TestStore : public COPCConfiguration
{
protected:
    HRESULT LoadNameSpace(IOPCNameSpaceInternal* nameSpace, DWORD, const std::u16string&) override
    {
        if (nameSpace != nullptr)
            BuildAddressSpace(nameSpace);
        return S_OK;
    }
};

// The runtime engine with the DA side's runtime groups.
class TestRuntime : public COPCRuntime
{
public:
    HRESULT CreateRuntimeGroup(IOPCRuntimeGroup** runtimeGroup) override
    {
        return COPCRuntimeGroup::CreateInstance(runtimeGroup);
    }
};

// ---- Server component and host ------------------------------------------------------------------

struct TraceLog
{
    std::mutex lock;
    std::vector<std::pair<std::u16string, WORD>> entries;

    void Add(LPCWSTR text, WORD level)
    {
        std::lock_guard<std::mutex> guard(lock);
        entries.emplace_back(text != nullptr ? text : u"", level);
    }
    bool Has(const std::u16string& text, WORD level)
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::any_of(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.first == text && e.second == level; });
    }
    size_t Count(const std::u16string& text)
    {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<size_t>(
            std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == text; }));
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        entries.clear();
    }
};

inline TraceLog& Traces()
{
    static TraceLog log;
    return log;
}

class TestComponent : public COPCServerComponent
{
public:
    HRESULT CreateSubComponent(DWORD kind, IOPCComponent** sub) override
    {
        if (kind == kUserKindDA)
            return CreateDAComponent(nullptr, IOPCComponent::kIID, reinterpret_cast<void**>(sub));
        return zrl::CreateComInstance<comptest::FakeSubComponent>(nullptr, IOPCComponent::kIID,
                                                                   reinterpret_cast<void**>(sub));
    }
    HRESULT CreateRuntime(IOPCRuntime** runtime) override
    {
        return zrl::CreateComInstance<TestRuntime>(nullptr, IOPCRuntime::kIID, reinterpret_cast<void**>(runtime));
    }
    HRESULT CreateConfiguration(IOPCConfiguration** store) override
    {
        return zrl::CreateComInstance<TestStore>(nullptr, IOPCConfiguration::kIID, reinterpret_cast<void**>(store));
    }
    std::u16string GetMakerName() override { return comptest::kMaker; }
    std::u16string GetServerName() override { return comptest::kServer; }
    std::u16string GetToolkitKeyName() override { return comptest::kToolkit; }
    HRESULT Trace(LPCWSTR text, WORD level) override
    {
        Traces().Add(text, level);
        return COPCServerComponent::Trace(text, level);
    }
    HRESULT TraceResult(LPCWSTR text, WORD level, HRESULT hr) override
    {
        Traces().Add(text, level);
        return COPCServerComponent::TraceResult(text, level, hr);
    }
};

class TestHost : public COPCComponentHost
{
public:
    HRESULT CreateComponent(DWORD, IOPCServerComponent** component) override
    {
        ++created;
        return zrl::CreateComInstance<TestComponent>(nullptr, IOPCServerComponent::kIID,
                                                     reinterpret_cast<void**>(component));
    }
    int created = 0;
};

// ---- Fixture ------------------------------------------------------------------------------------

// Registry root, database, host. A test sets further settings before its first client object.
class DAStackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Traces().Clear();
        comptest::SetString(u"FileName", AnsiToWString(database.Path().string()), u"Configuration");
        comptest::SetDword(u"PeriodicConfigurationUpdate", 0);
        host = std::make_unique<TestHost>();
    }
    void TearDown() override
    {
        host.reset();
    }

    // A client's server object (a user of server component 0).
    zrl::ComPtr<IOPCServer> NewClient()
    {
        zrl::ComPtr<IOPCServer> server;
        EXPECT_EQ(zrl::CreateComInstance<COPCDAServerObject>(nullptr, IOPCServer::kIID,
                                                             reinterpret_cast<void**>(&server)),
                  S_OK);
        return server;
    }

    zrl::ComPtr<IOPCServerComponent> Component()
    {
        zrl::ComPtr<IOPCServerComponent> component;
        host->GetComponent(0, &component);
        return component;
    }

    using DAObject = zrl::ComObject<COPCDAComponent>;

    zrl::ComPtr<DAObject> DA()
    {
        zrl::ComPtr<IOPCServerComponent> component = Component();
        if (!component)
            return {};
        zrl::ComPtr<IOPCComponent> sub;
        component->GetSubComponent(kUserKindDA, &sub);
        zrl::ComPtr<IOPCDAComponent> da;
        sub.As(da);
        return zrl::ComPtr<DAObject>(static_cast<DAObject*>(da.Get()));
    }

    DWORD Counter(DWORD index)
    {
        DWORD value = 0;
        zrl::ComPtr<DAObject> da = DA();
        if (da)
            da->GetCounter(index, &value);
        return value;
    }

    // Waits until the first scheduler has nothing running or due (the background-poll set-up).
    void IdleFirstScheduler()
    {
        COPCScheduler* scheduler = GetServerScheduler(kSchedulerFirst);
        ASSERT_NE(scheduler, nullptr);
        ASSERT_TRUE(scheduler->WaitForIdle(10000));
    }

    struct AddedGroup
    {
        HRESULT hr = E_FAIL;
        OPCHANDLE handle = 0;
        DWORD revisedRate = 0;
        zrl::ComPtr<IOPCItemMgt> items;
    };

    static AddedGroup AddGroup(IOPCServer* server, LPCWSTR name, DWORD rate = 100, FLOAT* deadband = nullptr,
                               BOOL active = TRUE)
    {
        AddedGroup added;
        LONG bias = 0;
        added.hr = server->AddGroup(name, active, rate, 7, &bias, deadband, 0x409, &added.handle,
                                    &added.revisedRate, IOPCItemMgt::kIID,
                                    reinterpret_cast<IUnknown**>(&added.items));
        return added;
    }

    static zrl::ComPtr<IOPCInternalGroup> Internal(IUnknown* group)
    {
        zrl::ComPtr<IOPCInternalGroup> internal;
        if (group != nullptr)
            group->QueryInterface(IOPCInternalGroup::kIID, reinterpret_cast<void**>(&internal));
        return internal;
    }

    static DWORD GroupCount(IOPCServer* server)
    {
        OPCSERVERSTATUS* status = nullptr;
        if (FAILED(server->GetStatus(&status)) || status == nullptr)
            return 0xFFFFFFFF;
        const DWORD count = status->dwGroupCount;
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
        return count;
    }

    // The item IDs of a group, through its item-attributes enumerator.
    static std::set<std::u16string> ItemIDs(IOPCItemMgt* group)
    {
        std::set<std::u16string> ids;
        zrl::ComPtr<IEnumOPCItemAttributes> enumerator;
        if (group->CreateEnumerator(IEnumOPCItemAttributes::kIID, reinterpret_cast<IUnknown**>(&enumerator)) != S_OK)
            return ids;
        for (;;) {
            OPCITEMATTRIBUTES* attributes = nullptr;
            ULONG fetched = 0;
            const HRESULT hr = enumerator->Next(1, &attributes, &fetched);
            if (fetched == 0 || attributes == nullptr) {
                CoTaskMemFree(attributes);
                break;
            }
            ids.insert(attributes[0].szItemID != nullptr ? attributes[0].szItemID : u"");
            CoTaskMemFree(attributes[0].szAccessPath);
            CoTaskMemFree(attributes[0].szItemID);
            CoTaskMemFree(attributes[0].pBlob);
            VariantClear(&attributes[0].vEUInfo);
            CoTaskMemFree(attributes);
            if (hr != S_OK)
                break;
        }
        return ids;
    }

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

    ~TestDevice() override { VariantClear(&value); }

    HRESULT Read(DWORD, FILETIME* timestamp, WORD* quality, VARIANT* out) override
    {
        std::lock_guard<std::mutex> guard(lock);
        ++reads;
        if (FAILED(readResult))
            return readResult;
        VariantInit(out);
        VariantCopy(out, &value);
        *quality = readQuality;
        *timestamp = GetCurrentFileTime();
        return S_OK;
    }
    HRESULT Write(DWORD, const FILETIME* timestamp, WORD quality, const VARIANT* in) override
    {
        std::lock_guard<std::mutex> guard(lock);
        ++writes;
        if (FAILED(writeResult))
            return writeResult;
        VariantClear(&value);
        VariantCopy(&value, in);
        writtenQuality = quality;
        writtenTime = timestamp != nullptr ? *timestamp : FILETIME{};
        return S_OK;
    }

    void SetValue(double number)
    {
        std::lock_guard<std::mutex> guard(lock);
        VariantClear(&value);
        value.vt = VT_R8;
        value.dblVal = number;
    }
    double Value()
    {
        std::lock_guard<std::mutex> guard(lock);
        VARIANT r8;
        VariantInit(&r8);
        double number = -1.0;
        if (SUCCEEDED(VariantChangeType(&r8, &value, 0, VT_R8)))
            number = r8.dblVal;
        VariantClear(&r8);
        return number;
    }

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

    void SetUp() override
    {
        DAStackTest::SetUp();
        server = NewClient();
        ASSERT_TRUE(server);
        group = AddGroup(server.Get(), u"io", kSlowRate, nullptr, groupActive);
        ASSERT_TRUE(SUCCEEDED(group.hr));
        internal = Internal(group.items.Get());
    }
    void TearDown() override
    {
        internal.Release();
        group = AddedGroup{};
        server.Release();
        DAStackTest::TearDown();
    }

    static OPCITEMDEF ItemDef(const char16_t* id, BOOL active = TRUE, OPCHANDLE client = 0, VARTYPE vt = VT_EMPTY)
    {
        OPCITEMDEF def{};
        def.szItemID = const_cast<LPWSTR>(id);
        def.bActive = active;
        def.hClient = client;
        def.vtRequestedDataType = vt;
        return def;
    }

    // Adds the items to the group; their server handles.
    std::vector<OPCHANDLE> AddItems(std::vector<OPCITEMDEF> defs)
    {
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        std::vector<OPCHANDLE> handles(defs.size(), 0);
        EXPECT_EQ(group.items->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors), S_OK);
        if (results != nullptr)
            for (size_t i = 0; i < defs.size(); ++i)
                handles[i] = results[i].hServer;
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        return handles;
    }

    // Waits until the items' first background polls (a periodic task per rate on the second
    // scheduler, due at once) have run; the next are a group rate away.
    void IdlePolls()
    {
        IdleFirstScheduler();
        COPCScheduler* scheduler = GetServerScheduler(kSchedulerSecond);
        ASSERT_NE(scheduler, nullptr);
        ASSERT_TRUE(scheduler->WaitForIdle(10000));
    }

    zrl::ComPtr<IOPCItemNode> NodeOf(OPCHANDLE serverHandle)
    {
        zrl::ComPtr<IOPCInternalGroupItem> item;
        zrl::ComPtr<IOPCItemNode> node;
        if (SUCCEEDED(internal->FindItem(serverHandle, &item)))
            item->GetItemNode(&node);
        return node;
    }

    // Puts a device behind the item's node, holding `value`.
    zrl::ComPtr<TestDevice> AttachDevice(OPCHANDLE serverHandle, double value)
    {
        zrl::ComPtr<zrl::ComObject<TestDevice>> device;
        EXPECT_EQ(zrl::CreateObject(device), S_OK);
        device->SetValue(value);
        zrl::ComPtr<IOPCItemNode> node = NodeOf(serverHandle);
        EXPECT_TRUE(node);
        if (node) {
            node->SetSignal(device.Get());
            node->SetSimulated(TRUE);
        }
        return zrl::ComPtr<TestDevice>(device.Get());
    }

    // What the address space hands the item's subscribers: a value record with that timestamp.
    void Deliver(OPCHANDLE serverHandle, double value, const FILETIME& timestamp, WORD quality = OPC_QUALITY_GOOD,
                 HRESULT result = S_OK)
    {
        zrl::ComPtr<IOPCItemNode> node = NodeOf(serverHandle);
        ASSERT_TRUE(node);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_R8;
        v.dblVal = value;
        node->UpdateValue(0, GetCurrentFileTime(), timestamp, quality, &v, result);
    }

    // The value record of one group item, as its cache holds it.
    struct Cached
    {
        double value = -1.0;
        WORD quality = 0;
        HRESULT result = E_FAIL;
    };
    Cached CacheOf(OPCHANDLE serverHandle)
    {
        Cached cached;
        zrl::ComPtr<IOPCInternalGroupItem> item;
        if (FAILED(internal->FindItem(serverHandle, &item)))
            return cached;
        VARIANT v;
        VariantInit(&v);
        FILETIME timestamp{};
        item->ReadValue(&v, &cached.quality, &timestamp, &cached.result);
        VARIANT r8;
        VariantInit(&r8);
        if (SUCCEEDED(VariantChangeType(&r8, &v, 0, VT_R8)))
            cached.value = r8.dblVal;
        VariantClear(&r8);
        VariantClear(&v);
        return cached;
    }

    static FILETIME HoursAgo(int hours)
    {
        const ULONGLONG now = zrl::FileTimeToUInt64(GetCurrentFileTime());
        return zrl::UInt64ToFileTime(now - static_cast<ULONGLONG>(hours) * 36'000'000'000ull);
    }

    static double AsDouble(const VARIANT& v)
    {
        VARIANT r8;
        VariantInit(&r8);
        double number = -1.0;
        if (SUCCEEDED(VariantChangeType(&r8, const_cast<VARIANT*>(&v), 0, VT_R8)))
            number = r8.dblVal;
        VariantClear(&r8);
        return number;
    }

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
                  IUnknown* holder) override
    {
        if (!hold.load() || periodMs != 0)
            return m_inner->Schedule(callback, context, due, periodMs, id, holder);
        const FILETIME later =
            zrl::UInt64ToFileTime(zrl::FileTimeToUInt64(GetCurrentFileTime()) + 3600ull * 10'000'000ull);
        if (!m_inner->Schedule(callback, context, later, 0, id, holder))
            return false;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_held.push_back(*id);
        return true;
    }
    bool Reschedule(DWORD id, const FILETIME& due, DWORD periodMs) override
    {
        return m_inner->Reschedule(id, due, periodMs);
    }
    bool Cancel(DWORD id, bool wait) override { return m_inner->Cancel(id, wait); }

    void Release()
    {
        std::vector<DWORD> held;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            held.swap(m_held);
        }
        hold.store(false);
        for (DWORD id : held)
            m_inner->Reschedule(id, FILETIME{}, 0); // false for a cancelled task
    }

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
    void SetUp() override
    {
        GroupIOTest::SetUp();
        original = GetRuntimeScheduler(kRuntimeSchedulerSecond);
        ASSERT_NE(original, nullptr);
        port = std::make_unique<TaskHoldPort>(original);
        SetRuntimeScheduler(kRuntimeSchedulerSecond, port.get());
    }
    void TearDown() override
    {
        if (port) {
            port->Release();
            IdleSecondScheduler();
        }
        SetRuntimeScheduler(kRuntimeSchedulerSecond, original);
        GroupIOTest::TearDown();
        port.reset();
    }
    void IdleSecondScheduler()
    {
        COPCScheduler* scheduler = GetServerScheduler(kSchedulerSecond);
        ASSERT_NE(scheduler, nullptr);
        ASSERT_TRUE(scheduler->WaitForIdle(10000));
    }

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

    void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override
    {
        std::vector<BYTE> bytes;
        if (medium != nullptr && medium->tymed == TYMED_HGLOBAL) {
            const SIZE_T size = GlobalSize(medium->hGlobal);
            const BYTE* data = static_cast<const BYTE*>(GlobalLock(medium->hGlobal));
            if (data != nullptr)
                bytes.assign(data, data + size);
            GlobalUnlock(medium->hGlobal);
        }
        {
            std::lock_guard<std::mutex> guard(mutex);
            blocks.emplace_back(format->cfFormat, std::move(bytes));
        }
        changed.notify_all();
    }
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}

    // Waits (bounded) for the first stream in that format whose DWORD at `offset` (the
    // transaction id: 12 in a data stream, 8 in a write completion) is `transactionID`.
    std::optional<Block> WaitFor(CLIPFORMAT format, DWORD transactionID, std::size_t offset,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::optional<Block> found;
        changed.wait_for(lock, timeout, [&] {
            for (const Block& block : blocks)
                if (block.first == format && At<DWORD>(block.second, offset) == transactionID) {
                    found = block;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<Block> Blocks()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return blocks;
    }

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
