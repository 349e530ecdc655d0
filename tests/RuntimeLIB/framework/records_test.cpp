/*
 * Exercises the stream form of VARIANTs, the quality rules for read results, and the copying and
 * freeing of OPC records. The stream tests write a value into a guarded buffer and compare it by
 * byte offset: a 16-byte variant image comes first, followed by string or array data. The quality
 * tests run single helpers first and then their array forms. The record tests fill structures with
 * task memory and BSTRs, pass them to the freeing helpers and look for cleared fields. Some also
 * make one allocation at a time fail, so a change in how often a helper allocates shows up here as
 * well.
 */
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "RuntimeLIB/framework/OPCVariant.h"
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/clipboard.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives a record a string it may own, since the record helpers release their strings as task
// memory; a literal in such a field would be handed to the task allocator. The caller owns the
// result until it is stored in a record.
LPWSTR TaskString(std::u16string_view text)
{
    LPWSTR copy = nullptr;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(WStringToCoTaskMem(text, &copy), S_OK);
    return copy;
}

// ---- Stream formats and values ------------------------------------------------------------

TEST(StreamFormats, RegisteredOnceByName)
{
    RegisterStreamFormats();
    const CLIPFORMAT formats[] = {GetStreamFormatData(), GetStreamFormatDataTime(), GetStreamFormatWriteComplete()};
    const std::u16string_view names[] = {u"OPCSTMFORMATDATA", u"OPCSTMFORMATDATATIME", u"OPCSTMFORMATWRITECOMPLETE"};
    for (int i = 0; i < 3; ++i) {
        // Registered clipboard formats start at 0xC000, so a failed registration, which gives 0,
        // is caught here.
        EXPECT_GE(formats[i], 0xC000);
        EXPECT_EQ(zrl::ClipboardFormatName(formats[i]), std::u16string(names[i]));
        // Registering a known name again returns the existing id, which shows that the getter and
        // the name refer to the same system-wide format.
        EXPECT_EQ(RegisterClipboardFormat(std::u16string(names[i]).c_str()), formats[i]);
    }
    EXPECT_NE(formats[0], formats[1]);
    EXPECT_NE(formats[1], formats[2]);
}

// Writes the value into a buffer with guard bytes and checks that exactly the announced size
// was written.
std::vector<BYTE> StreamBytes(const VARIANT& value)
{
    const std::size_t size = GetStreamVariantSize(value);
    // The fill is 0xCC and not zero for two reasons: a zero written past the end is noticed, and a
    // byte inside the value that the writer skipped makes the later AllZero checks fail.
    std::vector<BYTE> buffer(size + 8, 0xCC);
    EXPECT_EQ(WriteStreamVariant(buffer.data(), value), size);
    for (std::size_t i = size; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xCC) << "byte " << i << " written past the value";
    // Cuts off the guard bytes so that a caller can check the exact size.
    buffer.resize(size);
    return buffer;
}

