// The web server on loopback: Basic authentication against the web users of
// the settings file, HTTPS, the connection cap, shutdown with connections
// open, and the database each connection opens.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QProcess>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "data/svsdatabase.h"
#include "foundation/webusers.h"
#include "server/ethernetserver.h"
#include "tests/support/rawhttp.h"
#include "tests/support/runprogram.h"
#include "tests/support/testcerts.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"
#include "tests/web/tlsclient.h"
#include "tests/web/webtestenv.h"
#include "web/httpd/cgi.h"
#include "server/webserverfactory.h"
#include "web/httpserver.h"
#include "web/webreply.h"
#include "web/webserverinstall.h"

namespace {

using Quorvel::TWebUser;
using Quorvel::Server::THTTPServer;
using QvTest::THttpReply;
using QvTest::TRawHttp;

std::atomic<int> g_inHold{0};
std::atomic<int> g_maxInHold{0};

std::atomic<bool> g_release{false};

// hold.cgi's handlers wait for each other until this many are in at once, or
// until g_holdDeadline (steady clock, ms) has passed.
std::atomic<int> g_holdTogether{0};
std::atomic<qint64> g_holdDeadline{0};

qint64 SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Counts a handler in and records how many ran at once.
void EnterHold()
{
    const int now = ++g_inHold;
    int seen = g_maxInHold;
    while (now > seen && !g_maxInHold.compare_exchange_weak(seen, now)) {
    }
}

// hold.cgi: stays in the handler until as many handlers as the test expects
// have been in at once, however slowly their threads start, then a while
// longer so that a server letting in more than it should is seen doing so;
// records how many ran at once. A server that never lets them in together
// fails its test at the deadline instead of holding it.
void Hold(TQK_HTTPSession *s)
{
    EnterHold();
    while (g_maxInHold < g_holdTogether && SteadyMs() < g_holdDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    --g_inHold;
    HTTPd_SetResponse(s, HTTPD_TYPE_TXT, 0, true);
    HTTPd_SendHeaders(s, true);
    HTTPd_WriteString(s, "held");
}

// block.cgi: stays in the handler until the test lets it go (a minute at
// most), counted like hold.cgi.
void Block(TQK_HTTPSession *s)
{
    EnterHold();
    for (int i = 0; i < 6000 && !g_release; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --g_inHold;
    HTTPd_SetResponse(s, HTTPD_TYPE_TXT, 0, true);
    HTTPd_SendHeaders(s, true);
    HTTPd_WriteString(s, "blocked");
}

// dbstate.cgi: whether this connection's database is open.
void DbState(TQK_HTTPSession *s)
{
    Quorvel::Database::TQVSDatabase *database = Quorvel::Server::SessionDatabase(s);
    HTTPd_SetResponse(s, HTTPD_TYPE_TXT, 0, true);
    HTTPd_SendHeaders(s, true);
    HTTPd_WriteString(s, !database ? "none" : (database->IsOpen() ? "open" : "closed"));
}

// Open descriptors of this process that name the server's database file or
// its journals.
int OpenDatabaseFiles()
{
    const std::shared_ptr<Quorvel::Server::TQVSSettings> settings = Quorvel::Server::GetServerSettings();
    const QString database = QFileInfo(settings->GetDb().GetDatabaseName()).canonicalFilePath();
    int count = 0;
    for (const QString &fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System)) {
        char target[4096];
        const ssize_t size = ::readlink(("/proc/self/fd/" + fd.toStdString()).c_str(), target, sizeof target);
        if (size > 0 && QString::fromLocal8Bit(target, int(size)).startsWith(database))
            ++count;
    }
    return count;
}

// dbfiles.cgi: the database files open before and after this connection
// asks for its database.
void DbFiles(TQK_HTTPSession *s)
{
    const int before = OpenDatabaseFiles();
    Quorvel::Server::SessionDatabase(s);
    const int after = OpenDatabaseFiles();
    HTTPd_SetResponse(s, HTTPD_TYPE_TXT, 0, true);
    HTTPd_SendHeaders(s, true);
    HTTPd_WriteString(s, QByteArray::number(after - before).constData());
}

// cachesize.cgi: this connection's page cache, in KiB.
void CacheSize(TQK_HTTPSession *s)
{
    Quorvel::Database::TQVSDatabase *database = Quorvel::Server::SessionDatabase(s);
    const int kiB = database ? -database->GetBackend()->ExecFirst(QStringLiteral("PRAGMA cache_size")).GetRecord().value(0).toInt() : 0;
    HTTPd_SetResponse(s, HTTPD_TYPE_TXT, 0, true);
    HTTPd_SendHeaders(s, true);
    HTTPd_WriteString(s, QByteArray::number(kiB).constData());
}

const TQK_CgiEntry kCgi[] = {{"hold", Hold},       {"block", Block},         {"dbstate", DbState},
                             {"dbfiles", DbFiles}, {"cachesize", CacheSize}, {nullptr, nullptr}};

// A connection from a loopback address of its own choosing (127.0.0.x): to
// the server, another peer. -1 when it cannot connect.
int ConnectFrom(const char *source, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the request and reads until the server closes (at most a minute).
QByteArray Exchange(int fd, const QByteArray &request)
{
    QByteArray got;
    if (fd < 0 || ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return got;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0)
            return got;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return got;
        got.append(buffer, int(n));
    }
}

// Sends the request and reads until the server closes or waitMs pass.
QByteArray ExchangeWithin(int fd, const QByteArray &request, int waitMs)
{
    QByteArray got;
    if (fd < 0 || ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            return got;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return got;
        got.append(buffer, int(n));
    }
}

// The loopback address of the i-th of `count` peers, from 127.0.0.2 on.
QByteArray PeerAddress(int i, int count)
{
    return "127.0.0." + QByteArray::number(2 + i % count);
}

// True when the server has closed the connection (end of stream or reset)
// within waitMs; 0 looks without waiting.
bool ClosedByServer(int fd, int waitMs = 0)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

class WebServer : public testing::Test
{
protected:
    std::unique_ptr<THTTPServer> MakeServer(bool tls = false, const QvTest::TestCertificate &cert = {})
    {
        auto server = std::make_unique<THTTPServer>(0, nullptr, QString(), tls, cert.keyPath,
                                                    cert.certificatePath);
        Cgi_SetHandlerTable(kCgi);
        EXPECT_TRUE(server->Start()) << server->GetServer()->GetErrors().join(", ").toStdString();
        port = server->GetServer()->serverPort();
        return server;
    }

    THttpReply Get(const QByteArray &request)
    {
        return env.RunClient([&] {
            TRawHttp c;
            c.Connect(port);
            c.Send(request);
            return c.ReadReply();
        });
    }

    // Sends one held request from each source address at once, the handlers
    // waiting until `together` of them are in at once; answers how many were
    // served. g_maxInHold then tells how many were held together.
    int HoldFrom(const std::vector<QByteArray> &sources, int together)
    {
        g_inHold = 0;
        g_maxInHold = 0;
        g_holdTogether = together;
        g_holdDeadline = SteadyMs() + QvTest::kDefaultWaitMs;
        return env.RunClient([&] {
            std::vector<std::thread> clients;
            std::atomic<int> ok{0};
            for (const QByteArray &source : sources) {
                clients.emplace_back([&, source] {
                    const int fd = ConnectFrom(source.constData(), port);
                    if (Exchange(fd, "GET /hold.cgi HTTP/1.1\r\nConnection: close\r\n\r\n").contains("\r\nheld\r\n"))
                        ++ok;
                    ::close(fd);
                });
            }
            for (auto &t : clients)
                t.join();
            return ok.load();
        });
    }

    // Opens `count` connections from `addresses` peers (127.0.0.2 on), each
    // asking once and kept alive; answers how many replies were kept alive
    // and `good`.
    int OpenKept(std::vector<std::unique_ptr<TRawHttp>> &kept, int count, int addresses, const QByteArray &request,
                 const std::function<bool(const THttpReply &)> &good)
    {
        return env.RunClient([&] {
            int ok = 0;
            for (int i = 0; i < count; ++i) {
                auto c = std::make_unique<TRawHttp>();
                c->Connect(port, PeerAddress(i, addresses).constData());
                c->Send(request);
                const THttpReply r = c->ReadReply(5000);
                ok += (good(r) && r.Header("Connection") == "Keep-Alive") ? 1 : 0;
                kept.push_back(std::move(c));
            }
            return ok;
        });
    }

    int Curl(const QStringList &arguments, QByteArray *output = nullptr)
    {
        QByteArray out;
        const int code = env.RunClient(
            [&] { return QvTest::RunProgram(QStringLiteral("curl"), arguments, &out, 20000); });
        if (output)
            *output = out;
        return code;
    }

    QvTest::TWebTestEnv env;
    quint16 port = 0;
};

TEST_F(WebServer, WithAuthenticationOffServesWithoutCredentials)
{
    auto server = MakeServer();
    const THttpReply home = Get("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(home.status, 200);
    EXPECT_TRUE(home.body.contains("<title>Quorvel Server</title>"));
    EXPECT_EQ(home.Header("Content-Type"), "text/html");
}

TEST_F(WebServer, WithAuthenticationOnAndNoUsersEveryRequestIsForbidden)
{
    env.EnableAuthentication({});
    auto server = MakeServer();
    EXPECT_EQ(Get("GET / HTTP/1.1\r\n\r\n").status, 403);
    EXPECT_EQ(Get("GET /index.html HTTP/1.1\r\nAuthorization: Basic dTpw\r\n\r\n").status, 403);
    EXPECT_EQ(Get("GET /dbstate.cgi HTTP/1.1\r\n\r\n").status, 403);
}

TEST_F(WebServer, BasicCredentialsAreCheckedAgainstTheWebUsers)
{
    const QString colonPassword = QStringLiteral("pa:ss:word");
    const QString nonAscii = QStringLiteral("P\u00e4ssw\u00f6rt\u20ac");
    env.EnableAuthentication({TWebUser(QStringLiteral("admin"), QStringLiteral("secret"), false),
                              TWebUser(QStringLiteral("colon"), colonPassword, false),
                              TWebUser(QStringLiteral("J\u00fcrgen"), nonAscii, false)});
    auto server = MakeServer();
    const auto basic = [](const QByteArray &userColonPassword) {
        return "Basic " + userColonPassword.toBase64();
    };
    const struct
    {
        QByteArray authorization; // empty: no header
        int status;
    } cases[] = {
        {"", 401},
        {basic("admin:secret"), 200},
        {basic("admin:Secret"), 401},
        {basic("admin:secre"), 401},
        {basic("admin:secret "), 401},
        {basic("Admin:secret"), 401},
        {basic("nobody:secret"), 401},
        {basic(":secret"), 401},
        {basic("adminsecret"), 401},
        {basic("colon:pa:ss:word"), 200},
        {basic("colon:pa"), 401},
        {basic("J\xc3\xbcrgen:" + nonAscii.toUtf8()), 200},
        {basic("J\xc3\xbcrgen:" + nonAscii.toLatin1()), 401},
        {"Basic !!!not*base64###", 401},
        {"Basic ", 401},
        {"Bearer YWRtaW46c2VjcmV0", 401},
        {"Basic " + QByteArray(300, 'A'), 401},
    };
    for (const auto &c : cases) {
        QByteArray request = "GET /index.html HTTP/1.1\r\n";
        if (!c.authorization.isEmpty())
            request += "Authorization: " + c.authorization + "\r\n";
        const THttpReply r = Get(request + "\r\n");
        EXPECT_EQ(r.status, c.status) << c.authorization.constData();
        if (c.status == 401) {
            EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"Restricted\", charset=\"UTF-8\"");
        }
    }
    // Header names in lower case, as HTTP allows.
    EXPECT_EQ(Get("GET / HTTP/1.1\r\nauthorization: basic " + QByteArray("admin:secret").toBase64() + "\r\n\r\n")
                  .status,
              200);
    // curl sends what a browser sends for a typed user and password.
    QByteArray out;
    EXPECT_EQ(Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                    QStringLiteral("J\u00fcrgen:") + nonAscii,
                    QStringLiteral("http://127.0.0.1:%1/index.html").arg(port)},
                   &out),
              0);
    EXPECT_EQ(out, "200");
    EXPECT_EQ(Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "admin:wrong",
                    QStringLiteral("http://127.0.0.1:%1/").arg(port)},
                   &out),
              0);
    EXPECT_EQ(out, "401");
}

