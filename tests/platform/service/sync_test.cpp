/*
 * Checks events, semaphores, mutexes, threads, waits, interlocked operations and critical sections
 * through the Win32-style calls. Tables of cases cover the state changes one thread can observe,
 * mostly with zero time-outs that report the current state at once. Tests with several threads
 * first use an event or WaitForWaiters to reach a known point, and only then signal, so their
 * results do not depend on scheduling. A successful wait also takes what it waited for, be it an
 * auto-reset signal, a semaphore count or mutex ownership, so the order of the checks matters.
 */
#include "platform/service/sync.h"

#include "platform/service/kernel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kLong = 10000; // a wait that only ends this way has failed
constexpr LONG kLongMax = std::numeric_limits<LONG>::max();
constexpr LONG kLongMin = std::numeric_limits<LONG>::min();

using zrl::detail::WaitForWaiters;

// Closes the handles a test made, whatever way it ends.
class Handles
{
public:
    // Runs on an early ASSERT return too. Objects declared after a Handles are destroyed before
    // it, so threads that such objects join have ended by the time their handles close.
    ~Handles()
    {
        for (HANDLE h : handles_)
            CloseHandle(h);
    }
    // Takes over closing the handle and passes it through. A null is reported but does not stop
    // the test, since ASSERT macros cannot be used in a function that returns a value.
    HANDLE Add(HANDLE h)
    {
        EXPECT_NE(h, nullptr);
        handles_.push_back(h);
        return h;
    }

private:
    std::vector<HANDLE> handles_;
};

// ---- Events -------------------------------------------------------------------------------

enum class Step
{
    Set,
    Reset,
    // On an auto-reset event this step also clears the signal, so it changes what the next step
    // sees.
    ExpectSignaled, // a zero wait succeeds
    ExpectTimeout,
};

struct EventCase
{
    const char* name;
    BOOL manualReset;
    BOOL initialState;
    // Run in order against one event, each step starting from the state the last one left.
    std::vector<Step> steps;
};

TEST(Event, ResetModes)
{
    using enum Step;
    // Sets do not add up: in the second case two sets in a row satisfy one wait, and the next wait
    // times out.
    const EventCase cases[] = {
        {"auto, initially set, one wait consumes it", FALSE, TRUE, {ExpectSignaled, ExpectTimeout}},
        {"auto, set later", FALSE, FALSE, {ExpectTimeout, Set, Set, ExpectSignaled, ExpectTimeout}},
        {"auto, reset before the wait", FALSE, TRUE, {Reset, ExpectTimeout}},
        {"manual, stays set", TRUE, TRUE, {ExpectSignaled, ExpectSignaled, ExpectSignaled}},
        {"manual, reset clears it", TRUE, FALSE, {ExpectTimeout, Set, ExpectSignaled, Reset, ExpectTimeout}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handles handles;
        HANDLE event = handles.Add(CreateEvent(nullptr, c.manualReset, c.initialState, nullptr));
        for (Step step : c.steps) {
            switch (step) {
            case Set:
                EXPECT_TRUE(SetEvent(event));
                break;
            case Reset:
                EXPECT_TRUE(ResetEvent(event));
                break;
            case ExpectSignaled:
                EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
                break;
            case ExpectTimeout:
                EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
                break;
            }
        }
    }
}

// Threads that each wait once on an event and then report through a semaphore.
struct EventWaiters
{
    // Both handles are borrowed; the test's Handles object closes them after the threads are
    // joined.
    HANDLE event;
    HANDLE woke;
    std::vector<std::thread> threads;

    // The handles are declared before the vector, so they are initialised before the first thread
    // reads them through this. The threads keep that pointer, so the object must stay where it is
    // while they run.
    EventWaiters(HANDLE e, HANDLE w, int count) : event(e), woke(w)
    {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this] {
                EXPECT_EQ(WaitForSingleObject(event, kLong), WAIT_OBJECT_0);
                ReleaseSemaphore(woke, 1, nullptr);
            });
    }
    // Blocks until every thread has finished, so a test must have signalled the event often enough
    // before the scope ends, or this lasts until the waits time out.
    ~EventWaiters()
    {
        for (auto& t : threads)
            t.join();
    }
};

