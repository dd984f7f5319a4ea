// Tick counters, software timers and the waits built on them.
#include "foundation/ctoolkit/tick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Fixture for the tests that drive the counters by hand. The tick counters are process-wide, so
// Tick_Init(nullptr) before each test puts them back to zero and leaves no callbacks installed;
// the exact totals expected below depend on that.
class TickTest : public ::testing::Test {
protected:
    void SetUp() override { Tick_Init(nullptr); }
};

// Advances the counter of one unit by n (any amount, in steps the adders take).
void Advance(unsigned unit, uint64_t n)
{
    switch (unit) {
    case TQK_TICK_UNIT_US:
        while (n > 0) {
            // The adders take a 32-bit amount while n is 64-bit, so large advances go in steps of
            // at most 4000000000. For 4294967290 that makes two steps, 4000000000 and 294967290.
            uint32_t step = n > 4000000000u ? 4000000000u : (uint32_t)n;
            Tick_AddUs(step);
            n -= step;
        }
        break;
    case TQK_TICK_UNIT_MS:
        while (n > 0) {
            uint32_t step = n > 4000000000u ? 4000000000u : (uint32_t)n;
            Tick_AddMs(step);
            n -= step;
        }
        break;
    default:
        while (n > 0) {
            // Seconds are fed in as milliseconds, so the step is capped before the multiplication:
            // 4000000 s gives 4000000000 ms, which still fits in 32 bits, whereas anything above
            // 4294967 s would wrap.
            uint64_t seconds = n > 4000000u ? 4000000u : n;
            Tick_AddMs((uint32_t)(seconds * 1000u));
            n -= seconds;
        }
        break;
    }
}

// Picks the start call that matches the unit given to Advance, so one parameterized test body can
// cover all three. Any unit other than microseconds or milliseconds is treated as seconds in both
// helpers.
void Start(unsigned unit, TQK_TickTimer *timer, uint32_t period)
{
    switch (unit) {
    case TQK_TICK_UNIT_US: Tick_StartUs(timer, period); break;
    case TQK_TICK_UNIT_MS: Tick_StartMs(timer, period); break;
    default: Tick_StartSeconds(timer, period); break;
    }
}

TEST_F(TickTest, AddMs_CarriesIntoSecondsAndMicroseconds)
{
    for (int i = 0; i < 250; ++i)
        Tick_AddMs(10);
    EXPECT_EQ(Tick_Ms(), 2500u);
    EXPECT_EQ(Tick_Seconds(), 2u);
    EXPECT_EQ(Tick_MsOfSecond(), 500u);
    EXPECT_EQ(Tick_Us(), 2500000u);
    EXPECT_EQ(Tick_UsOfMs(), 0u);
}

TEST_F(TickTest, AddUs_CarriesWholeMillisecondsOnIntoSeconds)
{
    Tick_AddUs(2500);
    EXPECT_EQ(Tick_Ms(), 2u);
    EXPECT_EQ(Tick_UsOfMs(), 500u);
    EXPECT_EQ(Tick_Us(), 2500u);

    // Brings the millisecond part from 2 to 999 while the 500 us remainder stays, so the next add
    // has to carry through both levels.
    Tick_AddMs(997);
    Tick_AddUs(600);  // 500 + 600 us: one more millisecond, reaching the full second
    EXPECT_EQ(Tick_Seconds(), 1u);
    EXPECT_EQ(Tick_MsOfSecond(), 0u);
    EXPECT_EQ(Tick_UsOfMs(), 100u);
    EXPECT_EQ(Tick_Ms(), 1000u);
}

TEST_F(TickTest, AddMs_HugeStepDoesNotOverflowTheSecondCarry)
{
    Tick_AddMs(999);
    Tick_AddMs(0xFFFFFFFFu);  // 999 + 4294967295 ms
    // The sum is 4294968294, just over 32 bits. Added in 32-bit arithmetic it would wrap to 998
    // and carry no seconds at all.
    EXPECT_EQ(Tick_Seconds(), 4294968u);
    EXPECT_EQ(Tick_MsOfSecond(), 294u);
}

// One row of the wrap test. The period must be at least 1, because the test advances by period - 1
// in unsigned arithmetic, and the name becomes the test's suffix, so it must be unique and
// alphanumeric.
struct TWrapCase {
    const char *name;
    unsigned unit;
    uint64_t counterAtStart;
    uint32_t period;
};

