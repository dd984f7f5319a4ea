// Socket transport: the request bytes, adopted sockets and a real loopback link.
#include "comms/commsethernet.h"
#include "tests/comms/commstestsupport.h"

#include <gtest/gtest.h>

using namespace Quorvel;

// Checks the exact bytes of a GET request without a network: MakeRequest only builds text, so
// neither transport here needs an open connection.
TEST(CommsEthernet, RequestTextTable)
{
    QTcpSocket unconnected;
    TCommsEthernet adopted(nullptr, &unconnected);
    // The empty host explains the bare "Host: " header in the expected text below.
    adopted.SetHost(QString(), 0);
    // An escape that is already complete, such as %3A, passes through unchanged, while a percent
    // sign without two hex digits after it is itself escaped: "a%2" becomes "a%252". A missing
    // leading slash is added once. Characters outside ASCII go out as UTF-8, so U+00E4 becomes
    // %C3%A4.
    struct Case {
        const char *command;
        const char *target;
    } cases[] = {
        {"status.cgi?", "/status.cgi?"},
        {"/status.cgi?", "/status.cgi?"},
        {"FR.cgi?P=sd%3A%5Cuserlist.txt", "/FR.cgi?P=sd%3A%5Cuserlist.txt"},
        {"messages.cgi?value=a b", "/messages.cgi?value=a%20b"},
        {"config.cgi?dateTime&d=2360085&t=1262896&write", "/config.cgi?dateTime&d=2360085&t=1262896&write"},
        {"log.cgi?downloadInternal&initial=24&size=20&showIndex&vp",
         "/log.cgi?downloadInternal&initial=24&size=20&showIndex&vp"},
        {"messages.cgi?value=a%2", "/messages.cgi?value=a%252"},
        {"messages.cgi?value=\"x\"", "/messages.cgi?value=%22x%22"},
        {"config.cgi?x=\xe4", "/config.cgi?x=%C3%A4"},
    };
    for (const Case &c : cases) {
        // The command must be read as Latin-1, because the lone byte E4 in the last case is not
        // valid UTF-8.
        EXPECT_EQ(adopted.MakeRequest(QString::fromLatin1(c.command)),
                  QStringLiteral("GET ") + QLatin1String(c.target)
                      + QStringLiteral(" HTTP/1.1\r\nHost: \r\nConnection: keep-alive\r\nConnection: qvu-keep-alive\r\n\r\n"))
            << c.command;
    }
    TCommsEthernet own;
    own.SetHost(QStringLiteral("device.example"), 26000);
    // The line break straight after the name shows that port 26000 is left out of the Host header.
    EXPECT_TRUE(own.MakeRequest(QStringLiteral("status.cgi?")).contains(QStringLiteral("\r\nHost: device.example\r\n")));
    EXPECT_EQ(own.MaxCommandLength(), 110);
    own.SetExtendedCommandLength(true);
    EXPECT_EQ(own.MaxCommandLength(), 422);
}

TEST(CommsEthernet, AdoptedSocketIsConnectedAtOnceAndOutlivesTheManager)
{
    QvTest::TRecordingPeer peer;
    // On the heap and without a parent, so that its lifetime is the test's to decide and not tied
    // to the API object's scope below.
    auto *socket = new QTcpSocket;
    socket->connectToHost(QHostAddress::LocalHost, peer.Port());
    ASSERT_TRUE(socket->waitForConnected(10000));
    {
        // The inner scope makes the API's destructor run while the socket is still open, which the
        // check after the block depends on.
        TCommsAPI api(nullptr, socket);
        EXPECT_TRUE(api.IsConnected());
        EXPECT_TRUE(api.GetConfig().GetHost().isEmpty());
        EXPECT_EQ(api.GetConfig().GetPort(), 0);
        EXPECT_EQ(api.GetConfig().GetAccessLevel(), 128);
        EXPECT_EQ(api.GetConfig().GetType(), int(TCommsManagerSettings::Ethernet));
        TStatus status;
        api.GetStatus(status);
        // Exactly one request has arrived, so adopting the socket put nothing on the wire before
        // the status query.
        ASSERT_EQ(peer.requests.size(), 1);
        EXPECT_EQ(peer.requests.first(),
                  QByteArray("GET /status.cgi? HTTP/1.1\r\nHost: \r\nConnection: keep-alive\r\nConnection: qvu-keep-alive\r\n\r\n"));
    }
    EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
    delete socket;

    // Adoption does not imply a link: a socket that was never connected leaves the manager
    // unconnected.
    QTcpSocket closed;
    TCommsManager onClosed(nullptr, &closed);
    EXPECT_FALSE(onClosed.IsConnected());
}

