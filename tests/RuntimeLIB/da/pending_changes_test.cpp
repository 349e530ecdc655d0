// The mode-1 queue of a runtime group: one change per client handle, the latest, taken in
// ascending handle order; handles that leave give their slot back, and slots of handles no
// item uses any more do not pile up.
#include "RuntimeLIB/da/OPCPendingChanges.h"
#include "platform/com/bstr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives COPCPendingChanges through scripted steps and compares each take with a literal list of
// handle, value, quality and result. Put and TakeAll wrap the queue's VARIANT interface and check
// ownership on the way: a queued value leaves the caller's VARIANT empty, and a taken one is
// cleared by the taker. The tests cover order and replacement first, then the values handed back
// by replacing and forgetting, and last the number of slots over many rounds of new handles.
struct Taken
{
    OPCHANDLE handle;
    LONG value;
    WORD quality;
    HRESULT result;
    bool operator==(const Taken&) const = default;
};

void Put(COPCPendingChanges& queue, OPCHANDLE handle, LONG value, WORD quality = 0xC0, HRESULT result = S_OK)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    // Left uninitialised, so Put has to set it before VariantClear reads its type: the old value,
    // or VT_EMPTY when the handle had no change waiting.
    VARIANT replaced;
    // The value doubles as the time's low half, so value 5 travels with dwLowDateTime 5 and a take
    // that mixed up two changes would show it.
    ASSERT_EQ(queue.Put(handle, FILETIME{static_cast<DWORD>(value), 0}, quality, result, v, replaced), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY) << "the queue takes the value over";
    VariantClear(&replaced);
}

std::vector<Taken> TakeAll(COPCPendingChanges& queue)
{
    // Read before the take, which empties the queue. TakeAll is given no length, so each array
    // must hold Count() entries.
    const std::size_t n = queue.Count();
    std::vector<OPCHANDLE> handles(n);
    std::vector<VARIANT> values(n);
    std::vector<WORD> qualities(n);
    std::vector<FILETIME> times(n);
    std::vector<HRESULT> results(n);
    for (VARIANT& v : values)
        VariantInit(&v);
    queue.TakeAll(handles.data(), values.data(), qualities.data(), times.data(), results.data());
    std::vector<Taken> taken;
    for (std::size_t i = 0; i < n; ++i) {
        taken.push_back({handles[i], values[i].lVal, qualities[i], results[i]});
        EXPECT_EQ(times[i].dwLowDateTime, static_cast<DWORD>(values[i].lVal)) << "time and value travel together";
        VariantClear(&values[i]);
    }
    EXPECT_TRUE(queue.Empty());
    return taken;
}

// Each step: put (handle, value), forget (handle, -1), or take (0, 0) with the expected result.
struct Step
{
    OPCHANDLE handle;
    LONG value;
    std::vector<Taken> expected{};
};

struct Case
{
    std::string name;
    std::vector<Step> steps;
};

TEST(PendingChangesTest, LatestChangePerHandleInHandleOrder)
{
    // In the first case handle 3 is put with 1, 3 and 5 and only 5 stays, so five puts leave three
    // changes. The last case needs an unsigned comparison: as signed numbers 0x80000000 and
    // 0xFFFFFFFF would come before 0.
    const std::vector<Case> cases = {
        {"replaced twice before one take",
         {{3, 1},
          {1, 2},
          {3, 3},
          {2, 4},
          {3, 5},
          {0, 0, {{1, 2, 0xC0, S_OK}, {2, 4, 0xC0, S_OK}, {3, 5, 0xC0, S_OK}}}}},
        {"nothing queued since the last take", {{7, 1}, {0, 0, {{7, 1, 0xC0, S_OK}}}, {0, 0, {}}}},
        {"a forgotten handle is not sent; its slot is reused once",
         {{1, 1},
          {2, 2},
          {1, -1},
          {1, 3},
          {4, 4},
          {0, 0, {{1, 3, 0xC0, S_OK}, {2, 2, 0xC0, S_OK}, {4, 4, 0xC0, S_OK}}},
          {5, 5},
          {6, 6},
          {0, 0, {{5, 5, 0xC0, S_OK}, {6, 6, 0xC0, S_OK}}}}},
        {"forgetting the only change empties the queue",
         {{9, 1}, {9, -1}, {0, 0, {}}, {9, 2}, {0, 0, {{9, 2, 0xC0, S_OK}}}}},
        {"handles far apart, queued in falling order",
         {{0xFFFFFFFF, 1},
          {0x80000000, 2},
          {0, 3},
          {0, 0, {{0, 3, 0xC0, S_OK}, {0x80000000, 2, 0xC0, S_OK}, {0xFFFFFFFF, 1, 0xC0, S_OK}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        COPCPendingChanges queue;
        for (const Step& step : c.steps) {
            // The value's sign alone picks the operation, as 0 is a valid handle: {0, 3} puts
            // handle 0, {0, 0} takes.
            if (step.value > 0) {
                Put(queue, step.handle, step.value);
            } else if (step.value < 0) {
                VARIANT dropped;
                queue.Forget(step.handle, dropped);
                VariantClear(&dropped);
            } else {
                EXPECT_EQ(queue.Count(), step.expected.size());
                EXPECT_EQ(TakeAll(queue), step.expected);
            }
        }
    }
}

TEST(PendingChangesTest, ReplacedAndForgottenValuesAreHandedBack)
{
    COPCPendingChanges queue;
    VARIANT text;
    VariantInit(&text);
    // A string first and a number second, so the type of the dropped value tells which of the two
    // the queue still held.
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"first");
    VARIANT replaced;
    ASSERT_EQ(queue.Put(1, FILETIME{}, 0xC0, S_OK, text, replaced), S_OK);
    EXPECT_EQ(replaced.vt, VT_EMPTY);
    Put(queue, 1, 2);
    VARIANT dropped;
    queue.Forget(1, dropped);
    EXPECT_EQ(dropped.vt, VT_I4) << "the second value, not the first";
    VariantClear(&dropped);
    EXPECT_TRUE(queue.Empty());
}

// A client that gives its items new handles again and again leaves a slot behind each time.
TEST(PendingChangesTest, SlotsOfHandlesNoItemUsesAreGivenBack)
{
    COPCPendingChanges queue;
    constexpr std::size_t kItems = 10;
    for (OPCHANDLE round = 0; round < 1000; ++round) {
        for (OPCHANDLE i = 0; i < kItems; ++i)
            Put(queue, round * kItems + i, static_cast<LONG>(i + 1));
        ASSERT_EQ(TakeAll(queue).size(), kItems);
        // Runs after the take, when no change is waiting. The rounds use 10,000 different handles,
        // and the bound below is 2 * 10 + 64 = 84 slots.
        queue.Trim(kItems);
        ASSERT_LE(queue.SlotCount(), 2 * kItems + 64);
    }
    // Handle 5 was last used in round 0, so it must queue like a new one after all the trims.
    Put(queue, 5, 5);
    EXPECT_EQ(TakeAll(queue), (std::vector<Taken>{{5, 5, 0xC0, S_OK}}));
}

} // namespace
