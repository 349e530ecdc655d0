// Subscribers come and go while values are delivered and the runtime asks about usage: run under
// the thread sanitizer to see the node's locks hold.
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "tests/RuntimeLIB/addressspace/item_node_fixture.h"

#include <thread>

using namespace itemtest;

// Works on one node from three kinds of threads at once: subscribers add and remove sinks,
// deliverers run the tasks' timers and update and read the value, and one thread asks about usage
// and the poll task. The subscribers do a fixed number of rounds; the others loop until done is
// set, after the subscribers are joined, so they overlap the whole churn. Each Subscribe is
// matched by an Unsubscribe, so the node must end with no sources, no poll task and no pairs.
TEST(ItemNodeStress, SubscriptionsChurnWhileValuesAreDelivered)
{
    ItemNodeFixture f;
    auto node = f.CreateNode();
    constexpr int kSubscribers = 4;
    constexpr int kRounds = 150;
    std::atomic<bool> done{false};

    std::vector<zrl::ComPtr<FakeRateSource>> sources;
    std::vector<zrl::ComPtr<FakeSink>> sinks;
    for (int i = 0; i < kSubscribers; ++i) {
        // Rates differ and the flags alternate: source 0 has rate 100 and is secondary, source 1
        // has 200 and is primary, so both kinds churn together.
        sources.push_back(FakeRateSource::Make(100u * static_cast<DWORD>(i + 1), i % 2, 1 - i % 2));
        sinks.push_back(FakeSink::Make());
        sinks.push_back(FakeSink::Make());
    }

    std::vector<std::thread> subscribers;
    for (int i = 0; i < kSubscribers; ++i) {
        subscribers.emplace_back([&, i] {
            // Each thread has a source and two sinks of its own (thread 2 takes sinks 4 and 5), so
            // no other thread can remove its subscriptions and every call has to succeed.
            IOPCRateSource* source = sources[static_cast<std::size_t>(i)].Get();
            IOPCItemSink* a = sinks[static_cast<std::size_t>(2 * i)].Get();
            IOPCItemSink* b = sinks[static_cast<std::size_t>(2 * i + 1)].Get();
            for (int round = 0; round < kRounds; ++round) {
                const DWORD key = static_cast<DWORD>(round % 2);
                EXPECT_TRUE(SUCCEEDED(node->Subscribe(source, key, a)));
                EXPECT_TRUE(SUCCEEDED(node->Subscribe(source, key, b)));
                // Changes the rate while both sinks are subscribed: 50 in round 0, up to 190 in
                // round 140.
                if (round % 10 == 0)
                    node->OnRateChanged(source, 50u + static_cast<DWORD>(round));
                EXPECT_TRUE(SUCCEEDED(node->Unsubscribe(source, key, a)));
                EXPECT_TRUE(SUCCEEDED(node->Unsubscribe(source, key, b)));
            }
        });
    }

    std::vector<std::thread> others;
    for (int d = 0; d < 2; ++d) {
        others.emplace_back([&] {
            while (!done.load()) {
                for (auto& task : f.runtime->AllTasks())
                    task->OnTimer();
                VARIANT value = R8(1.0);
                const FILETIME now = GetCurrentFileTime();
                node->UpdateValue(0, now, now, 0xC0, &value, S_OK);
                FILETIME updateTime{}, timestamp{};
                WORD quality = 0;
                HRESULT result = S_OK;
                // Overwriting the R8 value loses nothing, as it owns no memory; what ReadValue
                // puts in is cleared below.
                VariantInit(&value);
                node->ReadValue(0, &updateTime, &timestamp, &quality, &value, &result);
                VariantClear(&value);
                BOOL expired = FALSE;
                node->IsDataExpired(&expired);
            }
        });
    }
    others.emplace_back([&] {
        while (!done.load()) {
            LONG count = 0;
            // Paired with the -1 below, so each pass leaves the usage count as it found it.
            node->AddUsage(1, &count);
            BOOL flag = FALSE;
            node->IsRemoved(&flag);
            node->HasPrimarySubscriptions(0, &flag);
            FILETIME idle{};
            node->GetIdleSince(&idle);
            node->AddUsage(-1, &count);
            // Declared inside the loop, so the task's reference is dropped on each pass.
            zrl::ComPtr<IOPCPeriodicTask> task;
            node->GetPollTask(&task);
        }
    });

    for (auto& t : subscribers)
        t.join();
    done.store(true);
    for (auto& t : others)
        t.join();

    // This and has start at the opposite of what is expected, so a getter that writes nothing
    // fails the test.
    DWORD count = 1;
    node->GetTotalRateSourceCount(&count);
    EXPECT_EQ(count, 0u);
    BOOL has = TRUE;
    node->HasPrimarySubscriptions(0, &has);
    EXPECT_FALSE(has);
    node->HasSecondarySubscriptions(0, &has);
    EXPECT_FALSE(has);
    zrl::ComPtr<IOPCPeriodicTask> task;
    node->GetPollTask(&task);
    EXPECT_FALSE(task);
    // The rate changes may have moved the node between tasks; none of those the runtime still
    // lists may keep a pair.
    for (auto& fake : f.runtime->AllTasks())
        EXPECT_TRUE(fake->Pairs().empty()) << "task at " << fake->rate << " kept a pair";
}
