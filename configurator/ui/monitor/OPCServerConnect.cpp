/*
 * Talks to an OPC DA server on a worker thread of its own, so that a slow or dead server does not
 * block the caller beyond a set timeout. Each public command fills a request, hands it to the
 * worker through a pair of events and waits for the answer. Values take another path: the server
 * calls a sink, which pushes them into a shared queue that the caller empties without involving
 * the worker. Between commands the worker checks that the server is alive or, after a loss, tries
 * to connect again and adds the remembered items anew. A connection has to be opened before items
 * can be added or item IDs resolved.
 */
#include "configurator/ui/monitor/OPCServerConnect.h"

#include "configurator/data/Messages.h"
#include "platform/com/activation.h"
#include "platform/com/comptr.h"
#include "platform/com/comtime.h"
#include "platform/com/connection.h"
#include "platform/com/object.h"
#include "platform/com/taskmem.h"
#include "platform/logbridge/logbridge.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_quality.h"
#include "platform/opc/opc_taskmem.h"
#include "platform/service/sync.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

namespace {

const CMessageEntry kConnectMessages[] = {
    {50299, "The OPC server does not answer; monitoring resumes when it is back."},
};
const CMessageTable kConnectMessageTable(kConnectMessages);

// The sum of the four context flags 0x1, 0x2, 0x4 and 0x10.
constexpr DWORD kClassContext = 0x17; // in-process server and handler, local and remote server

// Failures of the way to the server rather than answers of the server.
bool IsTransportFailure(HRESULT hr)
{
    // The cast makes the signed HRESULT comparable with the unsigned constants. The mask accepts a
    // whole facility: 0x80010108 gives 0x80010000 and counts as a transport failure, while E_FAIL,
    // 0x80004005, gives 0x80000000 and counts as an answer of the server.
    const auto code = static_cast<uint32_t>(hr);
    return (code & 0xFFFF0000u) == 0x80010000u || code == 0x800706BAu || code == 0x800706BEu || code == 0x800706BFu;
}

// The monitor's own failures go to the program's trace log, one record each; the rows only
// say "not available".
ORelTrace& MonitorTrace()
{
    static const char* const kElements[] = {"HRESULT", "Item"};
    // Created on the first call and never deleted, so a worker that was left to end by itself can
    // still trace while the program's statics are being destroyed.
    static ORelTrace* source = new ORelTrace("SOFTWARE\\ZRL\\ZRL Tarnwick Configurator\\Monitor", 2, kElements,
                                             "Live monitor: calls on the OPC server that failed");
    return *source;
}

// Writes one record with the code in hexadecimal and the names joined to a path: {"Plant",
// "Line1", "Temp"} becomes "Plant/Line1/Temp". An empty list leaves the item blank, which is used
// when the call as a whole failed.
void TraceFailure(const std::string& call, HRESULT hr, const std::vector<CString>& names)
{
    OTraceMsg msg;
    if (!msg.BeginTrace(&MonitorTrace(), 200, __FILE__, __LINE__))
        return;
    // "0x" and eight digits take 10 characters and the terminator, so 16 are enough for every
    // code.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    msg.SetElement("HRESULT", code);
    std::string item;
    for (const CString& name : names)
        item += (item.empty() ? "" : "/") + name;
    msg.SetElement("Item", item.c_str());
    msg.TraceMsg(ToUtf16("Monitor: " + call + " failed").c_str());
}

FILETIME Now()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return now;
}

// The sink the server calls. It shares the queue, so it can never outlive it; once the worker
// has detached it, what it still delivers is dropped by the queue.
class CDataCallbackBase : public zrl::ComObjectRoot, public IOPCDataCallback
{
public:
    // The sink number goes with every value pushed, so the queue can tell this subscription from
    // an earlier one.
    CDataCallbackBase(std::shared_ptr<CDataUpdateQueue> queue, DWORD sink) : m_queue(std::move(queue)), m_sink(sink) {}

