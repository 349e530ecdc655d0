// The definition tables of the configuration database as the server reads them: one row buffer
// per table (bound by column position under "SELECT *"), the DeviceParameters record object, the
// factory through which the other definition objects are made or refilled, and the loaders.
//
// Definition objects are refilled in place by a reload while item nodes and alarm sources may be
// reading them on other threads: every object replaces its whole state under its own lock, and a
// reader takes a whole snapshot, so nobody sees a half-written definition.
#pragma once

#include "Runtime/ZRLTableReader.h"
#include "RuntimeLIB/addressspace/OPCConfiguration.h"

#include "platform/base/critical_section.h"
#include "platform/com/object.h"

#include <cstddef>
#include <functional>
#include <memory>

// ---- Row buffers -----------------------------------------------------------------------------

struct ZRLConversionRow
{
    LONG ID;
    LONG ParentID;
    COPCTextColumn<50> Name;
    LONG Sequence;
    LONG Type;
    double LowEU;
    double HighEU;
    double LowIR;
    double HighIR;
    LONG Clamping;
    double LowClamp;
    double HighClamp;
    DBSTATUS status[12];

    static const COPCRowLayout& Layout();
};

struct ZRLSimulationSignalRow
{
    LONG ID;
    LONG ParentID;
    COPCTextColumn<50> Name;
    LONG Sequence;
    LONG Type;
    double Position;
    double Amplitude;
    double Period;
    double Phase;
    double Ratio;
    LONG NumSteps;
    DBSTATUS status[11];

    static const COPCRowLayout& Layout();
};

struct ZRLDigitalAlarmDefinitionRow
{
    LONG ID;
    LONG ParentID;
    COPCTextColumn<50> Name;
    LONG Sequence;
    double UpdateRate;
    VARIANT_BOOL ReturnToNormalEnable;
    COPCTextColumn<50> ReturnToNormalMessageBody;
    VARIANT_BOOL Enable;
    VARIANT_BOOL AlarmValue;
    COPCTextColumn<50> MessageBody;
    LONG Severity;
    VARIANT_BOOL AckRequired;
    DBSTATUS status[12];

    static const COPCRowLayout& Layout();
};

// The limits in column order: LO_LO, LO, HI, HI_HI.
struct ZRLLimitAlarmDefinitionRow
{
    struct Limit
    {
        VARIANT_BOOL Enable;
        double Value;
        COPCTextColumn<50> MessageBody;
        LONG Severity;
        VARIANT_BOOL AckRequired;
    };

    LONG ID;
    LONG ParentID;
    COPCTextColumn<50> Name;
    LONG Sequence;
    double UpdateRate;
    VARIANT_BOOL ReturnToNormalEnable;
    COPCTextColumn<50> ReturnToNormalMessageBody;
    double DeadBand;
    Limit LoLo;
    Limit Lo;
    Limit Hi;
    Limit HiHi;
    DBSTATUS status[28];

    static const COPCRowLayout& Layout();
};

struct ZRLDeviceParametersRow
{
    LONG ID;
    LONG ParentID;
    COPCTextColumn<50> Name;
    LONG Sequence;
    LONG ReadCoilStatus_MaxCoils;
    LONG ReadInputStatus_MaxInputs;
    LONG ReadHoldingRegisters_MaxRegisters;
    LONG ReadInputRegisters_MaxRegisters;
    VARIANT_BOOL Program484_Supported;
    VARIANT_BOOL Poll484_Supported;
    VARIANT_BOOL ProgramGeneral_Supported;
    VARIANT_BOOL PollGeneral_Supported;
    LONG ForceMultipleCoils_MaxCoils;
    LONG LoadMultipleRegisters_MaxRegisters;
    LONG Program_BufferSize;
    LONG ExtendedMemorySize;
    VARIANT_BOOL DiagnosticCode[21]; // DiagnosticCode00 .. DiagnosticCode20
    VARIANT_BOOL WordSwap;
    VARIANT_BOOL SwapBits;
    DBSTATUS status[39];

    static const COPCRowLayout& Layout();
};

// ---- DeviceParameters record -------------------------------------------------------------------

inline constexpr std::size_t kZRLFunctionLimitCount = 14;
inline constexpr std::size_t kZRLDiagnosticCodeCount = 22;

// The parameter tables of one device type: function limits (device type, values 1 to 12, a
// reserved 0), diagnostic codes (device type, 21 flags), word swap and bit swap. Flags are -1/0.
struct ZRLDeviceParameters
{
    LONG functionLimits[kZRLFunctionLimitCount];
    LONG diagnosticCodes[kZRLDiagnosticCodeCount];
    LONG wordSwap;
    LONG swapBits;
};

