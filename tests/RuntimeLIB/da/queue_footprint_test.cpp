// The mode-1 queue of a group grows its slots to the group's items in one step instead of
// doubling past them, and still takes every change when more handles arrive than it expected.
#include "RuntimeLIB/da/OPCPendingChanges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

struct Case
{
    std::string name;
    std::size_t expected; // the group's items as the queue is told them
    std::size_t handles;  // distinct handles queued
    std::size_t capacity; // slots held afterwards
};

TEST(QueueFootprintTest, SlotsGrowToTheGroupsItemsAtOnce)
{
    const std::vector<Case> cases = {
        {"a group of 1,000", 1000, 1000, 1000},
        {"a group of 10,000", 10000, 10000, 10000},
        {"fewer changes than items", 1000, 10, 1000},
        {"no size known doubles", 0, 100, 112},
        {"more handles than items doubles past them", 100, 101, 216},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        COPCPendingChanges queue;
        for (std::size_t i = 0; i < c.handles; ++i) {
            VARIANT value;
            VariantInit(&value);
            value.vt = VT_I4;
            value.lVal = static_cast<LONG>(i);
            VARIANT replaced;
            ASSERT_EQ(
                queue.Put(static_cast<OPCHANDLE>(c.handles - i), FILETIME{}, 0xC0, S_OK, value, replaced, c.expected),
                S_OK);
            VariantClear(&replaced);
        }
        EXPECT_EQ(queue.SlotCapacity(), c.capacity);

        const std::size_t n = queue.Count();
        ASSERT_EQ(n, c.handles);
        std::vector<OPCHANDLE> handles(n);
        std::vector<VARIANT> values(n);
        std::vector<WORD> qualities(n);
        std::vector<FILETIME> times(n);
        std::vector<HRESULT> results(n);
        for (VARIANT& v : values)
            VariantInit(&v);
        queue.TakeAll(handles.data(), values.data(), qualities.data(), times.data(), results.data());
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(handles[i], i + 1);
            EXPECT_EQ(values[i].lVal, static_cast<LONG>(c.handles - 1 - i));
            VariantClear(&values[i]);
        }
    }
}

// The queue against a plain ordered map over a long mixed run: handles close together and far
// apart (many sharing a home in the index), changes replaced, handles forgotten and queued again,
// takes and trims in between.
TEST(QueueFootprintTest, MatchesAPlainModelOverAMixedRun)
{
    for (const OPCHANDLE spread : {1u, 977u, 0x10000u}) {
        SCOPED_TRACE(spread);
        COPCPendingChanges queue;
        std::map<OPCHANDLE, LONG> model;
        std::uint32_t seed = 12345;
        const auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        for (LONG step = 1; step <= 20000; ++step) {
            const OPCHANDLE handle = (next() % 600) * spread;
            const unsigned op = next() % 20;
            if (op < 12) {
                VARIANT value;
                VariantInit(&value);
                value.vt = VT_I4;
                value.lVal = step;
                VARIANT replaced;
                ASSERT_EQ(queue.Put(handle, FILETIME{}, 0xC0, S_OK, value, replaced), S_OK);
                EXPECT_EQ(replaced.vt, model.count(handle) != 0 ? VT_I4 : VT_EMPTY);
                VariantClear(&replaced);
                model[handle] = step;
            } else if (op < 19) {
                VARIANT dropped;
                queue.Forget(handle, dropped);
                EXPECT_EQ(dropped.vt, model.count(handle) != 0 ? VT_I4 : VT_EMPTY);
                VariantClear(&dropped);
                model.erase(handle);
            } else {
                ASSERT_EQ(queue.Count(), model.size());
                const std::size_t n = queue.Count();
                std::vector<OPCHANDLE> handles(n);
                std::vector<VARIANT> values(n);
                std::vector<WORD> qualities(n);
                std::vector<FILETIME> times(n);
                std::vector<HRESULT> results(n);
                for (VARIANT& v : values)
                    VariantInit(&v);
                queue.TakeAll(handles.data(), values.data(), qualities.data(), times.data(), results.data());
                std::size_t i = 0;
                for (const auto& [expectedHandle, expectedValue] : model) {
                    EXPECT_EQ(handles[i], expectedHandle);
                    EXPECT_EQ(values[i].lVal, expectedValue);
                    VariantClear(&values[i]);
                    ++i;
                }
                model.clear();
                queue.Trim(step % 3 == 0 ? 0 : 600);
            }
        }
    }
}

} // namespace
