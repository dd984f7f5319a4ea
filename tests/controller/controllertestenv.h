// Scratch environment of the controller's widget tests: a private data
// folder, machine key and runtime folder per test, the fixed look their
// screenshots are taken in and the folder of their reference images. Dialogs
// are driven and screenshots compared with tests/support/guitestsupport.h.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QStyleFactory>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/dataprotection.h"
#include "tests/support/guitestsupport.h"

namespace QvControllerTest {

/** The same look on every machine: Fusion and DejaVu Sans at 9 pt. */
inline void UseFixedLook()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(9);
    font.setHintingPreference(QFont::PreferNoHinting);
    QApplication::setFont(font);
}

/** PROGRAMDATA, QUORVEL_KEY_FILE and XDG_RUNTIME_DIR inside one temporary
 *  folder for the life of the object; the previous values come back after. */
class TControllerEnv
{
public:
    TControllerEnv()
    {
        Save("PROGRAMDATA");
        Save("QUORVEL_KEY_FILE");
        Save("XDG_RUNTIME_DIR");
        QDir().mkpath(Path(QStringLiteral("runtime")));
        ::chmod(QFile::encodeName(Path(QStringLiteral("runtime"))).constData(), 0700);
        qputenv("PROGRAMDATA", QFile::encodeName(Path(QStringLiteral("programdata"))));
        qputenv("QUORVEL_KEY_FILE", QFile::encodeName(Path(QStringLiteral("keys/machine.key"))));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(Path(QStringLiteral("runtime"))));
        Quorvel::Platform::InstallDataProtector(
            std::make_shared<Quorvel::Platform::TMachineKeyProtector>(Path(QStringLiteral("keys/machine.key"))));
    }
    ~TControllerEnv()
    {
        for (const auto &v : m_saved) {
            if (v.had)
                qputenv(v.name, v.value);
            else
                qunsetenv(v.name);
        }
        Quorvel::Platform::InstallDataProtector(nullptr);
    }

    QString Path(const QString &name = QString()) const
    {
        return name.isEmpty() ? m_dir.path() : m_dir.filePath(name);
    }
    QString IniFile() const { return Path(QStringLiteral("programdata/QuorvelServer/QuorvelServer.ini")); }

private:
    struct TSaved
    {
        const char *name;
        bool had;
        QByteArray value;
    };
    void Save(const char *name) { m_saved.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)}); }

    QTemporaryDir m_dir;
    std::vector<TSaved> m_saved;
};

/** The controller's reference images. */
inline QString GoldenDir()
{
    return QStringLiteral(QV_SOURCE_ROOT "/tests/controller/golden");
}

} // namespace QvControllerTest
