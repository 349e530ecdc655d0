// The sensor item node: a Modbus data item at run time. It binds to its device and record,
// registers its coils or registers with the read and write operations, and turns registers into
// an OPC value and back (the codec functions below, kept pure so the rules can be checked alone).
#pragma once

#include "Runtime/ZRLRecords.h"
#include "RuntimeLIB/addressspace/OPCItemNode.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "platform/base/critical_section.h"
#include "platform/com/types.h"

#include <array>
#include <atomic>
#include <string>
#include <string_view>

// Location types of an item.
inline constexpr LONG kZRLItemLocationCoils = 0;
inline constexpr LONG kZRLItemLocationInputs = 1;
inline constexpr LONG kZRLItemLocationInputRegisters = 3;
inline constexpr LONG kZRLItemLocationHoldingRegisters = 4;

// Modbus types of an item.
inline constexpr LONG kZRLModbusBool = 1;
inline constexpr LONG kZRLModbusInt = 3;
inline constexpr LONG kZRLModbusDInt = 4;
inline constexpr LONG kZRLModbusUInt = 7;
inline constexpr LONG kZRLModbusUDInt = 8;
inline constexpr LONG kZRLModbusReal = 10;
inline constexpr LONG kZRLModbusString = 16;

// Registers the decoder and the encoder hold; an item with more is refused.
inline constexpr DWORD kZRLMaxRegisters = 248;
using ZRLRegisterBuffer = std::array<WORD, kZRLMaxRegisters>;

// The address settings of an item node, as its record and device give them. The starting
// address is the one the requests use (one above the configured register).
struct ZRLItemAddress
{
    LONG wordSwap = 0;
    LONG locationType = 0;
    LONG modbusType = 0;
    WORD dataLength = 0;
    WORD startingAddress = 0;
    WORD registersPerElement = 0;
    WORD registerCount = 0;
    LONG bitField = 0;
    BYTE bitNumber = 0;
    BYTE bitCount = 0;
};

// The vector shape of an item (its record's array settings).
struct ZRLVectorShape
{
    BOOL isVector = FALSE;
    LONG lowerBound = 0;
    LONG elementCount = 0;
};

namespace zrl {

// The value of a coil or discrete input item from its bits (the first one counts). E_FAIL
// unless the Modbus type is BOOL.
HRESULT DecodeBitValue(const ZRLItemAddress& address, const LONG* bits, VARIANT* value);

// The value of a register item from its registers in address order; `available` registers are
// valid in `registers`. E_FAIL for a Modbus type that has no rule or too few registers.
HRESULT DecodeRegisterValue(const ZRLItemAddress& address, const ZRLVectorShape& shape, const WORD* registers,
                            DWORD available, VARIANT* value);

// The truth value of a coil write, sign-extended (true = 0xFFFFFFFF). E_FAIL unless BOOL.
HRESULT EncodeBitValue(const ZRLItemAddress& address, const VARIANT& value, LONG* bit);

// The registers of a holding-register write (address.registerCount of them are filled).
HRESULT EncodeRegisterValue(const ZRLItemAddress& address, const ZRLVectorShape& shape, const VARIANT& value,
                            ZRLRegisterBuffer& registers);

// "<device>@<path>@<rate>"; the rate is written as a signed 32-bit number, so a node without
// subscribers (rate 4294967295) gives -1.
std::u16string ScanGroupKey(std::u16string_view deviceName, std::u16string_view path, DWORD rate);

// True when the keys of a prepare step ask for the item's value (key 0).
bool AsksForValue(DWORD keyCount, const DWORD* keys) noexcept;

inline constexpr std::u16string_view kScanPathModbus = u"ZRL";
inline constexpr std::u16string_view kScanPathInspStat = u"InspStat";

} // namespace zrl

// ---- What the item nodes call on the sensor operations ------------------------------------
// The read and write operations answer these; a node finds them by QueryInterface on the
// operation it is given. Addresses are the request addresses (one above the configured one).

struct IZRLItemReadOperation : IUnknown
{
    ZRL_IID(0x86E8A011, 0x3216, 0x4C5E, 0xAD, 0x4A, 0x8C, 0x4D, 0xD9, 0x95, 0xC9, 0x66);
    virtual HRESULT AddDiscreteInputs(IZRLDevice* device, WORD address, WORD count) = 0;
    virtual HRESULT AddInputRegisters(IZRLDevice* device, WORD address, WORD count) = 0;
    virtual HRESULT DecodeRegisterResponse(IZRLDevice* device, LONG locationType, WORD address, WORD count,
                                           FILETIME* timestamp, WORD* quality, WORD* values) = 0;
    // Values are 0 or 1.
    virtual HRESULT DecodeBitResponse(IZRLDevice* device, LONG locationType, WORD address, WORD count,
                                      FILETIME* timestamp, WORD* quality, DWORD* values) = 0;
    virtual HRESULT AddCoils(IZRLDevice* device, WORD address, WORD count) = 0;
    virtual HRESULT AddHoldingRegisters(IZRLDevice* device, WORD address, WORD count) = 0;
    // An inspection statistic by its letter; nothing is written when no field has the letter.
    virtual HRESULT GetZRLResponse(WORD letter, FILETIME* timestamp, WORD* quality, DWORD* value) = 0;
    virtual HRESULT SetDevice(IZRLDevice* device) = 0;

protected:
    ~IZRLItemReadOperation() = default;
};

