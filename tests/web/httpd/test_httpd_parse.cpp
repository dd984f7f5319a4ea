// The engine's parsers and tables on literal input: request lines, header
// lines, dot segments, the path check, content types and chunk sizes.
#include <gtest/gtest.h>

#include <string>

#include "web/httpd/httpd.h"

namespace {

// A session over buffers that live inside the object itself. HTTPd_InitSession is given their
// addresses, so a TSession must stay where it was built: a copy's session would still point into
// the first object. The parser tests pass their text straight to the parse functions and do not
// fill rx.
struct TSession
{
    char rx[2048];
    char tx[2048];
    TQK_HTTPSession s;
    TSession() { HTTPd_InitSession(&s, nullptr, nullptr, rx, sizeof rx, tx, sizeof tx); }
};

// One request line and the state the parser must leave behind. Refused lines end with an empty
// path and query, and method stays 0 unless the method itself was recognised: the line with an
// empty target is refused with 400 but has method 1.
struct TRequestLineCase
{
    const char *line;
    bool accepted;
    int method;
    const char *path;
    const char *query;
    int status;
};

class RequestLine : public testing::TestWithParam<TRequestLineCase>
{
};

TEST_P(RequestLine, ParsesMethodPathAndQuery)
{
    const TRequestLineCase &c = GetParam();
    TSession t;
    EXPECT_EQ(HTTPd_ParseRequestLine(&t.s, c.line), c.accepted) << c.line;
    EXPECT_EQ(t.s.method, c.method);
    EXPECT_EQ(t.s.status, c.status);
    EXPECT_STREQ(t.s.path, c.path);
    // The query has to be an empty string rather than null, both for a target without "?" and for
    // a refused line.
    ASSERT_NE(t.s.query, nullptr);
    EXPECT_STREQ(t.s.query, c.query);
    // An accepted line moves the parser on to the headers; a refused one leaves it where it was.
    EXPECT_EQ(t.s.parseState, c.accepted ? HTTPD_PARSE_HEADERS : HTTPD_PARSE_REQUEST_LINE);
}

// Dot segments go from the query as well as the path: "/a/./b?x=/./y" gives "/a/b" and "x=/y".
// "/." is taken out where a slash follows it, so "/././/./x" shrinks to "//x" and the double slash
// stays. The first "?" ends the path, so a second one belongs to the query.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestLine,
    // A path with ".." is kept as sent, so that the dispatch refuses it.
    testing::Values(TRequestLineCase{"GET /a/./b/../c?x=1 HTTP/1.1", true, 1, "/a/./b/../c", "x=1", 200},
                    TRequestLineCase{"GET /../../x HTTP/1.1", true, 1, "/../../x", "", 200},
                    TRequestLineCase{"GET /a/./b?x=/./y HTTP/1.1", true, 1, "/a/b", "x=/y", 200},
                    TRequestLineCase{"GET /a/.. HTTP/1.1", true, 1, "/a/..", "", 200},
                    TRequestLineCase{"GET /././/./x HTTP/1.1", true, 1, "//x", "", 200},
                    TRequestLineCase{"GET /index.html HTTP/1.1", true, 1, "/index.html", "", 200},
                    TRequestLineCase{"POST /deviceLog.cgi?a=b&c HTTP/1.1", true, 2, "/deviceLog.cgi", "a=b&c", 200},
                    TRequestLineCase{"GET /x?", true, 1, "/x", "", 200},
                    TRequestLineCase{"GET /q?a?b HTTP/1.0", true, 1, "/q", "a?b", 200},
                    TRequestLineCase{"HEAD / HTTP/1.1", false, 0, "", "", 501},
                    TRequestLineCase{"get / HTTP/1.1", false, 0, "", "", 501},
                    TRequestLineCase{"PUT / HTTP/1.1", false, 0, "", "", 501},
                    TRequestLineCase{"GET", false, 0, "", "", 501},
                    TRequestLineCase{"GET  HTTP/1.1", false, 1, "", "", 400},
                    TRequestLineCase{"", false, 0, "", "", 501}));

// Builds a target of exactly length characters: Target(1022) is a slash and 1021 letters. length
// must be at least 1, since length - 1 is unsigned and would wrap for 0.
std::string Target(size_t length)
{
    std::string t = "/";
    t.append(length - 1, 'a');
    return t;
}

