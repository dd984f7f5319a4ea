// Device log: the test-log rows of one device, with unit conversion, filters, sorting, text and file forms.
#include "data/devicelog.h"

#include <QMultiHash>
#include <QSet>

#include <algorithm>
#include <functional>
#include <vector>

namespace Quorvel {

namespace {

// Sort key of a row: its local date-time computed once, not in every
// comparison (local-time conversion is slow).
struct TSortKey {
    int recordNo;
    qint64 msecs;
    bool valid;
};

TSortKey KeyOf(const TLogRow &row)
{
    const QDateTime when = row.GetDateTime();
    return TSortKey{row.GetRecordNo(), when.isValid() ? when.toMSecsSinceEpoch() : 0, when.isValid()};
}

// Earlier in time; a row whose date-time does not read counts as earliest.
bool Earlier(const TSortKey &a, const TSortKey &b)
{
    if (a.valid != b.valid)
        return !a.valid;
    return a.msecs < b.msecs;
}

bool SameTime(const TSortKey &a, const TSortKey &b)
{
    return a.valid == b.valid && (!a.valid || a.msecs == b.msecs);
}

// Stable bottom-up merge sort of indexes. It only ever asks whether the
// right element goes before the left one and moves elements between two
// bounded buffers, so a comparison that is not a strict weak order (the
// record order is not transitive) still ends, in n log n steps, with every
// index exactly once.
void MergeSortIndexes(std::vector<int> &order, const std::function<bool(int, int)> &before)
{
    const size_t n = order.size();
    std::vector<int> buffer(n);
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t left = 0; left < n; left += 2 * width) {
            const size_t mid = std::min(left + width, n);
            const size_t right = std::min(left + 2 * width, n);
            size_t i = left, j = mid, k = left;
            while (i < mid && j < right)
                buffer[k++] = before(order[j], order[i]) ? order[j++] : order[i++];
            while (i < mid)
                buffer[k++] = order[i++];
            while (j < right)
                buffer[k++] = order[j++];
        }
        order.swap(buffer);
    }
}

// Sorts the rows stably by their keys, each key computed once.
void SortRowsByKey(TDeviceLog::TRows &rows,
                   const std::function<bool(const TSortKey &, const TSortKey &)> &before)
{
    std::vector<TSortKey> keys;
    keys.reserve(size_t(rows.size()));
    for (const TLogRow &row : rows)
        keys.push_back(KeyOf(row));
    std::vector<int> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    MergeSortIndexes(order, [&](int a, int b) { return before(keys[size_t(a)], keys[size_t(b)]); });
    TDeviceLog::TRows sorted;
    sorted.reserve(rows.size());
    for (int index : order)
        sorted.append(rows.at(index));
    rows.swap(sorted);
}

// Neighbours within this many records and seconds are one run of the
// device's ring: their record numbers order them even when the clock jumped.
constexpr int kRecordWindow = 719;
constexpr qint64 kTimeWindowMs = 7199 * 1000;

} // namespace

TDeviceLog::TDeviceLog(const QString &serial)
    : m_serial(serial)
{
}

TDeviceLog::TDeviceLog(const QString &serial, const QString &csvText)
    : m_serial(serial)
{
    if (!csvText.isEmpty())
        ParseCsv(csvText);
}

const TLogRow &TDeviceLog::GetRow(int index) const
{
    return (index >= 0 && index < m_rows.size()) ? m_rows.at(index) : m_nullRow;
}

TLogRow *TDeviceLog::RowAt(int index)
{
    return (index >= 0 && index < m_rows.size()) ? &m_rows[index] : nullptr;
}

const TLogRow &TDeviceLog::GetLastRow() const
{
    return m_rows.isEmpty() ? m_nullRow : m_rows.last();
}

void TDeviceLog::Append(const TDeviceLog &other)
{
    if (m_serial.isEmpty())
        m_serial = other.m_serial;
    m_rows += other.m_rows;
}

void TDeviceLog::Prepend(const TDeviceLog &other)
{
    TRows rows = other.m_rows;
    rows += m_rows;
    m_rows.swap(rows);
}

void TDeviceLog::SetResultUnit(int unit)
{
    for (TLogRow &row : m_rows)
        row.SetResultUnit(unit);
    m_resultUnit = unit;
}

void TDeviceLog::ConvertResultUnit(int unit)
{
    for (TLogRow &row : m_rows)
        row.ConvertResultUnit(unit);
    m_resultUnit = unit;
}

