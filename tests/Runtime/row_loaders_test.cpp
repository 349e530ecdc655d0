/*
 * Fills device, folder and item records from hand-made database rows and checks what their getters
 * then report: limits, access rights, data types, register counts, texts and references. The plain
 * tests build a zero-initialised row, hand it to SetFromRecord and read the record back, with a
 * null configuration because the row refers to no other object. The ExchangeTest cases put rows
 * into the SQLite database; Load then builds the tree, and Branch and Leaf fetch the loaded
 * objects from it. Several tests fill one record more than once, since a reload does the same, and
 * one does so while a second thread reads.
 */
#include "RuntimeLIB/framework/OPCStrings.h"
#include "tests/Runtime/dbexchange_fixture.h"

#include "platform/com/variant.h"

#include <atomic>
#include <cstring>
#include <thread>

using namespace dbxtest;

namespace {

// The width is deduced from the column, so one helper serves the 50 and the 255 columns alike.
template <std::size_t Width>
void SetText(COPCTextColumn<Width>& column, const char* text)
{
    // At most size - 1 bytes are copied and the last byte is left alone, so the text is terminated
    // only if the row was zero-initialised. A shorter text is padded with zeros, which lets a test
    // overwrite an earlier text in the same row without leaving a tail.
    std::strncpy(column.value, text, sizeof column.value - 1);
}

template <class Record>
zrl::ComPtr<zrl::ComObject<Record>> MakeRecord()
{
    zrl::ComPtr<zrl::ComObject<Record>> record;
    // EXPECT rather than ASSERT, because the fatal macros return without a value and so compile
    // only in functions that return void.
    EXPECT_EQ(zrl::CreateObject(record), S_OK);
    return record;
}

// The order of the fields matters: the expected values in the profile table are brace-initialised
// by position.
struct Limits
{
    WORD coils, inputs, holding, inputRegisters, writeCoils, writeRegisters;
};

// Collects the six limits through the location codes the getters take: 0 for coils, 1 for discrete
// inputs, 3 for input registers and 4 for holding registers. Writing has a limit only for 0 and 4.
Limits ReadLimits(IZRLDevice* device)
{
    Limits limits{};
    // A start value of 7 lets the check at the end tell a stored zero from an output that was left
    // untouched.
    WORD gap = 0, reserved = 7;
    EXPECT_EQ(device->GetReadLimits(0, &limits.coils, &gap), S_OK);
    EXPECT_EQ(device->GetReadLimits(1, &limits.inputs, &gap), S_OK);
    EXPECT_EQ(device->GetReadLimits(4, &limits.holding, &gap), S_OK);
    EXPECT_EQ(device->GetReadLimits(3, &limits.inputRegisters, &gap), S_OK);
    EXPECT_EQ(device->GetWriteLimit(0, &limits.writeCoils, &reserved), S_OK);
    EXPECT_EQ(device->GetWriteLimit(4, &limits.writeRegisters, &reserved), S_OK);
    EXPECT_EQ(reserved, 0);
    return limits;
}

} // namespace

