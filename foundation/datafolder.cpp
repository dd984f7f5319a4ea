#include "foundation/datafolder.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include "foundation/windowsfunctions.h"
#endif

namespace Quorvel {

namespace {

const char kFolderName[] = "QuorvelServer";
const char kSettingsFileName[] = "QuorvelServer.ini";

} // namespace

QString FindWindowsDataFolder(const QStringList &configLocations,
                              const QList<QStringList> &diskRows)
{
    static const QString programData = QStringLiteral("ProgramData");
    static const QString folder = QStringLiteral("/QuorvelServer/");

    for (const QString &location : configLocations) {
        const int at = location.lastIndexOf(programData, -1, Qt::CaseInsensitive);
        if (at >= 0)
            return location.left(at + programData.size()) + folder;
    }

    QString root = QStringLiteral("C:/");
    for (const QStringList &row : diskRows) {
        if (row.size() >= 3 && row.at(2).trimmed() == QLatin1String("3")) {
            root = row.at(1);
            break;
        }
    }
    return root + QLatin1Char('/') + programData + folder;
}

QString LinuxDataFolderPath(const QString &programData)
{
    if (programData.isEmpty())
        return QStringLiteral("/var/lib/") + QLatin1String(kFolderName) + QLatin1Char('/');
    const QString base = QDir::cleanPath(QDir(programData).absolutePath());
    return (base == QLatin1String("/") ? QString() : base) + QLatin1Char('/')
           + QLatin1String(kFolderName) + QLatin1Char('/');
}

QString GetDataFolderPath()
{
#ifdef Q_OS_WIN
    const QStringList locations =
        QStandardPaths::standardLocations(QStandardPaths::ConfigLocation);
    bool named = false;
    for (const QString &location : locations)
        named = named || location.contains(QLatin1String("ProgramData"), Qt::CaseInsensitive);
    // The disk listing is only needed when no location names ProgramData.
    return FindWindowsDataFolder(locations, named ? QList<QStringList>() : ListLogicalDisks());
#else
    return LinuxDataFolderPath(QFile::decodeName(qgetenv("PROGRAMDATA")));
#endif
}

QString GetSettingsFilePath()
{
    const QString folder = GetDataFolderPath();
    if (folder.isEmpty())
        return QString();
    return folder + QLatin1String(kSettingsFileName);
}

} // namespace Quorvel
