// The in-memory record of one AE event occurrence, handed from whoever raises the event to the
// AE component and read by every subscription, which fills its own ONEVENTSTRUCT from it.
//
// Three kinds: simple (event type 1), tracking (2, adds the actor ID) and condition (4, adds the
// condition fields). The creator fills a record through its setters before the hand-over;
// afterwards it is only read. A record also answers the runtime engine's setter interfaces
// (IOPCRaisedEvent, and IOPCConditionEventFields for the condition kind), so the engine's
// raise operations fill the same object.
#pragma once

#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "platform/com/types.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_ae.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>

struct IOPCEventCategory;

// The record interface of every kind. The runtime engine fills the same record through its
// setter view, IOPCRaisedEvent.
struct IOPCEventNotification : IUnknown
{
    ZRL_IID(0xD071D060, 0xFE4B, 0x11D2, 0xB0, 0x78, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    // A task-allocated copy of the area list (line-feed separated; never sent to clients).
    virtual HRESULT GetAreas(LPWSTR* areas) = 0;
    // The category with a reference added (null when none was set).
    virtual HRESULT GetCategory(IOPCEventCategory** category) = 0;
    // Fills `event` with the record and the values of the requested attributes, in the given
    // order. The caller owns the result and frees it with FreeOnEventStruct; on failure nothing
    // stays allocated.
    virtual HRESULT FillEventStruct(DWORD count, const DWORD* attributeIds, ONEVENTSTRUCT* event) = 0;
    virtual HRESULT SetAreas(LPCWSTR areas) = 0;
    // Needs the category: E_NOINTERFACE without one; the category's error for an attribute it
    // does not declare; the value is stored converted to the declared type.
    virtual HRESULT SetAttribute(DWORD attributeId, const VARIANT* value) = 0;
    virtual HRESULT SetCategory(IOPCEventCategory* category) = 0;
    virtual HRESULT SetEventType(DWORD eventType) = 0;
    virtual HRESULT SetMessage(LPCWSTR message) = 0;
    virtual HRESULT SetSeverity(DWORD severity) = 0;
    virtual HRESULT SetSource(LPCWSTR source) = 0;
    virtual HRESULT SetTime(const FILETIME* time) = 0;

protected:
    ~IOPCEventNotification() = default;
};

struct IOPCTrackingEventNotification : IUnknown
{
    ZRL_IID(0x05AE970F, 0x5FF0, 0x4BB5, 0x90, 0x58, 0x0E, 0x1A, 0x7E, 0xCF, 0x35, 0xED);
    virtual HRESULT SetActorID(LPCWSTR actorID) = 0;

protected:
    ~IOPCTrackingEventNotification() = default;
};

struct IOPCConditionEventNotification : IUnknown
{
    ZRL_IID(0x48829131, 0x0E9E, 0x11D3, 0xAF, 0xF3, 0x00, 0xA0, 0x24, 0x9E, 0x35, 0x2D);
    virtual HRESULT SetConditionName(LPCWSTR name) = 0;
    virtual HRESULT SetSubconditionName(LPCWSTR name) = 0;
    virtual HRESULT SetChangeMask(WORD changeMask) = 0;
    virtual HRESULT SetNewState(WORD newState) = 0;
    virtual HRESULT SetQuality(WORD quality) = 0;
    virtual HRESULT SetAckRequired(BOOL ackRequired) = 0;
    virtual HRESULT SetActiveTime(const FILETIME* activeTime) = 0;
    virtual HRESULT SetCookie(DWORD cookie) = 0;
    virtual HRESULT SetActorID(LPCWSTR actorID) = 0;

protected:
    ~IOPCConditionEventNotification() = default;
};

// The common part of every kind. The record lock is the object lock.
class COPCEventNotification : public zrl::ComObjectRoot, public IOPCEventNotification, public IOPCRaisedEvent
{
public:
    // A new record of the kind for the event type (1, 2 or 4; anything else E_INVALIDARG),
    // with one reference. E_OUTOFMEMORY (counted) when it cannot be made.
    static HRESULT CreateEventNotification(DWORD eventType, COPCEventNotification** record) noexcept;
    // The same for the event type of a category (its GetEventType); the category is not set.
    static HRESULT CreateEventNotification(IOPCEventCategory* category, COPCEventNotification** record) noexcept;
    // The record behind any interface of a record (no reference added); null for another object.
    static COPCEventNotification* FromUnknown(IUnknown* unknown) noexcept;

    // One IUnknown for callers that hold the class pointer (the final class supplies it).
    HRESULT QueryInterface(REFIID riid, void** ppv) override = 0;
    ULONG AddRef() override = 0;
    ULONG Release() override = 0;

