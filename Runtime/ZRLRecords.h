// The address-space records of the sensor tables: one node class per kind of configuration row
// (devices, folders, inspection-statistics folders, data items, inspection-statistics items). Each
// keeps what the device side needs of its row and answers it through a private interface.
//
// Locks: the node fields of the bases are guarded by the address-space lock. The sensor fields
// (address, limits, Modbus addressing) are written by the loader, also again when a reload reads
// the row once more while the device side is running, so each record guards them with a leaf lock
// of its own; nothing is called while it is held.
#pragma once

#include "Runtime/ZRLDefinitions.h"
#include "Runtime/ZRLRowLayouts.h"
#include "RuntimeLIB/addressspace/OPCConversion.h"
#include "RuntimeLIB/addressspace/OPCDeviceTag.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "RuntimeLIB/addressspace/OPCSimulationSignal.h"
#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "platform/base/critical_section.h"
#include "platform/com/variant.h"

#include <string>

// Location types of a data item (the LocationType column).
inline constexpr LONG kZRLLocationCoils = 0;
inline constexpr LONG kZRLLocationDiscreteInputs = 1;
inline constexpr LONG kZRLLocationInputRegisters = 3;
inline constexpr LONG kZRLLocationHoldingRegisters = 4;

// ---- Interfaces ------------------------------------------------------------------------------

// A device: its address, limits, time-outs and event settings.
struct IZRLDevice : IUnknown
{
    ZRL_IID(0x436AF40E, 0x1E58, 0x420B, 0x93, 0x48, 0xB6, 0x91, 0x6F, 0x0B, 0x46, 0xB8);
    virtual HRESULT GetAddress(BYTE* address) = 0;
    // E_INVALIDARG for a location type other than 0, 1, 3, 4.
    virtual HRESULT GetReadLimits(LONG locationType, WORD* maximum, WORD* mergeGap) = 0;
    // E_INVALIDARG for a location type other than 0, 4; `reserved` is always set to 0.
    virtual HRESULT GetWriteLimit(LONG locationType, WORD* maximum, WORD* reserved) = 0;
    virtual HRESULT GetReadTimeout(LONG* value) = 0;
    virtual HRESULT GetWriteTimeout(LONG* value) = 0;
    virtual HRESULT GetWordSwap(LONG* value) = 0;
    virtual HRESULT GetSwapBits(LONG* value) = 0;
    virtual HRESULT GetTimeoutsToSuspend(LONG* value) = 0;
    virtual HRESULT GetSuspendPeriod(LONG* value) = 0;
    // Task-allocated; an empty address gives an empty string.
    virtual HRESULT GetIPAddress(LPWSTR* address) = 0;
    virtual HRESULT GetTCPPort(WORD* port) = 0;
    virtual HRESULT GetSuspendPeriodBeforeRead(LONG* value) = 0;
    virtual HRESULT GetEventLoggingPort(WORD* port) = 0;
    virtual HRESULT GetEventLoggingEnabled(LONG* enabled) = 0;
    virtual HRESULT SetEventLoggingEnabled(LONG enabled) = 0;

protected:
    ~IZRLDevice() = default;
};

// Marks an inspection-statistics folder.
struct IZRLInspStatFolder : IUnknown
{
    ZRL_IID(0xE9107D17, 0x41EF, 0x4F87, 0x9F, 0x20, 0x57, 0x1E, 0x0C, 0x76, 0x73, 0x51);

protected:
    ~IZRLInspStatFolder() = default;
};

// The Modbus addressing of a data item.
struct IZRLDataItemAddress : IUnknown
{
    ZRL_IID(0x91446C6C, 0xF3D6, 0x4C80, 0xB8, 0xCD, 0x71, 0xF4, 0x78, 0x02, 0xC6, 0xC9);
    virtual HRESULT GetLocationType(LONG* value) = 0;
    virtual HRESULT GetStartingAddress(WORD* value) = 0;
    virtual HRESULT GetRegisterCount(WORD* value) = 0;
    virtual HRESULT GetModbusType(LONG* value) = 0;
    virtual HRESULT GetDataLength(WORD* value) = 0;
    virtual HRESULT GetBitField(LONG* value) = 0;
    virtual HRESULT GetBitNumber(BYTE* value) = 0;
    virtual HRESULT GetBitCount(BYTE* value) = 0;
    virtual HRESULT GetRegistersPerElement(WORD* value) = 0;

protected:
    ~IZRLDataItemAddress() = default;
};

