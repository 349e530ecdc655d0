/*
 * Describes how the columns of five definition tables land in row structures and turns the filled
 * rows into COM objects. Each Layout function pairs column ordinals with member offsets, which
 * lets generic loading code fill a row without knowing its type. A row then goes to a factory or
 * to CreateDeviceParametersRecord, both of which take an in/out object pointer: null asks for a
 * new object, anything else is updated. One factory keeps whole rows as records, while the
 * server's factory builds conversions and signals and sends alarm rows to creators set at run
 * time, falling back to row records.
 */
#include "Runtime/ZRLDefinitions.h"

#include "RuntimeLIB/addressspace/OPCConversion.h"
#include "RuntimeLIB/addressspace/OPCSimulationSignal.h"
#include "platform/base/critical_section.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace {

// Taking the array by reference lets the compiler deduce N, so a column added without a matching
// status entry stops the build instead of shifting the statuses at run time.
template <class Row, std::size_t N>
COPCRowLayout MakeLayout(const COPCColumnBinding (&columns)[N])
{
    static_assert(std::size(decltype(Row::status){}) == N, "one status per column");
    return COPCRowLayout{columns, sizeof(Row), offsetof(Row, status)};
}

// Records therefore hold -1 or 0 for a database boolean. Code that reads them should test for
// nonzero, not compare with 1.
LONG Flag(VARIANT_BOOL value) noexcept
{
    return static_cast<LONG>(value); // sign extension: true (-1) stays -1
}

} // namespace

// Both macros expect a local alias named Row for the structure being described, and both are
// undefined again after the last layout.
#define C(ordinal, type, member) OPC_COLUMN(Row, ordinal, type, member, false)
#define T(ordinal, member) OPC_TEXT_COLUMN(Row, ordinal, member, false)

// The layout is built on the first call and shared afterwards. Initialization of a local static is
// thread-safe, so loads on different threads may make that first call together.
const COPCRowLayout& ZRLConversionRow::Layout()
{
    using Row = ZRLConversionRow;
    static constexpr COPCColumnBinding kColumns[] = {
        C(1, DBTYPE_I4, ID),        C(2, DBTYPE_I4, ParentID),  T(3, Name),
        C(4, DBTYPE_I4, Sequence),  C(5, DBTYPE_I4, Type),      C(6, DBTYPE_R8, LowEU),
        C(7, DBTYPE_R8, HighEU),    C(8, DBTYPE_R8, LowIR),     C(9, DBTYPE_R8, HighIR),
        C(10, DBTYPE_I4, Clamping), C(11, DBTYPE_R8, LowClamp), C(12, DBTYPE_R8, HighClamp),
    };
    static const COPCRowLayout kLayout = MakeLayout<Row>(kColumns);
    return kLayout;
}

const COPCRowLayout& ZRLSimulationSignalRow::Layout()
{
    using Row = ZRLSimulationSignalRow;
    static constexpr COPCColumnBinding kColumns[] = {
        C(1, DBTYPE_I4, ID),        C(2, DBTYPE_I4, ParentID),  T(3, Name),
        C(4, DBTYPE_I4, Sequence),  C(5, DBTYPE_I4, Type),      C(6, DBTYPE_R8, Position),
        C(7, DBTYPE_R8, Amplitude), C(8, DBTYPE_R8, Period),    C(9, DBTYPE_R8, Phase),
        C(10, DBTYPE_R8, Ratio),    C(11, DBTYPE_I4, NumSteps),
    };
    static const COPCRowLayout kLayout = MakeLayout<Row>(kColumns);
    return kLayout;
}

const COPCRowLayout& ZRLDigitalAlarmDefinitionRow::Layout()
{
    using Row = ZRLDigitalAlarmDefinitionRow;
    static constexpr COPCColumnBinding kColumns[] = {
        C(1, DBTYPE_I4, ID),
        C(2, DBTYPE_I4, ParentID),
        T(3, Name),
        C(4, DBTYPE_I4, Sequence),
        C(5, DBTYPE_R8, UpdateRate),
        C(6, DBTYPE_BOOL, ReturnToNormalEnable),
        T(7, ReturnToNormalMessageBody),
        C(8, DBTYPE_BOOL, Enable),
        C(9, DBTYPE_BOOL, AlarmValue),
        T(10, MessageBody),
        C(11, DBTYPE_I4, Severity),
        C(12, DBTYPE_BOOL, AckRequired),
    };
    static const COPCRowLayout kLayout = MakeLayout<Row>(kColumns);
    return kLayout;
}

