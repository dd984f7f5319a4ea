// The web server's connections over loopback: the TLS context from an
// openssl-made key and certificate, a handshake driven only by readiness,
// requests served after the connection has idled with its buffers given
// back, and the engine's reads and writes through the socket table.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/testcerts.h"
#include "tests/support/waituntil.h"
#include "tests/web/tlsclient.h"
#include "web/webconnection.h"

namespace {

using Quorvel::Server::TReplyHolding;
using Quorvel::Server::TWebConnection;
using Quorvel::Server::TWebTls;
using Quorvel::Server::WebConnectionOps;

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A listening socket on 127.0.0.1 and a port of the system's choosing.
class TListener
{
public:
    TListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_fd, 8);
        socklen_t size = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~TListener() { ::close(m_fd); }
    /** The next connection's descriptor; -1 after 10 s without one. */
    int Accept() const
    {
        pollfd wanted{m_fd, POLLIN, 0};
        return ::poll(&wanted, 1, 10000) == 1 ? ::accept(m_fd, nullptr, nullptr) : -1;
    }
    /** A plain client connection to it (with that receive buffer, when
     *  given); -1 when that fails. */
    int Connect(int receiveBuffer = 0) const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0)
            return fd;
        ::close(fd);
        return -1;
    }
    quint16 port = 0;

private:
    int m_fd;
};

class WebConnection : public testing::Test
{
protected:
    void SetUp() override
    {
        cert = QvTest::MakeTestCertificate(dir.filePath(QStringLiteral("a")));
        ASSERT_FALSE(cert.keyPath.isEmpty());
        QString error;
        tls = TWebTls::Make(ReadAll(cert.keyPath), ReadAll(cert.certificatePath), &error);
        ASSERT_TRUE(tls) << error.toStdString();
    }

    // Drives the handshake as the server's thread does: a step whenever the
    // descriptor is ready, never a blocking wait in OpenSSL.
    static TWebConnection::THandshake Handshake(TWebConnection &connection, QString *error)
    {
        for (int i = 0; i < 200; ++i) {
            const TWebConnection::THandshake step = connection.Handshake(error);
            if (step != TWebConnection::THandshake::Waiting)
                return step;
            connection.Wait(50);
        }
        return TWebConnection::THandshake::Waiting;
    }

    // Reads on the descriptor's readiness until Input holds `count` bytes.
    static bool ReadInput(TWebConnection &connection, int count)
    {
        for (int i = 0; i < 200 && connection.Input().size() < count; ++i) {
            if (!connection.ReadArrived(count))
                return false;
            if (connection.Input().size() < count)
                connection.Wait(50);
        }
        return connection.Input().size() == count;
    }

    QTemporaryDir dir;
    QvTest::TestCertificate cert;
    std::shared_ptr<TWebTls> tls;
    TListener listener;
};

TEST_F(WebConnection, TlsContextTakesOnlyAKeyThatBelongsToTheCertificate)
{
    const QvTest::TestCertificate other = QvTest::MakeTestCertificate(dir.filePath(QStringLiteral("b")));
    ASSERT_FALSE(other.keyPath.isEmpty());
    const struct
    {
        QByteArray key;
        QByteArray certificate;
        bool usable;
    } cases[] = {
        {ReadAll(cert.keyPath), ReadAll(cert.certificatePath), true},
        {ReadAll(other.keyPath), ReadAll(cert.certificatePath), false},
        {ReadAll(cert.keyPath), "not a certificate", false},
        {"", ReadAll(cert.certificatePath), false},
    };
    for (const auto &c : cases) {
        QString error;
        const std::shared_ptr<TWebTls> made = TWebTls::Make(c.key, c.certificate, &error);
        EXPECT_EQ(made != nullptr, c.usable);
        EXPECT_EQ(error.isEmpty(), c.usable) << error.toStdString();
    }
}

