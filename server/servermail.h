// Server e-mails: building the server-event and daily status e-mails and
// handing them to the notification manager of the process-wide context.
//
// The event logger, the server object's daily job and the over-limit pass
// of the device sessions call these; they are the server core's only
// contact with the e-mail factories and the HTTP alerts. Everything goes
// through the notification manager of the process-wide context: a disabled
// manager refuses every item, and outside a server run (no context) nothing
// is sent.
#pragma once

#include <QString>
#include <QTimeZone>

#include <memory>

#include "data/deviceemailconfig.h"
#include "data/logrow.h"
#include "data/notificationconfig.h"
#include "data/serverevent.h"
#include "foundation/emailsettings.h"

namespace Quorvel {
namespace Server {

class TNotificationManager;

/** The one notification manager of a server run (no parent, no log
 *  function); refuses every item unless enabled. */
std::shared_ptr<TNotificationManager> MakeNotificationManager(bool enabled);

/** Queues the e-mail of one server event without waiting. */
void SendServerEventEmail(const TSMTPConfig &smtp, const TServerEvent &event,
                          const TServerEventEmailConfig &config);

/** Sends the server status e-mail and waits for the outcome (the caller's
 *  event loop keeps running). False with the reason in *error when it was
 *  not sent. */
bool SendServerStatusEmail(const TSMTPConfig &smtp, const TServerEventEmailConfig &config,
                           QString *error);

/* Over-limit alerts of a device's test record. Each builds its item, sends
 * it through the context's notification manager and waits for the outcome
 * (the calling thread's events keep running); false with the reason in
 * *error when it was not sent. */

/** The test report e-mail; followUp appends " (Follow Up)" to its subject. */
bool SendOverLimitEmail(const TLogRow &row, const Database::TDeviceEmailConfigFull &config,
                        bool followUp, QString *error);
/** The short e-mail to the SMS-gateway addresses. */
bool SendOverLimitSMSEmail(const TLogRow &row, const Database::TDeviceEmailConfigFull &config,
                           QString *error);
/** The HTTP alert of the notification configuration; a record without a UTC
 *  offset is read in deviceZone. */
bool SendHTTPAlert(const TLogRow &row, const Database::TNotificationConfig &config, const QTimeZone &deviceZone,
                   QString *error);

} // namespace Server
} // namespace Quorvel
