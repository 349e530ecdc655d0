// Many threads use one runtime engine on real schedulers: users come and go around the delayed
// stop, items are acquired, released and removed under the dormant scan, periodic tasks are
// joined and left while they tick, rate clients move the poll task, device reads run through
// the pool. Bounded in operations; meant for the thread sanitizer.
#include "RuntimeLIB/framework/OPCRuntime.h"

#include "runtime_test_fakes.h"

#include "RuntimeLIB/framework/OPCScheduler.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <thread>
#include <vector>

using namespace rt_test;

namespace {

// Forwards the runtime's scheduler calls to a real COPCScheduler, so callbacks run on its own
// worker threads rather than when a test asks. The scheduler is held by reference, not owned, and
// has to outlive the port.
class SchedulerPort final : public IOPCTaskScheduler
{
public:
    explicit SchedulerPort(COPCScheduler& scheduler) : m_scheduler(scheduler) {}
    virtual ~SchedulerPort() = default;

    bool Schedule(Callback callback, void* context, const FILETIME& due, DWORD periodMs, DWORD* id,
                  IUnknown* holder) override
    {
        return m_scheduler.Schedule(callback, context, due, periodMs, id, holder);
    }
    bool Reschedule(DWORD id, const FILETIME& due, DWORD periodMs) override
    {
        return m_scheduler.Reschedule(id, due, periodMs);
    }
    bool Cancel(DWORD id, bool wait) override { return m_scheduler.Cancel(id, wait); }

private:
    COPCScheduler& m_scheduler;
};

// Checks that the device side is started and stopped strictly in turn.
class StressRuntime : public TestRuntime
{
public:
    // 1 while the device side is up, 0 while it is down. exchange() stores the new state and
    // returns the old one in a single step, so of two overlapping starts one must read 1 and be
    // counted as a violation.
    std::atomic<int> state{0};
    std::atomic<int> violations{0};

