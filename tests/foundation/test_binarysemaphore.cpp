// The owner-less lock: time-outs while taken, a release from another thread,
// and the hand-over of what the taker wrote.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <thread>

#include "foundation/binarysemaphore.h"

using Quorvel::TBinarySemaphore;

TEST(BinarySemaphore, TakenSemaphoreTimesOutEvenForTheThreadThatTookIt)
{
    TBinarySemaphore semaphore;
    ASSERT_TRUE(semaphore.TryAcquire(0));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(semaphore.TryAcquire(50));
    EXPECT_GE(clock.elapsed(), 40);
    semaphore.Release();
    EXPECT_TRUE(semaphore.TryAcquire(0));
}

TEST(BinarySemaphore, ReleaseFromAnotherThreadHandsOverWhatTheHolderWrote)
{
    // Taken on one thread and released on another, as a command's sender
    // and the thread that delivers its result do; the text written under
    // the semaphore must reach the next taker whole (a ThreadSanitizer
    // build checks the hand-over).
    TBinarySemaphore semaphore;
    QString shared;
    std::atomic<int> rounds{0};
    constexpr int kRounds = 200;
    ASSERT_TRUE(semaphore.TryAcquire(-1));
    std::thread releaser([&] {
        for (int i = 0; i < kRounds; ++i) {
            while (rounds.load() == i)
                std::this_thread::yield();
            shared = QStringLiteral("round %1").arg(i + 1);
            semaphore.Release();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ++rounds;
        ASSERT_TRUE(semaphore.TryAcquire(60000));
        EXPECT_EQ(shared, QStringLiteral("round %1").arg(i + 1));
    }
    releaser.join();
}
