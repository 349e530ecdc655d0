// Value utilities, enumerated columns, the message catalogue and the clipboard payload's format.
#include "data_fixture.h"

#include "configurator/data/Clipboard.h"
#include "configurator/data/Messages.h"
#include "configurator/data/Transactions.h"
#include "configurator/data/Utilities.h"

#include <gtest/gtest.h>

#include <cstring>

// Exercises the helpers that work on values without a connected database: default literals, type
// conversion, text search, enumerated columns, message texts and bitmap headers. The clipboard
// tests build one payload in SamplePayload, pass it through Save and Load, and then feed Load cut,
// altered and hand-built buffers. Load must answer bad input with CClipboardFormatError, not with
// a partial result. The message test depends on a table constructed at namespace scope, before any
// test runs.
TEST(Values, DefaultsAreLiteralsOnly)
{
    struct Case
    {
        const char* text;
        VARTYPE vt;
        // Compared only when vt is VT_BSTR; for the other types just the resulting type is
        // checked.
        const char* value;
    };
    // Numbers stay text, a doubled quote inside quotes becomes one, and parentheses around a
    // literal are dropped. Other expressions give VT_EMPTY, even simple ones such as `1+2`;
    // `Date()+Time()` is the one expression here that yields a value.
    const Case cases[] = {
        {"", VT_EMPTY, ""},
        {"0", VT_BSTR, "0"},
        {"-1.5", VT_BSTR, "-1.5"},
        {"'a''b'", VT_BSTR, "a'b"},
        {"\"x\"", VT_BSTR, "x"},
        {"True", VT_BOOL, ""},
        {"no", VT_BOOL, ""},
        {"(0)", VT_BSTR, "0"},
        {"Date()+Time()", VT_DATE, ""},
        {"(SELECT 1)", VT_EMPTY, ""},
        {"1+2", VT_EMPTY, ""},
        {"random()", VT_EMPTY, ""},
        {"julianday('now')", VT_EMPTY, ""},
    };
    for (const Case& c : cases) {
        // A new variant for each case, so no result can be left over from the case before.
        COleVariant v;
        EvaluateDefaultValue(v, c.text);
        EXPECT_EQ(v.vt, c.vt) << c.text;
        if (c.vt == VT_BSTR) {
            EXPECT_EQ(v.GetText(), c.value) << c.text;
        }
    }
}

TEST(Values, ConversionsFollowTheColumnType)
{
    EXPECT_EQ(DBTypeToVarType(DBTYPE_I2), VT_I2);
    // VT_I4 ends at 2147483647, while a double holds every unsigned 32-bit value exactly.
    EXPECT_EQ(DBTypeToVarType(DBTYPE_UI4), VT_R8);
    EXPECT_EQ(DBTypeToVarType(DBTYPE_IUNKNOWN), VT_ARRAY | VT_UI1);
    EXPECT_EQ(DBTypeToVarType(DBTYPE_GUID), VT_EMPTY);

    COleVariant b = COleVariant::Bool(true);
    ChangeVariantType(b, VT_I4, FALSE);
    EXPECT_EQ(b.lVal, 1); // a Boolean converts as its absolute value
    COleVariant i(LONG{5});
    ChangeVariantType(i, VT_BOOL, FALSE);
    // VARIANT_TRUE is -1, so the 5 is normalised and not merely copied into the narrower field.
    EXPECT_EQ(i.boolVal, VARIANT_TRUE);

    cfgtest::ScriptedPrompts prompts;
    COleVariant text(std::string_view("abc"));
    // With TRUE as the last argument the failure is both shown as a message and thrown.
    EXPECT_THROW(ChangeVariantType(text, VT_I4, TRUE), CUserException);
    ASSERT_EQ(prompts.messages.size(), 1u);
    // rfind with position 0 tests for a prefix; the reason that follows the colon is left open.
    EXPECT_EQ(prompts.messages[0].rfind("Can't convert VARIANT value ( abc ) from type 'VT_BSTR' to 'VT_I4':", 0), 0u);

    CDBValue out;
    EXPECT_TRUE(VariantToDBValue(COleVariant(std::string_view(" 12 ")), DBTYPE_I4, out));
    EXPECT_EQ(out, CDBValue::Integer(12));
    EXPECT_TRUE(VariantToDBValue(COleVariant(LONG{3}), DBTYPE_STR, out));
    EXPECT_EQ(out, CDBValue::Text("3"));
    EXPECT_TRUE(VariantToDBValue(COleVariant::Bool(true), DBTYPE_BOOL, out));
    // A Boolean reaches the database as -1, whereas ChangeVariantType to VT_I4 above gives 1.
    EXPECT_EQ(out, CDBValue::Integer(-1));
}

