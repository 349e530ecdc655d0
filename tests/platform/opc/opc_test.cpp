/*
 * Pins the OPC declarations to their published values: interface and category ids, result codes,
 * constants and structure layouts. Clients and servers exchange these in binary form, so a wrong
 * one would still compile and show up only when talking to a peer. The tests compare declared
 * values with literals, keep no changing state and can run in any order. Inheritance and
 * enumeration sizes are checked by static_assert, so a mistake there stops the build instead of
 * failing a test.
 */
#include "platform/opc/opc.h"

#include "platform/com/guid.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace {

// One row of the id table. The id is a reference to the declared constant, so the test looks at
// the very object other code uses; the name serves only to label failures.
struct IdCase
{
    const char* name;
    const GUID& id;
    const char* text;
};

// The published ids, as the standards print them.
const IdCase kIds[] = {
    {"IOPCShutdown", IID_IOPCShutdown, "{F31DFDE1-07B6-11D2-B2D8-0060083BA1FB}"},
    {"IOPCCommon", IID_IOPCCommon, "{F31DFDE2-07B6-11D2-B2D8-0060083BA1FB}"},
    {"IOPCServerList", IID_IOPCServerList, "{13486D50-4821-11D2-A494-3CB306C10000}"},
    {"IOPCServerList2", IID_IOPCServerList2, "{9DD0B56C-AD9E-43EE-8305-487F3188BF7A}"},
    {"IOPCEnumGUID", IID_IOPCEnumGUID, "{55C382C8-21C7-4E88-96C1-BECFB1E3F483}"},
    {"IOPCServer", IID_IOPCServer, "{39C13A4D-011E-11D0-9675-0020AFD8ADB3}"},
    {"IOPCServerPublicGroups", IID_IOPCServerPublicGroups, "{39C13A4E-011E-11D0-9675-0020AFD8ADB3}"},
    {"IOPCBrowseServerAddressSpace", IID_IOPCBrowseServerAddressSpace, "{39C13A4F-011E-11D0-9675-0020AFD8ADB3}"},
    {"IOPCGroupStateMgt", IID_IOPCGroupStateMgt, "{39C13A50-011E-11D0-9675-0020AFD8ADB3}"},
    {"IOPCPublicGroupStateMgt", IID_IOPCPublicGroupStateMgt, "{39C13A51-011E-11D0-9675-0020AFD8ADB3}"},
    {"IOPCSyncIO", IID_IOPCSyncIO, "{39C13A52-011E-11D0-9675-0020AFD8ADB3}"},
    {"IOPCAsyncIO", IID_IOPCAsyncIO, "{39C13A53-011E-11D0-9675-0020AFD8ADB3}"},
    {"IOPCItemMgt", IID_IOPCItemMgt, "{39C13A54-011E-11D0-9675-0020AFD8ADB3}"},
    {"IEnumOPCItemAttributes", IID_IEnumOPCItemAttributes, "{39C13A55-011E-11D0-9675-0020AFD8ADB3}"},
    {"IOPCDataCallback", IID_IOPCDataCallback, "{39C13A70-011E-11D0-9675-0020AFD8ADB3}"},
    {"IOPCAsyncIO2", IID_IOPCAsyncIO2, "{39C13A71-011E-11D0-9675-0020AFD8ADB3}"},
    {"IOPCItemProperties", IID_IOPCItemProperties, "{39C13A72-011E-11D0-9675-0020AFD8ADB3}"},
    {"IOPCItemDeadbandMgt", IID_IOPCItemDeadbandMgt, "{5946DA93-8B39-4EC8-AB3D-AA73DF5BC86F}"},
    {"IOPCItemSamplingMgt", IID_IOPCItemSamplingMgt, "{3E22D313-F08B-41A5-86C8-95E95CB49FFC}"},
    {"IOPCBrowse", IID_IOPCBrowse, "{39227004-A18F-4B57-8B0A-5235670F4468}"},
    {"IOPCItemIO", IID_IOPCItemIO, "{85C0B427-2893-4CBC-BD78-E5FC5146F08F}"},
    {"IOPCSyncIO2", IID_IOPCSyncIO2, "{730F5F0F-55B1-4C81-9E18-FF8A0904E1FA}"},
    {"IOPCAsyncIO3", IID_IOPCAsyncIO3, "{0967B97B-36EF-423E-B6F8-6BFF1E40D39D}"},
    {"IOPCGroupStateMgt2", IID_IOPCGroupStateMgt2, "{8E368666-D72E-4F78-87ED-647611C61C9F}"},
    {"IOPCEventServer", IID_IOPCEventServer, "{65168851-5783-11D1-84A0-00608CB8A7E9}"},
    {"IOPCEventSubscriptionMgt", IID_IOPCEventSubscriptionMgt, "{65168855-5783-11D1-84A0-00608CB8A7E9}"},
    {"IOPCEventAreaBrowser", IID_IOPCEventAreaBrowser, "{65168857-5783-11D1-84A0-00608CB8A7E9}"},
    {"IOPCEventSink", IID_IOPCEventSink, "{6516885F-5783-11D1-84A0-00608CB8A7E9}"},
    {"IOPCEventServer2", IID_IOPCEventServer2, "{71BBE88E-9564-4BCD-BCFC-71C558D94F2D}"},
    {"IOPCEventSubscriptionMgt2", IID_IOPCEventSubscriptionMgt2, "{94C955DC-3684-4CCB-AFAB-F898CE19AAC3}"},
    {"CATID_OPCDAServer10", CATID_OPCDAServer10, "{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}"},
    {"CATID_OPCDAServer20", CATID_OPCDAServer20, "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}"},
    {"CATID_OPCDAServer30", CATID_OPCDAServer30, "{CC603642-66D7-48F1-B69A-B625E73652D7}"},
    {"CATID_XMLDAServer10", CATID_XMLDAServer10, "{3098EDA4-A006-48B2-A27F-247453959408}"},
    {"CATID_OPCAEServer10", CATID_OPCAEServer10, "{58E13251-AC87-11D1-84D5-00608CB8A7E9}"},
    {"CLSID_OpcServerList", CLSID_OpcServerList, "{13486D51-4821-11D2-A494-3CB306C10000}"},
};

} // namespace

