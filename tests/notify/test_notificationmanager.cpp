// The notification queue: order and pause, refusal while disabled, shutdown
// with items waiting, failures, item lifetime on threads without an event
// loop, and waiting submitters (their own results, no busy spin, their own
// event loop kept turning).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

#include "notify/notificationmanager.h"
#include "tests/support/waituntil.h"

using namespace Quorvel::Server;
using Clock = std::chrono::steady_clock;

namespace {

// A notification whose delivery is a function of the test; counts its own
// destruction.
class TTestItem : public TNotificationBase
{
public:
    using TBehaviour = std::function<bool(QString &)>;
    // Items can be destroyed on the worker or on the submitting thread, so the counter is atomic.
    // It is shared by all tests and set back before each one.
    static std::atomic<int> destroyed;

    explicit TTestItem(TBehaviour behaviour) : m_behaviour(std::move(behaviour)) {}
    ~TTestItem() override { ++destroyed; }
    // Runs on the manager's worker when an item is sent, so whatever the function captures by
    // reference must live until then.
    bool Send(QString &error) override { return m_behaviour(error); }

private:
    TBehaviour m_behaviour;
};
std::atomic<int> TTestItem::destroyed{0};

// A set of completions the test waits for.
class TCompletions
{
public:
    // Entries are kept in the order the completions arrive, which need not be the order of the
    // ids.
    struct TEntry
    {
        int id;
        bool ok;
        QString text;
    };
    // The returned function holds a pointer to this object, which must therefore outlive each
    // completion still to come. It notifies while holding the lock, so a waiter cannot return and
    // destroy the condition variable before the notification is done.
    TNotificationManager::TDone For(int id)
    {
        return [this, id](bool ok, QString text) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_entries.push_back({id, ok, text});
            m_changed.notify_all();
        };
    }
    // Returns false when the limit passes first. The count is checked before sleeping, so
    // completions that arrived before the call are not missed.
    bool WaitFor(size_t count, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_entries.size() >= count; });
    }
    // Hands out a copy taken under the lock, so the caller can inspect it while further
    // completions arrive.
    std::vector<TEntry> Entries()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_entries;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<TEntry> m_entries;
};

class NotificationManager : public ::testing::Test
{
protected:
    void SetUp() override { TTestItem::destroyed = 0; }
};

double MsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

TEST_F(NotificationManager, SendsItemsInSubmissionOrderWithThePauseAfterEach)
{
    TNotificationManager manager(true);
    std::mutex lock;
    // Sized in advance so that each item writes its own start and end time under its id.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans(3);
    std::vector<int> order;
    TCompletions completions;
    for (int id = 0; id < 3; ++id) {
        manager.SendItemAsync(new TTestItem([&, id](QString &error) {
                                  const auto start = Clock::now();
                                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                  std::lock_guard<std::mutex> guard(lock);
                                  spans[id] = {start, Clock::now()};
                                  order.push_back(id);
                                  error = QStringLiteral("sent %1").arg(id);
                                  return true;
                              }),
                              completions.For(id));
    }
    ASSERT_TRUE(completions.WaitFor(3));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // The pause is measured from the end of one send to the start of the next. With 20 ms spent in
    // each send, the starts are thus at least 120 ms apart.
    for (int id = 1; id < 3; ++id)
        EXPECT_GE(MsBetween(spans[id - 1].second, spans[id].first), 100.0) << "item " << id;
    const auto entries = completions.Entries();
    for (int id = 0; id < 3; ++id) {
        EXPECT_EQ(entries[id].id, id);
        EXPECT_TRUE(entries[id].ok);
        EXPECT_EQ(entries[id].text, QStringLiteral("sent %1").arg(id));
    }
}

