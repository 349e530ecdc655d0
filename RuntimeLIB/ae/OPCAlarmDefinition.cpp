/*
 * Holds the configured digital and limit alarm definitions as COM objects filled from rows of the
 * configuration store. CreateInstance goes through CreateOrRefresh, which makes an object or
 * reuses the one passed in, and then ReadRecord copies the row field by field through the object's
 * own setters. Those setters, like the getters, end in a few shared helpers: Store and CopyOut for
 * strings, Put and Get for plain values. A definition also acts as factory for the alarm source of
 * its kind, through CreateAlarmSource.
 */
#include "RuntimeLIB/ae/OPCAlarmDefinition.h"

#include "RuntimeLIB/ae/OPCAlarmSource.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/base/critical_section.h"

#include <new>

namespace {

// VARIANT_TRUE is -1, so a plain cast would yield a BOOL that does not equal TRUE; -1 becomes 1
// here and 0 stays 0.
BOOL ToBool(VARIANT_BOOL value) noexcept
{
    return value != 0 ? TRUE : FALSE;
}

// Callers may pass a nonzero value other than 1 as true; storing 2 as 1 keeps a later comparison
// with TRUE valid.
BOOL Normalised(BOOL value) noexcept
{
    return value != FALSE ? TRUE : FALSE;
}

// Makes the object of kind Class into an empty *definition, or takes the one it holds, and
// then copies the record into it.
template <class Class, class Interface, class Record>
HRESULT CreateOrRefresh(const Record& record, IUnknown** definition)
{
    // The pointer is both input and output: *definition must be null or a valid object on entry,
    // since its value selects between creation and refresh.
    if (definition == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<Interface> typed;
    bool created = false;
    if (*definition == nullptr) {
        zrl::ComPtr<zrl::ComObject<Class>> object;
        HRESULT hr = zrl::CreateObject(object);
        if (FAILED(hr))
            return CountOutOfMemory(hr);
        // The typed interface holds its own reference, so the object outlives the local `object`
        // pointer at the end of this block.
        hr = object->QueryInterface(Interface::kIID, reinterpret_cast<void**>(&typed));
        if (FAILED(hr))
            return CountOutOfMemory(hr);
        zrl::ComPtr<IOPCAlarmDefinition> common;
        hr = typed->QueryInterface(IOPCAlarmDefinition::kIID, reinterpret_cast<void**>(&common));
        if (FAILED(hr))
            return CountOutOfMemory(hr);
        // The ID is set only at creation. A refresh ignores record.ID, so a caller has to pair the
        // row with the right object itself.
        common->SetID(static_cast<DWORD>(record.ID));
        created = true;
    } else {
        // A reload hands back what the store holds: it must be a definition of this kind.
        const HRESULT hr = (*definition)->QueryInterface(Interface::kIID, reinterpret_cast<void**>(&typed));
        // An object of another kind is refused here, before any field is written, and *definition
        // keeps what it held.
        if (FAILED(hr))
            return hr;
    }
    // Taken before the Detach below, which empties `typed`. The raw pointer stays valid because a
    // reference remains either in *definition (created) or in `typed` (refreshed).
    Interface* const target = typed.Get();
    if (created)
        *definition = typed.Detach();
    // A new object has already been handed out at this point, so when the copy fails the caller
    // still owns a reference to it. On a refresh, the fields written before the failure keep their
    // new values.
    const HRESULT hr = Class::ReadRecord(record, target);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    return S_OK;
}

// The fields both rows share, through the definition's own setters, in row order.
template <class Record>
HRESULT ReadCommonFields(const Record& record, IUnknown* definition, IOPCAlarmDefinition** common)
{
    // Both interfaces are fetched before the first setter runs, so an object lacking one of them
    // is left unchanged.
    zrl::ComPtr<IOPCAlarmDefinition> base;
    zrl::ComPtr<IOPCAlarmReturnToNormal> returnToNormal;
    HRESULT hr = definition->QueryInterface(IOPCAlarmDefinition::kIID, reinterpret_cast<void**>(&base));
    if (SUCCEEDED(hr))
        hr = definition->QueryInterface(IOPCAlarmReturnToNormal::kIID, reinterpret_cast<void**>(&returnToNormal));
    if (FAILED(hr))
        return hr;
    // The converted string is a temporary that lives until the end of this statement; that
    // suffices because Store copies the text.
    if (FAILED(hr = base->SetName(AnsiToWString(record.Name).c_str())))
        return hr;
    if (FAILED(hr = base->SetUpdateRate(record.UpdateRate)))
        return hr;
    if (FAILED(hr = returnToNormal->SetReturnToNormalEnable(ToBool(record.ReturnToNormalEnable))))
        return hr;
    if (FAILED(
            hr = returnToNormal->SetReturnToNormalMessageBody(AnsiToWString(record.ReturnToNormalMessageBody).c_str())))
        return hr;
    *common = base.Detach();
    // The reference passes to the caller, and only on success. The limit reader needs it to set
    // the deadband, which its own interface does not take.
    return S_OK;
}

template <class Source>
HRESULT MakeSource(IUnknown** source)
{
    // A null `source` is rejected here, unlike in the base CreateAlarmSource, which tolerates it.
    if (source == nullptr)
        return E_INVALIDARG;
    *source = nullptr;
    IOPCAlarmSource* made = nullptr;
    // The source's creation has counted a lack of memory already.
    const HRESULT hr = Source::CreateInstance(&made);
    if (FAILED(hr))
        return hr;
    *source = made;
    // The reference from CreateInstance moves to the caller without a further AddRef.
    return S_OK;
}

} // namespace

// ---- Common part --------------------------------------------------------------------------------

HRESULT COPCAlarmDefinition::CopyOut(const std::u16string* field, LPWSTR* out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    // The field comes in as a pointer so that the string is first read under the lock; a setter on
    // another thread could otherwise reallocate it during the copy.
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return WStringToCoTaskMem(*field, out);
}

// Null text is stored as an empty string, so a getter cannot tell the two apart.
HRESULT COPCAlarmDefinition::Store(std::u16string* field, LPCWSTR text)
{
    try {
        // Declared inside the try block, so an exception releases the lock before the handler
        // runs.
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        *field = text != nullptr ? text : u"";
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCAlarmDefinition::SetName(LPCWSTR name)
{
    return Store(&m_name, name);
}

HRESULT COPCAlarmDefinition::SetUpdateRate(double rate)
{
    return Put(&m_updateRate, rate);
}

HRESULT COPCAlarmDefinition::GetDeadband(double* deadband)
{
    return Get(&m_deadband, deadband);
}

HRESULT COPCAlarmDefinition::GetUpdateRate(double* rate)
{
    return Get(&m_updateRate, rate);
}

HRESULT COPCAlarmDefinition::GetName(LPWSTR* name)
{
    return CopyOut(&m_name, name);
}

HRESULT COPCAlarmDefinition::GetID(DWORD* id)
{
    return Get(&m_id, id);
}

HRESULT COPCAlarmDefinition::SetDeadband(double deadband)
{
    return Put(&m_deadband, deadband);
}

HRESULT COPCAlarmDefinition::SetID(DWORD id)
{
    return Put(&m_id, id);
}

// Base version for a definition without a source of its own: clears the output and fails. The
// digital and limit classes override it.
HRESULT COPCAlarmDefinition::CreateAlarmSource(IUnknown** source)
{
    if (source != nullptr)
        *source = nullptr;
    return E_FAIL;
}

HRESULT COPCAlarmDefinition::GetConditionName(LPWSTR* name)
{
    // Reads m_conditionName without the lock that CopyOut takes; no setter in this file changes
    // that string.
    if (name == nullptr)
        return E_INVALIDARG;
    return WStringToCoTaskMem(m_conditionName, name);
}

// ---- Return to normal ---------------------------------------------------------------------------

HRESULT COPCAlarmDefinitionImpl::SetReturnToNormalEnable(BOOL enable)
{
    return Put(&m_returnToNormalEnable, Normalised(enable));
}

HRESULT COPCAlarmDefinitionImpl::GetReturnToNormalEnable(BOOL* enable)
{
    return Get(&m_returnToNormalEnable, enable);
}

HRESULT COPCAlarmDefinitionImpl::SetReturnToNormalMessageBody(LPCWSTR body)
{
    return Store(&m_returnToNormalMessageBody, body);
}

HRESULT COPCAlarmDefinitionImpl::GetReturnToNormalMessageBody(LPWSTR* body)
{
    return CopyOut(&m_returnToNormalMessageBody, body);
}

// ---- Digital --------------------------------------------------------------------------------------

HRESULT COPCDigitalAlarmDefinition::CreateInstance(const COPCDigitalAlarmDefinitionRecord& record,
                                                   IUnknown** definition)
{
    return CreateOrRefresh<COPCDigitalAlarmDefinition, IOPCDigitalAlarmDefinition>(record, definition);
}

HRESULT COPCDigitalAlarmDefinition::ReadRecord(const COPCDigitalAlarmDefinitionRecord& record,
                                               IOPCDigitalAlarmDefinition* definition)
{
    if (definition == nullptr)
        return E_INVALIDARG;
    // The ANSI conversions can throw, and the exception must not leave through an HRESULT method.
    // The handler does not count the failure, because CreateOrRefresh counts what ReadRecord
    // returns.
    try {
        zrl::ComPtr<IOPCAlarmDefinition> common;
        HRESULT hr = ReadCommonFields(record, definition, &common);
        if (FAILED(hr))
            return hr;
        if (FAILED(hr = definition->SetEnable(ToBool(record.Enable))))
            return hr;
        if (FAILED(hr = definition->SetAlarmValue(ToBool(record.AlarmValue))))
            return hr;
        if (FAILED(hr = definition->SetMessageBody(AnsiToWString(record.MessageBody).c_str())))
            return hr;
        if (FAILED(hr = definition->SetSeverity(static_cast<DWORD>(record.Severity))))
            return hr;
        // The last setter's result is the result of the whole copy.
        return definition->SetAckRequired(ToBool(record.AckRequired));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCDigitalAlarmDefinition::CreateAlarmSource(IUnknown** source)
{
    return MakeSource<COPCDigitalAlarmSource>(source);
}

HRESULT COPCDigitalAlarmDefinition::GetAckRequired(BOOL* required)
{
    return Get(&m_ackRequired, required);
}

HRESULT COPCDigitalAlarmDefinition::GetAlarmValue(BOOL* value)
{
    return Get(&m_alarmValue, value);
}

HRESULT COPCDigitalAlarmDefinition::GetEnable(BOOL* enable)
{
    return Get(&m_enable, enable);
}

HRESULT COPCDigitalAlarmDefinition::GetMessageBody(LPWSTR* body)
{
    return CopyOut(&m_messageBody, body);
}

HRESULT COPCDigitalAlarmDefinition::GetSeverity(DWORD* severity)
{
    return Get(&m_severity, severity);
}

HRESULT COPCDigitalAlarmDefinition::SetAckRequired(BOOL required)
{
    return Put(&m_ackRequired, Normalised(required));
}

HRESULT COPCDigitalAlarmDefinition::SetAlarmValue(BOOL value)
{
    return Put(&m_alarmValue, Normalised(value));
}

HRESULT COPCDigitalAlarmDefinition::SetEnable(BOOL enable)
{
    return Put(&m_enable, Normalised(enable));
}

HRESULT COPCDigitalAlarmDefinition::SetMessageBody(LPCWSTR body)
{
    return Store(&m_messageBody, body);
}

HRESULT COPCDigitalAlarmDefinition::SetSeverity(DWORD severity)
{
    return Put(&m_severity, severity);
}

// ---- Limit ----------------------------------------------------------------------------------------

HRESULT COPCLimitAlarmDefinition::CreateInstance(const COPCLimitAlarmDefinitionRecord& record, IUnknown** definition)
{
    return CreateOrRefresh<COPCLimitAlarmDefinition, IOPCLimitAlarmDefinition>(record, definition);
}

HRESULT COPCLimitAlarmDefinition::ReadRecord(const COPCLimitAlarmDefinitionRecord& record,
                                             IOPCLimitAlarmDefinition* definition)
{
    if (definition == nullptr)
        return E_INVALIDARG;
    try {
        zrl::ComPtr<IOPCAlarmDefinition> common;
        HRESULT hr = ReadCommonFields(record, definition, &common);
        if (FAILED(hr))
            return hr;
        // Only limit rows carry a deadband, so it is set here and not in ReadCommonFields.
        if (FAILED(hr = common->SetDeadband(record.Deadband)))
            return hr;
        // Rows and definition share the same level index: Levels[0] fills level 0, and so on up to
        // kLimitLevelCount - 1. A failure stops the loop, leaving the later levels as they were.
        for (DWORD level = 0; level < kLimitLevelCount; ++level) {
            const COPCLimitAlarmDefinitionRecord::Level& row = record.Levels[level];
            if (FAILED(hr = definition->SetEnable(level, ToBool(row.Enable))))
                return hr;
            if (FAILED(hr = definition->SetValue(level, row.Value)))
                return hr;
            if (FAILED(hr = definition->SetMessageBody(level, AnsiToWString(row.MessageBody).c_str())))
                return hr;
            if (FAILED(hr = definition->SetSeverity(level, static_cast<DWORD>(row.Severity))))
                return hr;
            if (FAILED(hr = definition->SetAckRequired(level, ToBool(row.AckRequired))))
                return hr;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT COPCLimitAlarmDefinition::CreateAlarmSource(IUnknown** source)
{
    return MakeSource<COPCLimitAlarmSource>(source);
}

// Returns from the enclosing method, so it has to stand before m_levels[level] is formed. DWORD is
// unsigned, so a -1 passed as level becomes 0xFFFFFFFF and is refused by the single upper-bound
// test. The expansion brings its own semicolon, which is why the uses have none.
#define ZRL_LEVEL_CHECK(level)                                                                                         \
    if ((level) >= kLimitLevelCount)                                                                                   \
        return E_INVALIDARG;

HRESULT COPCLimitAlarmDefinition::GetAckRequired(DWORD level, BOOL* required)
{
    ZRL_LEVEL_CHECK(level)
    return Get(&m_levels[level].ackRequired, required);
}

HRESULT COPCLimitAlarmDefinition::GetMessageBody(DWORD level, LPWSTR* body)
{
    ZRL_LEVEL_CHECK(level)
    return CopyOut(&m_levels[level].messageBody, body);
}

HRESULT COPCLimitAlarmDefinition::GetSeverity(DWORD level, DWORD* severity)
{
    ZRL_LEVEL_CHECK(level)
    return Get(&m_levels[level].severity, severity);
}

HRESULT COPCLimitAlarmDefinition::GetValue(DWORD level, double* value)
{
    ZRL_LEVEL_CHECK(level)
    return Get(&m_levels[level].value, value);
}

HRESULT COPCLimitAlarmDefinition::GetEnable(DWORD level, BOOL* enable)
{
    ZRL_LEVEL_CHECK(level)
    return Get(&m_levels[level].enable, enable);
}

HRESULT COPCLimitAlarmDefinition::SetAckRequired(DWORD level, BOOL required)
{
    ZRL_LEVEL_CHECK(level)
    return Put(&m_levels[level].ackRequired, Normalised(required));
}

HRESULT COPCLimitAlarmDefinition::SetEnable(DWORD level, BOOL enable)
{
    ZRL_LEVEL_CHECK(level)
    return Put(&m_levels[level].enable, Normalised(enable));
}

// The level is checked before the text, so a bad level gives E_INVALIDARG and stores nothing; null
// text for a valid level clears that level's message.
HRESULT COPCLimitAlarmDefinition::SetMessageBody(DWORD level, LPCWSTR body)
{
    ZRL_LEVEL_CHECK(level)
    return Store(&m_levels[level].messageBody, body);
}

HRESULT COPCLimitAlarmDefinition::SetSeverity(DWORD level, DWORD severity)
{
    ZRL_LEVEL_CHECK(level)
    return Put(&m_levels[level].severity, severity);
}

HRESULT COPCLimitAlarmDefinition::SetValue(DWORD level, double value)
{
    ZRL_LEVEL_CHECK(level)
    return Put(&m_levels[level].value, value);
}

#undef ZRL_LEVEL_CHECK
