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
        : m_recordNo(recordNo), m_date(dateTime.date()), m_time(dateTime.time()) {}
    TLastLogRecord(const TLogRecordNo &recordNo, const QDate &date, const QTime &time)
        : m_recordNo(recordNo), m_date(date), m_time(time) {}

    /** The row's record number and its local date and time. */
    static TLastLogRecord FromLogRow(const TLogRow &row);

    /** A record number 0..7695 and a valid date and time. */
    bool IsValid() const { return m_recordNo.IsValid() && m_date.isValid() && m_time.isValid(); }
    TLogRecordNo GetRecordNo() const { return m_recordNo; }
    /** The date and time as local time (made on each call: local time asks
     *  the machine's zone). */
    QDateTime GetDateTime() const { return QDateTime(m_date, m_time, Qt::LocalTime); }
    QDate GetDate() const { return m_date; }
    QTime GetTime() const { return m_time; }
    /** Whether the row is the marked record: same number, date and time. */
    bool Marks(const TLogRow &row) const;

    /** "recordNo" (-1 when not valid), "date" ("yyyy-MM-dd"), "time" ("HH:mm:ss"). */
    QJsonObject ToJson() const;
    /** Reads the three members (date and time as local time); returns IsValid. */
    bool FromJson(const QJsonObject &object);

    static QString DatabaseTable() { return QStringLiteral("Devices"); }
    static QString DatabaseColumn() { return QStringLiteral("lastLogRecord"); }

private:
    TLogRecordNo m_recordNo;
    QDate m_date; // the device's wall clock, without a zone
    QTime m_time;
};

} // namespace Quorvel
