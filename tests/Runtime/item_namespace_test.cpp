/*
 * Exercises the sensor namespace as a COM object: a configuration store creates one, its
 * interfaces are queried, its default item node is built, and its name rules and tables are read.
 * Each test makes its own objects through zrl::CreateObject and keeps them in ComPtr, so the tests
 * share no state. The last test places nodes in the tables, lets the namespace go first, and reads
 * the nodes' reference counts afterwards.
 */
#include "Runtime/ZRLConfiguration.h"
#include "Runtime/ZRLItemNamespace.h"
#include "Runtime/ZRLItemNode.h"

#include "RuntimeLIB/addressspace/OPCNode.h"

#include <gtest/gtest.h>

namespace {

TEST(SensorItemNamespace, StoreCreatesTheSensorNamespace)
{
    zrl::ComPtr<zrl::ComObject<ZRLConfiguration>> store;
    ASSERT_EQ(zrl::CreateObject(store), S_OK);
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    ASSERT_EQ(store->CreateNameSpace(&nameSpace), S_OK);
    ASSERT_TRUE(nameSpace);
    // The loading interface is the namespace's identity; the internal one is still answered.
    auto loader = QueryInterfaceAs<IOPCNameSpaceLoader>(nameSpace.Get());
    ASSERT_TRUE(loader);
    auto identity = QueryInterfaceAs<IUnknown>(nameSpace.Get());
    // COM compares objects by their IUnknown pointer, so a query for IUnknown must give the same
    // address as the loader's own IUnknown base.
    EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(loader.Get()));
    EXPECT_TRUE(QueryInterfaceAs<IOPCNameSpaceInternal>(loader.Get()));
}

TEST(SensorItemNamespace, DefaultItemNodeIsASensorNode)
{
    zrl::ComPtr<zrl::ComObject<ZRLItemNamespace>> ns;
    ASSERT_EQ(zrl::CreateObject(ns), S_OK);
    zrl::ComPtr<IUnknown> node;
    ASSERT_EQ(ns->CreateItemNode(&node), S_OK);
    EXPECT_TRUE(QueryInterfaceAs<IZRLItemNode>(node.Get()));
    EXPECT_TRUE(QueryInterfaceAs<IOPCItemNode>(node.Get()));
    EXPECT_EQ(ns->CreateItemNode(nullptr), E_POINTER);
}

TEST(SensorItemNamespace, NameRulesAndTables)
{
    zrl::ComPtr<zrl::ComObject<ZRLItemNamespace>> ns;
    ASSERT_EQ(zrl::CreateObject(ns), S_OK);
    const std::u16string first = ns->GetValidFirstNameChars();
    EXPECT_EQ(ns->GetValidNameChars(), first + u"0123456789");
    EXPECT_EQ(COPCNameSpaceBase::ValidateName(u"_Line 1", first, ns->GetValidNameChars()), 0);
    // A digit is allowed later in a name but not at its start, so the result is 1 instead of the 0
    // of an accepted name.
    EXPECT_EQ(COPCNameSpaceBase::ValidateName(u"1Line", first, ns->GetValidNameChars()), 1);

    EXPECT_EQ(std::u16string(ZRLTableName(kZRLTableDevices)), u"Devices");
    EXPECT_EQ(std::u16string(ZRLTableName(kZRLTableInspStatDataItems)), u"InspectionStatisticsDataItems");
    EXPECT_EQ(ZRLTableName(kZRLTableCount), nullptr);
    for (DWORD t = 0; t < kZRLTableCount; ++t) {
        // Indexes below kZRLFirstLeafTable belong to branch tables and the rest to leaf tables, so
        // the index decides which accessor fits.
        const LONG rowMark = t < kZRLFirstLeafTable ? ns->BranchTable(t).rowMark : ns->LeafTable(t).rowMark;
        EXPECT_EQ(rowMark, 0);
    }
}

TEST(SensorItemNamespace, ReleasesTableNodesWhenDestroyed)
{
    zrl::ComPtr<zrl::ComObject<COPCFolder>> folder;
    ASSERT_EQ(zrl::CreateObject(folder), S_OK);
    zrl::ComPtr<zrl::ComObject<COPCDataTag>> tag;
    ASSERT_EQ(zrl::CreateObject(tag), S_OK);
    {
        zrl::ComPtr<zrl::ComObject<ZRLItemNamespace>> ns;
        ASSERT_EQ(zrl::CreateObject(ns), S_OK);
        ns->BranchTable(kZRLTableDevices).nodes[1] = static_cast<IOPCBranchElement*>(folder.Get());
        ns->LeafTable(kZRLTableDataItems1).nodes[7] = static_cast<IOPCLeafElement*>(tag.Get());
    }
    // Only our own references are left.
    EXPECT_EQ(folder->AddRef(), 2u);
    // AddRef returns the new count: one reference in the ComPtr plus this probe makes 2, and
    // Release takes the probe back.
    folder->Release();
    EXPECT_EQ(tag->AddRef(), 2u);
    tag->Release();
}

} // namespace
