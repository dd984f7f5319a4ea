// TEthernetServer: TLS material checks with their error texts, the port-in-use
// text, the hand-over of accepted descriptors on plain and TLS listeners, and
// a fleet connecting at once while the listener is busy.
#include "server/ethernetserver.h"
#include "tests/support/testcerts.h"
#include "tests/support/testsupport.h"

#include <QSslSocket>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

using Quorvel::Server::TEthernetServer;

namespace {

class EthernetServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        s_cert = QvTest::MakeTestCertificate(s_dir->filePath(QStringLiteral("tls")));
        QvTest::WriteFileBytes(s_dir->filePath(QStringLiteral("empty.pem")), QByteArray());
        QvTest::WriteFileBytes(s_dir->filePath(QStringLiteral("junk.pem")),
                               QByteArray("-----BEGIN PRIVATE KEY-----\nnot base64\n"));
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static QString Path(const char *name) { return s_dir->filePath(QLatin1String(name)); }

    static QTemporaryDir *s_dir;
    static QvTest::TestCertificate s_cert;
};

QTemporaryDir *EthernetServerTest::s_dir = nullptr;
QvTest::TestCertificate EthernetServerTest::s_cert;

TEST_F(EthernetServerTest, Start_ReportsEachBadTlsFileInKeyThenCertificateOrder)
{
    ASSERT_FALSE(s_cert.keyPath.isEmpty()) << "openssl could not make a certificate";
    const QString missing = Path("missing.pem");
    struct Case
    {
        QString key, certificate;
        QStringList errors;
    } const cases[] = {
        {missing, s_cert.certificatePath, {"Invalid Private Key path"}},
        {Path("empty.pem"), s_cert.certificatePath, {"Invalid Private Key provided"}},
        {Path("junk.pem"), s_cert.certificatePath, {"Invalid Private Key provided"}},
        // a certificate where the key belongs is no key
        {s_cert.certificatePath, s_cert.certificatePath, {"Invalid Private Key provided"}},
        {s_cert.keyPath, missing, {"Invalid Certificate path"}},
        {s_cert.keyPath, Path("empty.pem"), {"Invalid Certificate provided"}},
        {missing, missing, {"Invalid Private Key path", "Invalid Certificate path"}},
        {QString(), Path("junk.pem"), {"Invalid Private Key path", "Invalid Certificate provided"}},
    };
    for (const Case &c : cases) {
        const quint16 port = QvTest::FreeTcpPort();
        TEthernetServer server(port, nullptr, nullptr, true, c.key, c.certificate);
        EXPECT_FALSE(server.Start()) << c.key.toStdString() << " " << c.certificate.toStdString();
        EXPECT_EQ(server.GetErrors(), c.errors) << c.key.toStdString();
        EXPECT_FALSE(server.isListening());
        EXPECT_TRUE(server.GetPrivateKey().isNull() || c.errors.size() == 1);
    }
}

TEST_F(EthernetServerTest, Start_LoadsTlsMaterialAndClearsEarlierErrors)
{
    ASSERT_FALSE(s_cert.keyPath.isEmpty());
    TEthernetServer broken(QvTest::FreeTcpPort(), nullptr, nullptr, true, Path("missing.pem"),
                           s_cert.certificatePath);
    EXPECT_FALSE(broken.Start());

    TEthernetServer server(QvTest::FreeTcpPort(), nullptr, nullptr, true, s_cert.keyPath,
                           s_cert.certificatePath);
    ASSERT_TRUE(server.Start()) << server.GetErrors().join(", ").toStdString();
    EXPECT_TRUE(server.GetErrors().isEmpty());
    EXPECT_TRUE(server.IsTls());
    EXPECT_FALSE(server.GetPrivateKey().isNull());
    EXPECT_FALSE(server.GetCertificate().isNull());
    // A second start re-examines the files and listens again.
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.isListening());
}

TEST_F(EthernetServerTest, Start_NamesThePortHeldByAnotherProgram)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    TEthernetServer server(holder.serverPort(), nullptr, nullptr, false, QString(), QString());
    EXPECT_FALSE(server.Start());
    EXPECT_EQ(server.GetErrors(),
              QStringList{QStringLiteral("Unable to start HTTP server on port %1").arg(holder.serverPort())});
}