TEST(Event, AutoResetReleasesOneWaiterPerSetManualResetReleasesAll)
{
    Handles handles;
    // Counts wake-ups: each released thread adds one and each successful wait here takes one. The
    // maximum of 10 leaves room for the five expected.
    HANDLE woke = handles.Add(CreateSemaphore(nullptr, 0, 10, nullptr));
    {
        HANDLE event = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));
        EventWaiters waiters(event, woke, 2);
        // Both threads must be blocked before the set, or the test would not show how one set
        // treats several waiters.
        ASSERT_TRUE(WaitForWaiters(event, 2, kLong));
        SetEvent(event);
        EXPECT_EQ(WaitForSingleObject(woke, kLong), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(woke, 0), WAIT_TIMEOUT);  // the other still waits
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT); // the set was consumed
        // Releases the second thread, which the destructor of waiters is about to join.
        SetEvent(event);
        EXPECT_EQ(WaitForSingleObject(woke, kLong), WAIT_OBJECT_0);
    }
    {
        HANDLE event = handles.Add(CreateEvent(nullptr, TRUE, FALSE, nullptr));
        EventWaiters waiters(event, woke, 3);
        ASSERT_TRUE(WaitForWaiters(event, 3, kLong));
        SetEvent(event);
        HANDLE all[] = {woke};
        // A single set has to produce three wake-ups, one for each blocked thread.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(WaitForMultipleObjects(1, all, FALSE, kLong), WAIT_OBJECT_0);
        // Releasing three waiters did not clear the manual-reset event.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    }
}

// ---- Semaphores ---------------------------------------------------------------------------

struct ReleaseCase
{
    // The count at creation, which an accepted release must also report as the previous count.
    LONG initial;
    LONG maximum;
    LONG release;
    DWORD error;     // ERROR_SUCCESS when the release is accepted
    LONG countAfter; // -1: not counted (too large to count by waits)
};

TEST(Semaphore, ReleaseRespectsTheMaximum)
{
    // A release is accepted whole or not at all: 2 + 3 reaches the maximum of 5 and passes, while
    // 2 + 4 = 6 is refused and leaves the count at 2, not at 5.
    const ReleaseCase cases[] = {
        {0, 1, 1, ERROR_SUCCESS, 1},
        {1, 1, 1, ERROR_TOO_MANY_POSTS, 1},
        {2, 5, 3, ERROR_SUCCESS, 5},
        {2, 5, 4, ERROR_TOO_MANY_POSTS, 2},
        {0, 3, 0, ERROR_INVALID_PARAMETER, 0},
        {0, 3, -1, ERROR_INVALID_PARAMETER, 0},
        {0, kLongMax, kLongMax, ERROR_SUCCESS, -1},
        {1, kLongMax, kLongMax, ERROR_TOO_MANY_POSTS, -1}, // must not overflow into acceptance
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.initial << "/" << c.maximum << " release " << c.release);
        Handles handles;
        HANDLE sem = handles.Add(CreateSemaphore(nullptr, c.initial, c.maximum, nullptr));
        // A marker that no case uses as a count, so a refused release that wrote to the output
        // would be noticed.
        LONG previous = -99;
        SetLastError(ERROR_SUCCESS);
        const BOOL ok = ReleaseSemaphore(sem, c.release, &previous);
        EXPECT_EQ(ok != FALSE, c.error == ERROR_SUCCESS);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(previous, ok ? c.initial : -99);
        // Counts by draining: a count of 5 must satisfy five zero waits and fail the sixth. For
        // kLongMax that would take over two billion waits, hence the -1 cases.
        if (c.countAfter >= 0) {
            for (LONG i = 0; i < c.countAfter; ++i)
                EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
            EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
        }
    }
}

