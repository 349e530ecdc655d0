/*
 * Redirects registry access to a temporary directory, writes server settings below it, and
 * implements fakes that record the calls made to them. CompSetup creates the fakes, and
 * MakeComponent gives the component a pointer to that setup, so the component's Create overrides
 * hand out the very objects the test holds. A test therefore sets result fields before a call and
 * reads counters, loads and traces after it. Settings must be written while a RegistryRoot exists,
 * because they go to whatever root the environment variable names at that moment.
 */
#include "tests/RuntimeLIB/framework/comp_test_support.h"

namespace comptest {

RegistryRoot::RegistryRoot()
{
    // The process id keeps parallel test processes apart and the counter keeps roots within one
    // process apart: process 41 gets zrl-comp-41-0, then zrl-comp-41-1.
    static std::atomic<int> counter{0};
    m_dir = std::filesystem::temp_directory_path() /
            ("zrl-comp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(m_dir);
    const char* old = std::getenv("ZRL_REGISTRY_ROOT");
    // An unset variable differs from one set to empty text, so presence is kept beside the value.
    // The copy is taken before setenv, which may invalidate the pointer from getenv.
    m_hadOld = old != nullptr;
    if (m_hadOld)
        m_old = old;
    ::setenv("ZRL_REGISTRY_ROOT", m_dir.c_str(), 1);
}

RegistryRoot::~RegistryRoot()
{
    // Roots may nest: an inner one puts back the directory of the outer one, so they must end in
    // reverse order of creation.
    if (m_hadOld)
        ::setenv("ZRL_REGISTRY_ROOT", m_old.c_str(), 1);
    else
        ::unsetenv("ZRL_REGISTRY_ROOT");
    // With an error code a file-system failure is reported instead of thrown; an exception leaving
    // a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

std::u16string ServerKey(const char16_t* sub)
{
    // A null sub gives SOFTWARE\ZRLTest\ZRL Test Server, and u"Configuration" appends
    // \Configuration to that.
    std::u16string key = std::u16string(u"SOFTWARE\\") + kMaker + u"\\" + kServer;
    if (sub != nullptr)
        key += std::u16string(u"\\") + sub;
    return key;
}

void SetDword(const char16_t* name, DWORD value, const char16_t* sub)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServerKey(sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

void SetString(const char16_t* name, const std::u16string& value, const char16_t* sub)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServerKey(sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminator: u"a.udl" has 5 units, so (5 + 1) * 2 = 12
    // bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

HRESULT FakeSubComponent::Start()
{
    ++starts;
    return startResult;
}

HRESULT FakeSubComponent::Stop()
{
    ++stops;
    return S_OK;
}

HRESULT FakeSubComponent::SetHost(IOPCServerComponent* component)
{
    // Kept here without a reference so that GetBandwidth and GetServerState can forward to it; a
    // null component makes both return E_FAIL.
    owner = component;
    return COPCComponent::SetHost(component);
}

HRESULT FakeSubComponent::SetConfiguration(IOPCConfiguration* configuration)
{
    lastConfiguration = configuration;
    return S_OK;
}

HRESULT FakeSubComponent::NotifyShutdown(LPCWSTR reason)
{
    // The lock stays held while onShutdown runs, so the callback must not lead back into
    // NotifyShutdown on the same fake.
    std::lock_guard<std::mutex> lock(mutex);
    reasons.emplace_back(reason != nullptr ? reason : u"<null>");
    if (onShutdown)
        onShutdown();
    return shutdownResult;
}

HRESULT FakeSubComponent::DisconnectClients()
{
    ++disconnects;
    return S_OK;
}

HRESULT FakeSubComponent::GetBandwidth(DWORD* bandwidth)
{
    return owner != nullptr ? owner->GetBandwidth(bandwidth) : E_FAIL;
}

HRESULT FakeSubComponent::GetServerState(OPCSERVERSTATE* state)
{
    return owner != nullptr ? owner->GetServerState(state) : E_FAIL;
}

HRESULT FakeSubComponent::AddToCounter(DWORD index, DWORD value)
{
    return counters.Add(index, static_cast<LONG>(value));
}

HRESULT FakeSubComponent::GetCounter(DWORD index, DWORD* value)
{
    // Starts at 0 so that the caller's value is defined even if the table refuses the index.
    LONG counted = 0;
    const HRESULT hr = counters.Get(index, &counted);
    *value = static_cast<DWORD>(counted);
    return hr;
}

HRESULT FakeStore::QueryDataLink(REFIID, void** ppv)
{
    if (!hasDataLink)
        return E_NOINTERFACE;
    *ppv = static_cast<IOPCPersistDataLink*>(&m_dataLink);
    // The data link part lives inside the store, so the reference handed out is one on the store
    // itself.
    Self()->AddRef();
    return S_OK;
}

HRESULT FakeStore::CheckForUpdate(WORD* code)
{
    // The code is written even when checkResult is a failure, which lets a test show that the
    // component ignores it then.
    ++checks;
    *code = changeCode;
    return checkResult;
}

HRESULT FakeStore::SetServerComponent(IOPCServerComponent* c)
{
    // No reference is taken, so the store does not keep the component alive; GetServerComponent
    // adds one for its caller.
    component = c;
    return S_OK;
}

HRESULT FakeStore::GetServerComponent(IOPCServerComponent** c)
{
    *c = component.load();
    if (*c != nullptr)
        (*c)->AddRef();
    return S_OK;
}

HRESULT FakeStore::SetIncrementalLoad(BOOL flag)
{
    incremental = flag;
    return S_OK;
}

std::vector<LoadCall> FakeStore::Loads()
{
    std::lock_guard<std::mutex> lock(mutex);
    return loads;
}

HRESULT FakeStore::Record(bool dataLink, LPCOLESTR name)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Both Load routes end here, and the flag last given to SetIncrementalLoad is copied into the
    // entry.
    loads.push_back({dataLink, name != nullptr ? name : u"", incremental});
    return loadResult.load();
}

HRESULT TestRuntime::Start()
{
    ++starts;
    // Only a failure code replaces the real start; a success code such as S_FALSE still runs the
    // engine and returns its result.
    return FAILED(startResult) ? startResult : COPCRuntime::Start();
}

HRESULT TestRuntime::Stop()
{
    ++stops;
    return COPCRuntime::Stop();
}

CompSetup::CompSetup()
{
    EXPECT_EQ(zrl::CreateObject(da), S_OK);
    EXPECT_EQ(zrl::CreateObject(ae), S_OK);
    EXPECT_EQ(zrl::CreateObject(runtime), S_OK);
    EXPECT_EQ(zrl::CreateObject(store), S_OK);
}

bool CompSetup::Traced(std::u16string_view text, WORD level)
{
    std::lock_guard<std::mutex> lock(traceLock);
    // Text and level must match in the same entry; the text may be any part of the traced line.
    for (const auto& trace : traces)
        if (trace.first.find(text) != std::u16string::npos && trace.second == level)
            return true;
    return false;
}

HRESULT TestComponent::CreateSubComponent(DWORD kind, IOPCComponent** sub)
{
    // Kind 3 matches neither fake and gives E_FAIL, which the tests use as a kind without a
    // sub-component.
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

HRESULT TestComponent::CreateRuntime(IOPCRuntime** runtime)
{
    *runtime = m_setup->runtime.Get();
    (*runtime)->AddRef();
    return S_OK;
}

HRESULT TestComponent::CreateConfiguration(IOPCConfiguration** store)
{
    *store = m_setup->store.Get();
    (*store)->AddRef();
    return S_OK;
}

HRESULT TestComponent::Trace(LPCWSTR text, WORD level)
{
    // Recorded before the base call, so the entry does not depend on what the base does with the
    // level.
    Record(text, level);
    return COPCServerComponent::Trace(text, level);
}

HRESULT TestComponent::TraceResult(LPCWSTR text, WORD level, HRESULT hr)
{
    Record(text, level);
    return COPCServerComponent::TraceResult(text, level, hr);
}

void TestComponent::Record(LPCWSTR text, WORD level)
{
    std::lock_guard<std::mutex> lock(m_setup->traceLock);
    m_setup->traces.emplace_back(text, level);
}

zrl::ComPtr<TestComponentObject> MakeComponent(CompSetup& setup)
{
    zrl::ComPtr<TestComponentObject> component;
    EXPECT_EQ(zrl::CreateObject(component, &setup), S_OK);
    component->SetShutdownWait(0);
    return component;
}

} // namespace comptest