TEST_F(EthernetServerTest, AcceptedConnections_AreHandedOverAsDescriptors)
{
    // The receiver owns each descriptor: here it adopts them into sockets
    // and greets the peer, as a connection thread would.
    std::vector<QTcpSocket *> adopted;
    const quint16 port = QvTest::FreeTcpPort();
    TEthernetServer server(
        port,
        [&](unsigned fd) {
            auto *s = new QTcpSocket;
            ASSERT_TRUE(s->setSocketDescriptor(static_cast<qintptr>(fd)));
            s->write("hello");
            adopted.push_back(s);
        },
        nullptr, false, QString(), QString());
    ASSERT_TRUE(server.Start());

    QTcpSocket a, b;
    a.connectToHost(QHostAddress::LocalHost, port);
    b.connectToHost(QHostAddress::LocalHostIPv6, port); // listens on IPv6 too
    QTRY_COMPARE_WITH_TIMEOUT(adopted.size(), size_t(2), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(a.bytesAvailable() >= 5 && b.bytesAvailable() >= 5, 10000);
    EXPECT_EQ(a.readAll(), QByteArray("hello"));
    EXPECT_FALSE(server.hasPendingConnections()); // nothing queued beside the hand-over
    for (QTcpSocket *s : adopted)
        delete s;
}

TEST_F(EthernetServerTest, FleetConnectingWhileTheListenerIsBusy_IsHeldByTheKernelUntilAccepted)
{
    // The listener's thread does not turn its events here, as when it is
    // busy starting sessions: every connection must still complete in the
    // kernel's queue rather than be left half-open.
    constexpr int kDevices = 300;
    const quint16 port = QvTest::FreeTcpPort();
    TEthernetServer server(port, [](unsigned descriptor) { ::close(int(descriptor)); }, nullptr, false, QString(), QString());
    ASSERT_TRUE(server.Start());

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> clients;
    for (int i = 0; i < kDevices; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        clients.push_back({fd, POLLOUT, 0});
    }
    // A refused or dropped opening stays unanswered for a second at least.
    int connected = 0;
    QElapsedTimer waited;
    waited.start();
    while (connected < kDevices && !waited.hasExpired(800)) {
        ::poll(clients.data(), clients.size(), 50);
        connected = 0;
        for (const pollfd &client : clients) {
            int error = -1;
            socklen_t length = sizeof error;
            if ((client.revents & POLLOUT) && ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0
                && error == 0)
                ++connected;
        }
    }
    // The kernel's own cap (4096 by default) bounds what any listener gets.
    QFile cap(QStringLiteral("/proc/sys/net/core/somaxconn"));
    const int kernelCap = cap.open(QIODevice::ReadOnly) ? cap.readAll().trimmed().toInt() : kDevices;
    EXPECT_EQ(connected, std::min(kDevices, kernelCap + 1));
    for (const pollfd &client : clients)
        ::close(client.fd);
}

TEST_F(EthernetServerTest, AcceptedConnectionWithoutReceiver_IsClosed)
{
    const quint16 port = QvTest::FreeTcpPort();
    TEthernetServer server(port, nullptr, nullptr, false, QString(), QString());
    ASSERT_TRUE(server.Start());
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::UnconnectedState, 10000);
}

TEST_F(EthernetServerTest, TlsListener_MaterialServesAHandshake)
{
    ASSERT_FALSE(s_cert.keyPath.isEmpty());
    QSslSocket *serverSide = nullptr;
    TEthernetServer *listener = nullptr;
    const quint16 port = QvTest::FreeTcpPort();
    TEthernetServer server(
        port,
        [&](unsigned fd) {
            serverSide = new QSslSocket;
            serverSide->setSocketDescriptor(static_cast<qintptr>(fd));
            serverSide->setPrivateKey(listener->GetPrivateKey());
            serverSide->setLocalCertificate(listener->GetCertificate());
            serverSide->startServerEncryption();
        },
        nullptr, true, s_cert.keyPath, s_cert.certificatePath);
    listener = &server;
    ASSERT_TRUE(server.Start());

    QSslSocket client;
    client.setPeerVerifyMode(QSslSocket::VerifyPeer);
    client.setCaCertificates({server.GetCertificate()});
    client.connectToHostEncrypted(QStringLiteral("localhost"), port);
    QTRY_VERIFY_WITH_TIMEOUT(client.isEncrypted(), 15000);
    delete serverSide;
}

} // namespace
