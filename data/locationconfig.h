// Location item: a row of "Location" (name, e-mail and HTTP notification
// configurations, time zone, default flag), and the pair of a device's
// configuration with its location.
//
// Devices are grouped by location; a device's time zone and its over-limit
// reporting come from its location. The device sessions put a new device
// into the location marked default; the web log report takes its zone from
// TDeviceConfigAndLocation.
#pragma once

#include "data/deviceconfig.h"
#include "data/itembase.h"

#include <QString>
#include <QTimeZone>

namespace Quorvel {
namespace Database {

class TLocationConfig : public TKeyedItem
{
public:
    /** Table "Location", id column "LocationID", key column "name". */
    TLocationConfig();

    /** LocationID, name, EmailConfigID, NotificationConfigID (ids empty
     *  below 0), Timezone (IANA id, empty for an invalid zone),
     *  DefaultConfig ("1"/"0"). */
    TQKSQLValueMap ToMap() const override;
    /** Reads the six columns; an empty or missing reference reads -1, an
     *  unknown or empty zone id gives an invalid zone, a missing
     *  DefaultConfig reads false. */
    bool FromMap(const TQKSQLValueMap &map) override;
    /** The name is not empty. */
    bool IsValid() const override;

    QString GetName() const { return m_key; }
    void SetName(const QString &name) { m_key = name; }
    qint64 GetEmailConfigId() const { return m_emailConfigId; }
    void SetEmailConfigId(qint64 id) { m_emailConfigId = id; }
    qint64 GetNotificationConfigId() const { return m_notificationConfigId; }
    void SetNotificationConfigId(qint64 id) { m_notificationConfigId = id; }

    /** The location's zone (possibly invalid). */
    QTimeZone GetTimezone() const { return m_timezone; }
    /** The location's zone when valid, else fallback. */
    QTimeZone GetTimezoneOrDefault(const QTimeZone &fallback) const;
    void SetTimezone(const QTimeZone &zone) { m_timezone = zone; }

    bool IsDefaultConfig() const { return m_defaultConfig; }
    void SetDefaultConfig(bool isDefault) { m_defaultConfig = isDefault; }

private:
    qint64 m_emailConfigId = -1;
    qint64 m_notificationConfigId = -1;
    QTimeZone m_timezone;
    bool m_defaultConfig = false;
};

/** A device's configuration with its location, as found by serial. */
class TDeviceConfigAndLocation
{
public:
    /** Nothing found. */
    TDeviceConfigAndLocation() = default;
    /** Found: copies both. */
    TDeviceConfigAndLocation(const TDeviceConfig &config, const TLocationConfig &location);

    const TDeviceConfig &GetDeviceConfig() const { return m_config; }
    const TLocationConfig &GetLocationConfig() const { return m_location; }
    /** Found, and the configuration's id is 0 or more. */
    bool IsFound() const { return m_found && m_config.GetId() >= 0; }

private:
    TDeviceConfig m_config;
    TLocationConfig m_location;
    bool m_found = false;
};

} // namespace Database
} // namespace Quorvel