TEST_F(WebServer, UsersChangedInTheSettingsApplyToTheNextRequest)
{
    env.EnableAuthentication({TWebUser(QStringLiteral("a"), QStringLiteral("one"), false)});
    auto server = MakeServer();
    const QByteArray request = "GET / HTTP/1.1\r\nAuthorization: Basic " + QByteArray("a:one").toBase64() +
                               "\r\n\r\n";
    EXPECT_EQ(Get(request).status, 200);
    env.settings->SetWebAuthUsers({TWebUser(QStringLiteral("a"), QStringLiteral("two"), false)});
    EXPECT_EQ(Get(request).status, 401);
    env.settings->SetWebAuthAuthenticate(false);
    EXPECT_EQ(Get(request).status, 200);
}

TEST_F(WebServer, KeepAliveServesAPythonClientOnOneConnection)
{
    auto server = MakeServer();
    const QString script = QStringLiteral(
        "import http.client,sys\n"
        "c=http.client.HTTPConnection('127.0.0.1',%1,timeout=10)\n"
        "for p in ['/','/dbstate.cgi','/index.html']:\n"
        "  c.request('GET',p); r=c.getresponse(); b=r.read(); print(r.status,len(b),r.getheader('Connection'))\n"
        "print('socket', c.sock is not None)\n")
                               .arg(port);
    QByteArray out;
    const int code = env.RunClient(
        [&] { return QvTest::RunProgram(QStringLiteral("/usr/bin/python3"), {"-c", script}, &out); });
    ASSERT_EQ(code, 0) << out.constData();
    const QList<QByteArray> lines = out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 4) << out.constData();
    EXPECT_TRUE(lines[0].startsWith("200 ")) << lines[0].constData();
    EXPECT_EQ(lines[1], "200 4 Keep-Alive");
    EXPECT_EQ(lines[3], "socket True");
}

