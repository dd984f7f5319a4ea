// The Qt socket back-end through the NetIf_ forwarders, against real peers
// on loopback: a plain TCP peer on its own thread and `openssl s_server`
// with certificates from a CA made for the run. Socket work runs on plain
// threads without an event loop, as in the web client threads and the
// notification worker.
#include <gtest/gtest.h>

#include <atomic>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/ctoolkit/netif.h"
#include "foundation/qtnetops.h"
#include "tests/support/loopbackpeer.h"
#include "tests/support/runprogram.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

using namespace Quorvel;

namespace {

// Longer than the test runner lets a test live: a read that waited out
// this time-out instead of answering promptly fails the run.
constexpr int32_t kNeverMs = 600000;

// ---- a plain TCP peer on its own thread, and its scripts ----

class LoopbackPeer : public QvTest::TLoopbackPeer {
public:
    using TLoopbackPeer::TLoopbackPeer;

    // Sends back whatever comes until the client closes.
    static void Echo(int fd)
    {
        char bytes[65536];
        ssize_t n;
        while ((n = ::recv(fd, bytes, sizeof bytes, 0)) > 0) {
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w = ::send(fd, bytes + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                sent += w;
            }
        }
    }
    // Takes everything until the client closes, says nothing.
    static Script Sink(std::string *received)
    {
        return [received](int fd) {
            char bytes[65536];
            ssize_t n;
            while ((n = ::recv(fd, bytes, sizeof bytes, 0)) > 0)
                received->append(bytes, static_cast<size_t>(n));
        };
    }
    // Says its piece and leaves.
    static Script SendThenClose(std::string text)
    {
        return [text](int fd) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
    }
};

// Runs socket work on a thread without an event loop and waits for it.
void OnWorker(const std::function<void()> &work)
{
    std::thread worker(work);
    worker.join();
}

TQK_NetHandle *Connect(uint16_t port, int32_t tls = 0)
{
    TQK_NetHandle *handle = nullptr;
    if (!NetIf_Create(&handle, tls))
        return nullptr;
    TQK_NetAddress address{};
    NetIf_SetAddressIp(&address, 0x7F000001, port);
    if (!NetIf_Connect(handle, &address)) {
        NetIf_Destroy(handle);
        return nullptr;
    }
    return handle;
}

// Waits until the kernel has bytes for the handle's socket.
bool WaitReadable(TQK_NetHandle *handle)
{
    pollfd watch{};
    watch.fd = static_cast<int>(static_cast<QTcpSocket *>(handle->socket)->socketDescriptor());
    watch.events = POLLIN;
    return ::poll(&watch, 1, 10000) == 1;
}

QByteArray Pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return bytes;
}

class QtNetOpsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(InstallQtNetOps()); }
};

TEST_F(QtNetOpsTest, BufferedWritesComeBackAsLinesAndBytes)
{
    LoopbackPeer peer(LoopbackPeer::Echo);
    OnWorker([&] {
        TQK_NetHandle *handle = Connect(peer.Port());
        ASSERT_NE(handle, nullptr);
        char txStorage[64];
        TQK_StrBuf tx;
        StrBuf_Init(&tx, txStorage, sizeof txStorage);
        const std::string longLine(3000, 'L');
        EXPECT_TRUE(NetIf_WriteStringBuffered(handle, &tx, "first line\r\n"));
        EXPECT_TRUE(NetIf_WriteStringBuffered(handle, &tx, "second\n"));
        EXPECT_TRUE(NetIf_WriteStringBuffered(handle, &tx, (longLine + "\n").c_str()));
        EXPECT_TRUE(NetIf_WriteStringBuffered(handle, &tx, ""));

        char rxStorage[4096];
        TQK_StrBuf rx;
        StrBuf_Init(&rx, rxStorage, sizeof rxStorage);
        ASSERT_TRUE(NetIf_ReadLine(handle, &rx, 10000));
        EXPECT_STREQ(rx.begin, "first line");
        ASSERT_TRUE(NetIf_ReadLine(handle, &rx, 10000));
        EXPECT_STREQ(rx.begin, "second");
        ASSERT_TRUE(NetIf_ReadLine(handle, &rx, 10000));
        EXPECT_EQ(std::string(rx.begin), longLine);

        // Binary bytes in odd pieces through a small buffer, read back whole.
        const QByteArray payload = Pattern(200000);
        for (int at = 0; at < payload.size(); at += 777)
            ASSERT_TRUE(NetIf_WriteBuffered(handle, &tx, payload.constData() + at,
                                            static_cast<uint32_t>(std::min(777, payload.size() - at))));
        ASSERT_TRUE(NetIf_WriteBuffered(handle, &tx, nullptr, 0));
        QByteArray echoed;
        StrBuf_Init(&rx, rxStorage, sizeof rxStorage);
        while (echoed.size() < payload.size()) {
            const int32_t length = NetIf_Fill(handle, &rx, StrBuf_Length(&rx), 10000, 0);
            ASSERT_GT(length, 0);
            echoed.append(rx.begin, length);
        }
        EXPECT_EQ(echoed, payload);
        EXPECT_TRUE(NetIf_Close(handle, 0));
        EXPECT_TRUE(NetIf_Destroy(handle));
    });
}