TEST(DeviceRecordTest, BuiltInProfilesMergeGapsAndFields)
{
    struct Case
    {
        LONG type;
        Limits expected;
    };
    // Types 12 and 99 must report the same numbers. Their limit of 4 input registers occurs in no
    // other profile listed here, so the database tests below use it alone to recognise this
    // fallback.
    for (const Case& c :
         {Case{1, {800, 800, 100, 100, 800, 100}}, Case{3, {512, 512, 254, 254, 800, 60}},
          Case{11, {99, 99, 32, 32, 99, 32}}, Case{99, {64, 64, 32, 4, 64, 32}}, Case{12, {64, 64, 32, 4, 64, 32}}}) {
        auto record = MakeRecord<ZRLDeviceRecord>();
        ZRLDeviceRow row{};
        row.Type = c.type;
        record->SetFromRecord(row, nullptr);
        // The numbers are compared one by one instead of as a whole struct, so a failure names
        // both the limit and the device type.
        const Limits l = ReadLimits(record.Get());
        EXPECT_EQ(l.coils, c.expected.coils) << "type " << c.type;
        EXPECT_EQ(l.inputs, c.expected.inputs) << "type " << c.type;
        EXPECT_EQ(l.holding, c.expected.holding) << "type " << c.type;
        EXPECT_EQ(l.inputRegisters, c.expected.inputRegisters) << "type " << c.type;
        EXPECT_EQ(l.writeCoils, c.expected.writeCoils) << "type " << c.type;
        EXPECT_EQ(l.writeRegisters, c.expected.writeRegisters) << "type " << c.type;
    }

    // The column is halved and rounded up to give the register gap: 7 becomes 4, where plain
    // division would give 3, and 8 also becomes 4. Zero stays zero, so no gap is merged.
    for (const auto& [words, gap] : {std::pair<LONG, WORD>{7, 4}, {8, 4}, {0, 0}}) {
        auto record = MakeRecord<ZRLDeviceRecord>();
        ZRLDeviceRow row{};
        row.Type = 1;
        row.MaxMergeWords = words;
        // 0x10005 is 65541; cut to a WORD it leaves 5, the gap expected for coils below.
        row.MaxMergeBits = 0x10005; // low 16 bits
        record->SetFromRecord(row, nullptr);
        WORD maximum = 0, got = 0;
        EXPECT_EQ(record->GetReadLimits(4, &maximum, &got), S_OK);
        EXPECT_EQ(got, gap) << words;
        EXPECT_EQ(record->GetReadLimits(0, &maximum, &got), S_OK);
        EXPECT_EQ(got, 5);
        // Location 2 is not readable, and for writes location 1 is refused as well, since discrete
        // inputs are read-only.
        EXPECT_EQ(record->GetReadLimits(2, &maximum, &got), E_INVALIDARG);
        EXPECT_EQ(record->GetWriteLimit(1, &maximum, &got), E_INVALIDARG);
    }

    auto record = MakeRecord<ZRLDeviceRecord>();
    ZRLDeviceRow row{};
    SetText(row.Name, "Dev");
    SetText(row.IPAddress, "10.1.2.3");
    row.Sequence = 9;
    // The column is wider than the address byte: 0x1F7 keeps only its low byte, 0xF7.
    row.Address = 0x1F7;
    // Cut to 16 bits in the same way: 0x101F6 becomes 0x01F6, which is port 502.
    row.TCPPort = 0x101F6;
    row.EventLoggingPort = 4000;
    row.EventLoggingEnabled = VARIANT_TRUE;
    row.Simulate = VARIANT_TRUE;
    row.ReadTimeout = 1500;
    record->SetFromRecord(row, nullptr);
    BYTE address = 0;
    WORD port = 0;
    LONG value = 0;
    EXPECT_EQ(record->GetAddress(&address), S_OK);
    EXPECT_EQ(address, 0xF7);
    EXPECT_EQ(record->GetTCPPort(&port), S_OK);
    EXPECT_EQ(port, 0x01F6);
    EXPECT_EQ(record->GetEventLoggingEnabled(&value), S_OK);
    // VARIANT_TRUE is a 16-bit -1 and keeps its sign when widened to LONG, so callers have to test
    // for non-zero and not for 1.
    EXPECT_EQ(value, -1);
    EXPECT_EQ(record->GetReadTimeout(&value), S_OK);
    EXPECT_EQ(value, 1500);
    LPWSTR ip = nullptr;
    ASSERT_EQ(record->GetIPAddress(&ip), S_OK);
    EXPECT_EQ(CoTaskMemToWString(ip), u"10.1.2.3");
    EXPECT_EQ(record->GetNameText(), u"Dev");
    // The answer is the HRESULT itself: S_OK means yes. SUCCEEDED would not do as a test, because
    // S_FALSE passes it too.
    EXPECT_EQ(record->IsSimulated(), S_OK);
    LONG id = 0;
    EXPECT_EQ(record->GetID(&id), S_OK);
    // The identifier comes from the Sequence column of the row.
    EXPECT_EQ(id, 9);
}

// A folder row keeps its simulate flag as a plain folder does (1); a device keeps the column's
// all-ones truth value.
TEST(FolderRecordTest, SimulateFlagOfFoldersAndDevices)
{
    auto folder = MakeRecord<ZRLFolderRecord>();
    ZRLFolderRow row{};
    SetText(row.Name, "F");
    row.Sequence = 4;
    row.Simulate = VARIANT_TRUE;
    folder->SetFromRecord(row, nullptr);
    DWORD flag = 0;
    EXPECT_EQ(folder->GetSimulateFlag(&flag), S_OK);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(folder->IsSimulated(), S_OK);
    // The same folder is filled again with the flag off, which shows that a fill overwrites the
    // flag and does not merely set it.
    row.Simulate = VARIANT_FALSE;
    folder->SetFromRecord(row, nullptr);
    EXPECT_EQ(folder->GetSimulateFlag(&flag), S_OK);
    EXPECT_EQ(flag, 0u);

    auto device = MakeRecord<ZRLDeviceRecord>();
    ZRLDeviceRow deviceRow{};
    deviceRow.Simulate = VARIANT_TRUE;
    device->SetFromRecord(deviceRow, nullptr);
    EXPECT_EQ(device->GetSimulateFlag(&flag), S_OK);
    // The 16-bit -1 of the column is sign-extended to 32 bits, in contrast to the plain 1 of the
    // folder above.
    EXPECT_EQ(flag, 0xFFFFFFFFu);
}

