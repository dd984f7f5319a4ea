/*
 * Drives TQVSSettings against real ini files in a scratch folder and compares up to three views of
 * them: what the getters return, the raw text ReadIni finds in the file, and what a separate probe
 * process reads or writes. KeyTable holds the expected texts and is itself checked against
 * SettingsKeys::kSettingKeys. A change stays in its object until SyncToFile or the destructor
 * saves it, so tests set, save and then parse the file. Later tests disturb the surroundings:
 * another key file, links at the path, a held folder lock, working copies that vanish.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTextStream>
#include <QTimeZone>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/secrets.h"
#include "foundation/settings.h"
#include "foundation/settingskeys.h"
#include "tests/support/fileaccess.h"
#include "tests/support/runprogram.h"
#include "tests/support/scratchenv.h"
#include "tests/support/testsupport.h"

using namespace Quorvel;
using Quorvel::Database::TQKSQLSettings;
using Quorvel::Database::TQKSQLSettingsList;
using Quorvel::Server::TQVSSettings;

namespace {

// The ini file as written: "section/key" (arrays "dbList/1/type") -> the raw
// text behind "=", General keys without a section.
std::map<QString, QString> ReadIni(const QString &path)
{
    // Parsing by hand keeps the unescaping of QSettings out of the result. Quotes, escapes and
    // forms such as @ByteArray(...) stay as they stand in the file, so expected texts have to
    // carry them too.
    std::map<QString, QString> entries;
    QString section;
    const QList<QByteArray> lines = QvTest::ReadFileBytes(path).split('\n');
    for (const QByteArray &rawLine : lines) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // QSettings writes keys that have no group under [General]. Emptying the section gives
            // those keys their bare name, the same name setValue and remove take.
            section = line.mid(1, line.size() - 2);
            if (section == QLatin1String("General"))
                section.clear();
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        QString key = line.left(eq).trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (!section.isEmpty())
            key = section + QLatin1Char('/') + key;
        // The split is at the first "=", so a value may contain more of them. A key that stands
        // twice in the file keeps its last value.
        entries[key] = line.mid(eq + 1).trimmed();
    }
    return entries;
}

std::unique_ptr<TQVSSettings> OpenWith(const QString &path, const QByteArray &iniText)
{
    // Null and empty differ here: a null text leaves the path alone, so a missing file stays
    // missing, while QByteArray("") is not null and creates a file of no bytes.
    if (!iniText.isNull()) {
        EXPECT_TRUE(QvTest::WriteFileBytes(path, iniText));
    }
    return std::make_unique<TQVSSettings>(path);
}

QString Text(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

class Settings : public ::testing::Test
{
protected:
    // Has to stay the first member: the two paths below are built from it, and members are
    // initialised in the order they are declared.
    TScratchEnv m_env;
    QString m_ini = m_env.IniFile();
    // Keeps its trailing slash, because it is compared as it stands with the stored settingsPath
    // and put straight in front of "qvs.db".
    QString m_folder = m_env.Path(QStringLiteral("QuorvelServer/"));
};

// One row per key: the stored text a new file gets (nullptr: none is
// written), and what the getter returns when the key is absent.
struct KeyRow
{
    // The name as ReadIni gives it, with "/" between groups. Tests also hand it to remove, except
    // for the web users' size row, where the whole array is removed.
    const char *key;
    // Raw ini text, not the value read. Null means the key must be missing from a new file, ""
    // that it is there with nothing behind "=". The markers <folder> and <protected> stand for
    // texts that depend on the machine and are replaced or checked by form.
    const char *stored;
    // Turns the typed value into text, so that one string comparison serves ports, flags, lists
    // and parts of records alike.
    std::function<QString(TQVSSettings &)> get;
    // Often differs from the stored default: webServerPort is written as 80 into a new file, but
    // reads 0 once its key is removed.
    const char *absent;
};

// The time zone rows hold under a machine zone of Australia/Perth, so tests that compare values
// set that zone first. Keys that are parts of a record are read through the record's getter, and
// the six deviceLogin rows show just whether their set of three counts as configured.
std::vector<KeyRow> KeyTable()
{
    using S = TQVSSettings;
    return {
        {"systemTimezone", "@ByteArray(Australia/Perth)", [](S &s) { return QString::fromLatin1(s.GetSystemTimezone().id()); }, "Australia/Perth"},
        {"devicePort", "26001", [](S &s) { return QString::number(s.GetDevicePort()); }, "0"},
        {"deviceServerEncrypted", "false", [](S &s) { return Text(s.GetDeviceServerEncrypted()); }, "false"},
        {"deviceServerPrivateKeyPath", "", [](S &s) { return s.GetDeviceServerPrivateKeyPath(); }, ""},
        {"deviceServerCertificatePath", "", [](S &s) { return s.GetDeviceServerCertificatePath(); }, ""},
        {"deviceServerSharedKey", "", [](S &s) { return s.GetDeviceServerSharedKey(); }, ""},
        {"devicePayloadKey", "", [](S &s) { return s.GetDevicePayloadKey(); }, ""},
        {"webServerPort", "80", [](S &s) { return QString::number(s.GetWebServerPort()); }, "0"},
        {"webServerEncryptedPort", "443", [](S &s) { return QString::number(s.GetWebServerEncryptedPort()); }, "0"},
        {"webServerEnabled", "true", [](S &s) { return Text(s.GetWebServerEnabled()); }, "false"},
        {"webServerEncryptedEnabled", "false", [](S &s) { return Text(s.GetWebServerEncryptedEnabled()); }, "false"},
        {"webServerPrivateKeyPath", "", [](S &s) { return s.GetWebServerPrivateKeyPath(); }, ""},
        {"webServerCertificatePath", "", [](S &s) { return s.GetWebServerCertificatePath(); }, ""},
        {"settingsPath", "<folder>", [](S &s) { return s.GetSettingsPath(); }, ""},
        {"instanceName", "Default", [](S &s) { return s.GetInstanceName(); }, ""},
        {"email/enabled", "false", [](S &s) { return Text(s.GetEmailEnabled()); }, "false"},
        {"unitsOfMeasure", "10", [](S &s) { return QString::number(s.GetUnitsOfMeasure().Index()); }, "0"},
        {"resultLimitUUM", "44", [](S &s) { return QString::number(s.GetResultLimitUUM().Raw()); }, "0"},
        {"followUpEmailEnabled", "false", [](S &s) { return Text(s.GetFollowUpEmailEnabled()); }, "false"},
        {"followUpEmailPeriod", "2", [](S &s) { return QString::number(s.GetFollowUpEmailPeriod()); }, "0"},
        {"email/smtpAddress", "smtp.example.com", [](S &s) { return s.GetSMTPConfig().address; }, ""},
        {"email/smtpPort", "465", [](S &s) { return QString::number(s.GetSMTPConfig().port); }, "0"},
        {"email/smtpUsername", "server@example.com", [](S &s) { return s.GetSMTPConfig().userName; }, ""},
        {"email/smtpPassword", "<protected>", [](S &s) { return s.GetSMTPConfig().password; }, ""},
        {"email/smtpAuthenticate", "true", [](S &s) { return Text(s.GetSMTPConfig().authenticate); }, "false"},
        {"email/smtpEncryption", "1", [](S &s) { return QString::number(s.GetSMTPConfig().encryption); }, "0"},
        {"email/errorFromAddress", "server@example.com", [](S &s) { return s.GetSMTPConfig().fromAddress; }, ""},
        {"email/eventLevel", "2", [](S &s) { return QString::number(s.GetServerEventEmailConfig().eventLevel); }, "0"},
        {"email/errorToAddresses", "\"admin@example.com,support@example.com\"", [](S &s) { return s.GetServerEventEmailConfig().toAddresses.join(QLatin1Char('|')); }, ""},
        {"email/eventSubject", "", [](S &s) { return s.GetServerEventEmailConfig().subject; }, ""},
        {"timezones", "\"Australia/Adelaide,Australia/Brisbane,Australia/Broken_Hill,Australia/Currie,Australia/Darwin,Australia/Hobart,Australia/Lindeman,Australia/Melbourne,Australia/Perth,Australia/Sydney,Pacific/Auckland\"",
         [](S &s) { return s.GetTimezones().join(QLatin1Char('|')); }, ""},
        {"maintenance/time", "03:00:00", [](S &s) { return s.GetMaintenanceTime().toString(QStringLiteral("HH:mm:ss")); }, "03:00:00"},
        {"maintenance/clearOldImages", "false", [](S &s) { return Text(s.GetClearOldImages()); }, "false"},
        {"maintenance/daysToKeepImages", "30", [](S &s) { return QString::number(s.GetDaysToKeepImages()); }, "30"},
        {"maintenance/clearOldDeviceLogs", "false", [](S &s) { return Text(s.GetClearOldDeviceLogs()); }, "false"},
        {"maintenance/daysToKeepDeviceLogs", "30", [](S &s) { return QString::number(s.GetDaysToKeepDeviceLogs()); }, "30"},
        {"maintenance/clearOldSystemEventLogs", "true", [](S &s) { return Text(s.GetClearOldSystemEventLogs()); }, "false"},
        {"maintenance/daysToKeepSystemEventLogs", "30", [](S &s) { return QString::number(s.GetDaysToKeepSystemEventLogs()); }, "30"},
        {"maintenance/emailServerStatus", "true", [](S &s) { return Text(s.GetEmailServerStatus()); }, "true"},
        {"devices/autoAdd", "true", [](S &s) { return Text(s.GetDevicesAutoAdd()); }, "true"},
        {"devices/photoDownload", "true", [](S &s) { return Text(s.GetDevicesPhotoDownload()); }, "true"},
        {"webAuth/authenticate", "false", [](S &s) { return Text(s.GetWebAuthAuthenticate()); }, "false"},
        {"serviceFilePath", "", [](S &s) { return s.GetServiceFilePath(); }, ""},
        {"deviceLogin/factoryMultiply", "", [](S &s) { return Text(s.GetFactoryLoginConstants().configured); }, "false"},
        {"deviceLogin/factoryAdd", "", [](S &s) { return Text(s.GetFactoryLoginConstants().configured); }, "false"},
        {"deviceLogin/factoryXor", "", [](S &s) { return Text(s.GetFactoryLoginConstants().configured); }, "false"},
        {"deviceLogin/passwordMultiply", "", [](S &s) { return Text(s.GetPasswordLoginConstants().configured); }, "false"},
        {"deviceLogin/passwordAdd", "", [](S &s) { return Text(s.GetPasswordLoginConstants().configured); }, "false"},
        {"deviceLogin/passwordXor", "", [](S &s) { return Text(s.GetPasswordLoginConstants().configured); }, "false"},
        // Never written by the defaults:
        {"webPagePath", nullptr, [](S &s) { return s.GetWebPagePath(); }, ""},
        {"createdDefaultRecoveryOptions", nullptr, [](S &s) { return QString::number(s.GetCreatedDefaultRecoveryOptions()) + Text(s.HasCreatedDefaultRecoveryOptions()); }, "0false"},
        {"allowInstalling", nullptr, [](S &s) { return Text(s.GetAllowInstalling()); }, "false"},
        {"webAuth/Users/size", nullptr, [](S &s) { return QString::number(s.GetWebAuthUsers().size()); }, "0"},
    };
}

} // namespace

TEST_F(Settings, NewFileGetsEveryKeyWithItsStoredDefaultAndNothingElse)
{
    // A second scratch environment, kept for its zone while the test runs. m_ini still lies in the
    // fixture's own one.
    TScratchEnv zoned("Australia/Perth");
    for (const QByteArray &start : {QByteArray(), QByteArray("")}) { // missing, then empty file
        // The first round leaves a filled file behind. Without the removal the second round would
        // not show by itself that it starts from nothing.
        QFile::remove(m_ini);
        std::unique_ptr<TQVSSettings> settings = OpenWith(m_ini, start);
        settings->SyncToFile();
        // A working list of what is still to be explained: a key is erased once it has been
        // checked, and whatever remains at the end of the round is reported as unexpected.
        std::map<QString, QString> file = ReadIni(m_ini);

        for (const KeyRow &row : KeyTable()) {
            const QString key = QString::fromLatin1(row.key);
            // Null is told from "" here: a null row demands that the key is absent, an empty one
            // goes on and demands an empty value.
            if (!row.stored) {
                EXPECT_EQ(file.count(key), 0u) << row.key;
                continue;
            }
            // Comes before the uses of file[key], since operator[] on a map would insert a missing
            // key with an empty value and hide that it was not written.
            ASSERT_EQ(file.count(key), 1u) << row.key;
            QString expected = QString::fromUtf8(row.stored);
            if (expected == QLatin1String("<folder>"))
                expected = m_folder;
            if (expected == QLatin1String("<protected>"))
                EXPECT_TRUE(IsProtectedSecretText(file[key])) << row.key;
            else
                EXPECT_EQ(file[key], expected) << row.key;
            file.erase(key);
        }
        // Step 9 and 10: the default profile, and the list holding just it.
        const QString db = m_folder + QStringLiteral("qvs.db");
        // The same seven values are expected twice, under db/ and under dbList/1/. Arrays in a
        // QSettings file count from 1, so the first profile of the list is number 1.
        const std::map<QString, QString> profile = {
            {"connectionName", "Server Default"}, {"type", "SQLite"}, {"address", ""},
            {"port", "0"}, {"databaseName", db}, {"userName", ""}, {"password", ""}};
        for (const auto &[name, value] : profile) {
            EXPECT_EQ(file[QStringLiteral("db/") + name], value) << qPrintable(name);
            EXPECT_EQ(file[QStringLiteral("dbList/1/") + name], value) << qPrintable(name);
            file.erase(QStringLiteral("db/") + name);
            file.erase(QStringLiteral("dbList/1/") + name);
        }
        EXPECT_EQ(file[QStringLiteral("dbList/size")], QStringLiteral("1"));
        file.erase(QStringLiteral("dbList/size"));
        for (const auto &[key, value] : file)
            ADD_FAILURE() << "unexpected key " << qPrintable(key) << "=" << qPrintable(value);
    }
}

// The table of keys in the code is the one the file follows: it names the
// keys the rows above name, each once, and a new file holds each written
// default as the table gives it.
TEST_F(Settings, TheKeyTableNamesEveryKeyOnceAndItsWrittenDefaultsReachTheFile)
{
    // These two are in the code's table but have no row in KeyTable, since a profile is a group of
    // several keys and not one value.
    QStringList expected{QStringLiteral("db"), QStringLiteral("dbList")};
    // The code's table names the web users' array itself, webAuth/Users, while the row here names
    // its size key, so "/size" is cut off before comparing.
    for (const KeyRow &row : KeyTable())
        expected << QString::fromLatin1(row.key).remove(QStringLiteral("/size"));
    QStringList table;
    for (const SettingsKeys::TSettingKey &key : SettingsKeys::kSettingKeys)
        table << QString::fromLatin1(key.name);
    // removeDuplicates returns how many entries it took out, so 0 says that the names were unique.
    // Sorting both lists afterwards makes the comparison independent of the order of the rows.
    EXPECT_EQ(table.removeDuplicates(), 0);
    expected.sort();
    table.sort();
    EXPECT_EQ(table, expected);

    TQVSSettings settings(m_ini);
    settings.SyncToFile();
    const std::map<QString, QString> file = ReadIni(m_ini);
    for (const SettingsKeys::TSettingKey &key : SettingsKeys::kSettingKeys) {
        const QString name = QString::fromLatin1(key.name);
        if (key.fill != SettingsKeys::TSettingFill::Written)
            continue;
        ASSERT_EQ(file.count(name), 1u) << key.name;
        QString written = QString::fromUtf8(key.written);
        // QSettings puts quotes around a string that holds a comma, because a bare comma separates
        // list entries. The table holds the plain text, so the quotes are added before comparing
        // with the raw file.
        if (written.contains(QLatin1Char(',')))
            written = QLatin1Char('"') + written + QLatin1Char('"');
        // An empty secret is stored as empty text and not in protected form, as the "" rows of
        // KeyTable show, so the form is checked only where there is a default to protect.
        if (key.secret && !written.isEmpty())
            EXPECT_TRUE(IsProtectedSecretText(file.at(name))) << key.name;
        else
            EXPECT_EQ(file.at(name), written) << key.name;
    }
    // The e-mail records' placeholders come from the same rows.
    EXPECT_EQ(settings.GetSMTPConfig(), TSMTPConfig::Placeholder());
    EXPECT_EQ(settings.GetServerEventEmailConfig(), TServerEventEmailConfig::Placeholder());
}

// Reads each written row by name, changes it, and reads it again, so a row whose type does not fit
// its accessor or whose default does not survive the reading shows up under its own name.
TEST_F(Settings, EveryPlainRowIsReadAndWrittenByItsNameAlone)
{
    using T = SettingsKeys::TSettingType;
    TQVSSettings settings(m_ini);
    // A row's written default as its accessor reads it back, and a value
    // set by name read back as set (a secret stored protected).
    const auto read = [&settings](const SettingsKeys::TSettingKey &key) {
        // Types without a case of their own are read as text. A secret that cannot be read gives
        // "?", which differs from the expected texts and so fails the comparison instead of
        // passing for an empty secret.
        switch (key.type) {
        case T::Bool: return Text(settings.GetBoolSetting(key.name));
        case T::Int: return QString::number(settings.GetIntSetting(key.name));
        case T::Port: return QString::number(settings.GetPortSetting(key.name));
        default: {
            QString plain;
            return key.secret ? (settings.TryGetSecretSetting(QString::fromLatin1(key.name), &plain) ? plain : "?")
                              : settings.GetTextSetting(key.name);
        }
        }
    };
    // Holds the new value and its text by type, and is the filter too: a row whose type has no
    // entry here is skipped by the loop below.
    const QMap<T, QPair<QVariant, QString>> changes{
        {T::Bool, {QVariant(false), QStringLiteral("false")}},
        {T::Int, {QVariant(17), QStringLiteral("17")}},
        {T::Port, {QVariant(uint(4433)), QStringLiteral("4433")}},
        {T::Text, {QVariant(QStringLiteral("changed text")), QStringLiteral("changed text")}},
    };
    // A port is set as an unsigned number but comes back from the untyped reader as a plain int,
    // so Port and Int share a type here.
    const QMap<T, int> fieldTypes{
        {T::Bool, QMetaType::Bool}, {T::Int, QMetaType::Int}, {T::Port, QMetaType::Int}, {T::Text, QMetaType::QString}};
    int rows = 0;
    for (const SettingsKeys::TSettingKey &key : SettingsKeys::kSettingKeys) {
        if (!changes.contains(key.type) || key.fill != SettingsKeys::TSettingFill::Written)
            continue;
        ++rows;
        QString written = QString::fromUtf8(key.written);
        // The bool accessor gives true or false, whatever the table's text is. Converting the text
        // the same way makes the two comparable.
        if (key.type == T::Bool)
            written = Text(written == QLatin1String("true"));
        EXPECT_EQ(read(key), written) << key.name;
        settings.SetSetting(key.name, changes[key.type].first);
        EXPECT_EQ(read(key), changes[key.type].second) << key.name;
        if (!key.secret) { // the untyped reader gives the same, in the type a field of the row shows
            const QVariant value = settings.GetSetting(key.name);
            EXPECT_EQ(value.toString(), changes[key.type].second) << key.name;
            EXPECT_EQ(value.userType(), fieldTypes[key.type]) << key.name;
        }
    }
    // Guards the loop itself: if the filter above skipped too many rows, the checks inside would
    // not run and the test would pass without having tested them.
    EXPECT_GT(rows, 30);
    settings.SyncToFile();
    const std::map<QString, QString> file = ReadIni(m_ini);
    EXPECT_EQ(file.at(QStringLiteral("devices/photoDownload")), "false");
    EXPECT_EQ(file.at(QStringLiteral("webServerPort")), "4433");
    EXPECT_TRUE(IsProtectedSecretText(file.at(QStringLiteral("devicePayloadKey"))));
}

TEST_F(Settings, EveryGetterGivesItsOwnDefaultWhenTheKeyIsAbsent)
{
    TScratchEnv zoned("Australia/Perth");
    TQVSSettings settings(m_ini);
    for (const KeyRow &row : KeyTable()) {
        // The row names the size key, but the array is removed as a whole: remove on a group name
        // takes the keys below it as well.
        if (QByteArray(row.key) == "webAuth/Users/size")
            settings.remove(QStringLiteral("webAuth/Users"));
        else
            settings.remove(QString::fromLatin1(row.key));
        // Reads from the same object that dropped the key, so this shows the getter's own
        // fallback, not the default a newly opened file would be given.
        EXPECT_EQ(row.get(settings), QString::fromUtf8(row.absent)) << row.key;
    }
}

// Keeps three defaults apart that are easily merged by mistake: 1 in a default-made record, 2
// written into a new file, and 0 when the key is missing from a file in use.
TEST_F(Settings, EventLevelHasThreeDifferentDefaults)
{
    EXPECT_EQ(TServerEventEmailConfig().eventLevel, 1); // a new record
    TQVSSettings settings(m_ini);
    EXPECT_EQ(settings.GetServerEventEmailConfig().eventLevel, 2); // a new file
    settings.remove(QStringLiteral("email/eventLevel"));
    EXPECT_EQ(settings.GetServerEventEmailConfig().eventLevel, 0); // absent key
    // Levels 0 to 3 are kept, here shown by 0 and 3. A number outside that range reads as 2, so 4
    // and -1 give 2, unlike a missing key, which gives 0.
    for (const auto &[stored, read] : {std::pair{"7", 2}, {"-1", 2}, {"4", 2}, {"0", 0}, {"3", 3}}) {
        settings.setValue(QStringLiteral("email/eventLevel"), QString::fromLatin1(stored));
        EXPECT_EQ(settings.GetServerEventEmailConfig().eventLevel, read) << stored;
    }
}

TEST_F(Settings, ResultLimitDefaultFollowsTheUnitAlreadyInTheFile)
{
    // The file names just the unit and the limit is filled in to suit it: unit 10 gives 44, unit 9
    // gives 10 and unit 12 gives 0. Filling the limit before the unit is known would give one
    // number for all three.
    for (const auto &[unit, limit] : {std::pair{10, 44}, {12, 0}, {9, 10}}) {
        QFile::remove(m_ini);
        auto settings = OpenWith(m_ini, "unitsOfMeasure=" + QByteArray::number(unit) + "\n");
        settings->SyncToFile();
        EXPECT_EQ(ReadIni(m_ini)[QStringLiteral("resultLimitUUM")], QString::number(limit))
            << "unit " << unit;
    }
}

TEST_F(Settings, ExistingValuesAreKeptAndRecordsAreNotCompleted)
{
    auto settings = OpenWith(m_ini,
                             "[General]\n"
                             "devicePort=5000\n"
                             "deviceServerSharedKey=\n"
                             "DevicePort=6000\n" // another key: names are case-sensitive
                             "[email]\n"
                             "smtpAddress=mail.example.org\n"
                             "[db]\n"
                             "type=SQLite\n"
                             "connectionName=Partial\n");
    EXPECT_EQ(settings->GetDevicePort(), 5000);
    // Starting from a text that is not empty shows that the call sets its argument. A stored but
    // empty key counts as read successfully, with an empty result, which is how "no key" differs
    // from "unreadable".
    QString key = QStringLiteral("stale");
    EXPECT_TRUE(settings->TryGetDeviceServerSharedKey(&key));
    EXPECT_EQ(key, QString());

    // One key of the record is enough to make it count as present. The others then read as absent,
    // port 0 and no authentication, not as the 465 and true of a new file.
    const TSMTPConfig smtp = settings->GetSMTPConfig();
    EXPECT_EQ(smtp.address, QStringLiteral("mail.example.org"));
    EXPECT_EQ(smtp.port, 0);
    EXPECT_FALSE(smtp.authenticate);
    EXPECT_EQ(smtp.encryption, 0);
    EXPECT_TRUE(smtp.userName.isEmpty() && smtp.password.isEmpty() && smtp.fromAddress.isEmpty());

    const TQKSQLSettings db = settings->GetDb();
    EXPECT_EQ(db.GetConnectionName(), QStringLiteral("Partial"));
    EXPECT_TRUE(db.GetDatabaseName().isEmpty()) << "a present profile is not completed";
    // The starting file has a profile but no list, so the list is made from that profile as it
    // stands, without filling in the missing database name.
    const TQKSQLSettingsList list = settings->GetDbList();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.at(0), db);

    settings->SyncToFile();
    std::map<QString, QString> file = ReadIni(m_ini);
    // The save must not complete the record either: an smtpPort of 465 or a database name
    // appearing here would change what the administrator's partial entry means.
    EXPECT_EQ(file.count(QStringLiteral("email/smtpPort")), 0u);
    EXPECT_EQ(file.count(QStringLiteral("db/databaseName")), 0u);
    // Both spellings survive the save side by side, so neither was folded into the other.
    EXPECT_EQ(file[QStringLiteral("DevicePort")], QStringLiteral("6000"));
    EXPECT_EQ(file[QStringLiteral("devicePort")], QStringLiteral("5000"));
}

// A list that holds a profile is taken as it is: the default profile is not added to it, even
// though db still names "Server Default".
TEST_F(Settings, ANonEmptyProfileListIsNeverTouched)
{
    auto first = OpenWith(m_ini, QByteArray());
    TQKSQLSettings other;
    other.SetType(TQKSQLSettings::MSSqlServer);
    other.SetConnectionName(QStringLiteral("Elsewhere"));
    other.SetDatabaseName(QStringLiteral("QV"));
    TQKSQLSettingsList list;
    list.append(other);
    first->SetDbList(list);
    // Ends the object, and its destructor saves the list. The next object therefore reads it from
    // the file and not from memory.
    first.reset();

    TQVSSettings again(m_ini);
    EXPECT_EQ(again.GetDbList(), list);
    EXPECT_EQ(again.GetDb().GetConnectionName(), QStringLiteral("Server Default"));
}

TEST_F(Settings, FileNameWithoutAFolderGivesABareDatabaseName)
{
    const QString old = QDir::currentPath();
    // The file name below has no folder, so it depends on the current one. The inner block ends
    // the settings object while the scratch folder is still current, before the old folder is set
    // again.
    ASSERT_TRUE(QDir::setCurrent(m_env.Path()));
    {
        TQVSSettings settings(QStringLiteral("bare.ini"));
        EXPECT_EQ(settings.GetSettingsPath(), QString());
        EXPECT_EQ(settings.GetDb().GetDatabaseName(), QStringLiteral("qvs.db"));
    }
    QDir::setCurrent(old);
}

// Feeds each getter a text it cannot take as it stands. Which fallback applies differs from key to
// key, so a change to a shared conversion can break one line here while the others hold.
TEST_F(Settings, HandWrittenValuesConvertAsDocumented)
{
    auto settings = OpenWith(m_ini,
                             "[General]\n"
                             "devicePort=70000\n"
                             "webServerPort=not-a-port\n"
                             "resultLimitUUM=44.9\n"
                             "timezones=\n"
                             "unitsOfMeasure=12\n"
                             "deviceServerEncrypted=yes\n"
                             "followUpEmailPeriod=abc\n"
                             "[maintenance]\n"
                             "time=25:99\n"
                             "daysToKeepImages=x\n"
                             "[email]\n"
                             "smtpAddress=mail.example.org\n"
                             "smtpPort=70000\n"
                             "errorToAddresses=\"a@example.com,,b@example.com\"\n"
                             "smtpPassword=typed by hand\n"
                             "eventLevel=1\n");
    EXPECT_EQ(settings->GetDevicePort(), 0); // out of range: unreadable, not 70000 & 0xffff
    // Text that is no number gives port 0, the same as a port out of range, and not the 80 that a
    // new file would hold.
    EXPECT_EQ(settings->GetWebServerPort(), 0);
    // The limit is read with its fraction and carries the unit from the same file, here 12.
    EXPECT_DOUBLE_EQ(settings->GetResultLimitUUM().Raw(), 44.9);
    EXPECT_EQ(settings->GetResultLimitUUM().Unit().Index(), 12);
    // A limit from the file is kept inside the measurable range.
    for (const auto &[stored, raw] : {std::pair{"99999", 17600.0}, {"-5", 0.0}, {"nan", 0.0}}) {
        // Stored as text, the way a hand-edited file would give it. 99999 is cut to 17600, -5 is
        // raised to 0, and "nan", which compares false with both bounds, has to become 0 as well.
        settings->setValue(QStringLiteral("resultLimitUUM"), QString::fromLatin1(stored));
        EXPECT_DOUBLE_EQ(settings->GetResultLimitUUM().Raw(), raw) << stored;
    }
    // The loop above ended on "nan". The value is set back to 44.9 because the saving check
    // further down relies on it.
    settings->setValue(QStringLiteral("resultLimitUUM"), QStringLiteral("44.9"));
    // A key with nothing behind "=" reads as a list of one empty name, not as an empty list. Code
    // that goes through the zones has to expect that entry.
    EXPECT_EQ(settings->GetTimezones(), QStringList{QString()});
    // "yes" does not count as true for a flag, so a hand-typed word leaves the setting off.
    EXPECT_FALSE(settings->GetDeviceServerEncrypted());
    EXPECT_EQ(settings->GetFollowUpEmailPeriod(), 0);
    // A time that cannot be read gives an invalid QTime. The 03:00:00 default is kept for a
    // missing key, so callers have to check isValid.
    EXPECT_FALSE(settings->GetMaintenanceTime().isValid());
    EXPECT_FALSE(settings->GetMaintenanceTimeLocal().isValid());
    // Here unreadable text does fall back to the default of 30, while the e-mail period above
    // falls to 0.
    EXPECT_EQ(settings->GetDaysToKeepImages(), 30);
    EXPECT_EQ(settings->GetSMTPConfig().port, 0);
    // Covers both sides of the upper limit: 65535 is kept and 65536 becomes 0. Blanks around the
    // number are ignored, so " 8080 " reads as 8080.
    for (const auto &[stored, port] : {std::pair{"65535", 65535}, {"65536", 0}, {"-1", 0}, {" 8080 ", 8080}}) {
        settings->setValue(QStringLiteral("webServerPort"), QString::fromLatin1(stored));
        EXPECT_EQ(settings->GetWebServerPort(), port) << stored;
    }
    // The doubled comma in the quoted text leaves an empty address in the middle. The getter keeps
    // it, so the list has three entries.
    EXPECT_EQ(settings->GetServerEventEmailConfig().toAddresses,
              (QStringList{QStringLiteral("a@example.com"), QString(), QStringLiteral("b@example.com")}));

    // A plain password typed into the file is used as it reads; saving the
    // record stores it protected.
    TSMTPConfig smtp = settings->GetSMTPConfig();
    EXPECT_EQ(smtp.password, QStringLiteral("typed by hand"));
    settings->SetSMTPConfig(smtp);
    // Writes the limit back through its setter, which stores a whole number: 44.9 goes in and 44
    // is what the file holds afterwards.
    settings->SetResultLimitUUM(settings->GetResultLimitUUM());
    settings->SyncToFile();
    std::map<QString, QString> file = ReadIni(m_ini);
    EXPECT_TRUE(IsProtectedSecretText(file[QStringLiteral("email/smtpPassword")]));
    EXPECT_EQ(file[QStringLiteral("resultLimitUUM")], QStringLiteral("44"));
    EXPECT_EQ(settings->GetSMTPConfig().password, QStringLiteral("typed by hand"));

    // Unquoted commas make the framework read a list; it is taken whole.
    QvTest::WriteFileBytes(m_env.Path(QStringLiteral("list.ini")),
                           "[email]\neventLevel=2\nerrorToAddresses=a@example.com, b@example.com\n");
    // Without quotes QSettings hands back a string list instead of one string. Both addresses must
    // arrive, and without the blank that follows the comma.
    TQVSSettings listed(m_env.Path(QStringLiteral("list.ini")));
    EXPECT_EQ(listed.GetServerEventEmailConfig().toAddresses,
              (QStringList{QStringLiteral("a@example.com"), QStringLiteral("b@example.com")}));
}

namespace {

// Keeps the setuid, setgid and sticky bits along with the permission bits. If the file cannot be
// examined the result is 01000, which equals none of the modes expected here, so a missing file
// fails the comparison.
unsigned FileMode(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 01000;
}

} // namespace

// The file holds the web users' password digests: never readable by others,
// whatever the umask, and a file made wider by hand is narrowed on the next
// write. In a folder with the service group's setgid bit the group may read
// and write, as it does the database.
TEST_F(Settings, FileIsWrittenPrivateAndAWiderModeIsNarrowed)
{
    // Under this mask an ordinary new file would come out as 0666 less 022, that is 0644. Seeing
    // 0600 therefore proves that the mode is set on purpose and not left to the mask.
    const mode_t oldMask = ::umask(022);
    {
        TQVSSettings settings(m_ini);
        settings.SyncToFile();
        EXPECT_EQ(FileMode(m_ini), 0600u);
        EXPECT_FALSE(ReadIni(m_ini).empty());

        ASSERT_EQ(::chmod(QFile::encodeName(m_ini).constData(), 0644), 0);
        // A change is needed here so that the save has something to write, as the mode is narrowed
        // by writing the file.
        settings.SetInstanceName(QStringLiteral("Second"));
        settings.SyncToFile();
        EXPECT_EQ(FileMode(m_ini), 0600u);
        EXPECT_EQ(ReadIni(m_ini)[QStringLiteral("instanceName")], QStringLiteral("Second"));
    }
    // Checked once more after the object has ended, because its destructor can save too and must
    // leave the mode alone.
    EXPECT_EQ(FileMode(m_ini), 0600u);

    const QString groupFolder = m_env.Path(QStringLiteral("group"));
    ASSERT_TRUE(QDir().mkpath(groupFolder));
    // 02770 is the setgid bit with full rights for owner and group. In such a folder the file is
    // expected as 0660, against 0600 elsewhere.
    ASSERT_EQ(::chmod(QFile::encodeName(groupFolder).constData(), 02770), 0);
    const QString groupIni = groupFolder + QStringLiteral("/QuorvelServer.ini");
    {
        TQVSSettings settings(groupIni);
        settings.SyncToFile();
    }
    EXPECT_EQ(FileMode(groupIni), 0660u);
    ASSERT_EQ(::chmod(QFile::encodeName(groupIni).constData(), 0666), 0);
    {
        // No explicit save in this block: the destructor writes the change, and that way of saving
        // has to narrow 0666 to 0660 as well.
        TQVSSettings settings(groupIni);
        settings.SetInstanceName(QStringLiteral("Grouped"));
    }
    EXPECT_EQ(FileMode(groupIni), 0660u);
    ::umask(oldMask);
}

// A settings file that exists and cannot be read is never taken for an empty
// one: the check names the system's reason. A missing file is a first start.
TEST_F(Settings, AFileThatExistsButCannotBeReadIsRefusedWithTheSystemsReason)
{
    const QByteArray folder = QFile::encodeName(m_env.Path(QStringLiteral("cases")));
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(folder)));
    // Builds a path below the test's folder from a plain name, which keeps the table of cases
    // short. Names may contain a further folder, as in "closed/inside.ini".
    const auto path = [&](const char *name) { return QFile::decodeName(folder + "/" + name); };
    ASSERT_TRUE(QvTest::WriteFileBytes(path("readable.ini"), "[General]\ndevicePort=4000\n"));
    ASSERT_TRUE(QvTest::WriteFileBytes(path("empty.ini"), QByteArray("")));
    ASSERT_TRUE(QvTest::WriteFileBytes(path("locked.ini"), "[General]\ndevicePort=4000\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(path("locked.ini")).constData(), 0), 0);
    ASSERT_TRUE(QDir().mkpath(path("folder.ini")));
    ASSERT_TRUE(QDir().mkpath(path("closed")));
    ASSERT_TRUE(QvTest::WriteFileBytes(path("closed/inside.ini"), "[General]\n"));
    // Closed only after the file inside has been written, since nothing can be created in a folder
    // with mode 0.
    ASSERT_EQ(::chmod(QFile::encodeName(path("closed")).constData(), 0), 0);
    // Opening a pipe for reading normally waits until somebody opens it for writing. The check has
    // to see what kind of file it is, or this row would hang instead of failing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo.ini")).constData(), 0600), 0);

    struct Case
    {
        const char *name;
        bool readable;
        const char *reason;
    };
    // A missing file and a missing folder both count as readable, which is what lets a first start
    // go ahead. The row below readable.ini uses a plain file as if it were a folder and so gets
    // "Not a directory".
    const Case cases[] = {
        {"missing.ini", true, ""},
        {"missing-folder/QuorvelServer.ini", true, ""},
        {"readable.ini", true, ""},
        {"empty.ini", true, ""},
        {"locked.ini", false, "Permission denied"},
        {"folder.ini", false, "Is a directory"},
        {"closed/inside.ini", false, "Permission denied"},
        {"readable.ini/QuorvelServer.ini", false, "Not a directory"},
        {"fifo.ini", false, "Not a regular file"},
    };
    {
        // Mode bits do not hold back root, so the two "Permission denied" rows depend on this
        // object when the tests run as root. It is limited to the block, as the chmod further down
        // is done without it.
        QvTest::TNoAccessOverride asUser;
        for (const Case &c : cases) {
            // On success the reason has to be emptied, not left alone, and this starting text
            // would show if it were. The second call passes null, so a caller that does not want
            // the reason may leave it out.
            QString reason = QStringLiteral("stale");
            EXPECT_EQ(TQVSSettings::CheckFileReadable(path(c.name), &reason), c.readable) << c.name;
            EXPECT_EQ(reason, QLatin1String(c.reason)) << c.name;
            EXPECT_EQ(TQVSSettings::CheckFileReadable(path(c.name), nullptr), c.readable) << c.name;
        }
    }
    // The check reads and creates nothing.
    EXPECT_FALSE(QFile::exists(path("missing.ini")));
    EXPECT_FALSE(QFile::exists(path("missing-folder")));
    // Opens the folder again so that the scratch files below it can be reached and removed.
    ASSERT_EQ(::chmod(QFile::encodeName(path("closed")).constData(), 0700), 0);
}

TEST_F(Settings, MaintenanceTimeAndTimezones)
{
    TQVSSettings settings(m_ini); // machine zone UTC
    settings.SetMaintenanceTime(QTime(3, 0, 0));
    settings.SetSystemTimezone(QTimeZone("Asia/Kolkata")); // UTC+05:30, no daylight saving
    EXPECT_EQ(settings.GetSystemTimezone().id(), QByteArray("Asia/Kolkata"));
    // 03:00 in a zone 5 hours 30 minutes ahead of UTC is 21:30 UTC on the day before. The getter
    // gives the time of day in the machine's zone and no date.
    EXPECT_EQ(settings.GetMaintenanceTimeLocal(), QTime(21, 30, 0));
    const QDateTime now = settings.GetCurrentDateTime();
    EXPECT_EQ(now.timeZone().id(), QByteArray("Asia/Kolkata"));
    // Compares moments and not clock readings, so the zone does not matter. The five seconds allow
    // for the time that passes between the two calls.
    EXPECT_LE(qAbs(now.secsTo(QDateTime::currentDateTimeUtc())), 5);

    // Hours and minutes without seconds are accepted too and read as 04:15:00.
    settings.setValue(QStringLiteral("maintenance/time"), QStringLiteral("04:15"));
    EXPECT_EQ(settings.GetMaintenanceTime(), QTime(4, 15, 0));

    // An unknown or missing zone falls back to the machine's zone.
    for (const QByteArray &stored : {QByteArray("Not/AZone"), QByteArray()}) {
        settings.setValue(QStringLiteral("systemTimezone"), stored);
        // Neither an unknown name nor an empty one may produce an invalid zone, since the current
        // date and time are built from it.
        EXPECT_EQ(settings.GetSystemTimezone(), QTimeZone::systemTimeZone()) << stored.constData();
        EXPECT_TRUE(settings.GetCurrentDateTime().isValid());
    }

    const QStringList zones = {QStringLiteral("Europe/Berlin"), QStringLiteral("Pacific/Auckland")};
    settings.SetTimezones(zones);
    EXPECT_EQ(settings.GetTimezones(), zones);
}

// Each thread keeps the machine's zone it made last: a change of the
// machine's zone must still show at once.
TEST_F(Settings, MachineZoneIsFollowedWhenItChanges)
{
    TQVSSettings settings(m_ini); // machine zone UTC
    // With no zone of its own in the settings, the getter has to ask for the machine's zone on
    // each call, and that is the path under test.
    settings.setValue(QStringLiteral("systemTimezone"), QByteArray()); // no zone of its own
    EXPECT_EQ(settings.GetSystemTimezone().id(), QByteArray("UTC"));
    const QByteArray before = qgetenv("TZ");
    for (const QByteArray &zone : {QByteArray("Asia/Kolkata"), QByteArray("Europe/Berlin"), QByteArray("UTC")}) {
        qputenv("TZ", zone);
        // Setting TZ alone does not reach the C library's zone data; tzset makes it read the
        // variable again. The calls below must follow at once, without a write or a reload in
        // between.
        tzset();
        EXPECT_EQ(settings.GetSystemTimezone().id(), zone);
        EXPECT_EQ(settings.GetCurrentDateTime().timeZone().id(), zone);
    }
    // TZ belongs to the whole process, so the earlier value is put back for the tests that run
    // after this one.
    qputenv("TZ", before);
    tzset();
}

TEST_F(Settings, WebUsersRewriteLeavesNoRemovedDigestBehind)
{
    TQVSSettings settings(m_ini);
    const TWebUser a(QStringLiteral("alice"), QStringLiteral("first-secret"), false);
    const TWebUser b(QStringLiteral("bob"), QStringLiteral("second-secret"), false);
    settings.SetWebAuthUsers({a, b});
    EXPECT_EQ(settings.GetWebAuthUsers(), (QList<TWebUser>{a, b}));

    // Writing one user over two has to remove the second entry of the array as well. Lowering the
    // size alone would hide bob from the getter but leave his name and digest in the file.
    settings.SetWebAuthUsers({a});
    EXPECT_EQ(settings.GetWebAuthUsers(), QList<TWebUser>{a});
    settings.SyncToFile();
    const QByteArray raw = QvTest::ReadFileBytes(m_ini);
    // Looks at the raw bytes, since a leftover entry beyond the array's size would not show up
    // through GetWebAuthUsers.
    EXPECT_FALSE(raw.contains(b.GetPasswordHash().toLatin1()));
    EXPECT_FALSE(raw.contains("bob"));
    EXPECT_FALSE(raw.contains("first-secret")) << "only digests are stored";

    settings.SetWebAuthUsers({});
    EXPECT_TRUE(settings.GetWebAuthUsers().isEmpty());
}

TEST_F(Settings, WebUserEntriesWithoutNameOrDigestAreDropped)
{
    auto settings = OpenWith(m_ini,
                             "[webAuth]\n"
                             "Users\\1\\username=alice\n"
                             "Users\\1\\password=5eb65d433a752f20d1da4eb86c784c8a\n"
                             "Users\\2\\username=nodigest\n"
                             "Users\\3\\password=5eb65d433a752f20d1da4eb86c784c8a\n"
                             "Users\\4\\username=carol\n"
                             "Users\\4\\password=d47674ac2c7e54972b55dccb0338e717\n"
                             "Users\\size=4\n");
    const QList<TWebUser> users = settings->GetWebAuthUsers();
    // Entry 2 has no digest and entry 3 has no name, so 1 and 4 remain. They close up in their
    // order, which puts carol, number 4 in the file, at index 1.
    ASSERT_EQ(users.size(), 2);
    EXPECT_EQ(users.at(0), TWebUser(QStringLiteral("alice"), QStringLiteral("secret"), false));
    EXPECT_EQ(users.at(1).GetUserName(), QStringLiteral("carol"));
}

// Reading an array with QSettings moves the object's current group for a while. A port read
// falling into that moment would look for devicePort below webAuth/Users and give 0, so both kinds
// of reading have to exclude each other.
TEST_F(Settings, ArrayReadsOnOneThreadNeverPrefixAnotherThreadsKeys)
{
    TQVSSettings settings(m_ini);
    settings.SetDevicePort(5000);
    settings.SetWebAuthUsers({TWebUser(QStringLiteral("a"), QStringLiteral("x"), false),
                              TWebUser(QStringLiteral("b"), QStringLiteral("y"), false)});
    // Mismatches are counted in atomics and compared after both joins, which keeps the checks out
    // of the threads and gives one number instead of thousands of messages.
    std::atomic<int> wrongPorts{0}, wrongLists{0};
    std::thread users([&] {
        for (int i = 0; i < 3000; ++i)
            if (settings.GetWebAuthUsers().size() != 2)
                ++wrongLists;
    });
    std::thread ports([&] {
        for (int i = 0; i < 3000; ++i)
            if (settings.GetDevicePort() != 5000)
                ++wrongPorts;
    });
    users.join();
    ports.join();
    EXPECT_EQ(wrongPorts.load(), 0);
    EXPECT_EQ(wrongLists.load(), 0);
}

TEST_F(Settings, LoginConstantsAreConfigurationStoredProtected)
{
    TQVSSettings settings(m_ini);
    EXPECT_FALSE(settings.GetFactoryLoginConstants().configured);
    TLoginAnswerConstants factory;
    factory.configured = true;
    factory.multiply = 4660;
    factory.add = 7;
    factory.xorMask = 0xBEEF;
    settings.SetFactoryLoginConstants(factory);
    const TLoginAnswerConstants back = settings.GetFactoryLoginConstants();
    EXPECT_TRUE(back.configured);
    EXPECT_EQ(back.multiply, 4660);
    EXPECT_EQ(back.add, 7);
    EXPECT_EQ(back.xorMask, 0xBEEF);
    EXPECT_FALSE(settings.GetPasswordLoginConstants().configured);
    settings.SyncToFile();
    std::map<QString, QString> file = ReadIni(m_ini);
    EXPECT_TRUE(IsProtectedSecretText(file[QStringLiteral("deviceLogin/factoryMultiply")]));
    // The number itself must not be readable in the file either, which is why a multiplier with
    // recognisable digits is used.
    EXPECT_FALSE(QvTest::ReadFileBytes(m_ini).contains("4660"));

    // Typed by hand, hex and decimal; one missing part leaves the set unconfigured.
    settings.setValue(QStringLiteral("deviceLogin/passwordMultiply"), QStringLiteral("0x10"));
    settings.setValue(QStringLiteral("deviceLogin/passwordAdd"), QStringLiteral("20"));
    // Two of the three parts are there, and the set still counts as unconfigured. A half-typed set
    // is therefore not used with a 0 in place of the missing part.
    EXPECT_FALSE(settings.GetPasswordLoginConstants().configured);
    settings.setValue(QStringLiteral("deviceLogin/passwordXor"), QStringLiteral("65535"));
    // The third part completes the set: "0x10" is read as hexadecimal and gives 16, and 65535 is
    // still accepted as the largest 16-bit value.
    EXPECT_EQ(settings.GetPasswordLoginConstants().multiply, 16);
    settings.setValue(QStringLiteral("deviceLogin/passwordXor"), QStringLiteral("65536"));
    // 65536 no longer fits in 16 bits. It is not cut down to 0 but makes the whole set
    // unconfigured.
    EXPECT_FALSE(settings.GetPasswordLoginConstants().configured);

    // Saving a default-made record takes the configuration back, so there is a way to clear the
    // set through the setter.
    settings.SetFactoryLoginConstants(TLoginAnswerConstants());
    EXPECT_FALSE(settings.GetFactoryLoginConstants().configured);
}

/* Secrets in the file, and a second program on the same file */

