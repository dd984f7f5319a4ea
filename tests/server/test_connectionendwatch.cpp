// The watch that tells a waiting session its connection has ended: it calls
// once for a peer that closes, half-closes or resets, never after Forget, and
// Forget waits for a call already running.
#include "server/connectionendwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/waituntil.h"

using Quorvel::Server::TConnectionEndWatch;

namespace {

struct TPair
{
    int ours = -1;
    int peer = -1;
    TPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            ours = fds[0];
            peer = fds[1];
        }
    }
    ~TPair()
    {
        if (ours >= 0)
            ::close(ours);
        if (peer >= 0)
            ::close(peer);
    }
    void ClosePeer()
    {
        ::close(peer);
        peer = -1;
    }
};

} // namespace

TEST(ConnectionEndWatch, CallsOnceWhenThePeerGoesWhateverWayItGoes)
{
    struct TCase
    {
        const char *name;
        void (*end)(TPair &);
    };
    const TCase cases[] = {
        {"close", [](TPair &pair) { pair.ClosePeer(); }},
        {"shutdown of its sending side", [](TPair &pair) { ::shutdown(pair.peer, SHUT_WR); }},
        {"close with unread data ours", [](TPair &pair) {
             // Bytes waiting to be read are not an end.
             ASSERT_EQ(::write(pair.peer, "x", 1), 1);
             pair.ClosePeer();
         }},
    };
    TConnectionEndWatch watch;
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.name);
        TPair pair;
        ASSERT_GE(pair.ours, 0);
        std::atomic<int> calls{0};
        const quint64 token = watch.Watch(pair.ours, [&] { ++calls; });
        ASSERT_NE(token, 0u);
        c.end(pair);
        EXPECT_TRUE(QvTest::WaitUntil([&] { return calls == 1; }));
        EXPECT_TRUE(QvTest::WaitUntil([&] { return watch.WatchedCount() == 0; }));
        watch.Forget(token); // after the call: nothing left to do
        EXPECT_EQ(calls, 1);
    }
}

TEST(ConnectionEndWatch, DataFromThePeerIsNoEndAndAForgottenWatchIsNeverCalled)
{
    TConnectionEndWatch watch;
    TPair pair;
    TPair marker; // watched after the first: its call shows the watch ran past
    std::atomic<int> calls{0};
    std::atomic<bool> markerCalled{false};
    const quint64 token = watch.Watch(pair.ours, [&] { ++calls; });
    ASSERT_NE(token, 0u);
    ASSERT_EQ(::write(pair.peer, "data", 4), 4);
    watch.Forget(token);
    pair.ClosePeer();
    ASSERT_NE(watch.Watch(marker.ours, [&] { markerCalled = true; }), 0u);
    marker.ClosePeer();
    ASSERT_TRUE(QvTest::WaitUntil([&] { return markerCalled.load(); }));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(watch.WatchedCount(), 0u);
}

TEST(ConnectionEndWatch, ForgetWaitsForACallThatHasBegun)
{
    TConnectionEndWatch watch;
    TPair pair;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    const quint64 token = watch.Watch(pair.ours, [&] {
        entered.set_value();
        released.wait();
        finished = true;
    });
    pair.ClosePeer();
    entered.get_future().wait();
    std::atomic<bool> forgotten{false};
    std::thread forgetter([&] {
        watch.Forget(token);
        forgotten = true;
    });
    // The call is still running: Forget must not have returned. Held still
    // only so that a wrong return has the chance to show.
    QvTest::HoldStill(100);
    EXPECT_FALSE(forgotten.load());
    release.set_value();
    forgetter.join();
    EXPECT_TRUE(finished.load());
}

TEST(ConnectionEndWatch, ADescriptorThatCannotBeWatchedIsSaid)
{
    TConnectionEndWatch watch;
    EXPECT_EQ(watch.Watch(-1, [] {}), 0u);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[1]);
    const int closed = pipeFds[1];
    EXPECT_EQ(watch.Watch(closed, [] {}), 0u); // closed descriptor
    ::close(pipeFds[0]);
    EXPECT_EQ(watch.WatchedCount(), 0u);
}
