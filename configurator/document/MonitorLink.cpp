// The document's monitor link: it owns the connection to the server while monitoring runs, finds
// and caches each row's OPC item ID, and hands the queued values to the monitor view.
#include "configurator/document/MonitorLink.h"

#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "configurator/data/TablesDef.h"
#include "configurator/document/OPCDocument.h"
#include "platform/registry/registry.h"

#include <atomic>

namespace {

// Atomic, so it can be set and read from different threads without a lock. It is null until a
// factory is registered, and ConnectMonitor then returns FALSE.
std::atomic<MonitorConnectionFactory> g_factory{nullptr};

const CMessageEntry kMonitorLinkMessages[] = {
    {50024, "Can't connect to OPC server."},
    {50372, "\n\nThe server is looked up in the registry '%1'. Register it there once with 'vessora -RegServer' "
            "as a user who may write it, or set ZRL_REGISTRY_ROOT to a registry folder of your own for both "
            "programs."},
    {50371, "Monitoring was not started: the monitor shows the values of the running server, and the server loads "
            "only the active database, which is not the edited one.\n\nTo monitor the edited database, open the "
            "monitor again and answer Yes to make it the active database."},
};
const CMessageTable kMonitorLinkMessageTable(kMonitorLinkMessages);

} // namespace

void SetMonitorConnectionFactory(MonitorConnectionFactory factory) noexcept
{
    g_factory.store(factory);
}

MonitorConnectionFactory GetMonitorConnectionFactory() noexcept
{
    return g_factory.load();
}

// PromptMakeActive also returns FALSE when the options could not be saved, so the text about
// monitoring not starting can follow its error message.
BOOL PromptMonitorActive(COPCDocument& document)
{
    if (!document.IsConnected())
        return FALSE;
    if (document.PromptMakeActive())
        return TRUE;
    GetDataPrompts().MessageBox(LoadMessage(50371), MB_OK | MB_ICONINFORMATION);
    return FALSE;
}

// The connection object is made on the first call and kept for later ones.
BOOL COPCDocument::ConnectMonitor()
{
    if (!m_monitor) {
        const MonitorConnectionFactory factory = GetMonitorConnectionFactory();
        if (factory == nullptr)
            return FALSE;
        m_monitor = factory();
        if (!m_monitor)
            return FALSE;
    }
    CLSID clsid{};
    CString name;
    if (!GetDAServerClass(clsid, name))
        return FALSE;
    if (m_monitor->Connect(clsid))
        return TRUE;
    // A normal user meets this when the server was registered elsewhere: say where we looked.
    ShowMessage(LoadMessage(50024) + FormatMessageText(50372, {zrl::MachineHivePath().string()}), MB_OK | MB_ICONSTOP);
    // The other monitor methods take a non-null m_monitor as the sign that monitoring runs, so a
    // connection that failed must not stay behind. The next attempt makes a new one.
    m_monitor.reset();
    return FALSE;
}

void COPCDocument::DisconnectMonitor()
{
    if (!m_monitor)
        return;
    m_monitor->Disconnect();
    m_monitor.reset();
}

// Each row is turned into its object id and a copy of its cached item ID. A row whose ID isn't
// cached goes out with an empty one, because nothing is resolved here; GetMonitorItemID is what
// fills the cache.
BOOL COPCDocument::AddMonitorItems(const std::vector<CTagItem*>& rows)
{
    if (!m_monitor)
        return FALSE;
    std::vector<CMonitorItemDef> items;
    items.reserve(rows.size());
    for (CTagItem* row : rows)
        if (row != nullptr)
            items.push_back({row->GetObjectId(), row->m_itemIdValid ? row->m_itemId : CString()});
    return m_monitor->AddItems(items);
}

BOOL COPCDocument::RemoveMonitorItems(const std::vector<DWORD>& objectIds)
{
    if (!m_monitor)
        return FALSE;
    return m_monitor->RemoveItems(objectIds);
}

// Climbs from the row to the first row of the address space table and puts each name in front, so
// the list reads from the top down: B below A gives {A, B}. A row of that table itself gives TRUE
// with an empty list. If the climb never meets the table, the list is emptied and the result is
// FALSE.
BOOL COPCDocument::GetLocationNames(std::vector<CString>& names, CTagItem* row)
{
    names.clear();
    CDataAccessBase* addressSpace = IsConnected() ? Connection().GetTables().m_addressSpaceTable : nullptr;
    for (CTagItem* at = row; at != nullptr; at = at->GetParent()) {
        if (addressSpace != nullptr && at->GetTable() == addressSpace)
            return TRUE;
        names.insert(names.begin(), GetItemName(at));
    }
    names.clear();
    return FALSE;
}

CString COPCDocument::GetMonitorItemID(CTagItem* row)
{
    if (row == nullptr || IsLevel(row))
        return {};
    if (row->m_itemIdValid)
        return row->m_itemId;
    CString id;
    BOOL resolved = ResolveItemID(row, id);
    // The running server is asked only if the document can't work out the ID itself and a
    // connection exists.
    if (!resolved && m_monitor) {
        std::vector<CString> names;
        resolved = GetLocationNames(names, row) && !names.empty() && m_monitor->GetItemIDFromPath(names, id);
    }
    if (!resolved || id.empty())
        return {};
    // Only a found ID is cached, so a failed lookup is tried again on the next call.
    // NotifyReferrers clears the flag when a row that this one refers to is deleted.
    row->m_itemId = id;
    row->m_itemIdValid = TRUE;
    return id;
}

// With byHandle set, update.handle is input as well: the caller fills it to choose the row whose
// value is wanted.
BOOL COPCDocument::GetNextDataUpdate(CDataUpdateRecord& update, BOOL byHandle)
{
    if (!m_monitor)
        return FALSE;
    return byHandle ? m_monitor->PopForHandle(update.handle, update) : m_monitor->PopOldest(update);
}
