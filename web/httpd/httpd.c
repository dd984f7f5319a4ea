/* httpd: request reading, parsing, dispatch and reply writing. */
#include "web/httpd/httpd.h"

#include <stdatomic.h>
#include <string.h>

#include "foundation/ctoolkit/vfs.h"
#include "web/httpd/cgi.h"

/* A head line is built in this buffer (254 characters and the NUL). */
#define HEAD_LINE_SIZE 255
/* Pieces in which a file read from disk goes to the socket. */
#define FILE_PIECE 16384
/* A file held in memory goes to the socket straight from there, without a
 * copy: its first bytes with the head, the rest in writes of up to this
 * size. Each write is a system call; once the writer no longer asks the
 * system what it still holds after every write, bigger writes cost less
 * processor time per reply than 32 KB ones did. */
#define IN_PLACE_PIECE (128u * 1024u)
/* A head, one chunk of a transmit buffer up to this size and the last
 * chunk go out in one socket write. */
#define FRAME_DATA_MAX 16384
/* The 64 spare bytes hold what framing adds: a size line of at most 10 characters, the CR LF after
   the data (2) and the last chunk (8). */
#define FRAME_SIZE (FRAME_DATA_MAX + 64)

/* A chunk of size zero and the blank line that ends a chunked body. It is sent with sizeof - 1, so
   that the array's own NUL does not go out as a ninth byte. */
static const char kLastChunk[] = "0000\r\n\r\n";

/* Only the pointer is kept, so the configuration must stay alive and unchanged while a session may
   read it. */
static _Atomic(const TQK_HTTPServerConfig *) g_config = NULL;

/* Tables */

