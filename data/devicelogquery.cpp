// Device-log query: the SQL clause of a read of stored test-log rows.
#include "data/devicelogquery.h"

#include "foundation/sql/sqlbase.h"

namespace Quorvel {
namespace Database {

QString TDeviceLogQueryClause::OrderByOf(const QString &alias) const
{
    if (orderColumns.isEmpty())
        return QString();
    QStringList terms;
    for (const QString &column : orderColumns)
        terms << alias + QLatin1Char('.') + column + direction;
    return QStringLiteral(" ORDER BY ") + terms.join(QStringLiteral(", "));
}

QString TDeviceLogQueryClause::Text() const
{
    return where + orderBy + limit + QStringLiteral(" ");
}

TDeviceLogQueryClause MakeDeviceLogQueryClause(TQKSQLBase &backend, const TDeviceLogQuery &query)
{
    TDeviceLogQueryClause clause;
    if (query.Has(TDeviceLogQuery::FlagById)) {
        clause.where = QStringLiteral(" WHERE DeviceLogsID = ") + QString::number(query.deviceLogsId);
        return clause;
    }

    clause.where = QStringLiteral(
        " WHERE DevicesID = (SELECT DevicesID FROM Devices WHERE serial = ?)");
    clause.values << query.serial;
    if (query.Has(TDeviceLogQuery::FlagNoMulti))
        clause.where += QStringLiteral(" AND type <> 'MULTI'");

    clause.direction = query.Has(TDeviceLogQuery::FlagAscending) ? QStringLiteral(" ASC")
                                                                  : QStringLiteral(" DESC");
    if (query.Has(TDeviceLogQuery::FlagDateRange)) {
        // The stored dates are ISO texts, so text order is date order.
        if (query.fromDate.isValid()) {
            clause.where += QStringLiteral(" AND date >= ?");
            clause.values << query.fromDate.toString(Qt::ISODate);
        }
        if (query.toDate.isValid()) {
            clause.where += QStringLiteral(" AND date <= ?");
            clause.values << query.toDate.toString(Qt::ISODate);
        }
        clause.orderColumns << QStringLiteral("date") << QStringLiteral("time");
    } else {
        clause.orderColumns << QStringLiteral("DeviceLogsID");
    }
    QStringList terms;
    for (const QString &column : clause.orderColumns)
        terms << column + clause.direction;
    clause.orderBy = QStringLiteral(" ORDER BY ") + terms.join(QStringLiteral(", "));

    // No limit means every row: the dialects' own "no limit" of SQLite stops
    // at 999999 rows, which would hide stored rows from the merge.
    if (query.rowCount >= 0)
        clause.limit = backend.MakeLimitClause(query.rowCount, 0);
    return clause;
}

} // namespace Database
} // namespace Quorvel
