// The shared read connections: threads borrowing at once never hold more
// connections than the pool's capacity and each gets a working one; a
// thread that borrows inside its own borrow gets the same connection (never
// waiting for a second), while another thread waits for it to be given
// back; a connection that could not be opened is opened again when it is
// next lent; the process-wide pool is one per database while anyone holds
// it; connections are opened one at a time, so what the pool promises to
// those counting free descriptors never counts the descriptors of more than
// one connection twice.
#include "data/readpool.h"
#include "data/svsdatabase.h"
#include "tests/data/logstoretestsupport.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace Quorvel::Database;
using namespace QvTest;

namespace {

TEST(ReadConnectionPool, ThreadsBorrowingAtOnceShareAtMostTheCapacityAndEachReads)
{
    TLogStoreEnv store;
    store.AddDevice(QStringLiteral("20000001"));
    constexpr int kThreads = 8;
    constexpr int kBorrows = 25;
    for (const int capacity : {1, 3}) {
        SCOPED_TRACE(capacity);
        TReadConnectionPool pool(store.Env().Settings(), store.Env().Profile(), capacity);
        std::atomic<int> holding{0};
        std::atomic<int> mostHolding{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kBorrows; ++i) {
                    const TReadConnectionPool::TLease lease = pool.Borrow();
                    const int now = ++holding;
                    int most = mostHolding;
                    while (now > most && !mostHolding.compare_exchange_weak(most, now)) {
                    }
                    const TQKSQLResult read = lease->GetBackend()->ExecFirst(
                        QStringLiteral("SELECT serial FROM Devices"));
                    if (!read.IsOk() || read.GetRecord().value(0).toString() != QStringLiteral("20000001"))
                        ++failures;
                    --holding;
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(failures, 0);
        EXPECT_LE(mostHolding, capacity);
        EXPECT_LE(pool.GetOpenCount(), capacity);
        EXPECT_EQ(pool.GetLeaseCount(), kThreads * kBorrows);
    }
}

TEST(ReadConnectionPool, BorrowInsideABorrowGetsTheSameConnectionWhileOtherThreadsWait)
{
    TLogStoreEnv store;
    TReadConnectionPool pool(store.Env().Settings(), store.Env().Profile(), 1);
    std::future<TQVSDatabase *> other;
    {
        const TReadConnectionPool::TLease outer = pool.Borrow();
        {
            const TReadConnectionPool::TLease inner = pool.Borrow();
            EXPECT_EQ(&*inner, &*outer);
        }
        // The inner lease's end gives nothing back: the connection is still
        // this thread's, and another thread waits for it.
        other = std::async(std::launch::async, [&pool] {
            const TReadConnectionPool::TLease lease = pool.Borrow();
            return &*lease;
        });
        EXPECT_EQ(other.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        EXPECT_EQ(pool.GetOpenCount(), 1);
    }
    EXPECT_NE(other.get(), nullptr);
    EXPECT_EQ(pool.GetOpenCount(), 1);
}

TEST(ReadConnectionPool, AConnectionThatCouldNotBeOpenedIsOpenedAgainWhenNextLent)
{
    TLogStoreEnv store;
    store.AddDevice(QStringLiteral("20000001"));
    // The file's folder is missing at first, as a file that cannot be opened
    // (the process at its open-file limit, say) would be.
    const QFileInfo stored(store.Env().Profile().GetDatabaseName());
    const QString later = stored.absolutePath() + QStringLiteral("/later");
    TQKSQLSettings profile = store.Env().Profile();
    profile.SetDatabaseName(later + QStringLiteral("/") + stored.fileName());
    TReadConnectionPool pool(store.Env().Settings(), profile, 2);
    // What the pool will still open is left for it by those that count free
    // descriptors: a file and its journal for each connection not open.
    EXPECT_EQ(pool.DescriptorsToCome(), 4);
    {
        const TReadConnectionPool::TLease lease = pool.Borrow();
        EXPECT_FALSE(lease->IsOpen());
    }
    EXPECT_EQ(pool.DescriptorsToCome(), 4);
    {
        TQVSDatabase writer(store.Env().Settings(), store.Env().Profile());
        ASSERT_TRUE(writer.GetBackend()->Exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")).IsOk());
    }
    ASSERT_TRUE(QDir().mkpath(later));
    ASSERT_TRUE(QFile::copy(stored.absoluteFilePath(), profile.GetDatabaseName()));
    const TReadConnectionPool::TLease lease = pool.Borrow();
    ASSERT_TRUE(lease->IsOpen());
    const TQKSQLResult read = lease->GetBackend()->ExecFirst(QStringLiteral("SELECT serial FROM Devices"));
    ASSERT_TRUE(read.IsOk()) << read.GetErrorText().toStdString();
    EXPECT_EQ(read.GetRecord().value(0).toString(), QStringLiteral("20000001"));
    EXPECT_EQ(pool.GetOpenCount(), 1);
    EXPECT_EQ(pool.DescriptorsToCome(), 2);
}

TEST(ReadConnectionPool, ThreadsOpeningConnectionsAtOnceAreNeverPromisedMoreThanOneConnectionTwice)
{
    TLogStoreEnv store;
    store.AddDevice(QStringLiteral("20000001"));
    constexpr int kCapacity = 8;
    constexpr int kDescriptorsPerConnection = 2; // the file and its journal
    TReadConnectionPool pool(store.Env().Settings(), store.Env().Profile(), kCapacity);
    {
        // The first connection opens what every other one shares (the
        // journal's index).
        const TReadConnectionPool::TLease first = pool.Borrow();
        ASSERT_TRUE(first->IsOpen());
    }
    const int base = QvTest::OpenDescriptors() + pool.DescriptorsToCome();
    // Every thread keeps its connection until all have one, so the pool
    // opens all of them while they ask at once; meanwhile what is open and
    // what is promised are counted together, again and again.
    std::atomic<int> holding{0};
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    int most = base;
    std::thread counter([&] {
        while (!done) {
            const int open = QvTest::OpenDescriptors();
            most = std::max(most, open + pool.DescriptorsToCome());
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kCapacity; ++t) {
        threads.emplace_back([&] {
            const TReadConnectionPool::TLease lease = pool.Borrow();
            if (!lease->IsOpen())
                ++failures;
            ++holding;
            while (holding < kCapacity)
                std::this_thread::yield();
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    done = true;
    counter.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(pool.GetOpenCount(), kCapacity);
    EXPECT_EQ(pool.DescriptorsToCome(), 0);
    EXPECT_LE(most, base + kDescriptorsPerConnection) << "at the start " << base;
}

} // namespace
