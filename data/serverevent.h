// Server events: one entry of the server's own event log (time, level, text,
// device serial) and the level names.
//
// Built by the server object, device sessions, the device manager and the
// notification senders and handed to the event logger, which stores them
// with TQVSDatabase::AddEvent (svsdatabase.h). An event text never holds a
// comma: the constructor turns each into a semicolon.
#pragma once

#include <QDateTime>
#include <QString>

namespace Quorvel {
namespace Server {

/** Level of an event; the stored name is ServerEventLevelToString. */
enum eServerEventLevel {
    EventLevelNone = 0,
    EventLevelError = 1,
    EventLevelWarning = 2,
    EventLevelInformation = 3,
    EventLevelUnknown = 4   // what parsing gives for a text naming no level
};

struct TServerEvent
{
    QDateTime time;       // the logger fills a null time before storing
    int level = EventLevelNone;
    QString event;        // never contains ","
    QString serial;       // empty for server-wide events

    TServerEvent() = default;
    /** Stores the four values, then replaces every "," of the text by ";". */
    TServerEvent(const QString &eventText, int eventLevel,
                 const QDateTime &eventTime = QDateTime(),
                 const QString &deviceSerial = QString());
};

/** "None", "Error", "Warning", "Information" for 0..3; the empty text for
 *  any other value. */
QString ServerEventLevelToString(int level);
/** The first of "None", "Error", "Warning", "Information" (in that order)
 *  that occurs anywhere in text, ignoring case; EventLevelUnknown (4) when
 *  none does. */
int ServerEventLevelFromString(const QString &text);

} // namespace Server
} // namespace Quorvel