namespace {

// The accented letter takes two bytes in UTF-8 and one in Latin-1, and ";", "=" and "," have a
// meaning in an ini file. A secret that is encoded or split wrongly on its way comes back changed.
const QString kSecret = QStringLiteral("Sh4red-\u00e9-Secret;=,x");

QString ProbePath()
{
    // The build passes QV_BINARY_ROOT as a string literal, which the compiler joins with the rest
    // of the path. The probe has to be built before these tests run.
    return QStringLiteral(QV_BINARY_ROOT "/tools/settingsprobe/qv_settings_probe");
}

// This process's environment for a probe, with the given names replaced.
QProcessEnvironment ProbeEnvironment(const std::map<QString, QString> &replaced = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // In a sanitizer build a leak report would make the probe end with an error code, and the
    // tests compare that code. This replaces an ASAN_OPTIONS value taken over from the
    // environment.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    for (const auto &entry : replaced)
        env.insert(entry.first, entry.second);
    return env;
}

// Returns as soon as the program has been started, so several can run side by side. The caller
// owns the process and has to wait for it: destroying a QProcess that still runs kills it.
std::unique_ptr<QProcess> StartProbe(const QStringList &args, const QProcessEnvironment &env)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->start(ProbePath(), args);
    return p;
}

// Runs the probe with this process's environment, the key file replaced
// when keyFile is given. Returns its "name=value" lines.
std::map<QString, QString> RunProbe(const QStringList &args, const QString &keyFile = QString(),
                                    int *exitCode = nullptr)
{
    std::map<QString, QString> replaced;
    // With an empty keyFile nothing is replaced and the probe uses the same key file as this
    // process, taken from its environment.
    if (!keyFile.isEmpty())
        replaced[QStringLiteral("QUORVEL_KEY_FILE")] = keyFile;
    const auto probe = StartProbe(args, ProbeEnvironment(replaced));
    QProcess &p = *probe;
    EXPECT_TRUE(p.waitForFinished(60000));
    if (exitCode)
        *exitCode = p.exitCode();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << p.readAllStandardError().constData();
    std::map<QString, QString> lines;
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const int eq = line.indexOf(QLatin1Char('='));
        // Lines without a name in front of "=" are dropped. The split is at the first "=", which
        // matters because kSecret contains one itself and has to arrive whole.
        if (eq > 0)
            lines[line.left(eq)] = line.mid(eq + 1);
    }
    return lines;
}