    ZRL_BEGIN_INTERFACE_MAP(CDataCallbackBase)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE* handles, VARIANT* values,
                         WORD* qualities, FILETIME* timestamps, HRESULT*) noexcept override
    {
        // The four arrays are read in parallel, so a call that lacks one of them is ignored as a
        // whole. The server still gets S_OK, since it can do nothing about it.
        if (handles == nullptr || values == nullptr || qualities == nullptr || timestamps == nullptr)
            return S_OK;
        // The client handle is the row's object id given in AddItems, so the queue needs no
        // translation from server handles.
        for (DWORD i = 0; i < count; ++i)
            m_queue->Push(m_sink, handles[i], values[i], qualities[i], timestamps[i]);
        return S_OK;
    }
    // The worker starts no asynchronous reads, writes or cancels. These three methods exist
    // because the interface demands them.
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) noexcept override
    {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) noexcept override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) noexcept override { return S_OK; }

private:
    std::shared_ptr<CDataUpdateQueue> m_queue;
    DWORD m_sink;
};

} // namespace

// Everything below is touched by the worker thread only.
struct COPCServerConnect::Server
{
    Server(std::shared_ptr<CDataUpdateQueue> sharedQueue, const CMonitorSettings& monitorSettings)
        : queue(std::move(sharedQueue)), settings(monitorSettings)
    {}

    std::shared_ptr<CDataUpdateQueue> queue;
    CMonitorSettings settings;
    zrl::ComPtr<IOPCServer> server;
    zrl::ComPtr<IOPCBrowseServerAddressSpace> browse;
    zrl::ComPtr<IOPCItemMgt> items;
    zrl::ComPtr<IOPCGroupStateMgt> groupState;
    zrl::ComPtr<IConnectionPointContainer> container;
    zrl::ComPtr<IConnectionPoint> point;
    zrl::ComPtr<IOPCDataCallback> callback;
    // Identifies the subscription to Unadvise; it means something only while advised is set.
    DWORD cookie = 0;
    bool advised = false;
    OPCHANDLE group = 0;
    // Kept apart from the handle because the server chooses the handle, and 0 need not mean that
    // there is no group.
    bool haveGroup = false;
    // client handle (row object id) -> server handle and the item ID it was added with
    std::map<DWORD, std::pair<OPCHANDLE, CString>> handles;
    // Where the server's browse position is, as names below the root; a new server object
    // starts at the root. Rows of one level follow each other, so most resolutions move nowhere.
    std::vector<CString> position;
    // False before a connection is open and after a failed move up; BrowseTo then goes to the root
    // before it trusts the position.
    bool positionKnown = false;
    CLSID clsid{};
    MonitorState state = MonitorState::NotConnected;
    // Start of the last reconnection attempt, or the moment of the loss; OnIdle measures the retry
    // interval from here.
    std::chrono::steady_clock::time_point lastTry{};

    // Creates the server object, adds one group and subscribes to it. It either succeeds
    // completely or closes what it had opened; setting the state is left to the caller.
    bool Open(REFCLSID serverClass)
    {
        // Both interfaces are asked for in one call, which saves a round trip to a remote server.
        MULTI_QI requests[2] = {{&IID_IOPCServer, nullptr, S_OK}, {&IID_IOPCBrowseServerAddressSpace, nullptr, S_OK}};
        const HRESULT created = CoCreateInstanceEx(serverClass, nullptr, kClassContext, nullptr, 2, requests);
        // Both pointers are taken over before the result is checked, so that one which did arrive
        // is released by Close when the other is missing.
        server = zrl::ComPtr<IOPCServer>::Adopt(static_cast<IOPCServer*>(requests[0].pItf));
        browse = zrl::ComPtr<IOPCBrowseServerAddressSpace>::Adopt(
            static_cast<IOPCBrowseServerAddressSpace*>(requests[1].pItf));
        // Compared with S_OK and not with SUCCEEDED: a server that supplies just one of the two
        // interfaces returns a success code too, but cannot be used here.
        if (created != S_OK) {
            Close(false);
            return false;
        }
        DWORD revised = 0;
        const HRESULT added =
            server->AddGroup(u"", TRUE, settings.updateRate, 0, nullptr, nullptr, settings.locale, &group, &revised,
                             IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(items.ReleaseAndGetVoidAddress()));
        if (FAILED(added) || !items) {
            Close(!IsTransportFailure(added));
            return false;
        }
        // Set only after the group exists, because Close uses it to decide whether there is a
        // group to remove.
        haveGroup = true;
        position.clear();
        positionKnown = true;
        // The order matters: Advise looks for the connection point in the container obtained by
        // the first step.
        bool ok = SUCCEEDED(items.As(container)) && SUCCEEDED(items.As(groupState)) && Advise();
        if (!ok) {
            // The group must not stay behind in the server.
            Close(true);
            return false;
        }
        return true;
    }

