// A group item that has taken values already follows later changes of its settings: the
// client handle, the requested type, the group's switches and the engineering units of a new
// node reach the next delivery.
#include "tests/RuntimeLIB/da/runtime_group_test_support.h"

#include <functional>
#include <string>

using namespace rgtest;

namespace {

using GroupItemSettingsTest = RuntimeGroupFixture;

TEST_F(GroupItemSettingsTest, LaterSettingsReachTheNextDelivery)
{
    struct Case
    {
        std::string name;
        std::function<void(IOPCInternalGroupItem*)> change;
        LONG next; // the value delivered after the change
        bool sent;
        OPCHANDLE handle;
        VARTYPE vt;
    };
    const std::vector<Case> cases = {
        {"nothing changed, same value", [](IOPCInternalGroupItem*) {}, 5, false, 1, VT_I4},
        {"new client handle", [](IOPCInternalGroupItem* item) { item->SetClientHandle(9); }, 6, true, 9, VT_I4},
        {"requested type", [](IOPCInternalGroupItem* item) { item->SetRequestedDataType(VT_R8); }, 6, true, 1, VT_R8},
        {"the group's force update",
         [this](IOPCInternalGroupItem* item) {
             group->alwaysForceUpdate = true;
             item->Attach(group.Get());
         },
         5, true, 1, VT_I4},
        {"a node with a range: the group's 50 % deadband holds back a small step",
         [this](IOPCInternalGroupItem* item) {
             // As the group's set-up gives an item its node: before it is subscribed.
             auto analog = NewNode(u"Analog");
             analog->SetEURange(0, 100);
             ASSERT_EQ(Remove(item), S_OK);
             item->SetItemNode(analog.Get());
             ASSERT_EQ(Add(item), S_OK);
             rg->SetPercentDeadband(50.0f);
         },
         6, false, 1, VT_I4},
    };
    auto node = NewNode(u"A");
    rg->SetActive(TRUE);
    rg->SetEnable(TRUE);
    auto sink = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        group->alwaysForceUpdate = false;
        rg->SetPercentDeadband(0.0f);
        auto item = NewItem(node.Get(), 1);
        ASSERT_EQ(Add(item.Get()), S_OK);
        Deliver(node.Get(), 4);
        Deliver(node.Get(), 5);
        AdvanceMs(50);
        c.change(item.Get());
        AdvanceMs(50); // whatever the change itself sends
        const std::size_t before = sink->Count();
        FILETIME now{};
        HRESULT result = S_OK;
        WORD quality = OPC_QUALITY_GOOD;
        VARIANT value = I4(c.next);
        ASSERT_EQ(item->UpdateValue(&result, &now, &now, &quality, &value), S_OK);
        AdvanceMs(50);
        const auto calls = sink->Calls();
        ASSERT_EQ(calls.size(), before + (c.sent ? 1u : 0u));
        if (c.sent) {
            ASSERT_EQ(calls.back().items.size(), 1u);
            EXPECT_EQ(calls.back().items[0].handle, c.handle);
            EXPECT_EQ(calls.back().items[0].vt, c.vt);
            EXPECT_EQ(calls.back().items[0].value, c.next);
        }
        ASSERT_EQ(Remove(item.Get()), S_OK);
    }
}

} // namespace
