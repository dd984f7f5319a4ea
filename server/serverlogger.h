// TServerLogger: the server's event log. Every event goes, in this order, to
// the system log of the service, to the database's event table and, at or
// above the configured level, to the event e-mail recipients.
//
// One logger exists per server run, held by the process-wide context; the
// service thread, every device session thread and the device manager's thread
// log through it. A mutex serialises the three outputs, so the logger's own
// database connection is used by one thread at a time and events appear in
// the same order everywhere. The table row is queued for the database
// writer handed in (no thread waits for the database lock, and an event
// raised on the writer's own thread waits in its queue), and the e-mail is
// only queued, both under the mutex.
#pragma once


#include <memory>
#include <mutex>

#include <QSet>
#include <QString>

#include "data/serverevent.h"
#include "foundation/emailsettings.h"
#include "foundation/sql/sqlsettings.h"

namespace Quorvel {
namespace Database {
class TDatabaseWriter;
class TQKSQLResult;
class TQVSDatabase;
}
namespace Server {

class TServerLogger
{
public:
    /** Opens the logger's own connection on profile with the process-wide
     *  settings. A connection that fails to open only drops the table row of
     *  each event. Rows go through writer (the server's) when one is
     *  handed in. */
    TServerLogger(const Database::TQKSQLSettings &profile, const TServerEventEmailConfig &emailConfig,
                  std::shared_ptr<Database::TDatabaseWriter> writer = nullptr);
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
    Database::TQKSQLSettings m_profile;
    std::shared_ptr<Database::TDatabaseWriter> m_writer;
    std::unique_ptr<Database::TQVSDatabase> m_database;
};

/** Logs through the context's logger; does nothing when there is none. */
void LogServerEvent(const TServerEvent &event);

/** Writes to the service's system log only (console and syslog), at an
 *  event level: what a stop could not write or send. */
void LogServiceMessage(const QString &text, int level);

/* Failures to store what the devices send (the database's error, not the
 * devices'): process-wide, reported from any session thread, read by the
 * server object for its status. What failed is named by its kind ("device
 * logs", "device status", ...). */

/** The first failure while storing works logs one Error event naming the
 *  cause; further failures while it lasts log nothing. */
void ReportStoreFailure(const QString &kind, const QString &cause);
/** A successful store of that kind; once no kind is failing, storing works
 *  again (one Information event says so). */
void ReportStoreSuccess(const QString &kind);
/** A store's outcome: ReportStoreSuccess or ReportStoreFailure with the
 *  result's error text. An empty kind reports nothing. */
void ReportStoreResult(const QString &kind, const Database::TQKSQLResult &stored);
/** "Failed to store <kind> - <cause>" of the failure that began the run of
 *  failures; empty while storing works. */
QString GetStoreFailure();
/** Forgets every failure without an event (a new server run). */
void ResetStoreFailures();

} // namespace Server
} // namespace Quorvel
