/*
 * Tests the conversion between Modbus registers and VARIANT values, and the item nodes that use
 * it. The codec tests call the free functions directly with an address and an optional vector
 * shape. The node tests build a namespace with one fake device, add a fake item and let the
 * namespace create the node. That node takes its address settings from the item and the device,
 * and a fake operation records its requests and returns canned registers. Request addresses are
 * one higher than configured ones, and Refresh must keep it so. The last test refreshes a node
 * while it is being read.
 */
#include "Runtime/ZRLItemNamespace.h"
#include "Runtime/ZRLItemNode.h"
#include "Runtime/ZRLStatisticsNode.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "tests/RuntimeLIB/addressspace/namespace_fixture.h"

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include "platform/opc/opc_errors.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Owns a VARIANT for the length of a scope and releases whatever string or array a call put into
// it. Copying is disabled because two copies would clear the same memory twice.
struct Var
{
    VARIANT v;
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

// Builds a holding register address, location 4. The register count is passed in and not derived
// from the type, so a test can also ask for combinations that do not match.
ZRLItemAddress Holding(LONG modbusType, WORD count, LONG wordSwap = 0)
{
    ZRLItemAddress a;
    a.locationType = 4;
    a.modbusType = modbusType;
    a.registerCount = count;
    a.wordSwap = wordSwap;
    return a;
}

TEST(SensorItemCodec, DecodesScalarRegisters)
{
    struct Case
    {
        const char* name;
        ZRLItemAddress address;
        std::vector<WORD> registers;
        VARTYPE vt;
        double expected;
    };
    // Three bits from bit 4 upwards: 0x00F0 shifted right by 4 is 0xF, and the lowest three bits
    // of that are 7.
    ZRLItemAddress uintField = Holding(kZRLModbusUInt, 1);
    uintField.bitField = -1;
    uintField.bitNumber = 4;
    uintField.bitCount = 3;
    // Looks at bit 1 alone. The register 0x0001 has only bit 0 set, so the result is false
    // although the register is not zero.
    ZRLItemAddress boolField = Holding(kZRLModbusBool, 1);
    boolField.bitField = -1;
    boolField.bitNumber = 1;
    boolField.bitCount = 1;
    // With the words swapped the second register is the low half: 0x1234 and 0x00F5 form
    // 0x123400F5, whose lowest four bits are 5. Without the swap the field would come from 0x1234
    // and give 4.
    ZRLItemAddress udintField = Holding(kZRLModbusUDInt, 2, 1);
    udintField.bitField = -1;
    udintField.bitNumber = 0;
    udintField.bitCount = 4;
    // Without a swap the first register is the low word: 1 and 2 give 2 * 65536 + 1 = 131073, and
    // swapped they give 65538. Unsigned values are widened to a type that can hold them, UINT to
    // VT_I4 and UDINT to VT_R8. The real is 0x3FC00000, which is 1.5.
    const Case cases[] = {
        {"dint", Holding(kZRLModbusDInt, 2), {0x0001, 0x0002}, VT_I4, 131073},
        {"dint swapped", Holding(kZRLModbusDInt, 2, 1), {0x0001, 0x0002}, VT_I4, 65538},
        {"udint max", Holding(kZRLModbusUDInt, 2), {0xFFFF, 0xFFFF}, VT_R8, 4294967295.0},
        {"uint bit field", uintField, {0x00F0}, VT_I4, 7},
        {"uint", Holding(kZRLModbusUInt, 1), {0xFFFE}, VT_I4, 65534},
        {"int", Holding(kZRLModbusInt, 1), {0xFFFE}, VT_I2, -2},
        {"bool any non-zero", Holding(kZRLModbusBool, 1), {0x0100}, VT_BOOL, -1},
        {"bool zero", Holding(kZRLModbusBool, 1), {0}, VT_BOOL, 0},
        {"bool bit field clear", boolField, {0x0001}, VT_BOOL, 0},
        {"udint field of swapped low half", udintField, {0x1234, 0x00F5}, VT_I4, 5},
        {"real", Holding(kZRLModbusReal, 2), {0x0000, 0x3FC0}, VT_R4, 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Var out;
        ASSERT_EQ(
            zrl::DecodeRegisterValue(c.address, {}, c.registers.data(), static_cast<DWORD>(c.registers.size()), &out.v),
            S_OK);
        // The type has to be checked before the value, since the conversion to double below would
        // hide a wrong one.
        ASSERT_EQ(out.v.vt, c.vt);
        Var asDouble;
        // Brings all results to one type so that a single column of expected values is enough;
        // VARIANT_TRUE becomes -1.
        ASSERT_EQ(VariantChangeType(&asDouble.v, &out.v, 0, VT_R8), S_OK);
        EXPECT_EQ(asDouble.v.dblVal, c.expected);
    }
}

TEST(SensorItemCodec, DecodesVectorsWithTheItemsBounds)
{
    // Three DINT values of two registers each with the low word first, so they read 1, 2 and 3.
    const WORD registers[] = {1, 0, 2, 0, 3, 0};
    // A vector whose first index is 5 and which has 3 elements, so the array must run from 5 to 5
    // + 3 - 1 = 7.
    ZRLVectorShape shape{TRUE, 5, 3};
    Var out;
    ASSERT_EQ(zrl::DecodeRegisterValue(Holding(kZRLModbusDInt, 6), shape, registers, 6, &out.v), S_OK);
    ASSERT_EQ(out.v.vt, VT_ARRAY | VT_I4);
    LONG lb = 0, ub = 0;
    SafeArrayGetLBound(out.v.parray, 1, &lb);
    SafeArrayGetUBound(out.v.parray, 1, &ub);
    EXPECT_EQ(lb, 5);
    EXPECT_EQ(ub, 7);
    // SafeArrayGetElement takes the index in the array's own bounds, so 7 is the last element and
    // holds the value of the last two registers.
    LONG index = 7, element = 0;
    SafeArrayGetElement(out.v.parray, &index, &element);
    EXPECT_EQ(element, 3);

    Var uints;
    // Elements keep the narrow type: an array of UINT is VT_UI2, although a single UINT is decoded
    // to VT_I4.
    ASSERT_EQ(zrl::DecodeRegisterValue(Holding(kZRLModbusUInt, 3), shape, registers, 3, &uints.v), S_OK);
    EXPECT_EQ(uints.v.vt, VT_ARRAY | VT_UI2);

    // Too few registers for the elements is refused rather than read past the buffer.
    Var shortOne;
    // Three DINT elements need 6 registers and only 5 are offered, which has to fail even though
    // the address itself speaks of 6.
    EXPECT_EQ(zrl::DecodeRegisterValue(Holding(kZRLModbusDInt, 6), shape, registers, 5, &shortOne.v), E_FAIL);
}

TEST(SensorItemCodec, StringsRoundTripHighByteFirst)
{
    ZRLItemAddress a = Holding(kZRLModbusString, 2);
    a.dataLength = 4;
    // Each register holds two characters with the first in the high byte, so 0x4142 is "AB" and
    // not "BA".
    const WORD registers[] = {0x4142, 0x4344};
    Var out;
    ASSERT_EQ(zrl::DecodeRegisterValue(a, {}, registers, 2, &out.v), S_OK);
    ASSERT_EQ(out.v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(out.v.bstrVal), u"ABCD");

    // The low byte of the first register is zero and ends the text there; the two characters in
    // the next register are dropped.
    const WORD withNul[] = {0x4100, 0x4344};
    Var cut;
    ASSERT_EQ(zrl::DecodeRegisterValue(a, {}, withNul, 2, &cut.v), S_OK);
    EXPECT_EQ(std::u16string(cut.v.bstrVal), u"A");

    Var text;
    text.v.vt = VT_BSTR;
    // The string now belongs to the variant, and the destructor of Var frees it.
    text.v.bstrVal = SysAllocString(u"AB");
    ZRLRegisterBuffer written{};
    ASSERT_EQ(zrl::EncodeRegisterValue(a, {}, text.v, written), S_OK);
    EXPECT_EQ(written[0], 0x4142);
    // "AB" fills only half of the four characters, and the rest is padded with spaces, 0x20,
    // rather than zeros.
    EXPECT_EQ(written[1], 0x2020);
}

TEST(SensorItemCodec, ValuesOutsideTheItemTypeAreRangeErrors)
{
    struct Case
    {
        LONG type;
        DWORD registers;
        double value;
    };
    // Each value lies just outside its type: 2147483648 is one above the DINT range and 32768 one
    // above the INT range, while -1 is one below both unsigned types.
    const Case cases[] = {
        {kZRLModbusUDInt, 2, -1.0},         // would wrap to 0xFFFFFFFF
        {kZRLModbusUDInt, 2, 4294967296.0}, // one past the top
        {kZRLModbusDInt, 2, 2147483648.0},  {kZRLModbusInt, 1, 32768.0}, {kZRLModbusUInt, 1, -1.0},
    };
    for (const Case& c : cases) {
        // A fresh zeroed buffer for each case, so that a register touched before the refusal would
        // be seen.
        ZRLRegisterBuffer regs{};
        Var value;
        value.v.vt = VT_R8;
        value.v.dblVal = c.value;
        EXPECT_EQ(zrl::EncodeRegisterValue(Holding(c.type, c.registers), {}, value.v, regs), OPC_E_RANGE)
            << "type " << c.type << " value " << c.value;
        EXPECT_EQ(regs[0], 0) << "nothing is encoded for a refused value";
    }
}

TEST(SensorItemCodec, EncodesHoldingRegistersAndCoils)
{
    // The buffer is shared by the steps below, so each check relies on the call just before it
    // having overwritten the registers.
    ZRLRegisterBuffer regs{};
    Var value;
    value.v.vt = VT_R8;
    // The largest UDINT does not fit a VT_I4, so it travels as a double, the same type the decoder
    // returns for it.
    value.v.dblVal = 4294967295.0;
    ASSERT_EQ(zrl::EncodeRegisterValue(Holding(kZRLModbusUDInt, 2), {}, value.v, regs), S_OK);
    EXPECT_EQ(regs[0], 0xFFFF);
    EXPECT_EQ(regs[1], 0xFFFF);

    value.v.vt = VT_I4;
    // With the swap the high word goes first, so 0x00020001 is written as 2 and then 1.
    value.v.lVal = 0x00020001;
    ASSERT_EQ(zrl::EncodeRegisterValue(Holding(kZRLModbusDInt, 2, 1), {}, value.v, regs), S_OK);
    EXPECT_EQ(regs[0], 0x0002);
    EXPECT_EQ(regs[1], 0x0001);

    value.v.vt = VT_BOOL;
    value.v.boolVal = VARIANT_TRUE;
    ASSERT_EQ(zrl::EncodeRegisterValue(Holding(kZRLModbusBool, 1), {}, value.v, regs), S_OK);
    // A true BOOL sets all 16 bits of its register. The variant keeps this boolean for the
    // remaining calls that use it.
    EXPECT_EQ(regs[0], 0xFFFF);

    ZRLItemAddress coil;
    coil.modbusType = kZRLModbusBool;
    LONG bit = 0;
    ASSERT_EQ(zrl::EncodeBitValue(coil, value.v, &bit), S_OK);
    // A coil value is 32 bits wide here, and true is again all ones rather than 1.
    EXPECT_EQ(static_cast<DWORD>(bit), 0xFFFFFFFFu);
    coil.modbusType = kZRLModbusInt;
    // The boolean itself would convert without trouble; it is the INT type of the coil that is
    // refused, because a coil can only hold a BOOL.
    EXPECT_EQ(zrl::EncodeBitValue(coil, value.v, &bit), E_FAIL);

    // A vector of INT takes register-count elements; an array that is too short is refused.
    SAFEARRAY* array = SafeArrayCreateVector(VT_I2, 0, 2);
    LONG i0 = 0, i1 = 1;
    SHORT e0 = -1, e1 = 7;
    // The array stores its own copy of each element, so the local variables are needed only until
    // the call returns.
    SafeArrayPutElement(array, &i0, &e0);
    SafeArrayPutElement(array, &i1, &e1);
    Var vec;
    vec.v.vt = VT_ARRAY | VT_I2;
    // The array now belongs to the variant, whose destructor destroys it.
    vec.v.parray = array;
    ZRLVectorShape shape{TRUE, 0, 2};
    ASSERT_EQ(zrl::EncodeRegisterValue(Holding(kZRLModbusInt, 2), shape, vec.v, regs), S_OK);
    EXPECT_EQ(regs[0], 0xFFFF);
    EXPECT_EQ(regs[1], 7);
    // Three INT registers ask for three elements and the array has two. The shape also says 2, so
    // it is the register count that decides.
    EXPECT_EQ(zrl::EncodeRegisterValue(Holding(kZRLModbusInt, 3), shape, vec.v, regs), E_INVALIDARG);
    EXPECT_EQ(zrl::EncodeRegisterValue(Holding(99, 1), {}, value.v, regs), E_FAIL);
}

// Covers coils and discrete inputs, whose values arrive as one LONG per bit instead of registers.
TEST(SensorItemCodec, BitItemsNeedBool)
{
    ZRLItemAddress a;
    a.modbusType = kZRLModbusBool;
    const LONG bits[] = {-1};
    Var out;
    ASSERT_EQ(zrl::DecodeBitValue(a, bits, &out.v), S_OK);
    // A set bit comes back as the number 1 in a VT_I4 whatever non-zero value was received, unlike
    // a BOOL in a register, which decodes to VT_BOOL.
    EXPECT_EQ(out.v.vt, VT_I4);
    EXPECT_EQ(out.v.lVal, 1);
    a.modbusType = kZRLModbusInt;
    EXPECT_EQ(zrl::DecodeBitValue(a, bits, &out.v), E_FAIL);
}

// The key joins the device name, the path and the period with "@". The period is printed as a
// signed number, so 4294967295 appears as -1.
TEST(SensorItemCodec, ScanGroupKeys)
{
    EXPECT_EQ(zrl::ScanGroupKey(u"Line1", zrl::kScanPathModbus, 500), u"Line1@ZRL@500");
    EXPECT_EQ(zrl::ScanGroupKey(u"Line1", zrl::kScanPathInspStat, 500), u"Line1@InspStat@500");
    EXPECT_EQ(zrl::ScanGroupKey(u"Line1", zrl::kScanPathModbus, 4294967295u), u"Line1@ZRL@-1");
}

// ---- Nodes in a namespace --------------------------------------------------------------------

class FakeDevice : public COPCFolder, public IZRLDevice
{
public:
    // IZRLDevice has to be listed here, because the nodes ask the branch above an item for that
    // interface to reach the device.
    ZRL_BEGIN_INTERFACE_MAP(FakeDevice)
    ZRL_INTERFACE_ENTRY(IOPCNodeObject)
    ZRL_INTERFACE_ENTRY(IZRLDevice)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCFolder)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetAddress(BYTE* v) override
    {
        *v = 1;
        return S_OK;
    }
    // The location is ignored: every kind of data gets a limit of 100 and no gap.
    HRESULT GetReadLimits(LONG, WORD* m, WORD* g) override
    {
        *m = 100;
        *g = 0;
        return S_OK;
    }
    HRESULT GetWriteLimit(LONG, WORD* m, WORD* r) override
    {
        *m = 100;
        *r = 0;
        return S_OK;
    }
    HRESULT GetReadTimeout(LONG* v) override
    {
        *v = 0;
        return S_OK;
    }
    HRESULT GetWriteTimeout(LONG* v) override
    {
        *v = 0;
        return S_OK;
    }
    // The one setting here that a test can change. The nodes copy it into their address settings,
    // so a change reaches them with the next Refresh.
    HRESULT GetWordSwap(LONG* v) override
    {
        *v = wordSwap;
        return S_OK;
    }
    HRESULT GetSwapBits(LONG* v) override
    {
        *v = 0;
        return S_OK;
    }
    HRESULT GetTimeoutsToSuspend(LONG* v) override
    {
        *v = 0;
        return S_OK;
    }
    HRESULT GetSuspendPeriod(LONG* v) override
    {
        *v = 0;
        return S_OK;
    }
    HRESULT GetIPAddress(LPWSTR* v) override { return WStringToCoTaskMem(u"", v); }
    HRESULT GetTCPPort(WORD* v) override
    {
        *v = 502;
        return S_OK;
    }
    HRESULT GetSuspendPeriodBeforeRead(LONG* v) override
    {
        *v = 0;
        return S_OK;
    }
    HRESULT GetEventLoggingPort(WORD* v) override
    {
        *v = 0;
        return S_OK;
    }
    HRESULT GetEventLoggingEnabled(LONG* v) override
    {
        *v = 0;
        return S_OK;
    }
    HRESULT SetEventLoggingEnabled(LONG) override { return S_OK; }

    LONG wordSwap = 0;
};

// A data item with a Modbus address, or (with a letter) an inspection-statistics item that
// makes its own node like the record does.
class FakeItem : public COPCDataTag, public IZRLDataItemAddress, public IZRLInspStatItem
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeItem)
    ZRL_INTERFACE_ENTRY(IOPCNodeObject)
    ZRL_INTERFACE_ENTRY(IZRLDataItemAddress)
    ZRL_INTERFACE_ENTRY(IZRLInspStatItem)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCTag)
    ZRL_END_INTERFACE_MAP()

    HRESULT CreateItemNode(DWORD, COPCBranchHandle**, IUnknown** node) override
    {
        // With a letter the item supplies its own statistics node. Without one it declines, and
        // the namespace still produces a Modbus node for it, which the tests rely on.
        return letter != 0 ? CreateZRLInspStatItemNode(node) : E_NOTIMPL;
    }
    // This and the getters after it pass on the fields of the address member unchanged, without
    // any check or the offset that a node adds to the starting address.
    HRESULT GetLocationType(LONG* v) override
    {
        *v = address.locationType;
        return S_OK;
    }
    HRESULT GetStartingAddress(WORD* v) override
    {
        *v = address.startingAddress;
        return S_OK;
    }
    HRESULT GetRegisterCount(WORD* v) override
    {
        *v = address.registerCount;
        return S_OK;
    }
    HRESULT GetModbusType(LONG* v) override
    {
        *v = address.modbusType;
        return S_OK;
    }
    HRESULT GetDataLength(WORD* v) override
    {
        *v = address.dataLength;
        return S_OK;
    }
    HRESULT GetBitField(LONG* v) override
    {
        *v = address.bitField;
        return S_OK;
    }
    HRESULT GetBitNumber(BYTE* v) override
    {
        *v = address.bitNumber;
        return S_OK;
    }
    HRESULT GetBitCount(BYTE* v) override
    {
        *v = address.bitCount;
        return S_OK;
    }
    HRESULT GetRegistersPerElement(WORD* v) override
    {
        *v = address.registersPerElement;
        return S_OK;
    }
    HRESULT GetRequestLetter(SHORT* v) override
    {
        *v = letter;
        return S_OK;
    }

    // Public so that a test can change it after the node exists and then see whether Refresh picks
    // up the change.
    ZRLItemAddress address;
    // Zero means a plain Modbus item; any other value selects the statistics node.
    SHORT letter = 0;
};

