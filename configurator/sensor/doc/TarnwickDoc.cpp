/*
 * Adapts the generic OPC document to the sensor schema by overriding its hooks. The edit hooks ask
 * IsNoConfig first and pass to the base class only what it lets through, so the default rows of a
 * device stay as they were created. The name hooks add a stricter rule below the address space and
 * make names unique among siblings just before a row is written. Multiplying a data item takes
 * three steps: GetMultiplyFirstAddress proposes a start, CheckMultiply tests the whole range, and
 * OnMultiplyCopyCreated gives each copy its address.
 */
#include "configurator/sensor/doc/TarnwickDoc.h"

#include "configurator/data/Messages.h"
#include "configurator/data/Utilities.h"
#include "configurator/sensor/TarnwickTables.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>

namespace {

constexpr int kRecordTypeDataItem = 203;
constexpr int kRecordTypeFolder = 40502;
constexpr int kRecordTypeInspectionStatisticsItem = 157;
constexpr int kRecordTypeInspectionStatisticsFolder = 158;

// Texts are found by number. The value lists in RegisterConversions refer to these numbers, so an
// entry removed here leaves a column value without its text.
const CMessageEntry kSensorDocumentMessages[] = {
    {50210, "Yes"},
    {50211, "No"},
    {50399, "This item may not be deleted."},
    {50461, "Under the address space a name must start with a letter or '_' and continue with letters, digits or '_'."},
    {50398, "The addresses of the copies must lie between 0 and 65535: the first is %1, the last would be %2."},
    // The names of the root rows.
    {2003, "Can't initialize new database"},
    {480, "Device Parameters"},
    {40505, "Conversions"},
    {40506, "Simulation Signals"},
    {40507, "Alarm Definitions"},
    {40508, "Address Space"},
    // Enumerated column texts.
    {2010, "None"},
    {2011, "Controller"},
    {2012, "Sequencer"},
    {2013, "Analog Indicator"},
    {2014, "Discrete Indicator"},
    {2015, "Pushbutton"},
    {420, "Coil (bit, r/w)"},
    {421, "Input (bit, ro)"},
    {422, "Input register (word, r/w)"},
    {423, "Holding register (word, r/w)"},
    {428, "BOOL"},
    {429, "INT"},
    {431, "DINT"},
    {430, "UINT"},
    {432, "UDINT"},
    {433, "REAL"},
    {434, "STRING"},
    {400, "Custom"},
    {411, "Default"},
    {381, "Read count"},
    {388, "Write count"},
    {382, "Random"},
    {383, "Ramp"},
    {384, "Sine"},
    {385, "Square"},
    {386, "Triangle"},
    {387, "Step"},
    {390, "None"},
    {391, "Linear"},
    {392, "Square root"},
    {425, "None"},
    {426, "Clamp on EU"},
    {427, "As specified"},
};
const CMessageTable kSensorDocumentMessageTable(kSensorDocumentMessages);

// CNoCaseLess only orders strings, so two names count as equal when neither sorts before the
// other.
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
    // The database must be closed here, because m_database is a member of this class and is
    // already destroyed when the base destructor runs.
    CloseDatabase();
}

// Each pair holds a stored value and the number of the message that shows it. The last argument of
// AddValues is the number of pairs and must be changed together with its array.
void CTarnwickDoc::RegisterConversions()
{
    static const CValuePair loopType[] = {{0, 2010}, {1, 2011}, {2, 2012}, {3, 2013}, {4, 2014}, {5, 2015}};
    // The stored values have gaps, here at 2, and are compared as numbers elsewhere: AddressWidth
    // treats 3 and 4 as the word registers.
    static const CValuePair locationType[] = {{0, 420}, {1, 421}, {3, 422}, {4, 423}};
    static const CValuePair modbusType[] = {{1, 428}, {3, 429}, {4, 431}, {7, 430}, {8, 432}, {10, 433}, {16, 434}};
    static const CValuePair deviceType[] = {{0, 400}, {1, 411}};
    static const CValuePair signalType[] = {{0, 381}, {1, 388}, {2, 382}, {3, 383},
                                            {4, 384}, {5, 385}, {6, 386}, {7, 387}};
    static const CValuePair conversionType[] = {{0, 390}, {1, 391}, {2, 392}};
    static const CValuePair clamping[] = {{0, 425}, {1, 426}, {2, 427}};
    AddValues("LoopType", kRecordTypeFolder, loopType, 6);
    AddValues("LocationType", kRecordTypeDataItem, locationType, 4);
    AddValues("ModbusType", kRecordTypeDataItem, modbusType, 7);
    // Three record types have a column named Type, each with its own meaning, so the record type
    // must be given along with the column name.
    AddValues("Type", 201, deviceType, 2);
    AddValues("Type", 40504, signalType, 8);
    AddValues("Type", 40503, conversionType, 3);
    AddValues("Clamping", 40503, clamping, 3);
    COPCDocument::RegisterConversions();
}