    HRESULT StartDevices() override
    {
        if (state.exchange(1) != 0)
            ++violations;
        return TestRuntime::StartDevices();
    }
    HRESULT StopDevices() override
    {
        if (state.exchange(0) != 1)
            ++violations;
        return TestRuntime::StopDevices();
    }
};

TEST(RuntimeStressTest, UsersItemsAndTasksFromManyThreads)
{
    // Declared first so that they are destroyed last: the runtime goes first, then the slots are
    // emptied, then the ports go, and the schedulers outlive whatever refers to them.
    COPCScheduler firstScheduler(3, OPC_THREAD_PRIORITY_NORMAL);
    COPCScheduler secondScheduler(3, OPC_THREAD_PRIORITY_NORMAL);
    ASSERT_TRUE(firstScheduler.Start());
    ASSERT_TRUE(secondScheduler.Start());
    SchedulerPort firstPort(firstScheduler);
    SchedulerPort secondPort(secondScheduler);
    SchedulerSlots slots(&firstPort, &secondPort);

    zrl::ComPtr<zrl::ComObject<StressRuntime>> runtime;
    ASSERT_EQ(zrl::CreateObject(runtime), S_OK);
    COPCRuntimeSettings settings;
    // Small values bring the transitions close together. A dormant time of 2 stays above the
    // collection rate of 1, so released items wait for the scan instead of leaving at release.
    // Three tags per channel are fewer than the six nodes, so one channel name needs several
    // tasks.
    settings.scannerStopDelay = 1;
    settings.dormantTime = 2;
    settings.dormantCollectionRate = 1;
    settings.channelMaxTags = 3;
    runtime->SetSettings(settings);
    ASSERT_EQ(runtime->Start(), S_OK);

    std::vector<zrl::ComPtr<FakeItemNode>> nodes;
    for (int i = 0; i < 6; ++i)
        nodes.push_back(FakeItemNode::Make(u"n" + std::u16string(1, static_cast<char16_t>(u'0' + i))));
    const char16_t* itemIds[] = {u"a", u"b", u"c", u"d", u"e"};
    const char16_t* channels[] = {u"ch1@1", u"ch2@1"};
    constexpr int kIterations = 300;

    auto users = [&](unsigned seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < kIterations; ++i) {
            zrl::ComPtr<IOPCRuntimeGroup> group;
            // A group is closed only if it was opened, which keeps the user count balanced for the
            // final check of zero.
            if (SUCCEEDED(runtime->OpenGroup(nullptr, &group))) {
                if (random() % 2)
                    std::this_thread::yield();
                EXPECT_EQ(runtime->CloseGroup(group.Get()), S_OK);
            }
        }
    };
    auto items = [&](unsigned seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < kIterations; ++i) {
            // Five ids shared by two threads make both hold, release and remove the same node
            // often.
            const char16_t* id = itemIds[random() % 5];
            zrl::ComPtr<IOPCItemNode> item;
            if (runtime->AcquireItem(nullptr, id, &item) == S_OK) {
                // About one round in four removes the id while this thread still uses the item.
                // The other thread may have removed it before, so the result is not checked, but
                // the release below must succeed in either case.
                if (random() % 4 == 0)
                    runtime->RemoveItem(id);
                EXPECT_EQ(runtime->ReleaseItem(item.Get()), S_OK);
            }
            DWORD count = 0;
            runtime->GetPrimaryItemCount(&count);
        }
    };
    auto tasks = [&](unsigned seed) {
        std::mt19937 random(seed);
        struct Joined
        {
            zrl::ComPtr<IOPCPeriodicTask> task;
            // Not an owning pointer: the nodes vector keeps the node alive until the threads are
            // joined.
            FakeItemNode* node;
            DWORD key;
        };
        std::deque<Joined> joined; // pairs stay a while, so that ticks read them
        bool user = false;
        for (int i = 0; i < kIterations; ++i) {
            // Every tenth round gives the user back and adds a new one, so the device side can go
            // down while pairs are still joined. In round 0 there is no user to remove.
            if (i % 10 == 0) {
                if (user) {
                    EXPECT_EQ(runtime->RemoveUser(), S_OK);
                }
                user = SUCCEEDED(runtime->AddUser());
            }
            FakeItemNode* node = nodes[random() % nodes.size()].Get();
            const DWORD key = random() % 3;
            const char16_t* channel = channels[random() % 2];
            zrl::ComPtr<IOPCPeriodicTask> task;
            const HRESULT hr = runtime->JoinPeriodicTask(channel, 1, node, key, &task);
            // Users leave during the joins, so a stopped task is a valid answer here; any other
            // failure is an error.
            EXPECT_TRUE(SUCCEEDED(hr) || hr == kPeriodicTaskStopped);
            if (task) {
                task->MarkChanged();
                joined.push_back({task, node, key});
            }
            // Four pairs stay joined and the fifth pushes out the oldest. RemoveNode takes no key,
            // so a later entry for the same node may find its pair gone already, and the removal
            // results are not checked.
            if (joined.size() > 4) {
                Joined& oldest = joined.front();
                if (random() % 3 == 0)
                    oldest.task->RemoveNode(oldest.node);
                else
                    oldest.task->RemovePair(oldest.node, oldest.key);
                joined.pop_front();
            }
            std::this_thread::yield();
        }
        for (Joined& j : joined)
            j.task->RemovePair(j.node, j.key);
        if (user) {
            EXPECT_EQ(runtime->RemoveUser(), S_OK);
        }
    };
    auto rates = [&](unsigned seed) {
        std::mt19937 random(seed);
        auto source = FakeItemSource::Make({{nodes[0].Get(), 0, VT_EMPTY}});
        for (int i = 0; i < kIterations; ++i) {
            FakeItemNode* node = nodes[random() % nodes.size()].Get();
            // Rates run from 1 to 50, as random() % 50 gives 0 to 49. Each round adds, changes and
            // removes its client, so the fastest rate keeps moving.
            runtime->AddRateClient(node, 1 + random() % 50);
            runtime->SetClientRate(node, 1 + random() % 50);
            runtime->RemoveRateClient(node);
            OPCHANDLE handle;
            FILETIME time;
            WORD quality;
            VARIANT value;
            // The read copies into this variant, and VariantCopy clears its target first, so it
            // must hold a valid empty value beforehand.
            VariantInit(&value);
            HRESULT error;
            runtime->ReadDevice(source.Get(), 1, nullptr, 0, &handle, &time, &quality, &value, &error);
            VariantClear(&value);
        }
    };

    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 2; ++t) {
        // Fixed, distinct seeds repeat each thread's choices from run to run; only the
        // interleaving differs.
        threads.emplace_back(users, 10 + t);
        threads.emplace_back(items, 20 + t);
        threads.emplace_back(tasks, 30 + t);
    }
    threads.emplace_back(rates, 40);
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(runtime->Stop(), S_OK);
    // Callbacks may still be running after Stop, so both schedulers must fall idle before they are
    // stopped and the counters are read.
    EXPECT_TRUE(firstScheduler.WaitForIdle(10000));
    EXPECT_TRUE(secondScheduler.WaitForIdle(10000));
    firstScheduler.Stop();
    secondScheduler.Stop();

    EXPECT_EQ(runtime->violations.load(), 0);
    EXPECT_EQ(runtime->GetUserCount(), 0);
    EXPECT_FALSE(runtime->IsDeviceSideRunning());
    // Starts at 1 so that a call which leaves the output alone fails the check.
    DWORD count = 1;
    runtime->GetItemCount(&count);
    EXPECT_EQ(count, 0u);
}

} // namespace