    bool Advise()
    {
        if (advised)
            return true;
        if (FAILED(container->FindConnectionPoint(IID_IOPCDataCallback, &point)) || !point)
            return false;
        // Attached before the server learns of the sink, since the first values may arrive before
        // the Advise call returns.
        const DWORD sink = queue->AttachSink();
        zrl::ComPtr<zrl::ComObject<CDataCallbackBase>> object;
        if (FAILED(zrl::CreateObject(object, queue, sink)))
            return false;
        callback = zrl::ComPtr<IOPCDataCallback>(object.Get());
        if (FAILED(point->Advise(callback.Get(), &cookie))) {
            queue->DetachSink();
            callback.Release();
            return false;
        }
        advised = true;
        return true;
    }

    // alive: the server still answers, so it is told to let go of the subscription and group.
    void Close(bool alive)
    {
        // Unsubscribing needs the connection point and removing the group needs the server, so
        // each call comes before its pointer is released. The handles are not cleared: after a
        // loss, Reconnect adds the items again from them. Calling this with nothing open is
        // harmless, as the flags and pointers are tested first.
        if (advised && alive && point)
            point->Unadvise(cookie);
        // Done even when the server is dead, because a server that comes back to life could still
        // deliver to the old sink.
        queue->DetachSink();
        advised = false;
        cookie = 0;
        callback.Release();
        point.Release();
        groupState.Release();
        items.Release();
        container.Release();
        if (haveGroup && alive && server)
            server->RemoveGroup(group, FALSE);
        haveGroup = false;
        group = 0;
        positionKnown = false;
        position.clear();
        browse.Release();
        server.Release();
    }

    // The sink is detached first, so no late value can follow the "not connected" quality pushed
    // for the rows. Setting lastTry makes the first reconnection wait a full retry interval.
    void Lose()
    {
        Close(false);
        state = MonitorState::Lost;
        lastTry = std::chrono::steady_clock::now();
        queue->PushAll(OPC_QUALITY_NOT_CONNECTED, Now());
        queue->SetState(MonitorState::Lost, LoadMessage(50299));
    }

    // After a transport failure the connection is given up; the worker tries again later.
    bool Check(HRESULT hr)
    {
        // Other failures return true, so callers still have to test hr themselves. After false the
        // interface pointers have been released, and the caller must return without using them.
        if (IsTransportFailure(hr)) {
            Lose();
            return false;
        }
        return true;
    }