BOOL CTarnwickDoc::IsNoConfig(CTagItem* row)
{
    if (row == nullptr || row->GetTable() == nullptr)
        return FALSE;
    const int type = row->GetTable()->m_recordType;
    // Rows of the inspection-statistics tables return FALSE here even when their NoConfig is set;
    // IsProtectedRow covers them for the menus.
    if (type != kRecordTypeDataItem && type != kRecordTypeFolder)
        return FALSE;
    const COleVariant* value = GetItemValueByName(row, "NoConfig");
    return value != nullptr && value->vt == VT_BOOL && value->boolVal != 0;
}

BOOL CTarnwickDoc::IsProtectedRow(CTagItem* row, bool forMenus)
{
    if (row == nullptr || row->GetTable() == nullptr)
        return FALSE;
    const int type = row->GetTable()->m_recordType;
    // For menus, rows of the statistics tables are protected by their type alone, without a look
    // at NoConfig. Without forMenus this gives the same answer as IsNoConfig.
    if (forMenus && (type == kRecordTypeInspectionStatisticsItem || type == kRecordTypeInspectionStatisticsFolder))
        return TRUE;
    return IsNoConfig(row);
}

void CTarnwickDoc::UpdateMenuForItem(IMenuPopup& popup, CTagItem* row)
{
    // Delete, Cut, Rename, Multiply, Copy and Paste of the tree and the edit menus, Move Here and
    // Copy Here of a right drop.
    static const UINT kEditCommands[] = {40010, 40017, 40012, 40011, 40018, 40019, 40000,
                                         40002, 40001, 40026, 40025, 57635, 57634, 57637};
    constexpr UINT kEnableMonitoring = 40103;
    const UINT first = popup.GetCommandAt(0);
    if (row != nullptr && first != kEnableMonitoring && IsProtectedRow(row, true)) {
        for (UINT id : kEditCommands)
            popup.EnableCommand(id, false);
        // This may also gray the first entry of a popup that has nothing to do with the row. The
        // test at the end turns that entry on again, so it must stay after this block.
        popup.EnableEntryAt(0, false);
    }
    // Popups whose first entry has nothing to do with the row: View (Status Bar second), Go (Up
    // One Level), Monitoring, Tools (Options), Help (Help Topics) and File (New database).
    constexpr UINT kStatusBar = 59393;
    static const UINT kRowFreeFirst[] = {40032, kEnableMonitoring, 32820, 57667, 57600};
    if (popup.GetCommandAt(1) == kStatusBar ||
        std::find(std::begin(kRowFreeFirst), std::end(kRowFreeFirst), first) != std::end(kRowFreeFirst))
        popup.EnableEntryAt(0, true);
}

BOOL CTarnwickDoc::CanDeleteItem(CTagItem* row)
{
    // Unlike the copy and paste checks, a refusal here also tells the user why.
    if (!IsNoConfig(row))
        return TRUE;
    ShowMessage(LoadMessage(50399), MB_OK);
    return FALSE;
}

BOOL CTarnwickDoc::IsValidName(CTagItem* row, const CString& name)
{
    // An empty name skips the identifier test, which would otherwise read a first character that
    // does not exist, and is left to the base rule. "Input_24" passes, while "24Input" and "Input
    // 24" fail.
    if (row != nullptr && row->HasAncestorTable("AddressSpaceRoot") && !name.empty()) {
        auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (!letter(name.front()))
            return FALSE;
        if (!std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || digit(c); }))
            return FALSE;
    }
    return COPCDocument::IsValidName(row, name);
}

