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

// TestComponent returns these names and ServerKey builds its path from them, so the settings a
// test writes and the ones its component looks for share one key.
inline constexpr char16_t kMaker[] = u"ZRLTest";
inline constexpr char16_t kServer[] = u"ZRL Test Server";
// The name the store is asked to load when no Configuration value supplies a source.
inline constexpr char16_t kToolkit[] = u"ZRL Test Default";

// ZRL_REGISTRY_ROOT relocated to a fresh directory for the test's lifetime.
class RegistryRoot
{
public:
    RegistryRoot();
    ~RegistryRoot();
    // Two copies would both restore the variable and remove the same directory, the first while
    // the other was still in use.
    RegistryRoot(const RegistryRoot&) = delete;
    RegistryRoot& operator=(const RegistryRoot&) = delete;

    const std::filesystem::path& Dir() const { return m_dir; }

private:
    std::filesystem::path m_dir;
    // Meaningful only when m_hadOld is true; otherwise the destructor unsets the variable.
    std::string m_old;
    bool m_hadOld = false;
};

std::u16string ServerKey(const char16_t* sub = nullptr);

// Creates the key if it is missing; sub is relative to the server key, and null means the server
// key itself. A failed create ends only this helper, with the test marked as failed.
void SetDword(const char16_t* name, DWORD value, const char16_t* sub = nullptr);

void SetString(const char16_t* name, const std::u16string& value, const char16_t* sub = nullptr);

// ---- Sub-component ----------------------------------------------------------------------------