// Checks what a record derives from location, Modbus type, vector and length. Rights are the OPC
// bits, 1 for reading and 2 for writing, so 3 means both. Locations 0 and 4 can be written, 1 and
// 3 can only be read, and a bit field in a holding register is read-only too.
TEST(DataItemRecordTest, AccessRightsDataTypesAndRegisterCounts)
{
    struct Case
    {
        LONG location;
        VARIANT_BOOL bitField;
        LONG modbusType;
        VARIANT_BOOL vector;
        LONG elements;
        LONG length;
        DWORD rights;
        VARTYPE device;
        WORD perElement;
        WORD registers;
    };
    // Registers are the elements times the registers per element: the vector of 10 elements of
    // type 4 needs 10 * 2 = 20. A string counts as one element of its whole length with two
    // characters to a register, so length 5 takes 3 registers and length 0 still takes 1.
    const Case cases[] = {
        {4, 0, 3, 0, 0, 0, 3, VT_I2, 1, 1},
        {4, VARIANT_TRUE, 1, 0, 0, 0, 1, VT_BOOL, 1, 1},
        {3, 0, 7, 0, 0, 0, 1, VT_UI2, 1, 1},
        {1, 0, 1, 0, 0, 0, 1, VT_BOOL, 1, 1},
        {0, 0, 1, 0, 0, 0, 3, VT_BOOL, 1, 1},
        {0, 0, 3, 0, 0, 0, 3, VT_I2, 0, 0}, // an INT coil has no registers
        {2, 0, 3, 0, 0, 0, 0, VT_I2, 0, 0}, // location 2: no access
        {4, 0, 4, VARIANT_TRUE, 10, 0, 3, VT_ARRAY | VT_I4, 2, 20},
        {4, 0, 16, 0, 0, 5, 3, VT_BSTR, 3, 3},
        {4, 0, 16, 0, 0, 0, 3, VT_BSTR, 1, 1},
        {3, 0, 10, 0, 0, 0, 1, VT_R4, 2, 2},
    };
    for (const Case& c : cases) {
        auto record = MakeRecord<ZRLDataItemRecord>();
        ZRLDataItemRow row{};
        row.LocationType = c.location;
        row.BitField = c.bitField;
        row.ModbusType = c.modbusType;
        row.Vector = c.vector;
        row.VectorNumElements = c.elements;
        row.DataLength = c.length;
        record->SetFromRecord(row, nullptr);
        // The outputs start at values no case expects, 99 and VT_EMPTY, so a getter that succeeds
        // without storing anything is caught.
        DWORD rights = 99;
        VARTYPE canonical = VT_EMPTY, device = VT_EMPTY;
        WORD perElement = 99, registers = 99;
        EXPECT_EQ(record->GetAccessRights(&rights), S_OK);
        // Index 0 asks for the canonical type and index 1 for the device type. They agree in this
        // table because no row uses a conversion.
        EXPECT_EQ(record->GetDataType(0, &canonical), S_OK);
        EXPECT_EQ(record->GetDataType(1, &device), S_OK);
        EXPECT_EQ(record->GetRegistersPerElement(&perElement), S_OK);
        EXPECT_EQ(record->GetRegisterCount(&registers), S_OK);
        // Names the row in every failure message, since the loop would otherwise report the same
        // line for all cases.
        const std::string where = "location " + std::to_string(c.location) + " type " + std::to_string(c.modbusType);
        EXPECT_EQ(rights, c.rights) << where;
        EXPECT_EQ(device, c.device) << where;
        EXPECT_EQ(canonical, c.device) << where;
        EXPECT_EQ(perElement, c.perElement) << where;
        EXPECT_EQ(registers, c.registers) << where;
        // A location that cannot hold the type has nothing to request.
        EXPECT_EQ(record->SetModbusType(c.modbusType), c.perElement != 0 ? S_OK : E_FAIL) << where;
    }

    // A Modbus type outside the list keeps the defaults of the tag.
    auto record = MakeRecord<ZRLDataItemRecord>();
    // Type 2 is not one of the known types. The fill does not fail, but the device type ends up as
    // VT_R8, and setting another unknown type, 5, is refused outright.
    ZRLDataItemRow row{};
    row.LocationType = 4;
    row.ModbusType = 2;
    record->SetFromRecord(row, nullptr);
    VARTYPE vt = VT_EMPTY;
    record->GetDataType(1, &vt);
    EXPECT_EQ(vt, VT_R8);
    EXPECT_EQ(record->SetModbusType(5), E_FAIL);
}

