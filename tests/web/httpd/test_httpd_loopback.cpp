// The engine serving real connections on loopback: keep-alive, pipelining,
// bodies, limits, time-outs, the rows of public advisories against
// embedded HTTP servers, chunk framing and built-in files.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QUrlQuery>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "foundation/ctoolkit/vfs.h"
#include "tests/support/rawhttp.h"
#include "tests/support/tickpump.h"
#include "tests/support/waituntil.h"
#include "tests/web/httpd/engineserver.h"

namespace {

using QvTest::THttpReply;
using QvTest::TRawHttp;

const unsigned char kIndex[] = "<html>home</html>";
const unsigned char kScript[] = "var x = 1;";
const unsigned char kOdd[] = "odd";
const unsigned char kNothing[] = "";
// Larger than the head's write and two of the pieces a file leaves in
// after it, and no multiple of them.
unsigned char g_large[300007];

// The server reads the table at each request: a test sets this file's size
// before asking for it.
TQK_VfsEmbeddedFile g_files[] = {
    {"/app.js", 0, kScript, sizeof kScript - 1},
    {"/index.html", 0, kIndex, sizeof kIndex - 1},
    {"/data.xyz", 0, kOdd, sizeof kOdd - 1},
    {"/empty.txt", 0, kNothing, 0},
    {"/large.bin", 0, g_large, sizeof g_large},
    {"/sized.bin", 0, g_large, 0},
    {nullptr, 0, nullptr, 0},
};
TQK_VfsEmbeddedFile &g_sized = g_files[5];

// echo.cgi: the path and the query as text; sized.cgi?n: n bytes of 'x'
// chunked; silent.cgi: nothing at all; headonly.cgi: a chunked head, no body.
void Echo(TQK_HTTPSession *s)
{
    HTTPd_SetResponse(s, HTTPD_TYPE_TXT, 0, true);
    HTTPd_SendHeaders(s, true);
    HTTPd_WriteString(s, s->path);
    HTTPd_WriteString(s, "|");
    HTTPd_WriteString(s, s->query);
}
void Sized(TQK_HTTPSession *s)
{
    const int n = QByteArray(s->query).toInt();
    HTTPd_SetResponse(s, HTTPD_TYPE_BIN, 0, true);
    HTTPd_SendHeaders(s, true);
    const QByteArray bytes(n, 'x');
    HTTPd_WriteBytes(s, bytes.constData(), uint32_t(bytes.size()));
}
void Silent(TQK_HTTPSession *) {}
void HeadOnly(TQK_HTTPSession *s)
{
    HTTPd_SetResponse(s, HTTPD_TYPE_JSON, 0, true);
    HTTPd_SendHeaders(s, true);
}
void Download(TQK_HTTPSession *s)
{
    HTTPd_SetResponse(s, HTTPD_TYPE_TXT, 0, true);
    s->attachmentName = "dir/na\"me\r\nX-Evil: 1.csv";
    HTTPd_SendHeaders(s, true);
    HTTPd_WriteString(s, "a,b\n");
}

const TQK_CgiEntry kCgi[] = {
    {"echo", Echo},     {"sized", Sized},       {"silent", Silent},
    {"headonly", HeadOnly}, {"download", Download}, {nullptr, nullptr},
};

class EngineLoopback : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Vfs_MountEmbedded(0, "/", g_files));
        Cgi_SetHandlerTable(kCgi);
        ASSERT_TRUE(server.Start());
    }

    THttpReply Get(const QByteArray &request)
    {
        TRawHttp c;
        EXPECT_TRUE(c.Connect(server.Port()));
        c.Send(request);
        return c.ReadReply();
    }

    // Three requests in one packet, the first with a body, the last
    // closing: answered in order, then the connection ends.
    void ExpectPipelinedAnsweredInOrder(TRawHttp &c)
    {
        ASSERT_TRUE(c.Connect(server.Port()));
        c.Send("POST /echo.cgi?1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /echo.cgi?2 HTTP/1.1\r\n\r\n"
               "GET /echo.cgi?3 HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(c.ReadReply().body, "/echo.cgi|1");
        EXPECT_EQ(c.ReadReply().body, "/echo.cgi|2");
        EXPECT_EQ(c.ReadReply().body, "/echo.cgi|3");
        EXPECT_TRUE(c.WaitClosed(5000));
    }

    QvTest::TTickPump pump;
    QvTest::TEngineServer server;
};

