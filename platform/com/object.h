// COM objects in the style of a class library: a root class with the reference count and the
// object lock, an interface map that answers QueryInterface, and final wrapper classes that
// supply IUnknown, run FinalConstruct/FinalRelease and keep the module locked.
//
//     class Thing : public zrl::ComObjectRoot, public IFoo, public IPersistFile
//     {
//     public:
//         ZRL_BEGIN_INTERFACE_MAP(Thing)
//             ZRL_INTERFACE_ENTRY(IFoo)                 // the first entry is the identity
//             ZRL_INTERFACE_ENTRY2(IPersist, IPersistFile)
//             ZRL_INTERFACE_ENTRY(IPersistFile)
//             ZRL_INTERFACE_ENTRY_CACHED_TEAR_OFF(IDataObject, ThingData, m_data)
//         ZRL_END_INTERFACE_MAP()
//         HRESULT FinalConstruct();                    // optional
//         void FinalRelease();                         // optional
//         ...
//     };
//     zrl::ComPtr<zrl::ComObject<Thing>> thing;
//     HRESULT hr = zrl::CreateObject(thing);            // or zrl::CreateComInstance<Thing>
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"
#include "platform/com/comptr.h"
#include "platform/com/module.h"
#include "platform/com/types.h"

#include <atomic>
#include <new>
#include <span>
#include <utility>

namespace zrl {

// One entry of an interface map. A simple entry casts the object to the interface; any other
// entry runs `query`. An entry without an IID is asked for every IID (a chained base map).
struct InterfaceEntry
{
    const IID* iid;
    IUnknown* (*cast)(void* self) noexcept;
    HRESULT (*query)(void* self, IUnknown* identity, REFIID riid, void** ppv) noexcept;
};

namespace detail {

// QueryInterface through a map. `identity` is the object's IUnknown; null means the first
// entry of this map.
HRESULT QueryInterfaceMap(void* self, std::span<const InterfaceEntry> map, IUnknown* identity, REFIID riid,
                          void** ppv) noexcept;

template <class C, class I>
IUnknown* CastTo(void* self) noexcept
{
    return static_cast<I*>(static_cast<C*>(self));
}

template <class C, class I, class Via>
IUnknown* CastVia(void* self) noexcept
{
    return static_cast<I*>(static_cast<Via*>(static_cast<C*>(self)));
}

template <class C, class Base>
HRESULT QueryChained(void* self, IUnknown* identity, REFIID riid, void** ppv) noexcept
{
    return static_cast<C*>(self)->Base::InternalQueryInterface(identity, riid, ppv);
}

template <class C, HRESULT (C::*Function)(REFIID, void**)>
HRESULT QueryFunction(void* self, IUnknown*, REFIID riid, void** ppv) noexcept
{
    return (static_cast<C*>(self)->*Function)(riid, ppv);
}

// Reference count given to an object while its destructor runs, so that AddRef/Release pairs
// made by FinalRelease never destroy it a second time.
inline constexpr ULONG kDestroyingRefCount = 0x40000000u;

} // namespace detail

// Base of every COM object class: the reference count, the object lock and the default
// FinalConstruct/FinalRelease. A class hides the two with its own when it needs them.
class ComObjectRoot
{
public:
    ComObjectRoot() = default;
    ComObjectRoot(const ComObjectRoot&) = delete;
    ComObjectRoot& operator=(const ComObjectRoot&) = delete;
    virtual ~ComObjectRoot() = default;

    // Runs after the constructor, with one reference held; a failure destroys the object and
    // is answered to the creator.
    HRESULT FinalConstruct() noexcept { return S_OK; }
    // Runs first in the destructor of the final class, while every member still lives.
    void FinalRelease() noexcept {}