static const struct {
    int32_t code;
    const char *reason;
} kStatusReasons[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {411, "Length Required"},
    {413, "Payload Too Large"},
    {414, "Request-URI Too Long"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
};

/* Searched in this order; the comparison is exact. */
static const struct {
    const char *extension;
    int32_t type;
} kExtensionTypes[] = {
    {"bin", HTTPD_TYPE_BIN}, {"bmp", HTTPD_TYPE_BMP},   {"css", HTTPD_TYPE_CSS}, {"gif", HTTPD_TYPE_GIF},
    {"htm", HTTPD_TYPE_HTML}, {"html", HTTPD_TYPE_HTML}, {"ico", HTTPD_TYPE_ICO}, {"jpg", HTTPD_TYPE_JPEG},
    {"jpeg", HTTPD_TYPE_JPEG}, {"js", HTTPD_TYPE_JS},    {"png", HTTPD_TYPE_PNG}, {"pdf", HTTPD_TYPE_PDF},
    {"txt", HTTPD_TYPE_TXT}, {"zip", HTTPD_TYPE_ZIP},   {"xml", HTTPD_TYPE_XML}, {"json", HTTPD_TYPE_JSON},
};

/* Indexed by the HTTPD_TYPE_ value, so the order here must follow those constants. A type without
   an entry would be NULL, and its replies would go out without a Content-Type line. */
static const char *const kMimeTypes[HTTPD_TYPE_COUNT] = {
    NULL,
    "application/octet-stream",
    "text/plain",
    "text/html",
    "text/css",
    "image/gif",
    "image/jpeg",
    "image/png",
    "application/javascript",
    "application/zip",
    "application/pdf",
    "text/xml",
    "image/bmp",
    "image/icon",
    "application/json",
};

const char *HTTPd_StatusReason(int32_t status)
{
    for (size_t i = 0; i < sizeof kStatusReasons / sizeof kStatusReasons[0]; ++i) {
        if (kStatusReasons[i].code == status)
            return kStatusReasons[i].reason;
    }
    return "";
}

const char *HTTPd_MimeType(int32_t contentType)
{
    if (contentType <= 0 || contentType >= HTTPD_TYPE_COUNT)
        return NULL;
    return kMimeTypes[contentType];
}

int32_t HTTPd_ContentTypeFromExtension(const char *fileName)
{
    /* The last dot of the whole text counts, directories included: "/a.b/file" gives "b/file",
       which matches no row. Case matters too, so "photo.JPG" has no type. */
    const char *dot = fileName ? strrchr(fileName, '.') : NULL;
    if (dot == NULL || dot[1] == '\0')
        return HTTPD_TYPE_NONE;
    for (size_t i = 0; i < sizeof kExtensionTypes / sizeof kExtensionTypes[0]; ++i) {
        if (strcmp(dot + 1, kExtensionTypes[i].extension) == 0)
            return kExtensionTypes[i].type;
    }
    return HTTPD_TYPE_NONE;
}

/* Configuration */

void HTTPd_SetServerConfig(const TQK_HTTPServerConfig *config)
{
    /* Pairs with the acquire load below: a thread that sees the new pointer also sees the fields
       written before this call. */
    atomic_store_explicit(&g_config, config, memory_order_release);
}

const TQK_HTTPServerConfig *HTTPd_GetServerConfig(void)
{
    return atomic_load_explicit(&g_config, memory_order_acquire);
}

/* Small text helpers */

static char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

/* The first n characters of text equal lowerName without regard to case. */
static bool EqualsNoCase(const char *text, size_t n, const char *lowerName)
{
    size_t i = 0;
    for (; i < n; ++i) {
        if (lowerName[i] == '\0' || LowerAscii(text[i]) != lowerName[i])
            return false;
    }
    /* Both must end together: "content" against "content-length" gets through the loop but stops
       here at '-'. A text shorter than n is never read past its NUL, because the NUL differs from
       the name's character at that place. */
    return lowerName[i] == '\0';
}

static bool ContainsNoCase(const char *text, const char *lowerNeedle)
{
    size_t n = strlen(lowerNeedle);
    for (; *text; ++text) {
        size_t i = 0;
        while (i < n && text[i] && LowerAscii(text[i]) == lowerNeedle[i])
            ++i;
        if (i == n)
            return true;
    }
    return false;
}

static bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

static const char *SkipBlanks(const char *text)
{
    while (IsBlank(*text))
        ++text;
    return text;
}

/* Length of text without its trailing blanks. */
static size_t TrimmedLength(const char *text)
{
    size_t n = strlen(text);
    while (n > 0 && IsBlank(text[n - 1]))
        --n;
    return n;
}

/* Session */

static void Reject(TQK_HTTPSession *session, int32_t status)
{
    /* The first fault found decides the answer; later ones in the same head do not replace it. */
    if (session->rejectStatus == 0)
        session->rejectStatus = status;
}

void HTTPd_InitSession(TQK_HTTPSession *session, void *userData, TQK_NetHandle *socket, char *rxStorage,
                       uint32_t rxSize, char *txStorage, uint32_t txSize)
{
    /* Zeroing comes first because HTTPd_ResetRequest drops input by rxHeld and rxLineSize. It is
       also the only place that clears writeFailed: once a write has failed, the session sends
       nothing until it is set up anew. The rx and tx storage stays the caller's and must outlive
       the session. */
    memset(session, 0, sizeof *session);
    session->userData = userData;
    session->socket = socket;
    StrBuf_Init(&session->rx, rxStorage, rxSize);
    StrBuf_Init(&session->tx, txStorage, txSize);
    session->options = 0;
    session->authCallback = NULL;
    Tick_StartMs(&session->requestTimer, HTTPD_REQUEST_TIME_MS);
    HTTPd_ResetRequest(session);
}

/* Drops n bytes from the front of the received input. */
static void RxDrop(TQK_HTTPSession *session, uint32_t n)
{
    /* Keeps the rule the readers rely on: the bytes held start at rx.begin, number at most limit -
       1, and are followed by a NUL. With 100 bytes held and n = 40, the last 60 move to the front.
       An n beyond what is held just empties the buffer. */
    if (n >= session->rxHeld) {
        session->rxHeld = 0;
    } else if (n > 0) {
        memmove(session->rx.begin, session->rx.begin + n, session->rxHeld - n);
        session->rxHeld -= n;
    }
    session->rx.begin[session->rxHeld] = '\0';
    session->rx.cursor = session->rx.begin;
}

void HTTPd_ResetRequest(TQK_HTTPSession *session)
{
    /* A kept-alive client may already have sent its next request: only the
     * line just handled is dropped. */
    RxDrop(session, session->rxLineSize);
    /* Must be zero once the line is dropped, or the next ReadLine would drop as many bytes again
       from the new request. */
    session->rxLineSize = 0;
    StrBuf_Clear(&session->tx);
    session->parseState = HTTPD_PARSE_REQUEST_LINE;
    Tick_Restart(&session->requestTimer);
    session->method = HTTPD_METHOD_NONE;
    session->bodyBytesLeft = 0;
    session->path[0] = '\0';
    /* An absent query is the empty text at the path's end, never a null pointer. */
    session->query = session->path;
    session->credentials[0] = '\0';
    session->attachmentName = NULL;
    session->contentType = HTTPD_TYPE_NONE;
    session->contentLength = 0;
    session->status = 200;
    session->responseBits = 0;
    session->connectionBits = 0;
    session->rejectStatus = 0;
    session->headPending = 0;
    session->replyBegun = 0;
    session->skipToLineEnd = 0;
    session->sawTransferEncoding = 0;
    session->errorReply = 0;
}

uint32_t HTTPd_HeldInput(const TQK_HTTPSession *session, const char **data)
{
    /* What lies behind the current line is input not yet looked at. The pointer leads into rx
       itself, so it holds only until the next read, drop or reset moves the bytes. */
    uint32_t from = session->rxLineSize <= session->rxHeld ? session->rxLineSize : session->rxHeld;
    *data = session->rx.begin + from;
    return session->rxHeld - from;
}

bool HTTPd_PutInput(TQK_HTTPSession *session, const char *data, uint32_t length)
{
    /* One byte stays reserved for the closing NUL. The input is taken whole or not at all: on
       false the buffer is as it was. */
    uint32_t room = session->rx.limit - 1 - session->rxHeld;
    if (length > room)
        return false;
    if (length > 0)
        memcpy(session->rx.begin + session->rxHeld, data, length);
    session->rxHeld += length;
    session->rx.begin[session->rxHeld] = '\0';
    return true;
}

/* Input */

static int32_t RemainingMs(TQK_HTTPSession *session)
{
    /* One timer covers the whole request, so each read gets only what the earlier ones left over.
       A client that sends a byte now and then cannot stretch the time. */
    uint32_t left = Tick_Remaining(&session->requestTimer);
    return left > HTTPD_REQUEST_TIME_MS ? (int32_t)HTTPD_REQUEST_TIME_MS : (int32_t)left;
}

/* Reads what arrives into rx after the bytes held; the read's result. */
static int32_t RxRead(TQK_HTTPSession *session)
{
    /* ReadLine calls this only when there is room: a full buffer is either emptied first, while a
       long line is skipped, or reported as too long. */
    uint32_t room = session->rx.limit - 1 - session->rxHeld;
    int32_t n = NetIf_Read(session->socket, session->rx.begin + session->rxHeld, (int32_t)room,
                           RemainingMs(session));
    if (n > 0) {
        if ((uint32_t)n > room)
            n = (int32_t)room;
        session->rxHeld += (uint32_t)n;
        session->rx.begin[session->rxHeld] = '\0';
    }
    return n;
}

enum { LINE_OK, LINE_FAILED, LINE_TOO_LONG };

/* Makes the next line the NUL-terminated text at rx's start (without LF or
 * CR LF) and its length *length. Works on bytes, so a NUL inside the line
 * is kept and seen by the caller. */
static int ReadLine(TQK_HTTPSession *session, uint32_t *length)
{
    /* The line handed out last is dropped only now, so its text in rx stays valid until the next
       call. */
    RxDrop(session, session->rxLineSize);
    session->rxLineSize = 0;
    char *begin = session->rx.begin;
    uint32_t scanned = 0;
    for (;;) {
        char *lf = memchr(begin + scanned, '\n', session->rxHeld - scanned);
        if (lf != NULL) {
            uint32_t end = (uint32_t)(lf - begin);
            /* This LF ends the rest of a line that was too long. It goes with everything before
               it, and the search starts afresh at the line behind it. */
            if (session->skipToLineEnd) {
                session->skipToLineEnd = 0;
                RxDrop(session, end + 1);
                scanned = 0;
                continue;
            }
            uint32_t n = end;
            if (n > 0 && begin[n - 1] == '\r')
                --n;
            /* Both ends are cut so that neither CR nor LF remains. For "GET / HTTP/1.1" with CR
               LF, end is 15, n is 14 and rxLineSize is 16, which is what the next call must drop. */
            begin[end] = '\0';
            begin[n] = '\0';
            session->rxLineSize = end + 1;
            session->rx.cursor = lf + 1;
            *length = n;
            return LINE_OK;
        }
        if (session->skipToLineEnd) {
            /* While skipping, the bytes held contain no LF and belong to the unwanted line, so all
               of them go and the buffer has room again. */
            RxDrop(session, session->rxHeld);
            scanned = 0;
        } else {
            /* Bytes already searched are not searched again after the next read. A buffer that is
               full without an LF can never complete the line, and reading on would have no room. */
            scanned = session->rxHeld;
            if (session->rxHeld >= session->rx.limit - 1)
                return LINE_TOO_LONG;
        }
        /* A closed connection, an error and an elapsed request time all end here alike; the
           unfinished line is given up. */
        if (RxRead(session) <= 0)
            return LINE_FAILED;
    }
}

/* Reads the request body by its Content-Length and throws it away. False
 * when the connection failed or the request time ran out first. */
static bool DiscardBody(TQK_HTTPSession *session)
{
    /* Part of the body may have arrived together with the head; it lies in rx right behind the
       current blank line. */
    uint32_t after = session->rxHeld - session->rxLineSize;
    uint32_t left = (uint32_t)session->bodyBytesLeft;
    uint32_t take = after < left ? after : left;
    if (take > 0) {
        char *from = session->rx.begin + session->rxLineSize;
        /* Closes the gap over the body so that a request sent right after it follows the current
           line. With rxLineSize 2, 52 bytes held and a body of 30, 22 remain: the line and 20
           bytes of the next request. The line itself must stay, because a later drop still counts
           it. */
        memmove(from, from + take, after - take);
        session->rxHeld -= take;
        session->rx.begin[session->rxHeld] = '\0';
        left -= take;
    }
    while (left > 0) {
        uint32_t room = session->rx.limit - 1 - session->rxHeld;
        int32_t want = (int32_t)(room < left ? room : left);
        /* The space behind the held bytes serves as scratch: rxHeld does not grow, so each read
           overwrites the one before. Asking for no more than left keeps the next request's bytes
           in the socket. */
        int32_t n = NetIf_Read(session->socket, session->rx.begin + session->rxHeld, want, RemainingMs(session));
        if (n <= 0)
            break;
        left -= (uint32_t)n < left ? (uint32_t)n : left;
    }
    /* The scratch reads have overwritten the NUL behind the held bytes. */
    session->rx.begin[session->rxHeld] = '\0';
    session->bodyBytesLeft = (int32_t)left;
    return left == 0;
}

/* Request line and headers */

void HTTPd_RemoveDotSegments(char *text)
{
    if (text == NULL)
        return;
    const char *r = text;
    char *w = text;
    while (*r) {
        /* Moving on by two leaves r on the second slash, which may begin another such segment:
           "/././x" becomes "/x". The writer never overtakes the reader, so the text can be
           rewritten in place. */
        if (r[0] == '/' && r[1] == '.' && r[2] == '/') {
            r += 2;
            continue;
        }
        if (r[0] == '/' && r[1] == '.' && r[2] == '.' && r[3] == '/') {
            r += 3;
            continue;
        }
        *w++ = *r++;
    }
    *w = '\0';
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = LowerAscii(c);
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

/* One round of percent-decoding of text[0..n) into out; the decoded length.
 * A '%' without two hex digits after it stays as it is. */
static size_t PercentDecode(const char *text, size_t n, char *out)
{
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
        /* Both digits must lie inside n, because the text of later rounds has no NUL behind it.
           "%41" becomes "A", while "%4" at the end stays as it is. */
        int high = (text[i] == '%' && i + 2 < n) ? HexValue(text[i + 1]) : -1;
        int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low >= 0) {
            out[w++] = (char)(high * 16 + low);
            i += 2;
        } else {
            out[w++] = text[i];
        }
    }
    return w;
}