TEST_F(EngineLoopback, KeepAliveServesSeveralRequestsOnOneConnection)
{
    TRawHttp c;
    ASSERT_TRUE(c.Connect(server.Port()));
    for (int i = 0; i < 5; ++i) {
        c.Send("GET /echo.cgi?n=" + QByteArray::number(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const THttpReply r = c.ReadReply();
        ASSERT_TRUE(r.ok) << i;
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK ");
        EXPECT_EQ(r.Header("Connection"), "Keep-Alive");
        EXPECT_EQ(r.Header("Server"), "Quorvel Server");
        EXPECT_EQ(r.body, "/echo.cgi|n=" + QByteArray::number(i));
    }
    c.Send("GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n");
    const THttpReply last = c.ReadReply();
    EXPECT_EQ(last.Header("Connection"), "close");
    EXPECT_EQ(last.body, "<html>home</html>");
    EXPECT_TRUE(c.WaitClosed(5000));
    EXPECT_EQ(server.ConnectionsServed(), 1);
}

TEST_F(EngineLoopback, PipelinedRequestsInOnePacketAreAnsweredInOrder)
{
    TRawHttp c;
    ExpectPipelinedAnsweredInOrder(c);
}

// A run that ends after one request leaves what it read of the next ones;
// a fresh session given those bytes answers them, in order.
TEST_F(EngineLoopback, RequestsReadAheadAreCarriedIntoTheNextRun)
{
    server.oneRequestPerRun = true;
    TRawHttp c;
    ExpectPipelinedAnsweredInOrder(c);
    // One at a time as well.
    ASSERT_TRUE(c.Connect(server.Port()));
    for (int i = 0; i < 3; ++i) {
        c.Send("GET /echo.cgi?" + QByteArray::number(i) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.ReadReply().body, "/echo.cgi|" + QByteArray::number(i));
    }
}

TEST_F(EngineLoopback, BodyArrivingInALaterSegmentIsSkippedNotParsed)
{
    TRawHttp c;
    ASSERT_TRUE(c.Connect(server.Port()));
    c.Send("post /echo.cgi?a HTTP/1.1\r\n");
    c.Send("POST /echo.cgi?a HTTP/1.1\r\ncontent-length: 38\r\n\r\n");
    // The first line used a lower-case method: refused, answered, closed.
    EXPECT_EQ(c.ReadReply().status, 501);

    TRawHttp d;
    ASSERT_TRUE(d.Connect(server.Port()));
    const QByteArray body = "GET /echo.cgi?smuggled HTTP/1.1\r\n\r\n";
    d.Send("POST /echo.cgi?a HTTP/1.1\r\ncontent-length: " + QByteArray::number(body.size()) + "\r\n\r\n");
    // Makes the body's later segment likelier; a body that arrives with the
    // head must be skipped just the same.
    QvTest::HoldStill(100);
    d.Send(body);
    const THttpReply first = d.ReadReply();
    EXPECT_EQ(first.body, "/echo.cgi|a");
    d.Send("GET /echo.cgi?b HTTP/1.1\r\n\r\n");
    const THttpReply second = d.ReadReply();
    EXPECT_EQ(second.body, "/echo.cgi|b");
}

TEST_F(EngineLoopback, RequestSentOneByteAtATimeIsAnswered)
{
    TRawHttp c;
    ASSERT_TRUE(c.Connect(server.Port()));
    const QByteArray request = "GET /echo.cgi?slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (char b : request) {
        c.Send(QByteArray(1, b));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(c.ReadReply().body, "/echo.cgi|slow");
}

TEST_F(EngineLoopback, EveryPrefixOfARequestFollowedByACloseEndsTheRunWithoutAReply)
{
    const QByteArray request =
        "POST /echo.cgi?p HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YTpi\r\nContent-Length: 4\r\n\r\nbody";
    for (int n = 0; n < request.size(); ++n) {
        TRawHttp c;
        ASSERT_TRUE(c.Connect(server.Port()));
        c.Send(request.left(n));
        c.ShutdownWrite();
        EXPECT_TRUE(c.WaitClosed(5000)) << n;
        EXPECT_EQ(c.Pending(), QByteArray()) << n;
    }
    // The whole request is still served afterwards.
    EXPECT_EQ(Get(request).body, "/echo.cgi|p");
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server.RunsEnded() >= request.size(); }));
}