TEST_F(WebServer, AThreadOpensItsDatabaseWhenFirstAskedAndKeepsItWhileTheServersDatabaseStaysTheSame)
{
    auto server = MakeServer();
    // A connection's thread opens its database when a request first asks
    // for it, not before: a request that never does costs no connection.
    // Each request is sent once the thread that served the one before is
    // waiting again, so one thread serves them all.
    const auto oneThreadWaits = [&] {
        return QvTest::WaitUntil(
            [&] { return server->GetClientCount() == 0 && server->GetIdleThreadCount() == 1; }, 10000);
    };
    EXPECT_EQ(Get("GET / HTTP/1.1\r\n\r\n").status, 200);
    ASSERT_TRUE(oneThreadWaits());
    EXPECT_NE(Get("GET /dbfiles.cgi HTTP/1.1\r\n\r\n").body, "0");
    // The next connection is served by the same waiting thread, which
    // still has it open.
    ASSERT_TRUE(oneThreadWaits());
    EXPECT_EQ(Get("GET /dbfiles.cgi HTTP/1.1\r\n\r\n").body, "0");
    ASSERT_TRUE(oneThreadWaits());
    EXPECT_EQ(Get("GET /dbstate.cgi HTTP/1.1\r\n\r\n").body, "open");

    // While the server has no usable database, the kept connection is not
    // used: queries fail at once.
    Quorvel::Server::CreateServerContext(nullptr, nullptr, nullptr);
    Quorvel::Server::TServerStatus status;
    status.state = Quorvel::Server::TServerStatus::Error;
    status.errorCode = Quorvel::Server::TServerStatus::NoDatabaseConnection;
    Quorvel::Server::SetServerStatus(status);
    EXPECT_EQ(Get("GET /dbstate.cgi HTTP/1.1\r\n\r\n").body, "closed");
    // Built-in files need no database.
    EXPECT_EQ(Get("GET / HTTP/1.1\r\n\r\n").status, 200);
    // Once it is back, the next connection opens it again.
    Quorvel::Server::SetServerStatus(Quorvel::Server::TServerStatus());
    EXPECT_EQ(Get("GET /dbstate.cgi HTTP/1.1\r\n\r\n").body, "open");
    Quorvel::Server::DeleteServerContext();
}

