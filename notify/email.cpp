/*
 * Each factory fills one TEmail with the account, recipients, subject and a body writer. Send
 * later hands it to the SMTP client, which calls WriteEmailBody back for the body; that runs the
 * writer, whose text reaches the client through WriteEmailText. The setters change the message and
 * attachment records that SendSMTP builds its session from, so they belong before Send. Abort can
 * come from another thread while SendSMTP runs, and the two meet only in the abort flag and the
 * published socket, both guarded by abortMutex.
 */
#include "notify/email.h"

#include "data/deviceemailconfig.h"
#include "data/logrow.h"
#include "data/serverevent.h"
#include "foundation/qtnetops.h"
#include "foundation/qtutils.h"
#include "foundation/servercontext.h"
#include "notify/htmllogreport.h"
#include "notify/htmlstatusreport.h"

#include <QFile>

#include <algorithm>
#include <cstring>

namespace Quorvel {
namespace Server {

namespace {

// A UTF-8 text cut to at most maxBytes without splitting a character.
QByteArray Utf8Prefix(const QString &text, int maxBytes)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= maxBytes)
        return bytes;
    // The text is longer than maxBytes here, so bytes.at(end) lies within the array. A byte of the
    // form 10xxxxxx continues a character; stepping back over such bytes stops at the first byte
    // of the character that does not fit. With maxBytes 255 and a two-byte character at bytes 254
    // and 255, end moves from 255 to 254 and 254 bytes remain.
    int end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(bytes.at(end)) & 0xC0) == 0x80)
        --end;
    bytes.truncate(end);
    return bytes;
}

// Streams a report into the body being sent.
void WriteReport(THTMLReport &report, TQK_EmailInfo *info)
{
    report.WriteHTML([info](const QString &piece) { WriteEmailText(info, piece); });
}

} // namespace

void WriteEmailText(TQK_EmailInfo *info, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    SMTP_WriteBodyBytes(info, bytes.constData(), static_cast<uint32_t>(bytes.size()));
}

// The C records have no initialisers in the class, so they are emptied here before a setter or
// getter reads a count or text from them.
TEmail::TEmail()
{
    SMTP_InitMessage(&message);
    SMTP_ClearAttachments(&attachments);
    std::memset(&session, 0, sizeof session);
}

TEmail::~TEmail()
{
    // The password is wiped with the message record.
    SMTP_InitMessage(&message);
}

void TEmail::SetSMTPConfig(const TSMTPConfig &config)
{
    SMTP_SetServerHost(&message, config.address.toUtf8().constData());
    SMTP_SetServerPort(&message, config.port);
    SMTP_SetUserName(&message, config.userName.toUtf8().constData());
    // The password gets a named array so that this UTF-8 copy can be overwritten once the message
    // has it; a temporary would be released with the text still in it.
    QByteArray password = config.password.toUtf8();
    SMTP_SetPassword(&message, password.constData());
    password.fill('\0');
    SMTP_SetAuthenticate(&message, config.authenticate ? 1u : 0u);
    SMTP_SetSecurity(&message, static_cast<uint32_t>(config.encryption));
    SMTP_SetFrom(&message, config.fromAddress.toUtf8().constData());
    // Both flags are only recorded here: SendSMTP refuses on them before it creates a socket, and
    // Send picks its error text by them.
    passwordUnreadable = config.passwordUnreadable;
    placeholderServer = config.IsPlaceholderAddress();
}

void TEmail::SetRecipients(const QStringList &addresses)
{
    // A new list replaces the old one. The limit is tested against the message's own count, so
    // blank entries use up no place.
    SMTP_ClearRecipients(&message);
    for (const QString &address : addresses) {
        if (message.recipientCount >= TQK_SMTP_MAX_RECIPIENTS)
            break;
        if (!address.trimmed().isEmpty())
            SMTP_AddRecipient(&message, address.trimmed().toUtf8().constData());
    }
}

QStringList TEmail::GetRecipients() const
{
    QStringList list;
    for (uint32_t i = 0; i < message.recipientCount; ++i)
        list.append(QString::fromUtf8(message.recipients[i]));
    return list;
}

void TEmail::SetSubject(const QString &subject)
{
    // One byte of the field is left for the terminating zero.
    SMTP_SetSubject(&message, Utf8Prefix(subject, TQK_SMTP_TEXT_SIZE - 1).constData());
}

QString TEmail::GetSubject() const
{
    return QString::fromUtf8(message.subject);
}

void TEmail::AddAttachment(const QString &name, const QByteArray &data)
{
    // The count includes file attachments, which have no entry in attachmentData, so the two lists
    // need not run in parallel.
    if (attachments.count >= TQK_SMTP_MAX_ATTACHMENTS)
        return;
    // The record points into the stored copy, which lives as long as the e-mail.
    attachmentData.append(data);
    // The bytes lie in a heap block of their own, so the pointer stays good while the list grows;
    // changing or removing a stored entry later could leave the record with a stale pointer. An
    // entry the record refuses is dropped again, since nothing points to it.
    const QByteArray &stored = attachmentData.last();
    if (!SMTP_AddMemoryAttachment(&attachments, name.toUtf8().constData(),
                                  reinterpret_cast<const uint8_t *>(stored.constData()),
                                  static_cast<uint32_t>(stored.size())))
        attachmentData.removeLast();
}

