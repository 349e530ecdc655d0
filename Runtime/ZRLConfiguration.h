// The sensor server's component and configuration store. The store loads the five definition
// tables (Conversions, SimulationSignals, DigitalAlarmDefinitions, LimitAlarmDefinitions,
// DeviceParameters) before the address space and hands the DeviceParameters records to the device
// side; the component names the server and makes the store.
#pragma once

#include "Runtime/ZRLDefinitions.h"
#include "RuntimeLIB/addressspace/OPCConfiguration.h"
#include "RuntimeLIB/framework/OPCComponent.h"

#include <memory>

struct IZRLConfiguration : IUnknown
{
    ZRL_IID(0xF92148F0, 0x620E, 0x46EC, 0xA2, 0xB9, 0x49, 0x22, 0x95, 0xE8, 0x7A, 0x72);
    // Exact look-up; E_FAIL (record untouched) when no row of that ID was loaded.
    virtual HRESULT GetDeviceParameters(LONG id, IZRLDeviceParameters** record) = 0;

protected:
    ~IZRLConfiguration() = default;
};

class ZRLConfiguration : public COPCConfiguration, public IZRLConfiguration
{
public:
    ZRLConfiguration();
    ~ZRLConfiguration() override;

    ZRL_BEGIN_INTERFACE_MAP(ZRLConfiguration)
    ZRL_INTERFACE_ENTRY(IZRLConfiguration)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCConfiguration)
    ZRL_END_INTERFACE_MAP()

    // Creates a store (FinalConstruct run) and answers its IOPCConfiguration.
    static HRESULT Create(IOPCConfiguration** configuration);

    void FinalRelease() noexcept;

    HRESULT LoadTables(CDataSource& dataSource, DWORD reserved, LONG idTotal, DWORD incremental) override;

    HRESULT GetDeviceParameters(LONG id, IZRLDeviceParameters** record) override;

    // The sensor namespace (ZRLItemNamespace).
    HRESULT CreateNameSpace(IOPCNameSpaceInternal** nameSpace) override;

    // Where conversion, signal and alarm-definition objects come from; by default
    // ZRLServerDefinitionFactory.
    void SetDefinitionFactory(std::unique_ptr<IZRLDefinitionFactory> factory);

    // The highest Sequence loaded from a definition table (0 before any row).
    LONG GetMark(std::u16string_view table) const;
    std::size_t GetDefinitionCount(std::u16string_view table) const;
    // The object made from a definition row, by table name and row ID; E_FAIL when absent.
    HRESULT GetDefinition(std::u16string_view table, DWORD id, IUnknown** object) const;

private:
    template <class Row>
    HRESULT LoadTable(CSession& session, const char16_t* table, COPCDefinitionRegistry& registry, bool incremental,
                      typename ZRLDefinitionLoader<Row>::Creator creator);
    const COPCDefinitionRegistry* FindRegistry(std::u16string_view table) const;

    COPCDefinitionRegistry m_deviceParameters;
    std::unique_ptr<IZRLDefinitionFactory> m_factory;
};

// The server component of the sensor server: its settings live under
// HKEY_LOCAL_MACHINE\SOFTWARE\ZRL\ZRL OPC Server, and its store is a ZRLConfiguration.
class ZRLServerComponent : public COPCServerComponent
{
public:
    std::u16string GetMakerName() override { return u"ZRL"; }
    std::u16string GetServerName() override { return u"ZRL OPC Server"; }
    std::u16string GetToolkitKeyName() override { return u"ZRL OPC Server"; }
    HRESULT CreateConfiguration(IOPCConfiguration** configuration) override;
    // The device runtime, ZRLRuntime.
    HRESULT CreateRuntime(IOPCRuntime** runtime) override;
};