TEST(OpcIds, MatchPublishedValues)
{
    // The comparison is textual, so it also relies on GuidToString producing braces and upper-case
    // hex digits.
    for (const auto& c : kIds)
        EXPECT_EQ(zrl::GuidToString(c.id), c.text) << c.name;

    // No two interfaces may answer to the same id, or QueryInterface would hand out the wrong one.
    for (const auto& a : kIds) {
        for (const auto& b : kIds) {
            // Comparing addresses skips only the row itself. Two different rows with equal ids are
            // still caught, and each pair is visited in both orders.
            if (&a != &b) {
                EXPECT_NE(a.id, b.id) << a.name << " / " << b.name;
            }
        }
    }
}

// A derived interface places its base's methods first in the vtable, so a pointer to the extended
// interface also works where the base is expected. Losing the inheritance would shift the slots
// that callers use.
TEST(OpcIds, ExtendedInterfacesKeepTheirBaseVtable)
{
    static_assert(std::is_base_of_v<IOPCSyncIO, IOPCSyncIO2>);
    static_assert(std::is_base_of_v<IOPCAsyncIO2, IOPCAsyncIO3>);
    static_assert(std::is_base_of_v<IOPCGroupStateMgt, IOPCGroupStateMgt2>);
    static_assert(std::is_base_of_v<IOPCEventServer, IOPCEventServer2>);
    static_assert(std::is_base_of_v<IOPCEventSubscriptionMgt, IOPCEventSubscriptionMgt2>);
    // This one is a separate interface in spite of its name. A pointer to it can't stand in for
    // IOPCServerList; a caller has to query for each.
    static_assert(!std::is_base_of_v<IOPCServerList, IOPCServerList2>);
    // The extended type must map to its own id and not to the one belonging to its base.
    EXPECT_EQ(IIDOf<IOPCSyncIO2>(), IID_IOPCSyncIO2);
}

