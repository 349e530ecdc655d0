// One object per asynchronous read, write, refresh or cancel of a group. The entry operation
// creates the kind, prepares it, registers it (transaction and cancel id) and executes it:
// Execute enters it in the group's request tables and posts it once to the second scheduler.
// The run takes it out of the tables, performs the kind's work through the group, the runtime
// engine or the runtime group, hands the outcome to the runtime group (which calls the client)
// and gives the ids back.
//
// Use by the group and the DA 1.0 tear-off, stopping at the first failure:
//     CreateAsyncRequest(kind, &request); request->AttachGroup(group);
//     SetClientTransactionID + CheckCallback (DA 2.0/3.0) or SetConnection (DA 1.0);
//     SetSource (reads and refreshes that have one); SetItems (reads and writes);
//     the kind's own preparation (SetMaxAges / SetVQTs / SetMaxAge through the second
//     interface, SetTarget for the cancel kind); Register;
//     GetCancelID / GetTransactionID (on failure Unregister); Execute; Release.
//
// Cancel, when it removes the queued task, also takes the request out of the group's tables
// (UnregisterRequest, from the calling thread) and gives its ids back; a group that cancels
// while walking its tables therefore walks a copy of them. Cancel takes no lock of the request,
// so the group may call it under its own state and request locks.
//
// The cancel kind cancels its target when it is executed: Execute answers E_FAIL when the
// target's task could no longer be removed (the target then completes normally and no
// OnCancelComplete is sent); otherwise OnCancelComplete follows on a worker thread.
//
// Locks: the request lock guards the request's fields and is a leaf: nothing is called out of
// the request while it is held, so the group may call any operation under its own locks. The
// run's state is atomic: a task and a Cancel race for the queued request, and only one wins.
#pragma once

#include "RuntimeLIB/da/OPCDAInterfaces.h"
#include "RuntimeLIB/da/OPCRuntimeGroupInterfaces.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "platform/service/sync.h"

#include <atomic>
#include <map>

// ---- Private interfaces ----------------------------------------------------------------------

struct IOPCAsyncRequest : IUnknown
{
    ZRL_IID(0x3A7C1E70, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    // S_OK when the queued task was removed before it ran, else E_FAIL.
    virtual HRESULT Cancel() = 0;
    // CONNECT_E_NOCONNECTION when the group has no IOPCDataCallback connection.
    virtual HRESULT CheckCallback() = 0;
    virtual HRESULT GetCancelID(DWORD* cancelID) = 0;
    virtual HRESULT GetTransactionID(DWORD* transactionID) = 0;
    virtual HRESULT Execute() = 0;
    virtual HRESULT SetClientTransactionID(DWORD transactionID) = 0;
    // DA 1.0: the advise with that connection number must exist and carry a format the kind
    // accepts (CONNECT_E_NOCONNECTION otherwise).
    virtual HRESULT SetConnection(DWORD connection) = 0;
    // Takes the runtime group and the runtime engine from the group and holds all three.
    virtual HRESULT AttachGroup(IOPCInternalGroup* group) = 0;
    // Resolves the server handles through the group; values null for a read. *results is a new
    // task-allocated array (one HRESULT per handle) for the client; S_FALSE when any failed.
    virtual HRESULT SetItems(DWORD count, const OPCHANDLE* serverHandles, const VARIANT* values, HRESULT** results,
                             DWORD* acceptedCount) = 0;
    // 1 cache, 2 device; else E_INVALIDARG.
    virtual HRESULT SetSource(DWORD source) = 0;
    virtual HRESULT SetTarget(IOPCAsyncRequest* target) = 0;
    // Takes a transaction id and a cancel id, each unique among live requests and never 0.
    virtual HRESULT Register() = 0;
    // Gives both ids back and releases the group, runtime group and engine links. Idempotent.
    virtual HRESULT Unregister() = 0;
    // S_OK when a DA 1.0 advise in this clipboard format may carry the completion, else S_FALSE.
    virtual HRESULT IsFormatAccepted(CLIPFORMAT format) = 0;
    virtual HRESULT Perform() = 0;
    virtual HRESULT FreeArrays() = 0;

protected:
    ~IOPCAsyncRequest() = default;
};

// Second interfaces of the DA 3.0 kinds. `results` is the client's result array as SetItems
// filled it (count entries): only accepted items keep their argument, in accepted order.
struct IOPCAsyncRequestReadMaxAge : IUnknown
{
    ZRL_IID(0x3A7C1E71, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    // E_FAIL for count 0, E_INVALIDARG for a missing list.
    virtual HRESULT SetMaxAges(DWORD count, const HRESULT* results, const DWORD* maxAges) = 0;

protected:
    ~IOPCAsyncRequestReadMaxAge() = default;
};

struct IOPCAsyncRequestWriteVQT : IUnknown
{
    ZRL_IID(0x3A7C1E72, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    // E_FAIL for count 0, E_INVALIDARG for a missing list.
    virtual HRESULT SetVQTs(DWORD count, const HRESULT* results, const OPCITEMVQT* vqts) = 0;

protected:
    ~IOPCAsyncRequestWriteVQT() = default;
};

struct IOPCAsyncRequestRefreshMaxAge : IUnknown
{
    ZRL_IID(0x3A7C1E73, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    virtual HRESULT SetMaxAge(DWORD maxAge) = 0;

protected:
    ~IOPCAsyncRequestRefreshMaxAge() = default;
};

inline constexpr IID IID_IOPCAsyncRequest = IOPCAsyncRequest::kIID;
inline constexpr IID IID_IOPCAsyncRequestReadMaxAge = IOPCAsyncRequestReadMaxAge::kIID;
inline constexpr IID IID_IOPCAsyncRequestWriteVQT = IOPCAsyncRequestWriteVQT::kIID;
inline constexpr IID IID_IOPCAsyncRequestRefreshMaxAge = IOPCAsyncRequestRefreshMaxAge::kIID;

// ---- Request kinds and their creation ---------------------------------------------------------

enum class OPCAsyncRequestKind
{
    Read1,
    Refresh1,
    Write1,
    Cancel2,
    Read2,
    Refresh2,
    Write2,
    ReadMaxAge,
    WriteVQT,
    RefreshMaxAge,
};

// A new request of that kind with one reference; E_OUTOFMEMORY is counted by the server's
// out-of-memory counter.
HRESULT CreateAsyncRequest(OPCAsyncRequestKind kind, IOPCAsyncRequest** request);

// ---- Id registries ----------------------------------------------------------------------------

// Hands out ids 1, 2, 3, ... (wrapping from 0xFFFFFFFF to 1), skipping ids still held. Entries do
// not keep their request alive: a request gives its ids back at the latest when it dies.
class COPCRequestRegistry
{
public:
    COPCRequestRegistry();
    ~COPCRequestRegistry();
    COPCRequestRegistry(const COPCRequestRegistry&) = delete;
    COPCRequestRegistry& operator=(const COPCRequestRegistry&) = delete;

