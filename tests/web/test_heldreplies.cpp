// Replies whose peers read slowly or not at all: once made they are held
// (within their bounds) and sent by the server's thread, so such peers hold
// no client thread, while every reader still gets every byte.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "server/ethernetserver.h"
#include "tests/support/testcerts.h"
#include "tests/support/testsupport.h"
#include "tests/web/tlsclient.h"
#include "tests/web/webtestenv.h"
#include "web/httpserver.h"
#include "web/webconnection.h"

namespace {

using Quorvel::Server::THTTPServer;
using Quorvel::Server::TReplyHolding;
using Quorvel::Server::TWebConnection;

// About 12 MB of CSV: far more than a loopback socket takes while its peer
// reads nothing. Where many peers ask at once, a tenth of it.
constexpr int kRows = 300000;
constexpr int kFewRows = 30000;
const QByteArray kDownload = "GET /deviceLog.cgi?downloadCSV HTTP/1.1\r\n\r\n";
const QByteArray kDownloadAndClose = "GET /deviceLog.cgi?downloadCSV HTTP/1.1\r\nConnection: close\r\n\r\n";
// The peers' receive buffer: they take next to nothing.
constexpr int kSmallBuffer = 4096;

// A connection from a loopback address of its own (127.0.0.x) with a small
// receive buffer that has sent request; -1 when that failed.
int AskFrom(const QByteArray &source, quint16 port, const QByteArray &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.constData(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when bytes have arrived on fd (without taking them).
bool Arrived(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// True when every one of fds was made and has sent its request.
bool AllAsked(const std::vector<int> &fds)
{
    return std::find(fds.begin(), fds.end(), -1) == fds.end();
}

// True when bytes have arrived on every one of fds.
bool AllArrived(const std::vector<int> &fds)
{
    return std::all_of(fds.begin(), fds.end(), [](int fd) { return Arrived(fd); });
}

// The addresses 127.0.0.<first> to 127.0.0.<first + count - 1>.
std::vector<QByteArray> Addresses(int first, int count)
{
    std::vector<QByteArray> addresses;
    for (int i = 0; i < count; ++i)
        addresses.push_back("127.0.0." + QByteArray::number(first + i));
    return addresses;
}

// Reads until `end` has come (true) or the connection ends or fails.
bool ReadUntil(int fd, const QByteArray &end, QByteArray *got)
{
    char buffer[16384];
    while (!got->endsWith(end)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, QvTest::kHangMs) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        got->append(buffer, int(n));
    }
    return true;
}

// Reads every connection until `end` has come on it or it ends or fails,
// taking what arrives on any of them as it comes: a reader that waited for
// the others' whole replies would take nothing for longer than the write
// give-up on a slow machine, and be cut off.
std::vector<QByteArray> ReadAllUntil(const std::vector<int> &fds, const QByteArray &end)
{
    std::vector<QByteArray> got(fds.size());
    std::vector<pollfd> open;
    for (const int fd : fds)
        open.push_back(pollfd{fd, POLLIN, 0});
    char buffer[16384];
    while (!open.empty()) {
        if (::poll(open.data(), open.size(), QvTest::kHangMs) <= 0)
            break;
        for (size_t i = 0; i < open.size();) {
            QByteArray &mine = got[size_t(std::find(fds.begin(), fds.end(), open[i].fd) - fds.begin())];
            ssize_t n = 0;
            if (open[i].revents != 0 && (n = ::recv(open[i].fd, buffer, sizeof buffer, 0)) > 0)
                mine.append(buffer, int(n));
            if ((open[i].revents != 0 && n <= 0) || mine.endsWith(end)) {
                open.erase(open.begin() + long(i));
                continue;
            }
            ++i;
        }
    }
    return got;
}

// Reads until the server ends the connection; *clean: with an orderly end
// after the last byte (never a reset, nor the wait's end).
QByteArray ReadToEnd(int fd, bool *clean)
{
    QByteArray got;
    char buffer[16384];
    *clean = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, QvTest::kHangMs) <= 0)
            return got;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            *clean = n == 0;
            return got;
        }
        got.append(buffer, int(n));
    }
}

