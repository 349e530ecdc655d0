/*
 * Describes how the columns of a fetched row land in a plain row struct, for the address-space
 * tables and for DeletedObjects. Each Layout() lists its bindings (ordinal, OLE DB type, member,
 * nullable) at compile time and turns them, on the first call, into one shared COPCRowLayout that
 * later calls return by reference. MakeLayout adds the struct's size and the offset of its status
 * array, so that a raw row buffer can be handled without knowledge of its struct. The structs, the
 * binding lists and the tables' column order must be changed together.
 */
#include "Runtime/ZRLRowLayouts.h"

#include <iterator>

namespace {

// N is deduced from the binding array, so no column count is written by hand. The array is taken
// by reference and has static storage in each caller, so it stays valid for as long as the static
// layout made from it.
template <class Row, std::size_t N>
COPCRowLayout MakeLayout(const COPCColumnBinding (&columns)[N])
{
    // Compares counts only: ZRLDeviceRow passes with 19 bindings and `status[19]`, and a twentieth
    // binding alone would stop the build. A wrong ordinal, or two members of the same type
    // swapped, still compiles and has to be checked against the table.
    static_assert(std::size(decltype(Row::status){}) == N, "one status per column");
    return COPCRowLayout{columns, sizeof(Row), offsetof(Row, status)};
}

} // namespace

// `Row` is not a parameter of the macro: it is looked up where the macro is used, so each Layout()
// declares its `using Row` before the list. The one-letter names are undefined again at the end of
// the file to keep them from clashing with other identifiers.
#define C(ordinal, type, member, nullable) OPC_COLUMN(Row, ordinal, type, member, nullable)
// Takes no type argument, unlike C; the member must be a COPCTextColumn.
#define T(ordinal, member, nullable) OPC_TEXT_COLUMN(Row, ordinal, member, nullable)

const COPCRowLayout& ZRLDeviceRow::Layout()
{
    using Row = ZRLDeviceRow;
    // The type must fit the member's storage: DBTYPE_I4 fills a four-byte LONG, DBTYPE_BOOL a
    // two-byte VARIANT_BOOL. A wider type than the member would overwrite its neighbour.
    static constexpr COPCColumnBinding kColumns[] = {
        C(1, DBTYPE_I4, ID, false),
        C(2, DBTYPE_I4, ParentID, false),
        T(3, Name, false),
        C(4, DBTYPE_I4, Sequence, false),
        C(5, DBTYPE_BOOL, Simulate, false),
        T(6, IPAddress, false),
        C(7, DBTYPE_I4, TCPPort, false),
        C(8, DBTYPE_I4, Address, false),
        C(9, DBTYPE_I4, Type, false),
        C(10, DBTYPE_I4, Parameters, true),
        C(11, DBTYPE_I4, ReadTimeout, false),
        C(12, DBTYPE_I4, WriteTimeout, false),
        C(13, DBTYPE_I4, TimeoutsToSuspend, false),
        C(14, DBTYPE_I4, SuspendPeriodBeforeRead, false),
        C(15, DBTYPE_I4, SuspendPeriod, false),
        C(16, DBTYPE_I4, MaxMergeBits, false),
        C(17, DBTYPE_I4, MaxMergeWords, false),
        C(18, DBTYPE_I4, EventLoggingPort, false),
        C(19, DBTYPE_BOOL, EventLoggingEnabled, false),
    };
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static const COPCRowLayout kLayout = MakeLayout<Row>(kColumns);
    return kLayout;
}

const COPCRowLayout& ZRLFolderRow::Layout()
{
    using Row = ZRLFolderRow;
    static constexpr COPCColumnBinding kColumns[] = {
        C(1, DBTYPE_I4, ID, false),       C(2, DBTYPE_I4, ParentID, false),   T(3, Name, false),
        C(4, DBTYPE_I4, Sequence, false), C(5, DBTYPE_BOOL, Simulate, false),
    };
    static const COPCRowLayout kLayout = MakeLayout<Row>(kColumns);
    return kLayout;
}

const COPCRowLayout& ZRLInspectionStatisticsFolderRow::Layout()
{
    using Row = ZRLInspectionStatisticsFolderRow;
    // Differs from the other folder tables: NoConfig stands fourth and Sequence fifth, and there
    // is no Simulate. NoConfig is a DBTYPE_I2 here but a DBTYPE_BOOL in the item tables, so
    // neither list can be copied from the other.
    static constexpr COPCColumnBinding kColumns[] = {
        C(1, DBTYPE_I4, ID, false),       C(2, DBTYPE_I4, ParentID, false), T(3, Name, false),
        C(4, DBTYPE_I2, NoConfig, false), C(5, DBTYPE_I4, Sequence, false),
    };
    static const COPCRowLayout kLayout = MakeLayout<Row>(kColumns);
    return kLayout;
}

