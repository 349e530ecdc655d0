// A condition instance: the OPC AE condition of one source (source name, condition name) with
// its state, active subcondition, quality, times, acknowledgement and attribute values. Changes
// are collected between BeginUpdate and EndUpdate; the outermost EndUpdate sends one condition
// event through the owner when something changed.
#pragma once

#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "platform/com/types.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_ae.h"

#include <map>
#include <string>

struct IOPCAEComponentPrivate;
struct IOPCEventCategory;
struct IOPCConditionDefinition;

// The condition instance's private interface, in slot order. Strings come in as zero-terminated
// wide strings and are copied; returned strings are task-allocated and belong to the caller.
struct IOPCSourceCondition : IUnknown
{
    ZRL_IID(0x44119911, 0xFBD1, 0x11D2, 0xB0, 0x78, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    // S_OK, OPC_S_ALREADYACKED, OPC_E_INVALIDTIME (time other than the subcondition active
    // time) or E_INVALIDARG (wrong cookie), checked in this order.
    virtual HRESULT Acknowledge(LPCWSTR acknowledgerID, LPCWSTR comment, const FILETIME* activeTime, DWORD cookie) = 0;
    virtual HRESULT Activate(LPCWSTR subcondition, const FILETIME* time) = 0;
    virtual HRESULT GetActive(BOOL* active) = 0;
    virtual HRESULT GetConditionName(LPWSTR* name) = 0;
    virtual HRESULT GetConditionState(DWORD attributeCount, const DWORD* attributeIds, OPCCONDITIONSTATE* state) = 0;
    virtual HRESULT Deactivate(const FILETIME* time) = 0;
    virtual HRESULT BeginUpdate() = 0;
    // A new condition event record of the current state (its IOPCEventNotification).
    virtual HRESULT CreateEvent(IUnknown** record) = 0;
    virtual HRESULT SetAckRequired(BOOL required) = 0;
    // Kept without a reference.
    virtual HRESULT SetOwner(IOPCAEComponentPrivate* owner) = 0;
    virtual HRESULT SetAreas(LPCWSTR areas) = 0;
    virtual HRESULT SetAttribute(DWORD attributeId, const VARIANT* value) = 0;
    virtual HRESULT SetCategory(IOPCEventCategory* category) = 0;
    virtual HRESULT SetConditionDefinition(IOPCConditionDefinition* definition) = 0;
    virtual HRESULT SetMessage(LPCWSTR message) = 0;
    virtual HRESULT SetQuality(WORD quality) = 0;
    virtual HRESULT SetSeverity(DWORD severity) = 0;
    virtual HRESULT SetSource(LPCWSTR source) = 0;
    virtual HRESULT SetTime(const FILETIME* time) = 0;
    virtual HRESULT EndUpdate() = 0;
    virtual HRESULT RecordAcknowledgement(LPCWSTR acknowledgerID, LPCWSTR comment) = 0;
    virtual HRESULT SetReturnToNormal(DWORD severity, BOOL messageEnabled, LPCWSTR message) = 0;
    virtual HRESULT SetSubconditionDefinition(LPCWSTR name, LPCWSTR text) = 0;
    virtual HRESULT SetSubconditionSeverity(LPCWSTR name, DWORD severity) = 0;
    virtual HRESULT SetSubconditionDescription(LPCWSTR name, LPCWSTR text) = 0;
    virtual HRESULT GetAttribute(DWORD attributeId, VARIANT* value) = 0;
    virtual HRESULT Unacknowledge() = 0;
    virtual HRESULT GetSource(LPWSTR* source) = 0;
    virtual HRESULT GetAcked(BOOL* acked) = 0;
    virtual HRESULT ActivateDefault(const FILETIME* time) = 0;

protected:
    ~IOPCSourceCondition() = default;
};

class COPCSourceCondition : public zrl::ComObjectRoot, public IOPCSourceCondition
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCSourceCondition)
    ZRL_INTERFACE_ENTRY(IOPCSourceCondition)
    ZRL_END_INTERFACE_MAP()

    // A new instance with one reference; E_OUTOFMEMORY (counted) when it cannot be made.
    static HRESULT CreateInstance(IOPCSourceCondition** instance) noexcept;

    // Process-wide diagnostic counts: live instances and instances ever created.
    static LONG GetInstanceCount() noexcept;
    static LONG GetTotalInstanceCount() noexcept;

    HRESULT FinalConstruct() noexcept;

    HRESULT Acknowledge(LPCWSTR acknowledgerID, LPCWSTR comment, const FILETIME* activeTime, DWORD cookie) override;
    HRESULT Activate(LPCWSTR subcondition, const FILETIME* time) override;
    HRESULT GetActive(BOOL* active) override;
    HRESULT GetConditionName(LPWSTR* name) override;
    HRESULT GetConditionState(DWORD attributeCount, const DWORD* attributeIds, OPCCONDITIONSTATE* state) override;
    HRESULT Deactivate(const FILETIME* time) override;
    // The object lock is held from BeginUpdate to the matching EndUpdate, a hold the analysis
    // cannot follow across the two calls.
    HRESULT BeginUpdate() ZRL_NO_THREAD_SAFETY_ANALYSIS override;
    HRESULT CreateEvent(IUnknown** record) override;
    HRESULT SetAckRequired(BOOL required) override;
    HRESULT SetOwner(IOPCAEComponentPrivate* owner) override;
    HRESULT SetAreas(LPCWSTR areas) override;
    HRESULT SetAttribute(DWORD attributeId, const VARIANT* value) override;
    HRESULT SetCategory(IOPCEventCategory* category) override;
    HRESULT SetConditionDefinition(IOPCConditionDefinition* definition) override;
    HRESULT SetMessage(LPCWSTR message) override;
    HRESULT SetQuality(WORD quality) override;
    HRESULT SetSeverity(DWORD severity) override;
    HRESULT SetSource(LPCWSTR source) override;
    HRESULT SetTime(const FILETIME* time) override;
    HRESULT EndUpdate() ZRL_NO_THREAD_SAFETY_ANALYSIS override;
    HRESULT RecordAcknowledgement(LPCWSTR acknowledgerID, LPCWSTR comment) override;
    HRESULT SetReturnToNormal(DWORD severity, BOOL messageEnabled, LPCWSTR message) override;
    HRESULT SetSubconditionDefinition(LPCWSTR name, LPCWSTR text) override;
    HRESULT SetSubconditionSeverity(LPCWSTR name, DWORD severity) override;
    HRESULT SetSubconditionDescription(LPCWSTR name, LPCWSTR text) override;
    HRESULT GetAttribute(DWORD attributeId, VARIANT* value) override;
    HRESULT Unacknowledge() override;
    HRESULT GetSource(LPWSTR* source) override;
    HRESULT GetAcked(BOOL* acked) override;
    HRESULT ActivateDefault(const FILETIME* time) override;

    // The instance's acknowledgement cookie (unique among live instances).
    DWORD GetCookie() const noexcept { return m_cookie; }

