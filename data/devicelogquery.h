// Device-log query: the filter of a read of stored test-log rows and the SQL clause built from it.
//
// TQVDatabase::GetDeviceLogRows reads rows through it, and the web endpoints
// fill one from a request. The clause only ever writes
// numbers and the program's own column names into the statement; the serial
// and the dates travel as bound values. Plain values, no locking.
#pragma once

#include <QDate>
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace Quorvel {
namespace Database {

class TQKSQLBase;

struct TDeviceLogQuery
{
    enum eFlag : quint8 {
        FlagAscending = 0x01,   // otherwise newest first
        FlagNoMulti = 0x02,     // leave out rows whose type is MULTI
        FlagDateRange = 0x04,   // select by fromDate..toDate, order by date and time
        FlagWithImages = 0x08,  // return each row's photos with it
        FlagById = 0x10,        // only the row deviceLogsId; serial, dates, count and order ignored
    };

    QString serial;
    /** The most rows to return; negative means no limit. */
    int rowCount = -1;
    /** Ends of the date range (both included); an invalid date leaves that
     *  end open. */
    QDate fromDate;
    QDate toDate;
    qint64 deviceLogsId = -1;
    quint8 flags = 0;

    bool Has(eFlag flag) const { return (flags & flag) != 0; }
    void Set(eFlag flag, bool on)
    {
        flags = on ? quint8(flags | flag) : quint8(flags & ~quint8(flag));
    }
};

/** The part of a DeviceLogs SELECT after its FROM clause, in pieces so that
 *  a caller may wrap the selection in a sub-select. */
struct TDeviceLogQueryClause
{
    /** " WHERE ..." (never empty). */
    QString where;
    /** " ORDER BY ..." or empty (by id). */
    QString orderBy;
    /** The dialect's paging tail, or empty when there is no limit (or by
     *  id). */
    QString limit;
    /** The values of the "?" placeholders of where, in order. */
    QVariantList values;
    /** The columns of orderBy and their direction (" ASC" or " DESC"). */
    QStringList orderColumns;
    QString direction;

    /** where + orderBy + limit + " ". */
    QString Text() const;
    /** orderBy with each column taken from the named table or sub-select;
     *  empty by id. */
    QString OrderByOf(const QString &alias) const;
};

/** Builds the clause of a query for a back-end's dialect:
 *  - by id: WHERE DeviceLogsID = <id> and nothing else;
 *  - otherwise WHERE the device is the one of the serial (bound), without
 *    MULTI rows with FlagNoMulti, within the bound ISO dates with
 *    FlagDateRange (then ordered by date and time), else ordered by
 *    DeviceLogsID; ascending with FlagAscending, descending without; then the
 *    dialect's limit for rowCount at offset 0 when rowCount is 0 or more. */
TDeviceLogQueryClause MakeDeviceLogQueryClause(TQKSQLBase &backend, const TDeviceLogQuery &query);

} // namespace Database
} // namespace Quorvel