    ULONG InternalAddRef() noexcept { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG InternalRelease() noexcept { return m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    // For tests and diagnostics only: the count may change at any moment.
    ULONG GetRefCountForTesting() const noexcept { return m_refCount.load(std::memory_order_relaxed); }

    // The object lock (recursive): a scope takes it with zrl::CriticalSectionLock; Lock and
    // Unlock are for a hold that spans two calls. It guards the members a derived class marks
    // ZRL_GUARDED_BY(ObjectCriticalSection()); this class's own state is atomic.
    void Lock() const ZRL_ACQUIRE(m_objectCs) { m_objectCs.lock(); }
    void Unlock() const noexcept ZRL_RELEASE(m_objectCs) { m_objectCs.unlock(); }
    CRITICAL_SECTION& ObjectCriticalSection() const noexcept ZRL_RETURN_CAPABILITY(m_objectCs) { return m_objectCs; }

protected:
    std::atomic<ULONG> m_refCount{0};

private:
    mutable CRITICAL_SECTION m_objectCs;
};

// ---- Final classes --------------------------------------------------------------------------

struct ModuleLocking
{
    static void Lock() noexcept { GetModule().Lock(); }
    static void Unlock() noexcept { GetModule().Unlock(); }
};

struct NoModuleLocking
{
    static void Lock() noexcept {}
    static void Unlock() noexcept {}
};

// Supplies IUnknown for a class with an interface map. Created only through CreateObject or
// CreateComInstance; destroyed by its last Release.
template <class Base, class ModulePolicy>
class ComObjectImpl final : public Base
{
public:
    template <class... Args>
    explicit ComObjectImpl(Args&&... args) : Base(std::forward<Args>(args)...)
    {
        ModulePolicy::Lock();
    }
    ~ComObjectImpl() override
    {
        this->m_refCount.store(detail::kDestroyingRefCount, std::memory_order_relaxed);
        this->FinalRelease();
        ModulePolicy::Unlock();
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) noexcept override
    {
        return this->InternalQueryInterface(riid, ppv);
    }
    ULONG AddRef() noexcept override { return this->InternalAddRef(); }
    ULONG Release() noexcept override
    {
        const ULONG count = this->InternalRelease();
        if (count == 0)
            delete this;
        return count;
    }
};

// The usual object: holds a lock on the module while it lives.
template <class T>
using ComObject = ComObjectImpl<T, ModuleLocking>;
// For class objects, which must not keep a server alive (LockServer does that).
template <class T>
using ComObjectNoLock = ComObjectImpl<T, NoModuleLocking>;

// Creates an object of a final class (ComObject<T> or ComObjectNoLock<T>) with the given
// constructor arguments and runs FinalConstruct. On success *out holds one reference. An
// allocation failure (or the allocation-failure hook) answers E_OUTOFMEMORY; a failing
// FinalConstruct destroys the object (FinalRelease runs) and is answered.
template <class Object, class... Args>
HRESULT CreateObject(Object** out, Args&&... args)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (!AllocationAllowed())
        return E_OUTOFMEMORY;
    Object* object = nullptr;
    try {
        object = new (std::nothrow) Object(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        object = nullptr;
    }
    if (object == nullptr)
        return E_OUTOFMEMORY;
    object->InternalAddRef();
    const HRESULT hr = object->FinalConstruct();
    if (FAILED(hr)) {
        delete object;
        return hr;
    }
    *out = object;
    return S_OK;
}

template <class Object, class... Args>
HRESULT CreateObject(ComPtr<Object>& out, Args&&... args)
{
    Object* object = nullptr;
    const HRESULT hr = CreateObject(&object, std::forward<Args>(args)...);
    out = ComPtr<Object>::Adopt(object);
    return hr;
}

// A creator function (the shape of IClassFactory::CreateInstance) for ComObject<T>: refuses
// aggregation, creates the object and asks it for `riid`.
template <class T>
HRESULT CreateComInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    ComObject<T>* object = nullptr;
    HRESULT hr = CreateObject(&object);
    if (FAILED(hr))
        return hr;
    hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

// ---- Tear-offs ------------------------------------------------------------------------------

// Base of a tear-off class: an object that implements further interfaces of its owner, made
// when a client asks for one of them. It shares the owner's identity: QueryInterface for
// IUnknown, and for anything its own map does not list, goes to the owner.
template <class Owner>
class TearOffRoot : public ComObjectRoot
{
public:
    using OwnerType = Owner;

    Owner* GetOwner() const noexcept { return m_owner; }
    IUnknown* GetOwnerUnknown() const noexcept { return m_ownerUnknown; }

    void AttachOwner(Owner* owner, IUnknown* identity) noexcept
    {
        m_owner = owner;
        m_ownerUnknown = identity;
    }

private:
    Owner* m_owner = nullptr;
    IUnknown* m_ownerUnknown = nullptr;
};

namespace detail {

// What both kinds of tear-off share: the owner, FinalRelease, and QueryInterface through the
// owner for IUnknown and for whatever the tear-off's own map lacks.
template <class Base>
class TearOffCommon : public Base
{
public:
    using OwnerType = typename Base::OwnerType;

    TearOffCommon(OwnerType* owner, IUnknown* identity) noexcept { this->AttachOwner(owner, identity); }
    ~TearOffCommon() override
    {
        this->m_refCount.store(kDestroyingRefCount, std::memory_order_relaxed);
        this->FinalRelease();
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) noexcept override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IUnknown::kIID)
            return this->GetOwnerUnknown()->QueryInterface(riid, ppv);
        const HRESULT hr = this->InternalQueryInterface(this->GetOwnerUnknown(), riid, ppv);
        if (hr != E_NOINTERFACE)
            return hr;
        return this->GetOwnerUnknown()->QueryInterface(riid, ppv);
    }
};

} // namespace detail

// A tear-off made anew for every request; it has its own reference count and holds a
// reference to its owner until it is destroyed.
template <class Base>
class TearOffObject final : public detail::TearOffCommon<Base>
{
public:
    using OwnerType = typename Base::OwnerType;

