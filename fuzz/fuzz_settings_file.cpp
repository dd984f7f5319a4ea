// Fuzz target: the settings file as the programs read it. The input is
// written as QuorvelServer.ini and opened through TQVSSettings, then every
// getter runs, with the decoding of every protected secret (the device keys,
// the login constants, the SMTP password, the profile passwords) under a
// fixed machine key. A secret that cannot be read is reported so and is
// empty, never the stored text; the raw input is also decoded as a stored
// secret. QV_FUZZ_WRITE_SEEDS=<folder> writes seed files with secrets
// protected under that key and exits.
#include "foundation/secrets.h"
#include "foundation/settings.h"
#include "platform/dataprotection.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sys/time.h>

using Quorvel::Server::TQVSSettings;

namespace {

QTemporaryDir *g_dir = nullptr;

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        abort();
}

// A secret read by its Try form: false means "cannot be read", and then the
// value is empty; a readable value is never the stored protected text.
void CheckSecret(bool readable, const QString &plain)
{
    if (!readable && !plain.isEmpty())
        abort();
    if (Quorvel::IsProtectedSecretText(plain))
        abort();
}

void ReadEverything(TQVSSettings &s)
{
    QString text;
    CheckSecret(s.TryGetDeviceServerSharedKey(&text), text);
    CheckSecret(s.TryGetDevicePayloadKey(&text), text);
    for (const char *key : {"deviceServerSharedKey", "devicePayloadKey", "email/smtpPassword",
                            "deviceLogin/factoryMultiply", "deviceLogin/passwordXor"}) {
        text = QStringLiteral("stale");
        CheckSecret(s.TryGetSecretSetting(QString::fromLatin1(key), &text), text);
    }
    // A key that is not a secret is refused, whatever it holds.
    if (s.TryGetSecretSetting(QStringLiteral("instanceName"), &text))
        abort();
    Quorvel::TLoginAnswerConstants constants;
    s.TryGetFactoryLoginConstants(&constants);
    s.TryGetPasswordLoginConstants(&constants);
    (void)s.GetFactoryLoginConstants();
    (void)s.GetPasswordLoginConstants();
    const Quorvel::TSMTPConfig smtp = s.GetSMTPConfig();
    if (smtp.passwordUnreadable && !smtp.password.isEmpty())
        abort();
    CheckSecret(true, smtp.password);
    for (const Quorvel::Database::TQKSQLSettings &profile : s.GetDbList()) {
        if (profile.IsPasswordUnreadable() && !profile.GetPassword().isEmpty())
            abort();
        CheckSecret(true, profile.GetPassword());
        (void)profile.IsValid();
        (void)profile.GetLabel();
    }
    (void)s.GetDb();
    (void)s.GetServerEventEmailConfig();
    (void)s.GetWebAuthUsers();
    (void)s.GetWebAuthAuthenticate();
    (void)s.GetSystemTimezone();
    (void)s.GetSystemTimezoneId();
    (void)s.GetTimezones();
    (void)s.GetMaintenanceTime();
    (void)s.GetMaintenanceTimeLocal();
    (void)s.GetResultLimitUUM();
    (void)s.GetUnitsOfMeasure();
    (void)s.GetDevicePort();
    (void)s.GetWebServerPort();
    (void)s.GetWebServerEncryptedPort();
    (void)s.GetFollowUpEmailPeriod();
    (void)s.GetDaysToKeepImages();
    (void)s.GetDaysToKeepDeviceLogs();
    (void)s.GetDaysToKeepSystemEventLogs();
    (void)s.GetCreatedDefaultRecoveryOptions();
    (void)s.GetSettingsPath();
    (void)s.GetInstanceName();
}

void WriteSeeds(const QString &folder)
{
    QDir().mkpath(folder);
    TQVSSettings s(g_dir->filePath(QStringLiteral("seed.ini")));
    s.SetDeviceServerSharedKey(QStringLiteral("shared-key-of-the-fleet"));
    s.SetDevicePayloadKey(QStringLiteral("payload-key-0123456789abcdef"));
    Quorvel::TLoginAnswerConstants constants;
    constants.configured = true;
    constants.multiply = 0x1234;
    constants.add = 77;
    constants.xorMask = 0xbeef;
    s.SetFactoryLoginConstants(constants);
    s.SetPasswordLoginConstants(constants);
    Quorvel::TSMTPConfig smtp = s.GetSMTPConfig();
    smtp.password = QStringLiteral("smtp-password-2");
    s.SetSMTPConfig(smtp);
    Quorvel::Database::TQKSQLSettings profile;
    profile.SetType(Quorvel::Database::TQKSQLSettings::MSSqlServer);
    profile.SetConnectionName(QStringLiteral("Head office"));
    profile.SetAddress(QStringLiteral("db.example.com"));
    profile.SetDatabaseName(QStringLiteral("qvs"));
    profile.SetUserName(QStringLiteral("qvs"));
    profile.SetPassword(QStringLiteral("profile-password-3"));
    Quorvel::Database::TQKSQLSettingsList profiles;
    profiles << s.GetDb() << profile;
    s.SetDbList(profiles);
    s.SetWebAuthAuthenticate(true);
    s.SyncToFile();
    QFile::copy(s.fileName(), folder + QStringLiteral("/protected-secrets.ini"));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qputenv("TZ", "UTC");
    // Memory-backed when the machine has it: the store syncs every file it
    // writes, and a disk would make that most of the time of an input.
    g_dir = QDir(QStringLiteral("/dev/shm")).exists()
                ? new QTemporaryDir(QStringLiteral("/dev/shm/fuzz_settings_file-XXXXXX"))
                : new QTemporaryDir;
    if (!g_dir->isValid())
        abort();
    // A fixed machine key, so seeds protected under it decode.
    QByteArray key(32, '\0');
    for (int i = 0; i < key.size(); ++i)
        key[i] = char(0x5a ^ (i * 7));
    const QString keyFile = g_dir->filePath(QStringLiteral("machine.key"));
    WriteFile(keyFile, key);
    QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    qputenv("QUORVEL_KEY_FILE", QFile::encodeName(keyFile));
    Quorvel::Platform::InstallDataProtector(std::make_shared<Quorvel::Platform::TMachineKeyProtector>(keyFile));
    if (qEnvironmentVariableIsSet("QV_FUZZ_WRITE_SEEDS")) {
        WriteSeeds(QFile::decodeName(qgetenv("QV_FUZZ_WRITE_SEEDS")));
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QString plain;
    CheckSecret(Quorvel::TryUnprotectSecretText(QString::fromUtf8(bytes), &plain), plain);

    // One file for every input, each with its own modification time: the
    // settings store keeps what it read by name and reads the file again
    // when its size or time has changed.
    static unsigned counter = 0;
    const QString path = g_dir->filePath(QStringLiteral("QuorvelServer.ini"));
    WriteFile(path, bytes);
    const struct timeval times[2] = {{time_t(1000000000 + ++counter), 0}, {time_t(1000000000 + counter), 0}};
    if (::utimes(QFile::encodeName(path).constData(), times) != 0)
        abort();
    {
        QString reason;
        if (!TQVSSettings::CheckFileReadable(path, &reason))
            abort();
        TQVSSettings settings(path);
        ReadEverything(settings);
    }
    return 0;
}
