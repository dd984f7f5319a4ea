/*
 * Maps a device's configuration to and from named text columns and builds the query that fetches
 * it by serial. ToMap and FromMap must agree on column names, or a stored value is lost on
 * reading. FromMap fills the fields first and then reports validity, so a false result still
 * leaves them overwritten.
 */
#include "data/deviceconfig.h"

#include "foundation/qtutils.h"

namespace Quorvel {
namespace Database {

TDeviceConfig::TDeviceConfig() : TKeyedItem("DeviceConfigs", "DevicesID", "DeviceName") {}
TQKSQLValueMap TDeviceConfig::ToMap() const
{
    TQKSQLValueMap map;
    map.Insert(QStringLiteral("DevicesID"), IdToText(m_id));
    map.Insert(QStringLiteral("LocationID"), IdToText(m_locationId));
    map.Insert(QStringLiteral("DeviceName"), m_key);
    map.Insert(QStringLiteral("HostName"), m_hostName);
    map.Insert(QStringLiteral("Disabled"), FlagToText(m_disabled));
    return map;
}

bool TDeviceConfig::FromMap(const TQKSQLValueMap &map)
{
    ReadIdAndKey(map);
    m_hostName = map.Value(QStringLiteral("HostName"));
    m_locationId = ReadReferenceId(map, QStringLiteral("LocationID"));
    m_disabled = ReadFlag(map, QStringLiteral("Disabled"));
    return IsValid();
}

bool TDeviceConfig::IsValid() const
{
    return m_id >= 0;
}

TItemQuery TDeviceConfig::MakeSelectByDeviceSerialQuery(const QString &serial) const
{
    TItemQuery query;
    // An unknown serial makes the subquery NULL, which equals nothing, so no row comes back
    // despite the LEFT JOIN.
    query.statement = QStringLiteral(
        "SELECT DeviceConfigs.*, Devices.serial AS Serial FROM DeviceConfigs "
        "LEFT JOIN Devices ON DeviceConfigs.DevicesID = Devices.DevicesID "
        "WHERE Devices.DevicesID = (SELECT d.DevicesID FROM Devices d WHERE d.serial = ?)");
    query.values << serial;
    return query;
}

bool TDeviceAndConfig::IsValid() const
{
    // A device without a configuration row fails here on id -1, even when its serial is valid.
    return config.GetId() >= 0 && IsValidSerialNumber(state.GetSerial());
}

} // namespace Database
} // namespace Quorvel
