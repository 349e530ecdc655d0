// The poll scope of a periodic task's tick: what its read delivers can join the poll and is told
// once the poll has delivered everything, after the read and outside the scope.
#include "RuntimeLIB/framework/OPCPeriodicTask.h"

#include "runtime_test_fakes.h"

#include <gtest/gtest.h>

#include <vector>

using namespace rt_test;

namespace {

// An item node that joins the poll delivering to it and records what it saw.
class JoiningNode : public FakeItemNode
{
public:
    HRESULT UpdateValue(DWORD key, const FILETIME& updateTime, const FILETIME& timestamp, WORD quality,
                        const VARIANT* value, HRESULT result) override
    {
        const std::uint64_t poll = COPCPollScope::Current();
        pollsSeen.push_back(poll);
        joined.push_back(COPCPollScope::Join(static_cast<IOPCItemNode*>(this), &Delivered));
        return FakeItemNode::UpdateValue(key, updateTime, timestamp, quality, value, result);
    }

    static void Delivered(IUnknown* subscriber)
    {
        auto* self = static_cast<JoiningNode*>(static_cast<IOPCItemNode*>(subscriber));
        self->pollAtEnd.push_back(COPCPollScope::Current());
        self->updatesAtEnd.push_back(self->updates.load());
    }

    std::vector<std::uint64_t> pollsSeen;
    std::vector<bool> joined;
    std::vector<std::uint64_t> pollAtEnd;
    std::vector<int> updatesAtEnd;
};

TEST(PollScopeTest, ScopesNestAndOnlyAnOpenOneTakesJoins)
{
    auto node = FakeItemNode::Make();
    auto told = [](IUnknown*) {};
    EXPECT_EQ(COPCPollScope::Current(), 0u);
    EXPECT_FALSE(COPCPollScope::Join(node.Get(), told));
    {
        COPCPollScope outer;
        const std::uint64_t outerPoll = COPCPollScope::Current();
        EXPECT_NE(outerPoll, 0u);
        {
            COPCPollScope inner;
            EXPECT_NE(COPCPollScope::Current(), outerPoll);
            EXPECT_NE(COPCPollScope::Current(), 0u);
        }
        EXPECT_EQ(COPCPollScope::Current(), outerPoll);
        EXPECT_TRUE(COPCPollScope::Join(node.Get(), told));
        EXPECT_FALSE(COPCPollScope::Join(nullptr, told));
    }
    EXPECT_EQ(COPCPollScope::Current(), 0u);
}

TEST(PollScopeTest, TickTellsWhatItsReadReachedAfterTheRead)
{
    ManualScheduler first;
    ManualScheduler second;
    SchedulerSlots slots{&first, &second};
    auto runtime = TestRuntime::Make();
    ASSERT_EQ(runtime->AddUser(), S_OK);
    zrl::ComPtr<IOPCPeriodicTask> task;
    ASSERT_EQ(runtime->GetPeriodicTask(u"chan", 100, &task), S_OK);
    const DWORD timer = second.LastId();

    zrl::ComPtr<zrl::ComObject<JoiningNode>> node;
    ASSERT_EQ(zrl::CreateObject(node), S_OK);
    ASSERT_EQ(task->AddPair(node.Get(), 0), S_OK);
    second.Run(timer);
    second.Run(timer);

    ASSERT_EQ(node->pollsSeen.size(), 2u);
    EXPECT_NE(node->pollsSeen[0], 0u);
    EXPECT_NE(node->pollsSeen[1], 0u);
    EXPECT_NE(node->pollsSeen[0], node->pollsSeen[1]) << "each tick is a poll of its own";
    EXPECT_EQ(node->joined, (std::vector<bool>{true, true}));
    // Told once per tick, after its update and with the poll closed.
    EXPECT_EQ(node->updatesAtEnd, (std::vector<int>{1, 2}));
    EXPECT_EQ(node->pollAtEnd, (std::vector<std::uint64_t>{0, 0}));
    EXPECT_EQ(COPCPollScope::Current(), 0u);

    runtime->Stop();
    first.Clear();
    second.Clear();
}

} // namespace
