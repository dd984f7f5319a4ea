#include "foundation/settings.h"

#include <QDateTime>
#include <QEvent>
#include <QVariant>

#include <cmath>

#include "foundation/secrets.h"
#include "foundation/settingskeys.h"

namespace Quorvel {
namespace Server {

namespace K = SettingsKeys;
using Database::TQKSQLSettings;
using Database::TQKSQLSettingsList;

namespace {

const QString kTimeFormat = QStringLiteral("HH:mm:ss");

const char *const kFactoryKeys[3] = {K::LoginFactoryMultiply, K::LoginFactoryAdd,
                                     K::LoginFactoryXor};
const char *const kPasswordKeys[3] = {K::LoginPasswordMultiply, K::LoginPasswordAdd,
                                      K::LoginPasswordXor};

QStringList DefaultTimezones()
{
    return {QStringLiteral("Australia/Adelaide"), QStringLiteral("Australia/Brisbane"),
            QStringLiteral("Australia/Broken_Hill"), QStringLiteral("Australia/Currie"),
            QStringLiteral("Australia/Darwin"), QStringLiteral("Australia/Hobart"),
            QStringLiteral("Australia/Lindeman"), QStringLiteral("Australia/Melbourne"),
            QStringLiteral("Australia/Perth"), QStringLiteral("Australia/Sydney"),
            QStringLiteral("Pacific/Auckland")};
}

// A 16-bit constant as typed: decimal or 0x hex.
bool ParseConstant(const QString &text, quint16 *value)
{
    const QString t = text.trimmed();
    bool ok = false;
    uint v = t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? t.mid(2).toUInt(&ok, 16)
                                                                    : t.toUInt(&ok, 10);
    if (!ok || v > 0xffff)
        return false;
    *value = quint16(v);
    return true;
}

} // namespace

TQVSSettings::TQVSSettings(const QString &fileName)
    : QSettings(fileName, QSettings::IniFormat), m_fileName(fileName)
{
    SetDefaults();
}

TQVSSettings::~TQVSSettings()
{
    Lock lock(m_mutex);
    sync();
}

bool TQVSSettings::event(QEvent *e)
{
    Lock lock(m_mutex);
    return QSettings::event(e);
}

void TQVSSettings::SyncToFile()
{
    Lock lock(m_mutex);
    sync();
}

/* Readers */

QString TQVSSettings::ReadText(const QString &key, const QString &defaultValue)
{
    if (!contains(key))
        return defaultValue;
    const QVariant v = value(key);
    // A hand-written value with unquoted commas reads as a list.
    if (v.type() == QVariant::StringList)
        return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}

bool TQVSSettings::ReadBool(const QString &key, bool defaultValue)
{
    if (!contains(key))
        return defaultValue;
    const QVariant v = value(key);
    if (v.type() == QVariant::Bool)
        return v.toBool();
    const QString t = v.toString().trimmed().toLower();
    if (t == QLatin1String("true"))
        return true;
    if (t == QLatin1String("false"))
        return false;
    bool ok = false;
    const int n = t.toInt(&ok);
    return ok ? n != 0 : defaultValue;
}

int TQVSSettings::ReadInt(const QString &key, int defaultValue)
{
    if (!contains(key))
        return defaultValue;
    bool ok = false;
    const int n = value(key).toString().trimmed().toInt(&ok);
    return ok ? n : defaultValue;
}

quint16 TQVSSettings::ReadPort(const QString &key)
{
    bool ok = false;
    const uint n = value(key).toString().trimmed().toUInt(&ok);
    return ok ? quint16(n & 0xffff) : quint16(0);
}

bool TQVSSettings::ReadSecret(const QString &key, QString *plain)
{
    return TryUnprotectSecretText(ReadText(key), plain);
}

void TQVSSettings::WriteSecret(const QString &key, const QString &plain)
{
    setValue(key, ProtectSecretText(plain));
}

/* Defaults */

void TQVSSettings::SetDefaults()
{
    Lock lock(m_mutex);
    auto absent = [this](const char *key) { return !contains(QLatin1String(key)); };

    // 1
    if (absent(K::SystemTimezone))
        SetSystemTimezone(QTimeZone::systemTimeZone());
    // 2
    if (absent(K::DevicePort))
        SetDevicePort(26001);
    if (absent(K::DeviceServerEncrypted))
        SetDeviceServerEncrypted(false);
    if (absent(K::DeviceServerPrivateKeyPath))
        SetDeviceServerPrivateKeyPath(QString());
    if (absent(K::DeviceServerCertificatePath))
        SetDeviceServerCertificatePath(QString());
    if (absent(K::DeviceServerSharedKey))
        SetDeviceServerSharedKey(QString());
    if (absent(K::DevicePayloadKey))
        SetDevicePayloadKey(QString());
    // 3
    if (absent(K::WebServerPort))
        SetWebServerPort(80);
    if (absent(K::WebServerEncryptedPort))
        SetWebServerEncryptedPort(443);
    if (absent(K::WebServerEnabled))
        SetWebServerEnabled(true);
    if (absent(K::WebServerEncryptedEnabled))
        SetWebServerEncryptedEnabled(false);
    if (absent(K::WebServerPrivateKeyPath))
        SetWebServerPrivateKeyPath(QString());
    if (absent(K::WebServerCertificatePath))
        SetWebServerCertificatePath(QString());
    // 4
    if (absent(K::SettingsPath)) {
        const int slash = m_fileName.lastIndexOf(QLatin1Char('/'));
        setValue(QLatin1String(K::SettingsPath),
                 slash < 0 ? QString() : m_fileName.left(slash + 1));
    }
    // 5
    if (absent(K::InstanceName))
        SetInstanceName(QStringLiteral("Default"));
    if (absent(K::EmailEnabled))
        SetEmailEnabled(false);
    // 6
    if (absent(K::UnitsOfMeasure))
        SetUnitsOfMeasure(TUnitOfMeasure(10));
    // 7: depends on the unit of step 6
    if (absent(K::ResultLimitUUM))
        SetResultLimitUUM(TConcentration(0.001, GetUnitsOfMeasure()));
    // 8
    if (absent(K::FollowUpEmailEnabled))
        SetFollowUpEmailEnabled(false);
    if (absent(K::FollowUpEmailPeriod))
        SetFollowUpEmailPeriod(2);
    // 9: depends on the settings path of step 4; only "db/type" is tested
    if (absent(K::DbType)) {
        TQKSQLSettings profile;
        profile.SetType(TQKSQLSettings::SQLite);
        profile.SetConnectionName(QStringLiteral("Server Default"));
        profile.SetDatabaseName(GetSettingsPath() + QStringLiteral("qvs.db"));
        profile.SetPort(0);
        SetDb(profile);
    }
    // 10: depends on step 9; a non-empty list is never touched
    {
        const int size = beginReadArray(QLatin1String(K::DbList));
        endArray();
        if (size <= 0) {
            TQKSQLSettingsList list;
            list.append(GetDb());
            SetDbList(list);
        }
    }
    // 11, 12: each record is written whole
    if (absent(K::SmtpAddress))
        SetSMTPConfig(TSMTPConfig::Placeholder());
    if (absent(K::EventLevel))
        SetServerEventEmailConfig(TServerEventEmailConfig::Placeholder());
    // 13
    if (absent(K::Timezones))
        SetTimezones(DefaultTimezones());
    // 14
    if (absent(K::MaintenanceTime))
        SetMaintenanceTime(QTime(3, 0, 0));
    if (absent(K::ClearOldImages))
        SetClearOldImages(false);
    if (absent(K::DaysToKeepImages))
        SetDaysToKeepImages(30);
    if (absent(K::ClearOldDeviceLogs))
        SetClearOldDeviceLogs(false);
    if (absent(K::DaysToKeepDeviceLogs))
        SetDaysToKeepDeviceLogs(30);
    if (absent(K::ClearOldSystemEventLogs))
        SetClearOldSystemEventLogs(true);
    if (absent(K::DaysToKeepSystemEventLogs))
        SetDaysToKeepSystemEventLogs(30);
    if (absent(K::EmailServerStatus))
        SetEmailServerStatus(true);
    // 15
    if (absent(K::DevicesAutoAdd))
        SetDevicesAutoAdd(true);
    if (absent(K::DevicesPhotoDownload))
        SetDevicesPhotoDownload(true);
    if (absent(K::WebAuthAuthenticate))
        SetWebAuthAuthenticate(false);
    // 16
    if (absent(K::ServiceFilePath))
        SetServiceFilePath(QString());
    // 17: the device login constants, empty until an administrator sets them
    for (const char *const *keys : {kFactoryKeys, kPasswordKeys})
        for (int i = 0; i < 3; ++i)
            if (absent(keys[i]))
                setValue(QLatin1String(keys[i]), QString());
}

/* Interface operations */

QString TQVSSettings::GetSettingsPath()
{
    Lock lock(m_mutex);
    return ReadText(QLatin1String(K::SettingsPath));
}

TUnitOfMeasure TQVSSettings::GetUnitsOfMeasure()
{
    Lock lock(m_mutex);
    return TUnitOfMeasure(ReadInt(QLatin1String(K::UnitsOfMeasure), 0));
}

void TQVSSettings::SetUnitsOfMeasure(TUnitOfMeasure unit)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::UnitsOfMeasure), unit.Index());
}