// Reads four bytes with the lowest first, so 04 03 02 01 gives 0x01020304. The top byte is cast
// before its shift because a BYTE promotes to int, where a value of 0x80 or more would reach the
// sign bit. The caller must make sure that at + 3 lies inside the buffer.
std::uint32_t LE32(const std::vector<BYTE>& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t LE16(const std::vector<BYTE>& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The range is half open: from is included and to is not, so (2, 16) covers bytes 2 to 15. An
// empty range counts as zero.
bool AllZero(const std::vector<BYTE>& b, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

TEST(StreamVariant, BstrTakesLengthBytesAndTerminator)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = zrl::AllocBstr(u"ab");
    const std::vector<BYTE> bytes = StreamBytes(v);
    // 16 bytes of variant image, 4 of length, 4 of text and 2 of terminator make 26. The length
    // field counts bytes, not characters, and leaves out the terminator, so "ab" gives 4.
    ASSERT_EQ(bytes.size(), 26u);
    EXPECT_EQ(LE16(bytes, 0), VT_BSTR);
    EXPECT_TRUE(AllZero(bytes, 2, 16)); // no address of the string
    EXPECT_EQ(LE32(bytes, 16), 4u);
    EXPECT_EQ(std::vector<BYTE>(bytes.begin() + 20, bytes.end()), (std::vector<BYTE>{'a', 0, 'b', 0, 0, 0}));
    VariantClear(&v);

    // VariantClear has reset the type to VT_EMPTY, so it is set again before the second case.
    v.vt = VT_BSTR; // a null BSTR is the empty text
    v.bstrVal = nullptr;
    const std::vector<BYTE> empty = StreamBytes(v);
    // 16 + 4 + 0 + 2: the terminator is written even when there is no text.
    ASSERT_EQ(empty.size(), 22u);
    EXPECT_EQ(LE32(empty, 16), 0u);
}

TEST(StreamVariant, ArrayHeaderWithoutDataPointer)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_I4;
    // The lower bound of -1 makes the valid indexes -1, 0 and 1, hence the i - 1 below. A bound
    // other than zero also shows that the stream carries it.
    v.parray = SafeArrayCreateVector(VT_I4, -1, 3);
    // The last value has four different bytes, so a wrong byte order cannot go unnoticed.
    const LONG values[] = {1, -2, 0x01020304};
    for (LONG i = 0; i < 3; ++i) {
        const LONG index = i - 1;
        ASSERT_EQ(SafeArrayPutElement(v.parray, &index, &values[i]), S_OK);
    }
    const std::vector<BYTE> bytes = StreamBytes(v);
    // 16 bytes of variant image, 16 of array header, 8 for the one dimension and 3 * 4 of elements
    // make 52.
    ASSERT_EQ(bytes.size(), 52u);
    EXPECT_EQ(LE16(bytes, 0), VT_ARRAY | VT_I4);
    EXPECT_TRUE(AllZero(bytes, 2, 16));
    EXPECT_EQ(LE16(bytes, 16), 1u);                  // dimensions
    EXPECT_EQ(LE16(bytes, 18), v.parray->fFeatures); // feature flags
    EXPECT_EQ(LE32(bytes, 20), 4u);                  // element size
    EXPECT_EQ(LE32(bytes, 24), 0u);                  // lock count
    EXPECT_TRUE(AllZero(bytes, 28, 32));             // data pointer
    // The dimension is written as element count and then lower bound. LE32 returns the bound as
    // 0xFFFFFFFF, so the next check casts it back to a signed value.
    EXPECT_EQ(LE32(bytes, 32), 3u);
    EXPECT_EQ(static_cast<LONG>(LE32(bytes, 36)), -1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(static_cast<LONG>(LE32(bytes, 40 + 4 * i)), values[i]);
    VariantClear(&v);
}

TEST(StreamVariant, ScalarImagesCarryValuesButNoPointers)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = 1.5;
    std::vector<BYTE> bytes = StreamBytes(v);
    ASSERT_EQ(bytes.size(), 16u);
    double read = 0;
    // The value starts at offset 8, after the type and the three reserved words. It is copied out
    // because a byte buffer must not be read through a double pointer.
    std::memcpy(&read, bytes.data() + 8, 8);
    EXPECT_EQ(read, 1.5);

    v.vt = VT_I2;
    v.llVal = 0x1111111111111111; // bytes beyond the value are not copied
    // Set after llVal because both share the union. It replaces the two low bytes and leaves six
    // bytes of 0x11 behind, which must come out as zeros at offsets 10 to 15.
    v.iVal = -2;
    bytes = StreamBytes(v);
    EXPECT_EQ(LE16(bytes, 8), 0xFFFE);
    EXPECT_TRUE(AllZero(bytes, 10, 16));

    // The DECIMAL spans the reserved words.
    v.decVal.scale = 2;
    v.decVal.sign = DECIMAL_NEG;
    v.decVal.Hi32 = 7;
    v.decVal.Lo64 = 12345;
    // The type shares its place with the DECIMAL's own reserved word, so it is set last, after the
    // decimal's fields.
    v.vt = VT_DECIMAL;
    bytes = StreamBytes(v);
    EXPECT_EQ(LE16(bytes, 0), VT_DECIMAL);
    // Scale and sign sit at offsets 2 and 3 and the high part at 4, where the other types have
    // reserved words. A writer that zeroed those words for every type would lose them.
    EXPECT_EQ(bytes[2], 2);
    EXPECT_EQ(bytes[3], DECIMAL_NEG);
    EXPECT_EQ(LE32(bytes, 4), 7u);
    EXPECT_EQ(LE32(bytes, 8), 12345u);

    LONG target = 5;
    VARIANT pointers[3];
    for (VARIANT& p : pointers)
        VariantInit(&p);
    pointers[0].vt = VT_BYREF | VT_I4;
    pointers[0].plVal = &target;
    pointers[1].vt = VT_UNKNOWN;
    // The address only has to be non-zero, and target is no COM object. These variants must
    // therefore not be passed to VariantClear, which would call Release through it; they own
    // nothing, so no cleanup is needed.
    pointers[1].byref = &target;
    pointers[2].vt = VT_DISPATCH;
    pointers[2].byref = &target;
    for (const VARIANT& p : pointers) {
        bytes = StreamBytes(p);
        ASSERT_EQ(bytes.size(), 16u);
        EXPECT_TRUE(AllZero(bytes, 8, 16)) << "vt " << p.vt;
    }
}

TEST(StreamVariant, ArraysOfStringsAndVariantsHoldNoAddresses)
{
    VARIANT strings;
    VariantInit(&strings);
    strings.vt = VT_ARRAY | VT_BSTR;
    strings.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    for (LONG i = 0; i < 2; ++i) {
        BSTR text = zrl::AllocBstr(u"text");
        // SafeArrayPutElement stores its own copy of the string, so the local one is freed right
        // away.
        ASSERT_EQ(SafeArrayPutElement(strings.parray, &i, text), S_OK);
        SysFreeString(text);
    }
    std::vector<BYTE> bytes = StreamBytes(strings);
    // Each string takes a zeroed slot of 4 bytes after the 40 bytes of image and header. The total
    // of 48 shows that the text itself is not written.
    ASSERT_EQ(bytes.size(), 40u + 2 * 4);
    EXPECT_EQ(LE32(bytes, 20), 4u);
    EXPECT_TRUE(AllZero(bytes, 40, bytes.size()));
    VariantClear(&strings);

    VARIANT variants;
    VariantInit(&variants);
    variants.vt = VT_ARRAY | VT_VARIANT;
    variants.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT element;
    VariantInit(&element);
    element.vt = VT_I4;
    element.lVal = 77;
    LONG index = 0;
    ASSERT_EQ(SafeArrayPutElement(variants.parray, &index, &element), S_OK);
    // The integer owned nothing, so the same variant can take a new type without being cleared
    // first.
    element.vt = VT_BSTR;
    element.bstrVal = zrl::AllocBstr(u"x");
    index = 1;
    ASSERT_EQ(SafeArrayPutElement(variants.parray, &index, &element), S_OK);
    VariantClear(&element);
    bytes = StreamBytes(variants);
    // Nested variants take 16 bytes each, so the elements start at 40 and 56 and their values at
    // 48 and 64.
    ASSERT_EQ(bytes.size(), 40u + 2 * 16);
    EXPECT_EQ(LE32(bytes, 20), 16u);
    EXPECT_EQ(LE16(bytes, 40), VT_I4);
    EXPECT_EQ(LE32(bytes, 48), 77u);
    EXPECT_EQ(LE16(bytes, 56), VT_BSTR);
    // Covers the reserved words and the value of the second element. The string "x" leaves neither
    // an address nor its text, as the size above ends with this element.
    EXPECT_TRUE(AllZero(bytes, 58, 72));
    VariantClear(&variants);
}

// ---- Qualities and read results -----------------------------------------------------------

TEST(Quality, ClassesAndBadValueClearing)
{
    // The two top bits of the low byte choose the class: 00 is bad, 01 uncertain and 11 good.
    // Within the bad class only last known value keeps its value, and the two limit bits are
    // ignored for that test: 0x17 without them is 0x14, while 0x18 stays a different status.
    const struct
    {
        WORD quality;
        bool bad, uncertain, good, keepsValue;
    } cases[] = {
        {0x00, true, false, false, false}, {0x14, true, false, false, true}, // last known value
        {0x17, true, false, false, true},                                    // last known value with limit bits
        {0x18, true, false, false, false}, {0x1C, true, false, false, false},
        {0x3F, true, false, false, false}, {0x40, false, true, false, true},
        {0x54, false, true, false, true},  {0x80, false, false, false, true}, // neither class, not bad
        {0xC0, false, false, true, true},  {0xDB, false, false, true, true},
        {0x1C0, false, false, true, true}, // the high byte is not looked at
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "quality 0x" << std::hex << c.quality);
        EXPECT_EQ(IsQualityBad(c.quality), c.bad);
        EXPECT_EQ(IsQualityUncertain(c.quality), c.uncertain);
        EXPECT_EQ(IsQualityGood(c.quality), c.good);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = zrl::AllocBstr(u"value");
        EXPECT_EQ(ClearValueIfBad(c.quality, &v), S_OK);
        // The type shows the outcome: a cleared variant is no longer VT_BSTR. The VariantClear
        // that follows frees the string in the cases that kept it and does nothing in the others.
        EXPECT_EQ(v.vt == VT_BSTR, c.keepsValue);
        VariantClear(&v);
    }
    EXPECT_EQ(MinWord(0xC0, 0x40), 0x40);
}

