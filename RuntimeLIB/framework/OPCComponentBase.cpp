/*
 * Drives a sub-component through its life cycle with overridable steps that succeed by default,
 * and stores the host and configuration pointers without counting them.
 */
#include "RuntimeLIB/framework/OPCComponentBase.h"

HRESULT COPCComponent::Start()
{
    const HRESULT hr = OnInitialize();
    if (FAILED(hr))
        return hr;
    // Reached after any success code from OnInitialize, S_FALSE included.
    return OnStart();
}

HRESULT COPCComponent::Stop()
{
    return OnStop();
}

HRESULT COPCComponent::SetHost(IOPCServerComponent* host)
{
    m_host = host;
    return S_OK;
}

HRESULT COPCComponent::SetConfiguration(IOPCConfiguration* configuration)
{
    m_configuration = configuration;
    return S_OK;
}

HRESULT COPCComponent::OnStart()
{
    return S_OK;
}

HRESULT COPCComponent::OnStop()
{
    return S_OK;
}

HRESULT COPCComponent::OnInitialize()
{
    return S_OK;
}