TEST(Values, FindAndReplaceText)
{
    // The third argument asks for matching case, the fourth for whole words.
    EXPECT_TRUE(FindText("Device.Item", "ITEM", FALSE, FALSE));
    EXPECT_FALSE(FindText("Device.Item", "ITEM", TRUE, FALSE));
    EXPECT_FALSE(FindText("Items", "Item", FALSE, TRUE));
    EXPECT_TRUE(FindText("An Item here", " item ", FALSE, TRUE)); // the search text is trimmed
    EXPECT_TRUE(FindText("Device.Item", "Item", FALSE, TRUE));
    // An underscore counts as part of a word, while the period in the line above ends one.
    EXPECT_FALSE(FindText("Dev_Item", "Item", FALSE, TRUE));
    CString text = "item Item items (item)";
    // The return value is the number of replacements, made in place: both spellings and the one in
    // parentheses count, but `items` is no whole word.
    EXPECT_EQ(ReplaceText(text, "item", "x", FALSE, TRUE), 3);
    EXPECT_EQ(text, "x x items (x)");
    text = "same";
    EXPECT_EQ(ReplaceText(text, "none", "x", FALSE, FALSE), 0);
    EXPECT_EQ(text, "same");
}

TEST(Values, EnumeratedColumns)
{
    CEnumConversions conversions;
    COleVariant v(LONG{1});
    // TRUE turns a number into display text and FALSE turns that text back, so the next call
    // depends on the result left in v. The column name matches in any letter case.
    EXPECT_TRUE(conversions.Convert(TRUE, v, "alarmvalue", 40500));
    EXPECT_EQ(v.GetText(), "True (1)");
    EXPECT_TRUE(conversions.Convert(FALSE, v, "AlarmValue", 40500));
    EXPECT_EQ(v.lVal, 1);
    // No entry for the value, or an unknown text: FALSE and the value stays.
    COleVariant other(LONG{5});
    EXPECT_FALSE(conversions.Convert(TRUE, other, "AlarmValue", 40500));
    EXPECT_EQ(other.lVal, 5);
    COleVariant unknown(std::string_view("Maybe"));
    EXPECT_FALSE(conversions.Convert(FALSE, unknown, "AlarmValue", 40500));
    EXPECT_EQ(unknown.GetText(), "Maybe");
    COleVariant empty;
    EXPECT_FALSE(conversions.Convert(TRUE, empty, "AlarmValue", 40500));
    // v holds 1 again, a value the other column could convert, so the refusal here comes from the
    // column name.
    EXPECT_FALSE(conversions.Convert(TRUE, v, "Name", 40500));
}

namespace {

// The numbers choose the argument, not the order of appearance: with `a` and `b` this gives `b
// before a`.
const CMessageEntry kOwnTexts[] = {{59990, "%2 before %1"}};
// Constructing the table is enough for FormatMessageText to find its entries; the test makes no
// registration call.
const CMessageTable kOwnTable(kOwnTexts);

} // namespace

TEST(Values, CatalogueTextsFromEveryLayer)
{
    EXPECT_EQ(FormatMessageText(50002, {"x.mdb"}), "Can't connect to data source 'x.mdb'.");
    EXPECT_EQ(FormatMessageText(59990, {"a", "b"}), "b before a");
    // A known number yields its text and an unknown one an error text, while a suffix that is no
    // number leaves the input unchanged.
    EXPECT_EQ(ResolveResourceIdText("%RESOURCE_ID%=50362"), "True");
    EXPECT_EQ(ResolveResourceIdText("%RESOURCE_ID%=1"), "Error - string not found");
    EXPECT_EQ(ResolveResourceIdText("%RESOURCE_ID%=x"), "%RESOURCE_ID%=x");
    EXPECT_EQ(LoadMessage(50351), "Configuration Databases");
}