    // Returns TRUE only if the server took every item. With three items of which the second is
    // refused, the call yields S_FALSE: two are kept in handles, the second is refused in the
    // queue and traced, and the result is FALSE although two items are monitored.
    BOOL AddItems(const std::vector<CMonitorItemDef>& defs)
    {
        if (defs.empty())
            return TRUE;
        if (!items) {
            // Not connected now: kept, and added when the server is back.
            if (state != MonitorState::Lost)
                return FALSE;
            for (const CMonitorItemDef& def : defs) {
                // Server handle 0 is a placeholder that is never sent: without a connection
                // RemoveItems skips the server, and Reconnect fetches new handles.
                handles[def.handle] = {0, def.itemId};
                queue->Accept(def.handle);
            }
            return TRUE;
        }
        std::vector<std::u16string> ids;
        // The request holds pointers into these strings. Without the reserve a growing vector
        // would move them, and the pointers to short strings, stored inside the string object,
        // would dangle.
        ids.reserve(defs.size());
        std::vector<OPCITEMDEF> request(defs.size());
        for (std::size_t i = 0; i < defs.size(); ++i) {
            ids.push_back(ToUtf16(defs[i].itemId));
            request[i] =
                OPCITEMDEF{const_cast<LPWSTR>(u""), ids.back().data(), TRUE, defs[i].handle, 0, nullptr, VT_EMPTY, 0};
            // Values may arrive before AddItems returns.
            queue->Accept(defs[i].handle);
        }
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        const HRESULT hr = items->AddItems(static_cast<DWORD>(request.size()), request.data(), &results, &errors);
        zrl::TaskMemArray<OPCITEMRESULT> ownedResults;
        zrl::TaskMemPtr<HRESULT> ownedErrors(errors);
        if (SUCCEEDED(hr) && results != nullptr && errors != nullptr)
            ownedResults.adopt(results, request.size());
        for (std::size_t i = 0; i < defs.size(); ++i) {
            // The single errors are meaningful only if the call itself succeeded; otherwise each
            // item is refused and the failure is traced once below.
            if (SUCCEEDED(hr) && ownedResults && SUCCEEDED(errors[i])) {
                handles[defs[i].handle] = {ownedResults[i].hServer, defs[i].itemId};
                continue;
            }
            queue->Refuse(defs[i].handle);
            if (SUCCEEDED(hr) && ownedResults)
                TraceFailure("AddItems", errors[i], {defs[i].itemId});
        }
        if (FAILED(hr) && !IsTransportFailure(hr))
            TraceFailure("AddItems", hr, {});
        // Comes after the loop because a transport failure ends in Lose, so the refusals are in
        // place before the remaining rows are marked as not connected.
        if (!Check(hr))
            return FALSE;
        return hr == S_OK ? TRUE : FALSE;
    }

    // Returns TRUE whatever the server answers, because the rows are forgotten here in any case.
    // Ids that were never added are skipped.
    BOOL RemoveItems(const std::vector<DWORD>& ids)
    {
        std::vector<OPCHANDLE> serverHandles;
        for (DWORD id : ids) {
            // Late values of a removed row must never be shown.
            queue->Refuse(id);
            if (auto found = handles.find(id); found != handles.end()) {
                serverHandles.push_back(found->second.first);
                handles.erase(found);
            }
        }
        // While the connection is lost, erasing the entries is enough: Reconnect adds only what is
        // still in handles.
        if (serverHandles.empty() || !items)
            return TRUE;
        HRESULT* errors = nullptr;
        const HRESULT hr = items->RemoveItems(static_cast<DWORD>(serverHandles.size()), serverHandles.data(), &errors);
        zrl::TaskMemPtr<HRESULT> ownedErrors(errors);
        // Called for its effect only: a transport failure found here switches to the lost state.
        Check(hr);
        return TRUE;
    }

