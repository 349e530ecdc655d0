// The module: the process-wide lock count that keeps a server alive while it has objects or
// class-object locks, and the object map that lists the creatable classes of a server program.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/interfaces.h"
#include "platform/com/types.h"

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace zrl {

class ComModule
{
public:
    ComModule() = default;
    ComModule(const ComModule&) = delete;
    ComModule& operator=(const ComModule&) = delete;

    // Both answer the new count.
    LONG Lock() noexcept;
    // Calls the last-unlock hook when the count falls to zero, with no lock held.
    LONG Unlock() noexcept;
    LONG GetLockCount() const noexcept;

    // A lock for one activation: refused (false) once the process is on its way out, that is when
    // the count fell to zero while a last-unlock hook was set, so that a new client is never
    // handed an object of a server that is ending. EndActivation gives it back; an activation
    // that began on an idle module leaves it idle (a failed creation does not end the server).
    bool BeginActivation(bool& wasIdle) noexcept;
    void EndActivation(bool wasIdle) noexcept;
    // The count fell to zero with a last-unlock hook set.
    bool Stopping() const noexcept;

    // Called on the thread whose Unlock brought the count to zero (a local server posts WM_QUIT
    // to its run thread from it). An empty function removes the hook. Setting or removing it
    // ends a stop the old hook began: a program removes it after withdrawing its class objects.
    void SetLastUnlockHook(std::function<void()> hook);

private:
    static constexpr LONG kStopping = 0x40000000; // a flag above any count
    std::atomic<LONG> m_lockCount{0};             // the count, with kStopping
    // Read without the lock, so that an Unlock that leaves the count above zero takes none.
    std::atomic<bool> m_hasHook{false};
    mutable CRITICAL_SECTION m_hookMutex;
    std::shared_ptr<const std::function<void()>> m_hook ZRL_GUARDED_BY(m_hookMutex);
};

// The process's module: every ComObject holds a lock on it while it lives, and so do
// IClassFactory::LockServer(TRUE) and CoAddRefServerProcess.
ComModule& GetModule() noexcept;

// ---- Object map ---------------------------------------------------------------------------

// Creates an instance of a class; the shape of IClassFactory::CreateInstance.
using CreatorFunction = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

enum class CategoryKind
{
    Implemented,
    Required,
};

struct CategoryMapEntry
{
    CategoryKind kind;
    const CATID* catid;
};

// One creatable class of a server program.
struct ObjectMapEntry
{
    const CLSID* clsid = nullptr;
    CreatorFunction createInstance = nullptr;
    UINT registryScriptId = 0;                                            // 0: the class has no script
    const OLECHAR* description = nullptr;                                 // may be null
    std::span<const CategoryMapEntry> (*categories)() noexcept = nullptr; // may be null
};

// Registers the categories that an entry lists (implemented and required) for its class, or
// removes them when `registering` is false. Stops at the first failure. S_OK when the entry
// lists none.
HRESULT UpdateClassCategories(ICatRegister& catRegister, const ObjectMapEntry& entry, bool registering) noexcept;

// The object map of a server program with the cookies of its registered class objects.
class ObjectMap
{
public:
    explicit ObjectMap(std::span<const ObjectMapEntry> entries) noexcept : m_entries(entries) {}
    ObjectMap(const ObjectMap&) = delete;
    ObjectMap& operator=(const ObjectMap&) = delete;
    ~ObjectMap();

    std::span<const ObjectMapEntry> Entries() const noexcept { return m_entries; }
    const ObjectMapEntry* Find(REFCLSID clsid) const noexcept;

    // A new class factory for the entry of that class; CLASS_E_CLASSNOTAVAILABLE when the map
    // has none.
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) const noexcept;

    // Registers a class factory for each entry in map order (CoRegisterClassObject) and stops at
    // the first registration that does not answer S_OK, answering it.
    HRESULT RegisterClassObjects(DWORD clsctx, DWORD flags) noexcept;
    // Revokes them in map order, stopping at the first revocation that does not answer S_OK.
    // The destructor revokes whatever is still registered.
    HRESULT RevokeClassObjects() noexcept;

private:
    std::span<const ObjectMapEntry> m_entries;
    CRITICAL_SECTION m_mutex;
    std::vector<DWORD> m_cookies ZRL_GUARDED_BY(m_mutex); // by entry index; 0 = not registered
};

} // namespace zrl
