/*
 * Converts a location row to and from its column map and pairs a location with a device
 * configuration. Id and name live in the keyed base, and the name doubles as the key, so validity
 * depends on the key alone. ToMap and FromMap must use the same column names, or a saved field
 * would read back as its default.
 */
#include "data/locationconfig.h"

namespace Quorvel {
namespace Database {

TLocationConfig::TLocationConfig() : TKeyedItem("Location", "LocationID", "name") {}
TQKSQLValueMap TLocationConfig::ToMap() const
{
    TQKSQLValueMap map;
    map.Insert(QStringLiteral("LocationID"), IdToText(m_id));
    map.Insert(QStringLiteral("name"), m_key);
    map.Insert(QStringLiteral("EmailConfigID"), IdToText(m_emailConfigId));
    map.Insert(QStringLiteral("NotificationConfigID"), IdToText(m_notificationConfigId));
    // An invalid zone is stored as empty text, which FromMap turns back into an invalid zone.
    map.Insert(QStringLiteral("Timezone"),
               m_timezone.isValid() ? QString::fromLocal8Bit(m_timezone.id()) : QString());
    map.Insert(QStringLiteral("DefaultConfig"), FlagToText(m_defaultConfig));
    return map;
}

bool TLocationConfig::FromMap(const TQKSQLValueMap &map)
{
    // Every field is overwritten, even when the row then proves invalid, so nothing survives from
    // an earlier load.
    ReadIdAndKey(map);
    m_emailConfigId = ReadReferenceId(map, QStringLiteral("EmailConfigID"));
    m_notificationConfigId = ReadReferenceId(map, QStringLiteral("NotificationConfigID"));
    const QByteArray zoneId = map.Value(QStringLiteral("Timezone")).toLocal8Bit();
    // QTimeZone treats an unknown id as an invalid zone; the empty id is
    // checked first so that no lookup runs for it.
    m_timezone = zoneId.isEmpty() ? QTimeZone() : QTimeZone(zoneId);
    m_defaultConfig = ReadFlag(map, QStringLiteral("DefaultConfig"), QStringLiteral("0"));
    return IsValid();
}

bool TLocationConfig::IsValid() const
{
    return !GetKey().isEmpty();
}

QTimeZone TLocationConfig::GetTimezoneOrDefault(const QTimeZone &fallback) const
{
    return m_timezone.isValid() ? m_timezone : fallback;
}

// Only this constructor sets m_found; IsFound still asks for a configuration id of 0 or more.
TDeviceConfigAndLocation::TDeviceConfigAndLocation(const TDeviceConfig &config,
                                                   const TLocationConfig &location)
    : m_config(config), m_location(location), m_found(true)
{
}

} // namespace Database
} // namespace Quorvel