struct IZRLDeviceParameters : IUnknown
{
    ZRL_IID(0x1D9EDDA2, 0xDC71, 0x4C25, 0xBD, 0xC3, 0x7E, 0xB6, 0x94, 0x6C, 0xA6, 0xDA);
    virtual HRESULT SetFunctionLimits(const LONG limits[kZRLFunctionLimitCount]) = 0;
    virtual HRESULT SetDiagnosticCodes(const LONG codes[kZRLDiagnosticCodeCount]) = 0;
    virtual HRESULT GetFunctionLimits(LONG limits[kZRLFunctionLimitCount]) = 0;
    virtual HRESULT GetDiagnosticCodes(LONG codes[kZRLDiagnosticCodeCount]) = 0;
    virtual HRESULT SetWordSwap(LONG value) = 0;
    virtual HRESULT GetWordSwap(LONG* value) = 0;
    virtual HRESULT GetSwapBits(LONG* value) = 0;
    virtual HRESULT SetSwapBits(LONG value) = 0;
    // All values at once, so that a reload never shows a reader a mix of old and new values.
    virtual HRESULT SetParameters(const ZRLDeviceParameters* parameters) = 0;
    virtual HRESULT GetParameters(ZRLDeviceParameters* parameters) = 0;

protected:
    ~IZRLDeviceParameters() = default;
};

class ZRLDeviceParametersRecord : public zrl::ComObjectRoot, public IZRLDeviceParameters
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLDeviceParametersRecord)
    ZRL_INTERFACE_ENTRY(IZRLDeviceParameters)
    ZRL_END_INTERFACE_MAP()

    HRESULT SetFunctionLimits(const LONG limits[kZRLFunctionLimitCount]) override;
    HRESULT SetDiagnosticCodes(const LONG codes[kZRLDiagnosticCodeCount]) override;
    HRESULT GetFunctionLimits(LONG limits[kZRLFunctionLimitCount]) override;
    HRESULT GetDiagnosticCodes(LONG codes[kZRLDiagnosticCodeCount]) override;
    HRESULT SetWordSwap(LONG value) override;
    HRESULT GetWordSwap(LONG* value) override;
    HRESULT GetSwapBits(LONG* value) override;
    HRESULT SetSwapBits(LONG value) override;
    HRESULT SetParameters(const ZRLDeviceParameters* parameters) override;
    HRESULT GetParameters(ZRLDeviceParameters* parameters) override;

private:
    CRITICAL_SECTION m_lock;
    ZRLDeviceParameters m_values ZRL_GUARDED_BY(m_lock){};
};

// The record's values from a DeviceParameters row (booleans sign-extended to -1/0).
ZRLDeviceParameters ZRLDeviceParametersFromRow(const ZRLDeviceParametersRow& row) noexcept;
// Makes a record when *record is null, then fills it (new or given) from the row.
HRESULT CreateDeviceParametersRecord(const ZRLDeviceParametersRow& row, IZRLDeviceParameters** record);

// ---- The other definitions ---------------------------------------------------------------------

// Makes the object of a definition row, or refills the object given in *object in place.
class IZRLDefinitionFactory
{
public:
    virtual ~IZRLDefinitionFactory() = default;
    virtual HRESULT CreateConversion(const ZRLConversionRow& row, IUnknown** object) = 0;
    virtual HRESULT CreateSimulationSignal(const ZRLSimulationSignalRow& row, IUnknown** object) = 0;
    virtual HRESULT CreateDigitalAlarmDefinition(const ZRLDigitalAlarmDefinitionRow& row, IUnknown** object) = 0;
    virtual HRESULT CreateLimitAlarmDefinition(const ZRLLimitAlarmDefinitionRow& row, IUnknown** object) = 0;
};

// A definition kept as its row, until the conversion, signal and alarm classes plug into the
// factory. Its row is replaced and read whole under its lock.
struct IZRLDefinitionRow : IUnknown
{
    ZRL_IID(0x366FCA36, 0x1B71, 0x4324, 0x82, 0x13, 0x7B, 0x3B, 0x03, 0x9B, 0x98, 0x30);
    // Copies the row; E_INVALIDARG when `size` is not the row's size.
    virtual HRESULT GetRow(void* row, std::size_t size) = 0;
    virtual HRESULT SetRow(const void* row, std::size_t size) = 0;

protected:
    ~IZRLDefinitionRow() = default;
};