/* Text that must not reach a handler or a file, in one decoding of a path:
 * "..", a backslash, a NUL, an encoded dot, slash, backslash or NUL, a
 * "%u" escape, and overlong UTF-8 forms (which some decoders turn into dots
 * and slashes). */
static bool HoldsRefusedText(const char *text, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)text[i];
        /* Reads as 0 past the end, which is why the overlong tests below also check that a next
           byte exists: a lone 0xE0 at the end is not refused. */
        unsigned char next = i + 1 < n ? (unsigned char)text[i + 1] : 0;
        if (c == '\\' || c == '\0' || (c == '.' && next == '.'))
            return true;
        /* 0xC0 and 0xC1 can only begin overlong forms. 0xE0 does so when the next byte is below
           0xA0, and 0xF0 when it is below 0x90; higher second bytes are ordinary characters. */
        if (c == 0xC0 || c == 0xC1 || (c == 0xE0 && i + 1 < n && next < 0xA0) ||
            (c == 0xF0 && i + 1 < n && next < 0x90))
            return true;
        if (c == '%') {
            char a = (char)next;
            /* Lower case makes "%2E" and "%2e" the same. Other escapes pass here and are judged in
               the next round, once they are decoded. */
            char b = i + 2 < n ? LowerAscii(text[i + 2]) : '\0';
            if (a == 'u' || a == 'U' || (a == '2' && (b == 'e' || b == 'f')) || (a == '5' && b == 'c') ||
                (a == '0' && b == '0'))
                return true;
        }
    }
    return false;
}

