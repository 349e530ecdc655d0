// A condition by name with its subconditions: for each a definition text, a severity and a
// description. Filled while the AE component initialises, before any client can reach it, and
// only read afterwards, so no operation locks.
#pragma once

#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "platform/com/object.h"

#include <map>
#include <string>

class COPCConditionDefinition : public zrl::ComObjectRoot, public IOPCConditionDefinition
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCConditionDefinition)
    ZRL_INTERFACE_ENTRY(IOPCConditionDefinition)
    ZRL_END_INTERFACE_MAP()

    HRESULT AddSubcondition(LPCWSTR name) override;
    HRESULT GetName(LPWSTR* name) override;
    HRESULT GetSubcondition(LPCWSTR name, LPWSTR* definition, DWORD* severity, LPWSTR* description) override;
    HRESULT QuerySubConditionNames(DWORD* count, LPWSTR** names) override;
    HRESULT SetName(LPCWSTR name) override;
    HRESULT AddSubconditionEx(LPCWSTR name, LPCWSTR definition, DWORD severity, LPCWSTR description) override;

private:
    // The three maps always hold the same keys, ordered by code unit with case.
    std::u16string m_name;
    std::map<std::u16string, std::u16string> m_definitions;
    std::map<std::u16string, std::u16string> m_descriptions;
    std::map<std::u16string, DWORD> m_severities;
};

// An empty definition with one reference.
HRESULT CreateConditionDefinition(IOPCConditionDefinition** definition);
// The same, named.
HRESULT CreateNamedConditionDefinition(LPCWSTR name, IOPCConditionDefinition** definition);