// The secrets of the settings-key table, by key name.
QStringList TableSecrets()
{
    QStringList names;
    for (const SettingsKeys::TSettingKey &key : SettingsKeys::kSettingKeys)
        if (key.secret)
            names << QString::fromLatin1(key.name);
    return names;
}

// Every secret of the file: the table's and the profile passwords.
QStringList EverySecretKey()
{
    // Names two entries of the profile list, so it fits a file where WriteEverySecret has added
    // the second one to the default profile.
    return TableSecrets() << QStringLiteral("db/password") << QStringLiteral("dbList/1/password")
                          << QStringLiteral("dbList/2/password");
}

// The probe's names: the table's keys, then the profile passwords.
QStringList EveryProbeName()
{
    // The probe counts profiles from 0 and the file counts from 1: dbList0Password here is
    // dbList/1/password in EverySecretKey.
    return TableSecrets() << QStringLiteral("dbPassword") << QStringLiteral("dbList0Password")
                          << QStringLiteral("dbList1Password");
}

// Stores one secret in all the places that hold one. The table's keys are first set by name, then
// some of them again through their own setters, so both ways of writing are used. The settings
// must hold exactly one profile in the list beforehand.
void WriteEverySecret(TQVSSettings &settings, const QString &secret)
{
    for (const QString &key : TableSecrets())
        EXPECT_TRUE(settings.SetSecretSetting(key, secret)) << qPrintable(key);
    settings.SetDeviceServerSharedKey(secret);
    settings.SetDevicePayloadKey(secret);
    // Records are read, changed in one field and written back, so the other fields keep what the
    // file had.
    TSMTPConfig smtp = settings.GetSMTPConfig();
    smtp.password = secret;
    settings.SetSMTPConfig(smtp);
    TQKSQLSettings db = settings.GetDb();
    db.SetPassword(secret);
    settings.SetDb(db);
    TQKSQLSettingsList list = settings.GetDbList();
    list[0].SetPassword(secret);
    // The copy of db already carries the secret and lands at index 1, since a new file's list has
    // one entry. Renaming it keeps the two profiles apart.
    list.append(db);
    list[1].SetConnectionName(QStringLiteral("Second"));
    settings.SetDbList(list);
}

} // namespace