    TearOffObject(OwnerType* owner, IUnknown* identity) noexcept : detail::TearOffCommon<Base>(owner, identity) {}

    ULONG AddRef() noexcept override { return this->InternalAddRef(); }
    ULONG Release() noexcept override
    {
        const ULONG count = this->InternalRelease();
        if (count == 0)
            Destroy(this);
        return count;
    }

    // Creates a tear-off of `owner` (whose IUnknown is `identity`) and asks it for `riid`.
    static HRESULT Create(OwnerType* owner, IUnknown* identity, REFIID riid, void** ppv) noexcept
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (!AllocationAllowed())
            return E_OUTOFMEMORY;
        auto* object = new (std::nothrow) TearOffObject(owner, identity);
        if (object == nullptr)
            return E_OUTOFMEMORY;
        identity->AddRef();
        object->InternalAddRef();
        HRESULT hr = object->FinalConstruct();
        if (SUCCEEDED(hr))
            hr = object->QueryInterface(riid, ppv);
        object->Release();
        return FAILED(hr) ? hr : S_OK;
    }

private:
    // The owner goes after the tear-off is gone, so the tear-off's destructor may still use it.
    static void Destroy(TearOffObject* object) noexcept
    {
        IUnknown* owner = object->GetOwnerUnknown();
        delete object;
        owner->Release();
    }
};

// A tear-off made once and kept by its owner (in a TearOffCache member). Its references are
// the owner's: AddRef and Release go to the owner, and the cache deletes it with the owner.
template <class Base>
class CachedTearOffObject final : public detail::TearOffCommon<Base>
{
public:
    using OwnerType = typename Base::OwnerType;

    CachedTearOffObject(OwnerType* owner, IUnknown* identity) noexcept : detail::TearOffCommon<Base>(owner, identity) {}

    ULONG AddRef() noexcept override { return this->GetOwnerUnknown()->AddRef(); }
    ULONG Release() noexcept override { return this->GetOwnerUnknown()->Release(); }
};

// The owner's slot for a cached tear-off. Declare it after the members that the tear-off's
// destructor uses (members are destroyed in reverse order), or call Reset in FinalRelease.
template <class TearOff>
class TearOffCache
{
public:
    using Object = CachedTearOffObject<TearOff>;

    TearOffCache() = default;
    TearOffCache(const TearOffCache&) = delete;
    TearOffCache& operator=(const TearOffCache&) = delete;
    ~TearOffCache() { Reset(); }

    // Only when no client can reach the tear-off any more (its owner is being destroyed).
    void Reset() noexcept { delete m_object.exchange(nullptr, std::memory_order_acq_rel); }

    Object* Get() const noexcept { return m_object.load(std::memory_order_acquire); }

    // Makes the tear-off on first use and asks it for `riid`.
    HRESULT Query(typename TearOff::OwnerType* owner, IUnknown* identity, REFIID riid, void** ppv) noexcept
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        Object* object = m_object.load(std::memory_order_acquire);
        if (object == nullptr) {
            if (!AllocationAllowed())
                return E_OUTOFMEMORY;
            auto* created = new (std::nothrow) Object(owner, identity);
            if (created == nullptr)
                return E_OUTOFMEMORY;
            const HRESULT hr = created->FinalConstruct();
            if (FAILED(hr)) {
                delete created;
                return hr;
            }
            // Two threads may race to make it; the loser's copy goes.
            if (m_object.compare_exchange_strong(object, created, std::memory_order_acq_rel))
                object = created;
            else
                delete created;
        }
        return object->QueryInterface(riid, ppv);
    }

