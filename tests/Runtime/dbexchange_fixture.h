// Shared fixture of the address-space loading tests: a configuration database built and edited by
// the sqlite3 tool as a separate process, the sensor store with a server-component stand-in, and
// look-ups of the loaded tree by item ID.
#pragma once

#include "Runtime/DBExchange.h"
#include "Runtime/ZRLConfiguration.h"
#include "Runtime/ZRLItemNamespace.h"
#include "tests/RuntimeLIB/addressspace/configuration_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dbxtest {

using cfgtest::AddRow;
using cfgtest::DeleteRow;
using cfgtest::EditRow;
using cfgtest::RunSqlite;

class ExchangeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        db = dir / "config.mdb";
        cfgtest::BuildDatabase(db);
        ASSERT_TRUE(SUCCEEDED(zrl::CreateObject(store)));
        ASSERT_TRUE(SUCCEEDED(zrl::CreateObject(component)));
        component->fileName = Wide();
        ASSERT_EQ(store->SetServerComponent(component.Get()), S_OK);
    }
    void TearDown() override
    {
        loader.Release();
        nameSpace.Release();
        store->SetServerComponent(nullptr);
    }

    std::u16string Wide() const { return OPCUtf8ToWide(db.string()); }

    // A load of the store (definition tables, then the address space).
    HRESULT Load(bool incremental = false)
    {
        EXPECT_EQ(store->SetIncrementalLoad(incremental ? TRUE : FALSE), S_OK);
        const HRESULT hr = store->Load(Wide().c_str(), 0);
        if (!nameSpace) {
            store->GetNameSpace(&nameSpace);
            loader = QueryInterfaceAs<IOPCNameSpaceLoader>(nameSpace.Get());
        }
        return hr;
    }

    ZRLItemNamespace* Sensor() const { return dynamic_cast<ZRLItemNamespace*>(nameSpace.Get()); }

    // The visible leaf of an item ID, or null.
    template <class I = IOPCLeafElement>
    zrl::ComPtr<I> Leaf(const std::u16string& itemID)
    {
        zrl::ComPtr<IOPCLeafElement> leaf;
        if (!loader || FAILED(loader->GetLeafElementByItemID(itemID.c_str(), &leaf)) || !leaf)
            return {};
        return QueryInterfaceAs<I>(leaf.Get());
    }
    template <class I = IOPCBranchElement>
    zrl::ComPtr<I> Branch(const std::u16string& itemID)
    {
        zrl::ComPtr<IOPCBranchElement> branch;
        if (!loader || FAILED(loader->GetBranchElementByItemID(itemID.c_str(), &branch)) || !branch)
            return {};
        return QueryInterfaceAs<I>(branch.Get());
    }
    bool Resolves(const std::u16string& itemID) { return static_cast<bool>(Leaf(itemID)); }

    // An incremental reload after the database changed.
    void Reload()
    {
        WORD code = 0;
        ASSERT_EQ(store->CheckForUpdate(&code), S_OK);
        ASSERT_EQ(code, OPC_CONFIG_INCREMENTAL);
        ASSERT_EQ(Load(true), S_OK);
    }

    cfgtest::ScratchDir dir;
    std::filesystem::path db;
    zrl::ComPtr<zrl::ComObject<ZRLConfiguration>> store;
    zrl::ComPtr<zrl::ComObject<cfgtest::FakeServerComponent>> component;
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    zrl::ComPtr<IOPCNameSpaceLoader> loader;
};

} // namespace dbxtest