TEST_F(Settings, SecretsNeverStandInTheFileInClear)
{
    TQVSSettings settings(m_ini);
    WriteEverySecret(settings, kSecret);
    settings.SyncToFile();

    const QByteArray raw = QvTest::ReadFileBytes(m_ini);
    // Looks for the secret as it stands in two encodings, in Base64 and in hex. The short start
    // "Sh4red" holds plain letters only and would still be found if the ini format had escaped the
    // accented letter.
    for (const QByteArray &form : {kSecret.toUtf8(), kSecret.toLatin1(), QByteArray("Sh4red"),
                                   kSecret.toUtf8().toBase64(), kSecret.toUtf8().toHex()})
        EXPECT_FALSE(raw.contains(form)) << form.constData();
    std::map<QString, QString> file = ReadIni(m_ini);
    for (const QString &key : EverySecretKey())
        EXPECT_TRUE(IsProtectedSecretText(file[key])) << qPrintable(key);

    // Hidden in the file must not mean lost: the same object still gives the plain secret through
    // its getters.
    EXPECT_EQ(settings.GetDeviceServerSharedKey(), kSecret);
    EXPECT_EQ(settings.GetDevicePayloadKey(), kSecret);
    EXPECT_EQ(settings.GetSMTPConfig().password, kSecret);
    EXPECT_EQ(settings.GetDb().GetPassword(), kSecret);
}

