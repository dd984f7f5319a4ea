// Device command catalogue: the exact request of every command, the checks
// that send nothing, the item-39 merge, and every command against the
// simulated device over TCP and over TLS.
#include "comms/commsapi.h"
#include "tests/comms/commstestsupport.h"
#include "tests/support/runprogram.h"
#include "tests/support/testsupport.h"

#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

/** A client on an adopted connection to a recording peer, as the server's
 *  sessions run (empty Host line). */
struct TPeerClient {
    // Members are destroyed in reverse order, so the client goes before the socket it was given,
    // and the socket before the peer at its other end.
    QvTest::TRecordingPeer peer;
    QTcpSocket socket;
    std::unique_ptr<TCommsAPI> api;
    bool Start()
    {
        socket.connectToHost(QHostAddress::LocalHost, peer.Port());
        // Blocks for at most ten seconds. The connection completes in the listening socket's
        // queue, so the peer need not have handled it yet; it does so once events run.
        if (!socket.waitForConnected(10000))
            return false;
        // The client gets a socket that is already connected, so it has nothing to open and must
        // report itself connected at once.
        api = std::make_unique<TCommsAPI>(nullptr, &socket);
        return api->IsConnected();
    }
};

/** Accepts one device connection, plain or TLS, the way the server does. */
class TDeviceAcceptor : public QTcpServer
{
public:
    // An empty certFile selects plain TCP, and keyFile matters only when certFile is set. Set both
    // before a device connects, because the choice is made for each connection as it arrives.
    QString certFile, keyFile;
    // The sockets in order of arrival. incomingConnection does not queue them as pending
    // connections, so nextPendingConnection would not return them. They are children of the
    // acceptor, which must therefore outlive the clients that use them.
    QList<QTcpSocket *> accepted;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (certFile.isEmpty()) {
            auto *socket = new QTcpSocket(this);
            socket->setSocketDescriptor(descriptor);
            accepted << socket;
            return;
        }
        auto *ssl = new QSslSocket(this);
        ssl->setSocketDescriptor(descriptor);
        ssl->setLocalCertificate(certFile);
        ssl->setPrivateKey(keyFile);
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        // This only starts the handshake, which goes on in the event loop. The socket is thus in
        // the accepted list before it is encrypted, and a test has to wait for isEncrypted before
        // it sends commands.
        ssl->startServerEncryption();
        accepted << ssl;
    }
};