TEST_F(WebServer, HttpsServesWithACertificateMadeByOpenssl)
{
    QTemporaryDir dir;
    const QvTest::TestCertificate cert = QvTest::MakeTestCertificate(dir.filePath(QStringLiteral("tls")));
    ASSERT_FALSE(cert.keyPath.isEmpty());
    auto server = MakeServer(true, cert);
    QByteArray out;
    EXPECT_EQ(Curl({"-s", "-k", QStringLiteral("https://127.0.0.1:%1/").arg(port)}, &out), 0);
    EXPECT_TRUE(out.contains("<title>Quorvel Server</title>")) << out.constData();

    // openssl s_client speaks to it as well.
    const QString script = QStringLiteral("printf 'GET /dbstate.cgi HTTP/1.1\\r\\nConnection: close\\r\\n\\r\\n' | "
                                          "openssl s_client -quiet -connect 127.0.0.1:%1 2>/dev/null")
                               .arg(port);
    EXPECT_EQ(env.RunClient([&] { return QvTest::RunProgram(QStringLiteral("/bin/sh"), {"-c", script}, &out); }),
              0);
    EXPECT_TRUE(out.startsWith("HTTP/1.1 200 OK")) << out.constData();
    EXPECT_TRUE(out.contains("open"));

    // Plain HTTP on the TLS port gets nothing served.
    const THttpReply plain = Get("GET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(plain.status, 200);
}

TEST_F(WebServer, TlsClientThatNeverHandshakesIsClosed)
{
    QTemporaryDir dir;
    const QvTest::TestCertificate cert = QvTest::MakeTestCertificate(dir.filePath(QStringLiteral("tls")));
    auto server = MakeServer(true, cert);
    server->SetHandshakeTimeout(500);
    QElapsedTimer t;
    t.start();
    const bool closed = env.RunClient([&] {
        TRawHttp c;
        c.Connect(port);
        return c.WaitClosed(10000);
    });
    EXPECT_TRUE(closed);
    EXPECT_GE(t.elapsed(), 400);
    EXPECT_LT(t.elapsed(), 5000);
}

// Between requests a kept-alive TLS connection waits on the server's thread
// with its buffers given back; it must be served whole each time after.
TEST_F(WebServer, AnIdleTlsConnectionIsServedAgainAfterWaitingBetweenRequests)
{
    QTemporaryDir dir;
    const QvTest::TestCertificate cert = QvTest::MakeTestCertificate(dir.filePath(QStringLiteral("tls")));
    auto server = MakeServer(true, cert);
    QvTest::TTlsClient client;
    ASSERT_TRUE(env.RunClient([&] { return client.Connect(port); }));
    const QByteArray dbstate = "GET /dbstate.cgi HTTP/1.1\r\n\r\n";
    const struct
    {
        QByteArray request;
        QByteArray end; // of the replies: their last bytes
        int replies;
    } rounds[] = {
        {dbstate, "\r\nopen\r\n0000\r\n\r\n", 1},
        {"GET / HTTP/1.1\r\n\r\n", "</html>\n", 1}, // a page of several records
        {dbstate + dbstate, "\r\nopen\r\n0000\r\n\r\n", 2}, // two at once
        {dbstate, "\r\nopen\r\n0000\r\n\r\n", 1},
    };
    for (const auto &round : rounds) {
        // Waiting, not served by a thread.
        ASSERT_TRUE(QvTest::WaitUntil(
            [&] { return server->GetWaitingCount() == 1 && server->GetClientCount() == 0; }, 10000));
        QvTest::HoldStill(200);
        const QByteArray got = env.RunClient([&] {
            client.Send(round.request);
            QByteArray all;
            while (all.count(round.end) < round.replies && all.size() < 1000000) {
                const QByteArray more = client.ReadUntil(round.end);
                if (more.isEmpty())
                    break;
                all += more;
            }
            return all;
        });
        EXPECT_TRUE(got.endsWith(round.end)) << got.right(200).constData();
        EXPECT_EQ(got.count("HTTP/1.1 200 OK"), round.replies);
        EXPECT_EQ(got.count("Connection: Keep-Alive"), round.replies);
    }
}

// A client that ends a kept-alive TLS connection while it waits between
// requests, with its close_notify or with a FIN alone, gets the server's
// close_notify before the end, over either protocol; it used to get a bare
// close (an unexpected end of the stream).
TEST_F(WebServer, AnIdleTlsConnectionEndedByItsPeerIsAnsweredWithCloseNotify)
{
    QTemporaryDir dir;
    const QvTest::TestCertificate cert = QvTest::MakeTestCertificate(dir.filePath(QStringLiteral("tls")));
    auto server = MakeServer(true, cert);
    const struct
    {
        const char *name;
        int version;
        bool closeNotify; // else a FIN alone
    } cases[] = {
        {"TLS 1.2, close_notify", TLS1_2_VERSION, true},
        {"TLS 1.3, close_notify", TLS1_3_VERSION, true},
        {"TLS 1.2, FIN", TLS1_2_VERSION, false},
        {"TLS 1.3, FIN", TLS1_3_VERSION, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QvTest::TTlsClient client;
        client.LimitVersion(c.version);
        const QByteArray reply = env.RunClient([&] {
            return client.Connect(port) && client.Send("GET /dbstate.cgi HTTP/1.1\r\n\r\n")
                       ? client.ReadReply()
                       : QByteArray();
        });
        ASSERT_TRUE(reply.contains("Connection: Keep-Alive")) << reply.constData();
        EXPECT_EQ(client.Version(), c.version);
        // Waiting for its next request, not served by a thread.
        ASSERT_TRUE(QvTest::WaitUntil(
            [&] { return server->GetWaitingCount() == 1 && server->GetClientCount() == 0; }, QvTest::kHangMs));
        bool clean = false;
        const QByteArray after = env.RunClient([&] {
            const bool ended = c.closeNotify ? client.SendCloseNotify() : client.ShutDownSending();
            return ended ? client.ReadToEnd(&clean, QvTest::kHangMs) : QByteArray("not ended");
        });
        EXPECT_TRUE(after.isEmpty()) << after.constData();
        EXPECT_TRUE(clean);
        ASSERT_TRUE(QvTest::WaitUntil([&] { return server->GetWaitingCount() == 0; }, QvTest::kHangMs));
    }
}

// A handshake that stalls halfway waits without holding the server's
// thread: the plain port and other TLS clients are served meanwhile.
TEST_F(WebServer, AStalledTlsHandshakeDelaysNoOtherClient)
{
    QTemporaryDir dir;
    const QvTest::TestCertificate cert = QvTest::MakeTestCertificate(dir.filePath(QStringLiteral("tls")));
    auto plain = MakeServer();
    const quint16 plainPort = port;
    auto server = MakeServer(true, cert);
    server->SetHandshakeTimeout(30000);
    // A TLS record header announcing a handshake message that never comes,
    // and TLS clients that stop after their hello.
    const char stalled[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, static_cast<char>(0xfc), 0x03, 0x03};
    std::vector<int> hostile;
    for (int i = 0; i < 20; ++i) {
        const int fd = ConnectFrom(PeerAddress(i, 4).constData(), port);
        ::send(fd, stalled, sizeof stalled, MSG_NOSIGNAL);
        hostile.push_back(fd);
    }
    std::vector<std::unique_ptr<QvTest::TTlsClient>> halfway;
    for (int i = 0; i < 5; ++i) {
        halfway.push_back(std::make_unique<QvTest::TTlsClient>());
        ASSERT_TRUE(halfway.back()->ConnectTcp(port, "127.0.0.6"));
        ASSERT_TRUE(halfway.back()->SendHelloOnly());
    }
    ASSERT_TRUE(QvTest::WaitUntil([&] { return server->GetWaitingCount() == 25; }, 10000));

    port = plainPort;
    EXPECT_EQ(Get("GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n").body, "open");
    const QByteArray got = env.RunClient([&] {
        QvTest::TTlsClient c;
        if (!c.Connect(server->GetServer()->serverPort(), "127.0.0.7"))
            return QByteArray("no handshake");
        c.Send("GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n");
        return c.ReadReply();
    });
    EXPECT_TRUE(got.contains("\r\nopen\r\n")) << got.constData();
    // Served while every stalled one still waited.
    for (int fd : hostile)
        EXPECT_FALSE(ClosedByServer(fd));
    EXPECT_EQ(server->GetWaitingCount(), 25);
    for (int fd : hostile)
        ::close(fd);
}

// What is not TLS on the HTTPS port is closed at once, with nothing
// served, and the port goes on serving.
TEST_F(WebServer, BadClientsOnTheTlsPortAreRefused)
{
    QTemporaryDir dir;
    const QvTest::TestCertificate cert = QvTest::MakeTestCertificate(dir.filePath(QStringLiteral("tls")));
    auto server = MakeServer(true, cert);
    server->SetHandshakeTimeout(30000);
    QByteArray noise(300, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 37 + 11) & 0xff);
    // Handshake records no client sends, each stalled after its first
    // bytes: a ClientHello announcing 131,396 bytes (what OpenSSL would make
    // room for), records of no length or over a record's limit.
    const QByteArray tooLong = QByteArray::fromHex("1603014000" "01020144" "0303") + QByteArray(32, 'r');
    const QByteArray sent[] = {"GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n", noise,
                               QByteArray::fromHex("1609090005") + "hello", tooLong,
                               QByteArray::fromHex("1603010000"),
                               QByteArray::fromHex("1603014001" "010001fc" "0303") + QByteArray(32, 'r')};
    for (const QByteArray &bytes : sent) {
        const QByteArray got = env.RunClient([&] {
            const int fd = ConnectFrom("127.0.0.2", port);
            QByteArray reply = ExchangeWithin(fd, bytes, 10000);
            reply += ClosedByServer(fd) ? "<closed>" : "<open>";
            ::close(fd);
            return reply;
        });
        EXPECT_TRUE(got.endsWith("<closed>")) << bytes.left(8).toHex().constData() << " " << got.constData();
        EXPECT_FALSE(got.contains("HTTP/1.1")) << got.constData();
    }
    // A protocol the system does not allow is refused as well.
    QByteArray out;
    const QString old = QStringLiteral("printf 'GET / HTTP/1.1\\r\\n\\r\\n' | "
                                       "openssl s_client -tls1 -quiet -connect 127.0.0.1:%1 2>/dev/null")
                            .arg(port);
    env.RunClient([&] { return QvTest::RunProgram(QStringLiteral("/bin/sh"), {"-c", old}, &out); });
    EXPECT_FALSE(out.contains("HTTP/1.1")) << out.constData();
    // A client that offers a certificate of its own is served: one is asked
    // for, never required.
    const QString withCertificate =
        QStringLiteral("printf 'GET /dbstate.cgi HTTP/1.1\\r\\nConnection: close\\r\\n\\r\\n' | "
                       "openssl s_client -quiet -cert %2 -key %3 -connect 127.0.0.1:%1 2>/dev/null")
            .arg(port)
            .arg(cert.certificatePath, cert.keyPath);
    EXPECT_EQ(env.RunClient(
                  [&] { return QvTest::RunProgram(QStringLiteral("/bin/sh"), {"-c", withCertificate}, &out); }),
              0);
    EXPECT_TRUE(out.contains("\r\nopen\r\n")) << out.constData();
}

TEST_F(WebServer, ServesManyConnectionsAtMost64AtATime)
{
    auto server = MakeServer();
    constexpr int kClients = 200;
    // From eight addresses: one peer alone gets only its share.
    std::vector<QByteArray> sources;
    for (int i = 0; i < kClients; ++i)
        sources.push_back("127.0.0." + QByteArray::number(1 + i % 8));
    const int served = HoldFrom(sources, THTTPServer::kPeerShare);
    EXPECT_EQ(served, kClients);
    // Eight busy addresses divide kPeerShare threads, and each has enough
    // requests for its part. (One that came first, alone, may have taken
    // more before the others arrived, never beyond kMaxClients in all.)
    EXPECT_GE(g_maxInHold.load(), THTTPServer::kPeerShare);
    EXPECT_LE(g_maxInHold.load(), THTTPServer::kMaxClients);
}

// Threads that have served wait for the next connection, at most
// kMaxIdleThreads of them, and leave once they have waited their time.
TEST_F(WebServer, ThreadsWaitingForConnectionsAreBoundedAndLeaveAfterTheirTime)
{
    auto server = MakeServer();
    server->SetIdleTime(1500);
    std::vector<QByteArray> sources;
    for (int i = 0; i < 20; ++i)
        sources.push_back("127.0.0." + QByteArray::number(1 + i % 4));
    EXPECT_EQ(HoldFrom(sources, THTTPServer::kMaxIdleThreads + 1), 20);
    EXPECT_GT(g_maxInHold.load(), THTTPServer::kMaxIdleThreads);
    ASSERT_TRUE(QvTest::WaitUntil([&] { return server->GetClientCount() == 0; }, 10000));
    EXPECT_EQ(server->GetIdleThreadCount(), THTTPServer::kMaxIdleThreads);
    // A waiting thread serves the next connection.
    EXPECT_EQ(Get("GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n").body, "open");
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server->GetIdleThreadCount() == 0; }, 10000));
    // Once they have left, a connection starts a thread again.
    EXPECT_EQ(Get("GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n").body, "open");
}

