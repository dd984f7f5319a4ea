// Command manager: blocking sends from the owner and another thread, the
// lock that serialises them, long commands and configuration changes.
#include "comms/commsmanager.h"
#include "tests/comms/commstestsupport.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

using namespace Quorvel;

namespace {

// The first test queues this page twice and looks for its serial number in the returned data.
const QByteArray kStatusPage = QvTest::SuccessPage("status.cgi", "<Serial value=\"00001234\"/>\r\n");

/** Runs fn on a new thread while this thread serves its events. */
template <typename TFn>
void RunOnOtherThread(TFn fn)
{
    // Set on the finishing thread (a direct connection), read on this one.
    std::atomic<bool> finished{false};
    // The lambda holds fn by reference, so this function must not return before the thread has
    // ended; wait() below sees to that.
    QThread *thread = QThread::create([&] { fn(); });
    QObject::connect(thread, &QThread::finished, [&finished] { finished = true; });
    thread->start();
    // Going straight to wait() would stop event handling here while fn runs. EXPECT rather than
    // ASSERT lets the join and the delete run even after the 60 seconds are over.
    EXPECT_TRUE(QvTest::WaitUntil([&] { return finished.load(); }, 60000)) << "the other thread's work never ended";
    // finished is emitted just before the thread really ends, and deleting a running QThread
    // crashes the program. After the join the caller can also read what fn wrote.
    thread->wait();
    delete thread;
}

} // namespace

TEST(CommsManager, BlockingSendGivesTheSameResultFromAnyThread)
{
    QvTest::TRecordingPeer peer;
    peer.replies = {kStatusPage, kStatusPage};
    TCommsManager manager;
    ASSERT_TRUE(QvTest::ConnectTo(manager, peer.Port()));
    const TCommsManagerResult owner = manager.SendCommandBlocking(TCommsCommand(&manager, QStringLiteral("status.cgi")));
    TCommsManagerResult other;
    // The first send has already returned, so the two threads use the manager in turn, not at
    // once.
    RunOnOtherThread([&] { other = manager.SendCommandBlocking(TCommsCommand(&manager, QStringLiteral("status.cgi"))); });
    ASSERT_TRUE(owner.IsSuccess()) << owner.GetError().toStdString();
    EXPECT_TRUE(other.IsSuccess()) << other.GetError().toStdString();
    EXPECT_EQ(owner.GetData(), other.GetData());
    EXPECT_TRUE(owner.GetData().contains("00001234"));
    // Two requests show that the second result came from the peer and not from a kept copy of the
    // first.
    EXPECT_EQ(peer.requests.size(), 2);
}

TEST(CommsManager, SecondSenderFailsAfterTheLockTimeOutAndSendsNothing)
{
    QvTest::TRecordingPeer peer;
    peer.silent = true;
    TCommsManager manager;
    ASSERT_TRUE(QvTest::ConnectTo(manager, peer.Port()));
    // The first command must hold the lock for longer than the second sender is willing to wait.
    // With a shorter reply timeout the lock would come free and the second command would be sent.
    manager.GetEthernetTransport()->SetReplyTimeout(4000);
    bool firstDone = false;
    manager.SendCommand(TCommsCommand(&manager, QStringLiteral("status.cgi")),
                        [&firstDone](TCommsManagerResult) { firstDone = true; });
    TCommsManagerResult second;
    qint64 waited = 0;
    RunOnOtherThread([&] {
        QElapsedTimer clock;
        clock.start();
        second = manager.SendCommandBlocking(TCommsCommand(&manager, QStringLiteral("diagnostics.cgi")));
        waited = clock.elapsed();
    });
    EXPECT_FALSE(second.IsSuccess());
    EXPECT_EQ(second.GetError(), QStringLiteral("Failed to grab manager mutex"));
    // The lower bound shows that the sender waited for the lock and was not refused at once.
    EXPECT_GE(waited, 900);
    // While the lock is held, settings cannot change either.
    EXPECT_FALSE(manager.SetConfig(manager.GetConfig()));
    EXPECT_EQ(peer.requests.size(), 1);
    // The pending callback writes to a local, so it has to run before the test ends. The count
    // after it shows that the refused command was not kept back and sent once the lock was free.
    ASSERT_TRUE(QvTest::WaitUntil([&] { return firstDone; }));
    EXPECT_EQ(peer.requests.size(), 1);
}

