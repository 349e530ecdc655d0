// Condition objects: one per watched item of an alarm definition. The alarm source hands each the
// item's value changes; the condition reads its limits, flags, severities and texts from the
// definition when it needs them, decides the alarm state and drives the item's condition
// instance (activation, subcondition, quality, acknowledgement rule, event attributes).
#pragma once

#include "RuntimeLIB/ae/OPCAlarmDefinition.h"
#include "RuntimeLIB/ae/OPCAlarmSource.h"
#include "RuntimeLIB/ae/OPCSourceCondition.h"
#include "platform/base/critical_section.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"

#include <string>

struct IOPCAlarmCondition : IUnknown
{
    ZRL_IID(0x63693302, 0x06EE, 0x11D3, 0xAF, 0xF1, 0x00, 0xA0, 0x24, 0x9E, 0x35, 0x2D);
    virtual HRESULT GetItemID(LPWSTR* itemID) = 0;
    virtual HRESULT GetSourceName(LPWSTR* sourceName) = 0;
    virtual HRESULT OnValueChange(VARIANT* value, WORD quality, FILETIME* timestamp, HRESULT error) = 0;
    // Links the condition to its source and the source's definition; null unlinks it.
    virtual HRESULT SetAlarmSource(IOPCAlarmSource* source) = 0;
    // The item's address-space record (answers the item's alarm and data-tag interfaces).
    virtual HRESULT SetItem(IUnknown* item) = 0;
    // Needs the alarm source and the item set: hands the instance category, return-to-normal
    // data and subcondition data.
    virtual HRESULT SetSourceCondition(IOPCSourceCondition* instance) = 0;
    virtual HRESULT SetSourceName(LPCWSTR sourceName) = 0;
    virtual HRESULT SetServerHandle(DWORD handle) = 0;
    virtual HRESULT GetServerHandle(DWORD* handle) = 0;
    virtual HRESULT SetItemID(LPCWSTR itemID) = 0;

protected:
    ~IOPCAlarmCondition() = default;
};

struct IOPCAlarmConditionSetup : IUnknown
{
    ZRL_IID(0xC08E5111, 0x2200, 0x11D5, 0xB0, 0xEA, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT SetAreas(LPCWSTR areas) = 0;
    // Two "%s" directives: the item's alarm text, then the message body.
    virtual HRESULT SetMessageFormat(LPCWSTR format) = 0;

protected:
    ~IOPCAlarmConditionSetup() = default;
};

// Limit states (digital: 0 normal, 1 in alarm).
inline constexpr LONG kLimitStateLoLo = 0;
inline constexpr LONG kLimitStateLo = 1;
inline constexpr LONG kLimitStateNormal = 2;
inline constexpr LONG kLimitStateHi = 3;
inline constexpr LONG kLimitStateHiHi = 4;

// Every operation runs under the condition's (re-entrant) lock; calls into the condition
// instance are made while it is held (condition, then instance, in the alarm lock order).
class COPCCondition : public zrl::ComObjectRoot, public IOPCAlarmCondition
{
public:
    // Live condition objects of the process.
    static LONG GetInstanceCount() noexcept;

    HRESULT GetItemID(LPWSTR* itemID) override;
    HRESULT GetSourceName(LPWSTR* sourceName) override;
    HRESULT OnValueChange(VARIANT* value, WORD quality, FILETIME* timestamp, HRESULT error) override;
    HRESULT SetAlarmSource(IOPCAlarmSource* source) override;
    HRESULT SetItem(IUnknown* item) override;
    HRESULT SetSourceCondition(IOPCSourceCondition* instance) override;
    HRESULT SetSourceName(LPCWSTR sourceName) override;
    HRESULT SetServerHandle(DWORD handle) override;
    HRESULT GetServerHandle(DWORD* handle) override;
    HRESULT SetItemID(LPCWSTR itemID) override;

    virtual HRESULT OnQualityChange(WORD quality, FILETIME* timestamp);

protected:
    COPCCondition() noexcept;
    ~COPCCondition() override;

    std::u16string m_itemID ZRL_GUARDED_BY(ObjectCriticalSection());
    std::u16string m_sourceName ZRL_GUARDED_BY(ObjectCriticalSection());
    zrl::ComPtr<IOPCAlarmSource> m_alarmSource ZRL_GUARDED_BY(ObjectCriticalSection());
    zrl::ComPtr<IOPCAlarmDefinition> m_definition ZRL_GUARDED_BY(ObjectCriticalSection());
    IOPCAEComponentPrivate* m_component ZRL_GUARDED_BY(ObjectCriticalSection()) = nullptr;
    zrl::ComPtr<IUnknown> m_item ZRL_GUARDED_BY(ObjectCriticalSection());
    zrl::ComPtr<IOPCSourceCondition> m_sourceCondition ZRL_GUARDED_BY(ObjectCriticalSection());
    DWORD m_serverHandle ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    WORD m_lastQuality ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
};

class COPCAlarmCondition : public COPCCondition, public IOPCAlarmConditionSetup
{
public:
    HRESULT SetAlarmSource(IOPCAlarmSource* source) override;
    HRESULT SetSourceCondition(IOPCSourceCondition* instance) override;
    HRESULT OnQualityChange(WORD quality, FILETIME* timestamp) override;