bool HTTPd_IsPathAcceptable(const char *path)
{
    if (path == NULL)
        return false;
    /* Each decoding the text could go through is looked at: a twice-encoded
     * dot is a dot to whoever decodes twice. */
    enum { kRounds = 4 };
    /* Two buffers suffice, because each round reads the text the previous one wrote and writes
       into the other. Decoding never lengthens text, so the length check on the path covers every
       round. */
    char work[2][HTTPD_TARGET_SIZE];
    size_t n = strlen(path);
    if (n >= sizeof work[0])
        return false;
    const char *text = path;
    for (int round = 0; round < kRounds; ++round) {
        if (HoldsRefusedText(text, n))
            return false;
        char *out = work[round % 2];
        size_t decoded = PercentDecode(text, n, out);
        /* Each decoded escape shortens the text by two, so equal length means that nothing
           changed. "/a%2541" becomes "/a%41", then "/aA", and is accepted in the third round;
           "/%252e" becomes "/%2e" and is refused in the second. */
        if (decoded == n)
            return true; /* nothing more to decode */
        text = out;
        n = decoded;
    }
    return false; /* still encoded after every round */
}

bool HTTPd_ParseRequestLine(TQK_HTTPSession *session, const char *line)
{
    const char *target;
    /* Method names are matched by case and with exactly one space. A second space leaves an empty
       target, which is answered with 400 below. */
    if (strncmp(line, "GET ", 4) == 0) {
        session->method = HTTPD_METHOD_GET;
        target = line + 4;
    } else if (strncmp(line, "POST ", 5) == 0) {
        session->method = HTTPD_METHOD_POST;
        target = line + 5;
    } else {
        session->method = HTTPD_METHOD_NONE;
        session->status = 501;
        return false;
    }

    const char *space = strchr(target, ' ');
    size_t length = space ? (size_t)(space - target) : strlen(target);
    char work[HTTPD_TARGET_SIZE];
    if (length == 0) {
        session->status = 400;
        return false;
    }
    if (length >= sizeof work) {
        session->path[0] = '\0';
        session->query = session->path;
        session->status = 414;
        return false;
    }
    memcpy(work, target, length);
    work[length] = '\0';
    /* The path is judged as the client sent it: once dot segments are gone
     * "/img/../index.html" would look harmless. A refused path is kept
     * whole, so the dispatch refuses it again and answers 404. */
    char *question = strchr(work, '?');
    if (question != NULL)
        *question = '\0';
    /* Only the part before '?' is judged, so a query may hold dots and escapes that a path may
       not. The '?' is put back afterwards because path and query are copied together. */
    bool acceptable = HTTPd_IsPathAcceptable(work);
    if (question != NULL)
        *question = '?';
    if (acceptable)
        HTTPd_RemoveDotSegments(work);
    length = strlen(work);
    /* Path and query share one array, so the limit applies to both together, after dot segments
       have gone. */
    if (length >= HTTPD_PATH_SIZE - 1) {
        session->path[0] = '\0';
        session->query = session->path;
        session->status = 414;
        return false;
    }
    memcpy(session->path, work, length + 1);
    /* Splits the copy in place: "/deviceLog.cgi?a=5" gives the path "/deviceLog.cgi" and the query
       "a=5", both inside session->path. Overwriting path therefore destroys the query too. */
    question = strchr(session->path, '?');
    if (question != NULL) {
        *question = '\0';
        session->query = question + 1;
    } else {
        session->query = session->path + length;
    }

    /* HTTP/1.1 connections persist unless the client says otherwise. */
    if (space != NULL && strcmp(SkipBlanks(space), "HTTP/1.1") == 0)
        session->connectionBits |= HTTPD_CONN_KEEPALIVE;
    session->parseState = HTTPD_PARSE_HEADERS;
    return true;
}

static void ParseContentLength(TQK_HTTPSession *session, const char *value)
{
    size_t n = TrimmedLength(value);
    uint64_t length = 0;
    if (n == 0) {
        Reject(session, 400);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        /* Testing length before the multiplication stops a long row of digits as soon as the value
           passes the limit, so it cannot overflow. The last digit is only caught by the check
           after the loop. Signs, commas and inner blanks count as faults. */
        if (value[i] < '0' || value[i] > '9' || length > HTTPD_BODY_MAX) {
            Reject(session, 400);
            return;
        }
        length = length * 10u + (uint64_t)(value[i] - '0');
    }
    if (length > HTTPD_BODY_MAX) {
        Reject(session, 400);
        return;
    }
    /* A second length that disagrees leaves the body's end unknown. */
    if ((session->connectionBits & HTTPD_CONN_CONTENT_LENGTH) && (uint64_t)session->bodyBytesLeft != length) {
        Reject(session, 400);
        return;
    }
    /* Recorded even for a length of zero: the bit, not bodyBytesLeft, tells that a length was
       given. A repeated header with the same value passes. */
    session->connectionBits |= HTTPD_CONN_CONTENT_LENGTH;
    session->bodyBytesLeft = (int32_t)length;
}

static void ParseConnection(TQK_HTTPSession *session, const char *value)
{
    /* Must be tested first, because this token contains "keep-alive". It sets HTTPD_CONN_FORCED,
       after which a "close" in a later Connection header has no effect. */
    if (ContainsNoCase(value, "qvu-keep-alive")) {
        session->connectionBits |= HTTPD_CONN_KEEPALIVE | HTTPD_CONN_FORCED;
    } else if (ContainsNoCase(value, "keep-alive")) {
        session->connectionBits |= HTTPD_CONN_KEEPALIVE;
    } else if (ContainsNoCase(value, "close") && !(session->connectionBits & HTTPD_CONN_FORCED)) {
        session->connectionBits &= (uint8_t)~HTTPD_CONN_KEEPALIVE;
    }
}

