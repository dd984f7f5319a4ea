/*
 * Turns the state and error numbers of a status into fixed names, and compares statuses. The
 * tables are looked up by position, so their order must match the enums in the header.
 */
#include "foundation/serverstatus.h"

namespace Quorvel {
namespace Server {

namespace {

// Shown to users and written into the database's Info row.
const char *const kStateNames[] = {"Stopped", "Starting", "Running", "Stopping", "Error"};
const char *const kErrorNames[] = {"None",
                                   "No Database Connection",
                                   "Lost Database Connection",
                                   "Failed to Upgrade Database",
                                   "Web Server Error",
                                   "Device Server Error"};

// N is deduced from the array passed in, so the bound follows a table that grows.
template <int N>
QString NameAt(const char *const (&names)[N], int index)
{
    // With the five state names, -1 or 5 gives a null QString instead of a read outside the array.
    if (index < 0 || index >= N)
        return QString();
    return QString::fromLatin1(names[index]);
}

} // namespace

QString ServerStateName(int state)
{
    return NameAt(kStateNames, state);
}

QString ServerErrorName(int errorCode)
{
    return NameAt(kErrorNames, errorCode);
}

QString GetServerVersion()
{
    return QStringLiteral("1.0.0.8");
}

QString TServerStatus::GetStateName() const
{
    return ServerStateName(state);
}

QString TServerStatus::GetErrorName() const
{
    return ServerErrorName(errorCode);
}

// Looks at the error code alone, whatever the state.
bool TServerStatus::IsDatabaseError() const
{
    return errorCode == NoDatabaseConnection || errorCode == LostDatabaseConnection
           || errorCode == FailedToUpgradeDatabase;
}

// Start times compare as moments, so one instant given in two time zones is equal.
bool TServerStatus::operator==(const TServerStatus &o) const
{
    return state == o.state && errorCode == o.errorCode && errorText == o.errorText
           && text2 == o.text2 && startTime == o.startTime;
}

} // namespace Server
} // namespace Quorvel