TEST_F(EngineLoopback, IdleKeptAliveConnectionEndsWhenTheRequestTimeRunsOut)
{
    TRawHttp c;
    ASSERT_TRUE(c.Connect(server.Port()));
    c.Send("GET /echo.cgi HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(c.ReadReply().ok);
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(c.WaitClosed(20000));
    EXPECT_GE(t.elapsed(), 9000);

    // A client that sends a byte now and then cannot hold the thread longer
    // than the request time (here run twenty times faster).
    pump.SetSpeed(20);
    TRawHttp slow;
    ASSERT_TRUE(slow.Connect(server.Port()));
    t.restart();
    bool closed = false;
    while (!closed && t.elapsed() < 8000) {
        slow.Send("X");
        closed = slow.WaitClosed(50);
    }
    EXPECT_TRUE(closed);
}

TEST_F(EngineLoopback, BadFramingIsAnsweredAndTheConnectionClosed)
{
    const struct
    {
        QByteArray request;
        int status;
    } cases[] = {
        {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 501},
        {"POST /echo.cgi HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", 400},
        {"POST /echo.cgi HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
        {"POST /echo.cgi HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"POST /echo.cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
        {"GET /echo.cgi HTTP/1.1\r\nBroken header\r\n\r\n", 400},
        {QByteArray("GET /echo.cgi HTTP/1.1\r\nHost: a\0b\r\n\r\n", 37), 400},
    };
    for (const auto &c : cases) {
        TRawHttp client;
        ASSERT_TRUE(client.Connect(server.Port()));
        client.Send(c.request);
        const THttpReply r = client.ReadReply();
        EXPECT_EQ(r.status, c.status) << c.request.constData();
        EXPECT_EQ(r.Header("Connection"), "close");
        EXPECT_EQ(r.Header("Content-Length"), "0");
        EXPECT_TRUE(client.WaitClosed(5000));
    }
}

TEST_F(EngineLoopback, LongLinesAreRefusedWithBoundedMemory)
{
    const std::string t1022 = "/echo.cgi?" + std::string(1022 - 10, 'q');
    THttpReply ok = Get(QByteArray::fromStdString("GET " + t1022 + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body.size(), 1022 - 10 + 10);

    const std::string t1023 = "/echo.cgi?" + std::string(1023 - 10, 'q');
    EXPECT_EQ(Get(QByteArray::fromStdString("GET " + t1023 + " HTTP/1.1\r\n\r\n")).status, 414);

    // Lines longer than the receive buffer: request line, header, a 10 KB
    // Authorization value, a 64 KB target.
    const QByteArray longHeader = "X-Long: " + QByteArray(2048, 'h');
    EXPECT_EQ(Get("GET /echo.cgi HTTP/1.1\r\n" + longHeader + "\r\n\r\n").status, 431);
    EXPECT_EQ(Get("GET /echo.cgi HTTP/1.1\r\nAuthorization: Basic " + QByteArray(10240, 'A') + "\r\n\r\n").status,
              431);
    EXPECT_EQ(Get("GET /" + QByteArray(65536, 'u') + " HTTP/1.1\r\nHost: x\r\n\r\n").status, 414);
    // A header line exactly filling the buffer is still taken.
    const QByteArray fits = "X-Fits: " + QByteArray(2045 - 8, 'f');
    EXPECT_EQ(Get("GET /echo.cgi HTTP/1.1\r\n" + fits + "\r\n\r\n").status, 200);
}

TEST_F(EngineLoopback, TraversalEncodedSeparatorsBackslashesAndNulGet404)
{
    // Each names a built-in file or a handler once its dots are resolved or
    // decoded, so only a test of the path as sent refuses it.
    const QByteArray targets[] = {
        "/../../etc/passwd",      "/%2e%2e/%2e%2e/etc/passwd", "/..%2f..%2fetc",
        "/index.html/..",         "/..\\..\\index.html",       "/index.html%00.txt",
        "/a%2findex.html",        "/echo.cgi/..",              "/../index.html",
        "/img/../index.html",     "/index.html/../../x",       "/../../index.html",
        "/%252e%252e/index.html", "/%25252e%25252e/index.html", "/%c0%ae%c0%ae/index.html",
        "/\xc0\xae\xc0\xae/index.html", "/%e0%80%ae%e0%80%ae/index.html", "/%u002e%u002e/index.html",
        "/.%2e/index.html",       "/%2E./echo.cgi",            "/img\\..\\index.html",
        "/%5c../index.html",      "/img/..?x=1",               "/echo.cgi/../index.html?a=b",
    };
    for (const QByteArray &t : targets) {
        const THttpReply r = Get("GET " + t + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(r.status, 404) << t.constData();
        EXPECT_TRUE(r.body.isEmpty()) << t.constData();
    }
    // Dots inside names, a single-dot segment and dots in the query are no traversal.
    EXPECT_EQ(Get("GET /./index.html HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(Get("GET /echo.cgi?file=a..b HTTP/1.1\r\n\r\n").body, "/echo.cgi|file=a..b");
    EXPECT_EQ(Get(QByteArray("GET /index.html\0.txt HTTP/1.1\r\n\r\n", 33)).status, 404);
}

TEST_F(EngineLoopback, ChunkedRepliesAreFramedByTheirSize)
{
    EXPECT_EQ(Get("GET /sized.cgi?255 HTTP/1.1\r\n\r\n").rawChunkSizes, "00FF|0000");
    EXPECT_EQ(Get("GET /sized.cgi?256 HTTP/1.1\r\n\r\n").rawChunkSizes, "00000100|0000");
    for (int bytes : {1, 2047, 2048, 5000, 100000}) {
        const THttpReply r = Get("GET /sized.cgi?" + QByteArray::number(bytes) + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(r.ok) << bytes;
        EXPECT_EQ(r.body, QByteArray(bytes, 'x'));
        EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
        EXPECT_FALSE(r.HasHeader("Content-Length"));
        const QList<QByteArray> sizes = r.rawChunkSizes.split('|');
        EXPECT_EQ(sizes.last(), "0000");
        for (const QByteArray &size : sizes) {
            const int value = size.toInt(nullptr, 16);
            EXPECT_EQ(size.size(), value <= 255 ? 4 : 8) << size.constData();
            EXPECT_LE(value, 2047); // a chunk never carries more than the buffer
        }
    }
    TRawHttp c;
    ASSERT_TRUE(c.Connect(server.Port()));
    c.Send("GET /headonly.cgi HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(c.WaitClosed(5000));
    const QByteArray raw = c.Pending();
    EXPECT_TRUE(raw.endsWith("\r\n\r\n0000\r\n\r\n")) << raw.constData();
}

TEST_F(EngineLoopback, HandlerThatWritesNothingGetsTheConnectionClosed)
{
    TRawHttp c;
    ASSERT_TRUE(c.Connect(server.Port()));
    c.Send("GET /silent.cgi HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(c.WaitClosed(5000));
    EXPECT_EQ(c.Pending(), QByteArray());
}

TEST_F(EngineLoopback, BuiltInFilesCarryTheirLengthAndType)
{
    const THttpReply home = Get("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(home.status, 200);
    EXPECT_EQ(home.body, "<html>home</html>");
    EXPECT_EQ(home.Header("Content-Type"), "text/html");
    EXPECT_EQ(home.Header("Content-Length"), "17");

    const THttpReply odd = Get("GET /data.xyz HTTP/1.1\r\n\r\n");
    EXPECT_EQ(odd.body, "odd");
    EXPECT_FALSE(odd.HasHeader("Content-Type"));

    // A source map is answered with its script, as the table matches.
    const THttpReply map = Get("GET /app.js.map HTTP/1.1\r\n\r\n");
    EXPECT_EQ(map.body, "var x = 1;");

    for (size_t i = 0; i < sizeof g_large; ++i)
        g_large[i] = static_cast<unsigned char>(i * 31 + i / 256);
    const QByteArray largeBytes(reinterpret_cast<const char *>(g_large), sizeof g_large);
    const THttpReply large = Get("GET /large.bin HTTP/1.1\r\n\r\n");
    EXPECT_EQ(large.Header("Content-Length"), "300007");
    EXPECT_TRUE(large.body == largeBytes);
    // Files large and small one after another on one connection, each
    // framed by its own head.
    TRawHttp c;
    ASSERT_TRUE(c.Connect(server.Port()));
    const std::pair<const char *, QByteArray> files[] = {
        {"/large.bin", largeBytes}, {"/index.html", "<html>home</html>"},
        {"/large.bin", largeBytes}, {"/app.js", "var x = 1;"}};
    for (const auto &file : files) {
        c.Send(QByteArray("GET ") + file.first + " HTTP/1.1\r\n\r\n");
        const THttpReply r = c.ReadReply();
        ASSERT_TRUE(r.ok) << file.first;
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK ") << file.first;
        EXPECT_TRUE(r.body == file.second) << file.first;
    }

    EXPECT_EQ(Get("GET /missing.png HTTP/1.1\r\n\r\n").status, 404);
    EXPECT_EQ(Get("GET /empty.txt HTTP/1.1\r\n\r\n").Header("Connection"), "close");
}

// A file's first bytes share a write with its head, in the room the head
// leaves in the transmit buffer: files that fall short of that room, fill
// it exactly or pass it arrive whole, one after another on one connection.
TEST_F(EngineLoopback, BuiltInFilesAroundTheRoomLeftAfterTheHeadArriveWhole)
{
    for (size_t i = 0; i < sizeof g_large; ++i)
        g_large[i] = static_cast<unsigned char>(i * 7 + i / 251);
    TRawHttp c;
    ASSERT_TRUE(c.Connect(server.Port()));
    for (uint32_t size = server.bufferSize - 400; size <= server.bufferSize + 10; ++size) {
        g_sized.size = size;
        c.Send("GET /sized.bin HTTP/1.1\r\n\r\n");
        const THttpReply r = c.ReadReply();
        ASSERT_TRUE(r.ok) << size;
        ASSERT_EQ(r.Header("Content-Length"), QByteArray::number(size));
        ASSERT_TRUE(r.body == QByteArray(reinterpret_cast<const char *>(g_large), int(size))) << size;
    }
    g_sized.size = 0;
}

TEST_F(EngineLoopback, AttachmentNameIsItsFileNamePartQuotedAndCannotSplitTheHead)
{
    const THttpReply r = Get("GET /download.cgi HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"na_me__X-Evil: 1.csv\"");
    EXPECT_FALSE(r.HasHeader("X-Evil"));
    EXPECT_EQ(r.body, "a,b\n");
}

struct TAuthCalls
{
    std::atomic<int> verdict{200};
    std::string lastCredentials;
    std::string lastPath;
    std::mutex mutex;
};

int32_t RecordingAuth(const char *credentials, const char *path, void *context)
{
    auto *calls = static_cast<TAuthCalls *>(context);
    std::lock_guard<std::mutex> lock(calls->mutex);
    calls->lastCredentials = credentials;
    calls->lastPath = path;
    return calls->verdict;
}

TEST_F(EngineLoopback, AuthenticationVerdictsBecomeRepliesWithoutBody)
{
    TAuthCalls calls;
    server.authCallback = RecordingAuth;
    server.authContext = &calls;

    calls.verdict = 401;
    TRawHttp c;
    ASSERT_TRUE(c.Connect(server.Port()));
    c.Send("GET /index.html HTTP/1.1\r\nauthorization: Basic dTpw\r\n\r\n");
    const THttpReply refused = c.ReadReply();
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.Header("WWW-Authenticate"), "Basic realm=\"Restricted\", charset=\"UTF-8\"");
    EXPECT_EQ(refused.Header("Connection"), "close");
    EXPECT_TRUE(refused.body.isEmpty());
    EXPECT_TRUE(c.WaitClosed(5000));
    {
        std::lock_guard<std::mutex> lock(calls.mutex);
        EXPECT_EQ(calls.lastCredentials, "dTpw");
        EXPECT_EQ(calls.lastPath, "/index.html");
    }

    calls.verdict = 403;
    const THttpReply forbidden = Get("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_FALSE(forbidden.HasHeader("WWW-Authenticate"));

    calls.verdict = 500; // anything else refuses with 401
    EXPECT_EQ(Get("GET / HTTP/1.1\r\n\r\n").status, 401);

    calls.verdict = 200;
    EXPECT_EQ(Get("GET / HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(EngineLoopback, DeviceTokenKeepsTheConnectionEvenAfterAnError)
{
    TRawHttp c;
    ASSERT_TRUE(c.Connect(server.Port()));
    c.Send("GET /missing HTTP/1.0\r\nConnection: qvu-keep-alive\r\n\r\n");
    const THttpReply missing = c.ReadReply();
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.Header("Connection"), "Keep-Alive");
    c.Send("GET /echo.cgi HTTP/1.0\r\nConnection: qvu-keep-alive\r\n\r\n");
    EXPECT_EQ(c.ReadReply().body, "/echo.cgi|");
}

TEST_F(EngineLoopback, KeepAliveNotPermittedClosesAfterEachReply)
{
    server.keepAlivePermitted = false;
    TRawHttp c;
    ASSERT_TRUE(c.Connect(server.Port()));
    c.Send("GET /echo.cgi HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.ReadReply().Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(5000));
}

} // namespace