TEST_F(WebServer, IdleAndHalfSentConnectionsHoldNoThread)
{
    auto server = MakeServer();
    // More than there are threads: were each to hold one, the request below
    // would wait until their request time ran out and closed them.
    constexpr int kEach = 80;
    std::vector<int> hostile;
    const QByteArray halfHead = "GET / HTTP/1.1\r\nHost: x\r\n"; // never the empty line
    const THttpReply reply = env.RunClient([&] {
        for (int i = 0; i < 2 * kEach; ++i) {
            const int fd = ConnectFrom("127.0.0.2", port);
            if (i % 2 == 1)
                ::send(fd, halfHead.constData(), size_t(halfHead.size()), MSG_NOSIGNAL);
            hostile.push_back(fd);
        }
        TRawHttp c;
        c.Connect(port);
        c.Send("GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n");
        return c.ReadReply(60000);
    });
    EXPECT_EQ(reply.body, "open");
    int open = 0;
    for (int fd : hostile)
        open += (fd >= 0 && !ClosedByServer(fd)) ? 1 : 0;
    EXPECT_EQ(open, 2 * kEach);
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server->GetWaitingCount() == 2 * kEach; }, 5000));
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server->GetClientCount() == 0; }, 5000));

    // Their head time runs out and each is closed: a part of a request is
    // answered 503 with the time to ask again first.
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server->GetWaitingCount() == 0; }, 30000));
    for (size_t i = 0; i < hostile.size(); ++i) {
        const int fd = hostile[i];
        if (i % 2 == 1) {
            const QByteArray answer = ExchangeWithin(fd, QByteArray(), 5000);
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 503 ") && answer.contains("\r\nRetry-After: 5\r\n"))
                << answer.constData();
        }
        EXPECT_TRUE(ClosedByServer(fd, 5000));
        ::close(fd);
    }
}

TEST_F(WebServer, TlsConnectionsThatNeverHandshakeHoldNoThread)
{
    QTemporaryDir dir;
    const QvTest::TestCertificate cert = QvTest::MakeTestCertificate(dir.filePath(QStringLiteral("tls")));
    auto server = MakeServer(true, cert);
    server->SetHandshakeTimeout(30000); // the head time still closes them
    std::vector<int> hostile;
    env.RunClient([&] {
        for (int i = 0; i < 80; ++i)
            hostile.push_back(ConnectFrom("127.0.0.2", port));
        return 0;
    });
    QByteArray out;
    EXPECT_EQ(Curl({"-s", "-k", QStringLiteral("https://127.0.0.1:%1/dbstate.cgi").arg(port)}, &out), 0);
    EXPECT_EQ(out, "open");
    for (int fd : hostile)
        EXPECT_FALSE(fd < 0 || ClosedByServer(fd));
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server->GetWaitingCount() == 0; }, 30000));
    for (int fd : hostile) {
        EXPECT_TRUE(ClosedByServer(fd, 5000));
        ::close(fd);
    }
}

// While every waiting place is held, a further connection of an address
// that holds its part of them is reset as it is accepted, before a byte of
// it is read: a flood from a few addresses costs the accepting thread next
// to nothing. Such connections used to be admitted, each closing the
// address's oldest, so that every one of a flood was read and answered. A
// new address still gets in, at the cost of the oldest of the address that
// holds most.
TEST_F(WebServer, AtAFullWaitingListAnAddressPastItsPartIsTurnedAwayAsItIsAccepted)
{
    auto server = MakeServer();
    server->SetWaitingLimit(8);
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(ConnectFrom("127.0.0.2", port));
        // One at a time, so that the order of arrival is known.
        ASSERT_TRUE(QvTest::WaitUntil([&] { return server->GetWaitingCount() == i + 1; }, 10000));
    }
    const int turnedAway = ConnectFrom("127.0.0.2", port);
    ::send(turnedAway, "GET /dbstate.cgi HTTP/1.1\r\n\r\n", 29, MSG_NOSIGNAL);
    EXPECT_TRUE(QvTest::WaitUntil([&] { return ClosedByServer(turnedAway); }, 10000));
    for (size_t i = 0; i < idle.size(); ++i)
        EXPECT_FALSE(ClosedByServer(idle[i])) << i;
    EXPECT_EQ(server->GetWaitingCount(), 8);
    EXPECT_EQ(server->GetReadyCount(), 0);
    // A request of another address still gets through, at the cost of the
    // oldest.
    EXPECT_EQ(Get("GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n").body, "open");
    EXPECT_TRUE(QvTest::WaitUntil([&] { return ClosedByServer(idle[0]); }, 10000));
    ::close(turnedAway);
    for (int fd : idle)
        ::close(fd);
}

