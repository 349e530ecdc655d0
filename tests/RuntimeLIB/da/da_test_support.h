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
#include "RuntimeLIB/framework/OPCRuntime.h"
#include "RuntimeLIB/framework/OPCScheduler.h"
#include "RuntimeLIB/framework/OPCUtils.h"
#include "platform/com/alloc.h"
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
