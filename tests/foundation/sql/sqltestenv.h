// Scratch environment of the SQL-layer tests: a private temporary folder,
// QUORVEL_KEY_FILE and the process's data protector on a key file in it, and
// helpers for SQLite profiles on files in that folder. Restored on scope
// exit, so no test touches /etc or another test's files.
#pragma once

#include "foundation/sql/sqlsettings.h"
#include "platform/dataprotection.h"

#include <QFile>
#include <QTemporaryDir>

#include <memory>

class TSqlTestEnv
{
public:
    TSqlTestEnv()
        : m_oldKeyFile(qgetenv("QUORVEL_KEY_FILE")),
          m_hadKeyFile(qEnvironmentVariableIsSet("QUORVEL_KEY_FILE"))
    {
        qputenv("QUORVEL_KEY_FILE", QFile::encodeName(KeyFile()));
        UseKeyFile(KeyFile());
    }

    ~TSqlTestEnv()
    {
        if (m_hadKeyFile)
            qputenv("QUORVEL_KEY_FILE", m_oldKeyFile);
        else
            qunsetenv("QUORVEL_KEY_FILE");
        Quorvel::Platform::InstallDataProtector(nullptr);
    }

    TSqlTestEnv(const TSqlTestEnv &) = delete;
    TSqlTestEnv &operator=(const TSqlTestEnv &) = delete;

    QString Path(const QString &name) const { return m_dir.filePath(name); }
    QString KeyFile() const { return Path(QStringLiteral("machine.key")); }

    /** The process's protector from now on: the machine key in path. */
    static void UseKeyFile(const QString &path)
    {
        Quorvel::Platform::InstallDataProtector(
            std::make_shared<Quorvel::Platform::TMachineKeyProtector>(path));
    }

    /** An SQLite profile on a database file in the scratch folder. */
    Quorvel::Database::TQKSQLSettings SQLiteProfile(const QString &fileName = QStringLiteral("qvs.db"),
                                                   const QString &name = QString()) const
    {
        Quorvel::Database::TQKSQLSettings profile;
        profile.SetType(Quorvel::Database::TQKSQLSettings::SQLite);
        profile.SetConnectionName(name);
        profile.SetDatabaseName(Path(fileName));
        return profile;
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldKeyFile;
    bool m_hadKeyFile;
};
