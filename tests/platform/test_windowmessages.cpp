// The window-message source: signals delivered on the owning thread and the
// handlers put back afterwards. In the threads program: the source takes
// its signals through a socket pair (platform/signalpipe.cpp).
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <csignal>

#include "platform/windowmessages.h"
#include "tests/support/waituntil.h"

using namespace Quorvel::Platform;

namespace {

TEST(WindowMessages, OnlyCloseAndQuitEndTheProgramAndOnlyWhenAllowed)
{
    // Quitting takes three things together: one of two messages, quitOnClose set and no visible
    // tear-off. So 0x0010 with true, false quits, while turning either flag round stops it.
    struct Case
    {
        quint32 message;
        bool quitOnClose;
        bool tearOffVisible;
        bool quits;
    } cases[] = {
        {0x0010, true, false, true},   {0x0012, true, false, true},
        {0x0011, true, false, false},  {0x0013, true, false, false},
        {0x0000, true, false, false},  {0x0002, true, false, false},
        {0x0110, true, false, false},  {0x0010, false, false, false},
        {0x0012, false, false, false}, {0x0010, true, true, false},
        {0x0012, true, true, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ShouldQuitOnMessage(c.message, c.quitOnClose, c.tearOffVisible), c.quits)
            << std::hex << c.message << " quitOnClose " << c.quitOnClose << " tearOff " << c.tearOffVisible;
    }
}

TEST(WindowMessages, SignalsMapToMessages)
{
    EXPECT_EQ(WindowMessageForSignal(SIGTERM), WindowMessageClose);
    EXPECT_EQ(WindowMessageForSignal(SIGHUP), WindowMessageClose);
    EXPECT_EQ(WindowMessageForSignal(SIGINT), WindowMessageQuit);
    // Zero is the answer for a signal without a mapping, and the table above shows that 0x0000
    // does not quit.
    EXPECT_EQ(WindowMessageForSignal(SIGUSR1), 0u);
}

TEST(WindowMessageSource, DeliversSignalsOnTheOwningThreadAndRestoresHandlersAfterwards)
{
    // sigaction with a null new action only reads, so the handler in place before the source is
    // recorded without changing it.
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    {
        // The inner block ends both sources before the handler is read again below.
        TWindowMessageSource source;
        // Going on without an active source could be fatal: SIGTERM with its default action ends
        // the test program.
        ASSERT_TRUE(source.IsActive());
        TWindowMessageSource second; // only one per process
        EXPECT_FALSE(second.IsActive());

        QSignalSpy spy(&source, &TWindowMessageSource::messageArrived);
        ::raise(SIGTERM);
        ::raise(SIGHUP);
        ::raise(SIGINT);
        // Delivery need not be immediate, hence the wait; the assertion also keeps the spy.at
        // calls below from indexing past the recorded signals.
        ASSERT_TRUE(QvTest::WaitUntil([&] { return spy.count() == 3; }, 10000)) << spy.count();
        EXPECT_EQ(spy.at(0).at(0).toUInt(), WindowMessageClose);
        EXPECT_EQ(spy.at(1).at(0).toUInt(), WindowMessageClose);
        EXPECT_EQ(spy.at(2).at(0).toUInt(), WindowMessageQuit);
    }
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);

    TWindowMessageSource later; // the slot is free again
    EXPECT_TRUE(later.IsActive());
}

} // namespace
