// A group whose update rate equals its items' poll period: polls whose results arrive around the
// group's tick must each reach the client, and the group must still send no more often than its
// rate. The polls are made as a periodic task makes them: a poll scope on the polling thread
// around the deliveries to the real item nodes, the clock moved on while the poll reads.
#include "RuntimeLIB/framework/OPCPeriodicTask.h"
#include "tests/RuntimeLIB/da/runtime_group_test_support.h"

#include <map>
#include <thread>
#include <vector>

using namespace rgtest;

namespace {

constexpr int kRateMs = 50;

// Records the manual clock's time of every data change as well.
class TimedCallback : public RecordingCallback
{
public:
    HRESULT OnDataChange(DWORD transactionId, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError, DWORD count,
                         OPCHANDLE* handles, VARIANT* values, WORD* qualities, FILETIME* timestamps,
                         HRESULT* results) override
    {
        {
            std::lock_guard lock(mutex);
            times.push_back(zrl::FileTimeToUInt64(clock->Now()));
        }
        return RecordingCallback::OnDataChange(transactionId, group, masterQuality, masterError, count, handles, values,
                                               qualities, timestamps, results);
    }

    COPCManualClock* clock = nullptr;
    std::vector<ULONGLONG> times; // guarded by mutex
};

class PollPhaseTest : public RuntimeGroupFixture
{
protected:
    zrl::ComPtr<TimedCallback> ConnectTimed()
    {
        auto sink = Make<TimedCallback>();
        sink->clock = &clock;
        zrl::ComPtr<IConnectionPoint> point;
        EXPECT_EQ(runtimeGroup->FindConnectionPoint(IOPCDataCallback::kIID, &point), S_OK);
        DWORD cookie = 0;
        EXPECT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);
        cookies[sink.Get()] = cookie;
        return sink;
    }

    // One poll: `early` nodes get their value when it starts, the rest after it has read for
    // `readMs` (the clock moves on meanwhile, so a tick that falls due runs inside the poll).
    void Poll(const std::vector<zrl::ComPtr<COPCItemNode>>& polled, std::size_t early, int readMs, LONG value)
    {
        COPCPollScope poll;
        for (std::size_t i = 0; i < early; ++i)
            Deliver(polled[i].Get(), value);
        AdvanceMs(readMs);
        for (std::size_t i = early; i < polled.size(); ++i)
            Deliver(polled[i].Get(), value);
    }
};