TEST(RequestLineLength, TakesTargetsUpTo1022CharactersAndRefuses1023)
{
    TSession ok;
    const std::string t1022 = Target(1022);
    EXPECT_TRUE(HTTPd_ParseRequestLine(&ok.s, ("GET " + t1022 + " HTTP/1.1").c_str()));
    EXPECT_EQ(std::string(ok.s.path), t1022);

    TSession refused;
    EXPECT_FALSE(HTTPd_ParseRequestLine(&refused.s, ("GET " + Target(1023) + " HTTP/1.1").c_str()));
    EXPECT_EQ(refused.s.status, 414);
    EXPECT_STREQ(refused.s.path, "");

    // The length counts after dot segments are gone.
    TSession shrunk;
    // 200 times "/." is 400 characters, which with the 1000 that follow make 1400, over the limit
    // of 1022. Each "/." is followed by a slash, the last by the one that opens Target(1000), so
    // all of them go and 1000 remain.
    std::string dotted;
    for (int i = 0; i < 200; ++i)
        dotted += "/.";
    EXPECT_TRUE(HTTPd_ParseRequestLine(&shrunk.s, ("GET " + dotted + Target(1000) + " HTTP/1.1").c_str()));

    TSession huge;
    EXPECT_FALSE(HTTPd_ParseRequestLine(&huge.s, ("GET " + Target(5000)).c_str()));
    EXPECT_EQ(huge.s.status, 414);
}

TEST(RequestLineVersion, Http11AsksForKeepAliveByDefaultAndHttp10DoesNot)
{
    TSession v11;
    HTTPd_ParseRequestLine(&v11.s, "GET / HTTP/1.1");
    EXPECT_TRUE(v11.s.connectionBits & HTTPD_CONN_KEEPALIVE);
    TSession v10;
    HTTPd_ParseRequestLine(&v10.s, "GET / HTTP/1.0");
    EXPECT_FALSE(v10.s.connectionBits & HTTPD_CONN_KEEPALIVE);
}

// Feeds a request line and header lines; returns whether the last line
// completed the request.
bool Feed(TSession &t, std::initializer_list<const char *> lines)
{
    // Only the result of the last line survives, so a caller that expects true must end its list
    // with the empty line that closes the head. An empty list gives false.
    bool done = false;
    for (const char *l : lines)
        done = HTTPd_ParseHeaderLine(&t.s, l);
    return done;
}

TEST(HeaderLines, NamesAreMatchedWithoutRegardToCase)
{
    TSession t;
    // The request is HTTP/1.0, which does not ask for keep-alive by itself, so the bit checked
    // below can come only from the CONNECTION line.
    EXPECT_TRUE(Feed(t, {"POST /x HTTP/1.0", "content-length: 12", "CONNECTION: keep-alive",
                         "authorization: basic dXNlcjpwdw==", ""}));
    EXPECT_EQ(t.s.rejectStatus, 0);
    EXPECT_EQ(t.s.bodyBytesLeft, 12);
    EXPECT_TRUE(t.s.connectionBits & HTTPD_CONN_CONTENT_LENGTH);
    EXPECT_TRUE(t.s.connectionBits & HTTPD_CONN_KEEPALIVE);
    EXPECT_STREQ(t.s.credentials, "dXNlcjpwdw==");
    // The empty line puts the parser back to the start state, ready for the next request on the
    // same session.
    EXPECT_EQ(t.s.parseState, HTTPD_PARSE_REQUEST_LINE);
}

TEST(HeaderLines, ContentLengthWithoutBlankAfterTheColonCounts)
{
    // Ignoring it would leave the body to be read as the next request.
    TSession t;
    EXPECT_TRUE(Feed(t, {"POST /x HTTP/1.1", "Content-Length:7", ""}));
    EXPECT_EQ(t.s.bodyBytesLeft, 7);
}

struct TBadHeaderCase
{
    // The list does not own its strings. The braces in the initialiser of the array below keep the
    // backing arrays alive as long as that array; a list stored from a temporary would dangle.
    std::initializer_list<const char *> lines;
    int status;
};

