// Alarm definitions: the in-memory form of one row of DigitalAlarmDefinitions or
// LimitAlarmDefinitions. The configuration loader creates or refreshes them from row records;
// the AE component asks each for an alarm source, and the conditions read their thresholds,
// severities, texts and switches from them.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/comptr.h"
#include "platform/com/interfaces.h"
#include "platform/com/object.h"
#include "platform/com/types.h"

#include <array>
#include <string>
#include <string_view>

// Limit levels of a limit definition.
inline constexpr DWORD kLimitLoLo = 0;
inline constexpr DWORD kLimitLo = 1;
inline constexpr DWORD kLimitHi = 2;
inline constexpr DWORD kLimitHiHi = 3;
inline constexpr DWORD kLimitLevelCount = 4;

// The common part of every alarm definition. String getters hand out task-allocated copies
// (an empty field gives an allocated empty string).
struct IOPCAlarmDefinition : IUnknown
{
    ZRL_IID(0xACD7FF21, 0xFF03, 0x11D2, 0xB0, 0x78, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT SetName(LPCWSTR name) = 0;
    // Seconds.
    virtual HRESULT SetUpdateRate(double rate) = 0;
    // Percent.
    virtual HRESULT GetDeadband(double* deadband) = 0;
    virtual HRESULT GetUpdateRate(double* rate) = 0;
    virtual HRESULT GetName(LPWSTR* name) = 0;
    virtual HRESULT GetID(DWORD* id) = 0;
    virtual HRESULT SetDeadband(double deadband) = 0;
    virtual HRESULT SetID(DWORD id) = 0;
    // A new alarm source (IOPCAlarmSource) on every call; the definition keeps no link to it.
    virtual HRESULT CreateAlarmSource(IUnknown** source) = 0;
    // "DIGITAL_EXCEPTION" or "LIMIT_EXCEEDED".
    virtual HRESULT GetConditionName(LPWSTR* name) = 0;

protected:
    ~IOPCAlarmDefinition() = default;
};

struct IOPCAlarmReturnToNormal : IUnknown
{
    ZRL_IID(0xE732D1F1, 0x21FE, 0x11D5, 0xB0, 0xEA, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT SetReturnToNormalEnable(BOOL enable) = 0;
    virtual HRESULT GetReturnToNormalEnable(BOOL* enable) = 0;
    virtual HRESULT SetReturnToNormalMessageBody(LPCWSTR body) = 0;
    virtual HRESULT GetReturnToNormalMessageBody(LPWSTR* body) = 0;

protected:
    ~IOPCAlarmReturnToNormal() = default;
};

struct IOPCDigitalAlarmDefinition : IUnknown
{
    ZRL_IID(0xACD7FF22, 0xFF03, 0x11D2, 0xB0, 0x78, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetAckRequired(BOOL* required) = 0;
    virtual HRESULT GetAlarmValue(BOOL* value) = 0;
    virtual HRESULT GetEnable(BOOL* enable) = 0;
    virtual HRESULT GetMessageBody(LPWSTR* body) = 0;
    virtual HRESULT GetSeverity(DWORD* severity) = 0;
    virtual HRESULT SetAckRequired(BOOL required) = 0;
    virtual HRESULT SetAlarmValue(BOOL value) = 0;
    virtual HRESULT SetEnable(BOOL enable) = 0;
    virtual HRESULT SetMessageBody(LPCWSTR body) = 0;
    virtual HRESULT SetSeverity(DWORD severity) = 0;

protected:
    ~IOPCDigitalAlarmDefinition() = default;
};

// Every operation takes the level (0 LoLo, 1 Lo, 2 Hi, 3 HiHi) first; E_INVALIDARG for another.
struct IOPCLimitAlarmDefinition : IUnknown
{
    ZRL_IID(0xACD7FF23, 0xFF03, 0x11D2, 0xB0, 0x78, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetAckRequired(DWORD level, BOOL* required) = 0;
    virtual HRESULT GetMessageBody(DWORD level, LPWSTR* body) = 0;
    virtual HRESULT GetSeverity(DWORD level, DWORD* severity) = 0;
    virtual HRESULT GetValue(DWORD level, double* value) = 0;
    virtual HRESULT GetEnable(DWORD level, BOOL* enable) = 0;
    virtual HRESULT SetAckRequired(DWORD level, BOOL required) = 0;
    virtual HRESULT SetEnable(DWORD level, BOOL enable) = 0;
    virtual HRESULT SetMessageBody(DWORD level, LPCWSTR body) = 0;
    virtual HRESULT SetSeverity(DWORD level, DWORD severity) = 0;
    virtual HRESULT SetValue(DWORD level, double value) = 0;

protected:
    ~IOPCLimitAlarmDefinition() = default;
};

// ---- Row records ---------------------------------------------------------------------------------

// One row of DigitalAlarmDefinitions as the definition reads it. Texts are narrow (UTF-8) and
// must stay valid during CreateInstance; booleans are VARIANT_BOOL (any non-zero value is true).
struct COPCDigitalAlarmDefinitionRecord
{
    LONG ID = 0;
    std::string_view Name;
    double UpdateRate = 0.0;
    VARIANT_BOOL ReturnToNormalEnable = VARIANT_FALSE;
    std::string_view ReturnToNormalMessageBody;
    VARIANT_BOOL Enable = VARIANT_FALSE;
    VARIANT_BOOL AlarmValue = VARIANT_FALSE;
    std::string_view MessageBody;
    LONG Severity = 0;
    VARIANT_BOOL AckRequired = VARIANT_FALSE;
};

// One row of LimitAlarmDefinitions; Levels in the order LoLo, Lo, Hi, HiHi.
struct COPCLimitAlarmDefinitionRecord
{
    struct Level
    {
        VARIANT_BOOL Enable = VARIANT_FALSE;
        double Value = 0.0;
        std::string_view MessageBody;
        LONG Severity = 0;
        VARIANT_BOOL AckRequired = VARIANT_FALSE;
    };