void TDeviceLog::RemoveMultiRows()
{
    m_rows.erase(std::remove_if(m_rows.begin(), m_rows.end(),
                                [](const TLogRow &row) {
                                    return row.GetType().contains(QLatin1String("MULTI"), Qt::CaseInsensitive);
                                }),
                 m_rows.end());
}

void TDeviceLog::RemoveRowsOutsideDates(const QDate &from, const QDate &to)
{
    m_rows.erase(std::remove_if(m_rows.begin(), m_rows.end(),
                                [&](const TLogRow &row) {
                                    const QDate date = row.GetDate();
                                    return !date.isValid() || date < from || date > to;
                                }),
                 m_rows.end());
}

void TDeviceLog::SortByDateTime(bool ascending)
{
    SortRowsByKey(m_rows, [ascending](const TSortKey &a, const TSortKey &b) {
        if (!SameTime(a, b))
            return ascending ? Earlier(a, b) : Earlier(b, a);
        if (a.recordNo >= 0 && b.recordNo >= 0 && a.recordNo != b.recordNo)
            return ascending ? a.recordNo < b.recordNo : a.recordNo > b.recordNo;
        return false;
    });
}

void TDeviceLog::SortByRecord()
{
    SortRowsByKey(m_rows, [](const TSortKey &a, const TSortKey &b) {
        const qint64 recordGap = qAbs(qint64(a.recordNo) - qint64(b.recordNo));
        const bool timesClose = a.valid && b.valid && qAbs(a.msecs - b.msecs) <= kTimeWindowMs;
        if (recordGap <= kRecordWindow && timesClose)
            return a.recordNo < b.recordNo;
        return Earlier(a, b);
    });
}

void TDeviceLog::SetUtcOffsets(const QTimeZone &zone)
{
    for (TLogRow &row : m_rows)
        row.SetUtcOffset(zone);
}

namespace {

/** The device's own date and time of a row as one number (the same for two
 *  rows exactly when both their date and time read the same), -1 when
 *  either does not read. No time zone takes part: it is slow to consult and
 *  changes nothing about which rows are the same. */
qint64 DeviceStamp(const TLogRow &row)
{
    const QDate date = row.GetDate();
    const QTime time = row.GetTime();
    if (!date.isValid() || !time.isValid())
        return -1;
    return date.toJulianDay() * 86400000 + time.msecsSinceStartOfDay();
}

/** What identifies a test apart from its record number: the device's own
 *  date and time, the type and the names (the result text may have been
 *  converted to another unit when it was stored). */
QString ContentKey(const TLogRow &row, qint64 stamp)
{
    return QString::number(stamp) + QLatin1Char('|') + row.GetType() + QLatin1Char('|') + row.GetFirstName()
           + QLatin1Char('|') + row.GetLastName();
}

} // namespace

void TDeviceLog::RemoveKnownRows(const TDeviceLog &other)
{
    if (other.m_rows.isEmpty())
        return;
    // A record is known by its number and date-time. The SD-card copy of a
    // record carries no number, so a row without one (on either side) is
    // known by its date-time and content instead.
    QMultiHash<int, qint64> known;
    QSet<QString> knownContent;
    QSet<QString> unnumberedContent;
    known.reserve(other.m_rows.size());
    knownContent.reserve(other.m_rows.size());
    for (const TLogRow &row : other.m_rows) {
        const qint64 stamp = DeviceStamp(row);
        known.insert(row.GetRecordNo(), stamp);
        const QString content = ContentKey(row, stamp);
        knownContent.insert(content);
        if (row.GetRecordNo() < 0)
            unnumberedContent.insert(content);
    }
    m_rows.erase(std::remove_if(m_rows.begin(), m_rows.end(),
                                [&](const TLogRow &row) {
                                    const qint64 stamp = DeviceStamp(row);
                                    if (row.GetRecordNo() < 0)
                                        return knownContent.contains(ContentKey(row, stamp));
                                    const auto range = known.equal_range(row.GetRecordNo());
                                    for (auto it = range.first; it != range.second; ++it)
                                        if (it.value() == stamp)
                                            return true;
                                    return !unnumberedContent.isEmpty()
                                           && unnumberedContent.contains(ContentKey(row, stamp));
                                }),
                 m_rows.end());
}

} // namespace Quorvel
