/*
 * Checks how sets of addresses become Modbus requests and how these are exchanged with simulated
 * devices. Addresses gather per device in a ZRLAddressMap, AddAddresses merges them under each
 * device's limits into framed requests, and Perform exchanges them through a runtime and returns
 * one slot of responses per device. The first tests need no network; the later ones run simulators
 * to check parallel exchange, separate slots, a failure that stays with its device, and waiting
 * inside scheduler workers. Addresses count from 1, while frames and simulator registers count
 * from 0, so address 1 is register 0.
 */
#include "Runtime/ZRLRequestTable.h"

#include "RuntimeLIB/framework/OPCScheduler.h"
#include "tests/Runtime/operations_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace opstest;
using namespace std::chrono_literals;
using zrl::test::Fault;

namespace {

std::set<WORD> Range(WORD first, WORD last)
{
    std::set<WORD> addresses;
    // The counter is wider than WORD on purpose: with last at 65535 a WORD would wrap to 0 and the
    // loop would not end.
    for (DWORD a = first; a <= last; ++a)
        addresses.insert(static_cast<WORD>(a));
    return addresses;
}

// Reduces a device's requests to {start, count} pairs in table order, so a test can compare the
// whole split at once.
std::vector<ZRLRequestSpan> Spans(const ZRLDeviceRequests& requests)
{
    std::vector<ZRLRequestSpan> spans;
    for (const auto& r : requests.Requests())
        spans.push_back({r->GetStart(), r->GetCount()});
    return spans;
}

TEST(RequestMerging, FollowsGapAndMaximum)
{
    struct Case
    {
        std::set<WORD> addresses;
        WORD gap;
        WORD maximum;
        std::vector<ZRLRequestSpan> expected;
    };
    // The gap is the number of unrequested addresses that may be read along. Between 3 and 10 lie
    // six, 4 to 9, so a gap of 5 splits and a gap of 6 joins. A maximum of 4 cuts 1 to 10 into 4,
    // 4 and 2, and a maximum of 0 still gives requests of one address each. The pair at 65534
    // guards the top of the range against wrapping.
    const Case cases[] = {
        {{1, 2, 3, 10}, 5, 100, {{1, 3}, {10, 1}}},
        {{1, 2, 3, 10}, 6, 100, {{1, 10}}},
        {Range(1, 10), 0, 4, {{1, 4}, {5, 4}, {9, 2}}},
        {{1, 2, 3}, 0, 0, {{1, 1}, {2, 1}, {3, 1}}},
        {{5, 7}, 0, 1968, {{5, 1}, {7, 1}}},
        {{5, 6, 7}, 0, 1968, {{5, 3}}},
        // The maximum counts the addresses read along, not only the requested ones.
        {{1, 4, 5}, 10, 4, {{1, 4}, {5, 1}}},
        {{65534, 65535}, 0, 10, {{65534, 2}}},
        {{}, 3, 10, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZRLMergeAddresses(c.addresses, c.gap, c.maximum), c.expected);
}

TEST(RequestMerging, AddressMapJoinsOverlappingItemsAndRefusesOutOfRange)
{
    DevicePtr device = MakeDevice();
    ZRLAddressMap map;
    EXPECT_EQ(map.Add(AsDevice(device), 1, 3), S_OK);
    // The items cover 1 to 3 and 2 to 4; the shared addresses 2 and 3 are kept once, which leaves
    // 1 to 4.
    EXPECT_EQ(map.Add(AsDevice(device), 2, 3), S_OK);
    EXPECT_EQ(map.Devices().at(AsDevice(device)).addresses, Range(1, 4));
    // Address 0 does not exist when counting from 1, and two addresses from 65535 would end at
    // 65536, past what a WORD holds.
    EXPECT_EQ(map.Add(AsDevice(device), 0, 1), E_INVALIDARG);
    EXPECT_EQ(map.Add(AsDevice(device), 65535, 2), E_INVALIDARG);
    EXPECT_EQ(map.Add(nullptr, 1, 1), E_INVALIDARG);
    EXPECT_EQ(map.Add(AsDevice(device), 65535, 1), S_OK);
    // Four joined addresses and 65535. A 0 left behind by a refused call would make it six.
    EXPECT_EQ(map.Devices().at(AsDevice(device)).addresses.size(), 5u);
}

TEST(RequestTable, TakesEachDevicesLimitsAndFramesReads)
{
    DevicePtr a = MakeDevice();
    DevicePtr b = MakeDevice();
    // Three addresses, 2 to 4, lie between the requested 1 and 5, which is just what this gap
    // allows: one read of five. The other device's maximum of 2 splits its 1 to 3 into two reads.
    a->readLimits[4] = {100, 3};
    b->readLimits[4] = {2, 0};
    b->unit = 7;
    ZRLAddressMap map;
    ASSERT_EQ(map.Add(AsDevice(a), 1, 1), S_OK);
    ASSERT_EQ(map.Add(AsDevice(a), 5, 1), S_OK);
    ASSERT_EQ(map.Add(AsDevice(b), 1, 3), S_OK);
    ZRLRequestTable table(kZRLReadRequest);
    ASSERT_EQ(table.AddAddresses(kZRLHoldingRegisters, map), S_OK);
    ASSERT_EQ(table.GetDeviceCount(), 2u);
    EXPECT_EQ(Spans(*table.Find(AsDevice(a))), (std::vector<ZRLRequestSpan>{{1, 5}}));
    EXPECT_EQ(Spans(*table.Find(AsDevice(b))), (std::vector<ZRLRequestSpan>{{1, 2}, {3, 1}}));
    // Unit 7, function 3, start 0, two registers, framed at once.
    const COPCByteStream& frame = table.Find(AsDevice(b))->Requests()[0]->GetFrame();
    // The first six bytes are the Modbus TCP header: transaction 0, protocol 0 and length 6, which
    // counts the bytes from the unit on. Start 0 stands for address 1.
    const std::vector<BYTE> expected{0, 0, 0, 0, 0, 6, 7, 3, 0, 0, 0, 2};
    EXPECT_EQ(std::vector<BYTE>(frame.GetBytes().begin(), frame.GetBytes().end()), expected);

    // A write never merges across a gap, whatever the device's read gap.
    ZRLRequestTable writes(kZRLWriteRequest);
    ZRLAddressMap coils;
    ASSERT_EQ(coils.Add(AsDevice(a), 5, 1), S_OK);
    ASSERT_EQ(coils.Add(AsDevice(a), 7, 1), S_OK);
    ASSERT_EQ(writes.AddAddresses(kZRLCoils, coils), S_OK);
    EXPECT_EQ(Spans(*writes.Find(AsDevice(a))), (std::vector<ZRLRequestSpan>{{5, 1}, {7, 1}}));

    // A location type the device does not serve ends the addition with the device's answer.
    a->readLimits.erase(3);
    ZRLRequestTable refused(kZRLReadRequest);
    // The second device still serves this type, so one device's refusal is enough to fail the
    // whole call.
    EXPECT_EQ(refused.AddAddresses(kZRLInputRegisters, map), E_INVALIDARG);
}

TEST(RequestTable, EmptyTableExchangesNothing)
{
    auto runtime = TestRuntime::Make();
    ZRLRequestTable table(kZRLReadRequest);
    std::unique_ptr<ZRLResponseTable> responses;
    ASSERT_EQ(table.Perform(*runtime, &responses), S_OK);
    // Even with nothing to exchange the caller gets a table, an empty one and not null, so it can
    // read the slots without a special case.
    ASSERT_TRUE(responses);
    EXPECT_TRUE(responses->Slots().empty());
}

// Each simulator's reply waits, on its endpoint thread, until both requests have arrived: the
// execution ends only when both devices were asked before either replied.
TEST(RequestTable, DevicesAreExchangedInParallel)
{
    // The handler captures these by reference and runs on the simulators' threads. They are
    // declared before the simulators and so outlive them.
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    std::atomic<int> sawBoth{0};
    auto hold = [&](const zrl::test::ModbusRequest&) {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        // The wait has a limit so that a serial exchange ends as a failed test and not as a hang.
        if (changed.wait_for(lock, 5s, [&] { return arrived >= 2; }))
            ++sawBoth;
    };
    SensorSimulator::Options options = SimOptions();
    // Set before the simulators are constructed, since they receive the options there.
    options.on_modbus_request = hold;
    SensorSimulator first(options);
    SensorSimulator second(options);
    first.Start();
    second.Start();
    first.SetHoldingRegisters(0, {11, 12});
    second.SetHoldingRegisters(0, {21, 22});
    DevicePtr a = MakeDevice(first);
    DevicePtr b = MakeDevice(second);
    ZRLAddressMap map;
    ASSERT_EQ(map.Add(AsDevice(a), 1, 2), S_OK);
    ASSERT_EQ(map.Add(AsDevice(b), 1, 2), S_OK);
    ZRLRequestTable table(kZRLReadRequest);
    ASSERT_EQ(table.AddAddresses(kZRLHoldingRegisters, map), S_OK);

    auto runtime = TestRuntime::Make();
    std::unique_ptr<ZRLResponseTable> responses;
    ASSERT_EQ(table.Perform(*runtime, &responses), S_OK);
    // Both handlers must have seen the two requests; the checks below then make sure that the held
    // replies still reached the right device.
    EXPECT_EQ(sawBoth.load(), 2);
    for (const auto& [device, value] : {std::pair{a, WORD{11}}, std::pair{b, WORD{21}}}) {
        const ZRLDeviceResponses* slot = responses->Find(AsDevice(device));
        ASSERT_NE(slot, nullptr);
        ASSERT_EQ(slot->entries.size(), 1u);
        ASSERT_TRUE(slot->entries[0].response);
        WORD values[2] = {};
        FILETIME time{};
        WORD quality = 0;
        ASSERT_EQ(slot->entries[0].response->DecodeRegisters(1, 2, FALSE, &time, &quality, values), S_OK);
        // 192 is the OPC quality code for good.
        EXPECT_EQ(quality, 192);
        EXPECT_EQ(values[0], value);
    }
}

// Many devices at once: every device task writes only its own slot, so each slot holds its
// own device's registers (the thread sanitizer watches the slots).
TEST(RequestTable, EveryDeviceKeepsItsOwnResponses)
{
    constexpr int kDevices = 6;
    std::vector<std::unique_ptr<SensorSimulator>> sims;
    std::vector<DevicePtr> devices;
    ZRLAddressMap map;
    for (int i = 0; i < kDevices; ++i) {
        sims.push_back(std::make_unique<SensorSimulator>(SimOptions()));
        sims.back()->Start();
        // The first and third values differ from device to device, so a response stored in a
        // neighbour's slot shows up as a wrong number.
        sims.back()->SetHoldingRegisters(0,
                                         {static_cast<std::uint16_t>(100 + i), 7, static_cast<std::uint16_t>(200 + i)});
        devices.push_back(MakeDevice(*sims.back()));
        // A maximum of 2 splits addresses 1 to 3 into {1, 2} and {3, 1}, giving two entries per
        // slot. Entry 0 therefore carries 100 + i at address 1, and entry 1 carries 200 + i at
        // address 3.
        devices.back()->readLimits[4] = {2, 0};
        ASSERT_EQ(map.Add(AsDevice(devices.back()), 1, 3), S_OK);
    }
    ZRLRequestTable table(kZRLReadRequest);
    ASSERT_EQ(table.AddAddresses(kZRLHoldingRegisters, map), S_OK);
    auto runtime = TestRuntime::Make();
    // Later rounds reuse the table and the runtime, and with them the sockets opened in the first
    // round, so repeated use of one request table is covered too.
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<ZRLResponseTable> responses;
        ASSERT_EQ(table.Perform(*runtime, &responses), S_OK);
        ASSERT_EQ(responses->Slots().size(), static_cast<std::size_t>(kDevices));
        for (int i = 0; i < kDevices; ++i) {
            const ZRLDeviceResponses* slot = responses->Find(AsDevice(devices[i]));
            ASSERT_NE(slot, nullptr);
            ASSERT_EQ(slot->entries.size(), 2u);
            WORD value = 0;
            FILETIME time{};
            WORD quality = 0;
            ASSERT_EQ(slot->entries[1].response->DecodeRegisters(3, 1, FALSE, &time, &quality, &value), S_OK);
            EXPECT_EQ(value, 200 + i);
            ASSERT_EQ(slot->entries[0].response->DecodeRegisters(1, 1, FALSE, &time, &quality, &value), S_OK);
            EXPECT_EQ(value, 100 + i);
        }
    }
}

TEST(RequestTable, DeviceWithoutSocketLeavesOthersServed)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    sim.SetHoldingRegister(0, 5);
    DevicePtr good = MakeDevice(sim);
    // Both devices point at the same simulator, so its request count at the end shows that the
    // refused one sent nothing.
    DevicePtr refused = MakeDevice(sim);
    auto runtime = TestRuntime::Make();
    runtime->Refuse(AsDevice(refused));
    ZRLAddressMap map;
    ASSERT_EQ(map.Add(AsDevice(good), 1, 1), S_OK);
    ASSERT_EQ(map.Add(AsDevice(refused), 1, 1), S_OK);
    ZRLRequestTable table(kZRLReadRequest);
    ASSERT_EQ(table.AddAddresses(kZRLHoldingRegisters, map), S_OK);
    std::unique_ptr<ZRLResponseTable> responses;
    // Perform succeeds although one device could not be reached. The failure is found only in that
    // device's linkResult, which callers have to look at for each slot.
    ASSERT_EQ(table.Perform(*runtime, &responses), S_OK);
    EXPECT_TRUE(FAILED(responses->Find(AsDevice(refused))->linkResult));
    const ZRLDeviceResponses* served = responses->Find(AsDevice(good));
    ASSERT_EQ(served->linkResult, S_OK);
    ASSERT_TRUE(served->entries.at(0).response);
    EXPECT_EQ(served->entries[0].response->GetStatus(), kZRLStatusOk);
    EXPECT_EQ(sim.ModbusRequests().size(), 1u);
}