TEST(Semaphore, CreateRejectsBadCounts)
{
    // A negative start, a start above the maximum, and maximums of zero and below; {0, 0} fails
    // although its start does not exceed its maximum.
    const std::pair<LONG, LONG> cases[] = {{-1, 1}, {2, 1}, {0, 0}, {0, -5}};
    for (auto [initial, maximum] : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateSemaphore(nullptr, initial, maximum, nullptr), nullptr) << initial << "/" << maximum;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

// ---- Mutexes ------------------------------------------------------------------------------

TEST(Mutex, IsReentrantAndOwnedByOneThread)
{
    Handles handles;
    // TRUE makes the creating thread the owner from the start, at recursion 1.
    HANDLE mutex = handles.Add(CreateMutex(nullptr, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); // recursion 2

    // Needs a thread of its own, because a wait by the owner would just re-enter. If the wait
    // succeeds the mutex is released before the thread ends, or it would be left abandoned; if it
    // times out, the thread must not be able to release what it does not own.
    auto otherThreadWait = [mutex] {
        DWORD result = 0;
        std::thread([&] {
            result = WaitForSingleObject(mutex, 0);
            if (result == WAIT_OBJECT_0)
                ReleaseMutex(mutex);
            else {
                SetLastError(ERROR_SUCCESS);
                EXPECT_FALSE(ReleaseMutex(mutex));
                EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
            }
        }).join();
        return result;
    };
    EXPECT_EQ(otherThreadWait(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(otherThreadWait(), WAIT_TIMEOUT); // still held once
    EXPECT_TRUE(ReleaseMutex(mutex));
    // Two acquisitions needed two releases; only now can another thread get the mutex.
    EXPECT_EQ(otherThreadWait(), WAIT_OBJECT_0);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

// Ends without releasing the mutex. The wait result becomes the exit code, so the test can confirm
// that the thread really owned it.
DWORD TakeAndEnd(LPVOID mutex)
{
    return WaitForSingleObject(static_cast<HANDLE>(mutex), 0);
}

TEST(Mutex, OwnerThatEndsAbandonsIt)
{
    Handles handles;
    HANDLE event = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));
    HANDLE mutex = handles.Add(CreateMutex(nullptr, FALSE, nullptr));
    HANDLE thread = handles.Add(CreateThread(nullptr, 0, TakeAndEnd, mutex, 0, nullptr));
    // The thread handle is signalled only once the thread has ended, so the mutex has lost its
    // owner by the time it is examined.
    ASSERT_EQ(WaitForSingleObject(thread, kLong), WAIT_OBJECT_0);
    DWORD code = 1;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    ASSERT_EQ(code, WAIT_OBJECT_0);

    HANDLE both[] = {event, mutex};
    // The event is never set, so the mutex at index 1 ends the wait, and its index is added to
    // WAIT_ABANDONED_0 instead of WAIT_OBJECT_0.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(mutex));                        // the abandoned mutex came with its ownership
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); // abandonment is reported once
    EXPECT_TRUE(ReleaseMutex(mutex));
}

// ---- Waits --------------------------------------------------------------------------------

TEST(Wait, TimeOutsAndTheLowestSignalledIndex)
{
    Handles handles;
    HANDLE e0 = handles.Add(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    HANDLE e1 = handles.Add(CreateEvent(nullptr, TRUE, TRUE, nullptr));
    HANDLE e2 = handles.Add(CreateEvent(nullptr, TRUE, TRUE, nullptr));
    HANDLE any[] = {e0, e1, e2};
    // e1 and e2 are both set and the lower index, 1, is reported. e0 stays unset, so the wait-all
    // below cannot succeed.
    EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, any, TRUE, 0), WAIT_TIMEOUT);
    HANDLE same[] = {e2, e2};
    // A wait for any handle accepts the same handle twice; the wait for all in the next test
    // refuses it.
    EXPECT_EQ(WaitForMultipleObjects(2, same, FALSE, 0), WAIT_OBJECT_0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e0, 30), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(3, any, TRUE, 30), WAIT_TIMEOUT);
    // Two waits of 30 ms in a row must take at least 60 ms, measured on a clock that never goes
    // backwards.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

TEST(Wait, BadArgumentsFail)
{
    Handles handles;
    HANDLE event = handles.Add(CreateEvent(nullptr, TRUE, TRUE, nullptr));
    HANDLE closed = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // Made right after the close, when a freed handle value would be the likeliest to be handed
    // out again.
    HANDLE reopened = handles.Add(CreateEvent(nullptr, TRUE, TRUE, nullptr));
    EXPECT_NE(reopened, closed); // a stale handle never names a new object

    struct Case
    {
        const char* name;
        std::vector<HANDLE> handles;
        BOOL waitAll;
        DWORD error;
    };
    // The closed handle follows one that is already set, so the call must check the whole list
    // before it reports index 0. The oversized list repeats one event, which is allowed when
    // waiting for any, so its length alone is what fails.
    const Case cases[] = {
        {"null handle", {nullptr}, FALSE, ERROR_INVALID_HANDLE},
        {"INVALID_HANDLE_VALUE", {INVALID_HANDLE_VALUE}, FALSE, ERROR_INVALID_HANDLE},
        {"closed handle", {event, closed}, FALSE, ERROR_INVALID_HANDLE},
        {"repeated handle, wait all", {event, event}, TRUE, ERROR_INVALID_PARAMETER},
        {"no handles", {}, FALSE, ERROR_INVALID_PARAMETER},
        {"more than the maximum", std::vector<HANDLE>(MAXIMUM_WAIT_OBJECTS + 1, event), FALSE, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()), c.handles.data(), c.waitAll, 0),
                  WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }

    SetLastError(ERROR_SUCCESS);
    // A second close fails and leaves the reopened event alone, since the two values differ.
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE sem = handles.Add(CreateSemaphore(nullptr, 0, 1, nullptr));
    EXPECT_FALSE(SetEvent(sem)); // the wrong kind of object
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Events with a name are refused, even when the other arguments are valid.
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\name"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// A wait for a semaphore and a mutex together takes both at one instant or neither: while it
// is blocked on the mutex, the semaphore stays free for others.
TEST(Wait, WaitAllTakesSemaphoreAndMutexTogetherOrNeither)
{
    Handles handles;
    HANDLE sem = handles.Add(CreateSemaphore(nullptr, 1, 1, nullptr));
    HANDLE mutex = handles.Add(CreateMutex(nullptr, FALSE, nullptr));
    HANDLE holderGo = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));
    HANDLE holding = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));

    // The mutex is taken and released on the same thread, since only its owner may release it.
    std::thread holder([&] {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        SetEvent(holding);
        EXPECT_EQ(WaitForSingleObject(holderGo, kLong), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mutex));
    });
    ASSERT_EQ(WaitForSingleObject(holding, kLong), WAIT_OBJECT_0);

    HANDLE pair[] = {sem, mutex};
    // The semaphore is free but the mutex is held elsewhere, so the pair cannot be taken.
    EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 20), WAIT_TIMEOUT);
    LONG previous = -1;
    // Used as a probe: with a maximum of 1, a release fails only while the count is still 1. Had
    // the timed-out wait kept the slot, this would succeed.
    EXPECT_FALSE(ReleaseSemaphore(sem, 1, &previous)); // still at its maximum: not taken

    DWORD waiterResult = 0;
    BOOL waiterOwnedMutex = FALSE;
    std::thread waiter([&] {
        waiterResult = WaitForMultipleObjects(2, pair, TRUE, kLong);
        // Must run on the waiting thread; success there proves that the wait gave it the mutex.
        waiterOwnedMutex = ReleaseMutex(mutex);
    });
    // Makes sure the waiter is blocked before the semaphore is tested, otherwise the next check
    // would prove nothing.
    ASSERT_TRUE(WaitForWaiters(mutex, 1, kLong));
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0); // the blocked waiter holds no part
    // The slot goes back before the holder lets go of the mutex, because the waiter needs both at
    // once to finish.
    EXPECT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    SetEvent(holderGo);
    holder.join();
    waiter.join();
    EXPECT_EQ(waiterResult, WAIT_OBJECT_0);
    EXPECT_TRUE(waiterOwnedMutex);
    // The count went from 1 to 0 and the waiter never gave it back.
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT); // the waiter took the semaphore
}