    LONG ID = 0;
    std::string_view Name;
    double UpdateRate = 0.0;
    VARIANT_BOOL ReturnToNormalEnable = VARIANT_FALSE;
    std::string_view ReturnToNormalMessageBody;
    double Deadband = 0.0;
    std::array<Level, kLimitLevelCount> Levels;
};

// ---- Classes -------------------------------------------------------------------------------------

// The common part. Refreshing a definition while conditions read it is allowed: every field is
// read and written under the object's lock, so a reader never sees a torn text.
class COPCAlarmDefinition : public zrl::ComObjectRoot, public IOPCAlarmDefinition
{
public:
    HRESULT SetName(LPCWSTR name) override;
    HRESULT SetUpdateRate(double rate) override;
    HRESULT GetDeadband(double* deadband) override;
    HRESULT GetUpdateRate(double* rate) override;
    HRESULT GetName(LPWSTR* name) override;
    HRESULT GetID(DWORD* id) override;
    HRESULT SetDeadband(double deadband) override;
    HRESULT SetID(DWORD id) override;
    // E_FAIL here; the concrete kinds make their sources.
    HRESULT CreateAlarmSource(IUnknown** source) override;
    HRESULT GetConditionName(LPWSTR* name) override;

protected:
    explicit COPCAlarmDefinition(std::u16string conditionName) : m_conditionName(std::move(conditionName)) {}

    // Copies a field under the object's lock into a task-allocated string. The field is given
    // by address: a guarded member passed by reference would need the lock at the call.
    HRESULT CopyOut(const std::u16string* field, LPWSTR* out);
    HRESULT Store(std::u16string* field, LPCWSTR text);

    // Reads or writes one plain field under the object's lock.
    template <class T>
    HRESULT Get(const T* field, T* out)
    {
        if (out == nullptr)
            return E_INVALIDARG;
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        *out = *field;
        return S_OK;
    }
    template <class T>
    HRESULT Put(T* field, T value)
    {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        *field = value;
        return S_OK;
    }

private:
    DWORD m_id ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    std::u16string m_name ZRL_GUARDED_BY(ObjectCriticalSection());
    const std::u16string m_conditionName;
    double m_updateRate ZRL_GUARDED_BY(ObjectCriticalSection()) = 0.0;
    double m_deadband ZRL_GUARDED_BY(ObjectCriticalSection()) = 0.0;
};

class COPCAlarmDefinitionImpl : public COPCAlarmDefinition, public IOPCAlarmReturnToNormal
{
public:
    HRESULT SetReturnToNormalEnable(BOOL enable) override;
    HRESULT GetReturnToNormalEnable(BOOL* enable) override;
    HRESULT SetReturnToNormalMessageBody(LPCWSTR body) override;
    HRESULT GetReturnToNormalMessageBody(LPWSTR* body) override;

protected:
    using COPCAlarmDefinition::COPCAlarmDefinition;

private:
    BOOL m_returnToNormalEnable ZRL_GUARDED_BY(ObjectCriticalSection()) = FALSE;
    std::u16string m_returnToNormalMessageBody ZRL_GUARDED_BY(ObjectCriticalSection());
};

class COPCDigitalAlarmDefinition : public COPCAlarmDefinitionImpl, public IOPCDigitalAlarmDefinition
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCDigitalAlarmDefinition)
    ZRL_INTERFACE_ENTRY(IOPCDigitalAlarmDefinition)
    ZRL_INTERFACE_ENTRY(IOPCAlarmReturnToNormal)
    ZRL_INTERFACE_ENTRY(IOPCAlarmDefinition)
    ZRL_END_INTERFACE_MAP()