struct IZRLItemWriteOperation : IUnknown
{
    ZRL_IID(0x441259E8, 0xBDF3, 0x4C19, 0x9A, 0x2E, 0x55, 0x79, 0x61, 0xD0, 0xA9, 0x18);
    virtual HRESULT AddCoils(IZRLDevice* device, WORD address, WORD count) = 0;
    virtual HRESULT AddHoldingRegisters(IZRLDevice* device, WORD address, WORD count) = 0;
    virtual HRESULT EncodeRegisterValues(IZRLDevice* device, LONG locationType, WORD address, WORD count,
                                         const WORD* values) = 0;
    virtual HRESULT EncodeBitValues(IZRLDevice* device, LONG locationType, WORD address, WORD count,
                                    const DWORD* values) = 0;
    virtual HRESULT SetDevice(IZRLDevice* device) = 0;

protected:
    ~IZRLItemWriteOperation() = default;
};

inline constexpr IID IID_IZRLItemReadOperation = IZRLItemReadOperation::kIID;
inline constexpr IID IID_IZRLItemWriteOperation = IZRLItemWriteOperation::kIID;

// Marks a sensor Modbus item node.
struct IZRLItemNode : IUnknown
{
    ZRL_IID(0x75216EC7, 0x62D7, 0x492A, 0x9C, 0x9E, 0xF8, 0xE9, 0xFF, 0x72, 0x60, 0xBD);

protected:
    ~IZRLItemNode() = default;
};

// ---- The node -------------------------------------------------------------------------------

class ZRLItemNode : public COPCItemNode, public IZRLItemNode
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLItemNode)
    ZRL_INTERFACE_ENTRY(IOPCItemNode)
    ZRL_INTERFACE_ENTRY(IZRLItemNode)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCItemNode)
    ZRL_END_INTERFACE_MAP()

    ZRLItemNode() = default;
    ~ZRLItemNode() override = default;

    // Binds the node to its device (the second path entry, under the root) and reads the
    // address settings of its record.
    HRESULT Initialize(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path,
                       COPCLeafHandle* leaf) override;
    // Reads the address settings again (the configuration was reloaded).
    HRESULT Refresh() override;
    // Reads them again only when a reload has written any since they were read.
    HRESULT RefreshSettings() override;
    HRESULT SetSimulated(BOOL simulated) override;
    HRESULT PrepareRead(IUnknown* operation, DWORD keyCount, const DWORD* keys) override;
    HRESULT PrepareWrite(IUnknown* operation, DWORD keyCount, const DWORD* keys) override;
    HRESULT GetProperty(IUnknown* operation, DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value) override;
    HRESULT SetProperty(IUnknown* operation, DWORD key, const FILETIME& timestamp, WORD quality,
                        const VARIANT* value) override;
    // The scan-group key: "<device>@ZRL@<rate>".
    std::u16string GetPeriodicTaskName(DWORD rateMs) override;

    // For diagnostics and tests.
    ZRLItemAddress GetAddressSettings() const;
    ZRLVectorShape GetVectorShape() const;

protected:
    // The current name of the device's node (empty before Initialize).
    std::u16string DeviceName();
    zrl::ComPtr<IZRLDevice> Device() const;
    // Takes the device of the path's second entry into m_device, its node into m_deviceNode.
    HRESULT BindDevice(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path);

private:
    // Reads the device's word swap and the record's addressing into the node. Initialize and
    // Refresh both come here, so the request address is always the configured one plus 1.
    HRESULT LoadAddressSettings();

    mutable CRITICAL_SECTION m_lock; // leaf: the fields below
    zrl::ComPtr<IZRLDevice> m_device;
    zrl::ComPtr<IOPCNode> m_deviceNode; // the device's node, whose name the scan-group key carries
    // The addressing revision the settings below were read at (0: never read). Only a newer
    // read replaces them, so a slow reader cannot put back older settings.
    ULONGLONG m_revision ZRL_GUARDED_BY(m_lock) = 0;
    std::atomic<ULONGLONG> m_loadedRevision{0};
    ZRLItemAddress m_address;
    ZRLVectorShape m_shape;
};

// A new sensor item node as its IUnknown (IOPCItemNode identity).
HRESULT CreateZRLItemNode(IUnknown** itemNode);