class TickTimerWrap : public ::testing::TestWithParam<TWrapCase> {
protected:
    void SetUp() override { Tick_Init(nullptr); }
};

TEST_P(TickTimerWrap, ExpiresAfterExactlyThePeriodAcrossTheCounterWrap)
{
    const TWrapCase &c = GetParam();
    Advance(c.unit, c.counterAtStart);
    TQK_TickTimer timer {};
    Start(c.unit, &timer, c.period);

    // Stops one count short of the period. In the wrapping rows the counter has already passed
    // zero here, so comparing it with a precomputed end value would give the wrong answer.
    Advance(c.unit, c.period - 1);
    EXPECT_FALSE(Tick_Expired(&timer));
    EXPECT_EQ(Tick_Remaining(&timer), 1u);
    EXPECT_EQ(Tick_Elapsed(&timer), c.period - 1);

    Advance(c.unit, 1);
    EXPECT_TRUE(Tick_Expired(&timer));
    EXPECT_EQ(Tick_Remaining(&timer), 0u);
    EXPECT_EQ(Tick_Elapsed(&timer), c.period);
}

INSTANTIATE_TEST_SUITE_P(
    Units, TickTimerWrap,
    ::testing::Values(
        // The millisecond total wraps to 94 after 4294967290 + 100.
        TWrapCase { "Ms", TQK_TICK_UNIT_MS, 4294967290u, 100 },
        TWrapCase { "Us", TQK_TICK_UNIT_US, 4294967290u, 100 },
        TWrapCase { "Seconds", TQK_TICK_UNIT_SECONDS, 4294967290u, 100 },
        TWrapCase { "MsNoWrap", TQK_TICK_UNIT_MS, 0, 10000 }),
    [](const ::testing::TestParamInfo<TWrapCase> &info) { return std::string(info.param.name); });

TEST_F(TickTest, MsTimer_WrapCaseLandsOnTotal94)
{
    Tick_AddMs(4294967290u);
    TQK_TickTimer timer {};
    Tick_StartMs(&timer, 100);
    Tick_AddMs(99);
    EXPECT_FALSE(Tick_Expired(&timer));
    Tick_AddMs(1);
    EXPECT_EQ(Tick_Ms(), 94u);
    EXPECT_TRUE(Tick_Expired(&timer));
}

TEST_F(TickTest, PeriodZeroExpiresAtOnce_PeriodNoneNever)
{
    TQK_TickTimer zero {};
    Tick_StartMs(&zero, 0);
    EXPECT_TRUE(Tick_Expired(&zero));

    TQK_TickTimer none {};
    Tick_StartMs(&none, TQK_TICK_PERIOD_NONE);
    // Nearly the whole 32-bit range goes by, more than any ordinary short period, and the timer
    // still reports the maximum remaining time.
    Tick_AddMs(0xFFFFFFF0u);
    EXPECT_FALSE(Tick_Expired(&none));
    EXPECT_EQ(Tick_Remaining(&none), 0xFFFFFFFFu);
}

TEST_F(TickTest, UnstartedTimer_NeverExpiresAndHasNoTimeLeft)
{
    TQK_TickTimer timer {};
    // Setting only the period does not start a timer. The flags stay zero, so the 100 ms below
    // must not count against it.
    timer.period = 5;
    Tick_AddMs(100);
    EXPECT_FALSE(Tick_Expired(&timer));
    EXPECT_FALSE(Tick_ExpiredIfRunning(&timer));
    EXPECT_EQ(Tick_Remaining(&timer), 0u);
    EXPECT_EQ(Tick_Elapsed(&timer), 0u);
}

TEST_F(TickTest, ExpiryLatches_IfRunningIsTrueOncePerStart)
{
    TQK_TickTimer timer {};
    Tick_StartMs(&timer, 50);
    Tick_AddMs(50);
    EXPECT_TRUE(Tick_ExpiredIfRunning(&timer));
    // The first call consumed the expiry, so this form reports it once per start, while
    // Tick_Expired keeps answering true.
    EXPECT_FALSE(Tick_ExpiredIfRunning(&timer));
    EXPECT_TRUE(Tick_Expired(&timer));
    // Once expired, the record stops following the counter.
    Tick_AddMs(1000);
    EXPECT_TRUE(Tick_Expired(&timer));
    EXPECT_EQ(Tick_Remaining(&timer), 0u);
    // Elapsed stays at the period, not 1050, because the expiry was already noticed before the
    // extra 1000 ms.
    EXPECT_EQ(Tick_Elapsed(&timer), 50u);

    Tick_Restart(&timer);
    EXPECT_FALSE(Tick_Expired(&timer));
    EXPECT_EQ(Tick_Remaining(&timer), 50u);
    Tick_AddMs(50);
    EXPECT_TRUE(Tick_ExpiredIfRunning(&timer));
}