// ---- Threads ------------------------------------------------------------------------------

struct ThreadArgs
{
    // The struct lives on the test's stack, so the thread has to end before the test returns.
    HANDLE go;
    DWORD seenId;
};

DWORD WaitThenReport(LPVOID p)
{
    auto* args = static_cast<ThreadArgs*>(p);
    args->seenId = GetCurrentThreadId();
    // The exit code tells a thread that was released (42) from one whose wait failed or timed out
    // (1).
    return WaitForSingleObject(args->go, kLong) == WAIT_OBJECT_0 ? 42 : 1;
}

TEST(Thread, HandleSignalsAtEndAndCarriesTheExitCode)
{
    Handles handles;
    ThreadArgs args{handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr)), 0};
    DWORD id = 0;
    HANDLE thread = handles.Add(CreateThread(nullptr, 0, WaitThenReport, &args, 0, &id));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    // The thread is held at the go event, so it cannot have finished at this point.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    SetEvent(args.go);
    ASSERT_EQ(WaitForSingleObject(thread, kLong), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    // Read after the wait on the thread handle, when the thread can no longer write seenId.
    EXPECT_EQ(args.seenId, id);
    EXPECT_NE(id, GetCurrentThreadId());
}

TEST(Thread, IdsAreNonZeroAndUnique)
{
    // Sized up front, so the references the threads capture stay valid; each thread writes its own
    // element.
    std::vector<DWORD> ids(16);
    std::vector<std::thread> threads;
    for (auto& id : ids)
        threads.emplace_back([&id] { id = GetCurrentThreadId(); });
    for (auto& t : threads)
        t.join();
    // Adds the main thread as the seventeenth id. Some threads may end before others start, so an
    // id that was reused would show up as a duplicate.
    ids.push_back(GetCurrentThreadId());
    EXPECT_EQ(ids.back(), GetCurrentThreadId());
    const std::set<DWORD> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size());
    EXPECT_FALSE(distinct.contains(0));
}

