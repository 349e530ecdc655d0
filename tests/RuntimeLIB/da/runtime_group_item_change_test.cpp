// Changes of the item set while the update cycle runs: an item added while a slow sink answers
// is sent in the next cycle, and an item that leaves the set takes its queued change with it.
#include "tests/RuntimeLIB/da/runtime_group_test_support.h"

using namespace rgtest;

namespace {

using RuntimeGroupItemChangeTest = RuntimeGroupFixture;

// A client whose first OnDataChange does not answer until the test lets it.
class HeldCallback : public RecordingCallback
{
public:
    HRESULT OnDataChange(DWORD transactionId, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError, DWORD count,
                         OPCHANDLE* handles, VARIANT* values, WORD* qualities, FILETIME* timestamps,
                         HRESULT* results) override
    {
        {
            std::unique_lock lock(m_holdMutex);
            if (!m_entered) {
                m_entered = true;
                m_holdChanged.notify_all();
                m_holdChanged.wait(lock, [this] { return m_released; });
            }
        }
        return RecordingCallback::OnDataChange(transactionId, group, masterQuality, masterError, count, handles, values,
                                               qualities, timestamps, results);
    }

    bool WaitEntered()
    {
        std::unique_lock lock(m_holdMutex);
        return m_holdChanged.wait_for(lock, 10s, [this] { return m_entered; });
    }

    void LetAnswer()
    {
        std::lock_guard lock(m_holdMutex);
        m_released = true;
        m_holdChanged.notify_all();
    }

private:
    std::mutex m_holdMutex;
    std::condition_variable m_holdChanged;
    bool m_entered = false;
    bool m_released = false;
};

TEST_F(RuntimeGroupItemChangeTest, AnItemAddedWhileTheSinkAnswersIsSentInTheNextCycle)
{
    ASSERT_EQ(rg->SetUpdateRate(10000), S_OK);
    auto a = NewNode(u"A");
    auto b = NewNode(u"B");
    Deliver(a.Get(), 1);
    Deliver(b.Get(), 2);
    rg->SetActive(TRUE);
    rg->SetEnable(TRUE);
    auto sink = Make<HeldCallback>();
    zrl::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(runtimeGroup->FindConnectionPoint(IOPCDataCallback::kIID, &point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);

    ASSERT_EQ(Add(NewItem(a.Get(), 1).Get()), S_OK);
    ASSERT_TRUE(sink->WaitEntered()) << "the first item's tick calls the sink";
    // Set up as the group's AddItems does: the item's first value is queued before it joins.
    auto itemB = NewItem(b.Get(), 2);
    ASSERT_EQ(itemB->LoadValue(), S_OK);
    ASSERT_EQ(Add(itemB.Get()), S_OK);
    sink->LetAnswer();
    Idle(); // the clock stands: nothing of the 10 s period has passed

    const auto calls = sink->Calls();
    ASSERT_EQ(calls.size(), 2u) << "the added item waited for the next period";
    EXPECT_EQ(Handles(calls[0]), std::vector<OPCHANDLE>{1});
    ASSERT_EQ(Handles(calls[1]), std::vector<OPCHANDLE>{2});
    EXPECT_EQ(calls[1].items[0].value, 2.0);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

// As the group's SetActiveState(FALSE) and RemoveItems do it: out of the runtime group, then
// inactive.
TEST_F(RuntimeGroupItemChangeTest, AChangeQueuedBeforeTheItemLeftIsNotSent)
{
    auto a = NewNode(u"A");
    auto b = NewNode(u"B");
    auto c = NewNode(u"C");
    rg->SetActive(TRUE);
    rg->SetEnable(TRUE);
    auto sink = Connect();
    auto itemA = NewItem(a.Get(), 1);
    auto itemB = NewItem(b.Get(), 2);
    auto itemC = NewItem(c.Get(), 2); // a client may give two items one handle
    for (auto* item : {itemA.Get(), itemB.Get(), itemC.Get()})
        ASSERT_EQ(Add(item), S_OK);
    Idle();
    ASSERT_EQ(sink->Count(), 1u);

    Deliver(a.Get(), 5);
    Deliver(b.Get(), 6);
    ASSERT_EQ(runtimeGroup->GetPendingCountForTesting(), 2u);
    for (auto* item : {itemA.Get(), itemC.Get()}) {
        rg->BeginItemChanges();
        EXPECT_EQ(rg->RemoveItem(item), S_OK);
        EXPECT_EQ(item->SetActive(FALSE), S_OK);
        rg->EndItemChanges();
    }
    AdvanceMs(50);

    const auto calls = sink->Calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(Handles(calls[1]), std::vector<OPCHANDLE>{2}) << "only the item still in the set";
    EXPECT_EQ(calls[1].items[0].value, 6.0);
}

} // namespace