// Records what the nodes ask of a sensor operation and answers with canned data.
class FakeOperation : public zrl::ComObjectRoot, public IZRLItemReadOperation, public IZRLItemWriteOperation
{
public:
    // Reading and writing are separate interfaces on one object, so a node that was given either
    // pointer can query for the other.
    ZRL_BEGIN_INTERFACE_MAP(FakeOperation)
    ZRL_INTERFACE_ENTRY(IZRLItemReadOperation)
    ZRL_INTERFACE_ENTRY(IZRLItemWriteOperation)
    ZRL_END_INTERFACE_MAP()

    HRESULT AddDiscreteInputs(IZRLDevice* d, WORD a, WORD c) override { return Add("inputs", d, a, c); }
    HRESULT AddInputRegisters(IZRLDevice* d, WORD a, WORD c) override { return Add("input registers", d, a, c); }
    HRESULT AddCoils(IZRLDevice* d, WORD a, WORD c) override { return Add("coils", d, a, c); }
    HRESULT AddHoldingRegisters(IZRLDevice* d, WORD a, WORD c) override { return Add("holding", d, a, c); }
    // Returns the canned registers with quality 192, which is "good" in OPC, and leaves the
    // timestamp alone.
    HRESULT DecodeRegisterResponse(IZRLDevice*, LONG, WORD, WORD count, FILETIME*, WORD* quality, WORD* values) override
    {
        // Bounded by both the requested count and the canned data. If a test supplies fewer
        // registers than asked for, the remaining values stay as the caller had them.
        for (WORD i = 0; i < count && i < registers.size(); ++i)
            values[i] = registers[i];
        *quality = 192;
        return S_OK;
    }
    // No node test here reads coils or discrete inputs, so a node that took this path by mistake
    // would get an error.
    HRESULT DecodeBitResponse(IZRLDevice*, LONG, WORD, WORD, FILETIME*, WORD*, DWORD*) override { return E_FAIL; }
    // Remembers the letter asked for and answers 42, so a test can tell which statistic the node
    // wanted.
    HRESULT GetZRLResponse(WORD letter, FILETIME*, WORD* quality, DWORD* value) override
    {
        asked = letter;
        *quality = 192;
        *value = 42;
        return S_OK;
    }
    HRESULT SetDevice(IZRLDevice* d) override
    {
        // Logged under a name of its own, which keeps a statistics request apart from the register
        // requests that go through Add.
        calls.push_back("device");
        device = d;
        return S_OK;
    }
    // The values are widened to DWORD so that registers and bits share one record. This call is
    // not added to the list of calls, so tests look at the written values instead.
    HRESULT EncodeRegisterValues(IZRLDevice*, LONG, WORD, WORD count, const WORD* values) override
    {
        written.assign(values, values + count);
        return S_OK;
    }
    HRESULT EncodeBitValues(IZRLDevice*, LONG, WORD, WORD count, const DWORD* values) override
    {
        written.assign(values, values + count);
        return S_OK;
    }