TEST_F(QtNetOpsTest, ReadWithTimeZeroAnswersAtOnceAndStillTakesWaitingData)
{
    LoopbackPeer peer(LoopbackPeer::Echo);
    OnWorker([&] {
        TQK_NetHandle *handle = Connect(peer.Port());
        ASSERT_NE(handle, nullptr);
        char bytes[64];
        EXPECT_EQ(NetIf_Read(handle, bytes, sizeof bytes, 0), TQK_NET_TIMEOUT);
        ASSERT_TRUE(NetIf_WriteString(handle, "ping"));
        ASSERT_TRUE(WaitReadable(handle));
        ASSERT_EQ(NetIf_Read(handle, bytes, sizeof bytes, 0), 4);
        EXPECT_EQ(std::string(bytes, 4), "ping");
        NetIf_Destroy(handle);
    });
}

TEST_F(QtNetOpsTest, ReadTakesUpToMaximumAndAnswersAtOnceBelowOne)
{
    LoopbackPeer peer(LoopbackPeer::Echo);
    OnWorker([&] {
        TQK_NetHandle *handle = Connect(peer.Port());
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(NetIf_WriteString(handle, "xy"));
        ASSERT_TRUE(WaitReadable(handle));
        char bytes[8] = {};
        EXPECT_EQ(NetIf_Read(handle, bytes, 0, kNeverMs), 0);
        EXPECT_EQ(NetIf_Read(handle, bytes, -5, kNeverMs), 0);
        // One byte of room takes one byte, instead of timing out with data waiting.
        ASSERT_EQ(NetIf_Read(handle, bytes, 1, 5000), 1);
        EXPECT_EQ(bytes[0], 'x');
        ASSERT_EQ(NetIf_Read(handle, bytes, sizeof bytes, kNeverMs), 1);
        EXPECT_EQ(bytes[0], 'y');
        NetIf_Destroy(handle);
    });
}

TEST_F(QtNetOpsTest, FillWithoutRoomDoesNotReadAndLosesNothing)
{
    LoopbackPeer peer(LoopbackPeer::Echo);
    OnWorker([&] {
        TQK_NetHandle *handle = Connect(peer.Port());
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(NetIf_WriteString(handle, "abcdefghij"));
        char storage[8];
        TQK_StrBuf rx;
        StrBuf_Init(&rx, storage, sizeof storage);
        int32_t length = 0;
        while (length < 7) {
            length = NetIf_Fill(handle, &rx, 0, 10000, 0);
            ASSERT_GT(length, 0);
        }
        EXPECT_STREQ(storage, "abcdefg");
        EXPECT_EQ(NetIf_Fill(handle, &rx, 0, kNeverMs, 0), TQK_STRBUF_FULL);
        EXPECT_STREQ(storage, "abcdefg");
        ASSERT_EQ(NetIf_Fill(handle, &rx, 7, 10000, 0), 3);
        EXPECT_STREQ(storage, "hij");
        NetIf_Destroy(handle);
    });
}