TEST(CommsEthernet, PeerClosingMidCommandGivesLostConnection)
{
    QvTest::TRecordingPeer peer;
    // The status command has to stay unanswered, otherwise it could finish before the peer closes
    // and no connection would be lost in the middle of it.
    peer.silent = true;
    TCommsAPI api;
    ASSERT_TRUE(QvTest::ConnectTo(api, peer.Port()));
    TCommsManagerResult result;
    bool done = false;
    api.GetStatusAsync([&](TCommsManagerResult r) {
        result = r;
        done = true;
    });
    // Closing before the request has arrived would test a different case, so the test waits until
    // the peer has recorded it.
    ASSERT_TRUE(QvTest::WaitUntil([&] { return peer.requests.size() == 1; }));
    peer.Socket()->close();
    ASSERT_TRUE(QvTest::WaitUntil([&] { return done; }));
    EXPECT_EQ(result.GetReply().GetErrorCode(), TCommsBase::LostConnection);
    EXPECT_EQ(result.GetError(), QStringLiteral("Lost connection"));
    EXPECT_FALSE(api.IsConnected());
}

// The simulated device's faults against a real client: a drop after a number
// of answered requests loses the link until it is opened again; garbage in
// place of a reply, or data enciphered with a key nobody has, fails the
// command without spoiling the next reply on the same link.
TEST(CommsEthernet, DeviceFaultsFailOnlyTheCommandsTheyHit)
{
    QvTest::TSimDeviceSession device;
    ASSERT_TRUE(device.Start());
    TStatus status;

    // With a limit of 2, the first two status reads are answered and the third loses the link.
    device.sim.Ok(QStringLiteral("set all fault=dropafter:2"));
    EXPECT_TRUE(device.api->GetStatus(status).IsSuccess());
    EXPECT_TRUE(device.api->GetStatus(status).IsSuccess());
    const TCommsManagerResult dropped = device.api->GetStatus(status);
    EXPECT_EQ(dropped.GetReply().GetErrorCode(), TCommsBase::LostConnection);
    EXPECT_FALSE(device.api->IsConnected());
    ASSERT_TRUE(device.api->OpenConnectionBlocking());
    EXPECT_TRUE(device.api->GetStatus(status).IsSuccess());

    device.sim.Ok(QStringLiteral("set all fault=garbage"));
    // A short timeout bounds the wait for a reply that garbage may never complete.
    device.api->GetEthernetTransport()->SetReplyTimeout(200);
    const TCommsManagerResult junk = device.api->GetStatus(status);
    EXPECT_FALSE(junk.IsSuccess());
    device.sim.Ok(QStringLiteral("set all fault=none"));
    // Garbage may or may not cost the link. Both outcomes are accepted, and the link is reopened
    // only if it is gone.
    if (!device.api->IsConnected()) {
        ASSERT_TRUE(device.api->OpenConnectionBlocking());
    }
    // Emptied so that the serial checked below must come from the new reply and not from an
    // earlier read.
    status = TStatus();
    const TCommsManagerResult clean = device.api->GetStatus(status);
    ASSERT_TRUE(clean.IsSuccess()) << clean.GetError().toStdString();
    EXPECT_EQ(status.GetSerial(), QStringLiteral("10000001"));

    // An enciphered reply with no usable payload key here fails (code 11);
    // with the key it reads back as the device's file.
    const QString userList = QStringLiteral("sd:\\userlist.txt");
    device.sim.Ok(QStringLiteral("set all encrypt=on"));
    // The key is set through a free function and not on the device session. The two checks before
    // it is put back are non-fatal, so a failure there still restores it.
    SetDevicePayloadKey(QByteArray());
    const TCommsManagerResult keyless = device.api->ReadFile(userList, 0);
    EXPECT_EQ(keyless.GetReply().GetErrorCode(), TCommsBase::UndecipherableReply);
    EXPECT_FALSE(keyless.IsSuccess());
    SetDevicePayloadKey(QvTest::TestPayloadKey());
    const TCommsManagerResult file = device.api->ReadFile(userList, 0);
    ASSERT_TRUE(file.IsSuccess()) << file.GetError().toStdString();
    EXPECT_TRUE(file.GetData().startsWith("1001,Ann,Smith,0\n"));

    // Data enciphered under a key nobody has cannot be told from data by
    // the cipher; what it deciphers to never reads as log records.
    device.sim.Ok(QStringLiteral("log #0 reset 0"));
    device.sim.Ok(QStringLiteral("log #0 add 10"));
    device.sim.Ok(QStringLiteral("set all undecipherable=on"));
    TDeviceLog log;
    device.api->ReadInternalLog(log, TLogRecordNo(0), 10, TCommsAPI::LogShowIndex);
    EXPECT_EQ(log.GetRowCount(), 0);
    device.sim.Ok(QStringLiteral("set all undecipherable=off"));
    // The same log object is filled again, now with the ten records added above.
    ASSERT_TRUE(device.api->ReadInternalLog(log, TLogRecordNo(0), 10, TCommsAPI::LogShowIndex).IsSuccess());
    EXPECT_EQ(log.GetRowCount(), 10);
}