bool MakeCertificate(const QString &folder, QString *cert, QString *key)
{
    *cert = folder + QStringLiteral("/cert.pem");
    *key = folder + QStringLiteral("/key.pem");
    return QvTest::RunProgram(QStringLiteral("openssl"),
                              {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                               QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), *key,
                               QStringLiteral("-out"), *cert, QStringLiteral("-days"), QStringLiteral("1"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                               QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")})
           == 0;
}

/** Every catalogue command against a simulated device: each succeeds and
 *  the records carry the device's values. */
void RunWholeCatalogue(TCommsAPI &api, QvTest::TSimDeviceProcess &sim)
{
    // Taken before the commands run, since a later one gives the device a new serial number. A
    // failed ASSERT leaves this function only, not the test that called it.
    const QString serial = sim.Serial();
    TStatus status;
    auto r = api.GetStatus(status);
    ASSERT_TRUE(r.IsSuccess()) << r.GetError().toStdString();
    EXPECT_EQ(status.GetSerial(), serial);
    EXPECT_EQ(status.GetFirmware(), QStringLiteral("1.08.00"));

    TDiagnostics diagnostics;
    ASSERT_TRUE(api.GetDiagnostics(diagnostics).IsSuccess());
    EXPECT_EQ(diagnostics.GetSerial(), serial);
    EXPECT_EQ(diagnostics.GetLogRecord(), 0);
    EXPECT_TRUE(diagnostics.GetRtcDateTime().isValid());

    TPlatformInfo platform;
    EXPECT_TRUE(api.GetPlatform(platform).IsSuccess());
    EXPECT_EQ(platform.GetType(), 3);

    TConfigItems items;
    ASSERT_TRUE(api.GetAllConfigItems(items).IsSuccess());
    EXPECT_EQ(items.GetItem(6).GetValue(), 10u);
    // The item is written and then read back, so a write that was acknowledged but not carried out
    // shows up.
    TConfigItem item(12, 5);
    ASSERT_TRUE(api.SetConfigItem(item, true, false).IsSuccess());
    TConfigItem readBack;
    ASSERT_TRUE(api.GetConfigItem(12, readBack).IsSuccess());
    EXPECT_EQ(readBack.GetValue(), 5u);
    // Item 39 takes the merging path: the client first reads the current value and then writes the
    // merged one, so this single call makes two exchanges.
    EXPECT_TRUE(api.SetConfigItem(TConfigItem(39, 0x00800000u), true, true).IsSuccess());
    EXPECT_TRUE(api.SetConfigItems({TConfigItem(12, 6), TConfigItem(13, 1)}).IsSuccess());

    TSampleSystemStatus ssStatus;
    EXPECT_TRUE(api.GetSampleSystemStatus(ssStatus).IsSuccess());
    EXPECT_EQ(ssStatus.GetSerial(), QStringLiteral("SS") + serial);
    TSSConfigItems ssItems;
    ASSERT_TRUE(api.GetAllSampleSystemItems(ssItems).IsSuccess());
    EXPECT_EQ(ssItems.GetItem(3).GetValue(), 30);
    EXPECT_TRUE(api.SetSampleSystemItem(TSSConfigItem(3, 31)).IsSuccess());

    // Three days back, so that a clock left at the present time would miss by about 259200
    // seconds. The tolerance of five seconds covers what passes between setting and reading.
    const QDateTime target = QDateTime::currentDateTime().addDays(-3);
    ASSERT_TRUE(api.SetDateTime(target, false).IsSuccess());
    ASSERT_TRUE(api.GetDiagnostics(diagnostics).IsSuccess());
    EXPECT_LE(std::abs(diagnostics.GetRtcDateTime().secsTo(target)), 5);

    // Commands checked for success alone. They run in this order over one connection, so those
    // after RestartDevice also show that the link still works. SetSerialNumber changes what the
    // status check after the loop reads.
    const std::function<TCommsManagerResult()> simple[] = {
        [&] { return api.ClearMirroredLog(); },       [&] { return api.ClearSDCardLog(); },
        [&] { return api.ClearImages(); },            [&] { return api.Calibrate(); },
        [&] { return api.TestSDCard(); },             [&] { return api.TestPrinter(); },
        [&] { return api.ClearErrors(); },            [&] { return api.RestartDevice(); },
        [&] { return api.WriteConfig(); },            [&] { return api.SetSampleSystemDefaults(); },
        [&] { return api.SendSampleSystemCommand2(); }, [&] { return api.SendSampleSystemCommand3(); },
        [&] { return api.ReloadEmailSettings(); },    [&] { return api.SetEmailDefaults(); },
        [&] { return api.SendEmailLMT(); },           [&] { return api.SendEmailLOG(); },
        [&] { return api.SendEmailFML(); },           [&] { return api.SendEmailLastResult(); },
        [&] { return api.SendConfigCdDefault(); },    [&] { return api.SendConfigCdTestValid(); },
        [&] { return api.SendConfigCdTestError(); },  [&] { return api.SetBarometer(1013); },
        [&] { return api.SetRtcCompensation(-3); },   [&] { return api.PressKey(Qt::Key_Up, true); },
        [&] { return api.ClearInternalLog(); },       [&] { return api.SetSerialNumber(QStringLiteral("1234")); },
    };
    for (const auto &command : simple) {
        const TCommsManagerResult result = command();
        // A failing command is reported with its error and the loop goes on, so one run shows all
        // the failures.
        EXPECT_TRUE(result.IsSuccess()) << result.GetError().toStdString();
    }
    EXPECT_TRUE(api.GetStatus(status).IsSuccess());
    // The serial number 1234 is padded to eight digits before it is sent, so the device reports
    // 00001234.
    EXPECT_EQ(status.GetSerial(), QStringLiteral("00001234"));

    bool asyncDone = false;
    TCommsManagerResult asyncResult;
    // The callback writes to the locals above, so the function waits for the flag before it looks
    // at the result.
    api.GetDiagnosticsAsync([&](TCommsManagerResult result) {
        asyncResult = result;
        asyncDone = true;
    });
    ASSERT_TRUE(QvTest::WaitUntil([&] { return asyncDone; }));
    EXPECT_TRUE(asyncResult.IsSuccess());
    // The asynchronous form takes no record to fill; its caller gets the page text in GetData and
    // has to parse it.
    EXPECT_TRUE(asyncResult.GetData().contains("<LogRecord"));
}

} // namespace

// Compares the request line that reached the peer with the full expected text, so a change in
// parameter order, escaping or padding fails here.
TEST(CommsAPI, RequestTextOfEachCommand)
{
    TPeerClient client;
    ASSERT_TRUE(client.Start());
    TCommsAPI &api = *client.api;
    struct Case {
        // Returns nothing because the outcome is not looked at: the peer's default page holds no
        // values for a record, and this test is about the text sent.
        std::function<void()> send;
        // Date and time are written as if their decimal digits were hexadecimal, then sent as
        // decimal numbers: 2024-03-15 becomes 0x240315, which is 2360085, and 13:45:30 becomes
        // 0x134530, which is 1262896. Paths are percent-encoded including colon, slash and
        // backslash, so the space in "a b.txt" travels as %20.
        const char *target;
    } cases[] = {
        {[&] { TStatus s; api.GetStatus(s); }, "/status.cgi?"},
        {[&] { TDiagnostics d; api.GetDiagnostics(d); }, "/diagnostics.cgi?"},
        {[&] { TPlatformInfo p; api.GetPlatform(p); }, "/diagnostics.cgi?platform"},
        {[&] { TConfigItem i; api.GetConfigItem(7, i); }, "/config.cgi?getItem=7"},
        {[&] { TConfigItems i; api.GetAllConfigItems(i); }, "/config.cgi?getAllItems"},
        {[&] { TSampleSystemStatus s; api.GetSampleSystemStatus(s); }, "/sampleSystem.cgi?status"},
        {[&] { TSSConfigItems i; api.GetAllSampleSystemItems(i); }, "/sampleSystem.cgi?getAllItems"},
        {[&] { api.SetDateTime(QDateTime(QDate(2024, 3, 15), QTime(13, 45, 30)), false); },
         "/config.cgi?dateTime&d=2360085&t=1262896&write"},
        {[&] { api.SetDateTime(QDateTime(QDate(2024, 3, 15), QTime(13, 45, 30)), true); },
         "/config.cgi?dateTime&d=2360085&t=1262896&dtCal&write"},
        {[&] { api.SetSerialNumber(QStringLiteral("1234")); }, "/config.cgi?serial=00001234"},
        {[&] { api.SetConfigItem(TConfigItem(8, 3), true, true); }, "/config.cgi?setItem=8&value=3&write"},
        {[&] { api.SetConfigItem(TConfigItem(8, 3), false, false); }, "/config.cgi?setItem=8&value=3"},
        {[&] { api.SetBarometer(1013); }, "/config.cgi?barometer=1013&write"},
        {[&] { api.SetRtcCompensation(-4); }, "/config.cgi?dtCal30=-4&write"},
        {[&] { api.SetSampleSystemItem(TSSConfigItem(3, 31)); }, "/sampleSystem.cgi?setItem=3&value=31"},
        {[&] { api.PressKey(Qt::Key_Up, true); }, "/diagnostics.cgi?button=U"},
        {[&] { api.PressKey(Qt::Key_Left, false); }, "/diagnostics.cgi?button=c"},
        {[&] { api.SendSampleSystemCommand2(); }, "/sampleSystem.cgi?setCommand=2&size=0&data=00"},
        {[&] { api.SendSampleSystemCommand3(); }, "/sampleSystem.cgi?setCommand=3&size=0&data=00"},
        {[&] { api.SendConfigCdDefault(); }, "/config.cgi?cdDefault"},
        {[&] { api.ClearInternalLog(); }, "/log.cgi?clearInternal"},
        {[&] { api.RestartDevice(); }, "/diagnostics.cgi?Restart"},
        {[&] { api.ReadFile(QStringLiteral("sd:\\userlist.txt"), 0); }, "/FR.cgi?P=sd%3A%5Cuserlist.txt"},
        {[&] { api.RemoveFile(QStringLiteral("sd:/a b.txt")); }, "/FO.cgi?RM&P=sd%3A%2Fa%20b.txt"},
        {[&] { TDirectoryListing l; api.ListDirectory(QStringLiteral("sd:\\SVCLOGS\\"), l); },
         "/FO.cgi?LS&P=sd%3A%5CSVCLOGS%5C"},
        {[&] { TDeviceMessages m; api.GetMessages(m); }, "/messages.cgi?readAll"},
        {[&] { api.GetServerKey(); }, "/login.cgi?getServerKey"},
        {[&] { api.SendLogin(QStringLiteral("4242"), 128); }, "/login.cgi?hashed&password=4242"},
        {[&] { api.SendLogin(QStringLiteral("4242"), 1); }, "/login.cgi?factory&password=4242"},
    };
    for (const Case &c : cases) {
        // The peer goes on collecting for the whole test, so the list is emptied to leave just the
        // request of this command.
        client.peer.requests.clear();
        c.send();
        // Stops the test on a wrong count, because an empty list has no first element to compare
        // on the next line. Two requests for one command would fail here as well.
        ASSERT_EQ(client.peer.Targets().size(), 1) << c.target;
        EXPECT_EQ(client.peer.Targets().first(), QString::fromLatin1(c.target));
    }
}

// The peer would answer a request with success, so a case that lost its check in the client would
// show up as a success. The values lie just outside what is accepted: a day that February 2024
// lacks, the last minute before 1970 and a serial number of nine digits.
TEST(CommsAPI, ChecksThatFailBeforeSendingAnything)
{
    TPeerClient client;
    ASSERT_TRUE(client.Start());
    TCommsAPI &api = *client.api;
    struct Case {
        std::function<TCommsManagerResult()> send;
        // An unknown id is not kept: TConfigItem(200) becomes id -1 with value 0, so the message
        // shows those two and not 200.
        const char *error;
    } cases[] = {
        {[&] { return api.SetDateTime(QDateTime(QDate(2024, 2, 30), QTime(1, 0)), false); }, "Date/Time is invalid"},
        {[&] { return api.SetDateTime(QDateTime(QDate(1969, 12, 31), QTime(23, 59)), false); }, "Date/Time is invalid"},
        {[&] { return api.SetSerialNumber(QStringLiteral("100000000")); }, "Invalid serial number"},
        {[&] { return api.SetSerialNumber(QStringLiteral("-5")); }, "Invalid serial number"},
        {[&] { return api.SetSerialNumber(QStringLiteral("12a")); }, "Invalid serial number"},
        {[&] { return api.PressKey(Qt::Key_A, false); }, "Invalid key"},
        {[&] { return api.SetConfigItem(TConfigItem(200), true, false); }, "Invalid Config Item: -1 - 0"},
        {[&] { return api.SetSampleSystemItem(TSSConfigItem(77)); }, "Invalid SS Config Item: -1 - 0"},
    };
    for (const Case &c : cases) {
        const TCommsManagerResult result = c.send();
        EXPECT_FALSE(result.IsSuccess()) << c.error;
        EXPECT_EQ(result.GetError(), QString::fromLatin1(c.error));
    }
    // The list is not cleared between cases, so this one check covers them all.
    EXPECT_TRUE(client.peer.requests.isEmpty());
}

TEST(CommsAPI, ItemThirtyNineKeepsTheBitsThisLevelMayNotChange)
{
    TPeerClient client;
    ASSERT_TRUE(client.Start());
    // The merge needs two replies in this order: the first gives the device's current value to the
    // read, the second acknowledges the write.
    client.peer.replies = {QvTest::SuccessPage("config.cgi", "<item value=\"39\">2684354560</item>\r\n"),
                           QvTest::SuccessPage("config.cgi")};
    // Current 0xA0000000; requested 0x40000001 at the basic level: bit 0 may
    // change, bits 29 to 31 may not.
    ASSERT_TRUE(client.api->SetConfigItem(TConfigItem(39, 0x40000001u), true, true).IsSuccess());
    // The top three bits stay as the device has them, binary 101, so the requested bit 30 is
    // dropped. Bit 0 comes from the request. The result is 0xA0000001, which is 2684354561.
    EXPECT_EQ(client.peer.Targets(), (QStringList{QStringLiteral("/config.cgi?getItem=39"),
                                                  QStringLiteral("/config.cgi?setItem=39&value=2684354561&write")}));
    client.peer.requests.clear();
    // Item 40 is not merged, so it goes out in one request with no read before it. The reply list
    // is used up by now and the peer answers with its default page.
    ASSERT_TRUE(client.api->SetConfigItem(TConfigItem(40, 7), true, true).IsSuccess());
    EXPECT_EQ(client.peer.Targets().size(), 1);
}

TEST(CommsAPI, ReadingCommandsLeaveTheirRecordAloneOnFailure)
{
    TPeerClient client;
    ASSERT_TRUE(client.Start());
    // The HTTP status is 200 although the command failed. The refusal is inside the page, and the
    // device's own text reaches the caller through GetDeviceError.
    client.peer.replies = {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<status.cgi><success value=\"0\"/><error value=\"Busy\"/></status.cgi>"};
    // A known serial number, so that a record reset or half filled by the failed read would be
    // noticed.
    TStatus status(QStringLiteral("00000042"));
    const TCommsManagerResult result = client.api->GetStatus(status);
    EXPECT_FALSE(result.IsSuccess());
    EXPECT_EQ(result.GetDeviceError(), QStringLiteral("Busy"));
    EXPECT_EQ(status.GetSerial(), QStringLiteral("00000042"));

    TConfigItem item;
    client.peer.replies = {QvTest::SuccessPage("config.cgi", "<item value=\"8\">1</item>\r\n")};
    // The reply is a success but carries item 8, not the one asked for. Success therefore says
    // only that the exchange worked; a caller has to check IsValid before it uses the item.
    EXPECT_TRUE(client.api->GetConfigItem(200, item).IsSuccess());
    EXPECT_FALSE(item.IsValid());
    EXPECT_EQ(item.GetId(), -1);
}

// A poll that gets the page it got before touches neither the page nor the
// status; a changed page is parsed; a failing or broken page stays a
// failure however often it comes and leaves the page and status held.
TEST(CommsAPI, StatusPollParsesOnlyAPageThatChanged)
{
    TPeerClient client;
    ASSERT_TRUE(client.Start());
    const QByteArray first = QvTest::SuccessPage("status.cgi", "<Serial value=\"00000042\"/>\r\n");
    const QByteArray second = QvTest::SuccessPage("status.cgi", "<Serial value=\"00000043\"/>\r\n");
    const QByteArray busy =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<status.cgi><success value=\"0\"/><error value=\"Busy\"/></status.cgi>";
    // The page reports success but its XML is broken, so the failure has to come from parsing and
    // not from the success element.
    const QByteArray broken = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<status.cgi><success value=\"1\"/><Serial </status.cgi>";
    // One reply for each poll below, in order. A poll added or removed in between shifts all the
    // later ones.
    client.peer.replies = {first, first, second, busy, busy, broken, broken, second};
    TStatus status;
    // The caller holds the last good page between polls, and a new reply is compared with it. It
    // starts empty, so the first poll counts as changed.
    QByteArray page;
    bool changed = false;
    ASSERT_TRUE(client.api->GetStatusIfChanged(status, page, changed).IsSuccess());
    EXPECT_TRUE(changed);
    EXPECT_EQ(status.GetSerial(), QStringLiteral("00000042"));

    status = TStatus(QStringLiteral("00000001")); // left alone while the page stays
    ASSERT_TRUE(client.api->GetStatusIfChanged(status, page, changed).IsSuccess());
    EXPECT_FALSE(changed);
    EXPECT_EQ(status.GetSerial(), QStringLiteral("00000001"));

    ASSERT_TRUE(client.api->GetStatusIfChanged(status, page, changed).IsSuccess());
    EXPECT_TRUE(changed);
    EXPECT_EQ(status.GetSerial(), QStringLiteral("00000043"));

    // Polled twice because a failed page must not be stored as the last one seen. If it were, the
    // second poll would find it unchanged and report success.
    for (int i = 0; i < 2; ++i) {
        const TCommsManagerResult result = client.api->GetStatusIfChanged(status, page, changed);
        EXPECT_FALSE(result.IsSuccess());
        EXPECT_EQ(result.GetDeviceError(), QStringLiteral("Busy"));
        EXPECT_EQ(status.GetSerial(), QStringLiteral("00000043"));
    }
    // The same rule for a page that cannot be parsed: the repeat must fail again and must not be
    // taken for an unchanged page.
    for (int i = 0; i < 2; ++i) {
        const TCommsManagerResult result = client.api->GetStatusIfChanged(status, page, changed);
        EXPECT_FALSE(result.IsSuccess()) << i;
        EXPECT_EQ(result.GetError(), QStringLiteral("Badly Formed XML"));
        EXPECT_FALSE(changed);
    }
    // The held page is still the second one after four failures, so the poll skips parsing and
    // this marker serial survives.
    status = TStatus(QStringLiteral("00000001"));
    ASSERT_TRUE(client.api->GetStatusIfChanged(status, page, changed).IsSuccess());
    EXPECT_FALSE(changed); // the same page as the last good one
    EXPECT_EQ(status.GetSerial(), QStringLiteral("00000001"));
}

TEST(CommsAPI, WholeCatalogueAgainstTheSimulatedDeviceOverTcp)
{
    QvTest::TSimDeviceSession device;
    // Start also sets the shared payload key on both sides before it connects. Its ASSERT message
    // covers a device program that failed to start.
    ASSERT_TRUE(device.Start()) << device.sim.Error().toStdString();
    RunWholeCatalogue(*device.api, device.sim);
}

TEST(CommsAPI, WholeCatalogueOnAConnectionTheDeviceOpenedOverTls)
{
    QTemporaryDir folder;
    QString cert;
    QString key;
    ASSERT_TRUE(MakeCertificate(folder.path(), &cert, &key));
    TDeviceAcceptor acceptor;
    // Set before listen, so that the device's first connection is already handled as TLS.
    acceptor.certFile = cert;
    acceptor.keyFile = key;
    ASSERT_TRUE(acceptor.listen(QHostAddress::LocalHost, 0));
    QvTest::TSimDeviceProcess sim;
    // The device is the one that connects here, and it gets the self-signed certificate as its own
    // CA. Its port comes from the acceptor, which therefore has to listen first.
    ASSERT_TRUE(sim.Start({QStringLiteral("--connect"), QStringLiteral("127.0.0.1:%1").arg(acceptor.serverPort()),
                           QStringLiteral("--count"), QStringLiteral("1"), QStringLiteral("--tls"),
                           QStringLiteral("--ca"), cert}))
        << sim.Error().toStdString();
    // The handshake needs this thread's event loop, so the test waits here and does not go on with
    // a socket that is still negotiating. The cast holds because a set certFile makes the acceptor
    // create QSslSocket objects.
    ASSERT_TRUE(QvTest::WaitUntil([&] {
        return !acceptor.accepted.isEmpty() && static_cast<QSslSocket *>(acceptor.accepted.first())->isEncrypted();
    }));
    // Declared after the acceptor, so the client is gone before the acceptor deletes the socket.
    TCommsAPI api(nullptr, acceptor.accepted.first());
    ASSERT_TRUE(api.IsConnected());
    RunWholeCatalogue(api, sim);
}
