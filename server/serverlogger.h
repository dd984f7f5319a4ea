// TServerLogger: the server's event log. Every event goes, in this order, to
// the system log of the service, to the database's event table and, at or
// above the configured level, to the event e-mail recipients.
//
// One logger exists per server run, held by the process-wide context; the
// service thread, every device session thread and the device manager's thread
// log through it. A mutex serialises the three outputs, so the logger's own
// database connection is used by one thread at a time and events appear in
// the same order everywhere. The e-mail is only queued under the mutex.
#pragma once


#include <memory>
#include <mutex>

#include "data/serverevent.h"
#include "foundation/emailsettings.h"
#include "foundation/sql/sqlsettings.h"

namespace Quorvel {
namespace Database {
class TQVSDatabase;
}
namespace Server {

class TServerLogger
{
public:
    /** Opens the logger's own connection on profile with the process-wide
     *  settings. A connection that fails to open only drops the table row of
     *  each event. */
    TServerLogger(const Database::TQKSQLSettings &profile, const TServerEventEmailConfig &emailConfig);
    ~TServerLogger();
    TServerLogger(const TServerLogger &) = delete;
    TServerLogger &operator=(const TServerLogger &) = delete;

    /** Records one event; a null time becomes now in the system time zone.
     *  Failures of the table insert and of the e-mail hand-off are not
     *  reported. Safe from any thread. */
    void LogEvent(const TServerEvent &event);

    /** The text written to the service's system log: the event text, after
     *  the serial and ": " when the event names a device. */
    static QString SystemLogText(const TServerEvent &event);

private:
    std::mutex m_mutex;
    TServerEventEmailConfig m_emailConfig;
    std::unique_ptr<Database::TQVSDatabase> m_database;
};

/** Logs through the context's logger; does nothing when there is none. */
void LogServerEvent(const TServerEvent &event);

} // namespace Server
} // namespace Quorvel
