/* httpd: the web interface's HTTP/1.1 engine, one plain record per connection.
 *
 * The web server's connection thread keeps a TQK_HTTPSession on its stack,
 * hands it two buffers of its own and calls HTTPd_Run, which reads each
 * request's line and headers from the socket (netif.h), asks the
 * authentication callback, hands the request to the cgi registry (cgi.h) or
 * serves a built-in file through the file layer (vfs.h), and keeps the
 * connection for further requests when both sides agree. Handlers write
 * their replies with HTTPd_SetResponse, HTTPd_SendHeaders and the writers;
 * every reply passes through the session's transmit buffer, chunk-framed
 * once the head of a chunked reply is out.
 *
 * Requests are bounded: a line must fit the receive buffer, the request line
 * and headers (and a body, which is read and thrown away by its
 * Content-Length) must arrive within HTTPD_REQUEST_TIME_MS on the toolkit's
 * millisecond clock (tick.h), and anything the engine cannot take safely is
 * answered with an error status and the connection closed. Paths are never
 * decoded for use; a path that holds "..", an encoded dot or slash, a
 * backslash or a NUL, as sent or in any decoding of it, reaches no handler
 * and no file (404). It is judged before dot segments are removed.
 *
 * Nothing here allocates, takes a lock or starts a thread. A session is used
 * by one thread. The configuration and the cgi table are process-wide and
 * installed before any session runs.
 */
#ifndef QV_WEB_HTTPD_HTTPD_H
#define QV_WEB_HTTPD_HTTPD_H

#include <stdbool.h>
#include <stdint.h>

#include "foundation/ctoolkit/netif.h"
#include "foundation/ctoolkit/strbuf.h"
#include "foundation/ctoolkit/tick.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Time from the start of a request (or the end of the previous reply on a
 * kept-alive connection) until its headers and body have arrived. */
#define HTTPD_REQUEST_TIME_MS 10000u
/* Capacity of path, including its NUL: targets of 1023 characters or more
 * are refused with 414. */
#define HTTPD_PATH_SIZE 1024
/* A request target is taken into a work buffer of this size (with its NUL)
 * before its path is judged and its dot segments are removed. */
#define HTTPD_TARGET_SIZE 2048
/* Capacity of credentials, including its NUL; longer credentials are
 * dropped whole (never cut into other credentials). */
#define HTTPD_CREDENTIALS_SIZE 256
/* Seconds a 503 reply (the server could not serve the request in time, or
 * has no room for it now) tells the client to wait before asking again. */
#define HTTPD_RETRY_AFTER_SECONDS "5"
/* Largest Content-Length taken; 2^31 and more is answered with 400. */
#define HTTPD_BODY_MAX 0x7FFFFFFFu

/* method */
#define HTTPD_METHOD_NONE 0
#define HTTPD_METHOD_GET 1
#define HTTPD_METHOD_POST 2

/* connectionBits */
#define HTTPD_CONN_KEEPALIVE 0x01u      /* the client wants the connection kept */
#define HTTPD_CONN_FORCED 0x02u         /* the device token forces keep-alive */
#define HTTPD_CONN_CONTENT_LENGTH 0x04u /* a Content-Length header was seen */

/* responseBits */
#define HTTPD_RESP_KEEPALIVE 0x01u    /* keep the connection after this reply */
#define HTTPD_RESP_CHUNKED 0x02u      /* the body is chunk-framed */
#define HTTPD_RESP_HEADERS_SENT 0x08u /* the head has been written */

/* options */
#define HTTPD_OPT_KEEPALIVE 0x01u /* keep-alive is permitted on this session */

/* parseState */
#define HTTPD_PARSE_REQUEST_LINE 0
#define HTTPD_PARSE_HEADERS 2

/* Content type ids (HTTPd_MimeTypes). */
enum {
    HTTPD_TYPE_NONE = 0,
    HTTPD_TYPE_BIN = 1,
    HTTPD_TYPE_TXT = 2,
    HTTPD_TYPE_HTML = 3,
    HTTPD_TYPE_CSS = 4,
    HTTPD_TYPE_GIF = 5,
    HTTPD_TYPE_JPEG = 6,
    HTTPD_TYPE_PNG = 7,
    HTTPD_TYPE_JS = 8,
    HTTPD_TYPE_ZIP = 9,
    HTTPD_TYPE_PDF = 10,
    HTTPD_TYPE_XML = 11,
    HTTPD_TYPE_BMP = 12,
    HTTPD_TYPE_ICO = 13,
    HTTPD_TYPE_JSON = 14,
    HTTPD_TYPE_COUNT = 15
};

