/*
 * Counts what keeps a server process alive and publishes its classes to COM. The count and the
 * stopping flag share one atomic, so a single compare-exchange can drop the last lock and refuse
 * new activations; the hook sits behind a mutex and runs outside it. An activation is bracketed by
 * BeginActivation and EndActivation, which gets back the wasIdle value of the former. The object
 * map turns its entries into class factories and keeps one cookie per entry, so that registering
 * and revoking can resume after a failure.
 */
#include "platform/com/module.h"

#include "platform/base/critical_section.h"
#include "platform/com/activation.h"

namespace zrl {

LONG ComModule::Lock() noexcept
{
    // Lock does not test the flag: it still counts while the module is stopping, and the mask
    // hides the flag from the caller.
    return (m_lockCount.fetch_add(1, std::memory_order_acq_rel) + 1) & ~kStopping;
}

LONG ComModule::Unlock() noexcept
{
    // Reaching zero and stopping are one step, so that no activation slips in between.
    LONG value = m_lockCount.load(std::memory_order_acquire);
    LONG next = 0;
    do {
        next = value - 1;
        // With a hook set, a value of 1 becomes 0x40000000: count 0, flag on. Without one it
        // becomes plain 0, and activations are still accepted.
        if ((next & ~kStopping) == 0 && m_hasHook.load(std::memory_order_acquire))
            next |= kStopping;
    } while (!m_lockCount.compare_exchange_weak(value, next, std::memory_order_acq_rel, std::memory_order_acquire));
    const LONG count = next & ~kStopping;
    if (count == 0) {
        std::shared_ptr<const std::function<void()>> hook;
        {
            // The copied pointer keeps the function alive during the call, even if
            // SetLastUnlockHook replaces it meanwhile, and lets the hook itself call
            // SetLastUnlockHook.
            zrl::CriticalSectionLock lock(m_hookMutex);
            hook = m_hook;
        }
        if (hook)
            (*hook)();
    }
    return count;
}

bool ComModule::BeginActivation(bool& wasIdle) noexcept
{
    LONG value = m_lockCount.load(std::memory_order_acquire);
    // A failed exchange reloads value, so the flag is tested again before each new attempt.
    do {
        if ((value & kStopping) != 0)
            return false;
    } while (
        !m_lockCount.compare_exchange_weak(value, value + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    wasIdle = value == 0;
    return true;
}

void ComModule::EndActivation(bool wasIdle) noexcept
{
    if (!wasIdle) {
        Unlock();
        return;
    }
    // Back to idle when nothing else holds the module: an activation that made nothing does not
    // end a server no client has used.
    m_lockCount.fetch_sub(1, std::memory_order_acq_rel);
}

bool ComModule::Stopping() const noexcept
{
    return (m_lockCount.load(std::memory_order_acquire) & kStopping) != 0;
}

LONG ComModule::GetLockCount() const noexcept
{
    return m_lockCount.load(std::memory_order_acquire) & ~kStopping;
}

void ComModule::SetLastUnlockHook(std::function<void()> hook)
{
    // Declared before the lock and therefore destroyed after it: following the swap it holds the
    // old hook, whose captures are then released outside the mutex.
    std::shared_ptr<const std::function<void()>> shared;
    if (hook)
        shared = std::make_shared<const std::function<void()>>(std::move(hook));
    zrl::CriticalSectionLock lock(m_hookMutex);
    // Stored before the flag is cleared, so that on removal an Unlock that reads false here cannot
    // set the flag again.
    m_hasHook.store(static_cast<bool>(shared), std::memory_order_release);
    m_lockCount.fetch_and(~kStopping, std::memory_order_acq_rel);
    m_hook.swap(shared); // the old hook goes after the lock
}

ComModule& GetModule() noexcept
{
    static ComModule module;
    return module;
}

HRESULT UpdateClassCategories(ICatRegister& catRegister, const ObjectMapEntry& entry, bool registering) noexcept
{
    if (entry.clsid == nullptr || entry.categories == nullptr)
        return S_OK;
    for (const CategoryMapEntry& category : entry.categories()) {
        CATID catid = *category.catid;
        HRESULT hr = S_OK;
        if (category.kind == CategoryKind::Implemented)
            hr = registering ? catRegister.RegisterClassImplCategories(*entry.clsid, 1, &catid)
                             : catRegister.UnRegisterClassImplCategories(*entry.clsid, 1, &catid);
        else
            hr = registering ? catRegister.RegisterClassReqCategories(*entry.clsid, 1, &catid)
                             : catRegister.UnRegisterClassReqCategories(*entry.clsid, 1, &catid);
        // Categories already handled stay as they are; nothing is rolled back.
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

ObjectMap::~ObjectMap()
{
    RevokeClassObjects();
}

const ObjectMapEntry* ObjectMap::Find(REFCLSID clsid) const noexcept
{
    for (const ObjectMapEntry& entry : m_entries)
        if (entry.clsid != nullptr && *entry.clsid == clsid)
            return &entry;
    return nullptr;
}

HRESULT ObjectMap::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) const noexcept
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    const ObjectMapEntry* entry = Find(clsid);
    if (entry == nullptr || entry->createInstance == nullptr)
        return CLASS_E_CLASSNOTAVAILABLE;
    return CreateClassFactory(entry->createInstance, riid, ppv);
}

HRESULT ObjectMap::RegisterClassObjects(DWORD clsctx, DWORD flags) noexcept
{
    zrl::CriticalSectionLock lock(m_mutex);
    // The table is sized on the first call only, since a later assign would wipe live cookies.
    if (m_cookies.size() != m_entries.size()) {
        if (!AllocationAllowed())
            return E_OUTOFMEMORY;
        try {
            m_cookies.assign(m_entries.size(), 0);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        // Lets a repeated call resume: if the second of three entries failed, the first keeps its
        // cookie and is skipped.
        if (m_cookies[i] != 0)
            continue;
        if (m_entries[i].clsid == nullptr)
            return E_INVALIDARG;
        ComPtr<IUnknown> factory;
        HRESULT hr = GetClassObject(*m_entries[i].clsid, IUnknown::kIID, factory.ReleaseAndGetVoidAddress());
        if (hr == S_OK)
            hr = CoRegisterClassObject(*m_entries[i].clsid, factory.Get(), clsctx, flags, &m_cookies[i]);
        if (hr != S_OK)
            return hr;
    }
    return S_OK;
}

HRESULT ObjectMap::RevokeClassObjects() noexcept
{
    zrl::CriticalSectionLock lock(m_mutex);
    for (DWORD& cookie : m_cookies) {
        if (cookie == 0)
            continue;
        const HRESULT hr = CoRevokeClassObject(cookie);
        if (hr != S_OK)
            return hr;
        // Cleared only after success, so a failed revocation keeps its cookie and the next call
        // tries it again.
        cookie = 0;
    }
    return S_OK;
}

} // namespace zrl