QStringList TQVSSettings::GetTimezones()
{
    Lock lock(m_mutex);
    return ReadText(QLatin1String(K::Timezones))
        .split(QLatin1Char(','), Qt::KeepEmptyParts, Qt::CaseSensitive);
}

void TQVSSettings::SetTimezones(const QStringList &zones)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::Timezones), zones.join(QLatin1Char(',')));
}

QTimeZone TQVSSettings::GetSystemTimezone()
{
    Lock lock(m_mutex);
    const QByteArray id = value(QLatin1String(K::SystemTimezone)).toByteArray().trimmed();
    if (!id.isEmpty() && QTimeZone::isTimeZoneIdAvailable(id)) {
        const QTimeZone zone(id);
        if (zone.isValid())
            return zone;
    }
    return TQVSettingsBase::GetSystemTimezone();
}

QByteArray TQVSSettings::GetSystemTimezoneId()
{
    Lock lock(m_mutex);
    const QByteArray id = value(QLatin1String(K::SystemTimezone)).toByteArray().trimmed();
    return id.isEmpty() ? TQVSettingsBase::GetSystemTimezone().id() : id;
}

void TQVSSettings::SetSystemTimezone(const QTimeZone &zone)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::SystemTimezone), zone.id());
}

TQKSQLSettingsList TQVSSettings::GetDbList()
{
    Lock lock(m_mutex);
    return Database::ReadSQLSettingsList(*this, QLatin1String(K::DbList));
}