TEST_F(NotificationManager, DisabledManagerRefusesAtOnceAndDeletesTheItem)
{
    TNotificationManager manager(false);
    EXPECT_FALSE(manager.IsEnabled());
    std::atomic<int> sent{0};
    auto behaviour = [&](QString &) { ++sent; return true; };

    // Filled beforehand to show that a refusal overwrites the old text.
    QString error = QStringLiteral("stale");
    EXPECT_FALSE(manager.SendItem(std::make_unique<TTestItem>(behaviour), error));
    EXPECT_EQ(error, QStringLiteral("Notification Manager disabled."));
    EXPECT_EQ(TTestItem::destroyed.load(), 1);

    // The asynchronous form answers on the submitting thread, before it returns.
    TCompletions completions;
    // The manager owns the raw pointer even when it refuses the item, and the deletion count of 2
    // below confirms it. The entries are read without waiting on purpose.
    manager.SendItemAsync(new TTestItem(behaviour), completions.For(1));
    ASSERT_EQ(completions.Entries().size(), 1u);
    EXPECT_FALSE(completions.Entries()[0].ok);
    EXPECT_EQ(completions.Entries()[0].text, QStringLiteral("Notification Manager disabled."));
    EXPECT_EQ(TTestItem::destroyed.load(), 2);
    EXPECT_EQ(sent.load(), 0);
}

TEST_F(NotificationManager, ItemWithoutCompletionIsSentAndFreed)
{
    // Declared outside the block so that it outlives the manager and its worker. A second
    // set_value would throw, so the item may be sent only once.
    std::promise<void> sentOnce;
    {
        TNotificationManager manager(true);
        manager.SendItemAsync(new TTestItem([&](QString &) {
                                  sentOnce.set_value();
                                  return true;
                              }),
                              {});
        ASSERT_EQ(sentOnce.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    // The manager is gone by now, so the item must have been freed and no waiting is needed.
    EXPECT_EQ(TTestItem::destroyed.load(), 1);
}

TEST_F(NotificationManager, DestructionAnswersQueuedItemsInOrderAndWaitsForTheItemOnTheWire)
{
    auto manager = std::make_unique<TNotificationManager>(true);
    // Two gates steer the first item: one reports that its send has begun, the other holds it
    // there until the test lets it go.
    std::promise<void> onWire;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    TCompletions completions;
    manager->SendItemAsync(new TTestItem([&](QString &error) {
                               onWire.set_value();
                               released.wait();
                               error = QStringLiteral("delivered");
                               return true;
                           }),
                           completions.For(0));
    // Queueing the others only after this point makes sure that the first item is already being
    // sent and is not answered as part of the queue.
    ASSERT_EQ(onWire.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::atomic<int> sentLater{0};
    for (int id = 1; id <= 3; ++id)
        manager->SendItemAsync(new TTestItem([&](QString &) { ++sentLater; return true; }), completions.For(id));

    std::atomic<bool> destroyed{false};
    // Destruction blocks until the first item is finished, and only the test thread can release
    // that item, so the manager has to be destroyed on another thread.
    std::thread destroyer([&] {
        manager.reset();
        destroyed = true;
    });
    // The first item is still held, so these three completions can only belong to the queued ones,
    // in the order 1, 2, 3.
    ASSERT_TRUE(completions.WaitFor(3));
    auto entries = completions.Entries();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].id, i + 1);
        EXPECT_FALSE(entries[i].ok);
        EXPECT_EQ(entries[i].text, QStringLiteral("Notification Manager Quit"));
    }
    // The destructor is still waiting for the item being sent.
    QvTest::HoldStill(50);
    // The short hold before this check gives a destructor that does not wait enough time to set
    // the flag.
    EXPECT_FALSE(destroyed.load());
    release.set_value();
    destroyer.join();
    entries = completions.Entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[3].id, 0);
    EXPECT_TRUE(entries[3].ok);
    EXPECT_EQ(entries[3].text, QStringLiteral("delivered"));
    EXPECT_EQ(sentLater.load(), 0);
    // The sent item and the three that were never sent are all freed, four in total.
    EXPECT_EQ(TTestItem::destroyed.load(), 4);
}