    // Common end of the four requests: logs the kind and keeps the device, address and count of
    // the latest one.
    HRESULT Add(const char* kind, IZRLDevice* d, WORD a, WORD c)
    {
        calls.push_back(kind);
        device = d;
        startAddress = a;
        addedCount = c;
        return S_OK;
    }

    std::vector<std::string> calls;
    // A plain pointer without a reference, used only for comparison; the fixture keeps the device
    // alive.
    IZRLDevice* device = nullptr;
    WORD startAddress = 0, addedCount = 0, asked = 0;
    std::vector<WORD> registers;
    std::vector<DWORD> written;
};

// Gives each test a fresh namespace with one device, "Dev1", under the root. Items are added on
// demand by Make.
class SensorNodeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(zrl::CreateObject(ns), S_OK);
        // Make relies on this: it looks items up below "dev1" although the device is named "Dev1".
        ns->SetNamesCaseSensitive(FALSE);
        ASSERT_EQ(ns->Initialize(), S_OK);
        zrl::ComPtr<IOPCRootFolder> root;
        ns->GetRoot(&root);
        root.As(rootBranch);
        ASSERT_EQ(zrl::CreateObject(deviceObject), S_OK);
        // The device is named before it joins the root, so it can be found under that name from
        // the start.
        deviceObject->SetName(u"Dev1");
        device = static_cast<IOPCBranchElement*>(deviceObject.Get());
        ASSERT_EQ(rootBranch->AddBranch(device.Get()), S_OK);
    }

    // Builds "Dev1.<name>" with a fake device and item; `letter` makes it a statistics item.
    template <class NodeIface>
    zrl::ComPtr<NodeIface> Make(const std::u16string& name, const ZRLItemAddress& address, SHORT letter = 0)
    {
        zrl::ComPtr<zrl::ComObject<FakeItem>> item;
        // Failures here are not fatal because the function returns a value. Callers therefore
        // assert that the pointer is set before they use it.
        EXPECT_EQ(zrl::CreateObject(item), S_OK);
        item->SetName(name.c_str());
        item->address = address;
        item->letter = letter;
        EXPECT_EQ(device->AddLeaf(static_cast<IOPCLeafElement*>(item.Get())), S_OK);
        // Keeps the item so that a test can reach it through items.back() and change its address
        // behind the node.
        items.push_back(item);
        zrl::ComPtr<IUnknown> node;
        EXPECT_EQ(ns->CreateItemNodeForID(nullptr, u"", (u"dev1." + name).c_str(), &node), S_OK);
        return QueryInterfaceAs<NodeIface>(node.Get());
    }

    zrl::ComPtr<zrl::ComObject<ZRLItemNamespace>> ns;
    zrl::ComPtr<IOPCBranchElement> rootBranch;
    zrl::ComPtr<zrl::ComObject<FakeDevice>> deviceObject;
    zrl::ComPtr<IOPCBranchElement> device;
    std::vector<zrl::ComPtr<zrl::ComObject<FakeItem>>> items;
};