// Every worker of a five-worker scheduler runs an operation that waits for its device tasks at
// the same time; the tasks must not need a free worker of that scheduler.
TEST(RequestTable, WaitingOnEveryWorkerOfTheSchedulerDoesNotDeadlock)
{
    constexpr int kWorkers = 5;
    SensorSimulator first(SimOptions());
    SensorSimulator second(SimOptions());
    first.Start();
    second.Start();
    first.SetHoldingRegister(0, 1);
    second.SetHoldingRegister(0, 2);
    DevicePtr a = MakeDevice(first);
    DevicePtr b = MakeDevice(second);
    ZRLAddressMap map;
    ASSERT_EQ(map.Add(AsDevice(a), 1, 1), S_OK);
    ASSERT_EQ(map.Add(AsDevice(b), 1, 1), S_OK);
    auto runtime = TestRuntime::Make();

    COPCScheduler scheduler(kWorkers, OPC_THREAD_PRIORITY_NORMAL);
    ASSERT_TRUE(scheduler.Start());
    // Lives on the test's stack and reaches the tasks as a raw pointer. The mutex guards the three
    // counters; the map and runtime pointers are set before the first task is scheduled and do not
    // change afterwards.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        int finished = 0;
        int good = 0;
        ZRLAddressMap* map;
        TestRuntime* runtime;
    } shared;
    shared.map = &map;
    shared.runtime = runtime.Get();
    // Captures nothing, so it can be passed as a plain function pointer; all it needs comes
    // through the context. kWorkers is a constant and needs no capture.
    auto task = [](LPVOID context) {
        auto* s = static_cast<Shared*>(context);
        {
            // All workers are busy before any of them asks for device tasks.
            std::unique_lock lock(s->mutex);
            ++s->started;
            s->changed.notify_all();
            s->changed.wait_for(lock, 5s, [s] { return s->started == kWorkers; });
        }
        // Each operation has its own table and responses, while the address map is only read. The
        // runtime is shared, so all five operations go through the same two device sockets.
        ZRLRequestTable table(kZRLReadRequest);
        std::unique_ptr<ZRLResponseTable> responses;
        // Both slots must be there; the link results are not looked at, as this test is about the
        // operations finishing.
        bool ok = SUCCEEDED(table.AddAddresses(kZRLHoldingRegisters, *s->map)) &&
                  SUCCEEDED(table.Perform(*s->runtime, &responses)) && responses->Slots().size() == 2;
        std::lock_guard lock(s->mutex);
        ++s->finished;
        s->good += ok ? 1 : 0;
        s->changed.notify_all();
    };
    for (int i = 0; i < kWorkers; ++i) {
        DWORD id = 0;
        ASSERT_TRUE(scheduler.Schedule(task, &shared, FILETIME{}, 0, &id));
    }
    {
        std::unique_lock lock(shared.mutex);
        // If device tasks needed a worker of this scheduler, all five would be waiting and none
        // free to run them. The finished count would then stay below 5, and the time limit turns
        // that into a failure.
        EXPECT_TRUE(shared.changed.wait_for(lock, 20s, [&] { return shared.finished == kWorkers; }));
        EXPECT_EQ(shared.good, kWorkers);
        EXPECT_EQ(shared.started, kWorkers);
    }
    // Stopped while shared, the map and the runtime still exist, since the tasks use all three.
    scheduler.Stop();
}

} // namespace
