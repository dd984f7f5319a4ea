// E-mail configuration item: a row of "EmailConfig" (recipients of the full
// over-limit e-mail and of the short SMS-gateway e-mail, subject, message,
// result limit), and the record that carries it with the device's name, its
// location's name and its time zone.
//
// Locations name the configuration their devices report with; the over-limit
// pass compares results with the limit and the e-mail builders read the rest
// through TDeviceEmailConfigFull. The table's fromAddress column is not
// carried.
#pragma once

#include "data/deviceconfig.h"
#include "data/itembase.h"
#include "data/locationconfig.h"
#include "foundation/concentration.h"

#include <QString>
#include <QStringList>
#include <QTimeZone>

namespace Quorvel {
namespace Database {

class TDeviceEmailConfig : public TKeyedItem
{
public:
    /** Unit index of a limit stored without a unit name, and of a new
     *  item's limit. */
    static constexpr int DefaultLimitUnit = 10;

    /** Table "EmailConfig", id column "EmailConfigID", key column "Name". */
    TDeviceEmailConfig();

    /** EmailConfigID (empty below 0), Name, toAddresses and SMSAddress
     *  (joined with ","), subject, message, resultLimit (value, blank, unit
     *  name). */
    TQKSQLValueMap ToMap() const override;
    /** Address lists split at "," with empty parts dropped (not trimmed);
     *  a limit without unit name is in unit 10, an unreadable one is 0 in
     *  unit 10. The time zone is not touched. */
    bool FromMap(const TQKSQLValueMap &map) override;
    /** At least one non-empty address in either list. */
    bool IsValid() const override;
    static bool HasAnyAddress(const QStringList &toAddresses, const QStringList &smsAddresses);

    QString GetName() const { return m_key; }
    void SetName(const QString &name) { m_key = name; }
    QStringList GetToAddresses() const { return m_toAddresses; }
    void SetToAddresses(const QStringList &addresses) { m_toAddresses = addresses; }
    QStringList GetSMSAddresses() const { return m_smsAddresses; }
    void SetSMSAddresses(const QStringList &addresses) { m_smsAddresses = addresses; }
    QString GetSubject() const { return m_subject; }
    void SetSubject(const QString &subject) { m_subject = subject; }
    QString GetMessage() const { return m_message; }
    void SetMessage(const QString &message) { m_message = message; }
    TConcentration GetResultLimit() const { return m_resultLimit; }
    void SetResultLimit(const TConcentration &limit) { m_resultLimit = limit; }
    /** A zone carried with the item; never stored. */
    QTimeZone GetTimeZone() const { return m_timeZone; }
    void SetTimeZone(const QTimeZone &zone) { m_timeZone = zone; }

private:
    QStringList m_toAddresses;
    QStringList m_smsAddresses;
    QString m_subject;
    QString m_message;
    TConcentration m_resultLimit;
    QTimeZone m_timeZone;
};

/** A device's e-mail configuration with the device's name, its location's
 *  name and the zone its results are reported in. */
class TDeviceEmailConfigFull
{
public:
    /** Not found: a default configuration (no addresses, so not valid),
     *  empty names, an invalid zone. */
    TDeviceEmailConfigFull() = default;
    /** deviceName from a valid device (id 0 or more), locationName from a
     *  valid location (name not empty), the location's zone when valid,
     *  else fallback. */
    TDeviceEmailConfigFull(const TDeviceEmailConfig &email, const TDeviceConfig &device,
                           const TLocationConfig &location, const QTimeZone &fallback);

    const TDeviceEmailConfig &GetEmailConfig() const { return m_emailConfig; }
    QString GetDeviceName() const { return m_deviceName; }
    QString GetLocationName() const { return m_locationName; }
    QTimeZone GetTimeZone() const { return m_timeZone; }
    /** The embedded configuration has a non-empty address. */
    bool IsValid() const { return m_emailConfig.IsValid(); }

private:
    TDeviceEmailConfig m_emailConfig;
    QString m_deviceName;
    QString m_locationName;
    QTimeZone m_timeZone;
};

} // namespace Database
} // namespace Quorvel