/* Process-wide engine settings; the texts must outlive every session. */
typedef struct TQK_HTTPServerConfig {
    const char *defaultPage; /* served for the path "/" */
    const char *rootPath;    /* put in front of every static-file path */
    const char *serverName;  /* value of the Server header */
} TQK_HTTPServerConfig;

/* Returns the HTTP status for the request: 200 lets it pass, 403 refuses it
 * with 403, anything else with 401. */
typedef int32_t (*TQK_HTTPAuthFn)(const char *credentials, const char *path, void *context);

typedef struct TQK_HTTPSession {
    char *query;           /* text after '?' of the target, inside path's storage; "" without '?' */
    int32_t method;        /* HTTPD_METHOD_* */
    int32_t bodyBytesLeft; /* body bytes of the request still to be read and dropped */
    char path[HTTPD_PATH_SIZE];               /* target up to '?', dot segments removed */
    char credentials[HTTPD_CREDENTIALS_SIZE]; /* Base64 text after "Basic " */
    uint8_t connectionBits;                   /* HTTPD_CONN_* */
    const char *attachmentName; /* Content-Disposition file name; valid until the head is sent */
    int32_t contentType;        /* HTTPD_TYPE_*; 0 sends no Content-Type */
    int32_t status;             /* status of the reply; 200 after every reset */
    uint32_t contentLength;     /* 0: no Content-Length header */
    uint8_t responseBits;       /* HTTPD_RESP_* */
    TQK_TickTimer requestTimer; /* HTTPD_REQUEST_TIME_MS per request */
    int32_t parseState;         /* HTTPD_PARSE_* */
    void *userData;             /* the owner's context for the handlers */
    TQK_NetHandle *socket;
    TQK_StrBuf rx; /* receive buffer: the current line at its start, then bytes not yet parsed */
    TQK_StrBuf tx; /* transmit buffer: everything sent passes through it */
    TQK_HTTPAuthFn authCallback; /* NULL: no authentication */
    void *authContext;
    uint8_t options; /* HTTPD_OPT_* */

    /* Engine state below; callers leave it alone. */
    uint32_t rxHeld;      /* bytes received into rx's storage, from its start */
    uint32_t rxLineSize;  /* bytes of the current line with its end, dropped before the next */
    int32_t rejectStatus; /* nonzero: the request is answered with this status, then closed */
    uint32_t headPending; /* bytes of a chunked reply's head still waiting in tx */
    uint8_t skipToLineEnd; /* an over-long line is being dropped up to its LF */
    uint8_t sawTransferEncoding;
    uint8_t errorReply; /* the reply being sent is an error head */
    uint8_t writeFailed; /* a write failed, or the handler cut the reply: it ends there and so does the run */
    uint8_t replyBegun;  /* some byte of the reply has been handed to the socket */
} TQK_HTTPSession;

/* Status code to reason text; "" for codes not in the table. */
const char *HTTPd_StatusReason(int32_t status);
/* Content type id to its header text; NULL for 0 and unknown ids. */
const char *HTTPd_MimeType(int32_t contentType);

/* Configuration */

void HTTPd_SetServerConfig(const TQK_HTTPServerConfig *config);
const TQK_HTTPServerConfig *HTTPd_GetServerConfig(void);

/* Session */

/* Stores userData and socket, sets rx and tx up on the caller's storage,
 * clears options, authCallback and the input, starts requestTimer and
 * resets the request state. Each buffer needs at least 512 bytes. */
void HTTPd_InitSession(TQK_HTTPSession *session, void *userData, TQK_NetHandle *socket, char *rxStorage,
                       uint32_t rxSize, char *txStorage, uint32_t txSize);
/* Clears the request and reply fields and restarts requestTimer. Bytes of a
 * following request that already arrived stay buffered. */
void HTTPd_ResetRequest(TQK_HTTPSession *session);
/* Bytes already received that belong to no request handled yet (read
 * ahead of the next request of a kept-alive connection); *data points at
 * them inside rx, valid until the session reads again. */
uint32_t HTTPd_HeldInput(const TQK_HTTPSession *session, const char **data);
/* Hands the session bytes received before it ran (such as HTTPd_HeldInput
 * of an earlier session on the connection): they are read before anything
 * from the socket. False, taking none, when they do not fit in rx. */
bool HTTPd_PutInput(TQK_HTTPSession *session, const char *data, uint32_t length);
/* Serves the connection until it ends: a read fails or times out, a reply
 * ends keep-alive, or afterRequest (optional, called after each kept-alive
 * reply) returns false, or a write fails (writeFailed is then set: the
 * reply was cut, and the owner ends the connection so that the peer can
 * tell). Returns the result of the last dispatch (false when none ran).
 * Never closes the socket. */
bool HTTPd_Run(TQK_HTTPSession *session, bool (*afterRequest)(void *context), void *context);

