// A data-access server inside the test process, registered under a class id of its own, for the
// failures a real server cannot be made to show on demand: a group without data callbacks, an
// item the server refuses, a call that does not return. It records what the client asked.
#pragma once

#include "configurator/sensor/doc/TarnwickDoc.h"
#include "platform/com/activation.h"
#include "platform/com/alloc.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_errors.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace monitortest {

// Lets a client run its normal activation, group and browse calls against objects the test steers.
// The registration publishes a factory, each activation makes a FakeServer, and AddGroup on it
// makes a FakeGroup. These objects share the one FakeServerState behind State(): tests set
// switches there, and the calls count and record into it. Only the browse position is kept per
// server object. Constructing the registration resets counters and switches, so a test must set
// its switches after that and before the client call they are to affect.
inline constexpr CLSID kFakeServerClass{0x7A3E1C52, 0x2B6D, 0x4F90, {0x8C, 0x11, 0x3D, 0x5A, 0x6E, 0x7F, 0x80, 0x91}};

// The counters and holding are atomic because a call can still be running on another thread while
// the test reads or writes them. The other members have no lock, so they must be touched only
// while no call is using them.
struct FakeServerState
{
    std::atomic<int> groupsAdded{0};
    std::atomic<int> groupsRemoved{0};
    std::atomic<int> itemsRemoved{0};
    std::atomic<int> browseDownCalls{0};
    std::atomic<int> browseCalls{0};       // every ChangeBrowsePosition
    std::atomic<int> failedBrowseCalls{0}; // those that did not answer S_OK
    bool refuseConnectionPoint = false;
    // GetItemID waits for this when set.
    std::shared_future<void> hold;
    // Set it after hold: GetItemID tests this flag first and reads hold only when it is true.
    std::atomic<bool> holding{false};
    // The sink the client advised, kept after Unadvise like a careless server would.
    zrl::ComPtr<IOPCDataCallback> sink;
    std::vector<std::u16string> addedIds;
    // Set by the next RemoveGroup when armed.
    std::shared_ptr<std::promise<void>> groupRemovedSignal;
};

FakeServerState& State();