void TQVSSettings::SetDbList(const TQKSQLSettingsList &list)
{
    Lock lock(m_mutex);
    Database::WriteSQLSettingsList(list, *this, QLatin1String(K::DbList));
}

TQKSQLSettings TQVSSettings::GetDb()
{
    Lock lock(m_mutex);
    return Database::ReadSQLSettings(*this, QLatin1String(K::Db));
}

void TQVSSettings::SetDb(const TQKSQLSettings &profile)
{
    Lock lock(m_mutex);
    Database::WriteSQLSettings(profile, *this, QLatin1String(K::Db));
}

QTime TQVSSettings::GetMaintenanceTimeLocal()
{
    Lock lock(m_mutex);
    const QTimeZone zone = GetSystemTimezone();
    const QDateTime now = QDateTime::currentDateTime().toTimeZone(zone);
    const QTime at = GetMaintenanceTime();
    if (!at.isValid())
        return QTime();
    return QDateTime(now.date(), at, zone).toLocalTime().time();
}

/* Result limit */

TConcentration TQVSSettings::GetResultLimitUUM()
{
    Lock lock(m_mutex);
    bool ok = false;
    double raw = value(QLatin1String(K::ResultLimitUUM)).toString().trimmed().toDouble(&ok);
    if (!ok)
        raw = 0.0;
    return TConcentration::FromRaw(TConcentration::ClampRaw(raw), GetUnitsOfMeasure());
}