TEST_F(QtNetOpsTest, PeerThatClosesEndsTheReadWithoutWaitingOutTheTimeout)
{
    LoopbackPeer peer(LoopbackPeer::SendThenClose("bye"));
    OnWorker([&] {
        TQK_NetHandle *handle = Connect(peer.Port());
        ASSERT_NE(handle, nullptr);
        char bytes[64];
        ASSERT_EQ(NetIf_Read(handle, bytes, sizeof bytes, kNeverMs), 3);
        EXPECT_EQ(std::string(bytes, 3), "bye");
        EXPECT_EQ(NetIf_Read(handle, bytes, sizeof bytes, kNeverMs), TQK_NET_TIMEOUT);
        char lineStorage[32];
        TQK_StrBuf line;
        StrBuf_Init(&line, lineStorage, sizeof lineStorage);
        EXPECT_FALSE(NetIf_ReadLine(handle, &line, kNeverMs));
        NetIf_Destroy(handle);
    });
}

TEST_F(QtNetOpsTest, AbortBitFromAnotherThreadEndsABlockedRead)
{
    std::string received;
    LoopbackPeer peer(LoopbackPeer::Sink(&received));
    std::promise<TQK_NetHandle *> connected;
    int32_t result = 0;
    bool writeAfterAbort = true;
    std::thread reader([&] {
        TQK_NetHandle *handle = Connect(peer.Port());
        connected.set_value(handle);
        if (!handle)
            return;
        char bytes[64];
        // The peer never answers: only the abort bit can end this read early.
        result = NetIf_Read(handle, bytes, sizeof bytes, 30000);
        writeAfterAbort = NetIf_Write(handle, "x", 1);
        NetIf_Destroy(handle);
    });
    TQK_NetHandle *handle = connected.get_future().get();
    ASSERT_NE(handle, nullptr);
    // Makes it likelier that the read is under way; an abort set before it
    // starts must end it just the same.
    QvTest::HoldStill(300);
    NetIf_SetAbort(handle);
    reader.join();
    EXPECT_EQ(result, TQK_NET_ABORTED);
    EXPECT_FALSE(writeAfterAbort);
}

TEST_F(QtNetOpsTest, CloseSendsEverythingStillQueued)
{
    std::string received;
    LoopbackPeer peer(LoopbackPeer::Sink(&received));
    const QByteArray payload = Pattern(4 * 1024 * 1024);
    OnWorker([&] {
        TQK_NetHandle *handle = Connect(peer.Port());
        ASSERT_NE(handle, nullptr);
        for (int at = 0; at < payload.size(); at += 2047)
            ASSERT_TRUE(NetIf_Write(handle, payload.constData() + at,
                                    static_cast<uint32_t>(std::min(2047, payload.size() - at))));
        EXPECT_TRUE(NetIf_Close(handle, 0));
        EXPECT_TRUE(NetIf_Destroy(handle));
    });
    peer.Join();
    EXPECT_EQ(received.size(), static_cast<size_t>(payload.size()));
    EXPECT_TRUE(received == payload.toStdString());
}