// The makers of the alarm definition objects, registered by the program that has the alarm
// classes. Each creates the object when *object is null and refills it in place otherwise.
using ZRLDigitalAlarmDefinitionCreator = HRESULT (*)(const ZRLDigitalAlarmDefinitionRow& row, IUnknown** object);
using ZRLLimitAlarmDefinitionCreator = HRESULT (*)(const ZRLLimitAlarmDefinitionRow& row, IUnknown** object);
void ZRLSetAlarmDefinitionCreators(ZRLDigitalAlarmDefinitionCreator digital,
                                   ZRLLimitAlarmDefinitionCreator limit) noexcept;

// The server's factory: conversions and simulation signals are the address space's conversion and
// signal objects; alarm definitions are the registered alarm classes' objects, or row records when
// none are registered.
class ZRLServerDefinitionFactory : public IZRLDefinitionFactory
{
public:
    HRESULT CreateConversion(const ZRLConversionRow& row, IUnknown** object) override;
    HRESULT CreateSimulationSignal(const ZRLSimulationSignalRow& row, IUnknown** object) override;
    HRESULT CreateDigitalAlarmDefinition(const ZRLDigitalAlarmDefinitionRow& row, IUnknown** object) override;
    HRESULT CreateLimitAlarmDefinition(const ZRLLimitAlarmDefinitionRow& row, IUnknown** object) override;
};

// A factory that keeps every definition as a row record.
class ZRLRowDefinitionFactory : public IZRLDefinitionFactory
{
public:
    HRESULT CreateConversion(const ZRLConversionRow& row, IUnknown** object) override;
    HRESULT CreateSimulationSignal(const ZRLSimulationSignalRow& row, IUnknown** object) override;
    HRESULT CreateDigitalAlarmDefinition(const ZRLDigitalAlarmDefinitionRow& row, IUnknown** object) override;
    HRESULT CreateLimitAlarmDefinition(const ZRLLimitAlarmDefinitionRow& row, IUnknown** object) override;
};

// Reads a definition row record back (for users of the row records and for tests).
template <class Row>
HRESULT ZRLGetDefinitionRow(IUnknown* object, Row& row)
{
    if (object == nullptr)
        return E_POINTER;
    zrl::ComPtr<IZRLDefinitionRow> record;
    HRESULT hr = object->QueryInterface(IZRLDefinitionRow::kIID, reinterpret_cast<void**>(&record));
    if (FAILED(hr))
        return hr;
    return record->GetRow(&row, sizeof row);
}

// ---- Loaders -----------------------------------------------------------------------------------

// Reads one definition table into its registry: an ID already registered has its object refilled
// in place, a new ID gets a new object.
template <class RowType>
class ZRLDefinitionLoader : public ZRLTableReader
{
public:
    using Creator = std::function<HRESULT(const RowType& row, IUnknown** object)>;

    ZRLDefinitionLoader(COPCDefinitionRegistry& registry, Creator creator)
        : ZRLTableReader(RowType::Layout(), &m_row, offsetof(RowType, Sequence)), m_registry(registry),
          m_creator(std::move(creator))
    {}

    const RowType& CurrentRow() const noexcept { return m_row; }
    // The ID of the row whose object could not be made, when that ended the table.
    LONG GetRefusedId() const noexcept { return m_refusedId; }

protected:
    HRESULT OnRow(void*) override
    {
        const DWORD id = static_cast<DWORD>(m_row.ID);
        zrl::ComPtr<IUnknown> held;
        const auto it = m_registry.objects.find(id);
        if (it != m_registry.objects.end())
            held = it->second;
        IUnknown* const before = held.Get();
        const HRESULT hr = m_creator(m_row, held.GetAddressOf());
        if (FAILED(hr)) {
            m_refusedId = m_row.ID;
            return hr;
        }
        // A new object, or one that replaces the old (a signal whose type changed).
        if (held && held.Get() != before)
            m_registry.objects.insert_or_assign(id, std::move(held));
        return S_OK;
    }

private:
    RowType m_row{};
    LONG m_refusedId = 0;
    COPCDefinitionRegistry& m_registry;
    Creator m_creator;
};

using ZRLConversionsLoader = ZRLDefinitionLoader<ZRLConversionRow>;
using ZRLSimulationSignalsLoader = ZRLDefinitionLoader<ZRLSimulationSignalRow>;
using ZRLDigitalAlarmDefinitionsLoader = ZRLDefinitionLoader<ZRLDigitalAlarmDefinitionRow>;
using ZRLLimitAlarmDefinitionsLoader = ZRLDefinitionLoader<ZRLLimitAlarmDefinitionRow>;
using ZRLDeviceParametersLoader = ZRLDefinitionLoader<ZRLDeviceParametersRow>;
