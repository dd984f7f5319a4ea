// Daily timer: polls against a clock the test controls, so days, clock jumps
// and daylight-saving changes pass without waiting for them.
#include "foundation/dailytimer.h"
#include "tests/support/waituntil.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QTest>

#include <time.h>

#include <memory>
#include <vector>

using Quorvel::TDailyTimer;

namespace {

// Sets the process time zone for one test and puts the old one back.
class TScopedTimeZone
{
public:
    explicit TScopedTimeZone(const char *zone)
        : m_hadOld(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~TScopedTimeZone()
    {
        if (m_hadOld)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool m_hadOld;
    QByteArray m_old;
};

// A clock the test moves by hand, and the moments at which the action ran.
struct TTestClock
{
    qint64 msecs = 0;
    std::vector<QDateTime> runs;

    QDateTime Now() const { return QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime); }
    void Set(const QDateTime &when) { msecs = when.toMSecsSinceEpoch(); }
    TDailyTimer::TClock Clock() { return [this] { return Now(); }; }
    TDailyTimer::TAction Action() { return [this] { runs.push_back(Now()); }; }

    // Polls as the QTimer would, every 333 ms of test time, until `until`.
    void PollUntil(TDailyTimer &timer, const QDateTime &until, int stepMs = TDailyTimer::PollIntervalMs)
    {
        const qint64 end = until.toMSecsSinceEpoch();
        while (msecs < end) {
            msecs += stepMs;
            timer.OnTimeout();
        }
    }
};

QDateTime Local(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
}

class DailyTimerTest : public ::testing::Test {
protected:
    TScopedTimeZone m_zone { "Europe/Berlin" };
    TTestClock m_clock;
};

TEST_F(DailyTimerTest, RunsOncePerDayWithinOnePollOfItsTarget)
{
    m_clock.Set(Local(2025, 6, 1, 2, 59, 58, 500));
    TDailyTimer timer(m_clock.Clock());
    ASSERT_TRUE(timer.Start(QTime(3, 0), m_clock.Action()));
    EXPECT_EQ(timer.NextTarget(), Local(2025, 6, 1, 3, 0));

    m_clock.PollUntil(timer, Local(2025, 6, 4, 0, 0));

    ASSERT_EQ(m_clock.runs.size(), 3u);
    for (int day = 0; day < 3; ++day) {
        const QDateTime target = Local(2025, 6, 1 + day, 3, 0);
        const qint64 late = target.msecsTo(m_clock.runs[day]);
        EXPECT_GE(late, 0) << day;
        EXPECT_LT(late, TDailyTimer::PollIntervalMs) << day;
    }
    EXPECT_EQ(timer.NextTarget(), Local(2025, 6, 4, 3, 0));
}

TEST_F(DailyTimerTest, StartedExactlyAtTheTimeOfDayFirstRunsTomorrow)
{
    m_clock.Set(Local(2025, 6, 1, 3, 0));
    TDailyTimer timer(m_clock.Clock());
    ASSERT_TRUE(timer.Start(QTime(3, 0), m_clock.Action()));
    EXPECT_EQ(timer.NextTarget(), Local(2025, 6, 2, 3, 0));
    timer.OnTimeout();
    EXPECT_TRUE(m_clock.runs.empty());
}

// Each daylight-saving change day: the time of day inside the skipped hour,
// inside the repeated hour, and next to them. Exactly one run per date.
struct TDstCase {
    const char *name;
    QDate day;
    QTime timeOfDay;
    // The run on the change day falls in [earliest, latest) local time.
    QTime earliest;
    QTime latest;
};

class DailyTimerDst : public ::testing::TestWithParam<TDstCase> {
protected:
    TScopedTimeZone m_zone { "Europe/Berlin" };
    TTestClock m_clock;
};

TEST_P(DailyTimerDst, RunsExactlyOnceOnEachDayAroundTheChange)
{
    const TDstCase &c = GetParam();
    m_clock.Set(QDateTime(c.day.addDays(-1), QTime(0, 0), Qt::LocalTime));
    TDailyTimer timer(m_clock.Clock());
    ASSERT_TRUE(timer.Start(c.timeOfDay, m_clock.Action()));

    // Coarser polls than the real 333 ms keep three days cheap; a run is
    // still due at the first poll at or after its target.
    m_clock.PollUntil(timer, QDateTime(c.day.addDays(2), QTime(0, 0), Qt::LocalTime), 20000);

    ASSERT_EQ(m_clock.runs.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m_clock.runs[i].date(), c.day.addDays(i - 1)) << i;
    const QTime onChangeDay = m_clock.runs[1].time();
    EXPECT_GE(onChangeDay, c.earliest) << onChangeDay.toString().toStdString();
    EXPECT_LT(onChangeDay, c.latest) << onChangeDay.toString().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    EuropeBerlin2025, DailyTimerDst,
    ::testing::Values(
        // Spring forward on 30 March at 02:00 -> 03:00.
        TDstCase { "SpringInsideGap", QDate(2025, 3, 30), QTime(2, 30), QTime(3, 0), QTime(4, 0) },
        TDstCase { "SpringGapStart", QDate(2025, 3, 30), QTime(2, 0), QTime(3, 0), QTime(4, 0) },
        TDstCase { "SpringAfterGap", QDate(2025, 3, 30), QTime(3, 0), QTime(3, 0), QTime(3, 1) },
        // The next poll after 01:59:59 may already read 03:00.
        TDstCase { "SpringBeforeGap", QDate(2025, 3, 30), QTime(1, 59, 59), QTime(1, 59, 59), QTime(3, 1) },
        // Fall back on 26 October at 03:00 -> 02:00: 02:00-02:59 happens twice.
        TDstCase { "FallInsideRepeatedHour", QDate(2025, 10, 26), QTime(2, 30), QTime(2, 30), QTime(2, 31) },
        TDstCase { "FallRepeatedHourStart", QDate(2025, 10, 26), QTime(2, 0), QTime(2, 0), QTime(2, 1) },
        TDstCase { "FallAfterChange", QDate(2025, 10, 26), QTime(3, 0), QTime(3, 0), QTime(3, 1) }),
    [](const ::testing::TestParamInfo<TDstCase> &info) { return std::string(info.param.name); });

TEST_F(DailyTimerTest, SpringGapTimeAimsAtTheMomentAfterTheGap)
{
    EXPECT_EQ(TDailyTimer::OccurrenceOn(QDate(2025, 3, 30), QTime(2, 30)).toUTC(),
              QDateTime(QDate(2025, 3, 30), QTime(1, 30), Qt::UTC));
    EXPECT_EQ(TDailyTimer::OccurrenceOn(QDate(2025, 3, 31), QTime(2, 30)).toUTC(),
              QDateTime(QDate(2025, 3, 31), QTime(0, 30), Qt::UTC));
}

TEST_F(DailyTimerTest, ForwardJumpOfSeveralDaysRunsOnceAndAimsAtTheNextFutureOccurrence)
{
    m_clock.Set(Local(2025, 6, 1, 12, 0));
    TDailyTimer timer(m_clock.Clock());
    ASSERT_TRUE(timer.Start(QTime(3, 0), m_clock.Action()));

    // The machine sleeps for five days and wakes at noon.
    m_clock.Set(Local(2025, 6, 7, 12, 0));
    m_clock.PollUntil(timer, Local(2025, 6, 7, 12, 10));
    EXPECT_EQ(m_clock.runs.size(), 1u);
    EXPECT_EQ(timer.NextTarget(), Local(2025, 6, 8, 3, 0));

    // Waking before the time of day: that day's run still follows.
    m_clock.Set(Local(2025, 6, 12, 2, 0));
    timer.OnTimeout();
    EXPECT_EQ(m_clock.runs.size(), 2u);
    EXPECT_EQ(timer.NextTarget(), Local(2025, 6, 12, 3, 0));
    m_clock.PollUntil(timer, Local(2025, 6, 12, 3, 1));
    EXPECT_EQ(m_clock.runs.size(), 3u);
    EXPECT_EQ(timer.NextTarget(), Local(2025, 6, 13, 3, 0));
}

TEST_F(DailyTimerTest, ClockSetBackWaitsForTheSameTarget)
{
    m_clock.Set(Local(2025, 6, 1, 2, 59, 59));
    TDailyTimer timer(m_clock.Clock());
    ASSERT_TRUE(timer.Start(QTime(3, 0), m_clock.Action()));
    m_clock.PollUntil(timer, Local(2025, 6, 1, 3, 0, 1));
    ASSERT_EQ(m_clock.runs.size(), 1u);

    m_clock.Set(Local(2025, 5, 29, 3, 0, 1));  // back by three days, past the time of day
    m_clock.PollUntil(timer, Local(2025, 5, 29, 3, 5));
    EXPECT_EQ(m_clock.runs.size(), 1u);
    EXPECT_EQ(timer.NextTarget(), Local(2025, 6, 2, 3, 0));

    m_clock.Set(Local(2025, 6, 2, 2, 59, 59));
    m_clock.PollUntil(timer, Local(2025, 6, 2, 3, 0, 1));
    EXPECT_EQ(m_clock.runs.size(), 2u);
}

TEST_F(DailyTimerTest, StopIsHarmlessTwiceAndStartAgainTakesTheNewTime)
{
    m_clock.Set(Local(2025, 6, 1, 1, 0));
    TDailyTimer timer(m_clock.Clock());
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
    timer.OnTimeout();  // a poll while stopped does nothing

    ASSERT_TRUE(timer.Start(QTime(3, 0), m_clock.Action()));
    timer.Stop();
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_FALSE(timer.NextTarget().isValid());
    m_clock.Set(Local(2025, 6, 1, 4, 0));
    timer.OnTimeout();
    EXPECT_TRUE(m_clock.runs.empty());

    ASSERT_TRUE(timer.Start(QTime(5, 0), m_clock.Action()));
    EXPECT_EQ(timer.NextTarget(), Local(2025, 6, 1, 5, 0));
}

TEST_F(DailyTimerTest, InvalidTimeOfDayStartsNothing)
{
    TDailyTimer timer(m_clock.Clock());
    EXPECT_FALSE(timer.Start(QTime(), m_clock.Action()));
    EXPECT_FALSE(timer.IsRunning());
}

// The real QTimer drives the polls; the action may stop the timer that runs it.
TEST_F(DailyTimerTest, QTimerPollsOnTheEventLoopAndTheActionMayStopItsTimer)
{
    m_clock.Set(Local(2025, 6, 1, 2, 0));
    QObject parent;
    TDailyTimer timer(m_clock.Clock());
    int runs = 0;
    ASSERT_TRUE(timer.Start(QTime(3, 0), [&] {
        ++runs;
        timer.Stop();
    }, &parent));
    EXPECT_EQ(parent.findChildren<QObject *>().size(), 1);

    m_clock.Set(Local(2025, 6, 1, 3, 0));
    EXPECT_TRUE(QvTest::WaitUntil([&] { return runs > 0; }, 10000));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(timer.IsRunning());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(parent.findChildren<QObject *>().isEmpty());
}

TEST_F(DailyTimerTest, ParentDestroyedFirstLeavesStopSafe)
{
    m_clock.Set(Local(2025, 6, 1, 2, 0));
    TDailyTimer timer(m_clock.Clock());
    {
        QObject parent;
        ASSERT_TRUE(timer.Start(QTime(3, 0), m_clock.Action(), &parent));
    }
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
}

TEST_F(DailyTimerTest, ActionMayDestroyTheTimerThatRunsIt)
{
    m_clock.Set(Local(2025, 6, 1, 2, 0));
    auto timer = std::make_unique<TDailyTimer>(m_clock.Clock());
    int runs = 0;
    ASSERT_TRUE(timer->Start(QTime(3, 0), [&] {
        ++runs;
        timer.reset();
    }));
    m_clock.Set(Local(2025, 6, 1, 3, 0));
    EXPECT_TRUE(QvTest::WaitUntil([&] { return runs > 0; }, 10000));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(timer);
}

TEST(DailyTimerSystemClock, FirstTargetLiesWithinTheNextDay)
{
    TDailyTimer timer;
    const QDateTime before = QDateTime::currentDateTime();
    ASSERT_TRUE(timer.Start(before.time().addSecs(-60), [] {}));
    const QDateTime target = timer.NextTarget();
    EXPECT_GT(target, before);
    EXPECT_LE(before.secsTo(target), 24 * 3600 + 3600);
}

} // namespace