// A DINT item at the configured address. The node requests one address higher, so 99 in the item
// becomes 100 in the request.
ZRLItemAddress DIntAt(WORD configured)
{
    ZRLItemAddress a = Holding(kZRLModbusDInt, 2);
    a.startingAddress = configured;
    a.registersPerElement = 2;
    return a;
}

TEST_F(SensorNodeTest, NamespaceMakesSensorNodesKeyedByTheCanonicalID)
{
    auto node = Make<IZRLItemNode>(u"Temp", DIntAt(99));
    ASSERT_TRUE(node);
    auto itemNode = QueryInterfaceAs<IOPCItemNode>(node.Get());
    LPWSTR id = nullptr;
    ASSERT_EQ(itemNode->GetItemID(&id), S_OK);
    // The ID is in capitals whatever the spelling: the device was named "Dev1", the item "Temp",
    // and the lookup used "dev1.Temp".
    EXPECT_EQ(nstest::Take(id), u"DEV1.TEMP");
    // The qualified call skips the virtual override and asks the base class, so this shows that
    // the sensor namespace does not change which characters a name may have.
    EXPECT_EQ(ns->GetValidFirstNameChars(), ns->COPCNameSpace::GetValidFirstNameChars());
    EXPECT_EQ(ns->GetValidNameChars(), ns->COPCNameSpace::GetValidNameChars());
}

