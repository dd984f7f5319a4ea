// TEthernetServer: TLS material checks with their error texts, the port-in-use
// text, the hand-over of accepted descriptors on plain and TLS listeners, and
// a whole fleet queued while the listener is busy, and connections waiting
// while the process has no descriptor left: closed, counted, and accepting
// resumes once descriptors are free again.
#include "server/ethernetserver.h"
#include "tests/support/testcerts.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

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
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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
        TEthernetServer server(0, nullptr, nullptr, true, c.key, c.certificate);
        EXPECT_FALSE(server.Start()) << c.key.toStdString() << " " << c.certificate.toStdString();
        EXPECT_EQ(server.GetErrors(), c.errors) << c.key.toStdString();
        EXPECT_FALSE(server.isListening());
        EXPECT_TRUE(server.GetPrivateKey().isNull() || c.errors.size() == 1);
    }
}

TEST_F(EthernetServerTest, Start_LoadsTlsMaterialAndClearsEarlierErrors)
{
    ASSERT_FALSE(s_cert.keyPath.isEmpty());
    TEthernetServer broken(0, nullptr, nullptr, true, Path("missing.pem"),
                           s_cert.certificatePath);
    EXPECT_FALSE(broken.Start());

    TEthernetServer server(0, nullptr, nullptr, true, s_cert.keyPath,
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
    TEthernetServer server(
        0,
        [&](unsigned fd) {
            auto *s = new QTcpSocket;
            ASSERT_TRUE(s->setSocketDescriptor(static_cast<qintptr>(fd)));
            s->write("hello");
            adopted.push_back(s);
        },
        nullptr, false, QString(), QString());
    ASSERT_TRUE(server.Start());
    const quint16 port = server.serverPort();

    QTcpSocket a, b;
    a.connectToHost(QHostAddress::LocalHost, port);
    b.connectToHost(QHostAddress::LocalHostIPv6, port); // listens on IPv6 too
    ASSERT_TRUE(QvTest::WaitUntil([&] { return adopted.size() == 2; }, 10000)) << adopted.size();
    ASSERT_TRUE(QvTest::WaitUntil([&] { return a.bytesAvailable() >= 5 && b.bytesAvailable() >= 5; }, 10000));
    EXPECT_EQ(a.readAll(), QByteArray("hello"));
    EXPECT_FALSE(server.hasPendingConnections()); // nothing queued beside the hand-over
    for (QTcpSocket *s : adopted)
        delete s;
}

TEST_F(EthernetServerTest, AcceptedConnectionWithoutReceiver_IsClosed)
{
    TEthernetServer server(0, nullptr, nullptr, false, QString(), QString());
    ASSERT_TRUE(server.Start());
    const quint16 port = server.serverPort();
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(QvTest::WaitUntil([&] { return peer.state() == QAbstractSocket::UnconnectedState; }, 10000))
        << peer.state();
}

TEST_F(EthernetServerTest, TlsListener_MaterialServesAHandshake)
{
    ASSERT_FALSE(s_cert.keyPath.isEmpty());
    QSslSocket *serverSide = nullptr;
    TEthernetServer *listener = nullptr;
    TEthernetServer server(
        0,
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
    const quint16 port = server.serverPort();

    QSslSocket client;
    client.setPeerVerifyMode(QSslSocket::VerifyPeer);
    QSslConfiguration clientTls = client.sslConfiguration();
    clientTls.setCaCertificates({server.GetCertificate()});
    client.setSslConfiguration(clientTls);
    client.connectToHostEncrypted(QStringLiteral("localhost"), port);
    EXPECT_TRUE(QvTest::WaitUntil([&] { return client.isEncrypted(); }, 15000)) << client.errorString().toStdString();
    delete serverSide;
}

} // namespace

namespace {

// Connections fully established and waiting in a listening socket's own
// accept queue (the kernel's count for that socket alone, so no other
// test's connection on the machine is in it); -1 when it cannot be read.
int AcceptQueueLength(qintptr listening)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(int(listening), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state != TCP_LISTEN)
        return -1;
    return int(info.tcpi_unacked); // for a listener: the connections queued for accept
}

TEST(EthernetServerQueue, AFleetConnectingAtOnceIsQueuedWholeWhileTheListenerIsBusy)
{
    // The listener's thread is busy (no events run) while 300 devices
    // connect: each connection must be fully established and waiting, none
    // left half-open, and every one is handed over once events run.
    std::atomic<int> handed{0};
    TEthernetServer server(0, [&](unsigned fd) { ++handed; ::close(int(fd)); }, nullptr, false, {}, {});
    ASSERT_TRUE(server.Start());
    const quint16 port = server.serverPort();
    constexpr int kDevices = 300;
    std::vector<std::unique_ptr<QTcpSocket>> devices;
    for (int i = 0; i < kDevices; ++i) {
        devices.push_back(std::make_unique<QTcpSocket>());
        devices.back()->connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(devices.back()->waitForConnected(QvTest::kDefaultWaitMs)) << i;
    }
    // The kernel's own cap (net.core.somaxconn, 4096 by default) bounds
    // what any listener can hold.
    QFile cap(QStringLiteral("/proc/sys/net/core/somaxconn"));
    const int kernelCap = cap.open(QIODevice::ReadOnly) ? cap.readAll().trimmed().toInt() : kDevices;
    EXPECT_EQ(AcceptQueueLength(server.socketDescriptor()), std::min(kDevices, kernelCap + 1));
    EXPECT_TRUE(QvTest::WaitUntil([&] { return handed == kDevices; }, 30000)) << handed;
}

TEST(EthernetServerDescriptors, PromisedDescriptorsCountAsOpenUntilTheirOwnerWithdrawsThem)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_NE(limit.rlim_cur, RLIM_INFINITY);
    const int reserve = TEthernetServer::DescriptorReserve();
    // All but one of the free descriptors outside the reserve are promised.
    const int free = int(limit.rlim_cur) - TEthernetServer::OpenDescriptorCount() - reserve;
    ASSERT_GT(free, 2);
    std::atomic<int> promised{free - 1};
    const int owner = 0, other = 0;
    TEthernetServer::SetPromisedDescriptors(&owner, [&promised] { return promised.load(); });
    EXPECT_TRUE(TEthernetServer::HasDescriptorHeadroom(1));
    EXPECT_FALSE(TEthernetServer::HasDescriptorHeadroom(2));
    promised = free - 2; // one descriptor fewer promised: one more free
    EXPECT_TRUE(TEthernetServer::HasDescriptorHeadroom(2));
    // Only the owner withdraws them.
    TEthernetServer::SetPromisedDescriptors(&other, nullptr);
    EXPECT_FALSE(TEthernetServer::HasDescriptorHeadroom(3));
    TEthernetServer::SetPromisedDescriptors(&owner, nullptr);
    EXPECT_TRUE(TEthernetServer::HasDescriptorHeadroom(free));
}

