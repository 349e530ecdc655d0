// The runtime engine's item map against the real namespace of a store: one node per item,
// whatever the spelling, and removals reported by the namespace reach it.
#include "tests/RuntimeLIB/addressspace/configuration_test_support.h"
#include "tests/RuntimeLIB/addressspace/item_node_fixture.h"

#include "RuntimeLIB/addressspace/OPCConfiguration.h"

#include <gtest/gtest.h>

namespace {

// Overrides the namespace's node factory so that the nodes behind the runtime's items are real
// COPCItemNode objects.
class ItemNodeNameSpace : public COPCNameSpace
{
public:
    HRESULT CreateItemNode(IUnknown** itemNode) override
    {
        // Starts as null so that the test on the next line has a defined value to look at if
        // CreateObject fails before writing the pointer.
        zrl::ComObject<COPCItemNode>* node = nullptr;
        const HRESULT hr = zrl::CreateObject(&node);
        *itemNode = node != nullptr ? static_cast<IOPCItemNode*>(node) : nullptr;
        return hr;
    }
};

class ItemNodeStore : public COPCConfiguration
{
public:
    HRESULT CreateNameSpace(IOPCNameSpaceInternal** nameSpace) override
    {
        zrl::ComObject<ItemNodeNameSpace>* created = nullptr;
        const HRESULT hr = zrl::CreateObject(&created);
        *nameSpace = created;
        return hr;
    }
};

// Names are not case-sensitive; the store and the runtime are the component's.
class RuntimeComponent : public cfgtest::FakeServerComponent
{
public:
    HRESULT GetConfiguration(IOPCConfiguration** store) override { return configuration.CopyTo(store); }
    HRESULT GetRuntime(IOPCRuntime** engine) override { return runtime.CopyTo(engine); }
    HRESULT GetShowPropertyNodes(BOOL* show) override
    {
        *show = FALSE;
        return S_OK;
    }
    HRESULT GetNamesCaseSensitive(BOOL* sensitive) override
    {
        *sensitive = FALSE;
        return S_OK;
    }

    zrl::ComPtr<IOPCConfiguration> configuration;
    zrl::ComPtr<IOPCRuntime> runtime;
};

TEST(RuntimeItems, EverySpellingMeetsOneNodeAndItsRemoval)
{
    zrl::ComPtr<zrl::ComObject<ItemNodeStore>> store;
    ASSERT_EQ(zrl::CreateObject(store), S_OK);
    zrl::ComPtr<zrl::ComObject<RuntimeComponent>> component;
    ASSERT_EQ(zrl::CreateObject(component), S_OK);
    zrl::ComPtr<zrl::ComObject<COPCRuntime>> runtime;
    ASSERT_EQ(zrl::CreateObject(runtime), S_OK);
    // Both members are filled before SetServerComponent and Attach, so a call back into
    // GetConfiguration or GetRuntime from either of them already finds its object.
    component->configuration = store.Get();
    component->runtime = static_cast<IOPCRuntime*>(runtime.Get());
    ASSERT_EQ(store->SetServerComponent(component.Get()), S_OK);
    ASSERT_EQ(runtime->Attach(component.Get()), S_OK);

    zrl::ComPtr<IOPCNameSpaceInternal> internal;
    ASSERT_EQ(store->GetNameSpace(&internal), S_OK);
    // GetRoot is called on the concrete class, hence the cast. The raw pointer adds no reference:
    // internal must stay alive as long as nameSpace is used.
    auto* nameSpace = dynamic_cast<COPCNameSpace*>(internal.Get());
    ASSERT_NE(nameSpace, nullptr);
    zrl::ComPtr<IOPCRootFolder> root;
    ASSERT_EQ(nameSpace->GetRoot(&root), S_OK);
    zrl::ComPtr<IOPCBranchElement> rootElement;
    ASSERT_EQ(root.As(rootElement), S_OK);
    auto device = nstest::AddFolder(rootElement.Get(), u"Dev1");
    auto leaf = nstest::AddTag(device.Get(), u"Temp");

    zrl::ComPtr<IOPCItemNode> lower, upper;
    ASSERT_EQ(runtime->AcquireItem(u"", u"dev1.temp", &lower), S_OK);
    ASSERT_EQ(runtime->AcquireItem(u"", u"DEV1.TEMP", &upper), S_OK);
    EXPECT_EQ(lower.Get(), upper.Get());
    LPWSTR id = nullptr;
    ASSERT_EQ(lower->GetItemID(&id), S_OK);
    // The tree was built as Dev1 and Temp and this node was asked for as dev1.temp, yet its ID is
    // DEV1.TEMP: the ID follows neither spelling but is in upper case.
    EXPECT_EQ(nstest::Take(id), u"DEV1.TEMP");

    // Hiding the leaf marks the one node removed, whichever spelling acquired it.
    leaf->Remove(TRUE, TRUE);
    // Starts as FALSE, so the check for TRUE rests on what IsRemoved writes.
    BOOL removed = FALSE;
    EXPECT_EQ(lower->IsRemoved(&removed), S_OK);
    EXPECT_TRUE(removed);

    EXPECT_EQ(runtime->ReleaseItem(lower.Get()), S_OK);
    // Every successful AcquireItem is paired with one ReleaseItem, even when two acquisitions gave
    // the same node. The references held by lower and upper are separate from that and go with the
    // ComPtrs.
    EXPECT_EQ(runtime->ReleaseItem(upper.Get()), S_OK);
    // An ID the namespace does not know is refused as before.
    zrl::ComPtr<IOPCItemNode> none;
    EXPECT_TRUE(FAILED(runtime->AcquireItem(u"", u"dev1.missing", &none)));

    // The wiring is undone by hand: the runtime is detached first, then the component drops its
    // references to runtime and store, and last the store is told to forget the component.
    runtime->Attach(nullptr);
    component->runtime.Release();
    component->configuration.Release();
    store->SetServerComponent(nullptr);
}

} // namespace