/* Parsers (used by HTTPd_Run; public for tests and fuzzing) */

/* Request line: method, target with dot segments removed, path and query.
 * False when the line is refused; status then holds the answer (501 for an
 * unknown method, 414 for a target of 1023 characters or more, 400 for a
 * target that does not begin with '/'). */
bool HTTPd_ParseRequestLine(TQK_HTTPSession *session, const char *line);
/* One line of the request. While parseState is HTTPD_PARSE_REQUEST_LINE the
 * line is the request line; afterwards a header line, names matched without
 * regard to case. True when the line ends the head (the request is then
 * complete). A refused request sets rejectStatus. */
bool HTTPd_ParseHeaderLine(TQK_HTTPSession *session, const char *line);
/* Removes "/./" and "/../" (each becomes "/") from text in place, also when
 * several follow one another; nothing else changes. */
void HTTPd_RemoveDotSegments(char *text);
/* True when the path may reach a handler or a file. Refused, in the text as
 * it is and in every percent-decoding of it: "..", a backslash or NUL, an
 * encoded dot, slash, backslash or NUL, "%u" escapes and overlong UTF-8
 * forms; also a text still encoded after four decodings. */
bool HTTPd_IsPathAcceptable(const char *path);

/* Dispatch and replies */

/* Authentication, cgi registry, built-in file, else 404. True when a reply
 * was made. */
bool HTTPd_DispatchRequest(TQK_HTTPSession *session);
/* Serves path as a built-in file; false when it cannot be opened. */
bool HTTPd_SendFile(TQK_HTTPSession *session);
/* Id for the extension (text after the last '.') of fileName; 0 when there
 * is none or it is not in the table (case-sensitive). */
int32_t HTTPd_ContentTypeFromExtension(const char *fileName);
/* Prepares a 200 reply: contentType, contentLength (0: none) and chunked
 * coding; no attachment; keep-alive when forced by the device token, or
 * when permitted, wanted by the client and the body's end is known. A
 * handler may change status and attachmentName before HTTPd_SendHeaders.
 * Returns true. */
bool HTTPd_SetResponse(TQK_HTTPSession *session, int32_t contentType, uint32_t contentLength, bool chunked);
/* Writes the status line and headers into tx; with endHeaders the empty
 * line as well, and the head is sent (on a chunked reply together with the
 * first chunk). */
void HTTPd_SendHeaders(TQK_HTTPSession *session, bool endHeaders);
/* Writes into buffer the head of an error reply with status that closes
 * the connection, as the engine sends it, NUL-terminated; returns its
 * length (0 when size is too small for it). For a reply made before any
 * session runs, such as a refusal of a request body too long to wait for. */
uint32_t HTTPd_FormatErrorHead(int32_t status, char *buffer, uint32_t size);
/* Body writers through tx; false once a socket write has failed. */
bool HTTPd_WriteString(TQK_HTTPSession *session, const char *text);
/* Ends the reply where it stands, as a failed write does: nothing more is
 * sent (no last chunk), the run ends and the owner resets the connection,
 * so the peer can tell that what it got is cut short. For a handler whose
 * reply cannot be made whole once some of it has gone (HTTPd_ReplyBegun);
 * before that, HTTPd_DiscardReply lets it answer otherwise. */
void HTTPd_CutReply(TQK_HTTPSession *session);
/* True once some byte of the current reply has been handed to the socket
 * (a chunked reply's head waits in tx with its first chunk until then). */
bool HTTPd_ReplyBegun(const TQK_HTTPSession *session);
/* Forgets the reply made so far, head included, while none of it has left
 * (HTTPd_ReplyBegun false), so that the handler can make another one;
 * false, changing nothing, once some of it has. */
bool HTTPd_DiscardReply(TQK_HTTPSession *session);
bool HTTPd_WriteBytes(TQK_HTTPSession *session, const void *data, uint32_t length);
/* Flush function of tx: raw bytes before the head is out or on a reply that
 * is not chunked, one chunk afterwards (and the last chunk when last). */
bool HTTPd_SendTx(const char *data, uint32_t length, TQK_HTTPSession *session, bool last);
/* Writes one chunk: size in upper-case hex (4 digits up to 255 bytes, 8
 * above), CR LF, the data, CR LF. False when the write failed. */
bool HTTPd_WriteChunk(TQK_NetHandle *socket, const char *data, uint32_t length);
/* Writes the size line of a chunk of length bytes ("00FF\r\n",
 * "00000100\r\n") into buffer (at least 11 bytes, NUL added); returns its
 * length. */
uint32_t HTTPd_FormatChunkSize(char *buffer, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* QV_WEB_HTTPD_HTTPD_H */
