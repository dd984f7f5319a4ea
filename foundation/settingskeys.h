// Settings keys: the names under which QuorvelServer.ini stores each value.
//
// The ini file is shared by the server, the controller and administrators who
// edit it by hand, so these spellings are a file format: keys are
// case-sensitive on Linux and must be written and read exactly as here.
// TQVSSettings (foundation/settings.h) is the only code that reads or writes
// them; other modules use the names only to list or mask values.
#pragma once

#include <QStringList>

namespace Quorvel {
namespace SettingsKeys {

// Keys without a group
constexpr const char SettingsPath[] = "settingsPath";
constexpr const char UnitsOfMeasure[] = "unitsOfMeasure";
constexpr const char ResultLimitUUM[] = "resultLimitUUM";
constexpr const char Timezones[] = "timezones";
constexpr const char SystemTimezone[] = "systemTimezone";
constexpr const char Db[] = "db";
constexpr const char DbType[] = "db/type";
constexpr const char DbList[] = "dbList";
constexpr const char DevicePort[] = "devicePort";
constexpr const char DeviceServerEncrypted[] = "deviceServerEncrypted";
constexpr const char DeviceServerPrivateKeyPath[] = "deviceServerPrivateKeyPath";
constexpr const char DeviceServerCertificatePath[] = "deviceServerCertificatePath";
constexpr const char DeviceServerSharedKey[] = "deviceServerSharedKey";
constexpr const char DevicePayloadKey[] = "devicePayloadKey";
constexpr const char WebServerPort[] = "webServerPort";
constexpr const char WebServerEncryptedPort[] = "webServerEncryptedPort";
constexpr const char WebServerEnabled[] = "webServerEnabled";
constexpr const char WebServerEncryptedEnabled[] = "webServerEncryptedEnabled";
constexpr const char WebServerPrivateKeyPath[] = "webServerPrivateKeyPath";
constexpr const char WebServerCertificatePath[] = "webServerCertificatePath";
constexpr const char WebPagePath[] = "webPagePath";
constexpr const char CreatedDefaultRecoveryOptions[] = "createdDefaultRecoveryOptions";
constexpr const char FollowUpEmailEnabled[] = "followUpEmailEnabled";
constexpr const char FollowUpEmailPeriod[] = "followUpEmailPeriod";
constexpr const char ServiceFilePath[] = "serviceFilePath";
constexpr const char AllowInstalling[] = "allowInstalling";
constexpr const char InstanceName[] = "instanceName";

// Group "email"
constexpr const char EmailEnabled[] = "email/enabled";
constexpr const char SmtpAddress[] = "email/smtpAddress";
constexpr const char SmtpPort[] = "email/smtpPort";
constexpr const char SmtpUsername[] = "email/smtpUsername";
constexpr const char SmtpPassword[] = "email/smtpPassword";
constexpr const char SmtpAuthenticate[] = "email/smtpAuthenticate";
constexpr const char SmtpEncryption[] = "email/smtpEncryption";
constexpr const char ErrorFromAddress[] = "email/errorFromAddress";
constexpr const char EventLevel[] = "email/eventLevel";
constexpr const char ErrorToAddresses[] = "email/errorToAddresses";
constexpr const char EventSubject[] = "email/eventSubject";

// Group "maintenance"
constexpr const char MaintenanceTime[] = "maintenance/time";
constexpr const char ClearOldImages[] = "maintenance/clearOldImages";
constexpr const char DaysToKeepImages[] = "maintenance/daysToKeepImages";
constexpr const char ClearOldDeviceLogs[] = "maintenance/clearOldDeviceLogs";
constexpr const char DaysToKeepDeviceLogs[] = "maintenance/daysToKeepDeviceLogs";
constexpr const char ClearOldSystemEventLogs[] = "maintenance/clearOldSystemEventLogs";
constexpr const char DaysToKeepSystemEventLogs[] = "maintenance/daysToKeepSystemEventLogs";
constexpr const char EmailServerStatus[] = "maintenance/emailServerStatus";

// Groups "devices" and "webAuth"
constexpr const char DevicesAutoAdd[] = "devices/autoAdd";
constexpr const char DevicesPhotoDownload[] = "devices/photoDownload";
constexpr const char WebAuthAuthenticate[] = "webAuth/authenticate";
constexpr const char WebAuthUsers[] = "webAuth/Users";

// Group "deviceLogin": the 16-bit constants of the devices' login answers.
// The devices define them; they are configuration, never built in.
constexpr const char LoginFactoryMultiply[] = "deviceLogin/factoryMultiply";
constexpr const char LoginFactoryAdd[] = "deviceLogin/factoryAdd";
constexpr const char LoginFactoryXor[] = "deviceLogin/factoryXor";
constexpr const char LoginPasswordMultiply[] = "deviceLogin/passwordMultiply";
constexpr const char LoginPasswordAdd[] = "deviceLogin/passwordAdd";
constexpr const char LoginPasswordXor[] = "deviceLogin/passwordXor";

/** Keys whose values are stored in the protected form of
 *  foundation/secrets.h (the connection profiles' "password" entries are
 *  secrets too; see IsSecretSettingsKey). */
inline QStringList SecretKeys()
{
    return {DeviceServerSharedKey, DevicePayloadKey, SmtpPassword,
            LoginFactoryMultiply, LoginFactoryAdd, LoginFactoryXor,
            LoginPasswordMultiply, LoginPasswordAdd, LoginPasswordXor};
}

/** True for a key (as QSettings::allKeys lists it) whose value must never be
 *  shown: the secrets above, every profile password ("db/password",
 *  "dbList/2/password") and every web-user digest ("webAuth/Users/1/password"). */
inline bool IsSecretSettingsKey(const QString &key)
{
    return SecretKeys().contains(key) || key == QLatin1String("password")
           || key.endsWith(QLatin1String("/password"));
}

} // namespace SettingsKeys
} // namespace Quorvel