TEST_F(SensorNodeTest, RefreshKeepsTheRequestAddressOfInitialize)
{
    auto node = Make<IZRLItemNode>(u"Temp", DIntAt(99));
    ASSERT_TRUE(node);
    // The namespace creates this class for items without a letter, which is what makes the cast
    // from the interface valid.
    auto* sensor = static_cast<ZRLItemNode*>(node.Get());
    EXPECT_EQ(sensor->GetAddressSettings().startingAddress, 100);
    ASSERT_EQ(sensor->Refresh(), S_OK);
    // Refresh has to start again from the item's 99. Adding one to the address already stored
    // would give 101 here and move on with every reload.
    EXPECT_EQ(sensor->GetAddressSettings().startingAddress, 100);
    // The item and the device are changed together, and a single Refresh has to bring both changes
    // into the node: 199 + 1 = 200, and the swap.
    items.back()->address.startingAddress = 199;
    deviceObject->wordSwap = 1;
    ASSERT_EQ(sensor->Refresh(), S_OK);
    EXPECT_EQ(sensor->GetAddressSettings().startingAddress, 200);
    EXPECT_EQ(sensor->GetAddressSettings().wordSwap, 1);
    EXPECT_EQ(sensor->GetPeriodicTaskName(500), u"Dev1@ZRL@500");
}

