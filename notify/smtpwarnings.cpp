// smtpwarnings - warnings about the e-mail settings.
#include "notify/smtpwarnings.h"

namespace Quorvel {
namespace Server {

// Builds the warning, with the configured address filled in, only when authentication is on and
// encryption is neither TLS nor STARTTLS; every other encryption value counts as unencrypted, and
// without a login the result is a null string.
QString SMTPLoginInClearWarning(const TSMTPConfig &config)
{
    const bool encrypted = config.encryption == TSMTPConfig::EncryptionTls ||
                           config.encryption == TSMTPConfig::EncryptionStartTls;
    if (!config.authenticate || encrypted)
        return QString();
    return QStringLiteral("E-mail logs in to the SMTP server %1 without encryption: the password travels "
                          "readable over the network. Choose STARTTLS or TLS in the e-mail settings.")
        .arg(config.address);
}

} // namespace Server
} // namespace Quorvel