TEST_F(TickTest, ExpiredRestart_StartsTheNextPeriodFromTheCurrentCount)
{
    TQK_TickTimer timer {};
    Tick_StartMs(&timer, 100);
    Tick_AddMs(99);
    EXPECT_FALSE(Tick_ExpiredRestart(&timer));
    Tick_AddMs(51);
    EXPECT_TRUE(Tick_ExpiredRestart(&timer));
    // The new period begins at the count where the expiry was noticed, 150, not at the nominal
    // end, 100. Late polling therefore shifts later periods.
    EXPECT_EQ(timer.start, 150u);
    EXPECT_EQ(Tick_Remaining(&timer), 100u);
    EXPECT_FALSE(Tick_Expired(&timer));
}

TEST_F(TickTest, Restart_LeavesATimerWithAnUnknownUnitAlone)
{
    TQK_TickTimer timer {};
    Tick_StartMs(&timer, 10);
    // With an unknown unit there is no counter to take a new start from, so the restart must leave
    // both the flags and the old start value, 0, untouched.
    timer.unit = 7;
    timer.flags = 0;
    Tick_AddMs(500);
    Tick_Restart(&timer);
    EXPECT_EQ(timer.flags, 0u);
    EXPECT_EQ(timer.start, 0u);
}

// Regression: a stopwatch (period none) read back 0 however long it ran.
TEST_F(TickTest, Stopwatch_ElapsedIsTheTimeSinceItsStart)
{
    Tick_AddMs(7);
    TQK_TickTimer watch {};
    Tick_StartStopwatchMs(&watch);
    Tick_AddMs(1234);
    EXPECT_EQ(Tick_Elapsed(&watch), 1234u);
    EXPECT_FALSE(Tick_Expired(&watch));

    TQK_TickTimer seconds {};
    Tick_StartStopwatchSeconds(&seconds);
    Tick_AddMs(3000);
    // Whole second counts are subtracted: the watch starts at 1241 ms, count 1, and is read at
    // 4241 ms, count 4.
    EXPECT_EQ(Tick_Elapsed(&seconds), 3u);
}

TEST_F(TickTest, ElapsedTwins_CompareUnsignedDifferences)
{
    // Puts the millisecond count at 4294967285, so the 20 ms added later wrap it to 9. The
    // unsigned difference 9 - 4294967285 is still 20. The microsecond count wraps in the same
    // interval.
    Tick_AddMs(0xFFFFFFFFu - 10);
    uint32_t start = Tick_Ms();
    uint32_t startSeconds = Tick_Seconds();
    uint32_t startUs = Tick_Us();
    Tick_AddMs(20);
    EXPECT_TRUE(Tick_MsElapsed(start, 20));
    EXPECT_FALSE(Tick_MsElapsed(start, 21));
    EXPECT_TRUE(Tick_UsElapsed(startUs, 20000));
    EXPECT_FALSE(Tick_UsElapsed(startUs, 20001));
    // The part within the second only moves from 285 to 305 ms, so the second count has not
    // changed.
    EXPECT_FALSE(Tick_SecondsElapsed(startSeconds, 1));
}

// ---- waits ----

std::vector<uint32_t> g_calls;

// Stands in for time passing during a wait: without the 10 ms added per call, a wait that watches
// the counter would never finish.
int IdleElapsedAdvancing(uint32_t elapsed)
{
    g_calls.push_back(elapsed);
    Tick_AddMs(10);
    return 1;
}

// Returns zero once 20 ms or more have elapsed, which tells the wait to stop early.
int IdleElapsedGivingUp(uint32_t elapsed)
{
    g_calls.push_back(elapsed);
    Tick_AddMs(10);
    return elapsed < 20 ? 1 : 0;
}

// Leaves the counters alone, so a wait using it must rely on the callback itself having done the
// waiting.
void DelayRecording(uint32_t ms) { g_calls.push_back(ms); }

int g_idleTurns = 0;
void IdleAdvancing()
{
    ++g_idleTurns;
    Tick_AddMs(100);
}