// The scan-group keys carry the device's name of the moment, which the nodes read from the
// device's node: they keep no handle of their path.
TEST_F(SensorNodeTest, ScanGroupKeysFollowTheDeviceNameWithoutPathHandles)
{
    // The counter is shared by the whole process, so the test compares it with its value before
    // the nodes were made instead of expecting zero.
    const LONG branchHandles = COPCBranchHandle::GetInstanceCount();
    auto modbus = Make<IZRLItemNode>(u"Temp", DIntAt(9));
    auto statistics = Make<IZRLInspStatItemNode>(u"Good", Holding(kZRLModbusDInt, 2), u'q');
    ASSERT_TRUE(modbus && statistics);
    EXPECT_EQ(COPCBranchHandle::GetInstanceCount(), branchHandles);
    auto* sensor = static_cast<ZRLItemNode*>(modbus.Get());
    auto* inspection = static_cast<ZRLInspStatItemNode*>(statistics.Get());
    // The device is renamed while the nodes exist and without a Refresh in between. The empty name
    // is included to show that the key is still built, as "@ZRL@250".
    for (const char16_t* name : {u"Dev1", u"Renamed", u""}) {
        deviceObject->SetName(name);
        EXPECT_EQ(sensor->GetPeriodicTaskName(250), std::u16string(name) + u"@ZRL@250");
        EXPECT_EQ(inspection->GetPeriodicTaskName(250), std::u16string(name) + u"@InspStat@250");
    }
}