void TQVSSettings::SetResultLimitUUM(const TConcentration &limit)
{
    Lock lock(m_mutex);
    const double raw = TConcentration::ClampRaw(limit.Raw());
    setValue(QLatin1String(K::ResultLimitUUM), qint64(std::trunc(raw)));
}

/* Device listener */

quint16 TQVSSettings::GetDevicePort()
{
    Lock lock(m_mutex);
    return ReadPort(QLatin1String(K::DevicePort));
}

void TQVSSettings::SetDevicePort(quint16 port)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::DevicePort), uint(port));
}

bool TQVSSettings::GetDeviceServerEncrypted()
{
    Lock lock(m_mutex);
    return ReadBool(QLatin1String(K::DeviceServerEncrypted), false);
}

void TQVSSettings::SetDeviceServerEncrypted(bool encrypted)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::DeviceServerEncrypted), encrypted);
}

QString TQVSSettings::GetDeviceServerPrivateKeyPath()
{
    Lock lock(m_mutex);
    return ReadText(QLatin1String(K::DeviceServerPrivateKeyPath));
}

void TQVSSettings::SetDeviceServerPrivateKeyPath(const QString &path)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::DeviceServerPrivateKeyPath), path);
}

QString TQVSSettings::GetDeviceServerCertificatePath()
{
    Lock lock(m_mutex);
    return ReadText(QLatin1String(K::DeviceServerCertificatePath));
}

void TQVSSettings::SetDeviceServerCertificatePath(const QString &path)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::DeviceServerCertificatePath), path);
}

QString TQVSSettings::GetDeviceServerSharedKey()
{
    QString key;
    TryGetDeviceServerSharedKey(&key);
    return key;
}

bool TQVSSettings::TryGetDeviceServerSharedKey(QString *key)
{
    Lock lock(m_mutex);
    return ReadSecret(QLatin1String(K::DeviceServerSharedKey), key);
}

void TQVSSettings::SetDeviceServerSharedKey(const QString &key)
{
    Lock lock(m_mutex);
    WriteSecret(QLatin1String(K::DeviceServerSharedKey), key);
}

QString TQVSSettings::GetDevicePayloadKey()
{
    QString key;
    TryGetDevicePayloadKey(&key);
    return key;
}

bool TQVSSettings::TryGetDevicePayloadKey(QString *key)
{
    Lock lock(m_mutex);
    return ReadSecret(QLatin1String(K::DevicePayloadKey), key);
}

void TQVSSettings::SetDevicePayloadKey(const QString &key)
{
    Lock lock(m_mutex);
    WriteSecret(QLatin1String(K::DevicePayloadKey), key);
}

/* Login constants */

bool TQVSSettings::ReadLoginConstants(const char *const keys[3], TLoginAnswerConstants *constants)
{
    *constants = TLoginAnswerConstants();
    quint16 values[3] = {};
    bool configured = true;
    for (int i = 0; i < 3; ++i) {
        QString text;
        if (!ReadSecret(QLatin1String(keys[i]), &text))
            return false;
        if (!ParseConstant(text, &values[i]))
            configured = false;
        text.fill(QLatin1Char(' '));
    }
    if (configured) {
        constants->configured = true;
        constants->multiply = values[0];
        constants->add = values[1];
        constants->xorMask = values[2];
    }
    return true;
}

void TQVSSettings::WriteLoginConstants(const char *const keys[3],
                                       const TLoginAnswerConstants &constants)
{
    const quint16 values[3] = {constants.multiply, constants.add, constants.xorMask};
    for (int i = 0; i < 3; ++i)
        WriteSecret(QLatin1String(keys[i]),
                    constants.configured ? QString::number(values[i]) : QString());
}

TLoginAnswerConstants TQVSSettings::GetFactoryLoginConstants()
{
    TLoginAnswerConstants c;
    TryGetFactoryLoginConstants(&c);
    return c;
}