namespace {

// Builds one level holding one item. The level's values cover integer, text, double, Boolean,
// empty and null, and m_columnNames runs parallel to m_values, so a change to one needs the same
// change to the other.
std::unique_ptr<CDataStorage> SamplePayload()
{
    auto payload = std::make_unique<CDataStorage>();
    payload->m_sourceDatabase = "/tmp/source.mdb";
    payload->m_move = TRUE;
    auto level = std::make_unique<CDataLevel>();
    level->m_tableName = "Devices";
    level->m_accessorName = "CDevicesAccessor";
    level->m_sqlTableName = "Devices";
    level->m_location = "Device";
    level->m_values = {COleVariant(LONG{100}), COleVariant(std::string_view("Device")),
                       COleVariant(2.5),       COleVariant::Bool(true),
                       COleVariant(),          COleVariant::Null()};
    level->m_columnNames = {"ID", "Name", "Value", "Simulate", "Empty", "Null"};
    level->m_complete = TRUE;
    auto item = std::make_unique<CDataItem>();
    item->m_tableName = "DataItems1";
    item->m_accessorName = "CDataItemsAccessor";
    item->m_sqlTableName = "DataItems1";
    item->m_values = {COleVariant(LONG{101}), COleVariant(std::string_view("Item"))};
    item->m_columnNames = {"ID", "Name"};
    // Ownership passes to the level and then to the payload; `item` and `level` are null after
    // their moves.
    level->m_items.push_back(std::move(item));
    payload->m_levels.push_back(std::move(level));
    return payload;
}

} // namespace

TEST(ClipboardPayload, RoundTrip)
{
    auto payload = SamplePayload();
    std::vector<BYTE> bytes = payload->Save();
    auto read = CDataStorage::Load(bytes.data(), bytes.size());
    EXPECT_TRUE(read->IsMove());
    EXPECT_EQ(read->GetSourceDatabase(), "/tmp/source.mdb");
    ASSERT_EQ(read->m_levels.size(), 1u);
    const CDataLevel& level = *read->m_levels[0];
    EXPECT_EQ(level.GetAccessorName(), "CDevicesAccessor");
    ASSERT_EQ(level.m_values.size(), 6u);
    EXPECT_EQ(level.m_values[1].GetText(), "Device");
    EXPECT_EQ(level.m_values[2].dblVal, 2.5);
    EXPECT_EQ(level.m_values[5].vt, VT_NULL);
    // The level and its item count one each.
    EXPECT_EQ(read->GetTotalCount(), 2);
    CIDSizeInfo sizes;
    read->CollectNames(sizes);
    EXPECT_EQ(sizes.Counts().at("DataItems1"), 1);

    CDescDataStorage desc;
    // Only the level's accessor is described; the item's `CDataItemsAccessor` does not appear in
    // the names below.
    EXPECT_EQ(desc.Describe(*read), 1);
    std::vector<BYTE> descBytes = desc.Save();
    EXPECT_EQ(CDescDataStorage::Load(descBytes.data(), descBytes.size()).Names(),
              std::vector<CString>{"CDevicesAccessor"});
}

TEST(ClipboardPayload, EveryTruncationAndCorruptionIsRefusedWhole)
{
    std::vector<BYTE> bytes = SamplePayload()->Save();
    // Runs through every proper prefix, from no bytes to one byte short of the full payload.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_THROW(CDataStorage::Load(bytes.data(), n), CClipboardFormatError) << n;
    std::vector<BYTE> longer = bytes;
    // A complete payload with one byte too many is refused too, so Load has to account for the
    // whole length.
    longer.push_back(0);
    EXPECT_THROW(CDataStorage::Load(longer.data(), longer.size()), CClipboardFormatError);
    // Every single byte flipped either reads consistently or is refused; never a crash.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Copied afresh each round, so exactly one byte differs from the valid payload.
        std::vector<BYTE> corrupt = bytes;
        corrupt[i] ^= 0xFF;
        // Success is accepted as well, since a flipped byte may only change a value. Any other
        // exception type escapes and fails the test.
        try {
            CDataStorage::Load(corrupt.data(), corrupt.size());
        } catch (const CClipboardFormatError&) {
        }
    }
}