private:
    std::atomic<Object*> m_object{nullptr};
};

namespace detail {

template <class C, class TearOff>
HRESULT QueryNewTearOff(void* self, IUnknown* identity, REFIID riid, void** ppv) noexcept
{
    return TearOffObject<TearOff>::Create(static_cast<C*>(self), identity, riid, ppv);
}

template <class C, class TearOff, TearOffCache<TearOff> C::*Cache>
HRESULT QueryCachedTearOff(void* self, IUnknown* identity, REFIID riid, void** ppv) noexcept
{
    C* object = static_cast<C*>(self);
    return (object->*Cache).Query(object, identity, riid, ppv);
}

} // namespace detail

} // namespace zrl

// ---- Interface map macros -------------------------------------------------------------------
// The map goes in the public part of the class (the macros leave the access public). It
// defines InternalQueryInterface (with and without an identity), GetUnknown (the first entry,
// no new reference) and the table itself. The first entry must be a plain interface entry.

#define ZRL_BEGIN_INTERFACE_MAP(Class)                                                                                 \
public:                                                                                                                \
    using ZrlMapClass = Class;                                                                                         \
    HRESULT InternalQueryInterface(REFIID riid, void** ppv) noexcept                                                   \
    {                                                                                                                  \
        return ::zrl::detail::QueryInterfaceMap(this, ZrlInterfaceMap(), nullptr, riid, ppv);                          \
    }                                                                                                                  \
    HRESULT InternalQueryInterface(IUnknown* identity, REFIID riid, void** ppv) noexcept                               \
    {                                                                                                                  \
        return ::zrl::detail::QueryInterfaceMap(this, ZrlInterfaceMap(), identity, riid, ppv);                         \
    }                                                                                                                  \
    IUnknown* GetUnknown() noexcept                                                                                    \
    {                                                                                                                  \
        return ZrlInterfaceMap()[0].cast(this);                                                                        \
    }                                                                                                                  \
    static std::span<const ::zrl::InterfaceEntry> ZrlInterfaceMap() noexcept                                           \
    {                                                                                                                  \
        static constexpr ::zrl::InterfaceEntry kZrlEntries[] = {

// The interface I, implemented by the class.
#define ZRL_INTERFACE_ENTRY(I) {&I::kIID, &::zrl::detail::CastTo<ZrlMapClass, I>, nullptr},
// The interface I under another IID (an interface without its own kIID, or an alias).
#define ZRL_INTERFACE_ENTRY_IID(iid, I) {&(iid), &::zrl::detail::CastTo<ZrlMapClass, I>, nullptr},
// A base interface I reached through the derived interface Via (IPersist through IPersistFile).
#define ZRL_INTERFACE_ENTRY2(I, Via) {&I::kIID, &::zrl::detail::CastVia<ZrlMapClass, I, Via>, nullptr},
// A tear-off of class TearOff (derived from TearOffRoot<owner>) made for every request of I.
#define ZRL_INTERFACE_ENTRY_TEAR_OFF(I, TearOff)                                                                       \
    {&I::kIID, nullptr, &::zrl::detail::QueryNewTearOff<ZrlMapClass, TearOff>},
// A tear-off made once and kept in the member `cache` (a TearOffCache<TearOff>).
#define ZRL_INTERFACE_ENTRY_CACHED_TEAR_OFF(I, TearOff, cache)                                                         \
    {&I::kIID, nullptr, &::zrl::detail::QueryCachedTearOff<ZrlMapClass, TearOff, &ZrlMapClass::cache>},
// The map of a base class, asked for every IID not answered before it.
#define ZRL_INTERFACE_ENTRY_CHAIN(Base) {nullptr, nullptr, &::zrl::detail::QueryChained<ZrlMapClass, Base>},
// A member function HRESULT f(REFIID, void**) that answers the IID `iid` (E_NOINTERFACE to refuse).
#define ZRL_INTERFACE_ENTRY_FUNC(iid, function)                                                                        \
    {&(iid), nullptr, &::zrl::detail::QueryFunction<ZrlMapClass, &ZrlMapClass::function>},

#define ZRL_END_INTERFACE_MAP()                                                                                        \
    }                                                                                                                  \
    ;                                                                                                                  \
    static_assert(kZrlEntries[0].query == nullptr,                                                                     \
                  "the first interface map entry is the object's identity: a plain interface");                        \
    return kZrlEntries;                                                                                                \
    }
