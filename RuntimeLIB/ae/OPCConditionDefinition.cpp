/*
 * Holds a condition's name and, for each subcondition name, a definition text, a severity and a
 * description, kept in three maps that share one key. AddSubconditionEx is the one place that
 * fills the maps; the lookup and the name list read them and hand back copies the caller owns. The
 * two creation functions at the end give a new object with one reference, or null and a failure
 * code. Since no call locks, filling has to end before other threads read.
 */
#include "RuntimeLIB/ae/OPCConditionDefinition.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"

#include <new>

namespace {

// Null counts as the empty string, so a null name stores and finds the same entry as an empty one.
std::u16string Text(LPCWSTR text)
{
    return text != nullptr ? std::u16string(text) : std::u16string();
}

} // namespace

HRESULT COPCConditionDefinition::AddSubcondition(LPCWSTR name)
{
    return AddSubconditionEx(name, u"", 0, u"");
}

HRESULT COPCConditionDefinition::GetName(LPWSTR* name)
{
    if (name == nullptr)
        return E_INVALIDARG;
    return WStringToCoTaskMem(m_name, name);
}

HRESULT COPCConditionDefinition::GetSubcondition(LPCWSTR name, LPWSTR* definition, DWORD* severity, LPWSTR* description)
{
    if (definition == nullptr || severity == nullptr || description == nullptr)
        return E_INVALIDARG;
    const std::u16string key = Text(name);
    // The name must match exactly, case included: after "HI" is added, asking for "hi" gives
    // E_FAIL.
    const auto definitionIt = m_definitions.find(key);
    const auto severityIt = m_severities.find(key);
    const auto descriptionIt = m_descriptions.find(key);
    if (definitionIt == m_definitions.end() || severityIt == m_severities.end() ||
        descriptionIt == m_descriptions.end())
        return E_FAIL;
    *severity = severityIt->second;
    // Both texts are copied into local owners first and released to the caller only after the
    // second copy succeeds, so a failure leaves the caller's two text pointers untouched.
    zrl::TaskMemPtr<OLECHAR> definitionCopy;
    HRESULT hr = WStringToCoTaskMem(definitionIt->second, definitionCopy.put());
    if (FAILED(hr))
        return hr;
    zrl::TaskMemPtr<OLECHAR> descriptionCopy;
    hr = WStringToCoTaskMem(descriptionIt->second, descriptionCopy.put());
    if (FAILED(hr))
        return hr;
    *definition = definitionCopy.release();
    *description = descriptionCopy.release();
    return S_OK;
}

HRESULT COPCConditionDefinition::QuerySubConditionNames(DWORD* count, LPWSTR** names)
{
    if (count == nullptr || names == nullptr)
        return E_INVALIDARG;
    *names = nullptr;
    *count = static_cast<DWORD>(m_definitions.size());
    zrl::TaskMemArray<LPWSTR> array;
    if (!array.allocate(m_definitions.size())) {
        *count = 0;
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    DWORD i = 0;
    // Names come out in key order, not order of addition: adding LO, HI_HI, HI and LO_LO gives HI,
    // HI_HI, LO, LO_LO and a count of 4.
    for (const auto& entry : m_definitions) {
        const HRESULT hr = WStringToCoTaskMem(entry.first, &array[i]);
        if (FAILED(hr)) {
            *count = 0;
            return hr;
        }
        ++i;
    }
    *names = array.release();
    return S_OK;
}

HRESULT COPCConditionDefinition::SetName(LPCWSTR name)
{
    try {
        m_name = Text(name);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCConditionDefinition::AddSubconditionEx(LPCWSTR name, LPCWSTR definition, DWORD severity,
                                                   LPCWSTR description)
{
    try {
        // Adding a name again replaces its three values and leaves the count unchanged.
        const std::u16string key = Text(name);
        m_definitions[key] = Text(definition);
        m_severities[key] = severity;
        m_descriptions[key] = Text(description);
    } catch (const std::bad_alloc&) {
        // The maps must keep the same keys: drop a half-added name.
        const std::u16string key = Text(name);
        m_definitions.erase(key);
        m_severities.erase(key);
        m_descriptions.erase(key);
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT CreateConditionDefinition(IOPCConditionDefinition** definition)
{
    if (definition == nullptr)
        return E_INVALIDARG;
    *definition = nullptr;
    zrl::ComObject<COPCConditionDefinition>* object = nullptr;
    HRESULT hr = zrl::CreateObject(&object);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    *definition = object;
    return S_OK;
}

HRESULT CreateNamedConditionDefinition(LPCWSTR name, IOPCConditionDefinition** definition)
{
    if (definition == nullptr)
        return E_INVALIDARG;
    *definition = nullptr;
    IOPCConditionDefinition* created = nullptr;
    HRESULT hr = CreateConditionDefinition(&created);
    if (FAILED(hr))
        return hr;
    hr = created->SetName(name);
    if (FAILED(hr)) {
        // The object's reference is held here in a plain pointer, so it must be given back by
        // hand; the caller's pointer is still null.
        created->Release();
        return hr;
    }
    *definition = created;
    return S_OK;
}
