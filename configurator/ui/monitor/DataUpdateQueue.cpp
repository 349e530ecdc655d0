/*
 * Pending updates live in one list in arrival order, with an index from handle to list node, so an
 * update can be found by handle or taken from the front. Push lets a value in when it carries the
 * current sink token and an accepted handle; both pops copy the node out and pass it to Recycle.
 * List nodes move between the pending and the free list by splice, which keeps the index's
 * iterators valid. Each public method takes the lock itself, and the two private ones expect it
 * held.
 */
#include "configurator/ui/monitor/DataUpdateQueue.h"

void CDataUpdateQueue::Push(DWORD sink, DWORD handle, const VARIANT& value, WORD quality, const FILETIME& timestamp)
{
    zrl::CriticalSectionLock lock(m_cs);
    if (sink == 0 || sink != m_sink)
        return;
    PushLocked(handle, value, quality, timestamp);
}

// Replacing in place keeps the handle's turn: A, B, then A again pops as the newer A, then B. A
// reused node still holds its old handle, quality and time, so all four fields are written.
void CDataUpdateQueue::PushLocked(DWORD handle, const VARIANT& value, WORD quality, const FILETIME& timestamp)
{
    if (m_accepted.count(handle) == 0)
        return;
    if (auto found = m_index.find(handle); found != m_index.end()) {
        CDataUpdate& node = *found->second;
        node.value = COleVariant(value);
        node.quality = quality;
        node.timestamp = timestamp;
        return;
    }
    if (m_free.empty())
        m_pending.emplace_back();
    else
        m_pending.splice(m_pending.end(), m_free, m_free.begin());
    auto node = std::prev(m_pending.end());
    node->handle = handle;
    node->value = COleVariant(value);
    node->quality = quality;
    node->timestamp = timestamp;
    m_index.emplace(handle, node);
}

void CDataUpdateQueue::Recycle(std::list<CDataUpdate>::iterator node)
{
    // The index entry goes first, while the node still exists to give its handle.
    m_index.erase(node->handle);
    node->value.Clear();
    // With no free nodes at first, draining 300 updates keeps 256 nodes and erases 44.
    if (m_free.size() < kReuseLimit)
        m_free.splice(m_free.end(), m_pending, node);
    else
        m_pending.erase(node);
}

bool CDataUpdateQueue::PopForHandle(DWORD handle, CDataUpdateRecord& out)
{
    zrl::CriticalSectionLock lock(m_cs);
    auto found = m_index.find(handle);
    if (found == m_index.end())
        return false;
    const auto node = found->second;
    out.handle = node->handle;
    out.value = node->value;
    out.quality = node->quality;
    out.timestamp = node->timestamp;
    Recycle(node);
    return true;
}

bool CDataUpdateQueue::PopOldest(CDataUpdateRecord& out)
{
    zrl::CriticalSectionLock lock(m_cs);
    if (m_pending.empty())
        return false;
    const auto node = m_pending.begin();
    out.handle = node->handle;
    out.value = node->value;
    out.quality = node->quality;
    out.timestamp = node->timestamp;
    Recycle(node);
    return true;
}

DWORD CDataUpdateQueue::AttachSink()
{
    zrl::CriticalSectionLock lock(m_cs);
    // The token comes from a counter that DetachSink leaves alone, so a late push from an earlier
    // sink does not match the next one.
    m_sink = ++m_lastSink;
    return m_sink;
}

void CDataUpdateQueue::DetachSink()
{
    zrl::CriticalSectionLock lock(m_cs);
    m_sink = 0;
}

void CDataUpdateQueue::Accept(DWORD handle)
{
    zrl::CriticalSectionLock lock(m_cs);
    m_accepted.insert(handle);
}

void CDataUpdateQueue::Refuse(DWORD handle)
{
    zrl::CriticalSectionLock lock(m_cs);
    m_accepted.erase(handle);
    if (auto found = m_index.find(handle); found != m_index.end())
        Recycle(found->second);
}

void CDataUpdateQueue::PushAll(WORD quality, const FILETIME& timestamp)
{
    zrl::CriticalSectionLock lock(m_cs);
    COleVariant empty;
    // No sink token is checked here, so this works after DetachSink too.
    for (DWORD handle : m_accepted)
        PushLocked(handle, empty, quality, timestamp);
}

void CDataUpdateQueue::SetState(MonitorState state, const CString& reason)
{
    zrl::CriticalSectionLock lock(m_cs);
    m_state = state;
    m_reason = reason;
}

MonitorState CDataUpdateQueue::GetState(CString* reason)
{
    zrl::CriticalSectionLock lock(m_cs);
    if (reason != nullptr)
        *reason = m_reason;
    return m_state;
}

std::size_t CDataUpdateQueue::PendingCount()
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_pending.size();
}

std::size_t CDataUpdateQueue::FreeCount()
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_free.size();
}