const COPCRowLayout& ZRLDataItemRow::Layout()
{
    using Row = ZRLDataItemRow;
    static constexpr COPCColumnBinding kColumns[] = {
        C(1, DBTYPE_I4, ID, false),
        C(2, DBTYPE_I4, ParentID, false),
        T(3, Name, false),
        C(4, DBTYPE_I4, Sequence, false),
        C(5, DBTYPE_BOOL, Monitor, false),
        C(6, DBTYPE_BOOL, Simulate, false),
        C(7, DBTYPE_I4, SimulationSignal, true),
        C(8, DBTYPE_BOOL, Vector, false),
        C(9, DBTYPE_I4, VectorLowerBound, false),
        C(10, DBTYPE_I4, VectorNumElements, false),
        C(11, DBTYPE_I4, SimulationType, false),
        T(12, ManualValue, true),
        C(13, DBTYPE_BOOL, UseConversion, false),
        C(14, DBTYPE_I4, Conversion, true),
        T(15, EUUnits, true),
        T(16, Description, true),
        T(17, CloseLabel, true),
        T(18, OpenLabel, true),
        T(19, DefDisplay, true),
        C(20, DBTYPE_I4, FgColor, false),
        C(21, DBTYPE_I4, BkColor, false),
        C(22, DBTYPE_BOOL, Blink, false),
        T(23, BMPFile, true),
        T(24, SoundFile, true),
        T(25, HTMLFile, true),
        T(26, AVIFile, true),
        C(27, DBTYPE_I4, LocationType, false),
        C(28, DBTYPE_I4, StartingAddress, false),
        C(29, DBTYPE_BOOL, BitField, false),
        C(30, DBTYPE_I4, BitNumber, false),
        C(31, DBTYPE_I4, BitCount, false),
        C(32, DBTYPE_I4, ModbusType, false),
        C(33, DBTYPE_I4, DataLength, false),
        C(34, DBTYPE_BOOL, GenerateAlarms, false),
        T(35, MessagePrefix, true),
        C(36, DBTYPE_I4, DigitalAlarmDefinition, true),
        C(37, DBTYPE_I4, LimitAlarmDefinition, true),
        C(38, DBTYPE_BOOL, NoConfig, false),
    };
    static const COPCRowLayout kLayout = MakeLayout<Row>(kColumns);
    return kLayout;
}

const COPCRowLayout& ZRLInspectionStatisticsItemRow::Layout()
{
    using Row = ZRLInspectionStatisticsItemRow;
    // Not a prefix of the data item list: from column 6 on the ordinals differ, for example
    // EUUnits is 6 here and 15 there.
    static constexpr COPCColumnBinding kColumns[] = {
        C(1, DBTYPE_I4, ID, false),
        C(2, DBTYPE_I4, ParentID, false),
        T(3, Name, false),
        C(4, DBTYPE_I4, Sequence, false),
        C(5, DBTYPE_BOOL, Monitor, false),
        T(6, EUUnits, true),
        T(7, Description, true),
        T(8, CloseLabel, true),
        T(9, OpenLabel, true),
        T(10, DefDisplay, true),
        C(11, DBTYPE_I4, FgColor, false),
        C(12, DBTYPE_I4, BkColor, false),
        C(13, DBTYPE_BOOL, Blink, false),
        T(14, BMPFile, true),
        T(15, SoundFile, true),
        T(16, HTMLFile, true),
        T(17, AVIFile, true),
        C(18, DBTYPE_BOOL, GenerateAlarms, false),
        T(19, MessagePrefix, true),
        C(20, DBTYPE_I4, DigitalAlarmDefinition, true),
        C(21, DBTYPE_I4, LimitAlarmDefinition, true),
        C(22, DBTYPE_BOOL, NoConfig, false),
        T(23, InspectFlag, false),
    };
    static const COPCRowLayout kLayout = MakeLayout<Row>(kColumns);
    return kLayout;
}

const COPCRowLayout& ZRLDeletedObjectRow::Layout()
{
    using Row = ZRLDeletedObjectRow;
    // Sequence and DeletedAt may be NULL, whereas TableID and ObjectID, which identify the deleted
    // row, are expected to hold values. DeletedAt is read as a DBTYPE_R8 into a double.
    static constexpr COPCColumnBinding kColumns[] = {
        C(1, DBTYPE_I4, Sequence, true),
        C(2, DBTYPE_R8, DeletedAt, true),
        C(3, DBTYPE_I4, TableID, false),
        C(4, DBTYPE_I4, ObjectID, false),
    };
    static const COPCRowLayout kLayout = MakeLayout<Row>(kColumns);
    return kLayout;
}

#undef C
#undef T