// Each display text of a data item comes back as read, and a re-read that empties them all
// empties them; the colours and the machine's time zone stay the item's own.
TEST(DataItemRecordTest, DisplayTextsFollowEveryReRead)
{
    // Two member pointers are needed because Description is 255 wide and the other texts are 50,
    // which makes them different types. Exactly one of the two is set in each case.
    struct Case
    {
        COPCTextColumn<255> ZRLDataItemRow::*longColumn;
        COPCTextColumn<50> ZRLDataItemRow::*column;
        HRESULT (ZRLDataItemRecord::*get)(LPWSTR*);
    };
    const Case cases[] = {
        {nullptr, &ZRLDataItemRow::EUUnits, &ZRLDataItemRecord::GetEUUnits},
        {&ZRLDataItemRow::Description, nullptr, &ZRLDataItemRecord::GetDescription},
        {nullptr, &ZRLDataItemRow::CloseLabel, &ZRLDataItemRecord::GetCloseLabel},
        {nullptr, &ZRLDataItemRow::OpenLabel, &ZRLDataItemRecord::GetOpenLabel},
        {nullptr, &ZRLDataItemRow::DefDisplay, &ZRLDataItemRecord::GetDefDisplay},
        {nullptr, &ZRLDataItemRow::BMPFile, &ZRLDataItemRecord::GetBMPFile},
        {nullptr, &ZRLDataItemRow::SoundFile, &ZRLDataItemRecord::GetSoundFile},
        {nullptr, &ZRLDataItemRow::HTMLFile, &ZRLDataItemRecord::GetHTMLFile},
        {nullptr, &ZRLDataItemRow::AVIFile, &ZRLDataItemRecord::GetAVIFile},
    };
    // Reads one text through a member function pointer, so the same loop can serve all getters in
    // the table.
    auto read = [](ZRLDataItemRecord* record, HRESULT (ZRLDataItemRecord::*get)(LPWSTR*)) {
        LPWSTR text = nullptr;
        EXPECT_EQ((record->*get)(&text), S_OK);
        return CoTaskMemToWString(text);
    };
    // One record serves all cases on purpose: a text that outlived its re-read would show up in a
    // later case.
    auto record = MakeRecord<ZRLDataItemRecord>();
    // Taken before the first fill and compared after the last, so the zone has to survive all 18
    // fills, two for each of the nine cases.
    LONG zone = 0;
    ASSERT_EQ(record->GetTimeZone(&zone), S_OK);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        ZRLDataItemRow row{};
        row.LocationType = 4;
        row.ModbusType = 3;
        row.FgColor = 7;
        // Each case has its own text, T0, T1 and so on, so a getter wired to the wrong column
        // cannot pass by chance.
        const std::string text = "T" + std::to_string(i);
        if (c.column != nullptr)
            SetText(row.*c.column, text.c_str());
        else
            SetText(row.*c.longColumn, text.c_str());
        record->SetFromRecord(row, nullptr);
        // All getters are read and not just the one under test. Comparing addresses finds the case
        // that was filled; every other text has to be empty.
        for (const Case& other : cases)
            EXPECT_EQ(read(record.Get(), other.get), &other == &c ? OPCUtf8ToWide(text) : u"");
        // Assigning a fresh row clears every column, and location and type are then set again so
        // that the item stays a valid holding register of type 3.
        row = ZRLDataItemRow{};
        row.LocationType = 4;
        row.ModbusType = 3;
        record->SetFromRecord(row, nullptr);
        EXPECT_EQ(read(record.Get(), c.get), u"");
    }
    // Starts at 1 so that the expected 0 can only come from the getter; the last row filled in
    // carries colour 0.
    DWORD colour = 1;
    EXPECT_EQ(record->GetFgColor(&colour), S_OK);
    EXPECT_EQ(colour, 0u);
    LONG after = 1;
    ASSERT_EQ(record->GetTimeZone(&after), S_OK);
    EXPECT_EQ(after, zone);
}

