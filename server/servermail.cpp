#include "server/servermail.h"

namespace Quorvel {
namespace Server {

// The notification manager and the e-mail factories are not part of this
// build yet: no manager is made and nothing is sent.

std::shared_ptr<TNotificationManager> MakeNotificationManager(bool enabled)
{
    Q_UNUSED(enabled)
    return nullptr;
}

void SendServerEventEmail(const TSMTPConfig &, const TServerEvent &, const TServerEventEmailConfig &)
{
}

bool SendServerStatusEmail(const TSMTPConfig &, const TServerEventEmailConfig &, QString *error)
{
    if (error)
        *error = QStringLiteral("E-mail is not available");
    return false;
}

namespace {
bool NotAvailable(QString *error)
{
    if (error)
        *error = QStringLiteral("E-mail is not available");
    return false;
}
} // namespace

bool SendOverLimitEmail(const TLogRow &, const Database::TDeviceEmailConfigFull &, bool, QString *error)
{
    return NotAvailable(error);
}

bool SendOverLimitSMSEmail(const TLogRow &, const Database::TDeviceEmailConfigFull &, QString *error)
{
    return NotAvailable(error);
}

bool SendHTTPAlert(const TLogRow &, const Database::TNotificationConfig &, QString *error)
{
    return NotAvailable(error);
}

} // namespace Server
} // namespace Quorvel
