// Shared pieces of the device-side tests: a device record with settable values, an address
// space of such devices, and a device runtime wired to it.
#pragma once

#include "Runtime/ZRLRuntime.h"
#include "RuntimeLIB/addressspace/OPCNameSpace.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/object.h"
#include "tests/RuntimeLIB/framework/runtime_test_component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace devtest {

// The defaults describe a usable device, so a test sets just the values it is about. It is a plain
// value: FakeDevice copies it in and out as a whole.
struct DeviceSettings
{
    std::string ip = "127.0.0.1";
    WORD tcpPort = 502;
    LONG readTimeout = 200;
    LONG writeTimeout = 200;
    LONG timeoutsToSuspend = 3;
    LONG suspendPeriod = 5000;
    LONG suspendBeforeRead = 0;
    WORD eventPort = 0;
    LONG eventLoggingEnabled = 0;
    BYTE unit = 1;
    // Makes GetSuspendPeriod return E_UNEXPECTED and leave its output unwritten, for tests of a
    // failed read.
    bool failSuspendPeriod = false;
};

// A device record that is also a folder, so it can hang in an address space like any branch. Each
// getter that depends on the settings works on a copy taken under the lock, so a test may call Set
// while other threads read.
class FakeDevice : public COPCFolder, public IZRLDevice
{
public:
    // The chain entry passes other interface requests on to COPCFolder; without it a query for the
    // folder's interfaces on this object would fail.
    ZRL_BEGIN_INTERFACE_MAP(FakeDevice)
    ZRL_INTERFACE_ENTRY(IZRLDevice)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCFolder)
    ZRL_END_INTERFACE_MAP()

    void Set(const DeviceSettings& settings)
    {
        std::lock_guard lock(m_mutex);
        m_settings = settings;
    }
    // Returns a copy, so the lock is not held while the caller uses it. Two calls in a row can see
    // different settings if Set comes in between.
    DeviceSettings Get() const
    {
        std::lock_guard lock(m_mutex);
        return m_settings;
    }

    HRESULT GetAddress(BYTE* address) override
    {
        *address = Get().unit;
        return S_OK;
    }
    // The read and write limits are fixed and ignore the first argument as well as the settings.
    HRESULT GetReadLimits(LONG, WORD* maximum, WORD* gap) override
    {
        *maximum = 100;
        *gap = 0;
        return S_OK;
    }
    HRESULT GetWriteLimit(LONG, WORD* maximum, WORD* reserved) override
    {
        *maximum = 100;
        *reserved = 0;
        return S_OK;
    }
    HRESULT GetReadTimeout(LONG* value) override
    {
        *value = Get().readTimeout;
        return S_OK;
    }
    HRESULT GetWriteTimeout(LONG* value) override
    {
        *value = Get().writeTimeout;
        return S_OK;
    }
    HRESULT GetWordSwap(LONG* value) override
    {
        *value = 0;
        return S_OK;
    }
    HRESULT GetSwapBits(LONG* value) override
    {
        *value = 0;
        return S_OK;
    }
    HRESULT GetTimeoutsToSuspend(LONG* value) override
    {
        *value = Get().timeoutsToSuspend;
        return S_OK;
    }
    HRESULT GetSuspendPeriod(LONG* value) override
    {
        // One copy serves both the failure flag and the value, so they belong to the same Set.
        const DeviceSettings s = Get();
        if (s.failSuspendPeriod)
            return E_UNEXPECTED;
        *value = s.suspendPeriod;
        return S_OK;
    }
    HRESULT GetIPAddress(LPWSTR* address) override { return WStringToCoTaskMem(AnsiToWString(Get().ip), address); }
    HRESULT GetTCPPort(WORD* port) override
    {
        *port = Get().tcpPort;
        return S_OK;
    }
    HRESULT GetSuspendPeriodBeforeRead(LONG* value) override
    {
        *value = Get().suspendBeforeRead;
        return S_OK;
    }
    HRESULT GetEventLoggingPort(WORD* port) override
    {
        *port = Get().eventPort;
        return S_OK;
    }
    HRESULT GetEventLoggingEnabled(LONG* enabled) override
    {
        *enabled = Get().eventLoggingEnabled;
        return S_OK;
    }
    // Writes to the same settings that Get returns, which lets a test see whether the code under
    // test changed the switch. The field is changed under one lock; a Get followed by a Set could
    // overwrite a change made in between.
    HRESULT SetEventLoggingEnabled(LONG enabled) override
    {
        std::lock_guard lock(m_mutex);
        m_settings.eventLoggingEnabled = enabled;
        return S_OK;
    }

private:
    // Mutable because Get is const and still has to lock. It is not recursive, so no method may
    // call Get while holding it.
    mutable std::mutex m_mutex;
    DeviceSettings m_settings;
};

using DevicePtr = zrl::ComPtr<zrl::ComObject<FakeDevice>>;

// A plain upcast that adds no reference: the result is valid only as long as something keeps the
// device alive.
inline IZRLDevice* AsDevice(const DevicePtr& device)
{
    return static_cast<IZRLDevice*>(device.Get());
}

