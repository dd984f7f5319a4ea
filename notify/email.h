// E-mail notification: one e-mail that sends itself through the system's
// SMTP client when the notification worker calls Send, and the factories of
// the e-mails the server sends (server events, the daily status report, the
// over-limit report and the short SMS-gateway message).
//
// A factory builds the e-mail completely on the submitting thread: SMTP
// account, recipients, subject, attachments (copied once into the e-mail)
// and a body writer holding its own copies of the record, configuration or
// event. From submission on the e-mail belongs to the worker thread, where
// the body is streamed into the SMTP client piece by piece.
#pragma once

#include "foundation/emailsettings.h"
#include "notify/notificationbase.h"
#include "notify/smtpclient.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

namespace Quorvel {

class TLogRow;

namespace Database {
class TDeviceEmailConfigFull;
}

namespace Server {

struct TServerEvent;

class TEmail : public TNotificationBase
{
    Q_OBJECT

public:
    typedef std::function<void(TQK_EmailInfo *)> TBodyWriter;

    /** The reply time limit of every SMTP step. */
    static constexpr int ReplyTimeoutMs = 10000;
    /** Connecting, a TLS handshake and the close each wait this long. */
    static constexpr int SocketWaitMs = 5000;

    /** The bound of a whole SMTP exchange: the sum of its own steps' time
     *  limits (connecting, handshakes, one reply per command, the close),
     *  which no server stretches by sending or taking bytes a few at a
     *  time. The lookup of the server's name before it is not counted:
     *  it blocks until the system's resolver answers. */
    static int ExchangeLimitMs(bool tls, bool startTls, bool authenticate, int recipients);

    TEmail();
    ~TEmail() override;

    /** Sends the e-mail; the error text is the result's text: "Sent
     *  Successfully" on success, the reason otherwise. */
    bool Send(QString &error) override;
    /** Makes the SMTP exchange give up at its next read or write. */
    void Abort() override;

    /** Copies the SMTP account into the message. An account whose password
     *  cannot be read on this machine is kept apart: Send then refuses to
     *  log in with it. */
    void SetSMTPConfig(const TSMTPConfig &config);
    /** The first ten non-empty addresses, in order. */
    void SetRecipients(const QStringList &addresses);
    QStringList GetRecipients() const;
    /** Cut to 255 bytes of UTF-8 at a character boundary. */
    void SetSubject(const QString &subject);
    QString GetSubject() const;
    /** Adds an attachment from memory (a copy); beyond ten it is ignored. */
    void AddAttachment(const QString &name, const QByteArray &data);
    /** Adds an attachment read from a file when the e-mail is sent. */
    void AddFileAttachment(const QString &filePath, const QString &name);
    int GetAttachmentCount() const { return static_cast<int>(attachments.count); }

    int GetResultCode() const { return resultCode; }
    QString GetResultText() const;
    int GetLastReplyCode() const { return lastReplyCode; }
    QString GetLastReply() const { return lastReply; }
    bool IsHtml() const { return html; }
    void SetHtml(bool value) { html = value; }
    QDateTime GetSendTime() const { return sendTime; }
    /** The Date header's moment; invalid (the default) means the time of
     *  sending in the configured system zone. */
    void SetSendTime(const QDateTime &time) { sendTime = time; }
    void SetBodyText(const QString &text) { bodyText = text; }
    void SetBodyWriter(TBodyWriter writer) { bodyWriter = std::move(writer); }

    /* Factories: each returns a complete e-mail for the notification manager. */

    /** To the event recipients; the configured subject, else "Quorvel Server
     *  Event"; plain text: the level, the device serial when there is one,
     *  and the event text. */
    static std::unique_ptr<TEmail> MakeServerEventEmail(const TSMTPConfig &smtp, const TServerEvent &event,
                                                        const TServerEventEmailConfig &config);
    /** To the event recipients; "Quorvel Server Status Report"; the status
     *  report with the logo attached. */
    static std::unique_ptr<TEmail> MakeServerStatusEmail(const TSMTPConfig &smtp,
                                                         const TServerEventEmailConfig &config);
    /** To the device's report addresses; the configured subject, else
     *  "Quorvel Over Limit" with the device and location names; the log
     *  report of the record with the logo and the record's photos attached. */
    static std::unique_ptr<TEmail> MakeDeviceLogEmail(const TSMTPConfig &smtp, const TLogRow &row,
                                                      const Database::TDeviceEmailConfigFull &config);
    /** To the device's SMS-gateway addresses; no subject; plain text: the
     *  configured message (else "Quorvel Test Alert") and the record's
     *  columns. */
    static std::unique_ptr<TEmail> MakeDeviceLogSMSEmail(const TSMTPConfig &smtp, const TLogRow &row,
                                                         const Database::TDeviceEmailConfigFull &config);

private:
    struct TEmailBodyWriter
    {
        QString bodyText;
        TBodyWriter writer;
    };
    static int WriteEmailBody(TQK_EmailInfo *info, void *context);
    bool SendSMTP(TQK_EmailBodyWriter callback, void *context);

    TQK_EmailMessage message;
    TQK_EmailSession session;
    int resultCode = TQK_SMTP_NO_EMAILS_SENT;
    int lastReplyCode = 0;
    QString lastReply;
    QString bodyText;
    bool html = true;
    QDateTime sendTime;
    TQK_EmailAttachments attachments;
    QList<QByteArray> attachmentData;
    TBodyWriter bodyWriter;
    bool passwordUnreadable = false;
    bool placeholderServer = false;
    std::mutex abortMutex;          // guards the two below
    bool aborted = false;
    TQK_NetHandle *socket = nullptr; // the connection of a running Send
};

/** Writes a text into the body being sent, as UTF-8. */
void WriteEmailText(TQK_EmailInfo *info, const QString &text);

} // namespace Server
} // namespace Quorvel