// Every one of `rows` rows, in order.
void ExpectAllRows(const QByteArray &reply, int rows = kRows)
{
    ASSERT_TRUE(reply.startsWith("HTTP/1.1 200")) << reply.left(200).constData();
    bool whole = false;
    const QByteArray body = QvTest::Dechunk(reply, &whole);
    EXPECT_TRUE(whole);
    EXPECT_EQ(body.count('\n') + 1, rows) << "received " << reply.size() << " bytes";
    EXPECT_EQ(body.mid(body.lastIndexOf('\n') + 1), "2024-03-05T03:04:05+00:00,1,N,O," + QByteArray::number(rows) + ",,");
}

class HeldReplies : public testing::Test
{
protected:
    void SetUp() override
    {
        saved = TWebConnection::HoldingBounds();
        const QString error = env.MakeShortLogRows(Rows());
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    virtual int Rows() const { return kRows; }

    void TearDown() override
    {
        for (const int fd : clients)
            ::close(fd);
        server.reset();
        TWebConnection::SetHoldingBounds(saved);
    }

    void StartServer(bool tls = false, const std::function<void(THTTPServer &)> &configure = {})
    {
        if (tls)
            certificate = QvTest::MakeTestCertificate(env.dir.path());
        server = std::make_unique<THTTPServer>(0, nullptr, QString(), tls, certificate.keyPath,
                                               certificate.certificatePath);
        // A peer that takes nothing is cut off after the write give-up; here
        // peers wait for others' replies or for the test's next step, which
        // on a busy machine can take longer than the minute it is.
        server->SetWriteGiveUpTime(QvTest::kHangMs);
        if (configure)
            configure(*server);
        ASSERT_TRUE(server->Start());
        port = server->GetServer()->serverPort();
    }

    // One connection from each of sources that has sent request, kept in
    // clients; -1 where that failed.
    std::vector<int> AskEach(const std::vector<QByteArray> &sources, const QByteArray &request)
    {
        std::vector<int> fds;
        for (const QByteArray &source : sources) {
            fds.push_back(AskFrom(source, port, request));
            clients.push_back(fds.back());
        }
        return fds;
    }

    // A download from 127.0.0.2 (*fd) whose writer waited for its reader
    // with much held, read while no thread may make rows
    // (SetDownloadThreads(0)) until the writer has sent all it held and
    // waits for its turn (*got: what was read).
    void AskAndDrainWhileNoRowsAreMade(int *fd, QByteArray *got)
    {
        // More is held in memory than the socket takes at once when its
        // peer reads again; past it the writer waits for its reader.
        constexpr int kHeld = 4 * 1024 * 1024;
        TWebConnection::SetHoldingBounds({kHeld, 16 * 1024 * 1024, 0, 0});
        StartServer();
        *fd = AskFrom("127.0.0.2", port, kDownloadAndClose);
        ASSERT_GE(*fd, 0);
        clients.push_back(*fd);
        // So much is held that the next piece of the reply does not fit:
        // the writer waits for its reader before it makes more.
        ASSERT_TRUE(QvTest::WaitUntil([&] { return TWebConnection::HeldInMemory() > kHeld - 16 * 1024; },
                                      QvTest::kHangMs))
            << TWebConnection::HeldInMemory() << " bytes held";
        server->SetDownloadThreads(0);

        // The reader takes a part, until the writer sends held bytes again:
        // the write that waited goes on and ends with bytes still held, and
        // the writer asks for its turn.
        ASSERT_TRUE(env.RunClient([&] {
            char buffer[16384];
            while (TWebConnection::HeldInMemory() >= kHeld - kHeld / 16) {
                pollfd p{*fd, POLLIN, 0};
                if (::poll(&p, 1, QvTest::kHangMs) <= 0)
                    return false;
                const ssize_t n = ::recv(*fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return false;
                got->append(buffer, int(n));
            }
            return true;
        }));

        // The reader takes everything the server sends; the held bytes come.
        const bool drained = env.RunClient([&] {
            QDeadlineTimer hang(QvTest::kHangMs);
            char buffer[16384];
            while (TWebConnection::HeldInMemory() > 0) {
                if (hang.hasExpired())
                    return false;
                pollfd p{*fd, POLLIN, 0};
                if (::poll(&p, 1, 100) > 0) {
                    const ssize_t n = ::recv(*fd, buffer, sizeof buffer, 0);
                    if (n <= 0)
                        return false;
                    got->append(buffer, int(n));
                }
            }
            return true;
        });
        ASSERT_TRUE(drained) << TWebConnection::HeldInMemory() << " bytes still held, " << got->size() << " read";
    }

    // Nothing is held once every reply has gone or been dropped.
    bool NothingHeld() const
    {
        return TWebConnection::HeldInMemory() == 0 && TWebConnection::HeldInFiles() == 0 &&
               TWebConnection::SpoolFiles() == 0;
    }

    QvTest::TWebTestEnv env;
    QvTest::TestCertificate certificate;
    TReplyHolding saved{};
    quint16 port = 0;
    std::unique_ptr<THTTPServer> server;
    std::vector<int> clients;
};

class ManyHeldReplies : public HeldReplies
{
protected:
    int Rows() const override { return kFewRows; }
};

TEST_F(ManyHeldReplies, UnreadDownloadsOfMoreAddressesThanThreadsLeaveEveryThreadFree)
{
    StartServer();
    constexpr int kAddresses = THTTPServer::kMaxClients + 6;
    for (int i = 0; i < kAddresses; ++i) {
        clients.push_back(AskFrom("127.0.0." + QByteArray::number(2 + i), port, kDownload));
        ASSERT_GE(clients.back(), 0);
    }
    // Every reply has begun, and none holds a thread.
    ASSERT_TRUE(QvTest::WaitUntil([&] {
        for (const int fd : clients) {
            if (!Arrived(fd))
                return false;
        }
        return server->GetClientCount() == 0;
    }, QvTest::kHangMs)) << server->GetClientCount() << " threads held";

    // Another address is served at once.
    const QByteArray page = env.RunClient([&] {
        const int fd = AskFrom("127.0.0.250", port, "GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n");
        QByteArray got;
        ReadUntil(fd, "</html>", &got);
        ::close(fd);
        return got;
    });
    EXPECT_TRUE(page.startsWith("HTTP/1.1 200")) << page.left(200).constData();

    // A peer that reads at last gets every byte.
    QByteArray whole;
    ASSERT_TRUE(env.RunClient([&] { return ReadUntil(clients.front(), "\r\n0000\r\n\r\n", &whole); }));
    ExpectAllRows(whole, kFewRows);
}

TEST_F(ManyHeldReplies, DownloadsBeyondTheirThreadsWaitWhileEveryOtherRequestIsServed)
{
    // Nothing can be held: each download keeps its thread until its peer
    // has read it.
    TWebConnection::SetHoldingBounds({0, 0, 0, 0});
    StartServer(false, [](THTTPServer &server) { server.SetThreadWaitTime(QvTest::kHangMs); });
    const int threads = THTTPServer::DownloadThreads();
    for (int i = 0; i <= threads; ++i) {
        clients.push_back(AskFrom("127.0.0." + QByteArray::number(2 + i), port, kDownloadAndClose));
        ASSERT_GE(clients.back(), 0);
    }
    ASSERT_TRUE(QvTest::WaitUntil([&] { return server->GetClientCount() == threads && server->GetReadyCount() == 1; },
                                  QvTest::kHangMs))
        << server->GetClientCount() << " threads, " << server->GetReadyCount() << " waiting";
    EXPECT_FALSE(Arrived(clients.back()));

    // Other requests, of another address and of one whose download waits,
    // take threads of their own.
    for (const QByteArray &source : {QByteArray("127.0.0.250"), "127.0.0." + QByteArray::number(2 + threads)}) {
        const QByteArray page = env.RunClient([&] {
            const int fd = AskFrom(source, port, "GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n");
            QByteArray got;
            ReadUntil(fd, "</html>", &got);
            ::close(fd);
            return got;
        });
        EXPECT_TRUE(page.startsWith("HTTP/1.1 200")) << source.constData() << ": " << page.left(200).constData();
    }

    // Once one download has been read, the one that waited is made.
    QByteArray first;
    ASSERT_TRUE(env.RunClient([&] { return ReadUntil(clients.front(), "\r\n0000\r\n\r\n", &first); }));
    ExpectAllRows(first, kFewRows);
    const std::vector<QByteArray> replies =
        env.RunClient([&] { return ReadAllUntil({clients.begin() + 1, clients.end()}, "\r\n0000\r\n\r\n"); });
    for (const QByteArray &reply : replies)
        ExpectAllRows(reply, kFewRows);
}

TEST_F(HeldReplies, HeldBytesStayWithinTheirBoundsAndEveryReaderGetsItAll)
{
    // Bounds far below what the replies need: most of them wait with their
    // threads, as without holding.
    TWebConnection::SetHoldingBounds({32 * 1024, 96 * 1024, 512 * 1024, 1024 * 1024});
    StartServer();
    constexpr int kReaders = 6;
    for (int i = 0; i < kReaders; ++i)
        clients.push_back(AskFrom("127.0.0." + QByteArray::number(2 + i), port, kDownloadAndClose));
    ASSERT_TRUE(QvTest::WaitUntil([&] {
        return TWebConnection::HeldInFiles() > 0 && server->GetClientCount() > 0;
    }, QvTest::kHangMs));
    const std::vector<QByteArray> replies = env.RunClient([&] { return ReadAllUntil(clients, "\r\n0000\r\n\r\n"); });
    for (const QByteArray &reply : replies)
        ExpectAllRows(reply);
    EXPECT_LE(TWebConnection::MostHeldInMemory(), 96 * 1024);
    EXPECT_LE(TWebConnection::MostHeldInFiles(), 1024 * 1024);
    EXPECT_TRUE(QvTest::WaitUntil([&] { return NothingHeld() && server->GetSendingCount() == 0; }));
}

TEST_F(HeldReplies, APeerThatResetsWhileItsReplyIsSpooledFreesEverything)
{
    StartServer();
    clients.push_back(AskFrom("127.0.0.2", port, kDownload));
    // The thread makes the whole reply first: on a busy machine under the
    // sanitizers that takes a while.
    ASSERT_TRUE(QvTest::WaitUntil([&] {
        return TWebConnection::SpoolFiles() == 1 && server->GetSendingCount() == 1 && server->GetClientCount() == 0;
    }, QvTest::kHangMs));
    const struct linger hard = {1, 0};
    ::setsockopt(clients.back(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(clients.back());
    clients.clear();
    EXPECT_TRUE(QvTest::WaitUntil([&] { return NothingHeld() && server->GetSendingCount() == 0; }));
}

TEST_F(HeldReplies, AKeptAliveConnectionAsksAgainOnceItsHeldReplyIsRead)
{
    StartServer();
    clients.push_back(AskFrom("127.0.0.2", port, kDownload));
    ASSERT_TRUE(QvTest::WaitUntil([&] { return server->GetSendingCount() == 1 && server->GetClientCount() == 0; },
                                  QvTest::kHangMs));
    const QByteArray first = env.RunClient([&] {
        QByteArray got;
        ReadUntil(clients.back(), "\r\n0000\r\n\r\n", &got);
        return got;
    });
    ExpectAllRows(first);
    const QByteArray second = env.RunClient([&] {
        QByteArray got;
        const QByteArray ask = "GET /index.html HTTP/1.1\r\n\r\n";
        if (::send(clients.back(), ask.constData(), size_t(ask.size()), MSG_NOSIGNAL) == ask.size())
            ReadUntil(clients.back(), "\r\n0000\r\n\r\n", &got);
        return got;
    });
    EXPECT_TRUE(second.startsWith("HTTP/1.1 200")) << second.left(200).constData();
    EXPECT_TRUE(NothingHeld());
}

TEST_F(HeldReplies, ATlsPeerThatReadsOnlyOnceItsThreadIsFreeGetsEveryByte)
{
    StartServer(true);
    QvTest::TTlsClient client;
    ASSERT_TRUE(env.RunClient([&] {
        return client.Connect(port, "127.0.0.2") && client.Send(kDownloadAndClose);
    }));
    ASSERT_TRUE(QvTest::WaitUntil([&] {
        return server->GetSendingCount() == 1 && server->GetClientCount() == 0;
    }, QvTest::kHangMs));
    const QByteArray reply = env.RunClient([&] { return client.ReadUntil("\r\n0000\r\n\r\n", QvTest::kHangMs); });
    ExpectAllRows(reply);
    EXPECT_TRUE(QvTest::WaitUntil([&] { return NothingHeld() && server->GetSendingCount() == 0; }));
}

} // namespace

namespace {

// A client that ends its sending side with its request (a FIN) and reads
// its reply only once the server has made it: the reply is whole, ended
// in order only after its last byte. A peer's end of sending used to mark
// the connection ended: its held reply was dropped (a clean end of a cut
// reply over HTTP/1.0), or reset before it was acknowledged.
TEST_F(HeldReplies, APeerThatHasEndedItsSendingGetsItsWholeReplyBeforeTheEnd)
{
    const struct
    {
        const char *name;
        QByteArray request;
        bool tls;
    } cases[] = {
        {"HTTP/1.0, framed by the close", "GET /deviceLog.cgi?downloadCSV HTTP/1.0\r\n\r\n", false},
        {"HTTP/1.1, Connection: close", kDownloadAndClose, false},
        {"HTTP/1.1 kept alive", kDownload, false},
        {"HTTP/1.0 over TLS", "GET /deviceLog.cgi?downloadCSV HTTP/1.0\r\n\r\n", true},
        {"HTTP/1.1 kept alive over TLS", kDownload, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StartServer(c.tls);
        QvTest::TTlsClient tlsClient;
        int fd = -1;
        if (c.tls) {
            ASSERT_TRUE(env.RunClient([&] {
                return tlsClient.Connect(port, "127.0.0.2") && tlsClient.Send(c.request);
            }));
            fd = tlsClient.Descriptor();
        } else {
            fd = AskFrom("127.0.0.2", port, c.request);
            clients.push_back(fd);
        }
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(c.tls ? tlsClient.ShutDownSending() : ::shutdown(fd, SHUT_WR) == 0);
        // The whole reply is made before the client reads a byte of it.
        ASSERT_TRUE(QvTest::WaitUntil([&] { return Arrived(fd) && server->GetClientCount() == 0; }, QvTest::kHangMs));
        bool clean = false;
        const QByteArray reply = env.RunClient([&] {
            return c.tls ? tlsClient.ReadToEnd(&clean, QvTest::kHangMs) : ReadToEnd(fd, &clean);
        });
        ExpectAllRows(reply);
        EXPECT_TRUE(clean);
        EXPECT_TRUE(QvTest::WaitUntil([&] { return NothingHeld() && server->GetSendingCount() == 0; }));
        server.reset();
    }
}

// One address with more unread downloads than there are download threads
// (their writers wait for their peers) and another address's download: the
// other's is made at once. The one address used to hold every download
// thread while another address's download waited for one, was dropped at
// its deadline without a status.
TEST_F(HeldReplies, OneAddressesUnreadDownloadsDoNotShutOutAnotherAddressesDownload)
{
    // Nothing can be held: each writer waits for its peer.
    TWebConnection::SetHoldingBounds({0, 0, 0, 0});
    StartServer(false, [](THTTPServer &server) { server.SetThreadWaitTime(QvTest::kHangMs); });
    const int threads = THTTPServer::DownloadThreads();
    for (int i = 0; i < threads + 2; ++i) {
        clients.push_back(AskFrom("127.0.0.2", port, kDownloadAndClose));
        ASSERT_GE(clients.back(), 0);
    }
    ASSERT_TRUE(QvTest::WaitUntil([&] { return server->GetClientCount() == threads && server->GetReadyCount() == 2; },
                                  QvTest::kHangMs))
        << server->GetClientCount() << " threads, " << server->GetReadyCount() << " waiting";

    const QByteArray other = env.RunClient([&] {
        const int fd = AskFrom("127.0.0.3", port, kDownloadAndClose);
        QByteArray got;
        ReadUntil(fd, "\r\n0000\r\n\r\n", &got);
        ::close(fd);
        return got;
    });
    ExpectAllRows(other);

    // The first address's downloads, read at last, are whole.
    const std::vector<QByteArray> replies = env.RunClient([&] { return ReadAllUntil(clients, "\r\n0000\r\n\r\n"); });
    for (const QByteArray &reply : replies)
        ExpectAllRows(reply);
}

// True when what has arrived on fd, without taking it, begins with start.
bool BeginsWith(int fd, const QByteArray &start)
{
    QByteArray got(start.size(), '\0');
    return ::recv(fd, got.data(), size_t(got.size()), MSG_PEEK | MSG_DONTWAIT) == start.size() && got == start;
}

// Two addresses ask for every row of the log as a JSON page on many
// connections each and read nothing: such pages are shared as downloads
// are, so a third address's pages are served at once. They used to be
// plain pages: the two addresses held every thread, and the third
// address's pages were answered 503 at their deadline.
TEST_F(HeldReplies, TwoAddressesUnreadWholeLogPagesLeaveAThirdAddressItsPages)
{
    TWebConnection::SetHoldingBounds({0, 0, 0, 0});
    StartServer();
    const QByteArray wholeLog = "GET /deviceLog.cgi?limit=-1 HTTP/1.1\r\n\r\n";
    // The first address asks alone, then the second.
    int asked = 0;
    for (const auto &asking : {std::make_pair(QByteArray("127.0.0.2"), 48), std::make_pair(QByteArray("127.0.0.3"), 24)}) {
        for (int i = 0; i < asking.second; ++i) {
            clients.push_back(AskFrom(asking.first, port, wholeLog));
            ASSERT_GE(clients.back(), 0);
        }
        asked += asking.second;
        // Every request is whole: served, or waiting for a thread.
        ASSERT_TRUE(QvTest::WaitUntil([&] { return server->GetClientCount() + server->GetReadyCount() == asked; },
                                      QvTest::kHangMs))
            << server->GetClientCount() << " threads, " << server->GetReadyCount() << " waiting";
    }

    for (const QByteArray &page : {QByteArray("/index.html"), QByteArray("/deviceLog.cgi?limit=10")}) {
        QElapsedTimer took;
        took.start();
        const QByteArray reply = env.RunClient([&] {
            const int fd = AskFrom("127.0.0.4", port, "GET " + page + " HTTP/1.1\r\nConnection: close\r\n\r\n");
            bool clean = false;
            const QByteArray got = ReadToEnd(fd, &clean);
            ::close(fd);
            return got;
        });
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 200")) << page.constData() << ": " << reply.left(200).constData();
        std::printf("%s answered in %lld ms\n", page.constData(), took.elapsed());
    }
}

// One address's unread downloads, then one download from each of 30
// others: every one of the others is served, while the first address,
// above its part, gets no new one. The first address used to keep
// download threads it took while its part shrank, and the last of the
// others waited for them until their deadline.
TEST_F(HeldReplies, OneAddressesUnreadDownloadsLeaveEveryOtherAddressItsPart)
{
    TWebConnection::SetHoldingBounds({0, 0, 0, 0});
    StartServer(false, [](THTTPServer &server) { server.SetThreadWaitTime(QvTest::kHangMs); });
    const std::vector<int> first = AskEach(std::vector<QByteArray>(THTTPServer::DownloadThreads(), "127.0.0.2"),
                                           kDownload);
    ASSERT_TRUE(AllAsked(first) && QvTest::WaitUntil([&] { return AllArrived(first); }, QvTest::kHangMs));

    constexpr int kOthers = 30;
    const std::vector<int> others = AskEach(Addresses(10, kOthers), kDownload);
    const int more = AskFrom("127.0.0.2", port, kDownload);
    ASSERT_GE(more, 0);
    clients.push_back(more);
    ASSERT_TRUE(AllAsked(others) && QvTest::WaitUntil([&] { return AllArrived(others); }, QvTest::kHangMs))
        << std::count_if(others.begin(), others.end(), [](int fd) { return Arrived(fd); }) << " of " << kOthers
        << " begun";
    for (const int fd : others)
        EXPECT_TRUE(BeginsWith(fd, "HTTP/1.1 200")) << fd;
    // The first address, far above its part, still waits for its next.
    EXPECT_EQ(server->GetReadyCount(), 1);
    EXPECT_FALSE(Arrived(more));
}

// A download's writer that waited for its reader takes its turn before it
// writes its next row. While every download thread is taken it makes none,
// but what it holds still goes to its reader, which is reading; once a
// thread comes free the reply goes on, whole. The writer used to wait for
// its turn at the end of the write that had waited, with the bytes of that
// write held back from its reader until a thread came free.
TEST_F(HeldReplies, AWriterWaitingForItsTurnStillSendsWhatItHolds)
{
    int fd = -1;
    QByteArray got;
    ASSERT_NO_FATAL_FAILURE(AskAndDrainWhileNoRowsAreMade(&fd, &got));
    // Without a thread to make rows with, the reply has not gone on.
    EXPECT_FALSE(got.endsWith("\r\n0000\r\n\r\n"));
    EXPECT_EQ(server->GetClientCount(), 1);

    server->SetDownloadThreads(THTTPServer::DownloadThreads());
    ASSERT_TRUE(env.RunClient([&] { return ReadUntil(fd, "\r\n0000\r\n\r\n", &got); }));
    ExpectAllRows(got);
}

// A log of one row whose last name is far longer than a socket takes while
// its peer reads nothing.
class HeldLastRow : public HeldReplies
{
protected:
    static constexpr int kNameLength = 8 * 1024 * 1024;
    int Rows() const override { return 1; }
    void SetUp() override
    {
        HeldReplies::SetUp();
        Quorvel::Database::TQVSDatabase database(env.settings, env.settings->GetDb());
        ASSERT_TRUE(database.Initialise(false).IsOk());
        const auto made = database.GetBackend()->Exec(
            QStringLiteral("UPDATE DeviceLogs SET lastName = replace(hex(zeroblob(%1)), '0', 'n')").arg(kNameLength / 2));
        ASSERT_TRUE(made.IsOk()) << made.GetErrorText().toStdString();
    }
};

// A large reply whose writer waits for its reader within its last row
// ends while every download thread is taken: past its last row it makes no
// more, and takes no turn. The writer used to ask for its turn before it
// stepped past its last row, and the end of its reply waited for a
// download thread.
TEST_F(HeldLastRow, AReplyPastItsLastRowNeverWaitsForATurn)
{
    TWebConnection::SetHoldingBounds({0, 0, 0, 0});
    StartServer();
    for (const QByteArray &request :
         {kDownloadAndClose, QByteArray("GET /deviceLog.cgi?limit=-1 HTTP/1.1\r\nConnection: close\r\n\r\n")}) {
        SCOPED_TRACE(request.constData());
        server->SetDownloadThreads(THTTPServer::DownloadThreads());
        const int fd = AskFrom("127.0.0.2", port, request);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        // The first bytes leave with the one row: the writer waits for its
        // reader within that row.
        ASSERT_TRUE(QvTest::WaitUntil([&] { return Arrived(fd); }, QvTest::kHangMs));
        server->SetDownloadThreads(0);
        QByteArray got;
        EXPECT_TRUE(env.RunClient([&] { return ReadUntil(fd, "\r\n0000\r\n\r\n", &got); }))
            << got.size() << " bytes read";
        bool whole = false;
        const QByteArray body = QvTest::Dechunk(got, &whole);
        EXPECT_TRUE(whole);
        EXPECT_TRUE(body.contains(QByteArray(kNameLength, 'n')));
    }
}

// A peer that resets while its writer waits for its turn, with nothing
// held, frees the thread at once, while every download thread is still
// taken. The wait used to look only at the turn: the thread stayed until a
// download thread came free.
TEST_F(HeldReplies, APeerThatResetsWhileItsWriterWaitsForATurnFreesItsThread)
{
    int fd = -1;
    QByteArray got;
    ASSERT_NO_FATAL_FAILURE(AskAndDrainWhileNoRowsAreMade(&fd, &got));
    ASSERT_EQ(server->GetClientCount(), 1);
    const struct linger hard = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    clients.erase(std::find(clients.begin(), clients.end(), fd));
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server->GetClientCount() == 0; }, QvTest::kHangMs));
    EXPECT_TRUE(NothingHeld());
}

// One address's unread downloads, read at last at full speed while other
// addresses ask for theirs: its writers take turns with the others' new
// downloads (its part shrank to one as the others came), and every reply
// is whole. A writer giving way to another address must not itself hold
// back that address's download, nor the other way round.
TEST_F(ManyHeldReplies, OneAddressesResumedDownloadsAndOthersNewOnesAllEndWhole)
{
    TWebConnection::SetHoldingBounds({0, 0, 0, 0});
    StartServer(false, [](THTTPServer &server) { server.SetThreadWaitTime(QvTest::kHangMs); });
    const int threads = THTTPServer::DownloadThreads();
    const std::vector<int> first = AskEach(std::vector<QByteArray>(threads, "127.0.0.2"), kDownloadAndClose);
    ASSERT_TRUE(AllAsked(first) && QvTest::WaitUntil([&] { return AllArrived(first); }, QvTest::kHangMs));
    // Single downloads of many others: the first address's part shrinks.
    const std::vector<int> singles = AskEach(Addresses(10, 30), kDownloadAndClose);
    ASSERT_TRUE(AllAsked(singles) && QvTest::WaitUntil([&] { return AllArrived(singles); }, QvTest::kHangMs));

    // The first address reads while a few more addresses ask and read.
    std::vector<int> reading = first;
    const std::vector<QByteArray> replies = env.RunClient([&] {
        for (const QByteArray &source : Addresses(100, 5))
            reading.push_back(AskFrom(source, port, kDownloadAndClose));
        return ReadAllUntil(reading, "\r\n0000\r\n\r\n");
    });
    clients.insert(clients.end(), reading.begin() + threads, reading.end());
    ASSERT_EQ(replies.size(), size_t(threads + 5));
    for (const QByteArray &reply : replies)
        ExpectAllRows(reply, kFewRows);
    const std::vector<QByteArray> rest = env.RunClient([&] { return ReadAllUntil(singles, "\r\n0000\r\n\r\n"); });
    for (const QByteArray &reply : rest)
        ExpectAllRows(reply, kFewRows);
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server->GetClientCount() == 0 && NothingHeld(); }, QvTest::kHangMs));
}

