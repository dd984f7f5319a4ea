// Process-wide context of the server: the settings pointer, the three
// long-lived managers and the published server status, reachable from every
// thread without being passed along.
//
// The server object stores the settings with SetServerSettings when it is
// built, creates the context at start-up (CreateServerContext) once the
// device manager, the event logger and the notification manager exist, and
// deletes it as the last step of its shutdown. The managers are classes of
// the higher subsystems; this module only holds shares of them (declared
// here, defined there), so nothing of theirs is included. Every operation
// works on its own copy of the context pointer, so a context is never freed
// under a reader; the context's mutex is held only to copy fields in or out,
// never while a manager ends. The controller program does not use this.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "foundation/serverstatus.h"
#include "foundation/settings.h"

namespace Quorvel {
namespace Server {

class TServerLogger;        // event logger (server core)
class TNotificationManager; // notification queue and worker (notifications)
class TDeviceManager;       // device supervision (server core)

struct TServerContext
{
    std::shared_ptr<TServerLogger> logger;
    std::shared_ptr<TNotificationManager> notificationManager;
    std::shared_ptr<TDeviceManager> deviceManager;
    TServerStatus status;
    // Guards status and the three shares; never recursive. Readers share
    // it: every device session looks up the device manager at each report,
    // and a reader preempted while holding it must not stop the others.
    mutable std::shared_mutex mutex;
};

/** Replaces the process-wide settings pointer. */
void SetServerSettings(std::shared_ptr<TQVSSettings> settings);
/** A copy of the process-wide settings pointer; empty until set. */
std::shared_ptr<TQVSSettings> GetServerSettings();

/** Builds a new context holding the three shares (which should be the only
 *  lasting ones) and publishes it. Called only when no context exists; a
 *  context that still exists is replaced as DeleteServerContext would end it. */
void CreateServerContext(std::shared_ptr<TNotificationManager> notificationManager,
                         std::shared_ptr<TServerLogger> logger,
                         std::shared_ptr<TDeviceManager> deviceManager);

/** Ends the context: releases the device manager, then the notification
 *  manager (each outside the mutex, so they may still call the getters while
 *  they end), then clears the process-wide pointer. The logger goes with the
 *  last copy of the context. Does nothing when there is no context. */
void DeleteServerContext();

/** The process-wide context; empty when there is none. */
std::shared_ptr<TServerContext> GetServerContext();

/** Copies of the context's shares; empty without a context or once the
 *  share has been released. Test the result before use. */
std::shared_ptr<TServerLogger> GetServerLogger();
std::shared_ptr<TNotificationManager> GetNotificationManager();
std::shared_ptr<TDeviceManager> GetDeviceManager();

/** Stores a copy of the status; dropped when there is no context. */
void SetServerStatus(const TServerStatus &status);
/** A copy of the last published status; the default status (Stopped, no
 *  error, empty texts, null start time) when there is no context. */
TServerStatus GetServerStatus();

} // namespace Server
} // namespace Quorvel
