// The configurator's OPC Data Access client. One worker thread holds every interface of the
// server and makes every call; the caller waits for each command, but never longer than the
// command time-out. Values arrive through a data callback into the update queue.
#pragma once

#include "configurator/document/MonitorLink.h"
#include "configurator/ui/monitor/DataUpdateQueue.h"

#include <chrono>
#include <memory>
#include <thread>

struct CMonitorSettings
{
    DWORD updateRate = 500; // ms, the group's requested rate
    LCID locale = 1033;
    // How long the caller waits for one command before it gives the server up.
    std::chrono::milliseconds commandTimeout{15000};
    // While connected the worker asks the server for its status this often; when the
    // connection is lost it tries again at the retry interval.
    std::chrono::milliseconds keepAlive{1000};
    std::chrono::milliseconds retryInterval{2000};
};

class COPCServerConnect final : public IMonitorConnection
{
public:
    explicit COPCServerConnect(const CMonitorSettings& settings = {});
    ~COPCServerConnect() override;
    COPCServerConnect(const COPCServerConnect&) = delete;
    COPCServerConnect& operator=(const COPCServerConnect&) = delete;

    BOOL Connect(REFCLSID serverClass) override;
    void Disconnect() override;
    BOOL AddItems(const std::vector<CMonitorItemDef>& items) override;
    BOOL RemoveItems(const std::vector<DWORD>& handles) override;
    BOOL GetItemIDFromPath(const std::vector<CString>& names, CString& itemId) override;
    BOOL PopOldest(CDataUpdateRecord& out) override;
    BOOL PopForHandle(DWORD handle, CDataUpdateRecord& out) override;
    MonitorState GetState(CString* reason = nullptr) override;

    CDataUpdateQueue& Queue() { return *m_queue; }

private:
    enum Command : int
    {
        kConnect = 1,
        kDisconnect = 2,
        kAddItems = 3,
        kRemoveItems = 4,
        kGetItemID = 5,
        kQuit = 6,
    };
    struct Request
    {
        int code = 0;
        CLSID clsid{};
        std::vector<CMonitorItemDef> items;
        std::vector<DWORD> ids;
        std::vector<CString> names;
        CString out;
        BOOL result = FALSE;
    };
    struct Server; // the worker's interfaces and handle map
    // What the worker uses. Shared with the worker's thread, so that a worker stuck in a call to
    // a server that does not answer can be left to end by itself.
    struct Core;

    BOOL Run(Request& request);
    static void WorkerLoop(std::shared_ptr<Core> core);

    CMonitorSettings m_settings;
    std::shared_ptr<CDataUpdateQueue> m_queue;
    std::shared_ptr<Core> m_core;
    bool m_outstanding = false; // caller side: a command the worker has not finished
    std::thread m_worker;
};

std::unique_ptr<IMonitorConnection> CreateMonitorConnection();