TEST_F(WebServer, OnePeerHoldsAtMostItsShareOfTheThreads)
{
    auto server = MakeServer();
    server->SetPeerShare(4);
    // One peer: every request served, never more than four at once.
    EXPECT_EQ(HoldFrom(std::vector<QByteArray>(12, "127.0.0.2"), 4), 12);
    EXPECT_EQ(g_maxInHold.load(), 4);
    // Two peers: each has a share of its own.
    std::vector<QByteArray> two(8, "127.0.0.2");
    two.insert(two.end(), 8, "127.0.0.3");
    EXPECT_EQ(HoldFrom(two, 8), 16);
    EXPECT_EQ(g_maxInHold.load(), 8);
}

TEST_F(WebServer, KeptAliveConnectionsHoldNoThreadBetweenRequests)
{
    auto server = MakeServer();
    // More than there are threads: were each to keep one, the later ones and
    // the new client below would wait until the earlier ones timed out.
    constexpr int kKept = THTTPServer::kMaxClients + 16;
    std::vector<std::unique_ptr<TRawHttp>> kept;
    EXPECT_EQ(OpenKept(kept, kKept, 8, "GET /dbstate.cgi HTTP/1.1\r\n\r\n",
                       [](const THttpReply &r) { return r.body == "open"; }),
              kKept);
    // Between their requests they wait with the new connections.
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server->GetWaitingCount() == kKept; }, 10000));
    EXPECT_EQ(server->GetClientCount(), 0);
    // A new client is served at once, and each kept connection serves its
    // next request.
    EXPECT_EQ(env.RunClient([&] {
                  TRawHttp c;
                  c.Connect(port);
                  c.Send("GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n");
                  return c.ReadReply(5000).body;
              }),
              "open");
    const int second = env.RunClient([&] {
        int ok = 0;
        for (auto &c : kept) {
            c->Send("GET /dbstate.cgi HTTP/1.1\r\n\r\n");
            ok += c->ReadReply(5000).body == "open" ? 1 : 0;
        }
        return ok;
    });
    EXPECT_EQ(second, kKept);
}

// The device token keeps a refused connection open: it waits without a
// thread like any other.
TEST_F(WebServer, RefusedRequestsKeptByTheDeviceTokenHoldNoThread)
{
    env.EnableAuthentication({TWebUser(QStringLiteral("admin"), QStringLiteral("secret"), false)});
    auto server = MakeServer();
    constexpr int kKept = THTTPServer::kMaxClients + 16;
    std::vector<std::unique_ptr<TRawHttp>> kept;
    EXPECT_EQ(OpenKept(kept, kKept, 3, "GET /dbstate.cgi HTTP/1.1\r\nConnection: qvu-keep-alive\r\n\r\n",
                       [](const THttpReply &r) { return r.status == 401; }),
              kKept);
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server->GetWaitingCount() == kKept; }, 10000));
    EXPECT_EQ(server->GetClientCount(), 0);
    const THttpReply r = env.RunClient([&] {
        TRawHttp c;
        c.Connect(port);
        c.Send("GET /dbstate.cgi HTTP/1.1\r\nAuthorization: Basic " + QByteArray("admin:secret").toBase64() +
               "\r\nConnection: close\r\n\r\n");
        return c.ReadReply(5000);
    });
    EXPECT_EQ(r.body, "open");
}

TEST_F(WebServer, TwoAddressesCannotHoldEveryThreadWhileAThirdWaits)
{
    auto server = MakeServer();
    g_release = false;
    g_inHold = 0;
    g_maxInHold = 0;
    // Two addresses ask for more long requests than there are threads.
    constexpr int kEach = THTTPServer::kMaxClients;
    std::atomic<int> blocked{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2 * kEach; ++i) {
        clients.emplace_back([&, i] {
            const int fd = ConnectFrom(PeerAddress(i, 2).constData(), port);
            if (Exchange(fd, "GET /block.cgi HTTP/1.1\r\nConnection: close\r\n\r\n").contains("blocked"))
                ++blocked;
            ::close(fd);
        });
    }
    ASSERT_TRUE(QvTest::WaitUntil([&] { return g_inHold.load() >= THTTPServer::kPeerShare; }, 30000));
    // A third address is served while they hold theirs.
    const QByteArray third = env.RunClient([&] {
        const int fd = ConnectFrom("127.0.0.4", port);
        const QByteArray got =
            ExchangeWithin(fd, "GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n", QvTest::kDefaultWaitMs);
        ::close(fd);
        return got;
    });
    EXPECT_TRUE(third.contains("\r\nopen\r\n")) << third.constData();
    EXPECT_EQ(g_release.load(), false);
    EXPECT_LE(g_maxInHold.load(), THTTPServer::kPeerShare);
    g_release = true;
    env.RunClient([&] {
        for (auto &t : clients)
            t.join();
        return 0;
    });
    EXPECT_GE(blocked.load(), THTTPServer::kPeerShare);
}

// The threads' page caches share one budget: a lone request gets the
// largest cache, requests served beside it the floor, and the budget comes
// back once the threads have waited a while.
TEST_F(WebServer, ThePageCachesOfTheThreadsShareOneBudget)
{
    auto server = MakeServer();
    const auto cacheSize = [&] {
        return env.RunClient([&] {
            const int fd = ConnectFrom("127.0.0.5", port);
            const QByteArray got = Exchange(fd, "GET /cachesize.cgi HTTP/1.1\r\nConnection: close\r\n\r\n");
            ::close(fd);
            bool whole = false;
            return QvTest::Dechunk(got, &whole).trimmed().toInt();
        });
    };
    EXPECT_EQ(cacheSize(), THTTPServer::kPageCacheKiB);
    // Waiting threads keep only the floor.
    ASSERT_TRUE(QvTest::WaitUntil([&] { return server->GetPageCacheKiB() == THTTPServer::kPageCacheFloorKiB; }));

    g_release = false;
    g_inHold = 0;
    constexpr int kBusy = 3;
    std::vector<std::thread> clients;
    for (int i = 0; i < kBusy; ++i) {
        clients.emplace_back([&, i] {
            const int fd = ConnectFrom(PeerAddress(i, kBusy).constData(), port);
            Exchange(fd, "GET /block.cgi HTTP/1.1\r\nConnection: close\r\n\r\n");
            ::close(fd);
        });
    }
    ASSERT_TRUE(QvTest::WaitUntil([&] { return g_inHold.load() == kBusy; }));
    // The blocked threads took the budget between them.
    EXPECT_EQ(cacheSize(), THTTPServer::kPageCacheFloorKiB);
    g_release = true;
    env.RunClient([&] {
        for (auto &t : clients)
            t.join();
        return 0;
    });
    int threads = 0;
    ASSERT_TRUE(QvTest::WaitUntil([&] {
        threads = server->GetIdleThreadCount();
        return server->GetClientCount() == 0 && server->GetPageCacheKiB() == threads * THTTPServer::kPageCacheFloorKiB;
    }));
    EXPECT_EQ(cacheSize(), THTTPServer::kPageCacheInAllKiB - (threads - 1) * THTTPServer::kPageCacheFloorKiB);
}

