// The configuration schema's tables: their columns as the access objects bind them, their place in
// the table tree, and the table registry that holds them.
#include "configurator/sensor/TarnwickTables.h"

#include "configurator/data/TablesDef.h"
#include "configurator/sensor/TarnwickUpgrade.h"
#include "platform/service/version.h"

#include <iterator>
#include <memory>
#include <string>

namespace {

// A row gives name, type, text length, nullability, role, referenced table, caption id, list
// order, shown flag, width and alignment. Its place is its ordinal: CSchemaDAB binds row i as
// ordinal i + 1, so a row cannot be moved, added or dropped without shifting the ordinals after
// it. A row without a name is still bound and keeps its ordinal and its bytes, but GetColumnMap
// defines no column for it. Here ID lies at offset 0, the unnamed column at 4 and Name in the 51
// bytes from 8; the record is 64 bytes long.
const CSchemaColumn kRootTablesColumns[] = {
    {"ID", DBTYPE_I4, 0, false, kColumnRoleID, nullptr, -1, 0, 0, 0, 0},           // 1
    {nullptr, DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},     // 2
    {"Name", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 300, 2, 1, 150, 0}, // 3
};

// Parameters may be NULL: "no parameters" is stored as NULL, as for every reference.
const CSchemaColumn kDevicesColumns[] = {
    {"ID", DBTYPE_I4, 0, false, kColumnRoleID, nullptr, -1, 0, 0, 0, 0},                             // 1
    {"ParentID", DBTYPE_I4, 0, false, kColumnRoleParentID, nullptr, -1, 0, 0, 0, 0},                 // 2
    {"Name", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 300, 3, 1, 150, 0},                   // 3
    {"Sequence", DBTYPE_I4, 0, false, kColumnRoleSequence, nullptr, -1, 0, 0, 0, 0},                 // 4
    {"Simulate", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 2001, 4, 1, 60, 0},               // 5
    {"IPAddress", DBTYPE_STR, 16, false, kColumnRolePlain, nullptr, 363, 6, 1, 100, 0},              // 6
    {"TCPPort", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 205, 8, 1, 80, 1},                   // 7
    {"Address", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 306, 7, 1, 80, 1},                   // 8
    {"Type", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 307, 5, 1, 80, 0},                      // 9
    {"Parameters", DBTYPE_I4, 0, true, kColumnRoleReference, "DeviceParameters", 334, 11, 1, 80, 0}, // 10
    {"ReadTimeout", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 335, 12, 1, 80, 1},              // 11
    {"WriteTimeout", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 336, 13, 1, 80, 1},             // 12
    {"TimeoutsToSuspend", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 481, 14, 1, 80, 1},        // 13
    {"SuspendPeriodBeforeRead", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 202, 16, 1, 80, 1},  // 14
    {"SuspendPeriod", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 482, 15, 1, 80, 1},            // 15
    {"MaxMergeBits", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 332, 9, 1, 80, 1},              // 16
    {"MaxMergeWords", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 333, 10, 1, 80, 1},            // 17
    {"EventLoggingPort", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 206, 17, 1, 80, 1},         // 18
    {"EventLoggingEnabled", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 208, 18, 1, 60, 0},    // 19
};

// One layout for all three folder levels: Folders1, Folders2 and Folders3 in kTables each get
// their own object over these columns. Sequence, the keys and NoConfig have caption id -1 and list
// order 0, while LoopType and LoopNumber have a caption and a list place but are not shown.
const CSchemaColumn kFoldersColumns[] = {
    {"ID", DBTYPE_I4, 0, false, kColumnRoleID, nullptr, -1, 0, 0, 0, 0},               // 1
    {"ParentID", DBTYPE_I4, 0, false, kColumnRoleParentID, nullptr, -1, 0, 0, 0, 0},   // 2
    {"Name", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 300, 3, 1, 150, 0},     // 3
    {"Sequence", DBTYPE_I4, 0, false, kColumnRoleSequence, nullptr, -1, 0, 0, 0, 0},   // 4
    {"Simulate", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 2001, 4, 1, 60, 0}, // 5
    {"LoopType", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 2008, 5, 0, 150, 0},  // 6
    {"LoopNumber", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 2009, 6, 0, 80, 1}, // 7
    {"NoConfig", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},    // 8
};

// Not a shortened kFoldersColumns: NoConfig comes before Sequence here and is DBTYPE_I2 instead of
// DBTYPE_BOOL. Both types take 2 bytes, so NoConfig lies at 60 and Sequence, aligned to 4, at 64.
const CSchemaColumn kInspectionStatisticsFoldersColumns[] = {
    {"ID", DBTYPE_I4, 0, false, kColumnRoleID, nullptr, -1, 0, 0, 0, 0},             // 1
    {"ParentID", DBTYPE_I4, 0, false, kColumnRoleParentID, nullptr, -1, 0, 0, 0, 0}, // 2
    {"Name", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 300, 3, 1, 150, 0},   // 3
    {"NoConfig", DBTYPE_I2, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},    // 4
    {"Sequence", DBTYPE_I4, 0, false, kColumnRoleSequence, nullptr, -1, 0, 0, 0, 0}, // 5
};

// The ordinal and the list order are independent. LocationType is bound as column 27 but has list
// place 6, directly after SimulationSignal at 5; the list places run from 3 to 34 without a gap,
// so a new listed column means renumbering those after it. The four reference columns name tables
// that are rows of kTables, and all of them are nullable, so each also carries a status field in
// the record. The unnamed column 9 keeps VectorNumElements at ordinal 10.
const CSchemaColumn kDataItemsColumns[] = {
    {"ID", DBTYPE_I4, 0, false, kColumnRoleID, nullptr, -1, 0, 0, 0, 0},                                   // 1
    {"ParentID", DBTYPE_I4, 0, false, kColumnRoleParentID, nullptr, -1, 0, 0, 0, 0},                       // 2
    {"Name", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 300, 3, 1, 150, 0},                         // 3
    {"Sequence", DBTYPE_I4, 0, false, kColumnRoleSequence, nullptr, -1, 0, 0, 0, 0},                       // 4
    {"Monitor", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                         // 5
    {"Simulate", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 2001, 4, 1, 60, 0},                     // 6
    {"SimulationSignal", DBTYPE_I4, 0, true, kColumnRoleReference, "SimulationSignals", 339, 5, 0, 80, 0}, // 7
    {"Vector", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 483, 13, 0, 60, 0},                       // 8
    {nullptr, DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                             // 9
    {"VectorNumElements", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 484, 14, 0, 80, 1},              // 10
    {"SimulationType", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 337, 15, 0, 80, 0},                 // 11
    {"ManualValue", DBTYPE_STR, 255, true, kColumnRolePlain, nullptr, 338, 16, 0, 150, 0},                 // 12
    {"UseConversion", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 2002, 17, 0, 80, 0},               // 13
    {"Conversion", DBTYPE_I4, 0, true, kColumnRoleReference, "Conversions", 340, 18, 0, 80, 0},            // 14
    {"EUUnits", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 348, 23, 0, 150, 0},                      // 15
    {"Description", DBTYPE_STR, 255, true, kColumnRolePlain, nullptr, 349, 24, 0, 150, 0},                 // 16
    {"CloseLabel", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 350, 25, 0, 150, 0},                   // 17
    {"OpenLabel", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 351, 26, 0, 150, 0},                    // 18
    {"DefDisplay", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 352, 27, 0, 150, 0},                   // 19
    {"FgColor", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 353, 28, 0, 80, 0},                        // 20
    {"BkColor", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 354, 29, 0, 80, 0},                        // 21
    {"Blink", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 355, 30, 0, 80, 0},                        // 22
    {"BMPFile", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 356, 31, 0, 150, 0},                      // 23
    {"SoundFile", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 357, 32, 0, 150, 0},                    // 24
    {"HTMLFile", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 358, 33, 0, 150, 0},                     // 25
    {"AVIFile", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 359, 34, 0, 150, 0},                      // 26
    {"LocationType", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 341, 6, 1, 150, 0},                   // 27
    {"StartingAddress", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 342, 7, 1, 80, 1},                 // 28
    {"BitField", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 343, 8, 0, 80, 0},                      // 29
    {"BitNumber", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 344, 9, 0, 80, 1},                       // 30
    {"BitCount", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 345, 10, 0, 80, 1},                       // 31
    {"ModbusType", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 346, 11, 1, 80, 0},                     // 32
    {"DataLength", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 347, 12, 0, 80, 1},                     // 33
    {"GenerateAlarms", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 458, 20, 1, 100, 0},              // 34
    {"MessagePrefix", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 459, 19, 0, 150, 0},                // 35
    {"DigitalAlarmDefinition", DBTYPE_I4, 0, true, kColumnRoleReference, "DigitalAlarmDefinitions", 457, 22, 1, 100,
     0}, // 36
    {"LimitAlarmDefinition", DBTYPE_I4, 0, true, kColumnRoleReference, "LimitAlarmDefinitions", 456, 21, 1, 100,
     0},                                                                            // 37
    {"NoConfig", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0}, // 38
};

// Has the descriptive and alarm columns of kDataItemsColumns under the same caption ids, but none
// of those for simulation, conversion or addressing. Ordinals and list places are therefore its
// own: EUUnits is column 6 at list place 8 here, and column 15 at place 23 there. A change to a
// column the two tables share has to be made in both. InspectFlag is defined for the access object
// but has no caption and is not shown.
const CSchemaColumn kInspectionStatisticsDataItemsColumns[] = {
    {"ID", DBTYPE_I4, 0, false, kColumnRoleID, nullptr, -1, 0, 0, 0, 0},                     // 1
    {"ParentID", DBTYPE_I4, 0, false, kColumnRoleParentID, nullptr, -1, 0, 0, 0, 0},         // 2
    {"Name", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 300, 3, 1, 150, 0},           // 3
    {"Sequence", DBTYPE_I4, 0, false, kColumnRoleSequence, nullptr, -1, 0, 0, 0, 0},         // 4
    {"Monitor", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},           // 5
    {"EUUnits", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 348, 8, 0, 150, 0},         // 6
    {"Description", DBTYPE_STR, 255, true, kColumnRolePlain, nullptr, 349, 9, 0, 150, 0},    // 7
    {"CloseLabel", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 350, 10, 0, 150, 0},     // 8
    {"OpenLabel", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 351, 11, 0, 150, 0},      // 9
    {"DefDisplay", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 352, 12, 0, 150, 0},     // 10
    {"FgColor", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 353, 13, 0, 80, 0},          // 11
    {"BkColor", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 354, 14, 0, 80, 0},          // 12
    {"Blink", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 355, 15, 0, 80, 0},          // 13
    {"BMPFile", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 356, 16, 0, 150, 0},        // 14
    {"SoundFile", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 357, 17, 0, 150, 0},      // 15
    {"HTMLFile", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 358, 18, 0, 150, 0},       // 16
    {"AVIFile", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 359, 19, 0, 150, 0},        // 17
    {"GenerateAlarms", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 458, 5, 1, 100, 0}, // 18
    {"MessagePrefix", DBTYPE_STR, 50, true, kColumnRolePlain, nullptr, 459, 4, 0, 150, 0},   // 19
    {"DigitalAlarmDefinition", DBTYPE_I4, 0, true, kColumnRoleReference, "DigitalAlarmDefinitions", 457, 7, 1, 100,
     0}, // 20
    {"LimitAlarmDefinition", DBTYPE_I4, 0, true, kColumnRoleReference, "LimitAlarmDefinitions", 456, 6, 1, 100,
     0},                                                                               // 21
    {"NoConfig", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},    // 22
    {"InspectFlag", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0}, // 23
};

// The DBTYPE_R8 columns need 8-byte alignment, which leaves gaps: Type ends at 68 and LowEU starts
// at 72, Clamping ends at 108 and LowClamp starts at 112. The record is 128 bytes long.
const CSchemaColumn kConversionsColumns[] = {
    {"ID", DBTYPE_I4, 0, false, kColumnRoleID, nullptr, -1, 0, 0, 0, 0},              // 1
    {"ParentID", DBTYPE_I4, 0, false, kColumnRoleParentID, nullptr, -1, 0, 0, 0, 0},  // 2
    {"Name", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 300, 3, 1, 150, 0},    // 3
    {"Sequence", DBTYPE_I4, 0, false, kColumnRoleSequence, nullptr, -1, 0, 0, 0, 0},  // 4
    {"Type", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 307, 4, 1, 80, 0},       // 5
    {"LowEU", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 310, 5, 1, 80, 1},      // 6
    {"HighEU", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 311, 6, 1, 80, 1},     // 7
    {"LowIR", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 312, 7, 1, 80, 1},      // 8
    {"HighIR", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 313, 8, 1, 80, 1},     // 9
    {"Clamping", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 2000, 9, 1, 80, 0},  // 10
    {"LowClamp", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 314, 10, 1, 80, 1},  // 11
    {"HighClamp", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 315, 11, 1, 80, 1}, // 12
};

// Of the 39 bound columns 27 have no name: 9 to 12 and 15 to 37. They cannot be left out, because
// WordSwap and SwapBits must stay at ordinals 38 and 39 and the record offsets are added up over
// every row. Their types matter for the same reason: the 21 DBTYPE_BOOL rows from 17 to 37 fill
// bytes 104 to 145, which puts WordSwap at 146.
const CSchemaColumn kDeviceParametersColumns[] = {
    {"ID", DBTYPE_I4, 0, false, kColumnRoleID, nullptr, -1, 0, 0, 0, 0},                                      // 1
    {"ParentID", DBTYPE_I4, 0, false, kColumnRoleParentID, nullptr, -1, 0, 0, 0, 0},                          // 2
    {"Name", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 300, 3, 1, 150, 0},                            // 3
    {"Sequence", DBTYPE_I4, 0, false, kColumnRoleSequence, nullptr, -1, 0, 0, 0, 0},                          // 4
    {"ReadCoilStatus_MaxCoils", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 318, 6, 1, 80, 1},            // 5
    {"ReadInputStatus_MaxInputs", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 321, 9, 1, 80, 1},          // 6
    {"ReadHoldingRegisters_MaxRegisters", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 319, 7, 1, 80, 1},  // 7
    {"ReadInputRegisters_MaxRegisters", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 320, 8, 1, 80, 1},    // 8
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 9
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 10
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 11
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 12
    {"ForceMultipleCoils_MaxCoils", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 316, 4, 1, 80, 1},        // 13
    {"LoadMultipleRegisters_MaxRegisters", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 317, 5, 1, 80, 1}, // 14
    {nullptr, DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                                // 15
    {nullptr, DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                                // 16
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 17
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 18
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 19
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 20
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 21
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 22
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 23
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 24
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 25
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 26
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 27
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 28
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 29
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 30
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 31
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 32
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 33
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 34
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 35
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 36
    {nullptr, DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, -1, 0, 0, 0, 0},                              // 37
    {"WordSwap", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 361, 10, 1, 80, 1},                        // 38
    {"SwapBits", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 362, 11, 1, 80, 1},                        // 39
};

// List order departs from binding order here: NumSteps is bound last but listed at 6, right after
// Amplitude, and Position is bound sixth but listed at 9. Change the list place to move a column
// on screen, not the row.
const CSchemaColumn kSimulationSignalsColumns[] = {
    {"ID", DBTYPE_I4, 0, false, kColumnRoleID, nullptr, -1, 0, 0, 0, 0},             // 1
    {"ParentID", DBTYPE_I4, 0, false, kColumnRoleParentID, nullptr, -1, 0, 0, 0, 0}, // 2
    {"Name", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 300, 3, 1, 150, 0},   // 3
    {"Sequence", DBTYPE_I4, 0, false, kColumnRoleSequence, nullptr, -1, 0, 0, 0, 0}, // 4
    {"Type", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 307, 4, 1, 80, 0},      // 5
    {"Position", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 326, 9, 1, 80, 1},  // 6
    {"Amplitude", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 322, 5, 1, 80, 1}, // 7
    {"Period", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 360, 7, 1, 80, 1},    // 8
    {"Phase", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 324, 8, 1, 80, 1},     // 9
    {"Ratio", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 325, 10, 1, 80, 1},    // 10
    {"NumSteps", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 323, 6, 1, 80, 1},  // 11
};

// The four limits are bound from LoLo up to HiHi, each as enable, value, message, severity and
// acknowledge flag, but listed the other way round: the values of HiHi, Hi, Lo and LoLo have
// places 6, 7, 8 and 9. Only these values and Name are shown. The message columns are not
// nullable, so they have no status field and a NULL could not be told apart in the record.
const CSchemaColumn kLimitAlarmDefinitionsColumns[] = {
    {"ID", DBTYPE_I4, 0, false, kColumnRoleID, nullptr, -1, 0, 0, 0, 0},                                 // 1
    {"ParentID", DBTYPE_I4, 0, false, kColumnRoleParentID, nullptr, -1, 0, 0, 0, 0},                     // 2
    {"Name", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 300, 3, 1, 150, 0},                       // 3
    {"Sequence", DBTYPE_I4, 0, false, kColumnRoleSequence, nullptr, -1, 0, 0, 0, 0},                     // 4
    {"UpdateRate", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 460, 5, 0, 80, 1},                    // 5
    {"ReturnToNormalEnable", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 465, 26, 0, 80, 0},       // 6
    {"ReturnToNormalMessageBody", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 466, 27, 0, 150, 0}, // 7
    {"DeadBand", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 439, 4, 0, 80, 0},                      // 8
    {"LoLoEnable", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 447, 13, 0, 80, 0},                 // 9
    {"LoLoValue", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 442, 9, 1, 80, 1},                     // 10
    {"LoLoMessageBody", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 451, 20, 0, 150, 0},           // 11
    {"LoLoSeverity", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 455, 21, 0, 80, 1},                 // 12
    {"LoLoAckRequired", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 464, 25, 0, 80, 0},            // 13
    {"LoEnable", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 446, 12, 0, 80, 0},                   // 14
    {"LoValue", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 443, 8, 1, 80, 1},                       // 15
    {"LoMessageBody", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 450, 18, 0, 150, 0},             // 16
    {"LoSeverity", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 454, 19, 0, 80, 1},                   // 17
    {"LoAckRequired", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 463, 24, 0, 80, 0},              // 18
    {"HiEnable", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 445, 11, 0, 80, 0},                   // 19
    {"HiValue", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 441, 7, 1, 80, 1},                       // 20
    {"HiMessageBody", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 449, 16, 0, 150, 0},             // 21
    {"HiSeverity", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 453, 17, 0, 80, 1},                   // 22
    {"HiAckRequired", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 462, 23, 0, 80, 0},              // 23
    {"HiHiEnable", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 444, 10, 0, 80, 0},                 // 24
    {"HiHiValue", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 440, 6, 1, 80, 1},                     // 25
    {"HiHiMessageBody", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 448, 14, 0, 150, 0},           // 26
    {"HiHiSeverity", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 452, 15, 0, 80, 1},                 // 27
    {"HiHiAckRequired", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 461, 22, 0, 80, 0},            // 28
};

// Starts with the same seven columns as kLimitAlarmDefinitionsColumns, but the list places of the
// two ReturnToNormal columns differ, 10 and 11 here against 26 and 27 there. AlarmValue is a
// DBTYPE_BOOL, whereas the limit values are DBTYPE_R8.
const CSchemaColumn kDigitalAlarmDefinitionsColumns[] = {
    {"ID", DBTYPE_I4, 0, false, kColumnRoleID, nullptr, -1, 0, 0, 0, 0},                                 // 1
    {"ParentID", DBTYPE_I4, 0, false, kColumnRoleParentID, nullptr, -1, 0, 0, 0, 0},                     // 2
    {"Name", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 300, 3, 1, 150, 0},                       // 3
    {"Sequence", DBTYPE_I4, 0, false, kColumnRoleSequence, nullptr, -1, 0, 0, 0, 0},                     // 4
    {"UpdateRate", DBTYPE_R8, 0, false, kColumnRolePlain, nullptr, 460, 5, 0, 80, 1},                    // 5
    {"ReturnToNormalEnable", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 465, 10, 0, 80, 0},       // 6
    {"ReturnToNormalMessageBody", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 466, 11, 0, 150, 0}, // 7
    {"Enable", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 435, 4, 0, 80, 0},                      // 8
    {"AlarmValue", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 436, 6, 1, 80, 1},                  // 9
    {"MessageBody", DBTYPE_STR, 50, false, kColumnRolePlain, nullptr, 437, 7, 0, 80, 1},                 // 10
    {"Severity", DBTYPE_I4, 0, false, kColumnRolePlain, nullptr, 438, 8, 0, 80, 1},                      // 11
    {"AckRequired", DBTYPE_BOOL, 0, false, kColumnRolePlain, nullptr, 467, 9, 0, 80, 0},                 // 12
};

// The bytes a column's value takes in the record. The constructor uses the result as the alignment
// too, except for text, so a fixed-size type must return its natural size.
std::size_t BufferSize(const CSchemaColumn& c)
{
    switch (c.type) {
    case DBTYPE_I2:
    // An OLE DB boolean is a 16-bit VARIANT_BOOL, not a one-byte C++ bool.
    case DBTYPE_BOOL:
        return 2;
    case DBTYPE_R8:
        return 8;
    case DBTYPE_STR:
        // One byte more than the text length, for the terminating zero: a 50-character Name takes
        // 51 bytes.
        return static_cast<std::size_t>(c.textLength) + 1;
    default:
        // Meant for DBTYPE_I4, but any type without a case of its own lands here, so a new column
        // type of another size needs its own case first.
        return 4;
    }
}

// Rounds an offset up to the next multiple of the alignment and leaves an exact multiple as it is:
// 59 with 4 gives 62 / 4 * 4 = 60, and 64 with 8 stays 64. The division has to come before the
// multiplication. The alignment must not be 0.
std::size_t Align(std::size_t offset, std::size_t alignment)
{
    return (offset + alignment - 1) / alignment * alignment;
}

} // namespace

// Turns the column rows into OLE DB bindings and a record layout, walking them once with a running
// offset. The rows are referenced, not copied, and GetColumnMap and CreateInstance read them again
// later, so the array has to outlive the object; the arrays above have static storage.
CSchemaDAB::CSchemaDAB(const char* className, const CSchemaColumn* columns, int count)
    : m_className(className), m_schema(columns), m_schemaCount(count)
{
    m_accessorName = className;
    std::vector<DBBINDING> bindings;
    std::size_t offset = 0;
    for (int i = 0; i < count; ++i) {
        const CSchemaColumn& c = columns[i];
        DBBINDING b{};
        // OLE DB counts columns from 1, since ordinal 0 is the bookmark column. Unnamed rows count
        // as well.
        b.iOrdinal = static_cast<DBORDINAL>(i) + 1;
        b.wType = c.type;
        b.cbMaxLen = BufferSize(c);
        // Numbers are aligned to their own size and text to 1, so text starts right where the
        // previous field ended. In kDevicesColumns, Simulate ends at 66, IPAddress takes the 17
        // bytes from 66 to 82, and TCPPort moves from 83 up to 84.
        offset = Align(offset, c.type == DBTYPE_STR ? 1 : b.cbMaxLen);
        b.obValue = offset;
        // Kept for each row, unnamed ones included, so that m_offsets has the same index as the
        // schema rows and the bindings. GetColumnMap relies on that.
        m_offsets.push_back(offset);
        offset += b.cbMaxLen;
        b.dwPart = DBPART_VALUE;
        // A nullable column gets a 4-byte status directly after its value, aligned to 4, where the
        // provider reports NULL. In kDevicesColumns, Parameters has its value at 96 and its status
        // at 100, which moves ReadTimeout to 104. Changing a column's nullability therefore shifts
        // the offsets behind it.
        if (c.nullable) {
            offset = Align(offset, 4);
            b.obStatus = offset;
            b.dwPart |= DBPART_STATUS;
            offset += 4;
        }
        bindings.push_back(b);
    }
    // The record length is rounded up to 8, the largest alignment used, so that in an array of
    // records the DBTYPE_R8 fields of every record stay aligned. For kDevicesColumns the last
    // field ends at 138 and the record takes 144 bytes.
    SetRecordLayout(bindings, Align(offset, 8));
}

// Makes a further access object with the same columns for a table whose name is this one's plus a
// suffix: Devices with the suffix _A becomes Devices_A. The parent name is taken as given, so the
// caller passes it complete, with any suffix it needs. The object is a new one to which nothing
// here keeps a pointer.
CDataAccessBase* CSchemaDAB::CreateInstance(std::string_view parentTableName, std::string_view suffix)
{
    // A plain CSchemaDAB is enough, even when this object is of a derived class, because the
    // derived constructors below only choose the arguments passed here. The constructor works out
    // the bindings and offsets afresh from the shared rows.
    auto* copy = new CSchemaDAB(m_className, m_schema, m_schemaCount);
    copy->CopyDefinition(*this);
    // Links do not chain: a copy made from a copy takes over its link, so it points to the first
    // object and not to the one in between.
    copy->SetLink(GetLink() ? GetLink() : this);
    // The names are set after CopyDefinition, so they hold whatever that call has put there.
    copy->m_tableName = m_tableName + CString(suffix);
    copy->m_parentTableName = CString(parentTableName);
    return copy;
}

// Called in two steps: with a null array it only reports the count, then with an array of at least
// that many descriptors it fills them. The count includes the unnamed columns, so for
// kDeviceParametersColumns it is 39 although only 12 columns get a definition. Returns 0 on
// success and 1 when a column could not be defined; the result has to be compared with 0, because
// SUCCEEDED also accepts 1.
HRESULT CSchemaDAB::GetColumnMap(int& count, CDABColumnInfo* descriptors)
{
    count = m_schemaCount;
    if (!descriptors)
        return 0;
    const auto& bindings = GetBindings();
    // All bindings are filled in before the first DefineColumn call, which is handed the whole
    // array. Unnamed columns get their binding here and nothing more.
    for (int i = 0; i < m_schemaCount; ++i)
        descriptors[i].binding = bindings[static_cast<std::size_t>(i)];
    for (int i = 0; i < m_schemaCount; ++i) {
        const CSchemaColumn& c = m_schema[i];
        if (!c.name)
            continue;
        // The column is identified by its offset in the record, not by its index; each row takes
        // at least 2 bytes, so no two share an offset. The order of the fields differs from that
        // of a CSchemaColumn row: shown and role come before the list order.
        CDABColumnDefinition d{m_offsets[static_cast<std::size_t>(i)],
                               c.name,
                               c.captionId,
                               c.refTable,
                               c.shown,
                               c.role,
                               c.listOrder,
                               c.width,
                               c.alignment};
        // Stops at the first column that fails; the descriptors filled up to then stay as they
        // are.
        if (!DefineColumn(d, m_schemaCount, descriptors, this))
            return 1;
    }
    return 0;
}

// Defines the constructor of one table class. std::size takes the number of rows from the array
// itself, so a row added above is counted without further change, but Columns has to be a real
// array and not a pointer.
#define ZRL_SCHEMA_DAB(ClassName, Record, Columns)                                                                     \
    ClassName::ClassName() : CSchemaDAB(Record, Columns, static_cast<int>(std::size(Columns))) {}

// The text is the accessor name and need not follow the class or table name: the one class
// CRootTablesDAB serves the five fixed root tables as CRootAccessor, and CFoldersDAB serves three
// folder levels as CFolders1Accessor.
ZRL_SCHEMA_DAB(CRootTablesDAB, "CRootAccessor", kRootTablesColumns)
ZRL_SCHEMA_DAB(CDevicesDAB, "CDevicesAccessor", kDevicesColumns)
ZRL_SCHEMA_DAB(CFoldersDAB, "CFolders1Accessor", kFoldersColumns)
ZRL_SCHEMA_DAB(CInspectionStatisticsFoldersDAB, "CInspectionStatisticsFoldersAccessor",
               kInspectionStatisticsFoldersColumns)
ZRL_SCHEMA_DAB(CDataItemsDAB, "CDataItemsAccessor", kDataItemsColumns)
ZRL_SCHEMA_DAB(CInspectionStatisticsDataItemsDAB, "CInspectionStatisticsDataItemsAccessor",
               kInspectionStatisticsDataItemsColumns)
ZRL_SCHEMA_DAB(CConversionsDAB, "CConversionsAccessor", kConversionsColumns)
ZRL_SCHEMA_DAB(CDeviceParametersDAB, "CDeviceParametersAccessor", kDeviceParametersColumns)
ZRL_SCHEMA_DAB(CSimulationSignalsDAB, "CSimulationSignalsAccessor", kSimulationSignalsColumns)
ZRL_SCHEMA_DAB(CLimitAlarmDefinitionsDAB, "CLimitAlarmDefinitionsAccessor", kLimitAlarmDefinitionsColumns)
ZRL_SCHEMA_DAB(CDigitalAlarmDefinitionsDAB, "CDigitalAlarmDefinitionsAccessor", kDigitalAlarmDefinitionsColumns)

#undef ZRL_SCHEMA_DAB

namespace {

// One table of the tree: what InstallTarnwickTables copies into the access object, and the
// function that makes that object. The column layout is not here; it comes with the class that
// make creates.
struct CTableDefinition
{
    const char* table;
    // The parent is given by table name, so renaming a table means changing the rows that name it
    // here, and the reference columns above that point to it.
    const char* parent;
    int kind;
    int recordType;
    // Not unique: the three folder tables share 12 and the four data item tables share 14, so it
    // cannot serve as a key for a single table.
    int tableNumber;
    int image;
    // Differs from image only for the folder tables, which use 1 and 13; the data item tables have
    // -1 for both.
    int selectedImage;
    int fixed;
    const char* viewClass;
    CSchemaDAB* (*make)();
};

// Gives the table classes one common function signature, so that kTables can hold a plain function
// pointer for each. Every call makes a new object, which the caller has to take over.
template <class T>
CSchemaDAB* Make()
{
    return new T;
}

// A parent is listed before its children, and the top rows hang under Root, which is no row here.
// The rows that serve as a parent have kind 2, the others 3. Nesting is spelled out level by
// level: DataItems1 lies under Devices, and DataItems2, DataItems3 and DataItems4 under Folders1,
// Folders2 and Folders3. Folders thus go three deep, and a fourth level would take two more rows,
// one for the folders and one for their data items.
const CTableDefinition kTables[] = {
    {"AddressSpaceRoot", "Root", 2, 204, 1, 3, 3, 1, nullptr, Make<CRootTablesDAB>},
    {"ConversionsRoot", "Root", 2, 204, 2, 4, 4, 1, nullptr, Make<CRootTablesDAB>},
    {"DeviceParametersRoot", "Root", 2, 204, 3, 5, 5, 1, nullptr, Make<CRootTablesDAB>},
    {"SimulationSignalsRoot", "Root", 2, 204, 4, 6, 6, 1, nullptr, Make<CRootTablesDAB>},
    {"AlarmDefinitionsRoot", "Root", 2, 204, 5, 7, 7, 1, nullptr, Make<CRootTablesDAB>},
    {"Conversions", "ConversionsRoot", 3, 40503, 6, 8, 8, 0, "CConversionView", Make<CConversionsDAB>},
    {"DeviceParameters", "DeviceParametersRoot", 3, 207, 7, 9, 9, 0, "CDeviceParametersView",
     Make<CDeviceParametersDAB>},
    {"SimulationSignals", "SimulationSignalsRoot", 3, 40504, 8, 10, 10, 0, "CSignalView", Make<CSimulationSignalsDAB>},
    {"LimitAlarmDefinitions", "AlarmDefinitionsRoot", 3, 40501, 9, 11, 11, 0, "CLimitAlarmView",
     Make<CLimitAlarmDefinitionsDAB>},
    {"DigitalAlarmDefinitions", "AlarmDefinitionsRoot", 3, 40500, 10, 12, 12, 0, "CDigitalAlarmView",
     Make<CDigitalAlarmDefinitionsDAB>},
    {"Devices", "AddressSpaceRoot", 2, 201, 11, 0, 0, 0, "CDeviceView", Make<CDevicesDAB>},
    {"Folders1", "Devices", 2, 40502, 12, 1, 13, 0, "CFolder1View", Make<CFoldersDAB>},
    {"Folders2", "Folders1", 2, 40502, 12, 1, 13, 0, "CFolder1View", Make<CFoldersDAB>},
    {"Folders3", "Folders2", 2, 40502, 12, 1, 13, 0, "CFolder1View", Make<CFoldersDAB>},
    {"DataItems1", "Devices", 3, 203, 14, -1, -1, 0, "CDataItemView", Make<CDataItemsDAB>},
    {"DataItems2", "Folders1", 3, 203, 14, -1, -1, 0, "CDataItemView", Make<CDataItemsDAB>},
    {"DataItems3", "Folders2", 3, 203, 14, -1, -1, 0, "CDataItemView", Make<CDataItemsDAB>},
    {"DataItems4", "Folders3", 3, 203, 14, -1, -1, 0, "CDataItemView", Make<CDataItemsDAB>},
    {"InspectionStatisticsFolders", "Devices", 2, 158, 13, 1, 13, 1, "CInspectionStatisticsFolderView",
     Make<CInspectionStatisticsFoldersDAB>},
    {"InspectionStatisticsDataItems", "InspectionStatisticsFolders", 3, 157, 15, 2, 2, 1,
     "CInspectionStatisticsDataItemView", Make<CInspectionStatisticsDataItemsDAB>},
};

// Fills the registry with one new access object per row of kTables, in row order.
// RegisterTarnwickTables passes on its address, so its signature has to fit what
// RegisterSchemaTables takes.
void InstallTarnwickTables(CTablesDef& tables)
{
    // The root goes in first, ahead of the tables that name Root as their parent. Starting from an
    // empty list, it has index 0, AddressSpaceRoot 1 and InspectionStatisticsDataItems 20.
    tables.m_tables.push_back(new CRootDAB);
    tables.m_upgradeManager = new CTarnwickUpgradeManager;
    for (const CTableDefinition& d : kTables) {
        // Owned here while its fields are filled, so an exception on the way frees it; release
        // below hands the bare pointer to the registry.
        std::unique_ptr<CSchemaDAB> table(d.make());
        table->m_tableName = d.table;
        table->m_parentTableName = d.parent;
        table->m_kind = d.kind;
        table->m_recordType = d.recordType;
        table->m_tableNumber = d.tableNumber;
        table->m_image = d.image;
        table->m_selectedImage = d.selectedImage;
        table->m_fixed = d.fixed;
        table->m_treeFlag = 1;
        // Null for the five root tables, which name no view class.
        table->m_viewClass = d.viewClass;
        // Found by name, so the text must match the first row of kTables; if it did not,
        // m_addressSpaceTable would silently stay unset. The pointer is a second reference to an
        // object held in m_tables, not a second owner.
        if (table->m_tableName == "AddressSpaceRoot")
            tables.m_addressSpaceTable = table.get();
        tables.m_tables.push_back(table.release());
    }
}

} // namespace

// Builds the version resource from the version constants and registers it under the usual version
// resource type and id, so that code asking for version information can find it.
void RegisterTarnwickVersion()
{
    // Built on the first call only; a later call registers the same block again. Being static, the
    // bytes stay valid after the function returns.
    static const std::string block = [] {
        VS_FIXEDFILEINFO fixed{};
        fixed.dwSignature = VS_FFI_SIGNATURE;
        fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
        fixed.dwFileVersionMS = fixed.dwProductVersionMS = (kTarnwickVersion[0] << 16) | kTarnwickVersion[1];
        fixed.dwFileVersionLS = fixed.dwProductVersionLS = (kTarnwickVersion[2] << 16) | kTarnwickVersion[3];
        // Joins the same four parts in the same order, so the readable version agrees with the
        // packed one. File and product version are always equal, in both forms.
        const std::string version = std::to_string(kTarnwickVersion[0]) + "." + std::to_string(kTarnwickVersion[1]) +
                                    "." + std::to_string(kTarnwickVersion[2]) + "." +
                                    std::to_string(kTarnwickVersion[3]);
        return zrl::BuildVersionBlock(fixed, 0x0409, 1200,
                                      {{"CompanyName", kTarnwickCompany},
                                       {"ProductName", kTarnwickProduct},
                                       {"ProductVersion", version},
                                       {"FileVersion", version}});
    }();
    zrl::RegisterResource(zrl::kVersionResource, zrl::kVersionInfoId, block);
}

// Builds no table itself: it only hands over the function, and the tables come into being when
// that is called with a registry. As it is noexcept, an exception thrown during registration would
// end the program.
void RegisterTarnwickTables() noexcept
{
    RegisterSchemaTables(&InstallTarnwickTables);
}