// Expands to the five columns of one alarm limit. The limit is a nested structure, so each offset
// is that of the limit within the row plus that of the field within the limit. The column name is
// joined from the argument, for example LoLo and Enable give LoLoEnable. There is no comma at the
// end; the place of use supplies it.
#define LIMIT(first, limit)                                                                                            \
    COPCColumnBinding{first, DBTYPE_BOOL, offsetof(Row, limit) + offsetof(Row::Limit, Enable),                         \
                      0,     false,       #limit "Enable"},                                                            \
        COPCColumnBinding{first + 1, DBTYPE_R8, offsetof(Row, limit) + offsetof(Row::Limit, Value),                    \
                          0,         false,     #limit "Value"},                                                       \
        COPCColumnBinding{first + 2,                                                                                   \
                          DBTYPE_STR,                                                                                  \
                          offsetof(Row, limit) + offsetof(Row::Limit, MessageBody),                                    \
                          decltype(Row::Limit::MessageBody)::kWidth,                                                   \
                          false,                                                                                       \
                          #limit "MessageBody"},                                                                       \
        COPCColumnBinding{first + 3, DBTYPE_I4, offsetof(Row, limit) + offsetof(Row::Limit, Severity),                 \
                          0,         false,     #limit "Severity"},                                                    \
        COPCColumnBinding                                                                                              \
    {                                                                                                                  \
        first + 4, DBTYPE_BOOL, offsetof(Row, limit) + offsetof(Row::Limit, AckRequired), 0, false,                    \
            #limit "AckRequired"                                                                                       \
    }

const COPCRowLayout& ZRLLimitAlarmDefinitionRow::Layout()
{
    using Row = ZRLLimitAlarmDefinitionRow;
    // Eight plain columns are followed by four limits of five columns each, 28 in all. Each LIMIT
    // must start five ordinals after the previous one: LoLo takes 9 to 13, Lo 14 to 18, Hi 19 to
    // 23 and HiHi 24 to 28.
    static constexpr COPCColumnBinding kColumns[] = {
        C(1, DBTYPE_I4, ID),
        C(2, DBTYPE_I4, ParentID),
        T(3, Name),
        C(4, DBTYPE_I4, Sequence),
        C(5, DBTYPE_R8, UpdateRate),
        C(6, DBTYPE_BOOL, ReturnToNormalEnable),
        T(7, ReturnToNormalMessageBody),
        C(8, DBTYPE_R8, DeadBand),
        LIMIT(9, LoLo),
        LIMIT(14, Lo),
        LIMIT(19, Hi),
        LIMIT(24, HiHi),
    };
    static const COPCRowLayout kLayout = MakeLayout<Row>(kColumns);
    return kLayout;
}

#undef LIMIT

namespace {

// The names are spelled out as literals because the bindings are built in a constant expression
// and keep pointers to text that must outlive them.
constexpr const char* kDiagnosticNames[21] = {
    "DiagnosticCode00", "DiagnosticCode01", "DiagnosticCode02", "DiagnosticCode03", "DiagnosticCode04",
    "DiagnosticCode05", "DiagnosticCode06", "DiagnosticCode07", "DiagnosticCode08", "DiagnosticCode09",
    "DiagnosticCode10", "DiagnosticCode11", "DiagnosticCode12", "DiagnosticCode13", "DiagnosticCode14",
    "DiagnosticCode15", "DiagnosticCode16", "DiagnosticCode17", "DiagnosticCode18", "DiagnosticCode19",
    "DiagnosticCode20",
};

// Builds the table in three parts: 16 columns listed by hand, 21 diagnostic flags filled in by a
// loop, and the two swap flags, which makes 39. Array index and ordinal differ by one throughout.
constexpr std::array<COPCColumnBinding, 39> DeviceParametersColumns()
{
    using Row = ZRLDeviceParametersRow;
    std::array<COPCColumnBinding, 39> columns = {{
        C(1, DBTYPE_I4, ID),
        C(2, DBTYPE_I4, ParentID),
        T(3, Name),
        C(4, DBTYPE_I4, Sequence),
        C(5, DBTYPE_I4, ReadCoilStatus_MaxCoils),
        C(6, DBTYPE_I4, ReadInputStatus_MaxInputs),
        C(7, DBTYPE_I4, ReadHoldingRegisters_MaxRegisters),
        C(8, DBTYPE_I4, ReadInputRegisters_MaxRegisters),
        C(9, DBTYPE_BOOL, Program484_Supported),
        C(10, DBTYPE_BOOL, Poll484_Supported),
        C(11, DBTYPE_BOOL, ProgramGeneral_Supported),
        C(12, DBTYPE_BOOL, PollGeneral_Supported),
        C(13, DBTYPE_I4, ForceMultipleCoils_MaxCoils),
        C(14, DBTYPE_I4, LoadMultipleRegisters_MaxRegisters),
        C(15, DBTYPE_I4, Program_BufferSize),
        C(16, DBTYPE_I4, ExtendedMemorySize),
    }};
    // Each flag is an element of one array member, so its offset is the array's plus i elements.
    // For i = 0 this fills index 16 with ordinal 17; for i = 20 it fills index 36 with ordinal 37,
    // just before the swap flags.
    for (std::size_t i = 0; i < 21; ++i)
        columns[16 + i] =
            COPCColumnBinding{17 + i, DBTYPE_BOOL, offsetof(Row, DiagnosticCode) + i * sizeof(VARIANT_BOOL),
                              0,      false,       kDiagnosticNames[i]};
    columns[37] = C(38, DBTYPE_BOOL, WordSwap);
    columns[38] = C(39, DBTYPE_BOOL, SwapBits);
    return columns;
}

// Evaluating this at compile time turns an index outside the array into a build error.
constexpr std::array<COPCColumnBinding, 39> kDeviceParametersColumns = DeviceParametersColumns();

} // namespace

const COPCRowLayout& ZRLDeviceParametersRow::Layout()
{
    using Row = ZRLDeviceParametersRow;
    // MakeLayout takes a plain array, so this std::array needs its own check that there is one
    // status per column.
    static_assert(std::size(decltype(Row::status){}) == kDeviceParametersColumns.size());
    static const COPCRowLayout kLayout{kDeviceParametersColumns, sizeof(Row), offsetof(Row, status)};
    return kLayout;
}

#undef C
#undef T

// ---- ZRLDeviceParametersRecord -------------------------------------------------------------------

HRESULT ZRLDeviceParametersRecord::SetFunctionLimits(const LONG limits[kZRLFunctionLimitCount])
{
    const zrl::CriticalSectionLock lock(m_lock);
    // An array parameter is really a pointer, so the compiler does not check its length. The
    // caller must supply all kZRLFunctionLimitCount values, because that many are copied whatever
    // was passed.
    std::copy_n(limits, kZRLFunctionLimitCount, m_values.functionLimits);
    return S_OK;
}

HRESULT ZRLDeviceParametersRecord::SetDiagnosticCodes(const LONG codes[kZRLDiagnosticCodeCount])
{
    const zrl::CriticalSectionLock lock(m_lock);
    // Replaces the whole list at once; there is no call that changes a single code.
    std::copy_n(codes, kZRLDiagnosticCodeCount, m_values.diagnosticCodes);
    return S_OK;
}

HRESULT ZRLDeviceParametersRecord::GetFunctionLimits(LONG limits[kZRLFunctionLimitCount])
{
    // The lock covers this call only. Code that needs limits, codes and swap flags from the same
    // update should call GetParameters, since separate getters can fall on either side of a
    // SetParameters call.
    const zrl::CriticalSectionLock lock(m_lock);
    std::copy_n(m_values.functionLimits, kZRLFunctionLimitCount, limits);
    return S_OK;
}

HRESULT ZRLDeviceParametersRecord::GetDiagnosticCodes(LONG codes[kZRLDiagnosticCodeCount])
{
    const zrl::CriticalSectionLock lock(m_lock);
    std::copy_n(m_values.diagnosticCodes, kZRLDiagnosticCodeCount, codes);
    return S_OK;
}

HRESULT ZRLDeviceParametersRecord::SetWordSwap(LONG value)
{
    const zrl::CriticalSectionLock lock(m_lock);
    m_values.wordSwap = value;
    return S_OK;
}

HRESULT ZRLDeviceParametersRecord::GetWordSwap(LONG* value)
{
    const zrl::CriticalSectionLock lock(m_lock);
    *value = m_values.wordSwap;
    return S_OK;
}

HRESULT ZRLDeviceParametersRecord::GetSwapBits(LONG* value)
{
    const zrl::CriticalSectionLock lock(m_lock);
    *value = m_values.swapBits;
    return S_OK;
}

HRESULT ZRLDeviceParametersRecord::SetSwapBits(LONG value)
{
    const zrl::CriticalSectionLock lock(m_lock);
    m_values.swapBits = value;
    return S_OK;
}

HRESULT ZRLDeviceParametersRecord::SetParameters(const ZRLDeviceParameters* parameters)
{
    if (parameters == nullptr)
        return E_POINTER;
    const zrl::CriticalSectionLock lock(m_lock);
    // The structure is replaced in one step under the lock, so a concurrent reader gets all the
    // old values or all the new ones.
    m_values = *parameters;
    return S_OK;
}

HRESULT ZRLDeviceParametersRecord::GetParameters(ZRLDeviceParameters* parameters)
{
    if (parameters == nullptr)
        return E_POINTER;
    const zrl::CriticalSectionLock lock(m_lock);
    *parameters = m_values;
    return S_OK;
}

// Rearranges a table row into the arrays that a record serves. ID, ParentID, Name and Sequence are
// not carried over, so a record does not know which row it came from.
ZRLDeviceParameters ZRLDeviceParametersFromRow(const ZRLDeviceParametersRow& row) noexcept
{
    ZRLDeviceParameters p{};
    // The position in this list is the index readers use, so the order is part of the contract.
    // The first and last entries have no column and stay 0; the twelve columns between them fill
    // indexes 1 to 12.
    const LONG limits[kZRLFunctionLimitCount] = {
        0,
        row.ReadCoilStatus_MaxCoils,
        row.ReadInputStatus_MaxInputs,
        row.ReadHoldingRegisters_MaxRegisters,
        row.ReadInputRegisters_MaxRegisters,
        Flag(row.Program484_Supported),
        Flag(row.Poll484_Supported),
        Flag(row.ProgramGeneral_Supported),
        Flag(row.PollGeneral_Supported),
        row.ForceMultipleCoils_MaxCoils,
        row.LoadMultipleRegisters_MaxRegisters,
        row.Program_BufferSize,
        row.ExtendedMemorySize,
        0,
    };
    std::copy_n(limits, kZRLFunctionLimitCount, p.functionLimits);
    // Codes are stored one place higher than in the row, with entry 0 fixed at 0.
    // DiagnosticCode[0] goes to index 1 and DiagnosticCode[20] to index 21.
    p.diagnosticCodes[0] = 0;
    for (std::size_t i = 0; i < 21; ++i)
        p.diagnosticCodes[i + 1] = Flag(row.DiagnosticCode[i]);
    p.wordSwap = Flag(row.WordSwap);
    p.swapBits = Flag(row.SwapBits);
    return p;
}

// Creates a record when the pointer passed in is null and otherwise updates the given one. Both
// paths end in SetParameters, so a new record and a refreshed one get their values in the same
// way.
HRESULT CreateDeviceParametersRecord(const ZRLDeviceParametersRow& row, IZRLDeviceParameters** record)
{
    if (record == nullptr)
        return E_POINTER;
    if (*record == nullptr) {
        zrl::ComPtr<zrl::ComObject<ZRLDeviceParametersRecord>> created;
        const HRESULT hr = zrl::CreateObject(created);
        if (FAILED(hr))
            return hr;
        *record = created.Detach();
    }
    const ZRLDeviceParameters values = ZRLDeviceParametersFromRow(row);
    return (*record)->SetParameters(&values);
}

// ---- Row records -----------------------------------------------------------------------------

namespace {

// Holds one row of any table behind an interface that knows only an address and a size. The caller
// must know which row type it is dealing with, since the size is all that is compared.
template <class Row>
class ZRLDefinitionRowRecord : public zrl::ComObjectRoot, public IZRLDefinitionRow
{
    // Rows are moved with memcpy, which is valid only for trivially copyable types. A member such
    // as a string object would stop the build here.
    static_assert(std::is_trivially_copyable_v<Row>);

public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLDefinitionRowRecord)
    ZRL_INTERFACE_ENTRY(IZRLDefinitionRow)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetRow(void* row, std::size_t size) override
    {
        if (row == nullptr)
            return E_POINTER;
        // The size must match exactly; neither a shorter nor a longer buffer is filled in part.
        if (size != sizeof(Row))
            return E_INVALIDARG;
        const zrl::CriticalSectionLock lock(m_lock);
        std::memcpy(row, &m_row, sizeof(Row));
        return S_OK;
    }
    HRESULT SetRow(const void* row, std::size_t size) override
    {
        if (row == nullptr)
            return E_POINTER;
        if (size != sizeof(Row))
            return E_INVALIDARG;
        const zrl::CriticalSectionLock lock(m_lock);
        std::memcpy(&m_row, row, sizeof(Row));
        return S_OK;
    }

private:
    CRITICAL_SECTION m_lock;
    // Value-initialized, so a record read before its first SetRow gives zeros rather than leftover
    // memory.
    Row m_row ZRL_GUARDED_BY(m_lock){};
};

// Creates a row record or refreshes the one passed in. The caller's pointer is written only after
// SetRow has succeeded, so a failure leaves it as it was.
template <class Row>
HRESULT CreateRowRecord(const Row& row, IUnknown** object)
{
    if (object == nullptr)
        return E_POINTER;
    zrl::ComPtr<IZRLDefinitionRow> record;
    if (*object == nullptr) {
        zrl::ComPtr<zrl::ComObject<ZRLDefinitionRowRecord<Row>>> created;
        const HRESULT hr = zrl::CreateObject(created);
        if (FAILED(hr))
            return hr;
        record = created.Get();
    } else {
        // The object passed in must itself be a row record. One that does not offer this interface
        // makes the call fail with the query's result and is not replaced.
        const HRESULT hr = (*object)->QueryInterface(IZRLDefinitionRow::kIID, reinterpret_cast<void**>(&record));
        if (FAILED(hr))
            return hr;
    }
    const HRESULT hr = record->SetRow(&row, sizeof row);
    if (FAILED(hr))
        return hr;
    // After a refresh the caller already owns a reference, so the one taken by the query is simply
    // dropped with the local pointer.
    if (*object == nullptr)
        *object = record.Detach();
    return S_OK;
}

} // namespace

HRESULT ZRLRowDefinitionFactory::CreateConversion(const ZRLConversionRow& row, IUnknown** object)
{
    // Row is deduced from the argument here and in the three functions below, so each table gets
    // its own record type with its own size check.
    return CreateRowRecord(row, object);
}

HRESULT ZRLRowDefinitionFactory::CreateSimulationSignal(const ZRLSimulationSignalRow& row, IUnknown** object)
{
    return CreateRowRecord(row, object);
}

HRESULT ZRLRowDefinitionFactory::CreateDigitalAlarmDefinition(const ZRLDigitalAlarmDefinitionRow& row,
                                                              IUnknown** object)
{
    return CreateRowRecord(row, object);
}

HRESULT ZRLRowDefinitionFactory::CreateLimitAlarmDefinition(const ZRLLimitAlarmDefinitionRow& row, IUnknown** object)
{
    return CreateRowRecord(row, object);
}

// ---- The server's factory ------------------------------------------------------------------------

namespace {

// Runs a creator that takes its own interface in/out and hands back IUnknown in/out.
template <class Interface, class Create>
HRESULT CreateThrough(IUnknown** object, Create create)
{
    // The creator may fill in a new object, update the given one or swap it for another. The code
    // below sorts out these cases so that the caller's pointer holds exactly one reference
    // afterwards.
    if (object == nullptr)
        return E_POINTER;
    zrl::ComPtr<Interface> typed;
    if (*object != nullptr) {
        const HRESULT hr = (*object)->QueryInterface(Interface::kIID, reinterpret_cast<void**>(&typed));
        if (FAILED(hr))
            return hr;
    }
    // Remembered only for comparison, to find out whether the creator put a different object in
    // place.
    Interface* before = typed.Get();
    const HRESULT hr = create(typed.GetAddressOf());
    if (FAILED(hr))
        return hr;
    // If the creator kept the object, the caller's pointer and its reference are left alone. If it
    // supplied another one, or there was none before, the pointer is set anew.
    if (typed.Get() != before || *object == nullptr) {
        zrl::ComPtr<IUnknown> replacement;
        // COM identity is defined by a query for IUnknown, so the pointer is obtained that way
        // instead of by a cast. The old object is released only after this.
        if (typed)
            typed->QueryInterface(IUnknown::kIID, reinterpret_cast<void**>(&replacement));
        if (*object != nullptr)
            (*object)->Release();
        *object = replacement.Detach();
    }
    // Returns the creator's own result, so a success code other than S_OK reaches the caller.
    return hr;
}

} // namespace

HRESULT ZRLServerDefinitionFactory::CreateConversion(const ZRLConversionRow& row, IUnknown** object)
{
    // Only the fields that define the calculation are copied; ID, ParentID, Name and Sequence stay
    // behind. The leading :: in the call below is needed because this member function hides the
    // free function of the same name.
    ConversionDefinition definition;
    definition.Type = row.Type;
    definition.LowEU = row.LowEU;
    definition.HighEU = row.HighEU;
    definition.LowIR = row.LowIR;
    definition.HighIR = row.HighIR;
    definition.Clamping = row.Clamping;
    definition.LowClamp = row.LowClamp;
    definition.HighClamp = row.HighClamp;
    return CreateThrough<IOPCConversion>(
        object, [&](IOPCConversion** conversion) { return ::CreateConversion(definition, conversion); });
}

HRESULT ZRLServerDefinitionFactory::CreateSimulationSignal(const ZRLSimulationSignalRow& row, IUnknown** object)
{
    // Built in the same way as a conversion: the identifying columns are dropped, and an existing
    // signal is passed to the creator through CreateThrough.
    SimulationSignalDefinition definition;
    definition.Type = row.Type;
    definition.Position = row.Position;
    definition.Amplitude = row.Amplitude;
    definition.Period = row.Period;
    definition.Phase = row.Phase;
    definition.Ratio = row.Ratio;
    definition.NumSteps = row.NumSteps;
    return CreateThrough<IOPCSimulationSignal>(
        object, [&](IOPCSimulationSignal** signal) { return ::CreateSimulationSignal(definition, signal); });
}

namespace {
// Both start as null, which makes the server's factory keep alarm rows as plain row records. They
// are shared by all factories in the process and atomic because one thread may set them while
// another loads.
std::atomic<ZRLDigitalAlarmDefinitionCreator> g_digitalAlarmCreator{nullptr};
std::atomic<ZRLLimitAlarmDefinitionCreator> g_limitAlarmCreator{nullptr};
} // namespace

void ZRLSetAlarmDefinitionCreators(ZRLDigitalAlarmDefinitionCreator digital,
                                   ZRLLimitAlarmDefinitionCreator limit) noexcept
{
    // The two stores are separate steps, so a load running at the same time may see one new
    // creator and one old. Only rows handled afterwards are affected; passing null brings back the
    // row records.
    g_digitalAlarmCreator.store(digital);
    g_limitAlarmCreator.store(limit);
}

HRESULT ZRLServerDefinitionFactory::CreateDigitalAlarmDefinition(const ZRLDigitalAlarmDefinitionRow& row,
                                                                 IUnknown** object)
{
    // The pointer is read once into a local variable, so the one tested is the one called even if
    // it is replaced in between. The creator gets the in/out object pointer unchanged and takes
    // over its handling.
    if (const ZRLDigitalAlarmDefinitionCreator creator = g_digitalAlarmCreator.load())
        return creator(row, object);
    return CreateRowRecord(row, object);
}

HRESULT ZRLServerDefinitionFactory::CreateLimitAlarmDefinition(const ZRLLimitAlarmDefinitionRow& row, IUnknown** object)
{
    // Chosen independently of the digital creator, so one kind of alarm can have its own objects
    // while the other is still kept as row records.
    if (const ZRLLimitAlarmDefinitionCreator creator = g_limitAlarmCreator.load())
        return creator(row, object);
    return CreateRowRecord(row, object);
}