// A peer that takes what it is sent a little at a time: 4 KiB every 200 ms.
// Counts what it took; ends when the connection does.
LoopbackPeer::Script SlowReader(std::atomic<size_t> *received)
{
    return [received](int fd) {
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        char bytes[4096];
        ssize_t n;
        while ((n = ::recv(fd, bytes, sizeof bytes, 0)) > 0) {
            *received += size_t(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
}

// The close's wait for queued bytes, and a write's wait for the peer,
// started again with every byte the peer took, so a peer taking a little
// at a time held an e-mail's exchange for as long as it liked.
TEST_F(QtNetOpsTest, ACloseAndAWriteEndAtTheirBoundWhateverAPeerTakesALittleAtATime)
{
    const QByteArray payload = Pattern(900 * 1024); // under the write backlog: the write returns at once
    std::atomic<size_t> closed{0};
    {
        LoopbackPeer peer(SlowReader(&closed));
        OnWorker([&] {
            TQK_NetHandle *handle = Connect(peer.Port());
            ASSERT_NE(handle, nullptr);
            const int fd = int(static_cast<QTcpSocket *>(handle->socket)->socketDescriptor());
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            ASSERT_TRUE(NetIf_Write(handle, payload.constData(), uint32_t(payload.size())));
            NetIf_Close(handle, 1); // at most 5 s, then what is left is dropped
            NetIf_Destroy(handle);
        });
        peer.Join();
    }
    EXPECT_LT(closed.load(), size_t(payload.size()));

    std::atomic<size_t> written{0};
    LoopbackPeer peer(SlowReader(&written));
    OnWorker([&] {
        TQK_NetHandle *handle = Connect(peer.Port());
        ASSERT_NE(handle, nullptr);
        SetExchangeDeadline(handle, 2000);
        const QByteArray block = Pattern(64 * 1024);
        bool failed = false;
        // 32 MiB: far more than the kernel and the socket hold; at the peer's
        // pace it would take half an hour.
        for (int i = 0; i < 512 && !failed; ++i)
            failed = !NetIf_Write(handle, block.constData(), uint32_t(block.size()));
        EXPECT_TRUE(failed);
        NetIf_Destroy(handle);
    });
    peer.Join();
    EXPECT_LT(written.load(), size_t(32) * 1024 * 1024);
}

// Plain bytes go to and from the descriptor directly while the socket holds
// none; whatever the socket holds goes first either way.
TEST_F(QtNetOpsTest, PlainBytesKeepTheirOrderWhetherTheSocketOrTheKernelHeldThem)
{
    LoopbackPeer echo(LoopbackPeer::Echo);
    OnWorker([&] {
        TQK_NetHandle *handle = Connect(echo.Port());
        ASSERT_NE(handle, nullptr);
        auto *socket = static_cast<QTcpSocket *>(handle->socket);
        ASSERT_TRUE(NetIf_WriteString(handle, "first"));
        ASSERT_TRUE(socket->waitForReadyRead(10000)); // now in the socket's buffer
        ASSERT_TRUE(NetIf_WriteString(handle, "second"));
        ASSERT_TRUE(WaitReadable(handle)); // and this in the kernel's
        char bytes[64];
        int32_t got = NetIf_Read(handle, bytes, sizeof bytes, 10000);
        ASSERT_GT(got, 0);
        std::string seen(bytes, size_t(got));
        while (seen.size() < 11 && (got = NetIf_Read(handle, bytes, sizeof bytes, 10000)) > 0)
            seen.append(bytes, size_t(got));
        EXPECT_EQ(seen, "firstsecond");
        NetIf_Destroy(handle);
    });

    // More than the kernel takes at once: the rest queues in the socket. A
    // write after it waits behind it, even once the kernel has room again.
    std::string received;
    LoopbackPeer sink(LoopbackPeer::Sink(&received));
    const QByteArray payload = Pattern(768 * 1024); // under the write backlog: the write returns at once
    OnWorker([&] {
        TQK_NetHandle *handle = Connect(sink.Port());
        ASSERT_NE(handle, nullptr);
        auto *socket = static_cast<QTcpSocket *>(handle->socket);
        const int fd = int(socket->socketDescriptor());
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ASSERT_TRUE(NetIf_Write(handle, payload.constData(), uint32_t(payload.size())));
        // The peer has taken all the kernel had; nothing flushes the socket.
        ASSERT_TRUE(QvTest::WaitUntil([fd] {
            int queued = -1;
            return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
        }, 10000));
        ASSERT_GT(socket->bytesToWrite(), 0);
        EXPECT_TRUE(NetIf_WriteString(handle, "tail"));
        EXPECT_TRUE(NetIf_Close(handle, 0));
        EXPECT_TRUE(NetIf_Destroy(handle));
    });
    sink.Join();
    ASSERT_EQ(received.size(), size_t(payload.size()) + 4);
    EXPECT_TRUE(received == payload.toStdString() + "tail");
}

// Regression: a deferred delete never ran on threads without an event loop,
// so every e-mail left its socket allocated until shutdown.
TEST_F(QtNetOpsTest, DestroyFreesTheSocketAtOnceOnAThreadWithoutEventLoop)
{
    for (int32_t tls : {0, 1}) {
        OnWorker([&] {
            TQK_NetHandle *handle = nullptr;
            ASSERT_TRUE(NetIf_Create(&handle, tls));
            auto *socket = static_cast<QTcpSocket *>(handle->socket);
            EXPECT_EQ(qobject_cast<QSslSocket *>(socket) != nullptr, tls != 0);
            bool destroyed = false;
            QObject::connect(socket, &QObject::destroyed, [&destroyed] { destroyed = true; });
            ASSERT_TRUE(NetIf_Destroy(handle));
            EXPECT_TRUE(destroyed) << "tls " << tls;
        });
    }
}

TEST_F(QtNetOpsTest, ConnectsByHostNameOrIpv4Value)
{
    for (bool byName : {true, false}) {
        LoopbackPeer peer(LoopbackPeer::Echo);
        OnWorker([&] {
            TQK_NetHandle *handle = nullptr;
            ASSERT_TRUE(NetIf_Create(&handle, 0));
            TQK_NetAddress address{};
            if (byName)
                ASSERT_TRUE(NetIf_SetAddressHost(&address, "localhost", peer.Port()));
            else
                NetIf_SetAddressIp(&address, 0x7F000001, peer.Port());
            EXPECT_TRUE(NetIf_Connect(handle, &address)) << (byName ? "by name" : "by value");
            NetIf_Destroy(handle);
        });
    }
}

TEST_F(QtNetOpsTest, ResolveFindsTheIpv4AddressOfAName)
{
    TQK_NetAddress address{};
    ASSERT_TRUE(NetIf_SetAddressHost(&address, "localhost", 25));
    ASSERT_TRUE(NetIf_Resolve(nullptr, &address));
    EXPECT_EQ(address.ipv4, 0x7F000001u);
    EXPECT_TRUE(NetIf_AddressHasIp(&address));
}

TEST_F(QtNetOpsTest, StartTlsNeedsATlsHandle)
{
    LoopbackPeer peer(LoopbackPeer::Echo);
    OnWorker([&] {
        TQK_NetHandle *handle = Connect(peer.Port(), 0);
        ASSERT_NE(handle, nullptr);
        TQK_NetAddress address{};
        EXPECT_FALSE(NetIf_StartTls(handle, &address));
        EXPECT_EQ(handle->flags & TQK_NET_ENCRYPTED, 0);
        NetIf_Destroy(handle);
    });
}

// ---- TLS against openssl s_server ----

// A CA and two server certificates, made once for the suite.
class TestPki {
public:
    bool Make()
    {
        if (!m_dir.isValid())
            return false;
        return Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", Path("ca.key"), "-out", Path("ca.crt"), "-subj", "/CN=Quorvel Test CA", "-days",
                    "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"}) &&
               MakeServer("localhost") && MakeServer("other.example");
    }
    QString Path(const QString &name) const { return m_dir.filePath(name); }

private:
    bool Run(const QStringList &arguments)
    {
        QByteArray output;
        const int code = QvTest::RunProgram("openssl", arguments, &output);
        if (code != 0)
            ADD_FAILURE() << "openssl " << arguments.join(' ').toStdString() << ":\n" << output.toStdString();
        return code == 0;
    }
    bool MakeServer(const QString &name)
    {
        if (!QvTest::WriteFileBytes(Path(name + ".ext"),
                                    QStringLiteral("subjectAltName=DNS:%1\nbasicConstraints=CA:FALSE\n"
                                                   "extendedKeyUsage=serverAuth\n")
                                        .arg(name)
                                        .toUtf8()))
            return false;
        return Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    Path(name + ".key"), "-out", Path(name + ".csr"), "-subj", "/CN=" + name}) &&
               Run({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path("ca.crt"), "-CAkey", Path("ca.key"),
                    "-CAcreateserial", "-out", Path(name + ".crt"), "-days", "2", "-extfile",
                    Path(name + ".ext")});
    }

    QTemporaryDir m_dir;
};

