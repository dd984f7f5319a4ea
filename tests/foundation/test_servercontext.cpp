/*
 * Checks the life of the shared server context: its getters hand out the managers between
 * CreateServerContext and DeleteServerContext and are empty otherwise, and a status is published
 * as one whole. The managers are small classes whose destructors call back into the context or run
 * queued callbacks that do. This shows the order of ending, device manager, then notification
 * manager, then logger, and that no lock is held meanwhile. The shared settings pointer is checked
 * separately, without a context.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/servercontext.h"
#include "tests/support/contextreset.h"
#include "tests/support/scratchenv.h"

// Small stand-ins for the managers of the server core and the notification
// subsystem, with the behaviour the context relies on when they end.
namespace Quorvel {
namespace Server {

// Lines arrive from the device manager's thread while the test may read them, hence the mutex and
// the copy returned by Lines. The counter belongs to the fixture and must outlive the logger.
class TServerLogger
{
public:
    explicit TServerLogger(std::atomic<int> *destroyed) : m_destroyed(destroyed) {}
    ~TServerLogger() { ++*m_destroyed; }
    void Log(const QString &text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines << text;
    }
    QStringList Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::atomic<int> *m_destroyed;
    std::mutex m_mutex;
    QStringList m_lines;
};

// A queue whose worker sends nothing while paused; its end answers every
// queued item with failure, from whichever thread releases the last share.
class TNotificationManager
{
public:
    using TDone = std::function<void(bool ok, const QString &text)>;

    TNotificationManager() : m_worker([this] { Work(); }) {}
    ~TNotificationManager()
    {
        std::deque<TDone> left;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_enabled = false;
            // The queue is moved out under the lock and answered after it is released. A callback
            // that called Queue with the lock held would block on itself, as the mutex is not
            // recursive.
            left.swap(m_queue);
        }
        endedOn = std::this_thread::get_id();
        for (TDone &done : left)
            done(false, QStringLiteral("Notification Manager Quit"));
        {
            // Set under the lock: set between the worker's look at it and
            // its wait, the wake-up would come before the wait and be lost.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_worker.join();
    }
    void Queue(TDone done)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Once the manager is ending, new items are dropped without an answer.
        if (m_enabled)
            m_queue.push_back(std::move(done));
    }
    // Static because the test reads it after the manager is gone. It is not atomic, so it may be
    // read only after the ending thread has been joined.
    static inline std::thread::id endedOn;

private:
    void Work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return m_stop; });
    }
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<TDone> m_queue;
    bool m_enabled = true;
    bool m_stop = false;
    // Declared last because members are built in order of declaration: the worker starts at once
    // and uses the mutex, the condition and the flag.
    std::thread m_worker;
};

// Supervision thread that logs through the context while it ends.
class TDeviceManager
{
public:
    TDeviceManager() : m_thread([this] { Run(); }) {}
    ~TDeviceManager()
    {
        m_stop = true;
        // Run uses the members of this object and the context, so the destructor waits for it. If
        // the context held a lock its getters need at this point, both threads would wait for each
        // other.
        m_thread.join();
    }
    static inline std::atomic<bool> sawNotificationsWhileEnding{false};

private:
    void Run()
    {
        while (!m_stop)
            std::this_thread::yield();
        sawNotificationsWhileEnding = GetNotificationManager() != nullptr;
        // The local share keeps the logger alive for the whole call, even if the context lets go
        // of it meanwhile.
        if (auto logger = GetServerLogger())
            logger->Log(QStringLiteral("device manager ended"));
    }
    std::atomic<bool> m_stop{false};
    // Placed after m_stop, which the thread reads as soon as it starts.
    std::thread m_thread;
};

} // namespace Server
} // namespace Quorvel

using namespace Quorvel::Server;

namespace {

class ServerContext : public ::testing::Test
{
protected:
    void Create()
    {
        // make_shared ties each object to the destructor defined above, so that destructor runs
        // wherever the last share is released.
        CreateServerContext(std::make_shared<TNotificationManager>(),
                            std::make_shared<TServerLogger>(&m_loggersDestroyed),
                            std::make_shared<TDeviceManager>());
    }

    TServerStatus Running() const
    {
        TServerStatus s;
        s.state = TServerStatus::Running;
        s.errorText = QStringLiteral("none");
        // A fixed time makes two calls give equal values, so a test can compare what it published
        // with a second call.
        s.startTime = QDateTime(QDate(2024, 5, 1), QTime(8, 0), Qt::UTC);
        return s;
    }

    std::atomic<int> m_loggersDestroyed{0};
    // Last member: it ends the context while the counter above still exists.
    QvTest::TServerContextReset m_reset;
};

} // namespace

TEST_F(ServerContext, WithoutAContextGettersAreEmptyAndPublishingIsDropped)
{
    EXPECT_EQ(GetServerContext(), nullptr);
    EXPECT_EQ(GetServerLogger(), nullptr);
    EXPECT_EQ(GetNotificationManager(), nullptr);
    EXPECT_EQ(GetDeviceManager(), nullptr);
    TServerStatus failed;
    failed.state = TServerStatus::Error;
    failed.errorCode = TServerStatus::NoDatabaseConnection;
    SetServerStatus(failed); // an error of the first start-up steps
    Create();
    // A status set without a context is not kept for the next one.
    EXPECT_EQ(GetServerStatus(), TServerStatus()) << "published before the context existed";
    DeleteServerContext(); // a second delete is harmless
    DeleteServerContext();
}

TEST_F(ServerContext, EachStartGetsAFreshContextAndStoppingClearsEverything)
{
    Create();
    ASSERT_NE(GetServerContext(), nullptr);
    EXPECT_NE(GetServerLogger(), nullptr);
    EXPECT_NE(GetDeviceManager(), nullptr);
    SetServerStatus(Running());
    EXPECT_EQ(GetServerStatus(), Running());

    DeleteServerContext();
    EXPECT_EQ(GetServerContext(), nullptr);
    EXPECT_EQ(GetDeviceManager(), nullptr);
    EXPECT_EQ(GetServerStatus(), TServerStatus());
    EXPECT_EQ(m_loggersDestroyed.load(), 1);
    SetServerStatus(Running()); // after Stopping: dropped
    EXPECT_EQ(GetServerStatus(), TServerStatus());

    Create();
    EXPECT_EQ(GetServerStatus(), TServerStatus()) << "a new context starts at the defaults";
    SetServerStatus(Running());
    EXPECT_EQ(GetServerStatus().GetStateName(), QStringLiteral("Running"));
}

TEST_F(ServerContext, DeviceManagerEndsFirstAndMayStillLogWhileEnding)
{
    Create();
    // The flag is static and other tests of this process set it too, so a leftover true has to be
    // cleared first.
    TDeviceManager::sawNotificationsWhileEnding = false;
    auto logger = GetServerLogger(); // a caller's copy, to read it afterwards
    DeleteServerContext();
    EXPECT_TRUE(logger->Lines().contains(QStringLiteral("device manager ended")));
    EXPECT_TRUE(TDeviceManager::sawNotificationsWhileEnding)
        << "the device manager ends before the notification manager";
    EXPECT_EQ(m_loggersDestroyed.load(), 0) << "a caller's copy keeps the logger";
    logger.reset();
    EXPECT_EQ(m_loggersDestroyed.load(), 1);
}

TEST_F(ServerContext, EndingAnswersQueuedNotificationsWithoutDeadlock)
{
    Create();
    QStringList answers;
    int reachable = 0;
    for (int i = 0; i < 3; ++i) {
        // The temporary share ends with this statement, leaving the context with the only one. The
        // callbacks therefore run on this thread inside DeleteServerContext, where the locals they
        // refer to still exist and need no lock.
        GetNotificationManager()->Queue([&](bool ok, const QString &text) {
            EXPECT_FALSE(ok);
            answers << text;
            // Callbacks re-enter the context while the manager ends.
            reachable += GetServerLogger() != nullptr;
            // Reads and then publishes, so it would hang if the context kept its status locked
            // while releasing the manager.
            SetServerStatus(GetServerStatus());
        });
    }
    DeleteServerContext();
    EXPECT_EQ(answers, (QStringList{QStringLiteral("Notification Manager Quit"), QStringLiteral("Notification Manager Quit"), QStringLiteral("Notification Manager Quit")}));
    EXPECT_EQ(reachable, 3) << "the logger outlives the notification manager";
    EXPECT_EQ(m_loggersDestroyed.load(), 1);
}

TEST_F(ServerContext, LastShareReleasedOnAnotherThreadEndsTheManagerThere)
{
    Create();
    std::mutex m;
    std::condition_variable cv;
    // Both flags are guarded by m. They make the waits immune to a notification that comes early
    // and to false wake-ups.
    bool holding = false, release = false;
    QStringList answers;
    std::thread::id holderId;

    std::thread holder([&] {
        auto manager = GetNotificationManager();
        manager->Queue([&](bool, const QString &text) {
            answers << text;
            EXPECT_EQ(GetNotificationManager(), nullptr); // context is gone by now
            SetServerStatus(Running());                   // dropped, never blocks
        });
        holderId = std::this_thread::get_id();
        {
            std::unique_lock<std::mutex> lock(m);
            holding = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        manager.reset(); // the last share: the manager ends on this thread
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // The other thread must have its share and its queued item before the context is deleted;
        // later, the getter would give it null.
        cv.wait(lock, [&] { return holding; });
    }
    DeleteServerContext();
    EXPECT_EQ(GetServerContext(), nullptr);
    // Reading answers without a lock is possible here because the holder is still waiting for
    // release and has not run the callback.
    EXPECT_TRUE(answers.isEmpty()) << "still held by the other thread";
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_EQ(answers, QStringList{QStringLiteral("Notification Manager Quit")});
    EXPECT_EQ(TNotificationManager::endedOn, holderId);
}

TEST_F(ServerContext, ReadersSeeWholeSnapshotsWhilePublishing)
{
    Create();
    // Every published snapshot has state == errorCode == errorText == day.
    auto publish = [](int n) {
        TServerStatus s;
        s.state = s.errorCode = n;
        s.errorText = QString::number(n);
        s.startTime = QDateTime(QDate(2024, 1, n), QTime(0, 0), Qt::UTC);
        SetServerStatus(s);
    };
    // The first snapshot goes out before the reader starts, since the default status need not
    // satisfy the equality and would be counted as mixed.
    publish(1);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (!stop) {
            const TServerStatus s = GetServerStatus();
            if (s.errorText != QString::number(s.state) || s.errorCode != s.state
                || s.startTime.date().day() != s.state)
                ++mixed;
        }
    });
    // The values go 1, 2, 3, 4, 1 and so on, so neighbouring snapshots differ in all four fields.
    // A reader that caught state 3 with the text 2 would be counted.
    for (int i = 0; i < 20000; ++i)
        publish(1 + i % 4);
    stop = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

TEST(ServerSettingsPointer, HoldsTheSharedSettings)
{
    TScratchEnv env;
    EXPECT_EQ(GetServerSettings(), nullptr);
    auto settings = std::make_shared<TQVSSettings>(env.IniFile());
    SetServerSettings(settings);
    EXPECT_EQ(GetServerSettings(), settings);
    std::shared_ptr<Quorvel::TQVSettingsBase> base = GetServerSettings();
    EXPECT_EQ(base->GetSettingsPath(), env.Path(QStringLiteral("QuorvelServer/")));
    // The pointer is global to the process, so it is cleared before the scratch environment ends
    // and before another test expects it to be null.
    SetServerSettings(nullptr);
    EXPECT_EQ(GetServerSettings(), nullptr);
}