    // E_OUTOFMEMORY when the entry cannot be made.
    HRESULT Add(IUnknown* request, DWORD* id);
    // S_OK, or E_FAIL when the id is not held by that request.
    HRESULT Remove(DWORD id, IUnknown* request);
    bool Contains(DWORD id);
    size_t GetCount();
    // Tests: the id handed out last.
    void SetLastId(DWORD id);

private:
    CRITICAL_SECTION m_cs;
    DWORD m_lastId ZRL_GUARDED_BY(m_cs) = 0;
    std::map<DWORD, IUnknown*> m_requests ZRL_GUARDED_BY(m_cs);
};

// ---- The request ------------------------------------------------------------------------------

class COPCAsyncRequest : public zrl::ComObjectRoot, public IOPCAsyncRequest, public IOPCItemSource
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCAsyncRequest)
    ZRL_INTERFACE_ENTRY(IOPCAsyncRequest)
    ZRL_INTERFACE_ENTRY(IOPCItemSource)
    ZRL_END_INTERFACE_MAP()

    COPCAsyncRequest();
    ~COPCAsyncRequest() override;

    HRESULT FinalConstruct() noexcept;
    void FinalRelease() noexcept;

    // IOPCAsyncRequest
    HRESULT Cancel() override;
    HRESULT CheckCallback() override;
    HRESULT GetCancelID(DWORD* cancelID) override;
    HRESULT GetTransactionID(DWORD* transactionID) override;
    HRESULT Execute() override;
    HRESULT SetClientTransactionID(DWORD transactionID) override;
    HRESULT SetConnection(DWORD connection) override;
    HRESULT AttachGroup(IOPCInternalGroup* group) override;
    HRESULT SetItems(DWORD count, const OPCHANDLE* serverHandles, const VARIANT* values, HRESULT** results,
                     DWORD* acceptedCount) override;
    HRESULT SetSource(DWORD source) override;
    HRESULT SetTarget(IOPCAsyncRequest* target) override;
    HRESULT Register() override;
    HRESULT Unregister() override;
    HRESULT IsFormatAccepted(CLIPFORMAT format) override;
    HRESULT Perform() override;
    HRESULT FreeArrays() override;

    // IOPCItemSource: the accepted items by position, for the runtime engine's reads and writes.
    HRESULT ResolveItem(DWORD count, const OPCHANDLE* handles, DWORD options, DWORD index, OPCHANDLE* clientHandle,
                        IOPCClientElement** element) override;
    HRESULT GetLocale(LCID* locale) override;