TEST(Time, SleepAdvancesTheTickCount)
{
    const ULONGLONG before = GetTickCount64();
    Sleep(20);
    EXPECT_GE(GetTickCount64() - before, 20u);
    // The 32-bit count matches the low half of the 64-bit one, and unsigned subtraction survives
    // the wrap: from 0xFFFFFFF8 to 0x0000000C is 20.
    EXPECT_GE(static_cast<DWORD>(GetTickCount() - static_cast<DWORD>(before)), 20u); // modulo 2^32
}

// ---- Interlocked, critical sections -------------------------------------------------------

TEST(Interlocked, ResultsAndWrapAround)
{
    struct Case
    {
        const char* name;
        LONG start;
        // A plain function pointer is enough because the lambdas capture nothing.
        LONG (*op)(LONG*);
        // What the call returns, kept apart from the value left in memory: exchange-add of 4 to 3
        // returns 3 and leaves 7, while increment returns the new value.
        LONG result;
        LONG after;
    };
    // Overflow wraps instead of failing: one above the largest LONG is the smallest. A
    // compare-exchange that finds 7 where it expects 8 returns 7 and stores nothing.
    const Case cases[] = {
        {"increment", 5, [](LONG* p) { return InterlockedIncrement(p); }, 6, 6},
        {"increment wraps", kLongMax, [](LONG* p) { return InterlockedIncrement(p); }, kLongMin, kLongMin},
        {"decrement to zero", 1, [](LONG* p) { return InterlockedDecrement(p); }, 0, 0},
        {"decrement wraps", kLongMin, [](LONG* p) { return InterlockedDecrement(p); }, kLongMax, kLongMax},
        {"exchange returns the old value", 3, [](LONG* p) { return InterlockedExchange(p, 9); }, 3, 9},
        {"exchange-add returns the old value", 3, [](LONG* p) { return InterlockedExchangeAdd(p, 4); }, 3, 7},
        {"compare-exchange, match", 7, [](LONG* p) { return InterlockedCompareExchange(p, 1, 7); }, 7, 1},
        {"compare-exchange, no match", 7, [](LONG* p) { return InterlockedCompareExchange(p, 1, 8); }, 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LONG value = c.start;
        EXPECT_EQ(c.op(&value), c.result);
        EXPECT_EQ(value, c.after);
    }

    int a = 0, b = 0;
    void* slot = nullptr;
    EXPECT_EQ(InterlockedCompareExchangePointer(&slot, &a, nullptr), nullptr);
    // The slot holds &a and not the expected null, so &b is not stored and the current holder is
    // returned.
    EXPECT_EQ(InterlockedCompareExchangePointer(&slot, &b, nullptr), &a); // already claimed
    EXPECT_EQ(InterlockedExchangePointer(&slot, &b), &a);
    EXPECT_EQ(slot, &b);
}

// Enters the critical section its caller holds; the analysis takes every lock as non-recursive.
void EnterAgain(CRITICAL_SECTION& cs) ZRL_NO_THREAD_SAFETY_ANALYSIS
{
    // With the caller's lock this makes depth 2, and the try-enter makes 3. The explicit leave and
    // the destructor undo one each, so the caller still holds its single level on return.
    zrl::CriticalSectionLock inner(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
}

TEST(CriticalSection, ReentrantForItsOwnerExclusiveForOthers)
{
    CRITICAL_SECTION cs;
    // Tries from a new thread, since the owner would simply re-enter, and leaves again on success
    // so the probe changes nothing.
    auto otherThreadTry = [&cs] {
        BOOL got = FALSE;
        std::thread([&] {
            if (TryEnterCriticalSection(&cs)) {
                got = TRUE;
                LeaveCriticalSection(&cs);
            }
        }).join();
        return got;
    };
    {
        zrl::CriticalSectionLock outer(cs);
        EnterAgain(cs);
        EXPECT_FALSE(otherThreadTry());
        // The lock object can be released early and taken again; after the second Lock its
        // destructor releases the section at the end of the block, as the last check confirms.
        outer.Unlock();
        EXPECT_TRUE(otherThreadTry());
        outer.Lock();
        EXPECT_FALSE(otherThreadTry());
    }
    EXPECT_TRUE(otherThreadTry());
}

} // namespace