TEST_F(TickTest, Waits_WithEmptyCallbacksReturnAtOnce)
{
    EXPECT_FALSE(Tick_DelayMs(1000));
    EXPECT_FALSE(Tick_DelaySeconds(1));
    EXPECT_FALSE(Tick_IdleMs(1000));
    EXPECT_FALSE(Tick_IdleSeconds(1));
    EXPECT_EQ(Tick_Ms(), 0u);
}

TEST_F(TickTest, DelayMs_PrefersDelayCallbackAndSecondsFormCallsItPerSecond)
{
    g_calls.clear();
    TQK_TickOps ops { nullptr, IdleElapsedAdvancing, DelayRecording };
    Tick_Init(&ops);
    EXPECT_TRUE(Tick_DelayMs(250));
    EXPECT_TRUE(Tick_DelaySeconds(3));
    // Both callbacks were installed, yet only the delay one was called: an idle call would have
    // recorded an elapsed time such as 0. Three seconds became three calls of 1000.
    EXPECT_EQ(g_calls, (std::vector<uint32_t> { 250, 1000, 1000, 1000 }));
}

TEST_F(TickTest, DelayMs_PassesElapsedTimeToIdleUntilDoneOrRefused)
{
    g_calls.clear();
    TQK_TickOps ops { nullptr, IdleElapsedAdvancing, nullptr };
    Tick_Init(&ops);
    EXPECT_TRUE(Tick_DelayMs(30));
    EXPECT_EQ(g_calls, (std::vector<uint32_t> { 0, 10, 20 }));
    EXPECT_EQ(Tick_Ms(), 30u);

    g_calls.clear();
    TQK_TickOps refusing { nullptr, IdleElapsedGivingUp, nullptr };
    Tick_Init(&refusing);
    // The callback refuses when passed 20, so the wait reports failure with most of its 1000 ms
    // still to go.
    EXPECT_FALSE(Tick_DelayMs(1000));
    EXPECT_EQ(g_calls, (std::vector<uint32_t> { 0, 10, 20 }));
}

TEST_F(TickTest, IdleWaits_TurnUntilTheCountersHaveAdvanced)
{
    TQK_TickOps ops { IdleAdvancing, nullptr, nullptr };
    Tick_Init(&ops);
    g_idleTurns = 0;
    EXPECT_TRUE(Tick_IdleMs(250));
    // Turns add 100 ms each, so 250 ms is first reached at 300, after the third.
    EXPECT_EQ(g_idleTurns, 3);
    g_idleTurns = 0;
    EXPECT_TRUE(Tick_IdleSeconds(2));
    EXPECT_GE(Tick_Seconds(), 2u);
    EXPECT_GE(g_idleTurns, 17);  // from 300 ms the second count must move twice
}

// ---- one writer, many readers ----

TEST_F(TickTest, Concurrency_OneWriterManyReadersSeeEachCounterMoveForward)
{
    // Small enough that even the microsecond count, 200000000 at the end, does not wrap. A wrap
    // would look like a backward step to the readers.
    constexpr uint32_t kSteps = 200000;
    std::atomic<bool> done { false };
    std::atomic<int> faults { 0 };

    auto reader = [&] {
        uint32_t lastMs = 0, lastUs = 0, lastSeconds = 0;
        while (!done.load(std::memory_order_acquire)) {
            uint32_t ms = Tick_Ms();
            uint32_t us = Tick_Us();
            uint32_t seconds = Tick_Seconds();
            uint32_t msOfSecond = Tick_MsOfSecond();
            // Each value is compared only with its own previous reading. The four reads are
            // separate calls and the writer may run between them, so they need not agree with one
            // another.
            if (ms < lastMs || us < lastUs || seconds < lastSeconds || msOfSecond > 999)
                faults.fetch_add(1);
            lastMs = ms;
            lastUs = us;
            lastSeconds = seconds;
        }
    };

    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back(reader);
    std::thread writer([&] {
        for (uint32_t i = 0; i < kSteps; ++i)
            Tick_AddMs(1);
        done.store(true, std::memory_order_release);
    });
    // Joining the writer first guarantees that done is set, which lets the readers leave their
    // loops, and that the totals checked below are final.
    writer.join();
    for (std::thread &t : readers)
        t.join();

    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(Tick_Ms(), kSteps);
    EXPECT_EQ(Tick_Seconds(), kSteps / 1000);
    EXPECT_EQ(Tick_Us(), kSteps * 1000u);
}

} // namespace