static void ParseAuthorization(TQK_HTTPSession *session, const char *value)
{
    /* Other schemes leave the credentials as they were. A value of just "Basic" has its NUL at
       index 5, which is no blank, so nothing is read beyond it. */
    if (!EqualsNoCase(value, 5, "basic") || !IsBlank(value[5]))
        return;
    const char *token = SkipBlanks(value + 5);
    size_t n = TrimmedLength(token);
    if (n >= HTTPD_CREDENTIALS_SIZE) {
        /* A token that does not fit counts as no credentials instead of being cut short. The
           request goes on, and the authentication callback judges the empty text. */
        session->credentials[0] = '\0';
        return;
    }
    memcpy(session->credentials, token, n);
    session->credentials[n] = '\0';
}

bool HTTPd_ParseHeaderLine(TQK_HTTPSession *session, const char *line)
{
    /* Returns true only for the blank line that ends a head, which tells HTTPd_Run to dispatch.
       Every fault is merely recorded through Reject. */
    if (session->parseState != HTTPD_PARSE_HEADERS) {
        /* Blank lines before a request line are skipped. */
        if (line[0] == '\0')
            return false;
        if (!HTTPd_ParseRequestLine(session, line))
            Reject(session, session->status);
        /* Set after a refused request line as well, so that the rest of its head is read as
           headers and the error is answered once, at the blank line. */
        session->parseState = HTTPD_PARSE_HEADERS;
        return false;
    }
    if (line[0] == '\0') {
        session->parseState = HTTPD_PARSE_REQUEST_LINE;
        /* Request bodies in transfer coding are not taken. */
        if (session->sawTransferEncoding)
            Reject(session, (session->connectionBits & HTTPD_CONN_CONTENT_LENGTH) ? 400 : 411);
        return true;
    }
    /* After a fault the remaining headers are only read past; their content can no longer change
       the answer. */
    if (session->rejectStatus != 0)
        return false;

    const char *colon = strchr(line, ':');
    /* A leading blank marks a continued header line, which is not taken; a line without a colon or
       without a name is refused as well. */
    if (IsBlank(line[0]) || colon == NULL || colon == line) {
        Reject(session, 400);
        return false;
    }
    size_t nameLength = (size_t)(colon - line);
    for (size_t i = 0; i < nameLength; ++i) {
        /* Blanks count too, so "Content-Length : 5" is refused instead of being passed over as an
           unknown header. */
        if ((unsigned char)line[i] <= ' ' || (unsigned char)line[i] >= 127) {
            Reject(session, 400);
            return false;
        }
    }
    const char *value = SkipBlanks(colon + 1);
    if (EqualsNoCase(line, nameLength, "content-length"))
        ParseContentLength(session, value);
    else if (EqualsNoCase(line, nameLength, "transfer-encoding"))
        session->sawTransferEncoding = 1;
    else if (EqualsNoCase(line, nameLength, "connection"))
        ParseConnection(session, value);
    else if (EqualsNoCase(line, nameLength, "authorization"))
        ParseAuthorization(session, value);
    return false;
}

/* Replies */

/* Every byte of a reply leaves here. After one failed write nothing more is
 * sent: the reply is cut, and its end must not look like a proper one. */
static bool Send(TQK_HTTPSession *session, const void *data, uint32_t length)
{
    if (session->writeFailed)
        return false;
    if (length == 0)
        return true;
    /* Set before the write, because a write that fails may still have put part of the data on the
       wire. */
    session->replyBegun = 1;
    if (!NetIf_Write(session->socket, data, length)) {
        session->writeFailed = 1;
        return false;
    }
    return true;
}

void HTTPd_CutReply(TQK_HTTPSession *session)
{
    /* With the buffer empty and writeFailed set, neither the held bytes nor a last chunk can
       follow, and HTTPd_Run ends the connection. The client can then tell that the reply is
       incomplete. */
    StrBuf_Clear(&session->tx);
    session->writeFailed = 1;
}

bool HTTPd_ReplyBegun(const TQK_HTTPSession *session)
{
    return session->replyBegun != 0;
}

bool HTTPd_DiscardReply(TQK_HTTPSession *session)
{
    /* Possible only while the whole reply is still in tx. Clearing responseBits also takes back
       HTTPD_RESP_HEADERS_SENT, so a different head can be built; what the client asked for in
       connectionBits is kept. */
    if (session->replyBegun || session->writeFailed)
        return false;
    StrBuf_Clear(&session->tx);
    session->headPending = 0;
    session->responseBits = 0;
    session->status = 200;
    session->contentType = HTTPD_TYPE_NONE;
    session->contentLength = 0;
    session->attachmentName = NULL;
    session->errorReply = 0;
    return true;
}

static int TxFlush(const char *data, uint32_t length, void *context, int last)
{
    /* Adapts HTTPd_SendTx to the callback form StrBuf_WriteThrough takes; context is the session. */
    return HTTPd_SendTx(data, length, (TQK_HTTPSession *)context, last != 0) ? 1 : 0;
}

bool HTTPd_SetResponse(TQK_HTTPSession *session, int32_t contentType, uint32_t contentLength, bool chunked)
{
    /* Resets status and attachment name, so a handler must set its own after this call and before
       HTTPd_SendHeaders. */
    session->contentType = contentType;
    session->contentLength = contentLength;
    session->status = 200;
    session->attachmentName = NULL;
    session->errorReply = 0;
    bool keep;
    /* A reply with neither a length nor chunks ends only when the connection closes, so it is not
       kept alive even if both client and options want it. Only the forced token overrides this. */
    if (session->connectionBits & HTTPD_CONN_FORCED)
        keep = true;
    else if ((session->options & HTTPD_OPT_KEEPALIVE) && (contentLength != 0 || chunked))
        keep = (session->connectionBits & HTTPD_CONN_KEEPALIVE) != 0;
    else
        keep = false;
    session->responseBits = (uint8_t)((keep ? HTTPD_RESP_KEEPALIVE : 0) | (chunked ? HTTPD_RESP_CHUNKED : 0));
    return true;
}