// Getters keep what they read until the next write or reload; a value
// read before is never given after it changed: written through the same
// object, through another object on the file, by another program (seen
// at the reload), or while other threads read.
TEST_F(Settings, AValueReadBeforeIsNeverGivenAfterItChanged)
{
    TQVSSettings first(m_ini);
    TQVSSettings second(m_ini);
    // Both objects read the port before it changes, so each has a value it could wrongly go on
    // giving.
    const quint16 port = first.GetDevicePort();
    EXPECT_EQ(second.GetDevicePort(), port);
    EXPECT_FALSE(second.GetWebAuthAuthenticate());

    // Each object holds what it read and its own changes; another object's
    // changes come in with its next save, once the other one saved them.
    first.SetDevicePort(5101);
    EXPECT_EQ(first.GetDevicePort(), 5101);
    EXPECT_EQ(second.GetDevicePort(), port);
    first.SetWebAuthAuthenticate(true);
    EXPECT_TRUE(first.GetWebAuthAuthenticate());
    // The order matters: first has to save before second does, because second picks up other
    // objects' changes from the file at its own save.
    ASSERT_TRUE(first.SyncToFile());
    ASSERT_TRUE(second.SyncToFile());
    EXPECT_EQ(second.GetDevicePort(), 5101);
    EXPECT_TRUE(second.GetWebAuthAuthenticate());
    second.SetWebAuthUsers({TWebUser(QStringLiteral("a"), QStringLiteral("x"), false)});
    EXPECT_EQ(second.GetWebAuthUsers().size(), 1);

    // Values made from keys are kept the same way: the time zone made from
    // its id, the database profile from its group.
    second.SetSystemTimezone(QTimeZone("Asia/Tokyo"));
    EXPECT_EQ(second.GetSystemTimezone().id(), QByteArray("Asia/Tokyo"));
    ASSERT_TRUE(second.SyncToFile());
    ASSERT_TRUE(first.SyncToFile());
    // The zone object itself has to be renewed here, and not just the text of its id, after the
    // other object's change came in from the file.
    EXPECT_EQ(first.GetSystemTimezone().id(), QByteArray("Asia/Tokyo"));
    EXPECT_EQ(first.GetWebAuthUsers().size(), 1);
    first.SetSystemTimezone(QTimeZone("America/Denver"));
    EXPECT_EQ(first.GetSystemTimezone().id(), QByteArray("America/Denver"));
    EXPECT_EQ(first.GetSystemTimezoneId(), QByteArray("America/Denver"));
    // Goes around the typed setter. A zone kept from "America/Denver" must be dropped for this
    // write too, and the unknown name then falls back to the machine's zone.
    first.setValue(QStringLiteral("systemTimezone"), QStringLiteral("Nowhere/Atlantis"));
    EXPECT_EQ(first.GetSystemTimezone(), QTimeZone::systemTimeZone());
    first.remove(QStringLiteral("systemTimezone"));
    EXPECT_EQ(first.GetSystemTimezone(), QTimeZone::systemTimeZone());
    EXPECT_EQ(first.GetSystemTimezoneId(), QTimeZone::systemTimeZone().id());
    // The profile is made from several keys, so a write to one of them has to discard the whole
    // profile that was kept.
    Database::TQKSQLSettings profile = first.GetDb();
    profile.SetDatabaseName(QStringLiteral("elsewhere.db"));
    first.SetDb(profile);
    EXPECT_EQ(first.GetDb().GetDatabaseName(), QStringLiteral("elsewhere.db"));

    first.SyncToFile();
    int exitCode = -1;
    // The probe saves port 6007 into the file while both objects here are alive and know nothing
    // of it.
    RunProbe({m_ini, QStringLiteral("write"), QStringLiteral("6007"), QStringLiteral("other")}, QString(), &exitCode);
    ASSERT_EQ(exitCode, 0);
    EXPECT_EQ(first.GetDevicePort(), 5101); // not read again until the reload
    first.SyncToFile();
    second.SyncToFile();
    // first once set 5101 itself, but that change was saved long ago. It is no longer its own
    // pending change, so the save takes 6007 from the file instead of writing 5101 over it.
    EXPECT_EQ(first.GetDevicePort(), 6007);
    EXPECT_EQ(second.GetDevicePort(), 6007);
    EXPECT_EQ(second.GetDb().GetDatabaseName(), QStringLiteral("elsewhere.db"));

    // Readers on other threads while one thread writes: only written values,
    // and the last one once the writes are over.
    std::atomic<bool> writing{true};
    std::atomic<int> strangers{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        // r is copied because the loop variable is gone or changed by the time the thread runs.
        // The rest is shared by reference and lives until the joins below.
        readers.emplace_back([&, r] {
            while (writing) {
                const quint16 seen = (r % 2 ? first : second).GetDevicePort();
                // Allowed are the value from before the writes, 6007, and the 200 written ones,
                // 7000 to 7199. Anything else would be a half-made or default value, such as 0.
                if (seen != 6007 && (seen < 7000 || seen >= 7200))
                    ++strangers;
            }
        });
    }
    for (int i = 0; i < 200; ++i)
        (i % 2 ? first : second).SetDevicePort(quint16(7000 + i));
    // Ends the readers' loops. The counter is compared after the joins, when no thread can add to
    // it any more.
    writing = false;
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(strangers.load(), 0);
    // Odd rounds write to first and even ones to second. The last two rounds, 199 and 198,
    // therefore leave 7199 in first and 7198 in second.
    EXPECT_EQ(first.GetDevicePort(), 7199);
    EXPECT_EQ(second.GetDevicePort(), 7198);
}

TEST_F(Settings, ASecondProcessReadsWhatTheFirstWroteAndBack)
{
    {
        TQVSSettings settings(m_ini);
        settings.SetDevicePort(5123);
        WriteEverySecret(settings, kSecret);
    } // destroyed: written

    // Runs with the same key file, so the other process must be able to open what this one
    // protected.
    std::map<QString, QString> seen = RunProbe({m_ini, QStringLiteral("read")});
    EXPECT_EQ(seen[QStringLiteral("devicePort")], QStringLiteral("5123"));
    // The probe puts "ok:" in front of a secret it could read, which tells an empty secret from
    // one it reports as "unreadable".
    for (const QString &name : EveryProbeName())
        EXPECT_EQ(seen[name], QStringLiteral("ok:") + kSecret) << qPrintable(name);

    // The second program writes; this one opens the file again and reads it.
    const QString changed = QStringLiteral("changed-by-the-other-program");
    int exitCode = -1;
    RunProbe({m_ini, QStringLiteral("write"), QStringLiteral("6007"), changed}, QString(), &exitCode);
    ASSERT_EQ(exitCode, 0);
    TQVSSettings reopened(m_ini);
    // A new object reads the file from the start, so these values come from the other program and
    // not from anything this process had kept.
    EXPECT_EQ(reopened.GetDevicePort(), 6007);
    EXPECT_EQ(reopened.GetDeviceServerSharedKey(), changed);
    EXPECT_EQ(reopened.GetSMTPConfig().password, changed);
    EXPECT_EQ(reopened.GetDbList().at(1).GetPassword(), changed);
    for (const QString &key : TableSecrets()) {
        QString plain;
        EXPECT_TRUE(reopened.TryGetSecretSetting(key, &plain) && plain == changed) << qPrintable(key);
    }
    EXPECT_FALSE(QvTest::ReadFileBytes(m_ini).contains(changed.toUtf8()));
}

