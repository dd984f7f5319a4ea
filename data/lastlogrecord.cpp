// Last-log-record marker: the number, date and time of the newest test-log record stored for a device.
#include "data/lastlogrecord.h"

#include <QJsonValue>

#include <cmath>

namespace Quorvel {

TLastLogRecord TLastLogRecord::FromLogRow(const TLogRow &row)
{
    return TLastLogRecord(TLogRecordNo(row.GetRecordNo()), row.GetDate(), row.GetTime());
}

bool TLastLogRecord::Marks(const TLogRow &row) const
{
    return row.IsValid() && row.GetRecordNo() == m_recordNo.Get() && row.GetDate() == m_date
        && row.GetTime() == m_time;
}

QJsonObject TLastLogRecord::ToJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("recordNo"), m_recordNo.IsValid() ? m_recordNo.Get() : -1);
    o.insert(QStringLiteral("date"), m_date.isValid() ? m_date.toString(QStringLiteral("yyyy-MM-dd")) : QString());
    o.insert(QStringLiteral("time"), m_time.isValid() ? m_time.toString(QStringLiteral("HH:mm:ss")) : QString());
    return o;
}

bool TLastLogRecord::FromJson(const QJsonObject &object)
{
    // A missing or non-whole number counts as record 0; a whole number
    // outside the ring as -1.
    int number = 0;
    const QJsonValue recordNo = object.value(QStringLiteral("recordNo"));
    if (recordNo.isDouble()) {
        const double d = recordNo.toDouble();
        if (std::isfinite(d) && std::floor(d) == d)
            number = (d >= 0 && d < TLogRecordNo::RingSize) ? int(d) : TLogRecordNo::Invalid;
    }
    m_recordNo = TLogRecordNo(number);
    m_date = QDate::fromString(object.value(QStringLiteral("date")).toString(), Qt::ISODate);
    m_time = QTime::fromString(object.value(QStringLiteral("time")).toString(), Qt::ISODate);
    if (!m_date.isValid() || !m_time.isValid())
        m_date = QDate(), m_time = QTime();
    return IsValid();
}

} // namespace Quorvel
