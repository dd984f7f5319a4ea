// Database connection profiles: type vocabulary, comparison, labels and the
// settings-file form of one profile and of the profile list.
#include "foundation/sql/sqlsettings.h"

#include "foundation/secrets.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>

namespace Quorvel {
namespace Database {

namespace {

// The key texts are stored in settings files of installed systems: they can
// never change. Indexed by TQKSQLSettings::eType.
const char *const kTypeKeys[3] = {"SQLite", "MSSqlServer", "Unknown"};
// Same index order as kTypeKeys. These texts are for display, while WriteSQLSettings stores the
// key texts.
const char *const kTypeDisplayNames[3] = {"SQLite", "Microsoft SQL Server", "Unknown"};

// Guards the index into both arrays above. The bound 2 is their last index and has to change
// together with them and with the loop in SQLTypeFromKey.
bool IsKnownType(int type)
{
    return type >= 0 && type <= 2;
}

} // namespace

/* Type vocabulary */

int SQLTypeFromKey(const QString &text)
{
    int result = TQKSQLSettings::Unknown;
    // A key is found anywhere in the text and in any case, so "mssqlserver" gives 1. If several
    // keys occur, the highest code wins. A text with no key, such as an empty one, stays Unknown.
    for (int code = 0; code <= 2; ++code) {
        if (text.contains(QLatin1String(kTypeKeys[code]), Qt::CaseInsensitive))
            result = code;
    }
    return result;
}

// A code outside 0 to 2 gives a null text instead of reading past the array.
QString SQLTypeToKey(int type)
{
    return IsKnownType(type) ? QString::fromLatin1(kTypeKeys[type]) : QString();
}

QString SQLTypeToDisplayName(int type)
{
    return IsKnownType(type) ? QString::fromLatin1(kTypeDisplayNames[type]) : QString();
}

// The position in the list equals the type code, and SQLTypeDisplayNames keeps the same order.
QStringList SQLTypeKeys()
{
    return {SQLTypeToKey(0), SQLTypeToKey(1), SQLTypeToKey(2)};
}

QStringList SQLTypeDisplayNames()
{
    return {SQLTypeToDisplayName(0), SQLTypeToDisplayName(1), SQLTypeToDisplayName(2)};
}

/* TQKSQLSettings */

void TQKSQLSettings::SetTypeFromKey(const QString &key)
{
    m_type = SQLTypeFromKey(key);
}

// Any password set here, even an empty one, ends the unreadable state. Otherwise WriteSQLSettings
// would go on writing back the old stored text instead of the new password.
void TQKSQLSettings::SetPassword(const QString &password)
{
    m_password = password;
    m_passwordUnreadable = false;
    m_unreadableStoredPassword.clear();
}

// Address, port, user name and password are not required, since a SQLite file needs none of them.
bool TQKSQLSettings::IsValid() const
{
    return (m_type == SQLite || m_type == MSSqlServer) && !m_connectionName.isEmpty()
           && !m_databaseName.isEmpty();
}

// A SQLite profile named "Default" gives "Default (SQLite)".
QString TQKSQLSettings::GetLabel() const
{
    return m_connectionName + QLatin1String(" (") + SQLTypeToDisplayName(m_type)
           + QLatin1String(")");
}

bool TQKSQLSettings::operator==(const TQKSQLSettings &other) const
{
    // The unreadable state counts too: two profiles whose passwords could not be read both hold an
    // empty m_password and differ only in the stored text. Names are compared with case here,
    // unlike in IndexOf.
    return m_type == other.m_type && m_connectionName == other.m_connectionName
           && m_address == other.m_address && m_databaseName == other.m_databaseName
           && m_password == other.m_password && m_port == other.m_port
           && m_userName == other.m_userName
           && m_passwordUnreadable == other.m_passwordUnreadable
           && m_unreadableStoredPassword == other.m_unreadableStoredPassword;
}

// A relative name is resolved against the process's current folder, so the result changes with it.
// With /data as current folder, "sub/../app.db" gives /data/app.db. An absolute name is only
// cleaned.
QString TQKSQLSettings::GetDatabaseFilePath() const
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(m_databaseName));
}

bool TQKSQLSettings::IsDatabaseOutsideHome() const
{
    if (m_type != SQLite || m_homeFolder.isEmpty())
        return false;
    const QString home = QDir::cleanPath(QDir::current().absoluteFilePath(m_homeFolder));
    // Only a file directly in the home folder counts as inside. With home /data, /data/app.db is
    // inside but /data/old/app.db is outside. An empty name counts as outside. Both sides are
    // cleaned absolute paths, because this is a plain text comparison.
    return m_databaseName.isEmpty() || QFileInfo(GetDatabaseFilePath()).absolutePath() != home;
}

void TQKSQLSettings::Load(QSettings &settings, const QString &group)
{
    *this = ReadSQLSettings(settings, group);
}

void TQKSQLSettings::Save(QSettings &settings, const QString &group) const
{
    WriteSQLSettings(*this, settings, group);
}

/* Settings file */