TEST(ClipboardPayload, HostileCountsDepthsAndTypesAreRefused)
{
    auto header = [](std::vector<BYTE>& b) {
        for (DWORD v : {0x50525754u, 1u})
            b.insert(b.end(), reinterpret_cast<BYTE*>(&v), reinterpret_cast<BYTE*>(&v) + 4);
    };
    auto u32 = [](std::vector<BYTE>& b, DWORD v) {
        b.insert(b.end(), reinterpret_cast<BYTE*>(&v), reinterpret_cast<BYTE*>(&v) + 4);
    };
    auto u16 = [](std::vector<BYTE>& b, WORD v) {
        b.insert(b.end(), reinterpret_cast<BYTE*>(&v), reinterpret_cast<BYTE*>(&v) + 2);
    };
    // Writes five DWORDs of which only the column count, the third, varies. This must stay in step
    // with the layout Load reads.
    auto record = [&](std::vector<BYTE>& b, DWORD columns) {
        u32(b, 0);
        u32(b, 0);
        u32(b, columns);
        u32(b, 0);
        u32(b, 0);
    };
    {
        std::vector<BYTE> b;
        header(b);
        // Only 8 bytes follow the count, so it has to be checked against the remaining data before
        // anything is allocated for it.
        record(b, 0x7FFFFFFF); // columns far beyond the bytes present
        EXPECT_THROW(CDataStorage::Load(b.data(), b.size()), CClipboardFormatError);
    }
    {
        std::vector<BYTE> b;
        header(b);
        record(b, 1);
        u16(b, VT_UNKNOWN); // an object
        // The zeros keep the buffer from ending right at the type tag.
        u32(b, 0);
        u32(b, 0);
        u32(b, 0);
        u32(b, 0);
        u32(b, 0);
        u32(b, 0);
        u32(b, 0);
        EXPECT_THROW(CDataStorage::Load(b.data(), b.size()), CClipboardFormatError);
    }
    {
        // Levels nested deeper than any tree: refused before the stack is at risk.
        std::vector<BYTE> b;
        header(b);
        // Each round adds eight DWORDs, 32 bytes, and announces one child level, so the next
        // record lies one level deeper. The buffer comes to about 3.2 MB, and a reader recursing
        // without a limit would use a stack frame for each record.
        for (int depth = 0; depth < 100000; ++depth) {
            record(b, 0);
            u32(b, 0); // items
            u32(b, 1); // levels
            u32(b, 0); // complete
        }
        EXPECT_THROW(CDataStorage::Load(b.data(), b.size()), CClipboardFormatError);
    }
}

TEST(Values, BitmapHeadersAreReadWithinTheirBlock)
{
    // Header, colour table and pixels: 40 + 64 + 8 = 112 bytes. At 4 bits per pixel there are 16
    // colours of 4 bytes, so the pixels start at 40 + 64 = 104.
    BYTE info[40 + 16 * 4 + 8] = {};
    const DWORD size = 40;
    // A negative height marks a top-down bitmap; DIBHeight keeps the sign.
    const LONG width = 7, height = -3;
    const WORD bits = 4;
    std::memcpy(info, &size, 4);
    std::memcpy(info + 4, &width, 4);
    std::memcpy(info + 8, &height, 4);
    std::memcpy(info + 14, &bits, 2);
    EXPECT_EQ(DIBWidth(info, sizeof info), 7);
    EXPECT_EQ(DIBHeight(info, sizeof info), -3);
    EXPECT_EQ(DIBNumColors(info, sizeof info), 16);
    EXPECT_EQ(PaletteSize(info, sizeof info), 64u);
    EXPECT_EQ(FindDIBBits(info, sizeof info), info + 104);
    EXPECT_EQ(FindDIBBits(info, 60), nullptr); // colour table beyond the block
    // 20 bytes can't hold the 40-byte header, so the width reads as 0 although its own field lies
    // within them.
    EXPECT_EQ(DIBWidth(info, 20), 0);

    // The older core header has 16-bit dimensions and 3-byte colours: 1 bit gives 2 colours, 6
    // bytes, and the pixels start at 12 + 6 = 18. That is also the end of this block, which
    // FindDIBBits still accepts.
    BYTE core[12 + 2 * 3] = {};
    const DWORD coreSize = 12;
    const WORD w = 5, h = 9, one = 1;
    std::memcpy(core, &coreSize, 4);
    std::memcpy(core + 4, &w, 2);
    std::memcpy(core + 6, &h, 2);
    std::memcpy(core + 10, &one, 2);
    EXPECT_EQ(DIBWidth(core, sizeof core), 5);
    EXPECT_EQ(DIBHeight(core, sizeof core), 9);
    EXPECT_EQ(PaletteSize(core, sizeof core), 6u);
    EXPECT_EQ(FindDIBBits(core, sizeof core), core + 18);
}