TEST_F(NotificationManager, FailureIsReportedWithItsOwnTextAndTheQueueGoesOn)
{
    // Without a pause the second item follows the failed one directly.
    TNotificationManager manager(true, std::chrono::milliseconds(0));
    TCompletions completions;
    manager.SendItemAsync(new TTestItem([](QString &error) {
                              error = QStringLiteral("Failed, Check SMTP Address/Port");
                              return false;
                          }),
                          completions.For(1));
    // An item that leaves the text alone must not report the failure before it.
    manager.SendItemAsync(new TTestItem([](QString &) { return true; }), completions.For(2));
    ASSERT_TRUE(completions.WaitFor(2));
    const auto entries = completions.Entries();
    EXPECT_FALSE(entries[0].ok);
    EXPECT_EQ(entries[0].text, QStringLiteral("Failed, Check SMTP Address/Port"));
    EXPECT_TRUE(entries[1].ok);
    // The item wrote no text, so an empty one shows that it started with a fresh string.
    EXPECT_EQ(entries[1].text, QString());
}

// Items made on a thread that never runs an event loop are freed by the
// worker; a deferred delete would leak every one of them.
TEST_F(NotificationManager, ItemsFromThreadsWithoutEventLoopAreFreed)
{
    constexpr int kItems = 20;
    TCompletions completions;
    {
        TNotificationManager manager(true, std::chrono::milliseconds(0));
        std::thread plain([&] {
            for (int id = 0; id < kItems; ++id)
                manager.SendItemAsync(new TTestItem([](QString &) { return true; }), completions.For(id));
        });
        plain.join();
        // A completion runs before its item is deleted, so twenty completions can still leave the
        // last item alive for a moment. The deletions are therefore awaited separately.
        ASSERT_TRUE(completions.WaitFor(kItems));
        // Freed right after each completion, before the manager ends.
        ASSERT_TRUE(QvTest::WaitUntil([&] { return TTestItem::destroyed.load() >= kItems; }));
        EXPECT_EQ(TTestItem::destroyed.load(), kItems);
    }
}

TEST_F(NotificationManager, TwoWaitingThreadsEachGetTheirOwnResult)
{
    TNotificationManager manager(true, std::chrono::milliseconds(0));
    // Each thread writes only its own element, and both are read after the joins, so no lock is
    // needed.
    struct TOutcome
    {
        bool ok = false;
        QString text;
    } outcomes[2];
    // Item 0 succeeds and item 1 fails, each with its own text, so swapped results would show in
    // both. The 30 ms of sending let the two submitters wait at the same time.
    auto submit = [&](int which) {
        auto item = std::make_unique<TTestItem>([which](QString &error) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            error = QStringLiteral("item %1").arg(which);
            return which == 0;
        });
        outcomes[which].ok = manager.SendItem(std::move(item), outcomes[which].text);
    };
    std::thread first(submit, 0);
    std::thread second(submit, 1);
    first.join();
    second.join();
    EXPECT_TRUE(outcomes[0].ok);
    EXPECT_EQ(outcomes[0].text, QStringLiteral("item 0"));
    EXPECT_FALSE(outcomes[1].ok);
    EXPECT_EQ(outcomes[1].text, QStringLiteral("item 1"));
}

// Counts processor time of the calling thread only, so sleep and the work of other threads add
// nothing. One second and 250000000 ns give 1250 ms.
double ThreadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// A waiting device session keeps serving its own events, and its thread
// sleeps instead of spinning while the item is on the wire.
TEST_F(NotificationManager, WaitingThreadRunsItsEventLoopWithoutSpinning)
{
    TNotificationManager manager(true);
    int ticks = 0;
    // The timer belongs to the test thread and can fire only if SendItem processes that thread's
    // events while it waits. Some 50 ticks fit into the second, but one is enough, which tolerates
    // a busy machine.
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20);

    // Both readings must be taken on the waiting thread, directly around the call, since the clock
    // differs per thread.
    const double cpuBefore = ThreadCpuMs();
    QString error;
    // The sleep takes place on the manager's worker, so it leaves the submitting thread with
    // nothing to do but wait.
    const bool ok = manager.SendItem(std::make_unique<TTestItem>([](QString &text) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                                         text = QStringLiteral("Sent Successfully");
                                         return true;
                                     }),
                                     error);
    const double cpuUsed = ThreadCpuMs() - cpuBefore;
    timer.stop();

    EXPECT_TRUE(ok);
    EXPECT_EQ(error, QStringLiteral("Sent Successfully"));
    EXPECT_GT(ticks, 0);
    // A spinning wait burns most of the second; a sleeping one a few ms.
    EXPECT_LT(cpuUsed, 150.0);
}
