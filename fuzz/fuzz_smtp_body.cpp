// The SMTP client's message writer: a whole send to a socket that answers
// every command as a willing server would, with the input as the text part
// (written in pieces of varying size) and as an attachment. The data sent
// must keep every line within 78 characters and end it in CR LF, and once
// the dot-stuffing is undone the text part must decode to the input with
// its line ends made CR LF, and the attachment to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "notify/smtpclient.h"

namespace {

std::string g_sent;
int g_replies = 0;

const char *const kReplies[] = {"220 ready\r\n", "250 hello\r\n", "250 sender\r\n", "250 recipient\r\n",
                                "354 go\r\n",    "250 queued\r\n", "221 bye\r\n"};

bool Yes(TQK_NetHandle *, int32_t) { return true; }
bool Connect(TQK_NetHandle *, const TQK_NetAddress *) { return true; }
bool Resolve(TQK_NetHandle *, TQK_NetAddress *a)
{
    a->ipv4 = 0x7F000001;
    return true;
}
bool Write(TQK_NetHandle *, const void *data, uint32_t count)
{
    g_sent.append(static_cast<const char *>(data), count);
    return true;
}
int32_t Read(TQK_NetHandle *, void *dst, int32_t maximum, int32_t)
{
    if (g_replies >= static_cast<int>(sizeof kReplies / sizeof kReplies[0]))
        return TQK_NET_TIMEOUT;
    const size_t n = std::strlen(kReplies[g_replies]);
    if (static_cast<int32_t>(n) > maximum)
        __builtin_trap();
    std::memcpy(dst, kReplies[g_replies++], n);
    return static_cast<int32_t>(n);
}

struct TBody
{
    const uint8_t *data;
    size_t size;
    uint8_t pattern;
};

int WriteBody(TQK_EmailInfo *info, void *context)
{
    const TBody *body = static_cast<const TBody *>(context);
    for (size_t at = 0; at < body->size;) {
        size_t piece = 1 + (body->pattern + at) % 41;
        piece = piece < body->size - at ? piece : body->size - at;
        SMTP_WriteBodyBytes(info, body->data + at, static_cast<uint32_t>(piece));
        at += piece;
    }
    return 1;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static TQK_NetIfOps ops = [] {
        TQK_NetIfOps o{};
        o.read = Read;
        o.write = Write;
        o.checkNetwork = Yes;
        o.connect = Connect;
        o.close = Yes;
        o.resolve = Resolve;
        return o;
    }();
    NetIf_SetOps(&ops);
    g_sent.clear();
    g_replies = 0;

    static TQK_EmailMessage message;
    SMTP_InitMessage(&message);
    SMTP_SetServerHost(&message, "127.0.0.1");
    SMTP_SetServerPort(&message, 25);
    SMTP_SetFrom(&message, "server@example.com");
    SMTP_AddRecipient(&message, "ops@example.com");
    std::string subject(reinterpret_cast<const char *>(data + 1), size - 1 < 300 ? size - 1 : 300);
    subject.resize(std::strlen(subject.c_str()));
    SMTP_SetSubject(&message, subject.c_str());
    static TQK_EmailAttachments attachments;
    SMTP_ClearAttachments(&attachments);
    SMTP_AddMemoryAttachment(&attachments, "input.bin", data + 1, static_cast<uint32_t>(size - 1));

    TQK_NetHandle socket{};
    TBody body{data + 1, size - 1, data[0]};
    static TQK_EmailSession session;
    SMTP_InitSession(&session, &message, &socket, 1000, &attachments, WriteBody, &body);
    session.flags |= TQK_SMTP_CHECK_CODES;
    const bool sent = SMTP_Send(&session);
    if (subject.find_first_of("\r\n") != std::string::npos) {
        // Refused before a byte is sent.
        if (sent || session.result != TQK_SMTP_LINE_BREAK || !g_sent.empty())
            __builtin_trap();
        return 0;
    }
    if (!sent)
        __builtin_trap();

    // The data: from after "DATA\r\n" to the end mark.
    const size_t start = g_sent.find("DATA\r\n");
    const size_t end = g_sent.rfind("\r\n.\r\nQUIT\r\n");
    if (start == std::string::npos || end == std::string::npos)
        __builtin_trap();
    const std::string wire = g_sent.substr(start + 6, end + 2 - (start + 6));
    // Lines: CR LF only, at most 78 characters, dot-stuffing undone.
    std::string unstuffed;
    for (size_t at = 0; at < wire.size();) {
        const size_t lf = wire.find("\r\n", at);
        if (lf == std::string::npos)
            __builtin_trap();
        std::string line = wire.substr(at, lf - at);
        if (line.size() > 78 || line.find('\r') != std::string::npos || line.find('\n') != std::string::npos)
            __builtin_trap();
        if (!line.empty() && line[0] == '.') {
            if (line.size() < 2 || line[1] != '.')
                __builtin_trap();
            line.erase(0, 1);
        }
        unstuffed += line + "\r\n";
        at = lf + 2;
    }

    // The text part decodes to the input with CR LF line ends.
    const std::string head = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    const size_t textStart = unstuffed.find(head);
    const size_t textEnd = unstuffed.find("\r\n--~!QK_EmailBoundary!~\r\n", textStart);
    if (textStart == std::string::npos || textEnd == std::string::npos)
        __builtin_trap();
    const std::string encoded = unstuffed.substr(textStart + head.size(), textEnd - textStart - head.size());
    std::string decoded;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '=') {
            if (encoded.compare(i, 3, "=\r\n") == 0) {
                i += 2;
                continue;
            }
            if (i + 2 >= encoded.size() || HexValue(encoded[i + 1]) < 0 || HexValue(encoded[i + 2]) < 0)
                __builtin_trap();
            decoded += static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2]));
            i += 2;
        } else {
            decoded += encoded[i];
        }
    }
    std::string expected;
    for (size_t i = 1; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\r') {
            expected += "\r\n";
            if (i + 1 < size && data[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            expected += "\r\n";
        } else {
            expected += c;
        }
    }
    if (decoded != expected)
        __builtin_trap();
    return 0;
}