// A request that waits for a thread past its deadline is answered 503 with
// the time to ask again; it used to be closed without a status.
TEST_F(HeldReplies, ARequestThatGetsNoThreadByItsDeadlineIsAnswered503WithRetryAfter)
{
    TWebConnection::SetHoldingBounds({0, 0, 0, 0});
    StartServer(false, [](THTTPServer &server) {
        server.SetPeerShare(1);
        server.SetThreadWaitTime(300);
    });
    // The address's one thread waits for a peer that reads nothing.
    clients.push_back(AskFrom("127.0.0.2", port, kDownloadAndClose));
    ASSERT_TRUE(QvTest::WaitUntil([&] { return server->GetClientCount() == 1; }, QvTest::kHangMs));
    const QByteArray page = env.RunClient([&] {
        const int fd = AskFrom("127.0.0.2", port, "GET /index.html HTTP/1.1\r\n\r\n");
        bool clean = false;
        const QByteArray got = ReadToEnd(fd, &clean);
        ::close(fd);
        return got;
    });
    EXPECT_TRUE(page.startsWith("HTTP/1.1 503 Service Unavailable")) << page.left(200).constData();
    EXPECT_TRUE(page.contains("\r\nRetry-After: 5\r\n")) << page.constData();
    EXPECT_EQ(server->GetClientCount(), 1);
}

} // namespace
