// unixODBC's "SQL Server" driver entry pointing at FreeTDS (tdsodbc), as on
// an installed Linux system, kept in a folder of the test through ODBCSYSINI.
// Create it before the process first uses ODBC: unixODBC reads the driver
// list once.
#pragma once

#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace QvTest {

class TOdbcDriverEnv
{
public:
    TOdbcDriverEnv()
    {
        const QStringList candidates = QDir(QStringLiteral("/usr/lib")).entryList(
            {QStringLiteral("*-linux-gnu")}, QDir::Dirs);
        for (const QString &dir : candidates) {
            const QString path = QStringLiteral("/usr/lib/") + dir + QStringLiteral("/odbc/libtdsodbc.so");
            if (QFile::exists(path))
                m_driverPath = path;
        }
        if (m_driverPath.isEmpty() && QFile::exists(QStringLiteral("/usr/lib/odbc/libtdsodbc.so")))
            m_driverPath = QStringLiteral("/usr/lib/odbc/libtdsodbc.so");
        QvTest::WriteFileBytes(m_dir.filePath(QStringLiteral("odbcinst.ini")),
                               "[SQL Server]\nDescription=FreeTDS\nDriver=" + m_driverPath.toUtf8() + "\n");
        QvTest::WriteFileBytes(m_dir.filePath(QStringLiteral("odbc.ini")), QByteArray());
        m_oldSysIni = qgetenv("ODBCSYSINI");
        m_hadSysIni = qEnvironmentVariableIsSet("ODBCSYSINI");
        qputenv("ODBCSYSINI", QFile::encodeName(m_dir.path()));
    }
    ~TOdbcDriverEnv()
    {
        if (m_hadSysIni)
            qputenv("ODBCSYSINI", m_oldSysIni);
        else
            qunsetenv("ODBCSYSINI");
    }
    QString DriverPath() const { return m_driverPath; }

private:
    QTemporaryDir m_dir;
    QString m_driverPath;
    QByteArray m_oldSysIni;
    bool m_hadSysIni = false;
};

} // namespace QvTest
