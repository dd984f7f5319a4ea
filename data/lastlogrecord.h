// Last-log-record marker: the number, date and time of the newest test-log record stored for a device.
//
// The test-log storage writes it as JSON into the "lastLogRecord" column of
// the device's row after storing new rows; the device communications read
// it to find where the device's log continues. The date and time are the
// device's own wall-clock values, stored without a zone. Plain value.
#pragma once

#include "data/logrow.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace Quorvel {

class TLastLogRecord
{
public:
    /** Record number -1, null date-time. */
    TLastLogRecord() = default;
    TLastLogRecord(const TLogRecordNo &recordNo, const QDateTime &dateTime)
        : m_recordNo(recordNo), m_dateTime(dateTime) {}

    /** The row's record number and its local date and time. */
    static TLastLogRecord FromLogRow(const TLogRow &row);

    /** A record number 0..7695 and a valid date-time. */
    bool IsValid() const { return m_recordNo.IsValid() && m_dateTime.isValid(); }
    TLogRecordNo GetRecordNo() const { return m_recordNo; }
    QDateTime GetDateTime() const { return m_dateTime; }

    /** "recordNo" (-1 when not valid), "date" ("yyyy-MM-dd"), "time" ("HH:mm:ss"). */
    QJsonObject ToJson() const;
    /** Reads the three members (date and time as local time); returns IsValid. */
    bool FromJson(const QJsonObject &object);

    static QString DatabaseTable() { return QStringLiteral("Devices"); }
    static QString DatabaseColumn() { return QStringLiteral("lastLogRecord"); }

private:
    TLogRecordNo m_recordNo;
    QDateTime m_dateTime;
};

} // namespace Quorvel