// The inspection-statistics selector of an inspection-statistics item.
struct IZRLInspStatItem : IUnknown
{
    ZRL_IID(0xF981A36B, 0x3F24, 0x4E7B, 0xAC, 0x14, 0xF6, 0x95, 0x93, 0xB8, 0x25, 0x50);
    virtual HRESULT GetRequestLetter(SHORT* letter) = 0;

protected:
    ~IZRLInspStatItem() = default;
};

inline constexpr IID IID_IZRLDevice = IZRLDevice::kIID;
inline constexpr IID IID_IZRLInspStatFolder = IZRLInspStatFolder::kIID;
inline constexpr IID IID_IZRLDataItemAddress = IZRLDataItemAddress::kIID;
inline constexpr IID IID_IZRLInspStatItem = IZRLInspStatItem::kIID;

// The runtime item nodes of the two kinds of data item come from the item-node classes, which
// register their creators here (the records cannot see those classes). Unregistered: E_NOTIMPL.
using ZRLItemNodeCreator = HRESULT (*)(IUnknown** itemNode);
void SetZRLItemNodeCreators(ZRLItemNodeCreator dataItem, ZRLItemNodeCreator inspStatItem) noexcept;

// Counts the writes of the records' addressing (a data item's Modbus settings and vector shape,
// a device's word order). Whoever read the settings after seeing a count saw them at least as
// new as that count: a cache that kept the count need not read them again while it stays.
ULONGLONG ZRLAddressingRevision() noexcept;

// ---- Device profiles -------------------------------------------------------------------------

// The limits block and the diagnostic-codes block of a built-in profile (the last row for an
// unknown type).
void ZRLGetBuiltInLimits(LONG type, LONG limits[kZRLFunctionLimitCount]) noexcept;
void ZRLGetBuiltInDiagnosticCodes(LONG type, LONG codes[kZRLDiagnosticCodeCount]) noexcept;

// ---- Records ---------------------------------------------------------------------------------

class ZRLDeviceRecord : public COPCFolder, public IZRLDevice
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLDeviceRecord)
    ZRL_INTERFACE_ENTRY(IZRLDevice)
    ZRL_INTERFACE_ENTRY(IOPCNodeObject)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCFolder)
    ZRL_END_INTERFACE_MAP()

    ZRLDeviceRecord() = default;
    ~ZRLDeviceRecord() override = default;

    // Fills the record from its row; the store resolves the DeviceParameters row of a custom
    // device (Type 0). Reports nothing.
    void SetFromRecord(const ZRLDeviceRow& row, IOPCConfiguration* store);

    HRESULT GetAddress(BYTE* address) override;
    HRESULT GetReadLimits(LONG locationType, WORD* maximum, WORD* mergeGap) override;
    HRESULT GetWriteLimit(LONG locationType, WORD* maximum, WORD* reserved) override;
    HRESULT GetReadTimeout(LONG* value) override;
    HRESULT GetWriteTimeout(LONG* value) override;
    HRESULT GetWordSwap(LONG* value) override;
    HRESULT GetSwapBits(LONG* value) override;
    HRESULT GetTimeoutsToSuspend(LONG* value) override;
    HRESULT GetSuspendPeriod(LONG* value) override;
    HRESULT GetIPAddress(LPWSTR* address) override;
    HRESULT GetTCPPort(WORD* port) override;
    HRESULT GetSuspendPeriodBeforeRead(LONG* value) override;
    HRESULT GetEventLoggingPort(WORD* port) override;
    HRESULT GetEventLoggingEnabled(LONG* enabled) override;
    HRESULT SetEventLoggingEnabled(LONG enabled) override;

