/*
 * Builds the SELECT statements that load configuration rows and turns column texts into ids and
 * flags. Each builder asks the virtual getters for the item's table, id and key column names and
 * joins them into the text only after HasPlainNames accepts them; otherwise the returned statement
 * stays empty. The device and location lookups all pass through MakeSelectThroughQuery, which
 * nests a sub-select on an owner table. The static converters at the end serve derived items that
 * fill themselves from a column map or write one.
 */
#include "data/itembase.h"

#include "foundation/sql/sqlidentifier.h"

namespace Quorvel {
namespace Database {

TItemBase::~TItemBase() = default;

// Inner columns of the sub-selects are qualified with their table: an
// unqualified name that the inner table lacks would silently resolve to the
// outer table's column (a correlated sub-select), matching every row instead
// of being refused.

TItemQuery TItemBase::MakeSelectKeyListQuery() const
{
    TItemQuery query;
    if (!HasPlainNames())
        return query;
    query.statement = QStringLiteral("SELECT ") + GetKeyColumn() + QStringLiteral(", ")
                      + GetIdColumn() + QStringLiteral(" FROM ") + GetTableName()
                      + QStringLiteral(" ORDER BY ") + GetKeyColumn();
    return query;
}

TItemQuery TItemBase::MakeSelectAllQuery() const
{
    TItemQuery query;
    if (!HasPlainNames())
        return query;
    query.statement = QStringLiteral("SELECT * FROM ") + GetTableName()
                      + QStringLiteral(" ORDER BY ") + GetKeyColumn();
    return query;
}

TItemQuery TItemBase::MakeSelectByIdQuery(qint64 id) const
{
    TItemQuery query;
    if (!HasPlainNames())
        return query;
    query.statement = QStringLiteral("SELECT * FROM ") + GetTableName() + QStringLiteral(" WHERE ")
                      + GetIdColumn() + QStringLiteral(" = ") + QString::number(id);
    return query;
}

TItemQuery TItemBase::MakeSelectByKeyQuery(const QString &key) const
{
    TItemQuery query;
    if (!HasPlainNames())
        return query;
    query.statement = QStringLiteral("SELECT * FROM ") + GetTableName() + QStringLiteral(" WHERE ")
                      + GetKeyColumn() + QStringLiteral(" = ?");
    // The key fills the statement's single placeholder, so quotes in it cannot change the
    // statement.
    query.values << key;
    return query;
}

TItemQuery TItemBase::MakeSelectByDeviceSerialQuery(const QString &serial) const
{
    TItemQuery query = MakeSelectThroughQuery(
        QStringLiteral("DeviceConfigs"),
        QStringLiteral("DeviceConfigs.DevicesID = (SELECT Devices.DevicesID FROM Devices WHERE Devices.serial = ?)"));
    // A value is added only when there is a placeholder to take it; a refused name leaves the
    // statement empty and the value list must stay empty too.
    if (!query.statement.isEmpty())
        query.values << serial;
    return query;
}

TItemQuery TItemBase::MakeSelectByDeviceIdQuery(qint64 devicesId) const
{
    return MakeSelectThroughQuery(QStringLiteral("DeviceConfigs"),
                                  QStringLiteral("DeviceConfigs.DevicesID = ") + QString::number(devicesId));
}

TItemQuery TItemBase::MakeSelectByLocationIdQuery(qint64 locationId) const
{
    return MakeSelectThroughQuery(QStringLiteral("Location"),
                                  QStringLiteral("Location.LocationID = ") + QString::number(locationId));
}

TItemQuery TItemBase::MakeSelectThroughQuery(const QString &owner, const QString &ownerCondition) const
{
    TItemQuery query;
    if (!HasPlainNames())
        return query;
    const QString id = GetIdColumn();
    // The id column name is used on both sides, so the owner table must have a column of the same
    // name. For table Location with id LocationID and device id 7 this gives: SELECT * FROM
    // Location WHERE LocationID = (SELECT DeviceConfigs.LocationID FROM DeviceConfigs WHERE
    // DeviceConfigs.DevicesID = 7).
    query.statement = QStringLiteral("SELECT * FROM ") + GetTableName() + QStringLiteral(" WHERE ") + id
                      + QStringLiteral(" = (SELECT ") + owner + QStringLiteral(".") + id
                      + QStringLiteral(" FROM ") + owner + QStringLiteral(" WHERE ") + ownerCondition
                      + QStringLiteral(")");
    return query;
}

bool TItemBase::IsIdAutoIncrement() const
{
    return true;
}

bool TItemBase::HasPlainNames() const
{
    return IsPlainSqlIdentifier(GetTableName()) && IsPlainSqlIdentifier(GetIdColumn())
           && IsPlainSqlIdentifier(GetKeyColumn());
}

QString TItemBase::IdToText(qint64 id)
{
    // The empty text written for -1 comes back as -1 through ReadReferenceId, but as 0 through
    // ReadId.
    return id < 0 ? QString() : QString::number(id);
}

qint64 TItemBase::ReadId(const TQKSQLValueMap &map, const QString &column)
{
    bool ok = false;
    // The default is itself parsed, so a missing column succeeds as -1, while "12a" or a number
    // too large for 64 bits fails and gives 0.
    const qint64 id = map.Value(column, QStringLiteral("-1")).toLongLong(&ok, 10);
    return ok ? id : 0;
}

qint64 TItemBase::ReadReferenceId(const TQKSQLValueMap &map, const QString &column)
{
    bool ok = false;
    // Here a failed parse and a missing column end in the same -1.
    const qint64 id = map.Value(column, QStringLiteral("-1")).toLongLong(&ok, 10);
    return ok ? id : -1;
}

bool TItemBase::ReadFlag(const TQKSQLValueMap &map, const QString &column,
                         const QString &defaultText)
{
    bool ok = false;
    // The default text takes the same path: an empty one fails to parse and reads as false. "2"
    // and "-1" are true, the word "true" is false.
    const qint64 value = map.Value(column, defaultText).toLongLong(&ok, 10);
    return ok && value != 0;
}

} // namespace Database
} // namespace Quorvel