TEST_F(WebServer, AFullWaitingListDoesNotRefuseANewAddress)
{
    auto server = MakeServer();
    server->SetWaitingLimit(8);
    server->SetPeerShare(1);
    g_release = false;
    g_inHold = 0;
    // One address holds its one thread and fills the waiting list: first a
    // connection that has sent part of its head, then complete requests
    // that wait for the thread.
    std::thread holder([&] {
        const int fd = ConnectFrom("127.0.0.2", port);
        Exchange(fd, "GET /block.cgi HTTP/1.1\r\nConnection: close\r\n\r\n");
        ::close(fd);
    });
    ASSERT_TRUE(QvTest::WaitUntil([&] { return g_inHold.load() == 1; }, 10000));
    const int partial = ConnectFrom("127.0.0.2", port);
    ::send(partial, "GET /dbstate.cgi HTTP/1.1\r\nHost: a\r\n", 36, MSG_NOSIGNAL);
    std::vector<int> queued;
    const auto queue = [&] {
        const int fd = ConnectFrom("127.0.0.2", port);
        ::send(fd, "GET /dbstate.cgi HTTP/1.1\r\n\r\n", 29, MSG_NOSIGNAL);
        queued.push_back(fd);
        // Its request must be read as complete (so are the bytes the
        // partial head sent before it): the list gives up a connection
        // still sending its head before a complete one.
        return QvTest::WaitUntil([&] { return server->GetReadyCount() == int(queued.size()); }, 10000);
    };
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(queue()) << i;
    // A new address, sending its head in pieces as a slow link does, is
    // served; the address holding the list gives up a connection.
    const auto newAddress = [&](const char *source) {
        return env.RunClient([&] {
            const int fd = ConnectFrom(source, port);
            const QByteArray head = "GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n";
            for (int i = 0; i < head.size() - 10; i += 10) {
                ::send(fd, head.constData() + i, 10, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            const QByteArray reply = ExchangeWithin(fd, head.mid((head.size() - 1) / 10 * 10), 10000);
            ::close(fd);
            return reply;
        });
    };
    // Whatever it gives up is answered 503 with the time to ask again (it
    // used to be closed without a status): first the head in progress,
    // then, with only complete requests left, the oldest of them.
    const auto answeredBusy = [&](int fd) {
        const QByteArray givenUp = env.RunClient([&] { return ExchangeWithin(fd, QByteArray(), 10000); });
        EXPECT_TRUE(givenUp.startsWith("HTTP/1.1 503 Service Unavailable")) << givenUp.constData();
        EXPECT_TRUE(givenUp.contains("\r\nRetry-After: 5\r\n")) << givenUp.constData();
        EXPECT_TRUE(ClosedByServer(fd, 5000));
    };
    EXPECT_TRUE(newAddress("127.0.0.3").contains("\r\nopen\r\n"));
    answeredBusy(partial);
    for (size_t i = 0; i < queued.size(); ++i)
        EXPECT_FALSE(ClosedByServer(queued[i])) << i;
    ASSERT_TRUE(queue());
    EXPECT_TRUE(newAddress("127.0.0.4").contains("\r\nopen\r\n"));
    answeredBusy(queued[0]);
    for (size_t i = 1; i < queued.size(); ++i)
        EXPECT_FALSE(ClosedByServer(queued[i])) << i;
    g_release = true;
    env.RunClient([&] {
        holder.join();
        return 0;
    });
    ::close(partial);
    for (int fd : queued)
        ::close(fd);
}

TEST_F(WebServer, ASlowBodyHoldsNoThread)
{
    auto server = MakeServer();
    // Three addresses send heads whose bodies come slowly: more than there
    // are threads.
    constexpr int kSlow = 90;
    const QByteArray head = "POST /dbstate.cgi HTTP/1.1\r\nContent-Length: 10\r\nConnection: close\r\n\r\n";
    std::vector<int> slow;
    for (int i = 0; i < kSlow; ++i) {
        const int fd = ConnectFrom(PeerAddress(i, 3).constData(), port);
        const QByteArray start = head + "01234";
        ::send(fd, start.constData(), size_t(start.size()), MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server->GetWaitingCount() == kSlow; }, 10000));
    EXPECT_EQ(server->GetClientCount(), 0);
    EXPECT_EQ(Get("GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n").body, "open");
    // Once each body is there, its request is served.
    const int served = env.RunClient([&] {
        int ok = 0;
        for (int fd : slow)
            ok += ExchangeWithin(fd, "56789", 10000).contains("\r\nopen\r\n") ? 1 : 0;
        return ok;
    });
    EXPECT_EQ(served, kSlow);
    for (int fd : slow)
        ::close(fd);
    // A body longer than the server takes is refused at once.
    const THttpReply tooLong = Get("POST /dbstate.cgi HTTP/1.1\r\nContent-Length: " +
                                   QByteArray::number(THTTPServer::kBodyLimit + 1) + "\r\n\r\n");
    EXPECT_EQ(tooLong.status, 413);
    EXPECT_EQ(tooLong.Header("Connection"), "close");
}

TEST_F(WebServer, ABodyWhoseCredentialsFailIsRefusedBeforeItArrives)
{
    env.EnableAuthentication({TWebUser(QStringLiteral("admin"), QStringLiteral("secret"), false)});
    auto server = MakeServer();
    const QByteArray head = "POST /dbstate.cgi HTTP/1.1\r\nContent-Length: 10\r\nConnection: close\r\n";
    const QByteArray good = "Authorization: Basic " + QByteArray("admin:secret").toBase64() + "\r\n";
    const struct
    {
        QByteArray credentials;
        QByteArray answer; // before the body is complete; empty: none
    } cases[] = {
        {"", "HTTP/1.1 401 "},
        {"Authorization: Basic " + QByteArray("admin:wrong").toBase64() + "\r\n", "HTTP/1.1 401 "},
        {good, ""},
    };
    for (const auto &c : cases) {
        // A refusal must come while the body is still short, however long
        // the server takes: the reply closes the connection, which ends the
        // wait. Where no answer is due yet, a short wait only lets a slow
        // machine miss a fault.
        const int waitMs = c.answer.isEmpty() ? 2000 : QvTest::kDefaultWaitMs;
        const QByteArray early = env.RunClient([&] {
            const int fd = ConnectFrom("127.0.0.2", port);
            QByteArray got = ExchangeWithin(fd, head + c.credentials + "\r\n01234", waitMs);
            if (got.isEmpty()) // nothing yet: the rest of the body gets the reply
                got = "later:" + ExchangeWithin(fd, "56789", 10000);
            ::close(fd);
            return got;
        });
        if (c.answer.isEmpty()) {
            EXPECT_TRUE(early.startsWith("later:HTTP/1.1 200 ")) << early.constData();
            EXPECT_TRUE(early.contains("\r\nopen\r\n"));
        } else {
            EXPECT_TRUE(early.startsWith(c.answer)) << early.constData();
            EXPECT_TRUE(early.contains("WWW-Authenticate: Basic realm=\"Restricted\""));
        }
    }
}

TEST_F(WebServer, DestroyingTheServerEndsOpenConnectionsPromptly)
{
    auto server = MakeServer();
    std::vector<std::unique_ptr<TRawHttp>> idle;
    env.RunClient([&] {
        for (int i = 0; i < 8; ++i) {
            auto c = std::make_unique<TRawHttp>();
            c->Connect(port);
            c->Send("GET / HTTP/1.1\r\n\r\n");
            c->ReadReply();
            idle.push_back(std::move(c));
        }
        return 0;
    });
    // Kept alive between requests, they wait without a thread.
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server->GetWaitingCount() == 8; }, 10000));
    EXPECT_EQ(server->GetClientCount(), 0);
    QElapsedTimer t;
    t.start();
    server.reset();
    EXPECT_LT(t.elapsed(), 2000);
    for (auto &c : idle)
        EXPECT_TRUE(c->WaitClosed(1000));
}

