// Test-log dates, times and UTC offsets: validation of a row's date and time, the future-date mark and the row's offset from UTC.
#include "data/logrow.h"

#include "foundation/qtutils.h"

namespace Quorvel {

namespace {

// A device whose clock runs this far ahead gives future-dated rows.
constexpr int kFutureDays = 2;

// The date and time placed in the zone; a local time skipped by a
// daylight-saving change is taken one hour later. Invalid when it cannot be
// placed at all.
QDateTime PlaceInZone(const QDate &date, const QTime &time, const QTimeZone &zone)
{
    if (!date.isValid() || !time.isValid() || !zone.isValid())
        return QDateTime();
    const QDateTime placed(date, time, zone);
    if (placed.isValid())
        return placed;
    const QDateTime later(date, time.addSecs(3600), zone);
    return later.isValid() ? later : QDateTime();
}

} // namespace

int UtcOffsetInZone(const QDate &date, const QTime &time, const QTimeZone &zone)
{
    const QDateTime placed = PlaceInZone(date, time, zone);
    return placed.isValid() ? placed.offsetFromUtc() : 0;
}

QDateTime MakeDateTimeWithOffset(const QDate &date, const QTime &time, int offsetSeconds)
{
    return QDateTime(date, time, Qt::OffsetFromUTC, offsetSeconds);
}

QDate TLogRow::GetDate() const
{
    return QDate::fromString(m_columns[ColDate], Qt::ISODate);
}

QTime TLogRow::GetTime() const
{
    return QTime::fromString(m_columns[ColTime], Qt::ISODate);
}

QDateTime TLogRow::GetDateTime() const
{
    return QDateTime(GetDate(), GetTime(), Qt::LocalTime);
}

QDateTime TLogRow::GetDateTime(const QTimeZone &zone) const
{
    return QDateTime(GetDate(), GetTime(), zone);
}

QDateTime TLogRow::GetDateTimeWithOffset() const
{
    return MakeDateTimeWithOffset(GetDate(), GetTime(), GetOffsetFromUTC());
}

int TLogRow::GetOffsetFromUTC() const
{
    bool ok = false;
    const int offset = m_columns[ColOffsetFromUTC].toInt(&ok, 10);
    return ok ? offset : 0;
}

bool TLogRow::Validate()
{
    m_valid = false;
    m_columns[ColDate] = DeviceDateToIsoDate(m_columns[ColDate]);
    m_columns[ColTime] = DeviceTimeToIsoTime(m_columns[ColTime]);
    // The device's own date and time stay in the row even when its clock
    // runs ahead: restamping with this machine's clock would give the same
    // record a new date at every read, and it would then never match itself.
    m_valid = !m_columns[ColDate].isEmpty() && !m_columns[ColTime].isEmpty();
    return m_valid;
}

// Worked out when asked, not in Validate: every row read is validated, and a
// local-time conversion consults the zone file each time.
bool TLogRow::IsFutureDated() const
{
    if (!m_valid)
        return false;
    const QDateTime when = GetDateTime();
    return when.isValid() && when >= QDateTime::currentDateTime().addDays(kFutureDays);
}

bool TLogRow::SetUtcOffset(const QTimeZone &zone)
{
    const QDateTime placed = PlaceInZone(GetDate(), GetTime(), zone);
    // Zones west of UTC have negative offsets and are stored like any other.
    if (placed.isValid()) {
        m_columns[ColOffsetFromUTC] = QString::number(placed.offsetFromUtc());
        m_valid = false;
    }
    return Validate();
}

} // namespace Quorvel