static void HeadLine(TQK_HTTPSession *session, TQK_StrBuf *line)
{
    StrBuf_Append(line, "\r\n");
    StrBuf_Append(&session->tx, line->begin);
    StrBuf_Clear(line);
}

/* The file-name part of an attachment name, with characters that could end
 * the quoted header value or the header itself replaced. */
static void AppendAttachmentName(TQK_StrBuf *line, const char *name)
{
    /* Leaves name behind the last slash or backslash: "logs/2020\a.csv" becomes "a.csv". The
       loop's own pointer runs on while name moves, so every separator is seen. */
    for (const char *p = name; *p; ++p) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    StrBuf_Append(line, "attachment; filename=\"");
    for (const char *p = name; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        /* Works byte by byte, so a UTF-8 letter of two bytes becomes two underscores. */
        StrBuf_AppendChar(line, (c < 32 || c >= 127 || c == '"') ? '_' : (char)c);
    }
    StrBuf_AppendChar(line, '"');
}

static void EndHead(TQK_HTTPSession *session)
{
    StrBuf_Append(&session->tx, "\r\n");
    /* Means that the head is complete in tx, not that it has left. From here on, HTTPd_SendTx
       frames the data of a chunked reply. */
    session->responseBits |= HTTPD_RESP_HEADERS_SENT;
}

void HTTPd_SendHeaders(TQK_HTTPSession *session, bool endHeaders)
{
    /* Builds the head in tx line by line from the session's fields, so these must be final. With
       endHeaders false, the head stays open and unsent, and the caller finishes it with EndHead. */
    const TQK_HTTPServerConfig *config = HTTPd_GetServerConfig();
    char storage[HEAD_LINE_SIZE];
    TQK_StrBuf line;
    StrBuf_Init(&line, storage, sizeof storage);

    StrBuf_Append(&line, "HTTP/1.1 ");
    StrBuf_AppendInt(&line, session->status);
    StrBuf_AppendChar(&line, ' ');
    StrBuf_Append(&line, HTTPd_StatusReason(session->status));
    StrBuf_AppendChar(&line, ' ');
    HeadLine(session, &line);

    StrBuf_Append(&line, "Server: ");
    StrBuf_Append(&line, config && config->serverName ? config->serverName : "");
    HeadLine(session, &line);

    StrBuf_Append(&line, "Connection: ");
    StrBuf_Append(&line, (session->responseBits & HTTPD_RESP_KEEPALIVE) ? "Keep-Alive" : "close");
    HeadLine(session, &line);

    const char *mime = HTTPd_MimeType(session->contentType);
    if (mime != NULL) {
        StrBuf_Append(&line, "Content-Type: ");
        StrBuf_Append(&line, mime);
        HeadLine(session, &line);
    }

    /* A length, when there is one, goes before chunked coding. Error replies state a length of
       zero, so that the client need not wait for a body on a connection that stays open. */
    if (session->contentLength != 0) {
        StrBuf_Append(&line, "Content-Length: ");
        StrBuf_AppendUInt(&line, session->contentLength);
        HeadLine(session, &line);
    } else if (session->responseBits & HTTPD_RESP_CHUNKED) {
        StrBuf_Append(&line, "Transfer-Encoding: chunked");
        HeadLine(session, &line);
    } else if (session->errorReply) {
        StrBuf_Append(&line, "Content-Length: 0");
        HeadLine(session, &line);
    }

    if (session->attachmentName != NULL) {
        StrBuf_Append(&line, "Content-Disposition: ");
        AppendAttachmentName(&line, session->attachmentName);
        HeadLine(session, &line);
    }

    if (session->status == 401) {
        StrBuf_Append(&line, "WWW-Authenticate: Basic realm=\"Restricted\", charset=\"UTF-8\"");
        HeadLine(session, &line);
    }

    /* The server is busy, not broken: the client may ask again shortly. */
    if (session->status == 503) {
        StrBuf_Append(&line, "Retry-After: " HTTPD_RETRY_AFTER_SECONDS);
        HeadLine(session, &line);
    }

    if (!endHeaders)
        return;
    EndHead(session);
    if (session->responseBits & HTTPD_RESP_CHUNKED) {
        /* The head leaves with the first chunk, in one write. */
        session->headPending = StrBuf_Length(&session->tx);
        return;
    }
    uint32_t length = StrBuf_Length(&session->tx);
    Send(session, session->tx.begin, length);
    StrBuf_Clear(&session->tx);
}

uint32_t HTTPd_FormatChunkSize(char *buffer, uint32_t length)
{
    TQK_StrBuf text;
    /* Room for eight hex digits, CR LF and the NUL; callers must offer at least these 11 bytes. */
    StrBuf_Init(&text, buffer, 11);
    if (length <= 0xFF)
        StrBuf_AppendHex16(&text, length);
    else
        StrBuf_AppendHex32(&text, length);
    StrBuf_Append(&text, "\r\n");
    return StrBuf_Length(&text);
}

bool HTTPd_WriteChunk(TQK_NetHandle *socket, const char *data, uint32_t length)
{
    char frame[FRAME_SIZE];
    uint32_t size = HTTPd_FormatChunkSize(frame, length);
    /* Small data is copied so that the whole chunk goes out in one write; larger data is spared
       the copy at the price of three writes. The length must not be zero, since a chunk of size
       zero ends the body. */
    if (length <= FRAME_DATA_MAX) {
        memcpy(frame + size, data, length);
        memcpy(frame + size + length, "\r\n", 2);
        return NetIf_Write(socket, frame, size + length + 2);
    }
    return NetIf_Write(socket, frame, size) && NetIf_Write(socket, data, length) &&
           NetIf_Write(socket, "\r\n", 2);
}

