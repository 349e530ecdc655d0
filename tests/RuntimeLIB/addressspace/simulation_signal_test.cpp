/*
 * Checks the simulation signals made by CreateSimulationSignal and CreateManualSignal: read and
 * write counters, random values, the waves and the manual signal. Row fills in a definition, Make
 * turns it into a signal bound to the fixture's manual clock, At moves that clock, and ReadValue
 * reads the signal back as a double, so a wave can be checked at an exact instant without waiting.
 * All signals of a test share the one clock, so At has to come before the read it is meant for.
 * The later tests cover refused settings, interfaces, reloading in place, failed allocations and
 * reads that run against reloads.
 */
#include "RuntimeLIB/addressspace/OPCSimulationSignal.h"

#include "RuntimeLIB/framework/OPCClock.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/comtime.h"
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// ReadValue expects this quality of whatever it reads, so it fits a manual signal only after a
// good value has been stored: a new one reports quality 0.
constexpr WORD kGood = 192;

// A VARIANT that clears itself at the end of its scope, which frees a string it holds. Copying is
// deleted because two copies would free the same BSTR.
struct Var : VARIANT
{
    Var() { VariantInit(this); }
    ~Var() { VariantClear(this); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

// Type, position, amplitude, period, phase, ratio, steps.
SimulationSignalDefinition Row(LONG type, double position = 0.0, double amplitude = 1.0, double period = 1.0,
                               double phase = 0.0, double ratio = 0.5, LONG steps = 3)
{
    // The fields are filled by position, so the order here must match the declaration of
    // SimulationSignalDefinition. Two swapped doubles would still compile.
    return SimulationSignalDefinition{type, position, amplitude, period, phase, ratio, steps};
}

class SignalTest : public ::testing::Test
{
protected:
    // The clock's start is a whole multiple of every period used here, so an offset from it is
    // the time within the period.
    void At(double seconds)
    {
        // The clock counts in units of 100 ns, so 2.5 seconds becomes 25,000,000. Rounding keeps a
        // product that lands just below a whole tick from losing it. The time is set from the
        // start, not added up: At(7.0) after At(3.0) means 7 seconds.
        clock.SetTime(COPCManualClock::kDefaultStart + static_cast<ULONGLONG>(std::llround(seconds * 1e7)));
    }

    zrl::ComPtr<IOPCSimulationSignal> Make(const SimulationSignalDefinition& row)
    {
        zrl::ComPtr<IOPCSimulationSignal> signal;
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. After a failure the caller gets whatever the pointer holds, normally null.
        EXPECT_EQ(CreateSimulationSignal(row, &signal, clock), S_OK);
        return signal;
    }

    // Reads key 0, checks quality good and the clock's time, and gives the value as a double.
    double ReadValue(IOPCSimulationSignal* signal)
    {
        FILETIME timestamp{};
        WORD quality = 0;
        Var value;
        EXPECT_EQ(signal->Read(0, &timestamp, &quality, &value), S_OK);
        EXPECT_EQ(quality, kGood);
        // This holds only while nobody moves the clock between the read and the check, so the
        // threaded test calls Read directly in its threads.
        EXPECT_EQ(zrl::FileTimeToUInt64(timestamp), zrl::FileTimeToUInt64(clock.Now()));
        Var number;
        // Converting to VT_R8 lets one helper serve the integer counters and the waves alike.
        EXPECT_EQ(VariantChangeType(&number, &value, 0, VT_R8), S_OK);
        return number.dblVal;
    }

    HRESULT WriteValue(IOPCSimulationSignal* signal, const VARIANT& value, DWORD key = 0)
    {
        const FILETIME now = clock.Now();
        return signal->Write(key, &now, kGood, &value);
    }

    // Googletest builds a new fixture for each test, so each one begins at the default start time.
    // The signals are handed this clock and must not be read after the fixture is gone.
    COPCManualClock clock;
};

TEST_F(SignalTest, ReadCountCountsReadsAndTakesAnI4)
{
    auto signal = Make(Row(kSignalReadCount));
    EXPECT_EQ(ReadValue(signal.Get()), 1.0);
    EXPECT_EQ(ReadValue(signal.Get()), 2.0);
    EXPECT_EQ(ReadValue(signal.Get()), 3.0);

    Var ten;
    ten.vt = VT_I4;
    ten.lVal = 10;
    EXPECT_EQ(WriteValue(signal.Get(), ten), S_OK);
    // A read raises the count first and then returns it: after 10 is written, the next read gives
    // 11.
    EXPECT_EQ(ReadValue(signal.Get()), 11.0);
    Var real;
    real.vt = VT_R8;
    real.dblVal = 10.0;
    // Only the type is wrong here, the number is the same 10. The refused write leaves the count
    // alone, so the next read gives 12 and not 11.
    EXPECT_EQ(WriteValue(signal.Get(), real), E_FAIL);
    EXPECT_EQ(ReadValue(signal.Get()), 12.0);

    // A property key is left to the caller and is not counted.
    FILETIME timestamp{};
    WORD quality = 0;
    Var value;
    EXPECT_EQ(signal->Read(5002, &timestamp, &quality, &value), kSignalNotHandled);
    EXPECT_EQ(WriteValue(signal.Get(), ten, 5002), kSignalNotHandled);
    // 13 follows 12 directly: the read with key 5002 was not counted, and the write of 10 with
    // that key did not set the count, which would have given 11.
    EXPECT_EQ(ReadValue(signal.Get()), 13.0);
}

TEST_F(SignalTest, WriteCountCountsWritesOnly)
{
    auto signal = Make(Row(kSignalWriteCount));
    EXPECT_EQ(ReadValue(signal.Get()), 0.0);
    Var anything;
    // The variant is empty, so it is the act of writing that counts and not the value. The two
    // equal reads below show that reading leaves this counter unchanged.
    EXPECT_EQ(WriteValue(signal.Get(), anything), S_OK);
    EXPECT_EQ(WriteValue(signal.Get(), anything), S_OK);
    EXPECT_EQ(ReadValue(signal.Get()), 2.0);
    EXPECT_EQ(ReadValue(signal.Get()), 2.0);
}

TEST_F(SignalTest, RandomStaysWithinPositionAndAmplitude)
{
    auto signal = Make(Row(kSignalRandom, -5.0, 10.0));
    std::set<double> seen;
    for (int i = 0; i < 500; ++i) {
        const double v = ReadValue(signal.Get());
        EXPECT_GE(v, -5.0);
        EXPECT_LE(v, 5.0);
        seen.insert(v);
    }
    // The range check alone would pass for a constant. More than 100 different values in 500 reads
    // shows that the signal really varies.
    EXPECT_GT(seen.size(), 100u);
}

struct WaveCase
{
    const char* what;
    SimulationSignalDefinition row;
    double at; // seconds into the period
    double expected;
};

// Worked levels: the ramp at 2.5 of 10 seconds is at 0.25 and reads 1.5; half a turn ahead it is
// at 0.75 and reads 2.5. The triangle with ratio 0.25 rises for 2.5 seconds and falls for 7.5, so
// at 6.25 it is half way down and reads 2. Four steps over 8 seconds last 2 seconds each and have
// levels 0, 1/3, 2/3 and 1, so at 3.0 the value is 1 + 2/3.
TEST_F(SignalTest, WavesAtChosenInstants)
{
    // Position 1 and amplitude 2 throughout, so the level L reads as 2L + 1.
    const WaveCase cases[] = {
        {"ramp", Row(kSignalRamp, 1, 2, 10), 2.5, 1.5},
        {"ramp late", Row(kSignalRamp, 1, 2, 10), 9.0, 2.8},
        {"ramp half a turn ahead", Row(kSignalRamp, 1, 2, 10, kPi), 2.5, 2.5},
        {"sine crest", Row(kSignalSine, 1, 2, 4), 1.0, 3.0},
        {"sine trough", Row(kSignalSine, 1, 2, 4), 3.0, -1.0},
        {"sine quarter turn ahead", Row(kSignalSine, 1, 2, 4, kPi / 2), 0.5, 1.0 + 2.0 * std::cos(kPi / 4)},
        {"square first half", Row(kSignalSquare, 1, 2, 10), 2.0, 1.0},
        {"square second half", Row(kSignalSquare, 1, 2, 10), 7.0, 3.0},
        {"square short low part", Row(kSignalSquare, 1, 2, 10, 0, 0.25), 3.0, 3.0},
        {"triangle rising", Row(kSignalTriangle, 1, 2, 10, 0, 0.25), 1.25, 2.0},
        {"triangle top", Row(kSignalTriangle, 1, 2, 10, 0, 0.25), 2.5, 3.0},
        {"triangle falling", Row(kSignalTriangle, 1, 2, 10, 0, 0.25), 6.25, 2.0},
        {"triangle rising all period", Row(kSignalTriangle, 1, 2, 10, 0, 1.0), 7.5, 2.5},
        {"three steps, middle", Row(kSignalStep, 1, 2, 9), 4.0, 2.0},
        {"four steps, first", Row(kSignalStep, 1, 2, 8, 0, 0.5, 4), 1.0, 1.0},
        {"four steps, second", Row(kSignalStep, 1, 2, 8, 0, 0.5, 4), 3.0, 1.0 + 2.0 / 3.0},
        {"four steps, third", Row(kSignalStep, 1, 2, 8, 0, 0.5, 4), 5.0, 1.0 + 4.0 / 3.0},
        {"four steps, last", Row(kSignalStep, 1, 2, 8, 0, 0.5, 4), 7.0, 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // From the second case on, the signal is created while the clock still stands at the
        // previous case's instant. The expected values hold all the same, because a wave takes its
        // place in the period from the clock and not from its creation.
        auto signal = Make(c.row);
        At(c.at);
        EXPECT_NEAR(ReadValue(signal.Get()), c.expected, 1e-5);
    }
}

// The phase is in radians for every shape: a quarter turn reads what the same wave without
// phase reads a quarter period later.
TEST_F(SignalTest, PhaseIsRadiansForEveryShape)
{
    // Walks the type numbers themselves, so it relies on the wave types lying next to each other
    // from kSignalRamp to kSignalStep.
    for (LONG type = kSignalRamp; type <= kSignalStep; ++type) {
        SCOPED_TRACE(type);
        auto shifted = Make(Row(type, 0, 1, 8, kPi / 2, 0.3, 5));
        auto plain = Make(Row(type, 0, 1, 8, 0, 0.3, 5));
        // With a period of 8, a quarter turn is 2 seconds, so the places compared are 2.3, 4.9 and
        // 7.1. None of them lies on a jump of the square (2.4) or of the steps (multiples of 1.6),
        // where rounding could pick either side.
        for (double at : {0.3, 2.9, 5.1}) {
            At(at);
            const double value = ReadValue(shifted.Get());
            At(at + 2.0);
            EXPECT_NEAR(value, ReadValue(plain.Get()), 1e-5) << at;
        }
    }
}

TEST_F(SignalTest, SettingsThatWouldDivideByZeroAreRefused)
{
    // Refused are types outside the known range, periods that are zero, negative, infinite or not
    // a number, ratios of zero or above one, and fewer than two steps. The step level divides by
    // the number of steps less one, so a single step would divide by zero.
    const SimulationSignalDefinition bad[] = {
        Row(8),
        Row(-1),
        Row(kSignalRamp, 0, 1, 0.0),
        Row(kSignalSine, 0, 1, -2.0),
        Row(kSignalRamp, 0, 1, kNaN),
        Row(kSignalSine, 0, 1, kInf),
        Row(kSignalSquare, 0, 1, 1, 0, 0.0),
        Row(kSignalTriangle, 0, 1, 1, 0, 0.0),
        Row(kSignalTriangle, 0, 1, 1, 0, 1.5),
        Row(kSignalTriangle, 0, 1, 1, 0, kNaN),
        Row(kSignalStep, 0, 1, 1, 0, 0.5, 1),
        Row(kSignalStep, 0, 1, 1, 0, 0.5, 0),
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.Type);
        // Has to be null for each row, since a non-null pointer would ask for a reload of that
        // signal instead of a new one.
        IOPCSimulationSignal* signal = nullptr;
        EXPECT_EQ(CreateSimulationSignal(row, &signal, clock), E_INVALIDARG);
        EXPECT_EQ(signal, nullptr);
    }

    // The setters refuse the same values and keep what they had.
    auto step = Make(Row(kSignalStep, 0, 1, 8));
    zrl::ComPtr<IOPCSignalPeriod> period;
    zrl::ComPtr<IOPCSignalSteps> steps;
    ASSERT_EQ(step.As(period), S_OK);
    ASSERT_EQ(step.As(steps), S_OK);
    EXPECT_EQ(period->SetPeriod(0.0), E_INVALIDARG);
    EXPECT_EQ(steps->SetNumSteps(1), E_INVALIDARG);
    At(7.0);
    // The three default steps over 8 seconds last about 2.67 seconds each, so 7.0 falls in the
    // last one, at level 1. This would not come out had the refused period or step count been
    // stored.
    EXPECT_NEAR(ReadValue(step.Get()), 1.0, 1e-9);
    auto triangle = Make(Row(kSignalTriangle));
    zrl::ComPtr<IOPCSignalRatio> ratio;
    ASSERT_EQ(triangle.As(ratio), S_OK);
    EXPECT_EQ(ratio->SetRatio(0.0), E_INVALIDARG);
    // The upper end of the ratio is allowed: the triangle then rises during the whole period.
    EXPECT_EQ(ratio->SetRatio(1.0), S_OK);
}

TEST_F(SignalTest, EachClassAnswersItsSettingsInterfaces)
{
    struct Expect
    {
        LONG type;
        bool level, period, ratio, steps;
    };
    const Expect expectations[] = {
        {kSignalReadCount, false, false, false, false}, {kSignalWriteCount, false, false, false, false},
        {kSignalRandom, true, false, false, false},     {kSignalRamp, true, true, false, false},
        {kSignalSine, true, true, false, false},        {kSignalSquare, true, true, true, false},
        {kSignalTriangle, true, true, true, false},     {kSignalStep, true, true, false, true},
    };
    // Asks for an interface and lets go of it at once, as p releases its reference when the lambda
    // returns.
    auto answers = [](IUnknown* object, REFIID iid) {
        zrl::ComPtr<IUnknown> p;
        return object->QueryInterface(iid, p.ReleaseAndGetVoidAddress()) == S_OK;
    };
    for (const auto& e : expectations) {
        SCOPED_TRACE(e.type);
        auto signal = Make(Row(e.type));
        EXPECT_EQ(answers(signal.Get(), IID_IOPCSignalLevel), e.level);
        EXPECT_EQ(answers(signal.Get(), IID_IOPCSignalPeriod), e.period);
        EXPECT_EQ(answers(signal.Get(), IID_IOPCSignalRatio), e.ratio);
        EXPECT_EQ(answers(signal.Get(), IID_IOPCSignalSteps), e.steps);
        EXPECT_FALSE(answers(signal.Get(), IID_IOPCManualSignal));
        // One identity whichever interface it is reached through.
        zrl::ComPtr<IUnknown> a;
        // COM requires that a query for IUnknown gives the same pointer through every interface of
        // an object. Types without a level are not compared, so b stays null for them.
        zrl::ComPtr<IUnknown> b;
        signal->QueryInterface(IID_IUnknown, a.ReleaseAndGetVoidAddress());
        if (e.level) {
            zrl::ComPtr<IOPCSignalLevel> level;
            ASSERT_EQ(signal.As(level), S_OK);
            level->QueryInterface(IID_IUnknown, b.ReleaseAndGetVoidAddress());
            EXPECT_EQ(a.Get(), b.Get());
        }
    }
}

TEST_F(SignalTest, ReloadRefillsInPlaceOrReplacesAChangedType)
{
    auto counter = Make(Row(kSignalReadCount));
    ReadValue(counter.Get());
    // A plain copy of the pointer without a reference of its own. That is enough here, since a row
    // of the same type refills the signal and leaves the pointer as it was.
    IOPCSimulationSignal* same = counter.Get();
    EXPECT_EQ(CreateSimulationSignal(Row(kSignalReadCount), &same, clock), S_OK);
    EXPECT_EQ(same, counter.Get());
    EXPECT_EQ(ReadValue(counter.Get()), 2.0); // counting goes on across reloads

    auto ramp = Make(Row(kSignalRamp, 0, 1, 10));
    IOPCSimulationSignal* target = ramp.Get();
    EXPECT_EQ(CreateSimulationSignal(Row(kSignalRamp, 5, 2, 4), &target, clock), S_OK);
    EXPECT_EQ(target, ramp.Get());
    At(1.0);
    // One second into the new period of 4 is level 0.25, and 0.25 * 2 + 5 gives 5.5, so position,
    // amplitude and period have all been taken over.
    EXPECT_NEAR(ReadValue(ramp.Get()), 5.5, 1e-5);
    // A refused row leaves every setting as it was.
    EXPECT_EQ(CreateSimulationSignal(Row(kSignalRamp, 100, 100, 0.0), &target, clock), E_INVALIDARG);
    EXPECT_NEAR(ReadValue(ramp.Get()), 5.5, 1e-5);

    // Another type: a new signal takes the old one's place.
    target->AddRef();
    // S_FALSE tells the caller that the pointer now names another object. The reference added
    // above belongs to target, so ramp keeps its own and the two can still be compared; Adopt then
    // takes over the reference to the new signal without adding one.
    EXPECT_EQ(CreateSimulationSignal(Row(kSignalStep, 0, 1, 8), &target, clock), S_FALSE);
    auto replaced = zrl::ComPtr<IOPCSimulationSignal>::Adopt(target);
    EXPECT_NE(replaced.Get(), ramp.Get());
    zrl::ComPtr<IOPCSignalSteps> steps;
    EXPECT_EQ(replaced.As(steps), S_OK);
}

TEST_F(SignalTest, ManualSignalHoldsWhatWasWritten)
{
    const FILETIME created = clock.Now();
    zrl::ComPtr<IOPCSimulationSignal> signal;
    ASSERT_EQ(CreateManualSignal(&signal, clock), S_OK);
    FILETIME timestamp{};
    WORD quality = 99;
    {
        Var value;
        // Moving the clock before the first read tells the two times apart: an unwritten signal
        // reports when it was created, not when it is read.
        clock.Advance(5s);
        ASSERT_EQ(signal->Read(0, &timestamp, &quality, &value), S_OK);
        EXPECT_EQ(value.vt, VT_EMPTY);
        EXPECT_EQ(quality, 0);
        EXPECT_EQ(zrl::FileTimeToUInt64(timestamp), zrl::FileTimeToUInt64(created));
    }
    {
        Var text;
        text.vt = VT_BSTR;
        text.bstrVal = SysAllocString(u"manual");
        const FILETIME when = zrl::UInt64ToFileTime(123456789);
        ASSERT_EQ(signal->Write(0, &when, 0x40, &text), S_OK);
        Var value;
        ASSERT_EQ(signal->Read(0, &timestamp, &quality, &value), S_OK);
        ASSERT_EQ(value.vt, VT_BSTR);
        EXPECT_EQ(std::u16string(value.bstrVal), u"manual");
        // The read must give a string of its own, because both variants free theirs at the end of
        // the block.
        EXPECT_NE(value.bstrVal, text.bstrVal);
        EXPECT_EQ(quality, 0x40);
        EXPECT_EQ(zrl::FileTimeToUInt64(timestamp), 123456789u);
    }
    {
        // A by-reference value is kept as the value it pointed to, not as the caller's pointer.
        double caller = 7.5;
        // A bare VARIANT is enough, as a by-reference value owns nothing that would have to be
        // cleared.
        VARIANT reference;
        VariantInit(&reference);
        reference.vt = VT_R8 | VT_BYREF;
        reference.pdblVal = &caller;
        ASSERT_EQ(WriteValue(signal.Get(), reference), S_OK);
        caller = -1.0;
        Var value;
        ASSERT_EQ(signal->Read(0, &timestamp, &quality, &value), S_OK);
        ASSERT_EQ(value.vt, VT_R8);
        EXPECT_EQ(value.dblVal, 7.5);
    }
    zrl::ComPtr<IOPCManualSignal> manual;
    ASSERT_EQ(signal.As(manual), S_OK);
    clock.Advance(1s);
    // SetValue takes no time or quality. ReadValue checks for good quality and the current time,
    // and the second added just before rules out the stamp of the earlier write.
    EXPECT_EQ(manual->SetValue(2.5), S_OK);
    EXPECT_EQ(ReadValue(signal.Get()), 2.5);
}

TEST_F(SignalTest, OutOfMemoryWhileCreatingIsCounted)
{
    const LONG before = GetOutOfMemoryCount();
    IOPCSimulationSignal* signal = nullptr;
    {
        // Makes the first allocation inside this block fail. The block ends before the next
        // creation, so each attempt has a failure of its own.
        zrl::ScopedAllocationFailure fail(1);
        EXPECT_EQ(CreateSimulationSignal(Row(kSignalSine), &signal, clock), E_OUTOFMEMORY);
    }
    {
        zrl::ScopedAllocationFailure fail(1);
        EXPECT_EQ(CreateManualSignal(&signal, clock), E_OUTOFMEMORY);
    }
    EXPECT_EQ(signal, nullptr);
    // Compared with the count taken at the start, because earlier tests in the process may have
    // raised it. Each failed creation adds exactly one.
    EXPECT_EQ(GetOutOfMemoryCount(), before + 2);
}

// Concurrent reads never share a count, and a reload is never seen half-applied.
TEST_F(SignalTest, ReadsAndReloadsOnManyThreads)
{
    auto counter = Make(Row(kSignalReadCount));
    const auto rowA = Row(kSignalTriangle, 0, 1, 10, 0, 0.5);
    // Differs from rowA in every wave setting the triangle uses, so a mixture shows. At 3.3
    // seconds rowA gives 0.66 and rowB about 99.93, while rowB's position with the rest of rowA
    // would give 100.66.
    const auto rowB = Row(kSignalTriangle, 100, -7, 4, kPi / 3, 0.2);
    auto wave = Make(rowA);
    At(3.3);
    const double expectedA = ReadValue(Make(rowA).Get());
    const double expectedB = ReadValue(Make(rowB).Get());
    ASSERT_NE(expectedA, expectedB);

    constexpr int kThreads = 4;
    constexpr int kReads = 500;
    // One list per thread, all created before the threads start, so the readers can append without
    // a lock.
    std::vector<std::vector<LONG>> counts(kThreads);
    std::atomic<int> mixed{0};
    std::atomic<int> readersDone{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The other
        // locals can be captured by reference since the threads are joined before they go out of
        // scope.
        readers.emplace_back([&, t] {
            for (int i = 0; i < kReads; ++i) {
                FILETIME timestamp{};
                WORD quality = 0;
                Var value;
                counter->Read(0, &timestamp, &quality, &value);
                counts[static_cast<std::size_t>(t)].push_back(value.lVal);
                Var level;
                wave->Read(0, &timestamp, &quality, &level);
                // Exact comparison works because the clock stands still during the run, so the
                // same row gives the same double each time.
                if (level.dblVal != expectedA && level.dblVal != expectedB)
                    ++mixed;
            }
            ++readersDone;
        });
    }
    IOPCSimulationSignal* target = wave.Get();
    HRESULT reload = S_OK;
    // Reloads go on until the last reader is done, so they overlap the whole of the reading. The
    // loop ends because each reader makes a fixed number of reads.
    for (int i = 0; readersDone.load() < kThreads; ++i) {
        const HRESULT hr = CreateSimulationSignal(i % 2 ? rowA : rowB, &target, clock);
        if (FAILED(hr))
            reload = hr;
    }
    for (auto& reader : readers)
        reader.join();

    std::set<LONG> all;
    for (const auto& list : counts)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kReads));
    // 2000 different counts of which the largest is 2000 can only be 1 to 2000, so no count was
    // given twice and none was skipped.
    EXPECT_EQ(*all.rbegin(), kThreads * kReads);
    EXPECT_EQ(reload, S_OK);
    EXPECT_EQ(mixed.load(), 0);
}

} // namespace