bool TQVSSettings::TryGetFactoryLoginConstants(TLoginAnswerConstants *constants)
{
    Lock lock(m_mutex);
    return ReadLoginConstants(kFactoryKeys, constants);
}

void TQVSSettings::SetFactoryLoginConstants(const TLoginAnswerConstants &constants)
{
    Lock lock(m_mutex);
    WriteLoginConstants(kFactoryKeys, constants);
}

TLoginAnswerConstants TQVSSettings::GetPasswordLoginConstants()
{
    TLoginAnswerConstants c;
    TryGetPasswordLoginConstants(&c);
    return c;
}

bool TQVSSettings::TryGetPasswordLoginConstants(TLoginAnswerConstants *constants)
{
    Lock lock(m_mutex);
    return ReadLoginConstants(kPasswordKeys, constants);
}

void TQVSSettings::SetPasswordLoginConstants(const TLoginAnswerConstants &constants)
{
    Lock lock(m_mutex);
    WriteLoginConstants(kPasswordKeys, constants);
}

/* Web servers */

quint16 TQVSSettings::GetWebServerPort()
{
    Lock lock(m_mutex);
    return ReadPort(QLatin1String(K::WebServerPort));
}

void TQVSSettings::SetWebServerPort(quint16 port)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::WebServerPort), uint(port));
}

quint16 TQVSSettings::GetWebServerEncryptedPort()
{
    Lock lock(m_mutex);
    return ReadPort(QLatin1String(K::WebServerEncryptedPort));
}

void TQVSSettings::SetWebServerEncryptedPort(quint16 port)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::WebServerEncryptedPort), uint(port));
}

bool TQVSSettings::GetWebServerEnabled()
{
    Lock lock(m_mutex);
    return ReadBool(QLatin1String(K::WebServerEnabled), false);
}

void TQVSSettings::SetWebServerEnabled(bool enabled)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::WebServerEnabled), enabled);
}

bool TQVSSettings::GetWebServerEncryptedEnabled()
{
    Lock lock(m_mutex);
    return ReadBool(QLatin1String(K::WebServerEncryptedEnabled), false);
}

void TQVSSettings::SetWebServerEncryptedEnabled(bool enabled)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::WebServerEncryptedEnabled), enabled);
}

QString TQVSSettings::GetWebServerPrivateKeyPath()
{
    Lock lock(m_mutex);
    return ReadText(QLatin1String(K::WebServerPrivateKeyPath));
}

void TQVSSettings::SetWebServerPrivateKeyPath(const QString &path)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::WebServerPrivateKeyPath), path);
}

QString TQVSSettings::GetWebServerCertificatePath()
{
    Lock lock(m_mutex);
    return ReadText(QLatin1String(K::WebServerCertificatePath));
}

void TQVSSettings::SetWebServerCertificatePath(const QString &path)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::WebServerCertificatePath), path);
}

QString TQVSSettings::GetWebPagePath()
{
    Lock lock(m_mutex);
    return ReadText(QLatin1String(K::WebPagePath));
}

/* Service and controller */

int TQVSSettings::GetCreatedDefaultRecoveryOptions()
{
    Lock lock(m_mutex);
    return ReadInt(QLatin1String(K::CreatedDefaultRecoveryOptions), 0);
}

bool TQVSSettings::HasCreatedDefaultRecoveryOptions()
{
    Lock lock(m_mutex);
    return contains(QLatin1String(K::CreatedDefaultRecoveryOptions));
}

void TQVSSettings::SetCreatedDefaultRecoveryOptions(int value)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::CreatedDefaultRecoveryOptions), value);
}

QString TQVSSettings::GetServiceFilePath()
{
    Lock lock(m_mutex);
    return ReadText(QLatin1String(K::ServiceFilePath));
}

void TQVSSettings::SetServiceFilePath(const QString &path)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::ServiceFilePath), path);
}

bool TQVSSettings::GetAllowInstalling()
{
    Lock lock(m_mutex);
    return ReadBool(QLatin1String(K::AllowInstalling), false);
}

QString TQVSSettings::GetInstanceName()
{
    Lock lock(m_mutex);
    return ReadText(QLatin1String(K::InstanceName));
}

