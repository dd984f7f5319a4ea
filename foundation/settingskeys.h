// Settings keys: one table of every key of QuorvelServer.ini with its type,
// the default a new file gets, the default a getter gives and whether the
// value is a secret.
//
// The ini file is shared by the server, the controller and administrators who
// edit it by hand, so these spellings and defaults are a file format: keys
// are case-sensitive on Linux and must be written and read exactly as here.
// TQVSSettings (foundation/settings.h) is the only code that reads or writes
// them: its SetDefaults walks the table, and each named getter and setter
// takes its key's row. A new plain key (Bool, Int, Port, Text) needs only
// its name and its row here: TQVSSettings reads and writes it by name
// (GetBoolSetting, GetIntSetting, GetPortSetting, GetTextSetting,
// GetSetting, SetSetting), and the settings tests walk every such row; the
// server configuration dialog shows it by one row of its table of fields
// (widget and key). Other modules use the table only to list or mask values.
#pragma once

#include <QString>

#include <cstring>
#include <string_view>

namespace Quorvel {
namespace SettingsKeys {

// Keys without a group
inline constexpr char SettingsPath[] = "settingsPath";
inline constexpr char UnitsOfMeasure[] = "unitsOfMeasure";
inline constexpr char ResultLimitUUM[] = "resultLimitUUM";
inline constexpr char Timezones[] = "timezones";
inline constexpr char SystemTimezone[] = "systemTimezone";
inline constexpr char Db[] = "db";
inline constexpr char DbType[] = "db/type";
inline constexpr char DbList[] = "dbList";
inline constexpr char DevicePort[] = "devicePort";
inline constexpr char DeviceServerEncrypted[] = "deviceServerEncrypted";
inline constexpr char DeviceServerPrivateKeyPath[] = "deviceServerPrivateKeyPath";
inline constexpr char DeviceServerCertificatePath[] = "deviceServerCertificatePath";
inline constexpr char DeviceServerSharedKey[] = "deviceServerSharedKey";
inline constexpr char DevicePayloadKey[] = "devicePayloadKey";
inline constexpr char WebServerPort[] = "webServerPort";
inline constexpr char WebServerEncryptedPort[] = "webServerEncryptedPort";
inline constexpr char WebServerEnabled[] = "webServerEnabled";
inline constexpr char WebServerEncryptedEnabled[] = "webServerEncryptedEnabled";
inline constexpr char WebServerPrivateKeyPath[] = "webServerPrivateKeyPath";
inline constexpr char WebServerCertificatePath[] = "webServerCertificatePath";
inline constexpr char WebPagePath[] = "webPagePath";
inline constexpr char CreatedDefaultRecoveryOptions[] = "createdDefaultRecoveryOptions";
inline constexpr char FollowUpEmailEnabled[] = "followUpEmailEnabled";
inline constexpr char FollowUpEmailPeriod[] = "followUpEmailPeriod";
inline constexpr char ServiceFilePath[] = "serviceFilePath";
inline constexpr char AllowInstalling[] = "allowInstalling";
inline constexpr char InstanceName[] = "instanceName";

// Group "email"
inline constexpr char EmailEnabled[] = "email/enabled";
inline constexpr char SmtpAddress[] = "email/smtpAddress";
inline constexpr char SmtpPort[] = "email/smtpPort";
inline constexpr char SmtpUsername[] = "email/smtpUsername";
inline constexpr char SmtpPassword[] = "email/smtpPassword";
inline constexpr char SmtpAuthenticate[] = "email/smtpAuthenticate";
inline constexpr char SmtpEncryption[] = "email/smtpEncryption";
inline constexpr char ErrorFromAddress[] = "email/errorFromAddress";
inline constexpr char EventLevel[] = "email/eventLevel";
inline constexpr char ErrorToAddresses[] = "email/errorToAddresses";
inline constexpr char EventSubject[] = "email/eventSubject";

// Group "maintenance"
inline constexpr char MaintenanceTime[] = "maintenance/time";
inline constexpr char ClearOldImages[] = "maintenance/clearOldImages";
inline constexpr char DaysToKeepImages[] = "maintenance/daysToKeepImages";
inline constexpr char ClearOldDeviceLogs[] = "maintenance/clearOldDeviceLogs";
inline constexpr char DaysToKeepDeviceLogs[] = "maintenance/daysToKeepDeviceLogs";
inline constexpr char ClearOldSystemEventLogs[] = "maintenance/clearOldSystemEventLogs";
inline constexpr char DaysToKeepSystemEventLogs[] = "maintenance/daysToKeepSystemEventLogs";
inline constexpr char EmailServerStatus[] = "maintenance/emailServerStatus";

// Groups "devices" and "webAuth"
inline constexpr char DevicesAutoAdd[] = "devices/autoAdd";
inline constexpr char DevicesPhotoDownload[] = "devices/photoDownload";
inline constexpr char WebAuthAuthenticate[] = "webAuth/authenticate";
inline constexpr char WebAuthUsers[] = "webAuth/Users";

// Group "deviceLogin": the 16-bit constants of the devices' login answers.
// The devices define them; they are configuration, never built in.
inline constexpr char LoginFactoryMultiply[] = "deviceLogin/factoryMultiply";
inline constexpr char LoginFactoryAdd[] = "deviceLogin/factoryAdd";
inline constexpr char LoginFactoryXor[] = "deviceLogin/factoryXor";
inline constexpr char LoginPasswordMultiply[] = "deviceLogin/passwordMultiply";
inline constexpr char LoginPasswordAdd[] = "deviceLogin/passwordAdd";
inline constexpr char LoginPasswordXor[] = "deviceLogin/passwordXor";

/** How a value is stored and read. */
enum class TSettingType : unsigned char {
    Text,        // text as written
    Bool,        // true or false (a number typed by hand: non-zero is true)
    Int,         // decimal integer
    Port,        // decimal integer 0..65535; anything else reads as unreadable
    Number,      // decimal number, written truncated to an integer
    TimeOfDay,   // "HH:mm:ss" (also "HH:mm")
    ZoneId,      // byte array holding one IANA zone id
    TextList,    // texts joined by ","
    Profile,     // group: one database connection profile
    ProfileList, // array of database connection profiles
    UserList,    // array of web users (name and password digest)
};

/** What SetDefaults does when the key is absent. */
enum class TSettingFill : unsigned char {
    Written,  // writes the row's written default
    Computed, // works the value out: the settings folder, the machine's zone,
              // the result limit in the file's unit, the database profiles
    Never,    // writes nothing
};

struct TSettingKey
{
    const char *name;
    TSettingType type;
    TSettingFill fill;
    /** The text SetDefaults writes (Written rows), as the type stores it. */
    const char *written;
    /** What the getter gives when the key is absent or does not convert,
     *  as text of the type ("" for an empty text or list; for the zone, the
     *  machine's own zone). */
    const char *absent;
    /** Stored only in the protected form of foundation/secrets.h, and never
     *  shown. */
    bool secret;
    /** The key whose absence makes SetDefaults write this one; nullptr: the
     *  key itself. The e-mail records are written whole or not at all. */
    const char *writtenWhenAbsent = nullptr;
};

// Short names for the rows below.
using T = TSettingType;
using F = TSettingFill;

/** Every key of the file, in the order SetDefaults fills them (a row may
 *  use the values of the rows above it). */
inline constexpr TSettingKey kSettingKeys[] = {
    {SystemTimezone, T::ZoneId, F::Computed, "", "", false},
    {DevicePort, T::Port, F::Written, "26001", "0", false},
    {DeviceServerEncrypted, T::Bool, F::Written, "false", "false", false},
    {DeviceServerPrivateKeyPath, T::Text, F::Written, "", "", false},
    {DeviceServerCertificatePath, T::Text, F::Written, "", "", false},
    {DeviceServerSharedKey, T::Text, F::Written, "", "", true},
    {DevicePayloadKey, T::Text, F::Written, "", "", true},
    {WebServerPort, T::Port, F::Written, "80", "0", false},
    {WebServerEncryptedPort, T::Port, F::Written, "443", "0", false},
    {WebServerEnabled, T::Bool, F::Written, "true", "false", false},
    {WebServerEncryptedEnabled, T::Bool, F::Written, "false", "false", false},
    {WebServerPrivateKeyPath, T::Text, F::Written, "", "", false},
    {WebServerCertificatePath, T::Text, F::Written, "", "", false},
    {SettingsPath, T::Text, F::Computed, "", "", false},
    {InstanceName, T::Text, F::Written, "Default", "", false},
    {EmailEnabled, T::Bool, F::Written, "false", "false", false},
    {UnitsOfMeasure, T::Int, F::Written, "10", "0", false},
    {ResultLimitUUM, T::Number, F::Computed, "", "0", false},
    {FollowUpEmailEnabled, T::Bool, F::Written, "false", "false", false},
    {FollowUpEmailPeriod, T::Int, F::Written, "2", "0", false},
    {Db, T::Profile, F::Computed, "", "", false, DbType},
    {DbList, T::ProfileList, F::Computed, "", "", false},
    // The SMTP record: a new file gets a placeholder server (example names,
    // a made-up password) so the administrator sees the expected form.
    {SmtpAddress, T::Text, F::Written, "smtp.example.com", "", false, SmtpAddress},
    {SmtpPort, T::Port, F::Written, "465", "0", false, SmtpAddress},
    {SmtpUsername, T::Text, F::Written, "server@example.com", "", false, SmtpAddress},
    {SmtpPassword, T::Text, F::Written, "Quillon5738", "", true, SmtpAddress},
    {SmtpAuthenticate, T::Bool, F::Written, "true", "false", false, SmtpAddress},
    {SmtpEncryption, T::Int, F::Written, "1", "0", false, SmtpAddress},
    {ErrorFromAddress, T::Text, F::Written, "server@example.com", "", false, SmtpAddress},
    // The server-event e-mail record.
    {EventLevel, T::Int, F::Written, "2", "0", false, EventLevel},
    {ErrorToAddresses, T::TextList, F::Written, "admin@example.com,support@example.com", "", false,
     EventLevel},
    {EventSubject, T::Text, F::Written, "", "", false, EventLevel},
    {Timezones, T::TextList, F::Written,
     "Australia/Adelaide,Australia/Brisbane,Australia/Broken_Hill,Australia/Currie,"
     "Australia/Darwin,Australia/Hobart,Australia/Lindeman,Australia/Melbourne,"
     "Australia/Perth,Australia/Sydney,Pacific/Auckland",
     "", false},
    {MaintenanceTime, T::TimeOfDay, F::Written, "03:00:00", "03:00:00", false},
    {ClearOldImages, T::Bool, F::Written, "false", "false", false},
    {DaysToKeepImages, T::Int, F::Written, "30", "30", false},
    {ClearOldDeviceLogs, T::Bool, F::Written, "false", "false", false},
    {DaysToKeepDeviceLogs, T::Int, F::Written, "30", "30", false},
    {ClearOldSystemEventLogs, T::Bool, F::Written, "true", "false", false},
    {DaysToKeepSystemEventLogs, T::Int, F::Written, "30", "30", false},
    {EmailServerStatus, T::Bool, F::Written, "true", "true", false},
    {DevicesAutoAdd, T::Bool, F::Written, "true", "true", false},
    {DevicesPhotoDownload, T::Bool, F::Written, "true", "true", false},
    {WebAuthAuthenticate, T::Bool, F::Written, "false", "false", false},
    {ServiceFilePath, T::Text, F::Written, "", "", false},
    // Empty until an administrator sets them.
    {LoginFactoryMultiply, T::Text, F::Written, "", "", true},
    {LoginFactoryAdd, T::Text, F::Written, "", "", true},
    {LoginFactoryXor, T::Text, F::Written, "", "", true},
    {LoginPasswordMultiply, T::Text, F::Written, "", "", true},
    {LoginPasswordAdd, T::Text, F::Written, "", "", true},
    {LoginPasswordXor, T::Text, F::Written, "", "", true},
    // Set by hand or by a program, never by the defaults.
    {WebPagePath, T::Text, F::Never, "", "", false},
    {CreatedDefaultRecoveryOptions, T::Int, F::Never, "", "0", false},
    {AllowInstalling, T::Bool, F::Never, "", "false", false},
    {WebAuthUsers, T::UserList, F::Never, "", "", false},
};

/** The row of a key, or nullptr for a name that is not in the table. */
constexpr const TSettingKey *FindSettingKey(std::string_view name)
{
    for (const TSettingKey &key : kSettingKeys)
        if (name == key.name)
            return &key;
    return nullptr;
}

/** The row of a key the program names itself (aborts on a name that is not
 *  in the table, which the settings tests would catch first). */
const TSettingKey &SettingKey(const char *name);

/** True for a key (as QSettings::allKeys lists it) whose value must never be
 *  shown: the secret rows above, every profile password ("db/password",
 *  "dbList/2/password") and every web-user digest ("webAuth/Users/1/password").
 *  A key that is not in the table is hidden when its name suggests a secret
 *  (a password, key, secret, login constant or digest). */
bool IsSecretSettingsKey(const QString &key);

} // namespace SettingsKeys
} // namespace Quorvel