TEST_F(SensorNodeTest, ModbusNodeReadsAndWritesThroughTheOperation)
{
    auto node = Make<IOPCItemNode>(u"Temp", DIntAt(9));
    ASSERT_TRUE(node);
    zrl::ComPtr<zrl::ComObject<FakeOperation>> op;
    ASSERT_EQ(zrl::CreateObject(op), S_OK);
    // The object has more than one IUnknown base, so the cast picks one; the node finds the write
    // interface from it as well.
    IUnknown* opUnknown = static_cast<IZRLItemReadOperation*>(op.Get());

    // 5002 is not the value of the item, which is property 0, so the read succeeds without asking
    // the device for anything.
    const DWORD property = 5002;
    EXPECT_EQ(node->PrepareRead(opUnknown, 1, &property), S_OK);
    EXPECT_TRUE(op->calls.empty());
    const DWORD value = 0;
    ASSERT_EQ(node->PrepareRead(opUnknown, 1, &value), S_OK);
    ASSERT_EQ(op->calls, std::vector<std::string>{"holding"});
    // The configured address 9 plus one; the count of 2 is the size of a DINT.
    EXPECT_EQ(op->startAddress, 10);
    EXPECT_EQ(op->addedCount, 2);
    EXPECT_EQ(op->device, static_cast<IZRLDevice*>(deviceObject.Get()));

    op->registers = {0x0001, 0x0002};
    FILETIME ts{};
    WORD quality = 0;
    Var out;
    ASSERT_EQ(node->ReadProperty(opUnknown, 0, &ts, &quality, &out.v), S_OK);
    EXPECT_EQ(out.v.vt, VT_I4);
    EXPECT_EQ(out.v.lVal, 131073);
    EXPECT_EQ(quality, 192);

    Var in;
    in.v.vt = VT_I4;
    in.v.lVal = 65538;
    ASSERT_EQ(node->WriteProperty(opUnknown, 0, ts, 192, &in.v), S_OK);
    // 65538 is 0x00010002, sent with the low word first as 2 and then 1.
    EXPECT_EQ(op->written, (std::vector<DWORD>{2, 1}));

    // Simulated items stay away from the device.
    op->calls.clear();
    ASSERT_EQ(node->SetSimulated(TRUE), S_OK);
    // A simulated item still reports success, so a group read that contains one does not fail.
    // Only the request to the device is left out.
    EXPECT_EQ(node->PrepareRead(opUnknown, 1, &value), S_OK);
    EXPECT_TRUE(op->calls.empty());
}

// Input registers can only be read, and the refusal has to come in PrepareWrite, before anything
// is queued.
TEST_F(SensorNodeTest, InputRegistersAreNotWritten)
{
    ZRLItemAddress a = DIntAt(0);
    a.locationType = kZRLItemLocationInputRegisters;
    auto node = Make<IOPCItemNode>(u"In", a);
    ASSERT_TRUE(node);
    zrl::ComPtr<zrl::ComObject<FakeOperation>> op;
    ASSERT_EQ(zrl::CreateObject(op), S_OK);
    const DWORD value = 0;
    EXPECT_EQ(node->PrepareWrite(static_cast<IZRLItemWriteOperation*>(op.Get()), 1, &value), E_FAIL);
    EXPECT_TRUE(op->calls.empty());
}