// The connection gives its record buffers back whenever it has nothing
// buffered; each request after an idle pause must still arrive whole and
// each reply leave whole, large ones included.
TEST_F(WebConnection, TlsConnectionServesEachRequestAfterIdlingWithItsBuffersGivenBack)
{
    const QByteArray large(200000, 'x');
    auto client = std::async(std::launch::async, [&] {
        QvTest::TTlsClient c;
        QByteArray got;
        if (!c.Connect(listener.port))
            return QByteArray("no handshake");
        for (int round = 0; round < 3; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // idle between requests
            c.Send("ping" + QByteArray::number(round));
            got += c.ReadUntil(round == 2 ? large : "pong" + QByteArray::number(round));
        }
        c.Close();
        return got;
    });
    TWebConnection connection(listener.Accept(), tls);
    EXPECT_FALSE(connection.IsEncrypted());
    QString error;
    ASSERT_EQ(Handshake(connection, &error), TWebConnection::THandshake::Done) << error.toStdString();
    EXPECT_TRUE(connection.IsEncrypted());

    TQK_NetHandle handle{&connection, 0, 1, 0, WebConnectionOps()};
    // First request through the server thread's non-blocking read, the
    // others through the engine's blocking one.
    ASSERT_TRUE(ReadInput(connection, 5));
    EXPECT_EQ(connection.Input(), "ping0");
    connection.Input().clear();
    EXPECT_TRUE(NetIf_Write(&handle, "pong0", 5));
    for (int round = 1; round < 3; ++round) {
        char buffer[64] = {};
        EXPECT_EQ(NetIf_Read(&handle, buffer, sizeof buffer, 10000), 5);
        EXPECT_EQ(QByteArray(buffer), "ping" + QByteArray::number(round));
        if (round == 1)
            EXPECT_TRUE(NetIf_Write(&handle, "pong1", 5));
        else
            EXPECT_TRUE(NetIf_Write(&handle, large.constData(), uint32_t(large.size())));
    }
    EXPECT_EQ(client.get(), "pong0pong1" + large);
    // The client's close_notify ends the connection at once.
    char byte;
    EXPECT_EQ(NetIf_Read(&handle, &byte, 1, 10000), TQK_NET_TIMEOUT);
    EXPECT_TRUE(connection.Ended());
}

// A TLS client over memory BIOs: the test carries its bytes to and from the
// socket, in pieces of its choosing.
class TPumpedClient
{
public:
    TPumpedClient() : m_context(SSL_CTX_new(TLS_client_method())), m_ssl(SSL_new(m_context))
    {
        SSL_set_bio(m_ssl, m_in = BIO_new(BIO_s_mem()), m_out = BIO_new(BIO_s_mem()));
        SSL_set_connect_state(m_ssl);
    }
    ~TPumpedClient()
    {
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
    }
    TPumpedClient(const TPumpedClient &) = delete;
    TPumpedClient &operator=(const TPumpedClient &) = delete;

    /** Takes the handshake a step with what the server sent; true once it
     *  is complete. */
    bool Step(const QByteArray &fromServer)
    {
        BIO_write(m_in, fromServer.constData(), fromServer.size());
        return SSL_do_handshake(m_ssl) == 1;
    }
    void Write(const QByteArray &bytes) { SSL_write(m_ssl, bytes.constData(), bytes.size()); }
    /** What the client has to send. */
    QByteArray Take()
    {
        char *bytes = nullptr;
        const long size = BIO_get_mem_data(m_out, &bytes);
        const QByteArray taken(bytes, int(size));
        (void)BIO_reset(m_out);
        return taken;
    }

private:
    SSL_CTX *m_context;
    SSL *m_ssl;
    BIO *m_in = nullptr;
    BIO *m_out = nullptr;
};

// The records of a handshake flight that comes as one record, its payload
// spread over `count` records instead.
QByteArray InRecords(const QByteArray &record, int count)
{
    const QByteArray payload = record.mid(5);
    QByteArray records;
    const int each = (payload.size() + count - 1) / count;
    for (int at = 0; at < payload.size(); at += each) {
        const QByteArray part = payload.mid(at, each);
        records += record.left(3);
        records += char(part.size() >> 8);
        records += char(part.size() & 0xff);
        records += part;
    }
    return records;
}