TEST(OpcErrors, PublishedValues)
{
    struct Case
    {
        // HRESULT is signed, so the failure codes are negative as stored. The expected value is
        // kept unsigned, and the result is cast before comparing, to match the hex notation.
        HRESULT hr;
        std::uint32_t value;
    };
    // Values need not be unique here, unlike the ids: OPC_E_INVALID_PID and
    // OPC_E_INVALIDBRANCHNAME are both 0xC0040203. Only the interface that returned such a code
    // tells which is meant, so a lookup from number to text needs that context.
    const Case cases[] = {
        {OPC_E_INVALIDHANDLE, 0xC0040001u},
        {OPC_E_BADTYPE, 0xC0040004u},
        {OPC_E_PUBLIC, 0xC0040005u},
        {OPC_E_BADRIGHTS, 0xC0040006u},
        {OPC_E_UNKNOWNITEMID, 0xC0040007u},
        {OPC_E_INVALIDITEMID, 0xC0040008u},
        {OPC_E_INVALIDFILTER, 0xC0040009u},
        {OPC_E_UNKNOWNPATH, 0xC004000Au},
        {OPC_E_RANGE, 0xC004000Bu},
        {OPC_E_DUPLICATENAME, 0xC004000Cu},
        {OPC_S_UNSUPPORTEDRATE, 0x0004000Du},
        {OPC_S_CLAMP, 0x0004000Eu},
        {OPC_S_INUSE, 0x0004000Fu},
        {OPC_E_INVALIDCONFIGFILE, 0xC0040010u},
        {OPC_E_NOTFOUND, 0xC0040011u},
        {OPC_E_INVALID_PID, 0xC0040203u},
        {OPC_E_DEADBANDNOTSET, 0xC0040400u},
        {OPC_E_DEADBANDNOTSUPPORTED, 0xC0040401u},
        {OPC_E_NOBUFFERING, 0xC0040402u},
        {OPC_E_INVALIDCONTINUATIONPOINT, 0xC0040403u},
        {OPC_S_DATAQUEUEOVERFLOW, 0x00040404u},
        {OPC_E_RATENOTSET, 0xC0040405u},
        {OPC_E_NOTSUPPORTED, 0xC0040406u},
        {OPC_S_ALREADYACKED, 0x00040200u},
        {OPC_S_INVALIDBUFFERTIME, 0x00040201u},
        {OPC_S_INVALIDMAXSIZE, 0x00040202u},
        {OPC_S_INVALIDKEEPALIVETIME, 0x00040203u},
        {OPC_E_INVALIDBRANCHNAME, 0xC0040203u},
        {OPC_E_INVALIDTIME, 0xC0040204u},
        {OPC_E_BUSY, 0xC0040205u},
        {OPC_E_NOINFO, 0xC0040206u},
    };
    // For example, 0x0004000E has bit 31 clear, so OPC_S_CLAMP must count as a success, while
    // 0xC004000B has it set, so OPC_E_RANGE must count as a failure.
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::uint32_t>(c.hr), c.value) << std::hex << c.value;
        // Severity bit and success must agree: OPC_S_* are successes a caller must not reject.
        EXPECT_EQ(SUCCEEDED(c.hr), (c.value & 0x80000000u) == 0) << std::hex << c.value;
    }
}