TEST_F(WebServer, ServerObjectsFactoryMakesTheWebServer)
{
    Quorvel::Server::InstallWebServerFactory();
    auto handle = Quorvel::Server::MakeWebServer(0, nullptr, QString(), false, QString(), QString());
    EXPECT_EQ(handle->GetPort(), 0); // not listening yet
    ASSERT_TRUE(handle->Start());
    port = handle->GetPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(Get("GET / HTTP/1.1\r\n\r\n").status, 200);
    // A port that cannot be opened reports why.
    auto second = Quorvel::Server::MakeWebServer(port, nullptr, QString(), false, QString(), QString());
    EXPECT_FALSE(second->Start());
    EXPECT_EQ(second->GetErrors(), QStringList{QStringLiteral("Unable to start HTTP server on port %1").arg(port)});
    Quorvel::Server::SetWebServerFactory(nullptr);
}

TEST_F(WebServer, ConnectionHandedOverDuringShutdownIsClosed)
{
    auto server = MakeServer();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    THTTPServer *raw = server.get();
    // Runs inside the destructor's event processing, after accepting ended.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [raw, fd = pair[1]] { raw->AcceptConnection(unsigned(fd)); },
        Qt::QueuedConnection);
    server.reset();
    char byte;
    EXPECT_EQ(::recv(pair[0], &byte, 1, MSG_DONTWAIT), 0); // end of stream: the descriptor was closed
    ::close(pair[0]);
}

// Clients that close right after their request: each reply meets a reset,
// and the thread that wrote it is free at once, not after the give-up time.
TEST_F(WebServer, ClientsThatCloseAfterTheirRequestFreeTheirThreadsAtOnce)
{
    auto server = MakeServer();
    server->SetWriteGiveUpTime(120000);
    env.RunClient([&] {
        for (int i = 0; i < 16; ++i) {
            const int fd = ConnectFrom("127.0.0.2", port);
            const QByteArray request = "GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n";
            ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
            ::close(fd);
        }
        return 0;
    });
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server->GetClientCount() == 0 && server->GetIdleThreadCount() > 0; }))
        << server->GetClientCount();
    EXPECT_EQ(Get("GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n").body, "open");
}

// A head that reaches the bound without its end is answered 431 and closed
// from the waiting side: no thread ever waits for the rest of it.
TEST_F(WebServer, AHeadThatNeverEndsIsRefusedWithoutAThread)
{
    auto server = MakeServer();
    QByteArray lines = "GET /dbstate.cgi HTTP/1.1\r\n";
    while (lines.size() < 17000)
        lines += "X-Filler: " + QByteArray(60, 'a') + "\r\n";
    std::vector<int> open;
    for (int i = 0; i < 4; ++i) {
        const int fd = ConnectFrom("127.0.0.2", port);
        // Sent as a client would that stops short of the empty line; the
        // answer comes without it.
        const QByteArray reply = env.RunClient([&] { return ExchangeWithin(fd, lines, 20000); });
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 431 ")) << reply.left(80).constData();
        EXPECT_EQ(server->GetClientCount(), 0);
        open.push_back(fd);
    }
    EXPECT_EQ(Get("GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n").body, "open");
    for (int fd : open)
        ::close(fd);
}

// Connections refused from their head and kept open by their peers hold
// waiting places like any other: they stay within the waiting limit, the
// oldest of the address closed first.
TEST_F(WebServer, RefusedConnectionsKeptOpenStayWithinTheWaitingLimit)
{
    auto server = MakeServer();
    server->SetWaitingLimit(8);
    const int before = Quorvel::Server::TEthernetServer::OpenDescriptorCount();
    constexpr int kRefused = 24;
    std::vector<int> refused;
    int turnedAway = 0;
    const int answered = env.RunClient([&] {
        int ok = 0;
        for (int i = 0; i < kRefused; ++i) {
            const int fd = ConnectFrom("127.0.0.2", port);
            // The head is refused for its body; the peer stays. Once the
            // address holds every place, its further connections are reset
            // as they are accepted, unread.
            const QByteArray reply =
                ExchangeWithin(fd, "POST /dbstate.cgi HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 5000);
            ok += reply.startsWith("HTTP/1.1 413 ") ? 1 : 0;
            turnedAway += reply.isEmpty() ? 1 : 0;
            refused.push_back(fd);
        }
        return ok;
    });
    EXPECT_GE(answered, 8);
    EXPECT_EQ(answered + turnedAway, kRefused);
    // The test's own ends of the connections, and at most the limit of the
    // server's (the time a refused connection may stay is seconds, far more
    // than this takes).
    EXPECT_LE(Quorvel::Server::TEthernetServer::OpenDescriptorCount() - before, kRefused + 8);
    EXPECT_EQ(Get("GET /dbstate.cgi HTTP/1.1\r\nConnection: close\r\n\r\n").body, "open");
    for (int fd : refused)
        ::close(fd);
}

} // namespace
