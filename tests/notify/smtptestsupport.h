// Shared by the SMTP client tests: one send over the Qt socket back-end with
// a body written in pieces, and its outcome.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/ctoolkit/netif.h"
#include "foundation/qtnetops.h"
#include "notify/smtpclient.h"

namespace QvTest {

struct TSendOutcome
{
    bool ok = false;
    int32_t result = -1;
    int32_t lastReplyCode = -1;
    std::string reply;
    uint8_t flags = 0;
};

// Body writer: each piece with its own SMTP_WriteBodyBytes call, so line
// ends and characters split across calls are exercised.
inline int WriteBodyPieces(TQK_EmailInfo *info, void *context)
{
    for (const std::string &piece : *static_cast<const std::vector<std::string> *>(context))
        SMTP_WriteBodyBytes(info, piece.data(), static_cast<uint32_t>(piece.size()));
    return 1;
}

/** One SMTP_Send with reply-code checking, a TLS-capable socket and the
 *  date 5 March 2021 14:07:09 at +10:00; adjust may change the session
 *  before the send. */
inline TSendOutcome SendMail(TQK_EmailMessage &message, TQK_EmailAttachments *attachments,
                             const std::vector<std::string> &body, uint32_t timeoutMs = 10000,
                             bool html = false, const std::function<void(TQK_EmailSession &)> &adjust = {})
{
    Quorvel::InstallQtNetOps();
    TSendOutcome outcome;
    TQK_NetHandle *socket = nullptr;
    if (!NetIf_Create(&socket, 1))
        return outcome;
    TQK_EmailSession session;
    SMTP_InitSession(&session, &message, socket, timeoutMs, attachments, WriteBodyPieces,
                     const_cast<std::vector<std::string> *>(&body));
    session.flags = static_cast<uint8_t>((html ? TQK_SMTP_HTML : 0u) | TQK_SMTP_CHECK_CODES);
    const TQK_DateTime date{2021, 3, 5, 14, 7, 9};
    SMTP_SetDate(&session, &date, 36000, true);
    if (adjust)
        adjust(session);
    outcome.ok = SMTP_Send(&session);
    outcome.result = session.result;
    outcome.lastReplyCode = session.lastReplyCode;
    outcome.reply = session.replyBuffer;
    outcome.flags = session.flags;
    NetIf_Destroy(socket);
    return outcome;
}

/** A message to host:port from server@example.com to one recipient. */
inline void MakeMessage(TQK_EmailMessage &message, uint16_t port, uint32_t security = TQK_SMTP_PLAIN,
                        const char *host = "localhost")
{
    SMTP_InitMessage(&message);
    SMTP_SetServerHost(&message, host);
    SMTP_SetServerPort(&message, port);
    SMTP_SetFrom(&message, "server@example.com");
    SMTP_AddRecipient(&message, "ops@example.com");
    SMTP_SetSubject(&message, "Quorvel Server Event");
    SMTP_SetSecurity(&message, security);
}

} // namespace QvTest