TEST_F(Settings, ASecretSetWithoutAMachineKeyReadsAsUnreadableNeverAsNoSecret)
{
    // Regression: the setter stored the empty text, so a new device shared
    // key read back as "no key" and device authentication went off.
    TQVSSettings settings(m_ini);
    // "blocked" is a plain file, so "blocked/machine.key" can neither be opened nor created. That
    // holds for root too, which taking away permissions would not achieve.
    ASSERT_TRUE(QvTest::WriteFileBytes(m_env.Path(QStringLiteral("blocked")), "x"));
    TScratchEnv::UseKeyFile(m_env.Path(QStringLiteral("blocked/machine.key")));
    // The helper expects SetSecretSetting to return true even now, so a setter's success does not
    // say that the secret can be read back.
    WriteEverySecret(settings, kSecret);

    QString key = QStringLiteral("stale");
    // False together with an emptied text is the answer for "there is a secret, but it cannot be
    // read". A caller has to look at the result, since the text alone looks the same as "no key".
    EXPECT_FALSE(settings.TryGetDeviceServerSharedKey(&key));
    EXPECT_TRUE(key.isEmpty());
    QString payload;
    EXPECT_FALSE(settings.TryGetDevicePayloadKey(&payload));
    EXPECT_TRUE(settings.GetSMTPConfig().passwordUnreadable);
    EXPECT_TRUE(settings.GetDb().IsPasswordUnreadable());
    for (const TQKSQLSettings &profile : settings.GetDbList())
        EXPECT_TRUE(profile.IsPasswordUnreadable()) << qPrintable(profile.GetConnectionName());
    // Without a key the setters must not fall back to writing the plain secret, and this save is
    // where it would reach the file.
    settings.SyncToFile();
    EXPECT_FALSE(QvTest::ReadFileBytes(m_ini).contains(kSecret.toUtf8()));
    // The key file is set for the whole process, so it is put back for the tests that follow.
    TScratchEnv::UseKeyFile(m_env.KeyFile());
}

TEST_F(Settings, ADatabasePasswordUnreadableForAMomentIsReadAgainOnceTheKeyIsBack)
{
    TQVSSettings settings(m_ini);
    TQKSQLSettings profile = settings.GetDb();
    profile.SetPassword(kSecret);
    settings.SetDb(profile);
    ASSERT_EQ(settings.GetDb().GetPassword(), kSecret);

    // An unrelated write drops the values the object keeps, including the profile read just above.
    // Without it the next GetDb could answer from memory and not notice the missing key.
    settings.SetDevicePort(5200); // nothing kept from before the key went
    ASSERT_TRUE(QvTest::WriteFileBytes(m_env.Path(QStringLiteral("blocked")), "x"));
    TScratchEnv::UseKeyFile(m_env.Path(QStringLiteral("blocked/machine.key")));
    EXPECT_TRUE(settings.GetDb().IsPasswordUnreadable());
    TScratchEnv::UseKeyFile(m_env.KeyFile());
    // Nothing is written or reloaded between the two reads, so this passes only if the unreadable
    // result was not kept like an ordinary value.
    EXPECT_FALSE(settings.GetDb().IsPasswordUnreadable());
    EXPECT_EQ(settings.GetDb().GetPassword(), kSecret);
}

TEST_F(Settings, AnotherMachinesKeyReadsEverySecretAsUnreadable)
{
    {
        TQVSSettings settings(m_ini);
        WriteEverySecret(settings, kSecret);
    }
    const QString otherKey = m_env.Path(QStringLiteral("other/machine.key"));
    // A key file that can be read but holds a different key. The failure then comes from opening
    // the secrets, not from a missing file as in the tests above.
    ASSERT_TRUE(QvTest::WriteFileBytes(otherKey, QByteArray(32, '\x5a')));

    // Only the probe gets the other key here. This process still uses its own until UseKeyFile
    // below.
    std::map<QString, QString> seen = RunProbe({m_ini, QStringLiteral("read")}, otherKey);
    for (const QString &name : EveryProbeName())
        EXPECT_EQ(seen[name], QStringLiteral("unreadable")) << qPrintable(name);

    // In this process too: the device key fails closed, never "no key".
    TScratchEnv::UseKeyFile(otherKey);
    TQVSSettings settings(m_ini);
    QString key = QStringLiteral("stale");
    EXPECT_FALSE(settings.TryGetDeviceServerSharedKey(&key));
    EXPECT_TRUE(key.isEmpty());
    QString payload;
    EXPECT_FALSE(settings.TryGetDevicePayloadKey(&payload));
    TSMTPConfig smtp = settings.GetSMTPConfig();
    EXPECT_TRUE(smtp.passwordUnreadable);
    EXPECT_TRUE(smtp.password.isEmpty());
    EXPECT_TRUE(settings.GetDb().IsPasswordUnreadable());

    // Saving the record without a new password keeps the stored one.
    settings.SyncToFile();
    // Taken after a save, so the text compared later is what stands in the file and not something
    // still waiting in the object.
    const QString storedBefore = ReadIni(m_ini)[QStringLiteral("email/smtpPassword")];
    smtp.port = 587;
    // The record goes back with an empty password and passwordUnreadable set. Storing that empty
    // password would wipe a secret that is merely locked, while the port change still has to get
    // through.
    settings.SetSMTPConfig(smtp);
    settings.SyncToFile();
    EXPECT_EQ(ReadIni(m_ini)[QStringLiteral("email/smtpPassword")], storedBefore);
    TScratchEnv::UseKeyFile(m_env.KeyFile());
    // With the right key back the old password opens again, which proves the stored text was kept
    // whole, and 587 proves the rest of the record was saved.
    EXPECT_EQ(settings.GetSMTPConfig().password, kSecret);
    EXPECT_EQ(settings.GetSMTPConfig().port, 587);
}

/* The file format stays as earlier releases wrote it */

namespace {

// A written file with what depends on the machine replaced: the settings
// folder by "<folder>/" and every protected value by "<protected>".
QByteArray Normalised(const QString &iniPath, const QString &folder)
{
    QByteArray text = QvTest::ReadFileBytes(iniPath);
    // The folder ends in a slash, and so does its replacement. This covers settingsPath and the
    // database names, which begin with the folder.
    text.replace(folder.toUtf8(), "<folder>/");
    QByteArray out;
    for (const QByteArray &line : text.split('\n')) {
        const int eq = line.indexOf('=');
        // Everything behind the first "=" is tested. The protected text differs between machines,
        // so just the key and a marker are kept for the comparison.
        if (eq > 0 && IsProtectedSecretText(QString::fromUtf8(line.mid(eq + 1))))
            out += line.left(eq + 1) + "<protected>";
        else
            out += line;
        out += '\n';
    }
    // Splitting gives one piece more than there are line ends: "a\nb\n" becomes "a", "b" and "".
    // Adding a line end after each piece makes one too many, and it is taken off here.
    out.chop(1);
    return out;
}

// Every getter's value written back through its setter.
void WriteEveryValueBack(TQVSSettings &s)
{
    // Nothing may change from reading a value and writing it back, so a getter that interprets and
    // a setter that stores in another form show up as changed bytes. A key left out here goes
    // untested, so a new setting needs its line.
    s.SetUnitsOfMeasure(s.GetUnitsOfMeasure());
    s.SetResultLimitUUM(s.GetResultLimitUUM());
    s.SetTimezones(s.GetTimezones());
    s.SetSystemTimezone(s.GetSystemTimezone());
    s.SetDb(s.GetDb());
    s.SetDbList(s.GetDbList());
    s.SetDevicePort(s.GetDevicePort());
    s.SetDeviceServerEncrypted(s.GetDeviceServerEncrypted());
    s.SetDeviceServerPrivateKeyPath(s.GetDeviceServerPrivateKeyPath());
    s.SetDeviceServerCertificatePath(s.GetDeviceServerCertificatePath());
    s.SetDeviceServerSharedKey(s.GetDeviceServerSharedKey());
    s.SetDevicePayloadKey(s.GetDevicePayloadKey());
    s.SetFactoryLoginConstants(s.GetFactoryLoginConstants());
    s.SetPasswordLoginConstants(s.GetPasswordLoginConstants());
    s.SetWebServerPort(s.GetWebServerPort());
    s.SetWebServerEncryptedPort(s.GetWebServerEncryptedPort());
    s.SetWebServerEnabled(s.GetWebServerEnabled());
    s.SetWebServerEncryptedEnabled(s.GetWebServerEncryptedEnabled());
    s.SetWebServerPrivateKeyPath(s.GetWebServerPrivateKeyPath());
    s.SetWebServerCertificatePath(s.GetWebServerCertificatePath());
    s.SetServiceFilePath(s.GetServiceFilePath());
    s.SetInstanceName(s.GetInstanceName());
    s.SetEmailEnabled(s.GetEmailEnabled());
    s.SetFollowUpEmailEnabled(s.GetFollowUpEmailEnabled());
    s.SetFollowUpEmailPeriod(s.GetFollowUpEmailPeriod());
    s.SetSMTPConfig(s.GetSMTPConfig());
    s.SetServerEventEmailConfig(s.GetServerEventEmailConfig());
    s.SetMaintenanceTime(s.GetMaintenanceTime());
    s.SetClearOldImages(s.GetClearOldImages());
    s.SetDaysToKeepImages(s.GetDaysToKeepImages());
    s.SetClearOldDeviceLogs(s.GetClearOldDeviceLogs());
    s.SetDaysToKeepDeviceLogs(s.GetDaysToKeepDeviceLogs());
    s.SetClearOldSystemEventLogs(s.GetClearOldSystemEventLogs());
    s.SetDaysToKeepSystemEventLogs(s.GetDaysToKeepSystemEventLogs());
    s.SetEmailServerStatus(s.GetEmailServerStatus());
    s.SetDevicesAutoAdd(s.GetDevicesAutoAdd());
    s.SetDevicesPhotoDownload(s.GetDevicesPhotoDownload());
    s.SetWebAuthAuthenticate(s.GetWebAuthAuthenticate());
    s.SetWebAuthUsers(s.GetWebAuthUsers());
}

} // namespace

// settings-new-file.ini is a new settings file as earlier releases wrote it.
// A new file must come out byte for byte the same, and a file of that form
// must read and write back unchanged.
TEST_F(Settings, NewFilesAndWrittenBackFilesKeepTheirEarlierBytes)
{
    // The written file contains the machine's zone, so it has to be the same one for which the
    // fixture file was made.
    TScratchEnv zoned("Australia/Perth");
    const QByteArray earlier =
        QvTest::ReadFileBytes(QStringLiteral(QV_SOURCE_ROOT "/tests/foundation/fixtures/settings-new-file.ini"));
    // Stops if the fixture file is missing or empty, as the comparison below would then say
    // nothing useful about the format.
    ASSERT_FALSE(earlier.isEmpty());
    {
        TQVSSettings settings(m_ini);
        settings.SyncToFile();
        EXPECT_EQ(Normalised(m_ini, m_folder), earlier);

        // A new file has no web users, so one is added first. Otherwise the writing back of the
        // user array would not be exercised.
        TWebUser user(QStringLiteral("admin"), QStringLiteral("secret"), false);
        settings.SetWebAuthUsers({user});
        settings.SyncToFile();
    }
    const QByteArray withUser = Normalised(m_ini, m_folder);
    TQVSSettings again(m_ini);
    // Secrets are protected afresh on the way, and Normalised hides how their text differs. For
    // the remaining lines the bytes themselves have to match.
    WriteEveryValueBack(again);
    again.SyncToFile();
    EXPECT_EQ(Normalised(m_ini, m_folder), withUser);
}