TEST(Quality, FalseResultsAndPreparedArrays)
{
    HRESULT result = S_FALSE;
    // With TRUE the S_FALSE stays visible to the caller; with FALSE it becomes S_OK. A real error
    // such as E_FAIL passes through unchanged.
    ClearFalseResult(0xC0, &result, TRUE);
    EXPECT_EQ(result, S_FALSE);
    ClearFalseResult(0xC0, &result, FALSE);
    EXPECT_EQ(result, S_OK);
    result = E_FAIL;
    ClearFalseResult(0xC0, &result, FALSE);
    EXPECT_EQ(result, E_FAIL);

    OPCITEMSTATE states[2];
    for (OPCITEMSTATE& s : states) {
        InitItemState(&s);
        s.vDataValue.vt = VT_BSTR;
        s.vDataValue.bstrVal = zrl::AllocBstr(u"v");
    }
    states[0].wQuality = OPC_QUALITY_COMM_FAILURE;
    states[1].wQuality = OPC_QUALITY_GOOD;
    HRESULT results[2] = {S_FALSE, S_FALSE};
    // Both rules apply in one pass: the first state loses its value for its bad quality, the
    // second keeps it, and S_FALSE becomes S_OK even for the bad item.
    PrepareItemStates(2, states, results, FALSE);
    EXPECT_EQ(states[0].vDataValue.vt, VT_EMPTY);
    EXPECT_EQ(states[1].vDataValue.vt, VT_BSTR);
    EXPECT_EQ(results[0], S_OK);
    PrepareItemStates(2, states, nullptr, FALSE); // results are optional
    for (OPCITEMSTATE& s : states)
        ClearItemState(&s);

    // Both qualities are in the bad class, but last known value keeps its value, so only the first
    // variant is emptied.
    const WORD qualities[2] = {OPC_QUALITY_BAD, OPC_QUALITY_LAST_KNOWN};
    VARIANT values[2];
    for (VARIANT& v : values) {
        VariantInit(&v);
        v.vt = VT_I4;
    }
    HRESULT more[2] = {S_FALSE, S_FALSE};
    // The flag concerns the results alone: with TRUE the bad value is still cleared while S_FALSE
    // stays.
    PrepareValueArrays(2, qualities, values, more, TRUE);
    EXPECT_EQ(values[0].vt, VT_EMPTY);
    EXPECT_EQ(values[1].vt, VT_I4);
    EXPECT_EQ(more[0], S_FALSE);
    PrepareValueArrays(2, nullptr, values, more, FALSE); // without qualities nothing happens
    EXPECT_EQ(more[0], S_FALSE);
    // Values are optional, unlike qualities: without them the results are still converted.
    PrepareValueArrays(2, qualities, nullptr, more, FALSE);
    EXPECT_EQ(more[1], S_OK);
}

