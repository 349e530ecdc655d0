// Fixtures of the server component's suites: a temporary registry root, stand-ins for the DA and AE
// sub-components and the configuration store (whose layers sit above this one), a runtime engine
// that is the real one with start and stop results that a test chooses, and a component that
// is created with them on a manual clock.
#pragma once

#include "RuntimeLIB/framework/OPCClock.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCComponentBase.h"
#include "RuntimeLIB/framework/OPCComponentHost.h"
#include "RuntimeLIB/framework/OPCRuntime.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/alloc.h"
#include "platform/com/object.h"
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace comptest {

inline constexpr char16_t kMaker[] = u"ZRLTest";
inline constexpr char16_t kServer[] = u"ZRL Test Server";
inline constexpr char16_t kToolkit[] = u"ZRL Test Default";

// ZRL_REGISTRY_ROOT relocated to a fresh directory for the test's lifetime.
class RegistryRoot
{
public:
    RegistryRoot()
    {
        static std::atomic<int> counter{0};
        m_dir = std::filesystem::temp_directory_path() /
                ("zrl-comp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(m_dir);
        const char* old = std::getenv("ZRL_REGISTRY_ROOT");
        m_hadOld = old != nullptr;
        if (m_hadOld)
            m_old = old;
        ::setenv("ZRL_REGISTRY_ROOT", m_dir.c_str(), 1);
    }
    ~RegistryRoot()
    {
        if (m_hadOld)
            ::setenv("ZRL_REGISTRY_ROOT", m_old.c_str(), 1);
        else
            ::unsetenv("ZRL_REGISTRY_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    RegistryRoot(const RegistryRoot&) = delete;
    RegistryRoot& operator=(const RegistryRoot&) = delete;

    const std::filesystem::path& Dir() const { return m_dir; }

private:
    std::filesystem::path m_dir;
    std::string m_old;
    bool m_hadOld = false;
};

inline std::u16string ServerKey(const char16_t* sub = nullptr)
{
    std::u16string key = std::u16string(u"SOFTWARE\\") + kMaker + u"\\" + kServer;
    if (sub != nullptr)
        key += std::u16string(u"\\") + sub;
    return key;
}

inline void SetDword(const char16_t* name, DWORD value, const char16_t* sub = nullptr)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServerKey(sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

inline void SetString(const char16_t* name, const std::u16string& value, const char16_t* sub = nullptr)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServerKey(sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

// ---- Sub-component ----------------------------------------------------------------------------

class FakeSubComponent : public COPCComponent,
                         public IOPCDAComponent,
                         public IOPCDAStatistics,
                         public IOPCAEComponentPrivate
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeSubComponent)
        ZRL_INTERFACE_ENTRY(IOPCComponent)
        ZRL_INTERFACE_ENTRY(IOPCDAComponent)
        ZRL_INTERFACE_ENTRY(IOPCDAStatistics)
        ZRL_INTERFACE_ENTRY(IOPCAEComponentPrivate)
    ZRL_END_INTERFACE_MAP()

    HRESULT Start() override
    {
        ++starts;
        return startResult;
    }
    HRESULT Stop() override
    {
        ++stops;
        return S_OK;
    }
    HRESULT SetHost(IOPCServerComponent* component) override
    {
        owner = component;
        return COPCComponent::SetHost(component);
    }
    HRESULT SetConfiguration(IOPCConfiguration* configuration) override
    {
        lastConfiguration = configuration;
        return S_OK;
    }
    HRESULT NotifyShutdown(LPCWSTR reason) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        reasons.emplace_back(reason != nullptr ? reason : u"<null>");
        if (onShutdown)
            onShutdown();
        return shutdownResult;
    }
    HRESULT DisconnectClients() override
    {
        ++disconnects;
        return S_OK;
    }

    // ---- DA side: counters, state and bandwidth of the owner
    HRESULT CreateServer(IOPCServer**) override { return E_NOTIMPL; }
    HRESULT GetBandwidth(DWORD* bandwidth) override
    {
        return owner != nullptr ? owner->GetBandwidth(bandwidth) : E_FAIL;
    }
    HRESULT GetTimeBias(LONG*) override { return E_NOTIMPL; }
    HRESULT GetServerState(OPCSERVERSTATE* state) override
    {
        return owner != nullptr ? owner->GetServerState(state) : E_FAIL;
    }
    HRESULT RegisterServer(IOPCInternalServer*) override { return E_NOTIMPL; }
    HRESULT UnregisterServer(IOPCInternalServer*) override { return E_NOTIMPL; }
    HRESULT AddPublicGroup(IOPCPublicGroupDef*) override { return E_NOTIMPL; }
    HRESULT RemovePublicGroup(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT GetPublicGroupByName(LPCWSTR, IOPCPublicGroupDef**) override { return E_NOTIMPL; }
    HRESULT GetMinUpdateRate(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetDefaultUpdateRate(DWORD*) override { return E_NOTIMPL; }
    HRESULT SetMinUpdateRate(DWORD) override { return E_NOTIMPL; }
    HRESULT SetDefaultUpdateRate(DWORD) override { return E_NOTIMPL; }
    HRESULT IncrementCounter(DWORD index) override { return AddToCounter(index, 1); }
    HRESULT AddToCounter(DWORD index, DWORD value) override
    {
        return counters.Add(index, static_cast<LONG>(value));
    }

    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
    HRESULT ResetCounters() override { return E_NOTIMPL; }
    HRESULT GetCounter(DWORD index, DWORD* value) override
    {
        LONG counted = 0;
        const HRESULT hr = counters.Get(index, &counted);
        *value = static_cast<DWORD>(counted);
        return hr;
    }
    HRESULT GetResetTime(DATE*) override { return E_NOTIMPL; }

    // ---- AE side: only the call counters
    HRESULT QueryEventCategories(DWORD, DWORD*, DWORD**, LPWSTR**) override { return E_NOTIMPL; }
    HRESULT FindCategory(DWORD, IOPCEventCategory**) override { return E_NOTIMPL; }
    HRESULT FindCondition(LPCWSTR, IOPCConditionDefinition**) override { return E_NOTIMPL; }
    HRESULT AddSubscription(IOPCEventSubscriptionPrivate*) override { return E_NOTIMPL; }
    HRESULT FireEvent(COPCEventNotification*) override { return E_NOTIMPL; }
    HRESULT GetServerState(DWORD*) override { return E_NOTIMPL; }
    HRESULT RemoveSubscription(IOPCEventSubscriptionPrivate*) override { return E_NOTIMPL; }
    HRESULT CreateSubscription(IOPCEventSubscriptionPrivate**) override { return E_NOTIMPL; }
    HRESULT FindSourceCondition(LPCWSTR, LPCWSTR, IOPCSourceCondition**) override { return E_NOTIMPL; }
    HRESULT QuerySourceConditions(LPCWSTR, DWORD*, LPWSTR**) override { return E_NOTIMPL; }
    HRESULT OpenConditionEnum(OPCCONDITIONCURSOR**) override { return E_NOTIMPL; }
    HRESULT CloseConditionEnum(OPCCONDITIONCURSOR*) override { return E_NOTIMPL; }
    HRESULT GetEnumCondition(OPCCONDITIONCURSOR*, IOPCSourceCondition**) override { return E_NOTIMPL; }
    HRESULT NextEnumCondition(OPCCONDITIONCURSOR*) override { return E_NOTIMPL; }
    HRESULT IsEnumAtEnd(OPCCONDITIONCURSOR*) override { return E_NOTIMPL; }
    HRESULT CreateSourceCondition(IOPCConditionDefinition*, LPCWSTR, LPCWSTR, IOPCSourceCondition**) override
    {
        return E_NOTIMPL;
    }
    HRESULT GetDefaultAlarmMessageFormat(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT AcknowledgeSourceCondition(IOPCSourceCondition*, LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT RemoveServerSubscriptions(IOPCEventServerPrivate*) override { return E_NOTIMPL; }
    HRESULT RegisterServer(IOPCEventServerPrivate*) override { return E_NOTIMPL; }
    HRESULT UnregisterServer(IOPCEventServerPrivate*) override { return E_NOTIMPL; }
    HRESULT CountCall(DWORD index) override { return AddCallCount(index, 1); }
    HRESULT AddCallCount(DWORD index, DWORD value) override { return AddToCounter(index, value); }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> disconnects{0};
    HRESULT startResult = S_OK;
    HRESULT shutdownResult = S_OK;
    IOPCServerComponent* owner = nullptr;
    IOPCConfiguration* lastConfiguration = nullptr;
    std::mutex mutex;
    std::vector<std::u16string> reasons;
    std::function<void()> onShutdown;
    COPCCounterTable<kStatCounterCount> counters;
};

// ---- Configuration store ----------------------------------------------------------------------

struct LoadCall
{
    bool dataLink;
    std::u16string name;
    BOOL incremental;
};

class FakeStore : public zrl::ComObjectRoot, public IOPCConfiguration, public IPersistFile
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeStore)
        ZRL_INTERFACE_ENTRY(IOPCConfiguration)
        ZRL_INTERFACE_ENTRY2(IPersist, IPersistFile)
        ZRL_INTERFACE_ENTRY(IPersistFile)
        ZRL_INTERFACE_ENTRY_FUNC(IOPCPersistDataLink::kIID, QueryDataLink)
    ZRL_END_INTERFACE_MAP()

    FakeStore() : m_dataLink(this) {}

    HRESULT QueryDataLink(REFIID, void** ppv)
    {
        if (!hasDataLink)
            return E_NOINTERFACE;
        *ppv = static_cast<IOPCPersistDataLink*>(&m_dataLink);
        Self()->AddRef();
        return S_OK;
    }

    // IOPCConfiguration
    HRESULT GetNameSpace(IOPCNameSpaceInternal** p) override { *p = nullptr; return S_OK; }
    HRESULT GetConversion(DWORD, IOPCConversion**) override { return E_FAIL; }
    HRESULT GetSimulationSignal(DWORD, IOPCSimulationSignal**) override { return E_FAIL; }
    HRESULT GetDigitalAlarmDefinition(DWORD, IUnknown**) override { return E_FAIL; }
    HRESULT GetLimitAlarmDefinition(DWORD, IUnknown**) override { return E_FAIL; }
    HRESULT GetDigitalAlarmDefinitionIDs(DWORD*, DWORD**) override { return E_FAIL; }
    HRESULT GetLimitAlarmDefinitionIDs(DWORD*, DWORD**) override { return E_FAIL; }
    HRESULT CheckForUpdate(WORD* code) override
    {
        ++checks;
        *code = changeCode;
        return checkResult;
    }
    HRESULT SetServerComponent(IOPCServerComponent* c) override
    {
        component = c;
        return S_OK;
    }
    HRESULT GetSpareDefinition1(DWORD, IUnknown**) override { return E_FAIL; }
    HRESULT GetSpareDefinition2(DWORD, IUnknown**) override { return E_FAIL; }
    HRESULT GetSpareDefinition3(DWORD, IUnknown**) override { return E_FAIL; }
    HRESULT GetSpareDefinition4IDs(DWORD*, DWORD**) override { return E_FAIL; }
    HRESULT GetSpareDefinition4(DWORD, IUnknown**) override { return E_FAIL; }
    HRESULT GetServerComponent(IOPCServerComponent** c) override
    {
        *c = component.load();
        if (*c != nullptr)
            (*c)->AddRef();
        return S_OK;
    }
    HRESULT SetIncrementalLoad(BOOL flag) override
    {
        incremental = flag;
        return S_OK;
    }
    HRESULT GetSequenceValue(LPCWSTR, LONG*) override { return E_FAIL; }
    HRESULT GetTableID(LPCWSTR, LONG*) override { return E_INVALIDARG; }

    // IPersistFile
    HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
    HRESULT IsDirty() override { return S_FALSE; }
    HRESULT Load(LPCOLESTR name, DWORD) override { return Record(false, name); }
    HRESULT Save(LPCOLESTR, BOOL) override { return E_NOTIMPL; }
    HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
    HRESULT GetCurFile(LPOLESTR*) override { return E_NOTIMPL; }

    IOPCConfiguration* Self() { return this; }

    std::vector<LoadCall> Loads()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return loads;
    }

    bool hasDataLink = true;
    std::atomic<HRESULT> loadResult{S_OK};
    WORD changeCode = 0;
    HRESULT checkResult = S_OK;
    std::atomic<int> checks{0};
    BOOL incremental = FALSE;
    std::atomic<IOPCServerComponent*> component{nullptr};

private:
    struct DataLinkPart : IOPCPersistDataLink
    {
        explicit DataLinkPart(FakeStore* owner) : m_owner(owner) {}
        virtual ~DataLinkPart() = default;
        HRESULT QueryInterface(REFIID riid, void** ppv) override { return m_owner->Self()->QueryInterface(riid, ppv); }
        ULONG AddRef() override { return m_owner->Self()->AddRef(); }
        ULONG Release() override { return m_owner->Self()->Release(); }
        HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
        HRESULT IsDirty() override { return S_FALSE; }
        HRESULT Load(LPCOLESTR name, DWORD) override { return m_owner->Record(true, name); }
        HRESULT Save(LPCOLESTR, BOOL) override { return E_NOTIMPL; }
        HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
        HRESULT GetCurFile(LPOLESTR*) override { return E_NOTIMPL; }
        FakeStore* m_owner;
    };

    HRESULT Record(bool dataLink, LPCOLESTR name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        loads.push_back({dataLink, name != nullptr ? name : u"", incremental});
        return loadResult.load();
    }

    DataLinkPart m_dataLink;
    std::mutex mutex;
    std::vector<LoadCall> loads;
};

// ---- Runtime engine ---------------------------------------------------------------------------

class TestRuntime : public COPCRuntime
{
public:
    HRESULT Start() override
    {
        ++starts;
        return FAILED(startResult) ? startResult : COPCRuntime::Start();
    }
    HRESULT Stop() override
    {
        ++stops;
        return COPCRuntime::Stop();
    }
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    HRESULT startResult = S_OK;
};

// ---- Component --------------------------------------------------------------------------------

// What a test component is made with; it outlives the component.
struct CompSetup
{
    COPCManualClock clock;
    zrl::ComPtr<zrl::ComObject<FakeSubComponent>> da;
    zrl::ComPtr<zrl::ComObject<FakeSubComponent>> ae;
    zrl::ComPtr<zrl::ComObject<TestRuntime>> runtime;
    zrl::ComPtr<zrl::ComObject<FakeStore>> store;
    std::mutex traceLock;
    std::vector<std::pair<std::u16string, WORD>> traces;

    CompSetup()
    {
        EXPECT_EQ(zrl::CreateObject(da), S_OK);
        EXPECT_EQ(zrl::CreateObject(ae), S_OK);
        EXPECT_EQ(zrl::CreateObject(runtime), S_OK);
        EXPECT_EQ(zrl::CreateObject(store), S_OK);
    }

    bool Traced(std::u16string_view text, WORD level)
    {
        std::lock_guard<std::mutex> lock(traceLock);
        for (const auto& trace : traces)
            if (trace.first.find(text) != std::u16string::npos && trace.second == level)
                return true;
        return false;
    }
};

class TestComponent : public COPCServerComponent
{
public:
    explicit TestComponent(CompSetup* setup) : m_setup(setup) { SetClock(setup->clock); }

    HRESULT CreateSubComponent(DWORD kind, IOPCComponent** sub) override
    {
        FakeSubComponent* fake = kind == kUserKindDA   ? m_setup->da.Get()
                                 : kind == kUserKindAE ? m_setup->ae.Get()
                                                       : nullptr;
        if (fake == nullptr)
            return E_FAIL;
        IOPCComponent* result = fake;
        result->AddRef();
        *sub = result;
        return S_OK;
    }
    HRESULT CreateRuntime(IOPCRuntime** runtime) override
    {
        *runtime = m_setup->runtime.Get();
        (*runtime)->AddRef();
        return S_OK;
    }
    HRESULT CreateConfiguration(IOPCConfiguration** store) override
    {
        *store = m_setup->store.Get();
        (*store)->AddRef();
        return S_OK;
    }
    std::u16string GetMakerName() override { return kMaker; }
    std::u16string GetServerName() override { return kServer; }
    std::u16string GetToolkitKeyName() override { return kToolkit; }
    HRESULT Trace(LPCWSTR text, WORD level) override
    {
        Record(text, level);
        return COPCServerComponent::Trace(text, level);
    }
    HRESULT TraceResult(LPCWSTR text, WORD level, HRESULT hr) override
    {
        Record(text, level);
        return COPCServerComponent::TraceResult(text, level, hr);
    }

    using COPCServerComponent::GetStateField;
    using COPCServerComponent::Settings;

private:
    void Record(LPCWSTR text, WORD level)
    {
        std::lock_guard<std::mutex> lock(m_setup->traceLock);
        m_setup->traces.emplace_back(text, level);
    }
    CompSetup* m_setup;
};

using TestComponentObject = zrl::ComObject<TestComponent>;

inline zrl::ComPtr<TestComponentObject> MakeComponent(CompSetup& setup)
{
    zrl::ComPtr<TestComponentObject> component;
    EXPECT_EQ(zrl::CreateObject(component, &setup), S_OK);
    component->SetShutdownWait(0);
    return component;
}

} // namespace comptest