TEST_F(SensorNodeTest, InspectionNodeReadsItsLetterAndIsReadOnly)
{
    auto node = Make<IZRLInspStatItemNode>(u"Good", Holding(kZRLModbusDInt, 2), u'q');
    ASSERT_TRUE(node);
    SHORT flag = 0;
    ASSERT_EQ(node->GetInspectFlag(&flag), S_OK);
    EXPECT_EQ(flag, 0x71);
    LPWSTR name = nullptr;
    ASSERT_EQ(node->GetName(&name), S_OK);
    EXPECT_EQ(nstest::Take(name), u"Good");
    // A null output pointer is accepted and the call still succeeds, so a caller may ask without
    // wanting the pointer.
    EXPECT_EQ(node->GetDevice(nullptr), S_OK);
    zrl::ComPtr<IZRLDevice> dev;
    ASSERT_EQ(node->GetDevice(&dev), S_OK);
    EXPECT_EQ(dev.Get(), static_cast<IZRLDevice*>(deviceObject.Get()));
    EXPECT_EQ(static_cast<ZRLInspStatItemNode*>(node.Get())->GetPeriodicTaskName(500), u"Dev1@InspStat@500");

    auto itemNode = QueryInterfaceAs<IOPCItemNode>(node.Get());
    zrl::ComPtr<zrl::ComObject<FakeOperation>> op;
    ASSERT_EQ(zrl::CreateObject(op), S_OK);
    IUnknown* opUnknown = static_cast<IZRLItemReadOperation*>(op.Get());
    const DWORD property = 5002, value = 0;
    EXPECT_EQ(itemNode->PrepareRead(opUnknown, 1, &property), S_OK);
    EXPECT_TRUE(op->calls.empty());
    ASSERT_EQ(itemNode->PrepareRead(opUnknown, 1, &value), S_OK);
    // Only the device is set. Statistics are fetched by letter, so no register range is queued,
    // although the item carries the address of a DINT.
    EXPECT_EQ(op->calls, std::vector<std::string>{"device"});

    FILETIME ts{};
    WORD quality = 0;
    Var out;
    ASSERT_EQ(itemNode->ReadProperty(opUnknown, 0, &ts, &quality, &out.v), S_OK);
    // The letter kept in the node is what selects the statistic in the answer.
    EXPECT_EQ(op->asked, u'q');
    EXPECT_EQ(out.v.vt, VT_I4);
    EXPECT_EQ(out.v.lVal, 42);

    // Writing the value sends nothing; the statistic is advertised read-only.
    ASSERT_EQ(itemNode->WriteProperty(opUnknown, 0, ts, 192, &out.v), S_OK);
    EXPECT_TRUE(op->written.empty());
    DWORD rights = 0;
    ASSERT_EQ(itemNode->GetAccessRights(0, &rights), S_OK);
    EXPECT_EQ(rights, OPC_READABLE);

    // The letter "p" is the exception among the statistics: its node offers write access as well.
    auto product = Make<IOPCItemNode>(u"Product", Holding(kZRLModbusDInt, 2), u'p');
    ASSERT_TRUE(product);
    ASSERT_EQ(product->GetAccessRights(0, &rights), S_OK);
    EXPECT_EQ(rights, OPC_READABLE | OPC_WRITEABLE);
}

// A reload's Refresh may run while an operation reads the node.
TEST_F(SensorNodeTest, RefreshWhileReading)
{
    auto node = Make<IOPCItemNode>(u"Temp", DIntAt(9));
    ASSERT_TRUE(node);
    // The temporary pointer from the query is released at the end of this statement; the raw
    // pointer stays valid because node holds its own reference.
    auto* sensor = static_cast<ZRLItemNode*>(QueryInterfaceAs<IZRLItemNode>(node.Get()).Get());
    zrl::ComPtr<zrl::ComObject<FakeOperation>> op;
    ASSERT_EQ(zrl::CreateObject(op), S_OK);
    // Filled before the second thread starts, since the fake has no lock. The refresher touches
    // only the node, the item and the device.
    op->registers = {1, 0};
    std::thread refresher([&] {
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(sensor->Refresh(), S_OK);
    });
    for (int i = 0; i < 200; ++i) {
        FILETIME ts{};
        WORD quality = 0;
        Var out;
        EXPECT_EQ(node->ReadProperty(static_cast<IZRLItemReadOperation*>(op.Get()), 0, &ts, &quality, &out.v), S_OK);
        // Has to be 10 on every pass. A Refresh that stored the item's 9 first and added one
        // afterwards would now and then be seen halfway.
        EXPECT_EQ(sensor->GetAddressSettings().startingAddress, 10);
    }
    // The thread uses the node through a captured raw pointer, so it has to finish before the
    // locals of this test go away.
    refresher.join();
}

} // namespace