// ---- Records ------------------------------------------------------------------------------

ONEVENTSTRUCT SampleEvent(VARIANT (&attributes)[2])
{
    // The strings point at literals and the attributes at the caller's array, so this event must
    // not go to FreeOnEventStruct. The array has to outlive the event, and the caller clears
    // attributes[0], the only one that owns memory.
    ONEVENTSTRUCT event{};
    event.wChangeMask = OPC_CHANGE_ACTIVE_STATE;
    event.wNewState = OPC_CONDITION_ACTIVE;
    event.szSource = const_cast<LPWSTR>(u"Device1.Item");
    event.ftTime = FILETIME{1, 2};
    event.szMessage = const_cast<LPWSTR>(u"High");
    event.dwEventType = OPC_CONDITION_EVENT;
    event.dwEventCategory = 0xEC000001u;
    event.dwSeverity = 500;
    event.szConditionName = const_cast<LPWSTR>(u"Level");
    event.szSubconditionName = nullptr; // stays null
    event.wQuality = OPC_QUALITY_GOOD;
    event.bAckRequired = TRUE;
    event.ftActiveTime = FILETIME{3, 4};
    event.dwCookie = 17;
    VariantInit(&attributes[0]);
    attributes[0].vt = VT_BSTR;
    attributes[0].bstrVal = zrl::AllocBstr(u"attribute");
    VariantInit(&attributes[1]);
    attributes[1].vt = VT_R8;
    attributes[1].dblVal = 2.5;
    event.dwNumEventAttrs = 2;
    event.pEventAttributes = attributes;
    event.szActorID = const_cast<LPWSTR>(u"operator");
    return event;
}

