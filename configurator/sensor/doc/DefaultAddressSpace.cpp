// The rows every new device gets: its discrete inputs and outputs, inspection statistics and the
// inspection parameter, all protected as NoConfig.
#include "configurator/sensor/doc/TarnwickDoc.h"

#include "configurator/data/Messages.h"

#include <cstdio>

namespace {

// The same numbers are defined again in TarnwickDoc.cpp, where IsNoConfig and IsProtectedRow test
// them. A change to one of them here must be made there too, or the default rows lose their
// protection.
constexpr int kRecordTypeDevice = 201;
constexpr int kRecordTypeDataItem = 203;
constexpr int kRecordTypeFolder = 40502;
constexpr int kRecordTypeStatisticsFolder = 158;
constexpr int kRecordTypeStatisticsItem = 157;
constexpr int kTransactionDefaults = 0;

// FormatMessageText fills the placeholders by position from the list that OnItemFirstSaved passes:
// %1 the number of failures, %2 the device's name, %3 the lines of the list.
const CMessageEntry kDefaultMessages[] = {
    {50397, "%1 of the default rows of device '%2' could not be saved:\n%3"},
};
const CMessageTable kDefaultMessageTable(kDefaultMessages);

// One row of the Inputs or Outputs folder before it exists in the database; OnItemFirstSaved
// copies the three fields into the Name, StartingAddress and Description columns.
struct Signal
{
    std::string name;
    LONG address;
    std::string description;
};

// Pads the number with zeros to the given width, so Numbered("ProdId", 6, 2) gives "ProdId06".
// snprintf cuts the result at 31 characters, so a long prefix would lose its digits but not
// overrun the buffer.
std::string Numbered(const char* prefix, int n, int width)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s%0*d", prefix, width, n);
    return buffer;
}

// Builds the 32 input signals in display groups rather than in address order. Together the groups
// use each address from 64 to 95 exactly once, so a signal that is moved or added must not reuse
// one of these.
std::vector<Signal> Inputs()
{
    const std::string scripts = "Can be monitored in scripts to cause actions to occur.";
    auto digit = [](int d) {
        return "Digit " + std::to_string(d) +
               " of the binary code that identifies a product based on the assigned Product ID.";
    };
    std::vector<Signal> out;
    out.reserve(32); // every input signal
    for (int i = 0; i < 8; ++i)
        out.push_back({Numbered("Input", 24 + i, 2), 64 + i, scripts});
    // This run ends at address 79. Addresses 72 and 73, between it and the run before, belong to
    // ProdId14 and Relearn below.
    for (int i = 0; i < 6; ++i)
        out.push_back({Numbered("Input", 18 + i, 2), 74 + i, scripts});
    out.push_back({"ProdId14", 72, digit(14)});
    for (int i = 0; i < 8; ++i)
        out.push_back({Numbered("ProdId", 6 + i, 2), 80 + i, digit(6 + i)});
    // Written out because its name has no padding, unlike ProdId01 to ProdId05 from the loop
    // below, and Numbered with width 2 would give "ProdId00".
    out.push_back({"ProdId0", 90, digit(0)});
    for (int i = 0; i < 5; ++i)
        out.push_back({Numbered("ProdId", 1 + i, 2), 91 + i, digit(1 + i)});
    out.push_back({"Relearn", 73, "Causes trainable Glimmets to automatically digitally relearn."});
    out.push_back({"Trigger", 88, "Causes the system to take an inspection when an active signal is detected."});
    out.push_back({"Select", 89,
                   "Toggled when Product ID bits are active to select a Product. This signal tells the camera that "
                   "the Product ID in binary code is ready for reading."});
    return out;
}