    // Moves the browse position to the branch the names lead to from the root: up to the part
    // the two paths share, then down. Every move is one the server can make, so a failure is
    // a real one and is traced.
    bool BrowseTo(const std::vector<CString>& branch, const std::vector<CString>& names)
    {
        if (!positionKnown) {
            const HRESULT hr = browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"");
            if (!Check(hr))
                return false;
            if (hr != S_OK) {
                TraceFailure("ChangeBrowsePosition(OPC_BROWSE_TO) to the root", hr, names);
                return false;
            }
            position.clear();
            positionKnown = true;
        }
        // From {Plant, Line1, Tank} to {Plant, Line2} one name is shared, so the loops below make
        // two moves up and one down to Line2.
        std::size_t shared = 0;
        while (shared < position.size() && shared < branch.size() && position[shared] == branch[shared])
            ++shared;
        while (position.size() > shared) {
            const HRESULT hr = browse->ChangeBrowsePosition(OPC_BROWSE_UP, u"");
            if (!Check(hr))
                return false;
            if (hr != S_OK) {
                // The server moved elsewhere than we know: the next resolution starts from the root.
                positionKnown = false;
                TraceFailure("ChangeBrowsePosition(OPC_BROWSE_UP)", hr, names);
                return false;
            }
            // The position is updated after each single move, so it still matches the server if a
            // later move fails.
            position.pop_back();
        }
        for (std::size_t i = shared; i < branch.size(); ++i) {
            const HRESULT hr = browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, ToUtf16(branch[i]).c_str());
            if (!Check(hr))
                return false;
            if (hr != S_OK) {
                // A failed move leaves the position where it was.
                TraceFailure("ChangeBrowsePosition(OPC_BROWSE_DOWN) to '" + branch[i] + "'", hr, names);
                return false;
            }
            position.push_back(branch[i]);
        }
        return true;
    }

    // The names form a path from the root: the last one is the item, those before it are the
    // branch. A single name is looked up at the root itself. On failure out stays unchanged.
    BOOL GetItemID(const std::vector<CString>& names, CString& out)
    {
        if (!browse || names.empty())
            return FALSE;
        if (!BrowseTo(std::vector<CString>(names.begin(), names.end() - 1), names))
            return FALSE;
        // A copy of its own, because the interface takes a pointer to writable characters.
        std::u16string last = ToUtf16(names.back());
        LPWSTR id = nullptr;
        const HRESULT hr = browse->GetItemID(last.data(), &id);
        zrl::TaskMemPtr<OLECHAR> owned(id);
        if (!Check(hr))
            return FALSE;
        if (FAILED(hr) || id == nullptr) {
            // A success code without a string is treated as a failure and traced as E_FAIL, since
            // the code itself would say that all went well.
            TraceFailure("GetItemID", FAILED(hr) ? hr : E_FAIL, names);
            return FALSE;
        }
        out = ToUtf8(id);
        return TRUE;
    }

    // Stricter than Check: any failure of this simple status call counts as a lost connection. It
    // is called only while connected, so the server pointer is set.
    void KeepAlive()
    {
        OPCSERVERSTATUS* status = nullptr;
        const HRESULT hr = server->GetStatus(&status);
        zrl::TaskMemArray<OPCSERVERSTATUS> owned;
        owned.adopt(status, status != nullptr ? 1 : 0);
        if (FAILED(hr))
            Lose();
    }

    void Reconnect()
    {
        // Set before the attempt, so a failed one is followed by another full interval. The state
        // then stays Lost and the handles are kept for the next try.
        lastTry = std::chrono::steady_clock::now();
        if (!Open(clsid))
            return;
        // Set before the items are added, because AddItems can lose the connection again and its
        // Lost state must not be overwritten.
        state = MonitorState::Connected;
        queue->SetState(MonitorState::Connected, {});
        std::vector<CMonitorItemDef> defs;
        for (const auto& [handle, entry] : handles)
            defs.push_back({handle, entry.second});
        // The old server handles mean nothing to the new connection. AddItems enters the items
        // again with new ones, and an item the server now refuses is no longer kept.
        handles.clear();
        AddItems(defs);
    }
};