TEST(OnEventStruct, DeepCopy)
{
    VARIANT attributes[2];
    const ONEVENTSTRUCT source = SampleEvent(attributes);
    // Left uninitialised, so the copy has to set the fields itself and cannot count on null
    // pointers being there.
    ONEVENTSTRUCT copy;
    ASSERT_EQ(CopyOnEventStruct(source, &copy), S_OK);

    EXPECT_EQ(copy.wChangeMask, source.wChangeMask);
    EXPECT_EQ(copy.dwEventCategory, source.dwEventCategory);
    EXPECT_EQ(copy.dwCookie, 17u);
    EXPECT_EQ(copy.ftActiveTime.dwHighDateTime, 4u);
    // Different pointers with equal text prove a deep copy; a shared pointer would be released by
    // FreeOnEventStruct although it is a literal.
    EXPECT_NE(copy.szSource, source.szSource);
    EXPECT_EQ(std::u16string(copy.szSource), u"Device1.Item");
    EXPECT_EQ(std::u16string(copy.szActorID), u"operator");
    EXPECT_EQ(copy.szSubconditionName, nullptr);
    ASSERT_EQ(copy.dwNumEventAttrs, 2u);
    EXPECT_NE(copy.pEventAttributes[0].bstrVal, attributes[0].bstrVal);
    EXPECT_TRUE(VariantEqual(copy.pEventAttributes[0], attributes[0]));
    EXPECT_TRUE(VariantEqual(copy.pEventAttributes[1], attributes[1]));

    FreeOnEventStruct(&copy);
    // The null pointers left here are what lets the second call find nothing to free.
    EXPECT_EQ(copy.szSource, nullptr);
    EXPECT_EQ(copy.pEventAttributes, nullptr);
    FreeOnEventStruct(&copy); // twice is harmless
    VariantClear(&attributes[0]);
}

TEST(OnEventStruct, EveryAllocationFailureLeavesNothingBehind)
{
    VARIANT attributes[2];
    const ONEVENTSTRUCT source = SampleEvent(attributes);
    // 4 strings, the attribute array and the attribute's BSTR: each one fails in turn.
    for (unsigned long n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << n);
        ONEVENTSTRUCT copy;
        HRESULT hr;
        {
            // The inner block ends the injected failure before the result is checked and the copy
            // is freed.
            zrl::ScopedAllocationFailure failure(n);
            hr = CopyOnEventStruct(source, &copy);
        }
        if (SUCCEEDED(hr)) {
            // A copy makes six allocations, so runs 1 to 6 fail and the seventh is the first to
            // succeed. The number changes with the strings set in SampleEvent and with the
            // allocations made by the copy.
            EXPECT_EQ(n, 7u);
            FreeOnEventStruct(&copy);
            break;
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        // After a failure the caller gets cleared pointers and a zero count, so it holds nothing
        // that would need freeing.
        EXPECT_EQ(copy.szSource, nullptr);
        EXPECT_EQ(copy.szActorID, nullptr);
        EXPECT_EQ(copy.pEventAttributes, nullptr);
        EXPECT_EQ(copy.dwNumEventAttrs, 0u);
        // Ends the loop if the copy keeps failing, since the loop has no limit of its own.
        ASSERT_LT(n, 20u);
    }
    VariantClear(&attributes[0]);
}

