// Stub server component and configuration store: every operation answers E_NOTIMPL until a
// test class overrides it.
#pragma once

#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"

#include <string>

namespace rt_test {

// A test derives from this and overrides just the calls its code path makes. E_NOTIMPL is a
// failure code, so a call the test did not expect shows up as an error and not as a false success.
// The methods of IUnknown are not written here, so the class that is finally created has to bring
// them.
class StubServerComponent : public IOPCServerComponent
{
public:
    // Here and below the parameters have no names because nothing is written to them. A caller
    // must check the result before it reads its output variable.
    HRESULT GetBandwidth(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetRuntime(IOPCRuntime**) override { return E_NOTIMPL; }
    HRESULT Acquire(DWORD, IOPCComponent**) override { return E_NOTIMPL; }
    HRESULT ReleaseUser(DWORD, IOPCComponent*) override { return E_NOTIMPL; }
    HRESULT GetVendorInfo(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetStartTime(FILETIME*) override { return E_NOTIMPL; }
    HRESULT GetVersion(WORD*, WORD*, WORD*) override { return E_NOTIMPL; }
    HRESULT GetConfiguration(IOPCConfiguration**) override { return E_NOTIMPL; }
    HRESULT GetCurrentTime(FILETIME*) override { return E_NOTIMPL; }
    HRESULT GetShowPropertyNodes(BOOL*) override { return E_NOTIMPL; }
    HRESULT BroadcastShutdown(IEnumConnections*, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT GetAlwaysUpdateTimestamp(BOOL*) override { return E_NOTIMPL; }
    HRESULT GetDefaultAlarmMessageFormat(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetSubComponent(DWORD, IOPCComponent**) override { return E_NOTIMPL; }
    HRESULT GetServerState(OPCSERVERSTATE*) override { return E_NOTIMPL; }
    // Failing, rather than answering S_OK with 0, lets a caller tell a setting that is not
    // available from one that is really zero.
    HRESULT GetDormantTime(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetDormantCollectionRate(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetScannerStopDelay(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetDwordSetting(LPCWSTR, DWORD*) override { return E_NOTIMPL; }
    HRESULT GetBoolSetting(LPCWSTR, BOOL*) override { return E_NOTIMPL; }
    // The buffer is not even terminated, so it must not be read as a string after this failure.
    HRESULT GetStringSetting(LPCWSTR, LPWSTR, DWORD) override { return E_NOTIMPL; }
    HRESULT GetAlwaysForceUpdate(BOOL*) override { return E_NOTIMPL; }
    HRESULT GetMaxTags(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetScanRate(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetBackgroundDelay(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetBackgroundMinIdle(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetBackgroundPoll(BOOL*) override { return E_NOTIMPL; }
    HRESULT SetBackgroundPoll(BOOL) override { return E_NOTIMPL; }
    HRESULT GetBackgroundPollRate(DWORD*) override { return E_NOTIMPL; }
    HRESULT SetBackgroundPollRate(DWORD) override { return E_NOTIMPL; }
    HRESULT ShutdownClients(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT GetNamesCaseSensitive(BOOL*) override { return E_NOTIMPL; }
    HRESULT GetConversionStrictness(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetConfigurationFileName(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetChannelMaxTags(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetTrackingWrites(DWORD*) override { return E_NOTIMPL; }
    HRESULT RegisterTrace() override { return E_NOTIMPL; }
    HRESULT UnregisterTrace() override { return E_NOTIMPL; }
    HRESULT Trace(LPCWSTR, WORD) override { return E_NOTIMPL; }
    HRESULT TraceResult(LPCWSTR, WORD, HRESULT) override { return E_NOTIMPL; }
    HRESULT OnConfigurationTimer() override { return E_NOTIMPL; }
    HRESULT GetSubscriptionUpdateMethod(DWORD*) override { return E_NOTIMPL; }
    // Returns the pointer without AddRef: the caller borrows it and must not release it.
    IUnknown* GetUnknown() override { return static_cast<IOPCServerComponent*>(this); }
    // There is no result code to report with, so an empty text is the whole answer, as in the
    // other text methods below.
    std::u16string GetVendorText() override { return {}; }
    // Writes nothing and can't report that, so a caller has to set its three numbers before the
    // call.
    void GetVersionNumbers(WORD*, WORD*, WORD*) override {}
    std::u16string GetMakerName() override { return {}; }
    std::u16string GetServerName() override { return {}; }
    HRESULT CheckConfigurationUpdate() override { return E_NOTIMPL; }
    // The life cycle calls fail as well. A test that takes the component through Initialize, Start
    // and Stop must override each one it expects to succeed.
    HRESULT Initialize() override { return E_NOTIMPL; }
    HRESULT Start() override { return E_NOTIMPL; }
    HRESULT CreateConfiguration(IOPCConfiguration**) override { return E_NOTIMPL; }
    HRESULT CreateRuntime(IOPCRuntime**) override { return E_NOTIMPL; }
    HRESULT CreateSubComponent(DWORD, IOPCComponent**) override { return E_NOTIMPL; }
    HRESULT Stop() override { return E_NOTIMPL; }
    std::u16string GetToolkitKeyName() override { return {}; }
    HRESULT GetDataLinkName(LPWSTR*) override { return E_NOTIMPL; }
    // Has no result code either. Used as a factor, 1.0 leaves a value unchanged: 250 stays 250.
    double GetBandwidthScale() override { return 1.0; }
    HRESULT SetConfigurationSource(IOPCConfiguration*, BOOL) override { return E_NOTIMPL; }
    HRESULT ReadSettings() override { return E_NOTIMPL; }
    HRESULT ReloadConfiguration(WORD) override { return E_NOTIMPL; }

protected:
    // Protected, so code outside can't delete the object through this type; its end is left to the
    // derived class and its reference count.
    virtual ~StubServerComponent() = default;
};

// Works like the component stub, for the configuration side: lookups fail and leave the output
// pointers as they were, so callers should start them at null.
class StubConfiguration : public IOPCConfiguration
{
public:
    HRESULT GetNameSpace(IOPCNameSpaceInternal**) override { return E_NOTIMPL; }
    HRESULT GetConversion(DWORD, IOPCConversion**) override { return E_NOTIMPL; }
    HRESULT GetSimulationSignal(DWORD, IOPCSimulationSignal**) override { return E_NOTIMPL; }
    HRESULT GetDigitalAlarmDefinition(DWORD, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetLimitAlarmDefinition(DWORD, IUnknown**) override { return E_NOTIMPL; }
    // Neither the count nor the array is set, so after this failure there is nothing to loop over
    // or to free.
    HRESULT GetDigitalAlarmDefinitionIDs(DWORD*, DWORD**) override { return E_NOTIMPL; }
    HRESULT GetLimitAlarmDefinitionIDs(DWORD*, DWORD**) override { return E_NOTIMPL; }
    HRESULT CheckForUpdate(WORD*) override { return E_NOTIMPL; }
    // Keeps no pointer, so the stub holds no reference to the component. A test that needs the
    // link must override this and GetServerComponent together.
    HRESULT SetServerComponent(IOPCServerComponent*) override { return E_NOTIMPL; }
    HRESULT GetSpareDefinition1(DWORD, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetSpareDefinition2(DWORD, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetSpareDefinition3(DWORD, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetSpareDefinition4IDs(DWORD*, DWORD**) override { return E_NOTIMPL; }
    HRESULT GetSpareDefinition4(DWORD, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetServerComponent(IOPCServerComponent**) override { return E_NOTIMPL; }
    HRESULT SetIncrementalLoad(BOOL) override { return E_NOTIMPL; }
    HRESULT GetSequenceValue(LPCWSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT GetTableID(LPCWSTR, LONG*) override { return E_NOTIMPL; }

protected:
    // Protected for the same reason as in the component stub.
    virtual ~StubConfiguration() = default;
};

} // namespace rt_test