class FakeGroup : public zrl::ComObjectRoot,
                  public IOPCItemMgt,
                  public IOPCGroupStateMgt,
                  public IConnectionPointContainer,
                  public IConnectionPoint
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeGroup)
    ZRL_INTERFACE_ENTRY(IOPCItemMgt)
    ZRL_INTERFACE_ENTRY(IOPCGroupStateMgt)
    ZRL_INTERFACE_ENTRY(IConnectionPointContainer)
    ZRL_END_INTERFACE_MAP()

    HRESULT AddItems(DWORD count, OPCITEMDEF* defs, OPCITEMRESULT** results, HRESULT** errors) override
    {
        *results = static_cast<OPCITEMRESULT*>(CoTaskMemAlloc(sizeof(OPCITEMRESULT) * (count + 1)));
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(sizeof(HRESULT) * (count + 1)));
        // One refused item turns the whole answer into S_FALSE, which still counts as success
        // under COM, so a client has to read the error of each item.
        HRESULT all = S_OK;
        for (DWORD i = 0; i < count; ++i) {
            (*results)[i] = OPCITEMRESULT{};
            const std::u16string id = defs[i].szItemID;
            State().addedIds.push_back(id);
            // rfind from position 0 is a prefix test: "BadItem" and "Bad.B" are refused, "Dev.A"
            // is not. An accepted item with client handle 1 gets server handle 1001, a refused one
            // keeps the zeroed result.
            if (id.empty() || id.rfind(u"Bad", 0) == 0) {
                (*errors)[i] = OPC_E_UNKNOWNITEMID;
                all = S_FALSE;
            } else {
                (*results)[i].hServer = 1000 + defs[i].hClient;
                (*errors)[i] = S_OK;
            }
        }
        return all;
    }
    HRESULT ValidateItems(DWORD, OPCITEMDEF*, BOOL, OPCITEMRESULT**, HRESULT**) override { return E_NOTIMPL; }
    HRESULT RemoveItems(DWORD count, OPCHANDLE*, HRESULT** errors) override
    {
        State().itemsRemoved += static_cast<int>(count);
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(sizeof(HRESULT) * (count + 1)));
        for (DWORD i = 0; i < count; ++i)
            (*errors)[i] = S_OK;
        return S_OK;
    }
    HRESULT SetActiveState(DWORD, OPCHANDLE*, BOOL, HRESULT**) override { return E_NOTIMPL; }
    HRESULT SetClientHandles(DWORD, OPCHANDLE*, OPCHANDLE*, HRESULT**) override { return E_NOTIMPL; }
    HRESULT SetDatatypes(DWORD, OPCHANDLE*, VARTYPE*, HRESULT**) override { return E_NOTIMPL; }
    HRESULT CreateEnumerator(REFIID, IUnknown**) override { return E_NOTIMPL; }

    HRESULT GetState(DWORD*, BOOL*, LPWSTR*, LONG*, FLOAT*, DWORD*, OPCHANDLE*, OPCHANDLE*) override
    {
        return E_NOTIMPL;
    }
    HRESULT SetState(DWORD*, DWORD*, BOOL*, LONG*, FLOAT*, DWORD*, OPCHANDLE*) override { return E_NOTIMPL; }
    HRESULT SetName(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT CloneGroup(LPCWSTR, REFIID, IUnknown**) override { return E_NOTIMPL; }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override
    {
        *point = nullptr;
        if (State().refuseConnectionPoint || riid != IID_IOPCDataCallback)
            return CONNECT_E_NOCONNECTION;
        *point = static_cast<IConnectionPoint*>(this);
        // The pointer handed out carries its own reference. FakeGroup has several IUnknown bases,
        // so the cast names the one whose AddRef is called.
        static_cast<IOPCItemMgt*>(this)->AddRef();
        return S_OK;
    }

    HRESULT GetConnectionInterface(IID* iid) override
    {
        *iid = IID_IOPCDataCallback;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override
    {
        State().sink.Release();
        sink->QueryInterface(IID_IOPCDataCallback, State().sink.ReleaseAndGetVoidAddress());
        *cookie = 7;
        return S_OK;
    }
    HRESULT Unadvise(DWORD) override { return S_OK; }
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }
};

class FakeServer : public zrl::ComObjectRoot, public IOPCServer, public IOPCBrowseServerAddressSpace
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeServer)
    ZRL_INTERFACE_ENTRY(IOPCServer)
    ZRL_INTERFACE_ENTRY(IOPCBrowseServerAddressSpace)
    ZRL_END_INTERFACE_MAP()

    HRESULT AddGroup(LPCWSTR, BOOL, DWORD, OPCHANDLE, LONG*, FLOAT*, DWORD, OPCHANDLE* group, DWORD* revised,
                     REFIID riid, IUnknown** out) override
    {
        zrl::ComPtr<zrl::ComObject<FakeGroup>> created;
        zrl::CreateObject(created);
        // Counted before QueryInterface, so a group asked for with an interface it lacks counts as
        // well. After the return the group lives only by the reference the client got.
        ++State().groupsAdded;
        *group = 5;
        *revised = 500;
        return created->QueryInterface(riid, reinterpret_cast<void**>(out));
    }
    HRESULT GetErrorString(HRESULT, LCID, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetGroupByName(LPCWSTR, REFIID, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetStatus(OPCSERVERSTATUS** status) override
    {
        *status = static_cast<OPCSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS)));
        **status = OPCSERVERSTATUS{};
        return S_OK;
    }
    HRESULT RemoveGroup(OPCHANDLE, BOOL) override
    {
        ++State().groupsRemoved;
        // exchange disarms the signal before it fires, so a second RemoveGroup finds null; setting
        // the same promise twice would throw. The count is raised first, so whoever the signal
        // wakes sees it.
        if (auto signal = std::exchange(State().groupRemovedSignal, nullptr))
            signal->set_value();
        return S_OK;
    }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE, REFIID, IUnknown**) override { return E_NOTIMPL; }

    HRESULT QueryOrganization(OPCNAMESPACETYPE*) override { return E_NOTIMPL; }
    // Branches are the names that do not start with "Leaf"; the root has no parent.
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) override
    {
        // A refused move leaves m_path as it was. From Dev/F1, one step up and one down to F2 give
        // Dev/F2 for two counted calls; OPC_BROWSE_TO goes to the root whatever the name says.
        ++State().browseCalls;
        HRESULT hr = S_OK;
        if (direction == OPC_BROWSE_TO) {
            m_path.clear();
        } else if (direction == OPC_BROWSE_DOWN) {
            ++State().browseDownCalls;
            if (name == nullptr || std::u16string(name).rfind(u"Leaf", 0) == 0)
                hr = E_INVALIDARG;
            else
                m_path.push_back(name);
        } else if (m_path.empty()) {
            hr = E_FAIL;
        } else {
            m_path.pop_back();
        }
        if (hr != S_OK)
            ++State().failedBrowseCalls;
        return hr;
    }
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE, LPCWSTR, VARTYPE, DWORD, IEnumString**) override { return E_NOTIMPL; }
    HRESULT GetItemID(LPWSTR name, LPWSTR* id) override
    {
        // Blocks the calling thread with no time limit until the test fulfils the promise; the
        // client's own time-out has to cope with that.
        if (State().holding)
            State().hold.wait();
        std::u16string full;
        // With m_path {Dev, F1} and name Temp the ID is "Dev.F1.Temp"; at the root it is the bare
        // name.
        for (const std::u16string& branch : m_path)
            full += branch + u".";
        full += name;
        *id = static_cast<LPWSTR>(CoTaskMemAlloc((full.size() + 1) * sizeof(char16_t)));
        std::copy(full.c_str(), full.c_str() + full.size() + 1, *id);
        return S_OK;
    }
    HRESULT BrowseAccessPaths(LPCWSTR, IEnumString**) override { return E_NOTIMPL; }