TEST(ConditionState, FreesEveryOwnedField)
{
    OPCCONDITIONSTATE state;
    InitConditionState(&state);
    EXPECT_EQ(state.pszSCNames, nullptr);
    state.szActiveSubCondition = TaskString(u"HI");
    state.szASCDefinition = TaskString(u"Value > 10");
    state.szASCDescription = TaskString(u"High");
    state.szAcknowledgerID = TaskString(u"op");
    state.szComment = TaskString(u"seen");
    // The count tells how many entries the parallel arrays hold, so it has to match the sizes
    // allocated below.
    state.dwNumSCs = 2;
    state.pszSCNames = zrl::TaskAllocArray<LPWSTR>(2);
    state.pszSCDefinitions = zrl::TaskAllocArray<LPWSTR>(2);
    state.pszSCDescriptions = zrl::TaskAllocArray<LPWSTR>(2);
    state.pdwSCSeverities = zrl::TaskAllocArray<DWORD>(2);
    for (int i = 0; i < 2; ++i) {
        state.pszSCNames[i] = TaskString(u"name");
        state.pszSCDefinitions[i] = TaskString(u"definition");
        // A null entry inside an array must be accepted when the strings are released one by one.
        state.pszSCDescriptions[i] = nullptr;
    }
    state.dwNumEventAttrs = 1;
    state.pEventAttributes = zrl::TaskAllocArray<VARIANT>(1);
    VariantInit(&state.pEventAttributes[0]);
    state.pEventAttributes[0].vt = VT_BSTR;
    state.pEventAttributes[0].bstrVal = zrl::AllocBstr(u"a");
    state.pErrors = zrl::TaskAllocArray<HRESULT>(1);

    FreeConditionState(&state); // the leak checker sees anything left behind
    EXPECT_EQ(state.szActiveSubCondition, nullptr);
    EXPECT_EQ(state.pszSCNames, nullptr);
    EXPECT_EQ(state.pErrors, nullptr);
    // The second call works on the reset state and must not release anything again.
    FreeConditionState(&state);
}

TEST(ItemRecords, InitAndFree)
{
    OPCITEMDEF def;
    // Fills the record with a non-zero pattern, so the defaults checked below must come from
    // InitItemDef and not from memory that happened to be zero.
    std::memset(&def, 0xAB, sizeof def);
    InitItemDef(&def);
    EXPECT_EQ(def.szItemID, nullptr);
    EXPECT_EQ(def.bActive, TRUE);
    EXPECT_EQ(def.vtRequestedDataType, VT_EMPTY);

    auto* defs = zrl::TaskAllocArray<OPCITEMDEF>(2);
    for (int i = 0; i < 2; ++i) {
        InitItemDef(&defs[i]);
        defs[i].szItemID = TaskString(u"Device1.Item");
    }
    // Only the second definition has a path and a blob, so one array covers both set and null
    // fields.
    defs[1].szAccessPath = TaskString(u"path");
    defs[1].pBlob = static_cast<BYTE*>(CoTaskMemAlloc(4));
    FreeItemDefArray(2, defs);

    auto* results = zrl::TaskAllocArray<OPCITEMRESULT>(2);
    // Both records are zeroed before use because freeing reads pBlob, which stays null in the
    // first one.
    results[0] = OPCITEMRESULT{};
    results[1] = OPCITEMRESULT{};
    results[1].pBlob = static_cast<BYTE*>(CoTaskMemAlloc(4));
    FreeItemResultArray(2, results);
    FreeItemResultArray(0, nullptr);

    OPCITEMATTRIBUTES attributes{};
    attributes.szItemID = TaskString(u"Device1.Item");
    attributes.pBlob = static_cast<BYTE*>(CoTaskMemAlloc(4));
    attributes.vEUInfo.vt = VT_BSTR;
    attributes.vEUInfo.bstrVal = zrl::AllocBstr(u"eu");
    // Releases what the fields own but not the record, which is on the stack here; the array
    // helpers above also take over the array.
    FreeItemAttributes(&attributes);
    EXPECT_EQ(attributes.szItemID, nullptr);
    EXPECT_EQ(attributes.vEUInfo.vt, VT_EMPTY);

    auto* values = zrl::TaskAllocArray<VARIANT>(2);
    VariantInit(&values[0]);
    values[1].vt = VT_BSTR;
    values[1].bstrVal = zrl::AllocBstr(u"x");
    // All the arrays change owner, including the string inside the second variant. One of them is
    // null, which must be accepted.
    FreeDataCallbackArrays(2, zrl::TaskAllocArray<OPCHANDLE>(2), values, zrl::TaskAllocArray<WORD>(2), nullptr,
                           zrl::TaskAllocArray<HRESULT>(2));
}