    // ---- IOPCEventNotification
    HRESULT GetAreas(LPWSTR* areas) override;
    HRESULT GetCategory(IOPCEventCategory** category) override;
    HRESULT FillEventStruct(DWORD count, const DWORD* attributeIds, ONEVENTSTRUCT* event) override;
    HRESULT SetAreas(LPCWSTR areas) override;
    HRESULT SetAttribute(DWORD attributeId, const VARIANT* value) override;
    HRESULT SetCategory(IOPCEventCategory* category) override;
    HRESULT SetEventType(DWORD eventType) override;
    HRESULT SetMessage(LPCWSTR message) override;
    HRESULT SetSeverity(DWORD severity) override;
    HRESULT SetSource(LPCWSTR source) override;
    HRESULT SetTime(const FILETIME* time) override;

    // ---- IOPCRaisedEvent (the runtime engine's setters)
    // The second text is the area list.
    HRESULT SetSecondText(LPCWSTR text) override;
    HRESULT SetTime(const FILETIME& time) override;
    // Takes the category's IOPCEventCategory (E_NOINTERFACE when it has none).
    HRESULT SetCategory(IOPCEventCategoryInfo* category) override;
    HRESULT AddAttribute(DWORD attributeId, const VARIANT* value) override;
    // Simple events have no actor: E_NOTIMPL. The other kinds store it.
    HRESULT SetActorID(LPCWSTR actorID) override;

    // Readers for the subscriptions and tests; each takes the record lock.
    DWORD GetEventType() const;
    DWORD GetSeverity() const;
    std::u16string GetSourceText() const;
    // S_OK and the category's ID; E_FAIL without a category.
    HRESULT GetCategoryID(DWORD* categoryId) const;
    // The values of the requested attributes, in the given order, into an event that has none
    // yet; the other members are left as they are. On failure none stay allocated.
    HRESULT FillAttributes(DWORD count, const DWORD* attributeIds, ONEVENTSTRUCT* event);

protected:
    COPCEventNotification() noexcept;
    ~COPCEventNotification() override;

    // The common part of FillEventStruct; the caller holds the record lock. On failure the
    // structure is freed.
    HRESULT FillCommon(DWORD count, const DWORD* attributeIds, ONEVENTSTRUCT* event)
        ZRL_REQUIRES(ObjectCriticalSection());
    // The attribute part of FillCommon, under the record lock.
    HRESULT FillAttributesLocked(DWORD count, const DWORD* attributeIds, ONEVENTSTRUCT* event)
        ZRL_REQUIRES(ObjectCriticalSection());

    std::u16string m_actorID ZRL_GUARDED_BY(ObjectCriticalSection());

private:
    std::u16string m_source ZRL_GUARDED_BY(ObjectCriticalSection());
    std::u16string m_areas ZRL_GUARDED_BY(ObjectCriticalSection());
    FILETIME m_time ZRL_GUARDED_BY(ObjectCriticalSection()){};
    std::u16string m_message ZRL_GUARDED_BY(ObjectCriticalSection());
    DWORD m_eventType ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    zrl::ComPtr<IOPCEventCategory> m_category ZRL_GUARDED_BY(ObjectCriticalSection());
    DWORD m_severity ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    std::map<DWORD, zrl::UniqueVariant> m_attributes ZRL_GUARDED_BY(ObjectCriticalSection());
};

class COPCSimpleEventNotification : public COPCEventNotification
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCSimpleEventNotification)
    ZRL_INTERFACE_ENTRY(IOPCEventNotification)
    ZRL_INTERFACE_ENTRY(IOPCRaisedEvent)
    ZRL_END_INTERFACE_MAP()

    static HRESULT CreateInstance(COPCEventNotification** record) noexcept;
};

class COPCTrackingEventNotification : public COPCEventNotification, public IOPCTrackingEventNotification
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCTrackingEventNotification)
    ZRL_INTERFACE_ENTRY(IOPCEventNotification)
    ZRL_INTERFACE_ENTRY(IOPCRaisedEvent)
    ZRL_INTERFACE_ENTRY(IOPCTrackingEventNotification)
    ZRL_END_INTERFACE_MAP()

    HRESULT QueryInterface(REFIID riid, void** ppv) override = 0;
    ULONG AddRef() override = 0;
    ULONG Release() override = 0;

    static HRESULT CreateInstance(COPCEventNotification** record) noexcept;

    HRESULT SetActorID(LPCWSTR actorID) override;
    HRESULT FillEventStruct(DWORD count, const DWORD* attributeIds, ONEVENTSTRUCT* event) override;
};

