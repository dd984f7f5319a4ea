// Fuzz target: a whole SMTP send against a server whose replies are the
// input, in pieces of chosen sizes, with TLS from the first byte, STARTTLS
// or plain, with or without AUTH LOGIN, and a handshake that succeeds or
// fails as the first byte says. Whatever the server answers: nothing is
// read or written outside the buffers, the result is a known code and
// success means the message was taken, the password never leaves in clear,
// and no AUTH is sent on a connection that should be encrypted and is not.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "notify/smtpclient.h"

namespace {

const char kPassword[] = "fuzz-password-7f3a";

struct TFeed
{
    const uint8_t *data;
    size_t size;
    size_t at;
    uint8_t pattern;
    bool tlsWorks;
    bool mustEncrypt;
    std::string sent;
};

TFeed g_feed;

int32_t FeedRead(TQK_NetHandle *, void *dst, int32_t maximum, int32_t)
{
    if (maximum < 1)
        __builtin_trap();
    if (g_feed.at >= g_feed.size)
        return TQK_NET_TIMEOUT;
    size_t piece = 1 + (g_feed.pattern + g_feed.at) % 61;
    piece = piece < g_feed.size - g_feed.at ? piece : g_feed.size - g_feed.at;
    piece = piece < static_cast<size_t>(maximum) ? piece : static_cast<size_t>(maximum);
    std::memcpy(dst, g_feed.data + g_feed.at, piece);
    g_feed.at += piece;
    return static_cast<int32_t>(piece);
}

bool SinkWrite(TQK_NetHandle *handle, const void *data, uint32_t count)
{
    const std::string bytes(static_cast<const char *>(data), count);
    if (g_feed.mustEncrypt && !(handle->flags & TQK_NET_ENCRYPTED) && bytes.find("AUTH") != std::string::npos)
        __builtin_trap();
    g_feed.sent += bytes;
    return true;
}

bool Yes(TQK_NetHandle *, int32_t) { return true; }
bool Connect(TQK_NetHandle *, const TQK_NetAddress *) { return true; }
bool Resolve(TQK_NetHandle *, TQK_NetAddress *address)
{
    NetIf_SetAddressIp(address, 0x7f000001u, address->port);
    return true;
}
bool StartTls(TQK_NetHandle *, const TQK_NetAddress *) { return g_feed.tlsWorks; }

int Body(TQK_EmailInfo *info, void *)
{
    return SMTP_WriteBody(info, "<p>Result 0.052 over the limit</p>\r\n.\r\nline") ? 0 : 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static TQK_NetIfOps ops = [] {
        TQK_NetIfOps o{};
        o.read = FeedRead;
        o.write = SinkWrite;
        o.checkNetwork = Yes;
        o.connect = Connect;
        o.close = Yes;
        o.resolve = Resolve;
        o.startTls = StartTls;
        return o;
    }();
    NetIf_SetOps(&ops);
    const uint8_t mode = data[0];
    const uint32_t security = mode % 3;
    g_feed.data = data + 2;
    g_feed.size = size - 2;
    g_feed.at = 0;
    g_feed.pattern = data[1];
    g_feed.tlsWorks = (mode & 0x10) != 0;
    g_feed.mustEncrypt = security != TQK_SMTP_PLAIN;
    g_feed.sent.clear();

    static TQK_EmailMessage message; // large records: off the fuzzer's stack
    SMTP_InitMessage(&message);
    SMTP_SetServerHost(&message, "smtp.example.com");
    SMTP_SetServerPort(&message, 587);
    SMTP_SetFrom(&message, "server@example.com");
    SMTP_SetUserName(&message, "server@example.com");
    SMTP_SetPassword(&message, kPassword);
    SMTP_SetSubject(&message, "Über-limit test");
    SMTP_AddRecipient(&message, "admin@example.com");
    if (mode & 0x20)
        SMTP_AddRecipient(&message, "support@example.com");
    SMTP_SetAuthenticate(&message, (mode & 0x04) ? 1u : 0u);
    SMTP_SetSecurity(&message, security);

    static TQK_EmailAttachments attachments;
    SMTP_ClearAttachments(&attachments);
    static const uint8_t photo[] = {0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 0xff, 0xd9};
    SMTP_AddMemoryAttachment(&attachments, "photo.jpg", photo, sizeof photo);

    TQK_NetHandle socket{};
    static TQK_EmailSession session;
    SMTP_InitSession(&session, &message, &socket, 1000, (mode & 0x08) ? &attachments : nullptr, Body, nullptr);
    if (mode & 0x40)
        session.flags |= TQK_SMTP_CHECK_CODES;
    const bool sent = SMTP_Send(&session);

    if (session.result < 0 || session.result >= TQK_SMTP_RESULT_COUNT)
        __builtin_trap();
    if (sent != (session.result == TQK_SMTP_SENT))
        __builtin_trap();
    if (std::memchr(session.replyBuffer, '\0', sizeof session.replyBuffer) == nullptr)
        __builtin_trap();
    if (g_feed.sent.find(kPassword) != std::string::npos)
        __builtin_trap();
    if (sent && g_feed.mustEncrypt && !(socket.flags & TQK_NET_ENCRYPTED))
        __builtin_trap();
    return 0;
}