// `openssl s_server -rev`: answers each line reversed.
class TlsPeer {
public:
    bool Start(const TestPki &pki, const QString &certName)
    {
        // Port 0: the peer binds a port of its own and names it in its
        // "ACCEPT 127.0.0.1:<port>" line.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start("openssl", {"s_server", "-accept", QStringLiteral("127.0.0.1:0"), "-cert",
                                    pki.Path(certName + ".crt"), "-key", pki.Path(certName + ".key"), "-rev"});
        if (!m_process.waitForStarted(10000))
            return false;
        QByteArray output;
        while (!output.contains("ACCEPT") || !output.mid(output.indexOf("ACCEPT")).contains('\n')) {
            if (!m_process.waitForReadyRead(10000))
                return false;
            output += m_process.readAll();
        }
        const QByteArray line = output.mid(output.indexOf("ACCEPT")).split('\n').first().trimmed();
        m_port = line.mid(line.lastIndexOf(':') + 1).toUShort();
        return m_port != 0;
    }
    ~TlsPeer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    uint16_t Port() const { return m_port; }

private:
    QProcess m_process;
    uint16_t m_port = 0;
};

std::mutex g_messagesLock;
QStringList g_messages;

void CaptureMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    std::lock_guard<std::mutex> lock(g_messagesLock);
    g_messages.append(text);
}

