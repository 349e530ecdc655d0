/*
 * Checks how a device's state counts reported time-outs, suspends the device and lets it return,
 * and how it grants exclusive use to one user at a time. Init reads the limits from the device
 * record, so each test stores its settings there first. Suspension periods are measured on a
 * manual clock, which lets the tests stand one millisecond before and exactly on a limit without
 * waiting. Only the exclusive-use test needs a second thread and real waits.
 */
#include "Runtime/ZRLDeviceState.h"
#include "tests/Runtime/device_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using devtest::DevicePtr;
using devtest::DeviceSettings;

namespace {

class DeviceStateTest : public ::testing::Test
{
protected:
    // Returns a state initialised from a fresh device record; the fixture's previous record is
    // replaced. The checks are EXPECT ones because ASSERT needs a function that returns void.
    zrl::ComPtr<zrl::ComObject<ZRLDeviceState>> Make(LONG timeoutsToSuspend, LONG suspendPeriod)
    {
        DeviceSettings settings;
        settings.timeoutsToSuspend = timeoutsToSuspend;
        settings.suspendPeriod = suspendPeriod;
        EXPECT_EQ(zrl::CreateObject(device), S_OK);
        device->Set(settings);
        zrl::ComPtr<zrl::ComObject<ZRLDeviceState>> state;
        EXPECT_EQ(zrl::CreateObject(state, clock), S_OK);
        EXPECT_EQ(state->Init(devtest::AsDevice(device)), S_OK);
        return state;
    }