void TEmail::AddFileAttachment(const QString &filePath, const QString &name)
{
    SMTP_AddFileAttachment(&attachments, QFile::encodeName(filePath).constData(), name.toUtf8().constData());
}

QString TEmail::GetResultText() const
{
    return QString::fromUtf8(SMTP_ResultText(resultCode));
}

bool TEmail::Send(QString &error)
{
    // The context may live on the stack because SendSMTP returns only after the exchange is over.
    TEmailBodyWriter context{bodyText, bodyWriter};
    const bool sent = SendSMTP(&TEmail::WriteEmailBody, &context);
    // These tests repeat the refusals in SendSMTP. No exchange took place then, so resultCode
    // would not tell the cause.
    if (!sent && passwordUnreadable && message.authenticate)
        error = QStringLiteral("Failed, the SMTP password cannot be read on this machine");
    else if (!sent && placeholderServer)
        error = QStringLiteral("Failed, the SMTP server is not configured");
    else
        error = GetResultText();
    return sent;
}

// Static, so that it can serve as the client's C callback; what it needs of the e-mail arrives
// through context. The fixed text precedes the writer's output, and either may be missing; calling
// an empty std::function would throw.
int TEmail::WriteEmailBody(TQK_EmailInfo *info, void *context)
{
    const auto *body = static_cast<const TEmailBodyWriter *>(context);
    if (!body->bodyText.isEmpty())
        WriteEmailText(info, body->bodyText);
    if (body->writer)
        body->writer(info);
    return 1;
}

int TEmail::ExchangeLimitMs(bool tls, bool startTls, bool authenticate, int recipients)
{
    // Greeting, EHLO, MAIL FROM, DATA, the end of the data and QUIT; STARTTLS
    // and the EHLO after it; AUTH LOGIN with its two credentials; one RCPT
    // TO per recipient.
    const int replies = 6 + (startTls ? 2 : 0) + (authenticate ? 3 : 0) + std::max(recipients, 0);
    const int handshakes = (tls || startTls) ? 1 : 0;
    // The 2 stands for connecting and closing. With STARTTLS, a login and two recipients there are
    // 6 + 2 + 3 + 2 = 13 replies and one handshake: 5000 * 3 + 10000 * 13 = 145000 ms.
    return SocketWaitMs * (2 + handshakes) + ReplyTimeoutMs * replies;
}

bool TEmail::SendSMTP(TQK_EmailBodyWriter callback, void *context)
{
    // Never log in with a password that could not be read, and never try
    // the placeholder account of a new settings file.
    if ((passwordUnreadable && message.authenticate) || placeholderServer)
        return false;

    // sendTime itself stays unset, so each Send takes its own current time. Without settings or
    // with an invalid zone the date is given in UTC.
    QDateTime date = sendTime;
    if (!date.isValid()) {
        const std::shared_ptr<TQVSSettings> settings = GetServerSettings();
        const QTimeZone zone = settings ? settings->GetSystemTimezone() : QTimeZone();
        date = QDateTime::currentDateTimeUtc().toTimeZone(zone.isValid() ? zone : QTimeZone::utc());
    }

    TQK_NetHandle *socket = nullptr;
    if (!NetIf_Create(&socket, 1) || !socket)
        return false;
    // Each reply is read within its own limit as a whole; the deadline
    // bounds what lies between them too (writes to a server that takes the
    // message a byte at a time, the close).
    SetExchangeDeadline(socket, ExchangeLimitMs(message.security == TQK_SMTP_TLS,
                                                message.security == TQK_SMTP_STARTTLS, message.authenticate != 0,
                                                static_cast<int>(message.recipientCount)));
    {
        // Publishing the socket and reading the flag under one lock means no Abort is lost: an
        // earlier one is seen here, a later one finds the socket. The flag is not reset, so an
        // aborted e-mail stays aborted.
        std::lock_guard<std::mutex> lock(abortMutex);
        this->socket = socket;
        if (aborted)
            NetIf_SetAbort(socket);
    }
    SMTP_InitSession(&session, &message, socket, ReplyTimeoutMs, &attachments, callback, context);
    session.flags = static_cast<uint8_t>((html ? TQK_SMTP_HTML : 0u) | TQK_SMTP_CHECK_CODES);
    const TQK_DateTime when = ToQkDateTime(date);
    SMTP_SetDate(&session, &when, date.offsetFromUtc(), true);

    const bool sent = SMTP_Send(&session);
    // The getters report these copies. A Send that returned earlier leaves them as they were.
    resultCode = session.result;
    lastReplyCode = session.lastReplyCode;
    lastReply = QString::fromUtf8(session.replyBuffer);
    {
        // The socket is withdrawn before it is destroyed, so that Abort cannot reach a released
        // handle.
        std::lock_guard<std::mutex> lock(abortMutex);
        this->socket = nullptr;
    }
    NetIf_Destroy(socket);
    return sent;
}