// Builds the 56 output signals on addresses 0 to 63. Addresses 40 to 42 and 48 to 52 have no row.
// Names do not follow addresses: Output56 is at address 0 and User01 at address 24.
std::vector<Signal> Outputs()
{
    // Outputs are tied to these texts by position, through the literal indexes 14 and 15 in the
    // loops and the text field of the table below. Add new texts at the end, or the descriptions
    // shift to other signals.
    static const char* const kText[] = {
        "Signals when all Glimmets for the Inspection Product pass inspection.",
        "Signals when any Glimmet in the Inspection Product gives a Warn result.",
        "Signals when any Glimmet in the Inspection Product fails inspection.",
        "Signals while the device is busy taking an inspection.",
        "Signals while the device is busy acquiring an image.",
        "Signals while the device is processing an image for inspection.",
        "Signals while Product Select input is active to communicate that the system read the Product ID bits and "
        "they corresponded to a valid ID number in the system.",
        "Signals while Product Select input is active to communicate that the system read the Product ID bits and "
        "they did not correspond to a valid ID number in the system.",
        "Changes state from active to inactive or vice versa each time an inspection is taken.",
        "Signals when a trigger signal was read during the Acquiring time.",
        "Used with OCR Glimmets and it goes active when the Glimmet is able to read the string but it does not "
        "match the Match String.",
        "Signals for the exposure time for the Inspection Product.",
        "Used in conjunction with the Advanced Illumination parameters. Allow different products to control "
        "different strobes.",
        "Used in conjunction with the Advanced Illumination parameters. Allow different products to control "
        "different strobes.",
        "User definable outputs are signaled at the same time as Pass, Warn, and Fail.",
        "Used with foreground and background scripts via commands such as SetOutputs().",
    };
    std::vector<Signal> out;
    out.reserve(56); // every output signal
    for (int i = 0; i < 8; ++i)
        out.push_back({Numbered("Output", 56 + i, 2), i, kText[15]});
    for (int i = 0; i < 8; ++i)
        out.push_back({Numbered("Output", 48 + i, 2), 8 + i, kText[15]});
    for (int i = 0; i < 8; ++i)
        out.push_back({Numbered("User", 9 + i, 2), 16 + i, kText[14]});
    for (int i = 0; i < 8; ++i)
        out.push_back({Numbered("User", 1 + i, 2), 24 + i, kText[14]});
    for (int i = 0; i < 8; ++i)
        out.push_back({Numbered("Output", 24 + i, 2), 32 + i, kText[15]});
    // The signals whose names follow no numbered run. The last field is an index into kText: Pass,
    // for example, has address 56 and text 0.
    const struct
    {
        const char* name;
        LONG address;
        int text;
    } rest[] = {{"Strobe3", 43, 13},  {"Strobe2", 44, 12},    {"WrongCode", 45, 10}, {"Output22", 46, 15},
                {"Output23", 47, 15}, {"Acquiring", 53, 4},   {"Inspecting", 54, 5}, {"InspectToggle", 55, 8},
                {"Pass", 56, 0},      {"Warn", 57, 1},        {"Fail", 58, 2},       {"Busy", 59, 3},
                {"Strobe", 60, 11},   {"ResConflict", 61, 9}, {"SelectPass", 62, 6}, {"SelectFail", 63, 7}};
    for (const auto& r : rest)
        out.push_back({r.name, r.address, kText[r.text]});
    return out;
}

// One row of the InspectionStatistics folder. The flag goes into the InspectFlag column, and no
// two entries share a letter; "p" is also in use, by InternalProductID.
struct Statistic
{
    const char* name;
    const char* flag;
    const char* description;
};

// OnItemFirstSaved skips one entry by its position, so an entry inserted or removed above
// MinCaptureQueueTime would make it skip a different one.
const Statistic kStatistics[] = {
    {"ClearInspectionStatistics", "k", "Used to clear the inspection statistics values."},
    {"InspectionCount", "t", "Total number of inspections. Write to clear value."},
    {"MissedInspectionCount", "m",
     "Number of inspections that could not be taken when the trigger was received. Write to clear value."},
    {"AquisitionConflictCount", "c", "Total number of acquisition conflicts. Write to clear value."},
    {"TimeoutFailureCount", "f", "Number of inspections that timed out. Write to clear value."},
    {"MinCaptureQueueTime", "q", ""},
    {"MinInspectionTime", "i", "Shortest inspection time. Write to clear value."},
    {"MeanInspectionTime", "n", "Mean inspection time. Write to clear value."},
    {"MaxInspectionTime", "x", "Longest inspection time. Write to clear value."},
    {"MinAquisitionInterval", "a", "Shortest image acquisition time. Write to clear value."},
    {"MeanAquisitionInterval", "b", "Mean image acquisition time. Write to clear value."},
};