private:
    template <class T, class F>
    HRESULT Read(T* out, F field) const;

    mutable CRITICAL_SECTION m_fieldsLock;
    BYTE m_address ZRL_GUARDED_BY(m_fieldsLock) = 0;
    WORD m_tcpPort ZRL_GUARDED_BY(m_fieldsLock) = 0;
    std::u16string m_ipAddress ZRL_GUARDED_BY(m_fieldsLock);
    LONG m_type ZRL_GUARDED_BY(m_fieldsLock) = 0;
    zrl::ComPtr<IZRLDeviceParameters> m_parameters ZRL_GUARDED_BY(m_fieldsLock);
    LONG m_wordSwap ZRL_GUARDED_BY(m_fieldsLock) = 0;
    LONG m_swapBits ZRL_GUARDED_BY(m_fieldsLock) = 0;
    LONG m_readTimeout ZRL_GUARDED_BY(m_fieldsLock) = 0;
    LONG m_writeTimeout ZRL_GUARDED_BY(m_fieldsLock) = 0;
    LONG m_suspendPeriodBeforeRead ZRL_GUARDED_BY(m_fieldsLock) = 0;
    LONG m_timeoutsToSuspend ZRL_GUARDED_BY(m_fieldsLock) = 0;
    LONG m_suspendPeriod ZRL_GUARDED_BY(m_fieldsLock) = 0;
    WORD m_bitMergeGap ZRL_GUARDED_BY(m_fieldsLock) = 0;
    WORD m_wordMergeGap ZRL_GUARDED_BY(m_fieldsLock) = 0;
    WORD m_eventLoggingPort ZRL_GUARDED_BY(m_fieldsLock) = 0;
    LONG m_eventLoggingEnabled ZRL_GUARDED_BY(m_fieldsLock) = 0;
    LONG m_limits[kZRLFunctionLimitCount] ZRL_GUARDED_BY(m_fieldsLock) = {};
    LONG m_diagnosticCodes[kZRLDiagnosticCodeCount] ZRL_GUARDED_BY(m_fieldsLock) = {};
};

// Folders1 to Folders3.
class ZRLFolderRecord : public COPCFolder
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLFolderRecord)
    ZRL_INTERFACE_ENTRY(IOPCNodeObject)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCFolder)
    ZRL_END_INTERFACE_MAP()

    void SetFromRecord(const ZRLFolderRow& row, IOPCConfiguration* store);

private:
    std::string m_note; // kept with the record, not read by the server
};

class ZRLInspStatFolderRecord : public COPCFolder, public IZRLInspStatFolder
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLInspStatFolderRecord)
    ZRL_INTERFACE_ENTRY(IZRLInspStatFolder)
    ZRL_INTERFACE_ENTRY(IOPCNodeObject)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCFolder)
    ZRL_END_INTERFACE_MAP()

    void SetFromRecord(const ZRLInspectionStatisticsFolderRow& row, IOPCConfiguration* store);
};

// The common base of the two data-item records.
class ZRLTagRecord : public COPCDataTag, public IOPCDeviceTag
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLTagRecord)
    ZRL_INTERFACE_ENTRY(IOPCDeviceTag)
    ZRL_INTERFACE_ENTRY(IOPCNodeObject)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCTag)
    ZRL_END_INTERFACE_MAP()

    ZRLTagRecord() noexcept;
    ~ZRLTagRecord() override;

    // IOPCDeviceTag
    HRESULT GetSimulationSignal(IOPCSimulationSignal** signal) override;
    HRESULT GetConversion(IOPCConversion** conversion) override;
    HRESULT GetSimulate(LONG* simulate) override;
    HRESULT GetUseConversion(LONG* useConversion) override;
    HRESULT IsSimulated() override;
    HRESULT SetConversion(IOPCConversion* conversion) override;
    HRESULT SetSimulationSignal(IOPCSimulationSignal* signal) override;
    HRESULT GetEURange(double* low, double* high) override;
    HRESULT SetDigitalAlarmDefinition(IUnknown* definition) override;
    HRESULT SetLimitAlarmDefinition(IUnknown* definition) override;
    HRESULT GetGenerateAlarms() override;
    HRESULT GetMessagePrefix(LPWSTR* prefix) override;
    HRESULT GetDigitalAlarmDefinition(IUnknown** definition) override;
    HRESULT GetLimitAlarmDefinition(IUnknown** definition) override;
    HRESULT GetManualMode(LONG* manual) override;
    HRESULT GetManualValue(VARIANT* value) override;
    HRESULT GetVector(LONG* vector) override;
    HRESULT GetVectorBounds(LONG* lowerBound, LONG* count) override;
    HRESULT GetAttachedObject(IUnknown** object) override;
    HRESULT SetAttachedObject(IUnknown* object) override;
    HRESULT GetTagFlag() override;
    HRESULT GetTagValue(LONG* value) override;

    // The leaf's browse operations that the record overrides.
    HRESULT GetHighEU(double* value) override;
    HRESULT GetLowEU(double* value) override;
    HRESULT GetHighIR(double* value) override;
    HRESULT GetLowIR(double* value) override;
    HRESULT GetBrowseFlags(DWORD* flags) override;
    HRESULT IsPropertySupported(DWORD propertyID) override;
    HRESULT GetPropertyValue(DWORD propertyID, LCID locale, VARIANT* value) override;