// The connection reads the ClientHello itself before OpenSSL sees it: cut
// into small TCP segments or spread over several TLS records, a real
// client's hello still leads to a handshake that completes; a hello spread
// over more records than any client uses is refused.
TEST_F(WebConnection, HandshakeTakesAClientHelloInPieces)
{
    const struct
    {
        int segment; // bytes per send, 0: all at once
        int records;
        bool done;
    } cases[] = {
        {0, 1, true}, {1, 1, true}, {7, 1, true}, {1, 3, true}, {100, 5, true}, {0, 32, true}, {0, 40, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "segment " << c.segment << ", records " << c.records);
        const int peer = listener.Connect();
        ASSERT_GE(peer, 0);
        TWebConnection connection(listener.Accept(), tls);
        TPumpedClient client;
        client.Step(QByteArray());
        const QByteArray hello = InRecords(client.Take(), c.records);
        QString error;
        TWebConnection::THandshake step = TWebConnection::THandshake::Waiting;
        const int segment = c.segment > 0 ? c.segment : hello.size();
        for (int at = 0; at < hello.size() && step == TWebConnection::THandshake::Waiting; at += segment) {
            const QByteArray piece = hello.mid(at, segment);
            ASSERT_EQ(::send(peer, piece.constData(), size_t(piece.size()), MSG_NOSIGNAL), piece.size());
            step = connection.Handshake(&error);
        }
        // Both sides on this thread, each a step whenever the other has
        // sent something.
        bool clientDone = false;
        for (int i = 0; i < 400 && step == TWebConnection::THandshake::Waiting; ++i) {
            step = connection.Handshake(&error);
            pollfd readable{peer, POLLIN, 0};
            QByteArray fromServer;
            char buffer[16384];
            while (::poll(&readable, 1, 10) == 1) {
                const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                fromServer.append(buffer, int(n));
            }
            clientDone = client.Step(fromServer) || clientDone;
            const QByteArray toServer = client.Take();
            ::send(peer, toServer.constData(), size_t(toServer.size()), MSG_NOSIGNAL);
        }
        if (!c.done) {
            EXPECT_EQ(step, TWebConnection::THandshake::Failed);
            EXPECT_TRUE(connection.Ended());
            ::close(peer);
            continue;
        }
        ASSERT_EQ(step, TWebConnection::THandshake::Done) << error.toStdString();
        EXPECT_TRUE(clientDone);
        client.Write("ping");
        const QByteArray ping = client.Take();
        ::send(peer, ping.constData(), size_t(ping.size()), MSG_NOSIGNAL);
        EXPECT_TRUE(ReadInput(connection, 4));
        EXPECT_EQ(connection.Input(), "ping");
        ::close(peer);
    }
}