// An address space whose top level holds the devices (and whatever else a test adds).
class DeviceSpace
{
public:
    // The namespace is initialised before its root is asked for. The root is then kept as a branch
    // element, the interface through which devices and folders are added.
    DeviceSpace()
    {
        EXPECT_EQ(zrl::CreateObject(m_nameSpace), S_OK);
        EXPECT_EQ(m_nameSpace->Initialize(), S_OK);
        zrl::ComPtr<IOPCRootFolder> root;
        EXPECT_EQ(m_nameSpace->GetRoot(&root), S_OK);
        EXPECT_EQ(root.As(m_root), S_OK);
    }

    // Name and settings are in place before the device joins the tree, so nobody finds it there
    // half set up. The returned pointer lets the test change the settings later.
    DevicePtr AddDevice(const std::u16string& name, const DeviceSettings& settings)
    {
        DevicePtr device;
        EXPECT_EQ(zrl::CreateObject(device), S_OK);
        device->SetName(name.c_str());
        device->Set(settings);
        EXPECT_EQ(m_root->AddBranch(static_cast<IOPCBranchElement*>(device.Get())), S_OK);
        return device;
    }

    // Adds a branch that does not offer IZRLDevice, for tests where the top level holds more than
    // devices.
    void AddFolder(const std::u16string& name)
    {
        zrl::ComPtr<zrl::ComObject<COPCFolder>> folder;
        EXPECT_EQ(zrl::CreateObject(folder), S_OK);
        folder->SetName(name.c_str());
        EXPECT_EQ(m_root->AddBranch(static_cast<IOPCBranchElement*>(folder.Get())), S_OK);
    }

    // Borrowed from the space, without a reference of its own for the caller.
    IOPCNameSpaceInternal* NameSpace() const { return static_cast<IOPCNameSpaceInternal*>(m_nameSpace.Get()); }

private:
    zrl::ComPtr<zrl::ComObject<COPCNameSpace>> m_nameSpace;
    zrl::ComPtr<IOPCBranchElement> m_root;
};

// Gives the runtime its namespace directly, with no server component behind it; AttachComponent is
// the way through a component. The template parameter lets a test put in a runtime class of its
// own.
template <class Runtime = ZRLRuntime>
zrl::ComPtr<zrl::ComObject<Runtime>> MakeRuntime(DeviceSpace& space)
{
    zrl::ComPtr<zrl::ComObject<Runtime>> runtime;
    EXPECT_EQ(zrl::CreateObject(runtime), S_OK);
    runtime->AttachNameSpace(space.NameSpace());
    return runtime;
}

// A configuration store that answers one namespace.
class NameSpaceStore : public zrl::ComObjectRoot, public rt_test::StubConfiguration
{
public:
    ZRL_BEGIN_INTERFACE_MAP(NameSpaceStore)
    ZRL_INTERFACE_ENTRY(IOPCConfiguration)
    ZRL_END_INTERFACE_MAP()

    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;

    HRESULT GetNameSpace(IOPCNameSpaceInternal** out) override { return nameSpace.CopyTo(out); }
};

// A server component that serves a store and keeps what is traced through it.
class TracingComponent : public zrl::ComObjectRoot, public rt_test::StubServerComponent
{
public:
// The map's GetUnknown is also IOPCServerComponent's, which the macro cannot mark override.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
    ZRL_BEGIN_INTERFACE_MAP(TracingComponent)
    ZRL_INTERFACE_ENTRY(IOPCServerComponent)
    ZRL_END_INTERFACE_MAP()
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

    zrl::ComPtr<IOPCConfiguration> store;

    HRESULT GetConfiguration(IOPCConfiguration** out) override
    {
        return store.CopyTo(out);
    }
    HRESULT GetShowPropertyNodes(BOOL* show) override
    {
        *show = FALSE;
        return S_OK;
    }
    // May be called from several threads, hence the lock. A null text is kept as an empty one, so
    // the call still leaves a record with its level.
    HRESULT Trace(LPCWSTR text, WORD level) override
    {
        std::lock_guard lock(m_mutex);
        m_traces.emplace_back(level, text != nullptr ? text : u"");
        return S_OK;
    }
    std::vector<std::pair<WORD, std::u16string>> Traces() const
    {
        std::lock_guard lock(m_mutex);
        return m_traces;
    }
    // Level and text must both match exactly; part of a text is not enough. The search runs on the
    // copy from Traces(), which does the locking, so this method must not lock as well.
    bool HasTrace(WORD level, const std::u16string& text) const
    {
        for (const auto& trace : Traces())
            if (trace.first == level && trace.second == text)
                return true;
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<WORD, std::u16string>> m_traces;
};

using TracingComponentPtr = zrl::ComPtr<zrl::ComObject<TracingComponent>>;

// Attaches the runtime to a component whose store holds the space's namespace, the way the
// server component does at its start.
template <class Runtime>
TracingComponentPtr AttachComponent(const zrl::ComPtr<zrl::ComObject<Runtime>>& runtime, DeviceSpace& space)
{
    zrl::ComPtr<zrl::ComObject<NameSpaceStore>> store;
    EXPECT_EQ(zrl::CreateObject(store), S_OK);
    // The store gets its namespace and the component its store before Attach, which can then ask
    // for them at once. The component's reference keeps the store alive after this function
    // returns.
    store->nameSpace = space.NameSpace();
    TracingComponentPtr component;
    EXPECT_EQ(zrl::CreateObject(component), S_OK);
    component->store = static_cast<IOPCConfiguration*>(store.Get());
    EXPECT_EQ(runtime->Attach(static_cast<IOPCServerComponent*>(component.Get())), S_OK);
    return component;
}

} // namespace devtest
