// Scratch environment for the settings tests: a private temporary folder,
// PROGRAMDATA and QUORVEL_KEY_FILE pointing into it, a machine-key protector
// on that key file, and a fixed machine time zone. Everything is restored
// when the object goes, so no test touches /etc, /var/lib or another test's
// files.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <ctime>
#include <memory>

#include "platform/dataprotection.h"

class TScratchEnv
{
public:
    explicit TScratchEnv(const QByteArray &machineZone = "UTC")
        : m_oldProgramData(qgetenv("PROGRAMDATA")),
          m_hadProgramData(qEnvironmentVariableIsSet("PROGRAMDATA")),
          m_oldKeyFile(qgetenv("QUORVEL_KEY_FILE")),
          m_hadKeyFile(qEnvironmentVariableIsSet("QUORVEL_KEY_FILE")),
          m_oldTz(qgetenv("TZ")),
          m_hadTz(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("PROGRAMDATA", QFile::encodeName(Path("programdata")));
        qputenv("QUORVEL_KEY_FILE", QFile::encodeName(KeyFile()));
        qputenv("TZ", machineZone);
        tzset();
        UseKeyFile(KeyFile());
    }

    ~TScratchEnv()
    {
        Restore("PROGRAMDATA", m_hadProgramData, m_oldProgramData);
        Restore("QUORVEL_KEY_FILE", m_hadKeyFile, m_oldKeyFile);
        Restore("TZ", m_hadTz, m_oldTz);
        tzset();
        Quorvel::Platform::InstallDataProtector(nullptr);
    }

    QString Path(const QString &name = QString()) const
    {
        return name.isEmpty() ? m_dir.path() : m_dir.filePath(name);
    }
    QString KeyFile() const { return Path(QStringLiteral("keys/machine.key")); }
    QString IniFile() const { return Path(QStringLiteral("QuorvelServer/QuorvelServer.ini")); }

    /** Protector of this process from now on: the machine key in path. */
    static void UseKeyFile(const QString &path)
    {
        Quorvel::Platform::InstallDataProtector(
            std::make_shared<Quorvel::Platform::TMachineKeyProtector>(path));
    }

private:
    static void Restore(const char *name, bool had, const QByteArray &value)
    {
        if (had)
            qputenv(name, value);
        else
            qunsetenv(name);
    }

    QTemporaryDir m_dir;
    QByteArray m_oldProgramData;
    bool m_hadProgramData;
    QByteArray m_oldKeyFile;
    bool m_hadKeyFile;
    QByteArray m_oldTz;
    bool m_hadTz;
};
