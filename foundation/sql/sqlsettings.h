// Database connection profiles: which database to use, how to reach it, and
// how profiles are kept in the settings file.
//
// A TQKSQLSettings is a plain value copied freely: the settings file holds the
// current profile ("db") and a list of them ("dbList"), every SQL connection
// object keeps its own copy, and the device manager and the database manager
// pass them around by value. Passwords go into the settings file only in the
// protected form of foundation/secrets.h. A stored password that cannot be
// read on this machine is never turned into an empty password silently: the
// profile remembers that it is unreadable and the SQL layer refuses to
// connect with it (and writing the profile back keeps the stored text).
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

class QSettings;

namespace Quorvel {
namespace Database {

class TQKSQLSettings
{
public:
    /** Kind of database; the code is what the program passes around, the key
     *  text is what the settings file stores. */
    enum eType {
        SQLite = 0,
        MSSqlServer = 1,
        Unknown = 2
    };

    TQKSQLSettings() = default;

    int GetType() const { return m_type; }
    /** Stores any integer unchanged; codes outside 0..2 have no key or name. */
    void SetType(int type) { m_type = type; }
    /** Type from a stored key text (SQLTypeFromKey). */
    void SetTypeFromKey(const QString &key);

    QString GetConnectionName() const { return m_connectionName; }
    void SetConnectionName(const QString &name) { m_connectionName = name; }

    QString GetAddress() const { return m_address; }
    void SetAddress(const QString &address) { m_address = address; }

    quint16 GetPort() const { return m_port; }
    /** Keeps the low 16 bits. */
    void SetPort(int port) { m_port = static_cast<quint16>(port & 0xffff); }

    /** SQLite: the database file path; SQL Server: the database name. */
    QString GetDatabaseName() const { return m_databaseName; }
    void SetDatabaseName(const QString &name) { m_databaseName = name; }

    QString GetUserName() const { return m_userName; }
    void SetUserName(const QString &name) { m_userName = name; }

    QString GetPassword() const { return m_password; }
    /** Sets the plain password; a password that was unreadable is replaced. */
    void SetPassword(const QString &password);

    /** True when the profile was read from a settings file whose stored
     *  password could not be unprotected on this machine. GetPassword is then
     *  empty and the SQL layer refuses to connect with this profile. */
    bool IsPasswordUnreadable() const { return m_passwordUnreadable; }

    /** True for type SQLite or MSSqlServer with a non-empty connection name
     *  and database name. */
    bool IsValid() const;

    /** connectionName + " (" + display name of the type + ")", for example
     *  "Main (Microsoft SQL Server)"; an unknown code leaves "()" empty. */
    QString GetLabel() const;

    /** The folder of the settings file this profile was read from (empty for
     *  a profile made otherwise). That file may be one another account
     *  writes: an SQLite database it names outside this folder is opened
     *  as it is, never created and never given a mode, and what would write
     *  a schema into it asks first (see IsDatabaseOutsideHome). Not part of
     *  the profile's value: neither compared nor stored. */
    QString GetHomeFolder() const { return m_homeFolder; }
    void SetHomeFolder(const QString &folder) { m_homeFolder = folder; }
    /** An SQLite profile read from a settings file whose database file is
     *  not directly in that file's folder. */
    bool IsDatabaseOutsideHome() const;
    /** The database file's absolute path (an SQLite profile's name made
     *  absolute, cleaned, never resolved through links). */
    QString GetDatabaseFilePath() const;

    /** All seven fields compared exactly (texts case-sensitive); a profile
     *  with an unreadable password never equals one with a readable one. */
    bool operator==(const TQKSQLSettings &other) const;
    bool operator!=(const TQKSQLSettings &other) const { return !(*this == other); }

    /** This profile = ReadSQLSettings(settings, group). */
    void Load(QSettings &settings, const QString &group);
    /** WriteSQLSettings(*this, settings, group). */
    void Save(QSettings &settings, const QString &group) const;

private:
    friend TQKSQLSettings ReadSQLSettings(QSettings &settings, const QString &group);
    friend void WriteSQLSettings(const TQKSQLSettings &profile, QSettings &settings,
                                 const QString &group);

    int m_type = Unknown;
    QString m_connectionName;
    QString m_address;
    quint16 m_port = 0;
    QString m_databaseName;
    QString m_userName;
    QString m_password;
    // Set when the stored password could not be unprotected; the stored text
    // is kept so that writing the profile back does not destroy it.
    bool m_passwordUnreadable = false;
    QString m_unreadableStoredPassword;
    QString m_homeFolder;
};

/** The list of profiles kept under "dbList", with search and sort. */
class TQKSQLSettingsList : public QList<TQKSQLSettings>
{
public:
    /** Replaces the list with ReadSQLSettingsList(settings, arrayName). */
    void Load(QSettings &settings, const QString &arrayName);
    /** WriteSQLSettingsList(*this, settings, arrayName). */
    void Save(QSettings &settings, const QString &arrayName) const;

    /** Index of the first profile whose connectionName equals name when both
     *  are upper-cased; -1 when there is none. */
    int IndexOf(const QString &name) const;

    /** Sorts by connectionName, comparing UTF-16 code units exactly (upper
     *  case before lower case); reversed when ascending is false. Profiles
     *  with equal names keep no particular order. */
    void Sort(bool ascending = true);
};

/* Type vocabulary */

/** The code whose key the text contains, ignoring case; when several keys
 *  occur the last code in 0, 1, 2 order wins; none gives 2 (Unknown). */
int SQLTypeFromKey(const QString &text);
/** "SQLite", "MSSqlServer", "Unknown"; empty outside 0..2. */
QString SQLTypeToKey(int type);
/** "SQLite", "Microsoft SQL Server", "Unknown"; empty outside 0..2. */
QString SQLTypeToDisplayName(int type);
QStringList SQLTypeKeys();
QStringList SQLTypeDisplayNames();

/* Settings file */

/** Reads one profile from the group (the current position when empty):
 *  "connectionName" (default "Default"), "type", "address", "port",
 *  "databaseName", "userName", "password" (stored protected). */
TQKSQLSettings ReadSQLSettings(QSettings &settings, const QString &group);
/** Writes one profile into the group (the current position when empty); the
 *  password only in its protected form. */
void WriteSQLSettings(const TQKSQLSettings &profile, QSettings &settings, const QString &group);
/** Reads the settings array of that name; an empty name gives an empty list. */
TQKSQLSettingsList ReadSQLSettingsList(QSettings &settings, const QString &arrayName);
/** Replaces the settings array of that name (older entries beyond the new
 *  length disappear); an empty name writes nothing. */
void WriteSQLSettingsList(const TQKSQLSettingsList &list, QSettings &settings,
                          const QString &arrayName);

} // namespace Database
} // namespace Quorvel

Q_DECLARE_METATYPE(Quorvel::Database::TQKSQLSettings)
