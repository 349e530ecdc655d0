// The attributes few items have (access path, engineering-unit range, a forced value) and the
// item ID, each answered the same whether it was never set, set, or set and cleared again.
#include "tests/RuntimeLIB/addressspace/item_node_fixture.h"

#include "platform/com/safearray.h"

#include <string>

using namespace itemtest;

namespace {

// Drives one node per test through its setters and reads each attribute back through the getters.
// The helpers turn the getters' out-parameters into plain values: the text helpers take over the
// returned string, and EUOf gathers three engineering-unit getters into one struct. The steps of a
// test run on the same node, so each inherits what the earlier ones left behind, and reordering
// them changes the expected values.
std::u16string AccessPathOf(IOPCItemNode* node)
{
    LPWSTR text = nullptr;
    EXPECT_EQ(node->GetAccessPath(&text), S_OK);
    return TakeCoTaskText(text);
}

std::u16string ItemIDOf(IOPCItemNode* node)
{
    LPWSTR text = nullptr;
    EXPECT_EQ(node->GetItemID(&text), S_OK);
    return TakeCoTaskText(text);
}

// The defaults are values no test expects, so a getter that returns S_OK without writing its
// result shows up as a mismatch. low and high stay at -1 when the info holds no array.
struct EU
{
    DWORD type = 99;
    double span = -1.0;
    VARTYPE infoType = VT_ILLEGAL;
    double low = -1.0, high = -1.0;
};

EU EUOf(IOPCItemNode* node)
{
    EU eu;
    EXPECT_EQ(node->GetEUType(&eu.type), S_OK);
    EXPECT_EQ(node->GetEUSpan(&eu.span), S_OK);
    // Passed in uninitialised: GetEUInfo has to fill it even when there is no range, because the
    // vt test and VariantClear below both read it.
    VARIANT info;
    EXPECT_EQ(node->GetEUInfo(&info), S_OK);
    eu.infoType = info.vt;
    // Element 0 is the low bound and element 1 the high one. The type check matters because
    // SafeArrayGetElement copies a whole element, here a double, into the target.
    if (info.vt == (VT_ARRAY | VT_R8)) {
        LONG index = 0;
        SafeArrayGetElement(info.parray, &index, &eu.low);
        index = 1;
        SafeArrayGetElement(info.parray, &index, &eu.high);
    }
    VariantClear(&info);
    return eu;
}

TEST(ItemNodeAttributes, AccessPathAndItemID)
{
    ItemNodeFixture<> f;
    auto node = f.CreateNode();
    EXPECT_EQ(AccessPathOf(node.Get()), u"");
    EXPECT_EQ(ItemIDOf(node.Get()), u"Line1.Temp");

    // Far longer than the other texts, to show that an item ID comes back whole.
    const std::u16string longID(300, u'x');
    // Null and the empty string both read back as empty, and a text cleared either way can be set
    // again.
    const struct
    {
        LPCWSTR accessPath;
        std::u16string expectedPath;
        LPCWSTR itemID;
        std::u16string expectedID;
    } cases[] = {
        {u"", u"", u"", u""},
        {u"Line1", u"Line1", u"A", u"A"},
        {nullptr, u"", longID.c_str(), longID},
        {u"Path 2", u"Path 2", nullptr, u""},
        {u"", u"", u"Line1.Temp", u"Line1.Temp"},
    };
    int step = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(step++);
        ASSERT_EQ(node->SetAccessPath(c.accessPath), S_OK);
        ASSERT_EQ(node->SetItemID(c.itemID), S_OK);
        EXPECT_EQ(AccessPathOf(node.Get()), c.expectedPath);
        EXPECT_EQ(ItemIDOf(node.Get()), c.expectedID);
    }
}