CString CTarnwickDoc::GetNameRuleText(CTagItem* row)
{
    // The condition must stay the same as the one in IsValidName, so that the text describes the
    // rule that was applied.
    if (row != nullptr && row->HasAncestorTable("AddressSpaceRoot"))
        return LoadMessage(50461);
    return COPCDocument::GetNameRuleText(row);
}

BOOL CTarnwickDoc::CanCopyItem(CTagItem* row)
{
    return row != nullptr && !IsNoConfig(row) && COPCDocument::CanCopyItem(row);
}

BOOL CTarnwickDoc::CanPaste(CTagItem* level)
{
    return level != nullptr && !IsNoConfig(level) && COPCDocument::CanPaste(level);
}

BOOL CTarnwickDoc::CanDrop(ITransferData& data, CTagLevel* level)
{
    if (level == nullptr || IsReadOnly() || IsNoConfig(level))
        return FALSE;
    return COPCDocument::CanDrop(data, level);
}

BOOL CTarnwickDoc::DoPasteItems(ITransferData& data, DWORD levelId, IProgress* progress)
{
    // The level arrives as an ID and is looked up and tested again, so the paste is refused if the
    // level is gone or protected, whatever CanPaste answered before.
    CTagLevel* level = GetDBConnect()->FindLevel(levelId);
    if (level == nullptr || IsNoConfig(level))
        return FALSE;
    return COPCDocument::DoPasteItems(data, levelId, progress);
}

BOOL CTarnwickDoc::DoDrop(ITransferData& data, DWORD levelId, DropEffect effect, IProgress* progress)
{
    CTagLevel* level = GetDBConnect()->FindLevel(levelId);
    if (level == nullptr || IsNoConfig(level))
        return FALSE;
    return COPCDocument::DoDrop(data, levelId, effect, progress);
}

namespace {

// Reads a column as a number. A missing column, an empty or null value and a value that cannot be
// converted all give the fallback.
LONG ColumnLong(COPCDocument& doc, CTagItem* row, const char* column, LONG fallback)
{
    const COleVariant* value = doc.GetItemValueByName(row, column);
    if (value == nullptr || value->vt == VT_EMPTY || value->vt == VT_NULL)
        return fallback;
    // The conversion changes its argument, so it works on a copy and the row's stored value keeps
    // its type.
    COleVariant v(*value);
    return TryChangeVariantType(v, VT_I4) ? v.lVal : fallback;
}

// How many addresses a data item takes: a register per word of its value, times the elements of
// a vector; coils and inputs one address per element.
LONG AddressWidth(COPCDocument& doc, CTagItem* row)
{
    const LONG location = ColumnLong(doc, row, "LocationType", 0);
    LONG width = 1;
    // Only the two word locations depend on the value type; bits stay at one address. The smallest
    // result is 1, so no range in GetMultiplyFirstAddress is empty.
    if (location == 3 || location == 4) {
        switch (ColumnLong(doc, row, "ModbusType", 3)) {
        case 4:  // DINT
        case 8:  // UDINT
        case 10: // REAL
            width = 2;
            break;
        case 16: // STRING: two characters a register
            // Rounds up to whole registers: a length of 7 gives (7 + 1) / 2 = 4, and a length of 0
            // is raised to 1.
            width = std::max<LONG>(1, (ColumnLong(doc, row, "DataLength", 2) + 1) / 2);
            break;
        default:
            break;
        }
    }
    const COleVariant* vector = doc.GetItemValueByName(row, "Vector");
    // A DINT vector of 5 elements in holding registers takes 2 * 5 = 10 addresses.
    if (vector != nullptr && vector->vt == VT_BOOL && vector->boolVal != 0)
        width *= std::max<LONG>(1, ColumnLong(doc, row, "VectorNumElements", 1));
    return width;
}

} // namespace