TQKSQLSettings ReadSQLSettings(QSettings &settings, const QString &group)
{
    TQKSQLSettings profile;
    const bool inGroup = !group.isEmpty();
    // The list functions pass an empty group, because the array index already sets the key prefix.
    // The same flag decides on endGroup, so begin and end stay paired.
    if (inGroup)
        settings.beginGroup(group);

    profile.SetConnectionName(
        settings.value(QStringLiteral("connectionName"), QStringLiteral("Default")).toString());
    // A missing type reads as Unknown, which makes IsValid false for the profile.
    profile.SetTypeFromKey(settings.value(QStringLiteral("type")).toString());
    profile.SetAddress(settings.value(QStringLiteral("address")).toString());
    bool numeric = false;
    // A missing or non-numeric port gives 0, and so does 70000. MakeConnectionText then leaves the
    // port out of the server name.
    const int port = settings.value(QStringLiteral("port")).toInt(&numeric);
    // A number outside the port range is unreadable, never another port.
    profile.SetPort(numeric && port >= 0 && port <= 0xffff ? port : 0);
    profile.SetDatabaseName(settings.value(QStringLiteral("databaseName")).toString());
    profile.SetUserName(settings.value(QStringLiteral("userName")).toString());

    const QString stored = settings.value(QStringLiteral("password")).toString();
    QString plain;
    if (TryUnprotectSecretText(stored, &plain)) {
        profile.SetPassword(plain);
    } else {
        // The members are set directly because SetPassword would clear the unreadable flag. The
        // stored text is kept so that WriteSQLSettings can put it back unchanged.
        profile.m_password.clear();
        profile.m_passwordUnreadable = true;
        profile.m_unreadableStoredPassword = stored;
    }

    if (inGroup)
        settings.endGroup();
    return profile;
}

void WriteSQLSettings(const TQKSQLSettings &profile, QSettings &settings, const QString &group)
{
    const bool inGroup = !group.isEmpty();
    if (inGroup)
        settings.beginGroup(group);

    settings.setValue(QStringLiteral("connectionName"), profile.GetConnectionName());
    settings.setValue(QStringLiteral("type"), SQLTypeToKey(profile.GetType()));
    settings.setValue(QStringLiteral("address"), profile.GetAddress());
    settings.setValue(QStringLiteral("port"), static_cast<int>(profile.GetPort()));
    settings.setValue(QStringLiteral("databaseName"), profile.GetDatabaseName());
    settings.setValue(QStringLiteral("userName"), profile.GetUserName());
    // An unreadable password is written back exactly as it was stored, so a
    // profile passing through this machine does not lose it.
    settings.setValue(QStringLiteral("password"),
                      profile.m_passwordUnreadable ? profile.m_unreadableStoredPassword
                                                   : ProtectSecretText(profile.GetPassword()));

    if (inGroup)
        settings.endGroup();
}

TQKSQLSettingsList ReadSQLSettingsList(QSettings &settings, const QString &arrayName)
{
    TQKSQLSettingsList list;
    if (arrayName.isEmpty())
        return list;
    const int count = settings.beginReadArray(arrayName);
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        list.append(ReadSQLSettings(settings, QString()));
    }
    settings.endArray();
    return list;
}

void WriteSQLSettingsList(const TQKSQLSettingsList &list, QSettings &settings,
                          const QString &arrayName)
{
    if (arrayName.isEmpty())
        return;
    settings.beginWriteArray(arrayName);
    // An empty key removes everything in the current group, so this must come after
    // beginWriteArray, when that group is the array. Without it, a list that shrinks from three
    // profiles to one would leave the other two entries, with their stored passwords, in the file.
    settings.remove(QString());
    for (int i = 0; i < list.size(); ++i) {
        settings.setArrayIndex(i);
        WriteSQLSettings(list.at(i), settings, QString());
    }
    settings.endArray();
}

/* TQKSQLSettingsList */

void TQKSQLSettingsList::Load(QSettings &settings, const QString &arrayName)
{
    *this = ReadSQLSettingsList(settings, arrayName);
}

void TQKSQLSettingsList::Save(QSettings &settings, const QString &arrayName) const
{
    WriteSQLSettingsList(*this, settings, arrayName);
}

// Ignores case by comparing upper-cased names. If several profiles share a name the first one is
// returned, and -1 means none.
int TQKSQLSettingsList::IndexOf(const QString &name) const
{
    const QString wanted = name.toUpper();
    for (int i = 0; i < size(); ++i) {
        if (at(i).GetConnectionName().toUpper() == wanted)
            return i;
    }
    return -1;
}

void TQKSQLSettingsList::Sort(bool ascending)
{
    // QString::operator< compares UTF-16 code units, which is the order
    // wanted here (no locale collation).
    if (ascending) {
        std::sort(begin(), end(), [](const TQKSQLSettings &a, const TQKSQLSettings &b) {
            return a.GetConnectionName() < b.GetConnectionName();
        });
    } else {
        // Descending order swaps the operands instead of negating the ascending test: std::sort
        // needs a comparison that is false for equal names. Profiles with equal names may end up
        // in either order, as std::sort is not stable.
        std::sort(begin(), end(), [](const TQKSQLSettings &a, const TQKSQLSettings &b) {
            return b.GetConnectionName() < a.GetConnectionName();
        });
    }
}

} // namespace Database
} // namespace Quorvel