void TQVSSettings::SetInstanceName(const QString &name)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::InstanceName), name);
}

/* E-mail */

bool TQVSSettings::GetEmailEnabled()
{
    Lock lock(m_mutex);
    return ReadBool(QLatin1String(K::EmailEnabled), false);
}

void TQVSSettings::SetEmailEnabled(bool enabled)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::EmailEnabled), enabled);
}

bool TQVSSettings::GetFollowUpEmailEnabled()
{
    Lock lock(m_mutex);
    return ReadBool(QLatin1String(K::FollowUpEmailEnabled), false);
}

void TQVSSettings::SetFollowUpEmailEnabled(bool enabled)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::FollowUpEmailEnabled), enabled);
}

int TQVSSettings::GetFollowUpEmailPeriod()
{
    Lock lock(m_mutex);
    return ReadInt(QLatin1String(K::FollowUpEmailPeriod), 0);
}

void TQVSSettings::SetFollowUpEmailPeriod(int hours)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::FollowUpEmailPeriod), hours);
}

TSMTPConfig TQVSSettings::GetSMTPConfig()
{
    Lock lock(m_mutex);
    TSMTPConfig c;
    c.address = ReadText(QLatin1String(K::SmtpAddress));
    c.port = ReadPort(QLatin1String(K::SmtpPort));
    c.userName = ReadText(QLatin1String(K::SmtpUsername));
    c.passwordUnreadable = !ReadSecret(QLatin1String(K::SmtpPassword), &c.password);
    c.authenticate = ReadBool(QLatin1String(K::SmtpAuthenticate), false);
    c.encryption = ReadInt(QLatin1String(K::SmtpEncryption), 0);
    c.fromAddress = ReadText(QLatin1String(K::ErrorFromAddress));
    return c;
}

void TQVSSettings::SetSMTPConfig(const TSMTPConfig &config)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::SmtpAddress), config.address);
    setValue(QLatin1String(K::SmtpPort), int(config.port));
    setValue(QLatin1String(K::SmtpUsername), config.userName);
    // An unreadable password that was not replaced stays as stored, so that
    // saving other fields does not destroy it.
    if (!(config.passwordUnreadable && config.password.isEmpty()))
        WriteSecret(QLatin1String(K::SmtpPassword), config.password);
    setValue(QLatin1String(K::SmtpAuthenticate), config.authenticate);
    setValue(QLatin1String(K::SmtpEncryption), config.encryption);
    setValue(QLatin1String(K::ErrorFromAddress), config.fromAddress);
}

TServerEventEmailConfig TQVSSettings::GetServerEventEmailConfig()
{
    Lock lock(m_mutex);
    TServerEventEmailConfig c;
    c.eventLevel = TServerEventEmailConfig::NormalisedEventLevel(
        ReadInt(QLatin1String(K::EventLevel), 0));
    c.toAddresses = ReadText(QLatin1String(K::ErrorToAddresses))
                        .split(QLatin1Char(','), Qt::KeepEmptyParts, Qt::CaseSensitive);
    c.subject = ReadText(QLatin1String(K::EventSubject));
    return c;
}

void TQVSSettings::SetServerEventEmailConfig(const TServerEventEmailConfig &config)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::EventLevel), config.eventLevel);
    setValue(QLatin1String(K::ErrorToAddresses), config.toAddresses.join(QLatin1Char(',')));
    setValue(QLatin1String(K::EventSubject), config.subject);
}

/* Daily maintenance */

QTime TQVSSettings::GetMaintenanceTime()
{
    Lock lock(m_mutex);
    const QString text = ReadText(QLatin1String(K::MaintenanceTime), QStringLiteral("03:00:00"));
    return QTime::fromString(text.trimmed(), Qt::ISODate);
}

void TQVSSettings::SetMaintenanceTime(const QTime &time)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::MaintenanceTime), time.toString(kTimeFormat));
}

bool TQVSSettings::GetClearOldImages()
{
    Lock lock(m_mutex);
    return ReadBool(QLatin1String(K::ClearOldImages), false);
}

