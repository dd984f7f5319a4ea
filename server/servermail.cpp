/*
 * Builds e-mails and HTTP alerts and passes them to the context's notification manager. Server
 * event e-mails are queued without an outcome; the status e-mail and the over-limit alerts go
 * through SendAndWait, which returns the manager's result and its text. The manager is looked up
 * for each item, and the local shared pointer keeps it alive during the call.
 */
#include "server/servermail.h"

#include "data/serverevent.h"
#include "foundation/servercontext.h"
#include "notify/email.h"
#include "notify/notificationhttp.h"
#include "notify/notificationmanager.h"

namespace Quorvel {
namespace Server {

namespace {

// Hands an item to the context's manager and waits for the outcome. Outside
// a server run there is no manager: the item is answered as one that a
// manager being shut down would answer.
bool SendAndWait(std::unique_ptr<TNotificationBase> item, QString *error)
{
    // Handed to the caller on success as well, so an older text in *error is always replaced.
    QString text;
    bool sent = false;
    if (const std::shared_ptr<TNotificationManager> manager = GetNotificationManager())
        sent = manager->SendItem(std::move(item), text);
    else
        text = QLatin1String(TNotificationManager::kQuitText);
    if (error)
        *error = text;
    return sent;
}

TSMTPConfig CurrentSMTPConfig()
{
    const std::shared_ptr<TQVSSettings> settings = GetServerSettings();
    // Without settings the e-mail is still built, from a default configuration.
    return settings ? settings->GetSMTPConfig() : TSMTPConfig();
}

} // namespace

std::shared_ptr<TNotificationManager> MakeNotificationManager(bool enabled)
{
    return std::make_shared<TNotificationManager>(enabled);
}

void SendServerEventEmail(const TSMTPConfig &smtp, const TServerEvent &event,
                          const TServerEventEmailConfig &config)
{
    // The event logger calls this with its mutex held, so a wait here would hold up every thread
    // that logs. The e-mail is built only when a manager exists.
    if (const std::shared_ptr<TNotificationManager> manager = GetNotificationManager())
        manager->SendEmailAsync(TEmail::MakeServerEventEmail(smtp, event, config), nullptr);
}

bool SendServerStatusEmail(const TSMTPConfig &smtp, const TServerEventEmailConfig &config, QString *error)
{
    return SendAndWait(TEmail::MakeServerStatusEmail(smtp, config), error);
}

bool SendOverLimitEmail(const TLogRow &row, const Database::TDeviceEmailConfigFull &config, bool followUp,
                        QString *error)
{
    // Kept in a local so the subject can be changed before the move gives the item away.
    std::unique_ptr<TEmail> email = TEmail::MakeDeviceLogEmail(CurrentSMTPConfig(), row, config);
    if (followUp)
        email->SetSubject(email->GetSubject() + QStringLiteral(" (Follow Up)"));
    return SendAndWait(std::move(email), error);
}

bool SendOverLimitSMSEmail(const TLogRow &row, const Database::TDeviceEmailConfigFull &config, QString *error)
{
    return SendAndWait(TEmail::MakeDeviceLogSMSEmail(CurrentSMTPConfig(), row, config), error);
}

bool SendHTTPAlert(const TLogRow &row, const Database::TNotificationConfig &config, const QTimeZone &deviceZone,
                   QString *error)
{
    return SendAndWait(TNotificationHTTP::MakeHTTPAlert(row, config, deviceZone), error);
}

} // namespace Server
} // namespace Quorvel
