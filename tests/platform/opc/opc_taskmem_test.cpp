/*
 * Checks that the task-memory array wrappers free both their own block and whatever their elements
 * point to, by comparing zrl::TaskBlockCount() before and after use. The helpers at the top build
 * strings, VARIANTs and nested property arrays and hand over raw ownership, so the structure field
 * that receives one becomes its owner. One test lets the wrappers clean up at the end of a scope;
 * the other releases the array and frees it by hand. Both must take the starting count before
 * their first allocation.
 */
#include "platform/opc/opc_taskmem.h"

#include <gtest/gtest.h>

namespace {

// release() detaches the block from the temporary, whose destructor would otherwise free it before
// the caller could store the pointer.
LPWSTR Text(std::u16string_view text)
{
    return zrl::TaskMemString(text).release();
}

VARIANT BstrValue(const char16_t* text)
{
    VARIANT value{};
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(text);
    return value;
}

// Nested properties the way Browse returns them: strings and a VARIANT per property.
void FillProperties(OPCITEMPROPERTIES& properties, DWORD count)
{
    zrl::TaskMemArray<OPCITEMPROPERTY> list;
    // ASSERT_TRUE returns from this helper only, so after a failed allocation the properties stay
    // untouched and the calling test carries on.
    ASSERT_TRUE(list.allocate(count));
    for (OPCITEMPROPERTY& p : list) {
        p.szItemID = Text(u"Tag.Prop");
        p.szDescription = Text(u"Description");
        p.vValue = BstrValue(u"value");
    }
    // The released pointer carries no length, so this count must equal the number allocated for
    // the cleanup to reach each property.
    properties.dwNumProperties = count;
    properties.pItemProperties = list.release();
}

} // namespace

// Every element cleanup frees what the structure holds, including nested arrays, and accepts a
// partly filled array; the allocator's live-block count shows nothing is left behind.
TEST(OpcTaskMem, ElementCleanupsFreeNestedMemory)
{
    const std::size_t before = zrl::TaskBlockCount();
    {
        zrl::TaskMemArray<OPCBROWSEELEMENT> elements;
        ASSERT_TRUE(elements.allocate(3));
        elements[0].szName = Text(u"Branch");
        elements[0].szItemID = Text(u"Area.Branch");
        FillProperties(elements[0].ItemProperties, 2);
        elements[1].szName = Text(u"Leaf"); // the rest of [1] and all of [2] never filled

        zrl::TaskMemArray<OPCITEMATTRIBUTES> attributes;
        ASSERT_TRUE(attributes.allocate(1));
        attributes[0].szAccessPath = Text(u"");
        attributes[0].szItemID = Text(u"Tag");
        attributes[0].pBlob = zrl::TaskAllocArray<BYTE>(4);
        attributes[0].dwBlobSize = 4;
        attributes[0].vEUInfo = BstrValue(u"eu");

        zrl::TaskMemArray<OPCITEMSTATE> states;
        ASSERT_TRUE(states.allocate(1));
        states[0].vDataValue = BstrValue(u"state");

        zrl::TaskMemArray<OPCITEMRESULT> results;
        ASSERT_TRUE(results.allocate(1));
        // dwBlobSize stays as allocate() left it, so the blob has to be freed on the strength of
        // its pointer, not its size.
        results[0].pBlob = zrl::TaskAllocArray<BYTE>(2);

        zrl::TaskMemArray<OPCSERVERSTATUS> status;
        ASSERT_TRUE(status.allocate(1));
        status[0].szVendorInfo = Text(u"vendor");

        zrl::TaskMemArray<ONEVENTSTRUCT> events;
        ASSERT_TRUE(events.allocate(1));
        events[0].szSource = Text(u"Area.Source");
        events[0].szMessage = Text(u"message");
        events[0].szActorID = Text(u"operator");
        events[0].pEventAttributes = zrl::TaskAllocArray<VARIANT>(1);
        events[0].pEventAttributes[0] = BstrValue(u"attribute");
        events[0].dwNumEventAttrs = 1;

        zrl::TaskMemArray<OPCCONDITIONSTATE> conditions;
        ASSERT_TRUE(conditions.allocate(1));
        OPCCONDITIONSTATE& c = conditions[0];
        c.szActiveSubCondition = Text(u"HI");
        c.szComment = Text(u"comment");
        c.dwNumSCs = 2;
        c.pszSCNames = zrl::TaskAllocArray<LPWSTR>(2);
        c.pszSCNames[0] = Text(u"HI");
        c.pszSCNames[1] = Text(u"HIHI");
        c.pszSCDefinitions = zrl::TaskAllocArray<LPWSTR>(2);
        // A null entry ahead of a filled one: the cleanup must pass over it and still free the
        // next.
        c.pszSCDefinitions[0] = nullptr;
        c.pszSCDefinitions[1] = Text(u"> 10");
        c.pdwSCSeverities = zrl::TaskAllocArray<DWORD>(2);
        c.dwNumEventAttrs = 1;
        c.pEventAttributes = zrl::TaskAllocArray<VARIANT>(1);
        c.pEventAttributes[0] = BstrValue(u"attribute");
        c.pErrors = zrl::TaskAllocArray<HRESULT>(1);

        // Proves that the counter moves at all; otherwise the equality below would hold even if
        // nothing were tracked.
        EXPECT_GT(zrl::TaskBlockCount(), before);
    }
    EXPECT_EQ(zrl::TaskBlockCount(), before);
}

TEST(OpcTaskMem, ReleasedBrowseElementsBelongToTheCaller)
{
    const std::size_t before = zrl::TaskBlockCount();
    zrl::TaskMemArray<OPCBROWSEELEMENT> elements;
    ASSERT_TRUE(elements.allocate(1));
    elements[0].szName = Text(u"Leaf");
    FillProperties(elements[0].ItemProperties, 1);
    // From here the wrapper owns nothing and its destructor frees nothing, so the explicit
    // FreeTaskMemArray call, which has to be told the length, is what brings the count back.
    OPCBROWSEELEMENT* out = elements.release();
    EXPECT_EQ(std::u16string_view(out[0].ItemProperties.pItemProperties[0].szItemID), u"Tag.Prop");
    zrl::FreeTaskMemArray(out, 1);
    EXPECT_EQ(zrl::TaskBlockCount(), before);
}