class COPCConditionEventNotification : public COPCEventNotification,
                                       public IOPCConditionEventNotification,
                                       public IOPCConditionEventFields
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCConditionEventNotification)
    ZRL_INTERFACE_ENTRY(IOPCEventNotification)
    ZRL_INTERFACE_ENTRY(IOPCRaisedEvent)
    ZRL_INTERFACE_ENTRY(IOPCConditionEventNotification)
    ZRL_INTERFACE_ENTRY(IOPCConditionEventFields)
    ZRL_END_INTERFACE_MAP()

    HRESULT QueryInterface(REFIID riid, void** ppv) override = 0;
    ULONG AddRef() override = 0;
    ULONG Release() override = 0;

    static HRESULT CreateInstance(COPCEventNotification** record) noexcept;
    // The creator a condition instance uses: the record interface with one reference.
    static HRESULT CreateInstance(IOPCEventNotification** record) noexcept;

    HRESULT FillEventStruct(DWORD count, const DWORD* attributeIds, ONEVENTSTRUCT* event) override;

    // ---- IOPCConditionEventNotification
    HRESULT SetConditionName(LPCWSTR name) override;
    HRESULT SetSubconditionName(LPCWSTR name) override;
    HRESULT SetChangeMask(WORD changeMask) override;
    HRESULT SetNewState(WORD newState) override;
    HRESULT SetQuality(WORD quality) override;
    HRESULT SetAckRequired(BOOL ackRequired) override;
    HRESULT SetActiveTime(const FILETIME* activeTime) override;
    HRESULT SetCookie(DWORD cookie) override;
    HRESULT SetActorID(LPCWSTR actorID) override;

    // ---- IOPCConditionEventFields (the runtime engine's view of the same setters)
    HRESULT SetField2(LPCWSTR text) override { return SetConditionName(text); }
    HRESULT SetField3(LPCWSTR text) override { return SetSubconditionName(text); }
    HRESULT SetField4(WORD value) override { return SetChangeMask(value); }
    HRESULT SetField5(WORD value) override { return SetNewState(value); }
    HRESULT SetField6(WORD value) override { return SetQuality(value); }
    HRESULT SetField7(DWORD value) override { return SetAckRequired(static_cast<BOOL>(value)); }
    HRESULT SetField8(const FILETIME& value) override { return SetActiveTime(&value); }
    HRESULT SetField9(DWORD value) override { return SetCookie(value); }
    HRESULT SetField1(LPCWSTR text) override { return SetActorID(text); }

private:
    std::u16string m_conditionName ZRL_GUARDED_BY(ObjectCriticalSection());
    std::u16string m_subconditionName ZRL_GUARDED_BY(ObjectCriticalSection());
    WORD m_changeMask ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    WORD m_newState ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    WORD m_quality ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    BOOL m_ackRequired ZRL_GUARDED_BY(ObjectCriticalSection()) = FALSE;
    FILETIME m_activeTime ZRL_GUARDED_BY(ObjectCriticalSection()){};
    DWORD m_cookie ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
};

// One event filled once for all the subscriptions that take it: the structure without returned
// attributes (its texts owned here), its category and its areas. A subscription's queued copy
// borrows the texts and holds a reference until the copy has been sent, so the texts are not
// copied again per subscription. Read only once made, so it needs no lock.
class COPCSharedEvent
{
public:
    // S_OK and the filled event with one reference; the record's failure (no category, out of
    // memory) as it is, with nothing allocated.
    static HRESULT Create(COPCEventNotification* event, COPCSharedEvent** shared) noexcept;

    void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept;

    const ONEVENTSTRUCT& Base() const noexcept { return m_base; }
    DWORD CategoryId() const noexcept { return m_categoryId; }
    std::u16string_view Areas() const noexcept;

    COPCSharedEvent(const COPCSharedEvent&) = delete;
    COPCSharedEvent& operator=(const COPCSharedEvent&) = delete;

private:
    COPCSharedEvent() noexcept;
    ~COPCSharedEvent();

    std::atomic<unsigned long> m_refs{1};
    ONEVENTSTRUCT m_base;
    DWORD m_categoryId = 0;
    LPWSTR m_areas = nullptr;
};

// Holds one reference of a shared event.
struct COPCSharedEventRelease
{
    void operator()(COPCSharedEvent* shared) const noexcept { shared->Release(); }
};
using COPCSharedEventPtr = std::unique_ptr<COPCSharedEvent, COPCSharedEventRelease>;
