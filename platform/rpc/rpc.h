// Cross-process COM: class objects registered for a local or remote server context are served on
// a Unix-domain socket per class, and classes the process does not have are activated in the
// program that the registry names. Install() wires this into platform/com's hooks.
#pragma once

#include "platform/com/types.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zrl::rpc {

// Registers the class-object resolver, the publish hook and the disconnect hook. Called once, at
// the program's start, before any class object is registered.
void Install();

// Time limits. Calls and activations that exceed them fail with RPC_E_TIMEOUT and
// CO_E_SERVER_EXEC_FAILURE; a peer that misses its heartbeat for heartbeatTimeout is cut off.
struct Settings
{
    std::chrono::milliseconds callTimeout{60000};
    std::chrono::milliseconds activationTimeout{30000};
    std::chrono::milliseconds heartbeatInterval{1000};
    std::chrono::milliseconds heartbeatTimeout{5000};
};
void SetSettings(const Settings& settings);
Settings GetSettings();

// Where this process publishes its class objects: ZRL_RPC_DIR when set; otherwise a base
// directory, /run/zrl for a process running as root (the service), else $XDG_RUNTIME_DIR/zrl, else
// /tmp/zrl-<uid>, and in it, when ZRL_REGISTRY_ROOT names a registry, that registry's folder
// (RegistryDirectoryName), so that every program of one registry meets the same server.
std::string PublishDirectory();
// Where a client looks for a class's endpoint, in order.
std::vector<std::string> LookupDirectories();
// The socket of a class within a directory.
std::string EndpointPath(const std::string& directory, REFCLSID clsid);
// The process listening at a Unix socket, from its peer credentials; 0 when nothing listens there
// (a socket its dead server left, or none).
pid_t ListeningProcess(const std::string& path);
// The folder of the registry that ZRL_REGISTRY_ROOT names within a base directory ("reg-" and a
// hash of its resolved path); empty without ZRL_REGISTRY_ROOT.
std::string RegistryDirectoryName();

// The live server that kept this process from publishing a class (the publish hook then answered
// CO_E_OBJISREG): its endpoint and process id. nullopt when none did.
struct EndpointHolder
{
    std::string endpoint;
    pid_t pid = 0;
};
std::optional<EndpointHolder> RefusedEndpoint();

// How a class registered as a service is started (its AppID record's "LocalService", as a systemd
// unit): {"systemctl", "start", "<unit>"}; empty when the class names no service or a name that
// makes no unit. Run only when systemd runs the machine and owns the units (no ZRL_SERVICE_DIR);
// otherwise the caller gets HRESULT_FROM_WIN32(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).
std::vector<std::string> ServiceStartCommand(REFCLSID clsid);

struct PeerCredentials
{
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups, with gid
};

// Who may call in besides the default: the AppID record of the class
// (HKCR\CLSID\{clsid} "AppID" -> HKCR\AppID\{appid}) lists users in "AllowedUsers" and groups
// in "AllowedGroups", by name or number, separated by commas or blanks; "*" among the users admits
// everyone. Read when the class is published.
struct AccessList
{
    bool everyone = false;
    std::vector<uid_t> users;
    std::vector<gid_t> groups;
    bool Empty() const noexcept { return !everyone && users.empty() && groups.empty(); }
    bool Admits(const PeerCredentials& peer) const;
};
AccessList ReadAccessList(REFCLSID clsid);

// Who may call in: the process's own user and root; everyone when CoInitializeSecurity was
// given a security descriptor (its access list admits everyone). A test may replace the rule.
bool DefaultAccessCheck(const PeerCredentials& peer);
using AccessCheck = std::function<bool(const PeerCredentials& peer)>;
void SetAccessCheck(AccessCheck check);

} // namespace zrl::rpc
