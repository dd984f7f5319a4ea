/* Fuzz target: a whole connection through HTTPd_Run. The input is what the
 * client sends, handed over in pieces whose sizes come from the first byte;
 * replies go nowhere. Every request line and header line passes the
 * engine's parsers, bodies are skipped by their length, and requests are
 * dispatched to a small cgi table and built-in file table. Nothing may
 * read or write outside the session's buffers, and the input bookkeeping
 * must stay inside the receive buffer. */
#include "foundation/ctoolkit/netif.h"
#include "foundation/ctoolkit/vfs.h"
#include "web/httpd/cgi.h"
#include "web/httpd/httpd.h"

#include <stdlib.h>
#include <string.h>

typedef struct Feed {
    const uint8_t *data;
    size_t size;
    size_t at;
    size_t piece;
} Feed;

static Feed g_feed;
static size_t g_written;

static int32_t FeedRead(TQK_NetHandle *handle, void *dst, int32_t maximum, int32_t timeoutMs)
{
    (void)handle;
    (void)timeoutMs;
    if (maximum < 1)
        abort();
    if (g_feed.at >= g_feed.size)
        return TQK_NET_TIMEOUT;
    size_t n = g_feed.size - g_feed.at;
    if (n > g_feed.piece)
        n = g_feed.piece;
    if (n > (size_t)maximum)
        n = (size_t)maximum;
    memcpy(dst, g_feed.data + g_feed.at, n);
    g_feed.at += n;
    return (int32_t)n;
}

static bool SinkWrite(TQK_NetHandle *handle, const void *data, uint32_t count)
{
    (void)handle;
    const volatile uint8_t *bytes = data;
    for (uint32_t i = 0; i < count; i += 512)
        (void)bytes[i]; /* every byte handed over must be readable */
    if (count > 0)
        (void)bytes[count - 1];
    g_written += count;
    return true;
}

static void Echo(TQK_HTTPSession *s)
{
    HTTPd_SetResponse(s, HTTPD_TYPE_TXT, 0, true);
    s->attachmentName = s->query;
    HTTPd_SendHeaders(s, true);
    HTTPd_WriteString(s, s->path);
    HTTPd_WriteString(s, s->query);
    HTTPd_WriteString(s, s->credentials);
}

static int32_t Auth(const char *credentials, const char *path, void *context)
{
    (void)path;
    (void)context;
    return credentials[0] == 'x' ? 401 : (credentials[0] == 'y' ? 403 : 200);
}

static const unsigned char kPage[] = "<html></html>";
static const TQK_VfsEmbeddedFile kFiles[] = {
    {"/index.html", 0, kPage, sizeof kPage - 1},
    {0, 0, 0, 0},
};
static const TQK_CgiEntry kCgi[] = {{"echo", Echo}, {0, 0}};
static const TQK_HTTPServerConfig kConfig = {"/index.html", "/", "Quorvel Server"};

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    static TQK_NetIfOps ops;
    if (!ready) {
        ops.read = FeedRead;
        ops.write = SinkWrite;
        NetIf_SetOps(&ops);
        Vfs_MountEmbedded(0, "/", kFiles);
        Cgi_SetHandlerTable(kCgi);
        HTTPd_SetServerConfig(&kConfig);
        ready = true;
    }
    if (size < 1)
        return 0;
    g_feed.data = data + 1;
    g_feed.size = size - 1;
    g_feed.at = 0;
    g_feed.piece = (size_t)(data[0] % 64) + 1;

    /* Exact-size heap buffers, so ASan sees any step outside them. */
    uint32_t capacity = 512u + (uint32_t)(data[0] / 64) * 256u;
    char *rx = malloc(capacity);
    char *tx = malloc(capacity);
    TQK_NetHandle handle = {0};
    TQK_HTTPSession s;
    HTTPd_InitSession(&s, NULL, &handle, rx, capacity, tx, capacity);
    s.options = HTTPD_OPT_KEEPALIVE;
    s.authCallback = Auth;
    HTTPd_Run(&s, NULL, NULL);
    if (s.rxHeld >= capacity || s.rxLineSize > s.rxHeld + 1)
        abort();
    free(rx);
    free(tx);
    return 0;
}
