// Server status snapshot: the server's state, error and start time as last
// published, with the names the web interface and the reports show.
//
// The server object builds a TServerStatus on each change of state and
// publishes it through SetServerStatus (foundation/servercontext.h); the
// web handlers, the web server's client threads and the status report read
// a copy with GetServerStatus. A plain value; nothing here locks.
#pragma once

#include <QDateTime>
#include <QString>

namespace Quorvel {
namespace Server {

struct TServerStatus
{
    enum eState { Stopped = 0, Starting = 1, Running = 2, Stopping = 3, Error = 4 };
    enum eError {
        ErrorNone = 0,
        NoDatabaseConnection = 1,
        LostDatabaseConnection = 2,
        FailedToUpgradeDatabase = 3,
        WebServerError = 4,
        DeviceServerError = 5
    };

    int state = Stopped;
    int errorCode = ErrorNone;
    QString errorText; // empty when there is no error
    QString text2;     // published empty by the server
    QDateTime startTime;

    /** "Stopped" ... "Error"; empty for a state outside the table. */
    QString GetStateName() const;
    /** "None" ... "Device Server Error"; empty for a code outside the table. */
    QString GetErrorName() const;
    /** Error codes 1, 2 and 3: no, lost or not upgraded database. */
    bool IsDatabaseError() const;

    bool operator==(const TServerStatus &o) const;
    bool operator!=(const TServerStatus &o) const { return !(*this == o); }
};

/** The state name by value; empty outside 0..4. */
QString ServerStateName(int state);
/** The error name by code; empty outside 0..5. */
QString ServerErrorName(int errorCode);
/** The server version text shown by the status report and web status. */
QString GetServerVersion();

} // namespace Server
} // namespace Quorvel