void TQVSSettings::SetClearOldImages(bool clear)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::ClearOldImages), clear);
}

int TQVSSettings::GetDaysToKeepImages()
{
    Lock lock(m_mutex);
    return ReadInt(QLatin1String(K::DaysToKeepImages), 30);
}

void TQVSSettings::SetDaysToKeepImages(int days)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::DaysToKeepImages), days);
}

bool TQVSSettings::GetClearOldDeviceLogs()
{
    Lock lock(m_mutex);
    return ReadBool(QLatin1String(K::ClearOldDeviceLogs), false);
}

void TQVSSettings::SetClearOldDeviceLogs(bool clear)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::ClearOldDeviceLogs), clear);
}

int TQVSSettings::GetDaysToKeepDeviceLogs()
{
    Lock lock(m_mutex);
    return ReadInt(QLatin1String(K::DaysToKeepDeviceLogs), 30);
}

void TQVSSettings::SetDaysToKeepDeviceLogs(int days)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::DaysToKeepDeviceLogs), days);
}

bool TQVSSettings::GetClearOldSystemEventLogs()
{
    Lock lock(m_mutex);
    return ReadBool(QLatin1String(K::ClearOldSystemEventLogs), false);
}

void TQVSSettings::SetClearOldSystemEventLogs(bool clear)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::ClearOldSystemEventLogs), clear);
}

int TQVSSettings::GetDaysToKeepSystemEventLogs()
{
    Lock lock(m_mutex);
    return ReadInt(QLatin1String(K::DaysToKeepSystemEventLogs), 30);
}

void TQVSSettings::SetDaysToKeepSystemEventLogs(int days)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::DaysToKeepSystemEventLogs), days);
}

bool TQVSSettings::GetEmailServerStatus()
{
    Lock lock(m_mutex);
    return ReadBool(QLatin1String(K::EmailServerStatus), true);
}

void TQVSSettings::SetEmailServerStatus(bool send)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::EmailServerStatus), send);
}

/* Devices and web users */

bool TQVSSettings::GetDevicesAutoAdd()
{
    Lock lock(m_mutex);
    return ReadBool(QLatin1String(K::DevicesAutoAdd), true);
}

void TQVSSettings::SetDevicesAutoAdd(bool autoAdd)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::DevicesAutoAdd), autoAdd);
}

bool TQVSSettings::GetDevicesPhotoDownload()
{
    Lock lock(m_mutex);
    return ReadBool(QLatin1String(K::DevicesPhotoDownload), true);
}

void TQVSSettings::SetDevicesPhotoDownload(bool download)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::DevicesPhotoDownload), download);
}

bool TQVSSettings::GetWebAuthAuthenticate()
{
    Lock lock(m_mutex);
    return ReadBool(QLatin1String(K::WebAuthAuthenticate), false);
}

void TQVSSettings::SetWebAuthAuthenticate(bool authenticate)
{
    Lock lock(m_mutex);
    setValue(QLatin1String(K::WebAuthAuthenticate), authenticate);
}

QList<TWebUser> TQVSSettings::GetWebAuthUsers()
{
    Lock lock(m_mutex);
    QList<TWebUser> users;
    const int size = beginReadArray(QLatin1String(K::WebAuthUsers));
    for (int i = 0; i < size; ++i) {
        setArrayIndex(i);
        const QString password = ReadText(QStringLiteral("password"));
        const QString name = ReadText(QStringLiteral("username"));
        const TWebUser user(name, password, true);
        if (user.IsValid())
            users.append(user);
    }
    endArray();
    return users;
}

void TQVSSettings::SetWebAuthUsers(const QList<TWebUser> &users)
{
    Lock lock(m_mutex);
    remove(QLatin1String(K::WebAuthUsers));
    beginWriteArray(QLatin1String(K::WebAuthUsers));
    for (int i = 0; i < users.size(); ++i) {
        setArrayIndex(i);
        setValue(QStringLiteral("username"), users.at(i).GetUserName());
        setValue(QStringLiteral("password"), users.at(i).GetPasswordHash());
    }
    endArray();
}

} // namespace Server
} // namespace Quorvel