int SslErrorLines()
{
    std::lock_guard<std::mutex> lock(g_messagesLock);
    int count = 0;
    for (const QString &text : g_messages)
        count += text.startsWith(QLatin1String("SSL Error: ")) ? 1 : 0;
    return count;
}

class QtNetOpsTlsTest : public QtNetOpsTest {
protected:
    static void SetUpTestSuite()
    {
        s_pki = std::make_unique<TestPki>();
        if (!s_pki->Make())
            s_pki.reset();
    }
    static void TearDownTestSuite() { s_pki.reset(); }
    void SetUp() override
    {
        QtNetOpsTest::SetUp();
        ASSERT_TRUE(QSslSocket::supportsSsl());
        ASSERT_NE(s_pki, nullptr);
        std::lock_guard<std::mutex> lock(g_messagesLock);
        g_messages.clear();
        m_previousHandler = qInstallMessageHandler(CaptureMessage);
    }
    void TearDown() override { qInstallMessageHandler(m_previousHandler); }

    static std::unique_ptr<TestPki> s_pki;
    QtMessageHandler m_previousHandler = nullptr;
};
std::unique_ptr<TestPki> QtNetOpsTlsTest::s_pki;

TEST_F(QtNetOpsTlsTest, HandshakeVerifiesThePeerAgainstTheTrustedCaAndTheHostName)
{
    const struct {
        const char *label;
        const char *certificate;
        bool trustTestCa;
        bool succeeds;
    } cases[] = {
        {"trusted CA, matching name", "localhost", true, true},
        {"CA not trusted", "localhost", false, false},
        {"trusted CA, certificate for another name", "other.example", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        {
            std::lock_guard<std::mutex> lock(g_messagesLock);
            g_messages.clear();
        }
        TlsPeer server;
        ASSERT_TRUE(server.Start(*s_pki, QString::fromLatin1(c.certificate)));
        OnWorker([&] {
            TQK_NetHandle *handle = nullptr;
            ASSERT_TRUE(NetIf_Create(&handle, 1));
            if (c.trustTestCa) {
                auto *ssl = qobject_cast<QSslSocket *>(static_cast<QTcpSocket *>(handle->socket));
                QSslConfiguration configuration = ssl->sslConfiguration();
                configuration.setCaCertificates(QSslCertificate::fromPath(s_pki->Path("ca.crt")));
                ssl->setSslConfiguration(configuration);
            }
            TQK_NetAddress address{};
            ASSERT_TRUE(NetIf_SetAddressHost(&address, "localhost", server.Port()));
            ASSERT_TRUE(NetIf_Connect(handle, &address));
            EXPECT_EQ(NetIf_StartTls(handle, &address), c.succeeds);
            EXPECT_EQ((handle->flags & TQK_NET_ENCRYPTED) != 0, c.succeeds);
            if (c.succeeds) {
                char txStorage[32];
                TQK_StrBuf tx;
                StrBuf_Init(&tx, txStorage, sizeof txStorage);
                EXPECT_TRUE(NetIf_WriteStringBuffered(handle, &tx, "hello over tls\n"));
                EXPECT_TRUE(NetIf_WriteStringBuffered(handle, &tx, ""));
                char rxStorage[128];
                TQK_StrBuf rx;
                StrBuf_Init(&rx, rxStorage, sizeof rxStorage);
                ASSERT_TRUE(NetIf_ReadLine(handle, &rx, 10000));
                EXPECT_STREQ(rx.begin, "slt revo olleh");
                EXPECT_TRUE(NetIf_Close(handle, 0));
            }
            NetIf_Destroy(handle);
        });
        EXPECT_EQ(SslErrorLines(), c.succeeds ? 0 : 1);
    }
}

} // namespace
