// SMTP reply reader over a socket whose reads hand out the input in pieces
// of chosen sizes: whole replies, continuation lines, over-long lines and
// garbage must never read or write outside the buffers, and every reply
// left for the caller is a terminated text of the fixed size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "notify/smtpclient.h"

namespace {

struct TFeed
{
    const uint8_t *data;
    size_t size;
    size_t at;
    uint8_t pattern; // piece sizes come from this byte
};

TFeed g_feed;

int32_t FeedRead(TQK_NetHandle *, void *dst, int32_t maximum, int32_t)
{
    if (g_feed.at >= g_feed.size)
        return TQK_NET_TIMEOUT;
    size_t piece = 1 + (g_feed.pattern + g_feed.at) % 97;
    if (g_feed.pattern & 0x80)
        piece = 2048; // as much as fits
    piece = piece < g_feed.size - g_feed.at ? piece : g_feed.size - g_feed.at;
    piece = piece < static_cast<size_t>(maximum) ? piece : static_cast<size_t>(maximum);
    std::memcpy(dst, g_feed.data + g_feed.at, piece);
    g_feed.at += piece;
    return static_cast<int32_t>(piece);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static TQK_NetIfOps ops = [] {
        TQK_NetIfOps o{};
        o.read = FeedRead;
        return o;
    }();
    NetIf_SetOps(&ops);
    g_feed = {data + 1, size - 1, 0, data[0]};

    TQK_NetHandle socket{};
    TQK_EmailMessage message;
    SMTP_InitMessage(&message);
    TQK_EmailSession session;
    SMTP_InitSession(&session, &message, &socket, 1000, nullptr, nullptr, nullptr);
    static TQK_EmailInfo info; // large: kept off the fuzzer's stack
    SMTP_InitInfo(&info, &session);
    for (int replies = 0; replies < 10000; ++replies) {
        const int32_t code = SMTP_ReadReply(&info);
        if (std::memchr(session.replyBuffer, '\0', sizeof session.replyBuffer) == nullptr)
            __builtin_trap();
        if (info.inLength > sizeof info.inBuffer || session.lastReplyCode < 0 || session.lastReplyCode > 999)
            __builtin_trap();
        if (code < 0)
            break;
        if (code > 999)
            __builtin_trap();
    }
    return 0;
}
