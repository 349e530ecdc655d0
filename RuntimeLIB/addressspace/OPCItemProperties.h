// The OPC item property table of the item namespace: every property the server knows, by
// short name and by ID. Which properties an item has, and most values, come from the
// namespace's reference hooks; the table gives names, types, descriptions and the properties'
// own access rights. The namespace fills it once while it is set up and reads it without a
// lock afterwards.
#pragma once

#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/types.h"

#include <map>
#include <memory>
#include <string>

// This server's own property IDs (the standard ones are in platform/opc/opc_props.h).
inline constexpr DWORD OPC_PROPERTY_ITEM_ID = 5000;
inline constexpr DWORD OPC_PROPERTY_NAME = 5001;
inline constexpr DWORD OPC_PROPERTY_USAGE_COUNT = 5002;
inline constexpr DWORD OPC_PROPERTY_DATATYPE_TEXT = 5003;
inline constexpr DWORD OPC_PROPERTY_BACKGROUND_POLL = 5006;
inline constexpr DWORD OPC_PROPERTY_BACKGROUND_POLL_RATE = 5007;
inline constexpr DWORD OPC_PROPERTY_DATA_EXPIRED = 5008;

// The scan rate the table answers for a property (the DA component's default minimum update
// rate, in milliseconds).
inline constexpr float kPropertyScanRate = 2.0f;

struct COPCPropertyDef
{
    COPCPropertyDef(std::u16string shortName, DWORD id, VARTYPE type, std::u16string text, DWORD rights)
        : name(std::move(shortName)), propertyID(id), dataType(type), description(std::move(text)), accessRights(rights)
    {}

    std::u16string name;
    DWORD propertyID;
    VARTYPE dataType;
    std::u16string description;
    DWORD accessRights;

    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountPropertyDef>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountPropertyDef>::Total(); }

private:
    COPCInstanceCount<kCountPropertyDef> m_count;
};

class COPCItemPropertyTable
{
public:
    // E_FAIL when the short name or the ID is taken (tested in that order); E_OUTOFMEMORY
    // (counted) when the entry cannot be made.
    HRESULT Add(const std::u16string& name, DWORD id, VARTYPE vt, const std::u16string& description, DWORD rights);
    const COPCPropertyDef* FindByID(DWORD id) const noexcept;
    const COPCPropertyDef* FindByName(const std::u16string& name) const noexcept;
    // The entry with the smallest ID above `after`, or null.
    const COPCPropertyDef* Next(DWORD after) const noexcept;
    DWORD Count() const noexcept { return static_cast<DWORD>(m_byID.size()); }
    void Clear() noexcept;

private:
    std::map<DWORD, std::unique_ptr<COPCPropertyDef>> m_byID; // owns the entries
    std::map<std::u16string, COPCPropertyDef*> m_byName;
};