    // Creates a digital definition into an empty *definition (its IOPCDigitalAlarmDefinition,
    // one reference, with the record's ID) or refreshes the one it holds; then copies the record.
    static HRESULT CreateInstance(const COPCDigitalAlarmDefinitionRecord& record, IUnknown** definition);
    static HRESULT ReadRecord(const COPCDigitalAlarmDefinitionRecord& record, IOPCDigitalAlarmDefinition* definition);

    COPCDigitalAlarmDefinition() : COPCAlarmDefinitionImpl(u"DIGITAL_EXCEPTION") {}

    HRESULT CreateAlarmSource(IUnknown** source) override;

    HRESULT GetAckRequired(BOOL* required) override;
    HRESULT GetAlarmValue(BOOL* value) override;
    HRESULT GetEnable(BOOL* enable) override;
    HRESULT GetMessageBody(LPWSTR* body) override;
    HRESULT GetSeverity(DWORD* severity) override;
    HRESULT SetAckRequired(BOOL required) override;
    HRESULT SetAlarmValue(BOOL value) override;
    HRESULT SetEnable(BOOL enable) override;
    HRESULT SetMessageBody(LPCWSTR body) override;
    HRESULT SetSeverity(DWORD severity) override;

private:
    BOOL m_enable ZRL_GUARDED_BY(ObjectCriticalSection()) = FALSE;
    BOOL m_alarmValue ZRL_GUARDED_BY(ObjectCriticalSection()) = FALSE;
    std::u16string m_messageBody ZRL_GUARDED_BY(ObjectCriticalSection());
    DWORD m_severity ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    BOOL m_ackRequired ZRL_GUARDED_BY(ObjectCriticalSection()) = FALSE;
};

class COPCLimitAlarmDefinition : public COPCAlarmDefinitionImpl, public IOPCLimitAlarmDefinition
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCLimitAlarmDefinition)
    ZRL_INTERFACE_ENTRY(IOPCLimitAlarmDefinition)
    ZRL_INTERFACE_ENTRY(IOPCAlarmReturnToNormal)
    ZRL_INTERFACE_ENTRY(IOPCAlarmDefinition)
    ZRL_END_INTERFACE_MAP()

    static HRESULT CreateInstance(const COPCLimitAlarmDefinitionRecord& record, IUnknown** definition);
    static HRESULT ReadRecord(const COPCLimitAlarmDefinitionRecord& record, IOPCLimitAlarmDefinition* definition);

    COPCLimitAlarmDefinition() : COPCAlarmDefinitionImpl(u"LIMIT_EXCEEDED") {}

    HRESULT CreateAlarmSource(IUnknown** source) override;

    HRESULT GetAckRequired(DWORD level, BOOL* required) override;
    HRESULT GetMessageBody(DWORD level, LPWSTR* body) override;
    HRESULT GetSeverity(DWORD level, DWORD* severity) override;
    HRESULT GetValue(DWORD level, double* value) override;
    HRESULT GetEnable(DWORD level, BOOL* enable) override;
    HRESULT SetAckRequired(DWORD level, BOOL required) override;
    HRESULT SetEnable(DWORD level, BOOL enable) override;
    HRESULT SetMessageBody(DWORD level, LPCWSTR body) override;
    HRESULT SetSeverity(DWORD level, DWORD severity) override;
    HRESULT SetValue(DWORD level, double value) override;

private:
    struct Level
    {
        BOOL enable = FALSE;
        double value = 0.0;
        std::u16string messageBody;
        DWORD severity = 0;
        BOOL ackRequired = FALSE;
    };
    // A plain array: an accessor hands a level's field to Get/Put by address, without reading
    // the array outside the lock.
    Level m_levels[kLimitLevelCount] ZRL_GUARDED_BY(ObjectCriticalSection());
};