TEST(ItemProperties, AppendEntriesAndAllocateRecords)
{
    DWORD ids[2];
    VARTYPE types[2];
    LPWSTR descriptions[2];
    // The count is both input and output: each append writes at index count and then raises it. No
    // capacity is passed, so the caller must provide room, here for two entries.
    DWORD count = 0;
    EXPECT_EQ(AppendPropertyEntry(count, ids, types, descriptions, 1, VT_I2, u"Item Canonical DataType"), S_OK);
    EXPECT_EQ(AppendPropertyEntry(count, ids, types, descriptions, 5001, VT_BSTR, nullptr), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[1], 5001u);
    EXPECT_EQ(types[0], VT_I2);
    EXPECT_EQ(CoTaskMemToWString(descriptions[0]), u"Item Canonical DataType");
    EXPECT_EQ(CoTaskMemToWString(descriptions[1]), u"");

    OPCITEMPROPERTIES properties;
    ASSERT_TRUE(AllocItemPropertyArray(3, &properties));
    EXPECT_EQ(properties.hrErrorID, S_OK);
    ASSERT_EQ(properties.dwNumProperties, 3u);
    for (DWORD i = 0; i < 3; ++i) {
        const OPCITEMPROPERTY& p = properties.pItemProperties[i];
        ASSERT_NE(p.szItemID, nullptr);
        // The strings are allocated but empty, not null, so a reader can use them without a check.
        EXPECT_EQ(p.szItemID[0], u'\0');
        ASSERT_NE(p.szDescription, nullptr);
        EXPECT_EQ(p.vValue.vt, VT_EMPTY);
        EXPECT_EQ(p.dwPropertyID, 0u);
        EXPECT_EQ(p.hrErrorID, S_OK);
    }
    // Every record is written within the array's own allocation (the leak and bounds checkers
    // watch the frees).
    for (DWORD i = 0; i < 3; ++i) {
        // The strings go first, because their pointers are stored in the array that is freed last.
        CoTaskMemFree(properties.pItemProperties[i].szItemID);
        CoTaskMemFree(properties.pItemProperties[i].szDescription);
    }
    CoTaskMemFree(properties.pItemProperties);

    // Three records take 1 + 3 * 2 = 7 allocations: the array plus two strings for each record.
    // Every one of them fails once, and the output must come back empty each time.
    for (unsigned long n = 1; n <= 7; ++n) {
        zrl::ScopedAllocationFailure failure(n);
        OPCITEMPROPERTIES failed;
        EXPECT_FALSE(AllocItemPropertyArray(3, &failed)) << "failing allocation " << n;
        EXPECT_EQ(failed.pItemProperties, nullptr);
        EXPECT_EQ(failed.dwNumProperties, 0u);
    }

    // A record array of the client's size that cannot be had is the client's failure, not the
    // server's: only the client's count goes up.
    for (const bool client : {false, true}) {
        // Only the growth is compared, since earlier failures in the same process may have raised
        // the counts already.
        const LONG server = GetOutOfMemoryCount();
        const LONG clients = GetClientOutOfMemoryCount();
        zrl::ScopedAllocationFailure failure(1);
        OPCITEMPROPERTIES failed;
        EXPECT_FALSE(client ? AllocClientItemPropertyArray(3, &failed) : AllocItemPropertyArray(3, &failed));
        EXPECT_EQ(GetOutOfMemoryCount() - server, client ? 0 : 1) << client;
        EXPECT_EQ(GetClientOutOfMemoryCount() - clients, client ? 1 : 0) << client;
    }
}

} // namespace