TEST(OpcConstants, PublishedValues)
{
    EXPECT_EQ(OPC_STATUS_NOCONFIG, 3u);
    // The two server kinds have separate state enumerations, so the communication fault is checked
    // in both although the number is the same.
    EXPECT_EQ(OPC_STATUS_COMM_FAULT, 6u);
    EXPECT_EQ(OPCAE_STATUS_COMM_FAULT, 6u);
    EXPECT_EQ(OPC_ENUM_ALL, 6u);
    EXPECT_EQ(OPC_BROWSE_FILTER_ITEMS, 3u);
    EXPECT_EQ(OPC_NOENUM, 0u);
    EXPECT_EQ(OPCAE_BROWSE_TO, 3u);
    EXPECT_EQ(OPC_SOURCE, 2u);

    EXPECT_EQ(OPC_QUALITY_GOOD & OPC_QUALITY_MASK, 0xC0);
    // The mask keeps the major quality and drops the substatus, so code that only wants good,
    // uncertain or bad has to mask before comparing. Testing the whole value against
    // OPC_QUALITY_GOOD would miss OPC_QUALITY_LOCAL_OVERRIDE.
    EXPECT_EQ(OPC_QUALITY_LAST_KNOWN & OPC_QUALITY_MASK, OPC_QUALITY_BAD);
    EXPECT_EQ(OPC_QUALITY_LAST_USABLE & OPC_QUALITY_MASK, OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(OPC_QUALITY_LOCAL_OVERRIDE & OPC_QUALITY_MASK, OPC_QUALITY_GOOD);
    // These two are substatuses of bad quality: 0x1C & 0xC0 and 0x20 & 0xC0 both give 0.
    EXPECT_EQ(OPC_QUALITY_OUT_OF_SERVICE, 0x1C);
    EXPECT_EQ(OPC_QUALITY_WAITING_FOR_INITIAL_DATA, 0x20);

    EXPECT_EQ(OPC_ALL_EVENTS, 0x7u);
    EXPECT_EQ(OPC_CHANGE_ATTRIBUTE, 0x80);
    EXPECT_EQ(OPC_CONDITION_ACKED, 0x4);
    EXPECT_EQ(OPC_FILTER_BY_SOURCE, 0x10u);

    EXPECT_EQ(OPC_PROPERTY_EU_INFO, 8u);
    EXPECT_EQ(OPC_PROPERTY_TIMEZONE, 108u);
    EXPECT_EQ(OPC_PROPERTY_AVI_FILE, 207u);
    EXPECT_EQ(OPC_PROPERTY_DEVIATION_LIMIT, 312u);
    EXPECT_EQ(OPC_PROPERTY_DATA_FILTER_VALUE, 609u);
    // Wrapping the constant in a std::u16string makes this a comparison of text; two bare literals
    // would be compared by address.
    EXPECT_EQ(std::u16string(OPC_PROPERTY_DESC_DATATYPE), u"Item Canonical Data Type");
    EXPECT_EQ(std::u16string(OPC_CATEGORY_DESCRIPTION_AE10), u"OPC Alarm & Event Server Version 1.0");
}

// The DA 1.0 stream is defined byte by byte; the headers are copied into it as they are.
TEST(OpcLayout, StreamHeadersMatchTheWireFormat)
{
    EXPECT_EQ(offsetof(OPCGROUPHEADER, dwItemCount), 4u);
    EXPECT_EQ(offsetof(OPCGROUPHEADER, hClientGroup), 8u);
    EXPECT_EQ(offsetof(OPCGROUPHEADER, dwTransactionID), 12u);
    EXPECT_EQ(offsetof(OPCGROUPHEADER, hrStatus), 16u);
    // The size is asserted besides the offsets because the item headers follow this one in the
    // stream: padding at the end would move them without changing a field offset.
    EXPECT_EQ(sizeof(OPCGROUPHEADER), 20u);

    EXPECT_EQ(offsetof(OPCITEMHEADER1, dwValueOffset), 4u);
    EXPECT_EQ(offsetof(OPCITEMHEADER1, wQuality), 8u);
    // The quality takes 2 bytes at offset 8 and 2 more bytes follow it, which puts the time stamp
    // at 12. Its 8 bytes bring the total to 20.
    EXPECT_EQ(offsetof(OPCITEMHEADER1, ftTimeStampItem), 12u);
    EXPECT_EQ(sizeof(OPCITEMHEADER1), 20u);
    // The second item header has no time stamp: 20 - 8 = 12.
    EXPECT_EQ(sizeof(OPCITEMHEADER2), 12u);

    EXPECT_EQ(offsetof(OPCGROUPHEADERWRITE, hrStatus), 12u);
    EXPECT_EQ(sizeof(OPCGROUPHEADERWRITE), 16u);
    EXPECT_EQ(offsetof(OPCITEMHEADERWRITE, dwError), 4u);
    EXPECT_EQ(sizeof(OPCITEMHEADERWRITE), 8u);
}

TEST(OpcLayout, StructuresKeepThePublishedFieldOrder)
{
    // Offsets that hold wherever a pointer is 4 or 8 bytes.
    EXPECT_EQ(offsetof(OPCITEMSTATE, ftTimeStamp), 4u);
    EXPECT_EQ(offsetof(OPCITEMSTATE, wQuality), 12u);
    // The time stamp occupies bytes 4 to 11. Offset 16 is a multiple of 8, so the VARIANT starts
    // there under either pointer size with no extra padding.
    EXPECT_EQ(offsetof(OPCITEMSTATE, vDataValue), 16u);

    EXPECT_EQ(offsetof(OPCITEMRESULT, vtCanonicalDataType), 4u);
    EXPECT_EQ(offsetof(OPCITEMRESULT, dwAccessRights), 8u);
    EXPECT_EQ(offsetof(OPCITEMRESULT, dwBlobSize), 12u);

    EXPECT_EQ(offsetof(OPCITEMPROPERTY, wReserved), 2u);
    EXPECT_EQ(offsetof(OPCITEMPROPERTY, dwPropertyID), 4u);
    EXPECT_EQ(offsetof(OPCITEMPROPERTY, szItemID), 8u);

    // Three 8-byte FILETIMEs come first, hence 24. The data access status has two more 32-bit
    // fields between state and version (24 + 12 = 36), while in the event status the version
    // follows the state directly (24 + 4 = 28).
    EXPECT_EQ(offsetof(OPCSERVERSTATUS, dwServerState), 24u);
    EXPECT_EQ(offsetof(OPCSERVERSTATUS, wMajorVersion), 36u);
    EXPECT_EQ(offsetof(OPCEVENTSERVERSTATUS, dwServerState), 24u);
    EXPECT_EQ(offsetof(OPCEVENTSERVERSTATUS, wMajorVersion), 28u);

    EXPECT_EQ(offsetof(ONEVENTSTRUCT, wNewState), 2u);
    // Pointers lie ahead of these fields, so their offsets differ between 32-bit and 64-bit builds
    // and only their order can be asserted.
    EXPECT_LT(offsetof(ONEVENTSTRUCT, dwCookie), offsetof(ONEVENTSTRUCT, dwNumEventAttrs));
    EXPECT_EQ(offsetof(OPCCONDITIONSTATE, wReserved1), 2u);

    // A VARIANT is 16 bytes with 4-byte pointers and 24 with 8-byte ones, so the offsets are given
    // relative to its size.
    EXPECT_EQ(offsetof(OPCITEMVQT, wQuality), sizeof(VARIANT) + 4);
    EXPECT_EQ(offsetof(OPCITEMVQT, ftTimeStamp), sizeof(VARIANT) + 16);

    // Enumerations travel as 32-bit values inside these structures.
    static_assert(sizeof(OPCSERVERSTATE) == 4 && sizeof(OPCEUTYPE) == 4 && sizeof(OPCEVENTSERVERSTATE) == 4 &&
                  sizeof(OPCBROWSEFILTER) == 4);
}