// Root's controller once wrote the settings through a link the service
// account planted at the settings file, and set the mode of the file it
// named even when nothing was saved: the link is refused and named, at the
// start and at each save, and what it names stays as it was.
TEST_F(Settings, ALinkAtTheSettingsFileIsRefusedAndNamedAndWhatItNamesIsNeverTouched)
{
    ASSERT_TRUE(QDir().mkpath(m_folder));
    // Gives the folder the group's rights and setgid bit, the case in which a save also has a file
    // mode of 0660 to set and could set it on the wrong file.
    ASSERT_EQ(::chmod(QFile::encodeName(m_folder).constData(), 02770), 0);
    const QvTest::TOutsideFile outside(m_env.Path(QStringLiteral("passwd")));

    // Planted before the program starts.
    outside.PlantAt(m_ini);
    QString reason;
    EXPECT_FALSE(TQVSSettings::CheckFileReadable(m_ini, &reason));
    EXPECT_TRUE(reason.contains(QLatin1String("symbolic link"))) << reason.toStdString();
    {
        TQVSSettings settings(m_ini);
        // The constructor does not fail on the link. The object can be used, but LoadError names
        // the path, and the caller has to ask for it.
        EXPECT_TRUE(settings.LoadError().contains(m_ini)) << settings.LoadError().toStdString();
        // Gives the save something to write, so that its refusal is not just the result of having
        // nothing to do.
        settings.SetDevicePort(26555);
        QString error;
        EXPECT_FALSE(settings.SyncToFile(&error));
        EXPECT_TRUE(error.contains(m_ini) && error.contains(QLatin1String("symbolic link"))) << error.toStdString();
    }
    // Comes after the block, because the destructor is one more occasion for saving and must not
    // follow the link either.
    outside.ExpectUnchanged("after a start and a save over the link");
    EXPECT_TRUE(QvTest::IsSymbolicLink(m_ini));

    // Planted while the program runs, between two saves.
    ASSERT_TRUE(QFile::remove(m_ini));
    {
        TQVSSettings settings(m_ini);
        // The object starts from an ordinary file and saves it once, so what it found at the start
        // cannot be what refuses the link later.
        ASSERT_TRUE(settings.SyncToFile());
        outside.PlantAt(m_ini);
        settings.SetDevicePort(26556);
        QString error;
        EXPECT_FALSE(settings.SyncToFile(&error));
        EXPECT_TRUE(error.contains(m_ini)) << error.toStdString();
    }
    outside.ExpectUnchanged("after a save over a link planted since the start");
    // The link has to be still there: replacing it by a new file would leave the target alone too,
    // but that is not what a refusal means.
    EXPECT_TRUE(QvTest::IsSymbolicLink(m_ini));
}

// A save replaces the file by a new one in its folder: another program's
// changes made since are taken in first, and the group's folder gives the
// group a file it can save too.
TEST_F(Settings, ASaveTakesInAnotherProgramsChangesAndReplacesTheFile)
{
    TQVSSettings mine(m_ini);
    ASSERT_TRUE(mine.SyncToFile());
    {
        // Plain QSettings on the same path stands in for the other program. It writes when the
        // block ends, after mine has already read the file.
        QSettings other(m_ini, QSettings::IniFormat); // another program on its own copy
        other.setValue(QStringLiteral("instanceName"), QStringLiteral("Other"));
    }
    // mine still holds the instance name it read earlier. Its save may carry over just the port it
    // changed, or "Other" would be lost again.
    mine.SetDevicePort(26557);
    ASSERT_TRUE(mine.SyncToFile());
    // A third object reads both values from the file, so neither can come from what mine keeps in
    // memory.
    TQVSSettings reader(m_ini);
    EXPECT_EQ(reader.GetInstanceName(), QStringLiteral("Other"));
    EXPECT_EQ(reader.GetDevicePort(), 26557);
}

/* Programs saving the file at the same moment */

// Two programs saving the settings file at once each wrote it without the
// other's change.
TEST_F(Settings, ProgramsSavingAtOnceKeepEveryOnesChange)
{
    { TQVSSettings first(m_ini); }
    // However slow the machine, no probe gives up waiting for its turn.
    const QProcessEnvironment env =
        ProbeEnvironment({{QStringLiteral("QUORVEL_SETTINGS_LOCK_WAIT_MS"), QStringLiteral("600000")}});
    // Twelve processes in five rounds make 60 saves, each with a key of its own.
    const int programs = 12;
    const int rounds = 5;
    std::map<QString, QString> expected;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<QProcess>> probes;
        for (int i = 0; i < programs; ++i) {
            // No two programs write the same key, so none may rightly replace another's value.
            // Program 3 in round 1 sets race/p3r1 to v3-1, and a key missing at the end means that
            // one save overwrote another.
            const QString key = QStringLiteral("race/p%1r%2").arg(i).arg(round);
            expected[key] = QStringLiteral("v%1-%2").arg(i).arg(round);
            probes.push_back(StartProbe({m_ini, QStringLiteral("set"), key, expected[key]}, env));
        }
        for (const auto &probe : probes) {
            // Waiting starts once all twelve have been started, which is what makes their saves
            // overlap.
            ASSERT_TRUE(probe->waitForFinished(120000));
            EXPECT_EQ(probe->exitCode(), 0) << probe->readAllStandardError().constData();
        }
    }
    // Read once after the last round, so a key from an early round that a later save dropped is
    // noticed too.
    const std::map<QString, QString> file = ReadIni(m_ini);
    for (const auto &entry : expected) {
        const auto found = file.find(entry.first);
        EXPECT_TRUE(found != file.end() && found->second == entry.second) << qPrintable(entry.first);
    }
}

// A save waits for another program holding the folder's lock only so
// long, then fails naming the file and writes nothing; the lock goes with
// the program holding it.
TEST_F(Settings, ASaveWhileAnotherProgramHoldsTheTurnFailsInWordsAndWritesNothing)
{
    { TQVSSettings first(m_ini); }
    const QByteArray before = QvTest::ReadFileBytes(m_ini);
    // Lists hidden and special entries as well, so a temporary or lock file left behind by a
    // refused save would change the list.
    const QStringList namesBefore = QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
    const QProcessEnvironment env =
        ProbeEnvironment({{QStringLiteral("QUORVEL_SETTINGS_LOCK_WAIT_MS"), QStringLiteral("300")}});
    const QStringList args{m_ini, QStringLiteral("set"), QStringLiteral("race/late"), QStringLiteral("yes")};
    const QStringList writeArgs{m_ini, QStringLiteral("write"), QStringLiteral("6007"), QStringLiteral("late")};
    for (const QStringList &refused : {args, writeArgs}) {
        SCOPED_TRACE(refused.at(1).toStdString());
        // The lock is taken on the folder itself, not on the ini file, because a save replaces
        // that file and a lock on it would stay with the old one. O_CLOEXEC keeps the descriptor
        // out of the probe, so closing it here gives the lock up.
        const int folder = ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        ASSERT_EQ(::flock(folder, LOCK_EX), 0);
        const auto probe = StartProbe(refused, env);
        // The probe gives up its turn after the 300 ms set above. The long limit here is for a
        // slow machine and is not part of the expectation.
        ASSERT_TRUE(probe->waitForFinished(120000));
        ::close(folder);
        EXPECT_EQ(probe->exitCode(), 1);
        const QString words = QString::fromUtf8(probe->readAllStandardError());
        // The words go to the user, so they have to name the file concerned and not just report a
        // failure.
        EXPECT_TRUE(words.contains(QStringLiteral("Another program is saving ") + m_ini)) << words.toStdString();
        EXPECT_EQ(QvTest::ReadFileBytes(m_ini), before);
        EXPECT_EQ(QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System), namesBefore);
    }

    // The same command as the first refused one, now with the folder free. It shows that the lock
    // was the cause and that nothing stays behind to block later saves.
    const auto probe = StartProbe(args, env);
    ASSERT_TRUE(probe->waitForFinished(120000));
    EXPECT_EQ(probe->exitCode(), 0) << probe->readAllStandardError().constData();
    EXPECT_EQ(ReadIni(m_ini)[QStringLiteral("race/late")], QStringLiteral("yes"));
}

/* The working copy of the file */

namespace {

// A settings file as an administrator left it.
const QByteArray kConfigured = "[General]\ndevicePort=31234\nwebServerPort=31235\ninstanceName=North\n\n"
                               "[webAuth]\nauthenticate=true\nUsers\\1\\password=0123456789abcdef0123456789abcdef\n"
                               "Users\\1\\username=ann\nUsers\\size=1\n";

// While alive, TMPDIR is the given folder.
class TTempDirAt
{
public:
    // The flag is needed besides the old value, because qgetenv gives an empty result both for an
    // unset variable and for an empty one. Both are read before the body changes TMPDIR.
    explicit TTempDirAt(const QString &folder) : m_old(qgetenv("TMPDIR")), m_had(qEnvironmentVariableIsSet("TMPDIR"))
    {
        QDir().mkpath(folder);
        qputenv("TMPDIR", QFile::encodeName(folder));
    }
    // Restores an unset variable by unsetting it, since an empty TMPDIR is not the same as none.
    ~TTempDirAt()
    {
        if (m_had)
            qputenv("TMPDIR", m_old);
        else
            qunsetenv("TMPDIR");
    }

private:
    QByteArray m_old;
    bool m_had;
};

// The working folders of this program in folder.
QStringList WorkingFolders(const QString &folder)
{
    // Finds links and other special entries besides folders, as a test below puts a link where
    // such a folder was. The names go on with a process id, so folders of other programs match as
    // well.
    return QDir(folder).entryList({QStringLiteral("qvsettings-*")}, QDir::AllEntries | QDir::System | QDir::Hidden);
}

} // namespace