protected:
    COPCSourceCondition() noexcept;
    ~COPCSourceCondition() override;

private:
    HRESULT ForwardAcknowledgement(LPCWSTR acknowledgerID, LPCWSTR comment) ZRL_REQUIRES(ObjectCriticalSection());
    HRESULT GetSubconditionInfo(const std::u16string& name, std::u16string* definition, DWORD* severity,
                                std::u16string* description) ZRL_REQUIRES(ObjectCriticalSection());
    void SetActiveFlag(BOOL active, const FILETIME& time) ZRL_REQUIRES(ObjectCriticalSection());
    void SetAckedFlag(BOOL acked) ZRL_REQUIRES(ObjectCriticalSection());
    WORD GetStateBits() const noexcept ZRL_REQUIRES(ObjectCriticalSection());

    IOPCAEComponentPrivate* m_owner ZRL_GUARDED_BY(ObjectCriticalSection()) = nullptr;
    zrl::ComPtr<IOPCConditionDefinition> m_definition ZRL_GUARDED_BY(ObjectCriticalSection());
    // Taken by FinalConstruct and given back by the destructor: read without the lock.
    DWORD m_cookie = 0;
    BOOL m_enabled ZRL_GUARDED_BY(ObjectCriticalSection()) = TRUE;
    BOOL m_active ZRL_GUARDED_BY(ObjectCriticalSection()) = FALSE;
    BOOL m_acked ZRL_GUARDED_BY(ObjectCriticalSection()) = TRUE;
    std::u16string m_defaultSubcondition ZRL_GUARDED_BY(ObjectCriticalSection());
    std::u16string m_activeSubcondition ZRL_GUARDED_BY(ObjectCriticalSection());
    std::u16string m_activeDefinition ZRL_GUARDED_BY(ObjectCriticalSection());
    DWORD m_activeSeverity ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    std::u16string m_activeDescription ZRL_GUARDED_BY(ObjectCriticalSection());
    WORD m_quality ZRL_GUARDED_BY(ObjectCriticalSection()) = 192;
    FILETIME m_lastAckTime ZRL_GUARDED_BY(ObjectCriticalSection()){};
    FILETIME m_subconditionActiveTime ZRL_GUARDED_BY(ObjectCriticalSection()){};
    FILETIME m_conditionActiveTime ZRL_GUARDED_BY(ObjectCriticalSection()){};
    FILETIME m_conditionInactiveTime ZRL_GUARDED_BY(ObjectCriticalSection()){};
    std::u16string m_acknowledgerID ZRL_GUARDED_BY(ObjectCriticalSection());
    std::u16string m_comment ZRL_GUARDED_BY(ObjectCriticalSection());
    std::u16string m_source ZRL_GUARDED_BY(ObjectCriticalSection());
    std::u16string m_areas ZRL_GUARDED_BY(ObjectCriticalSection());
    std::u16string m_message ZRL_GUARDED_BY(ObjectCriticalSection());
    DWORD m_severity ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    zrl::ComPtr<IOPCEventCategory> m_category ZRL_GUARDED_BY(ObjectCriticalSection());
    std::map<DWORD, zrl::UniqueVariant> m_attributes ZRL_GUARDED_BY(ObjectCriticalSection());
    std::map<std::u16string, std::u16string> m_subconditionDefinitions ZRL_GUARDED_BY(ObjectCriticalSection());
    std::map<std::u16string, std::u16string> m_subconditionDescriptions ZRL_GUARDED_BY(ObjectCriticalSection());
    std::map<std::u16string, DWORD> m_subconditionSeverities ZRL_GUARDED_BY(ObjectCriticalSection());
    DWORD m_returnToNormalSeverity ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    BOOL m_returnToNormalMessageEnabled ZRL_GUARDED_BY(ObjectCriticalSection()) = FALSE;
    std::u16string m_returnToNormalMessage ZRL_GUARDED_BY(ObjectCriticalSection());
    BOOL m_ackRequired ZRL_GUARDED_BY(ObjectCriticalSection()) = FALSE;
    BOOL m_eventAckRequired ZRL_GUARDED_BY(ObjectCriticalSection()) = FALSE;
    FILETIME m_eventTime ZRL_GUARDED_BY(ObjectCriticalSection()){};
    LONG m_updateDepth ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    WORD m_changeMask ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
};
