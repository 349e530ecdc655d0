// The document's side of live monitoring: the connection to the running server that the monitor
// pane takes values from. The connection itself sits above the document (it owns a thread and
// talks to another process); the program's start registers how one is made.
#pragma once

#include "configurator/data/DataTypes.h"
#include "platform/com/guid.h"

#include <memory>
#include <vector>

// One value the server delivered for a monitored row (handle: the row's object id).
struct CDataUpdateRecord
{
    DWORD handle = 0;
    COleVariant value;
    WORD quality = 0;
    FILETIME timestamp{};
};

// What the worker is told to subscribe: the item ID is taken on the caller's thread, so the
// worker never touches a row.
struct CMonitorItemDef
{
    DWORD handle = 0;
    CString itemId;
};

enum class MonitorState
{
    NotConnected, // never connected, or disconnected on request
    Connected,
    Lost, // the server stopped answering; the connection tries again by itself
};

class IMonitorConnection
{
public:
    virtual ~IMonitorConnection() = default;
    virtual BOOL Connect(REFCLSID serverClass) = 0;
    virtual void Disconnect() = 0;
    // TRUE only when the server accepted every item.
    virtual BOOL AddItems(const std::vector<CMonitorItemDef>& items) = 0;
    virtual BOOL RemoveItems(const std::vector<DWORD>& handles) = 0;
    // The server's item ID of the element reached by browsing down the names from the root.
    virtual BOOL GetItemIDFromPath(const std::vector<CString>& names, CString& itemId) = 0;
    virtual BOOL PopOldest(CDataUpdateRecord& out) = 0;
    virtual BOOL PopForHandle(DWORD handle, CDataUpdateRecord& out) = 0;
    // The state and, when it is not Connected, the text that says why.
    virtual MonitorState GetState(CString* reason = nullptr) = 0;
};

class COPCDocument;
// The monitor shows the running server's values, and the server loads only the active database:
// offers to make the edited database active and, when it stays inactive, says why monitoring
// does not start. TRUE: the edited database is the active one.
BOOL PromptMonitorActive(COPCDocument& document);

using MonitorConnectionFactory = std::unique_ptr<IMonitorConnection> (*)();
// Registered once at the program's start; without one the document cannot monitor.
void SetMonitorConnectionFactory(MonitorConnectionFactory factory) noexcept;
MonitorConnectionFactory GetMonitorConnectionFactory() noexcept;