protected:
    // One end of the conversion's EU (eu) or instrument range; E_FAIL without a range interface.
    HRESULT GetRangeEnd(bool eu, bool high, double* value);
    HRESULT ReplaceReference(zrl::ComPtr<IUnknown>& member, IUnknown* object);

    LONG m_vector = 0;
    LONG m_vectorLowerBound = 0;
    LONG m_vectorCount = 0;
    LONG m_manualMode = 0;
    zrl::UniqueVariant m_manualValue;
    LONG m_useConversion = 0;
    zrl::ComPtr<IOPCConversion> m_conversion;
    zrl::ComPtr<IOPCConversionRanges> m_ranges;
    LONG m_simulate = 0;
    zrl::ComPtr<IOPCSimulationSignal> m_signal;
    // The item's own manual signal (SimulationSignal 0) is made when it is first asked for: most
    // items never are, and a load would otherwise make one object more per item.
    bool m_ownManualSignal = false;
    LONG m_generateAlarms = 0;
    std::u16string m_messagePrefix;
    zrl::ComPtr<IUnknown> m_digitalAlarm;
    zrl::ComPtr<IUnknown> m_limitAlarm;
    zrl::ComPtr<IUnknown> m_attached;
    LONG m_tagFlag = 1;
    LONG m_tagValue = 0;
};

// DataItems1 to DataItems4.
class ZRLDataItemRecord : public ZRLTagRecord, public IZRLDataItemAddress
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLDataItemRecord)
    ZRL_INTERFACE_ENTRY(IZRLDataItemAddress)
    ZRL_INTERFACE_ENTRY(IOPCNodeObject)
    ZRL_INTERFACE_ENTRY_CHAIN(ZRLTagRecord)
    ZRL_END_INTERFACE_MAP()

    void SetFromRecord(const ZRLDataItemRow& row, IOPCConfiguration* store);

    HRESULT CreateItemNode(DWORD count, COPCBranchHandle** path, IUnknown** itemNode) override;

    HRESULT GetLocationType(LONG* value) override;
    HRESULT GetStartingAddress(WORD* value) override;
    HRESULT GetRegisterCount(WORD* value) override;
    HRESULT GetModbusType(LONG* value) override;
    HRESULT GetDataLength(WORD* value) override;
    HRESULT GetBitField(LONG* value) override;
    HRESULT GetBitNumber(BYTE* value) override;
    HRESULT GetBitCount(BYTE* value) override;
    HRESULT GetRegistersPerElement(WORD* value) override;

    // The data types and register counts of a Modbus type; E_FAIL for a type outside the list
    // (nothing else changes), a type the location cannot hold (no registers) or a failing
    // conversion.
    HRESULT SetModbusType(LONG modbusType);

private:
    template <class T, class F>
    HRESULT Read(T* out, F field);
    HRESULT ComputeRegisterCounts();

    CRITICAL_SECTION m_fieldsLock;
    LONG m_locationType ZRL_GUARDED_BY(m_fieldsLock) = 0;
    WORD m_startingAddress ZRL_GUARDED_BY(m_fieldsLock) = 0;
    LONG m_bitField ZRL_GUARDED_BY(m_fieldsLock) = 0;
    BYTE m_bitNumber ZRL_GUARDED_BY(m_fieldsLock) = 0;
    BYTE m_bitCount ZRL_GUARDED_BY(m_fieldsLock) = 0;
    LONG m_modbusType ZRL_GUARDED_BY(m_fieldsLock) = 0;
    WORD m_dataLength ZRL_GUARDED_BY(m_fieldsLock) = 0;
    WORD m_registersPerElement ZRL_GUARDED_BY(m_fieldsLock) = 0;
    WORD m_registerCount ZRL_GUARDED_BY(m_fieldsLock) = 0;
};

class ZRLInspStatDataItemRecord : public ZRLTagRecord, public IZRLInspStatItem
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLInspStatDataItemRecord)
    ZRL_INTERFACE_ENTRY(IZRLInspStatItem)
    ZRL_INTERFACE_ENTRY(IOPCNodeObject)
    ZRL_INTERFACE_ENTRY_CHAIN(ZRLTagRecord)
    ZRL_END_INTERFACE_MAP()

    void SetFromRecord(const ZRLInspectionStatisticsItemRow& row, IOPCConfiguration* store);

    HRESULT CreateItemNode(DWORD count, COPCBranchHandle** path, IUnknown** itemNode) override;
    HRESULT GetRequestLetter(SHORT* letter) override;

private:
    std::atomic<SHORT> m_requestLetter{0};
};