TEST_F(PollPhaseTest, EveryPolledValueReachesTheClientAtTheGroupsRate)
{
    struct Case
    {
        const char* name;
        std::size_t early;      // nodes delivered at the poll's start
        std::vector<int> reads; // the polls' read times in ms, used in turn
    };
    // The polls start 10 ms before the group's tick as it first stands, so a read longer than
    // that ends after the tick and a shorter one before it.
    const Case cases[] = {
        {"results at the end of the poll", 0, {4, 23, 2, 31, 9, 17, 1, 12, 44, 6}},
        {"one result at the start, the rest at the end", 1, {3, 27, 8, 15, 1, 38, 11, 5, 20, 2}},
    };
    constexpr int kPolls = 60;
    char16_t caseName = u'A';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rg->SetUpdateRate(kRateMs), S_OK);
        std::vector<zrl::ComPtr<COPCItemNode>> polled;
        for (char16_t i = 0; i < 3; ++i)
            polled.push_back(NewNode(std::u16string{caseName, static_cast<char16_t>(u'0' + i)}));
        ++caseName;
        auto sink = ConnectTimed();
        ASSERT_EQ(rg->SetActive(TRUE), S_OK);
        ASSERT_EQ(rg->SetEnable(TRUE), S_OK);
        std::vector<zrl::ComPtr<IOPCInternalGroupItem>> added;
        for (int i = 0; i < 3; ++i) {
            added.push_back(NewItem(polled[i].Get(), static_cast<OPCHANDLE>(i + 1)));
            ASSERT_EQ(Add(added.back().Get()), S_OK);
        }
        Idle(); // the first full update
        ASSERT_EQ(sink->Count(), 1u);

        AdvanceMs(kRateMs - 10);
        for (int k = 0; k < kPolls; ++k) {
            const int readMs = c.reads[k % c.reads.size()];
            Poll(polled, c.early, readMs, k + 1);
            Idle();
            AdvanceMs(kRateMs - readMs);
        }
        AdvanceMs(2 * kRateMs); // the last poll's results go out

        std::map<OPCHANDLE, std::vector<LONG>> received;
        const auto calls = sink->Calls();
        for (std::size_t i = 1; i < calls.size(); ++i)
            for (const auto& item : calls[i].items)
                received[item.handle].push_back(static_cast<LONG>(item.value));
        std::vector<LONG> every;
        for (LONG v = 1; v <= kPolls; ++v)
            every.push_back(v);
        for (OPCHANDLE handle = 1; handle <= 3; ++handle)
            EXPECT_EQ(received[handle], every) << "item " << handle;

        // Never more often than the rate: sends are a period apart by their due times, and a
        // tick runs at most a poll's read time late, so any two sends but one apart are at
        // least a period apart; and no more sends than periods.
        EXPECT_LE(calls.size() - 1, static_cast<std::size_t>(kPolls + 2));
        std::lock_guard lock(sink->mutex);
        for (std::size_t i = 2; i < sink->times.size(); ++i)
            EXPECT_GE(sink->times[i] - sink->times[i - 2], static_cast<ULONGLONG>(kRateMs) * 10'000)
                << "sends " << i - 2 << " to " << i << " came too close";
        rg->SetActive(FALSE);
        rg->SetEnable(FALSE);
        for (const auto& item : added)
            Remove(item.Get());
        Disconnect(sink.Get());
    }
}

// Polls on two threads at once, into one group, while the group is switched off and on, its
// rate changes and its ticks run: every poll's end reaches the group whatever state it is in.
TEST_F(PollPhaseTest, StressPollsAgainstStateChanges)
{
    std::vector<zrl::ComPtr<COPCItemNode>> polled;
    for (char16_t i = 0; i < 4; ++i)
        polled.push_back(NewNode(std::u16string{u'X', static_cast<char16_t>(u'0' + i)}));
    auto sink = ConnectTimed();
    ASSERT_EQ(rg->SetActive(TRUE), S_OK);
    ASSERT_EQ(rg->SetEnable(TRUE), S_OK);
    for (char16_t i = 0; i < 4; ++i)
        ASSERT_EQ(Add(NewItem(polled[i].Get(), static_cast<OPCHANDLE>(i + 1)).Get()), S_OK);
    Idle();

    std::vector<std::thread> pollers;
    for (std::size_t first = 0; first < 4; first += 2)
        pollers.emplace_back([&, first] {
            for (LONG k = 1; k <= 500; ++k) {
                COPCPollScope poll;
                Deliver(polled[first].Get(), k);
                Deliver(polled[first + 1].Get(), k);
            }
        });
    for (int i = 0; i < 100; ++i) {
        rg->SetActive(i % 3 != 0);
        rg->SetUpdateRate(i % 2 == 0 ? kRateMs : 2 * kRateMs);
        clock.Advance(std::chrono::milliseconds(7));
    }
    for (auto& poller : pollers)
        poller.join();

    ASSERT_EQ(rg->SetActive(TRUE), S_OK);
    ASSERT_EQ(rg->SetUpdateRate(kRateMs), S_OK);
    AdvanceMs(2 * kRateMs);
    sink->Clear();
    {
        COPCPollScope poll;
        for (const auto& node : polled)
            Deliver(node.Get(), 1000);
    }
    AdvanceMs(2 * kRateMs);
    std::map<OPCHANDLE, double> last;
    for (const auto& call : sink->Calls())
        for (const auto& item : call.items)
            last[item.handle] = item.value;
    EXPECT_EQ(last, (std::map<OPCHANDLE, double>{{1, 1000.0}, {2, 1000.0}, {3, 1000.0}, {4, 1000.0}}));
}

} // namespace