TEST(DataItemRecordTest, ManualValueSimulationVectorAndProperties)
{
    auto record = MakeRecord<ZRLDataItemRecord>();
    // This row is used for two records: first with a manual value that converts to the item's
    // type, then with one that does not.
    ZRLDataItemRow row{};
    SetText(row.Name, "Speed");
    SetText(row.ManualValue, "12");
    SetText(row.EUUnits, "rpm");
    SetText(row.MessagePrefix, "Pump");
    row.LocationType = 4;
    row.ModbusType = 3;
    row.Simulate = VARIANT_TRUE;
    row.SimulationType = 1;
    row.GenerateAlarms = VARIANT_TRUE;
    record->SetFromRecord(row, nullptr);

    VARIANT value;
    VariantInit(&value);
    ASSERT_EQ(record->GetManualValue(&value), S_OK);
    // The text "12" is converted to the type the item has on the device, and type 3 at a holding
    // register is VT_I2.
    EXPECT_EQ(value.vt, VT_I2);
    EXPECT_EQ(value.iVal, 12);
    VariantClear(&value);
    LONG manual = 0;
    EXPECT_EQ(record->GetManualMode(&manual), S_OK);
    EXPECT_EQ(manual, 1);
    EXPECT_EQ(record->IsSimulated(), S_OK);
    EXPECT_EQ(record->GetGenerateAlarms(), S_OK);
    LPWSTR prefix = nullptr;
    ASSERT_EQ(record->GetMessagePrefix(&prefix), S_OK);
    EXPECT_EQ(CoTaskMemToWString(prefix), u"Pump");
    // The values 5 and 6 are markers. A scalar item has no bounds, so the call fails and must
    // leave the outputs as they were.
    LONG lower = 5, count = 6;
    EXPECT_EQ(record->GetVectorBounds(&lower, &count), E_FAIL);
    EXPECT_EQ(lower, 5);
    DWORD flags = 0;
    EXPECT_EQ(record->GetBrowseFlags(&flags), S_OK);
    // Other flags may be set as well; the mask picks out the two subtree bits, and both must be
    // present.
    EXPECT_EQ(flags & (kBrowseSubtreeA | kBrowseSubtreeB), kBrowseSubtreeA | kBrowseSubtreeB);
    // No conversion in use: the EU range is not there.
    double low = 0;
    EXPECT_EQ(record->GetLowEU(&low), E_FAIL);
    // An unsupported property is reported as S_FALSE, which still counts as success under
    // SUCCEEDED, so callers must compare with S_OK.
    EXPECT_EQ(record->IsPropertySupported(103), S_FALSE);
    EXPECT_EQ(record->IsPropertySupported(5006), S_OK);
    ASSERT_EQ(record->GetPropertyValue(100, 0x409, &value), S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    VariantClear(&value);
    ASSERT_EQ(record->GetPropertyValue(5006, 0x409, &value), S_OK);
    // A VT_BOOL owns no memory, so the variant can be passed on to the next getter without being
    // cleared first.
    EXPECT_EQ(value.vt, VT_BOOL);

    // A text that does not convert stays as read.
    auto text = MakeRecord<ZRLDataItemRecord>();
    // The row still holds the earlier settings; only the manual value changes, and "abc" cannot
    // become a VT_I2.
    SetText(row.ManualValue, "abc");
    text->SetFromRecord(row, nullptr);
    ASSERT_EQ(text->GetManualValue(&value), S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    VariantClear(&value);
}

TEST(InspStatItemRecordTest, RequestLetterAndTypes)
{
    // The letter is the first byte of the column, taken as a signed char. "q" gives 0x71 and an
    // empty text gives 0. The two bytes C3 A9 give 0xC3, which is 195 - 256 = -61, and the second
    // byte is ignored.
    for (const auto& [flag, letter] : {std::pair<const char*, SHORT>{"q", 0x71}, {"", 0}, {"\xC3\xA9", -61}}) {
        auto record = MakeRecord<ZRLInspStatDataItemRecord>();
        ZRLInspectionStatisticsItemRow row{};
        SetText(row.InspectFlag, flag);
        record->SetFromRecord(row, nullptr);
        // Starts at 1, which no case expects, so the 0 for the empty flag has to be stored by the
        // call.
        SHORT got = 1;
        EXPECT_EQ(record->GetRequestLetter(&got), S_OK);
        EXPECT_EQ(got, letter);
        VARTYPE canonical = VT_EMPTY, device = VT_EMPTY;
        record->GetDataType(0, &canonical);
        record->GetDataType(1, &device);
        // Both types are VT_UI4 whatever the letter is, even for the empty flag.
        EXPECT_EQ(canonical, VT_UI4);
        EXPECT_EQ(device, VT_UI4);
    }
}

// Records as the loaders fill them from a database: a custom device with its DeviceParameters
// row, and a conversion in use.
TEST_F(ExchangeTest, CustomDeviceAndConvertedItemFromTheDatabase)
{
    // The six limits run from 11 to 16 so that swapped columns would show. Device "Custom" refers
    // to parameter set 1, the row added here, while "Unknown" refers to 7, which is not added.
    // Item "U" is a vector of four elements of type 7 that uses conversion 1, and its folder "Sim"
    // is simulated.
    RunSqlite(db, AddRow("DeviceParameters", 3, "P",
                         "ReadCoilStatus_MaxCoils, ReadInputStatus_MaxInputs, ReadHoldingRegisters_MaxRegisters, "
                         "ReadInputRegisters_MaxRegisters, ForceMultipleCoils_MaxCoils, "
                         "LoadMultipleRegisters_MaxRegisters, WordSwap",
                         "11, 12, 13, 14, 15, 16, -1") +
                      AddRow("Conversions", 2, "Lin", "Type, LowEU, HighEU, LowIR, HighIR", "1, 0, 50, 10, 20") +
                      AddRow("Devices", 0, "Custom", "Type, Parameters", "0, 1") +
                      AddRow("Devices", 0, "Unknown", "Type, Parameters", "0, 7") +
                      AddRow("Folders1", 1, "Sim", "Simulate", "-1") +
                      AddRow("DataItems2", 1, "U",
                             "LocationType, ModbusType, UseConversion, Conversion, Vector, "
                             "VectorNumElements",
                             "4, 7, -1, 1, -1, 4"));
    // Load reads what the database holds at that moment, so all rows have to be in place before it
    // runs.
    ASSERT_EQ(Load(), S_OK);

    auto custom = Branch<IZRLDevice>(u"Custom");
    ASSERT_TRUE(custom);
    const Limits l = ReadLimits(custom.Get());
    EXPECT_EQ(l.coils, 11);
    EXPECT_EQ(l.inputs, 12);
    EXPECT_EQ(l.holding, 13);
    EXPECT_EQ(l.inputRegisters, 14);
    EXPECT_EQ(l.writeCoils, 15);
    EXPECT_EQ(l.writeRegisters, 16);
    LONG swap = 0;
    EXPECT_EQ(custom->GetWordSwap(&swap), S_OK);
    EXPECT_EQ(swap, -1);
    // A custom device without its parameters keeps the last built-in profile.
    auto unknown = Branch<IZRLDevice>(u"Unknown");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(ReadLimits(unknown.Get()).inputRegisters, 4);

    auto item = Leaf<IOPCDeviceTag>(u"Custom.Sim.U");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->IsSimulated(), S_OK); // through the folder
    auto leaf = Leaf(u"Custom.Sim.U");
    VARTYPE canonical = VT_EMPTY, device = VT_EMPTY;
    leaf->GetDataType(0, &canonical);
    leaf->GetDataType(1, &device);
    // The conversion makes clients see VT_R8, while the device type still describes the raw
    // registers, an array of four VT_UI2.
    EXPECT_EQ(canonical, VT_R8);
    EXPECT_EQ(device, VT_ARRAY | VT_UI2);
    double value = 0;
    EXPECT_EQ(leaf->GetLowEU(&value), S_OK);
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(leaf->GetHighIR(&value), S_OK);
    EXPECT_EQ(value, 20.0);
    // The counterpart of the item without a conversion, which answered S_FALSE for property 103:
    // here the EU range exists.
    EXPECT_EQ(leaf->IsPropertySupported(102), S_OK);
    double low = 0, high = 0;
    EXPECT_EQ(item->GetEURange(&low, &high), S_OK);
    // 50 is the HighEU of the conversion row, reached through the tag interface as well as through
    // the leaf.
    EXPECT_EQ(high, 50.0);
    LONG lower = 0, count = 0;
    EXPECT_EQ(item->GetVectorBounds(&lower, &count), S_OK);
    EXPECT_EQ(count, 4);
}

// A '0' letter would end a read's list of letters, so the items after it went unread; control
// bytes and letters the sensor does not know are as bad. Such rows are traced and not loaded.
TEST_F(ExchangeTest, InspectionItemsNeedALetterTheSensorKnows)
{
    // The flag '0' is the character and not a zero byte, and char(13) stands outside quotes so
    // that SQLite evaluates it to a carriage return. Four of the rows must be dropped and three,
    // with the letters q, k and p, must be kept.
    RunSqlite(db, AddRow("Devices", 0, "Dev", "Type", "1") + AddRow("InspectionStatisticsFolders", 1, "Stats") +
                      AddRow("InspectionStatisticsDataItems", 1, "Zero", "InspectFlag", "'0'") +
                      AddRow("InspectionStatisticsDataItems", 1, "Empty", "InspectFlag", "''") +
                      AddRow("InspectionStatisticsDataItems", 1, "Control", "InspectFlag", "char(13)") +
                      AddRow("InspectionStatisticsDataItems", 1, "Unknown", "InspectFlag", "'z'") +
                      AddRow("InspectionStatisticsDataItems", 1, "Good", "InspectFlag", "'q'") +
                      AddRow("InspectionStatisticsDataItems", 1, "Clear", "InspectFlag", "'k'") +
                      AddRow("InspectionStatisticsDataItems", 1, "Product", "InspectFlag", "'p'"));
    // A bad row does not fail the load; the call still returns S_OK and the other items of the
    // folder appear.
    ASSERT_EQ(Load(), S_OK);
    for (const char16_t* name : {u"Dev.Stats.Good", u"Dev.Stats.Clear", u"Dev.Stats.Product"})
        EXPECT_TRUE(Leaf(name));
    // Dropping the rows is the work of the load and not of the record, which accepts an empty flag
    // when it is filled directly, as the request letter test shows.
    for (const char16_t* name : {u"Dev.Stats.Zero", u"Dev.Stats.Empty", u"Dev.Stats.Control", u"Dev.Stats.Unknown"})
        EXPECT_FALSE(Leaf(name));
    EXPECT_TRUE(component->HasTrace(kTraceLevelFailure, u"has the unknown InspectFlag \"0\"; the item is not loaded."));
}

// A re-read replaces every reference: a zero column leaves none, and the item's own manual signal
// (SimulationSignal 0) survives with the value a client wrote to it.
TEST_F(ExchangeTest, RereadReplacesReferencesAndKeepsTheManualSignal)
{
    // The conversion is there for the record built by hand below; the device names no parameter
    // set at all.
    RunSqlite(db, AddRow("Conversions", 2, "Lin", "Type, LowEU, HighEU, LowIR, HighIR", "1, 0, 50, 10, 20") +
                      AddRow("Devices", 0, "Custom", "Type", "0"));
    ASSERT_EQ(Load(), S_OK);
    // No device parameters: the last built-in profile, reported.
    auto custom = Branch<IZRLDevice>(u"Custom");
    ASSERT_TRUE(custom);
    EXPECT_EQ(ReadLimits(custom.Get()).inputRegisters, 4);
    EXPECT_TRUE(component->HasTrace(kTraceLevelFailure, u"\"Custom\" has no device parameters"));

    // The loaded store is what resolves the numbers in a row to objects, so it is passed to both
    // fills below.
    IOPCConfiguration* configuration = store.Get();
    auto record = MakeRecord<ZRLDataItemRecord>();
    ZRLDataItemRow row{};
    row.LocationType = 4;
    row.ModbusType = 3;
    // Number 1 is looked up in the configuration, and the record then hands out the conversion
    // object itself.
    row.Conversion = 1;
    record->SetFromRecord(row, configuration);
    zrl::ComPtr<IOPCConversion> conversion;
    ASSERT_EQ(record->GetConversion(&conversion), S_OK);
    ASSERT_TRUE(conversion);
    // The conversion merely fills the two alarm slots here. Their getters return plain IUnknown
    // pointers, so any COM object is enough to show that the second fill empties them.
    record->SetDigitalAlarmDefinition(conversion.Get());
    record->SetLimitAlarmDefinition(conversion.Get());

    zrl::ComPtr<IOPCSimulationSignal> signal;
    ASSERT_EQ(record->GetSimulationSignal(&signal), S_OK);
    ASSERT_TRUE(signal);
    VARIANT written;
    VariantInit(&written);
    written.vt = VT_I2;
    written.iVal = 42;
    const FILETIME when{1, 2};
    // Stores the 42 that has to outlive the second fill; 0xC0 is the OPC quality "good".
    ASSERT_EQ(signal->Write(0, &when, 0xC0, &written), S_OK);

    row.Conversion = 0;
    record->SetFromRecord(row, configuration);
    zrl::ComPtr<IOPCConversion> none;
    // A missing conversion is no error: the call returns S_OK with a null pointer, so callers must
    // test the pointer as well as the result.
    EXPECT_EQ(record->GetConversion(&none), S_OK);
    EXPECT_FALSE(none);
    zrl::ComPtr<IUnknown> digital, limit;
    record->GetDigitalAlarmDefinition(&digital);
    record->GetLimitAlarmDefinition(&limit);
    EXPECT_FALSE(digital);
    EXPECT_FALSE(limit);
    zrl::ComPtr<IOPCSimulationSignal> again;
    ASSERT_EQ(record->GetSimulationSignal(&again), S_OK);
    // It has to be the same object and not just an equal one, because clients may still hold the
    // pointer they got before the reload.
    EXPECT_EQ(again.Get(), signal.Get());
    VARIANT value;
    VariantInit(&value);
    FILETIME stamp{};
    WORD quality = 0;
    // Reading through the new pointer shows that the value written before the fill was kept along
    // with the object.
    ASSERT_EQ(again->Read(0, &stamp, &quality, &value), S_OK);
    EXPECT_EQ(value.vt, VT_I2);
    EXPECT_EQ(value.iVal, 42);
    VariantClear(&value);
}

// Browsing gives the same access rights as the item node: only the product number is writable.
TEST(InspStatItemRecordTest, OnlyTheProductNumberIsWritable)
{
    // Only "p" adds the write bit. An empty flag is treated like any other letter and remains
    // readable.
    for (const auto& [flag, rights] :
         {std::pair<const char*, DWORD>{"p", OPC_READABLE | OPC_WRITEABLE}, {"q", OPC_READABLE}, {"", OPC_READABLE}}) {
        auto record = MakeRecord<ZRLInspStatDataItemRecord>();
        ZRLInspectionStatisticsItemRow row{};
        SetText(row.InspectFlag, flag);
        record->SetFromRecord(row, nullptr);
        DWORD got = 0;
        EXPECT_EQ(record->GetAccessRights(&got), S_OK);
        EXPECT_EQ(got, rights) << flag;
    }
}

// The device side reads records while a reload fills them again.
TEST(RecordConcurrencyTest, RefillWhileTheDeviceSideReads)
{
    auto device = MakeRecord<ZRLDeviceRecord>();
    auto item = MakeRecord<ZRLDataItemRecord>();
    std::atomic<bool> stop{false};
    // The results are not checked in this thread, because a read may meet the old or the new fill.
    // What matters is that each call returns something whole that can be released.
    std::thread reader([&] {
        while (!stop.load()) {
            WORD maximum = 0, gap = 0, registers = 0;
            device->GetReadLimits(4, &maximum, &gap);
            LPWSTR ip = nullptr;
            // The text is the caller's to free, and it has to be a copy: the next fill may replace
            // the record's own string at any moment.
            if (SUCCEEDED(device->GetIPAddress(&ip)))
                CoTaskMemFree(ip);
            item->GetRegisterCount(&registers);
            VARIANT value;
            VariantInit(&value);
            if (SUCCEEDED(item->GetManualValue(&value)))
                VariantClear(&value);
            VARTYPE vt = VT_EMPTY;
            item->GetDataType(1, &vt);
        }
    });
    // No ASSERT may stand between the start of the thread and the join; it would leave the
    // function with the thread still joinable, and std::thread ends the program in that case.
    for (int i = 0; i < 300; ++i) {
        ZRLDeviceRow deviceRow{};
        deviceRow.Type = 1 + i % 11;
        // The two addresses differ in length, 8 and 15 characters, so the stored text changes its
        // size from fill to fill.
        SetText(deviceRow.IPAddress, i % 2 ? "10.0.0.1" : "192.168.100.200");
        device->SetFromRecord(deviceRow, nullptr);
        ZRLDataItemRow itemRow{};
        itemRow.LocationType = 4;
        // Switches between a two-register number and a string, so the register count, the type and
        // the manual value all change together under the reader.
        itemRow.ModbusType = i % 2 ? 4 : 16;
        itemRow.DataLength = i % 40;
        SetText(itemRow.ManualValue, "7");
        item->SetFromRecord(itemRow, nullptr);
    }
    // The flag ends the reader's loop and the join waits for its last round; only then is the
    // record read for the final check.
    stop.store(true);
    reader.join();
    // The last round is i = 299. It is odd, which selects type 4, and its DataLength of 299 % 40 =
    // 19 has no bearing on a number, so 2 registers remain.
    WORD registers = 0;
    item->GetRegisterCount(&registers);
    EXPECT_EQ(registers, 2); // the last fill: a DINT
}
