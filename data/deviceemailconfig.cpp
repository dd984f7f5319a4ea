/*
 * Stores e-mail settings as text columns, with each address list packed into one comma-separated
 * value, and combines them with device and location details for reporting. Validity depends on the
 * addresses alone, so an empty subject or a zero limit is accepted.
 */
#include "data/deviceemailconfig.h"

namespace Quorvel {
namespace Database {

TDeviceEmailConfig::TDeviceEmailConfig()
    : TKeyedItem("EmailConfig", "EmailConfigID", "Name"), m_resultLimit(0.0, DefaultLimitUnit)
{
}

TQKSQLValueMap TDeviceEmailConfig::ToMap() const
{
    TQKSQLValueMap map;
    map.Insert(QStringLiteral("EmailConfigID"), IdToText(m_id));
    map.Insert(QStringLiteral("Name"), m_key);
    // The comma is the only separator and is not escaped, so an address containing one comes back
    // as two.
    map.Insert(QStringLiteral("toAddresses"), m_toAddresses.join(QLatin1Char(',')));
    map.Insert(QStringLiteral("SMSAddress"), m_smsAddresses.join(QLatin1Char(',')));
    map.Insert(QStringLiteral("subject"), m_subject);
    map.Insert(QStringLiteral("message"), m_message);
    // The unit name goes with the number because FromMap would otherwise read the limit in
    // DefaultLimitUnit.
    map.Insert(QStringLiteral("resultLimit"), m_resultLimit.ToString(TConcentration::WithUnitName));
    return map;
}

bool TDeviceEmailConfig::FromMap(const TQKSQLValueMap &map)
{
    ReadIdAndKey(map);
    // Dropping empty parts makes "a,,b" two addresses and an empty column an empty list, not a
    // list of one empty string.
    m_toAddresses = map.Value(QStringLiteral("toAddresses"))
                        .split(QLatin1Char(','), Qt::SkipEmptyParts);
    m_smsAddresses = map.Value(QStringLiteral("SMSAddress"))
                         .split(QLatin1Char(','), Qt::SkipEmptyParts);
    m_subject = map.Value(QStringLiteral("subject"));
    m_message = map.Value(QStringLiteral("message"));
    m_resultLimit = TConcentration::FromString(map.Value(QStringLiteral("resultLimit")), 0.0,
                                               TUnitOfMeasure(DefaultLimitUnit));
    return IsValid();
}

bool TDeviceEmailConfig::IsValid() const
{
    return HasAnyAddress(m_toAddresses, m_smsAddresses);
}

bool TDeviceEmailConfig::HasAnyAddress(const QStringList &toAddresses,
                                       const QStringList &smsAddresses)
{
    // List size is not enough: a setter can store a list holding just "", which has one entry but
    // no recipient.
    for (const QString &address : toAddresses)
        if (!address.isEmpty())
            return true;
    for (const QString &address : smsAddresses)
        if (!address.isEmpty())
            return true;
    return false;
}

// Names are copied as they are now, so later changes to the device or location don't show here.
// The zone is requested even from a location whose name is empty, and the zone carried by the
// e-mail item is not consulted.
TDeviceEmailConfigFull::TDeviceEmailConfigFull(const TDeviceEmailConfig &email,
                                               const TDeviceConfig &device,
                                               const TLocationConfig &location,
                                               const QTimeZone &fallback)
    : m_emailConfig(email),
      m_deviceName(device.IsValid() ? device.GetKey() : QString()),
      m_locationName(location.IsValid() ? location.GetKey() : QString()),
      m_timeZone(location.GetTimezoneOrDefault(fallback))
{
}

} // namespace Database
} // namespace Quorvel