// Starts right after the row's own addresses and jumps to the end of each used range it lands in.
// For an INT at 100, with a REAL at 101 and an INT at 103 in the same location type, the candidate
// goes from 101 to 103 to 104. Other rows than data items give 0.
LONG CTarnwickDoc::GetMultiplyFirstAddress(CTagItem* row)
{
    if (row == nullptr || row->GetTable() == nullptr || row->GetTable()->m_recordType != kRecordTypeDataItem)
        return 0;
    const LONG location = ColumnLong(*this, row, "LocationType", 0);
    const LONG own = ColumnLong(*this, row, "StartingAddress", 0);
    // The device is the Modbus peer whose addresses the items share.
    CTagLevel* device = row->GetParent();
    while (device != nullptr && device->GetTable() != nullptr && device->GetTable()->m_recordType != 201)
        device = device->GetParent();
    std::vector<std::pair<LONG, LONG>> used; // [first, end)
    // Gathers the ranges from the whole tree below the device, so items in other folders count
    // too. The row's own range is included, which does no harm because the search starts at its
    // end.
    std::function<void(CTagLevel*)> collect = [&](CTagLevel* level) {
        if (!SafeLoadChildren(level))
            return;
        for (CTagItem* item : level->m_items)
            if (item->GetTable() != nullptr && item->GetTable()->m_recordType == kRecordTypeDataItem &&
                ColumnLong(*this, item, "LocationType", 0) == location) {
                const LONG first = ColumnLong(*this, item, "StartingAddress", 0);
                used.emplace_back(first, first + AddressWidth(*this, item));
            }
        for (CTagLevel* child : level->m_levels)
            collect(child);
    };
    if (device != nullptr)
        collect(device);
    LONG candidate = own + AddressWidth(*this, row);
    // Bounded: each pass moves the candidate past one range or ends.
    for (std::size_t pass = 0; pass <= used.size(); ++pass) {
        bool moved = false;
        for (const auto& [first, end] : used)
            if (candidate >= first && candidate < end) {
                candidate = end;
                moved = true;
            }
        if (!moved)
            break;
    }
    return candidate;
}

BOOL CTarnwickDoc::BeforeWriteItem(CTagItem* row, const std::vector<COleVariant>&, std::vector<COleVariant>& newValues)
{
    CTagLevel* parent = row->GetParent();
    const int nameIndex = row->GetColumnIndex("Name");
    if (parent == nullptr || nameIndex < 0)
        return TRUE;
    // The siblings must be loaded first, or a name already used by one of them would not be found.
    SafeLoadChildren(parent);
    const CString base = GetItemName(row);
    const bool level = IsLevel(row);
    // Levels are compared with levels and items with items, so a folder and a data item under one
    // parent may share a name. The row itself is left out, or saving it unchanged would rename it.
    auto taken = [&](const CString& candidate) {
        auto same = [&](CTagItem* other) { return other != row && EqualNoCase(GetItemName(other), candidate); };
        return level ? std::any_of(parent->m_levels.begin(), parent->m_levels.end(), same)
                     : std::any_of(parent->m_items.begin(), parent->m_items.end(), same);
    };
    CString candidate = base;
    // With siblings "Pump" and "pump_1", a new "Pump" becomes "Pump_2", because "Pump_1" differs
    // from "pump_1" only in case.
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
    // The product is computed in 64 bits, so a large increment cannot wrap round into the allowed
    // range. Starting at 65000 with an increment of 100, six copies end at 65500 and pass, while
    // ten would end at 65900 and are refused.
    const long long last =
        static_cast<long long>(params.firstAddress) +
        static_cast<long long>(params.numberOfItems - 1) * static_cast<long long>(params.addressIncrement);
    if (params.firstAddress >= 0 && params.addressIncrement >= 0 && last <= 65535)
        return TRUE;
    ShowMessage(FormatMessageText(50398, {std::to_string(params.firstAddress), std::to_string(last)}),
                MB_OK | MB_ICONSTOP);
    return FALSE;
}

void CTarnwickDoc::OnMultiplyCopyCreated(CTagItem*, CTagItem* copy, const MultiplyParams& params, int index)
{
    if (copy->GetTable() == nullptr || copy->GetTable()->m_recordType != kRecordTypeDataItem)
        return;
    // A first address of 100 and an increment of 2 give 100, 102 and 104 for the indexes 0, 1 and
    // 2. CheckMultiply counts the same way, with numberOfItems - 1 as the last index.
    SetItemValueByName(copy, "StartingAddress",
                       COleVariant(static_cast<LONG>(params.firstAddress + index * params.addressIncrement)));
}

void CTarnwickDoc::OnNewDatabase()
{
    ExecuteSQL("DELETE FROM Devices", nullptr, 2003);
}