    // The states follow this clock's Advance(), so it has to outlive them; being locals of the
    // test bodies, they are gone before the fixture is.
    COPCManualClock clock;
    DevicePtr device;
};

TEST_F(DeviceStateTest, TimeOutSequencesSuspendAtTheThreshold)
{
    struct Case
    {
        LONG timeoutsToSuspend;
        LONG suspendPeriod;
        std::vector<BOOL> reports; // TRUE = timed out
        bool suspended;
        LONG count;
    };
    // A threshold of 0 acts like 1: the first time-out suspends. A period of 0 turns suspension
    // off, and the count then stays 0 even after five time-outs. A success starts the count again:
    // with a threshold of 3, the reports T T F T T count 1, 2, 0, 1, 2 and do not suspend; one
    // more T reaches 3 and does.
    const Case cases[] = {
        {0, 1000, {TRUE}, true, 1},
        {1, 1000, {TRUE}, true, 1},
        {3, 0, {TRUE, TRUE, TRUE, TRUE, TRUE}, false, 0},
        {3, 1000, {TRUE, TRUE, FALSE, TRUE, TRUE}, false, 2},
        {3, 1000, {TRUE, TRUE, FALSE, TRUE, TRUE, TRUE}, true, 3},
    };
    for (const Case& c : cases) {
        auto state = Make(c.timeoutsToSuspend, c.suspendPeriod);
        for (BOOL report : c.reports)
            EXPECT_EQ(state->ReportTimeout(report), S_OK);
        EXPECT_EQ(state->IsSuspended(), c.suspended) << c.timeoutsToSuspend << "/" << c.suspendPeriod;
        EXPECT_EQ(state->GetTimeoutCount(), c.count);
        EXPECT_EQ(state->IsAvailable(), c.suspended ? 0 : 1);
    }
}

TEST_F(DeviceStateTest, SuspensionRunsForItsWholePeriod)
{
    auto state = Make(3, 5000);
    for (int i = 0; i < 3; ++i)
        state->ReportTimeout(TRUE);
    clock.Advance(4999ms);
    EXPECT_EQ(state->IsAvailable(), 0);
    // A success during a suspension clears the count but does not end it.
    state->ReportTimeout(FALSE);
    EXPECT_EQ(state->GetTimeoutCount(), 0);
    EXPECT_EQ(state->IsAvailable(), 0);
    // 4999 + 1 = 5000 ms: the device is available again on the very millisecond the period is
    // over, not one later.
    clock.Advance(1ms);
    EXPECT_EQ(state->IsAvailable(), 1);
    EXPECT_FALSE(state->IsSuspended());
    EXPECT_EQ(state->GetTimeoutCount(), 0);
}

TEST_F(DeviceStateTest, TimeOutDuringSuspensionRestartsThePeriod)
{
    auto state = Make(1, 5000);
    state->ReportTimeout(TRUE);
    clock.Advance(3000ms);
    state->ReportTimeout(TRUE);
    // The second time-out came at 3000 ms and moves the end from 5000 to 8000 ms, so the device is
    // still out at 7999.
    clock.Advance(4999ms);
    EXPECT_EQ(state->IsAvailable(), 0);
    clock.Advance(1ms);
    EXPECT_EQ(state->IsAvailable(), 1);
}

TEST_F(DeviceStateTest, InitRejectsNegativeOrAbsurdSettings)
{
    struct Case
    {
        LONG timeoutsToSuspend;
        LONG suspendPeriod;
        HRESULT expected;
    };
    // Both limits are inclusive: the maximum itself is accepted, one more is not, and 0 is valid
    // for either value.
    const Case cases[] = {
        {3, -1, E_INVALIDARG},
        {3, ZRLDeviceState::kMaxSuspendPeriodMs + 1, E_INVALIDARG},
        {-1, 5000, E_INVALIDARG},
        {ZRLDeviceState::kMaxTimeoutsToSuspend + 1, 5000, E_INVALIDARG},
        {0, 0, S_OK},
        {ZRLDeviceState::kMaxTimeoutsToSuspend, ZRLDeviceState::kMaxSuspendPeriodMs, S_OK},
    };
    for (const Case& c : cases) {
        DeviceSettings settings;
        settings.timeoutsToSuspend = c.timeoutsToSuspend;
        settings.suspendPeriod = c.suspendPeriod;
        DevicePtr record;
        ASSERT_EQ(zrl::CreateObject(record), S_OK);
        record->Set(settings);
        zrl::ComPtr<zrl::ComObject<ZRLDeviceState>> state;
        ASSERT_EQ(zrl::CreateObject(state, clock), S_OK);
        // Taken just before Init, so the difference afterwards is what Init itself holds: one
        // reference on success, none on failure.
        const ULONG before = record->GetRefCountForTesting();
        EXPECT_EQ(state->Init(devtest::AsDevice(record)), c.expected) << c.timeoutsToSuspend << "/" << c.suspendPeriod;
        // A rejected device is not kept.
        EXPECT_EQ(record->GetRefCountForTesting(), before + (c.expected == S_OK ? 1u : 0u));
    }
}

TEST_F(DeviceStateTest, InitPassesOnAFailedRead)
{
    DeviceSettings settings;
    settings.failSuspendPeriod = true;
    ASSERT_EQ(zrl::CreateObject(device), S_OK);
    device->Set(settings);
    zrl::ComPtr<zrl::ComObject<ZRLDeviceState>> state;
    ASSERT_EQ(zrl::CreateObject(state, clock), S_OK);
    // The code from the device's own getter comes back unchanged, not turned into a general
    // failure.
    EXPECT_EQ(state->Init(devtest::AsDevice(device)), E_UNEXPECTED);
    EXPECT_EQ(state->Init(nullptr), E_POINTER);
}

TEST_F(DeviceStateTest, SecondUserWaitsForTheFirst)
{
    auto state = Make(3, 5000);
    ASSERT_EQ(state->AcquireExclusive(), S_OK);
    // The holder itself is refused too, so the exclusive use is not re-entrant.
    EXPECT_EQ(state->TryAcquireExclusive(0), S_FALSE);
    // Shows that the second thread is running before the 50 ms are measured; otherwise a slow
    // thread start could pass for waiting.
    std::promise<void> waiting;
    auto second = std::async(std::launch::async, [&] {
        waiting.set_value();
        state->AcquireExclusive();
        state->ReleaseExclusive();
    });
    waiting.get_future().wait();
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(state->ReleaseExclusive(), S_OK);
    EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
    // The second user has finished by now, so success here proves that its release took effect.
    EXPECT_EQ(state->TryAcquireExclusive(0), S_OK);
    state->ReleaseExclusive();
}

} // namespace