// A working copy removed by a cleaner of the temporary folder (dated 1970,
// so any age-based cleaner took it first) was read as an empty file: the
// next object wrote the defaults over the file and a save of one key left
// that key alone in it, reported as saved.
TEST_F(Settings, AWorkingCopyRemovedWhileTheProgramRunsIsNeverReadAsAnEmptyFile)
{
    const QString temp = m_env.Path(QStringLiteral("tmp"));
    // Has to be made before the first settings object, so that the working copies land in a folder
    // the test may clean out without touching the real temporary folder.
    const TTempDirAt tempDir(temp);
    const bool haveTmpfiles = QFile::exists(QStringLiteral("/usr/bin/systemd-tmpfiles"));
    const struct
    {
        const char *label;
        bool tmpfiles; // else removed directly
    } rows[] = {{"removed directly", false}, {"removed by systemd-tmpfiles --clean with an age", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        if (row.tmpfiles && !haveTmpfiles) {
            // Reported as a failure and not passed over, since a machine without the tool would
            // otherwise seem to have tested the row. The other row still counts.
            ADD_FAILURE() << "systemd-tmpfiles is not installed (scripts/install-deps.sh installs it)";
            continue;
        }
        ASSERT_TRUE(QvTest::WriteFileBytes(m_ini, kConfigured));
        TQVSSettings window(m_ini); // the tray's object, alive all along
        ASSERT_TRUE(window.SyncToFile());
        // Taken after the first save, which has filled in the missing defaults. From here on the
        // file must stay the same until a key is changed on purpose.
        const QByteArray kept = QvTest::ReadFileBytes(m_ini);
        if (row.tmpfiles) {
            // Everything in the folder aged past the cleaner's age first.
            for (const QString &name : QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
                // Sets access and modification time to 1000 seconds after the start of 1970. The
                // call is told not to follow links, so a link's target would keep its times.
                const struct timespec old[2] = {{1000, 0}, {1000, 0}};
                ::utimensat(AT_FDCWD, QFile::encodeName(temp + QLatin1Char('/') + name).constData(), old,
                            AT_SYMLINK_NOFOLLOW);
            }
            const QString config = m_env.Path(QStringLiteral("clean-tmp.conf"));
            // The letters before "2s" limit the age check to access and modification times of
            // files and folders. The change time cannot be set by utimensat and is still fresh, so
            // counting it would keep the entries.
            ASSERT_TRUE(QvTest::WriteFileBytes(config, "d " + QFile::encodeName(temp) + "  1777 - - aAmM:2s\n"));
            QByteArray output;
            EXPECT_EQ(QvTest::RunProgram(QStringLiteral("/usr/bin/systemd-tmpfiles"),
                                         {QStringLiteral("--clean"), config}, &output),
                      0)
                << output.constData();
            // Makes sure the cleaner really took the folder, or the checks below would pass
            // without the case having occurred.
            EXPECT_TRUE(WorkingFolders(temp).isEmpty()) << "the cleaner left the working folder";
        } else {
            for (const QString &name : WorkingFolders(temp))
                QDir(temp + QLatin1Char('/') + name).removeRecursively();
        }
        { TQVSSettings dialog(m_ini); } // Server Configuration opened and closed
        // Opening and closing a second object must not fill in defaults: the first one's working
        // copy has gone, but the file itself is still complete.
        EXPECT_EQ(QvTest::ReadFileBytes(m_ini), kept);
        EXPECT_EQ(window.GetDevicePort(), 31234);
        // One changed key, then a save. The other values in the checks below come from the
        // administrator's file and would be missing or defaults if the lost copy had been taken
        // for the file's content.
        window.SetWebServerPort(8089);
        QString error;
        ASSERT_TRUE(window.SyncToFile(&error)) << error.toStdString();
        const std::map<QString, QString> file = ReadIni(m_ini);
        EXPECT_EQ(file.at(QStringLiteral("devicePort")), QStringLiteral("31234"));
        EXPECT_EQ(file.at(QStringLiteral("webServerPort")), QStringLiteral("8089"));
        EXPECT_EQ(file.at(QStringLiteral("instanceName")), QStringLiteral("North"));
        EXPECT_EQ(file.at(QStringLiteral("webAuth/authenticate")), QStringLiteral("true"));
        EXPECT_EQ(file.at(QStringLiteral("webAuth/Users/1/username")), QStringLiteral("ann"));
    }
}

namespace {

// How many of the next working copies made for the store are removed before
// it reads them, as a cleaner of the temporary folder would at that moment.
std::atomic<int> g_copiesToRemove{0};

void RemoveCopy(const QString &copyPath)
{
    // With a count of 0 the hook does nothing, so it can stay installed for the whole test and
    // strike just where a count is set. The check on unlink shows that the copy existed at that
    // moment.
    if (g_copiesToRemove.load() > 0) {
        --g_copiesToRemove;
        EXPECT_EQ(::unlink(QFile::encodeName(copyPath).constData()), 0) << qPrintable(copyPath);
    }
}

} // namespace

// A copy removed between being made and being read by the store read as an
// empty file: the save wrote the defaults and its own change over the file,
// reported as saved, and an object built then held defaults its save wrote.
// Keys the object removed itself still leave the file.
TEST_F(Settings, AWorkingCopyRemovedBeforeTheStoreReadsItLosesNoKeyAndIsSaid)
{
    ASSERT_TRUE(QvTest::WriteFileBytes(m_ini, kConfigured));
    TQVSSettings::SetCopyMadeHook(RemoveCopy);
    // A shared_ptr runs its deleter even for a null pointer, so this clears the hook however the
    // test is left. It is declared before the settings objects and therefore goes after them.
    const std::shared_ptr<void> unhook(nullptr, [](void *) { TQVSSettings::SetCopyMadeHook(nullptr); });
    const QByteArray kept = QvTest::ReadFileBytes(m_ini);
    {
        TQVSSettings window(m_ini);
        ASSERT_TRUE(window.LoadError().isEmpty()) << window.LoadError().toStdString();
        window.SetWebServerPort(8089);
        // Set after the object has been built, so the copy that disappears is the one made for the
        // save and not the one made for loading.
        g_copiesToRemove = 1;
        QString error;
        EXPECT_FALSE(window.SyncToFile(&error));
        EXPECT_TRUE(error.contains(m_ini) && error.contains(QStringLiteral("nothing was saved"))) << error.toStdString();
        EXPECT_EQ(QvTest::ReadFileBytes(m_ini), kept);
        EXPECT_EQ(window.GetDevicePort(), 31234); // what the file holds, never the default
        // The removal has been used up, yet the same object's next save is refused as well: a
        // change reported as not saved does not slip into the file afterwards.
        EXPECT_FALSE(window.SyncToFile());
    }
    EXPECT_EQ(QvTest::ReadFileBytes(m_ini), kept);
    {
        // This time set before the object is built, so the loss hits loading. The object may hold
        // defaults then, and its save has to be refused, or they would replace the configured
        // values.
        g_copiesToRemove = 1;
        TQVSSettings dialog(m_ini);
        EXPECT_TRUE(dialog.LoadError().contains(m_ini)) << dialog.LoadError().toStdString();
        dialog.SetDevicePort(26001);
        EXPECT_FALSE(dialog.SyncToFile());
    }
    EXPECT_EQ(QvTest::ReadFileBytes(m_ini), kept);
    // Both removals took place, one in each block, so neither block passed by accident with its
    // copy intact.
    EXPECT_EQ(g_copiesToRemove.load(), 0);

    {
        TQVSSettings twoProfiles(m_ini);
        // kConfigured has no profile list, so this is the default one with a single entry. A
        // second is added to have something that can be removed below.
        TQKSQLSettingsList list = twoProfiles.GetDbList();
        list.append(list.first());
        list[1].SetConnectionName(QStringLiteral("Second"));
        twoProfiles.SetDbList(list);
        ASSERT_TRUE(twoProfiles.SyncToFile());
    }
    ASSERT_EQ(ReadIni(m_ini).count(QStringLiteral("dbList/2/connectionName")), 1u);
    // The counterpart to the cases above: keys missing from the object because it removed them
    // itself must leave the file. A rule that refused a save whenever keys are missing would fail
    // here.
    TQVSSettings removing(m_ini);
    removing.remove(QStringLiteral("instanceName"));
    removing.SetWebAuthUsers({});
    TQKSQLSettingsList oneProfile = removing.GetDbList();
    oneProfile.removeLast();
    removing.SetDbList(oneProfile);
    QString error;
    EXPECT_TRUE(removing.SyncToFile(&error)) << error.toStdString();
    // Looks for leftovers of three kinds, a single key, an entry of the user array and an entry of
    // the profile array, and for one untouched key that has to remain.
    const std::map<QString, QString> file = ReadIni(m_ini);
    EXPECT_EQ(file.count(QStringLiteral("instanceName")), 0u);
    EXPECT_EQ(file.count(QStringLiteral("webAuth/Users/1/username")), 0u);
    EXPECT_EQ(file.count(QStringLiteral("dbList/2/connectionName")), 0u);
    EXPECT_EQ(file.at(QStringLiteral("devicePort")), QStringLiteral("31234"));
}

// A save refused because another program held the turn was written when
// its object ended, and through the copy another object shared, once the
// turn was free.
TEST_F(Settings, ASaveSaidNotSavedIsNeverWrittenLater)
{
    const QProcessEnvironment env =
        ProbeEnvironment({{QStringLiteral("QUORVEL_SETTINGS_LOCK_WAIT_MS"), QStringLiteral("300")}});
    ASSERT_TRUE(QvTest::WriteFileBytes(m_ini, kConfigured));
    // Shortens the wait for the objects in this process. The probe gets the same limit through
    // env.
    qputenv("QUORVEL_SETTINGS_LOCK_WAIT_MS", "300");
    {
        // A second object on the same file, alive during the refused save. Its own save later is a
        // way by which the refused port could still reach the file.
        TQVSSettings window(m_ini);
        const int folder = ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        ASSERT_EQ(::flock(folder, LOCK_EX), 0);
        {
            TQVSSettings save(m_ini);
            save.SetDevicePort(26777);
            QString error;
            EXPECT_FALSE(save.SyncToFile(&error));
            EXPECT_TRUE(error.contains(QStringLiteral("Another program is saving ") + m_ini)) << error.toStdString();
            ::close(folder); // the other program is done
            // The lock is free by now, but the object was already told that its change was not
            // saved, so it goes on refusing. To save after all, the change has to be made on a new
            // object.
            EXPECT_FALSE(save.SyncToFile(&error));
        }
        // This save succeeds, since window has no failed change of its own, and it must not carry
        // the 26777 along. The port check at the end would show it.
        EXPECT_TRUE(window.SyncToFile());
    }
    // A program told its save failed wrote nothing either.
    const int folder = ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    const auto probe = StartProbe({m_ini, QStringLiteral("set"), QStringLiteral("probe/marker"), QStringLiteral("after")}, env);
    ASSERT_TRUE(probe->waitForFinished(120000));
    ::close(folder);
    EXPECT_EQ(probe->exitCode(), 1);
    // The variable is process-wide and would shorten the wait in later tests too.
    qunsetenv("QUORVEL_SETTINGS_LOCK_WAIT_MS");
    const std::map<QString, QString> file = ReadIni(m_ini);
    // Read after all objects and the probe have ended, so late writes by a destructor would be
    // included.
    EXPECT_EQ(file.at(QStringLiteral("devicePort")), QStringLiteral("31234"));
    EXPECT_EQ(file.count(QStringLiteral("probe/marker")), 0u);
}

// Where another account writes the temporary folder without the sticky
// bit, it renamed a program's working folder away and put a link to a folder
// of root's in its place: the program's end emptied the folder the link
// named. A left-over folder of an ended program replaced by a link is
// likewise left alone.
TEST_F(Settings, AWorkingFolderSwappedForALinkLeavesWhatTheLinkNamesUntouched)
{
    const QString shared = m_env.Path(QStringLiteral("shared-tmp"));
    ASSERT_TRUE(QDir().mkpath(shared));
    // Everybody may write here and the sticky bit is off, so entries can be renamed by others than
    // their owners.
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0777), 0);
    const QString important = m_env.Path(QStringLiteral("important"));
    ASSERT_TRUE(QDir().mkpath(important));
    ASSERT_TRUE(QvTest::WriteFileBytes(important + QStringLiteral("/important.conf"), "keep\n"));
    ASSERT_TRUE(QvTest::WriteFileBytes(important + QStringLiteral("/notes.txt"), "keep\n"));
    // The names that must still be there at the end, when the working folder of the object below
    // has been cleared away.
    const QStringList before = QDir(important).entryList(QDir::Files);

    // An ended program's folder, a link now.
    const QString ended = shared + QStringLiteral("/qvsettings-999999999-AbCdEf");
    // The process id in the name is larger than Linux gives out, so the folder counts as left over
    // from a program that has ended and is a candidate for clearing up.
    ASSERT_EQ(::symlink(QFile::encodeName(important).constData(), QFile::encodeName(ended).constData()), 0);
    {
        const TTempDirAt tempDir(shared);
        TQVSSettings settings(m_ini);
        ASSERT_TRUE(settings.SyncToFile());
        // The planted link matches the general pattern as well, so the list is narrowed to names
        // with this process's id.
        const QStringList mine = WorkingFolders(shared).filter(QStringLiteral("qvsettings-%1-").arg(::getpid()));
        ASSERT_EQ(mine.size(), 1);
        const QString path = shared + QLatin1Char('/') + mine.first();
        // The working folder is moved away and the link takes its exact path, so whatever the
        // object does later by that path would reach the "important" folder.
        ASSERT_EQ(::rename(QFile::encodeName(path).constData(), QFile::encodeName(path + QStringLiteral(".away")).constData()), 0);
        ASSERT_EQ(::symlink(QFile::encodeName(important).constData(), QFile::encodeName(path).constData()), 0);
        settings.SetDevicePort(26558);
        QString error;
        // The save has to succeed all the same: losing the working folder does not damage the
        // settings file, so there is no ground for refusing.
        EXPECT_TRUE(settings.SyncToFile(&error)) << error.toStdString();
    }
    // Compared after the object has ended, because clearing away its working folder is the step
    // that could delete through the link.
    EXPECT_EQ(QDir(important).entryList(QDir::Files), before);
    EXPECT_EQ(ReadIni(m_ini).at(QStringLiteral("devicePort")), QStringLiteral("26558"));
}