TEST(HeaderLines, RefusesBodiesWhoseEndIsUnknownAndMalformedLines)
{
    // 2147483648 is one more than the largest length taken. A transfer encoding alone gives 411,
    // but together with a length it gives 400, because the two could disagree about where the body
    // ends.
    const TBadHeaderCase cases[] = {
        {{"POST /x HTTP/1.1", "Content-Length: 2147483648", ""}, 400},
        {{"POST /x HTTP/1.1", "Content-Length: 99999999999999999999", ""}, 400},
        {{"POST /x HTTP/1.1", "Content-Length: -1", ""}, 400},
        {{"POST /x HTTP/1.1", "Content-Length: 12abc", ""}, 400},
        {{"POST /x HTTP/1.1", "Content-Length:", ""}, 400},
        {{"POST /x HTTP/1.1", "Content-Length: 5", "Content-Length: 6", ""}, 400},
        {{"POST /x HTTP/1.1", "Transfer-Encoding: chunked", ""}, 411},
        {{"POST /x HTTP/1.1", "Transfer-Encoding: chunked", "Content-Length: 5", ""}, 400},
        {{"GET /x HTTP/1.1", "no colon here", ""}, 400},
        {{"GET /x HTTP/1.1", ": empty name", ""}, 400},
        {{"GET /x HTTP/1.1", "Host : spaced", ""}, 400},
        {{"GET /x HTTP/1.1", "Host: a", " folded", ""}, 400},
        {{"HEAD /x HTTP/1.1", "Host: a", ""}, 501},
    };
    for (const TBadHeaderCase &c : cases) {
        TSession t;
        // A refused request still runs to its empty line: the feed reports a complete head and the
        // refusal waits in rejectStatus.
        EXPECT_TRUE(Feed(t, c.lines)) << *c.lines.begin();
        EXPECT_EQ(t.s.rejectStatus, c.status) << *(c.lines.begin() + 1);
    }
    // The largest length taken.
    TSession t;
    // The same length given twice is accepted, while the table above refuses two that differ.
    Feed(t, {"POST /x HTTP/1.1", "Content-Length: 2147483647", "Content-Length: 2147483647", ""});
    EXPECT_EQ(t.s.rejectStatus, 0);
    EXPECT_EQ(t.s.bodyBytesLeft, 2147483647);
}

TEST(HeaderLines, DeviceTokenForcesKeepAliveThatCloseCannotUndo)
{
    TSession t;
    Feed(t, {"GET /x HTTP/1.0", "Connection: qvu-keep-alive", "Connection: close", ""});
    // The mask keeps the two lowest bits, so the comparison also fails if one of the two flags is
    // lost.
    EXPECT_EQ(t.s.connectionBits & 3, HTTPD_CONN_KEEPALIVE | HTTPD_CONN_FORCED);

    TSession c;
    Feed(c, {"GET /x HTTP/1.1", "Connection: close", ""});
    EXPECT_FALSE(c.s.connectionBits & HTTPD_CONN_KEEPALIVE);
}

TEST(HeaderLines, CredentialsAreTakenWholeOrNotAtAll)
{
    const std::string long255(255, 'A');
    const std::string long256(256, 'A');
    struct
    {
        std::string line;
        std::string credentials;
    } cases[] = {
        {"Authorization: Basic abc=", "abc="},
        {"Authorization: BASIC   abc=  ", "abc="},
        {"Authorization: Bearer abc", ""},
        {"Authorization: Basicabc", ""},
        {"Authorization: Basic", ""},
        {"Authorization: Basic " + long256.substr(0, 255), long255},
        {"Authorization: Basic " + long256, ""},
    };
    for (const auto &c : cases) {
        TSession t;
        Feed(t, {"GET / HTTP/1.1", c.line.c_str(), ""});
        EXPECT_EQ(std::string(t.s.credentials), c.credentials) << c.line;
    }
}

TEST(PathCheck, RefusesTraversalEncodedSeparatorsAndBackslashes)
{
    // Escapes are followed through repeated encoding: "%252e" becomes "%2e" and then a dot, and
    // "%2525252525252e" takes seven rounds. The overlong UTF-8 forms of the dot, the slash and the
    // backslash are refused as well.
    const char *refused[] = {"/..",       "/a/..",         "/%2e%2e/x", "/%2E%2e/x", "/a%2fb",
                             "/a%2Fb",    "/..\\..\\x",    "/a\\b",     "/%5c",      "/x%00y",
                             "/index.html/..", "/..%2f",       "/%252e%252e/x", "/%25252E%25252E",
                             "/%c0%ae%c0%ae/x", "/\xc0\xaf",  "/%e0%80%ae",    "/%u002e%u002e",
                             "/%2525252525252e", "/%255c",      "/a%c1%9cb"};
    for (const char *p : refused)
        EXPECT_FALSE(HTTPd_IsPathAcceptable(p)) << p;
    // An encoded percent sign is fine when it does not lead to a refused character, as in
    // "/a%25b". Incomplete escapes such as "/%" and "/a%2" pass, and so does well-formed UTF-8.
    const char *accepted[] = {"/",      "/index.html", "/img/QuorvelR.360f89fc.png", "/a.b.c", "/a%20b",
                              "/a%25b", "/%",          "/a%2",                       "/%zz",   "/\xc3\xa4.html"};
    for (const char *p : accepted)
        EXPECT_TRUE(HTTPd_IsPathAcceptable(p)) << p;
}

