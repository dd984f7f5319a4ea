/*
 * Converts a device's serial, update time and state between an object, a value map and the SELECT
 * statements that load it. The constructor gives the table, id and key column names to the base
 * class, and the query builders take them back through its getters. The state is a plain int
 * throughout; its text and the connected flag are derived from it on demand, so they cannot
 * disagree with it.
 */
#include "data/devicestate.h"

#include "foundation/qtutils.h"

namespace Quorvel {
namespace Database {

namespace {
// Shared by the three SELECTs below. A column that FromMap reads has to be listed here, or it is
// missing from the loaded row.
const char kSelectColumns[] = "SELECT DevicesID, serial, lastUpdated, state FROM ";
}

TDeviceState::TDeviceState(const QString &serial, const QDateTime &lastUpdated, int state)
    : TKeyedItem("Devices", "DevicesID", "serial", serial), m_lastUpdated(lastUpdated), m_state(state)
{
}

TQKSQLValueMap TDeviceState::ToMap() const
{
    TQKSQLValueMap map;
    map.Insert(QStringLiteral("serial"), m_key);
    // Derived from the state at the time of the call: state 4 gives "1", state 6 gives "0".
    map.Insert(QStringLiteral("connected"), FlagToText(IsConnected()));
    map.Insert(QStringLiteral("lastUpdated"),
               m_lastUpdated.isValid() ? m_lastUpdated.toString(Qt::ISODate) : QString());
    map.Insert(QStringLiteral("state"), QString::number(m_state));
    return map;
}

bool TDeviceState::FromMap(const TQKSQLValueMap &map)
{
    ReadIdAndKey(map);
    m_lastUpdated = QDateTime::fromString(map.Value(QStringLiteral("lastUpdated")), Qt::ISODate);
    m_state = map.Value(QStringLiteral("state")).toInt();
    // The members are already overwritten at this point, so false means the new content has an
    // invalid serial, not that the old content was kept.
    return IsValid();
}

bool TDeviceState::IsValid() const
{
    return IsValidSerialNumber(GetKey());
}

TItemQuery TDeviceState::MakeSelectAllQuery() const
{
    TItemQuery query;
    query.statement = QLatin1String(kSelectColumns) + GetTableName() + QStringLiteral(" ORDER BY ")
                      + GetKeyColumn();
    return query;
}

TItemQuery TDeviceState::MakeSelectByIdQuery(qint64 id) const
{
    TItemQuery query;
    query.statement = QLatin1String(kSelectColumns) + GetTableName() + QStringLiteral(" WHERE ")
                      + GetIdColumn() + QStringLiteral(" = ") + QString::number(id);
    return query;
}

TItemQuery TDeviceState::MakeSelectByKeyQuery(const QString &serial) const
{
    TItemQuery query;
    query.statement = QLatin1String(kSelectColumns) + GetTableName() + QStringLiteral(" WHERE ")
                      + GetKeyColumn() + QStringLiteral(" = ?");
    // The serial is text and is bound to the placeholder, so quotes in it cannot alter the
    // statement; the id query can write its integer directly.
    query.values << serial;
    return query;
}

TItemQuery TDeviceState::MakeSelectByDeviceSerialQuery(const QString &serial) const
{
    return MakeSelectByKeyQuery(serial);
}

TItemQuery TDeviceState::MakeSelectByDeviceIdQuery(qint64) const
{
    return TItemQuery();
}

QString TDeviceState::StateText(int state)
{
    switch (state) {
    case StateOffline: return QStringLiteral("Offline");
    case StateOnline: return QStringLiteral("Online");
    case StateOnlineSyncingLog: return QStringLiteral("Online, Syncing Log");
    case StateCommsError: return QStringLiteral("Comms Error");
    case StateCommsErrorUnrecoverable: return QStringLiteral("Comms Error, Unrecoverable");
    default: return QStringLiteral("Unknown State");
    }
}

bool TDeviceState::StateIsConnected(int state)
{
    // Tests for the unconnected states, so both comms errors (4 and 5) count as connected, as does
    // a value outside the enum.
    return state != StateOffline && state != StateUnknown && state != StateUnknownOther;
}

void TDeviceState::CopyStateFrom(const TDeviceState &other)
{
    SetKey(other.GetKey());
    m_lastUpdated = other.m_lastUpdated;
    m_state = other.m_state;
}

bool TDeviceState::operator==(const TDeviceState &other) const
{
    // The id takes part, so after CopyStateFrom two items still differ when their ids do.
    return m_id == other.m_id && m_lastUpdated == other.m_lastUpdated
           && m_key == other.m_key && m_state == other.m_state;
}

} // namespace Database
} // namespace Quorvel
