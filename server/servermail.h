// Server e-mails: building the server-event and daily status e-mails and
// handing them to the notification manager of the process-wide context.
//
// The event logger and the server object's daily job call these; they are
// the server core's only contact with the e-mail factories. Without a
// context or a notification manager nothing is sent.
#pragma once

#include <QString>

#include <memory>

#include "data/serverevent.h"
#include "foundation/emailconfig.h"

namespace Quorvel {
namespace Server {

class TNotificationManager;

/** The one notification manager of a server run; refuses every item unless
 *  enabled. */
std::shared_ptr<TNotificationManager> MakeNotificationManager(bool enabled);

/** Queues the e-mail of one server event without waiting. */
void SendServerEventEmail(const TSMTPConfig &smtp, const TServerEvent &event,
                          const TServerEventEmailConfig &config);

/** Sends the server status e-mail and waits for the outcome (the caller's
 *  event loop keeps running). False with the reason in *error when it was
 *  not sent. */
bool SendServerStatusEmail(const TSMTPConfig &smtp, const TServerEventEmailConfig &config,
                           QString *error);

} // namespace Server
} // namespace Quorvel