    HRESULT SetAreas(LPCWSTR areas) override;
    HRESULT SetMessageFormat(LPCWSTR format) override;

    // The message format with `first` for its first "%s" and `second` for its second; "%%" is a
    // percent sign, further "%s" are empty and any other directive stays as written.
    virtual HRESULT FormatMessage(const std::u16string& first, const std::u16string& second, std::u16string& text);
    // The item's description ("LOOP DESC").
    virtual HRESULT GetItemDescription(std::u16string& text);
    // The item's alarm text and `body` through the message format.
    virtual HRESULT BuildMessage(const std::u16string& body, std::u16string& text);

protected:
    COPCAlarmCondition() = default;

    // Sets "LOOP DESC" on the instance from the item's description.
    HRESULT SetLoopDescription() ZRL_REQUIRES(ObjectCriticalSection());
    // Looks the category up and hands it to the instance.
    HRESULT HandOverCategory(DWORD categoryId) ZRL_REQUIRES(ObjectCriticalSection());

    zrl::ComPtr<IOPCAlarmReturnToNormal> m_returnToNormal ZRL_GUARDED_BY(ObjectCriticalSection());
    std::u16string m_messageFormat ZRL_GUARDED_BY(ObjectCriticalSection());
    std::u16string m_areas ZRL_GUARDED_BY(ObjectCriticalSection());
    LONG m_state ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    BOOL m_evaluated ZRL_GUARDED_BY(ObjectCriticalSection()) = FALSE;
};

class COPCDigitalCondition : public COPCAlarmCondition
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCDigitalCondition)
    ZRL_INTERFACE_ENTRY(IOPCAlarmConditionSetup)
    ZRL_INTERFACE_ENTRY(IOPCAlarmCondition)
    ZRL_END_INTERFACE_MAP()

    // A new condition with one reference (its IOPCAlarmCondition).
    static HRESULT CreateInstance(IOPCAlarmCondition** condition);

    COPCDigitalCondition() noexcept { m_state = 0; }

    HRESULT OnValueChange(VARIANT* value, WORD quality, FILETIME* timestamp, HRESULT error) override;
    HRESULT SetAlarmSource(IOPCAlarmSource* source) override;
    HRESULT SetSourceCondition(IOPCSourceCondition* instance) override;

    // For tests and diagnostics: the state last applied (0 normal, 1 in alarm).
    LONG GetState() const
    {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        return m_state;
    }

private:
    HRESULT ApplyState(LONG state, bool value, const FILETIME* timestamp) ZRL_REQUIRES(ObjectCriticalSection());

    zrl::ComPtr<IOPCDigitalAlarmDefinition> m_kindDefinition ZRL_GUARDED_BY(ObjectCriticalSection());
};

class COPCLimitCondition : public COPCAlarmCondition
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCLimitCondition)
    ZRL_INTERFACE_ENTRY(IOPCAlarmConditionSetup)
    ZRL_INTERFACE_ENTRY(IOPCAlarmCondition)
    ZRL_END_INTERFACE_MAP()

    static HRESULT CreateInstance(IOPCAlarmCondition** condition);

    COPCLimitCondition() noexcept { m_state = kLimitStateNormal; }

    HRESULT OnValueChange(VARIANT* value, WORD quality, FILETIME* timestamp, HRESULT error) override;
    HRESULT SetAlarmSource(IOPCAlarmSource* source) override;
    HRESULT SetSourceCondition(IOPCSourceCondition* instance) override;

    // The state of a value against the four limits (0 LO_LO ... 4 HI_HI).
    HRESULT ComputeState(double value, LONG* state);
    // For tests and diagnostics: the state last applied.
    LONG GetState() const
    {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        return m_state;
    }

private:
    HRESULT ApplyState(LONG state, double value, const FILETIME* timestamp) ZRL_REQUIRES(ObjectCriticalSection());
    // A level's limit value; 0xC0040405 when the level is disabled.
    HRESULT GetLimitValue(DWORD level, double* value) ZRL_REQUIRES(ObjectCriticalSection());

    zrl::ComPtr<IOPCLimitAlarmDefinition> m_kindDefinition ZRL_GUARDED_BY(ObjectCriticalSection());
};