    DWORD GetClientTransactionID() const noexcept { return m_clientTransactionID.load(); }
    DWORD GetAcceptedCount();
    // The client handles of the accepted items, in accepted order (tests and diagnostics).
    HRESULT CopyAcceptedClientHandles(DWORD capacity, OPCHANDLE* clientHandles, DWORD* count);

    static LONG GetLiveCount() noexcept;
    static LONG GetCreatedCount() noexcept;
    static COPCRequestRegistry& TransactionRegistry();
    static COPCRequestRegistry& CancelRegistry();
    static COPCAsyncRequest* FromInterface(IOPCAsyncRequest* request) noexcept;

protected:
    enum class RunState
    {
        Idle,   // created, prepared or registered
        Queued, // in the group's tables and posted to the scheduler
        Running,
        Done,
        Cancelled, // its task was removed before it ran
    };

    // The kind's work and completion; runs on the worker with no lock of the request held.
    virtual HRESULT PerformKind() = 0;
    // What the kind adds to Execute before it queues itself (the cancel kind cancels its target).
    virtual HRESULT BeforeQueue() { return S_OK; }
    virtual void FreeExtra() noexcept {}

    struct Links
    {
        zrl::ComPtr<IOPCInternalGroup> group;
        zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
        zrl::ComPtr<IOPCRuntime> runtime;
    };
    Links GetLinks();
    // What a run works on, read under the request lock. The arrays stay until FreeArrays, which
    // only the run itself, after its work, or the request's end calls.
    struct Work
    {
        DWORD accepted = 0;
        DWORD source = 0;
        DWORD connection = 0;
        OPCHANDLE* clientHandlesByPosition = nullptr;
        OPCHANDLE* clientHandles = nullptr;
        OPCHANDLE* serverHandles = nullptr;
        IOPCInternalGroupItem** items = nullptr;
        FILETIME* timestamps = nullptr;
        WORD* qualities = nullptr;
        VARIANT* readValues = nullptr;
        VARIANT* writeValues = nullptr;
        HRESULT* results = nullptr;
    };
    Work GetWork();
    // After a failure of the whole list every item carries it.
    void FailAllResults(HRESULT hr) noexcept;

    static void RunCallback(void* context);
    void Run();

    COPCInstanceCount<kCountAsyncRequest> m_instanceCount;
    // The request lock.
    CRITICAL_SECTION m_cs;
    zrl::ComPtr<IOPCInternalGroup> m_group ZRL_GUARDED_BY(m_cs);
    zrl::ComPtr<IOPCInternalRuntimeGroup> m_runtimeGroup ZRL_GUARDED_BY(m_cs);
    zrl::ComPtr<IOPCRuntime> m_runtime ZRL_GUARDED_BY(m_cs);
    DWORD m_connection ZRL_GUARDED_BY(m_cs) = 0;
    DWORD m_source ZRL_GUARDED_BY(m_cs) = 0;
    std::atomic<DWORD> m_clientTransactionID{0};
    std::atomic<DWORD> m_transactionID{0};
    std::atomic<DWORD> m_cancelID{0};
    // The group's locale, read before the request calls the engine.
    std::atomic<LCID> m_locale{0};
    DWORD m_acceptedCount ZRL_GUARDED_BY(m_cs) = 0;
    DWORD m_requestedCount ZRL_GUARDED_BY(m_cs) = 0;
    OPCHANDLE* m_clientHandlesByPosition ZRL_GUARDED_BY(m_cs) = nullptr;
    OPCHANDLE* m_clientHandles ZRL_GUARDED_BY(m_cs) = nullptr;
    OPCHANDLE* m_serverHandles ZRL_GUARDED_BY(m_cs) = nullptr;
    IOPCInternalGroupItem** m_items ZRL_GUARDED_BY(m_cs) = nullptr;
    FILETIME* m_timestamps ZRL_GUARDED_BY(m_cs) = nullptr;
    WORD* m_qualities ZRL_GUARDED_BY(m_cs) = nullptr;
    VARIANT* m_readValues ZRL_GUARDED_BY(m_cs) = nullptr;
    VARIANT* m_writeValues ZRL_GUARDED_BY(m_cs) = nullptr;
    HRESULT* m_results ZRL_GUARDED_BY(m_cs) = nullptr;
    zrl::ComPtr<IOPCAsyncRequest> m_target ZRL_GUARDED_BY(m_cs);
    std::atomic<DWORD> m_taskID{0};
    std::atomic<bool> m_registered{false};
    std::atomic<RunState> m_state{RunState::Idle};
};