TEST(ItemNodeAttributes, EngineeringUnitRange)
{
    ItemNodeFixture<> f;
    auto node = f.CreateNode();
    EU eu = EUOf(node.Get());
    EXPECT_EQ(eu.type, 0u);
    EXPECT_EQ(eu.span, 0.0);
    EXPECT_EQ(eu.infoType, VT_EMPTY);

    // Equal bounds are refused, and the refused call must not leave a half-set range: the type is
    // still 0.
    EXPECT_EQ(node->SetEURange(5.0, 5.0), E_INVALIDARG);
    EXPECT_EQ(EUOf(node.Get()).type, 0u);

    // The span is high minus low: 30 - (-10) = 40.
    ASSERT_EQ(node->SetEURange(-10.0, 30.0), S_OK);
    eu = EUOf(node.Get());
    EXPECT_EQ(eu.type, 1u);
    EXPECT_EQ(eu.span, 40.0);
    EXPECT_EQ(eu.infoType, VT_ARRAY | VT_R8);
    EXPECT_EQ(eu.low, -10.0);
    EXPECT_EQ(eu.high, 30.0);

    // Cleared: no type and no info; the span of the last range stays, as it always did.
    ASSERT_EQ(node->ClearEURange(), S_OK);
    eu = EUOf(node.Get());
    EXPECT_EQ(eu.type, 0u);
    EXPECT_EQ(eu.infoType, VT_EMPTY);
    EXPECT_EQ(eu.span, 40.0);

    ASSERT_EQ(node->SetEURange(0.0, 2.5), S_OK);
    eu = EUOf(node.Get());
    EXPECT_EQ(eu.type, 1u);
    EXPECT_EQ(eu.high, 2.5);
}

TEST(ItemNodeAttributes, ForcedValueOnlyWhenSetAndNotEmpty)
{
    ItemNodeFixture<> f;
    auto node = f.CreateNode();
    // Readable keys: the tag's rights.
    VARIANT cached = R8(1.0);
    // The cache holds 1.0 and the forced value is 7.25, so the number read below tells which of
    // the two answered.
    ASSERT_EQ(node->UpdateValue(0, FILETIME{1, 0}, FILETIME{1, 0}, 0xC0, &cached, S_OK), S_OK);

    VARIANT empty;
    VariantInit(&empty);
    const VARIANT forced = R8(7.25);
    // A forced read needs both the flag and a non-empty value. The third row sets no value yet
    // still expects VT_R8, kept from the second; the fourth has the flag on but an empty value, so
    // the cache answers.
    const struct
    {
        BOOL forcedFlag;
        const VARIANT* value; // null: not set in this step
        VARTYPE storedType;
        WORD quality;
        double read;
    } cases[] = {
        {TRUE, nullptr, VT_EMPTY, 0xC0, 1.0}, // forced with no value: the cache
        {TRUE, &forced, VT_R8, kItemQualityForced, 7.25},
        {FALSE, nullptr, VT_R8, 0xC0, 1.0},  // value kept, not forced
        {TRUE, &empty, VT_EMPTY, 0xC0, 1.0}, // forced value cleared
        {TRUE, &forced, VT_R8, kItemQualityForced, 7.25},
    };
    int step = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(step++);
        ASSERT_EQ(node->SetForced(c.forcedFlag), S_OK);
        if (c.value != nullptr) {
            ASSERT_EQ(node->SetForcedValue(c.value), S_OK);
        }
        VARIANT stored;
        ASSERT_EQ(node->GetForcedValue(&stored), S_OK);
        EXPECT_EQ(stored.vt, c.storedType);
        VariantClear(&stored);

        FILETIME updateTime{}, timestamp{};
        WORD quality = 0;
        VARIANT value;
        VariantInit(&value);
        // Starts as a failure so that a read which never writes the item's own result is caught;
        // the return value covers just the call.
        HRESULT result = E_UNEXPECTED;
        ASSERT_EQ(node->ReadValue(0, &updateTime, &timestamp, &quality, &value, &result), S_OK);
        EXPECT_EQ(result, S_OK);
        EXPECT_EQ(quality, c.quality);
        // The fixture declares the tag as I2, yet the value comes back as R8, the type it was
        // delivered or forced with.
        EXPECT_EQ(value.vt, VT_R8);
        EXPECT_EQ(value.dblVal, c.read);
        VariantClear(&value);
    }
    // A null pointer is an error, unlike a VT_EMPTY value, which clears the forced value.
    EXPECT_EQ(node->SetForcedValue(nullptr), E_INVALIDARG);
}

} // namespace