private:
    std::vector<std::u16string> m_path;
};

class FakeFactory : public zrl::ComObjectRoot, public IClassFactory
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeFactory)
    ZRL_INTERFACE_ENTRY(IClassFactory)
    ZRL_END_INTERFACE_MAP()
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override
    {
        return zrl::CreateComInstance<FakeServer>(outer, riid, out);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// Publishes the fake class in this process for the lifetime of the object.
class FakeServerRegistration
{
public:
    FakeServerRegistration()
    {
        // Reset before the class is registered, so no client can reach the state half reset. hold
        // keeps its old value, which is not read while holding is false.
        State().groupsAdded = 0;
        State().groupsRemoved = 0;
        State().itemsRemoved = 0;
        State().browseDownCalls = 0;
        State().browseCalls = 0;
        State().failedBrowseCalls = 0;
        State().refuseConnectionPoint = false;
        State().holding = false;
        State().sink.Release();
        State().addedIds.clear();
        zrl::ComPtr<zrl::ComObjectNoLock<FakeFactory>> factory;
        zrl::CreateObject(factory);
        // COM keeps its own reference to the factory until the class is revoked, so the local
        // pointer may go at the end of the constructor.
        CoRegisterClassObject(kFakeServerClass, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie);
    }
    ~FakeServerRegistration()
    {
        CoRevokeClassObject(m_cookie);
        // The state is static and outlives the test; without this the client's sink object would
        // stay alive after it.
        State().sink.Release();
    }
    // A copy would revoke the same cookie a second time.
    FakeServerRegistration(const FakeServerRegistration&) = delete;
    FakeServerRegistration& operator=(const FakeServerRegistration&) = delete;

private:
    DWORD m_cookie = 0;
};

inline FakeServerState& State()
{
    // Being a static of an inline function, it is one object for all the source files that include
    // this header, built at first use.
    static FakeServerState state;
    return state;
}

// The document, monitoring the fake server of this process.
class FakeServerDoc : public CTarnwickDoc
{
public:
    BOOL GetDAServerClass(CLSID& clsid, CString& name) override
    {
        // Connecting works only while a FakeServerRegistration is alive, since otherwise nothing
        // answers to this class id.
        clsid = kFakeServerClass;
        name = "test";
        return TRUE;
    }
};

} // namespace monitortest