TEST(Tables, ContentTypesFollowTheExtensionTable)
{
    // The text after the last dot decides, and its case matters: "/x.JS" and "/app.js.map" have
    // type 0, as has a dot in a folder name. Type 0 has no MIME name, so the lookup gives null.
    struct
    {
        const char *name;
        int type;
        const char *mime;
    } cases[] = {
        {"//index.html", 3, "text/html"}, {"/a.htm", 3, "text/html"},     {"/app.css", 4, "text/css"},
        {"/app.js", 8, "application/javascript"}, {"/x.json", 14, "application/json"},
        {"/f.ico", 13, "image/icon"},     {"/p.jpeg", 6, "image/jpeg"},   {"/d.pdf", 10, "application/pdf"},
        {"/x.bin", 1, "application/octet-stream"}, {"/x.JS", 0, nullptr}, {"/app.js.map", 0, nullptr},
        {"/noext", 0, nullptr},           {"/dot.", 0, nullptr},          {"/a.b/c", 0, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(HTTPd_ContentTypeFromExtension(c.name), c.type) << c.name;
        if (c.mime)
            EXPECT_STREQ(HTTPd_MimeType(c.type), c.mime);
        else
            EXPECT_EQ(HTTPd_MimeType(c.type), nullptr);
    }
    EXPECT_STREQ(HTTPd_StatusReason(414), "Request-URI Too Long");
    EXPECT_STREQ(HTTPd_StatusReason(299), "");
}

TEST(Tables, ChunkSizeLinesUseFourDigitsUpTo255AndEightAbove)
{
    // The longest line is eight digits, CR, LF and the closing NUL, 11 bytes in all. The returned
    // length leaves out the NUL.
    char line[16];
    const struct
    {
        uint32_t length;
        const char *text;
    } cases[] = {{0, "0000\r\n"}, {255, "00FF\r\n"}, {256, "00000100\r\n"}, {2047, "000007FF\r\n"}};
    for (const auto &c : cases) {
        EXPECT_EQ(HTTPd_FormatChunkSize(line, c.length), strlen(c.text));
        EXPECT_STREQ(line, c.text);
    }
}

// A reply made before any session runs reads as the engine's own error
// replies do; a buffer too small for it gives nothing rather than a cut
// head.
TEST(ErrorHead, IsTheEngineHeadOfAClosingReplyWithoutBody)
{
    // Static, so that the address handed to the engine stays valid after this test has returned.
    static const TQK_HTTPServerConfig config = {"/index.html", "/", "Quorvel Server"};
    HTTPd_SetServerConfig(&config);
    char head[256];
    const uint32_t n = HTTPd_FormatErrorHead(413, head, sizeof head);
    EXPECT_EQ(std::string(head, n), "HTTP/1.1 413 Payload Too Large \r\nServer: Quorvel Server\r\nConnection: close\r\n"
                                    "Content-Length: 0\r\n\r\n");
    // 40 bytes cannot hold the head above. The result is a length of 0 and an empty string, not
    // the first 39 characters.
    char small[40];
    EXPECT_EQ(HTTPd_FormatErrorHead(413, small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
}

// Bytes handed to a session come before the socket's and must fit its
// receive buffer whole.
TEST(HeldInput, PutInputTakesWhatFitsWholeOrNothing)
{
    char rx[512], tx[512];
    TQK_HTTPSession session;
    HTTPd_InitSession(&session, nullptr, nullptr, rx, sizeof rx, tx, sizeof tx);
    const std::string request = "GET /a HTTP/1.1\r\n";
    EXPECT_TRUE(HTTPd_PutInput(&session, request.data(), uint32_t(request.size())));
    const char *held = nullptr;
    EXPECT_EQ(HTTPd_HeldInput(&session, &held), uint32_t(request.size()));
    EXPECT_EQ(std::string(held, request.size()), request);
    // 17 bytes are held already, so another 512 would need 529 in a buffer of 512. The refusal
    // must leave the 17 held bytes as they were.
    const std::string tooMuch(sizeof rx, 'x');
    EXPECT_FALSE(HTTPd_PutInput(&session, tooMuch.data(), uint32_t(tooMuch.size())));
    EXPECT_EQ(HTTPd_HeldInput(&session, &held), uint32_t(request.size()));
}

} // namespace
