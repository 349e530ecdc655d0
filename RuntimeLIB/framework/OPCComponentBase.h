// The base of the server component's sub-components (the DA and the AE component): it fixes the
// life cycle that the server component drives; a derived component fills in its steps.
#pragma once

#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "platform/com/object.h"

class COPCComponent : public zrl::ComObjectRoot, public IOPCComponent
{
public:
    COPCComponent() = default;
    ~COPCComponent() override = default;

    // OnInitialize; when it fails its result, else OnStart's.
    HRESULT Start() override;
    HRESULT Stop() override;
    HRESULT SetHost(IOPCServerComponent* host) override;
    HRESULT SetConfiguration(IOPCConfiguration* configuration) override;
    HRESULT OnStart() override;
    HRESULT OnStop() override;
    HRESULT OnInitialize() override;

    // Neither is counted: the server component owns the sub-component, and the store outlives
    // every configuration it hands out while the server component holds it.
    IOPCServerComponent* GetHost() const noexcept { return m_host; }
    IOPCConfiguration* GetConfiguration() const noexcept { return m_configuration; }

private:
    IOPCServerComponent* m_host = nullptr;
    IOPCConfiguration* m_configuration = nullptr;
};