TEST_F(WebConnection, PlainTextOnATlsConnectionFailsTheHandshake)
{
    const int peer = listener.Connect();
    ASSERT_GE(peer, 0);
    const QByteArray request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(peer, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    TWebConnection connection(listener.Accept(), tls);
    QString error;
    EXPECT_EQ(Handshake(connection, &error), TWebConnection::THandshake::Failed);
    EXPECT_TRUE(error.startsWith(QStringLiteral("Error during SSL handshake: "))) << error.toStdString();
    EXPECT_TRUE(connection.Ended());
    ::close(peer);
}

TEST_F(WebConnection, EngineReadTakesBytesReadAheadFirstAndSeesAbortAndEnd)
{
    const int peer = listener.Connect();
    ASSERT_GE(peer, 0);
    TWebConnection connection(listener.Accept(), nullptr);
    EXPECT_TRUE(connection.IsEncrypted()); // plain: nothing to wait for
    TQK_NetHandle handle{&connection, 0, 1, 0, WebConnectionOps()};
    connection.Input() = "abc";
    ::send(peer, "def", 3, MSG_NOSIGNAL);
    char buffer[16] = {};
    EXPECT_EQ(NetIf_Read(&handle, buffer, 2, 1000), 2);
    EXPECT_EQ(NetIf_Read(&handle, buffer + 2, 8, 1000), 1);
    EXPECT_EQ(NetIf_Read(&handle, buffer + 3, 8, 5000), 3);
    EXPECT_EQ(QByteArray(buffer), "abcdef");
    EXPECT_EQ(NetIf_Read(&handle, buffer, 8, 200), TQK_NET_TIMEOUT);
    EXPECT_FALSE(connection.Ended());

    NetIf_SetAbort(&handle);
    EXPECT_EQ(NetIf_Read(&handle, buffer, 8, 5000), TQK_NET_ABORTED);
    EXPECT_FALSE(NetIf_Write(&handle, "x", 1));
    __atomic_store_n(&handle.flags, uint8_t(0), __ATOMIC_SEQ_CST);

    // A peer that has shut down its sending side still gets its reply.
    ::shutdown(peer, SHUT_WR);
    EXPECT_EQ(NetIf_Read(&handle, buffer, 8, 60000), TQK_NET_TIMEOUT);
    EXPECT_TRUE(connection.Ended());
    EXPECT_TRUE(NetIf_Write(&handle, "reply", 5));
    EXPECT_TRUE(connection.Flush(&handle));
    connection.Close();
    char got[8] = {};
    EXPECT_EQ(::recv(peer, got, sizeof got, MSG_WAITALL), 5);
    EXPECT_EQ(QByteArray(got), "reply");
    ::close(peer);
}

// Writes to a peer that has gone: the program must see a failed write, never
// SIGPIPE, whoever started it (a shell leaves the signal's default, which
// ends the process). Each case runs in a child with that default.
TEST_F(WebConnection, WritingToAPeerThatHasGoneNeverRaisesSigpipe)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::shared_ptr<TWebTls> context = tls;
    // A ClientHello as a real client sends it.
    const auto hello = [] {
        SSL_CTX *client = SSL_CTX_new(TLS_client_method());
        SSL *ssl = SSL_new(client);
        BIO *in = BIO_new(BIO_s_mem());
        BIO *out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_connect(ssl);
        char *bytes = nullptr;
        const long size = BIO_get_mem_data(out, &bytes);
        QByteArray made(bytes, int(size));
        SSL_free(ssl);
        SSL_CTX_free(client);
        return made;
    };
    const struct
    {
        const char *name;
        std::function<void(int server, int peer)> run;
    } cases[] = {
        {"the TLS handshake answers a hello whose sender has closed",
         [&](int server, int peer) {
             const QByteArray bytes = hello();
             ::send(peer, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
             ::close(peer);
             TWebConnection connection(server, context);
             QString error;
             while (connection.Handshake(&error) == TWebConnection::THandshake::Waiting)
                 connection.Wait(50);
             connection.Close();
         }},
        {"a TLS reply is written after the client has closed",
         [&](int server, int peer) {
             auto client = std::async(std::launch::async, [peer] {
                 SSL_CTX *clientContext = SSL_CTX_new(TLS_client_method());
                 SSL *ssl = SSL_new(clientContext);
                 SSL_set_fd(ssl, peer);
                 SSL_connect(ssl);
                 SSL_free(ssl);
                 SSL_CTX_free(clientContext);
                 ::close(peer);
             });
             TWebConnection connection(server, context);
             QString error;
             while (connection.Handshake(&error) == TWebConnection::THandshake::Waiting)
                 connection.Wait(50);
             client.wait();
             TQK_NetHandle handle{&connection, 0, 1, 0, WebConnectionOps()};
             NetIf_Write(&handle, "reply", 5);
             NetIf_Write(&handle, "reply", 5);
             connection.WriteLastAndShutDown("last", 4);
             connection.Close();
         }},
        {"a plain reply is written after the client has closed",
         [&](int server, int peer) {
             ::close(peer);
             TWebConnection connection(server, nullptr);
             TQK_NetHandle handle{&connection, 0, 1, 0, WebConnectionOps()};
             NetIf_Write(&handle, "reply", 5);
             connection.WriteLastAndShutDown("last", 4);
             connection.Close();
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                ::signal(SIGPIPE, SIG_DFL);
                // A local pair: a write to a closed peer always fails with
                // EPIPE, with no timing of resets involved.
                int pair[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
                    ::_exit(2);
                c.run(pair[0], pair[1]);
                ::_exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

// A peer that closes right after its request resets the connection when the
// reply reaches it: the bytes the system counts as unacknowledged never
// leave, and the wait for them ends at once instead of at the give-up time.
TEST_F(WebConnection, FlushEndsAtOnceWhenThePeerHasReset)
{
    const int peer = listener.Connect();
    ASSERT_GE(peer, 0);
    TWebConnection connection(listener.Accept(), nullptr);
    connection.SetGiveUpTime(120000);
    TQK_NetHandle handle{&connection, 0, 1, 0, WebConnectionOps()};
    ::close(peer);
    ASSERT_TRUE(NetIf_Write(&handle, "reply", 5)); // taken by the system; the peer answers with a reset
    auto flushed = std::async(std::launch::async, [&] { return connection.Flush(&handle); });
    EXPECT_TRUE(QvTest::WaitUntil(
        [&] { return flushed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_FALSE(flushed.get());
    EXPECT_TRUE(connection.Ended());
}

// A writer that waited for its peer, and waits for its turn with nothing
// held: the wait ends without the turn (the writer is told it stops) once
// the peer has reset, once it has taken nothing of what is on its way for
// the give-up time, or when aborted; a peer that has only ended its sending
// and has taken everything keeps its place until the turn comes. The turn
// is asked for as the server asks it: waiting up to the given time for what
// gives it. The wait used to look only at the turn: a peer gone kept the
// writer's thread.
TEST_F(WebConnection, AWriterWaitingForItsTurnEndsItsWaitWhenItsPeerIsGoneOrTheServerStops)
{
    struct TCase
    {
        const char *name;
        int leftUnread; // of the reply, by the peer
        std::function<void(int &peer, TQK_NetHandle &handle)> then;
        bool turn;
        bool reset; // the connection is reset as the wait ends
    };
    const TCase cases[] = {
        {"the peer resets", 0,
         [](int &peer, TQK_NetHandle &) {
             const struct linger hard = {1, 0};
             ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
             ::close(peer);
             peer = -1;
         },
         false, true},
        // Far more than the peer's receive buffer takes, far less than the
        // writer's send buffer: it stays with the system, unacknowledged.
        {"the peer takes nothing of what is on its way", 32 * 1024, [](int &, TQK_NetHandle &) {}, false, true},
        {"aborted", 0, [](int &, TQK_NetHandle &handle) { NetIf_SetAbort(&handle); }, false, false},
        {"the peer has ended its sending", 0, [](int &peer, TQK_NetHandle &) { ::shutdown(peer, SHUT_WR); }, true, false},
    };
    struct TRestore
    {
        const TReplyHolding saved = TWebConnection::HoldingBounds();
        ~TRestore() { TWebConnection::SetHoldingBounds(saved); }
    } restore;
    TWebConnection::SetHoldingBounds({0, 0, 0, 0}); // nothing held: every write waits for the peer
    constexpr int kReply = 1024 * 1024;
    const QByteArray reply(kReply, 'r');
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.name);
        int peer = listener.Connect(4096);
        ASSERT_GE(peer, 0);
        const int fd = listener.Accept();
        const int sendBuffer = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        TWebConnection connection(fd, nullptr);
        connection.SetGiveUpTime(120000);
        connection.SetHolding(true);
        TQK_NetHandle handle{&connection, 0, 1, 0, WebConnectionOps()};
        std::atomic<int> waited{0};
        std::atomic<int> asked{0};
        std::atomic<bool> stopped{false};
        // The turn, given or refused (an aborted writer gets none), with
        // what it waits for: the test changes it through `changed`.
        std::mutex turnMutex;
        std::condition_variable turnChanged;
        bool grant = false;
        const auto changed = [&](const std::function<void()> &change) {
            {
                std::lock_guard<std::mutex> lock(turnMutex);
                change();
            }
            turnChanged.notify_all();
        };
        connection.SetWriterTurns({[&] { ++waited; },
                                   [&](int ms) {
                                       ++asked;
                                       std::unique_lock<std::mutex> lock(turnMutex);
                                       turnChanged.wait_for(lock, std::chrono::milliseconds(ms),
                                                            [&] { return grant || NetIf_IsAborted(&handle); });
                                       return grant && !NetIf_IsAborted(&handle);
                                   },
                                   [&] { stopped = true; }});

        // The writer waits for its peer, which reads all but leftUnread.
        auto written = std::async(std::launch::async, [&] { return NetIf_Write(&handle, reply.constData(), kReply); });
        // Read only once it waits: a peer reading from the start may leave
        // it room all along.
        ASSERT_TRUE(QvTest::WaitUntil([&] { return waited > 0; }));
        char buffer[16384];
        for (int read = 0; read < kReply - c.leftUnread;) {
            const ssize_t n = ::recv(peer, buffer, size_t(std::min<int>(sizeof buffer, kReply - c.leftUnread - read)), 0);
            ASSERT_GT(n, 0);
            read += int(n);
        }
        ASSERT_TRUE(written.get());
        ASSERT_EQ(waited.load(), 1);
        if (c.leftUnread > 0) {
            ASSERT_GT(connection.Unacknowledged(), 0);
            connection.SetGiveUpTime(300);
        }

        auto turn = std::async(std::launch::async, [&] { return connection.AwaitTurn(&handle); });
        ASSERT_TRUE(QvTest::WaitUntil([&] { return asked > 0; }));
        changed([&] { c.then(peer, handle); });
        if (c.turn) {
            // It goes on waiting: asked again and again.
            const int seen = asked.load();
            EXPECT_TRUE(QvTest::WaitUntil([&] { return asked >= seen + 2; }));
            changed([&] { grant = true; });
        }
        const bool ended = QvTest::WaitUntil(
            [&] { return turn.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        EXPECT_TRUE(ended);
        if (!ended)
            changed([&] { NetIf_SetAbort(&handle); }); // so that the wait ends at last
        EXPECT_EQ(turn.get(), c.turn);
        EXPECT_EQ(stopped.load(), !c.turn);
        EXPECT_EQ(connection.Failed(), c.reset);
        if (peer >= 0)
            ::close(peer);
    }
}

} // namespace