TEST(CommsManager, LongCommandSplitsDataIntoRequestsThatFit)
{
    QvTest::TRecordingPeer peer;
    TCommsManager manager;
    ASSERT_TRUE(QvTest::ConnectTo(manager, peer.Port()));
    TCommsCommandLong upload(&manager);
    // 6 + 61 characters, then "&d=": 40 characters of room in every request.
    upload.startCommand.SetCommand(QStringLiteral("s.cgi?") + QString(61, QLatin1Char('x')));
    upload.dataCommand.SetCommand(QStringLiteral("a.cgi?") + QString(61, QLatin1Char('y')));
    upload.finishCommand.SetCommand(QStringLiteral("f.cgi"));
    upload.dataName = QStringLiteral("d");
    QString letters;
    // A repeating alphabet exposes lost or swapped pieces, and plain letters need no escapes, so
    // each takes one character of a request.
    for (int i = 0; i < 250; ++i)
        letters += QChar('a' + i % 26);
    upload.data = letters;
    const TCommsManagerResult result = manager.SendCommandLongBlocking(upload);
    ASSERT_TRUE(result.IsSuccess()) << result.GetError().toStdString();
    const QStringList targets = peer.Targets();
    // 250 letters at 40 a request make six full pieces and one of 10. The start command carries
    // the first piece, six data commands the others, and the finish command comes last: 1 + 6 + 1
    // = 8.
    ASSERT_EQ(targets.size(), 8);
    EXPECT_TRUE(targets.first().startsWith(QStringLiteral("/s.cgi?")));
    QString sent;
    for (int i = 0; i < 7; ++i) {
        // The leading slash of the target does not count towards the 110 characters of a command.
        EXPECT_LE(targets[i].size() - 1, 110);
        sent += targets[i].section(QStringLiteral("&d="), 1);
    }
    EXPECT_EQ(targets[6].section(QStringLiteral("&d="), 1).size(), 10);
    EXPECT_EQ(sent, letters);
    EXPECT_EQ(targets[7], QStringLiteral("/f.cgi?"));
}

TEST(CommsManager, LongCommandStopsAtTheFirstFailedRequest)
{
    QvTest::TRecordingPeer peer;
    peer.replies = {QvTest::SuccessPage("s.cgi"),
                    "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<a.cgi><success value=\"0\"/><error value=\"Disk Full\"/></a.cgi>"};
    TCommsManager manager;
    ASSERT_TRUE(QvTest::ConnectTo(manager, peer.Port()));
    TCommsCommandLong upload(&manager);
    upload.startCommand.SetCommand(QStringLiteral("s.cgi"));
    upload.dataCommand.SetCommand(QStringLiteral("a.cgi"));
    upload.finishCommand.SetCommand(QStringLiteral("f.cgi"));
    upload.dataName = QStringLiteral("d");
    // "s.cgi?d=" leaves 102 of 110 characters, so 400 would need four pieces and a finish command,
    // five requests in all. Seeing two shows that the upload ended with data left and without the
    // finish command.
    upload.data = QString(400, QLatin1Char('q'));
    const TCommsManagerResult result = manager.SendCommandLongBlocking(upload);
    EXPECT_FALSE(result.IsSuccess());
    EXPECT_EQ(result.GetError(), QStringLiteral("Disk Full"));
    EXPECT_EQ(peer.requests.size(), 2);
}

TEST(CommsManager, LongCommandWithoutRoomForDataIsRefusedAtOnce)
{
    QvTest::TRecordingPeer peer;
    TCommsManager manager;
    ASSERT_TRUE(QvTest::ConnectTo(manager, peer.Port()));
    TCommsCommandLong upload(&manager);
    upload.startCommand.SetCommand(QStringLiteral("s.cgi"));
    // 6 + 102 = 108 characters, and "&d=" would make 111, over the limit of 110. The start command
    // alone has room, but not for all 300 characters, so the refusal has to come before it is
    // sent.
    upload.dataCommand.SetCommand(QStringLiteral("a.cgi?") + QString(102, QLatin1Char('z')));
    upload.dataName = QStringLiteral("d");
    upload.data = QString(300, QLatin1Char('q'));
    const TCommsManagerResult result = manager.SendCommandLongBlocking(upload);
    EXPECT_FALSE(result.IsSuccess());
    EXPECT_TRUE(result.GetError().contains(QStringLiteral("no room")));
    // A request sent by mistake needs time to arrive, or the empty list would prove nothing.
    QvTest::HoldStill(50);
    EXPECT_TRUE(peer.requests.isEmpty());
    // The lock was never taken: the manager still works.
    EXPECT_TRUE(manager.SendCommandBlocking(TCommsCommand(&manager, QStringLiteral("s.cgi"))).IsSuccess());
}
