// The values the server delivered, waiting for the monitor view: at most one pending update per
// row, oldest first, with spent nodes kept for reuse. Its lock is the only one that the server's
// callback threads, the connection's worker and the user-interface thread share.
#pragma once

#include "configurator/document/MonitorLink.h"
#include "platform/base/critical_section.h"
#include "platform/base/thread_safety.h"

#include <cstddef>
#include <list>
#include <set>
#include <unordered_map>

struct CDataUpdate
{
    DWORD handle = 0;
    COleVariant value;
    WORD quality = 0;
    FILETIME timestamp{};
};

class CDataUpdateQueue
{
public:
    static constexpr std::size_t kReuseLimit = 256;

    CDataUpdateQueue() = default;
    CDataUpdateQueue(const CDataUpdateQueue&) = delete;
    CDataUpdateQueue& operator=(const CDataUpdateQueue&) = delete;

    // A second update of a handle still pending replaces the pending one in its place. Updates
    // from a sink that is no longer attached, or for a handle not accepted, are dropped.
    void Push(DWORD sink, DWORD handle, const VARIANT& value, WORD quality, const FILETIME& timestamp);
    bool PopForHandle(DWORD handle, CDataUpdateRecord& out);
    bool PopOldest(CDataUpdateRecord& out);

    // The token a new callback object pushes with; the previous sink's pushes are dropped.
    DWORD AttachSink();
    void DetachSink();
    // Handles whose values are wanted: a removed handle's pending and late values are dropped.
    void Accept(DWORD handle);
    void Refuse(DWORD handle);
    // Puts a value for every accepted handle (the connection broke: bad quality).
    void PushAll(WORD quality, const FILETIME& timestamp);

    void SetState(MonitorState state, const CString& reason);
    MonitorState GetState(CString* reason);

    std::size_t PendingCount();
    std::size_t FreeCount();

private:
    void PushLocked(DWORD handle, const VARIANT& value, WORD quality, const FILETIME& timestamp) ZRL_REQUIRES(m_cs);
    void Recycle(std::list<CDataUpdate>::iterator node) ZRL_REQUIRES(m_cs);

    CRITICAL_SECTION m_cs;
    std::list<CDataUpdate> m_pending ZRL_GUARDED_BY(m_cs);
    std::list<CDataUpdate> m_free ZRL_GUARDED_BY(m_cs);
    std::unordered_map<DWORD, std::list<CDataUpdate>::iterator> m_index ZRL_GUARDED_BY(m_cs);
    std::set<DWORD> m_accepted ZRL_GUARDED_BY(m_cs);
    DWORD m_sink ZRL_GUARDED_BY(m_cs) = 0;
    DWORD m_lastSink ZRL_GUARDED_BY(m_cs) = 0;
    MonitorState m_state ZRL_GUARDED_BY(m_cs) = MonitorState::NotConnected;
    CString m_reason ZRL_GUARDED_BY(m_cs);
};