class FakeSubComponent : public COPCComponent,
                         public IOPCDAComponent,
                         public IOPCDAStatistics,
                         public IOPCAEComponentPrivate
{
public:
    // One class plays both parts, so the map offers the DA and the AE interfaces together.
    // CompSetup makes a separate object for each kind, which keeps their counters and results
    // apart.
    ZRL_BEGIN_INTERFACE_MAP(FakeSubComponent)
    ZRL_INTERFACE_ENTRY(IOPCComponent)
    ZRL_INTERFACE_ENTRY(IOPCDAComponent)
    ZRL_INTERFACE_ENTRY(IOPCDAStatistics)
    ZRL_INTERFACE_ENTRY(IOPCAEComponentPrivate)
    ZRL_END_INTERFACE_MAP()

    HRESULT Start() override;
    HRESULT Stop() override;
    HRESULT SetHost(IOPCServerComponent* component) override;
    HRESULT SetConfiguration(IOPCConfiguration* configuration) override;
    HRESULT NotifyShutdown(LPCWSTR reason) override;
    HRESULT DisconnectClients() override;

    // ---- DA side: counters, state and bandwidth of the owner
    HRESULT CreateServer(IOPCServer**) override { return E_NOTIMPL; }
    HRESULT GetBandwidth(DWORD* bandwidth) override;
    HRESULT GetTimeBias(LONG*) override { return E_NOTIMPL; }
    // Forwards to the owner, so the answer is the component's own state and not one kept by the
    // fake.
    HRESULT GetServerState(OPCSERVERSTATE* state) override;
    HRESULT RegisterServer(IOPCInternalServer*) override { return E_NOTIMPL; }
    HRESULT UnregisterServer(IOPCInternalServer*) override { return E_NOTIMPL; }
    HRESULT AddPublicGroup(IOPCPublicGroupDef*) override { return E_NOTIMPL; }
    HRESULT RemovePublicGroup(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT GetPublicGroupByName(LPCWSTR, IOPCPublicGroupDef**) override { return E_NOTIMPL; }
    HRESULT GetMinUpdateRate(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetDefaultUpdateRate(DWORD*) override { return E_NOTIMPL; }
    HRESULT SetMinUpdateRate(DWORD) override { return E_NOTIMPL; }
    HRESULT SetDefaultUpdateRate(DWORD) override { return E_NOTIMPL; }
    // Counting from either side ends in one table: CountCall(i) becomes AddCallCount(i, 1), then
    // AddToCounter(i, 1), the same call that is made here.
    HRESULT IncrementCounter(DWORD index) override { return AddToCounter(index, 1); }
    HRESULT AddToCounter(DWORD index, DWORD value) override;

    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    HRESULT ResetCounters() override { return E_NOTIMPL; }
    HRESULT GetCounter(DWORD index, DWORD* value) override;
    HRESULT GetResetTime(DATE*) override { return E_NOTIMPL; }

    // ---- AE side: only the call counters
    HRESULT QueryEventCategories(DWORD, DWORD*, DWORD**, LPWSTR**) override { return E_NOTIMPL; }
    HRESULT FindCategory(DWORD, IOPCEventCategory**) override { return E_NOTIMPL; }
    HRESULT FindCondition(LPCWSTR, IOPCConditionDefinition**) override { return E_NOTIMPL; }
    HRESULT AddSubscription(IOPCEventSubscriptionPrivate*) override { return E_NOTIMPL; }
    HRESULT FireEvent(COPCEventNotification*) override { return E_NOTIMPL; }
    // Told apart from the DA overload by pointer type alone: a DWORD pointer lands here and gets
    // E_NOTIMPL, an OPCSERVERSTATE pointer reaches the owner.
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

    // The call counts are atomic because tests drive the component from several threads and read
    // them without taking the mutex.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> disconnects{0};
    // Read by Start on each call, so a test can make one start fail and the next succeed. It is
    // not atomic: change it while no other thread is starting the fake.
    HRESULT startResult = S_OK;
    // Returned by NotifyShutdown after the reason is recorded, so a failing fake still shows what
    // it was told.
    HRESULT shutdownResult = S_OK;
    // Neither this nor lastConfiguration holds a reference; they may be used only while the
    // objects behind them are alive.
    IOPCServerComponent* owner = nullptr;
    IOPCConfiguration* lastConfiguration = nullptr;
    // Guards reasons, and is also held during onShutdown.
    std::mutex mutex;
    std::vector<std::u16string> reasons;
    // Runs on the thread that calls NotifyShutdown, before its result is returned; an empty
    // function is skipped.
    std::function<void()> onShutdown;
    COPCCounterTable<kStatCounterCount> counters;
};

// ---- Configuration store ----------------------------------------------------------------------

struct LoadCall
{
    // True when the load came through IOPCPersistDataLink, false when it came through
    // IPersistFile.
    bool dataLink;
    std::u16string name;
    // The flag as it stood at the time of the load, not a later setting.
    BOOL incremental;
};

class FakeStore : public zrl::ComObjectRoot, public IOPCConfiguration, public IPersistFile
{
public:
    // The data link interface is answered by a function rather than a plain entry, so that
    // hasDataLink can decide at each query whether the store offers it.
    ZRL_BEGIN_INTERFACE_MAP(FakeStore)
    ZRL_INTERFACE_ENTRY(IOPCConfiguration)
    ZRL_INTERFACE_ENTRY2(IPersist, IPersistFile)
    ZRL_INTERFACE_ENTRY(IPersistFile)
    ZRL_INTERFACE_ENTRY_FUNC(IOPCPersistDataLink::kIID, QueryDataLink)
    ZRL_END_INTERFACE_MAP()

    FakeStore() : m_dataLink(this) {}

    HRESULT QueryDataLink(REFIID, void** ppv);

    // IOPCConfiguration
    HRESULT GetNameSpace(IOPCNameSpaceInternal** p) override
    {
        *p = nullptr;
        // Success comes with a null pointer here, so a caller has to test the pointer as well as
        // the result.
        return S_OK;
    }
    HRESULT GetConversion(DWORD, IOPCConversion**) override { return E_FAIL; }
    HRESULT GetSimulationSignal(DWORD, IOPCSimulationSignal**) override { return E_FAIL; }
    HRESULT GetDigitalAlarmDefinition(DWORD, IUnknown**) override { return E_FAIL; }
    HRESULT GetLimitAlarmDefinition(DWORD, IUnknown**) override { return E_FAIL; }
    HRESULT GetDigitalAlarmDefinitionIDs(DWORD*, DWORD**) override { return E_FAIL; }
    HRESULT GetLimitAlarmDefinitionIDs(DWORD*, DWORD**) override { return E_FAIL; }
    HRESULT CheckForUpdate(WORD* code) override;
    HRESULT SetServerComponent(IOPCServerComponent* c) override;
    HRESULT GetSpareDefinition1(DWORD, IUnknown**) override { return E_FAIL; }
    HRESULT GetSpareDefinition2(DWORD, IUnknown**) override { return E_FAIL; }
    HRESULT GetSpareDefinition3(DWORD, IUnknown**) override { return E_FAIL; }
    HRESULT GetSpareDefinition4IDs(DWORD*, DWORD**) override { return E_FAIL; }
    HRESULT GetSpareDefinition4(DWORD, IUnknown**) override { return E_FAIL; }
    HRESULT GetServerComponent(IOPCServerComponent** c) override;
    HRESULT SetIncrementalLoad(BOOL flag) override;
    HRESULT GetSequenceValue(LPCWSTR, LONG*) override { return E_FAIL; }
    HRESULT GetTableID(LPCWSTR, LONG*) override { return E_INVALIDARG; }

    // IPersistFile
    HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
    HRESULT IsDirty() override { return S_FALSE; }
    HRESULT Load(LPCOLESTR name, DWORD) override { return Record(false, name); }
    HRESULT Save(LPCOLESTR, BOOL) override { return E_NOTIMPL; }
    HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
    HRESULT GetCurFile(LPOLESTR*) override { return E_NOTIMPL; }

    // Picks one interface base through which the store and its DataLinkPart make their IUnknown
    // calls, so that these reach the complete object.
    IOPCConfiguration* Self() { return this; }

    std::vector<LoadCall> Loads();

    // Read at query time, so it can be changed after the store is created but must be set before
    // the component asks for the interface.
    bool hasDataLink = true;
    // S_FALSE counts as a configuration that could not be opened, although it is a success code.
    std::atomic<HRESULT> loadResult{S_OK};
    // The component answers 0 with no reload, 1 with an incremental load and 2 with a full one,
    // provided checkResult is a success.
    WORD changeCode = 0;
    HRESULT checkResult = S_OK;
    std::atomic<int> checks{0};
    // Keeps its value from one load to the next until SetIncrementalLoad is called again.
    BOOL incremental = FALSE;
    // A plain pointer without a reference; the tests expect it to be null again once the component
    // has stopped.
    std::atomic<IOPCServerComponent*> component{nullptr};

private:
    // A separate object because both persist interfaces declare Load with the same signature. If
    // FakeStore derived from both, a single override would serve them and the two routes could not
    // be told apart.
    struct DataLinkPart : IOPCPersistDataLink
    {
        explicit DataLinkPart(FakeStore* owner) : m_owner(owner) {}
        virtual ~DataLinkPart() = default;
        // All three IUnknown methods go to the store, so the part shares its identity and
        // lifetime: a client that holds only the data link pointer keeps the whole store alive.
        HRESULT QueryInterface(REFIID riid, void** ppv) override { return m_owner->Self()->QueryInterface(riid, ppv); }
        ULONG AddRef() override { return m_owner->Self()->AddRef(); }
        ULONG Release() override { return m_owner->Self()->Release(); }
        HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
        HRESULT IsDirty() override { return S_FALSE; }
        // The true marks the data link route; FakeStore::Load passes false to the same Record.
        HRESULT Load(LPCOLESTR name, DWORD) override { return m_owner->Record(true, name); }
        HRESULT Save(LPCOLESTR, BOOL) override { return E_NOTIMPL; }
        HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
        HRESULT GetCurFile(LPOLESTR*) override { return E_NOTIMPL; }
        FakeStore* m_owner;
    };

    HRESULT Record(bool dataLink, LPCOLESTR name);

    DataLinkPart m_dataLink;
    // Guards loads, which Record extends and Loads copies out, so a test can read the list while
    // the component's threads are at work.
    std::mutex mutex;
    std::vector<LoadCall> loads;
};

// ---- Runtime engine ---------------------------------------------------------------------------

class TestRuntime : public COPCRuntime
{
public:
    HRESULT Start() override;
    HRESULT Stop() override;
    // Counts attempts, including those that end with the chosen failure before the real engine is
    // started.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    HRESULT startResult = S_OK;
};

// ---- Component --------------------------------------------------------------------------------

// What a test component is made with; it outlives the component.
struct CompSetup
{
    // Handed to the component by its constructor; a test moves this clock with Advance instead of
    // waiting for real time.
    COPCManualClock clock;
    // These pointers keep their own references, so a test can still read the fakes after the
    // component has stopped or gone.
    zrl::ComPtr<zrl::ComObject<FakeSubComponent>> da;
    zrl::ComPtr<zrl::ComObject<FakeSubComponent>> ae;
    zrl::ComPtr<zrl::ComObject<TestRuntime>> runtime;
    zrl::ComPtr<zrl::ComObject<FakeStore>> store;
    // Guards traces, since component calls on different threads may trace at the same time.
    std::mutex traceLock;
    std::vector<std::pair<std::u16string, WORD>> traces;

    CompSetup();

    bool Traced(std::u16string_view text, WORD level);
};

class TestComponent : public COPCServerComponent
{
public:
    // The clock is set during construction, so the component already has it when MakeComponent
    // makes its first call.
    explicit TestComponent(CompSetup* setup) : m_setup(setup) { SetClock(setup->clock); }

    HRESULT CreateSubComponent(DWORD kind, IOPCComponent** sub) override;
    HRESULT CreateRuntime(IOPCRuntime** runtime) override;
    HRESULT CreateConfiguration(IOPCConfiguration** store) override;
    std::u16string GetMakerName() override { return kMaker; }
    std::u16string GetServerName() override { return kServer; }
    std::u16string GetToolkitKeyName() override { return kToolkit; }
    HRESULT Trace(LPCWSTR text, WORD level) override;
    HRESULT TraceResult(LPCWSTR text, WORD level, HRESULT hr) override;

    using COPCServerComponent::GetStateField;
    using COPCServerComponent::Settings;

private:
    void Record(LPCWSTR text, WORD level);
    // Not owned, and used by the factories and by tracing for as long as the component lives.
    CompSetup* m_setup;
};

using TestComponentObject = zrl::ComObject<TestComponent>;

// Also sets the shutdown wait to 0, so that tests do not spend that time.
zrl::ComPtr<TestComponentObject> MakeComponent(CompSetup& setup);

} // namespace comptest
