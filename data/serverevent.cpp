/*
 * Converts event levels to their names and back through one shared table, and builds events whose
 * text is free of commas.
 */
#include "data/serverevent.h"

namespace Quorvel {
namespace Server {

namespace {
// Index = level value; also the search order of ServerEventLevelFromString.
const char *const kLevelNames[] = {"None", "Error", "Warning", "Information"};
// Must equal the number of names above, since both conversions use it as their bound; a larger
// value would read past the table.
constexpr int kLevelCount = 4;
}

TServerEvent::TServerEvent(const QString &eventText, int eventLevel, const QDateTime &eventTime,
                           const QString &deviceSerial)
    : time(eventTime), level(eventLevel), event(eventText), serial(deviceSerial)
{
    event.replace(QLatin1Char(','), QLatin1Char(';'));
}

QString ServerEventLevelToString(int level)
{
    if (level < 0 || level >= kLevelCount)
        return QString();
    return QLatin1String(kLevelNames[level]);
}

int ServerEventLevelFromString(const QString &text)
{
    // The lowest matching level wins, wherever the words stand: "Information: no error" gives 1,
    // not 3.
    for (int level = 0; level < kLevelCount; ++level)
        if (text.contains(QLatin1String(kLevelNames[level]), Qt::CaseInsensitive))
            return level;
    return EventLevelUnknown;
}

} // namespace Server
} // namespace Quorvel