TEST(EthernetServerDescriptors, ConnectionsWaitingWithoutAFreeDescriptorAreClosedAndAcceptingResumes)
{
    std::atomic<int> handed{0};
    TEthernetServer server(0, [&](unsigned fd) { ++handed; ::close(int(fd)); }, nullptr, false, {}, {});
    ASSERT_TRUE(server.Start());
    const quint16 port = server.serverPort();
    constexpr int kWaiting = 5;
    std::vector<int> peers;
    for (int i = 0; i < kWaiting; ++i)
        peers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Not one descriptor left: every number below the limit is taken, so
    // the listener's accept fails for each peer.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit full = saved;
    full.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &full), 0);
    EXPECT_FALSE(TEthernetServer::HasDescriptorHeadroom(1));
    for (int peer : peers)
        EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << strerror(errno);
    const bool refused = QvTest::WaitUntil([&] { return server.GetRefusedCount() == kWaiting; }, 20000);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(refused) << server.GetRefusedCount();
    EXPECT_EQ(handed, 0);
    for (int peer : peers) {
        char byte = 0;
        EXPECT_LE(::recv(peer, &byte, 1, 0), 0) << "the waiting connection was closed";
        ::close(peer);
    }
    EXPECT_TRUE(TEthernetServer::HasDescriptorHeadroom(1));

    // With descriptors free again the listener accepts after its back-off.
    QTcpSocket device;
    device.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(QvTest::WaitUntil([&] { return handed == 1; }, 20000));
    EXPECT_EQ(server.GetRefusedCount(), kWaiting);
}

} // namespace