// What the caller and the worker share. Both hold it through a shared pointer, so a worker left
// behind by the destructor still has valid events and a valid request.
struct COPCServerConnect::Core
{
    Core(const std::shared_ptr<CDataUpdateQueue>& sharedQueue, const CMonitorSettings& monitorSettings)
        : settings(monitorSettings), queue(sharedQueue), server(sharedQueue, monitorSettings)
    {
        // Both events reset themselves, so each signal releases exactly one wait: one command, one
        // answer.
        requestEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        doneEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    }
    ~Core()
    {
        CloseHandle(requestEvent);
        CloseHandle(doneEvent);
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void Execute(Request& command);
    void OnIdle();

    CMonitorSettings settings;
    std::shared_ptr<CDataUpdateQueue> queue;
    // Handed over through the two events: the caller fills it only while the worker is idle.
    Request request;
    void* requestEvent = nullptr;
    void* doneEvent = nullptr;
    std::atomic<bool> running{true};
    Server server; // worker thread only
};

COPCServerConnect::COPCServerConnect(const CMonitorSettings& settings)
    : m_settings(settings), m_queue(std::make_shared<CDataUpdateQueue>()),
      m_core(std::make_shared<Core>(m_queue, settings))
{
    // The thread gets its own reference to the core and no pointer to this object, which may be
    // destroyed first.
    m_worker = std::thread(&COPCServerConnect::WorkerLoop, m_core);
}

COPCServerConnect::~COPCServerConnect()
{
    // The limit applies to each of the two waits. With a timeout of 5000 ms and a command still
    // outstanding, closing can take up to 10 seconds.
    const auto limit = static_cast<DWORD>(m_settings.commandTimeout.count());
    bool free = !m_outstanding || WaitForSingleObject(m_core->doneEvent, limit) == WAIT_OBJECT_0;
    if (free) {
        // The request may be overwritten only now that the worker has finished with it.
        m_core->request = Request{};
        m_core->request.code = kDisconnect;
        SetEvent(m_core->requestEvent);
        free = WaitForSingleObject(m_core->doneEvent, limit) == WAIT_OBJECT_0;
    }
    // Cleared before the event is set, so the woken worker sees it and leaves its loop. The event
    // is needed because a disconnected worker waits without a time limit.
    m_core->running = false;
    SetEvent(m_core->requestEvent);
    if (free) {
        m_worker.join();
    } else {
        // The server does not answer: the window does not wait for it. Every call has the
        // cross-process deadline, so the worker ends by itself after the one it is in.
        m_worker.detach();
    }
}

// Hands over one command and waits for its answer. FALSE can also mean that no answer came in
// time; the worker then still completes the command, but its result is dropped. The request is
// moved away, so after a timeout the caller's copy no longer holds its contents.
BOOL COPCServerConnect::Run(Request& request)
{
    if (!m_core->running)
        return FALSE;
    if (m_outstanding) {
        // The worker is still inside the call the caller gave up on.
        if (WaitForSingleObject(m_core->doneEvent, 0) != WAIT_OBJECT_0)
            return FALSE;
        m_outstanding = false;
    }
    m_core->request = std::move(request);
    SetEvent(m_core->requestEvent);
    const auto timeout = static_cast<DWORD>(m_settings.commandTimeout.count());
    if (WaitForSingleObject(m_core->doneEvent, timeout) != WAIT_OBJECT_0) {
        m_outstanding = true;
        // Changes only what the queue reports. The worker's own state belongs to its thread and
        // may still be Connected.
        m_queue->SetState(MonitorState::Lost, LoadMessage(50299));
        return FALSE;
    }
    // Moved back because the answer, such as a resolved item ID, is stored in the request.
    request = std::move(m_core->request);
    return request.result;
}

void COPCServerConnect::WorkerLoop(std::shared_ptr<Core> core)
{
    // In the multithreaded apartment the server's callbacks arrive on other threads, so values
    // keep flowing while this one waits and no message loop is needed.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Server& s = core->server;
    for (;;) {
        // Without a connection there is nothing to check or retry, so only a command or the end
        // wakes the worker.
        DWORD wait = INFINITE;
        if (s.state == MonitorState::Connected)
            wait = static_cast<DWORD>(core->settings.keepAlive.count());
        else if (s.state == MonitorState::Lost)
            wait = static_cast<DWORD>(core->settings.retryInterval.count());
        const bool woken = WaitForSingleObject(core->requestEvent, wait) == WAIT_OBJECT_0;
        if (!core->running)
            break;
        if (!woken) {
            core->OnIdle();
            continue;
        }
        core->Execute(core->request);
        // A caller that gave up on a slow answer marked the connection lost; it answered after all.
        if (s.state == MonitorState::Connected)
            core->queue->SetState(MonitorState::Connected, {});
        // From here on the request belongs to the caller again and must not be touched.
        SetEvent(core->doneEvent);
    }
    // The interfaces have to be released before CoUninitialize and on this thread; the core itself
    // may be destroyed later on another one.
    if (s.state == MonitorState::Connected)
        s.Close(true);
    else
        s.Close(false);
    CoUninitialize();
}

void COPCServerConnect::Core::Execute(Request& command)
{
    Server& s = server;
    switch (command.code) {
    case kConnect:
        command.result = FALSE;
        // An open connection is kept and counts as success; a change of server takes a Disconnect
        // first.
        if (s.state == MonitorState::Connected) {
            command.result = TRUE;
            break;
        }
        // Remembered for Reconnect, which has no request to take it from.
        s.clsid = command.clsid;
        if (s.Open(command.clsid)) {
            s.state = MonitorState::Connected;
            queue->SetState(MonitorState::Connected, {});
            command.result = TRUE;
        } else {
            // A failed first connection is not retried by the worker: in this state it waits for
            // the next command.
            s.state = MonitorState::NotConnected;
            queue->SetState(MonitorState::NotConnected, LoadMessage(50024));
        }
        break;
    case kDisconnect:
        s.Close(s.state == MonitorState::Connected);
        // Unlike a loss, a disconnect forgets the items, so a later Connect starts with none.
        for (const auto& entry : s.handles)
            queue->Refuse(entry.first);
        s.handles.clear();
        s.state = MonitorState::NotConnected;
        queue->SetState(MonitorState::NotConnected, {});
        break;
    case kAddItems:
        command.result = s.AddItems(command.items);
        break;
    case kRemoveItems:
        command.result = s.RemoveItems(command.ids);
        break;
    case kGetItemID:
        command.result = s.GetItemID(command.names, command.out);
        break;
    default:
        break;
    }
}

void COPCServerConnect::Core::OnIdle()
{
    if (server.state == MonitorState::Connected)
        server.KeepAlive();
    else if (server.state == MonitorState::Lost &&
             std::chrono::steady_clock::now() - server.lastTry >= settings.retryInterval)
        server.Reconnect();
}

BOOL COPCServerConnect::Connect(REFCLSID serverClass)
{
    Request request;
    request.code = kConnect;
    request.clsid = serverClass;
    return Run(request);
}

void COPCServerConnect::Disconnect()
{
    Request request;
    request.code = kDisconnect;
    Run(request);
}

BOOL COPCServerConnect::AddItems(const std::vector<CMonitorItemDef>& items)
{
    // Spares the handover to the worker, and succeeds even when there is no connection.
    if (items.empty())
        return TRUE;
    Request request;
    request.code = kAddItems;
    request.items = items;
    return Run(request);
}

BOOL COPCServerConnect::RemoveItems(const std::vector<DWORD>& handles)
{
    // Whatever the worker manages, values of these rows are no longer shown.
    for (DWORD handle : handles)
        m_queue->Refuse(handle);
    if (handles.empty())
        return TRUE;
    Request request;
    request.code = kRemoveItems;
    request.ids = handles;
    return Run(request);
}

// Blocks until the server answers or the command times out. The item ID is written only on
// success.
BOOL COPCServerConnect::GetItemIDFromPath(const std::vector<CString>& names, CString& itemId)
{
    Request request;
    request.code = kGetItemID;
    request.names = names;
    if (!Run(request))
        return FALSE;
    itemId = request.out;
    return TRUE;
}

// Reads the queue directly, so it works even while the worker is stuck in a call.
BOOL COPCServerConnect::PopOldest(CDataUpdateRecord& out)
{
    return m_queue->PopOldest(out) ? TRUE : FALSE;
}

BOOL COPCServerConnect::PopForHandle(DWORD handle, CDataUpdateRecord& out)
{
    return m_queue->PopForHandle(handle, out) ? TRUE : FALSE;
}

// Reports the queue's state, which can be Lost after a timed-out command and turn to Connected
// again once the worker gets its late answer.
MonitorState COPCServerConnect::GetState(CString* reason)
{
    return m_queue->GetState(reason);
}

std::unique_ptr<IMonitorConnection> CreateMonitorConnection()
{
    return std::make_unique<COPCServerConnect>();
}