COleVariant Text(const std::string& text)
{
    return COleVariant(std::string_view(text));
}

} // namespace

void CTarnwickDoc::OnItemInserted(CTagItem* row)
{
    // The defaults wait for the caller's own save of the device (OnItemFirstSaved): the caller
    // still sets the device's values, and a device that is never saved gets none.
    if (row->GetTable() != nullptr && row->GetTable()->m_recordType == kRecordTypeDevice) {
        // RegisterConversions shows the value 1 in a device's Type column as "Default".
        SetItemValueByName(row, "Type", COleVariant(static_cast<LONG>(1)));
        // The object ID is kept rather than the pointer, so an entry left behind by a device that
        // is never saved refers to no freed memory.
        m_devicesAwaitingDefaults.insert(row->GetObjectId());
    }
}

// Creates the default tree below a device that OnItemInserted has noted: folders first, then the
// rows in them. A row that fails does not stop the others; the failures are collected and reported
// together at the end.
void CTarnwickDoc::OnItemFirstSaved(CTagItem* row)
{
    // Erasing the ID is both the test and the mark that the work is done, so a second call for the
    // same device returns here. So does a call for one of the default rows, whose ID is not put in
    // the set.
    if (m_devicesAwaitingDefaults.erase(row->GetObjectId()) == 0)
        return;
    auto* device = dynamic_cast<CTagLevel*>(row);
    if (device == nullptr)
        return;
    std::vector<std::string> failures;
    // Saving a default row can overwrite m_lastError. The old text is put back at the end, so the
    // caller still sees the error state of its own save.
    const CString saved = m_lastError;
    CTransactionOb transaction(m_transactions, kTransactionDefaults, TRUE);
    // Creates, fills and saves one row, and returns null on failure. A null parent returns at once
    // without adding a failure: if the ReservedRegistersBits folder fails, one failure is listed
    // and not another for each of the 90 rows that would have been below it.
    auto add = [&](CTagLevel* parent, int type,
                   std::initializer_list<std::pair<const char*, COleVariant>> values) -> CTagItem* {
        if (parent == nullptr)
            return nullptr;
        CTagItem* child = InsertNewItem(parent, type);
        if (child == nullptr) {
            failures.push_back(GetItemLocation(parent) + ": a row could not be created.");
            return nullptr;
        }
        for (const auto& [column, value] : values)
            SetItemValueByName(child, column, value);
        const DWORD id = child->GetObjectId();
        if (!SaveItem(child, nullptr, FALSE)) {
            failures.push_back(GetItemLocation(child) + ": " + m_lastError);
            // The row is looked up again by the ID taken before the save, and its changes are
            // discarded only if it is still found.
            if (CTagItem* still = FindObject(id))
                DiscardItemChanges(still, nullptr);
            return nullptr;
        }
        return child;
    };
    // A real boolean is needed for the folders and data items, because IsNoConfig accepts VT_BOOL
    // and no other type.
    const COleVariant yes = COleVariant::Bool(true);
    // dynamic_cast turns a null from add into a null level, so the failure of a folder passes on
    // to each add below it.
    auto* reserved = dynamic_cast<CTagLevel*>(
        add(device, kRecordTypeFolder, {{"Name", Text("ReservedRegistersBits")}, {"NoConfig", yes}}));
    auto* inputs =
        dynamic_cast<CTagLevel*>(add(reserved, kRecordTypeFolder, {{"Name", Text("Inputs")}, {"NoConfig", yes}}));
    // By the lists in RegisterConversions, location type 0 is a coil that can be read and written,
    // and Modbus type 1 is BOOL. The device's inputs can therefore be written over Modbus.
    for (const Signal& s : Inputs())
        add(inputs, kRecordTypeDataItem,
            {{"Name", Text(s.name)},
             {"StartingAddress", COleVariant(s.address)},
             {"NoConfig", yes},
             {"LocationType", COleVariant(static_cast<LONG>(0))},
             {"ModbusType", COleVariant(static_cast<LONG>(1))},
             {"Description", Text(s.description)}});
    auto* outputs =
        dynamic_cast<CTagLevel*>(add(reserved, kRecordTypeFolder, {{"Name", Text("Outputs")}, {"NoConfig", yes}}));
    // Location type 1 is the read-only bit input, so the device's outputs can be read over Modbus
    // but not written.
    for (const Signal& s : Outputs())
        add(outputs, kRecordTypeDataItem,
            {{"Name", Text(s.name)},
             {"StartingAddress", COleVariant(s.address)},
             {"NoConfig", yes},
             {"LocationType", COleVariant(static_cast<LONG>(1))},
             {"ModbusType", COleVariant(static_cast<LONG>(1))},
             {"Description", Text(s.description)}});
    auto* statistics = dynamic_cast<CTagLevel*>(
        add(device, kRecordTypeStatisticsFolder, {{"Name", Text("InspectionStatistics")}, {"NoConfig", yes}}));
    for (std::size_t i = 0; i < std::size(kStatistics); ++i) {
        // Index 5 is MinCaptureQueueTime, which gets no row; the other ten entries do.
        if (i == 5)
            continue;
        add(statistics, kRecordTypeStatisticsItem,
            {{"Name", Text(kStatistics[i].name)},
             {"NoConfig", yes},
             {"InspectFlag", Text(kStatistics[i].flag)},
             {"Description", Text(kStatistics[i].description)}});
    }
    auto* parameters = dynamic_cast<CTagLevel*>(
        add(device, kRecordTypeStatisticsFolder, {{"Name", Text("InspectionParameters")}, {"NoConfig", yes}}));
    add(parameters, kRecordTypeStatisticsItem,
        {{"Name", Text("InternalProductID")},
         {"NoConfig", yes},
         {"InspectFlag", Text("p")},
         {"Description", Text("The ID of the current inspection product.")}});
    // The transaction is closed before the views are refreshed and before the message box, so it
    // does not stay open while the user reads.
    transaction.Close();
    UpdateAllViews(nullptr, UpdateHint::All);
    m_lastError = saved;
    m_defaultFailures = failures;
    if (!failures.empty()) {
        // One summary instead of silence.
        std::string list;
        // At most ten failures are listed, while the message still gives the full number: with 14
        // failures it says 14 and shows the first ten.
        for (std::size_t i = 0; i < failures.size() && i < 10; ++i)
            list += failures[i] + "\n";
        ShowMessage(FormatMessageText(50397, {std::to_string(failures.size()), GetItemName(device), list}),
                    MB_OK | MB_ICONEXCLAMATION);
    }
}

BOOL CTarnwickDoc::CanCopyChild(CTagItem* row)
{
    // The protected default rows come with every new device already. The inspection-statistics
    // folders keep NoConfig as a number, not a boolean, and their tables are fixed.
    if (row == nullptr || row->GetTable() == nullptr || row->GetTable()->m_fixed != 0)
        return FALSE;
    // Unlike IsNoConfig, this accepts NoConfig as a boolean or a number, and a nonzero value
    // blocks the copy. A row without the column, or with an empty or null value, may be copied.
    const COleVariant* value = GetItemValueByName(row, "NoConfig");
    return value == nullptr || value->vt == VT_EMPTY || value->vt == VT_NULL || VariantToLong(*value) == 0;
}