bool HTTPd_SendTx(const char *data, uint32_t length, TQK_HTTPSession *session, bool last)
{
    uint8_t bits = session->responseBits;
    if (session->writeFailed)
        return false;
    /* Without chunked coding, or while the head is still unfinished, the bytes go out as they are. */
    if (!(bits & HTTPD_RESP_HEADERS_SENT) || !(bits & HTTPD_RESP_CHUNKED))
        return Send(session, data, length);

    /* With headPending 180 and a length of 1180, the first 180 bytes go out plain and the other
       1000 become one chunk. If less than the head arrives, the remainder stays pending for the
       next call. */
    uint32_t head = session->headPending < length ? session->headPending : length;
    session->headPending -= head;
    const char *body = data + head;
    uint32_t bodyLength = length - head;
    /* Head, chunk and last chunk are put together in one frame, so a small reply needs a single
       write. */
    if (head + bodyLength <= FRAME_DATA_MAX) {
        char frame[FRAME_SIZE];
        uint32_t n = head;
        memcpy(frame, data, head);
        if (bodyLength > 0) {
            n += HTTPd_FormatChunkSize(frame + n, bodyLength);
            memcpy(frame + n, body, bodyLength);
            n += bodyLength;
            memcpy(frame + n, "\r\n", 2);
            n += 2;
        }
        if (last) {
            memcpy(frame + n, kLastChunk, sizeof kLastChunk - 1);
            n += (uint32_t)(sizeof kLastChunk - 1);
        }
        return Send(session, frame, n);
    }
    if (!Send(session, data, head))
        return false;
    /* HTTPd_WriteChunk goes to the socket without passing through Send, so replyBegun, and
       writeFailed on failure, must be set here. */
    if (bodyLength > 0)
        session->replyBegun = 1;
    if (bodyLength > 0 && !HTTPd_WriteChunk(session->socket, body, bodyLength)) {
        session->writeFailed = 1;
        return false;
    }
    /* The last chunk goes out only after everything before it was written, so a cut body never
       looks complete. */
    return !last || Send(session, kLastChunk, sizeof kLastChunk - 1);
}

bool HTTPd_WriteBytes(TQK_HTTPSession *session, const void *data, uint32_t length)
{
    /* An empty write must stop here: passing zero bytes to StrBuf_WriteThrough is how FinishBody
       ends the body. */
    if (length == 0)
        return true;
    return StrBuf_WriteThrough(&session->tx, data, length, TxFlush, session);
}

bool HTTPd_WriteString(TQK_HTTPSession *session, const char *text)
{
    return text == NULL || HTTPd_WriteBytes(session, text, (uint32_t)strlen(text));
}

/* Ends the body of a handled request: the last chunk, or what tx holds. */
static void FinishBody(TQK_HTTPSession *session)
{
    uint8_t bits = session->responseBits;
    /* With tx empty there is no data to carry the last chunk along, so it is sent alone. After a
       cut reply, Send holds it back. */
    if ((bits & HTTPD_RESP_CHUNKED) && (bits & HTTPD_RESP_HEADERS_SENT) && StrBuf_Length(&session->tx) == 0)
        Send(session, kLastChunk, sizeof kLastChunk - 1);
    else
        StrBuf_WriteThrough(&session->tx, NULL, 0, TxFlush, session);
}

/* A head without a body. Keep-alive only when the device token forced it
 * and the request itself was sound. */
static void SendErrorReply(TQK_HTTPSession *session, int32_t status, bool close)
{
    StrBuf_Clear(&session->tx);
    session->headPending = 0;
    session->status = status;
    session->contentType = HTTPD_TYPE_NONE;
    session->contentLength = 0;
    session->attachmentName = NULL;
    session->errorReply = 1;
    bool keep = !close && (session->connectionBits & HTTPD_CONN_FORCED);
    /* Replaces all bits, so a chunked reply prepared earlier does not turn this head into a
       chunked one. */
    session->responseBits = keep ? HTTPD_RESP_KEEPALIVE : 0;
    HTTPd_SendHeaders(session, true);
}

uint32_t HTTPd_FormatErrorHead(int32_t status, char *buffer, uint32_t size)
{
    TQK_HTTPSession session;
    char rx[512];
    if (size < 2)
        return 0;
    /* A temporary session whose tx is the caller's buffer. It has no socket, so HTTPd_SendHeaders
       is called with endHeaders false, which never reaches Send. The rx array is there only
       because the setup writes a NUL into it. */
    HTTPd_InitSession(&session, NULL, NULL, rx, sizeof rx, buffer, size);
    session.status = status;
    session.errorReply = 1;
    session.responseBits = 0;
    HTTPd_SendHeaders(&session, false);
    EndHead(&session);
    /* A head that fills the buffer exactly cannot be told from one cut short, so both are refused.
       With a size of 200, a head of 198 characters passes and one of 199 does not. */
    if (StrBuf_Length(&session.tx) + 1 >= size) { /* cut short: no room for all of it */
        buffer[0] = '\0';
        return 0;
    }
    return StrBuf_Length(&session.tx);
}

static bool FilePiece(void *context, const char *data, uint32_t count)
{
    TQK_HTTPSession *session = (TQK_HTTPSession *)context;
    return Send(session, data, count);
}

