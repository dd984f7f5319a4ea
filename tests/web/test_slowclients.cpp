// Large downloads to clients that read slowly, pause, or stop reading: a
// reply arrives whole however slowly it is taken, and one the server gives
// up on ends with a connection reset, never with a proper end.
#include <gtest/gtest.h>

#include <QByteArray>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "server/ethernetserver.h"
#include "tests/support/testsupport.h"
#include "tests/web/webtestenv.h"
#include "web/httpserver.h"

namespace {

using Quorvel::Server::THTTPServer;

constexpr int kRows = 300000;
const QByteArray kLastRow = "2024-03-05T03:04:05+00:00,1,N,O,300000,,";
const QByteArray kDownload = "GET /deviceLog.cgi?downloadCSV HTTP/1.1\r\nConnection: close\r\n\r\n";

// What a client got: every byte, and how the connection ended.
struct TReceived
{
    QByteArray bytes;
    bool reset = false; // the connection ended with an error (reset), not an end of stream
};

// A raw client on loopback. rateBytesPerSecond 0 reads as fast as it can;
// after pauseAfter bytes it stops reading once, for pauseMs or, with
// resumeWhen, until that holds of its socket.
TReceived Download(quint16 port, qint64 rateBytesPerSecond, qint64 pauseAfter = -1, int pauseMs = 0,
                   int receiveBuffer = 0, const std::function<bool(int)> &resumeWhen = {})
{
    TReceived got;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::send(fd, kDownload.constData(), size_t(kDownload.size()), MSG_NOSIGNAL) != kDownload.size()) {
        ::close(fd);
        got.reset = true;
        return got;
    }
    // Reads in slices of a tenth of a second, each taking at most a tenth
    // of the rate.
    const qint64 slice = rateBytesPerSecond > 0 ? rateBytesPerSecond / 10 : qint64(1) << 40;
    bool paused = pauseAfter < 0;
    char buffer[16384];
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        qint64 taken = 0;
        while (taken < slice) {
            if (!paused && got.bytes.size() >= pauseAfter) {
                paused = true;
                if (resumeWhen) {
                    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
                    while (!resumeWhen(fd) && std::chrono::steady_clock::now() < giveUp)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs)); // the client looks away
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) {
                ::close(fd);
                return got; // nothing for a minute: neither end nor reset
            }
            const size_t want = size_t(std::min<qint64>(qint64(sizeof buffer), slice - taken));
            const ssize_t n = ::recv(fd, buffer, want, 0);
            if (n == 0) {
                ::close(fd);
                return got;
            }
            if (n < 0) {
                got.reset = errno == ECONNRESET;
                ::close(fd);
                return got;
            }
            got.bytes.append(buffer, int(n));
            taken += n;
        }
        if (rateBytesPerSecond > 0)
            std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
    }
}

class SlowClients : public testing::Test
{
protected:
    void SetUp() override
    {
        // Short rows, so that many of them pass in a test's time.
        const QString error = env.MakeShortLogRows(kRows);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        server = std::make_unique<THTTPServer>(0, nullptr, QString(), false, QString(), QString());
        ASSERT_TRUE(server->Start());
        port = server->GetServer()->serverPort();
    }

    // Every row, in order, and a proper end.
    void ExpectWhole(const TReceived &got)
    {
        EXPECT_FALSE(got.reset);
        ASSERT_TRUE(got.bytes.startsWith("HTTP/1.1 200")) << got.bytes.left(200).constData();
        bool ended = false;
        const QByteArray body = QvTest::Dechunk(got.bytes, &ended);
        EXPECT_TRUE(ended) << "received " << got.bytes.size() << " bytes";
        EXPECT_EQ(body.count('\n') + 1, kRows);
        EXPECT_EQ(body.mid(body.lastIndexOf('\n') + 1), kLastRow);
    }

    QvTest::TWebTestEnv env;
    quint16 port = 0;
    std::unique_ptr<THTTPServer> server;
};

TEST_F(SlowClients, ClientReadingAt100KBPerSecondGetsEveryRow)
{
    ExpectWhole(env.RunClient([&] { return Download(port, 100 * 1024); }, 600000));
}

TEST_F(SlowClients, ClientPausingShorterThanTheGiveUpTimeGetsEveryRow)
{
    // Well into the reply, with the buffers on both sides full, the client
    // takes nothing for 40 s, then reads on.
    ExpectWhole(env.RunClient([&] { return Download(port, 0, 3 * 1024 * 1024, 40000); }, 300000));
}

TEST_F(SlowClients, ClientPausingLongerThanTheGiveUpTimeGetsAReset)
{
    server->SetWriteGiveUpTime(1000);
    // The client looks away until the server has given up on it: its socket
    // then shows the reset, with what had arrived still unread. (The
    // server's counts of threads and sending connections are both 0 for a
    // moment while a finished reply passes from its thread to the sending
    // ones, so they cannot tell.)
    const TReceived got = env.RunClient(
        [&] {
            return Download(port, 0, 256 * 1024, 0, 64 * 1024, [](int fd) {
                pollfd p{fd, 0, 0};
                return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
            });
        },
        400000);
    EXPECT_TRUE(got.bytes.startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(got.reset) << "the connection ended without a reset after " << got.bytes.size() << " bytes";
    bool ended = false;
    const QByteArray body = QvTest::Dechunk(got.bytes, &ended);
    EXPECT_FALSE(ended);
    EXPECT_LT(body.count('\n') + 1, kRows);
}

} // namespace
