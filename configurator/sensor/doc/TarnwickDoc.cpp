#include "configurator/sensor/doc/TarnwickDoc.h"

#include "configurator/data/Messages.h"
#include "configurator/sensor/TarnwickTables.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kRecordTypeDataItem = 203;
constexpr int kRecordTypeFolder = 40502;

const CMessageEntry kSensorDocumentMessages[] = {
    {50210, "Yes"},
    {50211, "No"},
    {50399, "This item may not be deleted."},
    {50398, "The addresses of the copies must lie between 0 and 65535: the first is %1, the last would be %2."},
    // The names of the root rows.
    {480, "Device Parameters"},
    {40505, "Conversions"},
    {40506, "Simulation Signals"},
    {40507, "Alarm Definitions"},
    {40508, "Address Space"},
};
const CMessageTable kSensorDocumentMessageTable(kSensorDocumentMessages);

bool EqualNoCase(std::string_view a, std::string_view b)
{
    CNoCaseLess less;
    return !less(a, b) && !less(b, a);
}

} // namespace

CTarnwickDoc::CTarnwickDoc()
{
    m_database.SetConnection(std::make_unique<CDBConnect>());
}

CTarnwickDoc::~CTarnwickDoc()
{
    CloseDatabase();
}

BOOL CTarnwickDoc::IsNoConfig(CTagItem* row)
{
    if (row == nullptr || row->GetTable() == nullptr)
        return FALSE;
    const int type = row->GetTable()->m_recordType;
    if (type != kRecordTypeDataItem && type != kRecordTypeFolder)
        return FALSE;
    const COleVariant* value = GetItemValueByName(row, "NoConfig");
    return value != nullptr && value->vt == VT_BOOL && value->boolVal != 0;
}

BOOL CTarnwickDoc::CanDeleteItem(CTagItem* row)
{
    if (!IsNoConfig(row))
        return TRUE;
    ShowMessage(LoadMessage(50399), MB_OK);
    return FALSE;
}

BOOL CTarnwickDoc::BeforeWriteItem(CTagItem* row, const std::vector<COleVariant>&, std::vector<COleVariant>& newValues)
{
    CTagLevel* parent = row->GetParent();
    const int nameIndex = row->GetColumnIndex("Name");
    if (parent == nullptr || nameIndex < 0)
        return TRUE;
    SafeLoadChildren(parent);
    const CString base = GetItemName(row);
    const bool level = IsLevel(row);
    auto taken = [&](const CString& candidate) {
        auto same = [&](CTagItem* other) {
            return other != row && EqualNoCase(GetItemName(other), candidate);
        };
        return level ? std::any_of(parent->m_levels.begin(), parent->m_levels.end(), same)
                     : std::any_of(parent->m_items.begin(), parent->m_items.end(), same);
    };
    CString candidate = base;
    for (long n = 1; taken(candidate); ++n)
        candidate = base + "_" + std::to_string(n);
    if (candidate != base)
        newValues[static_cast<std::size_t>(nameIndex)] = COleVariant(std::string_view(candidate));
    return TRUE;
}

BOOL CTarnwickDoc::CheckMultiply(CTagItem* row, const MultiplyParams& params)
{
    if (row->GetTable() == nullptr || row->GetTable()->m_recordType != kRecordTypeDataItem)
        return TRUE;
    const long long last =
        static_cast<long long>(params.firstAddress) +
        static_cast<long long>(params.numberOfItems - 1) * static_cast<long long>(params.addressIncrement);
    if (params.firstAddress >= 0 && params.addressIncrement >= 0 && last <= 65535)
        return TRUE;
    ShowMessage(FormatMessageText(50398, {std::to_string(params.firstAddress), std::to_string(last)}), MB_OK | MB_ICONSTOP);
    return FALSE;
}

void CTarnwickDoc::OnMultiplyCopyCreated(CTagItem*, CTagItem* copy, const MultiplyParams& params, int index)
{
    if (copy->GetTable() == nullptr || copy->GetTable()->m_recordType != kRecordTypeDataItem)
        return;
    SetItemValueByName(copy, "StartingAddress", COleVariant(static_cast<LONG>(params.firstAddress + index * params.addressIncrement)));
}
