// smtpwarnings - what the server warns about in its e-mail settings.
//
// The server logs the text as a Warning event at every start while e-mail
// is enabled, so an administrator who chose to log in without encryption
// keeps being reminded that the password crosses the network readable.
#pragma once

#include <QString>

#include "foundation/emailsettings.h"

namespace Quorvel {
namespace Server {

/** The warning for an account that logs in (AUTH LOGIN) over a connection
 *  without TLS; empty when the settings log in encrypted or not at all. */
QString SMTPLoginInClearWarning(const TSMTPConfig &config);

} // namespace Server
} // namespace Quorvel