bool HTTPd_SendFile(TQK_HTTPSession *session)
{
    const TQK_HTTPServerConfig *config = HTTPd_GetServerConfig();
    /* False from this function means that no reply was started, and the dispatcher then answers
       404. */
    if (config == NULL)
        return false;
    char storage[HTTPD_PATH_SIZE];
    TQK_StrBuf fileName;
    StrBuf_Init(&fileName, storage, sizeof storage);
    const char *wanted = strcmp(session->path, "/") == 0 ? config->defaultPage : session->path;
    StrBuf_Append(&fileName, config->rootPath);
    StrBuf_Append(&fileName, wanted);
    size_t expected = strlen(config->rootPath ? config->rootPath : "") + strlen(wanted ? wanted : "");
    if (StrBuf_Length(&fileName) != expected)
        return false; /* a shortened path would name another file */

    TQK_VfsFile file;
    if (!Vfs_Open(storage, &file, TQK_VFS_READ))
        return false;
    int32_t size = Vfs_Size(&file);
    if (size < 0) {
        Vfs_Close(&file);
        return false;
    }
    session->contentLength = (uint32_t)size;
    session->contentType = HTTPd_ContentTypeFromExtension(storage);
    session->status = 200;
    session->attachmentName = NULL;
    session->errorReply = 0;
    /* The same rule as in HTTPd_SetResponse: an empty file gets no length line here, so only the
       forced token keeps its connection open. */
    bool keep = (session->connectionBits & HTTPD_CONN_FORCED) ||
                ((session->options & HTTPD_OPT_KEEPALIVE) && size != 0 &&
                 (session->connectionBits & HTTPD_CONN_KEEPALIVE));
    session->responseBits = keep ? HTTPD_RESP_KEEPALIVE : 0;
    const char *data = NULL;
    uint32_t count = 0;
    if (Vfs_ReadInPlace(&file, &data, &count)) {
        /* The head and the file's first bytes leave in one write. */
        HTTPd_SendHeaders(session, false);
        EndHead(session);
        /* Fills whatever space the head left in tx. With 3000 bytes free and a file of 300000,
           3000 go with the head, followed by writes of 131072, 131072 and 34856. */
        uint32_t sent = StrBuf_Free(&session->tx) < count ? StrBuf_Free(&session->tx) : count;
        StrBuf_AppendBytes(&session->tx, data, sent);
        Send(session, session->tx.begin, StrBuf_Length(&session->tx));
        StrBuf_Clear(&session->tx);
        while (sent < count) {
            uint32_t piece = count - sent < IN_PLACE_PIECE ? count - sent : IN_PLACE_PIECE;
            /* The length already announced cannot be taken back; the failed write makes HTTPd_Run
               end the connection. */
            if (!Send(session, data + sent, piece))
                break;
            sent += piece;
        }
    } else {
        HTTPd_SendHeaders(session, true);
        Vfs_ReadToCallback(&file, FilePiece, session, 0, FILE_PIECE);
    }
    Vfs_Close(&file);
    /* True even when sending failed: the head may already be out, and false would make the
       dispatcher add a 404 to it. */
    return true;
}

bool HTTPd_DispatchRequest(TQK_HTTPSession *session)
{
    /* The order matters: faults in the request first, then authentication, then the path, so a
       client without valid credentials is not told whether a path is acceptable. A rejected
       request also closes the connection, because its body was not read and the next request's
       start is unknown. */
    if (session->rejectStatus != 0) {
        SendErrorReply(session, session->rejectStatus, true);
        return true;
    }
    if (session->authCallback != NULL) {
        /* Only 200 lets the request through and only 403 is passed on; any other verdict becomes
           401, which asks for credentials. Without a callback, every request passes. */
        int32_t verdict = session->authCallback(session->credentials, session->path, session->authContext);
        if (verdict != 200) {
            SendErrorReply(session, verdict == 403 ? 403 : 401, false);
            return true;
        }
    }
    if (!HTTPd_IsPathAcceptable(session->path)) {
        SendErrorReply(session, 404, false);
        return true;
    }
    /* Endpoints come first, so a file whose path contains an endpoint's page name is never served.
       FinishBody sends what the handler or file left in tx. */
    if (Cgi_Dispatch(session) || HTTPd_SendFile(session)) {
        FinishBody(session);
        Tick_Restart(&session->requestTimer);
        return true;
    }
    SendErrorReply(session, 404, false);
    return true;
}

bool HTTPd_Run(TQK_HTTPSession *session, bool (*afterRequest)(void *context), void *context)
{
    /* Becomes true once a request has been answered, so a connection that fails before its first
       complete request returns false. */
    bool result = false;
    HTTPd_ResetRequest(session);
    for (;;) {
        uint32_t length = 0;
        int got = ReadLine(session, &length);
        if (got == LINE_FAILED)
            return result;
        if (got == LINE_TOO_LONG) {
            /* Which limit was passed depends on the line being read: 414 for the request line, 431
               for a header. The state then moves to the headers, so the remaining head is read up
               to its blank line before the answer goes out. */
            Reject(session, session->parseState == HTTPD_PARSE_HEADERS ? 431 : 414);
            session->parseState = HTTPD_PARSE_HEADERS;
            session->skipToLineEnd = 1;
            RxDrop(session, session->rxHeld);
            continue;
        }
        const char *line = session->rx.begin;
        /* Needs the length from ReadLine, since the parsers below work on C strings and would see
           only the text before the NUL. */
        if (memchr(line, '\0', length) != NULL) {
            /* A NUL inside a line: in the request line it ends the path. */
            bool requestLine = session->parseState != HTTPD_PARSE_HEADERS;
            Reject(session, requestLine ? 404 : 400);
            session->parseState = HTTPD_PARSE_HEADERS;
            continue;
        }
        if (!HTTPd_ParseHeaderLine(session, line))
            continue;
        /* The body is read off before the handler runs, so that the next request starts at a line.
           If it does not arrive completely, the connection ends without a reply. Rejected requests
           skip this, because they close anyway. */
        if (session->rejectStatus == 0 && session->bodyBytesLeft > 0 && !DiscardBody(session))
            return result;
        result = HTTPd_DispatchRequest(session);
        if (!result)
            continue;
        if (!(session->responseBits & HTTPD_RESP_KEEPALIVE) || session->rejectStatus != 0 || session->writeFailed)
            return result;
        /* Comes before the callback, so the input then held is exactly what the client sent after
           this request. If afterRequest returns false, the loop ends with that input still in
           place for HTTPd_HeldInput. */
        HTTPd_ResetRequest(session);
        if (afterRequest != NULL && !afterRequest(context))
            return result;
    }
}
