// Server database object: the database object of both programs with the
// server's event log added.
//
// This is the class the programs instantiate (server object, device and web
// connections, device manager, event logger, status report, the controller's
// database manager). The event logger calls AddEvent under its own mutex;
// every other instance is used by one thread.
#pragma once

#include "data/database.h"
#include "data/serverevent.h"

namespace Quorvel {
namespace Database {

class TQVSDatabase : public TQVDatabase
{
public:
    /** The TQVDatabase constructor: keeps the settings and connects. */
    TQVSDatabase(std::shared_ptr<TQVSettingsBase> settings, const TQKSQLSettings &profile);
    ~TQVSDatabase() override;

    /** Inserts one EventLog row: timeStamp (ISO 8601 to the second, with
     *  the offset or "Z" when the time has one; empty for a null time),
     *  serial (left out when empty, so the column takes its default), event
     *  and type (the level's name, empty outside 0..3), all bound. Runs
     *  without a transaction of its own; the result is the statement's. */
    TQKSQLResult AddEvent(const Server::TServerEvent &event);
};

} // namespace Database
} // namespace Quorvel