void TEmail::Abort()
{
    // The lock is held through NetIf_SetAbort, which keeps SendSMTP from destroying the handle
    // meanwhile.
    std::lock_guard<std::mutex> lock(abortMutex);
    aborted = true;
    if (socket)
        NetIf_SetAbort(socket);
}

/* Factories */

std::unique_ptr<TEmail> TEmail::MakeServerEventEmail(const TSMTPConfig &smtp, const TServerEvent &event,
                                                     const TServerEventEmailConfig &config)
{
    auto email = std::make_unique<TEmail>();
    email->SetSMTPConfig(smtp);
    email->SetRecipients(config.toAddresses);
    email->SetSubject(config.subject.isEmpty() ? QStringLiteral("Quorvel Server Event") : config.subject);
    // Plain text: event texts name devices and carry what devices sent, and
    // the lines read as lines in every mail client.
    email->html = false;
    // The text is built now and captured by value, so the event need not outlive this call. The
    // serial, if present, gets a line of its own, ending in a hyphen.
    QString text = ServerEventLevelToString(event.level) + QStringLiteral(":\n");
    if (!event.serial.isEmpty())
        text += event.serial + QStringLiteral("-\n");
    text += event.event;
    email->bodyWriter = [text](TQK_EmailInfo *info) { WriteEmailText(info, text); };
    return email;
}

std::unique_ptr<TEmail> TEmail::MakeServerStatusEmail(const TSMTPConfig &smtp,
                                                      const TServerEventEmailConfig &config)
{
    auto email = std::make_unique<TEmail>();
    email->SetSMTPConfig(smtp);
    email->SetRecipients(config.toAddresses);
    email->SetSubject(QStringLiteral("Quorvel Server Status Report"));
    email->AddAttachment(THTMLReport::GetLogoFileName(), THTMLReport::ReadLogo());
    // The report object is created only when the body is written, on the thread that runs Send.
    email->bodyWriter = [](TQK_EmailInfo *info) {
        THTMLStatusReport report(THTMLReport::ImagesAsContentId);
        WriteReport(report, info);
    };
    return email;
}

std::unique_ptr<TEmail> TEmail::MakeDeviceLogEmail(const TSMTPConfig &smtp, const TLogRow &row,
                                                   const Database::TDeviceEmailConfigFull &config)
{
    const Database::TDeviceEmailConfig &emailConfig = config.GetEmailConfig();
    auto email = std::make_unique<TEmail>();
    email->SetSMTPConfig(smtp);
    email->SetRecipients(emailConfig.GetToAddresses());
    QString subject = emailConfig.GetSubject();
    // An empty name is left out together with its comma: device "Gate 3" without a location gives
    // "Quorvel Over Limit, Gate 3".
    if (subject.isEmpty()) {
        subject = QStringLiteral("Quorvel Over Limit");
        if (!config.GetDeviceName().isEmpty())
            subject += QStringLiteral(", ") + config.GetDeviceName();
        if (!config.GetLocationName().isEmpty())
            subject += QStringLiteral(", ") + config.GetLocationName();
    }
    email->SetSubject(subject);
    // The report refers to images by "cid:" and name, so the attachments must carry the same names
    // as its tags. The logo goes first and so takes its place before the photos.
    email->AddAttachment(THTMLReport::GetLogoFileName(), THTMLReport::ReadLogo());
    for (const TLogImage *image : row.GetImages())
        email->AddAttachment(image->GetFilename(), image->GetData());

    TLogReportOptions options;
    options.message = emailConfig.GetMessage();
    options.locationName = config.GetLocationName();
    options.deviceName = config.GetDeviceName();
    options.resultLimit = emailConfig.GetResultLimit();
    options.timeZone = config.GetTimeZone();
    // Row and options are captured by value because the writer runs after this function has
    // returned and the caller's objects may be gone.
    email->bodyWriter = [row, options](TQK_EmailInfo *info) {
        THTMLLogReport report(row, options, THTMLReport::ImagesAsContentId);
        WriteReport(report, info);
    };
    return email;
}

std::unique_ptr<TEmail> TEmail::MakeDeviceLogSMSEmail(const TSMTPConfig &smtp, const TLogRow &row,
                                                      const Database::TDeviceEmailConfigFull &config)
{
    const Database::TDeviceEmailConfig &emailConfig = config.GetEmailConfig();
    auto email = std::make_unique<TEmail>();
    email->SetSMTPConfig(smtp);
    email->SetRecipients(emailConfig.GetSMSAddresses());
    email->html = false;
    // The parentheses make the record's line follow either text. A configured message gets a line
    // break added, while the default brings its own.
    const QString text = (emailConfig.GetMessage().isEmpty() ? QStringLiteral("Quorvel Test Alert\n")
                                                             : emailConfig.GetMessage() + QStringLiteral("\r\n"))
                         + row.ToCsvLine();
    email->bodyWriter = [text](TQK_EmailInfo *info) { WriteEmailText(info, text); };
    return email;
}

} // namespace Server
} // namespace Quorvel
